// Load on several parlox-server processes that share one PostgreSQL database and one port
// (--reuse-port): 200 clients on loopback, each logged in with an account and a record
// session, send small messages to a friend and fetch the friend's messages, one request at a
// time, for a fixed time. Reports requests per second, p50/p99 latency, CPU time per
// component, and whether every acknowledged message arrived exactly once. One more run kills
// a process halfway: its clients reconnect (the kernel hands their new connections to the
// survivors) and go on with the same sessions.
//
//   bench_serverload                    starts a throwaway PostgreSQL cluster (fsync on)
//   PARLOX_BENCH_DB=postgresql://... bench_serverload     uses that database (a new schema)
//   PARLOX_BENCH_SECONDS=N             load time per run (default 10)
//   bench_serverload --smoke           4 clients, 1 and 2 processes for 0.5 s each, no kill;
//                                      on PARLOX_TEST_DB when the test run set it
//
// The goal: two processes give at least 1.6 times the throughput of one.
//
//   bench_serverload compare BINARY   one process of this build against one of another
//                                      build's parlox-server, alternating, 3 rounds each
//
//   bench_serverload queue            accepting and polling at 10 and 10,000 waiting
//                                      messages, on the store
//
//   bench_serverload held              20,000 held polls besides the 200 clients on one
//                                      process (PARLOX_BENCH_HELD=N for another count), their
//                                      wake-ups, and a burst of 1,000 log-ins; see heldMain()

#include "bench/common/benchutil.h"
#include "conversation/conversation.h"
#include "conversation/recordtransfer.h"
#include "crypto/encryptor.h"
#include "protocol/listformats.h"
#include "protocol/protocol.h"
#include "server/epolldispatcher.h"
#include "server/pgstore.h"
#include "server/serverlog.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// 200 clients; PARLOX_BENCH_CLIENTS (2 to 1000, even) changes it for a closer look.
int Clients = 200;
constexpr int MessageBytes = 256;
const QByteArray ClientMagic = QByteArrayLiteral("ParLoxCQ");
const QByteArray ServerMagic = QByteArrayLiteral("ParLoxSR");

// Flushes after each line so that progress shows at once even when the output goes to a pipe or a
// file.
void say(const QString& text)
{
    std::printf("%s\n", qPrintable(text));
    std::fflush(stdout);
}

// CPU seconds (user + system) a process has used so far; 0 when it is gone.
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    // The process name stands in parentheses and may itself contain spaces or parentheses, so
    // splitting starts two characters after the last ')'. Index 0 is then the state, the third
    // field of the stat line, which puts user and system time (fields 14 and 15) at 11 and 12.
    // Both are in clock ticks, hence the division by the tick rate.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / sysconf(_SC_CLK_TCK);
}

