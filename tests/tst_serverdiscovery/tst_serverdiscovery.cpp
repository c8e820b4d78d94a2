/*
 * Checks how a ServerConnection learns its account and record server addresses from a root server,
 * and how NetWire builds the queries and parses the replies. Scripted HTTP servers on loopback
 * play the root and the named servers, so a test can count requests and compare their bytes. One
 * discovery posts a query ending in 1 for account servers, then one ending in 2 for record
 * servers; both replies must be accepted before any request goes out. Replies are queued in that
 * order, so swapping two enqueue calls changes which kind gets which name.
 */
#include "net/serverconnection.h"
#include "net/wire.h"
#include "scriptedhttpserver.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

using Response = ScriptedHttpServer::Response;

namespace {

const QByteArray RootPath("/Root/query/index.php");
const QString AccountPath = QStringLiteral("/Account/acc/action.php");
const QString RecordPath = QStringLiteral("/Record/query/get.php");

// Puts a 10-byte header (8 magic bytes, status, count) before the names, which are copied
// verbatim. The count is not derived from the names, so a row can make the two disagree:
// rootBody("srv1", 1, 127) announces 127 names and carries one.
QByteArray rootBody(const QByteArray& namesAfterCount, quint8 status = 1, quint8 count = 1)
{
    return QByteArrayLiteral("ParLoxSR") + char(status) + char(count) + namesAfterCount;
}

// A port on which nothing listens.
quint16 closedPort()
{
    // Port 0 lets the system pick a free port. The number is read while the probe still listens;
    // the probe's destructor then closes the port as the function returns.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// An explicit empty name counts as an entry: list({ "" }) has size 1, unlike the empty
// QStringList() used for refused replies.
QStringList list(std::initializer_list<const char*> names)
{
    QStringList result;
    for (const char* name : names)
        result.append(QString::fromLatin1(name));
    return result;
}

// Fixes the query text to "q" for tests that only care where a request goes; id is filled in by
// the connection.
bool sendAsync(ServerConnection& connection, int kind, const QString& path, int& id)
{
    return connection.sendRequestAsync(kind, path, "q", id);
}

} // namespace

// Qt Test runs each private slot as a test and takes rows from the slot of the same name plus
// _data, so such a pair must be renamed together. Every test builds its own connection and
// servers, so none depends on another having run.
class TestServerDiscovery : public QObject {
    Q_OBJECT
private slots:
    void rootQueryBytes();
    void parseRootReply_data();
    void parseRootReply();

    void setRootServer_data();
    void setRootServer();
    void discoveredOnceAndUsed();
    void rootUnreachableRetriedEachTime();
    void secondQueryFails();
    void refusedReplies_data();
    void refusedReplies();
    void serverNames_data();
    void serverNames();
    void ipv6ServerName();
    void nestedDiscovery();
    void forcedDiscovery();
};

void TestServerDiscovery::rootQueryBytes()
{
    // The last byte is the kind asked for, 1 or 2; the ten bytes before it are the same for both.
    QCOMPARE(NetWire::rootQuery(1), QByteArray("ParLoxCQ\x0a\x01"));
    QCOMPARE(NetWire::rootQuery(2), QByteArray("ParLoxCQ\x0a\x02"));
    QCOMPARE(NetWire::rootQueryPath(), QString::fromLatin1(RootPath));
}

void TestServerDiscovery::parseRootReply_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QStringList>("names");

    QTest::newRow("one name") << rootBody("srv1") << true << list({ "srv1" });
    // The length 5 is needed because QByteArray would otherwise stop at the first NUL. Names are
    // split at NUL, so "srv1\0" gives "srv1" and an empty remainder, although the count says 1.
    QTest::newRow("trailing NUL adds an empty entry")
        << rootBody(QByteArray("srv1\0", 5)) << true << list({ "srv1", "" });
    QTest::newRow("several names")
        << rootBody(QByteArray("a\0b\0c", 5), 1, 3) << true << list({ "a", "b", "c" });
    // Only the length of the magic matters to the parser: status is read at offset 8 and count at
    // offset 9, whatever the first eight bytes hold.
    QTest::newRow("magic position not compared")
        << QByteArray("XXXXXXXX\x01\x01srv1") << true << list({ "srv1" });
    QTest::newRow("exactly 10 bytes: one empty entry") << rootBody("") << true << list({ "" });
    // The count is checked for range but does not limit or require a number of names: 127 is
    // accepted with a single name and yields one entry.
    QTest::newRow("count 127") << rootBody("srv1", 1, 127) << true << list({ "srv1" });

