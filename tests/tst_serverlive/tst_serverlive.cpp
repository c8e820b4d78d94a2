// Polls held by the real server until something changes, asked for with "Prefer: wait=N" and
// (for the friend list) "If-None-Match", spoken over raw HTTP so that every byte of the
// reply head is seen.

#include "conversation/recordtransfer.h"
#include "crypto/encryptor.h"
#include "protocol/listformats.h"
#include "serverprocess.h"
#include "servertestclient.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

namespace {

const QByteArray RecordLogin = QByteArrayLiteral("/Record/log/login.php");
const QByteArray RecordList = QByteArrayLiteral("/Record/query/get.php");
const QByteArray RecordAction = QByteArrayLiteral("/Record/query/action.php");
const QByteArray FriendPath = QByteArrayLiteral("/Account/acc/friend.php");
const QByteArray ActionPath = QByteArrayLiteral("/Account/acc/action.php");
const QByteArray ListPayload = QByteArrayLiteral("\x01\x07");
const QByteArray FriendListPayload = QByteArrayLiteral("\x01\x02");
// Eight bytes that go in front of a sealed request, outside the envelope. openReply() likewise
// drops eight bytes from the front of a reply.
const QByteArray Magic = QByteArrayLiteral("ParLoxCQ");

// One kept-alive connection that sends requests with exactly the given header fields and
// reads replies whole, head and body apart.
class RawHttp {
public:
    // The result of the connect is not looked at here: if it failed, waitReply() sees a socket
    // that is not connected and returns false.
    explicit RawHttp(quint16 port)
    {
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        socket.waitForConnected(5000);
    }

    // `fields` holds whole header lines, each with its own "\r\n", because the empty line that
    // closes the head is added right after them. With no fields the head still ends properly.
    void send(const QByteArray& path, const QByteArray& body, const QByteArray& fields = {})
    {
        // What was read of earlier replies is dropped, so a reply still wanted must be taken with
        // waitReply() before the next send().
        head.clear();
        this->body.clear();
        buffer.clear();
        socket.write("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n" + fields + "\r\n" + body);
        socket.flush();
        // The clock starts at the send and not at waitReply(), so elapsedMs also covers earlier
        // waits that timed out.
        sent.start();
    }

    // Whether a whole reply came within the time.
    bool waitReply(int timeoutMs)
    {
        // Times this call alone. A call that runs out leaves head and body as they were and keeps
        // the partial bytes in the buffer, so a later call carries on with the same reply.
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            // Reading comes before the check of the connection below, so a reply that arrives
            // together with the server's close still counts.
            buffer += socket.readAll();
            const int end = buffer.indexOf("\r\n\r\n");
            if (end >= 0) {
                const QByteArray h = buffer.left(end + 4);
                // For "HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n" the field starts at 17, its
                // 16 characters of name, colon and space end at 33, and the '\r' is at 35: 35 - 17
                // - 16 = 2 digits, giving 42. The empty line is found at 35, so the reply is whole
                // at 35 + 4 + 42 = 81 bytes. A head without the field counts as having no body.
                const int at = h.toLower().indexOf("content-length: ");
                const int length =
                    at < 0 ? 0 : h.mid(at + 16, h.indexOf('\r', at) - at - 16).toInt();
                if (buffer.size() >= end + 4 + length) {
                    head = h;
                    body = buffer.mid(end + 4, length);
                    // Takes off this one reply only. Bytes behind it belong to the next reply on
                    // the connection and stay for the next call, which the pipelining test needs.
                    buffer.remove(0, end + 4 + length);
                    // Taken when the reply is read, not when it arrived: a caller that does other
                    // things before waitReply() sees that time counted too.
                    elapsedMs = sent.elapsed();
                    return true;
                }
            }
            const qint64 left = timeoutMs - timer.elapsed();
            if (left <= 0 || socket.state() != QAbstractSocket::ConnectedState)
                return false;
            // Sleeps in slices of 50 ms at most, and less near the end, so that the total stays
            // close to timeoutMs.
            socket.waitForReadyRead(int(qMin<qint64>(left, 50)));
        }
    }

