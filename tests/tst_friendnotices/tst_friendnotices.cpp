// Friend notices: the sealed header values, and the real server telling a requester that its
// friend request was declined, in reply headers only, to a client that asks, until that
// client says it has seen it; a client that never asks sees the replies it always saw.

#include "account/friendnotices.h"
#include "crypto/encryptor.h"
#include "crypto/sealing.h"
#include "protocol/listformats.h"
#include "serverprocess.h"
#include "servertestclient.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QtTest>

namespace {

const QByteArray FriendPath = QByteArrayLiteral("/Account/acc/friend.php");
const QByteArray FriendList = QByteArrayLiteral("\x01\x02");
const QByteArray Magic = QByteArrayLiteral("ParLoxCQ");
const QString Alice = QStringLiteral("10001");
const QString Bob = QStringLiteral("10002");

// One request on a connection of its own, with exactly the given header fields; the reply's
// head and body kept apart.
struct RawReply {
    QByteArray head;
    QByteArray body; // with the server magic

    QByteArray field(const char* name) const
    {
        for (const QByteArray& line : head.split('\n')) {
            const int colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name)
                return line.mid(colon + 1).trimmed();
        }
        return QByteArray();
    }
    bool hasField(const char* name) const { return !field(name).isNull(); }
};

class RawHttp {
public:
    explicit RawHttp(quint16 port)
    {
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        socket.waitForConnected(5000);
    }
    void send(const QByteArray& path, const QByteArray& body, const QByteArray& fields)
    {
        socket.write("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n" + fields + "\r\n" + body);
        socket.flush();
    }
    bool waitReply(RawReply& reply, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            buffer += socket.readAll();
            const int end = buffer.indexOf("\r\n\r\n");
            if (end >= 0) {
                RawReply r;
                r.head = buffer.left(end + 4);
                const int length = r.field("content-length").toInt();
                if (buffer.size() >= end + 4 + length) {
                    r.body = buffer.mid(end + 4, length);
                    buffer.remove(0, end + 4 + length);
                    reply = r;
                    return true;
                }
            }
            const qint64 left = timeoutMs - timer.elapsed();
            if (left <= 0 || socket.state() != QAbstractSocket::ConnectedState)
                return false;
            socket.waitForReadyRead(int(qMin<qint64>(left, 50)));
        }
    }

    QTcpSocket socket;
    QByteArray buffer;
};

// A logged-in user whose enveloped requests go out with header fields of the test's choice.
struct User {
    User(quint16 port, QString id)
        : port(port)
        , id(std::move(id))
        , channel([this](const QByteArray& path, const QByteArray& body) {
            RawHttp http(this->port);
            http.send(path, body, QByteArray());
            RawReply reply;
            return http.waitReply(reply, 15000) ? reply.body : QByteArray();
        })
    {
    }

    bool logIn() { return channel.login(id, QStringLiteral("pw1")); }

    // The friend list with these fields: the reply, and its opened payload in *payload.
    RawReply friendList(const QByteArray& fields, QByteArray* payload = nullptr)
    {
        RawHttp http(port);
        http.send(FriendPath, Magic + channel.envelope(FriendList), fields);
        RawReply reply;
        if (!http.waitReply(reply, 15000))
            return RawReply();
        if (payload) {
            payload->clear();
            if (reply.body.size() > 8)
                channel.open(reply.body.mid(8), payload);
        }
        return reply;
    }

    bool friendOperation(char code, const QString& other)
    {
        QByteArray reply;
        return channel.callFriend(
                   QByteArray(1, code) + '\0' + ListFormats::writeIDList({ other }), &reply)
            == 0;
    }

    QList<QString> declinedIn(const RawReply& reply) const
    {
        return FriendNotices::openIDs(channel.sessionKey, reply.field("parlox-declined"));
    }

    QByteArray seen(const QList<QString>& ids) const
    {
        return "Parlox-Notices-Seen: " + FriendNotices::sealIDs(channel.sessionKey, ids) + "\r\n";
    }

    quint16 port;
    QString id;
    ServerTestClient channel;
};

const QByteArray Asks = QByteArrayLiteral("Parlox-Notices: declined\r\n");

} // namespace

class TestFriendNotices : public QObject {
    Q_OBJECT

private:
    ServerProcess server;

private slots:
    void initTestCase()
    {
        for (const QString& id : { Alice, Bob, QStringLiteral("10003") })
            QVERIFY(server.addUser(id, QStringLiteral("pw1")));
        QVERIFY(server.start());
    }

