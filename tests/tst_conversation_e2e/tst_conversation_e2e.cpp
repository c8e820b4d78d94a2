// Two people chat through the real parlox-server: each client is an Account and a
// Conversation on its own transport, logged in the way the main window does it.

#include "account/account.h"
#include "conversation/conversation.h"
#include "crypto/encryptor.h"
#include "eventwait.h"
#include "live/heldpoll.h"
#include "live/heldpollloop.h"
#include "net/serverconnection.h"
#include "serverprocess.h"
#include "storage/peersession.h"
#include "testdata.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// The row names of messagesArriveByteIdentical_data spell this value out as 51184, so those names
// and this constant have to change together.
const int Chunk = Conversation::MaxChunkSize;
// Milliseconds, and the longest that one wait for an answer may take. A wait ends as soon as its
// signal or condition arrives, so a passing run does not spend this time.
const int Timeout = 60000;

// The generator is seeded with the size, so a failure repeats with the same bytes on the next run.
// It also means that two calls with the same size return identical data; attachments that must
// differ need different sizes.
QByteArray randomBytes(int size)
{
    QByteArray out(size, Qt::Uninitialized);
    QRandomGenerator generator(size);
    for (int i = 0; i < size; ++i)
        out[i] = char(generator.generate() & 0xFF);
    return out;
}

// Builds the attachment markup that goes inside a message, with type i for an image and f for any
// other file. The path names a local file of the sender; on arrival the tests expect the same
// markup with a path in the receiver's cache.
QByteArray reference(char type, const QString& path)
{
    return "<file><type>" + QByteArray(1, type) + "</type><name>" + path.toUtf8()
        + "</name></file>";
}

} // namespace

// One person at the keyboard: an account session and a record session on one transport.
class Client {
public:
    // The account and the conversation get the address of the same connection, which is declared
    // before them and so is built first and destroyed last. The two handlers connected here turn
    // signals into plain members, which list(), fetch() and the held poll test then wait on.
    Client(const ServerProcess& server, const QString& id)
        : account(&connection)
        , conversation(&connection)
        , id(id)
    {
        connection.setRootServer(server.host(), server.port());
        conversation.setPeerSession(&peers);
        conversation.setUserDirectory(home.path());
        // Stored under the query ID, so fetch() picks up the answer to its own request and not one
        // to another.
        QObject::connect(&conversation, &Conversation::receiveMessageFinished, &conversation,
            [this](int queryID, QList<Conversation::MessageEntry>& messages) {
                received.insert(queryID, messages);
            });
        // The list is rebuilt from scratch for each answer, and the flag is set last, when the IDs
        // are complete. Held polls are seen through this handler too, not only the requests made
        // by list().
        QObject::connect(&conversation, &Conversation::getMessageListFinished, &conversation,
            [this](int, QList<Conversation::MessageListEntry>& list) {
                waiting.clear();
                for (const Conversation::MessageListEntry& entry : list)
                    waiting.append(entry.sourceID);
                listed = true;
            });
    }

    // Logs in twice, in a fixed order: the account session comes first because its session ID and
    // key are what the conversation verifies with. Each spy is created before its request, so an
    // early signal is not lost. Any failed step or timeout gives false.
    bool logIn(const QString& password)
    {
        QSignalSpy accountDone(&account, &Account::verifyFinished);
        if (!account.verify(id, password) || !accountDone.wait(Timeout)
            || accountDone.at(0).at(0).value<Account::VerifyError>() != Account::Ok)
            return false;
        QSignalSpy recordDone(&conversation, &Conversation::verifyFinished);
        // QSignalSpy::wait() only notices signals emitted after it is called. The count is checked
        // first, so a result that verify() already emitted before returning does not end in a
        // timeout.
        if (!conversation.verify(account.sessionID(), account.sessionKey())
            || !(recordDone.count() > 0 || recordDone.wait(Timeout)))
            return false;
        // The result is the second argument of this signal, while in the account's signal above it
        // is the first.
        return recordDone.at(0).at(1).value<Conversation::VerifyError>() == Conversation::Ok;
    }

