// Sequential 51184-byte POSTs from Qt's HTTP client (what the desktop client sends for a
// record chunk) against the server's HTTP layer, in three set-ups measured in one run:
//   baseline   TCP_QUICKACK not re-armed (replies still in one write, TCP_NODELAY on)
//   quickack   TCP_QUICKACK re-armed before every read
//   envelope   the same, through the real envelope: session lookup, AES, CRC, store write
// Prints requests per second and the ratio to the baseline.
// Then the cost of acknowledging messages durably: accepted messages per second on a database
// file, each accept committed as the server does (its log synced before the reply) against a
// plain commit, the baseline of that part.
#include "crypto/encryptor.h"
#include "server/httpserver.h"
#include "server/parloxserver.h"
#include "server/serverlog.h"
#include "server/sqlitestore.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <future>

namespace {

constexpr int ChunkSize = 51184;

class SmallReply : public RequestHandler {
public:
    QByteArray handle(const QByteArray&) override { return QByteArray(18, '\x01'); }
};

struct Setup {
    bool quickAck = true;
    bool envelope = false;
};

struct Endpoint {
    quint16 port = 0;
    QByteArray sessionId;
    QByteArray sessionKey;
};

// Runs the server on its own thread and event loop, as the real process does.
class ServerThread : public QThread {
public:
    explicit ServerThread(const Setup& setup)
        : m_setup(setup)
    {
    }

    Endpoint waitReady() { return m_ready.get_future().get(); }

protected:
    void run() override
    {
        HttpLimits limits;
        limits.quickAck = m_setup.quickAck;
        Endpoint endpoint;
        std::unique_ptr<ServerCore> core;
        Router raw;
        Router* router = &raw;
        raw.add("/bench", std::make_unique<SmallReply>());
        if (m_setup.envelope) {
            auto store = std::make_unique<SqliteStore>();
            store->open(QStringLiteral(":memory:"));
            core = std::make_unique<ServerCore>(
                std::move(store), ServerCore::systemClock(), ServerSettings());
            AccountRecord account;
            account.id = QStringLiteral("10001");
            account.verifier = Encryptor::sha256("pw");
            account.storageKey = QByteArray(16, 'k');
            core->store().createAccount(account);
            const SessionRecord session =
                *core->sessions().create(QStringLiteral("account"), QStringLiteral("10001"));
            endpoint.sessionId = session.id;
            endpoint.sessionKey = session.key;
            router = &core->router();
        }
        HttpServer server(router, limits);
        server.listen(QHostAddress::LocalHost, 0);
        endpoint.port = server.serverPort();
        m_ready.set_value(endpoint);
        exec();
    }

private:
    Setup m_setup;
    std::promise<Endpoint> m_ready;
};

double measure(const Setup& setup, int seconds)
{
    ServerThread thread(setup);
    thread.start();
    const Endpoint endpoint = thread.waitReady();
    QNetworkAccessManager manager;
    const QByteArray path = setup.envelope ? "/Account/acc/action.php" : "/bench";
    QNetworkRequest request(QUrl(
        QStringLiteral("http://127.0.0.1:%1%2").arg(endpoint.port).arg(QString::fromLatin1(path))));
    request.setRawHeader("User-agent", "Mozilla/4.0");
    // The desktop client sets no content type; Qt then warns once per request. Setting the
    // default it would apply keeps the output readable and changes nothing on the wire.
    request.setHeader(
        QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    // A state change padded to a record chunk's size: the handler reads two bytes, the
    // envelope decrypts and checks all of them.
    QByteArray payload = QByteArrayLiteral("\x08\x01") + QByteArray(ChunkSize, 'c');

    int done = 0;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < seconds * 1000) {
        QByteArray body = QByteArrayLiteral("ParLoxCQ");
        if (setup.envelope) {
            QByteArray sealed;
            Encryptor::encrypt(
                Encryptor::AES, Encryptor::crc32(payload) + payload, endpoint.sessionKey, sealed);
            body += endpoint.sessionId + sealed;
        } else {
            body += payload;
        }
        QNetworkReply* reply = manager.post(request, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        if (reply->error() != QNetworkReply::NoError || reply->readAll().size() < 9) {
            std::fprintf(stderr, "request failed: %s\n", qPrintable(reply->errorString()));
            reply->deleteLater();
            break;
        }
        reply->deleteLater();
        ++done;
    }
    const double rate = done * 1000.0 / qMax<qint64>(1, timer.elapsed());
    thread.quit();
    thread.wait();
    return rate;
}

// Messages of `size` bytes accepted one per transaction for `seconds`; per second.
double accepts(bool durable, int size, int seconds)
{
    QTemporaryDir dir;
    SqliteStore store;
    if (!store.open(dir.filePath(QStringLiteral("bench.db"))))
        return 0;
    AccountRecord account;
    account.id = QStringLiteral("10002");
    account.verifier = Encryptor::sha256("pw");
    account.storageKey = QByteArray(16, 'k');
    store.createAccount(account);
    const QByteArray content(size, 'm');
    int done = 0;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < seconds * 1000) {
        Transaction transaction(&store);
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const qint64 id =
            store.createRecordMessage(QStringLiteral("10001"), account.id, QByteArray(), now);
        if (id == 0 || !store.appendRecordPart(id, content, now)
            || !store.completeRecordMessage(id, now)
            || !(durable ? transaction.commitDurable() : transaction.commit()))
            break;
        ++done;
    }
    return done * 1000.0 / qMax<qint64>(1, timer.elapsed());
}

} // namespace

int main(int argc, char** argv)
{
    // As the server process runs (the client side in this process gets it too).
    tuneAllocatorForServer();
    QCoreApplication app(argc, argv);
    ServerLog::setQuiet(true);
    const int seconds = argc > 1 ? qMax(1, atoi(argv[1])) : 3;
    std::printf(
        "sequential %d-byte POSTs from QNetworkAccessManager, %d s each\n", ChunkSize, seconds);
    const double baseline = measure(Setup { false, false }, seconds);
    const double quickAck = measure(Setup { true, false }, seconds);
    const double envelope = measure(Setup { true, true }, seconds);
    std::printf("%-34s %9.0f req/s  ratio 1.00\n", "baseline (no TCP_QUICKACK re-arm)", baseline);
    std::printf("%-34s %9.0f req/s  ratio %.2f\n", "TCP_QUICKACK re-armed per read", quickAck,
        quickAck / baseline);
    std::printf("%-34s %9.0f req/s  ratio %.2f\n", "same, through the envelope", envelope,
        envelope / baseline);

    std::printf(
        "\nmessages accepted on a database file, one transaction each, %d s each\n", seconds);
    for (const int size : { 1000, ChunkSize }) {
        const double plain = accepts(false, size, seconds);
        const double synced = accepts(true, size, seconds);
        std::printf("%6d B  plain commit %7.0f/s  ratio 1.00   synced (as accepted) %7.0f/s  "
                    "ratio %.2f\n",
            size, plain, synced, synced / qMax(1.0, plain));
    }
    return 0;
}