// CPU seconds the whole machine spent busy so far (every process, ours and others').
double machineBusySeconds()
{
    QFile stat(QStringLiteral("/proc/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // The first line sums all cores. Its label is followed by two spaces, which simplified()
    // reduces to one; otherwise an empty field would shift every index. Idle (4) and iowait (5)
    // are left out of the busy sum.
    const QList<QByteArray> f = stat.readLine().simplified().split(' ');
    if (f.size() < 9)
        return 0;
    // user nice system idle iowait irq softirq steal
    const qint64 busy = f.at(1).toLongLong() + f.at(2).toLongLong() + f.at(3).toLongLong()
        + f.at(6).toLongLong() + f.at(7).toLongLong() + f.at(8).toLongLong();
    return double(busy) / sysconf(_SC_CLK_TCK);
}

// Reads the field after the state, which is the parent's process ID. Returns 0 when the process
// has ended, which is normal while walking /proc, since entries can vanish between the listing and
// this read.
qint64 parentOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() : 0;
}

// ---- the database ---------------------------------------------------------------------

// A PostgreSQL cluster of the bench's own (scripts/pgtest.sh, with fsync on, as a real
// deployment), or the one PARLOX_BENCH_DB names.
class Database {
public:
    bool start()
    {
        m_url = QString::fromLocal8Bit(qgetenv("PARLOX_BENCH_DB"));
        // A smoke run measures nothing: the test run's throwaway cluster will do.
        if (m_url.isEmpty() && BenchUtil::smoke())
            m_url = QString::fromLocal8Bit(qgetenv("PARLOX_TEST_DB"));
        if (!m_url.isEmpty())
            return true;
        m_dir =
            std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/pgbench-XXXXXX"));
        m_dir->setAutoRemove(false); // removed after the cluster stopped, as its owner
        ::chmod(QFile::encodeName(m_dir->path()).constData(), 0755);
        QProcess script;
        script.start(QStringLiteral(PARLOX_SOURCE_DIR "/scripts/pgtest.sh"),
            { QStringLiteral("start"), m_dir->path() + QStringLiteral("/pg"),
                QStringLiteral("--durable") });
        if (!script.waitForFinished(120000) || script.exitCode() != 0) {
            say(QStringLiteral("cannot start PostgreSQL: %1")
                    .arg(QString::fromLocal8Bit(script.readAllStandardError())));
            return false;
        }
        m_url = QString::fromLocal8Bit(script.readAllStandardOutput()).trimmed();
        m_started = true;
        return true;
    }

    void stop()
    {
        // Does nothing for an outside database, or on a second call. The cluster is stopped before
        // its directory is removed, because a running server still uses those files.
        if (!m_started)
            return;
        QProcess::execute(QStringLiteral(PARLOX_SOURCE_DIR "/scripts/pgtest.sh"),
            { QStringLiteral("stop"), m_dir->path() + QStringLiteral("/pg") });
        QDir(m_dir->path()).removeRecursively();
        m_started = false;
    }

    QString location(const QString& schema) const
    {
        return m_url + (m_url.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?'))
            + QStringLiteral("schema=") + schema;
    }

    // The postmaster and its children.
    double cpuSeconds() const
    {
        if (!m_started)
            return 0;
        QFile pidFile(m_dir->path() + QStringLiteral("/pg/data/postmaster.pid"));
        if (!pidFile.open(QIODevice::ReadOnly))
            return 0;
        // The first line of postmaster.pid is the process ID of the postmaster. PostgreSQL's
        // backends and background workers are its direct children, so one level of parent lookup
        // finds them.
        const qint64 master = pidFile.readLine().trimmed().toLongLong();
        // The `::` is needed: inside the class the member of the same name hides the free function
        // that takes a process ID. Only processes alive at this moment are summed.
        double total = ::cpuSeconds(master);
        const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
        for (const QString& entry : entries) {
            bool number = false;
            const qint64 pid = entry.toLongLong(&number);
            if (number && parentOf(pid) == master)
                total += ::cpuSeconds(pid);
        }
        return total;
    }

private:
    QString m_url;
    std::unique_ptr<QTemporaryDir> m_dir;
    // True only while a cluster started by this object is running.
    bool m_started = false;
};

// ---- the server processes -------------------------------------------------------------

class ServerGroup {
public:
    // Lets run() return early on an error without leaving server processes behind.
    ~ServerGroup() { stop(); }

    // The server binary that start() runs: this build's, or another build's to compare with.
    static QString& binary()
    {
        static QString path = QStringLiteral(PARLOX_SERVER_BINARY);
        return path;
    }

    bool start(const QString& db, int count, QStringList limits = {})
    {
        if (limits.isEmpty())
            limits = QStringList { QStringLiteral("--max-connections"), QStringLiteral("1000"),
                QStringLiteral("--max-connections-per-address"), QStringLiteral("1000") };
        for (int i = 0; i < count; ++i) {
            auto process = std::make_unique<QProcess>();
            process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            process->start(binary(),
                QStringList { QStringLiteral("serve"), QStringLiteral("--db"), db,
                    QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(m_port),
                    QStringLiteral("--reuse-port") }
                    + limits);
            if (!process->waitForStarted(10000))
                return false;
            QByteArray out;
            QElapsedTimer timer;
            timer.start();
            while (!out.contains('\n') && timer.elapsed() < 30000) {
                process->waitForReadyRead(100);
                out += process->readAllStandardOutput();
                if (process->state() != QProcess::Running)
                    return false;
            }
            const int colon = out.lastIndexOf(':');
            m_port = quint16(out.mid(colon + 1).trimmed().toUInt());
            if (m_port == 0)
                return false;
            m_processes.push_back(std::move(process));
        }
        return true;
    }

    // A hard kill, so the process cannot finish its requests or close its connections in order.
    // The entry stays in the vector, which keeps the other indexes valid; its process ID then
    // reads 0 and it adds nothing to cpuSeconds().
    void kill(int index)
    {
        m_processes.at(size_t(index))->kill();
        m_processes.at(size_t(index))->waitForFinished(5000);
    }

    void stop()
    {
        for (auto& process : m_processes) {
            if (process->state() == QProcess::Running) {
                process->terminate();
                process->waitForFinished(10000);
            }
        }
        // Destroying the QProcess objects also kills any server that did not end within its ten
        // seconds. Resetting the port lets a later start() pick a new one.
        m_processes.clear();
        m_port = 0;
    }

    double cpuSeconds() const
    {
        double total = 0;
        for (const auto& process : m_processes)
            total += ::cpuSeconds(process->processId());
        return total;
    }

    quint16 port() const { return m_port; }
    qint64 pid(int index) const { return m_processes.at(size_t(index))->processId(); }

private:
    std::vector<std::unique_ptr<QProcess>> m_processes;
    quint16 m_port = 0;
};

// ---- the clients ----------------------------------------------------------------------

struct Totals {
    // Holds successful requests only, so its size equals `requests` and failures do not distort
    // the percentiles.
    std::vector<double> latenciesMs;
    qint64 requests = 0;
    qint64 failures = 0; // requests that got no reply at all (a process died under them)
    qint64 retries = 0;
    qint64 refusals = 0; // replies with another status than success
};

// One kept-alive HTTP connection, one request at a time. A request whose connection breaks
// before its reply is sent once more on a new connection (on a shared port the kernel gives
// that one to a live process).
class Channel : public QObject {
public:
    using Done = std::function<void(bool ok, const QByteArray& body, bool retried)>;

    Channel(quint16 port, Totals* totals)
        : m_port(port)
        , m_totals(totals)
    {
    }

    // Connections leave from this address (127.0.x.y: many clients on one machine).
    void bindTo(const QHostAddress& address) { m_bind = address; }

    // Takes one request at a time: path, body and callback are overwritten, so it must not be
    // called again before `done` has run. Calling it from within `done` is fine. The clock starts
    // here and not in send(), so the latency of a resent request includes the broken attempt.
    void post(const QByteArray& path, const QByteArray& body, Done done)
    {
        m_path = path;
        m_body = body;
        m_done = std::move(done);
        m_retried = false;
        m_clock.start();
        send();
    }

private:
    void connectSocket()
    {
        m_socket = std::make_unique<QTcpSocket>();
        QTcpSocket* socket = m_socket.get();
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // Signals of a socket given up already (a break reports itself twice) are ignored.
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            if (socket == m_socket.get())
                onRead();
        });
        auto broken = [this, socket] {
            if (socket == m_socket.get())
                onBroken();
        };
        connect(socket, &QTcpSocket::disconnected, this, broken);
        connect(socket, &QAbstractSocket::errorOccurred, this, broken);
        if (!m_bind.isNull())
            m_socket->bind(m_bind);
        m_socket->connectToHost(QStringLiteral("127.0.0.1"), m_port);
    }

    void send()
    {
        // Reuses the open connection, and makes a new one for the first request, after a break, or
        // when the socket has closed while idle.
        if (!m_socket || m_socket->state() == QAbstractSocket::UnconnectedState)
            connectSocket();
        // A broken connection may have left part of a reply here; the new reply must not be
        // appended to it.
        m_buffer.clear();
        m_inFlight = true;
        QByteArray request = "POST " + m_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
            + QByteArray::number(m_body.size()) + "\r\n\r\n";
        request += m_body;
        m_socket->write(request);
    }

    // Runs for each piece that arrives and returns until the reply is complete. With the blank
    // line at offset 100 and a Content-Length of 40 it waits for 100 + 4 + 40 = 144 bytes. A reply
    // without that header is taken to have no body. The header block is lowercased because header
    // names may come in any case.
    void onRead()
    {
        m_buffer += m_socket->readAll();
        const int end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QByteArray head = m_buffer.left(end).toLower();
        const int at = head.indexOf("content-length:");
        const int length =
            at < 0 ? 0 : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toInt();
        if (m_buffer.size() < end + 4 + length)
            return;
        const bool ok = m_buffer.startsWith("HTTP/1.1 200");
        const QByteArray body = m_buffer.mid(end + 4, length);
        // Must come before finish(), whose callback may already start the next request on this
        // channel.
        m_buffer.remove(0, end + 4 + length);
        finish(ok, body);
    }

    void onBroken()
    {
        // This runs inside a signal of the socket, which therefore must not be deleted on the
        // spot. Releasing the pointer also makes m_socket null, so a second signal from the same
        // socket fails the comparison in connectSocket() and the next send() connects anew.
        m_socket.release()->deleteLater();
        // A connection that drops between two requests costs nothing; the next post() replaces it.
        if (!m_inFlight)
            return;
        // First break: the same bytes are sent once more, from the event loop and not from within
        // the dying socket's signal. Second break: the request is given up and its callback gets
        // ok == false with retried == true, so the caller knows that either attempt may have
        // reached a server.
        if (!m_retried) {
            m_retried = true;
            ++m_totals->retries;
            QTimer::singleShot(0, this, [this] { send(); });
            return;
        }
        ++m_totals->failures;
        finish(false, QByteArray());
    }

    void finish(bool ok, const QByteArray& body)
    {
        // Flag and callback are cleared before the callback runs, because it may call post(),
        // which sets both again. Moving m_done to a local also keeps the running function object
        // alive while post() assigns a new one.
        m_inFlight = false;
        if (ok) {
            ++m_totals->requests;
            m_totals->latenciesMs.push_back(double(m_clock.nsecsElapsed()) / 1e6);
        }
        Done done = std::move(m_done);
        if (done)
            done(ok, body, m_retried);
    }

    quint16 m_port;
    QHostAddress m_bind;
    Totals* m_totals;
    std::unique_ptr<QTcpSocket> m_socket;
    // Path and body are kept until the reply is in, since a resend builds the request from them
    // again.
    QByteArray m_path, m_body, m_buffer;
    Done m_done;
    // Tells a break that cut off a request from one on an idle connection.
    bool m_inFlight = false;
    bool m_retried = false;
    QElapsedTimer m_clock;
};

// What was sent and what arrived, per sender and sequence number.
struct Ledger {
    std::map<QString, std::map<int, int>> acknowledged; // sender -> seq -> 1
    std::map<QString, std::map<int, int>> uncertain; // the reply was lost: sent or not
    std::map<QString, std::map<int, int>> received; // sender -> seq -> times
    qint64 corrupt = 0; // a message whose bytes are not what was sent
};

// Builds a text that the receiver can reproduce from the sender and number it carries, so each
// byte can be checked without storing what was sent. For sender 20001 and seq 5 the prefix is 14
// bytes long and the first filler letter is (14 * 7 + 5) % 26 = 25, a 'z'. The filler has no
// spaces, so splitting at spaces in take() still yields sender and number.
QByteArray messageFor(const QString& sender, int seq)
{
    QByteArray text = "bench " + sender.toLatin1() + ' ' + QByteArray::number(seq) + ' ';
    while (text.size() < MessageBytes)
        text += char('a' + (text.size() * 7 + seq) % 26);
    return text;
}

class Client : public QObject {
public:
    Client(const QString& id, const QString& peer, quint16 port, Totals* totals, Ledger* ledger)
        : m_id(id)
        , m_peer(peer)
        , m_channel(port, totals)
        , m_totals(totals)
        , m_ledger(ledger)
    {
    }