    // Serves for both halves of a friendship: init() calls it once from each side, first as the
    // request and then as the acceptance. True needs an answer in time whose second argument is
    // true.
    bool addFriend(const QString& other)
    {
        QSignalSpy done(&account, &Account::addFriendFinished);
        int queryID = 0;
        return account.addFriend(other, queryID) && done.wait(Timeout) && done.at(0).at(1).toBool();
    }

    // Sends and waits for the outcome: 1 sent, 0 refused, -1 no answer.
    int send(const QString& peer, const QByteArray& content)
    {
        QSignalSpy done(&conversation, &Conversation::sendMessageFinished);
        int queryID = 0;
        if (!conversation.sendMessage(peer, content, queryID))
            return -1;
        // The condition looks at the count and not at a new emission, so a completion that came
        // during sendMessage() counts as well.
        if (!waitForEvents([&] { return done.count() > 0; }, Timeout))
            return -1;
        // Only the first completion is looked at, and one with another query ID counts as refused.
        // Sends on one client therefore have to go one after the other.
        return done.at(0).at(0).toInt() == queryID && done.at(0).at(1).toBool() ? 1 : 0;
    }

    // Returns the IDs of those with messages waiting for this client. A failure returns the one
    // entry "<no answer>", so it can't pass for an empty list in a comparison with
    // QList<QString>().
    QList<QString> list()
    {
        // Cleared before the request, or the flag left by an earlier answer would end the wait at
        // once with the old list.
        listed = false;
        if (!conversation.getMessageList() || !waitForEvents([&] { return listed; }, Timeout))
            return { QStringLiteral("<no answer>") };
        return waiting;
    }

    // Collects what one peer has sent. An empty result means either no messages or no answer, so a
    // test that expects messages checks the size before it reads an entry.
    QList<Conversation::MessageEntry> fetch(const QString& peer)
    {
        int queryID = 0;
        if (!conversation.receiveMessage(peer, queryID)
            || !waitForEvents([&] { return received.contains(queryID); }, Timeout))
            return {};
        // Taking the entry out keeps the hash from growing and hands each answer out once.
        return received.take(queryID);
    }

    // The folder below the user directory given to the conversation, where the attachment tests
    // expect received files.
    QString cache() const { return home.path() + QStringLiteral("/cache"); }

    ServerConnection connection;
    Account account;
    Conversation conversation;
    PeerSession peers;
    // Deleted with the client, together with the cache and the attachments in it.
    QTemporaryDir home;
    QString id;
    QHash<int, QList<Conversation::MessageEntry>> received;
    QList<QString> waiting;
    bool listed = false;
};

class TestConversationE2E : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void textBothWays();
    void queuedMessagesComeInOneFetch();
    void attachmentsArriveInTheCache();
    void messagesArriveByteIdentical_data();
    void messagesArriveByteIdentical();
    void bigAttachmentArrivesByteIdentical();
    void messageToAStrangerIsRefused();
    void restartLosesNothing();
    void listTagsInsideMessagesStayMessageBytes();
    void noticesComeFromTheSystemAccount();
    void heldPollsWithOurServer();

private:
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<Client> alice;
    std::unique_ptr<Client> bob;
};

// Qt Test runs this before every test function and every data row, so each starts with a new
// server, empty queues, and 10001 and 10002 logged in as friends. 10003 gets an account but no
// friend, which messageToAStrangerIsRefused() relies on.
void TestConversationE2E::init()
{
    server = std::make_unique<ServerProcess>();
    QVERIFY(server->addUser(QStringLiteral("10001"), QStringLiteral("alice1")));
    QVERIFY(server->addUser(QStringLiteral("10002"), QStringLiteral("bob2")));
    QVERIFY(server->addUser(QStringLiteral("10003"), QStringLiteral("carol3")));
    QVERIFY(server->start());
    // Created only after the server has started, as the constructor reads the host and port from
    // it.
    alice = std::make_unique<Client>(*server, QStringLiteral("10001"));
    bob = std::make_unique<Client>(*server, QStringLiteral("10002"));
    QVERIFY(alice->logIn(QStringLiteral("alice1")));
    QVERIFY(bob->logIn(QStringLiteral("bob2")));
    // A request, then its acceptance from the other side.
    QVERIFY(alice->addFriend(bob->id));
    QVERIFY(bob->addFriend(alice->id));
}

