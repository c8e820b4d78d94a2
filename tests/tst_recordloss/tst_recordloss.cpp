// Acknowledged messages against a flaky network and a crashing server: the real server
// binary, driven over raw sockets so that a connection can be cut at any point of a fetch.
// What the client keeps (after it drops copies it received before) must hold every
// acknowledged message exactly once, byte for byte.

#include "conversation/recordtransfer.h"
#include "crypto/encryptor.h"
#include "serverprocess.h"
#include "servertestclient.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSet>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

const QByteArray ActionPath = QByteArrayLiteral("/Record/query/action.php");
const QByteArray ClientMagic = QByteArrayLiteral("ParLoxCQ");
const QByteArray ServerMagic = QByteArrayLiteral("ParLoxSR");
const QString Alice = QStringLiteral("10001");
const QString Bob = QStringLiteral("10002");
constexpr int SettleWaitMs = 1300; // a little over the server's ReplyWatch::SettleMs

// One keep-alive HTTP connection on a plain socket, so that a test can stop anywhere.
class RawLink {
public:
    explicit RawLink(quint16 port)
        : m_port(port)
    {
    }
    ~RawLink() { close(); }
    RawLink(const RawLink&) = delete;
    RawLink& operator=(const RawLink&) = delete;

    bool isOpen() const { return m_fd >= 0; }

    bool open()
    {
        close();
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return false;
        timeval timeout { 10, 0 };
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close();
            return false;
        }
        return true;
    }

    static QByteArray request(const QByteArray& path, const QByteArray& body)
    {
        return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }

    bool send(const QByteArray& bytes)
    {
        qint64 done = 0;
        while (m_fd >= 0 && done < bytes.size()) {
            const ssize_t n =
                ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += n;
        }
        return m_fd >= 0;
    }

    // The body of the next reply; false when the connection failed first.
    bool readReply(QByteArray* body)
    {
        int headerEnd = -1;
        while ((headerEnd = m_buffer.indexOf("\r\n\r\n")) < 0) {
            if (!fill())
                return false;
        }
        const QByteArray header = m_buffer.left(headerEnd).toLower();
        const int at = header.indexOf("content-length:");
        if (at < 0)
            return false;
        const int lineEnd = header.indexOf("\r\n", at);
        const qint64 length =
            header.mid(at + 15, lineEnd < 0 ? -1 : lineEnd - at - 15).trimmed().toLongLong();
        while (m_buffer.size() < headerEnd + 4 + length) {
            if (!fill())
                return false;
        }
        *body = m_buffer.mid(headerEnd + 4, int(length));
        m_buffer.remove(0, headerEnd + 4 + int(length));
        return true;
    }

    // Reads at least `count` bytes of whatever comes, then stops.
    bool readSome(int count)
    {
        while (m_buffer.size() < count) {
            if (!fill())
                return false;
        }
        return true;
    }

    // Ends the connection with a reset, as a client that gives up with data unread does.
    void reset()
    {
        if (m_fd < 0)
            return;
        linger off { 1, 0 };
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
        close();
    }

    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_buffer.clear();
    }

private:
    bool fill()
    {
        char chunk[65536];
        const ssize_t n = m_fd < 0 ? -1 : ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        m_buffer.append(chunk, int(n));
        return true;
    }

    quint16 m_port;
    int m_fd = -1;
    QByteArray m_buffer;
};

// A client of the record service over its own RawLink.
struct RecordSide {
    QString id;
    QString password;
    RawLink link;
    ServerTestClient channel;

    RecordSide(quint16 port, const QString& id, const QString& password)
        : id(id)
        , password(password)
        , link(port)
        , channel([this](const QByteArray& path, const QByteArray& body) {
            QByteArray reply;
            if ((!link.isOpen() && !link.open()) || !link.send(RawLink::request(path, body))
                || !link.readReply(&reply)) {
                link.close();
                return QByteArray();
            }
            return reply;
        })
    {
    }

