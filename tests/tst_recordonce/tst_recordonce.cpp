// Every message exactly once, through the real client library and the real server, with the
// network cut at every point of a fetch and the server killed in the middle of one. All
// traffic passes a proxy of the test's own, which can cut a connection at a chosen point of
// the receiver's fetch, and which can also strip our own delivery fields both ways, so that
// the same client meets a server that never tells it which messages come a second time.

#include "account/account.h"
#include "conversation/conversation.h"
#include "eventwait.h"
#include "net/serverconnection.h"
#include "serverprocess.h"
#include "storage/peersession.h"

#include <QHash>
#include <QPointer>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

namespace {

const int Timeout = 60000;
const QString Alice = QStringLiteral("10001");
const QString Bob = QStringLiteral("10002");

enum class Cut {
    None,
    DuringRequest, // the request's head reaches the server, its body never does
    DuringReply, // the client gets the reply's head and a few bytes of its body
    AfterReply, // the client gets the whole reply, then the connection is reset
    KillServer, // the server dies (SIGKILL) right after handing out the reply
};

// Splits one direction of an HTTP/1.1 connection into heads and bodies (Content-Length
// framing only, which is all that client and server use).
class HttpStream {
public:
    struct Message {
        QByteArray head; // up to and including the blank line
        QByteArray body;
    };

    // Appends bytes; returns the messages that are now complete.
    QList<Message> feed(const QByteArray& bytes)
    {
        m_buffer.append(bytes);
        QList<Message> out;
        for (;;) {
            const int end = m_buffer.indexOf("\r\n\r\n");
            if (end < 0)
                break;
            const QByteArray head = m_buffer.left(end + 4);
            const qint64 length = contentLength(head);
            if (m_buffer.size() < end + 4 + length)
                break;
            out.append({ head, m_buffer.mid(end + 4, int(length)) });
            m_buffer.remove(0, end + 4 + int(length));
        }
        return out;
    }

    static qint64 contentLength(const QByteArray& head)
    {
        for (const QByteArray& line : head.split('\n')) {
            if (line.toLower().startsWith("content-length:"))
                return line.mid(15).trimmed().toLongLong();
        }
        return 0;
    }

    // The head without the fields our client and server add to the protocol.
    static QByteArray withoutOurFields(const QByteArray& head)
    {
        QByteArray out;
        for (const QByteArray& line : head.split('\n')) {
            if (line.trimmed().isEmpty() || line.toLower().startsWith("parlox-"))
                continue;
            out += line + '\n';
        }
        return out + "\r\n";
    }

private:
    QByteArray m_buffer;
};

// A loopback proxy in front of the server. Whole HTTP messages are passed on one at a time,
// so that a cut falls exactly where asked.
class CutProxy : public QObject {
public:
    CutProxy() { connect(&m_listener, &QTcpServer::newConnection, this, &CutProxy::accept); }

    // The sockets go with their parents; none may call back into a proxy being torn down.
    ~CutProxy() override
    {
        for (QTcpSocket* socket : findChildren<QTcpSocket*>())
            socket->disconnect(this);
        for (QTcpSocket* socket : m_listener.findChildren<QTcpSocket*>())
            socket->disconnect(this);
    }

    bool listen() { return m_listener.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return m_listener.serverPort(); }
    void setTarget(quint16 port) { m_target = port; }
    void setStripOurFields(bool strip) { m_strip = strip; }

    // The cut falls on the `ordinal`-th fetch or send request (1 = the next) from now on.
    void arm(Cut cut, int ordinal, std::function<void()> onCut = {})
    {
        m_cut = cut;
        m_countdown = ordinal;
        m_onCut = std::move(onCut);
        m_fired = false;
    }
    bool fired() const { return m_fired; }

private:
    struct Link {
        QPointer<QTcpSocket> client;
        QPointer<QTcpSocket> server;
        HttpStream requests;
        HttpStream replies;
        QList<bool> armed; // per request in flight: its reply is the one to cut
    };