// The clients go first, so their connections are closed before the server is asked to stop. The
// check covers an init() that ended before there was a server.
void TestConversationE2E::cleanup()
{
    alice.reset();
    bob.reset();
    if (server)
        QVERIFY(server->stop());
    server.reset();
}

void TestConversationE2E::textBothWays()
{
    QCOMPARE(bob->list(), QList<QString>());
    QCOMPARE(alice->send(bob->id, "Hello Bob"), 1);
    QCOMPARE(bob->list(), QList<QString>({ alice->id }));
    QList<Conversation::MessageEntry> messages = bob->fetch(alice->id);
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages.at(0).sourceID, alice->id);
    QCOMPARE(messages.at(0).content, QByteArray("Hello Bob"));
    // Counts the bytes of the content: 5 + 1 + 3 for "Hello Bob".
    QCOMPARE(messages.at(0).length, 9);
    // The difference is taken without its sign, so the time may lie up to a minute before or after
    // the local clock. A time read in the wrong zone would be off by far more.
    QVERIFY(qAbs(messages.at(0).time.secsTo(QDateTime::currentDateTime())) < 60);
    QCOMPARE(bob->list(), QList<QString>()); // handed out means gone

    // The last character takes four bytes in UTF-8, so this also covers text outside ASCII.
    QCOMPARE(bob->send(alice->id, "Hi Alice \xF0\x9F\x98\x80"), 1);
    messages = alice->fetch(bob->id);
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages.at(0).content, QByteArray("Hi Alice \xF0\x9F\x98\x80"));
    // A sender does not get his own message back, and the earlier one was already handed out.
    QVERIFY(bob->fetch(alice->id).isEmpty());
}

void TestConversationE2E::queuedMessagesComeInOneFetch()
{
    for (const char* message : { "one", "two", "three" })
        QCOMPARE(alice->send(bob->id, message), 1);
    // Three messages are waiting, but their sender is listed once.
    QCOMPARE(bob->list(), QList<QString>({ alice->id }));
    const QList<Conversation::MessageEntry> messages = bob->fetch(alice->id);
    QCOMPARE(messages.size(), 3);
    QCOMPARE(messages.at(0).content, QByteArray("one"));
    QCOMPARE(messages.at(1).content, QByteArray("two"));
    QCOMPARE(messages.at(2).content, QByteArray("three"));
}

void TestConversationE2E::attachmentsArriveInTheCache()
{
    QTemporaryDir files;
    const QByteArray image = randomBytes(3000);
    // At 70016 bytes the document is longer than one chunk, while the image with 3000 bytes is
    // shorter, so one message carries both kinds.
    const QByteArray document = randomBytes(70000) + "</D><D t=i l=5 >"; // tags inside data
    const QString imagePath = files.filePath(QStringLiteral("picture.png"));
    const QString documentPath = files.filePath(QStringLiteral("my report.pdf"));
    QVERIFY(writeFile(imagePath, image));
    QVERIFY(writeFile(documentPath, document));

    QCOMPARE(
        alice->send(bob->id,
            "look " + reference('i', imagePath) + " and " + reference('f', documentPath) + "!"),
        1);
    const QList<Conversation::MessageEntry> messages = bob->fetch(alice->id);
    QCOMPARE(messages.size(), 1);
    // Each attachment in a folder of its own in the cache.
    const QRegularExpression refs(
        QStringLiteral("^look <file><type>i</type><name>(.*)</name></file> and "
                       "<file><type>f</type><name>(.*)</name></file>!$"));
    const QRegularExpressionMatch match = refs.match(QString::fromUtf8(messages.at(0).content));
    QVERIFY2(match.hasMatch(), messages.at(0).content.constData());
    const QString storedImage = match.captured(1);
    const QString storedDocument = match.captured(2);
    // The first path() gives the attachment's own folder, the second the folder that holds it,
    // which must be the cache itself.
    QCOMPARE(QFileInfo(QFileInfo(storedImage).path()).path(), bob->cache());
    // An image is stored under the SHA-256 of its bytes in hex, without the name it had at the
    // sender. The document below keeps its name, space included.
    QCOMPARE(
        QFileInfo(storedImage).fileName(), QString::fromLatin1(Encryptor::sha256(image).toHex()));
    QCOMPARE(QFileInfo(QFileInfo(storedDocument).path()).path(), bob->cache());
    QCOMPARE(QFileInfo(storedDocument).fileName(), QStringLiteral("my report.pdf"));
    QVERIFY(QFileInfo(storedImage).path() != QFileInfo(storedDocument).path());
    QCOMPARE(readFile(storedImage), image);
    QCOMPARE(readFile(storedDocument), document);
}