    bool logIn()
    {
        if (!channel.login(id, password))
            return false;
        const QByteArray r = Encryptor::randomBytes(16);
        QByteArray reply;
        if (channel.call("/Record/log/login.php", r, &reply) != 0 || reply.size() != 18
            || reply.at(0) != 1)
            return false;
        channel.sessionKey = Encryptor::hmacSha256(channel.sessionKey, r).left(16);
        return true;
    }

    // Sends one message as the client does; true only when its last chunk was accepted.
    bool send(const QString& peer, const QByteArray& message)
    {
        TransferEntry entry;
        entry.peerID = peer;
        entry.content = message;
        entry.handle = QByteArray(16, '\0');
        for (;;) {
            QByteArray reply;
            if (channel.call(ActionPath, RecordTransfer::chunkRequest(entry), &reply) != 0
                || reply.size() < 18 || reply.at(0) != 1)
                return false;
            if (entry.offset == 0)
                entry.handle = reply.mid(2, 16);
            if (entry.offset + Conversation::MaxChunkSize >= entry.content.size())
                return true;
            entry.offset += Conversation::MaxChunkSize;
        }
    }
};

enum class Cut {
    None,
    DuringRequest, // half the request sent, then reset
    DuringReply, // the first bytes of the reply read, then reset
    AfterReply, // the whole reply read, then closed at once
    AfterReplyLater, // the whole reply read, closed after the server's settle time
};

// One fetch of the peer's messages, cut at request `cutAt` (1 = the first) the given way.
// Returns the messages the client holds whole when it stops; `finished` tells whether the
// fetch ran to its end.
QList<Conversation::MessageEntry> fetch(
    RecordSide& side, const QString& peer, int cutAt, Cut cut, bool* finished)
{
    *finished = false;
    TransferEntry entry;
    entry.peerID = peer;
    for (int n = 1; n < 10000; ++n) {
        const QByteArray payload = RecordTransfer::receiveRequest(entry);
        const QByteArray bytes =
            RawLink::request(ActionPath, ClientMagic + side.channel.envelope(payload));
        if ((!side.link.isOpen() && !side.link.open()))
            return RecordTransfer::completeMessages(entry);
        if (n == cutAt && cut == Cut::DuringRequest) {
            side.link.send(bytes.left(bytes.size() / 2));
            side.link.reset();
            return RecordTransfer::completeMessages(entry);
        }
        if (!side.link.send(bytes)) {
            side.link.close();
            return RecordTransfer::completeMessages(entry);
        }
        if (n == cutAt && cut == Cut::DuringReply) {
            side.link.readSome(40);
            side.link.reset();
            return RecordTransfer::completeMessages(entry);
        }
        QByteArray body;
        QByteArray reply;
        if (!side.link.readReply(&body) || !body.startsWith(ServerMagic)
            || side.channel.open(body.mid(ServerMagic.size()), &reply) != 0 || reply.size() < 2
            || reply.at(0) != 1) {
            side.link.close();
            return RecordTransfer::completeMessages(entry);
        }
        const auto step = RecordTransfer::applyReceiveReply(entry, reply, 1, qint64(1) << 30);
        if (n == cutAt && (cut == Cut::AfterReply || cut == Cut::AfterReplyLater)) {
            if (cut == Cut::AfterReplyLater)
                QThread::msleep(SettleWaitMs);
            side.link.close();
            return RecordTransfer::completeMessages(entry);
        }
        if (step == RecordTransfer::ReceiveStep::Failed)
            return RecordTransfer::completeMessages(entry);
        if (step == RecordTransfer::ReceiveStep::Finished) {
            *finished = true;
            return entry.messages;
        }
    }
    return RecordTransfer::completeMessages(entry);
}

// A message whose content names it: "#<serial>:" and then bytes of a given size.
QByteArray message(int serial, int size)
{
    QByteArray out = "#" + QByteArray::number(serial) + ':';
    QRandomGenerator generator(quint32(serial) * 7919u + 1u);
    while (out.size() < size)
        out.append(char('a' + generator.bounded(26)));
    return out;
}

