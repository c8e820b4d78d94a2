// The chat session against the real server, with no display: log-in, polling, fetching and
// storing; sends with their states; a friend request from someone new; the exit's offline
// request to a server that no longer answers; held polls that deliver without the schedule,
// and the schedule alone behind a proxy that takes the hold requests out.
#include "config/appconfig.h"
#include "net/serverconnection.h"
#include "serverprocess.h"
#include "storage/usersession.h"
#include "ui/chatlogic/messagerenderer.h"
#include "ui/chatsession/chatsession.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <csignal>
#include <memory>

namespace {

const QString Alice = QStringLiteral("10001");
const QString Bob = QStringLiteral("10002");
const QString Dave = QStringLiteral("10004");
const QString DavePassword = QStringLiteral("dave4");
constexpr int WaitMs = 15000;
constexpr int TickMs = 20;
// So slow that nothing the schedule asks for comes within a test: what arrives came with a
// held poll.
constexpr int SilentTickMs = 600000;
// Held polls deliver as soon as the server has the message: well below this.
constexpr int LiveMs = 3000;

// Between the client and the real server: forwards everything, except that the requests lose
// their "Prefer" header, so the server never holds a reply, as a server that knows nothing of
// held polls. Counts the requests that asked to be held.
class PreferStripper : public QObject {
public:
    explicit PreferStripper(quint16 upstreamPort)
        : m_upstreamPort(upstreamPort)
    {
        QObject::connect(&m_listener, &QTcpServer::newConnection, this, [this] { accept(); });
        m_listener.listen(QHostAddress::LocalHost);
    }

    quint16 port() const { return m_listener.serverPort(); }
    int strippedCount() const { return m_stripped; }

private:
    struct Pair {
        QTcpSocket* client = nullptr;
        QTcpSocket* upstream = nullptr;
        QByteArray pending; // request bytes not forwarded yet
        qint64 bodyLeft = 0;
    };

    void accept()
    {
        while (QTcpSocket* client = m_listener.nextPendingConnection()) {
            auto* pair = new Pair;
            pair->client = client;
            pair->upstream = new QTcpSocket(client);
            pair->upstream->connectToHost(QHostAddress::LocalHost, m_upstreamPort);
            QObject::connect(client, &QTcpSocket::readyRead, this, [this, pair] {
                pair->pending += pair->client->readAll();
                forward(*pair);
            });
            QObject::connect(
                pair->upstream, &QTcpSocket::connected, this, [this, pair] { forward(*pair); });
            QObject::connect(pair->upstream, &QTcpSocket::readyRead, this,
                [pair] { pair->client->write(pair->upstream->readAll()); });
            QObject::connect(
                pair->upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
            QObject::connect(client, &QTcpSocket::disconnected, this, [pair] {
                pair->upstream->disconnectFromHost();
                pair->client->deleteLater();
                delete pair;
            });
        }
    }

    void forward(Pair& pair)
    {
        if (pair.upstream->state() != QAbstractSocket::ConnectedState)
            return;
        for (;;) {
            if (pair.bodyLeft > 0) {
                const QByteArray body =
                    pair.pending.left(int(qMin<qint64>(pair.bodyLeft, pair.pending.size())));
                pair.pending.remove(0, body.size());
                pair.bodyLeft -= body.size();
                pair.upstream->write(body);
                if (pair.bodyLeft > 0)
                    return;
            }
            const int end = pair.pending.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QList<QByteArray> lines = pair.pending.left(end).split('\n');
            pair.pending.remove(0, end + 4);
            QByteArray head;
            for (const QByteArray& line : lines) {
                const QByteArray name = line.left(line.indexOf(':')).trimmed().toLower();
                if (name == "prefer") {
                    ++m_stripped;
                    continue;
                }
                if (name == "content-length")
                    pair.bodyLeft = line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
                head += line.endsWith('\r') ? QByteArray(line + '\n') : QByteArray(line + "\r\n");
            }
            pair.upstream->write(head + "\r\n");
        }
    }

    QTcpServer m_listener;
    quint16 m_upstreamPort;
    int m_stripped = 0;
};

// One user's services, logged in, and the session over them.
struct User {
    User(const ServerProcess& server, AppConfig* config)
        : User(server.port(), config)
    {
    }
    // Through another port of the loopback (a proxy).
    User(quint16 port, AppConfig* config)
        : account(&connection)
        , conversation(&connection)
        , session({ config, &account, &conversation })
    {
        connection.setRootServer(QStringLiteral("127.0.0.1"), port);
    }