// The first three rows sit just below, at and just above the chunk size, where an error of one
// byte in the splitting would show.
void TestConversationE2E::messagesArriveByteIdentical_data()
{
    QTest::addColumn<QList<int>>("sizes");
    QTest::newRow("51183") << QList<int> { Chunk - 1 };
    QTest::newRow("51184") << QList<int> { Chunk };
    QTest::newRow("51185") << QList<int> { Chunk + 1 };
    QTest::newRow("empty") << QList<int> { 0 };
    // Fetched together: whole messages, one cut across replies, empty ones in between.
    QTest::newRow("mix") << QList<int> { 5, Chunk + 1, 0, 1536 * 1024, 17, 3 * 1024 * 1024, 1 };
}

void TestConversationE2E::messagesArriveByteIdentical()
{
    QFETCH(QList<int>, sizes);
    QList<QByteArray> sent;
    for (int i = 0; i < sizes.size(); ++i) {
        // The letter changes with the position, a for the first message, b for the second and so
        // on, to tell neighbours apart.
        sent.append(printableText(sizes.at(i), char('a' + i)));
        QCOMPARE(alice->send(bob->id, sent.last()), 1);
    }
    const QList<Conversation::MessageEntry> messages = bob->fetch(alice->id);
    // Checked before the loop, which would otherwise read past the end if a message were missing.
    QCOMPARE(messages.size(), sent.size());
    for (int i = 0; i < sent.size(); ++i) {
        QCOMPARE(messages.at(i).length, sent.at(i).size());
        // Compared with == so that a failure prints the index of the message and not megabytes of
        // text.
        QVERIFY2(messages.at(i).content == sent.at(i), qPrintable(QString::number(i)));
    }
    QCOMPARE(bob->list(), QList<QString>());
}

void TestConversationE2E::bigAttachmentArrivesByteIdentical()
{
    QTemporaryDir files;
    // 20 MiB, which is more than 400 times the chunk size.
    const QByteArray data = randomBytes(20 * 1024 * 1024);
    const QString path = files.filePath(QStringLiteral("big file.bin"));
    QVERIFY(writeFile(path, data));
    QCOMPARE(alice->send(bob->id, reference('f', path)), 1);
    const QList<Conversation::MessageEntry> messages = bob->fetch(alice->id);
    QCOMPARE(messages.size(), 1);
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^<file><type>f</type><name>(.*)</name></file>$"))
            .match(QString::fromUtf8(messages.at(0).content));
    QVERIFY2(match.hasMatch(), messages.at(0).content.constData());
    const QString stored = match.captured(1);
    QCOMPARE(QFileInfo(QFileInfo(stored).path()).path(), bob->cache());
    QCOMPARE(QFileInfo(stored).fileName(), QStringLiteral("big file.bin"));
    QVERIFY(readFile(stored) == data);
}

void TestConversationE2E::messageToAStrangerIsRefused()
{
    // A third client that lives only in this test and is gone before cleanup() stops the server.
    Client carol(*server, QStringLiteral("10003"));
    QVERIFY(carol.logIn(QStringLiteral("carol3")));
    // Set up after the login, so it counts errors from the sends alone.
    QSignalSpy errors(&carol.conversation, &Conversation::queryError);
    // 0 and not -1: the server has to answer with a refusal, and silence would fail the test.
    QCOMPARE(carol.send(alice->id, "let me in"), 0);
    QCOMPARE(errors.count(), 0); // the refusal comes as the transfer's completion only
    QCOMPARE(carol.send(alice->id, printableText(3 * Chunk)), 0); // a chunked one too
    // Nothing of the refused messages, not even the first chunks of the long one, may show up at
    // the receiver.
    QCOMPARE(alice->list(), QList<QString>());
}

