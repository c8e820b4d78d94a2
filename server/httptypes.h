#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>

#include <chrono>
#include <functional>
#include <memory>

// Header fields as (name, value) pairs, in the order they came or are to be written.
using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// Monotonic nanoseconds: the clock of HttpRequest::started, for comparing it with other
// moments the server sees (when a reply was acknowledged).
inline qint64 httpClockNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One complete HTTP request as the connection hands it to the router.
struct HttpRequest {
    // Only fields named "Parlox-..." (the services' own out-of-band signals; the protocol
    // itself needs no header) and the two that ask for a held reply ("Prefer",
    // "If-None-Match") are kept, at most MaxKeptHeaders of them: names in lower case, values
    // without surrounding white space.
    static constexpr int MaxKeptHeaders = 16;
    static bool isKeptHeader(const QByteArray& name)
    {
        return (name.size() > 7 && qstrnicmp(name.constData(), "parlox-", 7) == 0)
            || name.compare("prefer", Qt::CaseInsensitive) == 0
            || name.compare("if-none-match", Qt::CaseInsensitive) == 0;
    }

    QByteArray method; // "POST", "GET", ...
    QByteArray path; // the request target without query string or fragment
    QByteArray body;
    QHostAddress peer;
    HttpHeaders headers;
    qint64 started = 0; // httpClockNs() when its first byte was read; 0 when unknown

    // The values of a kept field (name in lower case), in the order they came.
    QList<QByteArray> headerValues(const char* name) const
    {
        QList<QByteArray> values;
        for (const auto& header : headers) {
            if (header.first == name)
                values.append(header.second);
        }
        return values;
    }
    // The first value of a kept field; null when the request has none.
    QByteArray header(const char* name) const
    {
        for (const auto& header : headers) {
            if (header.first == name)
                return header.second;
        }
        return QByteArray();
    }
};

struct HttpResponse;

// A reply given later: the handler keeps this and answers from the event loop (a poll held
// until something changes). The connection reads nothing further until then; when it ends
// first, `abandoned` runs and a later answer goes nowhere.
class HttpHold {
public:
    using Deliver = std::function<void(const HttpResponse& response)>;

    // Sends the reply, once; nothing when the connection is gone.
    void answer(const HttpResponse& response);
    bool isOpen() const { return !m_done; }
    // Called once when the connection ends before the answer.
    std::function<void()> abandoned;

    // For the HTTP layer.
    void attach(Deliver deliver) { m_deliver = std::move(deliver); }
    void detach();

private:
    Deliver m_deliver;
    bool m_done = false;
};

struct HttpResponse {
    int status = 200;
    QByteArray body;
    // Empty: no Content-Type header, which a recipient reads as application/octet-stream.
    QByteArray contentType;
    QByteArray allow; // for 405: the methods the path accepts
    bool close = false; // close the connection after this reply
    // Further fields, written as given (names and values must be valid header text).
    HttpHeaders headers;
    // Set: nothing goes now; the reply comes through the hold.
    std::shared_ptr<HttpHold> hold;
};

inline void HttpHold::answer(const HttpResponse& response)
{
    if (m_done)
        return;
    m_done = true;
    abandoned = nullptr;
    Deliver deliver = std::move(m_deliver);
    m_deliver = nullptr;
    if (deliver)
        deliver(response);
}

inline void HttpHold::detach()
{
    m_deliver = nullptr;
    if (m_done)
        return;
    m_done = true;
    std::function<void()> gone = std::move(abandoned);
    abandoned = nullptr;
    if (gone)
        gone();
}

// What one connection may cost the server. Sizes in bytes, times in milliseconds.
struct HttpLimits {
    int maxHeaderBytes = 8 * 1024; // request line and headers together
    // The values of "Parlox-Receipt" fields are counted apart from maxHeaderBytes: a receipt
    // names up to 1024 message IDs of up to 19 digits, more than the header limit holds.
    int maxReceiptBytes = 32 * 1024;
    // A record chunk is 51184 content bytes plus its header, envelope and padding; this
    // leaves ample room while keeping one connection's buffers small.
    qint64 maxBodyBytes = 256 * 1024;
    int idleTimeoutMs = 60 * 1000; // keep-alive connection without a request in progress
    int requestTimeoutMs = 30 * 1000; // first byte of a request to its last byte
    // Every online client keeps a poll or two held open; a held connection costs a few KiB.
    int maxConnections = 65536;
    // Connections from one address at once. When the server is full, a newcomer from an
    // address with fewer connections takes the place of the address that holds the most.
    int maxConnectionsPerAddress = 32;
    // Handshakes the kernel completes ahead of accept(); a burst of log-ins beyond it waits
    // for SYN retries (a second or more each).
    int listenBacklog = 4096;
    // SO_REUSEPORT: several server processes of the same user listen on one port, and the
    // kernel spreads new connections over them.
    bool reusePort = false;
    // A client that does not read its replies stops being read once this much is queued.
    qint64 maxPendingOutputBytes = 4 * 1024 * 1024;
    // Refused connections are counted and written to the log at most once per interval: the
    // first of a quiet spell at once, the rest of each interval when it ends.
    int refusalLogIntervalMs = 10 * 1000;
    // Re-arm TCP_QUICKACK before every read; off only to measure what it buys.
    bool quickAck = true;
};