    QTest::newRow("count 0") << rootBody("srv1", 1, 0) << false << QStringList();
    // Accepted counts end at 127. 0x80 and 0xff are refused, just as they would be if the byte
    // were read as signed, -128 and -1, and had to be positive.
    QTest::newRow("count 0x80") << rootBody("srv1", 1, 0x80) << false << QStringList();
    QTest::newRow("count 0xff") << rootBody("srv1", 1, 0xff) << false << QStringList();
    QTest::newRow("status 2") << rootBody("srv1", 2) << false << QStringList();
    QTest::newRow("status 0") << rootBody("srv1", 0) << false << QStringList();
    // One byte short of the header: the status is there and valid, but the count is missing.
    QTest::newRow("9 bytes") << QByteArray("ParLoxSR\x01") << false << QStringList();
    QTest::newRow("8 bytes") << QByteArray("ParLoxSR") << false << QStringList();
    QTest::newRow("empty") << QByteArray() << false << QStringList();
}

void TestServerDiscovery::parseRootReply()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, accepted);
    QFETCH(QStringList, names);
    // Lists are appended to, never replaced.
    QStringList list { QStringLiteral("earlier") };
    // The list starts with one entry so that both outcomes show. An accepted body adds its names
    // behind "earlier"; a refused one, whose expected names are empty, must leave the list exactly
    // as it was.
    QCOMPARE(NetWire::parseRootReply(body, list), accepted);
    QCOMPARE(list, QStringList { QStringLiteral("earlier") } + names);
}

void TestServerDiscovery::setRootServer_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("host and port") << "root.example" << 8080 << true;
    QTest::newRow("port 0 is kept as given") << "root.example" << 0 << true;
    QTest::newRow("empty host") << "" << 8080 << false;
    QTest::newRow("negative port") << "root.example" << -1 << false;
}

void TestServerDiscovery::setRootServer()
{
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, accepted);
    ServerConnection connection;
    QVERIFY(!connection.rootServerHost().isEmpty());
    QCOMPARE(connection.rootServerPort(), 80);
    // Known values are set first so that a refusal can be seen to change neither field. With an
    // empty host and port 8080 the connection must still hold before.example and 81, not a mix of
    // old and new.
    QVERIFY(connection.setRootServer(QStringLiteral("before.example"), 81));
    QCOMPARE(connection.setRootServer(host, port), accepted);
    QCOMPARE(connection.rootServerHost(), accepted ? host : QStringLiteral("before.example"));
    QCOMPARE(connection.rootServerPort(), accepted ? port : 81);
}