    void accept()
    {
        while (QTcpSocket* client = m_listener.nextPendingConnection()) {
            auto link = std::make_shared<Link>();
            link->client = client;
            link->server = new QTcpSocket(this);
            connect(client, &QTcpSocket::readyRead, this, [this, link] { fromClient(link); });
            connect(link->server, &QTcpSocket::readyRead, this, [this, link] { fromServer(link); });
            const auto drop = [link] {
                if (link->client)
                    link->client->abort();
                if (link->server)
                    link->server->abort();
            };
            connect(client, &QTcpSocket::disconnected, this, drop);
            connect(link->server, &QTcpSocket::disconnected, this, drop);
            link->server->connectToHost(QHostAddress::LocalHost, m_target);
        }
    }

    bool takesCut(const QByteArray& head)
    {
        if (m_cut == Cut::None || m_fired || !head.startsWith("POST /Record/query/action.php"))
            return false;
        return --m_countdown == 0;
    }

    void fire(const std::shared_ptr<Link>& link)
    {
        m_fired = true;
        if (link->client)
            link->client->abort();
        if (link->server)
            link->server->abort();
        if (m_onCut)
            m_onCut();
    }

    void fromClient(const std::shared_ptr<Link>& link)
    {
        if (!link->client || !link->server)
            return;
        for (const HttpStream::Message& request : link->requests.feed(link->client->readAll())) {
            const QByteArray head =
                m_strip ? HttpStream::withoutOurFields(request.head) : request.head;
            const bool cut = takesCut(head);
            if (cut && m_cut == Cut::DuringRequest) {
                link->server->write(head + request.body.left(request.body.size() / 2));
                link->server->flush();
                fire(link);
                return;
            }
            link->armed.append(cut);
            link->server->write(head + request.body);
        }
    }

    void fromServer(const std::shared_ptr<Link>& link)
    {
        if (!link->client || !link->server)
            return;
        for (const HttpStream::Message& reply : link->replies.feed(link->server->readAll())) {
            const QByteArray head = m_strip ? HttpStream::withoutOurFields(reply.head) : reply.head;
            const bool cut = !link->armed.isEmpty() && link->armed.takeFirst();
            if (!cut) {
                link->client->write(head + reply.body);
                continue;
            }
            if (m_cut == Cut::DuringReply) {
                link->client->write(head + reply.body.left(8));
            } else {
                link->client->write(head + reply.body);
            }
            link->client->flush();
            link->client->waitForBytesWritten(1000);
            fire(link);
            return;
        }
    }

    QTcpServer m_listener;
    quint16 m_target = 0;
    bool m_strip = false;
    Cut m_cut = Cut::None;
    int m_countdown = 0;
    bool m_fired = false;
    std::function<void()> m_onCut;
};

// One person: an account session and a record session on a transport of their own, with
// a data folder that survives a restart of the server.
class Client {
public:
    Client(quint16 rootPort, const QString& id)
        : account(&connection)
        , conversation(&connection)
        , id(id)
    {
        connection.setRootServer(QStringLiteral("127.0.0.1"), rootPort);
        conversation.setPeerSession(&peers);
        conversation.setUserDirectory(home.path());
        conversation.setUserID(id);
        QObject::connect(&conversation, &Conversation::receiveMessageFinished, &conversation,
            [this](int queryID, QList<Conversation::MessageEntry>& messages) {
                done.insert(queryID);
                inbox.append(messages);
            });
        QObject::connect(&conversation, &Conversation::getMessageListFinished, &conversation,
            [this](int, QList<Conversation::MessageListEntry>& list) {
                waiting.clear();
                for (const Conversation::MessageListEntry& entry : list)
                    waiting.append(entry.sourceID);
                listed = true;
            });
        QObject::connect(&conversation, &Conversation::queryError, &conversation,
            [this](int, Conversation::QueryError) { listed = true; });
    }

    bool logIn(const QString& password)
    {
        QSignalSpy accountDone(&account, &Account::verifyFinished);
        if (!account.verify(id, password) || !accountDone.wait(Timeout)
            || accountDone.at(0).at(0).value<Account::VerifyError>() != Account::Ok)
            return false;
        QSignalSpy recordDone(&conversation, &Conversation::verifyFinished);
        if (!conversation.verify(account.sessionID(), account.sessionKey())
            || !(recordDone.count() > 0 || recordDone.wait(Timeout)))
            return false;
        return recordDone.at(0).at(1).value<Conversation::VerifyError>() == Conversation::Ok;
    }

