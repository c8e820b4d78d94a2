/*
 * Exercises the ServerConnection transport and the NetWire helpers with scripted servers on the
 * loopback interface, so no outside host is needed. The first tests call the helpers directly; the
 * rest send real requests and check both the bytes the server received and what the caller gets
 * back. Most of those use a Rig: the first request makes the connection ask the root server for
 * the other servers' addresses, which is why request counts include two extra queries. An
 * asynchronous request is tied together by its ID, which is handed out on sending, announced by
 * requestFinished and given up when getReply() collects the answer. Synchronous requests go
 * through the same transport but return their result directly.
 */
#include "net/serverconnection.h"
#include "net/wire.h"
#include "scriptedhttpserver.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QScopeGuard>
#include <QSet>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <memory>

using Response = ScriptedHttpServer::Response;

namespace {

// Sent by most tests and also used to build redirect targets, where the path has to match the one
// requested for a redirect to be followed.
const QString LoginPath = QStringLiteral("/Account/log/login.php");

// A transport whose root server is the scripted server itself, which then also serves the
// account and record requests.
struct Rig {
    // Declaration order matters: the spy needs a constructed connection, and members are destroyed
    // in reverse, so the connection goes away while its server still exists.
    ScriptedHttpServer server;
    ServerConnection connection;
    // Attached before any request can be sent, so a completion is recorded even if it arrives
    // before a test starts waiting for it.
    QSignalSpy finished { &connection, &ServerConnection::requestFinished };

    // Only the root address is set here. The two root queries go out later, with the first request
    // or an explicit updateServerList().
    Rig()
    {
        server.serveRootQueries();
        connection.setRootServer(QStringLiteral("127.0.0.1"), server.port());
    }

    // Sends asynchronously and waits for the completion; the ID, or 0 on failure.
    int roundTrip(const QByteArray& data, const QString& path = LoginPath)
    {
        // 0 can stand for failure because the IDs handed out are positive. The reply is left
        // uncollected, so the caller still has to pass the ID to getReply().
        int id = 0;
        if (!connection.sendRequestAsync(ServerConnection::AccountServer, path, data, id))
            return 0;
        return waitFor(id) ? id : 0;
    }

    // Searches the whole record instead of calling QSignalSpy::wait(), which would miss a signal
    // that has already arrived and would also return for another request's ID. Signals from
    // earlier requests stay in the record, so a test that reuses an ID must clear the spy first.
    bool waitFor(int id, int timeoutMs = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            // qAsConst keeps the loop from detaching the list. No events are processed inside the
            // loop, so the spy cannot grow while it is being iterated.
            for (const QList<QVariant>& args : qAsConst(finished)) {
                if (args.at(0).toInt() == id)
                    return true;
            }
            // Runs the event loop for a few milliseconds; a plain sleep would stop the sockets and
            // timers of this thread from making progress.
            QTest::qWait(5);
        }
        return false;
    }

    // Counts the announcements of one ID, each comparison adding 0 or 1. Tests use it to show that
    // a request is announced exactly once, which waitFor() alone cannot tell.
    int signalsFor(int id) const
    {
        int n = 0;
        for (const QList<QVariant>& args : finished)
            n += args.at(0).toInt() == id;
        return n;
    }
};

// A hostile or holding server: after a request it stays silent for `silentMs`, then sends a
// reply head announcing `bodyBytes` and the body one byte every `byteEveryMs` (all at once
// when 0).
class TricklingServer : public QObject {
public:
    // Only stores the timings and starts listening; the timings take effect per connection in
    // start().
    TricklingServer(int silentMs, int byteEveryMs, int bodyBytes)
        : silentMs(silentMs)
        , byteEveryMs(byteEveryMs)
        , bodyBytes(bodyBytes)
    {
        // No port is given, so the system picks a free one, which hostPort() reads back
        // afterwards.
        server.listen(QHostAddress::LocalHost);
        // One newConnection signal can stand for several waiting sockets, hence the loop until
        // none is left. The sockets are children of the server and are destroyed with it.
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { start(socket); });
        });
    }
    QByteArray hostPort() const { return "127.0.0.1:" + QByteArray::number(server.serverPort()); }

private:
    // Answers once per connection. The request is not parsed: its first bytes start the answer,
    // whatever they are.
    void start(QTcpSocket* socket)
    {
        // The request may arrive in several pieces, each raising readyRead. All are read and
        // dropped, and the property set below keeps the later ones from starting a second answer
        // on the same socket.
        socket->readAll();
        if (socket->property("answering").toBool())
            return;
        socket->setProperty("answering", true);
        // The socket is the context object, so the pending answer is dropped if the client
        // disconnects and the socket is destroyed first.
        QTimer::singleShot(silentMs, socket, [this, socket] {
            // The magic takes 8 bytes of the announced size: 200 gives 192 bytes of filler, the
            // length the client should see once the magic is stripped.
            const QByteArray body = "ParLoxSR" + QByteArray(bodyBytes - 8, 'x');
            // The full length is announced before any body byte is sent, so the client must regard
            // the reply as unfinished until the last byte has arrived.
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size())
                + "\r\n\r\n");
            if (byteEveryMs <= 0) {
                socket->write(body);
                return;
            }
            auto* timer = new QTimer(socket);
            // The counter is shared through a pointer because a lambda's by-value captures are
            // const and could not be counted up directly.
            auto sent = std::make_shared<int>(0);
            // Sends one byte per tick; once the body is out, further ticks do nothing. The timer
            // belongs to the socket and ends with it.
            connect(timer, &QTimer::timeout, socket, [socket, body, sent] {
                if (*sent < body.size())
                    socket->write(body.mid((*sent)++, 1));
            });
            timer->start(byteEveryMs);
        });
    }

    QTcpServer server;
    int silentMs;
    int byteEveryMs;
    int bodyBytes;
};

} // namespace

