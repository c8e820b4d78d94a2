// Byte-level tests of the record-server client: the test plays the record server through a
// scripted HTTP responder, opens every enveloped request with the session key in force and
// seals the scripted reply payloads the same way the server does.

#include "conversation/conversation.h"
#include "conversation/receivedmemory.h"
#include "conversation/recordtransfer.h"
#include "crypto/encryptor.h"
#include "live/heldpoll.h"
#include "live/heldpollloop.h"
#include "net/requestmanager.h"
#include "net/serverconnection.h"
#include "net/wire.h"
#include "protocol/listformats.h"
#include "scriptedhttpserver.h"
#include "servicescript.h"
#include "storage/peersession.h"
#include "testdata.h"
#include "testseal.h"

#include <QDataStream>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QPointer>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QtEndian>

#include <functional>

namespace {

using Response = ScriptedHttpServer::Response;

// A log-in goes to LoginPath, a message list to ListPath, and sending, receiving and repairing go
// to ActionPath. The tests count the requests per path, and the script opens a LoginPath body with
// a different key from the others.
const QByteArray LoginPath = QByteArrayLiteral("/Record/log/login.php");
const QByteArray ListPath = QByteArrayLiteral("/Record/query/get.php");
const QByteArray ActionPath = QByteArrayLiteral("/Record/query/action.php");
// The row names below spell this out as 51184, while the sizes in the rows are computed from the
// constant.
const int Chunk = Conversation::MaxChunkSize;

// Reads four bytes starting at offset, which need not be aligned. There is no bounds check, so the
// caller must know that offset + 4 lies within data.
qint32 int32At(const QByteArray& data, int offset)
{
    return qFromLittleEndian<qint32>(data.constData() + offset);
}

// A receive reply's MList block as our server writes it.
QByteArray messageList(const QList<QPair<QByteArray, int>>& messages,
    const QByteArray& time = QByteArrayLiteral("2026/12/15,10:15:00"))
{
    // The list announces messages but does not hold their bytes: a caller appends those after the
    // closing tag, in the same order. For { "42", 3 } and { "42", 5 } followed by "abcdefgh", the
    // client is to cut out "abc" and "defgh". The lengths are taken as given, so a test can
    // announce more than it delivers.
    QByteArray list("<MList>");
    for (const auto& message : messages) {
        list += "<SRC>" + message.first + "</SRC><TIME>" + time + "</TIME><LEN>"
            + QByteArray::number(message.second) + "</LEN>";
    }
    return list + "</MList>";
}

// Lets every event that is due run, so that a signal that should not come has had its chance:
// several turns of the event loop, each ending only after what was queued before it.
void settle()
{
    // Several turns are needed because a handler run in one turn may queue work for the next. Real
    // time hardly passes here, so a test that must rule out a timer or a network request uses
    // QTest::qWait instead.
    for (int turn = 0; turn < 8; ++turn) {
        QEventLoop loop;
        QTimer::singleShot(0, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

// One finished reception, as the slot connected in init() records it. They are collected in a list
// so that a completion signalled twice shows up as a second element.
struct Received {
    int queryID = 0;
    QList<Conversation::MessageEntry> messages;
};

} // namespace

// Plays the record server. Requests arrive enveloped; the log-in is opened with the account
// key and answered with the storage key, every later request with the derived record key.
// A call's payload is the decrypted request payload; the handler answers it with the reply
// payload (status byte first) or a raw HTTP response.
class RecordScript : public ServiceScript {
public:
    // Uses the record key as it stands at the moment of the call, so a handler has to build its
    // reply after the log-in that set the key, not in advance.
    Response sealed(const QByteArray& payload) const
    {
        return Response::ok(TestSeal::replyBody(recordKey, payload));
    }

    // The session ID and the keys are exactly sixteen bytes long. The client refuses other lengths
    // before sending, and answer() cuts the ID out of the body as a sixteen-byte field.
    QByteArray sessionID = QByteArrayLiteral("SESSION-ID-16byt");
    QByteArray accountKey = QByteArrayLiteral("account-key-16by");
    QByteArray storageKey = QByteArrayLiteral("storage-key-16by");
    // Empty until the first log-in and replaced by each later one. A request still sealed with the
    // earlier key then fails to open and lands in badEnvelopes.
    QByteArray recordKey;
    // Bodies that lacked the tag or the session ID, or did not open with the key in force. Many
    // tests end by checking that this is empty, which proves that the client used the right ID and
    // key throughout.
    QList<QByteArray> badEnvelopes;

private:
    Response answer(const ScriptedHttpServer::Request& request) override
    {
        // The body is an eight-byte tag, the sixteen-byte session ID and then the sealed part. A
        // body shorter than that gives a shorter slice, which cannot equal the ID, so it is turned
        // away with 400 before anything is decrypted.
        const QByteArray body = request.body;
        if (!body.startsWith("ParLoxCQ") || body.mid(8, 16) != sessionID) {
            badEnvelopes.append(body);
            return Response::withStatus(400);
        }
        const QByteArray sealedPart = body.mid(8 + 16);
        // The log-in is treated first and on its own because no record key exists yet: it is
        // sealed with the account key, and its whole payload is R. It also never reaches the
        // handler, so a test cannot script its reply there.
        if (request.target == LoginPath) {
            QByteArray R;
            if (!TestSeal::open(accountKey, sealedPart, &R)) {
                badEnvelopes.append(body);
                return Response::withStatus(400);
            }
            calls.append({ request.target, R });
            // The client derives the same sixteen bytes from the R it sent. The key has to be in
            // place before the reply leaves, since the client's next request is already sealed
            // with it.
            recordKey = TestSeal::hmacSha256(R, accountKey).left(16); // keyed with R
            // The log-in reply is still sealed with the account key, not with the key just
            // derived. Its payload is the status byte 1, a zero byte and the storage key that the
            // client later returns from storageKey().
            return Response::ok(TestSeal::replyBody(accountKey, bytes({ 1, 0 }) + storageKey));
        }
        QByteArray payload;
        if (!TestSeal::open(recordKey, sealedPart, &payload)) {
            badEnvelopes.append(body);
            return Response::withStatus(400);
        }
        // Recorded before the handler runs, so a request that is stalled, held or answered with an
        // error is counted by callsTo() as well.
        calls.append({ request.target, payload });
        if (handler)
            return handler(calls.last());
        // The default reply is success with state 0 and no data, which a reception reads as no
        // messages waiting.
        return sealed(bytes({ 1, 0 }));
    }
};

// QtTest calls init() before and cleanup() after each test function, and for a test with a _data
// function around each of its rows. So every row starts with a fresh server, a client that is not
// logged in and an empty user directory.
class TestConversation : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void verifyRejectsMalformedSession_data();
    void verifyRejectsMalformedSession();
    void logInDerivesTheRecordKey();
    void verifyTwiceSendsOnce();
    void lostRecordSessionLogsInAgain();
    void refusedLogInLeavesNothing();
    void failedLogInEndsOnce();

    void sendsChunks_data();
    void sendsChunks();
    void queuedTransfersRunInTurnAndQueryIDsAreReused();
    void failedChunkEndsTheTransfer_data();
    void failedChunkEndsTheTransfer();
    void refusedTransfersStillComplete();

    void receiveRequestNamesThePeer_data();
    void receiveRequestNamesThePeer();
    void chunkNumberWraps_data();
    void chunkNumberWraps();
    void receivesReplies_data();
    void receivesReplies();
    void withoutDeliveryHeadersNothingIsDropped();
    void deliveryHeaders_data();
    void deliveryHeaders();
    void failedReceiptRequestKeepsThem();
    void receivedIDsSurviveARestart();
    void receivedMemoryIsBounded();
    void receivedMemoryFile_data();
    void receivedMemoryFile();
    void uploadChunksKeepToOneConnection();

    void messageListAndRepair();
    void heldPollAsksAndReadsTheGrant_data();
    void heldPollAsksAndReadsTheGrant();
    void failedHeldPollEndsItsJob();
    void loopOnAGrantingServer();
    void loopOnAServerThatDoesNotGrant_data();
    void loopOnAServerThatDoesNotGrant();
    void loopBacksOffOnNetworkErrors();
    void foreignRequestIsIgnored();
    void peerIDsThatDoNotFitAreRefused();

private:
    void logIn();
    // Fetches the messages of 42 through c: "sender:content" of each message reported.
    QList<QByteArray> fetch(Conversation* c);
    // Every Parlox-Receipt value that reached the server, in order.
    QList<QByteArray> receiptsSent() const;

    // The handler a test puts in here often refers to that test's local variables, so it must not
    // outlive the test; init() makes a new script each time.
    std::unique_ptr<RecordScript> script;
    std::unique_ptr<ServerConnection> connection;
    std::unique_ptr<Conversation> conversation;
    std::unique_ptr<PeerSession> peers;
    std::unique_ptr<QTemporaryDir> home;
    // Filled by the slot on receiveMessageFinished. It is emptied by init() and at the start of
    // each fetch(), so at(0) belongs to the fetch in progress.
    QList<Received> received;
};

// The order matters: the script has to be listening before the connection is given its host and
// port, and the conversation is built on that connection. The conversation gets plain pointers to
// the connection and the peer sessions, while ownership stays with the members here.
void TestConversation::init()
{
    script = std::make_unique<RecordScript>();
    QVERIFY(script->http.isListening());
    connection = std::make_unique<ServerConnection>();
    connection->setRootServer(script->http.host(), script->http.port());
    conversation = std::make_unique<Conversation>(connection.get());
    peers = std::make_unique<PeerSession>();
    home = std::make_unique<QTemporaryDir>();
    conversation->setPeerSession(peers.get());
    conversation->setUserDirectory(home->path());
    received.clear();
    // The conversation is its own context object, so the connection ends with it. A test that
    // builds another Conversation has to connect again. The signal hands over a reference to its
    // list, and the slot keeps a copy.
    connect(conversation.get(), &Conversation::receiveMessageFinished, conversation.get(),
        [this](int queryID, QList<Conversation::MessageEntry>& messages) {
            received.append({ queryID, messages });
        });
}

// The conversation goes first because it was given pointers to the connection and the peer
// sessions. Some tests have already reset one of these members themselves; resetting an empty
// pointer does nothing.
void TestConversation::cleanup()
{
    conversation.reset();
    connection.reset();
    script.reset();
    peers.reset();
    home.reset();
}

// Logs the member conversation in and waits for the result. The checks return from this helper
// alone, so after a failure here the calling test still runs on. A positive request ID shows that
// a request really went out, as the shortcut for a session already logged in reports -1.
void TestConversation::logIn()
{
    QSignalSpy verified(conversation.get(), &Conversation::verifyFinished);
    QVERIFY(conversation->verify(script->sessionID, script->accountKey));
    QTRY_COMPARE(verified.count(), 1);
    QCOMPARE(verified.at(0).at(1).value<Conversation::VerifyError>(), Conversation::Ok);
    QVERIFY(verified.at(0).at(0).toInt() > 0);
}

// Returns one "sender:content" per message, for instance "42:hi". A request that was refused, or
// not answered within five seconds, gives a marker text instead of an empty list, so a test that
// expects no messages cannot pass because the fetch failed.
QList<QByteArray> TestConversation::fetch(Conversation* c)
{
    received.clear();
    int queryID = 0;
    if (!c->receiveMessage(QStringLiteral("42"), queryID))
        return { "<not sent>" };
    if (!QTest::qWaitFor([this] { return !received.isEmpty(); }, 5000))
        return { "<no answer>" };
    QList<QByteArray> contents;
    for (const Conversation::MessageEntry& m : received.at(0).messages)
        contents << m.sourceID.toLatin1() + ':' + m.content;
    return contents;
}

// Goes through the raw HTTP requests, including those that were answered with an error. A receipt
// sent again after a failure therefore appears again in the list.
QList<QByteArray> TestConversation::receiptsSent() const
{
    QList<QByteArray> values;
    for (const ScriptedHttpServer::Request& request : script->http.requests()) {
        if (request.hasHeader("Parlox-Receipt"))
            values.append(request.header("Parlox-Receipt"));
    }
    return values;
}

// The row with both lengths at 0 fixes the order of the checks: the ID is looked at first, so its
// error is the one reported.
void TestConversation::verifyRejectsMalformedSession_data()
{
    QTest::addColumn<int>("idSize");
    QTest::addColumn<int>("keySize");
    QTest::addColumn<Conversation::VerifyError>("error");
    QTest::newRow("short ID") << 15 << 16 << Conversation::IncorrectIDFormat;
    QTest::newRow("long ID") << 17 << 16 << Conversation::IncorrectIDFormat;
    QTest::newRow("both wrong") << 0 << 0 << Conversation::IncorrectIDFormat;
    QTest::newRow("short key") << 16 << 15 << Conversation::IncorrectPasswordFormat;
    QTest::newRow("long key") << 16 << 32 << Conversation::IncorrectPasswordFormat;
}

void TestConversation::verifyRejectsMalformedSession()
{
    QFETCH(int, idSize);
    QFETCH(int, keySize);
    QFETCH(Conversation::VerifyError, error);
    QSignalSpy verified(conversation.get(), &Conversation::verifyFinished);
    QVERIFY(!conversation->verify(QByteArray(idSize, 'i'), QByteArray(keySize, 'k')));
    // Compared without waiting: a malformed session is reported inside the call to verify(), with
    // -1 in place of a request ID, and nothing reaches the server. The client then counts as not
    // logged in, so a message list is refused too.
    QCOMPARE(verified.count(), 1);
    QCOMPARE(verified.at(0).at(0).toInt(), -1);
    QCOMPARE(verified.at(0).at(1).value<Conversation::VerifyError>(), error);
    QCOMPARE(script->http.requestCount(), 0);
    QVERIFY(!conversation->getMessageList());
}

void TestConversation::logInDerivesTheRecordKey()
{
    QVERIFY(conversation->storageKey().isEmpty());
    logIn();
    const QList<RecordScript::Call> logins = script->callsTo(LoginPath);
    QCOMPARE(logins.size(), 1);
    // The payload of the log-in is R alone, sixteen bytes. The script has just derived the record
    // key from it.
    QCOMPARE(logins.at(0).payload.size(), 16);
    QCOMPARE(conversation->storageKey(), script->storageKey);

    // Later requests travel under the session ID and the key derived from R.
    QVERIFY(conversation->getMessageList());
    QTRY_COMPARE(script->callsTo(ListPath).size(), 1);
    QVERIFY(script->badEnvelopes.isEmpty());
    const QByteArray list = script->callsTo(ListPath).at(0).payload;
    // The message list's body is two bytes, and the first is 1. The test leaves the second open.
    QCOMPARE(list.size(), 2);
    QCOMPARE(list.at(0), char(0x01));
}

void TestConversation::verifyTwiceSendsOnce()
{
    logIn();
    const int requests = script->http.requestCount();
    QSignalSpy verified(conversation.get(), &Conversation::verifyFinished);
    QVERIFY(conversation->verify(script->sessionID, script->accountKey));
    QCOMPARE(verified.count(), 1); // during the call
    QCOMPARE(verified.at(0).at(0).toInt(), -1);
    QCOMPARE(verified.at(0).at(1).value<Conversation::VerifyError>(), Conversation::Ok);
    // Gives a request that should not have been sent time to arrive before the count is compared.
    QTest::qWait(50);
    QCOMPARE(script->http.requestCount(), requests);
}

void TestConversation::lostRecordSessionLogsInAgain()
{
    // Our server answers a request whose session it does not know with one plain byte.
    bool lost = true;
    // The lost reply is the eight-byte tag and one byte that is not sealed, so the client has to
    // recognise it without decrypting. The flag is captured by reference: clearing it later turns
    // the same handler into a working server.
    script->handler = [&](const RecordScript::Call&) {
        if (lost)
            return Response::ok(QByteArray("ParLoxSR\x03"));
        return script->sealed(bytes({ 1, 0 }) + QByteArray("<IDList t=v></IDList>"));
    };
    logIn();
    QSignalSpy errors(conversation.get(), &Conversation::queryError);
    QVERIFY(conversation->getMessageList());
    // The failed list is reported as an error, and it must also make the client forget that it was
    // logged in. Otherwise the verify() below would take the shortcut and the session would stay
    // unusable.
    QTRY_COMPARE(errors.count(), 1);

    lost = false;
    QSignalSpy verified(conversation.get(), &Conversation::verifyFinished);
    QVERIFY(conversation->verify(script->sessionID, script->accountKey));
    QTRY_COMPARE(verified.count(), 1);
    QVERIFY(verified.at(0).at(0).toInt() > 0); // a real log-in, not the shortcut
    QCOMPARE(verified.at(0).at(1).value<Conversation::VerifyError>(), Conversation::Ok);
    QCOMPARE(script->callsTo(LoginPath).size(), 2);

    QSignalSpy listed(conversation.get(), &Conversation::getMessageListFinished);
    QVERIFY(conversation->getMessageList());
    QTRY_COMPARE(listed.count(), 1);
    // The second log-in gave the script a new record key. That no envelope failed to open shows
    // that the client moved to the new key as well.
    QVERIFY(script->badEnvelopes.isEmpty());
    // Logged in again, the shortcut is back.
    QVERIFY(conversation->verify(script->sessionID, script->accountKey));
    QCOMPARE(verified.count(), 2);
    QCOMPARE(verified.at(1).at(0).toInt(), -1);
}

// A log-in that the transport refuses returns false, reports nothing and leaves no attempt
// behind: a later log-in goes through as the first one.
void TestConversation::refusedLogInLeavesNothing()
{
    script->http.stopServingRootQueries(); // no record server known: nothing can be sent
    QSignalSpy verified(conversation.get(), &Conversation::verifyFinished);
    // Both values are sixteen bytes long, so they pass the format check and the refusal comes from
    // the transport. They differ from the script's own, so anything left over from this attempt
    // would later show as a bad envelope.
    QVERIFY(!conversation->verify(
        QByteArrayLiteral("OTHER-SESSION-ID"), QByteArrayLiteral("other-key-16byte")));
    settle();
    QCOMPARE(verified.count(), 0);
    QVERIFY(script->callsTo(LoginPath).isEmpty());

    script->http.serveRootQueries();
    script->badEnvelopes.clear(); // the unanswered root queries
    logIn();
    QSignalSpy listed(conversation.get(), &Conversation::getMessageListFinished);
    QVERIFY(conversation->getMessageList());
    QTRY_COMPARE(listed.count(), 1);
    QVERIFY(script->badEnvelopes.isEmpty());
}

// A log-in whose reply fails ends in its one completion signal, carrying the error.
void TestConversation::failedLogInEndsOnce()
{
    // Installed on the HTTP server itself, in place of the script's answer(). A handler on the
    // script would not do, because answer() deals with log-ins before it looks at the handler.
    ScriptedHttpServer::Response failure = Response::withStatus(500);
    script->http.setHandler([&](const ScriptedHttpServer::Request&) { return failure; });
    QSignalSpy verified(conversation.get(), &Conversation::verifyFinished);
    QSignalSpy errors(conversation.get(), &Conversation::queryError);
    QVERIFY(conversation->verify(script->sessionID, script->accountKey));
    QTRY_COMPARE(verified.count(), 1);
    settle();
    QCOMPARE(verified.count(), 1);
    QCOMPARE(verified.at(0).at(1).value<Conversation::VerifyError>(), Conversation::NetworkError);
    // The failure is told through verifyFinished alone. A second report through queryError would
    // make callers handle one failed log-in twice.
    QCOMPARE(errors.count(), 0);
}

// A message below the limit goes out whole with both flags 0. One of exactly the limit is already
// chunked, as a single chunk that is also the last. Beyond that the flags tell the chunks apart: 3
// x 51184 + 5 bytes make three full chunks marked 0, 1 and a last one of 5 bytes marked 1, 1.
void TestConversation::sendsChunks_data()
{
    QTest::addColumn<int>("size");
    // Per chunk: length, last-chunk flag, chunked flag.
    QTest::addColumn<QList<QVector<int>>>("chunks");
    QTest::newRow("empty") << 0 << QList<QVector<int>> { { 0, 0, 0 } };
    QTest::newRow("51183") << Chunk - 1 << QList<QVector<int>> { { Chunk - 1, 0, 0 } };
    QTest::newRow("51184") << Chunk << QList<QVector<int>> { { Chunk, 1, 1 } };
    QTest::newRow("51185") << Chunk + 1 << QList<QVector<int>> { { Chunk, 0, 1 }, { 1, 1, 1 } };
    QTest::newRow("2 x 51184") << 2 * Chunk
                               << QList<QVector<int>> { { Chunk, 0, 1 }, { Chunk, 1, 1 } };
    QTest::newRow("3 x 51184 + 5")
        << 3 * Chunk + 5
        << QList<QVector<int>> { { Chunk, 0, 1 }, { Chunk, 0, 1 }, { Chunk, 0, 1 }, { 5, 1, 1 } };
}

void TestConversation::sendsChunks()
{
    QFETCH(int, size);
    QFETCH(QList<QVector<int>>, chunks);
    // Seventeen bytes on purpose, one more than the request has room for, so the test also shows
    // that the client carries on the first sixteen.
    const QByteArray handle = QByteArrayLiteral("HANDLE-0123456789");
    int answered = 0;
    script->handler = [&](const RecordScript::Call&) {
        // Only the first chunk's reply names the handle; the others carry something else.
        return script->sealed(bytes({ 1, 2 }) + (answered++ == 0 ? handle : "other-handle...."));
    };
    logIn();

    // Text of the given size, so that a chunk cut at the wrong offset shows up in the comparison
    // of the contents.
    const QByteArray content = printableText(size);
    QSignalSpy finished(conversation.get(), &Conversation::sendMessageFinished);
    int queryID = 0;
    QVERIFY(conversation->sendMessage(QStringLiteral("4242"), content, queryID));
    QCOMPARE(queryID, 1);
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).toInt(), 1);
    QCOMPARE(finished.at(0).at(1).toBool(), true);

