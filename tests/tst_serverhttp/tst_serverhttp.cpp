/*
 * Talks to an HttpServer over loopback sockets in raw bytes, so the tests can check exact framing,
 * refusals, timeouts and connection limits. Each test gets a new router and server with small
 * limits; a test that needs other limits drops that server, changes the shared limits and builds
 * another on the same router. Client and server share one event loop, so a test has to wait
 * through calls that keep the loop turning. A client gathers what arrives in a buffer and cuts
 * complete responses from its front, which is how pipelined replies are told apart.
 */
#include "server/httpserver.h"
#include "server/router.h"
#include "server/serverlog.h"

#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QtTest>

#include <algorithm>

namespace {

// Answers with the body it was given, reversed.
class ReverseHandler : public RequestHandler {
public:
    // Bodies arrive here without the leading "ParLoxCQ" of the request, and "ParLoxSR" is put
    // before what is returned: "ParLoxCQ12" on the wire comes back as "ParLoxSR21".
    QByteArray handle(const QByteArray& body) override
    {
        // The bytes may start uninitialized because the reverse copy writes each of them; an empty
        // body gives an empty reply.
        QByteArray out(body.size(), Qt::Uninitialized);
        std::reverse_copy(body.begin(), body.end(), out.begin());
        return out;
    }
};

// Answers with the request's kept header fields, one "name=value" line each, and names their
// count in a header field of the reply when there is any.
class HeaderEchoHandler : public RequestHandler {
public:
    // Replies for "/headers" come from handleRequest(). This overload returns nothing, so header
    // lines in a reply show that the other one ran.
    QByteArray handle(const QByteArray&) override { return QByteArray(); }
    QByteArray handleRequest(
        const QByteArray&, const HttpRequest& request, HttpHeaders& replyHeaders) override
    {
        QByteArray out;
        // Names come in lower case and in the order they were sent, which the expected bodies of
        // serviceHeadersReachHandlers_data() rely on.
        for (const auto& header : request.headers)
            out += header.first + '=' + header.second + '\n';
        // With nothing kept the field is left out altogether, so that the reply head can be
        // compared as a whole in that case too.
        if (!request.headers.isEmpty())
            replyHeaders.append({ "Parlox-Kept", QByteArray::number(request.headers.size()) });
        return out;
    }
};

// Status 0 means that no complete response was parsed. The head is kept without the blank line
// that ends it.
struct Response {
    int status = 0;
    QByteArray head;
    QByteArray body;
};

// A raw HTTP client on QTcpSocket; waits spin the event loop so the server keeps running.
class RawClient {
public:
    // from: a loopback source address other than 127.0.0.1 stands for another client host.
    bool connectTo(quint16 port, const QHostAddress& from = QHostAddress())
    {
        // The source address has to be bound before connecting; port 0 lets the system choose the
        // port. A null address leaves the source to the system as well.
        if (!from.isNull() && !socket.bind(from, 0))
            return false;
        socket.connectToHost(QHostAddress::LocalHost, port);
        // Connected here means that the kernel finished the handshake. The server may not have
        // accepted the connection yet, so tests that depend on its count wait for
        // connectionCount() separately.
        return QTest::qWaitFor(
            [&] { return socket.state() == QAbstractSocket::ConnectedState; }, 3000);
    }

    void send(const QByteArray& bytes)
    {
        socket.write(bytes);
        // Hands the kernel what it takes at once without blocking. The rest of a large write
        // leaves while a later wait runs the event loop.
        socket.flush();
    }

    // The next complete response, or status 0 when none came in time.
    Response next(int timeoutMs = 3000)
    {
        // Bytes left from an earlier read are parsed first, and bytes beyond this response stay
        // for the next call. After a timeout a partial response also stays in the buffer, so
        // calling again simply goes on.
        Response r;
        (void)QTest::qWaitFor(
            [&] {
                buffer += socket.readAll();
                return parse(&r);
            },
            timeoutMs);
        return r;
    }