// Qt Test runs each private slot as a test, and takes a slot with the same name plus _data as the
// source of its rows. A test that is not declared here as a private slot does not run.
class TestServerConnection : public QObject {
    Q_OBJECT
private slots:
    void requestUrl_data();
    void requestUrl();
    void splitServerName_data();
    void splitServerName();
    void redirectDecision_data();
    void redirectDecision();
    void localHosts_data();
    void localHosts();

    // From here on the tests go through real sockets; the ones above only call NetWire functions.
    void requestBytes_data();
    void requestBytes();
    void urlOfServerName_data();
    void urlOfServerName();
    void requestIDs();
    void extraHeadersAndReplyHeaders();
    void uploadLaneKeepsItsConnection();
    void replyLengths_data();
    void replyLengths();
    void redirectNotFollowed_data();
    void redirectNotFollowed();
    void redirectToHttpsFollowedOnce_data();
    void redirectToHttpsFollowedOnce();
    void syncWhileAsyncPending();
    void badReplies_data();
    void badReplies();
    void notAccessibleNetwork_data();
    void notAccessibleNetwork();
    void collectBeforeFinished();
    void requestDeadlines_data();
    void requestDeadlines();
    void destroyWithPendingRequests();
};

void TestServerConnection::requestUrl_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("url");

    QTest::newRow("account server, port 80 never written")
        << "acc.example" << 80 << "/Account/log/login.php"
        << "http://acc.example/Account/log/login.php";
    QTest::newRow("root server on 8080") << "root.example" << 8080 << "/Root/query/index.php"
                                         << "http://root.example:8080/Root/query/index.php";
    // The colons of an IPv6 address would be confused with the port separator, so the URL has to
    // put brackets around a host that is passed in without them.
    QTest::newRow("IPv6 host") << "::1" << 8080 << "/Record/query/get.php"
                               << "http://[::1]:8080/Record/query/get.php";
    QTest::newRow("IPv6 host, port 80") << "::1" << 80 << "/x"
                                        << "http://[::1]/x";
}

void TestServerConnection::requestUrl()
{
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, path);
    QFETCH(QString, url);
    // The helper takes the bare host and adds brackets, or leaves out port 80, itself. Comparing
    // the fully encoded text shows the exact form that goes on the wire.
    const QUrl built = NetWire::requestUrl(host, port, path);
    QVERIFY(built.isValid());
    QCOMPARE(built.toString(QUrl::FullyEncoded), url);
}

// In the rows marked invalid, the host and port columns are mere fillers: the test does not read
// them and checks instead that the outputs were left alone.
void TestServerConnection::splitServerName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");

    QTest::newRow("plain name") << "srv1" << true << "srv1" << 80;
    QTest::newRow("name with port") << "srv1:8080" << true << "srv1" << 8080;
    QTest::newRow("address with port") << "127.0.0.1:9000" << true << "127.0.0.1" << 9000;
    QTest::newRow("explicit 80") << "srv1:80" << true << "srv1" << 80;
    QTest::newRow("bracketed v6 with port") << "[::1]:9000" << true << "::1" << 9000;
    QTest::newRow("bracketed v6") << "[::1]" << true << "::1" << 80;
    // More than one colon without brackets means the whole name is the host, so the port falls
    // back to 80.
    QTest::newRow("bare v6 is a host") << "::1" << true << "::1" << 80;
    // The last group could be read as a port, but without brackets it counts as part of the
    // address. To give a port, the name would have to be [fd00::2]:8080.
    QTest::newRow("bare v6, last group looks like a port")
        << "fd00::2:8080" << true << "fd00::2:8080" << 80;

    QTest::newRow("empty") << "" << false << "" << 0;
    QTest::newRow("empty port") << "srv1:" << false << "" << 0;
    QTest::newRow("port 0") << "srv1:0" << false << "" << 0;
    // One above 65535, the largest port a 16-bit field can hold.
    QTest::newRow("port too big") << "srv1:65536" << false << "" << 0;
    QTest::newRow("port not a number") << "srv1:80a" << false << "" << 0;
    // Only digits count as a port. Qt's own number parsing accepts a leading plus sign, so a
    // successful conversion alone would not be enough to refuse this.
    QTest::newRow("signed port") << "srv1:+80" << false << "" << 0;
    QTest::newRow("no host") << ":8080" << false << "" << 0;
    QTest::newRow("unclosed bracket") << "[::1:80" << false << "" << 0;
    QTest::newRow("junk after bracket") << "[::1]x80" << false << "" << 0;
    QTest::newRow("brackets around a name") << "[srv1]:80" << false << "" << 0;
    // A name may hold only a host and a port. Characters with a meaning of their own in a URL
    // would otherwise move the request to another path or add credentials.
    QTest::newRow("path smuggled in") << "srv1/evil?x=" << false << "" << 0;
    QTest::newRow("user info smuggled in") << "user@srv1" << false << "" << 0;
    QTest::newRow("blank inside") << "srv 1" << false << "" << 0;
}

void TestServerConnection::splitServerName()
{
    QFETCH(QString, name);
    QFETCH(bool, valid);
    // Values that no row expects, so the failing rows can prove that neither output is written
    // when the name is refused.
    QString host = QStringLiteral("untouched");
    int port = -7;
    QCOMPARE(NetWire::splitServerName(name, host, port), valid);
    if (valid) {
        QTEST(host, "host");
        QTEST(port, "port");
        // What the transport then asks for: no port in the URL for port 80.
        const QUrl url = NetWire::requestUrl(host, port, LoginPath);
        QVERIFY(url.isValid());
        QCOMPARE(url.path(), LoginPath);
        // QUrl::port() returns -1 when the URL names no port, which is the expected form for port
        // 80.
        QCOMPARE(url.port(), port == 80 ? -1 : port);
    } else {
        QCOMPARE(host, QStringLiteral("untouched"));
        QCOMPARE(port, -7);
    }
}