    const QList<RecordScript::Call> calls = script->callsTo(ActionPath);
    QCOMPARE(calls.size(), chunks.size());
    int offset = 0;
    for (int i = 0; i < calls.size(); ++i) {
        // A chunk starts with 32 bytes of header: the two bytes 2, 2, the peer ID padded with
        // zeros to eight, the length as four little-endian bytes, the last-chunk flag, the chunked
        // flag and the sixteen-byte handle. The content follows from byte 32.
        const QByteArray body = calls.at(i).payload;
        const int length = chunks.at(i).at(0);
        QCOMPARE(body.size(), 32 + length);
        // The length 8 is given explicitly because a QByteArray built from the literal alone would
        // stop at its first zero byte.
        QCOMPARE(body.left(10), bytes({ 2, 2 }) + QByteArray("4242\0\0\0\0", 8));
        QCOMPARE(int32At(body, 10), length);
        QCOMPARE(int(body.at(14)), chunks.at(i).at(1));
        QCOMPARE(int(body.at(15)), chunks.at(i).at(2));
        // The first chunk has no handle yet and sends zeros. Later ones repeat the handle from the
        // first reply, even though the replies in between named another.
        QCOMPARE(body.mid(16, 16), i == 0 ? QByteArray(16, '\0') : handle.left(16));
        QCOMPARE(body.mid(32), content.mid(offset, length));
        offset += length;
    }
    QCOMPARE(offset, size);
    // After the send a session exists for the peer, with a key of sixteen bytes.
    QVERIFY(peers->existSession(QStringLiteral("4242")));
    QCOMPARE(peers->getSession(QStringLiteral("4242")).key.size(), 16);
}

