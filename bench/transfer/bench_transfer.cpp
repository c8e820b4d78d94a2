// End-to-end transfer of a large file through a local parlox-server: one client sends it as
// an attachment, another fetches it. Compared, in the same run and against the same server,
// with a bare QNetworkAccessManager loop posting as many 51184-byte bodies one after another.
// Also reports the peak memory (VmHWM) of the client process and of the server process.
//
// The bare loop, the transfer and a loop through the client's channel are measured in
// alternating rounds, so that a slow spell of the machine hits them alike; each figure is
// the median of its rounds.
//
//   bench_transfer [MiB [rounds]]       (defaults 50 and 3)

#include "account/account.h"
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
#include <cstdio>
#include <cstdlib>
#include <functional>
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

// The bare loop: one 51184-byte POST after the other, each sent when the previous finished.
double postLoop(int port, int count)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/Bench/none").arg(port)));
    request.setRawHeader("User-agent", "Mozilla/4.0");
    request.setHeader(
        QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
    const QByteArray body = QByteArray("ParLoxCQ") + QByteArray(Chunk - 8, 'x');
    int finished = 0;
    QElapsedTimer timer;
    timer.start();
    std::function<void()> next = [&] {
        QNetworkReply* reply = manager.post(request, body);
        QObject::connect(reply, &QNetworkReply::finished, reply, [&, reply] {
            reply->readAll();
            reply->deleteLater();
            if (++finished < count)
                next();
        });
    };
    next();
    if (!waitFor([&] { return finished == count; }))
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
};

