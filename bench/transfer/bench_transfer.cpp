// End-to-end transfer of a large file through a local parlox-server: one client sends it as
// an attachment, another fetches it. Each direction is compared, in the same run, with a
// bare program doing the same round trips:
//   - send: a bare QNetworkAccessManager loop of as many uploads as the message has chunks,
//     of the same request and reply sizes, against a bare HTTP server that only answers;
//   - receive: the floor of a receive (receivefloor.h): a bare server that reads the stored
//     parts from SQLite, computes the CRC-32, encrypts with AES-256-CBC and sends each reply
//     in one write, and a bare client that decrypts, checks the CRC and writes the file;
//     also, for scale, a bare download loop of the same reply sizes without any of that.
// Goals: the send at least 0.8 of the bare upload loop's speed, the receive at least 0.8 of
// the floor's; the client's peak memory during a send and during a receive (above what it
// held before) at most 1.5 x the file, for files of 10, 50 and 120 MiB. The peak memory of
// the server process is reported too.
//
// The bare loops, the floor, the transfer and a loop through the client's channel are
// measured in alternating rounds, so that a slow spell of the machine hits them alike; each
// figure is the median of its rounds.
//
//   bench_transfer [--smoke] [MiB [rounds]]     (defaults 50 and 3; a smoke run: 1 and 1)

#include "account/account.h"
#include "bench/common/benchutil.h"
#include "bench/transfer/receivefloor.h"
#include "conversation/conversation.h"
#include "net/processtuning.h"
#include "net/requestmanager.h"
#include "net/serverconnection.h"
#include "storage/peersession.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

const int Chunk = Conversation::MaxChunkSize;
const int TimeoutMs = 600000;

