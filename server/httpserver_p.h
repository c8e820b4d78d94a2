#pragma once

#include "server/httpserver.h"
#include "server/replywatch.h"

#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <http_parser.h>
#include <memory>

class HttpConnection;

class HttpListener : public QTcpServer {
    Q_OBJECT
public:
    explicit HttpListener(HttpServerPrivate* d)
        : d(d)
    {
    }

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    HttpServerPrivate* d;
};

class HttpServerPrivate : public QObject {
    Q_OBJECT
public:
    HttpServerPrivate(HttpServer* q, Router* router, const HttpLimits& limits);
    ~HttpServerPrivate() override;

    void accept(qintptr socketDescriptor);
    void refuse(qintptr socketDescriptor, const QHostAddress& peer, bool perAddress);
    void forget(HttpConnection* connection);
    // Makes room for a newcomer from `peer` in a full server by closing a connection of the
    // address that holds the most, when that address holds more than the newcomer's would.
    bool evictForNewcomer(const QHostAddress& peer);
    qint64 now() const { return clock.elapsed(); }

    HttpServer* q;
    Router* router;
    HttpLimits limits;
    HttpListener listener;
    QSet<HttpConnection*> connections;
    QHash<QHostAddress, int> perAddress; // open connections by client address
    int backlog = 0;
    QString listenError;
    QTimer sweepTimer;
    QElapsedTimer clock;
    qint64 refusedSinceLog = 0;
    qint64 refusedPerAddressSinceLog = 0;
    qint64 evictedSinceLog = 0;
    QHostAddress lastRefusedPeer;
    QTimer refusalLogTimer;

    void logRefusals();

public slots:
    void onSweep();
};

// One accepted socket with its parser. Owned by the server; deletes itself (through
// HttpServerPrivate::forget) once the socket is gone.
class HttpConnection : public QObject {
    Q_OBJECT
public:
    HttpConnection(HttpServerPrivate* server, QTcpSocket* socket, const QHostAddress& peer);
    ~HttpConnection() override;

    const QHostAddress& peerKey() const { return peer; }
    qint64 lastActive() const { return lastActivity; }

    // Closes at once, without a reply (a connection evicted for another address).
    void abortConnection();

    // Closes the connection when its current deadline has passed.
    void checkDeadline(qint64 now);
    // Whether its last request waits for a reply given later.
    bool isHeld() const { return bool(held); }

    // http_parser callbacks
    int onMessageBegin();
    int onUrl(const char* at, size_t length);
    int onHeaderField(const char* at, size_t length);
    int onHeaderValue(const char* at, size_t length);
    int onHeadersComplete();
    int onBody(const char* at, size_t length);
    int onMessageComplete();

private slots:
    void onReadyRead();
    void onBytesWritten();
    void onDisconnected();

private:
    void armQuickAck();
    // Parses input; false once reading must stop (an error, a close, a held reply).
    bool feed(const char* data, qint64 size);
    void answerHeld(const HttpResponse& response);
    void dropHeld();
    void finishHeader();
    void respond(const HttpResponse& response, bool keepAlive);
    void fail(int status); // answer with an error and close
    void closeAfterWrite();
    bool outputBlocked() const;
    void resumeLater();

    HttpServerPrivate* server;
    QTcpSocket* socket;
    // Whether replies that handlers asked about reach the client.
    std::unique_ptr<ReplyWatch> replies;
    QHostAddress peer; // HttpServer::clientKey() of the client's address
    // The parser runs on readBuffer: a read started while it runs (a reply's write reports
    // progress synchronously, and that resumes reading) must wait for it to return.
    bool parsing = false;
    bool resumeQueued = false;
    http_parser parser;
    QByteArray readBuffer;
    QByteArray url;
    QByteArray body;
    QByteArray headerField;
    QByteArray headerValue;
    HttpHeaders keptHeaders; // HttpRequest::isKeptHeader() ones of the request being read
    bool inHeaderValue = false;
    bool valueIsReceipt = false; // the value being read counts against maxReceiptBytes
    int receiptBytes = 0;
    qint64 requestStartedNs = 0;
    bool expectContinue = false;
    bool inRequest = false;
    bool closing = false;
    int headerBytes = 0;
    int pendingError = 0; // HTTP status chosen by a callback that stopped the parser
    qint64 requestStarted = 0;
    qint64 lastActivity = 0;
    qint64 lastWriteProgress = 0;
    // The request whose reply is held, and what came after it before it was held (pipelined
    // requests wait their turn).
    std::shared_ptr<HttpHold> held;
    bool heldKeepAlive = false;
    QByteArray heldInput;
};