    // Also true at once for a socket that is not connected at all, so callers that expect a
    // refusal look at the buffer or the log as well.
    bool waitClosed(int timeoutMs = 3000)
    {
        return QTest::qWaitFor(
            [&] {
                // Reading goes on until the close, so a refusal sent just before it can still be
                // found in the buffer.
                buffer += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            timeoutMs);
    }

    QTcpSocket socket;
    // Received bytes that no response has claimed yet. Tests look into it directly for replies
    // that come without a request, such as the 503 of a full server.
    QByteArray buffer;

private:
    // Takes exactly one response from the front of the buffer, or leaves the buffer untouched and
    // returns false until all of it is there.
    bool parse(Response* r)
    {
        const int end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        const QByteArray head = buffer.left(end);
        // A response without the field counts as having an empty body.
        int length = 0;
        for (const QByteArray& line : head.split('\n')) {
            // The field name with its colon is 15 characters long; trimming removes the space
            // after it and the '\r' that splitting at '\n' leaves behind.
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toInt();
        }
        // For "HTTP/1.1 200 OK", "Content-Length: 3" and the body "abc", the blank line is found
        // at 34, so 34 + 4 + 3 = 41 bytes are needed and removed; a 42nd byte belongs to the next
        // response.
        if (buffer.size() < end + 4 + length)
            return false;
        r->head = head;
        // "HTTP/1.1 " takes 9 characters, and the three after it are the status code.
        r->status = head.mid(9, 3).toInt();
        r->body = buffer.mid(end + 4, length);
        buffer.remove(0, end + 4 + length);
        return true;
    }
};

// The extra text has to be whole header lines, each with its own "\r\n", since the blank line that
// ends the header follows it directly.
QByteArray post(
    const QByteArray& path, const QByteArray& body, const QByteArray& extra = QByteArray())
{
    return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n" + extra + "\r\n" + body;
}

} // namespace

// Qt Test runs init() and cleanup() around each test and around each row of a _data table, so
// limits changed for one row are gone in the next.
class TestServerHttp : public QObject {
    Q_OBJECT

private slots:
    // Quiet holds for the whole process; everyRefusalIsCounted() lifts it for its own duration and
    // puts it back.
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
    void pipelinedInputBeyondOneRead_data();
    void pipelinedInputBeyondOneRead();
    void oneAddressCannotCrowdOutOthers_data();
    void oneAddressCannotCrowdOutOthers();
    void perAddressLimitRefusesExcess();
    void everyRefusalIsCounted();
    void clientKey_data();
    void clientKey();
    void listenBacklogApplied_data();
    void listenBacklogApplied();
    void http10ClosesAfterReply();
    void serviceHeadersReachHandlers_data();
    void serviceHeadersReachHandlers();

private:
    HttpLimits m_limits;
    // Declared before the server, which is given a plain pointer to it: members are destroyed in
    // reverse order, so the router outlives the server.
    std::unique_ptr<Router> m_router;
    std::unique_ptr<HttpServer> m_server;
};

void TestServerHttp::init()
{
    // Starts from the defaults again, because tests write to this member. The small values below
    // keep oversized requests short and timeouts quick; limits not named here keep their defaults.
    m_limits = HttpLimits();
    m_limits.maxHeaderBytes = 1024;
    m_limits.maxBodyBytes = 70000;
    m_limits.idleTimeoutMs = 400;
    m_limits.requestTimeoutMs = 400;
    m_limits.maxConnections = 3;
    m_router = std::make_unique<Router>();
    m_router->add("/echo", std::make_unique<ReverseHandler>());
    m_router->add("/headers", std::make_unique<HeaderEchoHandler>());
    m_server = std::make_unique<HttpServer>(m_router.get(), m_limits);
    // Port 0 takes any free port; tests ask serverPort() for it.
    QVERIFY(m_server->listen(QHostAddress::LocalHost, 0));
}

void TestServerHttp::cleanup()
{
    // The server goes first because it was built on a pointer to the router.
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
        // For i = 0 the body "ParLoxCQ0ab" comes back as "ParLoxSRba0".
        QCOMPARE(r.body, "ParLoxSRba" + QByteArray::number(i));
        // Binary replies are framed by status line and length alone.
        QVERIFY(r.head.startsWith("HTTP/1.1 200 OK\r\n"));
        QVERIFY(!r.head.contains("Content-Type"));
        QVERIFY(r.head.contains("Content-Length: " + QByteArray::number(r.body.size())));
        QVERIFY(!r.head.contains("Connection: close"));
    }
    QCOMPARE(c.socket.state(), QAbstractSocket::ConnectedState);
    // Still one connection on the server, so all three replies came over the same one.
    QCOMPARE(m_server->connectionCount(), 1);
}