bool waitFor(const std::function<bool()>& done, int timeoutMs = TimeoutMs)
{
    // Sleeps in the event loop between events (a timer wakes it now and then for the
    // time-out check), so that waiting takes no processor time from the server.
    QElapsedTimer timer;
    timer.start();
    QTimer tick;
    tick.start(100);
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Processor time (user + system) of a process in seconds, from /proc/<pid>/stat; all threads.
double cpuSeconds(qint64 pid)
{
    QFile stat(pid ? QStringLiteral("/proc/%1/stat").arg(pid) : QStringLiteral("/proc/self/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // Fields after the command name, which is in parentheses and may hold spaces.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / sysconf(_SC_CLK_TCK);
}

// Peak resident memory of a process in KiB, from /proc/<pid>/status.
qint64 peakKiB(qint64 pid)
{
    QFile status(
        pid ? QStringLiteral("/proc/%1/status").arg(pid) : QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Resident memory now, in KiB.
qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Starts measuring this process's peak memory from now: what malloc keeps of freed memory
// goes back first (else a phase would reuse what an earlier one left resident, unseen), and
// the kernel's peak is reset to the present. Returns the resident size to measure from.
qint64 startPeak()
{
    malloc_trim(0);
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
    return residentKiB();
}

class Server {
public:
    bool start(const QString& directory)
    {
        m_db = directory + QStringLiteral("/bench.db");
        for (const auto& [id, password] :
            { std::pair("10001", "alice1"), std::pair("10002", "bob2") }) {
            QProcess add;
            add.start(QStringLiteral(PARLOX_SERVER_BINARY),
                { QStringLiteral("user"), QStringLiteral("add"), QLatin1String(id),
                    QStringLiteral("--db"), m_db });
            add.write(QByteArray(password) + '\n');
            add.closeWriteChannel();
            if (!add.waitForFinished(30000) || add.exitCode() != 0)
                return false;
        }
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(PARLOX_SERVER_BINARY),
            { QStringLiteral("serve"), QStringLiteral("--db"), m_db, QStringLiteral("--listen"),
                QStringLiteral("127.0.0.1:0") });
        if (!m_process.waitForStarted(30000))
            return false;
        QByteArray line;
        if (!waitFor(
                [&] {
                    line += m_process.readAllStandardOutput();
                    return line.contains('\n') || m_process.state() != QProcess::Running;
                },
                30000))
            return false;
        const int at = line.indexOf("listening on ");
        if (at < 0)
            return false;
        const QByteArray address = line.mid(at + 13).trimmed();
        m_port = address.mid(address.lastIndexOf(':') + 1).toInt();
        return m_port > 0;
    }
    void stop()
    {
        m_process.terminate();
        m_process.waitForFinished(30000);
    }
    qint64 pid() const { return m_process.processId(); }
    int port() const { return m_port; }

private:
    QProcess m_process;
    QString m_db;
    int m_port = 0;
};

struct Client {
    explicit Client(int port)
        : account(&connection)
        , conversation(&connection)
    {
        connection.setRootServer(QStringLiteral("127.0.0.1"), port);
        conversation.setPeerSession(&peers);
        conversation.setUserDirectory(home.path());
    }

    bool logIn(const QString& id, const QString& password)
    {
        bool accountDone = false, recordDone = false, ok = false;
        QObject::connect(
            &account, &Account::verifyFinished, &account, [&](Account::VerifyError error) {
                accountDone = true;
                ok = error == Account::Ok;
            });
        if (!account.verify(id, password) || !waitFor([&] { return accountDone; }) || !ok)
            return false;
        QObject::connect(&conversation, &Conversation::verifyFinished, &conversation,
            [&](int, Conversation::VerifyError error) {
                recordDone = true;
                ok = error == Conversation::Ok;
            });
        return conversation.verify(account.sessionID(), account.sessionKey())
            && waitFor([&] { return recordDone; }) && ok;
    }

    bool addFriend(const QString& other)
    {
        bool done = false, ok = false;
        QObject::connect(&account, &Account::addFriendFinished, &account, [&](int, bool success) {
            done = true;
            ok = success;
        });
        int queryID = 0;
        return account.addFriend(other, queryID) && waitFor([&] { return done; }) && ok;
    }

    ServerConnection connection;
    Account account;
    Conversation conversation;
    PeerSession peers;
    QTemporaryDir home;
};

// The bare server: HTTP/1.1 with kept-alive connections on a loopback port, one thread,
// blocking sockets. "POST /up" reads the body and answers with UploadReply bytes; "POST
// /down/<n>" answers with n bytes. Like parlox-server it re-arms quick ACKs before every read
// and writes each reply in one piece, so the loops measure the round trips, not the stalls
// of delayed ACKs.
class BareServer {
public:
    static constexpr int UploadReply = 8 + 16 + 32; // magic, IV, one sealed status block

    bool start()
    {
        m_listen = BenchUtil::listenOnLoopback(m_port);
        if (m_listen < 0)
            return false;
        m_thread = std::thread([this] { run(); });
        return true;
    }
    ~BareServer()
    {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        if (m_thread.joinable())
            m_thread.join();
    }
    int port() const { return m_port; }

private:
    void run()
    {
        while (!m_stop) {
            const int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                return;
            std::thread([this, fd] { serve(fd); }).detach();
        }
    }

    static bool readSome(int fd, QByteArray& buffer)
    {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer.append(chunk, int(n));
        return true;
    }

    void serve(int fd)
    {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        QByteArray buffer;
        QByteArray reply;
        for (;;) {
            int end;
            while ((end = buffer.indexOf("\r\n\r\n")) < 0) {
                if (!readSome(fd, buffer))
                    return ::close(fd), void();
            }
            const QByteArray head = buffer.left(end).toLower();
            const int at = head.indexOf("content-length:");
            const int length =
                at < 0 ? 0 : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toInt();
            while (buffer.size() < end + 4 + length) {
                if (!readSome(fd, buffer))
                    return ::close(fd), void();
            }
            const int pathAt = head.indexOf(' ') + 1;
            const QByteArray path = head.mid(pathAt, head.indexOf(' ', pathAt) - pathAt);
            buffer.remove(0, end + 4 + length);
            const int size = path.startsWith("/down/") ? path.mid(6).toInt() : UploadReply;
            reply = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(size) + "\r\n\r\n";
            reply.append(QByteArray(size, 'r'));
            for (qint64 sent = 0; sent < reply.size();) {
                const ssize_t n =
                    ::send(fd, reply.constData() + sent, size_t(reply.size() - sent), MSG_NOSIGNAL);
                if (n <= 0)
                    return ::close(fd), void();
                sent += n;
            }
        }
    }

    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

// A bare loop: one POST after the other, each sent when the previous one finished; the
// request bodies have the given size, the replies the sizes the paths ask for.
double bareLoop(int port, const QList<QByteArray>& paths, int bodySize, bool anyStatus = false)
{
    QNetworkAccessManager manager;
    const QByteArray body(bodySize, 'x');
    int finished = 0;
    bool failed = false;
    QElapsedTimer timer;
    timer.start();
    std::function<void()> next = [&] {
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)
            + QString::fromLatin1(paths.at(finished))));
        request.setRawHeader("User-agent", "Mozilla/4.0");
        request.setHeader(QNetworkRequest::ContentTypeHeader,
            QByteArrayLiteral("application/x-www-form-urlencoded"));
        QNetworkReply* reply = manager.post(request, body);
        QObject::connect(reply, &QNetworkReply::finished, reply, [&, reply] {
            failed = failed
                || (reply->error() != QNetworkReply::NoError
                    && !(anyStatus
                        && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()));
            reply->readAll();
            reply->deleteLater();
            if (++finished < paths.size())
                next();
        });
    };
    next();
    if (!waitFor([&] { return finished == paths.size(); }) || failed)
        return -1;
    return timer.elapsed() / 1000.0;
}

// The same loop through the client's own transport and encrypted channel (to a path the
// server does not serve, so that it costs the server nothing): what the channel adds. Each
// request is sent from the previous one's completion, as the bare loop and the conversation
// service do.
double channelLoop(int port, int count, const QByteArray& sessionID, const QByteArray& key)
{
    ServerConnection connection;
    connection.setRootServer(QStringLiteral("127.0.0.1"), port);
    RequestManager channel(&connection);
    channel.setSession(sessionID, key);
    const QByteArray payload(Chunk + 32, 'x');
    int finished = 0;
    bool failed = false;
    QElapsedTimer timer;
    const auto send = [&] {
        QByteArray unused;
        int requestID = 0;
        failed = channel.sendData(payload, unused, ServerConnection::RecordServer,
                     QStringLiteral("/Bench/none"), false, requestID)
            != 0;
    };
    QObject::connect(&channel, &RequestManager::requestFinished, &channel, [&](int requestID) {
        QByteArray reply;
        channel.getReply(requestID, reply);
        if (++finished == 1)
            timer.start(); // after the discovery and the first request
        if (finished < count)
            send();
    });
    send();
    if (failed || !waitFor([&] { return finished == count || failed; }) || failed)
        return -1;
    return timer.elapsed() / 1000.0 * count / (count - 1);
}

bool writeRandomFile(const QString& path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1 << 20, Qt::Uninitialized);
    QRandomGenerator generator(42);
    for (qint64 written = 0; written < size; written += block.size()) {
        generator.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        const qint64 n = qMin<qint64>(block.size(), size - written);
        if (file.write(block.constData(), n) != n)
            return false;
    }
    return true;
}

double median(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    const int n = values.size();
    return n == 0 ? -1 : n % 2 ? values.at(n / 2) : (values.at(n / 2 - 1) + values.at(n / 2)) / 2;
}

QByteArray listed(const QVector<double>& values)
{
    QByteArray text;
    for (double value : values)
        text += (text.isEmpty() ? "" : " ") + QByteArray::number(value, 'f', 3);
    return text;
}

// One message with the file attached, sent by one client and fetched by the other.
struct Round {
    double prepare = -1; // reading the file into the message, before the first chunk leaves
    double send = -1;
    double receive = -1;
    double clientSendCpu = 0, serverSendCpu = 0, clientReceiveCpu = 0, serverReceiveCpu = 0;
    qint64 sendPeakKiB = -1, receivePeakKiB = -1; // above the resident size before each
};

bool transfer(Client& from, Client& to, const QString& toID, const QString& fromID,
    const QByteArray& message, const QString& fileName, qint64 size, qint64 serverPid, Round& round)
{
    qint64 base = startPeak();
    const double clientStart = cpuSeconds(0), serverStart = cpuSeconds(serverPid);
    QElapsedTimer timer;
    timer.start();
    bool sent = false, sentOk = false;
    const QMetaObject::Connection sentConnection = QObject::connect(&from.conversation,
        &Conversation::sendMessageFinished, &from.conversation, [&](int, bool ok) {
            sent = true;
            sentOk = ok;
        });
    int queryID = 0;
    const bool accepted = from.conversation.sendMessage(toID, message, queryID);
    round.prepare = timer.elapsed() / 1000.0;
    const bool sendOk = accepted && waitFor([&] { return sent; }) && sentOk;
    QObject::disconnect(sentConnection);
    if (!sendOk) {
        std::fprintf(stderr, "sending failed\n");
        return false;
    }
    round.send = timer.elapsed() / 1000.0;
    round.sendPeakKiB = peakKiB(0) - base;
    base = startPeak();
    const double clientSent = cpuSeconds(0), serverSent = cpuSeconds(serverPid);
    timer.restart();

    QString cached;
    bool received = false;
    qint64 receivedSize = -1;
    const QMetaObject::Connection receivedConnection =
        QObject::connect(&to.conversation, &Conversation::receiveMessageFinished, &to.conversation,
            [&](int, QList<Conversation::MessageEntry>& messages) {
                received = true;
                if (messages.size() != 1)
                    return;
                // "<file><type>f</type><name>" path "</name></file>"
                const QByteArray& content = messages.first().content;
                const int from = content.indexOf("<name>") + 6;
                cached = QString::fromUtf8(content.mid(from, content.indexOf("</name>") - from));
                if (QFileInfo(cached).fileName() == fileName)
                    receivedSize = QFileInfo(cached).size();
            });
    const bool receiveOk = to.conversation.receiveMessage(fromID, queryID)
        && waitFor([&] { return received; }) && receivedSize == size;
    QObject::disconnect(receivedConnection);
    if (!receiveOk) {
        std::fprintf(stderr, "receiving failed\n");
        return false;
    }
    round.receive = timer.elapsed() / 1000.0;
    round.receivePeakKiB = peakKiB(0) - base;
    round.clientSendCpu = clientSent - clientStart;
    round.serverSendCpu = serverSent - serverStart;
    round.clientReceiveCpu = cpuSeconds(0) - clientSent;
    round.serverReceiveCpu = cpuSeconds(serverPid) - serverSent;
    // Untimed: the received file holds exactly the bytes sent.
    const int nameAt = message.indexOf("<name>") + 6;
    QFile sentFile(QString::fromUtf8(message.mid(nameAt, message.indexOf("</name>") - nameAt)));
    QFile receivedFile(cached);
    const bool same = sentFile.open(QIODevice::ReadOnly) && receivedFile.open(QIODevice::ReadOnly)
        && sentFile.readAll() == receivedFile.readAll();
    receivedFile.close();
    QFile::remove(cached);
    QDir().rmdir(QFileInfo(cached).path());
    if (!same)
        std::fprintf(stderr, "the received file differs from the sent one\n");
    return same;
}

} // namespace

