#include "server/httpserver.h"
#include "server/router.h"
#include "server/serverlog.h"

#include <QTcpSocket>
#include <QtTest>

#include <algorithm>

namespace {

// Answers with the body it was given, reversed.
class ReverseHandler : public RequestHandler {
public:
    QByteArray handle(const QByteArray& body) override
    {
        QByteArray out(body.size(), Qt::Uninitialized);
        std::reverse_copy(body.begin(), body.end(), out.begin());
        return out;
    }
};

struct Response {
    int status = 0;
    QByteArray head;
    QByteArray body;
};

// A raw HTTP client on QTcpSocket; waits spin the event loop so the server keeps running.
class RawClient {
public:
    bool connectTo(quint16 port)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        return QTest::qWaitFor(
            [&] { return socket.state() == QAbstractSocket::ConnectedState; }, 3000);
    }

    void send(const QByteArray& bytes)
    {
        socket.write(bytes);
        socket.flush();
    }

    // The next complete response, or status 0 when none came in time.
    Response next(int timeoutMs = 3000)
    {
        Response r;
        (void)QTest::qWaitFor(
            [&] {
                buffer += socket.readAll();
                return parse(&r);
            },
            timeoutMs);
        return r;
    }

    bool waitClosed(int timeoutMs = 3000)
    {
        return QTest::qWaitFor(
            [&] {
                buffer += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            timeoutMs);
    }

    QTcpSocket socket;
    QByteArray buffer;

private:
    bool parse(Response* r)
    {
        const int end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        const QByteArray head = buffer.left(end);
        int length = 0;
        for (const QByteArray& line : head.split('\n')) {
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toInt();
        }
        if (buffer.size() < end + 4 + length)
            return false;
        r->head = head;
        r->status = head.mid(9, 3).toInt();
        r->body = buffer.mid(end + 4, length);
        buffer.remove(0, end + 4 + length);
        return true;
    }
};

QByteArray post(
    const QByteArray& path, const QByteArray& body, const QByteArray& extra = QByteArray())
{
    return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n" + extra + "\r\n" + body;
}

} // namespace

class TestServerHttp : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { ServerLog::setQuiet(true); }
    void init();
    void cleanup();

    void keepAliveServesSeveralRequests();
    void pipelinedRequestsAnsweredInOrder();
    void recordSizedBodyAccepted();
    void refusals_data();
    void refusals();
    void idleConnectionClosed();
    void slowRequestTimesOut();
    void connectionLimit();
    void expectContinue();
    void http10ClosesAfterReply();

private:
    HttpLimits m_limits;
    std::unique_ptr<Router> m_router;
    std::unique_ptr<HttpServer> m_server;
};

void TestServerHttp::init()
{
    m_limits = HttpLimits();
    m_limits.maxHeaderBytes = 1024;
    m_limits.maxBodyBytes = 70000;
    m_limits.idleTimeoutMs = 400;
    m_limits.requestTimeoutMs = 400;
    m_limits.maxConnections = 3;
    m_router = std::make_unique<Router>();
    m_router->add("/echo", std::make_unique<ReverseHandler>());
    m_server = std::make_unique<HttpServer>(m_router.get(), m_limits);
    QVERIFY(m_server->listen(QHostAddress::LocalHost, 0));
}

void TestServerHttp::cleanup()
{
    m_server.reset();
    m_router.reset();
}

void TestServerHttp::keepAliveServesSeveralRequests()
{
    RawClient c;
    QVERIFY(c.connectTo(m_server->serverPort()));
    for (int i = 0; i < 3; ++i) {
        c.send(post("/echo", "ParLoxCQ" + QByteArray::number(i) + "ab"));
        const Response r = c.next();
        QCOMPARE(r.status, 200);
        QCOMPARE(r.body, "ParLoxSRba" + QByteArray::number(i));
        // Binary replies are framed by status line and length alone.
        QVERIFY(r.head.startsWith("HTTP/1.1 200 OK\r\n"));
        QVERIFY(!r.head.contains("Content-Type"));
        QVERIFY(r.head.contains("Content-Length: " + QByteArray::number(r.body.size())));
        QVERIFY(!r.head.contains("Connection: close"));
    }
    QCOMPARE(c.socket.state(), QAbstractSocket::ConnectedState);
    QCOMPARE(m_server->connectionCount(), 1);
}

void TestServerHttp::pipelinedRequestsAnsweredInOrder()
{
    RawClient c;
    QVERIFY(c.connectTo(m_server->serverPort()));
    c.send(post("/echo", "ParLoxCQ12") + post("/missing", "x") + post("/echo", "ParLoxCQ34"));
    QCOMPARE(c.next().body, QByteArray("ParLoxSR21"));
    QCOMPARE(c.next().status, 404);
    QCOMPARE(c.next().body, QByteArray("ParLoxSR43"));
}

void TestServerHttp::recordSizedBodyAccepted()
{
    // A record chunk of 51184 content bytes with its header and envelope.
    const QByteArray body = "ParLoxCQ" + QByteArray(16 + 16 + 51184 + 32 + 16, 'c');
    RawClient c;
    QVERIFY(c.connectTo(m_server->serverPort()));
    c.send(post("/echo", body));
    const Response r = c.next();
    QCOMPARE(r.status, 200);
    QCOMPARE(r.body.size(), body.size());
}