    bool logIn(const QString& id, const QString& password)
    {
        QSignalSpy finished(&account, &Account::verifyFinished);
        if (!account.verify(id, password) && finished.isEmpty())
            return false;
        if (!QTest::qWaitFor([&] { return !finished.isEmpty(); }, WaitMs))
            return false;
        return finished.at(0).at(0).value<Account::VerifyError>() == Account::Ok;
    }

    // Logged in, the history of the data directory loaded, online, ticking fast.
    bool start(AppConfig* config, const QString& id, const QString& password, int tickMs = TickMs)
    {
        if (!logIn(id, password) || !session.load(config->userDir(id)))
            return false;
        session.setTickInterval(tickMs);
        session.start();
        QSignalSpy answered(&session, &ChatSession::ownStateAnswered);
        return session.requestState(Account::Online)
            && QTest::qWaitFor([&] { return account.state() == Account::Online; }, WaitMs);
    }

    ServerConnection connection;
    Account account;
    Conversation conversation;
    ChatSession session;
};

QList<MessageRecord> historyOnDisk(const QString& userDir, const QString& peer)
{
    UserSession store;
    if (!store.loadSessions(userDir))
        return {};
    return store.getSession(peer).messages.allRecords();
}

} // namespace

class TestChatSession : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void pollFetchAndStore();
    void sendStates_data();
    void sendStates();
    void friendRequestFromSomeoneNew();
    void exitWithSilentServer();
    void heldMessageArrives();
    void heldFriendRequestArrives();
    void scheduleWithoutHolds();

private:
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<AppConfig> config;
};

void TestChatSession::init()
{
    // A fresh server and fresh data directories for each case: histories do not leak.
    server = std::make_unique<ServerProcess>();
    QVERIFY(server->seedDemo());
    QVERIFY(server->addUser(Dave, DavePassword));
    QVERIFY(server->start());
    config = std::make_unique<AppConfig>();
    for (const QString& id : { Alice, Bob, Dave })
        QDir(config->userDir(id)).removeRecursively();
}

void TestChatSession::cleanup()
{
    config.reset();
    server.reset();
}

void TestChatSession::pollFetchAndStore()
{
    User alice(*server, config.get());
    User bob(*server, config.get());
    QVERIFY(alice.start(config.get(), Alice, QStringLiteral("alice1")));
    QVERIFY(bob.start(config.get(), Bob, QStringLiteral("bob2")));
    // The friend list and the record log-in come with the start-up tasks.
    QTRY_VERIFY_WITH_TIMEOUT(
        bob.session.isFriend(Alice) && bob.session.friends().size() == 2, WaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(bob.session.peerKeysLoaded(), WaitMs);

    QSignalSpy waiting(&alice.session, &ChatSession::messagesWaiting);
    QSignalSpy arrived(&alice.session, &ChatSession::messagesArrived);
    // The view fetches what the poll reports.
    connect(
        &alice.session, &ChatSession::messagesWaiting, this, [&alice](const QStringList& peers) {
            for (const QString& peer : peers)
                alice.session.receiveFrom(peer);
        });
    for (const char* text : { "first", "second" }) {
        MessageRecord sent;
        QCOMPARE(bob.session.sendMessage(Alice, text, &sent), ChatSession::SendResult::Sent);
    }

    QTRY_VERIFY_WITH_TIMEOUT(!arrived.isEmpty(), WaitMs);
    QVERIFY(!waiting.isEmpty());
    QVERIFY(waiting.first().first().toStringList().contains(Bob));
    // Both may come with one fetch or two; each record only once.
    QList<MessageRecord> received;
    QStringList senders;
    const auto collect = [&] {
        received.clear();
        senders.clear();
        for (const QList<QVariant>& signal : qAsConst(arrived)) {
            senders << signal.at(0).toString();
            received += signal.at(1).value<QList<MessageRecord>>();
        }
        return received.size();
    };
    QTRY_COMPARE_WITH_TIMEOUT(collect(), 2, WaitMs);
    senders.removeDuplicates();
    QCOMPARE(senders, QStringList { Bob });
    QCOMPARE(received.at(0).content, QByteArray("first"));
    QCOMPARE(received.at(1).content, QByteArray("second"));
    QCOMPARE(received.at(0).sender, Bob);
    QCOMPARE(sendStateOf(received.at(0)), SendState::Delivered);
    // Stored in the session and already on disk: the server has forgotten them.
    QCOMPARE(alice.session.sessions().getSession(Bob).messages.allRecords().size(), 2);
    const QList<MessageRecord> onDisk = historyOnDisk(alice.session.userDir(), Bob);
    QCOMPARE(onDisk.size(), 2);
    QCOMPARE(onDisk.at(1).content, QByteArray("second"));
    // Nobody was reading Bob's conversation: both are unread, in this run and the next.
    QCOMPARE(alice.session.unread().count(Bob), 2);
    {
        ChatSession again({ config.get(), nullptr, nullptr });
        QVERIFY(again.load(alice.session.userDir()));
        QCOMPARE(again.unread().count(Bob), 2);
    }
    // Nothing else is waiting: a later poll fetches nothing twice.
    QTest::qWait(20 * TickMs);
    QCOMPARE(alice.session.sessions().getSession(Bob).messages.allRecords().size(), 2);
}

void TestChatSession::sendStates_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<bool>("online");
    QTest::addColumn<bool>("serverGone");
    QTest::addColumn<ChatSession::SendResult>("result");
    // The record's states as the view hears of them after the one it was stored with.
    QTest::addColumn<QList<int>>("states");

    const int sending = int(SendState::Sending);
    const int delivered = int(SendState::Delivered);
    const int failed = int(SendState::Failed);
    QTest::newRow("to a friend") << Bob << true << false << ChatSession::SendResult::Sent
                                 << QList<int> { sending, delivered };
    QTest::newRow("a note to oneself")
        << Alice << true << false << ChatSession::SendResult::Sent << QList<int> { delivered };
    QTest::newRow("to someone not a friend")
        << Dave << true << false << ChatSession::SendResult::NotFriend << QList<int>();
    QTest::newRow("while offline")
        << Bob << false << false << ChatSession::SendResult::Offline << QList<int>();
    QTest::newRow("the server goes away")
        << Bob << true << true << ChatSession::SendResult::Sent << QList<int> { sending, failed };
}