// Account requests go to the first account name, record requests to the first record name,
// and the root is asked exactly twice in the run.
void TestServerDiscovery::discoveredOnceAndUsed()
{
    ScriptedHttpServer root;
    ScriptedHttpServer account;
    ScriptedHttpServer record;
    // The first queued reply answers the account query. Its second name uses the reserved .invalid
    // domain, which never resolves, so a request sent there instead of to the first name would
    // fail.
    root.enqueue(Response::ok(
        ScriptedHttpServer::rootReply({ account.hostPort().toLatin1(), "unused.invalid" }, 1, 2)));
    root.enqueue(Response::ok(ScriptedHttpServer::rootReply({ record.hostPort().toLatin1() })));
    account.setDefaultResponse(Response::ok("ParLoxSRaccount"));
    record.setDefaultResponse(Response::ok("ParLoxSRrecord"));

    ServerConnection connection;
    QVERIFY(connection.setRootServer(QStringLiteral("127.0.0.1"), root.port()));
    QSignalSpy finished(&connection, &ServerConnection::requestFinished);
    int a = 0;
    int r = 0;
    // This first request triggers the whole discovery, both kinds included, so the record request
    // after it finds its address already known.
    QVERIFY(sendAsync(connection, ServerConnection::AccountServer, AccountPath, a));
    QVERIFY(sendAsync(connection, ServerConnection::RecordServer, RecordPath, r));
    QByteArray response;
    // The blocking call returns 0 on success and hands over the body without its 8-byte "ParLoxSR"
    // prefix, hence "account" below.
    QCOMPARE(
        connection.sendRequest(ServerConnection::AccountServer, AccountPath, "x", response), 0);
    QCOMPARE(response, QByteArray("account"));
    // Waits for the two asynchronous requests, because getReply below needs the record reply to
    // have arrived.
    QTRY_COMPARE(finished.size(), 2);
    QCOMPARE(connection.updateServerList(), 0);

    QCOMPARE(root.requestCount(), 2);
    QCOMPARE(root.requests().at(0).body, QByteArray("ParLoxCQ\x0a\x01"));
    QCOMPARE(root.requests().at(1).body, QByteArray("ParLoxCQ\x0a\x02"));
    // One asynchronous and one blocking request reached the account server.
    QCOMPARE(account.requestsTo(AccountPath.toLatin1()).size(), 2);
    QCOMPARE(record.requestsTo(RecordPath.toLatin1()).size(), 1);
    QByteArray data;
    QCOMPARE(connection.getReply(r, data), 0);
    QCOMPARE(data, QByteArray("record"));

    // Unknown kinds have no address and send nothing.
    int other = -5;
    // The id starts at -5 so that the next check can tell a refused request leaves it unwritten.
    QVERIFY(!connection.sendRequestAsync(3, AccountPath, "q", other));
    QCOMPARE(other, -5);
    QCOMPARE(connection.sendRequest(0, AccountPath, "q", response), 1);
    QCOMPARE(root.requestCount(), 2);
}

void TestServerDiscovery::rootUnreachableRetriedEachTime()
{
    // Closed port: nothing answers at all.
    {
        ServerConnection connection;
        QVERIFY(connection.setRootServer(QStringLiteral("127.0.0.1"), closedPort()));
        int id = -5;
        QVERIFY(!connection.sendRequestAsync(1, AccountPath, "q", id));
        QCOMPARE(id, -5);
        QByteArray response;
        // The failure codes differ by call: a request that cannot be sent returns 1, a failed
        // discovery reports 255.
        QCOMPARE(connection.sendRequest(2, RecordPath, "q", response), 1);
        QCOMPARE(connection.updateServerList(), 255);
    }
    // A root that fails: every request tries the discovery again.
    ScriptedHttpServer root;
    root.setDefaultResponse(Response::withStatus(503));
    ServerConnection connection;
    QVERIFY(connection.setRootServer(QStringLiteral("127.0.0.1"), root.port()));
    int id = 0;
    QVERIFY(!connection.sendRequestAsync(1, AccountPath, "q", id));
    // One query, not two: when the account query fails, discovery stops before asking for record
    // servers. The loop at the end confirms this, as all three bodies end in kind 1.
    QCOMPARE(root.requestCount(), 1);
    QVERIFY(!connection.sendRequestAsync(2, RecordPath, "q", id));
    QCOMPARE(root.requestCount(), 2);
    QByteArray response;
    QCOMPARE(connection.sendRequest(1, AccountPath, "q", response), 1);
    QCOMPARE(root.requestCount(), 3);
    for (const ScriptedHttpServer::Request& r : root.requests())
        QCOMPARE(r.body, QByteArray("ParLoxCQ\x0a\x01"));
}

// The account list keeps what the failed discovery appended; its first entry stays in use.
void TestServerDiscovery::secondQueryFails()
{
    ScriptedHttpServer root;
    ScriptedHttpServer account;
    account.setDefaultResponse(Response::ok("ParLoxSRaccount"));
    // Four replies cover two discoveries. The first learns the account server, then fails on the
    // record reply with status 2; the second gets valid replies for both kinds.
    root.enqueue(Response::ok(ScriptedHttpServer::rootReply({ account.hostPort().toLatin1() })));
    root.enqueue(Response::ok(rootBody("rec", 2)));
    root.enqueue(Response::ok(ScriptedHttpServer::rootReply({ "second.invalid" })));
    root.enqueue(Response::ok(ScriptedHttpServer::rootReply({ root.hostPort().toLatin1() })));

    ServerConnection connection;
    QVERIFY(connection.setRootServer(QStringLiteral("127.0.0.1"), root.port()));
    int id = 0;
    // An account name is already known here, yet the request is refused, because a discovery
    // counts only when both kinds succeed.
    QVERIFY(!connection.sendRequestAsync(1, AccountPath, "q", id));
    QCOMPARE(root.requestCount(), 2);
    QCOMPARE(account.requestCount(), 0);

    QByteArray response;
    // The retry appends second.invalid behind the name kept from the first attempt. Had the list
    // been replaced, this request would go to an unresolvable host instead of returning 0.
    QCOMPARE(connection.sendRequest(1, AccountPath, "q", response), 0);
    QCOMPARE(response, QByteArray("account"));
    QCOMPARE(root.requestCount(), 4);
    QCOMPARE(root.requests().at(2).body, QByteArray("ParLoxCQ\x0a\x01"));
    QCOMPARE(root.requests().at(3).body, QByteArray("ParLoxCQ\x0a\x02"));
}