int serialOf(const QByteArray& content)
{
    const int colon = content.indexOf(':');
    return content.startsWith('#') && colon > 1 ? content.mid(1, colon - 1).toInt() : -1;
}

// What the client ends up with: everything it received, through its memory of earlier
// fetches, keyed by serial with how often each was kept.
struct Inbox {
    // This client sends none of our delivery headers, so the server names no copies; every
    // message here is unique, so one that comes again with the same content is a copy.
    QSet<QByteArray> seen;
    QHash<int, int> kept;
    QHash<int, QByteArray> contents;
    int rawCopies = 0; // copies handed out again

    void take(QList<Conversation::MessageEntry> messages)
    {
        for (const Conversation::MessageEntry& m : qAsConst(messages)) {
            if (seen.contains(m.content)) {
                ++rawCopies;
                continue;
            }
            seen.insert(m.content);
            const int serial = serialOf(m.content);
            ++kept[serial];
            contents.insert(serial, m.content);
        }
    }
};

// Fetches until nothing more comes, giving the server time to take back what a cut fetch
// left in the air.
void drain(RecordSide& side, Inbox& inbox, int expected)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 8000) {
        bool finished = false;
        inbox.take(fetch(side, Alice, 0, Cut::None, &finished));
        if (inbox.kept.size() >= expected)
            break;
        QThread::msleep(100);
    }
    // Whatever the last fetch left marked is settled by the next request on the connection.
    bool finished = false;
    inbox.take(fetch(side, Alice, 0, Cut::None, &finished));
}

} // namespace

Q_DECLARE_METATYPE(Cut)

// The payload of a whole message of one request to the peer.
QByteArray sendPayload(const QString& peer, const QByteArray& content)
{
    TransferEntry entry;
    entry.peerID = peer;
    entry.content = content;
    entry.handle = QByteArray(16, '\0');
    return RecordTransfer::chunkRequest(entry);
}

class TestRecordLoss : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cutFetch_data();
    void cutFetch();
    void crashDuringBurstsAndFetches();
    void simultaneousSendersAreAllAcknowledged();
    void pipelinedRepliesKeepTheirOrder();

private:
    std::unique_ptr<ServerProcess> m_server;
    int m_serial = 0;
};

void TestRecordLoss::initTestCase()
{
    m_server = std::make_unique<ServerProcess>();
    QVERIFY(m_server->seedDemo());
    QVERIFY(m_server->start());
}

void TestRecordLoss::cutFetch_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("cutAt");
    QTest::addColumn<Cut>("cut");

    // Small messages come in one reply; large ones in a transfer of several replies.
    const QList<QPair<const char*, Cut>> cuts = {
        { "during request", Cut::DuringRequest },
        { "during reply", Cut::DuringReply },
        { "right after reply", Cut::AfterReply },
        { "after reply, later", Cut::AfterReplyLater },
    };
    for (const auto& c : cuts) {
        QTest::addRow("small, %s", c.first) << 5 << 1000 << 1 << c.second;
        QTest::addRow("large, first reply, %s", c.first) << 3 << 700000 << 2 << c.second;
        QTest::addRow("large, later reply, %s", c.first) << 3 << 700000 << 3 << c.second;
    }
}

