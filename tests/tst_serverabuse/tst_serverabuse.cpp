// What one client, one address or one flood must not be able to do to everybody else:
// lock accounts out, replay a captured request, pile up sessions, fill the log. The server
// runs as ServerCores on one database file, standing for processes that share it and for a
// restart.

#include "conversation/recordtransfer.h"
#include "crypto/encryptor.h"
#include "recordsteps.h"
#include "server/loginthrottle.h"
#include "server/parloxserver.h"
#include "server/serverlog.h"
#include "servertestclient.h"
#include "tests/support/serverprocess.h"
#include "tests/support/teststore.h"

#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QByteArray ActionPath = QByteArrayLiteral("/Account/acc/action.php");
const QByteArray FriendPath = QByteArrayLiteral("/Account/acc/friend.php");
const QByteArray FriendList = QByteArrayLiteral("\x01\x02");
const QByteArray SetBusy = QByteArrayLiteral("\x08\x04");
const QByteArray Refused = QByteArrayLiteral("\x02");
const QByteArray UnknownSession = QByteArrayLiteral("\x03");

// Server cores on one database with one clock the test moves. Each core stands for a
// process; dropping and making one again is a restart.
struct Fixture {
    qint64 now = 1700000000000;
    QTemporaryDir dir;
    QString path;
    ServerSettings settings;
    std::vector<std::unique_ptr<ServerCore>> cores;

    explicit Fixture(int processes = 1, ServerSettings s = ServerSettings())
        : settings(std::move(s))
    {
        path = dir.filePath(QStringLiteral("abuse.db"));
        settings.accountServers = QStringList { QStringLiteral("127.0.0.1:4242") };
        settings.recordServers = settings.accountServers;
        for (int i = 0; i < processes; ++i)
            cores.push_back(makeCore());
    }

    std::unique_ptr<ServerCore> makeCore()
    {
        std::unique_ptr<Store> store = TestStore::open(path);
        if (!store)
            qFatal("cannot open the test database");
        return std::make_unique<ServerCore>(
            std::move(store), [this] { return now; }, settings);
    }

    void restart(int process = 0)
    {
        cores[size_t(process)].reset();
        cores[size_t(process)] = makeCore();
    }

    Store& store() { return cores.front()->store(); }
    ServerCore* core(int process = 0) { return cores[size_t(process)].get(); }

    void addAccount(const QString& id, const QString& password)
    {
        AccountRecord a;
        a.id = id;
        a.verifier = Encryptor::sha256(password.toLatin1());
        a.storageKey = Encryptor::randomBytes(16);
        a.created = now;
        QVERIFY(store().createAccount(a));
    }

    // A client at the address, talking to one process.
    ServerTestClient client(const QString& address, int process = 0)
    {
        const QHostAddress peer(address);
        return ServerTestClient([this, peer, process](const QByteArray& p, const QByteArray& b) {
            return cores[size_t(process)]->post(p, b, peer).body;
        });
    }

    bool login(const QString& id, const QString& password, const QString& address, int process = 0)
    {
        return client(address, process).login(id, password);
    }
};

} // namespace

class TestServerAbuse : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { ServerLog::setQuiet(true); }
    void cleanupTestCase();

    void slowConnectionsFromOneAddressLeaveRoomForOthers();
    void ownerLogsInWhileAttackedElsewhere();
    void guessingAcrossAccountsFromOneAddress();
    void ipv6CountsByNetwork();
    void throttleExpires();

    void replayRefusedForTheSessionsLife_data();
    void replayRefusedForTheSessionsLife();
    void replayOfAReadIsRefusedWhileRecent();
    void replayOfARefusedMessageStaysRefused_data();
    void replayOfARefusedMessageStaysRefused();
    void rememberedIVsGoWithTheirSession();

    void handshakeStepsOnDifferentProcesses();
    void sessionsPerAccountBounded();
    void sessionEndedByOneProcessEndsOnOthers();

    void userAddRefusesNonCanonicalIDs_data();
    void userAddRefusesNonCanonicalIDs();

    void identicalLogLinesAreCounted();
    void floodOfDistinctLogLinesIsBounded();
};