void TestChatSession::sendStates()
{
    QFETCH(QString, peer);
    QFETCH(bool, online);
    QFETCH(bool, serverGone);
    QFETCH(QList<int>, states);

    User alice(*server, config.get());
    QVERIFY(alice.start(config.get(), Alice, QStringLiteral("alice1")));
    QTRY_VERIFY_WITH_TIMEOUT(alice.session.isFriend(Bob), WaitMs);
    if (!online) {
        QVERIFY(alice.session.requestState(Account::Offline));
        QTRY_COMPARE_WITH_TIMEOUT(alice.account.state(), Account::Offline, WaitMs);
    }
    // The record log-in is made before the server goes.
    QTRY_VERIFY_WITH_TIMEOUT(alice.session.peerKeysLoaded(), WaitMs);
    if (serverGone)
        QVERIFY(server->stop());

    QSignalSpy changed(&alice.session, &ChatSession::sendStateChanged);
    MessageRecord stored;
    QTEST(alice.session.sendMessage(peer, "hello", &stored), "result");
    QList<int> seen;
    if (!states.isEmpty()) {
        seen << stored.type;
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), states.size() - 1, WaitMs);
        for (const QList<QVariant>& signal : qAsConst(changed)) {
            QCOMPARE(signal.at(0).toString(), peer);
            const MessageRecord record = signal.at(1).value<MessageRecord>();
            QCOMPARE(record.ID, stored.ID);
            seen << record.type;
        }
    }
    QCOMPARE(seen, states);
    QCOMPARE(alice.session.pendingSendCount(), 0);
    const QList<MessageRecord> history =
        alice.session.sessions().getSession(peer).messages.allRecords();
    QCOMPARE(history.size(), states.isEmpty() ? 0 : 1);
    if (!states.isEmpty())
        QCOMPARE(history.first().type, states.last());
}