    std::function<void()> onIdle; // called when the client stops (logged in, or load over)
    bool loggedIn = false;
    bool failed = false; // its log-in failed
    bool quiet = false; // says nothing of a failed log-in
    void bindTo(const QHostAddress& address) { m_channel.bindTo(address); }
    bool running = false; // keep making requests
    int drainFetches = 0; // whole fetches still to make before going idle

    // Two exchanges give the account session. The first sends the random r encrypted with a key
    // made from password and ID; the reply holds x under the same key, and r xor x is the key of
    // the second exchange. That one proves the password and brings the session ID in the clear and
    // the session key encrypted. The password must match the verifier stored by run().
    void logIn()
    {
        const QString password = QStringLiteral("pw") + m_id;
        const QByteArray passwordKey =
            Encryptor::hmacSha256(Encryptor::sha256(password.toLatin1()), m_id.toLatin1()).left(16);
        const QByteArray r = Encryptor::randomBytes(16);
        QByteArray c1;
        Encryptor::encrypt(Encryptor::AES, r, passwordKey, c1);
        const QByteArray step1 = QByteArrayLiteral("\x0A\x01")
            + Encryptor::shiftBytes(ListFormats::toIDField(m_id), c1, 0x80) + c1;
        m_channel.post("/Account/log/login.php", ClientMagic + step1,
            [this, password, passwordKey, r](bool ok, const QByteArray& body, bool) {
                if (!ok || body.size() <= 8 + 15)
                    return failLogIn();
                QByteArray x;
                Encryptor::decrypt(Encryptor::AES, body.mid(9), passwordKey, x);
                const QByteArray ks = Encryptor::xorBytes(r, x);
                QByteArray b = Encryptor::sha256(password.toLatin1()).left(16) + '\x01';
                QByteArray encrypted;
                Encryptor::encrypt(Encryptor::AES, b, ks, encrypted);
                const QByteArray step2 = QByteArrayLiteral("\x0A\x02")
                    + Encryptor::hmacSha256(ListFormats::toIDField(m_id), ks).left(8) + encrypted;
                m_channel.post("/Account/log/login.php", ClientMagic + step2,
                    [this, ks](bool ok, const QByteArray& body, bool) {
                        if (!ok || body.size() <= 8 + 15)
                            return failLogIn();
                        QByteArray p;
                        Encryptor::decrypt(Encryptor::AES, body.mid(8 + 17), ks, p);
                        // Decrypting with a wrong key yields noise, which the checksum catches.
                        // The 24 bytes are the 4 of the checksum, 4 that are skipped and the 16 of
                        // the session key.
                        if (p.size() < 24 || p.left(4) != Encryptor::crc32(p.mid(4)))
                            return failLogIn();
                        // The ID follows the 8-byte magic and one more byte, so it covers offsets
                        // 9 to 24, and the encrypted part starts at 25, the 8 + 17 above.
                        m_sessionId = body.mid(9, 16);
                        m_key = p.mid(8, 16);
                        recordLogIn();
                    });
            });
    }

    // Picks the next request. A drain goes first, then the stop, then sending and fetching take
    // turns: at 0 sends and 0 fetches it sends, at 1 and 0 it fetches. m_fetches grows only when a
    // fetch is over, so one that needs several requests is carried through before the next send.
    void step()
    {
        if (drainFetches > 0)
            fetchStep();
        else if (!running) {
            if (onIdle)
                onIdle();
        } else if (m_sends <= m_fetches)
            sendOne();
        else
            fetchStep();
    }

private:
    void failLogIn()
    {
        failed = true;
        if (!quiet)
            say(QStringLiteral("log-in of %1 failed").arg(m_id));
        if (onIdle)
            onIdle();
    }

    void recordLogIn()
    {
        const QByteArray r = Encryptor::randomBytes(16);
        call("/Record/log/login.php", r, [this, r](int status, const QByteArray& reply, bool) {
            if (status != 1 || reply.size() != 18)
                return failLogIn();
            // The session ID stays, but the key is replaced by one derived from the old key and r.
            // This must wait for the reply, which call() has just decrypted with the old key;
            // later requests use the new one.
            m_key = Encryptor::hmacSha256(m_key, r).left(16);
            loggedIn = true;
            if (onIdle)
                onIdle();
        });
    }

    // An enveloped request; status is the reply's status byte, 0 when there was none.
    void call(const QByteArray& path, const QByteArray& payload,
        std::function<void(int status, const QByteArray& reply, bool retried)> done)
    {
        QByteArray encrypted;
        Encryptor::encrypt(Encryptor::AES, Encryptor::crc32(payload) + payload, m_key, encrypted);
        m_channel.post(path, ClientMagic + m_sessionId + encrypted,
            [this, done](bool ok, const QByteArray& body, bool retried) {
                QByteArray plain;
                if (ok && body.size() > 8 + 4)
                    Encryptor::decrypt(Encryptor::AES, body.mid(8), m_key, plain);
                // A usable reply has at least five bytes, four of checksum and the status.
                // Anything else reaches the caller as status 0. It counts as a refusal only if
                // HTTP reported success; a request lost with its connection is already in
                // Totals::failures.
                if (plain.size() < 5 || plain.left(4) != Encryptor::crc32(plain.mid(4))) {
                    if (ok)
                        ++m_totals->refusals;
                    return done(0, QByteArray(), retried);
                }
                // Without the checksum, the reply handed on begins with its status byte.
                plain.remove(0, 4);
                if (quint8(plain.at(0)) != 1)
                    ++m_totals->refusals;
                done(quint8(plain.at(0)), plain, retried);
            });
    }

    void sendOne()
    {
        // A number is used up even if the send fails, so two messages of one sender never share
        // one and a repeated number on arrival means a second delivery.
        const int seq = m_nextSeq++;
        TransferEntry entry;
        entry.peerID = m_peer;
        entry.content = messageFor(m_id, seq);
        entry.handle = QByteArray(16, '\0');
        // Counted at the start, so a failed send also passes the turn to fetching.
        ++m_sends;
        call("/Record/query/action.php", RecordTransfer::chunkRequest(entry),
            [this, seq](int status, const QByteArray&, bool retried) {
                // Status 1 makes the message one that has to arrive. After a resend, another
                // status is not proof of absence, since the first attempt may have been stored
                // before its connection broke. A plain refusal without a resend is entered
                // nowhere, so if that message arrives after all, run() counts it as corrupt.
                if (status == 1)
                    m_ledger->acknowledged[m_id][seq] = 1;
                else if (retried || status == 0)
                    m_ledger->uncertain[m_id][seq] = 1; // it may have been stored before
                // Goes through the event loop because this callback runs inside the channel's read
                // handler; calling step() directly would nest deeper with each request.
                QTimer::singleShot(0, this, [this] { step(); });
            });
    }

    // Makes one request of a fetch. As long as the reply asks for more, m_receive keeps its state
    // and the next step continues from it. On the end or a failure it is reset, but messages are
    // taken only from a finished fetch.
    void fetchStep()
    {
        call("/Record/query/action.php", RecordTransfer::receiveRequest(m_receive),
            [this](int status, const QByteArray& reply, bool) {
                const auto next = status == 1
                    ? RecordTransfer::applyReceiveReply(m_receive, reply, 1, qint64(1) << 30)
                    : RecordTransfer::ReceiveStep::Failed;
                if (next != RecordTransfer::ReceiveStep::RequestNext) {
                    if (next == RecordTransfer::ReceiveStep::Finished) {
                        for (const Conversation::MessageEntry& m : qAsConst(m_receive.messages))
                            take(m.content);
                        m_lastFetchEmpty = m_receive.messages.isEmpty();
                    }
                    m_receive = TransferEntry();
                    m_receive.peerID = m_peer;
                    ++m_fetches;
                    // A failed fetch uses up its turn too, so a drain round ends even if the
                    // server keeps refusing.
                    if (drainFetches > 0)
                        --drainFetches;
                }
                QTimer::singleShot(0, this, [this] { step(); });
            });
    }

