// Sequential 51184-byte POSTs from Qt's HTTP client (what the desktop client sends for a
// record chunk) against the server's HTTP layer, in three set-ups measured in one run:
//   baseline   TCP_QUICKACK not re-armed (replies still in one write, TCP_NODELAY on)
//   quickack   TCP_QUICKACK re-armed before every read
//   envelope   the same, through the real envelope: session lookup, AES, CRC, store write
// Prints requests per second and the ratio to the baseline.
// Then the cost of acknowledging messages durably: accepted messages per second on a database
// file, each accept committed as the server does (its log synced before the reply) against a
// plain commit, the baseline of that part. And the same through the server with one sender
// (every acknowledgement pays its own sync, the baseline) against several at once (their
// acknowledgements share syncs).
//   bench_server [--smoke] [seconds per figure, default 3; 0.2 for a smoke run]
#include "bench/common/benchutil.h"
#include "crypto/encryptor.h"
#include "protocol/listformats.h"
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

#include <atomic>
#include <cstdio>
#include <future>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int ChunkSize = 51184;

// A figure that counted nothing means the set-up is broken, not slow.
bool broken = false;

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

double measure(const Setup& setup, double seconds)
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
            broken = true;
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
double accepts(bool durable, int size, double seconds)
{
    QTemporaryDir dir;
    SqliteStore store;
    if (!store.open(dir.filePath(QStringLiteral("bench.db")))) {
        broken = true;
        return 0;
    }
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
            || !(durable ? transaction.commitDurable() : transaction.commit())) {
            std::fprintf(stderr, "storing a message failed\n");
            broken = true;
            break;
        }
        ++done;
    }
    return done * 1000.0 / qMax<qint64>(1, timer.elapsed());
}

// The real services on a database file, on a thread of their own.
class RecordServerThread : public QThread {
public:
    struct Ready {
        quint16 port = 0;
        QList<SessionRecord> sessions;
    };

    explicit RecordServerThread(int senders)
        : m_senders(senders)
    {
    }
    Ready waitReady() { return m_ready.get_future().get(); }

protected:
    void run() override
    {
        QTemporaryDir dir;
        auto store = std::make_unique<SqliteStore>();
        store->open(dir.filePath(QStringLiteral("bench.db")));
        ServerCore core(std::move(store), ServerCore::systemClock(), ServerSettings());
        Ready ready;
        const QString recipient = QStringLiteral("20000");
        for (int i = 0; i <= m_senders; ++i) {
            AccountRecord account;
            account.id = i == 0 ? recipient : QString::number(20000 + i);
            account.verifier = Encryptor::sha256("pw");
            account.storageKey = QByteArray(16, 'k');
            core.store().createAccount(account);
            if (i == 0)
                continue;
            core.store().addFriendship(account.id, recipient, 0);
            ready.sessions.append(*core.sessions().create(QStringLiteral("record"), account.id));
        }
        HttpServer server(&core.router(), HttpLimits());
        server.listen(QHostAddress::LocalHost, 0);
        ready.port = server.serverPort();
        m_ready.set_value(ready);
        exec();
    }

private:
    int m_senders;
    std::promise<Ready> m_ready;
};

