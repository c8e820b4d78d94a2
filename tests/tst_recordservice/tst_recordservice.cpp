// The record side of the server, driven in-process byte by byte. Messages go up and come
// back with the client's own chunking and reassembly code, so what is checked is that the
// two sides fit together for any mix of message sizes and reply sizes.

#include "conversation/recordtransfer.h"
#include "crypto/encryptor.h"
#include "protocol/listformats.h"
#include "recordsteps.h"
#include "server/parloxserver.h"
#include "server/recordhandler.h"
#include "server/serverlog.h"
#include "server/sqlitestore.h"
#include "servertestclient.h"
#include "tests/support/testdata.h"
#include "tests/support/teststore.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using RecordSteps::ListPath;
const int Chunk = Conversation::MaxChunkSize;

// A server core on a database file with a clock the test moves.
struct Fixture {
    qint64 now = 1700000000000;
    QTemporaryDir dir;
    ServerSettings settings;
    std::unique_ptr<ServerCore> core;
    bool inMemory = false; // no file: for tests that make many small transfers

    explicit Fixture(const ServerSettings& s = ServerSettings(), bool memory = false)
        : settings(s)
        , inMemory(memory)
    {
        start();
    }

    void start()
    {
        core.reset();
        // The many small transfers of an in-memory fixture test how replies are cut, which
        // no backend changes: they stay on SQLite in the PostgreSQL run too, where a round
        // trip per statement would make them take minutes.
        std::unique_ptr<Store> store;
        if (inMemory) {
            auto memory = std::make_unique<SqliteStore>();
            if (memory->open(QStringLiteral(":memory:")))
                store = std::move(memory);
        } else {
            store = TestStore::open(dir.filePath(QStringLiteral("record.db")));
        }
        if (!store)
            qFatal("cannot open the database");
        core = std::make_unique<ServerCore>(
            std::move(store), [this] { return now; }, settings);
    }

    void addAccount(const QString& id)
    {
        AccountRecord a;
        a.id = id;
        a.verifier = Encryptor::sha256("pw" + id.toLatin1());
        a.storageKey = Encryptor::randomBytes(16);
        a.created = now;
        QVERIFY(core->store().createAccount(a));
    }

    ServerTestClient client()
    {
        return ServerTestClient([this](const QByteArray& path, const QByteArray& body) {
            return core->post(path, body).body;
        });
    }
};

// The client's side of the record protocol on top of the account test client.
struct RecordClient {
    ServerTestClient channel;
    QByteArray storageKey;
    QString id;

    RecordClient(Fixture& fixture, const QString& id)
        : channel(fixture.client())
        , id(id)
    {
    }

    bool logIn()
    {
        return channel.login(id, QStringLiteral("pw") + id)
            && RecordSteps::logIn(channel, &storageKey);
    }

    // The status byte of the reply (0 when it could not be opened).
    int call(const QByteArray& payload, QByteArray* reply)
    {
        return RecordSteps::actionCall(channel)(payload, reply);
    }

    // Sends the first chunk of a message to peer and leaves the entry ready for the next one:
    // it keeps the handle that the server gave the upload. Returns the status byte as call().
    int startUpload(TransferEntry& entry, const QString& peer, const QByteArray& message)
    {
        entry = TransferEntry();
        entry.peerID = peer;
        entry.content = message;
        entry.handle = QByteArray(16, '\0');
        QByteArray reply;
        const int status = call(RecordTransfer::chunkRequest(entry), &reply);
        entry.handle = reply.mid(2, 16);
        return status;
    }

    // Sends one message the way Conversation does; false at the first refused chunk.
    bool send(const QString& peer, const QByteArray& message)
    {
        return RecordSteps::send(RecordSteps::actionCall(channel), peer, message);
    }

    // Fetches the waiting messages of a peer the way Conversation does; `requests` counts
    // the requests it took. Empty with ok false when the server refused. Between requests
    // the event loop runs, as a server's does while the client reads a reply (it prepares
    // the next reply then).
    QList<Conversation::MessageEntry> fetch(const QString& peer, bool* ok, int* requests = nullptr)
    {
        return RecordSteps::fetch(RecordSteps::actionCall(channel), peer, ok, requests,
            [] { QCoreApplication::processEvents(); });
    }