void TestServerHttp::pipelinedRequestsAnsweredInOrder()
{
    RawClient c;
    QVERIFY(c.connectTo(m_server->serverPort()));
    // All three requests leave in one write. The one in the middle has neither a known path nor
    // the magic: its 404 shows that the path is judged first, and that a refusal keeps its place
    // among the replies.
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
    // Both magics are 8 bytes long, so request and reply have the same size: 8 + 51264 = 51272,
    // within the 70000 that init() allows.
    QCOMPARE(r.body.size(), body.size());
}

void TestServerHttp::refusals_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    // False for requests that are well framed and can be read to their end, so that the next one
    // may follow. Where the request is malformed or over a size limit, the connection is closed
    // after the reply.
    QTest::addColumn<bool>("closes");
    QTest::newRow("unknown path") << post("/nope", "ParLoxCQ") << 404 << false;
    QTest::newRow("GET") << QByteArray("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n") << 405 << false;
    QTest::newRow("no client magic") << post("/echo", "hello") << 400 << false;
    QTest::newRow("query string is not part of the path")
        << post("/echo?x=1", "ParLoxCQ") << 200 << false;
    QTest::newRow("headers too large")
        << post("/echo", "ParLoxCQ", "X-Pad: " + QByteArray(1100, 'p') + "\r\n") << 431 << true;
    QTest::newRow("URL too long") << post("/" + QByteArray(1100, 'u'), "ParLoxCQ") << 414 << true;
    // One byte over the limit of 70000 by declaration, with only 8 bytes sent: the refusal has to
    // come from the header, without waiting for the body.
    QTest::newRow("declared body too large")
        << QByteArray("POST /echo HTTP/1.1\r\nContent-Length: 70001\r\n\r\nParLoxCQ") << 413
        << true;
    // The chunk size 11171 is hexadecimal for 70001. No total is declared here, so the limit has
    // to be applied to the chunks themselves.
    QTest::newRow("chunked body too large")
        << QByteArray("POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n11171\r\n")
            + QByteArray(0x11171, 'z') + "\r\n0\r\n\r\n"
        << 413 << true;
    QTest::newRow("not HTTP") << QByteArray("HELLO THERE\r\n\r\n") << 400 << true;
    // A length with a trailing letter must be refused as a whole, not read as 12.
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
    // Polled, because the server may update its count a little after the client has seen the
    // close.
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
    // A line goes out about every 50 ms, so a timer restarted by each arrival would not fire. The
    // loop ends after 2000 ms at the latest, and some 40 lines of 11 bytes stay below the 1024
    // header bytes, so 431 cannot come before 408.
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
    // Each client completes a request, which proves that the server has accepted it and counts it
    // before the extra one arrives.
    for (int i = 0; i < m_limits.maxConnections; ++i) {
        clients.push_back(std::make_unique<RawClient>());
        QVERIFY(clients.back()->connectTo(m_server->serverPort()));
        clients.back()->send(post("/echo", "ParLoxCQ"));
        QCOMPARE(clients.back()->next().status, 200);
    }
    RawClient extra;
    // The result is ignored: the server may close so soon that the connected state is not seen.
    // All these clients share one source address, so no place is freed for the extra one.
    extra.connectTo(m_server->serverPort());
    QVERIFY(extra.waitClosed());
    QVERIFY(extra.buffer.startsWith("HTTP/1.1 503"));
    // Once one leaves, a new connection gets in.
    clients.front()->socket.disconnectFromHost();
    // The place is free only once the server has noticed the departure; connecting earlier could
    // meet another 503.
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
    // The body is held back until the interim reply is there, as a client that sends this Expect
    // field does.
    c.send("POST /echo HTTP/1.1\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
    QVERIFY(QTest::qWaitFor(
        [&] {
            c.buffer += c.socket.readAll();
            return c.buffer.contains("\r\n\r\n");
        },
        3000));
    QVERIFY(c.buffer.startsWith("HTTP/1.1 100 Continue\r\n\r\n"));
    // "HTTP/1.1 100 Continue" and the blank line after it make 21 + 4 = 25 bytes. Left in the
    // buffer, they would be taken for the final response by next().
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
    // The request has no Connection field; under HTTP/1.0 closing after the reply is the default.
    QVERIFY(c.waitClosed());
}