// One sender on a plain socket: whole 1000-byte messages, one after the other, each waiting
// for its acknowledgement. Returns how many were acknowledged.
int sendMessages(quint16 port, const SessionRecord& session, const std::atomic<bool>& stop)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return 0;
    }
    const QByteArray content(1000, 'm');
    QByteArray payload =
        QByteArrayLiteral("\x02\x02") + ListFormats::toIDField(QStringLiteral("20000"));
    const qint32 length = content.size();
    payload.append(reinterpret_cast<const char*>(&length), 4); // little-endian host
    payload.append(2, '\0').append(16, '\0').append(content);
    int acknowledged = 0;
    QByteArray buffer;
    while (!stop) {
        QByteArray sealed;
        Encryptor::encrypt(
            Encryptor::AES, Encryptor::crc32(payload) + payload, session.key, sealed);
        const QByteArray body = "ParLoxCQ" + session.id + sealed;
        const QByteArray request = "POST /Record/query/action.php HTTP/1.1\r\nHost: b\r\n"
                                   "Content-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        if (::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size())
            break;
        // Replies are small: the header and a body of well under a kilobyte.
        int end = -1;
        qint64 need = -1;
        while (need < 0 || buffer.size() < need) {
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                ::close(fd);
                return acknowledged;
            }
            buffer.append(chunk, int(n));
            end = buffer.indexOf("\r\n\r\n");
            if (end >= 0 && need < 0) {
                const int at = buffer.indexOf("Content-Length: ");
                need =
                    end + 4 + buffer.mid(at + 16, buffer.indexOf('\r', at) - at - 16).toLongLong();
            }
        }
        buffer.remove(0, int(need));
        ++acknowledged;
    }
    ::close(fd);
    return acknowledged;
}

double concurrentAccepts(int senders, double seconds)
{
    RecordServerThread thread(senders);
    thread.start();
    const RecordServerThread::Ready ready = thread.waitReady();
    std::atomic<bool> stop { false };
    std::atomic<int> total { 0 };
    std::vector<std::thread> clients;
    QElapsedTimer timer;
    timer.start();
    for (const SessionRecord& session : ready.sessions)
        clients.emplace_back([&, session] { total += sendMessages(ready.port, session, stop); });
    QThread::msleep(ulong(seconds * 1000));
    stop = true;
    for (std::thread& client : clients)
        client.join();
    const double rate = total * 1000.0 / qMax<qint64>(1, timer.elapsed());
    if (total == 0) {
        std::fprintf(stderr, "no message was acknowledged\n");
        broken = true;
    }
    thread.quit();
    thread.wait();
    return rate;
}

} // namespace

int main(int argc, char** argv)
{
    BenchUtil::takeSmokeFlag(argc, argv);
    // As the server process runs (the client side in this process gets it too).
    tuneAllocatorForServer();
    QCoreApplication app(argc, argv);
    ServerLog::setQuiet(true);
    const double seconds = argc > 1 ? qMax(0.1, atof(argv[1])) : BenchUtil::pick(0.2, 3.0);
    BenchUtil::printMachine();
    std::printf(
        "sequential %d-byte POSTs from QNetworkAccessManager, %g s each\n", ChunkSize, seconds);
    const double baseline = measure(Setup { false, false }, seconds);
    const double quickAck = measure(Setup { true, false }, seconds);
    const double envelope = measure(Setup { true, true }, seconds);
    std::printf("%-34s %9.0f req/s  ratio 1.00\n", "baseline (no TCP_QUICKACK re-arm)", baseline);
    std::printf("%-34s %9.0f req/s  ratio %.2f\n", "TCP_QUICKACK re-armed per read", quickAck,
        quickAck / baseline);
    std::printf("%-34s %9.0f req/s  ratio %.2f\n", "same, through the envelope", envelope,
        envelope / baseline);

    std::printf(
        "\nmessages accepted on a database file, one transaction each, %g s each\n", seconds);
    for (const int size : { 1000, ChunkSize }) {
        const double plain = accepts(false, size, seconds);
        const double synced = accepts(true, size, seconds);
        std::printf("%6d B  plain commit %7.0f/s  ratio 1.00   synced (as accepted) %7.0f/s  "
                    "ratio %.2f\n",
            size, plain, synced, synced / qMax(1.0, plain));
    }

    std::printf(
        "\n1000-byte messages acknowledged through the server (synced), %g s each\n", seconds);
    const double alone = concurrentAccepts(1, seconds);
    std::printf("%3d sender(s)  %7.0f messages/s  ratio 1.00\n", 1, alone);
    for (const int senders : { 4, 16 }) {
        const double rate = concurrentAccepts(senders, seconds);
        std::printf("%3d sender(s)  %7.0f messages/s  ratio %.2f\n", senders, rate,
            rate / qMax(1.0, alone));
    }
    return broken ? BenchUtil::CheckFailed : 0;
}
