#include "conversation/conversation.h"
#include "conversation/recordtransfer.h"
#include "crypto/encryptor.h"
#include "protocol/protocol.h"
#include "recordsteps.h"
#include "serverprocess.h"
#include "servertestclient.h"
#include "testdata.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <vector>

// Several server processes on one database serve the same users: whatever one process
// accepted, hands out or knows about a session, the others see. That takes a shared database
// (PostgreSQL, under PARLOX_TEST_DB): an SQLite file belongs to one process, which settles
// at its start whatever an earlier run left unsettled in it.

namespace {

const QByteArray RecordList = RecordSteps::ListPath;
const QByteArray RecordAction = RecordSteps::ActionPath;
const int Chunk = Conversation::MaxChunkSize;

// A user of the service whose requests go to whichever server port it is pointed at, through
// Qt's HTTP client as the desktop client's do. A request that fails in transport (the process
// behind a kept-alive connection is gone) is sent once more on a new connection, as a client
// retries.
class User {
public:
    User(QString id, QString password)
        : id(std::move(id))
        , password(std::move(password))
        , channel(
              [this](const QByteArray& path, const QByteArray& body) { return post(path, body); })
    {
    }

    quint16 port = 0;
    QString id;
    QString password;
    ServerTestClient channel;
    QNetworkAccessManager manager;

    QNetworkRequest request(const QByteArray& path) const
    {
        QNetworkRequest request(
            QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QString::fromLatin1(path))));
        request.setHeader(
            QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
        return request;
    }

    QByteArray post(const QByteArray& path, const QByteArray& body)
    {
        for (int attempt = 0; attempt < 2; ++attempt) {
            QNetworkReply* reply = manager.post(request(path), body);
            QEventLoop loop;
            QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            QTimer::singleShot(15000, &loop, &QEventLoop::quit);
            loop.exec();
            const bool failed = reply->error() != QNetworkReply::NoError;
            const QByteArray data = reply->readAll();
            reply->deleteLater();
            if (!failed)
                return data;
            manager.clearConnectionCache();
        }
        return QByteArray();
    }

    bool logIn(quint16 accountPort) // the account session, through one process
    {
        port = accountPort;
        return channel.login(id, password);
    }

    bool logInRecord(quint16 recordPort) // the record session, through another
    {
        port = recordPort;
        return RecordSteps::logIn(channel);
    }

    int call(const QByteArray& payload, QByteArray* reply)
    {
        return RecordSteps::actionCall(channel)(payload, reply);
    }

    // Sends one message chunk by chunk; with `ports`, chunk i goes to ports[i % n].
    bool send(const QString& peer, const QByteArray& message, const QList<quint16>& ports = {})
    {
        return RecordSteps::send(RecordSteps::actionCall(channel), peer, message, [&](int i) {
            if (!ports.isEmpty())
                port = ports.at(i % ports.size());
        });
    }

    // Sends one message the way the desktop client's reply handler does: each chunk is posted
    // from inside the previous chunk's finished signal, while that connection still counts
    // as busy, so the chunk leaves on whichever other connection the manager has open.
    bool sendChained(const QString& peer, const QByteArray& message)
    {
        TransferEntry entry;
        entry.peerID = peer;
        entry.content = message;
        entry.handle = QByteArray(16, '\0');
        QEventLoop loop;
        bool sent = false;
        std::function<void()> next = [&] {
            const QByteArray body = QByteArray(Protocol::ClientMagic, Protocol::MagicSize)
                + channel.envelope(RecordTransfer::chunkRequest(entry));
            QNetworkReply* reply = manager.post(request(RecordAction), body);
            QObject::connect(reply, &QNetworkReply::finished, &loop, [&, reply] {
                reply->deleteLater();
                const QByteArray data = reply->readAll();
                QByteArray payload;
                if (reply->error() != QNetworkReply::NoError || data.size() <= Protocol::MagicSize
                    || channel.open(data.mid(Protocol::MagicSize), &payload) != 0
                    || payload.size() < 18 || payload.at(0) != 1) {
                    loop.quit();
                    return;
                }
                if (entry.offset == 0)
                    entry.handle = payload.mid(2, 16);
                if (entry.offset + Chunk >= entry.content.size()) {
                    sent = true;
                    loop.quit();
                    return;
                }
                entry.offset += Chunk;
                next();
            });
        };
        next();
        QTimer::singleShot(120000, &loop, &QEventLoop::quit);
        loop.exec();
        return sent;
    }