    bool send(const QString& peer, const QByteArray& content)
    {
        QSignalSpy finished(&conversation, &Conversation::sendMessageFinished);
        int queryID = 0;
        return conversation.sendMessage(peer, content, queryID)
            && waitForEvents([&] { return finished.count() > 0; }, Timeout)
            && finished.at(0).at(1).toBool();
    }

    // One fetch, whatever its outcome; what it brought lands in the inbox.
    bool fetch(const QString& peer)
    {
        int queryID = 0;
        return conversation.receiveMessage(peer, queryID)
            && waitForEvents([&] { return done.contains(queryID); }, Timeout);
    }

    // Whether the server lists the peer as having messages for us (false on an error too).
    bool listsPeer(const QString& peer)
    {
        listed = false;
        waiting.clear();
        return conversation.getMessageList() && waitForEvents([&] { return listed; }, Timeout)
            && waiting.contains(peer);
    }

    // Fetches while the server lists the peer, as the window does on its polls.
    void drain(const QString& peer)
    {
        for (int round = 0; round < 20; ++round) {
            fetch(peer);
            QTest::qWait(400); // the receipt leaves on its own within about 300 ms
            if (!listsPeer(peer))
                return;
        }
    }

    ServerConnection connection;
    Account account;
    Conversation conversation;
    PeerSession peers;
    QTemporaryDir home;
    QString id;
    QSet<int> done;
    QList<Conversation::MessageEntry> inbox;
    QList<QString> waiting;
    bool listed = false;
};

QByteArray numbered(int serial, int size)
{
    QByteArray out = "#" + QByteArray::number(serial) + ':';
    QRandomGenerator generator(quint32(serial) * 7919u + 1u);
    while (out.size() < size)
        out.append(char('a' + generator.bounded(26)));
    return out;
}

} // namespace

Q_DECLARE_METATYPE(Cut)

class TestRecordOnce : public QObject {
    Q_OBJECT

private slots:
    void sameTextTwiceIsKeptTwice_data();
    void sameTextTwiceIsKeptTwice();
    void eachMessageOnceWhateverFails_data();
    void eachMessageOnceWhateverFails();

private:
    bool startAll(bool strip);
    void stopAll();

    std::unique_ptr<CutProxy> m_proxy;
    std::unique_ptr<ServerProcess> m_server;
    std::unique_ptr<Client> m_alice;
    std::unique_ptr<Client> m_bob;
};

bool TestRecordOnce::startAll(bool strip)
{
    m_proxy = std::make_unique<CutProxy>();
    m_proxy->setStripOurFields(strip);
    if (!m_proxy->listen())
        return false;
    m_server = std::make_unique<ServerProcess>();
    if (!m_server->seedDemo()
        || !m_server->start({ QStringLiteral("--public-name"),
            QStringLiteral("127.0.0.1:%1").arg(m_proxy->port()) }))
        return false;
    m_proxy->setTarget(m_server->port());
    m_alice = std::make_unique<Client>(m_proxy->port(), Alice);
    m_bob = std::make_unique<Client>(m_proxy->port(), Bob);
    return m_alice->logIn(QStringLiteral("alice1")) && m_bob->logIn(QStringLiteral("bob2"));
}

void TestRecordOnce::stopAll()
{
    m_alice.reset();
    m_bob.reset();
    if (m_server)
        m_server->stop();
    m_server.reset();
    m_proxy.reset();
}

// Two real messages with the same text within one second, the receiver fetching between
// them: both are messages, also when the server never says which ones come a second time.
void TestRecordOnce::sameTextTwiceIsKeptTwice_data()
{
    QTest::addColumn<bool>("strip");
    QTest::newRow("our server") << false;
    QTest::newRow("a server that never tells") << true;
}