// The rows pin down one rule: a redirect is followed only from http to https with the same host
// and path. The port may change, since https cannot be served on the plain port.
void TestServerConnection::redirectDecision_data()
{
    QTest::addColumn<QString>("sent");
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("follow");

    const QString sent = QStringLiteral("http://acc.example/Account/log/login.php");
    QTest::newRow("to https, same host and path")
        << sent << "https://acc.example/Account/log/login.php" << true;
    QTest::newRow("to https on another port")
        << sent << "https://acc.example:8443/Account/log/login.php" << true;
    // Host names ignore case, and %6C is the encoded letter l, so both URLs name the same resource
    // although their text differs.
    QTest::newRow("host compared decoded and case-blind")
        << sent << "https://ACC.example/Account/log/%6Cogin.php" << true;
    QTest::newRow("same scheme") << sent << "http://acc.example/Account/log/login.php" << false;
    QTest::newRow("same scheme, other port")
        << sent << "http://acc.example:8080/Account/log/login.php" << false;
    QTest::newRow("other path") << sent << "https://acc.example/Account/log/other.php" << false;
    QTest::newRow("other host") << sent << "https://evil.example/Account/log/login.php" << false;
    // The target is judged as it was sent, without being resolved against the request URL. A
    // relative one has no scheme and so cannot be a move to https.
    QTest::newRow("relative target") << sent << "/Account/log/login.php" << false;
    QTest::newRow("no target") << sent << "" << false;
    QTest::newRow("file scheme") << sent << "file://acc.example/Account/log/login.php" << false;
    QTest::newRow("ftp scheme") << sent << "ftp://acc.example/Account/log/login.php" << false;
}

void TestServerConnection::redirectDecision()
{
    QFETCH(QString, sent);
    QFETCH(QString, target);
    QTEST(NetWire::shouldFollowRedirect(QUrl(sent), QUrl(target)), "follow");
}

// Local means any address starting with 127, the IPv6 loopback with or without brackets, and
// localhost or a name ending in .localhost, ignoring case. The last row shows that localhost at
// the start of a longer name does not count.
void TestServerConnection::localHosts_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("local");
    QTest::newRow("127.0.0.1") << "127.0.0.1" << true;
    QTest::newRow("127.1.2.3") << "127.1.2.3" << true;
    QTest::newRow("::1") << "::1" << true;
    QTest::newRow("[::1]") << "[::1]" << true;
    QTest::newRow("localhost") << "localhost" << true;
    QTest::newRow("LocalHost") << "LocalHost" << true;
    QTest::newRow("sub.localhost") << "acc.localhost" << true;
    QTest::newRow("LAN address") << "192.168.1.1" << false;
    QTest::newRow("name") << "acc.example" << false;
    QTest::newRow("look-alike") << "localhost.example" << false;
}

void TestServerConnection::localHosts()
{
    QFETCH(QString, host);
    QTEST(NetWire::isLocalHost(host), "local");
}

void TestServerConnection::requestBytes_data()
{
    QTest::addColumn<bool>("synchronous");
    QTest::newRow("asynchronous") << false;
    QTest::newRow("synchronous") << true;
}

namespace {
// Global because a Qt message handler is a plain function pointer and cannot carry state of its
// own.
QStringList g_messages;
void keepMessage(QtMsgType, const QMessageLogContext&, const QString& text)
{
    // The text is only stored, not passed on, so messages raised while this handler is installed
    // do not show up in the test output.
    g_messages.append(text);
}
} // namespace

// Checks the exact bytes of a request for both ways of sending, since both must produce the same
// thing on the wire.
void TestServerConnection::requestBytes()
{
    QFETCH(bool, synchronous);
    // Nothing may be printed for a request.
    g_messages.clear();
    // QCOMPARE and QVERIFY return from the function on failure, so a guard puts the old handler
    // back. It is created before the Rig and therefore runs after the Rig has been destroyed.
    const QtMessageHandler previous = qInstallMessageHandler(keepMessage);
    const auto restore = qScopeGuard([previous] { qInstallMessageHandler(previous); });
    Rig rig;
    rig.server.setDefaultResponse(Response::ok("ParLoxSRok"));
    // The length is given because the data starts with a zero byte, at which a plain C string
    // would end: 2 control bytes, 7 letters and 1 high byte make 10.
    const QByteArray data("\x00\x01payload\xff", 10);
    if (synchronous) {
        QByteArray response;
        QCOMPARE(
            rig.connection.sendRequest(ServerConnection::AccountServer, LoginPath, data, response),
            0);
        QCOMPARE(response, QByteArray("ok"));
    } else {
        QVERIFY(rig.roundTrip(data) > 0);
    }

    // Two root queries, then the request itself.
    const QList<ScriptedHttpServer::Request> requests = rig.server.requests();
    // The order is fixed: the account server's address comes from the root queries, so the actual
    // request can only be the third.
    QCOMPARE(requests.size(), 3);
    QCOMPARE(requests.at(0).body, QByteArray("ParLoxCQ\x0a\x01"));
    QCOMPARE(requests.at(1).body, QByteArray("ParLoxCQ\x0a\x02"));
    for (const ScriptedHttpServer::Request& r : requests) {
        QCOMPARE(r.method, QByteArray("POST"));
        QCOMPARE(r.version, QByteArray("HTTP/1.1"));
    }
    const ScriptedHttpServer::Request& r = requests.at(2);
    QCOMPARE(r.target, LoginPath.toLatin1());
    // The transport puts its 8-byte magic in front of the caller's data, so the 10 bytes used here
    // make a Content-Length of 18.
    QCOMPARE(r.body, QByteArray("ParLoxCQ") + data);
    QCOMPARE(r.header("Host"), rig.server.hostPort().toLatin1());
    QCOMPARE(r.header("Content-Length"), QByteArray::number(8 + data.size()));

    // We set exactly one header; everything else is the network library's own.
    int userAgents = 0;
    // Compared in lower case, because header names ignore case. A header outside this list means
    // the transport has begun to send something new.
    const QList<QByteArray> libraryHeaders { "host", "content-type", "content-length", "connection",
        "accept-encoding", "accept-language" };
    for (const auto& h : r.headers) {
        // Matched with its exact spelling. The same header written as User-Agent would land in the
        // other branch and fail, since it is not in the list.
        if (h.first == "User-agent") {
            ++userAgents;
            QCOMPARE(h.second, QByteArray("Mozilla/4.0"));
        } else {
            QVERIFY2(libraryHeaders.contains(h.first.toLower()), h.first.constData());
        }
    }
    QCOMPARE(userAgents, 1);
    QCOMPARE(r.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    QCOMPARE(g_messages, QStringList());
}

void TestServerConnection::urlOfServerName_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("requestLine");

    QTest::newRow("no port: none in the URL")
        << QByteArray("acc.localhost") << QByteArray("http://acc.localhost/Account/log/login.php");
    // Naming port 80 explicitly must give the same URL as naming no port.
    QTest::newRow("explicit 80: none in the URL") << QByteArray(
        "acc.localhost:80") << QByteArray("http://acc.localhost/Account/log/login.php");
    QTest::newRow("another port is kept") << QByteArray(
        "acc.localhost:8081") << QByteArray("http://acc.localhost:8081/Account/log/login.php");
    QTest::newRow("blanks around the name") << QByteArray(
        "  acc.localhost \t") << QByteArray("http://acc.localhost/Account/log/login.php");
}