    QList<QString> waiting()
    {
        QByteArray reply;
        if (channel.call(ListPath, QByteArrayLiteral("\x01\x07"), &reply) != 0 || reply.size() < 2)
            return { QStringLiteral("<refused>") };
        return ListFormats::parseRecordIDList(reply.mid(2), "v");
    }
};

QByteArray receiveRequest(const QString& peer, bool chunked, quint8 number)
{
    TransferEntry entry;
    entry.peerID = peer;
    entry.chunked = chunked;
    entry.offset = qint64(number) * Chunk;
    return RecordTransfer::receiveRequest(entry);
}

// Receives the way the conversation service's description reads, word for word, written here
// from that text and sharing nothing with the client: the list reader searches for items to
// the end of the data, and every reply is read through it. A server must shape its replies
// so that even this reader gets exactly the messages that were sent.
class LiteralReceiver {
public:
    struct Message {
        QString source;
        int length = 0;
        QByteArray content;
    };

    static QList<QByteArray> parseMList(const QByteArray& data, const QByteArray& tag, int* block)
    {
        QList<QByteArray> values;
        const int start = data.indexOf("<MList>");
        const int mend = data.indexOf("</MList>");
        const QByteArray open = "<" + tag + ">";
        const QByteArray close = "</" + tag + ">";
        if (start < 0 || mend <= 13) {
            *block = 0;
            return values;
        }
        int a = start;
        int b = start;
        for (;;) {
            a = data.indexOf(open, a + 1);
            b = data.indexOf(close, b + 1);
            if (a < 0 || b < 0)
                break;
            const int n = b - a - open.size();
            values.append(n > 0 ? data.mid(a + open.size(), n) : QByteArray());
        }
        *block = mend - start + 9;
        return values;
    }

    static QString text(const QByteArray& value)
    {
        const int nul = value.indexOf('\0');
        return QString::fromUtf8(nul < 0 ? value : value.left(nul));
    }

    QByteArray request() const
    {
        QByteArray body("\x01\x02");
        body += peer.toLatin1().leftJustified(8, '\0', true);
        body += QByteArray("\xf0\xc7\x00\x00", 4); // 51184
        if (chunked)
            body += QByteArray(1, '\0') + char(quint8((offset / 51184) & 0xFF));
        else
            body += QByteArray("\x01\x00", 2);
        return body;
    }

    // One reply R (state byte first); false when the transfer is over.
    bool take(const QByteArray& R, bool* failed)
    {
        *failed = false;
        const quint8 state = quint8(R.at(0));
        if (state == 2) {
            if (chunked)
                *failed = true;
            chunked = true;
            return !*failed;
        }
        if (state != 0 && state != 3) {
            *failed = true;
            return false;
        }
        int B = 0;
        const QList<QByteArray> sources = parseMList(R, "SRC", &B);
        if (sources.isEmpty()) {
            if (!messages.isEmpty())
                messages.last().content += R.mid(B + 1);
        } else {
            int unused = 0;
            const QList<QByteArray> lengths = parseMList(R, "LEN", &unused);
            int position = B;
            for (int i = 0; i < sources.size(); ++i) {
                Message message;
                message.source = text(sources.at(i));
                if (i < lengths.size())
                    message.length = text(lengths.at(i)).toInt();
                const int take = qMax(0, qMin(message.length, R.size() - position));
                message.content = R.mid(position, take);
                position += take;
                messages.append(message);
            }
        }
        offset += R.size() - 1;
        return chunked && state != 3;
    }

    QString peer;
    bool chunked = false;
    qint64 offset = 0;
    QList<Message> messages;
};

} // namespace

