#include "crypto/encryptor.h"
#include "protocol/listformats.h"
#include "recordsteps.h"
#include "serverprocess.h"
#include "servertestclient.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrlQuery>
#include <QtTest>

// PostgreSQL restarts while clients send and fetch through two server processes. Each
// process answers the requests it cannot serve meanwhile with the server-error status 08
// (never "unknown session" or "wrong password"), says so once in its log, serves again
// within a few seconds of the database being back, and loses nothing it acknowledged. The
// test runs a cluster of its own (scripts/pgtest.sh), so restarting it disturbs no other
// test.

namespace {

const QByteArray LoginPath = QByteArrayLiteral("/Account/log/login.php");
const QByteArray RecordListPath = QByteArrayLiteral("/Record/query/get.php");
const QByteArray RecordActionPath = QByteArrayLiteral("/Record/query/action.php");
const QByteArray ServerError(1, '\x08');

QString pgtest()
{
    return QStringLiteral(PARLOX_SOURCE_DIR "/scripts/pgtest.sh");
}

// A client whose requests go to one server port through Qt's HTTP client.
class User {
public:
    User(QString id, QString password)
        : id(std::move(id))
        , password(std::move(password))
        , channel(
              [this](const QByteArray& path, const QByteArray& body) { return post(path, body); })
    {
    }

    QString id;
    QString password;
    quint16 port = 0;
    ServerTestClient channel;
    QNetworkAccessManager manager;

    QByteArray post(const QByteArray& path, const QByteArray& body)
    {
        QNetworkRequest request(
            QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QString::fromLatin1(path))));
        request.setHeader(
            QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
        QNetworkReply* reply = manager.post(request, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(15000, &loop, &QEventLoop::quit);
        loop.exec();
        const QByteArray data = reply->error() == QNetworkReply::NoError ? reply->readAll() : "";
        reply->deleteLater();
        return data;
    }

    bool logIn() { return channel.login(id, password) && RecordSteps::logIn(channel); }

    // An enveloped request: the decrypted payload, or the plain byte of a refusal.
    QByteArray request(const QByteArray& path, const QByteArray& payload, bool* plain)
    {
        const QByteArray reply = channel.raw(path, channel.envelope(payload));
        *plain = reply.size() <= 1;
        QByteArray opened;
        if (!*plain && channel.open(reply, &opened) != 0)
            return QByteArray("undecryptable");
        return *plain ? reply : opened;
    }
};

QByteArray sendRequest(const QString& to, const QByteArray& text)
{
    QByteArray payload = QByteArray("\x02\x02", 2) + ListFormats::toIDField(to);
    const qint32 size = text.size();
    payload.append(reinterpret_cast<const char*>(&size), 4); // little-endian here
    payload.append('\x01').append('\0').append(QByteArray(16, '\0')).append(text);
    return payload;
}

QByteArray receiveRequest(const QString& from)
{
    return QByteArray("\x01\x02", 2) + ListFormats::toIDField(from)
        + QByteArray("\0\0\0\0\x01\0", 6);
}

// The message texts of a one-reply receive ("01 00 <MList>..."), in order.
QList<QByteArray> textsOf(const QByteArray& reply)
{
    QList<QByteArray> texts;
    for (int at = reply.indexOf("<SRC>"); at >= 0; at = reply.indexOf("<SRC>", at + 1)) {
        const int start = reply.indexOf("m#", at);
        const int end = reply.indexOf('#', start + 2);
        if (start >= 0 && end > start)
            texts.append(reply.mid(start, end - start + 1));
    }
    return texts;
}

} // namespace

class TestServerDbRestart : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void restartUnderLoad();

private:
    QTemporaryDir m_cluster;
    QString m_url;
};

void TestServerDbRestart::initTestCase()
{
    if (ServerProcess::postgresTestDatabase().isEmpty())
        QSKIP("restarts a PostgreSQL cluster of its own: set PARLOX_TEST_DB");
    QProcess start;
    start.start(pgtest(), { QStringLiteral("start"), m_cluster.path() });
    QVERIFY(start.waitForFinished(120000));
    QCOMPARE(start.exitCode(), 0);
    m_url = QString::fromLocal8Bit(start.readAllStandardOutput()).trimmed();
    QVERIFY(m_url.startsWith(QLatin1String("postgresql:")));
}

void TestServerDbRestart::cleanupTestCase()
{
    if (!m_url.isEmpty())
        QProcess::execute(pgtest(), { QStringLiteral("stop"), m_cluster.path() });
}