void TestChatSession::friendRequestFromSomeoneNew()
{
    User alice(*server, config.get());
    User dave(*server, config.get());
    QVERIFY(alice.start(config.get(), Alice, QStringLiteral("alice1")));
    QVERIFY(dave.logIn(Dave, DavePassword));
    QSignalSpy requested(&alice.session, &ChatSession::friendRequested);
    QSignalSpy finished(&alice.session, &ChatSession::friendRequestFinished);
    QVERIFY(dave.session.addFriend(Alice));

    // Reported with every friend-list answer until answered, told once.
    QTRY_COMPARE_WITH_TIMEOUT(requested.size(), 1, WaitMs);
    QCOMPARE(requested.first().first().toString(), Dave);
    QVERIFY(alice.session.isFriendRequestPending(Dave));
    QVERIFY(!alice.session.isFriend(Dave));
    alice.session.tasks().enqueue(MainTask::QueryFriendList);
    alice.session.tasks().enqueue(MainTask::QueryFriendList);
    QTest::qWait(30 * TickMs);
    QCOMPARE(requested.size(), 1);

    QVERIFY(alice.session.answerFriendRequest(Dave, true));
    QCOMPARE(alice.session.pendingFriendRequestCount(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, WaitMs);
    QCOMPARE(finished.first().at(0).value<ChatSession::FriendRequestKind>(),
        ChatSession::FriendRequestKind::Answer);
    QCOMPARE(finished.first().at(1).toString(), Dave);
    QVERIFY(finished.first().at(2).toBool());
    QCOMPARE(alice.session.pendingFriendRequestCount(), 0);
    alice.session.tasks().enqueue(MainTask::QueryFriendList);
    QTRY_VERIFY_WITH_TIMEOUT(alice.session.isFriend(Dave), WaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!alice.session.isFriendRequestPending(Dave), WaitMs);
    QCOMPARE(requested.size(), 1);
}

void TestChatSession::exitWithSilentServer()
{
    User alice(*server, config.get());
    QVERIFY(alice.start(config.get(), Alice, QStringLiteral("alice1")));
    QTRY_VERIFY_WITH_TIMEOUT(alice.session.isFriend(Bob) && alice.session.peerKeysLoaded(), WaitMs);

    // The server still holds the connection but answers nothing.
    QVERIFY(::kill(pid_t(server->processId()), SIGSTOP) == 0);
    MessageRecord stored;
    QCOMPARE(alice.session.sendMessage(Bob, "unanswered", &stored), ChatSession::SendResult::Sent);
    QCOMPARE(alice.session.pendingSendCount(), 1);

    alice.session.beginExit();
    QVERIFY(!alice.session.maySend());
    QVERIFY(!alice.session.isTicking());
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!alice.session.goOffline(300));
    const qint64 waited = clock.elapsed();
    QVERIFY2(waited >= 250 && waited < 3000, qPrintable(QString::number(waited)));
    // Nothing goes out any more.
    QCOMPARE(alice.session.sendMessage(Bob, "too late", nullptr), ChatSession::SendResult::Refused);
    QVERIFY(!alice.session.addFriend(Dave));

    alice.session.failPendingSends();
    QCOMPARE(alice.session.pendingSendCount(), 0);
    QVERIFY(alice.session.savePeerKeys());
    QVERIFY(alice.session.saveHistory());
    const QList<MessageRecord> onDisk = historyOnDisk(alice.session.userDir(), Bob);
    QCOMPARE(onDisk.size(), 1);
    QCOMPARE(onDisk.first().content, QByteArray("unanswered"));
    QCOMPARE(sendStateOf(onDisk.first()), SendState::Failed);
    QVERIFY(::kill(pid_t(server->processId()), SIGCONT) == 0);
}