int main(int argc, char** argv)
{
    BenchUtil::takeSmokeFlag(argc, argv);
    // As the program's entry does: large transfer buffers stay in the heap between replies.
    ProcessTuning::tuneClientAllocator();
    QCoreApplication app(argc, argv);
    const int mib = argc > 1 ? QByteArray(argv[1]).toInt() : BenchUtil::pick(1, 50);
    const int rounds = qMax(1, argc > 2 ? QByteArray(argv[2]).toInt() : BenchUtil::pick(1, 3));
    if (mib <= 0) {
        std::fprintf(stderr, "usage: bench_transfer [--smoke] [MiB [rounds]]\n");
        return BenchUtil::CheckFailed;
    }
    BenchUtil::printMachine();
    const qint64 size = qint64(mib) << 20;
    QTemporaryDir work;
    Server server;
    if (!server.start(work.path())) {
        std::fprintf(stderr, "cannot start parlox-server\n");
        return BenchUtil::CheckFailed;
    }
    const QString fileName = QStringLiteral("payload.bin");
    const QString path = work.filePath(fileName);
    if (!writeRandomFile(path, size)) {
        std::fprintf(stderr, "cannot write the payload\n");
        return BenchUtil::CheckFailed;
    }
    const QByteArray message = "<file><type>f</type><name>" + path.toUtf8() + "</name></file>";
    // The wire form: the file's bytes plus the block's tags.
    const qint64 wireSize = size + 40;
    const int posts = int((wireSize + Chunk - 1) / Chunk);
    // The bare loops' round trips, the same as ours: uploads with a chunk request's body,
    // downloads of the receive replies' sizes (the server's replies of 1 MiB of data after a
    // first reply that only switches to chunks).
    const int uploadBody = 8 + 16 + 16 + 16 * ((32 + Chunk + 4) / 16 + 1);
    const QList<QByteArray> uploads = QVector<QByteArray>(posts, QByteArrayLiteral("/up")).toList();
    QList<QByteArray> downloads { QByteArrayLiteral("/down/56") };
    const qint64 replyData = qint64(1) << 20;
    for (qint64 left = wireSize + 80; left > 0; left -= replyData) {
        const qint64 data = qMin(left, replyData) + 2;
        downloads.append("/down/" + QByteArray::number(8 + 16 + 16 * ((data + 4) / 16 + 1)));
    }
    const int downloadBody = 8 + 16 + 16 + 32;
    BareServer bare;
    if (!bare.start()) {
        std::fprintf(stderr, "cannot start the bare server\n");
        return BenchUtil::CheckFailed;
    }

    std::unique_ptr<Client> alice = std::make_unique<Client>(server.port());
    std::unique_ptr<Client> bob = std::make_unique<Client>(server.port());
    const QString aliceID = QStringLiteral("10001"), bobID = QStringLiteral("10002");
    if (!alice->logIn(aliceID, QStringLiteral("alice1"))
        || !bob->logIn(bobID, QStringLiteral("bob2")) || !alice->addFriend(bobID)
        || !bob->addFriend(aliceID)) {
        std::fprintf(stderr, "cannot log in\n");
        return BenchUtil::CheckFailed;
    }

    ReceiveFloor floor;
    if (!floor.start(work.path(), path, int(wireSize - size) + 80)) {
        std::fprintf(stderr, "cannot start the receive floor\n");
        return BenchUtil::CheckFailed;
    }
    const QString floorTarget = work.filePath(QStringLiteral("floor.out"));

    QVector<double> upServers;
    double upServerClientCpu = 0, upServerServerCpu = 0;
    QVector<double> upLoops, downLoops, floors, channels, sends, receives, prepares;
    QVector<Round> done;
    double upClientCpu = 0, downClientCpu = 0, floorCpu = 0, channelClientCpu = 0,
           channelServerCpu = 0;
    for (int r = 0; r < rounds; ++r) {
        double c0 = cpuSeconds(0);
        const double up = bareLoop(bare.port(), uploads, uploadBody);
        upClientCpu += cpuSeconds(0) - c0;
        c0 = cpuSeconds(0);
        const double down = bareLoop(bare.port(), downloads, downloadBody);
        downClientCpu += cpuSeconds(0) - c0;
        c0 = cpuSeconds(0);
        const double bareReceive = floor.receive(floorTarget);
        floorCpu += cpuSeconds(0) - c0; // both sides: they are threads of this process
        QFile::remove(floorTarget);
        Round round;
        if (up < 0 || down < 0 || bareReceive < 0
            || !transfer(
                *alice, *bob, bobID, aliceID, message, fileName, size, server.pid(), round)) {
            std::fprintf(stderr, "a round failed\n");
            return BenchUtil::CheckFailed;
        }
        c0 = cpuSeconds(0);
        double s0 = cpuSeconds(server.pid());
        const QList<QByteArray> toServer =
            QVector<QByteArray>(posts, QByteArrayLiteral("/Bench/none")).toList();
        const double upServer = bareLoop(server.port(), toServer, uploadBody, true);
        upServerClientCpu += cpuSeconds(0) - c0;
        upServerServerCpu += cpuSeconds(server.pid()) - s0;
        upServers.append(upServer);
        c0 = cpuSeconds(0);
        s0 = cpuSeconds(server.pid());
        const double channel = channelLoop(
            server.port(), posts, alice->account.sessionID(), alice->account.sessionKey());
        channelClientCpu += cpuSeconds(0) - c0;
        channelServerCpu += cpuSeconds(server.pid()) - s0;
        upLoops.append(up);
        downLoops.append(down);
        floors.append(bareReceive);
        channels.append(channel);
        sends.append(round.send);
        receives.append(round.receive);
        prepares.append(round.prepare);
        done.append(round);
    }

    // The client's memory per file size: one transfer each, peaks above what it held before.
    struct MemoryRow {
        int mib;
        qint64 send, receive;
    };
    QVector<MemoryRow> memory;
    bool memoryMet = true;
    const QList<int> memorySizes =
        BenchUtil::smoke() ? QList<int> { mib } : QList<int> { 10, 50, 120 };
    for (const int rowMiB : memorySizes) {
        Round round;
        if (rowMiB == mib) {
            round = done.first();
        } else {
            const QString rowName = QStringLiteral("payload%1.bin").arg(rowMiB);
            const QString rowPath = work.filePath(rowName);
            const qint64 rowSize = qint64(rowMiB) << 20;
            const QByteArray rowMessage =
                "<file><type>f</type><name>" + rowPath.toUtf8() + "</name></file>";
            if (!writeRandomFile(rowPath, rowSize)
                || !transfer(*alice, *bob, bobID, aliceID, rowMessage, rowName, rowSize,
                    server.pid(), round)) {
                std::fprintf(stderr, "the %d MiB transfer failed\n", rowMiB);
                return BenchUtil::CheckFailed;
            }
            QFile::remove(rowPath);
        }
        memory.append({ rowMiB, round.sendPeakKiB, round.receivePeakKiB });
        memoryMet = memoryMet && round.sendPeakKiB <= 1.5 * 1024 * rowMiB
            && round.receivePeakKiB <= 1.5 * 1024 * rowMiB;
    }
    const qint64 serverPeak = peakKiB(server.pid());
    server.stop();

    const double up = median(upLoops), down = median(downLoops), bareReceive = median(floors),
                 channel = median(channels), send = median(sends), receive = median(receives);
    const double fileMiB = double(size) / (1 << 20);
    std::printf("file: %.0f MiB, %d chunks of %d bytes, %d receive replies; %d rounds, medians\n",
        fileMiB, posts, Chunk, int(downloads.size()), rounds);
    std::printf("bare upload loop: %d posts of %d bytes in %.3f s (%.1f MiB/s)  [%s]\n", posts,
        uploadBody, up, fileMiB / up, listed(upLoops).constData());
    std::printf("bare download loop (no database, no cipher): %d replies in %.3f s (%.1f MiB/s)  "
                "[%s]\n",
        int(downloads.size()), down, fileMiB / down, listed(downLoops).constData());
    std::printf("receive floor (SQLite parts, CRC-32, AES-256-CBC, one write; decrypt, check, "
                "write): %d replies in %.3f s (%.1f MiB/s)  [%s]\n",
        floor.replies(), bareReceive, fileMiB / bareReceive, listed(floors).constData());
    std::printf("ours: send %.3f s [%s], receive %.3f s [%s]\n", send, listed(sends).constData(),
        receive, listed(receives).constData());
    std::printf("of the send: %.3f s preparing the message\n", median(prepares));
    std::printf(
        "the bare upload loop against parlox-server (a path it does not serve): %.3f s "
        "(%.2f of the bare upload loop), processor time client %.3f s, server %.3f s  [%s]\n",
        median(upServers), up / median(upServers), upServerClientCpu / rounds,
        upServerServerCpu / rounds, listed(upServers).constData());
    std::printf("the chunks through the client's encrypted channel alone: %.3f s (%.2f of the "
                "bare upload loop)  [%s]\n",
        channel, up / channel, listed(channels).constData());
    const double sendRatio = up / send, receiveRatio = bareReceive / receive;
    const bool sendMet = sendRatio >= 0.8, receiveMet = receiveRatio >= 0.8;
    std::printf("ratio ours/bare: send %.2f of the bare upload loop (goal >= 0.8%s); receive "
                "%.2f of the floor (goal >= 0.8%s), %.2f of the bare download loop\n",
        sendRatio, sendMet ? "" : ", MISSED", receiveRatio, receiveMet ? "" : ", MISSED",
        down / receive);
    double cs = 0, ss = 0, cr = 0, sr = 0;
    for (const Round& round : qAsConst(done)) {
        cs += round.clientSendCpu / rounds;
        ss += round.serverSendCpu / rounds;
        cr += round.clientReceiveCpu / rounds;
        sr += round.serverReceiveCpu / rounds;
    }
    std::printf("processor time per round: send client %.3f s, server %.3f s; receive client "
                "%.3f s, server %.3f s\n",
        cs, ss, cr, sr);
    std::printf("processor time per round: bare upload client %.3f s, bare download client "
                "%.3f s, floor both sides %.3f s; channel loop client %.3f s, server %.3f s\n",
        upClientCpu / rounds, downClientCpu / rounds, floorCpu / rounds, channelClientCpu / rounds,
        channelServerCpu / rounds);
    for (const MemoryRow& row : qAsConst(memory)) {
        std::printf("client peak memory above its start, %3d MiB file: send %.0f MiB (%.2f x), "
                    "receive %.0f MiB (%.2f x); goal <= 1.5 x\n",
            row.mib, row.send / 1024.0, row.send / 1024.0 / row.mib, row.receive / 1024.0,
            row.receive / 1024.0 / row.mib);
    }
    std::printf("peak memory: client goal%s; server %.0f MiB (%.2f x the largest file)\n",
        memoryMet ? " met" : " MISSED", serverPeak / 1024.0,
        serverPeak / 1024.0 / memorySizes.last());
    return BenchUtil::goalStatus(sendMet && receiveMet && memoryMet);
}