void TestConversation::queuedTransfersRunInTurnAndQueryIDsAreReused()
{
    // The first message's chunk is never answered: the transfer times out.
    connection->setTransferTimeout(1500);
    // The handler tells requests apart by their first two bytes, 2, 2 for a send and 1, 2 for a
    // receive, and the two sends by their last bytes, which are the message text itself.
    script->handler = [this](const RecordScript::Call& call) {
        if (call.payload.startsWith(bytes({ 2, 2 })) && call.payload.endsWith("first"))
            return Response::stall();
        if (call.payload.startsWith(bytes({ 1, 2 })))
            return script->sealed(bytes({ 1, 0 })); // no messages waiting
        return script->sealed(bytes({ 1, 2 }) + QByteArray(16, 'h'));
    };
    logIn();
    QSignalSpy sent(conversation.get(), &Conversation::sendMessageFinished);
    QSignalSpy errors(conversation.get(), &Conversation::queryError);

    // Numbers are handed out when a call is made, not when its request leaves: the third call gets
    // 3 although its message has to wait behind the stalled first one.
    int first = 0, receive = 0, second = 0;
    QVERIFY(conversation->sendMessage(QStringLiteral("42"), "first", first));
    QVERIFY(conversation->receiveMessage(QStringLiteral("42"), receive));
    QVERIFY(conversation->sendMessage(QStringLiteral("42"), "second", second));
    QCOMPARE(first, 1);
    QCOMPARE(receive, 2);
    QCOMPARE(second, 3);

    // The reception finishes while both sends are queued: its number is free again.
    QTRY_COMPARE(received.size(), 1);
    QCOMPARE(received.at(0).queryID, 2);
    QVERIFY(received.at(0).messages.isEmpty());
    int again = 0;
    QVERIFY(conversation->receiveMessage(QStringLiteral("42"), again));
    // The lowest free number is taken: 1 and 3 still belong to the two sends, so the new reception
    // gets 2 and not 4.
    QCOMPARE(again, 2);

    // The stalled head fails, and the message queued behind it goes out after it, once.
    QTRY_COMPARE_WITH_TIMEOUT(sent.count(), 2, 10000);
    QCOMPARE(sent.at(0).at(0).toInt(), 1);
    QCOMPARE(sent.at(0).at(1).toBool(), false);
    QCOMPARE(sent.at(1).at(0).toInt(), 3);
    QCOMPARE(sent.at(1).at(1).toBool(), true);
    settle();
    QCOMPARE(sent.count(), 2);
    QCOMPARE(errors.count(), 0); // one completion signal per transfer, nothing besides
    int chunksOfFirst = 0, chunksOfSecond = 0;
    for (const RecordScript::Call& call : script->callsTo(ActionPath)) {
        // Adds 1 for a matching request and 0 otherwise. One request per message means that the
        // chunk that timed out was not sent a second time.
        chunksOfFirst += call.payload.endsWith("first");
        chunksOfSecond += call.payload.endsWith("second");
    }
    QCOMPARE(chunksOfFirst, 1);
    QCOMPARE(chunksOfSecond, 1);

    // The second reception has to be finished as well. Then no number is in use and counting
    // starts at 1 again.
    QTRY_COMPARE(received.size(), 2);
    int next = 0;
    QVERIFY(conversation->sendMessage(QStringLiteral("42"), "third", next));
    QCOMPARE(next, 1);
}

// The first row fails in HTTP; in the others the server replies properly but with a status byte
// other than 1. The sender must treat them alike.
void TestConversation::failedChunkEndsTheTransfer_data()
{
    QTest::addColumn<int>("httpStatus"); // 0: answer with the status byte below
    QTest::addColumn<int>("statusByte");
    QTest::newRow("HTTP 500") << 500 << 0;
    QTest::newRow("refused by the server") << 0 << 2;
    QTest::newRow("version") << 0 << 4;
}

void TestConversation::failedChunkEndsTheTransfer()
{
    QFETCH(int, httpStatus);
    QFETCH(int, statusByte);
    // The second chunk of the big message fails; the small one behind it still goes out.
    int chunk = 0;
    // The counter runs across both messages: request 1 is the big message's first chunk, request 2
    // fails, and request 3 must already be the small message. The big one's third chunk never
    // leaves.
    script->handler = [&](const RecordScript::Call&) {
        if (++chunk != 2)
            return script->sealed(bytes({ 1, 2 }) + QByteArray(16, 'h'));
        if (httpStatus)
            return Response::withStatus(httpStatus);
        return script->sealed(bytes({ quint8(statusByte), 0 }));
    };
    logIn();
    QSignalSpy sent(conversation.get(), &Conversation::sendMessageFinished);
    QSignalSpy errors(conversation.get(), &Conversation::queryError);
    int big = 0, small = 0;
    QVERIFY(conversation->sendMessage(QStringLiteral("42"), printableText(3 * Chunk), big));
    QVERIFY(conversation->sendMessage(QStringLiteral("42"), "small", small));
    QTRY_COMPARE(sent.count(), 2);
    QCOMPARE(sent.at(0).at(0).toInt(), big);
    QCOMPARE(sent.at(0).at(1).toBool(), false);
    QCOMPARE(sent.at(1).at(0).toInt(), small);
    QCOMPARE(sent.at(1).at(1).toBool(), true);
    settle();
    QCOMPARE(sent.count(), 2);
    QCOMPARE(errors.count(), 0); // the failed transfer's one signal is its completion
    QCOMPARE(script->callsTo(ActionPath).size(), 3); // two of the big one, one small
}

// Transfers are accepted even when nothing can be sent: the calls return true and give out
// numbers, and the failure arrives later through the usual completion signal. Callers thus have
// one place to end a transfer. Requests outside the transfers report the refusal in their return
// value.
void TestConversation::refusedTransfersStillComplete()
{
    logIn();
    // Without its transport the channel refuses every request.
    connection.reset();
    QSignalSpy sent(conversation.get(), &Conversation::sendMessageFinished);
    int first = 0, second = 0, receive = 0;
    QVERIFY(conversation->sendMessage(QStringLiteral("42"), "one", first));
    QVERIFY(conversation->sendMessage(QStringLiteral("42"), "two", second));
    QVERIFY(conversation->receiveMessage(QStringLiteral("42"), receive));
    // Nothing is reported inside the calls: the caller first learns its query IDs.
    QCOMPARE(sent.count(), 0);
    QCOMPARE(received.size(), 0);
    // Three different numbers, because none of the transfers has completed yet and so none of the
    // numbers is free.
    QCOMPARE(QList<int>({ first, second, receive }), QList<int>({ 1, 2, 3 }));

    QTRY_COMPARE(sent.count(), 2);
    QCOMPARE(sent.at(0).at(0).toInt(), 1);
    QCOMPARE(sent.at(0).at(1).toBool(), false);
    QCOMPARE(sent.at(1).at(0).toInt(), 2);
    QCOMPARE(sent.at(1).at(1).toBool(), false);
    QTRY_COMPARE(received.size(), 1);
    QCOMPARE(received.at(0).queryID, 3);
    // A failed reception ends with an empty list and no flag of its own, so from this signal it
    // looks the same as one that found no messages.
    QVERIFY(received.at(0).messages.isEmpty());

    // Non-transfer requests are refused with a false result and no signal.
    QVERIFY(!conversation->getMessageList());
    int requestID = 0;
    QVERIFY(!conversation->fixBrokenConnection(QStringLiteral("42"), requestID));
}