class TestRecordService : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { ServerLog::setQuiet(true); }

    void logInKeepsTheStorageKey();
    void messagesComeBackWhole_data();
    void messagesComeBackWhole();
    void chunkNumberWrapsAndStillMatches();
    void wrongChunkNumberIsRefused();
    void onlyFriendsMaySend();
    void anUploadBelongsToItsSender();
    void messageSizeIsLimited();
    void oneSenderFillsOnlyItsShare_data();
    void oneSenderFillsOnlyItsShare();
    void handedOutMessagesWaitForTheirReply_data();
    void handedOutMessagesWaitForTheirReply();
    void restartKeepsMessagesAndSharedUploads();
    void repairDropsUnfinishedUploads();
    void abandonedUploadsGoAtHousekeeping_data();
    void abandonedUploadsGoAtHousekeeping();
    void noticesComeFromTheSystemAccount();
    void listTagsInMessagesStayMessageBytes_data();
    void listTagsInMessagesStayMessageBytes();

private:
    void prepare(Fixture& fixture);
};

void TestRecordService::prepare(Fixture& fixture)
{
    for (const char* id : { "10001", "10002", "10003" })
        fixture.addAccount(QLatin1String(id));
    fixture.core->store().addFriendship(QStringLiteral("10001"), QStringLiteral("10002"), 0);
    fixture.core->store().addFriendship(QStringLiteral("10003"), QStringLiteral("10002"), 0);
}

void TestRecordService::logInKeepsTheStorageKey()
{
    Fixture fixture;
    prepare(fixture);
    RecordClient first(fixture, QStringLiteral("10001"));
    RecordClient second(fixture, QStringLiteral("10001"));
    QVERIFY(first.logIn());
    QVERIFY(second.logIn());
    QCOMPARE(first.storageKey.size(), 16);
    QCOMPARE(first.storageKey, second.storageKey);
    QCOMPARE(first.waiting(), QList<QString>());

    // The record paths do not take requests under the account key.
    RecordClient plain(fixture, QStringLiteral("10002"));
    QVERIFY(plain.channel.login(QStringLiteral("10002"), QStringLiteral("pw10002")));
    QByteArray reply;
    QCOMPARE(plain.channel.call(ListPath, "\x01\x00", &reply), 128);
}

void TestRecordService::messagesComeBackWhole_data()
{
    QTest::addColumn<QList<int>>("sizes");
    QTest::addColumn<qint64>("replyBytes");
    const qint64 small = Chunk + 100; // the least a reply may hold
    QTest::newRow("one small") << QList<int> { 11 } << qint64(1 << 20);
    QTest::newRow("empty ones") << QList<int> { 0, 3, 0 } << small;
    QTest::newRow("around one chunk")
        << QList<int> { Chunk - 1, Chunk, Chunk + 1, 2 * Chunk } << small;
    QTest::newRow("big and small, big replies")
        << QList<int> { 5, 3 * 1024 * 1024 + 7, 17, 1024 * 1024, 1 } << qint64(1 << 20);
    QTest::newRow("big and small, small replies")
        << QList<int> { 5, 700000, 17, 200000, 1, 0, 90000 } << small;
    QList<int> many;
    QRandomGenerator generator(7);
    for (int i = 0; i < 40; ++i)
        many.append(int(generator.bounded(i % 5 == 0 ? 300000 : 3000)));
    QTest::newRow("forty of random sizes") << many << small;
    QTest::newRow("more than one reply looks at") << QVector<int>(100, 10).toList() << small;
}

