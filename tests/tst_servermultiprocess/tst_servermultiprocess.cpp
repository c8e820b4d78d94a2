#include "conversation/conversation.h"
#include "conversation/recordtransfer.h"
#include "crypto/encryptor.h"
#include "serverprocess.h"
#include "servertestclient.h"
#include "testdata.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QTimer>
#include <QtTest>

// Several server processes on one database serve the same users: whatever one process
// accepted, hands out or knows about a session, the others see. That takes a shared database
// (PostgreSQL, under PARLOX_TEST_DB): an SQLite file belongs to one process, which settles
// at its start whatever an earlier run left unsettled in it.

namespace {

const QByteArray RecordLogin = QByteArrayLiteral("/Record/log/login.php");
const QByteArray RecordAction = QByteArrayLiteral("/Record/query/action.php");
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

    QByteArray post(const QByteArray& path, const QByteArray& body)
    {
        for (int attempt = 0; attempt < 2; ++attempt) {
            QNetworkRequest request(QUrl(
                QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QString::fromLatin1(path))));
            request.setHeader(
                QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
            QNetworkReply* reply = manager.post(request, body);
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
        const QByteArray R = Encryptor::randomBytes(16);
        QByteArray reply;
        if (channel.call(RecordLogin, R, &reply) != 0 || reply.size() != 18 || reply.at(0) != 1)
            return false;
        channel.sessionKey = Encryptor::hmacSha256(channel.sessionKey, R).left(16);
        return true;
    }

    int call(const QByteArray& payload, QByteArray* reply)
    {
        if (channel.call(RecordAction, payload, reply) != 0 || reply->isEmpty())
            return 0;
        return quint8(reply->at(0));
    }

    bool send(const QString& peer, const QByteArray& message)
    {
        TransferEntry entry;
        entry.peerID = peer;
        entry.content = message;
        entry.handle = QByteArray(16, '\0');
        for (;;) {
            QByteArray reply;
            if (call(RecordTransfer::chunkRequest(entry), &reply) != 1 || reply.size() < 18)
                return false;
            if (entry.offset == 0)
                entry.handle = reply.mid(2, 16);
            if (entry.offset + Chunk >= entry.content.size())
                return true;
            entry.offset += Chunk;
        }
    }

    QList<QByteArray> fetch(const QString& peer, bool* ok)
    {
        TransferEntry entry;
        entry.peerID = peer;
        *ok = false;
        for (int n = 0; n < 10000; ++n) {
            QByteArray reply;
            if (call(RecordTransfer::receiveRequest(entry), &reply) != 1)
                return {};
            const auto step = RecordTransfer::applyReceiveReply(entry, reply, 1, qint64(1) << 30);
            if (step == RecordTransfer::ReceiveStep::Failed)
                return {};
            if (step == RecordTransfer::ReceiveStep::Finished) {
                *ok = true;
                QList<QByteArray> contents;
                for (const Conversation::MessageEntry& m : qAsConst(entry.messages))
                    contents.append(m.content);
                return contents;
            }
        }
        return {};
    }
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