    void asksForDeclines_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("asks");
        QTest::newRow("the token") << QByteArray("declined") << true;
        QTest::newRow("any case, blanks around") << QByteArray(" Declined ") << true;
        QTest::newRow("in a list") << QByteArray("other, declined") << true;
        QTest::newRow("another token") << QByteArray("declinedx") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }
    void asksForDeclines()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, asks);
        QCOMPARE(FriendNotices::asksForDeclines(value), asks);
    }

    void sealedIDs_data()
    {
        const QByteArray key = Encryptor::randomBytes(16);
        const QByteArray otherKey = Encryptor::randomBytes(16);
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QStringList>("ids");
        const QByteArray both = FriendNotices::sealIDs(key, { Alice, Bob });
        QTest::newRow("round trip") << key << both << QStringList { Alice, Bob };
        QTest::newRow("another session's key") << otherKey << both << QStringList();
        QByteArray tampered = QByteArray::fromBase64(both);
        tampered[tampered.size() - 1] = char(tampered.at(tampered.size() - 1) ^ 1);
        QTest::newRow("tampered") << key << tampered.toBase64() << QStringList();
        QTest::newRow("in clear") << key << QByteArray("10001,10002") << QStringList();
        QTest::newRow("not an ID inside")
            << key << Sealing::seal(key, "PXN1:10001,12a").toBase64() << QStringList();
        QTest::newRow("without the label")
            << key << Sealing::seal(key, "10001").toBase64() << QStringList();
        QTest::newRow("empty list")
            << key << Sealing::seal(key, "PXN1:").toBase64() << QStringList();
        QTest::newRow("no IDs, no value")
            << key << FriendNotices::sealIDs(key, {}) << QStringList();
    }
    void sealedIDs()
    {
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, value);
        QFETCH(QStringList, ids);
        QCOMPARE(QStringList(FriendNotices::openIDs(key, value)), ids);
    }

    void oneHeaderHoldsAtMostMaxIDs()
    {
        const QByteArray key = Encryptor::randomBytes(16);
        QList<QString> many;
        for (int i = 0; i < FriendNotices::MaxIDs + 5; ++i)
            many.append(QString::number(20000 + i));
        const QList<QString> opened =
            FriendNotices::openIDs(key, FriendNotices::sealIDs(key, many));
        QCOMPARE(opened, many.mid(0, FriendNotices::MaxIDs));
    }

    // Runs against one server: a decline, the reply without and with asking, the "seen"
    // header under the wrong key and the right one, and a request made again.
    void declineToldToTheRequester()
    {
        User alice(server.port(), Alice);
        User bob(server.port(), Bob);
        QVERIFY(alice.logIn() && bob.logIn());
        QVERIFY(alice.friendOperation('\x02', Bob));
        QVERIFY(bob.friendOperation('\x03', Alice)); // declined

        // A client that does not ask gets the reply it always got, and no field more.
        QByteArray plain;
        const RawReply unasked = alice.friendList(QByteArray(), &plain);
        QVERIFY(!unasked.head.isEmpty());
        QVERIFY(!unasked.hasField("parlox-declined"));
        QCOMPARE(plain,
            QByteArray("\x01\x00", 2)
                + "<IDList t=b></IDList><IDList t=w></IDList><IDList t=c></IDList>");

        // One that asks hears of it, sealed, with the same list.
        QByteArray payload;
        const RawReply asked = alice.friendList(Asks, &payload);
        QCOMPARE(alice.declinedIn(asked), QList<QString> { Bob });
        QVERIFY(!asked.field("parlox-declined").contains(Bob.toLatin1()));
        QCOMPARE(payload, plain);
        // The decliner's own list says nothing of it.
        QVERIFY(!bob.friendList(Asks).hasField("parlox-declined"));

        // Told until seen; a "seen" field that does not open under this session counts for
        // nothing.
        QCOMPARE(
            alice.declinedIn(alice.friendList(Asks + bob.seen({ Bob }))), QList<QString> { Bob });
        QVERIFY(!alice.friendList(Asks + alice.seen({ Bob })).hasField("parlox-declined"));
        QVERIFY(!alice.friendList(Asks).hasField("parlox-declined"));

        // Declined again after a new request: told again. Asking anew drops the old notice.
        QVERIFY(alice.friendOperation('\x02', Bob));
        QVERIFY(bob.friendOperation('\x03', Alice));
        QCOMPARE(alice.declinedIn(alice.friendList(Asks)), QList<QString> { Bob });
        QVERIFY(alice.friendOperation('\x02', Bob));
        QVERIFY(!alice.friendList(Asks).hasField("parlox-declined"));
        // Withdrawing one's own request is no decline.
        QVERIFY(alice.friendOperation('\x03', Bob));
        QVERIFY(!alice.friendList(Asks).hasField("parlox-declined"));
    }

    // A held friend list that asks for notices comes back when a request is declined, though
    // the list itself does not change.
    void heldListWakesOnDecline()
    {
        User alice(server.port(), Alice);
        User carol(server.port(), QStringLiteral("10003"));
        QVERIFY(alice.logIn() && carol.logIn());
        QVERIFY(alice.friendOperation('\x02', carol.id));
        const QByteArray hold = "Prefer: wait=30\r\n" + Asks;
        const RawReply first = alice.friendList(hold);
        const QByteArray tag = first.field("etag");
        QVERIFY(!tag.isEmpty());

        RawHttp poll(server.port());
        poll.send(FriendPath, Magic + alice.channel.envelope(FriendList),
            hold + "If-None-Match: " + tag + "\r\n");
        RawReply reply;
        QVERIFY2(!poll.waitReply(reply, 500), "an unchanged list is held");
        QVERIFY(carol.friendOperation('\x03', Alice));
        QVERIFY(poll.waitReply(reply, 10000));
        QCOMPARE(alice.declinedIn(reply), QList<QString> { carol.id });
        QVERIFY(reply.field("etag") != tag);
        QVERIFY(!alice.friendList(Asks + alice.seen({ carol.id })).hasField("parlox-declined"));
    }
};

QTEST_GUILESS_MAIN(TestFriendNotices)
#include "tst_friendnotices.moc"