void TestRecordService::messagesComeBackWhole()
{
    QFETCH(QList<int>, sizes);
    QFETCH(qint64, replyBytes);
    ServerSettings settings;
    settings.recordReplyBytes = replyBytes;
    Fixture fixture(settings);
    prepare(fixture);
    RecordClient alice(fixture, QStringLiteral("10001"));
    RecordClient bob(fixture, QStringLiteral("10002"));
    QVERIFY(alice.logIn());
    QVERIFY(bob.logIn());

    QList<QByteArray> sent;
    for (int i = 0; i < sizes.size(); ++i) {
        sent.append(seededBytes(sizes.at(i), quint32(i)));
        QVERIFY(alice.send(bob.id, sent.last()));
    }
    QCOMPARE(bob.waiting(), QList<QString>({ alice.id }));
    bool ok = false;
    const QList<Conversation::MessageEntry> messages = bob.fetch(alice.id, &ok);
    QVERIFY(ok);
    QCOMPARE(messages.size(), sent.size());
    for (int i = 0; i < sent.size(); ++i) {
        QCOMPARE(messages.at(i).sourceID, alice.id);
        QCOMPARE(messages.at(i).length, sent.at(i).size());
        QVERIFY2(messages.at(i).content == sent.at(i), qPrintable(QString::number(i)));
        QCOMPARE(messages.at(i).time, QDateTime::fromMSecsSinceEpoch(fixture.now));
    }
    QCOMPARE(bob.waiting(), QList<QString>());
    QVERIFY(bob.fetch(alice.id, &ok).isEmpty());
    QVERIFY(ok);
}

void TestRecordService::chunkNumberWrapsAndStillMatches()
{
    // Replies of exactly one chunk: a message of 300 chunks takes chunk numbers past 255.
    ServerSettings settings;
    settings.recordReplyBytes = Chunk;
    Fixture fixture(settings);
    prepare(fixture);
    RecordClient alice(fixture, QStringLiteral("10001"));
    RecordClient bob(fixture, QStringLiteral("10002"));
    QVERIFY(alice.logIn());
    QVERIFY(bob.logIn());
    const QByteArray message = seededBytes(300 * Chunk + 5, 1);
    QVERIFY(alice.send(bob.id, message));
    bool ok = false;
    int requests = 0;
    const QList<Conversation::MessageEntry> messages = bob.fetch(alice.id, &ok, &requests);
    QVERIFY(ok);
    QVERIFY(requests > 300);
    QCOMPARE(messages.size(), 1);
    QVERIFY(messages.at(0).content == message);
}

void TestRecordService::wrongChunkNumberIsRefused()
{
    ServerSettings settings;
    settings.recordReplyBytes = Chunk;
    Fixture fixture(settings);
    prepare(fixture);
    RecordClient alice(fixture, QStringLiteral("10001"));
    RecordClient bob(fixture, QStringLiteral("10002"));
    QVERIFY(alice.logIn());
    QVERIFY(bob.logIn());
    QVERIFY(alice.send(bob.id, seededBytes(3 * Chunk, 2)));

    QByteArray reply;
    QCOMPARE(bob.call(receiveRequest(alice.id, true, 0), &reply), 2); // no transfer started
    QCOMPARE(bob.call(receiveRequest(alice.id, false, 0), &reply), 1);
    QCOMPARE(reply.mid(1), QByteArray(1, '\x02')); // too big for one reply
    QCOMPARE(bob.call(receiveRequest(alice.id, true, 1), &reply), 2); // chunk 0 expected
    QCOMPARE(bob.call(receiveRequest(alice.id, true, 0), &reply), 2); // the transfer is gone
    QCOMPARE(bob.waiting(), QList<QString>({ alice.id })); // and nothing was lost
    bool ok = false;
    QCOMPARE(bob.fetch(alice.id, &ok).size(), 1);
    QVERIFY(ok);
}

void TestRecordService::onlyFriendsMaySend()
{
    Fixture fixture;
    prepare(fixture);
    RecordClient alice(fixture, QStringLiteral("10001"));
    RecordClient carol(fixture, QStringLiteral("10003"));
    QVERIFY(alice.logIn());
    QVERIFY(carol.logIn());
    QVERIFY(!carol.send(alice.id, "hello"));
    QVERIFY(!carol.send(alice.id, seededBytes(2 * Chunk, 3)));
    QVERIFY(!alice.send(QStringLiteral("99999"), "nobody"));
    QVERIFY(!alice.send(alice.id, "myself"));
    QCOMPARE(alice.waiting(), QList<QString>());
}