void TestRecordOnce::sameTextTwiceIsKeptTwice()
{
    QFETCH(bool, strip);
    QVERIFY(startAll(strip));
    for (const QByteArray& text :
        { QByteArray("ok"), QByteArray("?"), QByteArray("\xF0\x9F\x91\x8D") }) {
        m_bob->inbox.clear();
        QVERIFY(m_alice->send(Bob, text));
        QVERIFY(m_bob->fetch(Alice));
        QVERIFY(m_alice->send(Bob, text));
        QVERIFY(m_bob->fetch(Alice));
        QTest::qWait(400);
        QCOMPARE(m_bob->inbox.size(), 2);
        QCOMPARE(m_bob->inbox.at(0).content, text);
        QCOMPARE(m_bob->inbox.at(1).content, text);
    }
    stopAll();
}

// Messages of one or several replies; the fetch is cut at its first or a later request in
// every way, then the receiver fetches again as its window would. With our server every
// message comes exactly once; with a server that never says which messages come a second
// time, none is lost (a copy may show: the client cannot be sure, so it keeps it).
void TestRecordOnce::eachMessageOnceWhateverFails_data()
{
    QTest::addColumn<Cut>("cut");
    QTest::addColumn<int>("atRequest");
    QTest::addColumn<int>("size"); // of each of the four messages
    QTest::addColumn<bool>("strip");

    const struct {
        const char* name;
        Cut cut;
    } cuts[] = {
        { "during request", Cut::DuringRequest },
        { "during reply", Cut::DuringReply },
        { "right after reply", Cut::AfterReply },
        { "server killed", Cut::KillServer },
    };
    for (const auto& c : cuts) {
        QTest::addRow("small, %s", c.name) << c.cut << 1 << 300 << false;
        QTest::addRow("large, first reply, %s", c.name) << c.cut << 1 << 600000 << false;
        QTest::addRow("large, later reply, %s", c.name) << c.cut << 2 << 600000 << false;
    }
    QTest::newRow("never told, right after reply") << Cut::AfterReply << 1 << 300 << true;
    QTest::newRow("never told, later reply cut") << Cut::DuringReply << 2 << 600000 << true;
    QTest::newRow("never told, server killed") << Cut::KillServer << 2 << 600000 << true;
}

void TestRecordOnce::eachMessageOnceWhateverFails()
{
    QFETCH(Cut, cut);
    QFETCH(int, atRequest);
    QFETCH(int, size);
    QFETCH(bool, strip);
    QVERIFY(startAll(strip));

    static int serial = 0;
    QHash<int, QByteArray> sent;
    for (int i = 0; i < 4; ++i) {
        const QByteArray message = numbered(++serial, size);
        QVERIFY(m_alice->send(Bob, message));
        sent.insert(serial, message);
    }

    bool restarted = true;
    m_proxy->arm(cut, atRequest, [&] {
        if (cut != Cut::KillServer)
            return;
        m_server->kill();
        restarted = m_server->start({ QStringLiteral("--public-name"),
            QStringLiteral("127.0.0.1:%1").arg(m_proxy->port()) });
    });
    m_bob->fetch(Alice);
    QVERIFY(m_proxy->fired());
    QVERIFY(restarted);
    m_bob->drain(Alice);

    QHash<int, int> kept;
    for (const Conversation::MessageEntry& message : qAsConst(m_bob->inbox)) {
        const int colon = message.content.indexOf(':');
        const int number = message.content.mid(1, colon - 1).toInt();
        QVERIFY2(sent.value(number) == message.content, "a message arrived changed");
        ++kept[number];
    }
    for (auto it = sent.cbegin(); it != sent.cend(); ++it) {
        QVERIFY2(kept.value(it.key()) >= 1, qPrintable(QStringLiteral("#%1 lost").arg(it.key())));
        if (!strip)
            QVERIFY2(kept.value(it.key()) == 1,
                qPrintable(
                    QStringLiteral("#%1 shown %2 times").arg(it.key()).arg(kept.value(it.key()))));
    }
    stopAll();
}

QTEST_GUILESS_MAIN(TestRecordOnce)
#include "tst_recordonce.moc"