void TestRecordLoss::cutFetch()
{
    QFETCH(int, count);
    QFETCH(int, size);
    QFETCH(int, cutAt);
    QFETCH(Cut, cut);

    RecordSide alice(m_server->port(), Alice, QStringLiteral("alice1"));
    RecordSide bob(m_server->port(), Bob, QStringLiteral("bob2"));
    QVERIFY(alice.logIn());
    QVERIFY(bob.logIn());
    QList<int> sent;
    for (int i = 0; i < count; ++i) {
        const int serial = ++m_serial;
        QVERIFY(alice.send(Bob, message(serial, size)));
        sent << serial;
    }

    Inbox inbox;
    bool finished = false;
    inbox.take(fetch(bob, Alice, cutAt, cut, &finished));
    QVERIFY(!finished || cut == Cut::None);
    drain(bob, inbox, count);

    for (int serial : qAsConst(sent)) {
        QVERIFY2(inbox.kept.value(serial) == 1,
            qPrintable(QStringLiteral("message %1 kept %2 times")
                           .arg(serial)
                           .arg(inbox.kept.value(serial))));
        QCOMPARE(inbox.contents.value(serial), message(serial, size));
    }
    QCOMPARE(inbox.kept.size(), count);
    // A reply read whole comes again only when the connection ended before the server could
    // tell (no further request arrived whole, and it ended within the settle time).
    const bool copyPossible = cut == Cut::AfterReply || (cut == Cut::DuringRequest && cutAt > 1);
    if (!copyPossible)
        QCOMPARE(inbox.rawCopies, 0);
}

void TestRecordLoss::crashDuringBurstsAndFetches()
{
    // A server of its own: this one is killed.
    ServerProcess server;
    QVERIFY(server.seedDemo());
    QVERIFY(server.start());
    QRandomGenerator random(20261215);
    QSet<int> acknowledged;
    QSet<int> uncertain; // sent, but the reply never came
    QHash<int, QByteArray> contents;
    Inbox inbox;
    int serial = 100000;
    const int rounds = 8;

    for (int round = 0; round < rounds; ++round) {
        if (!server.isRunning())
            QVERIFY(server.start());
        RecordSide alice(server.port(), Alice, QStringLiteral("alice1"));
        RecordSide bob(server.port(), Bob, QStringLiteral("bob2"));
        QVERIFY(alice.logIn());
        QVERIFY(bob.logIn());

        // A crash at a random moment while the burst or the fetch runs.
        const qint64 pid = server.processId();
        const int delayMs = 20 + int(random.bounded(300));
        std::atomic<bool> stop { false };
        std::thread killer([pid, delayMs, &stop] {
            for (int waited = 0; waited < delayMs && !stop; ++waited)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!stop)
                ::kill(pid_t(pid), SIGKILL);
        });

        const bool burst = round % 2 == 0;
        if (burst) {
            for (int i = 0; i < 400; ++i) {
                const int s = ++serial;
                // Mostly small, now and then one that takes several chunks.
                const int size = random.bounded(10) == 0 ? 120000 : 50 + int(random.bounded(3000));
                contents.insert(s, message(s, size));
                if (alice.send(Bob, contents.value(s))) {
                    acknowledged.insert(s);
                } else {
                    uncertain.insert(s);
                    break;
                }
            }
        } else {
            for (int i = 0; i < 50; ++i) {
                bool finished = false;
                inbox.take(fetch(bob, Alice, 0, Cut::None, &finished));
                if (!finished)
                    break;
                // More to fetch next time.
                for (int k = 0; k < 5; ++k) {
                    const int s = ++serial;
                    contents.insert(s, message(s, 100 + int(random.bounded(2000))));
                    if (alice.send(Bob, contents.value(s)))
                        acknowledged.insert(s);
                    else {
                        uncertain.insert(s);
                        break;
                    }
                }
            }
        }
        stop = true;
        killer.join();
        server.kill();
    }

    QVERIFY(server.start());
    RecordSide bob(server.port(), Bob, QStringLiteral("bob2"));
    QVERIFY(bob.logIn());
    drain(bob, inbox, acknowledged.size());

    qInfo("%d acknowledged, %d uncertain, %d kept, %d copies dropped by the client",
        int(acknowledged.size()), int(uncertain.size()), int(inbox.kept.size()), inbox.rawCopies);
    QVERIFY(acknowledged.size() > 20);
    int missing = 0;
    int twice = 0;
    for (int s : qAsConst(acknowledged)) {
        const int kept = inbox.kept.value(s);
        missing += kept == 0;
        twice += kept > 1;
        if (kept == 1 && inbox.contents.value(s) != contents.value(s))
            QFAIL(qPrintable(QStringLiteral("message %1 differs").arg(s)));
    }
    for (auto it = inbox.kept.cbegin(); it != inbox.kept.cend(); ++it) {
        QVERIFY2(acknowledged.contains(it.key()) || uncertain.contains(it.key()),
            qPrintable(QStringLiteral("message %1 was never sent").arg(it.key())));
        QVERIFY(it.value() == 1);
    }
    QCOMPARE(missing, 0);
    QCOMPARE(twice, 0);
}