void TestRecordService::anUploadBelongsToItsSender()
{
    Fixture fixture;
    prepare(fixture);
    RecordClient alice(fixture, QStringLiteral("10001"));
    RecordClient carol(fixture, QStringLiteral("10003"));
    RecordClient bob(fixture, QStringLiteral("10002"));
    QVERIFY(alice.logIn());
    QVERIFY(carol.logIn());
    QVERIFY(bob.logIn());
    TransferEntry entry;
    QCOMPARE(alice.startUpload(entry, bob.id, seededBytes(3 * Chunk, 4)), 1);
    entry.offset = Chunk;
    QByteArray reply;
    // Carol is bob's friend too, but the upload is alice's.
    QCOMPARE(carol.call(RecordTransfer::chunkRequest(entry), &reply), 2);
    QCOMPARE(alice.call(RecordTransfer::chunkRequest(entry), &reply), 1);
    entry.offset = 2 * Chunk;
    QCOMPARE(alice.call(RecordTransfer::chunkRequest(entry), &reply), 1);
    bool ok = false;
    const QList<Conversation::MessageEntry> messages = bob.fetch(alice.id, &ok);
    QCOMPARE(messages.size(), 1);
    QVERIFY(messages.at(0).content == entry.content);
}

void TestRecordService::messageSizeIsLimited()
{
    ServerSettings settings;
    settings.maxMessageBytes = 2 * Chunk + 10;
    Fixture fixture(settings);
    prepare(fixture);
    RecordClient alice(fixture, QStringLiteral("10001"));
    RecordClient bob(fixture, QStringLiteral("10002"));
    QVERIFY(alice.logIn());
    QVERIFY(bob.logIn());
    QVERIFY(alice.send(bob.id, seededBytes(2 * Chunk + 10, 5)));
    QVERIFY(!alice.send(bob.id, seededBytes(2 * Chunk + 11, 6)));
    bool ok = false;
    const QList<Conversation::MessageEntry> messages = bob.fetch(alice.id, &ok);
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages.at(0).content.size(), 2 * Chunk + 10);
}

void TestRecordService::oneSenderFillsOnlyItsShare_data()
{
    QTest::addColumn<int>("size"); // of each message
    // Whole messages of one request, and uploads that outgrow the share at a later chunk.
    QTest::newRow("unchunked") << Chunk / 2;
    QTest::newRow("chunked") << 3 * Chunk;
}

void TestRecordService::oneSenderFillsOnlyItsShare()
{
    QFETCH(int, size);
    ServerSettings settings;
    settings.maxQueuedBytesPerRecipient = qint64(40) * Chunk; // a share of 10 chunks
    Fixture fixture(settings, true);
    prepare(fixture);
    RecordClient alice(fixture, QStringLiteral("10001"));
    RecordClient carol(fixture, QStringLiteral("10003"));
    RecordClient bob(fixture, QStringLiteral("10002"));
    QVERIFY(alice.logIn());
    QVERIFY(carol.logIn());
    QVERIFY(bob.logIn());
    const qint64 share =
        settings.maxQueuedBytesPerRecipient / RecordActionHandler::SenderShareDivisor;
    int accepted = 0;
    while (alice.send(bob.id, seededBytes(size, quint32(accepted))))
        ++accepted;
    QCOMPARE(qint64(accepted), share / size);
    // The flood leaves room for another friend, and the refused upload left nothing behind.
    QVERIFY(carol.send(bob.id, seededBytes(size, 99)));
    QCOMPARE(fixture.core->store().recordBytesFromTo(alice.id, bob.id), qint64(accepted) * size);
    // Once the recipient has fetched, the sender may send again.
    bool ok = false;
    QCOMPARE(bob.fetch(alice.id, &ok).size(), accepted);
    QVERIFY(ok);
    QVERIFY(alice.send(bob.id, seededBytes(size, 100)));
}

void TestRecordService::handedOutMessagesWaitForTheirReply_data()
{
    QTest::addColumn<bool>("delivered");
    QTest::addColumn<int>("size");
    QTest::newRow("one reply, arrived") << true << 100;
    QTest::newRow("one reply, lost") << false << 100;
    QTest::newRow("several replies, arrived") << true << 3;
    QTest::newRow("several replies, lost") << false << 3;
}