    // `name` must be given in lower case, since only the name in the reply is lowered. A missing
    // field gives an empty array, the same as a field without a value.
    QByteArray field(const char* name) const
    {
        // Splitting at '\n' leaves a '\r' on each line, which trimmed() takes off the value. The
        // status line has no colon in front of a value and is passed over.
        for (const QByteArray& line : head.split('\n')) {
            const int colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name)
                return line.mid(colon + 1).trimmed();
        }
        return QByteArray();
    }

    QTcpSocket socket;
    QByteArray head;
    QByteArray body; // with the server magic
    QByteArray buffer;
    QElapsedTimer sent;
    // Milliseconds from send() to the last whole reply; a wait that times out does not change it.
    qint64 elapsedMs = 0;
};

// A user with an account session (and, after logInRecord, a record session on the same
// channel), whose plain requests go through a RawHttp of its own.
struct User {
    // The function given to the channel keeps `this`, so a User has to stay where it was built. A
    // request without a whole reply in 15 seconds hands the channel an empty body.
    User(quint16 port, QString id, QString password)
        : http(std::make_unique<RawHttp>(port))
        , id(std::move(id))
        , password(std::move(password))
        , channel([this](const QByteArray& path, const QByteArray& body) {
            http->send(path, body);
            return http->waitReply(15000) ? http->body : QByteArray();
        })
    {
    }

    bool logIn() { return channel.login(id, password); }

    // Needs logIn() first, as the record key is derived from the account session key. Call it once
    // only: a second call would save the record key as the account key.
    bool logInRecord()
    {
        // Kept before the session key is replaced below; the friend list is still asked for under
        // this one.
        accountKey = channel.sessionKey;
        const QByteArray r = Encryptor::randomBytes(16);
        QByteArray reply;
        if (channel.call(RecordLogin, r, &reply) != 0 || reply.size() != 18)
            return false;
        // Both sides can work out the key from the random bytes just sent and the account session
        // key. HMAC-SHA256 gives 32 bytes, of which the first 16 are used.
        recordKey = Encryptor::hmacSha256(channel.sessionKey, r).left(16);
        // From here on channel.call() goes under the record key, which sendMessage() relies on.
        channel.sessionKey = recordKey;
        return true;
    }

    // Account requests after logInRecord() go under the account key.
    int callAccount(const QByteArray& path, const QByteArray& payload, QByteArray* reply)
    {
        const QByteArray keep = channel.sessionKey;
        if (!accountKey.isEmpty())
            channel.sessionKey = accountKey;
        const int result = channel.call(path, payload, reply);
        channel.sessionKey = keep;
        return result;
    }

    // Needs logInRecord() first. True only if the call itself succeeded and the reply's first byte
    // is 1; the size is tested before that byte is read.
    bool sendMessage(const QString& peer, const QByteArray& text)
    {
        TransferEntry entry;
        entry.peerID = peer;
        entry.content = text;
        entry.handle = QByteArray(16, '\0');
        QByteArray reply;
        return channel.call(RecordAction, RecordTransfer::chunkRequest(entry), &reply) == 0
            && reply.size() >= 2 && reply.at(0) == 1;
    }

    // Sends an enveloped request under `key` on a connection of its own, with header fields.
    void sendRaw(RawHttp& on, const QByteArray& path, const QByteArray& payload,
        const QByteArray& fields, const QByteArray& key)
    {
        // Works on a copy, so the user's own channel keeps its session key and one User can send
        // under either key. `key` may even be channel.sessionKey itself.
        ServerTestClient sealer = channel;
        sealer.sessionKey = key;
        on.send(path, Magic + sealer.envelope(payload), fields);
    }