void TestServerDiscovery::refusedReplies_data()
{
    QTest::addColumn<Response>("accountReply");
    QTest::addColumn<Response>("recordReply");

    // A reply that is accepted on its own, so each row fails because of the other one.
    const Response good = Response::ok(rootBody("127.0.0.1"));
    QTest::newRow("count 0") << Response::ok(rootBody("srv", 1, 0)) << good;
    QTest::newRow("count 0x80") << good << Response::ok(rootBody("srv", 1, 0x80));
    QTest::newRow("9-byte body") << Response::ok("ParLoxSR\x01") << good;
    QTest::newRow("8-byte body") << good << Response::ok("ParLoxSR");
    QTest::newRow("status 2") << Response::ok(rootBody("srv", 2)) << good;
    // The body would be accepted with status 200; only the HTTP status makes this reply fail.
    QTest::newRow("HTTP error") << Response::withStatus(500, rootBody("srv")) << good;
    QTest::newRow("empty body") << good << Response::ok("");
}

void TestServerDiscovery::refusedReplies()
{
    QFETCH(Response, accountReply);
    QFETCH(Response, recordReply);
    ScriptedHttpServer root;
    root.enqueue(accountReply);
    root.enqueue(recordReply);
    ServerConnection connection;
    QVERIFY(connection.setRootServer(QStringLiteral("127.0.0.1"), root.port()));
    QCOMPARE(connection.updateServerList(), 255);
    int id = 0;
    QVERIFY(!connection.sendRequestAsync(1, AccountPath, "q", id));
}

void TestServerDiscovery::serverNames_data()
{
    QTest::addColumn<QByteArray>("names"); // after the count byte; %1 = the server's host:port
    QTest::addColumn<bool>("reached");

    QTest::newRow("host:port") << QByteArray("%1") << true;
    QTest::newRow("blanks around the name") << QByteArray("  %1\t ") << true;
    // The length keeps the embedded NULs: 2 + 1 + 13 + 1 bytes are written out, and the 18th is
    // the literal's own terminator.
    QTest::newRow("first of several") << QByteArray("%1\0other.invalid\0", 18) << true;
    QTest::newRow("empty name") << QByteArray() << false;
    // A usable name follows the empty one, but only the first entry is tried, so nothing is
    // reached.
    QTest::newRow("empty first name") << QByteArray("\0%1", 3) << false;
    QTest::newRow("blank name") << QByteArray("   ") << false;
    // 99999 is beyond the highest port, 65535.
    QTest::newRow("bad port") << QByteArray("127.0.0.1:99999") << false;
    QTest::newRow("path in the name") << QByteArray("%1/Other/path?") << false;
}

// Both kinds are named the same way; a name that yields no usable address sends nothing.
void TestServerDiscovery::serverNames()
{
    QFETCH(QByteArray, names);
    QFETCH(bool, reached);
    ScriptedHttpServer server;
    // The port is known only once the server exists, so the placeholder is filled in here. The
    // replacement works on the full length, past embedded NULs.
    names.replace("%1", server.hostPort().toLatin1());
    server.enqueue(Response::ok(rootBody(names)));
    server.enqueue(Response::ok(rootBody(names)));
    server.setDefaultResponse(Response::ok("ParLoxSRok"));

    ServerConnection connection;
    QVERIFY(connection.setRootServer(QStringLiteral("127.0.0.1"), server.port()));
    // Discovery succeeds even with unusable names, since the replies themselves are well formed.
    // The name is judged only when a request needs an address.
    QCOMPARE(connection.updateServerList(), 0);
    QByteArray response;
    QCOMPARE(connection.sendRequest(1, AccountPath, "q", response), reached ? 0 : 1);
    int id = 0;
    QCOMPARE(connection.sendRequestAsync(2, RecordPath, "q", id), reached);
    if (reached) {
        QTRY_COMPARE(server.requestsTo(RecordPath.toLatin1()).size(), 1);
        QCOMPARE(server.requestsTo(AccountPath.toLatin1()).size(), 1);
    } else {
        // Gives a request sent by mistake time to arrive; the count must stay at the two root
        // queries.
        QTest::qWait(20);
        QCOMPARE(server.requestCount(), 2);
    }
}