void TestChatSession::heldMessageArrives()
{
    User alice(*server, config.get());
    User bob(*server, config.get());
    QVERIFY(alice.start(config.get(), Alice, QStringLiteral("alice1"), SilentTickMs));
    QVERIFY(bob.start(config.get(), Bob, QStringLiteral("bob2"), SilentTickMs));
    // The friend lists and the record log-ins come without a single tick.
    QTRY_VERIFY_WITH_TIMEOUT(
        alice.session.messagesHeld() && alice.session.friendListHeld(), WaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(bob.session.isFriend(Alice) && bob.session.peerKeysLoaded(), WaitMs);
    QCOMPARE(alice.session.tasks().tickCount(), 0);
    QVERIFY(alice.session.tasks().isPeriodicDropped(MainTask::PollMessages));
    QVERIFY(alice.session.tasks().isPeriodicDropped(MainTask::QueryFriendList));

    // The view fetches what the poll reports, at once.
    int notesDue = 0;
    connect(&alice.session, &ChatSession::taskDue, this,
        [&notesDue](MainTask task) { notesDue += task == MainTask::ProcessNotes ? 1 : 0; });
    connect(
        &alice.session, &ChatSession::messagesWaiting, this, [&alice](const QStringList& peers) {
            for (const QString& peer : peers)
                alice.session.receiveFrom(peer);
        });
    QSignalSpy arrived(&alice.session, &ChatSession::messagesArrived);
    // Twice: the second one goes out on the poll that left when the first was handled.
    for (const char* text : { "held one", "held two" }) {
        const int before = arrived.size();
        MessageRecord sent;
        QCOMPARE(bob.session.sendMessage(Alice, text, &sent), ChatSession::SendResult::Sent);
        QTRY_VERIFY_WITH_TIMEOUT(arrived.size() > before, LiveMs);
        QCOMPARE(arrived.last().at(0).toString(), Bob);
        QCOMPARE(
            arrived.last().at(1).value<QList<MessageRecord>>().last().content, QByteArray(text));
    }
    QCOMPARE(alice.session.tasks().tickCount(), 0);
    // The notes were due at once too, not at the next even tick.
    QVERIFY(notesDue >= 2);
}

void TestChatSession::heldFriendRequestArrives()
{
    User alice(*server, config.get());
    User dave(*server, config.get());
    QVERIFY(alice.start(config.get(), Alice, QStringLiteral("alice1"), SilentTickMs));
    QVERIFY(dave.logIn(Dave, DavePassword));
    QTRY_VERIFY_WITH_TIMEOUT(alice.session.friendListHeld(), WaitMs);
    // Settled on the held list (the first answers come at once).
    QTest::qWait(500);
    QSignalSpy requested(&alice.session, &ChatSession::friendRequested);
    QVERIFY(dave.session.addFriend(Alice));
    QTRY_COMPARE_WITH_TIMEOUT(requested.size(), 1, LiveMs);
    QCOMPARE(requested.first().first().toString(), Dave);

    // Accepted: the new friend shows on the next held answer, still without a tick.
    QVERIFY(alice.session.answerFriendRequest(Dave, true));
    QTRY_VERIFY_WITH_TIMEOUT(alice.session.isFriend(Dave), LiveMs);
    QCOMPARE(alice.session.tasks().tickCount(), 0);
}

void TestChatSession::scheduleWithoutHolds()
{
    // The real server behind a proxy that takes the hold requests out: the clients are told
    // the proxy's address by the root query.
    QVERIFY(server->stop());
    PreferStripper proxy(server->port());
    QVERIFY(proxy.port() != 0);
    QVERIFY(server->start(
        { QStringLiteral("--public-name"), QStringLiteral("127.0.0.1:%1").arg(proxy.port()) }));

    User alice(proxy.port(), config.get());
    User bob(proxy.port(), config.get());
    QVERIFY(alice.start(config.get(), Alice, QStringLiteral("alice1")));
    QVERIFY(bob.start(config.get(), Bob, QStringLiteral("bob2")));
    QTRY_VERIFY_WITH_TIMEOUT(bob.session.isFriend(Alice) && bob.session.peerKeysLoaded(), WaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(alice.session.peerKeysLoaded(), WaitMs);
    // Both loops asked, were answered without the grant and went quiet.
    QTRY_VERIFY_WITH_TIMEOUT(proxy.strippedCount() >= 4, WaitMs);
    QVERIFY(!alice.session.messagesHeld());
    QVERIFY(!alice.session.friendListHeld());
    const int asked = proxy.strippedCount();

    // The schedule does it all, as before: the message comes with the 10-tick poll.
    QVERIFY(!alice.session.tasks().isPeriodicDropped(MainTask::PollMessages));
    QVERIFY(!alice.session.tasks().isPeriodicDropped(MainTask::QueryFriendList));
    connect(
        &alice.session, &ChatSession::messagesWaiting, this, [&alice](const QStringList& peers) {
            for (const QString& peer : peers)
                alice.session.receiveFrom(peer);
        });
    QSignalSpy arrived(&alice.session, &ChatSession::messagesArrived);
    const int ticksBefore = alice.session.tasks().tickCount();
    MessageRecord sent;
    QCOMPARE(bob.session.sendMessage(Alice, "scheduled", &sent), ChatSession::SendResult::Sent);
    QTRY_VERIFY_WITH_TIMEOUT(!arrived.isEmpty(), WaitMs);
    QVERIFY(alice.session.tasks().tickCount() > ticksBefore);
    QCOMPARE(arrived.first().at(1).value<QList<MessageRecord>>().first().content,
        QByteArray("scheduled"));
    // Many ticks later, nobody asked to be held again.
    const int ticks = alice.session.tasks().tickCount();
    QTRY_VERIFY_WITH_TIMEOUT(alice.session.tasks().tickCount() >= ticks + 40, WaitMs);
    QCOMPARE(proxy.strippedCount(), asked);
}

QTEST_GUILESS_MAIN(TestChatSession)
#include "tst_chatsession.moc"