    // Opens a reply body under key: the payload, status byte first; empty when it does not open.
    QByteArray openReply(const QByteArray& body, const QByteArray& key) const
    {
        ServerTestClient opener = channel;
        opener.sessionKey = key;
        QByteArray payload;
        // The eight bytes of magic are skipped, not compared. A body with nothing behind them
        // counts as one that does not open.
        if (body.size() <= 8 || opener.open(body.mid(8), &payload) != 0)
            return QByteArray();
        return payload;
    }

    // Declared ahead of the channel, whose function uses it, so it is built first and destroyed
    // last.
    std::unique_ptr<RawHttp> http;
    QString id;
    QString password;
    ServerTestClient channel;
    // Empty until logInRecord(); before that the account key is channel.sessionKey.
    QByteArray accountKey;
    QByteArray recordKey;
};

// Skips the two bytes in front of the list and gives the IDs in the order the server listed them.
QList<QString> sendersIn(const QByteArray& payload)
{
    QList<QString> ids;
    for (const auto& e : ListFormats::parseIDList(payload.mid(2), "v"))
        ids.append(e.ID);
    return ids;
}

// Counts the entries under /proc, so it works on Linux only. A socket's entry is a link to
// something like "socket:[123]", which is no file on disk; QDir leaves such links out unless
// System is asked for.
int openDescriptors(qint64 pid)
{
    return QDir(QStringLiteral("/proc/%1/fd").arg(pid))
        .entryList(QDir::NoDotAndDotDot | QDir::System)
        .size();
}

} // namespace

// Qt Test runs the private slots as tests, with init() and cleanup() around each one and around
// each row of a _data table. Every case thus has a server of its own, and no messages or log-ins
// carry over.
class TestServerLive : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void withoutPreferTheReplyIsToday();
    void waitingMessagesAnswerAtOnce_data();
    void waitingMessagesAnswerAtOnce();
    void heldListWakesWhenAMessageIsStored();
    void heldListWakesAcrossProcesses();
    void heldListEndsAtTheWait();
    void pipelinedRequestWaitsBehindAHeldOne();
    void clientDyingWhileHeldIsCleanedUp();
    void friendListWakes_data();
    void friendListWakes();
    void friendListNotWokenByOthers();

private:
    std::unique_ptr<ServerProcess> server;
};

// The users are put in before the server starts. Only 10004 and 10005 are added here; the tests
// count on seedDemo() for 10001 to 10003.
void TestServerLive::init()
{
    server = std::make_unique<ServerProcess>();
    QVERIFY(server->seedDemo());
    QVERIFY(server->addUser(QStringLiteral("10004"), QStringLiteral("dave4")));
    QVERIFY(server->addUser(QStringLiteral("10005"), QStringLiteral("erin5")));
    QVERIFY(server->start());
}

// Runs after a failed check as well, which a line at the end of a test would not, since QVERIFY
// returns early.
void TestServerLive::cleanup()
{
    server.reset();
}

