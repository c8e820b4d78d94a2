#pragma once

#include <QByteArray>
#include <QHostAddress>

// One complete HTTP request as the connection hands it to the router.
struct HttpRequest {
    QByteArray method; // "POST", "GET", ...
    QByteArray path; // the request target without query string or fragment
    QByteArray body;
    QHostAddress peer;
};

struct HttpResponse {
    int status = 200;
    QByteArray body;
    // Empty: no Content-Type header, which a recipient reads as application/octet-stream.
    QByteArray contentType;
    QByteArray allow; // for 405: the methods the path accepts
    bool close = false; // close the connection after this reply
};

// What one connection may cost the server. Sizes in bytes, times in milliseconds.
struct HttpLimits {
    int maxHeaderBytes = 8 * 1024; // request line and headers together
    // A record chunk is 51184 content bytes plus its header, envelope and padding; this
    // leaves ample room while keeping one connection's buffers small.
    qint64 maxBodyBytes = 256 * 1024;
    int idleTimeoutMs = 60 * 1000; // keep-alive connection without a request in progress
    int requestTimeoutMs = 30 * 1000; // first byte of a request to its last byte
    int maxConnections = 256;
    // Connections from one address at once. When the server is full, a newcomer from an
    // address with fewer connections takes the place of the address that holds the most.
    int maxConnectionsPerAddress = 32;
    // Handshakes the kernel completes ahead of accept(); a burst of log-ins beyond it waits
    // for SYN retries (a second or more each).
    int listenBacklog = 511;
    // SO_REUSEPORT: several server processes of the same user listen on one port, and the
    // kernel spreads new connections over them.
    bool reusePort = false;
    // A client that does not read its replies stops being read once this much is queued.
    qint64 maxPendingOutputBytes = 4 * 1024 * 1024;
    // Re-arm TCP_QUICKACK before every read; off only to measure what it buys.
    bool quickAck = true;
};