void TestServerHttp::pipelinedInputBeyondOneRead_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("bodyBytes");
    // Each reply's write must not start a nested read that re-enters the parser on its own
    // buffer: input well beyond one 64 KiB read, in small and in large requests.
    QTest::newRow("many small") << 2000 << 100;
    QTest::newRow("medium") << 300 << 1500;
    QTest::newRow("large") << 12 << 60000;
}

void TestServerHttp::pipelinedInputBeyondOneRead()
{
    QFETCH(int, count);
    QFETCH(int, bodyBytes);
    QByteArray all;
    QList<QByteArray> expected;
    for (int i = 0; i < count; ++i) {
        // The number makes each payload different, so a reply that is lost, repeated or out of
        // order shows: for i = 7 and 100 bytes it is 99 times 'p' and then '7', which comes back
        // as '7' and the 'p's.
        QByteArray payload = QByteArray::number(i).rightJustified(bodyBytes, 'p');
        all += post("/echo", "ParLoxCQ" + payload);
        std::reverse(payload.begin(), payload.end());
        expected.append("ParLoxSR" + payload);
    }
    // Keeps the rows honest if they are changed: the smallest one has 2000 * 108 = 216000 body
    // bytes, well above two reads of 64 KiB.
    QVERIFY(all.size() > 128 * 1024);
    RawClient c;
    QVERIFY(c.connectTo(m_server->serverPort()));
    c.send(all);
    for (int i = 0; i < count; ++i) {
        const Response r = c.next(5000);
        QCOMPARE(r.status, 200);
        if (r.body != expected.at(i))
            QFAIL(qPrintable(QStringLiteral("reply %1 of %2 is wrong").arg(i).arg(count)));
    }
    QCOMPARE(c.socket.state(), QAbstractSocket::ConnectedState);
}

void TestServerHttp::oneAddressCannotCrowdOutOthers_data()
{
    QTest::addColumn<int>("maxConnections");
    QTest::addColumn<int>("perAddress");
    QTest::addColumn<int>("attackers");
    // The defaults: one address holds at most its share, and slow requests from it cannot
    // fill the server.
    QTest::newRow("defaults, 256 from one address") << 256 << 32 << 256;
    // A small server full of one address's connections: a newcomer from another address
    // takes the place of one of them.
    QTest::newRow("full of one address") << 8 << 8 << 8;
    // The first 6 clients come from one address and the other 6 from a second, more than the 8
    // places hold.
    QTest::newRow("full of two addresses") << 8 << 6 << 12;
}