// Through an HTTP proxy the request line carries the whole URL, so the port the transport
// chose (or left out) is visible without a server on port 80.
void TestServerConnection::urlOfServerName()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, requestLine);
    ScriptedHttpServer proxy;
    // One scripted server plays proxy, root server and account server at once. Both root queries
    // are answered with the row's name, which the transport must then turn into a URL.
    proxy.serveRootQueries(name, name);
    proxy.setDefaultResponse(Response::ok("ParLoxSRok"));
    const QNetworkProxy previous = QNetworkProxy::applicationProxy();
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port()));
    {
        // Created after the proxy is set and destroyed at the end of this block, before the
        // previous proxy is put back.
        ServerConnection connection;
        connection.setRootServer(QStringLiteral("root.localhost"), 8080);
        QByteArray response;
        QCOMPARE(
            connection.sendRequest(ServerConnection::AccountServer, LoginPath, "x", response), 0);
    }
    QNetworkProxy::setApplicationProxy(previous);

    const QList<ScriptedHttpServer::Request> requests = proxy.requests();
    QCOMPARE(requests.size(), 3);
    QCOMPARE(requests.at(0).target, QByteArray("http://root.localhost:8080/Root/query/index.php"));
    // Index 2 is the account request, after the two root queries. Its target shows the name after
    // trimming and port handling, for example acc.localhost:80 without its port.
    QCOMPARE(requests.at(2).target, requestLine);
}

// Follows IDs through their whole life: handed out on sending, announced once, freed by collecting
// and then reused.
void TestServerConnection::requestIDs()
{
    Rig rig;
    rig.server.setDefaultResponse(Response::ok("ParLoxSRreply"));
    int first = 0;
    int second = 0;
    QVERIFY(rig.connection.sendRequestAsync(1, LoginPath, "a", first));
    // A new connection starts at 1, and the root queries it has to make first do not use up an ID
    // that the caller would notice.
    QCOMPARE(first, 1);
    QVERIFY(rig.connection.sendRequestAsync(1, LoginPath, "b", second));
    QVERIFY(second > 0);
    QVERIFY(second != 1);
    QVERIFY(rig.waitFor(first));
    QVERIFY(rig.waitFor(second));
    QCOMPARE(rig.signalsFor(first), 1);
    QCOMPARE(rig.signalsFor(second), 1);

    QByteArray data;
    QCOMPARE(rig.connection.getReply(first, data), 0);
    QCOMPARE(data, QByteArray("reply"));
    // An ID that is not in use gives 255 and leaves the output alone, whether it was collected
    // before or never handed out.
    data = "untouched";
    QCOMPARE(rig.connection.getReply(first, data), 255);
    QCOMPARE(rig.connection.getReply(12345, data), 255);
    QCOMPARE(data, QByteArray("untouched"));

    // 1 is free again while the second request is still uncollected.
    rig.finished.clear();
    int third = 0;
    QVERIFY(rig.connection.sendRequestAsync(1, LoginPath, "c", third));
    // The lowest free ID is taken again, although 2 or another later ID is still in use by the
    // second request.
    QCOMPARE(third, 1);
    // This ID was announced once already, for the first request. Without clearing the spy above,
    // the old signal would satisfy this wait at once.
    QVERIFY(rig.waitFor(third));
    QCOMPARE(rig.connection.getReply(second, data), 0);
    QCOMPARE(rig.connection.getReply(third, data), 0);
    QCOMPARE(rig.connection.getReply(second, data), 255);
}

// A service can send headers of its own and read those of its reply; the fixed ones stay.
void TestServerConnection::extraHeadersAndReplyHeaders()
{
    Rig rig;
    Response reply = Response::ok("ParLoxSRreply");
    reply.headers.append({ QByteArray("Parlox-Message-Ids"), QByteArray("17,18") });
    rig.server.setDefaultResponse(reply);
    ServerConnection::RequestOptions options;
    options.headers.append({ QByteArray("Parlox-Delivery"), QByteArray("1") });
    int id = 0;
    QVERIFY(rig.connection.sendRequestAsync(
        ServerConnection::RecordServer, QStringLiteral("/Record/query/get.php"), "q", options, id));
    QVERIFY(rig.waitFor(id));
    // value(0) gives an empty Request if none arrived, so a missing request shows up as a failed
    // comparison below rather than an out-of-range access.
    const ScriptedHttpServer::Request sent =
        rig.server.requestsTo("/Record/query/get.php").value(0);
    QCOMPARE(sent.header("User-agent"), QByteArray("Mozilla/4.0"));
    QCOMPARE(sent.header("Parlox-Delivery"), QByteArray("1"));
    QCOMPARE(sent.body, QByteArray("ParLoxCQq"));

    QByteArray data;
    ServerConnection::HeaderList headers;
    QCOMPARE(rig.connection.getReply(id, data, headers), 0);
    QCOMPARE(data, QByteArray("reply"));
    // Only looks for the one pair, because the reply also carries headers such as its content
    // length.
    QVERIFY(headers.contains({ QByteArray("Parlox-Message-Ids"), QByteArray("17,18") }));
    // For an ID already collected the header list is emptied, unlike the data argument, which
    // requestIDs() shows to be left untouched.
    QCOMPARE(rig.connection.getReply(id, data, headers), 255);
    QVERIFY(headers.isEmpty());
    // The address learned from the root queries stays available by server kind, as host:port.
    QCOMPARE(rig.connection.knownServer(ServerConnection::RecordServer), rig.server.hostPort());
}