void TestServerDiscovery::ipv6ServerName()
{
    ScriptedHttpServer server(QHostAddress::LocalHostIPv6);
    if (!server.isListening())
        QSKIP("no IPv6 loopback on this machine");
    // The brackets separate the address from the port. The root host below is passed without them
    // because its port is a separate argument.
    QCOMPARE(server.hostPort(), QStringLiteral("[::1]:%1").arg(server.port()));
    server.serveRootQueries();
    server.setDefaultResponse(Response::ok("ParLoxSRv6"));

    ServerConnection connection;
    QVERIFY(connection.setRootServer(QStringLiteral("::1"), server.port()));
    QByteArray response;
    QCOMPARE(connection.sendRequest(1, AccountPath, "q", response), 0);
    QCOMPARE(response, QByteArray("v6"));
    QCOMPARE(server.requests().last().header("Host"), server.hostPort().toLatin1());
}

// A timer that fires while the first discovery waits starts a second, nested one; both
// complete and the first entries stay in use.
void TestServerDiscovery::nestedDiscovery()
{
    ScriptedHttpServer server;
    server.setHandler([&server](const ScriptedHttpServer::Request& r) {
        if (r.path() != RootPath)
            return Response::ok("ParLoxSRok");
        Response reply =
            Response::ok(ScriptedHttpServer::rootReply({ server.hostPort().toLatin1() }));
        // With 40 ms per root reply, the 10 ms timer below fires while the first account query is
        // still waiting.
        reply.delayMs = 40;
        return reply;
    });
    ServerConnection connection;
    QVERIFY(connection.setRootServer(QStringLiteral("127.0.0.1"), server.port()));

    bool nestedSent = false;
    int nestedID = 0;
    QTimer::singleShot(10, this,
        [&]() { nestedSent = connection.sendRequestAsync(2, RecordPath, "nested", nestedID); });
    QByteArray response;
    // The blocking call keeps processing events while it waits, which lets the timer run the
    // nested request inside it. The nested call therefore returns first, and nestedSent is settled
    // by the next line.
    QCOMPARE(connection.sendRequest(1, AccountPath, "outer", response), 0);
    QVERIFY(nestedSent);
    // Two discoveries of two queries each.
    QCOMPARE(server.requestsTo(RootPath).size(), 4);
    QTRY_COMPARE(server.requestsTo(RecordPath.toLatin1()).size(), 1);

    // Known now: no further root queries.
    QCOMPARE(connection.sendRequest(2, RecordPath, "again", response), 0);
    QCOMPARE(server.requestsTo(RootPath).size(), 4);
}

void TestServerDiscovery::forcedDiscovery()
{
    ScriptedHttpServer server;
    server.serveRootQueries();
    ServerConnection connection;
    QVERIFY(connection.setRootServer(QStringLiteral("127.0.0.1"), server.port()));
    QCOMPARE(connection.updateServerList(), 0);
    // A repeated call reports success without asking again; only the true argument below forces
    // two more queries, 2 + 2 = 4.
    QCOMPARE(connection.updateServerList(), 0);
    QCOMPARE(server.requestCount(), 2);
    QCOMPARE(connection.updateServerList(true), 0);
    QCOMPARE(server.requestCount(), 4);
    // A new root server does not undo a completed discovery.
    QVERIFY(connection.setRootServer(QStringLiteral("127.0.0.1"), closedPort()));
    // The root is now a closed port, so a fresh query would give 255; 0 shows that none was made.
    QCOMPARE(connection.updateServerList(), 0);
}

QTEST_GUILESS_MAIN(TestServerDiscovery)
#include "tst_serverdiscovery.moc"