void TestServerHttp::refusals_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("closes");
    QTest::newRow("unknown path") << post("/nope", "ParLoxCQ") << 404 << false;
    QTest::newRow("GET") << QByteArray("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n") << 405 << false;
    QTest::newRow("no client magic") << post("/echo", "hello") << 400 << false;
    QTest::newRow("query string is not part of the path")
        << post("/echo?x=1", "ParLoxCQ") << 200 << false;
    QTest::newRow("headers too large")
        << post("/echo", "ParLoxCQ", "X-Pad: " + QByteArray(1100, 'p') + "\r\n") << 431 << true;
    QTest::newRow("URL too long") << post("/" + QByteArray(1100, 'u'), "ParLoxCQ") << 414 << true;
    QTest::newRow("declared body too large")
        << QByteArray("POST /echo HTTP/1.1\r\nContent-Length: 70001\r\n\r\nParLoxCQ") << 413
        << true;
    QTest::newRow("chunked body too large")
        << QByteArray("POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n11171\r\n")
            + QByteArray(0x11171, 'z') + "\r\n0\r\n\r\n"
        << 413 << true;
    QTest::newRow("not HTTP") << QByteArray("HELLO THERE\r\n\r\n") << 400 << true;
    QTest::newRow("bad content length")
        << QByteArray("POST /echo HTTP/1.1\r\nContent-Length: 12x\r\n\r\n") << 400 << true;
}

void TestServerHttp::refusals()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(bool, closes);
    RawClient c;
    QVERIFY(c.connectTo(m_server->serverPort()));
    c.send(request);
    const Response r = c.next();
    QCOMPARE(r.status, status);
    if (closes) {
        QVERIFY(r.head.contains("Connection: close"));
        QVERIFY(c.waitClosed());
    } else {
        // The connection stays usable.
        c.send(post("/echo", "ParLoxCQok"));
        QCOMPARE(c.next().body, QByteArray("ParLoxSRko"));
    }
}

void TestServerHttp::idleConnectionClosed()
{
    RawClient c;
    QVERIFY(c.connectTo(m_server->serverPort()));
    c.send(post("/echo", "ParLoxCQ"));
    QCOMPARE(c.next().status, 200);
    QVERIFY(c.waitClosed(m_limits.idleTimeoutMs * 5));
    QTRY_COMPARE(m_server->connectionCount(), 0);
}

void TestServerHttp::slowRequestTimesOut()
{
    // Headers trickling in: the request as a whole has its deadline, whatever arrives.
    RawClient c;
    QVERIFY(c.connectTo(m_server->serverPort()));
    c.send("POST /echo HTTP/1.1\r\n");
    QElapsedTimer timer;
    timer.start();
    Response r;
    while (r.status == 0 && timer.elapsed() < m_limits.requestTimeoutMs * 5) {
        c.send("X-Slow: 1\r\n");
        r = c.next(50);
    }
    QCOMPARE(r.status, 408);
    QVERIFY(c.waitClosed());
}

void TestServerHttp::connectionLimit()
{
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < m_limits.maxConnections; ++i) {
        clients.push_back(std::make_unique<RawClient>());
        QVERIFY(clients.back()->connectTo(m_server->serverPort()));
        clients.back()->send(post("/echo", "ParLoxCQ"));
        QCOMPARE(clients.back()->next().status, 200);
    }
    RawClient extra;
    extra.connectTo(m_server->serverPort());
    QVERIFY(extra.waitClosed());
    QVERIFY(extra.buffer.startsWith("HTTP/1.1 503"));
    // Once one leaves, a new connection gets in.
    clients.front()->socket.disconnectFromHost();
    QTRY_COMPARE(m_server->connectionCount(), m_limits.maxConnections - 1);
    RawClient next;
    QVERIFY(next.connectTo(m_server->serverPort()));
    next.send(post("/echo", "ParLoxCQ"));
    QCOMPARE(next.next().status, 200);
}

void TestServerHttp::expectContinue()
{
    RawClient c;
    QVERIFY(c.connectTo(m_server->serverPort()));
    c.send("POST /echo HTTP/1.1\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
    QVERIFY(QTest::qWaitFor(
        [&] {
            c.buffer += c.socket.readAll();
            return c.buffer.contains("\r\n\r\n");
        },
        3000));
    QVERIFY(c.buffer.startsWith("HTTP/1.1 100 Continue\r\n\r\n"));
    c.buffer.remove(0, 25);
    c.send("ParLoxCQxy");
    QCOMPARE(c.next().body, QByteArray("ParLoxSRyx"));
}

void TestServerHttp::http10ClosesAfterReply()
{
    RawClient c;
    QVERIFY(c.connectTo(m_server->serverPort()));
    c.send("POST /echo HTTP/1.0\r\nContent-Length: 9\r\n\r\nParLoxCQa");
    const Response r = c.next();
    QCOMPARE(r.status, 200);
    QCOMPARE(r.body, QByteArray("ParLoxSRa"));
    QVERIFY(c.waitClosed());
}

QTEST_GUILESS_MAIN(TestServerHttp)
#include "tst_serverhttp.moc"