// Requests on the upload lane go one after another on one connection of their own, whatever
// the shared lane is doing, and take their IDs from the same space.
void TestServerConnection::uploadLaneKeepsItsConnection()
{
    Rig rig;
    // Echoes the body without its 8-byte magic, so each reply can be matched to its request.
    // Bodies ending in "slow" are held back to keep the shared lane busy.
    rig.server.setHandler([](const ScriptedHttpServer::Request& request) {
        Response r = Response::ok("ParLoxSR" + request.body.mid(8));
        if (request.body.endsWith("slow"))
            r.delayMs = 100;
        return r;
    });
    // Gets the root queries out of the way, so the requests below go straight to the account
    // server.
    QVERIFY(rig.roundTrip("warm-up"));
    rig.finished.clear();
    ServerConnection::RequestOptions upload;
    upload.lane = ServerConnection::Lane::Upload;
    QList<int> shared;
    // QNetworkAccessManager opens at most six connections to one host, so eight slow requests fill
    // the shared lane and leave some queued. An upload that used this lane would have to wait
    // behind them.
    for (int i = 0; i < 8; ++i) {
        int id = 0;
        QVERIFY(rig.connection.sendRequestAsync(1, LoginPath, "slow", id));
        shared.append(id);
    }
    QList<int> uploads;
    for (int i = 0; i < 4; ++i) {
        int id = 0;
        QVERIFY(rig.connection.sendRequestAsync(
            1, LoginPath, "chunk" + QByteArray::number(i), upload, id));
        // Both lanes draw from one set of IDs, so an upload must not get an ID that a shared
        // request still holds.
        QVERIFY(!shared.contains(id) && !uploads.contains(id));
        // Each chunk is finished before the next is sent, so the uploads have no reason to open a
        // second connection.
        QVERIFY(rig.waitFor(id));
        QByteArray data;
        QCOMPARE(rig.connection.getReply(id, data), 0);
        QCOMPARE(data, "chunk" + QByteArray::number(i));
        uploads.append(id);
    }
    for (const int id : qAsConst(shared)) {
        QVERIFY(rig.waitFor(id));
        QByteArray data;
        QCOMPARE(rig.connection.getReply(id, data), 0);
    }
    // Sorts requests by the connection they came in on. The root queries and the warm-up contain
    // no "chunk" and so count as shared.
    QSet<int> uploadConnections, sharedConnections;
    for (const ScriptedHttpServer::Request& r : rig.server.requests()) {
        if (r.body.contains("chunk"))
            uploadConnections.insert(r.connection);
        else
            sharedConnections.insert(r.connection);
    }
    QCOMPARE(uploadConnections.size(), 1);
    // Taking the first element is valid because the line above has just established that the set
    // holds exactly one.
    QVERIFY(!sharedConnections.contains(*uploadConnections.cbegin()));
}

// Lists the same body with the results of both ways of sending. For the asynchronous way, 0 means
// data, 1 a failed transfer or HTTP error and 2 a body of 8 bytes or fewer. The synchronous way
// knows only 0 and 1, and gives 1 whenever nothing follows the magic or the magic is absent.
void TestServerConnection::replyLengths_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("asyncResult");
    QTest::addColumn<QByteArray>("asyncData");
    QTest::addColumn<int>("syncResult");
    QTest::addColumn<QByteArray>("syncData");

    QTest::newRow("magic and one byte")
        << 200 << QByteArray("ParLoxSRx") << 0 << QByteArray("x") << 0 << QByteArray("x");
    QTest::newRow("exactly 8 bytes") << 200 << QByteArray("ParLoxSR") << 2 << QByteArray("ParLoxSR")
                                     << 1 << QByteArray("ParLoxSR");
    QTest::newRow("fewer than 8 bytes")
        << 200 << QByteArray("short") << 2 << QByteArray("short") << 1 << QByteArray("short");
    QTest::newRow("empty body") << 200 << QByteArray() << 2 << QByteArray() << 1 << QByteArray();
    // The two ways differ here: the asynchronous one accepts a long enough body without magic and
    // hands it over whole, while the synchronous one reports 1 but still fills in the body.
    QTest::newRow("long body without magic")
        << 200 << QByteArray("a body without the magic") << 0
        << QByteArray("a body without the magic") << 1 << QByteArray("a body without the magic");
    // The magic is removed once: 16 bytes come in and the second 8 are payload, even though they
    // look the same.
    QTest::newRow("magic only at the start is stripped")
        << 200 << QByteArray("ParLoxSRParLoxSR") << 0 << QByteArray("ParLoxSR") << 0
        << QByteArray("ParLoxSR");
    // Explicit lengths keep the zero byte inside the data: 8 bytes of magic and 3 of payload make
    // 11.
    QTest::newRow("binary payload")
        << 200 << QByteArray("ParLoxSR\x00\x01\x02", 11) << 0 << QByteArray("\x00\x01\x02", 3) << 0
        << QByteArray("\x00\x01\x02", 3);
    // An error status wins over the body: the result is 1 and the payload is dropped, even though
    // it starts with the magic.
    QTest::newRow("HTTP 500 with a good body")
        << 500 << QByteArray("ParLoxSRpayload") << 1 << QByteArray() << 1 << QByteArray();
    QTest::newRow("HTTP 404") << 404 << QByteArray() << 1 << QByteArray() << 1 << QByteArray();
}

