#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <memory>

class ServerConnectionPrivate;

// The one HTTP channel to the servers. Every request body starts with the client magic
// "ParLoxCQ", every reply body with the server magic "ParLoxSR". Which host serves which
// kind of request is learnt lazily from the root server (two synchronous queries on the
// first request of the run).
//
// Synchronous requests wait in a local event loop: timers, other replies and
// requestFinished() for other requests are delivered meanwhile, and their handlers may
// start further requests (but must not destroy the transport that is waiting).
// Asynchronous requests hand out a request ID at once; the reply is announced by
// requestFinished() and collected exactly once with getReply().
class ServerConnection : public QObject {
    Q_OBJECT
public:
    // Server kinds accepted by sendRequest() and sendRequestAsync().
    enum ServerKind { AccountServer = 1, RecordServer = 2 };

    // Results of getReply() (sendRequest() returns only Ok or TransportError).
    enum Result {
        Ok = 0, // the data holds the reply body without the server magic
        TransportError = 1, // nothing sent, no server address, network or HTTP error
        ReplyTooShort = 2, // reply body of 8 bytes or fewer; the data holds what was read
        UnknownRequest = 255, // the ID is not pending (never issued or already collected)
    };

    // Limits that keep a misbehaving server from stalling a request for ever or from
    // exhausting memory; a request that hits one ends as a TransportError. The time-out
    // counts time without progress, so slow but moving transfers are not cut; the size is
    // far above any chunked transfer (message chunks are about 50 KB) but still leaves
    // room for an unchunked reply carrying large attachments.
    // Besides, every request has an overall deadline from its start to its reply's end: a
    // server that trickles a byte now and then makes progress but must not hold a request
    // for ever. A held poll (RequestOptions::heldMs) gets its hold on top of both limits.
    static constexpr int DefaultTransferTimeoutMs = 30000;
    static constexpr int DefaultRequestDeadlineMs = 120000;
    static constexpr int HeldPollMarginMs = 15000;
    static constexpr qint64 DefaultMaxReplySize = qint64(128) * 1024 * 1024;

    // Raw HTTP header names and values, in order.
    using HeaderList = QList<QPair<QByteArray, QByteArray>>;

    // Which connections a request may take. The network library hands each request to
    // whichever of its connections is free, so two requests of one upload could reach two
    // server processes behind one port; the upload lane is a network manager of its own that
    // carries nothing else, so the chunks of a message, sent one after another, keep to its
    // one kept-alive connection. Both lanes share one space of request IDs.
    enum class Lane { Shared, Upload };

    // What an asynchronous request carries besides its body.
    struct RequestOptions {
        HeaderList headers; // sent after the fixed ones
        Lane lane = Lane::Shared;
        // How long the server may hold the reply before it starts (a poll sent with
        // "Prefer: wait=N": N s). The no-progress limit grows by it, and the overall
        // deadline becomes heldMs + HeldPollMarginMs unless deadlineMs says otherwise.
        int heldMs = 0;
        // The request's overall deadline; 0: the transport's (requestDeadline()).
        int deadlineMs = 0;
    };

    ServerConnection();
    ~ServerConnection() override;

    // Synchronous: 0 with the reply body (server magic removed) in response, 1 on any
    // failure (the response then holds whatever was read, possibly nothing).
    int sendRequest(
        int serverKind, const QString& path, const QByteArray& data, QByteArray& response);

    // Asynchronous: true when the request was sent and its (positive) ID stored in
    // requestID. On false no requestFinished() follows.
    bool sendRequestAsync(
        int serverKind, const QString& path, const QByteArray& data, int& requestID);
    bool sendRequestAsync(int serverKind, const QString& path, const QByteArray& data,
        const RequestOptions& options, int& requestID);

    // Collects the reply of a finished asynchronous request once; see Result.
    int getReply(int requestID, QByteArray& data);
    // The same, also handing over the reply's headers as they came (empty when the request
    // failed before a reply arrived).
    int getReply(int requestID, QByteArray& data, HeaderList& replyHeaders);

    // "host:port" of the server of that kind as discovery found it, without starting a
    // discovery; empty while none is known.
    QString knownServer(int serverKind) const;

    // Root server used by discoveries that have not happened yet. False (and nothing
    // changes) for an empty host or a negative port.
    bool setRootServer(const QString& host, int port);
    QString rootServerHost() const;
    int rootServerPort() const;

    // 0 when the account and record server addresses are known afterwards, 255 when a
    // discovery was needed (or forced) and failed.
    int updateServerList(bool force = false);

    // Time without any transfer progress after which a request is aborted (0 disables).
    void setTransferTimeout(int msec);
    int transferTimeout() const;

    // Time from a request's start after which it is aborted whatever its progress, unless
    // its options name another (0 disables).
    void setRequestDeadline(int msec);
    int requestDeadline() const;

    // Largest reply body accepted; a longer reply is aborted.
    void setMaxReplySize(qint64 bytes);
    qint64 maxReplySize() const;

signals:
    // Once per asynchronous request of this transport, whoever sent it, after its reply has
    // finished (successfully or not). Receivers must ignore IDs they did not issue.
    void requestFinished(int requestID);

private:
    friend class ServerConnectionPrivate;
    std::unique_ptr<ServerConnectionPrivate> d;
};