// The sixteen bytes are 1, a byte that is 1 for peer 10000 and 2 for the others here, the ID
// padded with zeros to eight, a four-byte little-endian size, the mode and the chunk number. The
// bytes F0 C7 00 00 are 0xC7F0, which is 51184, the chunk limit. An eight-digit ID fills its field
// without a closing zero.
void TestConversation::receiveRequestNamesThePeer_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("system") << QStringLiteral(
        "10000") << bytes({ 1, 1, '1', '0', '0', '0', '0', 0, 0, 0, 0xF0, 0xC7, 0, 0, 1, 0 });
    QTest::newRow("friend") << QStringLiteral(
        "4242") << bytes({ 1, 2, '4', '2', '4', '2', 0, 0, 0, 0, 0xF0, 0xC7, 0, 0, 1, 0 });
    QTest::newRow("eight digits") << QStringLiteral("10000000")
                                  << bytes({ 1, 2, '1', '0', '0', '0', '0', '0', '0', '0', 0xF0,
                                         0xC7, 0, 0, 1, 0 });
}

void TestConversation::receiveRequestNamesThePeer()
{
    QFETCH(QString, peer);
    QFETCH(QByteArray, expected);
    // State 0 with no list ends the reception after one request, so the payload compared below is
    // the only one sent.
    script->handler = [this](const RecordScript::Call&) { return script->sealed(bytes({ 1, 0 })); };
    logIn();
    int queryID = 0;
    QVERIFY(conversation->receiveMessage(peer, queryID));
    QTRY_COMPARE(received.size(), 1);
    QCOMPARE(script->callsTo(ActionPath).size(), 1);
    QCOMPARE(script->callsTo(ActionPath).at(0).payload, expected);
}

// The number is the offset divided by the chunk size, and it travels in a single byte. Offset 255
// x 51184 gives 255, 256 x 51184 gives 0 again, and 513 x 51184 + 17 gives 513, which is 1 after
// two wraps.
void TestConversation::chunkNumberWraps_data()
{
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<int>("chunkNumber");
    QTest::newRow("start") << qint64(0) << 0;
    QTest::newRow("inside the first chunk") << qint64(Chunk - 1) << 0;
    QTest::newRow("second chunk") << qint64(Chunk) << 1;
    QTest::newRow("last before the wrap") << qint64(255) * Chunk << 255;
    QTest::newRow("wrapped") << qint64(256) * Chunk << 0;
    QTest::newRow("wrapped twice, plus one") << qint64(513) * Chunk + 17 << 1;
}

// Builds the request directly from a transfer entry. Getting to the wrap through real replies
// would take 256 chunks, about 13 MB.
void TestConversation::chunkNumberWraps()
{
    QFETCH(qint64, offset);
    QFETCH(int, chunkNumber);
    TransferEntry entry;
    entry.peerID = QStringLiteral("42");
    entry.chunked = true;
    entry.offset = offset;
    const QByteArray body = RecordTransfer::receiveRequest(entry);
    QCOMPARE(body.size(), 16);
    // The last two bytes are the mode, 0 because the entry is chunked, and the chunk number.
    QCOMPARE(body.right(2), bytes({ 0, quint8(chunkNumber) }));
}

void TestConversation::receivesReplies_data()
{
    // Each scripted reply is a payload (status byte first), or "HTTP 500".
    QTest::addColumn<QList<QByteArray>>("replies");
    // The last two bytes of each request sent: mode and chunk number.
    QTest::addColumn<QList<QByteArray>>("tails");
    QTest::addColumn<QList<QByteArray>>("contents");

    // The second byte is the state. On the first, unchunked request 0 and 3 both complete the
    // reception, while 2 tells the client to ask again in chunks. In chunked mode 0 means that
    // more follows and 3 marks the last part.
    const QByteArray ok0 = bytes({ 1, 0 });
    const QByteArray ok2 = bytes({ 1, 2 });
    const QByteArray ok3 = bytes({ 1, 3 });
    const QByteArray unchunked = bytes({ 1, 0 });
    const QByteArray chunk0 = bytes({ 0, 0 });
    const QByteArray chunk1 = bytes({ 0, 1 });
    const QByteArray twoMessages = messageList({ { "42", 3 }, { "42", 5 } });

    // The list says 3 and 5, so the eight bytes after it are cut into "abc" and "defgh".
    QTest::newRow("unchunked, state 0")
        << QList<QByteArray> { ok0 + twoMessages + "abcdefgh" } << QList<QByteArray> { unchunked }
        << QList<QByteArray> { "abc", "defgh" };
    QTest::newRow("unchunked, state 3")
        << QList<QByteArray> { ok3 + twoMessages + "abcdefgh" } << QList<QByteArray> { unchunked }
        << QList<QByteArray> { "abc", "defgh" };
    QTest::newRow("nothing waiting")
        << QList<QByteArray> { ok0 } << QList<QByteArray> { unchunked } << QList<QByteArray> {};
    // The list promises five bytes for the second message and three arrive. As the reply is
    // complete in itself, the message is handed over as "def". This differs from the rows below
    // where a chunked transfer breaks off and the unfinished message is dropped.
    QTest::newRow("unchunked, data short")
        << QList<QByteArray> { ok0 + twoMessages + "abcdef" } << QList<QByteArray> { unchunked }
        << QList<QByteArray> { "abc", "def" };
    // The third request asks for chunk 0 again. The number follows from the bytes received so far,
    // and the short list with its six bytes of data does not fill a chunk. The last part has no
    // list of its own and completes the "def" kept from the part before.
    QTest::newRow("chunked, list-less continuation")
        << QList<QByteArray> { ok2, ok0 + twoMessages + "abcdef", ok3 + "gh" }
        << QList<QByteArray> { unchunked, chunk0, chunk0 } << QList<QByteArray> { "abc", "defgh" };

    // A reply of 51185 bytes after the status byte (state byte + 51184) moves to chunk 1.
    const QByteArray big = printableText(100000, 'A');
    const QByteArray bigList = messageList({ { "42", big.size() } });
    // Makes list and data together exactly one chunk. The list is 77 bytes long here, so 51107
    // bytes of text go into the first part and 48893 into the second. The offset then stands at
    // 51184, which is chunk 1.
    const int firstPart = Chunk - bigList.size();
    QTest::newRow("51185-byte reply")
        << QList<QByteArray> { ok2, ok0 + bigList + big.left(firstPart), ok3 + big.mid(firstPart) }
        << QList<QByteArray> { unchunked, chunk0, chunk1 } << QList<QByteArray> { big };

    // Message bytes that look like list tags stay message bytes.
    const QByteArray phantom = QByteArrayLiteral("x</MList><MList><SRC>99</SRC><TIME>2026/01/01,"
                                                 "00:00:00</TIME><LEN>4</LEN></MList>wxyz<SRC>7</"
                                                 "SRC>");
    // The messages must be cut by their announced lengths, from the first closing tag on. A parser
    // that looked for the last closing tag, or for further SRC tags, would take the contents for
    // another list.
    QTest::newRow("tags inside a message") << QList<QByteArray> {
        ok0 + messageList({ { "42", phantom.size() }, { "42", 2 } }) + phantom + "ok"
    } << QList<QByteArray> { unchunked } << QList<QByteArray> { phantom, "ok" };
    const QByteArray listLike = messageList({ { "99", 4 } }) + "wxyz";
    // Here the bytes that look like a list open a reply of their own. They belong to the message
    // begun in the part before, whose length covers "abc" and the whole of them, so a continuation
    // must not be parsed for a list.
    QTest::newRow("continuation that looks like a list") << QList<QByteArray> {
        ok2, ok0 + messageList({ { "42", 3 + listLike.size() } }) + "abc", ok3 + listLike
    } << QList<QByteArray> { unchunked, chunk0, chunk0 } << QList<QByteArray> { "abc" + listLike };

    // Failures end the transfer with the messages that arrived whole.
    QTest::newRow("bad state") << QList<QByteArray> { bytes({ 1, 7 }) }
                               << QList<QByteArray> { unchunked } << QList<QByteArray> {};
    // State 2 answers an unchunked request. Coming in reply to a chunked one it ends the
    // reception, so the client does not go on asking a server that repeats it.
    QTest::newRow("state 2 twice")
        << QList<QByteArray> { ok2, ok2 } << QList<QByteArray> { unchunked, chunk0 }
        << QList<QByteArray> {};
    // "abc" was complete before the bad state came and is delivered. Of "defgh" only "def" had
    // arrived, and that is dropped.
    QTest::newRow("bad state after a whole message")
        << QList<QByteArray> { ok2, ok0 + twoMessages + "abcdef", bytes({ 1, 9 }) }
        << QList<QByteArray> { unchunked, chunk0, chunk0 } << QList<QByteArray> { "abc" };
    QTest::newRow("network error after a whole message")
        << QList<QByteArray> { ok2, ok0 + twoMessages + "abcdef", "HTTP 500" }
        << QList<QByteArray> { unchunked, chunk0, chunk0 } << QList<QByteArray> { "abc" };
    QTest::newRow("server refuses") << QList<QByteArray> { bytes({ 2, 0 }) }
                                    << QList<QByteArray> { unchunked } << QList<QByteArray> {};
    // There is not even a status byte to read. The reception must still end, with an empty list.
    QTest::newRow("empty payload") << QList<QByteArray> { QByteArray() }
                                   << QList<QByteArray> { unchunked } << QList<QByteArray> {};
}