// Acknowledgements that arrive together share disk syncs: each still gets its own reply, and
// every message is there.
void TestRecordLoss::simultaneousSendersAreAllAcknowledged()
{
    const int senders = 8;
    const int each = 25;
    std::vector<std::unique_ptr<RecordSide>> sides;
    for (int i = 0; i < senders; ++i) {
        sides.push_back(
            std::make_unique<RecordSide>(m_server->port(), Alice, QStringLiteral("alice1")));
        QVERIFY(sides.back()->logIn());
    }
    const int first = m_serial + 1;
    m_serial += senders * each;
    std::atomic<int> acknowledged { 0 };
    std::vector<std::thread> threads;
    for (int i = 0; i < senders; ++i) {
        threads.emplace_back([&, i] {
            for (int k = 0; k < each; ++k) {
                const int serial = first + i * each + k;
                if (sides[size_t(i)]->send(Bob, message(serial, 500)))
                    ++acknowledged;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    QCOMPARE(acknowledged.load(), senders * each);

    RecordSide bob(m_server->port(), Bob, QStringLiteral("bob2"));
    QVERIFY(bob.logIn());
    Inbox inbox;
    drain(bob, inbox, senders * each);
    QCOMPARE(inbox.kept.size(), senders * each);
    for (int serial = first; serial < first + senders * each; ++serial) {
        QCOMPARE(inbox.kept.value(serial), 1);
        QCOMPARE(inbox.contents.value(serial), message(serial, 500));
    }
}

// A reply held for its disk sync holds the replies after it on the connection too.
void TestRecordLoss::pipelinedRepliesKeepTheirOrder()
{
    RecordSide alice(m_server->port(), Alice, QStringLiteral("alice1"));
    QVERIFY(alice.logIn());
    const int serial = ++m_serial;
    QByteArray bytes;
    const QList<QByteArray> payloads = { sendPayload(Bob, message(serial, 300)),
        QByteArrayLiteral("\x01\x07"), sendPayload(Bob, message(serial + 1, 300)) };
    const QList<QByteArray> paths = { ActionPath, QByteArrayLiteral("/Record/query/get.php"),
        ActionPath };
    ++m_serial;
    for (int i = 0; i < payloads.size(); ++i)
        bytes +=
            RawLink::request(paths.at(i), ClientMagic + alice.channel.envelope(payloads.at(i)));
    QVERIFY(alice.link.send(bytes));
    for (int i = 0; i < payloads.size(); ++i) {
        QByteArray body;
        QByteArray reply;
        QVERIFY(alice.link.readReply(&body));
        QCOMPARE(alice.channel.open(body.mid(ServerMagic.size()), &reply), 0);
        QCOMPARE(reply.at(0), char(1));
        // A send's reply carries a handle of 16 bytes, the list reply an IDList.
        QCOMPARE(reply.at(1), char(i == 1 ? 1 : 2));
    }

    RecordSide bob(m_server->port(), Bob, QStringLiteral("bob2"));
    QVERIFY(bob.logIn());
    Inbox inbox;
    drain(bob, inbox, 2);
    QCOMPARE(inbox.kept.size(), 2);
    QCOMPARE(inbox.contents.value(serial), message(serial, 300));
    QCOMPARE(inbox.contents.value(serial + 1), message(serial + 1, 300));
}

QTEST_GUILESS_MAIN(TestRecordLoss)
#include "tst_recordloss.moc"