void TestServerDbRestart::restartUnderLoad()
{
    ServerProcess one(m_url);
    QVERIFY(one.seedDemo());
    ServerProcess two(m_url);
    QVERIFY(one.start());
    QVERIFY(two.start());
    const QList<quint16> ports = { one.port(), two.port() };

    // alice sends through each process, bob fetches through each.
    QList<User*> senders, receivers;
    std::vector<std::unique_ptr<User>> users;
    for (quint16 port : ports) {
        users.push_back(std::make_unique<User>(QStringLiteral("10001"), QStringLiteral("alice1")));
        senders.append(users.back().get());
        users.push_back(std::make_unique<User>(QStringLiteral("10002"), QStringLiteral("bob2")));
        receivers.append(users.back().get());
        senders.back()->port = receivers.back()->port = port;
        QVERIFY(senders.back()->logIn());
        QVERIFY(receivers.back()->logIn());
    }
    User carol(QStringLiteral("10003"), QStringLiteral("carol3")); // logs in again and again

    QList<QByteArray> acknowledged, received;
    QHash<QByteArray, int> plainReplies; // refusals seen, by byte
    int serverErrors = 0;
    int next = 0;
    // One round: each process gets a send, a poll, a fetch and a log-in.
    const auto round = [&](QVector<bool>* served) {
        for (int p = 0; p < ports.size(); ++p) {
            bool allOk = true;
            bool plain = false;
            const QByteArray text = "m#" + QByteArray::number(next++) + "#";
            const QByteArray sent = senders[p]->request(
                RecordActionPath, sendRequest(QStringLiteral("10002"), text), &plain);
            if (!plain && sent.startsWith("\x01\x02"))
                acknowledged.append(text);
            allOk = allOk && !plain;
            if (plain)
                ++plainReplies[sent];

            const QByteArray listed = receivers[p]->request(RecordListPath, "\x01", &plain);
            allOk = allOk && !plain;
            if (plain)
                ++plainReplies[listed];

            const QByteArray fetched = receivers[p]->request(
                RecordActionPath, receiveRequest(QStringLiteral("10001")), &plain);
            if (!plain)
                received += textsOf(fetched);
            allOk = allOk && !plain;
            if (plain)
                ++plainReplies[fetched];

            carol.port = ports[p];
            QByteArray r;
            const QByteArray key = carol.channel.raw(
                LoginPath, ServerTestClient::keyRequest(carol.id, carol.password, &r));
            allOk = allOk && key.size() > 1;
            if (key.size() <= 1)
                ++plainReplies[key];
            if (served)
                (*served)[p] = allOk;
        }
    };

    for (int i = 0; i < 10; ++i)
        round(nullptr);
    QCOMPARE(plainReplies.size(), 0);

    // The database stops (its connections are cut), stays down for 2 s and comes back, while
    // the clients go on.
    QProcess restart;
    restart.start(pgtest(), { QStringLiteral("restart"), m_cluster.path(), QStringLiteral("2") });
    QVERIFY(restart.waitForStarted());
    while (restart.state() != QProcess::NotRunning) {
        round(nullptr);
        restart.waitForFinished(20);
    }
    QCOMPARE(restart.exitCode(), 0);
    QElapsedTimer back;
    back.start();

    // Every process serves again within a few seconds.
    QVector<bool> served(ports.size(), false);
    QVector<qint64> servingAfter(ports.size(), -1);
    while (servingAfter.contains(-1) && back.elapsed() < 10000) {
        round(&served);
        for (int p = 0; p < ports.size(); ++p) {
            if (served[p] && servingAfter[p] < 0)
                servingAfter[p] = back.elapsed();
        }
    }
    qInfo("processes serve again %lld ms and %lld ms after the database is back", servingAfter[0],
        servingAfter[1]);
    for (qint64 after : servingAfter)
        QVERIFY2(after >= 0 && after < 5000, "a process did not serve again within 5 s");
    for (int i = 0; i < 10; ++i)
        round(nullptr);

    // Requests during the outage failed with the server-error status only.
    serverErrors = plainReplies.value(ServerError);
    qInfo("%d requests answered 08 during the outage", serverErrors);
    QVERIFY(serverErrors > 0);
    QCOMPARE(plainReplies.keys(), QList<QByteArray> { ServerError });

    // Whatever was acknowledged arrives (marks of replies cut by the restart wait again
    // after their lifetime at the latest; here nothing was cut on the HTTP side).
    QElapsedTimer drain;
    drain.start();
    for (;;) {
        bool plain = false;
        for (User* receiver : qAsConst(receivers))
            received += textsOf(receiver->request(
                RecordActionPath, receiveRequest(QStringLiteral("10001")), &plain));
        bool complete = true;
        for (const QByteArray& text : qAsConst(acknowledged))
            complete = complete && received.contains(text);
        if (complete || drain.elapsed() > 5000)
            break;
        QTest::qWait(200);
    }
    for (const QByteArray& text : qAsConst(acknowledged))
        QVERIFY2(received.contains(text), text.constData());
    for (const QByteArray& text : qAsConst(received))
        QVERIFY2(text.startsWith("m#"), text.constData());

    // One line for the loss and one for the return in each process's log, not one per request.
    for (ServerProcess* server : { &one, &two }) {
        const QByteArray log = server->errorOutput();
        QCOMPARE(log.count("database: connection lost"), 1);
        QCOMPARE(log.count("database: connected again"), 1);
    }
}

QTEST_GUILESS_MAIN(TestServerDbRestart)
#include "tst_serverdbrestart.moc"