void TestConversation::receivesReplies()
{
    QFETCH(QList<QByteArray>, replies);
    QFETCH(QList<QByteArray>, tails);
    QFETCH(QList<QByteArray>, contents);
    int next = 0;
    script->handler = [&](const RecordScript::Call&) {
        // value() gives an empty array past the end of the list. A request too many is therefore
        // answered without reading out of range, and then shows up in the number of calls below.
        const QByteArray reply = replies.value(next++);
        if (reply == "HTTP 500")
            return Response::withStatus(500);
        return script->sealed(reply);
    };
    logIn();
    QSignalSpy errorSpy(conversation.get(), &Conversation::queryError);
    int queryID = 0;
    QVERIFY(conversation->receiveMessage(QStringLiteral("42"), queryID));
    QTRY_COMPARE(received.size(), 1);
    settle(); // nothing more may be asked for or reported
    QCOMPARE(received.size(), 1);
    QCOMPARE(received.at(0).queryID, queryID);
    // Holds for the failing rows too: a reception that breaks off is reported by its completion
    // signal alone.
    QCOMPARE(errorSpy.count(), 0);

    const QList<RecordScript::Call> calls = script->callsTo(ActionPath);
    QCOMPARE(calls.size(), tails.size());
    for (int i = 0; i < calls.size(); ++i)
        QCOMPARE(calls.at(i).payload.right(2), tails.at(i));

    const QList<Conversation::MessageEntry>& messages = received.at(0).messages;
    QCOMPARE(messages.size(), contents.size());
    for (int i = 0; i < messages.size(); ++i) {
        QCOMPARE(messages.at(i).content, contents.at(i));
        QCOMPARE(messages.at(i).sourceID, QStringLiteral("42"));
        // The TIME text 2026/12/15,10:15:00 is read as local time, as this QDateTime constructor
        // does by default.
        QCOMPARE(messages.at(i).time, QDateTime(QDate(2026, 12, 15), QTime(10, 15)));
    }
}

// Without word from the server nothing is a copy: the same messages fetched again are kept
// (they may be genuine repeats, the same text in the same second). Only a message that claims
// to come from the user is dropped, whatever the server says.
void TestConversation::withoutDeliveryHeadersNothingIsDropped()
{
    QList<QByteArray> replies;
    script->handler = [&](const RecordScript::Call&) {
        return script->sealed(replies.isEmpty() ? bytes({ 1, 0 }) : replies.takeFirst());
    };
    logIn();
    // Tells the client who the user is. From here on a message with the sender "7" counts as
    // claiming to come from the user.
    conversation->setUserID(QStringLiteral("7"));
    const QByteArray first =
        bytes({ 1, 0 }) + messageList({ { "42", 2 }, { "42", 2 }, { "42", 5 } }) + "hihihello";
    replies = { first };
    QCOMPARE(fetch(conversation.get()), QList<QByteArray>({ "42:hi", "42:hi", "42:hello" }));
    replies = { first };
    QCOMPARE(fetch(conversation.get()), QList<QByteArray>({ "42:hi", "42:hi", "42:hello" }));
    // The dropped message still takes up its four bytes of data: "fake" has to be skipped for the
    // next message to start at "ok".
    replies = { bytes({ 1, 0 }) + messageList({ { "7", 4 }, { "42", 2 } }) + "fakeok" };
    QCOMPARE(fetch(conversation.get()), QList<QByteArray>({ "42:ok" }));

    // Nothing named, nothing to confirm.
    QTest::qWait(2 * 300 + 200);
    QCOMPARE(receiptsSent(), QList<QByteArray>());
    QVERIFY(!QFileInfo::exists(home->filePath(QStringLiteral("received.dat"))));
}

void TestConversation::deliveryHeaders_data()
{
    // Each fetch: the messages' texts (all from 42, same second), the values of the two reply
    // headers ("-" for a header that is not sent), and the texts the caller gets.
    QTest::addColumn<QList<QList<QByteArray>>>("fetches");
    // Every Parlox-Receipt value sent, in order (the last by a request of its own).
    QTest::addColumn<QList<QByteArray>>("receipts");

    QTest::newRow("IDs, none redelivered")
        << QList<QList<QByteArray>> { { "hi|yes", "17,18", "-", "hi|yes" } }
        << QList<QByteArray> { "17,18" };
    QTest::newRow("same text in one second, two fetches")
        << QList<QList<QByteArray>> { { "ok", "17", "-", "ok" }, { "ok", "18", "-", "ok" } }
        << QList<QByteArray> { "17", "18" };
    // A message is dropped when both hold: its ID is remembered and the server lists it as
    // redelivered. In the second fetch this is true of 17 and not of 18. The receipt names both
    // all the same, because the receipt is what lets the server delete a message.
    QTest::newRow("redelivered and known: dropped, still receipted") << QList<QList<QByteArray>> {
        { "ok", "17", "-", "ok" }, { "ok|new", "17,18", "17", "new" }
    } << QList<QByteArray> { "17", "17,18" };
    QTest::newRow("redelivered but unknown: kept")
        << QList<QList<QByteArray>> { { "ok", "17", "-", "ok" }, { "lost", "5", "5", "lost" } }
        << QList<QByteArray> { "17", "5" };
    QTest::newRow("known but not said to be redelivered: kept")
        << QList<QList<QByteArray>> { { "ok", "17", "-", "ok" }, { "ok", "17", "-", "ok" } }
        << QList<QByteArray> { "17", "17" };
    // Blanks around the numbers are cut away, so the receipt goes out in the plain form "17,18".
    // In the second fetch the blanks in " 18 " must not keep "b" from being dropped.
    QTest::newRow("blanks and case tolerated") << QList<QList<QByteArray>> {
        { "a|b", " 17 , 18 ", "-", "a|b" }, { "a|b", "17,18", " 18 ", "a" }
    } << QList<QByteArray> { "17,18", "17,18" };
    // What does not fit is not believed: nothing dropped, nothing confirmed.
    QTest::newRow("fewer IDs than messages")
        << QList<QList<QByteArray>> { { "ok", "17", "-", "ok" }, { "ok|b", "17", "17", "ok|b" } }
        << QList<QByteArray> { "17" };
    // The count fits here, two IDs for two messages, but one ID cannot name both, so the header is
    // ignored as a whole.
    QTest::newRow("repeated ID") << QList<QList<QByteArray>> { { "ok", "17", "-", "ok" },
        { "ok|b", "17,17", "17", "ok|b" } }
                                 << QList<QByteArray> { "17" };
    // One bad entry spoils the whole header: a plus sign, a trailing semicolon, or twenty digits
    // that do not fit into 64 bits. The messages are kept and no receipt is sent for them, which
    // leaves the 17 of the first fetch as the only one.
    QTest::newRow("malformed IDs")
        << QList<QList<QByteArray>> { { "ok", "17", "-", "ok" }, { "ok|b", "17,+18", "17", "ok|b" },
               { "ok", "17;", "17", "ok" }, { "ok", "99999999999999999999", "-", "ok" } }
        << QList<QByteArray> { "17" };
    // The two headers are judged separately. The trailing comma makes the redelivered list
    // unusable, so the message is kept, while the sound ID header still leads to a receipt.
    QTest::newRow("malformed redelivered list marks none")
        << QList<QList<QByteArray>> { { "ok", "17", "-", "ok" }, { "ok", "17", "17,", "ok" } }
        << QList<QByteArray> { "17", "17" };
}

void TestConversation::deliveryHeaders()
{
    QFETCH(QList<QList<QByteArray>>, fetches);
    QFETCH(QList<QByteArray>, receipts);
    int next = 0;
    script->handler = [&](const RecordScript::Call& call) {
        // Also answers the receipt that travels by itself, which does not use ActionPath. The
        // plain, empty message list gives the client nothing to report.
        if (call.path != ActionPath || next >= fetches.size())
            return script->sealed(bytes({ 1, 0 }) + QByteArray("<IDList t=v></IDList>"));
        const QList<QByteArray>& fetch = fetches.at(next++);
        QList<QPair<QByteArray, int>> list;
        QByteArray data;
        for (const QByteArray& text : fetch.at(0).split('|')) {
            list.append({ "42", text.size() });
            data += text;
        }
        // The two delivery headers are added beside the sealed body and are not part of it. One
        // name is written in lower case to show that the client does not depend on the spelling.
        Response response = script->sealed(bytes({ 1, 0 }) + messageList(list) + data);
        if (fetch.at(1) != "-")
            response.headers.append({ QByteArray("Parlox-Message-Ids"), fetch.at(1) });
        if (fetch.at(2) != "-")
            response.headers.append({ QByteArray("parlox-redelivered"), fetch.at(2) });
        return response;
    };
    logIn();
    // Counts list signals that should not come: the request that carries the last receipt gets a
    // message list as its reply, and the listeners have not asked for one.
    int listed = 0;
    connect(conversation.get(), &Conversation::getMessageListFinished, this,
        [&listed](int, QList<Conversation::MessageListEntry>&) { ++listed; });
    QSignalSpy errors(conversation.get(), &Conversation::queryError);
    for (const QList<QByteArray>& expected : qAsConst(fetches)) {
        QList<QByteArray> texts;
        for (const QByteArray& text : expected.at(3).split('|')) {
            if (!text.isEmpty())
                texts.append("42:" + text);
        }
        QCOMPARE(fetch(conversation.get()), texts);
    }
    // The last receipt goes out by a request of its own, which reports to no one.
    QTRY_COMPARE(receiptsSent(), receipts);
    settle();
    QCOMPARE(listed, 0);
    QCOMPARE(errors.count(), 0);
    QVERIFY(script->badEnvelopes.isEmpty());
    // Goes over the log-in as well as the lists and transfers, as their paths share the prefix.
    // Other requests, such as the root queries, are left out.
    for (const ScriptedHttpServer::Request& request : script->http.requests()) {
        if (request.path().startsWith("/Record/"))
            QCOMPARE(request.header("Parlox-Delivery"), QByteArray("1"));
    }
    // A receipt rides on the next record request when one is due: the second fetch's.
    if (fetches.size() > 1 && !receipts.isEmpty()) {
        const QList<ScriptedHttpServer::Request> actions = script->http.requestsTo(ActionPath);
        // Depends on the second fetch following the first at once, before the waiting receipt
        // leaves by itself.
        QCOMPARE(actions.at(1).header("Parlox-Receipt"), receipts.at(0));
    }
}