// Both messages are reported as sent before the restart, so from then on the server must keep
// them. Neither client logs in again: the same session lists and fetches afterwards.
void TestConversationE2E::restartLosesNothing()
{
    // 2,097,229 bytes, so the stored message is also longer than one reply.
    const QByteArray big = printableText(2 * 1024 * 1024 + 77, 'k');
    QCOMPARE(alice->send(bob->id, "before the restart"), 1);
    QCOMPARE(alice->send(bob->id, big), 1);
    QVERIFY(server->restart());
    QCOMPARE(bob->list(), QList<QString>({ alice->id }));
    const QList<Conversation::MessageEntry> messages = bob->fetch(alice->id);
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages.at(0).content, QByteArray("before the restart"));
    QVERIFY(messages.at(1).content == big);
}

void TestConversationE2E::listTagsInsideMessagesStayMessageBytes()
{
    // Bytes that look like the list of a receive reply, everywhere in a message long enough
    // to be cut into several replies, and right where the server cuts it.
    const QByteArray fake = "<MList><SRC>99</SRC><TIME>2026/01/01,00:00:00</TIME><LEN>4</LEN>"
                            "</MList>wxyz</MList><SRC>7</SRC>";
    // Every such list makes the server end a reply inside it, so they are spread out: a
    // message full of them arrives whole too, only in more replies.
    QByteArray message;
    // One pass adds 96 + 65529 = 65625 bytes, so the loop ends after 48 passes with 3,150,000
    // bytes. The step is 89 bytes more than 64 KiB, which moves the fake lists along against any
    // 64 KiB boundary.
    while (message.size() < 3 * 1024 * 1024)
        message.append(fake).append(printableText(64 * 1024 - 7));
    // The first reply holds the short message, then the long one up to 1 MiB (list
    // framing of 15 bytes, one list item per message).
    const auto item = [](int size) {
        return QByteArray("<SRC>10001</SRC><TIME>2026/01/01,00:00:00</TIME><LEN></LEN>").size()
            + QByteArray::number(size).size();
    };
    const QByteArray shortMessage = "short " + fake;
    // With a short message of 102 bytes this is 1048576 - 15 - 62 - 102 - 66 = 1048331, the number
    // of bytes of the long message that still fit in the first reply.
    const int firstCut =
        1024 * 1024 - 15 - item(shortMessage.size()) - shortMessage.size() - item(message.size());
    // Replaces as many bytes as it inserts, so the length of the message, and with it the cut
    // worked out above, stays the same.
    message.replace(firstCut, fake.size(), fake);
    QCOMPARE(alice->send(bob->id, shortMessage), 1);
    QCOMPARE(alice->send(bob->id, message), 1);

    const QList<Conversation::MessageEntry> messages = bob->fetch(alice->id);
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages.at(0).sourceID, alice->id);
    QCOMPARE(messages.at(0).content, shortMessage);
    QCOMPARE(messages.at(1).sourceID, alice->id);
    QVERIFY(messages.at(1).content == message);
}

// The notice is queued by a server command and fetched like any other message, with 10000 as its
// sender. Bob never made friends with that account, and his answer to it is refused.
void TestConversationE2E::noticesComeFromTheSystemAccount()
{
    QByteArray output;
    QCOMPARE(
        server->runCommand({ QStringLiteral("notice"), bob->id }, "Maintenance tonight", &output),
        0);
    QCOMPARE(bob->list(), QList<QString>({ QStringLiteral("10000") }));
    const QList<Conversation::MessageEntry> messages = bob->fetch(QStringLiteral("10000"));
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages.at(0).sourceID, QStringLiteral("10000"));
    QCOMPARE(messages.at(0).content, QByteArray("Maintenance tonight"));
    // Nobody writes to the system account.
    QCOMPARE(bob->send(QStringLiteral("10000"), "thanks"), 0);
}