    // Sender and number come from the text itself. A message whose head is readable but whose
    // bytes differ is counted as corrupt and also as received; one without a readable head is only
    // corrupt.
    void take(const QByteArray& content)
    {
        const QList<QByteArray> words = content.split(' ');
        if (words.size() < 3 || words.at(0) != "bench") {
            ++m_ledger->corrupt;
            return;
        }
        const QString sender = QString::fromLatin1(words.at(1));
        const int seq = words.at(2).toInt();
        if (content != messageFor(sender, seq))
            ++m_ledger->corrupt;
        ++m_ledger->received[sender][seq];
    }

public:
    // Drops what an interrupted fetch has left, so the next one starts from the beginning. Needed
    // before the first fetch, as it also sets the peer.
    void prepareFetch()
    {
        m_receive = TransferEntry();
        m_receive.peerID = m_peer;
    }
    bool lastFetchEmpty() const { return m_lastFetchEmpty; }

private:
    QString m_id, m_peer;
    Channel m_channel;
    Totals* m_totals;
    Ledger* m_ledger;
    QByteArray m_sessionId, m_key;
    TransferEntry m_receive;
    int m_nextSeq = 0;
    qint64 m_sends = 0, m_fetches = 0;
    bool m_lastFetchEmpty = false;
};

struct Result {
    int processes = 0;
    double seconds = 0;
    double throughput = 0;
    double p50 = 0, p99 = 0;
    double serverCpu = 0, databaseCpu = 0, benchCpu = 0, machineCpu = 0;
    qint64 acknowledged = 0, lost = 0, duplicates = 0, uncertainArrived = 0, corrupt = 0;
    qint64 failures = 0, retries = 0, refusals = 0;
    double statementsPerRequest = -1; // -1: not counted
    bool ok = false;
};

// Statements the database ran, from pg_stat_statements (loaded by scripts/pgtest.sh where
// PostgreSQL ships it); -1 when it is not there.
class StatementCount {
public:
    explicit StatementCount(const QString& url)
    {
        PgLocation location;
        QString error;
        if (!PgLocation::parse(url, &location, &error))
            return;
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_name);
        db.setHostName(location.host);
        if (location.port > 0)
            db.setPort(location.port);
        db.setUserName(location.user);
        db.setPassword(location.password);
        db.setDatabaseName(location.database);
        QSqlQuery q(db);
        m_ok = db.open()
            && q.exec(QStringLiteral("SELECT 1 FROM pg_extension WHERE extname = "
                                     "'pg_stat_statements'"))
            && (q.next() || q.exec(QStringLiteral("CREATE EXTENSION pg_stat_statements")))
            && q.exec(QStringLiteral("SELECT 1 FROM pg_stat_statements LIMIT 1"));
    }
    ~StatementCount() { QSqlDatabase::removeDatabase(m_name); }

    qint64 now() const
    {
        if (!m_ok)
            return -1;
        QSqlQuery q(QSqlDatabase::database(m_name));
        if (!q.exec(QStringLiteral("SELECT coalesce(sum(calls), 0) FROM pg_stat_statements WHERE "
                                   "dbid = (SELECT oid FROM pg_database WHERE datname = "
                                   "current_database())"))
            || !q.next())
            return -1;
        return q.value(0).toLongLong();
    }

    // The statements run most often, with their calls, most first.
    QList<QPair<QString, qint64>> top(int count) const
    {
        QList<QPair<QString, qint64>> list;
        QSqlQuery q(QSqlDatabase::database(m_name));
        if (!m_ok
            || !q.exec(QStringLiteral("SELECT calls, query FROM pg_stat_statements WHERE dbid = "
                                      "(SELECT oid FROM pg_database WHERE datname = "
                                      "current_database()) ORDER BY calls DESC LIMIT %1")
                           .arg(count)))
            return list;
        while (q.next())
            list.append({ q.value(1).toString().simplified(), q.value(0).toLongLong() });
        return list;
    }
    void reset() const
    {
        QSqlQuery q(QSqlDatabase::database(m_name));
        if (m_ok)
            q.exec(QStringLiteral("SELECT pg_stat_statements_reset()"));
    }

private:
    const QString m_name = QStringLiteral("statement-count");
    bool m_ok = false;
};