// A request that carries receipts and fails leaves them waiting for the next one.
void TestConversation::failedReceiptRequestKeepsThem()
{
    // Counts down once per request outside ActionPath: from 2 to 1 and from 1 to 0 with an error,
    // then from 0 to -1 with a proper reply. The final -1 therefore stands for exactly three
    // requests.
    int failures = 2;
    script->handler = [&](const RecordScript::Call& call) {
        if (call.path == ActionPath) {
            Response response = script->sealed(
                bytes({ 1, 0 }) + messageList({ { "42", 2 }, { "42", 3 } }) + "hiyes");
            response.headers.append({ QByteArray("Parlox-Message-Ids"), QByteArray("17,18") });
            return response;
        }
        if (failures-- > 0)
            return Response::withStatus(500);
        return script->sealed(bytes({ 1, 0 }) + QByteArray("<IDList t=v></IDList>"));
    };
    logIn();
    QSignalSpy errors(conversation.get(), &Conversation::queryError);
    QCOMPARE(fetch(conversation.get()), QList<QByteArray>({ "42:hi", "42:yes" }));
    // The same pair of IDs goes out three times, because the client may forget a receipt only when
    // the request that carried it was answered. The longer limit leaves room for the pauses
    // between the attempts.
    QTRY_COMPARE_WITH_TIMEOUT(
        receiptsSent(), QList<QByteArray>({ "17,18", "17,18", "17,18" }), 8000);
    QCOMPARE(failures, -1);
    settle();
    QTest::qWait(700);
    QCOMPARE(receiptsSent().size(), 3); // answered: not sent again
    QCOMPARE(errors.count(), 0);
}

// The IDs are on disk before the server is told it may delete their messages, and a new run
// on the same data directory still knows them, so a copy handed out after a restart is
// dropped. A file in the earlier form reads as empty.
void TestConversation::receivedIDsSurviveARestart()
{
    const QString file = home->filePath(QStringLiteral("received.dat"));
    {
        // The form that held digests: unusable, but no reason to fail.
        QByteArray old;
        // Writes the earlier form by hand: the magic, version 1, one entry for "42" with one
        // digest of sixteen raw bytes, numbers in little-endian order. The enclosing block closes
        // the file, and so writes it out, before the next conversation reads it.
        QDataStream out(&old, QIODevice::WriteOnly);
        out.setByteOrder(QDataStream::LittleEndian);
        out << QByteArray("ParloxRecvMemory") << quint8(1) << qint32(1) << QStringLiteral("42")
            << qint32(1);
        out.writeRawData(QByteArray(16, 'f').constData(), 16);
        QFile write(file);
        QVERIFY(write.open(QIODevice::WriteOnly));
        write.write(old);
    }
    // The conversation made by init() was given the directory before this file existed, so a new
    // one is needed to read it. It also needs the slot connected again, as the earlier connection
    // belonged to the other object.
    conversation = std::make_unique<Conversation>(connection.get());
    conversation->setPeerSession(peers.get());
    conversation->setUserDirectory(home->path());
    connect(conversation.get(), &Conversation::receiveMessageFinished, conversation.get(),
        [this](int queryID, QList<Conversation::MessageEntry>& messages) {
            received.append({ queryID, messages });
        });

    QByteArray redelivered;
    QList<bool> knownOnDisk;
    script->handler = [&](const RecordScript::Call& call) {
        const ScriptedHttpServer::Request request = script->http.requests().last();
        // The file is read back while the request with the receipt is being answered. That shows
        // the order: the ID has to be stored before the server can learn that it may delete the
        // message.
        if (request.hasHeader("Parlox-Receipt")) {
            ReceivedMemory disk;
            disk.load(file);
            knownOnDisk.append(disk.contains(script->http.hostPort(), QStringLiteral("42"), 17));
        }
        if (call.path != ActionPath)
            return script->sealed(bytes({ 1, 0 }) + QByteArray("<IDList t=v></IDList>"));
        Response response = script->sealed(bytes({ 1, 0 }) + messageList({ { "42", 2 } }) + "ok");
        response.headers.append({ QByteArray("Parlox-Message-Ids"), QByteArray("17") });
        if (!redelivered.isEmpty())
            response.headers.append({ QByteArray("Parlox-Redelivered"), redelivered });
        return response;
    };
    logIn();
    QCOMPARE(fetch(conversation.get()), QList<QByteArray>({ "42:ok" }));
    QTRY_COMPARE(knownOnDisk, QList<bool>({ true }));
    // The file tells who wrote to the user, so neither the group nor others may read it.
    QCOMPARE(QFileInfo(file).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
        QFileDevice::Permissions());

    // A new run: the server released the message and hands it out again, saying so.
    conversation.reset();
    // Built after the first conversation is gone, on the same directory, so what it knows of ID 17
    // can come only from the file.
    Conversation restarted(connection.get());
    restarted.setUserDirectory(home->path());
    restarted.setPeerSession(peers.get());
    connect(&restarted, &Conversation::receiveMessageFinished, this,
        [this](int queryID, QList<Conversation::MessageEntry>& messages) {
            received.append({ queryID, messages });
        });
    QSignalSpy verified(&restarted, &Conversation::verifyFinished);
    // The log-in is spelled out here because logIn() works on the member conversation, which has
    // just been reset.
    QVERIFY(restarted.verify(script->sessionID, script->accountKey));
    QTRY_COMPARE(verified.count(), 1);
    redelivered = "17";
    // An empty list here means an answered fetch whose message was dropped, since fetch() returns
    // a marker text when it fails.
    QCOMPARE(fetch(&restarted), QList<QByteArray>());
    QTRY_COMPARE(knownOnDisk, QList<bool>({ true, true })); // still receipted
}

void TestConversation::receivedMemoryIsBounded()
{
    ReceivedMemory memory;
    const QString server = QStringLiteral("127.0.0.1:80");
    QList<qint64> many;
    // Remembers the IDs from 0 to the limit plus 9, ten too many. The ten that came first give
    // way, so 0 is forgotten and the last one is still known.
    for (int n = 0; n < ReceivedMemory::MaxPerPeer + 10; ++n)
        many << n;
    memory.remember(server, QStringLiteral("42"), many);
    QCOMPARE(memory.countFor(server, QStringLiteral("42")), ReceivedMemory::MaxPerPeer);
    QVERIFY(!memory.contains(server, QStringLiteral("42"), 0));
    QVERIFY(memory.contains(server, QStringLiteral("42"), ReceivedMemory::MaxPerPeer + 9));
    // Per server and peer: the same ID elsewhere names another message.
    QVERIFY(!memory.contains(QStringLiteral("127.0.0.1:81"), QStringLiteral("42"), 100));
    QVERIFY(!memory.contains(server, QStringLiteral("43"), 100));

    // Pairs heard from least recently give way.
    for (int p = 0; p < ReceivedMemory::MaxPeers; ++p)
        memory.remember(server, QString::number(1000 + p), { 1 });
    // Together with "42" the loop has added one pair more than the limit allows. Exactly one has
    // to go, and "42" was heard from before all the others, so peer 1000 is still there.
    QCOMPARE(memory.peerCount(), ReceivedMemory::MaxPeers);
    QCOMPARE(memory.countFor(server, QStringLiteral("42")), 0);
    QCOMPARE(memory.countFor(server, QStringLiteral("1000")), 1);
}

// The offsets follow the header: four bytes of length and sixteen of magic fill bytes 0 to 19, the
// version is byte 20 and the pair count bytes 21 to 24. Byte 24 is the highest of the
// little-endian count, so changing it turns 2 pairs into more than two thousand million.
void TestConversation::receivedMemoryFile_data()
{
    QTest::addColumn<int>("damage"); // -1: none; else the byte to change
    QTest::addColumn<bool>("truncate");
    QTest::newRow("sound") << -1 << false;
    QTest::newRow("wrong magic") << 6 << false;
    QTest::newRow("unknown version") << 20 << false;
    QTest::newRow("huge pair count") << 24 << false;
    QTest::newRow("cut short") << -1 << true;
}

void TestConversation::receivedMemoryFile()
{
    QFETCH(int, damage);
    QFETCH(bool, truncate);
    ReceivedMemory memory;
    memory.remember(QStringLiteral("record.example:80"), QStringLiteral("42"), { 17, 18, 19 });
    memory.remember(QStringLiteral("127.0.0.1:8080"), QStringLiteral("42"), { 5 });
    QByteArray bytes = memory.toBytes();
    if (damage >= 0)
        bytes[damage] = char(bytes.at(damage) ^ 0x7F);
    if (truncate)
        bytes.chop(5);
    ReceivedMemory read;
    const bool sound = damage < 0 && !truncate;
    // Reading is all or nothing: after any damage the memory stays empty, even if some of the
    // pairs before it could have been read.
    QCOMPARE(read.fromBytes(bytes), sound);
    QCOMPARE(
        read.countFor(QStringLiteral("record.example:80"), QStringLiteral("42")), sound ? 3 : 0);
    if (sound) {
        // Written out again, the memory gives the same bytes, so nothing was lost or reordered in
        // reading.
        QCOMPARE(read.toBytes(), memory.toBytes());
        QVERIFY(read.contains(QStringLiteral("127.0.0.1:8080"), QStringLiteral("42"), 5));
    }
}

// Qt hands each request to whichever of its connections is free, so with polls in flight the
// chunks of one message could take several connections, and so reach several server
// processes behind one port. They keep to one.
void TestConversation::uploadChunksKeepToOneConnection()
{
    // The lists are delayed by 40 ms while a new one starts every 2 ms, so about twenty are open
    // at a time. That is more than the connections Qt opens to one host, which keeps them busy
    // during the upload.
    script->handler = [this](const RecordScript::Call& call) {
        if (call.path == ListPath) {
            Response slow = script->sealed(bytes({ 1, 0 }) + QByteArray("<IDList t=v></IDList>"));
            slow.delayMs = 40;
            return slow;
        }
        return script->sealed(bytes({ 1, 2 }) + QByteArray(16, 'h'));
    };
    logIn();
    QTimer polls;
    connect(
        &polls, &QTimer::timeout, conversation.get(), [this] { conversation->getMessageList(); });
    polls.start(2);
    QTest::qWait(30); // polls in flight on every connection
    QSignalSpy sent(conversation.get(), &Conversation::sendMessageFinished);
    int queryID = 0;
    // Six full chunks give five places where the upload could change to another connection.
    QVERIFY(conversation->sendMessage(QStringLiteral("42"), printableText(6 * Chunk), queryID));
    QTRY_COMPARE_WITH_TIMEOUT(sent.count(), 1, 20000);
    polls.stop();
    QCOMPARE(sent.at(0).at(1).toBool(), true);

    const QList<ScriptedHttpServer::Request> chunks = script->http.requestsTo(ActionPath);
    QCOMPARE(chunks.size(), 6);
    QSet<int> pollConnections;
    for (const ScriptedHttpServer::Request& poll : script->http.requestsTo(ListPath))
        pollConnections.insert(poll.connection);
    // Guards the test itself: if the polls had shared one connection, the checks below would prove
    // nothing about the choice between several.
    QVERIFY2(pollConnections.size() > 1, "the polls did not keep several connections busy");
    QSet<int> chunkConnections;
    for (const ScriptedHttpServer::Request& chunk : chunks)
        chunkConnections.insert(chunk.connection);
    QCOMPARE(chunkConnections.size(), 1);
    // Nothing else takes it between two chunks.
    QVERIFY(!pollConnections.contains(chunks.first().connection));
}