bool transfer(Client& from, Client& to, const QString& toID, const QString& fromID,
    const QByteArray& message, const QString& fileName, qint64 size, qint64 serverPid, Round& round)
{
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
    round.send = timer.restart() / 1000.0;
    const double clientSent = cpuSeconds(0), serverSent = cpuSeconds(serverPid);

    const QString cached = to.home.path() + QStringLiteral("/cache/") + fileName;
    bool received = false;
    qint64 receivedSize = -1;
    const QMetaObject::Connection receivedConnection =
        QObject::connect(&to.conversation, &Conversation::receiveMessageFinished, &to.conversation,
            [&](int, QList<Conversation::MessageEntry>& messages) {
                received = true;
                if (messages.size() == 1)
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
    round.clientSendCpu = clientSent - clientStart;
    round.serverSendCpu = serverSent - serverStart;
    round.clientReceiveCpu = cpuSeconds(0) - clientSent;
    round.serverReceiveCpu = cpuSeconds(serverPid) - serverSent;
    // The next round's copy lands under the same name.
    QFile::remove(cached);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // The transport leaves the content type to Qt's default on purpose; Qt warns about it on
    // every request, which would bury the figures.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (!text.startsWith(QLatin1String("content-type missing")))
            std::fprintf(stderr, "%s\n", qPrintable(text));
        if (type == QtFatalMsg)
            std::abort();
    });
    // As the program's entry does: large transfer buffers stay in the heap between replies.
    ProcessTuning::tuneClientAllocator();
    QCoreApplication app(argc, argv);
    const int mib = argc > 1 ? QByteArray(argv[1]).toInt() : 50;
    const int rounds = qMax(1, argc > 2 ? QByteArray(argv[2]).toInt() : 3);
    const qint64 size = qint64(mib) << 20;
    QTemporaryDir work;
    Server server;
    if (!server.start(work.path())) {
        std::fprintf(stderr, "cannot start parlox-server\n");
        return 1;
    }
    const QString fileName = QStringLiteral("payload.bin");
    const QString path = work.filePath(fileName);
    if (!writeRandomFile(path, size)) {
        std::fprintf(stderr, "cannot write the payload\n");
        return 1;
    }
    const QByteArray message = "<file><type>f</type><name>" + path.toUtf8() + "</name></file>";
    // The wire form: the file's bytes plus the block's tags.
    const qint64 wireSize = size + 40;
    const int posts = int((wireSize + Chunk - 1) / Chunk);

    std::unique_ptr<Client> alice = std::make_unique<Client>(server.port());
    std::unique_ptr<Client> bob = std::make_unique<Client>(server.port());
    const QString aliceID = QStringLiteral("10001"), bobID = QStringLiteral("10002");
    if (!alice->logIn(aliceID, QStringLiteral("alice1"))
        || !bob->logIn(bobID, QStringLiteral("bob2")) || !alice->addFriend(bobID)
        || !bob->addFriend(aliceID)) {
        std::fprintf(stderr, "cannot log in\n");
        return 1;
    }

    QVector<double> loops, channels, sends, receives, totals, prepares;
    QVector<Round> done;
    double loopClientCpu = 0, loopServerCpu = 0, channelClientCpu = 0, channelServerCpu = 0;
    for (int r = 0; r < rounds; ++r) {
        double c0 = cpuSeconds(0), s0 = cpuSeconds(server.pid());
        const double loop = postLoop(server.port(), posts);
        loopClientCpu += cpuSeconds(0) - c0;
        loopServerCpu += cpuSeconds(server.pid()) - s0;
        Round round;
        if (loop < 0
            || !transfer(
                *alice, *bob, bobID, aliceID, message, fileName, size, server.pid(), round))
            return 1;
        c0 = cpuSeconds(0);
        s0 = cpuSeconds(server.pid());
        const double channel = channelLoop(
            server.port(), posts, alice->account.sessionID(), alice->account.sessionKey());
        channelClientCpu += cpuSeconds(0) - c0;
        channelServerCpu += cpuSeconds(server.pid()) - s0;
        loops.append(loop);
        channels.append(channel);
        sends.append(round.send);
        receives.append(round.receive);
        totals.append(round.send + round.receive);
        prepares.append(round.prepare);
        done.append(round);
    }
    const qint64 clientPeak = peakKiB(0);
    const qint64 serverPeak = peakKiB(server.pid());
    server.stop();

    const double loop = median(loops), channel = median(channels), send = median(sends),
                 receive = median(receives), total = median(totals);
    const double fileMiB = double(size) / (1 << 20);
    std::printf("file: %.0f MiB, %d chunks of %d bytes; %d rounds, medians\n", fileMiB, posts,
        Chunk, rounds);
    std::printf("baseline loop: %d posts in %.3f s = %.0f requests/s (%.1f MiB/s)  [%s]\n", posts,
        loop, posts / loop, fileMiB / loop, listed(loops).constData());
    std::printf("the same posts through the client's encrypted channel: %.3f s = %.0f "
                "requests/s (%.2f of the bare loop)  [%s]\n",
        channel, posts / channel, loop / channel, listed(channels).constData());
    std::printf("ours: send %.3f s + receive %.3f s = %.3f s = %.1f MiB/s end to end  [%s]\n", send,
        receive, total, fileMiB / total, listed(totals).constData());
    std::printf("of the send: %.3f s preparing the message\n", median(prepares));
    const double ratio = loop / total;
    std::printf("ratio ours/baseline: %.2f end to end (goal >= 0.8%s); send alone %.2f, receive "
                "alone %.2f\n",
        ratio, ratio >= 0.8 ? "" : ", MISSED", loop / send, loop / receive);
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
    std::printf("processor time per round: bare loop client %.3f s, server %.3f s; channel loop "
                "client %.3f s, server %.3f s\n",
        loopClientCpu / rounds, loopServerCpu / rounds, channelClientCpu / rounds,
        channelServerCpu / rounds);
    const bool memoryMet = clientPeak <= 3 * 1024 * fileMiB && serverPeak <= 3 * 1024 * fileMiB;
    std::printf("peak memory: client %.0f MiB (%.2f x file), server %.0f MiB (%.2f x file); "
                "goal <= 3 x file%s\n",
        clientPeak / 1024.0, clientPeak / 1024.0 / fileMiB, serverPeak / 1024.0,
        serverPeak / 1024.0 / fileMiB, memoryMet ? "" : ", MISSED");
    return ratio >= 0.8 && memoryMet ? 0 : 1;
}