    QList<QByteArray> fetch(const QString& peer, bool* ok)
    {
        QList<QByteArray> contents;
        for (const Conversation::MessageEntry& m :
            RecordSteps::fetch(RecordSteps::actionCall(channel), peer, ok))
            contents.append(m.content);
        return contents;
    }
};

// Asks for the list of waiting senders every interval on the user's own network manager and
// does not wait for the answers, as the desktop client's timer does: while a poll is in
// flight, the user's next request takes another connection, which on a shared port may
// reach another process.
class Poller {
public:
    Poller(User& user, int intervalMs)
        : m_user(user)
    {
        m_timer.setInterval(intervalMs);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start();
    }
    ~Poller()
    {
        m_timer.stop();
        // Answers still in flight are left to the manager, which outlives this.
    }

    int answered = 0;

private:
    void poll()
    {
        const QByteArray body = QByteArray(Protocol::ClientMagic, Protocol::MagicSize)
            + m_user.channel.envelope("\x01\x07");
        QNetworkReply* reply = m_user.manager.post(m_user.request(RecordList), body);
        const std::weak_ptr<int> alive = m_alive;
        QObject::connect(reply, &QNetworkReply::finished, reply, [this, alive, reply] {
            if (!alive.expired() && reply->error() == QNetworkReply::NoError)
                ++answered;
            reply->deleteLater();
        });
    }

    User& m_user;
    QTimer m_timer;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

} // namespace

class TestServerMultiProcess : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        if (ServerProcess::postgresTestDatabase().isEmpty())
            QSKIP("several processes need a shared database: set PARLOX_TEST_DB");
    }
    void logInThroughOneSendThroughTheOther();
    void uploadContinuesOnAnyProcess();
    void largeMessagesWhilePollingOnASharedPort_data();
    void largeMessagesWhilePollingOnASharedPort();
    void replayToAnotherProcessIsRefused();
    void sharedPortSurvivesAKilledProcess();
    void rootQueryNamesAnotherProcess();
};

void TestServerMultiProcess::logInThroughOneSendThroughTheOther()
{
    ServerProcess one;
    QVERIFY(one.seedDemo());
    ServerProcess two(one.databasePath());
    QVERIFY(one.start());
    QVERIFY(two.start());
    const quint16 a = one.port(), b = two.port();

    User alice(QStringLiteral("10001"), QStringLiteral("alice1"));
    User bob(QStringLiteral("10002"), QStringLiteral("bob2"));
    QVERIFY(alice.logIn(a));
    QVERIFY(alice.logInRecord(b)); // the session made by one process, used by the other
    QVERIFY(bob.logIn(b));
    QVERIFY(bob.logInRecord(a));

    const QList<QByteArray> sent = { QByteArrayLiteral("hello through two"),
        seededBytes(3 * Chunk + 17, 1), seededBytes(5, 2) };
    alice.port = b;
    for (const QByteArray& message : sent)
        QVERIFY(alice.send(bob.id, message));

    // Received through the process that did not take them, exactly once, byte for byte.
    bob.port = a;
    bool ok = false;
    QCOMPARE(bob.fetch(alice.id, &ok), sent);
    QVERIFY(ok);
    bob.port = b;
    QVERIFY(bob.fetch(alice.id, &ok).isEmpty());
    QVERIFY(ok);

    // And the other way, received through either.
    bob.port = a;
    QVERIFY(bob.send(alice.id, "first"));
    bob.port = b;
    QVERIFY(bob.send(alice.id, "second"));
    alice.port = a;
    QCOMPARE(alice.fetch(bob.id, &ok), (QList<QByteArray> { "first", "second" }));
    alice.port = b;
    QVERIFY(alice.fetch(bob.id, &ok).isEmpty());
}