void TestConversation::messageListAndRepair()
{
    // Answers by path, so one handler serves both halves of the test: the list names two senders,
    // and the repair gets a plain success.
    script->handler = [this](const RecordScript::Call& call) {
        if (call.path == ListPath)
            return script->sealed(
                bytes({ 1, 0 }) + QByteArray("<IDList t=v><ID>42</ID><ID>10000</ID></IDList>"));
        return script->sealed(bytes({ 1, 0 }));
    };
    logIn();
    QList<QString> sources;
    int listID = 0;
    connect(conversation.get(), &Conversation::getMessageListFinished, this,
        [&](int queryID, QList<Conversation::MessageListEntry>& list) {
            listID = queryID;
            for (const Conversation::MessageListEntry& entry : list)
                sources.append(entry.sourceID);
        });
    QVERIFY(conversation->getMessageList());
    QTRY_COMPARE(sources, QList<QString>({ QStringLiteral("42"), QStringLiteral("10000") }));
    // A positive number shows that the list came from a request of its own, not from a shortcut.
    QVERIFY(listID > 0);

    QSignalSpy repaired(conversation.get(), &Conversation::fixBrokenConnectionFinished);
    int requestID = 0;
    QVERIFY(conversation->fixBrokenConnection(QStringLiteral("42"), requestID));
    QTRY_COMPARE(repaired.count(), 1);
    QCOMPARE(repaired.at(0).at(0).toInt(), requestID);
    QCOMPARE(repaired.at(0).at(1).toBool(), true);
    const QByteArray repair = script->callsTo(ActionPath).at(0).payload;
    // Sixteen bytes of header and 32 of data. The length field in bytes 10 to 13 says 32, and the
    // data starts with the six fixed bytes compared here. What fills the remaining 26 is left
    // open.
    QCOMPARE(repair.size(), 48);
    QCOMPARE(repair.left(22),
        bytes({ 0, 2, '4', '2', 0, 0, 0, 0, 0, 0, 32, 0, 0, 0, 1, 0, 0x7F, 0xFF, 0x7F, 0xFF, 0x0A,
            0x04 }));
}

namespace {

const QByteArray ListOf42 = QByteArrayLiteral("<IDList t=v><ID>42</ID></IDList>");

// Takes the response by value and returns the changed copy, so it can be wrapped around a sealed
// reply in a single expression.
Response withHeaders(Response response, const ScriptedHttpServer::HeaderList& headers)
{
    response.headers += headers;
    return response;
}

// The header with which a server grants the hold. Its 25 seconds are also what pollMessageList()
// asks for when no wait is given.
const ScriptedHttpServer::HeaderList Granted { { "Preference-Applied", "wait=25" } };

} // namespace

// The held poll is the message list with one header more; the reply's Preference-Applied, and
// nothing else, says whether the server holds.
void TestConversation::heldPollAsksAndReadsTheGrant_data()
{
    // appliedWait is the number of seconds the server says it holds, and -1 where nothing was
    // granted.
    QTest::addColumn<ScriptedHttpServer::HeaderList>("replyHeaders");
    QTest::addColumn<bool>("granted");
    QTest::addColumn<int>("appliedWait");

    QTest::newRow("granting") << Granted << true << 25;
    // The server's figure counts, not the one asked for: the client asks for 25 and reports 10.
    // Header name and value are read without regard to case.
    QTest::newRow("granting, shorter wait, other case")
        << ScriptedHttpServer::HeaderList { { "preference-applied", "WAIT=10" } } << true << 10;
    QTest::newRow("another preference applied")
        << ScriptedHttpServer::HeaderList { { "Preference-Applied", "return=minimal" } } << false
        << -1;
    QTest::newRow("never grants") << ScriptedHttpServer::HeaderList {} << false << -1;
    // An ETag in the reply must neither count as a grant nor make the client send a conditional
    // request later; the test checks for If-None-Match.
    QTest::newRow("ignores, tags its replies")
        << ScriptedHttpServer::HeaderList { { "ETag", "\"7\"" }, { "Vary", "Prefer" } } << false
        << -1;
}

void TestConversation::heldPollAsksAndReadsTheGrant()
{
    QFETCH(ScriptedHttpServer::HeaderList, replyHeaders);
    QFETCH(bool, granted);
    QFETCH(int, appliedWait);

    script->handler = [&](const RecordScript::Call& call) {
        if (call.path == ListPath)
            return withHeaders(script->sealed(bytes({ 1, 0 }) + ListOf42), replyHeaders);
        return script->sealed(bytes({ 1, 0 }));
    };
    // Without a session there is no job, and the null pointer is the caller's sign that no signal
    // will follow.
    QVERIFY(!conversation->pollMessageList()); // not logged in: nothing sent
    logIn();

    // What each signal saw of the grant, in order.
    QStringList order;
    connect(conversation.get(), &Conversation::holdingGrantedChanged, this,
        [&](bool now) { order.append(QStringLiteral("granted:%1").arg(now)); });
    connect(conversation.get(), &Conversation::getMessageListFinished, this,
        [&](int queryID, QList<Conversation::MessageListEntry>& list) {
            order.append(QStringLiteral("list %1 %2 %3")
                             .arg(queryID)
                             .arg(list.value(0).sourceID)
                             .arg(conversation->holdingGranted()));
        });

    // A plain message list asks for nothing.
    QVERIFY(conversation->getMessageList());
    QTRY_COMPARE(order.size(), 1);
    QVERIFY(!script->http.requestsTo(ListPath).at(0).hasHeader("Prefer"));
    QVERIFY(!conversation->holdingGranted()); // only a held poll's reply says
    order.clear();

    // The job deletes itself after its signal. The QPointer then turns null, and the request ID is
    // copied now because it cannot be read later.
    QPointer<HeldPollJob> job = conversation->pollMessageList();
    QVERIFY(job);
    const int requestID = job->requestID();
    // The job is gone once its signal has been delivered: read it inside.
    HeldPollJob::Outcome outcome = HeldPollJob::Outcome::Pending;
    bool jobGranted = false;
    int jobWait = 0;
    connect(job.data(), &HeldPollJob::finished, this, [&](HeldPollJob* done) {
        order.append(QStringLiteral("job"));
        outcome = done->outcome();
        jobGranted = done->holdingGranted();
        jobWait = done->appliedWait();
    });
    QTRY_COMPARE(outcome, HeldPollJob::Outcome::Answered);

    // Index 1, as index 0 is the plain list asked for further up.
    const ScriptedHttpServer::Request sent = script->http.requestsTo(ListPath).at(1);
    QCOMPARE(sent.header("Prefer"), QByteArray("wait=25"));
    QCOMPARE(sent.header("Parlox-Delivery"), QByteArray("1"));
    QVERIFY(!sent.hasHeader("If-None-Match"));
    const QList<RecordScript::Call> lists = script->callsTo(ListPath);
    QCOMPARE(lists.at(1).payload.size(), 2); // the message list's own body
    QCOMPARE(lists.at(1).payload.at(0), char(0x01));

    QCOMPARE(jobGranted, granted);
    QCOMPARE(jobWait, appliedWait);
    QCOMPARE(conversation->holdingGranted(), granted);
    QStringList expected;
    // Without a grant there is no change to announce, since the state was already false. The row
    // then expects two entries instead of three.
    if (granted)
        expected << QStringLiteral("granted:1");
    expected << QStringLiteral("list %1 42 %2").arg(requestID).arg(granted)
             << QStringLiteral("job");
    QCOMPARE(order, expected);
    QTRY_VERIFY(job.isNull()); // gone once delivered
}

void TestConversation::failedHeldPollEndsItsJob()
{
    script->handler = [this](const RecordScript::Call& call) {
        if (call.path == ListPath)
            return Response::closeConnection();
        return script->sealed(bytes({ 1, 0 }));
    };
    logIn();
    QSignalSpy errors(conversation.get(), &Conversation::queryError);
    int lists = 0;
    connect(conversation.get(), &Conversation::getMessageListFinished, this, [&] { ++lists; });
    // A wait given by the caller replaces the default, so the request has to carry wait=5.
    QPointer<HeldPollJob> job = conversation->pollMessageList(5);
    QVERIFY(job);
    QCOMPARE(job->waitSeconds(), 5);
    const int requestID = job->requestID();
    HeldPollJob::Outcome outcome = HeldPollJob::Outcome::Pending;
    int errorCode = 0;
    int errorsBefore = -1;
    connect(job.data(), &HeldPollJob::finished, this, [&](HeldPollJob* done) {
        outcome = done->outcome();
        errorCode = done->errorCode();
        // Noted inside the slot to fix the order: queryError has already been sent when the job
        // reports that it failed.
        errorsBefore = errors.count();
        QVERIFY(!done->holdingGranted());
    });
    QTRY_COMPARE(outcome, HeldPollJob::Outcome::Failed);
    QCOMPARE(script->http.requestsTo(ListPath).value(0).header("Prefer"), QByteArray("wait=5"));
    QCOMPARE(errorsBefore, 1); // the service's own contract first
    QCOMPARE(errors.at(0).at(0).toInt(), requestID);
    QCOMPARE(lists, 0);
    QCOMPARE(errorCode, int(Conversation::QueryError::NetworkError));
}