void TestServerConnection::replyLengths()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    Rig rig;
    rig.server.setDefaultResponse(Response::withStatus(status, body));

    const int id = rig.roundTrip("q");
    QVERIFY(id > 0);
    QByteArray data;
    QTEST(rig.connection.getReply(id, data), "asyncResult");
    QTEST(data, "asyncData");

    QByteArray response;
    // Sends the same request again synchronously on the same Rig, so both ways are judged against
    // an identical reply.
    QTEST(rig.connection.sendRequest(1, LoginPath, "q", response), "syncResult");
    QTEST(response, "syncData");
}

// Each target breaks at least one condition for following: a different path, a different host, or
// a scheme other than https.
void TestServerConnection::redirectNotFollowed_data()
{
    QTest::addColumn<QByteArray>("location"); // %1 = this server's host:port
    QTest::newRow("other path") << QByteArray("http://%1/Account/log/other.php");
    QTest::newRow("other path, https") << QByteArray("https://%1/Account/log/other.php");
    QTest::newRow("other host, https")
        << QByteArray("https://other.localhost/Account/log/login.php");
    QTest::newRow("same URL") << QByteArray("http://%1/Account/log/login.php");
    QTest::newRow("relative") << QByteArray("/Account/log/login.php");
    QTest::newRow("file scheme") << QByteArray("file://127.0.0.1/Account/log/login.php");
}

// The redirect reply itself is the answer, with its own body; nothing else is contacted.
void TestServerConnection::redirectNotFollowed()
{
    QFETCH(QByteArray, location);
    Rig rig;
    location.replace("%1", rig.server.hostPort().toLatin1());
    rig.server.setDefaultResponse(Response::redirect(location, 302, "ParLoxSRmoved"));

    const int id = rig.roundTrip("q");
    QVERIFY(id > 0);
    QByteArray data;
    QCOMPARE(rig.connection.getReply(id, data), 0);
    QCOMPARE(data, QByteArray("moved"));

    QByteArray response;
    QCOMPARE(rig.connection.sendRequest(1, LoginPath, "q", response), 0);
    QCOMPARE(response, QByteArray("moved"));

    // Leaves time for an unwanted follow-up to arrive, as counting at once could miss it. The
    // expected total of 4 is two root queries, one asynchronous and one synchronous request.
    QTest::qWait(50);
    QCOMPARE(rig.server.requestsTo(LoginPath.toLatin1()).size(), 2);
    QCOMPARE(rig.server.requestCount(), 4);
    QCOMPARE(rig.signalsFor(id), 1);
}

// Crosses both ways of sending with a second redirect, to show that the limit of one follow-up
// does not depend on how the request was sent.
void TestServerConnection::redirectToHttpsFollowedOnce_data()
{
    QTest::addColumn<bool>("synchronous");
    QTest::addColumn<bool>("redirectAgain");
    QTest::newRow("asynchronous") << false << false;
    QTest::newRow("synchronous") << true << false;
    QTest::newRow("asynchronous, second redirect not followed") << false << true;
    QTest::newRow("synchronous, second redirect not followed") << true << true;
}

// http -> https at the same host and path: the follow-up carries the same method, headers and
// body, and its reply is the answer. The request ID is announced once, after the follow-up.
void TestServerConnection::redirectToHttpsFollowedOnce()
{
    QFETCH(bool, synchronous);
    QFETCH(bool, redirectAgain);
    ScriptedHttpServer::trustTestCertificate();
    Rig rig;
    ScriptedHttpServer tls(QHostAddress::LocalHost, ScriptedHttpServer::Transport::Tls);
    QVERIFY(tls.isListening());
    // Differs from the original URL only in scheme and port, which is just what the follow rule
    // allows.
    const QByteArray target =
        "https://127.0.0.1:" + QByteArray::number(tls.port()) + LoginPath.toLatin1();
    // Each stage has its own body text, so the data returned at the end tells which reply was
    // taken as the answer; "first" would mean the redirect was not followed.
    rig.server.setDefaultResponse(Response::redirect(target, 301, "ParLoxSRfirst"));
    if (redirectAgain) {
        // Sends the client back to where it started. If this were followed too, the two servers
        // would keep redirecting to each other.
        const QByteArray back = "http://" + rig.server.hostPort().toLatin1() + LoginPath.toLatin1();
        tls.setDefaultResponse(Response::redirect(back, 307, "ParLoxSRsecond"));
    } else {
        tls.setDefaultResponse(Response::ok("ParLoxSRfollow-up"));
    }
    const QByteArray expected = redirectAgain ? "second" : "follow-up";

    QByteArray data;
    int id = 0;
    if (synchronous) {
        QCOMPARE(rig.connection.sendRequest(1, LoginPath, "body", data), 0);
    } else {
        QVERIFY(rig.connection.sendRequestAsync(1, LoginPath, "body", id));
        QVERIFY(rig.waitFor(id));
        QCOMPARE(rig.connection.getReply(id, data), 0);
    }
    QCOMPARE(data, expected);

    QTest::qWait(50);
    // Only the original request reached the plain server, so the second redirect was not followed
    // back to it.
    QCOMPARE(rig.server.requestsTo(LoginPath.toLatin1()).size(), 1);
    QCOMPARE(tls.requestCount(), 1);
    const ScriptedHttpServer::Request follow = tls.requests().first();
    // HTTP clients commonly turn a POST into a GET after a 301, which would lose the body; here
    // method, body and header must survive.
    QCOMPARE(follow.method, QByteArray("POST"));
    QCOMPARE(follow.body, QByteArray("ParLoxCQbody"));
    QCOMPARE(follow.header("User-agent"), QByteArray("Mozilla/4.0"));
    // Synchronous requests do not emit requestFinished. The asynchronous one emits it once, for
    // the follow-up and not for the first reply.
    QCOMPARE(rig.finished.size(), synchronous ? 0 : 1);
    if (!synchronous)
        QCOMPARE(rig.connection.getReply(id, data), 255);
}