void TestServerHttp::oneAddressCannotCrowdOutOthers()
{
    QFETCH(int, maxConnections);
    QFETCH(int, perAddress);
    QFETCH(int, attackers);
    // The server is built again with the row's limits. With the 400 ms timeouts of init() the slow
    // clients would drop out by themselves, and the test would pass without the limits at work.
    m_server.reset();
    m_limits.maxConnections = maxConnections;
    m_limits.maxConnectionsPerAddress = perAddress;
    m_limits.requestTimeoutMs = 30000; // the attack lasts the whole test
    m_limits.idleTimeoutMs = 30000;
    m_server = std::make_unique<HttpServer>(m_router.get(), m_limits);
    QVERIFY(m_server->listen(QHostAddress::LocalHost, 0));

    // Slow clients: each sends half a request and then nothing.
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < attackers; ++i) {
        slow.push_back(std::make_unique<RawClient>());
        const QHostAddress from(QStringLiteral("127.0.0.%1").arg(2 + i / perAddress % 2));
        QVERIFY(slow.back()->connectTo(m_server->serverPort(), from));
        // Announces 100 body bytes and sends 6, so the server has to go on waiting.
        slow.back()->send("POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\nParLox");
    }
    // The limit holds against requests that never finish: each address keeps at most its
    // share, the rest are refused at once.
    const int addresses = qMin(2, (attackers + perAddress - 1) / perAddress);
    // Socket states change only while the event loop runs, so one call proves little; it is polled
    // below.
    auto stillOpen = [&] {
        int open = 0;
        for (const auto& c : slow) {
            c->buffer += c->socket.readAll();
            open += c->socket.state() == QAbstractSocket::ConnectedState ? 1 : 0;
        }
        return open;
    };
    QTRY_VERIFY(stillOpen() <= qMin(maxConnections, addresses * perAddress));
    QVERIFY(m_server->connectionCount() <= maxConnections);

    // An address without any connection so far, so its share is untouched. Where the server is
    // full, one of the slow clients has to make room.
    RawClient user;
    QVERIFY(user.connectTo(m_server->serverPort(), QHostAddress(QStringLiteral("127.0.0.9"))));
    user.send(post("/echo", "ParLoxCQhello"));
    const Response r = user.next();
    QCOMPARE(r.status, 200);
    QCOMPARE(r.body, QByteArray("ParLoxSRolleh"));
}

void TestServerHttp::perAddressLimitRefusesExcess()
{
    m_server.reset();
    // Far more than the test opens, so only the limit per address can refuse.
    m_limits.maxConnections = 20;
    m_limits.maxConnectionsPerAddress = 2;
    m_server = std::make_unique<HttpServer>(m_router.get(), m_limits);
    QVERIFY(m_server->listen(QHostAddress::LocalHost, 0));
    const QHostAddress from(QStringLiteral("127.0.0.2"));
    RawClient a, b, extra;
    QVERIFY(a.connectTo(m_server->serverPort(), from));
    QVERIFY(b.connectTo(m_server->serverPort(), from));
    // Both must be counted before the third one tries, or it could not be said which limit state
    // it met.
    QTRY_COMPARE(m_server->connectionCount(), 2);
    extra.connectTo(m_server->serverPort(), from);
    QVERIFY(extra.waitClosed());
    QVERIFY(extra.buffer.startsWith("HTTP/1.1 503"));
    // The two that are in are served as before.
    a.send(post("/echo", "ParLoxCQab"));
    QCOMPARE(a.next().body, QByteArray("ParLoxSRba"));
    // And once one leaves, that address may connect again.
    b.socket.disconnectFromHost();
    QTRY_COMPARE(m_server->connectionCount(), 1);
    RawClient again;
    QVERIFY(again.connectTo(m_server->serverPort(), from));
    again.send(post("/echo", "ParLoxCQcd"));
    QCOMPARE(again.next().body, QByteArray("ParLoxSRdc"));
}