void TestServerLive::withoutPreferTheReplyIsToday()
{
    User bob(server->port(), QStringLiteral("10002"), QStringLiteral("bob2"));
    QVERIFY(bob.logIn());
    QVERIFY(bob.logInRecord());
    RawHttp poll(server->port());
    bob.sendRaw(poll, RecordList, ListPayload, {}, bob.recordKey);
    QVERIFY(poll.waitReply(2000));
    QVERIFY2(poll.elapsedMs < 1000, "a poll without Prefer is answered at once");
    // Compares the head byte for byte, so one more header field, or another order, fails the test.
    QCOMPARE(poll.head,
        "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(poll.body.size()) + "\r\n\r\n");
    QCOMPARE(sendersIn(bob.openReply(poll.body, bob.recordKey)), QList<QString>());

    // The friend list as well: neither tag nor applied preference.
    bob.sendRaw(poll, FriendPath, FriendListPayload, {}, bob.accountKey);
    QVERIFY(poll.waitReply(2000));
    QCOMPARE(poll.head,
        "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(poll.body.size()) + "\r\n\r\n");
}

void TestServerLive::waitingMessagesAnswerAtOnce_data()
{
    QTest::addColumn<QByteArray>("prefer");
    QTest::addColumn<QByteArray>("applied");
    QTest::newRow("wait=20") << QByteArray("wait=20") << QByteArray("wait=20");
    // A wait above the limit is cut, not refused: 60 is asked for and 55 is reported as applied.
    QTest::newRow("clamped") << QByteArray("wait=60") << QByteArray("wait=55");
    QTest::newRow("among others") << QByteArray("respond-async, wait=5") << QByteArray("wait=5");
    // This row and the next expect no Preference-Applied at all; field() gives an empty array for
    // a missing field, which equals the empty column.
    QTest::newRow("not a wait") << QByteArray("return=minimal") << QByteArray();
    QTest::newRow("zero") << QByteArray("wait=0") << QByteArray();
}

void TestServerLive::waitingMessagesAnswerAtOnce()
{
    QFETCH(QByteArray, prefer);
    QFETCH(QByteArray, applied);
    User alice(server->port(), QStringLiteral("10001"), QStringLiteral("alice1"));
    User bob(server->port(), QStringLiteral("10002"), QStringLiteral("bob2"));
    QVERIFY(alice.logIn());
    QVERIFY(alice.logInRecord());
    QVERIFY(bob.logIn());
    QVERIFY(bob.logInRecord());
    // Stored before the poll is sent, so the list is not empty and there is nothing to wait for,
    // whatever `prefer` says.
    QVERIFY(alice.sendMessage(QStringLiteral("10002"), "hello"));

    RawHttp poll(server->port());
    bob.sendRaw(poll, RecordList, ListPayload, "Prefer: " + prefer + "\r\n", bob.recordKey);
    QVERIFY(poll.waitReply(2000));
    QVERIFY(poll.elapsedMs < 1000);
    QCOMPARE(poll.field("preference-applied"), applied);
    QCOMPARE(sendersIn(bob.openReply(poll.body, bob.recordKey)),
        QList<QString>({ QStringLiteral("10001") }));
}

void TestServerLive::heldListWakesWhenAMessageIsStored()
{
    User alice(server->port(), QStringLiteral("10001"), QStringLiteral("alice1"));
    User bob(server->port(), QStringLiteral("10002"), QStringLiteral("bob2"));
    QVERIFY(alice.logIn());
    QVERIFY(alice.logInRecord());
    QVERIFY(bob.logIn());
    QVERIFY(bob.logInRecord());

    RawHttp poll(server->port());
    bob.sendRaw(poll, RecordList, ListPayload, "Prefer: wait=30\r\n", bob.recordKey);
    // Nothing within half a second shows the request is held. The later waitReply() goes on with
    // the same request, and elapsedMs includes this half second.
    QVERIFY2(!poll.waitReply(500), "an empty list is held");
    QVERIFY(alice.sendMessage(QStringLiteral("10002"), "hello"));
    QVERIFY(poll.waitReply(10000));
    QVERIFY2(poll.elapsedMs < 10000, "woken long before the wait ends");
    QCOMPARE(poll.field("preference-applied"), QByteArray("wait=30"));
    QCOMPARE(sendersIn(bob.openReply(poll.body, bob.recordKey)),
        QList<QString>({ QStringLiteral("10001") }));

    // The connection goes on: the next request on it is served as usual.
    bob.sendRaw(poll, RecordList, ListPayload, {}, bob.recordKey);
    // The same sender is listed again: asking for the list does not use up the message.
    QVERIFY(poll.waitReply(2000));
    QCOMPARE(sendersIn(bob.openReply(poll.body, bob.recordKey)),
        QList<QString>({ QStringLiteral("10001") }));
}

void TestServerLive::heldListWakesAcrossProcesses()
{
    if (ServerProcess::postgresTestDatabase().isEmpty())
        QSKIP("several processes share a PostgreSQL database only (PARLOX_TEST_DB)");
    // Works on the database that init() filled, so it is started without adding users.
    ServerProcess other(server->databasePath());
    QVERIFY(other.start());
    // Alice talks to the second process while bob's poll is held by the first, so the wake-up has
    // to pass between them.
    User alice(other.port(), QStringLiteral("10001"), QStringLiteral("alice1"));
    User bob(server->port(), QStringLiteral("10002"), QStringLiteral("bob2"));
    QVERIFY(alice.logIn());
    QVERIFY(alice.logInRecord());
    QVERIFY(bob.logIn());
    QVERIFY(bob.logInRecord());

    RawHttp poll(server->port());
    bob.sendRaw(poll, RecordList, ListPayload, "Prefer: wait=30\r\n", bob.recordKey);
    QVERIFY(!poll.waitReply(500));
    QVERIFY(alice.sendMessage(QStringLiteral("10002"), "from the other process"));
    QVERIFY(poll.waitReply(10000));
    QCOMPARE(sendersIn(bob.openReply(poll.body, bob.recordKey)),
        QList<QString>({ QStringLiteral("10001") }));
}

void TestServerLive::heldListEndsAtTheWait()
{
    User bob(server->port(), QStringLiteral("10002"), QStringLiteral("bob2"));
    QVERIFY(bob.logIn());
    QVERIFY(bob.logInRecord());
    RawHttp poll(server->port());
    bob.sendRaw(poll, RecordList, ListPayload, "Prefer: wait=1\r\n", bob.recordKey);
    QVERIFY(poll.waitReply(5000));
    // 900 rather than 1000 leaves room for timer inaccuracy. The measured time is printed on
    // failure.
    QVERIFY2(poll.elapsedMs >= 900, qPrintable(QString::number(poll.elapsedMs)));
    QCOMPARE(poll.field("preference-applied"), QByteArray("wait=1"));
    const QByteArray payload = bob.openReply(poll.body, bob.recordKey);
    // Also shows that the reply opened, since openReply() gives an empty payload otherwise; the
    // empty sender list below could not tell the two apart.
    QCOMPARE(payload.left(2), QByteArray("\x01\x01", 2));
    QCOMPARE(sendersIn(payload), QList<QString>());
}

void TestServerLive::pipelinedRequestWaitsBehindAHeldOne()
{
    User bob(server->port(), QStringLiteral("10002"), QStringLiteral("bob2"));
    QVERIFY(bob.logIn());
    QVERIFY(bob.logInRecord());
    RawHttp poll(server->port());
    // A request right behind the held one (not even a valid one) is answered after it.
    bob.sendRaw(poll, RecordList, ListPayload, "Prefer: wait=1\r\n", bob.recordKey);
    // Written straight to the socket, because send() would clear the buffer and restart the clock
    // of the held request.
    poll.socket.write(
        "POST " + RecordList + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    QVERIFY(poll.waitReply(5000));
    QVERIFY(poll.elapsedMs >= 900);
    QCOMPARE(poll.field("preference-applied"), QByteArray("wait=1"));
    // The second reply may already be in the buffer, left there when the first was taken off.
    QVERIFY(poll.waitReply(2000));
    QVERIFY(poll.head.startsWith("HTTP/1.1 400"));
}

void TestServerLive::clientDyingWhileHeldIsCleanedUp()
{
    User alice(server->port(), QStringLiteral("10001"), QStringLiteral("alice1"));
    User bob(server->port(), QStringLiteral("10002"), QStringLiteral("bob2"));
    QVERIFY(alice.logIn());
    QVERIFY(alice.logInRecord());
    QVERIFY(bob.logIn());
    QVERIFY(bob.logInRecord());
    // Counted once both users are logged in, so their kept-alive connections are part of the
    // number and only the poll's can change it.
    const int before = openDescriptors(server->processId());
    {
        RawHttp poll(server->port());
        bob.sendRaw(poll, RecordList, ListPayload, "Prefer: wait=30\r\n", bob.recordKey);
        QVERIFY(!poll.waitReply(300));
        // Retried, because the server accepts the connection in its own time. Seeing one more
        // descriptor first gives the later return to `before` its meaning.
        QTRY_COMPARE(openDescriptors(server->processId()), before + 1);
        // Drops the connection at once, while the server still holds the request.
        poll.socket.abort();
    }
    QTRY_COMPARE_WITH_TIMEOUT(openDescriptors(server->processId()), before, 5000);
    // The message a dead poll waited for wakes nothing and goes to the next poll.
    QVERIFY(alice.sendMessage(QStringLiteral("10002"), "hello"));
    RawHttp poll(server->port());
    bob.sendRaw(poll, RecordList, ListPayload, "Prefer: wait=30\r\n", bob.recordKey);
    // Two seconds are enough in spite of wait=30, as the message is already stored when this poll
    // comes.
    QVERIFY(poll.waitReply(2000));
    QCOMPARE(sendersIn(bob.openReply(poll.body, bob.recordKey)),
        QList<QString>({ QStringLiteral("10001") }));
    QVERIFY(!server->errorOutput().contains("ASSERT"));
}

void TestServerLive::friendListWakes_data()
{
    // Who acts (ID, password) and what: bob (10002) holds his friend list meanwhile.
    QTest::addColumn<QString>("actor");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("payload");
    // Spelled out: with string builders on, a deduced return type would be a builder that
    // refers to the temporaries of the expression.
    const auto ids = [](char op, const QString& id) -> QByteArray {
        // An operation byte, a zero byte, then the list: ids('\x02', "10002") starts with 02 00.
        // The zero is added as a char, since as a string literal "\0" it would add nothing.
        return QByteArray(1, op) + '\0' + ListFormats::writeIDList({ id });
    };
    QTest::newRow("a request") << "10004"
                               << "dave4" << FriendPath << ids('\x02', QStringLiteral("10002"));
    QTest::newRow("a removal") << "10001"
                               << "alice1" << FriendPath << ids('\x03', QStringLiteral("10002"));
    QTest::newRow("a state change") << "10001"
                                    << "alice1" << ActionPath << QByteArray("\x08\x04", 2);
    // The empty path marks this row: friendListWakes() then logs the actor in during the hold
    // instead of sending a request.
    QTest::newRow("a log-in") << "10003"
                              << "carol3" << QByteArray() << QByteArray();
}

void TestServerLive::friendListWakes()
{
    QFETCH(QString, actor);
    QFETCH(QString, password);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, payload);
    User bob(server->port(), QStringLiteral("10002"), QStringLiteral("bob2"));
    QVERIFY(bob.logIn());
    User other(server->port(), actor, password);
    // Alice is online before bob looks, so that only her action changes his list.
    if (actor != QLatin1String("10003"))
        QVERIFY(other.logIn());

    RawHttp poll(server->port());
    bob.sendRaw(poll, FriendPath, FriendListPayload, "Prefer: wait=30\r\n", bob.channel.sessionKey);
    // Without If-None-Match there is no known list to compare with, so the answer is immediate
    // even with wait=30.
    QVERIFY(poll.waitReply(2000));
    const QByteArray tag = poll.field("etag");
    // An entity tag stands in double quotes; a size above 2 means there is something between them.
    // It is sent back below just as it came, quotes included.
    QVERIFY(tag.startsWith('"') && tag.endsWith('"') && tag.size() > 2);
    QCOMPARE(poll.field("preference-applied"), QByteArray("wait=30"));
    const QByteArray first = bob.openReply(poll.body, bob.channel.sessionKey);
    QVERIFY(!first.isEmpty());

    // The same tag again: unchanged, so held.
    bob.sendRaw(poll, FriendPath, FriendListPayload,
        "Prefer: wait=30\r\nIf-None-Match: " + tag + "\r\n", bob.channel.sessionKey);
    QVERIFY2(!poll.waitReply(500), "an unchanged list is held");
    if (path.isEmpty()) {
        // A client's log-in: the handshake, then the state the user chose.
        QVERIFY(other.logIn());
        QByteArray reply;
        QCOMPARE(other.channel.callAction(QByteArrayLiteral("\x08\x01"), &reply), 0);
    } else {
        QByteArray reply;
        QCOMPARE(other.channel.call(path, payload, &reply), 0);
    }
    // Read only after the actor's calls have returned, so the fresh poll below asks about the
    // same, settled list.
    QVERIFY(poll.waitReply(10000));
    const QByteArray next = bob.openReply(poll.body, bob.channel.sessionKey);
    QVERIFY(next != first);
    QVERIFY(poll.field("etag") != tag);
    QCOMPARE(poll.field("preference-applied"), QByteArray("wait=30"));

    // What the reply says is what an immediate one says, tag included.
    RawHttp now(server->port());
    // A new connection and no If-None-Match, so this is answered at once and can be held against
    // the woken reply.
    bob.sendRaw(now, FriendPath, FriendListPayload, "Prefer: wait=30\r\n", bob.channel.sessionKey);
    QVERIFY(now.waitReply(2000));
    QCOMPARE(bob.openReply(now.body, bob.channel.sessionKey), next);
    QCOMPARE(now.field("etag"), poll.field("etag"));
}

void TestServerLive::friendListNotWokenByOthers()
{
    User bob(server->port(), QStringLiteral("10002"), QStringLiteral("bob2"));
    QVERIFY(bob.logIn());
    // Built now but logged in only while bob's poll is held, so that her log-in is one of the
    // events that must not wake it.
    User erin(server->port(), QStringLiteral("10005"), QStringLiteral("erin5"));
    User dave(server->port(), QStringLiteral("10004"), QStringLiteral("dave4"));
    QVERIFY(dave.logIn());
    RawHttp poll(server->port());
    bob.sendRaw(poll, FriendPath, FriendListPayload, "Prefer: wait=2\r\n", bob.channel.sessionKey);
    QVERIFY(poll.waitReply(2000));
    const QByteArray tag = poll.field("etag");
    const QByteArray first = bob.openReply(poll.body, bob.channel.sessionKey);

    bob.sendRaw(poll, FriendPath, FriendListPayload,
        "Prefer: wait=2\r\nIf-None-Match: " + tag + "\r\n", bob.channel.sessionKey);
    // Strangers log in, change state and befriend each other.
    QVERIFY(erin.logIn());
    QByteArray reply;
    QCOMPARE(dave.channel.callAction(QByteArrayLiteral("\x08\x04"), &reply), 0);
    // The size is given because the literal holds a zero byte, where a plain conversion would stop
    // after one byte.
    QCOMPARE(dave.channel.callFriend(
                 QByteArray("\x02\x00", 2) + ListFormats::writeIDList({ QStringLiteral("10005") }),
                 &reply),
        0);
    QVERIFY(poll.waitReply(6000));
    // The clock has run since bob's second send, so the strangers' calls are included. Of the 2000
    // ms asked for, 100 are allowed for timer inaccuracy.
    QVERIFY2(poll.elapsedMs >= 1900, qPrintable(QString::number(poll.elapsedMs)));
    QCOMPARE(poll.field("etag"), tag);
    // When the wait ends without a change, the whole list comes again under the same tag, not an
    // empty reply.
    QCOMPARE(bob.openReply(poll.body, bob.channel.sessionKey), first);
}

// Makes a QCoreApplication, which the sockets need, without a GUI. The .moc file is included below
// because the class with Q_OBJECT is defined in a source file.
QTEST_GUILESS_MAIN(TestServerLive)
#include "tst_serverlive.moc"