// Shows that a synchronous wait still delivers the signals of other requests, and that a handler
// run during such a wait may start one of its own.
void TestServerConnection::syncWhileAsyncPending()
{
    Rig rig;
    // The outer request takes 300 ms and the others 50 ms, so the asynchronous reply and then the
    // nested one both arrive while the outer one is still waiting.
    rig.server.setHandler([](const ScriptedHttpServer::Request& r) {
        Response response = Response::ok("ParLoxSRreply to " + r.body.mid(8));
        response.delayMs = r.body.endsWith("slow") ? 300 : 50;
        return response;
    });
    // Fetches the server list up front, so that the root queries do not disturb the order in which
    // the replies below arrive.
    QVERIFY(rig.connection.updateServerList() == 0);

    bool waiting = false;
    int seenWhileWaiting = 0;
    QByteArray nested;
    int nestedResult = -1;
    int asyncID = 0;
    connect(&rig.connection, &ServerConnection::requestFinished, this, [&](int id) {
        // The flag limits the count to signals delivered inside the outer sendRequest(). The ID
        // check also keeps the handler from starting further nested requests for other
        // completions.
        if (waiting && id == asyncID) {
            ++seenWhileWaiting;
            // Handlers may wait themselves while an outer synchronous request waits.
            nestedResult = rig.connection.sendRequest(1, LoginPath, "nested", nested);
        }
    });

    QVERIFY(rig.connection.sendRequestAsync(1, LoginPath, "async", asyncID));
    QByteArray response;
    waiting = true;
    QCOMPARE(rig.connection.sendRequest(1, LoginPath, "sync slow", response), 0);
    waiting = false;
    QCOMPARE(response, QByteArray("reply to sync slow"));
    QCOMPARE(seenWhileWaiting, 1);
    QCOMPARE(nestedResult, 0);
    QCOMPARE(nested, QByteArray("reply to nested"));

    QByteArray data;
    QCOMPARE(rig.connection.getReply(asyncID, data), 0);
    QCOMPARE(data, QByteArray("reply to async"));
}

void TestServerConnection::badReplies_data()
{
    QTest::addColumn<Response>("response");

    // 200 KiB of payload against the 64 KiB limit that badReplies() sets.
    Response oversized = Response::ok("ParLoxSR" + QByteArray(200 * 1024, 'z'));
    // Without a Content-Length the size cannot be refused from the headers; the limit has to take
    // effect while the body is being read.
    Response oversizedUnannounced = oversized;
    oversizedUnannounced.contentLength = false;

    QTest::newRow("garbage instead of HTTP")
        << Response::rawBytes(QByteArray("\x00\xff garbage \r\n\r\n\x01", 17));
    QTest::newRow("malformed status line") << Response::rawBytes("HTTP/1.1 abc\r\n\r\nParLoxSRx");
    QTest::newRow("closed without answer") << Response::closeConnection();
    QTest::newRow("closed mid-body")
        << Response::truncated("ParLoxSR" + QByteArray(1000, 'a'), 100);
    QTest::newRow("stalled") << Response::stall();
    QTest::newRow("endless body") << Response::endless(QByteArray(8192, 'e'));
    QTest::newRow("announced body over the limit") << oversized;
    QTest::newRow("unannounced body over the limit") << oversizedUnannounced;
}

// Each ends as a transport failure within the time-out, and the event loop keeps running
// while the client waits.
void TestServerConnection::badReplies()
{
    QFETCH(Response, response);
    Rig rig;
    rig.connection.setTransferTimeout(400);
    rig.connection.setMaxReplySize(64 * 1024);
    // The server list has to be known before the bad response is installed, so that the failure
    // measured is that of the request itself.
    QVERIFY(rig.connection.updateServerList() == 0);
    rig.server.setDefaultResponse(response);

    // The ticker shows whether the event loop runs during the synchronous wait: a blocking wait
    // would leave the count at 0.
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&ticks]() { ++ticks; });
    ticker.start(10);

    QByteArray syncResponse;
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(rig.connection.sendRequest(1, LoginPath, "q", syncResponse), 1);
    QVERIFY2(clock.elapsed() < 5000, QByteArray::number(clock.elapsed()).constData());
    // A failure that comes back within 20 ms may end before the first 10 ms tick, so no ticks are
    // accepted in that case.
    QVERIFY(ticks > 0 || clock.elapsed() < 20);

    // The same reply again through the asynchronous way, where the failure must still be
    // announced, and only once.
    int id = 0;
    QVERIFY(rig.connection.sendRequestAsync(1, LoginPath, "q", id));
    QVERIFY(rig.waitFor(id, 5000));
    QByteArray data;
    QCOMPARE(rig.connection.getReply(id, data), 1);
    QCOMPARE(rig.signalsFor(id), 1);
}

void TestServerConnection::notAccessibleNetwork_data()
{
    QTest::addColumn<QString>("rootHost");
    QTest::addColumn<bool>("sent");
    QTest::newRow("loopback address") << "127.0.0.1" << true;
    QTest::newRow("localhost") << "localhost" << true;
    QTest::newRow("documentation address") << "192.0.2.1" << false;
}

// On a machine whose only interface is loopback Qt reports the network as not accessible;
// local servers must still be reachable, others are refused at once without sending.
void TestServerConnection::notAccessibleNetwork()
{
    QFETCH(QString, rootHost);
    QFETCH(bool, sent);
    Rig rig;
    rig.server.setDefaultResponse(Response::ok("ParLoxSRok"));
    // The manager is a child object of the connection, so it can be reached without an accessor.
    auto* manager = rig.connection.findChild<QNetworkAccessManager*>();
    QVERIFY(manager);
    // setNetworkAccessible() is deprecated in Qt 5, and the warning is switched off for this one
    // call only.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    manager->setNetworkAccessible(QNetworkAccessManager::NotAccessible);
    QT_WARNING_POP
    rig.connection.setRootServer(rootHost, rig.server.port());

    QElapsedTimer clock;
    clock.start();
    // Neither a valid ID nor the usual 0, so the refused row can show that the argument was not
    // written.
    int id = -5;
    QCOMPARE(rig.connection.sendRequestAsync(1, LoginPath, "q", id), sent);
    if (sent) {
        QVERIFY(rig.waitFor(id));
        QByteArray data;
        QCOMPARE(rig.connection.getReply(id, data), 0);
        QCOMPARE(data, QByteArray("ok"));
    } else {
        QCOMPARE(id, -5);
        // A quick refusal shows that no connection attempt was made and timed out. The count of 0
        // on the next line means that not even a root query was sent.
        QVERIFY(clock.elapsed() < 1000);
        QCOMPARE(rig.server.requestCount(), 0);
    }
}