// Held polls against our server, whether it holds them or not: the bodies and signals are the
// protocol's either way. A server that holds answers the held message list when a message is
// stored and the held friend list when a friend's state changes; one that does not answers at
// once without Preference-Applied, the loops go quiet, and the plain schedule still works.
void TestConversationE2E::heldPollsWithOurServer()
{
    int friendLists = 0;
    QList<Account::AccountListEntry> friends;
    connect(&bob->account, &Account::queryFriendListFinished, this,
        [&](int, const QList<Account::AccountListEntry>& list) {
            friends = list;
            ++friendLists;
        });
    // Each loop gets a function that starts one poll. The answers don't pass through the loop here
    // but through the signals, into bob->listed and friendLists.
    HeldPollLoop messages([this] { return bob->conversation.pollMessageList(); });
    HeldPollLoop friendList([this] { return bob->account.pollFriendList(); });
    // The flag has to be down before the loops start, so that the wait below sees the answer to
    // the first poll.
    bob->listed = false;
    messages.start();
    friendList.start();
    // The first answers must come promptly whether or not the server holds, so this part is shared
    // by both cases.
    QVERIFY(waitForEvents([&] { return bob->listed && friendLists > 0; }, Timeout));
    QCOMPARE(bob->waiting, QList<QString>());
    QCOMPARE(friends.size(), 1);
    QCOMPARE(friends.at(0).ID, alice->id);
    // The loop and the object that polls must agree on whether the server granted holding, as the
    // branches below rely on the loop's view.
    QCOMPARE(bob->conversation.holdingGranted(), messages.holdingGranted());
    QCOMPARE(bob->account.holdingGranted(), friendList.holdingGranted());

    if (!messages.holdingGranted()) {
        // Leaves time for a further poll to show up, if the loop were to send one.
        QTest::qWait(300);
        QVERIFY(!messages.isRunning());
        QVERIFY(!messages.isPolling());
        QCOMPARE(alice->send(bob->id, "no hold"), 1);
        QCOMPARE(bob->list(), QList<QString>({ alice->id }));
    } else {
        // Held now, until something happens.
        QTest::qWait(300);
        QVERIFY(messages.isPolling());
        // Lowered while a poll is already held, so the next time it goes up is the answer to that
        // poll.
        bob->listed = false;
        QElapsedTimer woken;
        woken.start();
        QCOMPARE(alice->send(bob->id, "held"), 1);
        QVERIFY(waitForEvents([&] { return bob->listed; }, Timeout));
        QCOMPARE(bob->waiting, QList<QString>({ alice->id }));
        // HeldPollWait is in seconds. A poll that merely ran out would take about the whole wait,
        // so an answer in less than half of it was caused by the message.
        QVERIFY2(woken.elapsed() < Conversation::HeldPollWait * 1000 / 2,
            qPrintable(QString::number(woken.elapsed())));
    }
    // Both branches sent exactly one message, and a poll only lists: the message is still there to
    // fetch.
    const QList<Conversation::MessageEntry> got = bob->fetch(alice->id);
    QCOMPARE(got.size(), 1);

    if (!friendList.holdingGranted()) {
        QTest::qWait(300);
        QCOMPARE(friendLists, 1); // quiet: the caller's schedule asks from now on
    } else {
        QTest::qWait(300);
        QVERIFY(friendList.isPolling());
        // Remembers the count so that only a list arriving after the state change ends the wait.
        const int before = friendLists;
        int queryID = 0;
        QVERIFY(alice->account.setState(Account::Busy, queryID));
        QVERIFY(waitForEvents([&] { return friendLists > before; }, Timeout));
        QCOMPARE(friends.at(0).state, Account::Busy);
        QVERIFY(!bob->account.friendListTag().isEmpty());
    }
    // Stopped while bob still exists, since the functions given to the loops use his client.
    messages.stop();
    friendList.stop();
}

// Runs with a QCoreApplication, so no display is needed. The moc file is included below because
// the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestConversationE2E)
#include "tst_conversation_e2e.moc"