void TestServerMultiProcess::uploadContinuesOnAnyProcess()
{
    // Three processes, each on a port of its own: every chunk of an upload goes to the next
    // one, on a connection of its own, so that no process sees two chunks in a row.
    ServerProcess one;
    QVERIFY(one.seedDemo());
    ServerProcess two(one.databasePath());
    ServerProcess three(one.databasePath());
    QVERIFY(one.start());
    QVERIFY(two.start());
    QVERIFY(three.start());
    const QList<quint16> ports = { one.port(), two.port(), three.port() };

    User alice(QStringLiteral("10001"), QStringLiteral("alice1"));
    User bob(QStringLiteral("10002"), QStringLiteral("bob2"));
    QVERIFY(alice.logIn(ports.at(0)));
    QVERIFY(alice.logInRecord(ports.at(1)));
    QVERIFY(bob.logIn(ports.at(2)));
    QVERIFY(bob.logInRecord(ports.at(2)));

    // Two uploads at once from one sender, their chunks interleaved over the processes; the
    // last chunk of each reaches a process that saw none of its earlier ones.
    const QByteArray first = seededBytes(7 * Chunk + 1, 31);
    const QByteArray second = seededBytes(4 * Chunk, 32);
    TransferEntry a, b;
    for (TransferEntry* entry : { &a, &b }) {
        entry->peerID = bob.id;
        entry->handle = QByteArray(16, '\0');
    }
    a.content = first;
    b.content = second;
    bool aDone = false, bDone = false;
    for (int i = 0; !aDone || !bDone; ++i) {
        for (auto [entry, done] :
            { std::pair<TransferEntry*, bool*>(&a, &aDone), { &b, &bDone } }) {
            if (*done)
                continue;
            alice.port = ports.at((i + (entry == &b ? 2 : 0)) % ports.size());
            alice.manager.clearConnectionCache();
            QByteArray reply;
            QCOMPARE(alice.call(RecordTransfer::chunkRequest(*entry), &reply), 1);
            if (entry->offset == 0)
                entry->handle = reply.mid(2, 16);
            QCOMPARE(reply.mid(2, 16), entry->handle);
            if (entry->offset + Chunk >= entry->content.size())
                *done = true;
            else
                entry->offset += Chunk;
        }
    }

    bool ok = false;
    QCOMPARE(bob.fetch(alice.id, &ok), (QList<QByteArray> { second, first }));
    QVERIFY(ok);
}

void TestServerMultiProcess::largeMessagesWhilePollingOnASharedPort_data()
{
    QTest::addColumn<int>("processes");
    QTest::newRow("2 processes") << 2;
    QTest::newRow("4 processes") << 4;
}

void TestServerMultiProcess::largeMessagesWhilePollingOnASharedPort()
{
    QFETCH(int, processes);
    std::vector<std::unique_ptr<ServerProcess>> servers;
    servers.push_back(std::make_unique<ServerProcess>());
    QVERIFY(servers.front()->seedDemo());
    QVERIFY(servers.front()->start({ QStringLiteral("--reuse-port") }));
    const quint16 port = servers.front()->port();
    while (int(servers.size()) < processes) {
        servers.push_back(std::make_unique<ServerProcess>(servers.front()->databasePath()));
        servers.back()->setPort(port);
        QVERIFY(servers.back()->start({ QStringLiteral("--reuse-port") }));
    }

    User alice(QStringLiteral("10001"), QStringLiteral("alice1"));
    User bob(QStringLiteral("10002"), QStringLiteral("bob2"));
    QVERIFY(alice.logIn(port));
    QVERIFY(alice.logInRecord(port));
    QVERIFY(bob.logIn(port));
    QVERIFY(bob.logInRecord(port));

    // The sender's own polls, every 100 ms, on the manager its chunks go through.
    Poller poller(alice, 100);
    QRandomGenerator sizes { quint32(processes) };
    for (int i = 0; i < 20; ++i) {
        const QByteArray message =
            seededBytes(int(sizes.bounded(5 << 20, (20 << 20) + 1)), quint32(100 * processes + i));
        QVERIFY2(
            alice.sendChained(bob.id, message), qPrintable(QStringLiteral("message %1").arg(i)));
        bool ok = false;
        const QList<QByteArray> received = bob.fetch(alice.id, &ok);
        QVERIFY(ok);
        QCOMPARE(received.size(), 1);
        QVERIFY2(received.front() == message, qPrintable(QStringLiteral("message %1").arg(i)));
    }
    QVERIFY(poller.answered > 0);
}