// Runs the event loop until the predicate holds or the time is up; false on time-out.
bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // Sleeps in the event loop between events (processEvents with a time limit would spin
    // and take a core from the servers); the ticker bounds each sleep.
    QTimer ticker;
    ticker.start(50);
    // The condition is tested before the time, so one that already holds succeeds whatever the
    // limit.
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Accounts 20001..20200; 2k and 2k+1 are friends.
bool addAccounts(const QString& url)
{
    PgLocation location;
    QString error;
    if (!PgLocation::parse(url, &location, &error))
        return false;
    const QString name = QStringLiteral("accounts");
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(location.host);
        if (location.port > 0)
            db.setPort(location.port);
        db.setUserName(location.user);
        db.setPassword(location.password);
        db.setDatabaseName(location.database);
        db.setConnectOptions(QStringLiteral("options=-csearch_path=%1").arg(location.schema));
        ok = db.open() && db.transaction();
        QSqlQuery account(db);
        ok = ok
            && account.prepare(QStringLiteral("INSERT INTO accounts (id, verifier, state, "
                                              "offline_message, storage_key, created)"
                                              " VALUES (?, ?, 2, '', ?, 1)"));
        for (int i = 0; ok && i < Clients; ++i) {
            const QString id = QString::number(20001 + i);
            account.bindValue(0, id);
            account.bindValue(1, Encryptor::sha256(QByteArray("pw") + id.toLatin1()));
            account.bindValue(2, Encryptor::randomBytes(16));
            ok = account.exec();
        }
        QSqlQuery friends(db);
        ok = ok
            && friends.prepare(QStringLiteral(
                "INSERT INTO friendships (account_id, friend_id, since) VALUES (?, ?, 1)"));
        for (int i = 0; ok && i < Clients; ++i) {
            friends.bindValue(0, QString::number(20001 + i));
            friends.bindValue(1, QString::number(20001 + (i ^ 1)));
            ok = friends.exec();
        }
        ok = ok && db.commit();
        if (!ok)
            say(QStringLiteral("cannot add the accounts: %1").arg(db.lastError().text()));
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

Result run(Database& database, int processes, double seconds, bool killOne, int round)
{
    Result result;
    result.processes = processes;
    const QString schema =
        QStringLiteral("load_%1_%2_%3").arg(processes).arg(round).arg(::getpid());
    const QString db = database.location(schema);
    // The servers make the tables, each build at its own schema version; the accounts go in
    // with plain statements that every version understands.
    ServerGroup servers;
    if (!servers.start(db, processes) || !addAccounts(db)) {
        say(QStringLiteral("cannot start %1 server processes").arg(processes));
        return result;
    }

    Totals totals;
    Ledger ledger;
    std::vector<std::unique_ptr<Client>> clients;
    int idle = 0;
    for (int i = 0; i < Clients; ++i) {
        const QString id = QString::number(20001 + i), peer = QString::number(20001 + (i ^ 1));
        clients.push_back(std::make_unique<Client>(id, peer, servers.port(), &totals, &ledger));
        clients.back()->onIdle = [&idle] { ++idle; };
        clients.back()->logIn();
    }
    waitUntil([&] { return idle == Clients; }, 120000);
    for (const auto& c : clients) {
        if (!c->loggedIn) {
            say(QStringLiteral("not every client logged in"));
            return result;
        }
    }

    // The load.
    const StatementCount statements(db);
    statements.reset(); // so that the list below shows this run's statements
    const qint64 statements0 = statements.now();
    totals = Totals();
    totals.latenciesMs.reserve(1 << 20);
    const double serverCpu0 = servers.cpuSeconds(), databaseCpu0 = database.cpuSeconds(),
                 benchCpu0 = cpuSeconds(::getpid()), machineCpu0 = machineBusySeconds();
    idle = 0;
    QElapsedTimer clock;
    clock.start();
    for (const auto& c : clients) {
        c->running = true;
        c->prepareFetch();
        c->step();
    }
    bool killed = false;
    QTimer stopper;
    stopper.setSingleShot(true);
    QObject::connect(&stopper, &QTimer::timeout, [&] {
        for (const auto& c : clients)
            c->running = false;
    });
    stopper.start(int(seconds * 1000));
    QTimer killer;
    killer.setSingleShot(true);
    QObject::connect(&killer, &QTimer::timeout, [&] {
        servers.kill(0);
        killed = true;
    });
    if (killOne)
        killer.start(int(seconds * 500));
    waitUntil([&] { return idle == Clients; }, int(seconds * 1000) + 60000);
    result.seconds = double(clock.nsecsElapsed()) / 1e9;
    // CPU of the killed process is gone with it: the figure then covers the survivors.
    result.serverCpu = servers.cpuSeconds() - (killed ? 0 : serverCpu0);
    result.databaseCpu = database.cpuSeconds() - databaseCpu0;
    result.benchCpu = cpuSeconds(::getpid()) - benchCpu0;
    result.machineCpu = machineBusySeconds() - machineCpu0;
    const qint64 loadRequests = totals.requests;
    result.throughput = double(loadRequests) / result.seconds;
    const qint64 statements1 = statements.now();
    if (statements0 >= 0 && statements1 >= statements0 && loadRequests > 0) {
        result.statementsPerRequest = double(statements1 - statements0 - 1) / double(loadRequests);
        if (processes == 1 && !killOne) {
            for (const auto& [query, calls] : statements.top(12))
                say(QStringLiteral("    %1 per request: %2")
                        .arg(double(calls) / double(loadRequests), 5, 'f', 2)
                        .arg(query.left(110)));
        }
    }
    std::vector<double> l = totals.latenciesMs;
    std::sort(l.begin(), l.end());
    if (!l.empty()) {
        result.p50 = l[l.size() / 2];
        result.p99 = l[std::min(l.size() - 1, size_t(double(l.size()) * 0.99))];
    }
    result.failures = totals.failures;
    result.retries = totals.retries;
    result.refusals = totals.refusals;

    // Drain: fetch until every acknowledged message is in. Messages handed out by a killed
    // process wait again once their mark has expired (two minutes): a drain after a kill
    // takes that long.
    auto missing = [&] {
        qint64 n = 0;
        for (const auto& [sender, seqs] : ledger.acknowledged)
            for (const auto& [seq, one] : seqs)
                n += ledger.received[sender].count(seq) ? 0 : 1;
        return n;
    };
    QElapsedTimer drainClock;
    drainClock.start();
    const int drainLimitMs = killOne ? 200000 : 30000;
    while (drainClock.elapsed() < drainLimitMs) {
        idle = 0;
        for (const auto& c : clients) {
            c->drainFetches = 1;
            c->prepareFetch();
            c->step();
        }
        waitUntil([&] { return idle == Clients; }, 60000);
        if (missing() == 0) {
            bool allEmpty = true;
            for (const auto& c : clients)
                allEmpty = allEmpty && c->lastFetchEmpty();
            if (allEmpty)
                break;
        } else {
            waitUntil([] { return false; }, 2000);
        }
    }

    for (const auto& [sender, seqs] : ledger.acknowledged)
        result.acknowledged += qint64(seqs.size());
    result.lost = missing();
    for (const auto& [sender, seqs] : ledger.received) {
        for (const auto& [seq, times] : seqs) {
            const bool uncertain = ledger.uncertain[sender].count(seq) > 0;
            if (uncertain)
                ++result.uncertainArrived;
            if (times > 1)
                result.duplicates += times - 1;
            else if (!uncertain && !ledger.acknowledged[sender].count(seq))
                ++result.corrupt; // arrived, never sent
        }
    }
    result.corrupt += ledger.corrupt;
    // A run in which nothing was acknowledged measured only refusals.
    result.ok = result.lost == 0 && result.corrupt == 0 && result.acknowledged > 0;
    servers.stop();
    return result;
}

void report(const Result& r, const QString& label)
{
    say(QStringLiteral("%1: %2 requests/s over %3 s, latency p50 %4 ms p99 %5 ms; CPU s: servers "
                       "%6, PostgreSQL %7, clients %8, whole machine %9 of %10")
            .arg(label)
            .arg(r.throughput, 0, 'f', 0)
            .arg(r.seconds, 0, 'f', 1)
            .arg(r.p50, 0, 'f', 2)
            .arg(r.p99, 0, 'f', 2)
            .arg(r.serverCpu, 0, 'f', 1)
            .arg(r.databaseCpu, 0, 'f', 1)
            .arg(r.benchCpu, 0, 'f', 1)
            .arg(r.machineCpu, 0, 'f', 1)
            .arg(r.seconds * double(sysconf(_SC_NPROCESSORS_ONLN)), 0, 'f', 1));
    say(r.statementsPerRequest < 0
            ? QStringLiteral("    statements per request: not counted (no pg_stat_statements)")
            : QStringLiteral("    statements per request: %1 (goal <= 6)")
                  .arg(r.statementsPerRequest, 0, 'f', 2));
    say(QStringLiteral("    %1 messages acknowledged: %2 lost, %3 delivered twice, %4 corrupt or "
                       "unknown; %5 requests cut by a dead process (%6 resent, %7 without "
                       "answer), %8 refused; %9 unconfirmed sends arrived")
            .arg(r.acknowledged)
            .arg(r.lost)
            .arg(r.duplicates)
            .arg(r.corrupt)
            .arg(r.retries + r.failures)
            .arg(r.retries)
            .arg(r.failures)
            .arg(r.refusals)
            .arg(r.uncertainArrived));
}

// ---- held polls -------------------------------------------------------------------------
//
// "bench_serverload held": one server process with HeldCount polls held open (a process of
// their own, "--hold", so that the load generator's event loop does not carry them) besides
// the 200 active clients; then wake-ups of held polls by messages stored through the same
// process and through another one; then a burst of log-ins from many loopback addresses
// against a server with the default settings.

qint64 monotonicNs()
{
    timespec t = {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Held accounts log in by a session put straight into the database.
QByteArray heldSessionId(const QString& id)
{
    return Encryptor::sha256("sid" + id.toLatin1()).left(16);
}
QByteArray heldSessionKey(const QString& id)
{
    return Encryptor::sha256("key" + id.toLatin1()).left(16);
}

// 127.0.x.y, `perAddress` clients on each.
QHostAddress loopbackFor(int index, int perAddress)
{
    const int a = index / perAddress;
    return QHostAddress(quint32((127u << 24) | (quint32(1 + a / 250) << 8) | quint32(1 + a % 250)));
}

QByteArray sealed(const QByteArray& payload, const QByteArray& key)
{
    QByteArray encrypted;
    Encryptor::encrypt(Encryptor::AES, Encryptor::crc32(payload) + payload, key, encrypted);
    return encrypted;
}

// One held message-list poll: sent again when its wait ends empty; when it lists a sender
// it prints "woke ID NS" and stays quiet.
class HeldPoll : public QObject {
public:
    HeldPoll(const QString& id, quint16 port, const QHostAddress& from, int* sent)
        : m_id(id)
        , m_key(heldSessionKey(id))
        , m_sent(sent)
    {
        m_socket.bind(from);
        connect(&m_socket, &QTcpSocket::connected, this, [this] { poll(); });
        connect(&m_socket, &QTcpSocket::readyRead, this, [this] { onRead(); });
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    }

private:
    void poll()
    {
        const QByteArray body = ClientMagic + heldSessionId(m_id) + sealed("\x01\x07", m_key);
        m_socket.write(
            "POST /Record/query/get.php HTTP/1.1\r\nHost: 127.0.0.1\r\nPrefer: wait=55\r\n"
            "Content-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        if (!m_counted) {
            m_counted = true;
            ++*m_sent;
        }
    }

    void onRead()
    {
        m_buffer += m_socket.readAll();
        const int end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QByteArray head = m_buffer.left(end).toLower();
        const int at = head.indexOf("content-length:");
        const int length =
            at < 0 ? 0 : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toInt();
        if (m_buffer.size() < end + 4 + length)
            return;
        const qint64 now = monotonicNs();
        QByteArray plain;
        Encryptor::decrypt(Encryptor::AES, m_buffer.mid(end + 4 + 8, length - 8), m_key, plain);
        m_buffer.clear();
        if (plain.contains("<ID>")) {
            std::printf("woke %s %lld\n", qPrintable(m_id), now);
            std::fflush(stdout);
            return;
        }
        poll();
    }

    QString m_id;
    QByteArray m_key;
    int* m_sent;
    bool m_counted = false;
    QTcpSocket m_socket;
    QByteArray m_buffer;
};

int holdMain(quint16 port, int first, int count)
{
    int sent = 0;
    std::vector<std::unique_ptr<HeldPoll>> polls;
    polls.reserve(size_t(count));
    // A few hundred at a time: a SYN flood of twenty thousand would overflow the backlog.
    int next = 0;
    QTimer opener;
    QObject::connect(&opener, &QTimer::timeout, [&] {
        for (int i = 0; i < 500 && next < count; ++i, ++next)
            polls.push_back(std::make_unique<HeldPoll>(
                QString::number(first + next), port, loopbackFor(next, 20), &sent));
        if (next == count)
            opener.stop();
    });
    opener.start(5);
    QTimer reporter;
    QObject::connect(&reporter, &QTimer::timeout, [&] {
        if (sent == count) {
            std::printf("held %d\n", sent);
            std::fflush(stdout);
            reporter.stop();
        }
    });
    reporter.start(100);
    return QCoreApplication::exec();
}

qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

// Requests per second of the clients over `seconds`.
double loadFor(
    std::vector<std::unique_ptr<Client>>& clients, double seconds, Totals& totals, int* idle)
{
    totals = Totals();
    *idle = 0;
    QElapsedTimer clock;
    clock.start();
    for (const auto& c : clients) {
        c->running = true;
        c->prepareFetch();
        c->step();
    }
    QTimer stopper;
    stopper.setSingleShot(true);
    QObject::connect(&stopper, &QTimer::timeout, [&] {
        for (const auto& c : clients)
            c->running = false;
    });
    stopper.start(int(seconds * 1000));
    const int n = int(clients.size());
    waitUntil([&] { return *idle == n; }, int(seconds * 1000) + 60000);
    return double(totals.requests) / (double(clock.nsecsElapsed()) / 1e9);
}

// A record request of the sender (a session put into the database), answered in order.
class Sender {
public:
    Sender(const QString& id, quint16 port, Totals* totals)
        : m_id(id)
        , m_channel(port, totals)
    {
    }
    // Sends a message to `peer`; done gets the moment the acknowledgement arrived.
    void send(const QString& peer, std::function<void(bool ok, qint64 ackedNs)> done)
    {
        TransferEntry entry;
        entry.peerID = peer;
        entry.content = "wake " + peer.toLatin1();
        entry.handle = QByteArray(16, '\0');
        const QByteArray key = heldSessionKey(m_id);
        m_channel.post("/Record/query/action.php",
            ClientMagic + heldSessionId(m_id) + sealed(RecordTransfer::chunkRequest(entry), key),
            [done, key](bool ok, const QByteArray& body, bool) {
                const qint64 now = monotonicNs();
                QByteArray plain;
                if (ok && body.size() > 12)
                    Encryptor::decrypt(Encryptor::AES, body.mid(8), key, plain);
                done(ok && plain.size() > 5 && quint8(plain.at(4)) == 1, now);
            });
    }

private:
    QString m_id;
    Channel m_channel;
};

int heldMain(int heldCount, double seconds)
{
    Database database;
    if (!database.start())
        return 1;
    const QString db = database.location(QStringLiteral("held_%1").arg(::getpid()));
    const int firstHeld = 100000;
    const QString senderId = QStringLiteral("99999");
    const int wakes = 200;
    const int burst = 1000;
    const int firstBurst = 40001;
    say(QStringLiteral("%1 active clients and %2 held polls on one process; %3 wake-ups; a "
                       "burst of %4 log-ins; %5 s per load run")
            .arg(Clients)
            .arg(heldCount)
            .arg(wakes)
            .arg(burst)
            .arg(seconds));
    {
        PgStore store;
        if (!store.open(db)) {
            say(QStringLiteral("cannot open the database: %1").arg(store.lastError()));
            return 1;
        }
        Transaction t(&store);
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        auto account = [&](const QString& id) {
            AccountRecord a;
            a.id = id;
            a.verifier = Encryptor::sha256(QByteArray("pw") + id.toLatin1());
            a.storageKey = Encryptor::randomBytes(16);
            a.created = 1;
            store.createAccount(a);
        };
        for (int i = 0; i < Clients; ++i)
            account(QString::number(20001 + i));
        for (int i = 0; i < Clients; i += 2)
            store.addFriendship(QString::number(20001 + i), QString::number(20002 + i), 1);
        for (int i = 0; i < burst; ++i)
            account(QString::number(firstBurst + i));
        account(senderId);
        for (int i = -1; i < heldCount; ++i) {
            const QString id = i < 0 ? senderId : QString::number(firstHeld + i);
            if (i >= 0)
                account(id);
            SessionRecord session;
            session.service = QStringLiteral("record");
            session.id = heldSessionId(id);
            session.accountId = id;
            session.key = heldSessionKey(id);
            session.created = session.lastSeen = now;
            store.createSession(session);
            if (i >= 0 && i < wakes)
                store.addFriendship(senderId, id, 1);
        }
        if (!t.commit()) {
            say(QStringLiteral("cannot fill the database"));
            return 1;
        }
    }

    // The defaults, as a deployment runs them.
    ServerGroup server, other;
    const QStringList defaults = { QStringLiteral("--idle-timeout"), QStringLiteral("60") };
    if (!server.start(db, 1, defaults) || !other.start(db, 1, defaults)) {
        say(QStringLiteral("cannot start the server processes"));
        return 1;
    }
    Totals totals;
    Ledger ledger;
    std::vector<std::unique_ptr<Client>> clients;
    int idle = 0;
    for (int i = 0; i < Clients; ++i) {
        const QString id = QString::number(20001 + i), peer = QString::number(20001 + (i ^ 1));
        clients.push_back(std::make_unique<Client>(id, peer, server.port(), &totals, &ledger));
        clients.back()->bindTo(loopbackFor(i, 4));
        clients.back()->onIdle = [&idle] { ++idle; };
        clients.back()->logIn();
    }
    waitUntil([&] { return idle == Clients; }, 120000);

    const qint64 pid = server.pid(0);
    const double cpuBefore0 = cpuSeconds(pid);
    const double before = loadFor(clients, seconds, totals, &idle);
    const double cpuBefore = cpuSeconds(pid) - cpuBefore0;
    say(QStringLiteral("without held polls: %1 requests/s (p50 %2 ms, p99 %3 ms); server CPU %4 s,"
                       " %5 ms per request")
            .arg(before, 0, 'f', 0)
            .arg(percentile(totals.latenciesMs, 0.5), 0, 'f', 2)
            .arg(percentile(totals.latenciesMs, 0.99), 0, 'f', 2)
            .arg(cpuBefore, 0, 'f', 1)
            .arg(totals.requests > 0 ? 1000 * cpuBefore / double(totals.requests) : 0, 0, 'f', 3));

    waitUntil([] { return false; }, 1000);
    const qint64 rssBefore = residentKiB(pid);
    QProcess holder;
    holder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    holder.start(QCoreApplication::applicationFilePath(),
        { QStringLiteral("--hold"), QString::number(server.port()), QString::number(firstHeld),
            QString::number(heldCount) });
    QByteArray holderOut;
    QElapsedTimer opening;
    opening.start();
    while (!holderOut.contains("held ") && opening.elapsed() < 180000
        && holder.state() != QProcess::NotRunning) {
        holder.waitForReadyRead(200);
        holderOut += holder.readAllStandardOutput();
    }
    if (!holderOut.contains("held ")) {
        say(QStringLiteral("the held polls did not all go out"));
        return 1;
    }
    const double openSeconds = double(opening.elapsed()) / 1000;
    // Sent is not yet held: the server still opens their envelopes (a session read each).
    // Quiet is when it spends next to nothing for half a second.
    for (int i = 0; i < 120; ++i) {
        const double cpu = cpuSeconds(pid);
        waitUntil([] { return false; }, 500);
        if (cpuSeconds(pid) - cpu < 0.02)
            break;
    }
    const double settledSeconds = double(opening.elapsed()) / 1000;
    const qint64 rssHeld = residentKiB(pid);
    say(QStringLiteral("%1 polls sent after %2 s, the server quiet after %3 s; server memory %4"
                       " MiB before, %5 MiB with them: %6 KiB per held connection (goal: at most"
                       " 16)")
            .arg(heldCount)
            .arg(openSeconds, 0, 'f', 1)
            .arg(settledSeconds, 0, 'f', 1)
            .arg(double(rssBefore) / 1024, 0, 'f', 1)
            .arg(double(rssHeld) / 1024, 0, 'f', 1)
            .arg(double(rssHeld - rssBefore) / heldCount, 0, 'f', 2));

    const double cpu0 = cpuSeconds(pid);
    const double with = loadFor(clients, seconds, totals, &idle);
    const double cpuWith = cpuSeconds(pid) - cpu0;
    say(QStringLiteral("with %1 held polls: %2 requests/s (p50 %3 ms, p99 %4 ms), %5 of the run "
                       "without them (goal: at least 0.90); server CPU %6 s, %7 ms per request")
            .arg(heldCount)
            .arg(with, 0, 'f', 0)
            .arg(percentile(totals.latenciesMs, 0.5), 0, 'f', 2)
            .arg(percentile(totals.latenciesMs, 0.99), 0, 'f', 2)
            .arg(before > 0 ? with / before : 0, 0, 'f', 2)
            .arg(cpuWith, 0, 'f', 1)
            .arg(totals.requests > 0 ? 1000 * cpuWith / double(totals.requests) : 0, 0, 'f', 3));

    // Wake-ups: one message at a time, half through the holding process, half through the
    // other; from the sender's request to the held poll's reply, and from the
    // acknowledgement (the message is stored) to it.
    Sender here(senderId, server.port(), &totals), there(senderId, other.port(), &totals);
    std::map<QString, qint64> sentAt, ackedAt;
    std::map<QString, qint64> wokeAt;
    QByteArray pending;
    auto readWakes = [&] {
        pending += holder.readAllStandardOutput();
        int nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            const QList<QByteArray> words = pending.left(nl).split(' ');
            pending.remove(0, nl + 1);
            if (words.size() == 3 && words.at(0) == "woke")
                wokeAt[QString::fromLatin1(words.at(1))] = words.at(2).toLongLong();
        }
    };
    QObject::connect(&holder, &QProcess::readyReadStandardOutput, readWakes);
    std::vector<double> local, remote, localAck, remoteAck;
    for (int i = 0; i < wakes; ++i) {
        const QString peer = QString::number(firstHeld + i);
        const bool viaOther = i % 2 == 1;
        bool acked = false;
        sentAt[peer] = monotonicNs();
        (viaOther ? there : here).send(peer, [&, peer](bool ok, qint64 ns) {
            acked = true;
            if (ok)
                ackedAt[peer] = ns;
        });
        waitUntil([&] { return acked && wokeAt.count(peer); }, 5000);
        if (!wokeAt.count(peer) || !ackedAt.count(peer))
            continue;
        const double fromSend = double(wokeAt[peer] - sentAt[peer]) / 1e6;
        const double fromAck = double(wokeAt[peer] - ackedAt[peer]) / 1e6;
        (viaOther ? remote : local).push_back(fromSend);
        (viaOther ? remoteAck : localAck).push_back(fromAck);
    }
    say(QStringLiteral("wake-ups, same process: %1 of %2, from the send p50 %3 ms p99 %4 ms, from "
                       "the acknowledgement p99 %5 ms")
            .arg(local.size())
            .arg(wakes / 2)
            .arg(percentile(local, 0.5), 0, 'f', 2)
            .arg(percentile(local, 0.99), 0, 'f', 2)
            .arg(percentile(localAck, 0.99), 0, 'f', 2));
    say(QStringLiteral("wake-ups, another process: %1 of %2, from the send p50 %3 ms p99 %4 ms, "
                       "from the acknowledgement p99 %5 ms (goal: p99 at most 50 ms)")
            .arg(remote.size())
            .arg(wakes / 2)
            .arg(percentile(remote, 0.5), 0, 'f', 2)
            .arg(percentile(remote, 0.99), 0, 'f', 2)
            .arg(percentile(remoteAck, 0.99), 0, 'f', 2));
    holder.kill();
    holder.waitForFinished(10000);
    clients.clear();
    server.stop();
    other.stop();

    // A burst of log-ins, each from an address of its own, against the defaults, and against
    // the defaults of before (256 connections, a backlog of 511) for comparison.
    int refused = 0;
    int round = 0;
    for (const QStringList& limits : { defaults,
             QStringList { QStringLiteral("--max-connections"), QStringLiteral("256"),
                 QStringLiteral("--listen-backlog"), QStringLiteral("511") } }) {
        ServerGroup fresh;
        if (!fresh.start(db, 1, limits)) {
            say(QStringLiteral("cannot start the server for the burst"));
            return 1;
        }
        std::vector<std::unique_ptr<Client>> burstClients;
        idle = 0;
        QElapsedTimer burstClock;
        burstClock.start();
        for (int i = 0; i < burst; ++i) {
            const QString id = QString::number(firstBurst + i);
            burstClients.push_back(
                std::make_unique<Client>(id, id, fresh.port(), &totals, &ledger));
            burstClients.back()->quiet = true;
            burstClients.back()->bindTo(loopbackFor(1000 + burst * round + i, 1));
            burstClients.back()->onIdle = [&idle] { ++idle; };
        }
        for (const auto& c : burstClients)
            c->logIn();
        waitUntil([&] { return idle == burst; }, 120000);
        int failed = 0;
        for (const auto& c : burstClients)
            failed += c->loggedIn ? 0 : 1;
        say(QStringLiteral("burst (%1): %2 log-ins from %2 addresses in %3 s, %4 refused or "
                           "failed%5")
                .arg(round == 0 ? QStringLiteral("the defaults")
                                : QStringLiteral("256 connections, backlog 511, as before"))
                .arg(burst)
                .arg(double(burstClock.elapsed()) / 1000, 0, 'f', 2)
                .arg(failed)
                .arg(round == 0 ? QStringLiteral(" (goal: none)") : QString()));
        if (round == 0)
            refused = failed;
        burstClients.clear();
        fresh.stop();
        ++round;
    }
    database.stop();
    const bool met = before > 0 && with / before >= 0.9 && refused == 0;
    return met ? 0 : 1;
}

} // namespace

// Accepting a message (the friend and quota look-up and the store) and polling (the sender
// list) with 10 and with 10,000 messages waiting for the recipient, straight on the store.
int queueMain()
{
    BenchUtil::printMachine();
    Database database;
    if (!database.start())
        return BenchUtil::CheckFailed;
    const int rounds = BenchUtil::smoke() ? 20 : 2000;
    const QList<int> depths =
        BenchUtil::smoke() ? QList<int> { 10, 100 } : QList<int> { 10, 10000 };
    std::map<int, std::pair<double, double>> perDepth; // depth: accept, poll (µs each)
    for (const int depth : depths) {
        PgStore store;
        if (!store.open(
                database.location(QStringLiteral("queue_%1_%2").arg(depth).arg(::getpid())))) {
            say(QStringLiteral("cannot open the database"));
            return BenchUtil::CheckFailed;
        }
        for (const char* id : { "20001", "20002", "20003" }) {
            AccountRecord a;
            a.id = QString::fromLatin1(id);
            a.verifier = QByteArray(32, 'v');
            a.storageKey = QByteArray(16, 'k');
            store.createAccount(a);
        }
        store.addFriendship(QStringLiteral("20001"), QStringLiteral("20002"), 1);
        const QByteArray body(MessageBytes, 'm');
        {
            Transaction t(&store);
            for (int i = 0; i < depth; ++i)
                store.storeRecordMessage(QStringLiteral("20001"), QStringLiteral("20002"), body, i);
            t.commit();
        }
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < rounds; ++i) {
            // Another sender, so that the queue being measured stays at its depth.
            const std::optional<RecordQueue> q =
                store.recordQueue(QStringLiteral("20001"), QStringLiteral("20002"));
            if (!q || !q->friends)
                return BenchUtil::CheckFailed;
            const qint64 id = store.storeRecordMessage(
                QStringLiteral("20001"), QStringLiteral("20002"), body, depth + i);
            store.deleteRecordMessage(id);
        }
        const double accept = double(clock.nsecsElapsed()) / 1e3 / rounds;
        clock.restart();
        for (int i = 0; i < rounds; ++i) {
            if (store.recordSenders(QStringLiteral("20002"), 100).size() != 1)
                return BenchUtil::CheckFailed;
        }
        const double poll = double(clock.nsecsElapsed()) / 1e3 / rounds;
        perDepth[depth] = { accept, poll };
        say(QStringLiteral("%1 messages waiting: accept %2 us (look-up, store, delete), poll %3 us")
                .arg(depth)
                .arg(accept, 0, 'f', 0)
                .arg(poll, 0, 'f', 0));
    }
    database.stop();
    const auto& low = perDepth[depths.first()];
    const auto& high = perDepth[depths.last()];
    const double acceptRatio = high.first / low.first, pollRatio = high.second / low.second;
    say(QStringLiteral("cost at %1 waiting against %2: accept %3x, poll %4x (goal: 1x, within "
                       "noise)")
            .arg(depths.last())
            .arg(depths.first())
            .arg(acceptRatio, 0, 'f', 2)
            .arg(pollRatio, 0, 'f', 2));
    return BenchUtil::goalStatus(acceptRatio < 1.3 && pollRatio < 1.3);
}