// Against a server that holds: one poll out at a time, the next one leaving as soon as the last
// reply has been handled, the ordinary list signal for each reply, and nothing more after stop().
void TestConversation::loopOnAGrantingServer()
{
    // A held request stays open on the server until answerHeld() releases it, so the test decides
    // when each poll ends. waitForHeld(1) waits for the next poll to arrive.
    script->handler = [](const RecordScript::Call& call) {
        return call.path == ListPath ? Response::held() : Response::withStatus(404);
    };
    logIn();
    QList<QString> reported;
    QElapsedTimer sinceAnswer;
    qint64 handledAfter = -1;
    connect(conversation.get(), &Conversation::getMessageListFinished, this,
        [&](int, QList<Conversation::MessageListEntry>& list) {
            for (const auto& entry : list)
                reported.append(entry.sourceID);
            handledAfter = sinceAnswer.elapsed();
        });

    // The loop is handed a function that starts a poll and knows nothing else of the conversation.
    // That is why the list signal still comes from the conversation itself, whether the loop is
    // running or not.
    HeldPollLoop loop([this] { return conversation->pollMessageList(); });
    QSignalSpy grantChanges(&loop, &HeldPollLoop::holdingGrantedChanged);
    loop.start();
    QVERIFY(loop.isPolling());
    QVERIFY(script->http.waitForHeld(1));
    QCOMPARE(script->http.heldRequests().at(0).header("Prefer"), QByteArray("wait=25"));
    QTest::qWait(100);
    QCOMPARE(script->http.requestsTo(ListPath).size(), 1); // held: nothing else goes out

    for (int round = 1; round <= 3; ++round) {
        // Held for a while, as a server holds: answers that come at once are spaced.
        QTest::qWait(HeldPollLoop::QuickAnswerMs + 50);
        sinceAnswer.start();
        QVERIFY(script->http.answerHeld(
            withHeaders(script->sealed(bytes({ 1, 0 }) + ListOf42), Granted)));
        QVERIFY(script->http.waitForHeld(1));
        QCOMPARE(reported.size(), round);
        // One request more than there were answers: the next poll is already with the server when
        // the round ends.
        QCOMPARE(script->http.requestsTo(ListPath).size(), round + 1);
        // The next poll left at once: the scripted server saw it well before any timer of the
        // loop could have sent it.
        QVERIFY2(sinceAnswer.elapsed() < HeldPollLoop::FirstSpacingMs,
            qPrintable(QString::number(sinceAnswer.elapsed())));
        QVERIFY(handledAfter >= 0);
    }
    QVERIFY(loop.holdingGranted());
    QVERIFY(conversation->holdingGranted());
    // Three replies granted the hold, but only the first changed anything, so the signal came
    // once.
    QCOMPARE(grantChanges.count(), 1);

    // Stopped while a poll is held: its reply is still the service's, and no poll follows it.
    loop.stop();
    QVERIFY(!loop.isRunning());
    QVERIFY(
        script->http.answerHeld(withHeaders(script->sealed(bytes({ 1, 0 }) + ListOf42), Granted)));
    QTRY_COMPARE(reported.size(), 4);
    QTest::qWait(300);
    QCOMPARE(script->http.requestsTo(ListPath).size(), 4);
    QVERIFY(!loop.isPolling());

    // Started again, and destroyed while its poll is held: the reply finds no loop, and the
    // service carries on.
    {
        // The inner block destroys this loop while its poll is with the server. The fifth reply
        // must then reach the conversation without touching the loop that is gone.
        HeldPollLoop second([this] { return conversation->pollMessageList(); });
        second.start();
        QVERIFY(script->http.waitForHeld(1));
    }
    QVERIFY(
        script->http.answerHeld(withHeaders(script->sealed(bytes({ 1, 0 }) + ListOf42), Granted)));
    QTRY_COMPARE(reported.size(), 5);
    QTest::qWait(200);
    QCOMPARE(script->http.requestsTo(ListPath).size(), 5);
}

// Against a server that answers at once and says nothing of holding, the loop asks once, reports
// that the hold was not granted and sends nothing more: the caller's schedule applies.
void TestConversation::loopOnAServerThatDoesNotGrant_data()
{
    QTest::addColumn<ScriptedHttpServer::HeaderList>("replyHeaders");
    QTest::newRow("never grants") << ScriptedHttpServer::HeaderList {};
    QTest::newRow("ignores, other headers")
        << ScriptedHttpServer::HeaderList { { "Preference-Applied", "respond-async" },
               { "ETag", "\"1\"" } };
}

void TestConversation::loopOnAServerThatDoesNotGrant()
{
    QFETCH(ScriptedHttpServer::HeaderList, replyHeaders);
    script->handler = [&](const RecordScript::Call& call) {
        if (call.path == ListPath)
            return withHeaders(script->sealed(bytes({ 1, 0 }) + ListOf42), replyHeaders);
        return script->sealed(bytes({ 1, 0 }));
    };
    logIn();
    int lists = 0;
    connect(conversation.get(), &Conversation::getMessageListFinished, this, [&] { ++lists; });
    HeldPollLoop loop([this] { return conversation->pollMessageList(); });
    QSignalSpy grantChanges(&loop, &HeldPollLoop::holdingGrantedChanged);
    // The loop ends itself after this one reply. Going on against a server that answers at once
    // would turn held polling into a stream of requests.
    loop.start();
    QTRY_COMPARE(lists, 1);
    QCOMPARE(script->http.requestsTo(ListPath).at(0).header("Prefer"), QByteArray("wait=25"));
    QTest::qWait(500);
    QCOMPARE(script->http.requestsTo(ListPath).size(), 1);
    QVERIFY(!loop.isRunning());
    QVERIFY(!loop.holdingGranted());
    QCOMPARE(grantChanges.count(), 0); // it never was granted
    QVERIFY(!conversation->holdingGranted());

    // The caller's schedule: plain message lists, as before.
    QVERIFY(conversation->getMessageList());
    QTRY_COMPARE(lists, 2);
    QVERIFY(!script->http.requestsTo(ListPath).at(1).hasHeader("Prefer"));

    // Asked again later (a new log-in, say): one more held poll, then quiet again.
    loop.start();
    QTRY_COMPARE(lists, 3);
    QTest::qWait(300);
    QCOMPARE(script->http.requestsTo(ListPath).size(), 3);
}

// The script refuses each poll with 503 and notes when it arrived; the gaps between the arrivals
// are the delays the loop chose.
void TestConversation::loopBacksOffOnNetworkErrors()
{
    bool failing = true;
    QList<qint64> arrivals;
    QElapsedTimer clock;
    clock.start();
    script->handler = [&](const RecordScript::Call& call) {
        if (call.path != ListPath)
            return script->sealed(bytes({ 1, 0 }));
        arrivals.append(clock.elapsed());
        if (failing)
            return Response::withStatus(503);
        return withHeaders(script->sealed(bytes({ 1, 0 }) + ListOf42), Granted);
    };
    logIn();
    QSignalSpy errors(conversation.get(), &Conversation::queryError);
    HeldPollLoop loop([this] { return conversation->pollMessageList(); });
    // The first delay and the upper limit, in milliseconds, kept short so that five polls fit into
    // about a second.
    loop.setRetryDelays(100, 400);
    QSignalSpy failures(&loop, &HeldPollLoop::pollFailed);
    loop.start();
    QTRY_VERIFY_WITH_TIMEOUT(arrivals.size() >= 5, 5000);
    // Switched after the fifth poll was refused, so the sixth, some 400 ms later, is the first to
    // succeed.
    failing = false;
    // 100, 200, 400, then 400 again: doubling, up to the limit.
    const QList<int> delays { 100, 200, 400, 400 };
    for (int i = 0; i < delays.size(); ++i) {
        const qint64 gap = arrivals.at(i + 1) - arrivals.at(i);
        // Coarse timers may fire up to 5% early.
        QVERIFY2(gap >= delays.at(i) * 94 / 100 && gap < delays.at(i) + 300,
            qPrintable(QStringLiteral("gap %1: %2 ms").arg(i).arg(gap)));
    }
    // At least four, not five: the refusal of the fifth poll may not have been handled yet.
    QVERIFY(failures.count() >= 4);
    QCOMPARE(failures.at(0).at(0).toInt(), int(Conversation::QueryError::NetworkError));
    QVERIFY(errors.count() >= 4); // each failure also reached the service's callers
    QVERIFY(loop.isRunning());

    // Once answered the delay starts again from the first step.
    QTRY_VERIFY_WITH_TIMEOUT(loop.holdingGranted(), 2000);
    QCOMPARE(loop.retryDelayMs(), 100);
    loop.stop();
}

void TestConversation::foreignRequestIsIgnored()
{
    logIn();
    // Queued as the raw reply to the next request. The eight-byte tag is taken off by the
    // transport, so the owner finds "foreign reply".
    script->http.enqueue(Response::ok(QByteArray("ParLoxSRforeign reply")));
    // A second manager on the same connection. Replies to its requests must pass the conversation
    // by, which has to recognise its own request IDs.
    RequestManager other(connection.get());
    QSignalSpy errors(conversation.get(), &Conversation::queryError);
    QSignalSpy sent(conversation.get(), &Conversation::sendMessageFinished);
    QSignalSpy otherFinished(&other, &RequestManager::requestFinished);
    QByteArray unused;
    int requestID = 0;
    QCOMPARE(
        other.sendRawData("ping", unused, 2, QStringLiteral("/Elsewhere"), false, requestID), 0);
    QTRY_COMPARE(otherFinished.count(), 1);
    QCOMPARE(errors.count(), 0);
    QCOMPARE(sent.count(), 0);
    QByteArray reply;
    QCOMPARE(other.getReply(requestID, reply), 0); // still there for its owner
    QCOMPARE(reply, QByteArray("foreign reply"));
}

void TestConversation::peerIDsThatDoNotFitAreRefused()
{
    logIn();
    int queryID = 0;
    // None of them fits the eight-byte ID field of a request: an empty ID, nine digits, and a
    // character outside Latin-1. Refusing them in the call keeps a shortened ID from naming
    // another peer.
    for (const QString& peer : { QString(), QStringLiteral("123456789"), QString(QChar(0x4E2D)) }) {
        QVERIFY(!conversation->sendMessage(peer, "x", queryID));
        QVERIFY(!conversation->receiveMessage(peer, queryID));
        QVERIFY(!conversation->fixBrokenConnection(peer, queryID));
    }
    QTest::qWait(20);
    QCOMPARE(script->callsTo(ActionPath).size(), 0);
}

// Runs on a QCoreApplication: the tests need an event loop for the network and the timers, but no
// display.
QTEST_GUILESS_MAIN(TestConversation)
#include "tst_conversation.moc"