// A flood of refusals costs the log one line per interval, and the lines add up to all of
// them.
void TestServerHttp::everyRefusalIsCounted()
{
    m_server.reset();
    m_limits.maxConnectionsPerAddress = 1;
    // Short, so that the refusals gathered during an interval are reported within the test's wait.
    m_limits.refusalLogIntervalMs = 300;
    m_server = std::make_unique<HttpServer>(m_router.get(), m_limits);
    QVERIFY(m_server->listen(QHostAddress::LocalHost, 0));
    QList<QByteArray> lines;
    ServerLog::setQuiet(false);
    ServerLog::setSinkForTesting([&lines](const QByteArray& line) { lines.append(line); });
    // Runs on an early return from a failed check too. The sink refers to the local list, while
    // the server lives on until cleanup(); the guard is declared after the list, so the sink is
    // gone before the list is.
    const auto restore = qScopeGuard([] {
        ServerLog::setSinkForTesting({});
        ServerLog::setQuiet(true);
    });
    const QHostAddress from(QStringLiteral("127.0.0.3"));
    // Holds the only place of its address, so each later connection from there is refused.
    RawClient in;
    QVERIFY(in.connectTo(m_server->serverPort(), from));
    QTRY_COMPARE(m_server->connectionCount(), 1);
    constexpr int Refused = 7;
    for (int i = 0; i < Refused; ++i) {
        RawClient extra;
        extra.connectTo(m_server->serverPort(), from);
        // Waiting for the close makes sure this one was refused before its socket goes away and
        // the next one starts.
        QVERIFY(extra.waitClosed());
    }
    // Adds up the number between the first ", " after " at the limit of " and the " over " that
    // follows it: " at the limit of 1, 4 over " adds 4. Lines without these three marks add
    // nothing.
    const auto counted = [&lines] {
        int total = 0;
        for (const QByteArray& line : qAsConst(lines)) {
            const int at = line.indexOf(" at the limit of ");
            const int over = line.indexOf(", ", at);
            const int per = line.indexOf(" over ", over);
            if (at > 0 && over > 0 && per > 0)
                total += line.mid(over + 2, per - over - 2).toInt();
        }
        return total;
    };
    QTRY_COMPARE_WITH_TIMEOUT(counted(), Refused, 3000);
    // Each line logged meanwhile counts here, so seven refusals with a line apiece would fail.
    QVERIFY2(lines.size() <= 3, lines.join().constData());
}

void TestServerHttp::clientKey_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("key");
    QTest::newRow("IPv4") << "192.0.2.7"
                          << "192.0.2.7";
    QTest::newRow("IPv4-mapped counts as IPv4") << "::ffff:192.0.2.7"
                                                << "192.0.2.7";
    // The first four groups stay and the other 64 bits become zero, so hosts in one /64 share a
    // key.
    QTest::newRow("IPv6 by its /64") << "2001:db8:1:2:aaaa:bbbb:cccc:dddd"
                                     << "2001:db8:1:2::";
    // The only bit set in ::1 is in the lower half, so its key is the all-zero address.
    QTest::newRow("IPv6 loopback") << "::1"
                                   << "::";
}

void TestServerHttp::clientKey()
{
    QFETCH(QString, address);
    QFETCH(QString, key);
    // Compared as addresses, so the spelling of an IPv6 address does not matter.
    QCOMPARE(HttpServer::clientKey(QHostAddress(address)), QHostAddress(key));
}

void TestServerHttp::listenBacklogApplied_data()
{
    QTest::addColumn<int>("backlog");
    QTest::newRow("small") << 7;
    QTest::newRow("default") << HttpLimits().listenBacklog;
}

void TestServerHttp::listenBacklogApplied()
{
    QFETCH(int, backlog);
    const QString ss = QStandardPaths::findExecutable(QStringLiteral("ss"));
    if (ss.isEmpty())
        QSKIP("ss (iproute2) is not installed");
    m_server.reset();
    m_limits.listenBacklog = backlog;
    m_server = std::make_unique<HttpServer>(m_router.get(), m_limits);
    QVERIFY(m_server->listen(QHostAddress::LocalHost, 0));
    // For a listening socket ss reports the backlog as its send queue.
    QProcess p;
    // Listening TCP sockets, numeric and without a header line, narrowed to this server's port so
    // that the first line is the wanted one.
    p.start(
        ss, { QStringLiteral("-ltnH"), QStringLiteral("sport = :%1").arg(m_server->serverPort()) });
    QVERIFY(p.waitForFinished(5000));
    // The columns are state, receive queue and send queue, so "LISTEN 0 7 ..." has the backlog in
    // field 2. Runs of spaces are collapsed first, or splitting would give empty fields.
    const QList<QByteArray> fields = p.readAllStandardOutput().simplified().split(' ');
    QVERIFY2(fields.size() >= 3, fields.join(' ').constData());
    // Linux silently cuts a backlog to net.core.somaxconn, so the row's value has to fit within
    // that setting on the test machine.
    QCOMPARE(fields.at(2).toInt(), backlog);
    // And the listener serves as before.
    RawClient c;
    QVERIFY(c.connectTo(m_server->serverPort()));
    c.send(post("/echo", "ParLoxCQxy"));
    QCOMPARE(c.next().body, QByteArray("ParLoxSRyx"));
}