void TestServerAbuse::cleanupTestCase()
{
    ServerLog::setSinkForTesting({});
    ServerLog::setClockForTesting({});
    ServerLog::setLimits(ServerLog::Limits());
}

void TestServerAbuse::slowConnectionsFromOneAddressLeaveRoomForOthers()
{
    // The real server with its default limits: 256 connections from one address, each with
    // half a request, then a normal log-in from another address.
    ServerProcess server;
    QVERIFY(server.addUser(QStringLiteral("10001"), QStringLiteral("alice1")));
    QVERIFY(server.start());
    std::vector<std::unique_ptr<QTcpSocket>> slow;
    for (int i = 0; i < 256; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        QVERIFY(socket->bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
        socket->connectToHost(QHostAddress::LocalHost, server.port());
        socket->write("POST /Account/log/login.php HTTP/1.1\r\nContent-Length: 66\r\n\r\nParLox");
        slow.push_back(std::move(socket));
    }
    QTest::qWait(300);

    // A blocking HTTP exchange from 127.0.0.3, one connection per request.
    auto transport = [&](const QByteArray& path, const QByteArray& body) {
        QTcpSocket socket;
        if (!socket.bind(QHostAddress(QStringLiteral("127.0.0.3")), 0))
            return QByteArray();
        socket.connectToHost(QHostAddress::LocalHost, server.port());
        socket.write("POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        QByteArray in;
        (void)QTest::qWaitFor(
            [&] {
                in += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            5000);
        in += socket.readAll();
        const int end = in.indexOf("\r\n\r\n");
        return end < 0 || !in.startsWith("HTTP/1.1 200") ? QByteArray() : in.mid(end + 4);
    };
    ServerTestClient user(transport);
    QVERIFY(user.login(QStringLiteral("10001"), QStringLiteral("alice1")));
    QByteArray reply;
    QCOMPARE(user.callFriend(FriendList, &reply), 0);
    // The server logged the refusals, not one line per refused connection.
    QVERIFY(server.errorOutput().count("refused") < 10);
}

void TestServerAbuse::ownerLogsInWhileAttackedElsewhere()
{
    // The attack goes through two processes and a restart of one: the counts are shared.
    Fixture f(2);
    f.addAccount(QStringLiteral("10001"), QStringLiteral("alice1"));
    const QString id = QStringLiteral("10001");
    const LoginThrottle::Settings defaults;
    // One wrong password per second from one address for well past every free count.
    for (int i = 0; i < defaults.freeIdFailures * 3; ++i) {
        if (i == defaults.freeIdFailures)
            f.restart(1);
        QVERIFY(!f.login(id, QStringLiteral("guess%1").arg(i), QStringLiteral("10.0.0.66"), i % 2));
        f.now += 1000;
    }
    // The attacker's address is locked for this ID, even with the right password.
    QVERIFY(!f.login(id, QStringLiteral("alice1"), QStringLiteral("10.0.0.66")));
    // The owner, elsewhere, is not: on either process.
    QVERIFY(f.login(id, QStringLiteral("alice1"), QStringLiteral("192.0.2.10"), 0));
    QVERIFY(f.login(id, QStringLiteral("alice1"), QStringLiteral("192.0.2.10"), 1));

    // Many attacking addresses: each gets its free failures, then the ID-wide count holds
    // every address that failed on the ID, but still not the owner's.
    for (int a = 0; a < 10; ++a) {
        for (int i = 0; i < defaults.freeFailures; ++i)
            (void)f.login(id, QStringLiteral("wrong"), QStringLiteral("10.0.1.%1").arg(a));
    }
    QVERIFY(!f.login(id, QStringLiteral("alice1"), QStringLiteral("10.0.1.3")));
    QVERIFY(f.login(id, QStringLiteral("alice1"), QStringLiteral("192.0.2.10")));
    QVERIFY(f.login(id, QStringLiteral("alice1"), QStringLiteral("198.51.100.7")));
    // The owner mistypes at home while the attack goes on: home is known, so the ID-wide
    // lock does not hold it; a new address that mistyped waits like the attackers.
    QVERIFY(!f.login(id, QStringLiteral("typo"), QStringLiteral("192.0.2.10")));
    QVERIFY(f.login(id, QStringLiteral("alice1"), QStringLiteral("192.0.2.10")));
    QVERIFY(!f.login(id, QStringLiteral("typo"), QStringLiteral("203.0.113.5")));
    QVERIFY(!f.login(id, QStringLiteral("alice1"), QStringLiteral("203.0.113.5")));
}

void TestServerAbuse::guessingAcrossAccountsFromOneAddress()
{
    Fixture f;
    f.addAccount(QStringLiteral("10001"), QStringLiteral("alice1"));
    const LoginThrottle::Settings defaults;
    const QString attacker = QStringLiteral("10.0.0.66");
    // One wrong password each on many IDs, existing or not: no ID reaches its own count.
    for (int i = 0; i < defaults.freeAddressFailures + 20; ++i)
        (void)f.login(QString::number(20000 + i), QStringLiteral("wrong"), attacker);
    // The address as a whole is locked now: the right password of another account fails.
    QVERIFY(!f.login(QStringLiteral("10001"), QStringLiteral("alice1"), attacker));
    QVERIFY(f.core()->throttle().isLocked(QStringLiteral("30000"), QHostAddress(attacker)));
    // Others are not affected.
    QVERIFY(
        f.login(QStringLiteral("10001"), QStringLiteral("alice1"), QStringLiteral("10.0.0.67")));
}

void TestServerAbuse::ipv6CountsByNetwork()
{
    // A host owns its /64: hopping through its addresses does not reset the count.
    Fixture f;
    f.addAccount(QStringLiteral("10001"), QStringLiteral("alice1"));
    const LoginThrottle::Settings defaults;
    for (int i = 0; i <= defaults.freeFailures; ++i) {
        (void)f.login(QStringLiteral("10001"), QStringLiteral("wrong"),
            QStringLiteral("2001:db8:1:2::%1").arg(i + 1, 0, 16));
    }
    QVERIFY(!f.login(
        QStringLiteral("10001"), QStringLiteral("alice1"), QStringLiteral("2001:db8:1:2:ffff::1")));
    QVERIFY(f.login(
        QStringLiteral("10001"), QStringLiteral("alice1"), QStringLiteral("2001:db8:1:3::1")));
}

void TestServerAbuse::throttleExpires()
{
    Fixture f;
    f.addAccount(QStringLiteral("10001"), QStringLiteral("alice1"));
    const LoginThrottle::Settings defaults;
    const QString from = QStringLiteral("10.0.0.5");
    for (int i = 0; i <= defaults.freeFailures; ++i)
        QVERIFY(!f.login(QStringLiteral("10001"), QStringLiteral("typo"), from));
    QVERIFY(!f.login(QStringLiteral("10001"), QStringLiteral("alice1"), from));
    f.now += defaults.firstLockMs + 1;
    QVERIFY(f.login(QStringLiteral("10001"), QStringLiteral("alice1"), from));
    // Old counts and known addresses are forgotten by housekeeping in the end.
    f.now += defaults.knownAddressMs + 1;
    QVERIFY(f.core()->throttle().purge() > 0);
    QVERIFY(!f.store().throttleRecord(LoginThrottle::addressKey(QHostAddress(from))));
}

void TestServerAbuse::replayRefusedForTheSessionsLife_data()
{
    QTest::addColumn<QString>("between");
    QTest::newRow("right away") << "nothing";
    QTest::newRow("after many newer requests") << "requests";
    QTest::newRow("after a restart") << "restart";
    QTest::newRow("on another process") << "other process";
}

void TestServerAbuse::replayRefusedForTheSessionsLife()
{
    QFETCH(QString, between);
    Fixture f(2);
    f.addAccount(QStringLiteral("10001"), QStringLiteral("alice1"));
    ServerTestClient c = f.client(QStringLiteral("10.0.0.1"));
    QVERIFY(c.login(QStringLiteral("10001"), QStringLiteral("alice1")));
    const QByteArray captured = c.envelope(SetBusy);
    QByteArray payload;
    QCOMPARE(c.open(c.raw(ActionPath, captured), &payload), 0);
    QCOMPARE(payload, QByteArrayLiteral("\x01\x04"));

    int process = 0;
    if (between == QLatin1String("requests")) {
        // More than any in-memory window, of both kinds.
        for (int i = 0; i < 700; ++i) {
            QByteArray reply;
            QCOMPARE(c.callFriend(FriendList, &reply), 0);
            QCOMPARE(c.callAction(QByteArrayLiteral("\x08\x01"), &reply), 0);
        }
    } else if (between == QLatin1String("restart")) {
        f.restart(0);
    } else if (between == QLatin1String("other process")) {
        process = 1;
    }
    ServerTestClient replayer = f.client(QStringLiteral("10.9.9.9"), process);
    QCOMPARE(replayer.raw(ActionPath, captured), Refused);
    // The session itself still works.
    ServerTestClient same = f.client(QStringLiteral("10.0.0.1"), process);
    same.sessionID = c.sessionID;
    same.sessionKey = c.sessionKey;
    QByteArray reply;
    QCOMPARE(same.callAction(QByteArrayLiteral("\x08\x01"), &reply), 0);
    QCOMPARE(reply, QByteArrayLiteral("\x01\x01"));
}

void TestServerAbuse::replayOfAReadIsRefusedWhileRecent()
{
    // Polls are not kept in the database (they would grow it with every poll), but a replay
    // within the process's window is still refused.
    Fixture f;
    f.addAccount(QStringLiteral("10001"), QStringLiteral("alice1"));
    ServerTestClient c = f.client(QStringLiteral("10.0.0.1"));
    QVERIFY(c.login(QStringLiteral("10001"), QStringLiteral("alice1")));
    const QByteArray poll = c.envelope(FriendList);
    QByteArray payload;
    QCOMPARE(c.open(c.raw(FriendPath, poll), &payload), 0);
    QCOMPARE(c.raw(FriendPath, poll), Refused);
}

void TestServerAbuse::replayOfARefusedMessageStaysRefused_data()
{
    QTest::addColumn<QString>("between");
    QTest::newRow("right away") << "nothing";
    QTest::newRow("after a restart") << "restart";
    QTest::newRow("on another process") << "other process";
}

void TestServerAbuse::replayOfARefusedMessageStaysRefused()
{
    // A message refused when it came (not friends yet) must not be delivered later from a
    // captured copy, once the refusal's reason is gone: its IV is kept although nothing of
    // the request was.
    QFETCH(QString, between);
    Fixture f(2);
    const QString alice = QStringLiteral("10001"), bob = QStringLiteral("10002");
    f.addAccount(alice, QStringLiteral("alice1"));
    f.addAccount(bob, QStringLiteral("bob2"));
    ServerTestClient a = f.client(QStringLiteral("10.0.0.1"));
    QVERIFY(a.login(alice, QStringLiteral("alice1")));
    QVERIFY(RecordSteps::logIn(a));
    TransferEntry message;
    message.peerID = bob;
    message.content = QByteArrayLiteral("sent before we were friends");
    message.handle = QByteArray(16, '\0');
    const QByteArray captured = a.envelope(RecordTransfer::chunkRequest(message));
    QByteArray payload;
    QCOMPARE(a.open(a.raw(RecordSteps::ActionPath, captured), &payload), 0);
    QVERIFY(!payload.isEmpty());
    QCOMPARE(int(payload.at(0)), 2);

    QVERIFY(f.store().addFriendship(alice, bob, f.now));
    int process = 0;
    if (between == QLatin1String("restart"))
        f.restart(0);
    else if (between == QLatin1String("other process"))
        process = 1;
    ServerTestClient replayer = f.client(QStringLiteral("10.9.9.9"), process);
    QCOMPARE(replayer.raw(RecordSteps::ActionPath, captured), Refused);

    ServerTestClient b = f.client(QStringLiteral("10.0.0.2"), process);
    QVERIFY(b.login(bob, QStringLiteral("bob2")));
    QVERIFY(RecordSteps::logIn(b));
    bool fetched = false;
    const QList<Conversation::MessageEntry> got =
        RecordSteps::fetch(RecordSteps::actionCall(b), alice, &fetched);
    QVERIFY(fetched);
    QVERIFY(got.isEmpty());
}

void TestServerAbuse::handshakeStepsOnDifferentProcesses()
{
    // Each step on a connection of its own may reach another process.
    Fixture f(2);
    f.addAccount(QStringLiteral("10001"), QStringLiteral("alice1"));
    int step = 0;
    ServerTestClient c([&](const QByteArray& path, const QByteArray& body) {
        return f.core(step++ % 2)->post(path, body, QHostAddress(QStringLiteral("10.0.0.1"))).body;
    });
    QVERIFY(c.login(QStringLiteral("10001"), QStringLiteral("alice1")));
    QCOMPARE(step, 2);
    QByteArray reply;
    QCOMPARE(c.callFriend(FriendList, &reply), 0);
}

void TestServerAbuse::rememberedIVsGoWithTheirSession()
{
    // The database keeps a session's IVs exactly as long as the session: an ended session
    // leaves none behind (a later session under the same ID starts clean).
    Fixture f;
    f.addAccount(QStringLiteral("10001"), QStringLiteral("alice1"));
    SessionManager& sessions = f.core()->sessions();
    const QString service = QStringLiteral("record");
    const QByteArray id = Encryptor::randomBytes(16);
    const QByteArray iv = Encryptor::randomBytes(16);
    std::optional<SessionRecord> s = sessions.create(service, QStringLiteral("10001"), id);
    QVERIFY(s);
    QVERIFY(sessions.acceptIv(*s, iv, true));
    f.restart();
    QVERIFY(!f.core()->sessions().acceptIv(*s, iv, true));
    QVERIFY(f.core()->sessions().remove(service, id));
    QCOMPARE(f.store().recordSessionIv(service, id, iv, f.now), 0); // no session, no row
    s = f.core()->sessions().create(service, QStringLiteral("10001"), id);
    QVERIFY(s);
    QVERIFY(f.core()->sessions().acceptIv(*s, iv, true));
}

void TestServerAbuse::sessionsPerAccountBounded()
{
    ServerSettings settings;
    settings.maxSessionsPerAccount = 3;
    Fixture f(1, settings);
    f.addAccount(QStringLiteral("10001"), QStringLiteral("alice1"));
    f.addAccount(QStringLiteral("10002"), QStringLiteral("bob2"));
    ServerTestClient bob = f.client(QStringLiteral("10.0.0.2"));
    QVERIFY(bob.login(QStringLiteral("10002"), QStringLiteral("bob2")));
    std::vector<ServerTestClient> sessions;
    for (int i = 0; i < 5; ++i) {
        sessions.push_back(f.client(QStringLiteral("10.0.0.1")));
        QVERIFY(sessions.back().login(QStringLiteral("10001"), QStringLiteral("alice1")));
        f.now += 1000;
    }
    // The least recently used went; the newest three work, and another account's too.
    for (int i = 0; i < 5; ++i) {
        const QByteArray reply =
            sessions[size_t(i)].raw(FriendPath, sessions[size_t(i)].envelope(FriendList));
        if (i < 2)
            QCOMPARE(reply, UnknownSession);
        else
            QVERIFY(reply.size() > 1);
    }
    QByteArray reply;
    QCOMPARE(bob.callFriend(FriendList, &reply), 0);
}

void TestServerAbuse::sessionEndedByOneProcessEndsOnOthers()
{
    Fixture f(2);
    f.addAccount(QStringLiteral("10001"), QStringLiteral("alice1"));
    ServerTestClient mine = f.client(QStringLiteral("10.0.0.1"), 0);
    ServerTestClient stolen = f.client(QStringLiteral("10.6.6.6"), 1);
    QVERIFY(mine.login(QStringLiteral("10001"), QStringLiteral("alice1")));
    QVERIFY(stolen.login(QStringLiteral("10001"), QStringLiteral("alice1")));
    QByteArray reply;
    QCOMPARE(stolen.callFriend(FriendList, &reply), 0);
    // The owner changes the password on process 0.
    QCOMPARE(
        mine.callAction(QByteArray("\x09\x00", 2) + QByteArray("alice1\0newpw9\0", 14), &reply), 0);
    QCOMPARE(reply, QByteArrayLiteral("\x01\x01"));
    // Process 1 had the other session cached; within a few seconds it is gone there too.
    f.now += 6000;
    QCOMPARE(stolen.raw(FriendPath, stolen.envelope(FriendList)), UnknownSession);
}

void TestServerAbuse::userAddRefusesNonCanonicalIDs_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("plain") << "10002" << 0;
    QTest::newRow("one digit") << "7" << 0;
    QTest::newRow("leading zero") << "010002" << 1;
    QTest::newRow("zero") << "0" << 1;
    QTest::newRow("zeros") << "00" << 1;
    QTest::newRow("sign") << "+10002" << 1;
    QTest::newRow("space") << " 10002" << 1;
}

void TestServerAbuse::userAddRefusesNonCanonicalIDs()
{
    QFETCH(QString, id);
    QFETCH(int, exitCode);
    ServerProcess server;
    QByteArray output;
    QCOMPARE(server.runCommand({ QStringLiteral("user"), QStringLiteral("add"), id },
                 QByteArrayLiteral("secret7\n"), &output),
        exitCode);
    if (exitCode != 0) {
        QVERIFY2(output.contains("ID"), output.constData());
        // And nothing was made under a look-alike.
        QCOMPARE(server.runCommand({ QStringLiteral("user"), QStringLiteral("passwd"), id },
                     QByteArrayLiteral("secret8\n")),
            1);
    }
}

void TestServerAbuse::identicalLogLinesAreCounted()
{
    QList<QByteArray> lines;
    qint64 now = 1700000000000;
    ServerLog::setSinkForTesting([&](const QByteArray& line) { lines.append(line); });
    ServerLog::setClockForTesting([&] { return now; });
    ServerLog::setLimits(ServerLog::Limits());
    ServerLog::setQuiet(false);
    for (int i = 0; i < 1000; ++i) {
        ServerLog::error(QStringLiteral("request refused: malformed envelope"));
        now += 5;
    }
    ServerLog::error(QStringLiteral("another thing"));
    QCOMPARE(lines.size(), 2);
    // After the window the line comes again, with the count of the ones left out.
    now += 10 * 1000;
    ServerLog::flushRepeats();
    ServerLog::setQuiet(true);
    QCOMPARE(lines.size(), 3);
    QVERIFY2(
        lines.last().contains("malformed envelope (repeated 999 times)"), lines.last().constData());
}

void TestServerAbuse::floodOfDistinctLogLinesIsBounded()
{
    QList<QByteArray> lines;
    qint64 now = 1700000000000;
    ServerLog::setSinkForTesting([&](const QByteArray& line) { lines.append(line); });
    ServerLog::setClockForTesting([&] { return now; });
    ServerLog::Limits limits;
    ServerLog::setLimits(limits);
    ServerLog::setQuiet(false);
    // Garbage that differs in every request, 1000 lines a second for 10 s.
    for (int i = 0; i < 10000; ++i) {
        ServerLog::error(QStringLiteral("request refused (session %1)").arg(i));
        now += 1;
    }
    const int written = lines.size();
    // The burst, the sustained rate, and a note of what was left out per window.
    QVERIFY2(written <= limits.burstLines + 10 * limits.linesPerSecond + 2,
        qPrintable(QString::number(written)));
    // When the flood ends, a line says how many were left out.
    now += 5000;
    ServerLog::error(QStringLiteral("quiet again"));
    ServerLog::setQuiet(true);
    QVERIFY(lines.at(lines.size() - 2).contains("lines left out"));
    QVERIFY(lines.last().contains("quiet again"));
}

QTEST_GUILESS_MAIN(TestServerAbuse)
#include "tst_serverabuse.moc"
