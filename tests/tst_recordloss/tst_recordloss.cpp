// Acknowledged messages against a flaky network and a crashing server: the real server
// binary, driven over raw sockets so that a connection can be cut at any point of a fetch.
// What the client keeps (after it drops copies it received before) must hold every
// acknowledged message exactly once, byte for byte.

#include "conversation/recordtransfer.h"
#include "crypto/encryptor.h"
#include "recordsteps.h"
#include "serverprocess.h"
#include "servertestclient.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QRegularExpression>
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
const QString Carol = QStringLiteral("10003");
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

    // `headers`: further header lines, each ending in CRLF.
    static QByteArray request(
        const QByteArray& path, const QByteArray& body, const QByteArray& headers = QByteArray())
    {
        return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers
            + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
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

    // The body of the next reply, and its status line and header fields (each line ending
    // in CRLF, the empty line after them included); false when the connection failed first.
    bool readReply(QByteArray* body, QByteArray* head = nullptr)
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
        if (head)
            *head = m_buffer.left(headerEnd + 4);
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

    bool logIn() { return channel.login(id, password) && RecordSteps::logIn(channel); }

    // Sends one message as the client does; true only when its last chunk was accepted.
    bool send(const QString& peer, const QByteArray& message)
    {
        return RecordSteps::send(RecordSteps::actionCall(channel), peer, message);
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

// ---- the delivery signals our own client and server exchange out of band ----------------

const QByteArray ListPath = QByteArrayLiteral("/Record/query/get.php");
const QByteArray DeliveryHeader = QByteArrayLiteral("Parlox-Delivery: 1\r\n");

// The value of a header field in a reply head; null when the field is not there.
QByteArray headerValue(const QByteArray& head, const QByteArray& name)
{
    for (const QByteArray& line : head.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

QList<qint64> idsOf(const QByteArray& value)
{
    QList<qint64> ids;
    for (const QByteArray& item : value.split(',')) {
        if (!item.trimmed().isEmpty())
            ids.append(item.trimmed().toLongLong());
    }
    return ids;
}

QByteArray receiptOf(const QList<qint64>& ids)
{
    QByteArray value;
    for (const qint64 id : ids)
        value += (value.isEmpty() ? "" : ",") + QByteArray::number(id);
    return value;
}

// One enveloped request over a link with further header lines: the reply payload (status
// byte first) and the reply head; false when it failed or could not be opened.
bool exchange(RecordSide& side, RawLink& link, const QByteArray& path, const QByteArray& payload,
    const QByteArray& headers, QByteArray* reply, QByteArray* head = nullptr)
{
    QByteArray body;
    if ((!link.isOpen() && !link.open())
        || !link.send(RawLink::request(path, ClientMagic + side.channel.envelope(payload), headers))
        || !link.readReply(&body, head) || !body.startsWith(ServerMagic)
        || side.channel.open(body.mid(ServerMagic.size()), reply) != 0 || reply->isEmpty()) {
        link.close();
        return false;
    }
    return true;
}

// A whole receive transfer with the given header lines on every request.
struct Fetch {
    bool finished = false;
    QList<QByteArray> contents;
    QList<qint64> ids; // Parlox-Message-Ids of every reply, in order
    QList<qint64> redelivered;
    QList<QByteArray> payloads; // every reply's, status byte first
    QList<QByteArray> heads;
};

Fetch fetchWith(RecordSide& side, const QString& peer, const QByteArray& headers)
{
    Fetch result;
    TransferEntry entry;
    entry.peerID = peer;
    for (int n = 0; n < 10000; ++n) {
        QByteArray reply;
        QByteArray head;
        if (!exchange(side, side.link, ActionPath, RecordTransfer::receiveRequest(entry), headers,
                &reply, &head)
            || reply.at(0) != 1)
            return result;
        result.payloads.append(reply);
        result.heads.append(head);
        result.ids += idsOf(headerValue(head, "Parlox-Message-Ids"));
        result.redelivered += idsOf(headerValue(head, "Parlox-Redelivered"));
        const auto step = RecordTransfer::applyReceiveReply(entry, reply, 1, qint64(1) << 30);
        if (step == RecordTransfer::ReceiveStep::Failed)
            return result;
        if (step == RecordTransfer::ReceiveStep::Finished) {
            result.finished = true;
            for (const Conversation::MessageEntry& m : qAsConst(entry.messages))
                result.contents.append(m.content);
            return result;
        }
    }
    return result;
}

// The message-list request with further header lines; true when it was served as always.
bool listWith(RecordSide& side, RawLink& link, const QByteArray& headers)
{
    QByteArray reply;
    return exchange(side, link, ListPath, QByteArrayLiteral("\x01\x07"), headers, &reply)
        && reply.size() >= 2 && reply.at(0) == 1 && reply.at(1) == 1;
}

enum class ReceiptFrom { Recipient, OtherAccount };

} // namespace

Q_DECLARE_METATYPE(ReceiptFrom)

namespace {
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
    void receiptDecidesDeletion_data();
    void receiptDecidesDeletion();
    void receiptDeletesOnlyWhatItMay_data();
    void receiptDeletesOnlyWhatItMay();
    void hungReaderWithReceiptsLosesNothing_data();
    void hungReaderWithReceiptsLosesNothing();
    void clientWithoutHeadersSeesNoChange();
    void laterRequestOfTheSessionConfirms_data();
    void laterRequestOfTheSessionConfirms();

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

// A client that sends the delivery header is told which messages a reply lists, and they go
// only with its receipt: not on the next request, not after the settle time.
void TestRecordLoss::receiptDecidesDeletion_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("size");
    QTest::newRow("one reply") << 3 << 1000;
    QTest::newRow("a transfer of several replies") << 3 << 700000;
}

void TestRecordLoss::receiptDecidesDeletion()
{
    QFETCH(int, count);
    QFETCH(int, size);
    RecordSide alice(m_server->port(), Alice, QStringLiteral("alice1"));
    RecordSide carol(m_server->port(), Carol, QStringLiteral("carol3"));
    QVERIFY(alice.logIn());
    QVERIFY(carol.logIn());
    QList<QByteArray> sent;
    for (int i = 0; i < count; ++i) {
        sent << message(++m_serial, size);
        QVERIFY(alice.send(Carol, sent.last()));
    }

    const Fetch first = fetchWith(carol, Alice, DeliveryHeader);
    QVERIFY(first.finished);
    QCOMPARE(first.contents, sent);
    QCOMPARE(first.ids.size(), count);
    for (int i = 1; i < count; ++i)
        QVERIFY(first.ids.at(i) > first.ids.at(i - 1));
    QVERIFY(first.redelivered.isEmpty());
    // Only the replies that start messages name them; continuations carry nothing.
    for (int i = 0; i < first.payloads.size(); ++i) {
        const bool lists = first.payloads.at(i).mid(2).startsWith("<MList>");
        QCOMPARE(!headerValue(first.heads.at(i), "Parlox-Message-Ids").isNull(), lists);
    }
    // Nothing goes on inference.
    QVERIFY(listWith(carol, carol.link, DeliveryHeader));
    QThread::msleep(SettleWaitMs);
    QVERIFY(listWith(carol, carol.link, DeliveryHeader));
    // A fetch started afresh without a receipt gets them again, named as handed out before:
    // a client that confirms with receipts starts afresh only when it lacks them.
    const Fetch refetch = fetchWith(carol, Alice, DeliveryHeader);
    QVERIFY(refetch.finished);
    QCOMPARE(refetch.contents, sent);
    QCOMPARE(refetch.redelivered, first.ids);
    carol.link.close();

    // A client that logs in anew gets them again, named as handed out before.
    QVERIFY(carol.logIn());
    const Fetch again = fetchWith(carol, Alice, DeliveryHeader);
    QVERIFY(again.finished);
    QCOMPARE(again.contents, sent);
    QCOMPARE(again.ids, first.ids);
    QCOMPARE(again.redelivered, first.ids);

    // The receipt deletes them, whatever connection it comes on.
    carol.link.close();
    QVERIFY(listWith(
        carol, carol.link, DeliveryHeader + "Parlox-Receipt: " + receiptOf(again.ids) + "\r\n"));
    QVERIFY(carol.logIn());
    const Fetch after = fetchWith(carol, Alice, DeliveryHeader);
    QVERIFY(after.finished);
    QVERIFY(after.contents.isEmpty());
}

// A receipt deletes only the recipient's own messages that it was handed; a malformed one
// is ignored as a whole, and the request that carries it is served either way.
// In the receipt: {h} is the ID of a message handed out, {after} the 1024 IDs after it,
// among them that of a message that waits and was never handed out.
void TestRecordLoss::receiptDeletesOnlyWhatItMay_data()
{
    QTest::addColumn<ReceiptFrom>("from");
    QTest::addColumn<QByteArray>("receipt");
    QTest::addColumn<bool>("onFetch"); // carried by a receive request, else a list request
    QTest::addColumn<bool>("handedOutGoes");

    const auto own = ReceiptFrom::Recipient;
    QTest::newRow("own, handed out") << own << QByteArray("{h}") << false << true;
    QTest::newRow("own, spaces, on a fetch") << own << QByteArray(" {h} ,  {h}") << true << true;
    QTest::newRow("own, never handed out") << own << QByteArray("{after}") << false << false;
    QTest::newRow("another account's")
        << ReceiptFrom::OtherAccount << QByteArray("{h}") << false << false;
    QTest::newRow("another account's, on a fetch")
        << ReceiptFrom::OtherAccount << QByteArray("{h}") << true << false;
    QTest::newRow("malformed: a letter") << own << QByteArray("{h},x") << false << false;
    QTest::newRow("malformed: an empty item") << own << QByteArray("{h},,{h}") << false << false;
    QTest::newRow("malformed: a trailing comma") << own << QByteArray("{h},") << true << false;
    QTest::newRow("malformed: a sign") << own << QByteArray("{h},-1") << false << false;
    QTest::newRow("malformed: no comma") << own << QByteArray("{h} {h}") << false << false;
    QTest::newRow("malformed: 1025 IDs") << own << QByteArray("{h},{after}") << false << false;
}

void TestRecordLoss::receiptDeletesOnlyWhatItMay()
{
    QFETCH(ReceiptFrom, from);
    QFETCH(QByteArray, receipt);
    QFETCH(bool, onFetch);
    QFETCH(bool, handedOutGoes);
    RecordSide alice(m_server->port(), Alice, QStringLiteral("alice1"));
    RecordSide carol(m_server->port(), Carol, QStringLiteral("carol3"));
    RecordSide bob(m_server->port(), Bob, QStringLiteral("bob2"));
    QVERIFY(alice.logIn());
    QVERIFY(carol.logIn());
    QVERIFY(bob.logIn());
    const QByteArray handedOut = message(++m_serial, 400);
    QVERIFY(alice.send(Carol, handedOut));
    const Fetch fetched = fetchWith(carol, Alice, DeliveryHeader);
    QCOMPARE(fetched.contents, QList<QByteArray>() << handedOut);
    QCOMPARE(fetched.ids.size(), 1);
    const qint64 h = fetched.ids.first();
    const QByteArray waiting = message(++m_serial, 400);
    QVERIFY(alice.send(Carol, waiting));

    QList<qint64> after;
    for (int i = 1; i <= 1024; ++i)
        after << h + i;
    receipt.replace("{h}", QByteArray::number(h)).replace("{after}", receiptOf(after));
    const QByteArray headers = DeliveryHeader + "Parlox-Receipt: " + receipt + "\r\n";
    RecordSide& sender = from == ReceiptFrom::Recipient ? carol : bob;
    if (onFetch)
        QVERIFY(fetchWith(sender, Bob, headers).finished); // nothing waits from Bob
    else
        QVERIFY(listWith(sender, sender.link, headers));

    QVERIFY(carol.logIn()); // releases what was not deleted
    const Fetch left = fetchWith(carol, Alice, DeliveryHeader);
    QVERIFY(left.finished);
    QList<QByteArray> expected;
    if (!handedOutGoes)
        expected << handedOut;
    expected << waiting;
    QCOMPARE(left.contents, expected);
    QVERIFY(listWith(
        carol, carol.link, DeliveryHeader + "Parlox-Receipt: " + receiptOf(left.ids) + "\r\n"));
}

// A client that sends the delivery header, lets the reply reach its socket unread, hangs
// for longer than the settle time and then dies loses nothing.
void TestRecordLoss::hungReaderWithReceiptsLosesNothing_data()
{
    QTest::addColumn<bool>("restartServer");
    QTest::newRow("back at the next log-in") << false;
    QTest::newRow("back after the server died") << true;
}

void TestRecordLoss::hungReaderWithReceiptsLosesNothing()
{
    QFETCH(bool, restartServer);
    ServerProcess server;
    QVERIFY(server.seedDemo());
    QVERIFY(server.start());
    RecordSide alice(server.port(), Alice, QStringLiteral("alice1"));
    RecordSide carol(server.port(), Carol, QStringLiteral("carol3"));
    QVERIFY(alice.logIn());
    QVERIFY(carol.logIn());
    const QList<QByteArray> sent = { message(1, 300), message(2, 5000) };
    for (const QByteArray& m : sent)
        QVERIFY(alice.send(Carol, m));

    TransferEntry entry;
    entry.peerID = Alice;
    QVERIFY(carol.link.send(RawLink::request(ActionPath,
        ClientMagic + carol.channel.envelope(RecordTransfer::receiveRequest(entry)),
        DeliveryHeader)));
    QThread::msleep(SettleWaitMs);
    carol.link.reset();

    QElapsedTimer timer;
    timer.start();
    Fetch back;
    if (restartServer) {
        server.kill();
        QVERIFY(server.start());
        // The same session; on a shared database the marks of the dead process are found by
        // the others' periodic look.
        while (back.contents.isEmpty() && timer.elapsed() < 8000) {
            back = fetchWith(carol, Alice, DeliveryHeader);
            if (back.contents.isEmpty())
                QThread::msleep(200);
        }
    } else {
        QVERIFY(carol.logIn());
        back = fetchWith(carol, Alice, DeliveryHeader);
    }
    QCOMPARE(back.contents, sent);
    QCOMPARE(back.redelivered, back.ids);
}

// A client that sends none of the headers gets exactly the replies it always got: the same
// payloads, and a head without any further field.
void TestRecordLoss::clientWithoutHeadersSeesNoChange()
{
    RecordSide alice(m_server->port(), Alice, QStringLiteral("alice1"));
    RecordSide carol(m_server->port(), Carol, QStringLiteral("carol3"));
    QVERIFY(alice.logIn());
    QVERIFY(carol.logIn());
    QVERIFY(alice.send(Carol, message(++m_serial, 200)));
    QVERIFY(alice.send(Carol, message(++m_serial, 90000)));
    const Fetch withHeaders = fetchWith(carol, Alice, DeliveryHeader);
    QVERIFY(withHeaders.finished);
    QVERIFY(carol.logIn());

    const Fetch plain = fetchWith(carol, Alice, QByteArray());
    QVERIFY(plain.finished);
    QCOMPARE(plain.payloads, withHeaders.payloads);
    QByteArray listReply;
    QByteArray listHead;
    QVERIFY(exchange(carol, carol.link, ListPath, QByteArrayLiteral("\x01\x07"), QByteArray(),
        &listReply, &listHead));
    QList<QByteArray> heads = plain.heads;
    heads << listHead;
    const QRegularExpression only(
        QStringLiteral("^HTTP/1\\.1 200 OK\r\nContent-Length: \\d+\r\n\r\n$"));
    for (const QByteArray& head : qAsConst(heads))
        QVERIFY2(only.match(QString::fromLatin1(head)).hasMatch(), head.constData());

    // The old rule deleted them: the next request on that connection showed they arrived.
    QVERIFY(carol.logIn());
    QVERIFY(fetchWith(carol, Alice, QByteArray()).contents.isEmpty());
}

// For a client without the headers: a request of the same session on another connection,
// begun after the client's TCP stack acknowledged the whole reply, shows it has the reply,
// even when the fetch's own connection then ends with a reset inside the settle time.
void TestRecordLoss::laterRequestOfTheSessionConfirms_data()
{
    QTest::addColumn<bool>("laterRequest");
    QTest::newRow("a request on another connection") << true;
    QTest::newRow("no further request") << false;
}

void TestRecordLoss::laterRequestOfTheSessionConfirms()
{
    QFETCH(bool, laterRequest);
    RecordSide alice(m_server->port(), Alice, QStringLiteral("alice1"));
    RecordSide carol(m_server->port(), Carol, QStringLiteral("carol3"));
    QVERIFY(alice.logIn());
    QVERIFY(carol.logIn());
    const QByteArray sent = message(++m_serial, 700);
    QVERIFY(alice.send(Carol, sent));

    QCOMPARE(fetchWith(carol, Alice, QByteArray()).contents, QList<QByteArray>() << sent);
    QThread::msleep(200); // the server sees the acknowledgement within milliseconds
    if (laterRequest) {
        RawLink other(m_server->port());
        QVERIFY(listWith(carol, other, QByteArray()));
    }
    carol.link.reset(); // well inside the settle time
    QThread::msleep(300);

    const Fetch again = fetchWith(carol, Alice, QByteArray());
    QVERIFY(again.finished);
    QCOMPARE(again.contents, laterRequest ? QList<QByteArray>() : QList<QByteArray>() << sent);
    QVERIFY(listWith(carol, carol.link, QByteArray())); // confirms the second hand-out
}

QTEST_GUILESS_MAIN(TestRecordLoss)
#include "tst_recordloss.moc"