// Only Parlox-* fields reach the handlers, bounded in number; a receipt has a size limit of
// its own; a handler's reply fields leave with the reply.
void TestServerHttp::serviceHeadersReachHandlers_data()
{
    QTest::addColumn<QByteArray>("fields");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("kept"); // the handler's body after the server magic

    QTest::newRow("none") << QByteArray("User-agent: Mozilla/4.0\r\n") << 200 << QByteArray();
    QTest::newRow("any case, trimmed, others left out")
        << QByteArray("PARLOX-Delivery:  1 \r\nX-Other: y\r\nparlox-receipt: 1,2\r\n") << 200
        << QByteArray("parlox-delivery=1\nparlox-receipt=1,2\n");
    QTest::newRow("a bare prefix is no field of ours")
        << QByteArray("Parlox-: 1\r\n") << 200 << QByteArray();
    QByteArray many;
    QByteArray first16;
    for (int i = 0; i < 20; ++i) {
        many += "Parlox-F" + QByteArray::number(i) + ": v\r\n";
        if (i < HttpRequest::MaxKeptHeaders)
            first16 += "parlox-f" + QByteArray::number(i) + "=v\n";
    }
    // Fields 16 to 19 are dropped without a refusal; the ones sent first are kept.
    QTest::newRow("at most 16 kept") << many << 200 << first16;
    // The test server allows 1024 header bytes.
    const QByteArray receipt(5000, '7');
    QTest::newRow("a receipt beyond the header limit")
        << QByteArray("Parlox-Receipt: " + receipt + "\r\n") << 200
        << QByteArray("parlox-receipt=" + receipt + "\n");
    // The same 5000 bytes under another name count towards the 1024, so only the receipt is
    // exempt.
    QTest::newRow("another field beyond it")
        << QByteArray("Parlox-Other: " + receipt + "\r\n") << 431 << QByteArray();
    // One byte over the default, which applies to the test server because init() leaves it as it
    // is.
    QTest::newRow("a receipt beyond its own limit") << QByteArray(
        "Parlox-Receipt: " + QByteArray(HttpLimits().maxReceiptBytes + 1, '7') + "\r\n")
                                                    << 431 << QByteArray();
}

void TestServerHttp::serviceHeadersReachHandlers()
{
    QFETCH(QByteArray, fields);
    QFETCH(int, status);
    QFETCH(QByteArray, kept);
    RawClient c;
    QVERIFY(c.connectTo(m_server->serverPort()));
    c.send(post("/headers", "ParLoxCQ", fields));
    const Response r = c.next();
    QCOMPARE(r.status, status);
    if (status != 200)
        return;
    QCOMPARE(r.body, "ParLoxSR" + kept);
    // The handler ends each field with one '\n', so counting them gives the number of fields.
    const int count = kept.count('\n');
    // The whole head is compared, so an additional field or another order fails. Two kept fields
    // with an 18 and a 19 byte line give "Content-Length: 45", the magic included, and
    // "Parlox-Kept: 2".
    const QByteArray expected =
        "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(r.body.size())
        + (count ? "\r\nParlox-Kept: " + QByteArray::number(count) : QByteArray());
    QCOMPARE(r.head, expected);
}

QTEST_GUILESS_MAIN(TestServerHttp)
#include "tst_serverhttp.moc"