// One process of this build against one of another build (the figure a change is measured
// by), alternating, in the same run on the same database cluster.
int compareMain(const QString& otherBinary, double seconds)
{
    if (!QFile::exists(otherBinary)) {
        say(QStringLiteral("no server binary at %1").arg(otherBinary));
        return BenchUtil::CheckFailed;
    }
    BenchUtil::printMachine();
    Database database;
    if (!database.start())
        return BenchUtil::CheckFailed;
    say(QStringLiteral("%1 clients, %2-byte messages, one process; %3 s per run; %4 cores; "
                       "the other build: %5")
            .arg(Clients)
            .arg(MessageBytes)
            .arg(seconds)
            .arg(sysconf(_SC_NPROCESSORS_ONLN))
            .arg(otherBinary));
    const QString ours = ServerGroup::binary();
    const int rounds = BenchUtil::smoke() ? 1 : 3;
    std::vector<double> other, mine;
    bool allOk = true;
    int round = 0;
    for (int i = 0; i < rounds; ++i) {
        for (const bool isOther : { true, false }) {
            ServerGroup::binary() = isOther ? otherBinary : ours;
            const Result r = run(database, 1, seconds, false, ++round);
            report(r, isOther ? QStringLiteral("other build") : QStringLiteral("this build"));
            (isOther ? other : mine).push_back(r.throughput);
            allOk = allOk && r.ok;
        }
    }
    ServerGroup::binary() = ours;
    database.stop();
    std::sort(other.begin(), other.end());
    std::sort(mine.begin(), mine.end());
    const double ratio =
        other[other.size() / 2] > 0 ? mine[mine.size() / 2] / other[other.size() / 2] : 0;
    say(QStringLiteral("requests/s of one process, median of %1: this build %2, the other %3: "
                       "%4x (goal: 1.4x)")
            .arg(rounds)
            .arg(mine[mine.size() / 2], 0, 'f', 0)
            .arg(other[other.size() / 2], 0, 'f', 0)
            .arg(ratio, 0, 'f', 2));
    if (!allOk) {
        say(QStringLiteral("FAILED: an acknowledged message was lost or arrived corrupt"));
        return BenchUtil::CheckFailed;
    }
    return BenchUtil::goalStatus(ratio >= 1.4);
}