void TestRecordService::handedOutMessagesWaitForTheirReply()
{
    QFETCH(bool, delivered);
    QFETCH(int, size);
    ServerSettings settings;
    settings.recordReplyBytes = Chunk; // several replies for larger messages
    Fixture fixture(settings, true);
    prepare(fixture);
    auto* handler = dynamic_cast<RecordActionHandler*>(
        fixture.core->router().handler("/Record/query/action.php"));
    QVERIFY(handler);
    QList<std::function<void(bool)>> watched;
    handler->setReplyWatcher([&watched](std::function<void(bool)> done, std::function<void()>) {
        watched.append(std::move(done));
        return true;
    });
    RecordClient alice(fixture, QStringLiteral("10001"));
    RecordClient bob(fixture, QStringLiteral("10002"));
    QVERIFY(alice.logIn());
    QVERIFY(bob.logIn());
    const int bytes = size == 100 ? 100 : 3 * Chunk;
    QList<QByteArray> sent;
    for (int i = 0; i < 3; ++i) {
        sent << seededBytes(bytes, quint32(40 + i));
        QVERIFY(alice.send(bob.id, sent.last()));
    }

    bool ok = false;
    QList<Conversation::MessageEntry> first = bob.fetch(alice.id, &ok);
    QVERIFY(ok);
    QCOMPARE(first.size(), 3);
    // In the air: neither listed nor handed out again, but still stored. In a transfer of
    // several replies, asking for the next reply confirms the earlier ones: only the
    // messages of the last reply are left in the air.
    const int inAir = size == 100 ? 3 : 1;
    QVERIFY(!watched.isEmpty());
    QCOMPARE(bob.waiting(), QList<QString>());
    QCOMPARE(bob.fetch(alice.id, &ok).size(), 0);
    QCOMPARE(fixture.core->store().recordBytesFromTo(alice.id, bob.id), qint64(inAir) * bytes);

    const QList<std::function<void(bool)>> pending = watched;
    watched.clear();
    for (const auto& done : pending)
        done(delivered);
    QCOMPARE(handler->pendingDeliveryCount(), 0);
    const QList<Conversation::MessageEntry> again = bob.fetch(alice.id, &ok);
    QVERIFY(ok);
    if (delivered) {
        QCOMPARE(again.size(), 0);
        QCOMPARE(fixture.core->store().recordBytesFromTo(alice.id, bob.id), qint64(0));
    } else {
        QCOMPARE(again.size(), inAir);
        for (int i = 0; i < inAir; ++i)
            QCOMPARE(again.at(i).content, sent.at(3 - inAir + i)); // in their old order
    }
}

void TestRecordService::restartKeepsMessagesAndSharedUploads()
{
    Fixture fixture;
    prepare(fixture);
    QByteArray handle;
    const QByteArray whole = seededBytes(3 * Chunk + 1, 7);
    const QByteArray cut = seededBytes(3 * Chunk, 8);
    {
        RecordClient alice(fixture, QStringLiteral("10001"));
        QVERIFY(alice.logIn());
        QVERIFY(alice.send(QStringLiteral("10002"), whole));
        QVERIFY(alice.send(QStringLiteral("10002"), "small"));
        TransferEntry entry;
        QCOMPARE(alice.startUpload(entry, QStringLiteral("10002"), cut), 1);
        handle = entry.handle;
    }
    fixture.start();
    RecordClient alice(fixture, QStringLiteral("10001"));
    RecordClient bob(fixture, QStringLiteral("10002"));
    QVERIFY(alice.logIn());
    QVERIFY(bob.logIn());
    // An SQLite file is one process's own, and a run that ended may have lost chunks it had
    // acknowledged: the next chunk would leave a gap, so the upload is refused. A shared
    // database keeps it for whichever process gets the next chunk.
    const bool shared = TestStore::usesPostgres();
    TransferEntry entry;
    entry.peerID = bob.id;
    entry.content = cut;
    entry.handle = handle;
    QByteArray reply;
    for (entry.offset = Chunk; entry.offset < cut.size(); entry.offset += Chunk) {
        QCOMPARE(alice.call(RecordTransfer::chunkRequest(entry), &reply), shared ? 1 : 2);
        if (!shared)
            break;
    }
    bool ok = false;
    const QList<Conversation::MessageEntry> messages = bob.fetch(alice.id, &ok);
    QVERIFY(ok);
    QCOMPARE(messages.size(), shared ? 3 : 2);
    QVERIFY(messages.at(0).content == whole);
    QCOMPARE(messages.at(1).content, QByteArray("small"));
    if (shared)
        QVERIFY(messages.at(2).content == cut);
}