void TestServerMultiProcess::replayToAnotherProcessIsRefused()
{
    ServerProcess one;
    QVERIFY(one.seedDemo());
    ServerProcess two(one.databasePath());
    QVERIFY(one.start());
    QVERIFY(two.start());

    User alice(QStringLiteral("10001"), QStringLiteral("alice1"));
    QVERIFY(alice.logIn(one.port()));
    // A state change, captured on its way to one process and sent again to the other.
    const QByteArray request = alice.channel.envelope(QByteArrayLiteral("\x08\x04"));
    alice.port = one.port();
    const QByteArray first = alice.channel.raw("/Account/acc/action.php", request);
    QByteArray payload;
    QCOMPARE(alice.channel.open(first, &payload), 0);
    QCOMPARE(payload, QByteArrayLiteral("\x01\x04"));
    alice.port = two.port();
    const QByteArray again = alice.channel.raw("/Account/acc/action.php", request);
    QCOMPARE(again.size(), 1); // a plain refusal, not a reply under the session key
}

void TestServerMultiProcess::sharedPortSurvivesAKilledProcess()
{
    ServerProcess one;
    QVERIFY(one.seedDemo());
    ServerProcess two(one.databasePath());
    QVERIFY(one.start({ QStringLiteral("--reuse-port") }));
    two.setPort(one.port());
    QVERIFY(two.start({ QStringLiteral("--reuse-port") }));
    QCOMPARE(two.port(), one.port());
    const quint16 port = one.port();

    User alice(QStringLiteral("10001"), QStringLiteral("alice1"));
    User bob(QStringLiteral("10002"), QStringLiteral("bob2"));
    QVERIFY(alice.logIn(port));
    QVERIFY(alice.logInRecord(port));
    QVERIFY(bob.logIn(port));
    QVERIFY(bob.logInRecord(port));
    QVERIFY(alice.send(bob.id, "before"));

    // One process dies as in a crash; the clients' connections to it break, and what they
    // send next reaches the survivor with the same sessions. Nothing accepted is lost.
    one.kill();
    QVERIFY(alice.send(bob.id, "after"));
    bool ok = false;
    QCOMPARE(bob.fetch(alice.id, &ok), (QList<QByteArray> { "before", "after" }));
    QVERIFY(ok);
    QVERIFY(bob.fetch(alice.id, &ok).isEmpty());
}

void TestServerMultiProcess::rootQueryNamesAnotherProcess()
{
    // A process may send clients elsewhere: to a name in front of all of them, or to
    // another process. The client then logs in there.
    ServerProcess one;
    QVERIFY(one.seedDemo());
    QVERIFY(one.start());
    ServerProcess two(one.databasePath());
    QVERIFY(two.start({ QStringLiteral("--public-name"), one.address() }));
    User alice(QStringLiteral("10001"), QStringLiteral("alice1"));
    alice.port = two.port();
    const QByteArray reply =
        alice.post("/Root/query/index.php", QByteArrayLiteral("ParLoxCQ\x0A\x01"));
    QCOMPARE(reply, QByteArrayLiteral("ParLoxSR\x01\x01") + one.address().toLatin1());
    QVERIFY(alice.logIn(one.port()));
}

QTEST_GUILESS_MAIN(TestServerMultiProcess)
#include "tst_servermultiprocess.moc"