int main(int argc, char** argv)
{
    BenchUtil::takeSmokeFlag(argc, argv);
    const bool smoke = BenchUtil::smoke();
    // The holder of many idle connections needs a loop whose turns do not cost each of them,
    // or its own delay would count in the wake-up figures.
    if (argc > 1 && qstrcmp(argv[1], "--hold") == 0)
        QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
    QCoreApplication app(argc, argv);
    ServerLog::setQuiet(true);
    std::signal(SIGPIPE, SIG_IGN);
    // Tens of thousands of connections in the server and in the holder: as many descriptors
    // as the system lets us give (the processes started here inherit them).
    rlimit files = {};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        rlimit wanted = { rlim_t(200000), rlim_t(200000) };
        if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
            files.rlim_cur = files.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
    }
    const QStringList args = app.arguments();
    if (args.size() == 5 && args.at(1) == QLatin1String("--hold"))
        return holdMain(quint16(args.at(2).toUInt()), args.at(3).toInt(), args.at(4).toInt());
    if (args.size() >= 2 && args.at(1) == QLatin1String("held")) {
        const int held = qEnvironmentVariableIsSet("PARLOX_BENCH_HELD")
            ? qEnvironmentVariableIntValue("PARLOX_BENCH_HELD")
            : 20000;
        const double heldSeconds = qEnvironmentVariableIsSet("PARLOX_BENCH_SECONDS")
            ? qEnvironmentVariable("PARLOX_BENCH_SECONDS").toDouble()
            : 10.0;
        return heldMain(held, heldSeconds);
    }
    const double seconds = qEnvironmentVariableIsSet("PARLOX_BENCH_SECONDS")
        ? qEnvironmentVariable("PARLOX_BENCH_SECONDS").toDouble()
        : (smoke ? 0.5 : 10.0);
    if (smoke)
        Clients = 4;
    if (qEnvironmentVariableIsSet("PARLOX_BENCH_CLIENTS"))
        Clients = qBound(2, qEnvironmentVariableIntValue("PARLOX_BENCH_CLIENTS") / 2 * 2, 1000);
    if (args.size() == 2 && args.at(1) == QLatin1String("queue"))
        return queueMain();
    if (args.size() == 3 && args.at(1) == QLatin1String("compare"))
        return compareMain(args.at(2), seconds);
    BenchUtil::printMachine();
    Database database;
    if (!database.start())
        return BenchUtil::CheckFailed;
    say(QStringLiteral("%1 clients, %2-byte messages, one request at a time each; %3 s per run; "
                       "%4 cores")
            .arg(Clients)
            .arg(MessageBytes)
            .arg(seconds)
            .arg(sysconf(_SC_NPROCESSORS_ONLN)));
    std::map<int, Result> results;
    bool allOk = true;
    int round = 0;
    for (int processes : { 1, 2, 4 }) {
        if (smoke && processes > 2)
            break;
        results[processes] = run(database, processes, seconds, false, ++round);
        report(results[processes], QStringLiteral("%1 process(es)").arg(processes));
        allOk = allOk && results[processes].ok;
    }
    // Messages handed out by the killed process wait for their mark to expire: the drain
    // after a kill can take minutes, too long for a smoke run.
    if (!smoke) {
        const Result killed = run(database, 2, seconds, true, ++round);
        report(killed, QStringLiteral("2 processes, one killed halfway"));
        allOk = allOk && killed.ok;
    }
    database.stop();

    const double ratio2 =
        results[1].throughput > 0 ? results[2].throughput / results[1].throughput : 0;
    const double ratio4 =
        results[1].throughput > 0 ? results[4].throughput / results[1].throughput : 0;
    say(QStringLiteral(
        "throughput against 1 process: 2 processes %1x, 4 processes %2x (goal for 2: "
        "1.6x)")
            .arg(ratio2, 0, 'f', 2)
            .arg(ratio4, 0, 'f', 2));
    if (!allOk) {
        say(QStringLiteral("FAILED: an acknowledged message was lost or arrived corrupt"));
        return BenchUtil::CheckFailed;
    }
    return BenchUtil::goalStatus(ratio2 >= 1.6);
}