void TestRecordService::repairDropsUnfinishedUploads()
{
    Fixture fixture;
    prepare(fixture);
    RecordClient alice(fixture, QStringLiteral("10001"));
    QVERIFY(alice.logIn());
    TransferEntry entry;
    QCOMPARE(alice.startUpload(entry, QStringLiteral("10002"), seededBytes(3 * Chunk, 9)), 1);
    entry.offset = Chunk;
    QByteArray reply;
    QCOMPARE(alice.call(RecordTransfer::repairRequest(entry.peerID), &reply), 1);
    QCOMPARE(reply.size(), 2);
    QCOMPARE(alice.call(RecordTransfer::chunkRequest(entry), &reply), 2);
}

void TestRecordService::abandonedUploadsGoAtHousekeeping_data()
{
    QTest::addColumn<qint64>("idleMs");
    QTest::addColumn<bool>("dropped");
    QTest::newRow("idle, not yet abandoned") << RecordActionHandler::UploadIdleMs << false;
    QTest::newRow("abandoned") << RecordActionHandler::UploadIdleMs + 1 << true;
}

void TestRecordService::abandonedUploadsGoAtHousekeeping()
{
    // The process that served these uploads died: only the housekeeping can end them. Until
    // it does, they hold the sender's uploads and its share of the recipient's queue.
    QFETCH(qint64, idleMs);
    QFETCH(bool, dropped);
    ServerSettings settings;
    settings.maxQueuedBytesPerRecipient = qint64(40) * Chunk; // a share of 10 chunks
    Fixture fixture(settings);
    prepare(fixture);
    RecordClient alice(fixture, QStringLiteral("10001"));
    RecordClient bob(fixture, QStringLiteral("10002"));
    QVERIFY(alice.logIn());
    QVERIFY(bob.logIn());
    QList<TransferEntry> uploads;
    for (int i = 0; i < RecordActionHandler::MaxUploadsPerSender; ++i) {
        TransferEntry entry;
        QCOMPARE(alice.startUpload(entry, bob.id, seededBytes(2 * Chunk, quint32(60 + i))), 1);
        uploads.append(entry);
    }
    TransferEntry more;
    QCOMPARE(alice.startUpload(more, bob.id, seededBytes(2 * Chunk, 70)), 2); // too many open
    const qint64 held = qint64(RecordActionHandler::MaxUploadsPerSender) * Chunk;
    QCOMPARE(fixture.core->store().recordBytesFor(bob.id), held);

    fixture.now += idleMs;
    fixture.core->housekeeping();
    QCOMPARE(fixture.core->store().recordBytesFor(bob.id), dropped ? 0 : held);
    QCOMPARE(fixture.core->store().recordUploadCount(alice.id),
        dropped ? 0 : RecordActionHandler::MaxUploadsPerSender);
    TransferEntry& first = uploads.first();
    first.offset = Chunk;
    QByteArray reply;
    QCOMPARE(alice.call(RecordTransfer::chunkRequest(first), &reply), dropped ? 2 : 1);
    // Room again for a message as large as the share allows.
    const QByteArray next = seededBytes(int(dropped ? 10 * Chunk : 2 * Chunk), 71);
    QCOMPARE(alice.send(bob.id, next), dropped);
    bool ok = false;
    const QList<Conversation::MessageEntry> messages = bob.fetch(alice.id, &ok);
    QVERIFY(ok);
    QCOMPARE(messages.size(), 1);
    QVERIFY(messages.at(0).content == (dropped ? next : first.content));
}

