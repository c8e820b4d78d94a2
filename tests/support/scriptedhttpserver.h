#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <functional>

class QTcpServer;
class QTcpSocket;

// A scripted HTTP/1.1 server on an ephemeral loopback port, for byte-level tests of the
// client's transport. It runs in the test's own thread: it answers while the client waits
// in an event loop (synchronous requests included) or while the test spins one
// (QTRY_VERIFY, waitForRequests()).
//
// Each request is answered, in this order of precedence, by
//   1. the root-server answers switched on with serveRootQueries(),
//   2. the next response queued with enqueue() (first in, first out),
//   3. the handler set with setHandler(),
//   4. the default response (404 with an empty body unless setDefaultResponse() changed it).
// A response can also close the connection unanswered, stall for ever, close in the middle
// of its body, send raw bytes, or stream without end; or be held: the request waits, its
// connection busy, until the test answers it with answerHeld().
//
// Every request is recorded as it arrived: method, target, version, headers (raw, in
// order) and body. Connections whose first bytes are not an HTTP request (a TLS handshake,
// for instance) are recorded in rejectedInput() and closed.
//
// With Transport::Tls the server speaks HTTPS under a fixed self-signed test certificate for
// 127.0.0.1, ::1 and localhost; trustTestCertificate() makes this process's TLS clients
// accept it (for redirects to https, say).
//
//   ScriptedHttpServer server;
//   server.serveRootQueries();                  // the root names this server for both kinds
//   server.enqueue(ScriptedHttpServer::Response::ok("ParLoxSR" + payload));
//   connection.setRootServer(QStringLiteral("127.0.0.1"), server.port());
//   ... server.requests().last().body ...
class ScriptedHttpServer : public QObject {
    Q_OBJECT
public:
    using HeaderList = QList<QPair<QByteArray, QByteArray>>;

    struct Request {
        QByteArray method; // e.g. "POST"
        QByteArray target; // as on the request line, e.g. "/Account/log/login.php"
        QByteArray version; // e.g. "HTTP/1.1"
        HeaderList headers; // raw names and values, in the order received
        QByteArray body;
        int connection = 0; // serial number (from 1) of the TCP connection it came on

        // The path of the target, also when it came in absolute form through a proxy
        // ("POST http://host/path HTTP/1.1").
        QByteArray path() const;
        // First value of a header; the name is compared case-insensitively.
        QByteArray header(const QByteArray& name) const;
        bool hasHeader(const QByteArray& name) const;
    };

    struct Response {
        enum Kind {
            Normal, // status line, headers, body in one write
            Close, // close the connection without answering
            Stall, // never answer, keep the connection open
            CloseMidBody, // announce the whole body, send cutAfter bytes of it, close
            Raw, // send raw as it is, then close
            Endless, // no Content-Length, repeat body until the client goes away
            Held, // keep the request waiting until answerHeld()
        };
        Kind kind = Normal;
        int status = 200;
        HeaderList headers; // sent after Content-Length (and Connection, if any)
        QByteArray body;
        bool contentLength = true; // false: no Content-Length, the connection closes after it
        int cutAfter = 0;
        QByteArray raw;
        int delayMs = 0; // wait this long before answering (Close and Raw included)

        static Response ok(const QByteArray& body);
        static Response withStatus(int status, const QByteArray& body = {});
        static Response redirect(
            const QByteArray& location, int status = 301, const QByteArray& body = {});
        static Response closeConnection();
        static Response stall();
        static Response truncated(const QByteArray& body, int cutAfter);
        static Response rawBytes(const QByteArray& bytes);
        static Response endless(const QByteArray& chunk);
        static Response held();
    };

    using Handler = std::function<Response(const Request&)>;

    enum class Transport { PlainHttp, Tls };

    // Listens on an ephemeral port of the given address (127.0.0.1 or ::1, normally).
    explicit ScriptedHttpServer(const QHostAddress& address = QHostAddress::LocalHost,
        Transport transport = Transport::PlainHttp, QObject* parent = nullptr);
    ~ScriptedHttpServer() override;

    bool isListening() const;
    quint16 port() const;
    QString host() const; // "127.0.0.1" or "::1"
    QString hostPort() const; // "127.0.0.1:<port>" or "[::1]:<port>"

    void enqueue(const Response& response);
    void setHandler(Handler handler);
    void setDefaultResponse(const Response& response);

    // Answers root-server queries (POST "/Root/query/index.php", body "ParLoxCQ" 0x0A code)
    // with status 1, count 1 and one name: accountName for code 1, recordName for code 2;
    // an empty name stands for hostPort(), i.e. this server serves everything itself.
    void serveRootQueries(const QByteArray& accountName = {}, const QByteArray& recordName = {});
    void stopServingRootQueries();

    // A root-server reply body: "ParLoxSR", status, count, the names joined by NUL bytes.
    static QByteArray rootReply(
        const QList<QByteArray>& names, quint8 status = 1, quint8 count = 1);

    static void trustTestCertificate();

    QList<Request> requests() const;
    QList<Request> requestsTo(const QByteArray& path) const; // compared with Request::path()
    int requestCount() const;
    void clearRequests();
    // Spins the event loop until at least count requests arrived; false on time-out.
    bool waitForRequests(int count, int timeoutMs = 5000);

    // Held requests whose connection is still open, oldest first.
    int heldCount();
    QList<Request> heldRequests();
    // Answers the oldest held request that is still connected; false when there is none.
    bool answerHeld(const Response& response);
    // Spins the event loop until at least count requests are held; false on time-out.
    bool waitForHeld(int count, int timeoutMs = 5000);

    int connectionCount() const;
    QList<QByteArray> rejectedInput() const;

signals:
    void requestReceived(const ScriptedHttpServer::Request& request);

private:
    struct Connection;
    void onNewConnection();
    void onReadyRead(Connection* connection);
    void parseBuffered(Connection* connection);
    void respond(Connection* connection, const Request& request);
    void send(Connection* connection, const Response& response);
    Response responseFor(const Request& request);
    void feedEndless(Connection* connection);

    QTcpServer* m_server;
    QList<Connection*> m_connections;
    QList<Response> m_queue;
    Handler m_handler;
    Response m_default;
    bool m_serveRoot = false;
    QByteArray m_rootAccount;
    QByteArray m_rootRecord;
    QList<Request> m_requests;
    QList<QByteArray> m_rejected;
    int m_connectionSerial = 0;
    QList<QPair<Connection*, Request>> m_held;
};

// For _data() tables and queued signals.
Q_DECLARE_METATYPE(ScriptedHttpServer::Request)
Q_DECLARE_METATYPE(ScriptedHttpServer::Response)