// A reply collected before it finished is given up: failure now, no signal later.
void TestServerConnection::collectBeforeFinished()
{
    Rig rig;
    QVERIFY(rig.connection.updateServerList() == 0);
    rig.server.setDefaultResponse(Response::stall());
    int id = 0;
    QVERIFY(rig.connection.sendRequestAsync(1, LoginPath, "q", id));
    // Two root queries and the request make 3. Waiting for it ensures the request really is under
    // way when it is given up.
    QVERIFY(rig.server.waitForRequests(3));
    QByteArray data;
    // 1 rather than 255, because the ID is still known; collecting it abandons the transfer and
    // frees the ID, as the 255 below confirms.
    QCOMPARE(rig.connection.getReply(id, data), 1);
    // Gives a late completion signal the chance to appear before its absence is checked.
    QTest::qWait(50);
    QCOMPARE(rig.finished.size(), 0);
    QCOMPARE(rig.connection.getReply(id, data), 255);
}

// Does without a Rig, because the connection has to be deleted in the middle of the test while its
// server goes on running.
void TestServerConnection::destroyWithPendingRequests()
{
    ScriptedHttpServer server;
    server.serveRootQueries();
    server.setDefaultResponse(Response::stall());
    auto* connection = new ServerConnection;
    connection->setRootServer(QStringLiteral("127.0.0.1"), server.port());
    int id = 0;
    QVERIFY(connection->sendRequestAsync(1, LoginPath, "q", id));
    QVERIFY(server.waitForRequests(3));
    // The spy keeps its own record, so it can still be read after the connection it watches is
    // gone.
    QSignalSpy spy(connection, &ServerConnection::requestFinished);
    delete connection;
    QTest::qWait(20);
    QCOMPARE(spy.size(), 0);
}

QTEST_GUILESS_MAIN(TestServerConnection)
#include "tst_serverconnection.moc"

void TestServerConnection::requestDeadlines_data()
{
    // Scaled down: the no-progress limit is 400 ms, the transport's deadline 1500 ms.
    QTest::addColumn<int>("silentMs");
    // In this column and the next two, 0 means that nothing special is asked for: the body comes
    // all at once, no hold is requested, or the transport's own deadline applies.
    QTest::addColumn<int>("byteEveryMs");
    QTest::addColumn<int>("heldMs");
    QTest::addColumn<int>("deadlineMs");
    QTest::addColumn<bool>("served");
    QTest::addColumn<int>("endsBeforeMs");
    // A byte every 300 ms stays within the 400 ms limit, but 200 bytes would take 60 s. Only the
    // 1500 ms deadline can end it before the 3000 ms bound.
    QTest::newRow("trickled under the no-progress limit: cut at the deadline")
        << 0 << 300 << 0 << 0 << false << 3000;
    // The request's own 800 ms replaces the transport's 1500 ms. The bound of 1400 ms lies between
    // the two, so it tells which one took effect.
    QTest::newRow("trickled: cut at the request's own deadline")
        << 0 << 300 << 0 << 800 << false << 1400;
    QTest::newRow("quick reply") << 0 << 0 << 0 << 0 << true << 1000;
    // 1200 ms of silence would break the 400 ms limit three times over, but lies within the 1500
    // ms hold, so the reply is still delivered.
    QTest::newRow("held reply, silent past the no-progress limit")
        << 1200 << 0 << 1500 << 0 << true << 2500;
    // The hold only stretches the permitted silence: the reply would come after 5000 ms, but the
    // request must fail before 2500 ms.
    QTest::newRow("held reply, silent past its hold") << 5000 << 0 << 600 << 0 << false << 2500;
}

// A reply that keeps moving is still cut at its overall deadline; a held poll may be silent
// for its hold, not longer.
void TestServerConnection::requestDeadlines()
{
    QFETCH(int, silentMs);
    QFETCH(int, byteEveryMs);
    QFETCH(int, heldMs);
    QFETCH(int, deadlineMs);
    QFETCH(bool, served);
    QFETCH(int, endsBeforeMs);
    // A separate server is needed for the root queries because this one does not look at requests
    // and gives the same kind of answer to all of them.
    TricklingServer trickler(silentMs, byteEveryMs, 200);
    ScriptedHttpServer root;
    root.serveRootQueries(trickler.hostPort(), trickler.hostPort());
    ServerConnection connection;
    connection.setRootServer(QStringLiteral("127.0.0.1"), root.port());
    connection.setTransferTimeout(400);
    connection.setRequestDeadline(1500);
    // Done before the clock starts, so the times measured below belong to the one request.
    QCOMPARE(connection.updateServerList(), 0);
    QSignalSpy finished(&connection, &ServerConnection::requestFinished);

    ServerConnection::RequestOptions options;
    options.heldMs = heldMs;
    options.deadlineMs = deadlineMs;
    QElapsedTimer clock;
    clock.start();
    int id = 0;
    QVERIFY(
        connection.sendRequestAsync(ServerConnection::AccountServer, LoginPath, "q", options, id));
    // Waits 2 s beyond the bound, so that a request ending late is reported with its actual time
    // by the next check instead of as a bare time-out.
    QVERIFY(finished.wait(endsBeforeMs + 2000));
    QVERIFY2(clock.elapsed() < endsBeforeMs, QByteArray::number(clock.elapsed()).constData());
    QByteArray data;
    QCOMPARE(connection.getReply(id, data), served ? 0 : 1);
    // 200 bytes were sent, and 192 remain after the 8-byte magic is stripped.
    if (served)
        QCOMPARE(data.size(), 192);
}