void TestRecordService::noticesComeFromTheSystemAccount()
{
    Fixture fixture;
    prepare(fixture);
    QVERIFY(
        queueNotice(&fixture.core->store(), QStringLiteral("10002"), "Maintenance", fixture.now));
    QVERIFY(!queueNotice(&fixture.core->store(), QStringLiteral("55555"), "nobody", fixture.now));
    RecordClient bob(fixture, QStringLiteral("10002"));
    QVERIFY(bob.logIn());
    QCOMPARE(bob.waiting(), QList<QString>({ QStringLiteral("10000") }));
    bool ok = false;
    const QList<Conversation::MessageEntry> messages = bob.fetch(QStringLiteral("10000"), &ok);
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages.at(0).sourceID, QStringLiteral("10000"));
    QCOMPARE(messages.at(0).content, QByteArray("Maintenance"));
    QVERIFY(!bob.send(QStringLiteral("10000"), "thanks"));
}

QTEST_GUILESS_MAIN(TestRecordService)

void TestRecordService::listTagsInMessagesStayMessageBytes_data()
{
    QTest::addColumn<QByteArray>("tag");
    QTest::addColumn<bool>("idle"); // the server's event loop runs between requests
    for (const char* tag : { "<SRC>9</SRC>", "<MList><SRC>1</SRC></MList>", "<SRC>", "</SRC>",
             "<MList>", "</MList>", "<MList></MList>", "<TIME>x</TIME><LEN>3</LEN>" }) {
        QTest::addRow("%s", tag) << QByteArray(tag) << false;
        QTest::addRow("%s, replies made ahead", tag) << QByteArray(tag) << true;
    }
}

// Messages holding list tags at every position, across every cut between replies and between
// messages, reach a reader that reads replies exactly as described, as the messages sent.
void TestRecordService::listTagsInMessagesStayMessageBytes()
{
    QFETCH(QByteArray, tag);
    QFETCH(bool, idle);
    ServerSettings settings;
    settings.recordReplyBytes = 160; // replies of a few dozen bytes of data: many cuts
    Fixture fixture(settings, true);
    prepare(fixture);
    RecordClient alice(fixture, QStringLiteral("10001"));
    RecordClient bob(fixture, QStringLiteral("10002"));
    QVERIFY(alice.logIn());
    QVERIFY(bob.logIn());

    const int size = 400;
    for (int at = 0; at + tag.size() <= size; ++at) {
        // The tag at `at` in a message of its own, then the same tag split over the end of one
        // message and the start of the next, then a short message after it.
        QList<QByteArray> sent;
        QByteArray whole(size, 'x');
        whole.replace(at, tag.size(), tag);
        sent.append(whole);
        const int split = qMin(at % tag.size() + 1, tag.size() - 1);
        sent.append(QByteArray(at % 50, 'y') + tag.left(split));
        sent.append(tag.mid(split) + QByteArray(at % 7, 'z'));
        sent.append(tag);
        for (const QByteArray& message : sent)
            QVERIFY(alice.send(bob.id, message));

        LiteralReceiver reader;
        reader.peer = alice.id;
        bool failed = false;
        for (int n = 0;; ++n) {
            QVERIFY2(n < 1000, "the transfer does not end");
            QByteArray reply;
            QCOMPARE(bob.call(reader.request(), &reply), 1);
            if (!reader.take(reply.mid(1), &failed))
                break;
            if (idle)
                QCoreApplication::processEvents();
        }
        QVERIFY(!failed);
        QCOMPARE(reader.messages.size(), sent.size());
        for (int i = 0; i < sent.size(); ++i) {
            QCOMPARE(reader.messages.at(i).source, alice.id);
            QCOMPARE(reader.messages.at(i).length, sent.at(i).size());
            QVERIFY2(reader.messages.at(i).content == sent.at(i),
                qPrintable(QStringLiteral("message %1, tag at %2").arg(i).arg(at)));
        }
    }
}

#include "tst_recordservice.moc"
