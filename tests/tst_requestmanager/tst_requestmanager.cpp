/*
 * Drives a RequestManager through real HTTP exchanges with a scripted local server and checks both
 * the bytes that go out and the result codes that come back. Most tests build a Rig, give the
 * server one canned reply, send a payload, wait for requestFinished, and then collect the reply by
 * its ID. The session has to be set before sending, because it supplies the ID in the envelope and
 * the key for sealing. TestSeal opens the recorded requests and makes the replies, so the wire
 * format is checked from outside the code under test. Table rows pair a reply form with the code
 * expected for it.
 */
#include "crypto/encryptor.h"
#include "crypto/sealing.h"
#include "net/requestmanager.h"
#include "net/serverconnection.h"
#include "net/wire.h"
#include "scriptedhttpserver.h"
#include "testseal.h"

#include <QPointer>
#include <QSet>
#include <QSignalSpy>
#include <QTest>

using Response = ScriptedHttpServer::Response;

namespace {

const QString ActionPath = QStringLiteral("/Account/acc/action.php");
// Exactly 16 bytes, since the tests read the ID from bytes 8 to 23 of a request body and expect
// the sealed part to start at byte 24.
const QByteArray SessionID("0123456789abcdef");
const QByteArray SessionKey("fedcba9876543210");

// Gives a whole reply body, magic included, so it can be handed to Response::ok as it is. Pass a
// key only to make a reply that the session key must fail to open.
QByteArray sealed(const QByteArray& payload, const QByteArray& key = SessionKey)
{
    return TestSeal::replyBody(key, payload);
}

// How the scripted server answers in a row of a table.
enum class ReplyForm {
    Sealed, // the payload under the session key
    OtherKey, // the payload under another key
    BadChecksum, // the payload under the session key with the checksum of other bytes
    Body, // the payload column is the whole HTTP body
    HttpError, // status 500 with a well-formed sealed body
};

Response replyFor(ReplyForm form, const QByteArray& payload)
{
    switch (form) {
    case ReplyForm::Sealed:
        return Response::ok(sealed(payload));
    case ReplyForm::OtherKey:
        return Response::ok(sealed(payload, "another key"));
    case ReplyForm::BadChecksum: {
        // The key is right, so decryption works and only the comparison of checksums can reject
        // this reply. The magic is added by hand because sealWithChecksum is used here for the
        // part after it.
        return Response::ok(QByteArrayLiteral("ParLoxSR")
            + TestSeal::sealWithChecksum(SessionKey, TestSeal::crc32("other"), payload));
    }
    case ReplyForm::Body:
        return Response::ok(payload);
    case ReplyForm::HttpError:
        return Response::withStatus(500, sealed(payload));
    }
    // Reached only by a value outside the enumerators; each listed form returns from the switch.
    return {};
}

// The order of the members matters: the manager takes the address of the connection and the spy
// listens to the manager, so each must be built after what it refers to. Destruction runs the
// other way round, which keeps those references valid to the end.
struct Rig {
    ScriptedHttpServer server;
    ServerConnection connection;
    RequestManager manager { &connection };
    QSignalSpy finished { &manager, &RequestManager::requestFinished };

    Rig()
    {
        server.serveRootQueries();
        // The port is the one the scripted server reports, so the lookup of the root server stays
        // on the local machine.
        connection.setRootServer(QStringLiteral("127.0.0.1"), server.port());
        manager.setSession(SessionID, SessionKey);
    }

    // Sends asynchronously, waits for the completion and collects; the result code.
    int roundTrip(const QByteArray& payload, QByteArray& data, bool raw = false)
    {
        finished.clear(); // IDs are reused once collected
        QByteArray unused;
        int id = 0;
        // Both calls pass false for the synchronous flag, so the reply comes later through
        // getReply and the buffer given here is not looked at.
        const int sent = raw ? manager.sendRawData(payload, unused, 1, ActionPath, false, id)
                             : manager.sendData(payload, unused, 1, ActionPath, false, id);
        // A failed send comes back negated, which keeps it apart from the codes of getReply: 1
        // from sending becomes -1, while 1 from collecting stays 1.
        if (sent != 0)
            return -sent;
        // The wait runs the event loop, which the sockets of both client and server need. After
        // ten seconds it gives up with -1000, a value no table expects.
        if (!QTest::qWaitFor([&]() { return finishedFor(id); }, 10000))
            return -1000;
        return manager.getReply(id, data);
    }

    // Looks through every signal recorded since the last clear, because other requests may finish
    // before the one asked about.
    bool finishedFor(int id) const
    {
        for (const QList<QVariant>& args : finished) {
            if (args.at(0).toInt() == id)
                return true;
        }
        return false;
    }
};

} // namespace

// Lets QTest keep the enum in a table column and fetch it again through QVariant. The macro has to
// stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(ReplyForm)

class TestRequestManager : public QObject {
    Q_OBJECT
private slots:
    void envelope_data();
    void envelope();
    void envelopeWithoutSession();
    void sealedPieces_data();
    void sealedPieces();
    void requestsInFlightKeepTheirBodies();
    void sealedUnderAnotherSession();
    void preparedEnvelope_data();
    void preparedEnvelope();
    void headersBothWays();
    void statusMapping_data();
    void statusMapping();
    void collect_data();
    void collect();
    void synchronous_data();
    void synchronous();
    void rawExchange_data();
    void rawExchange();
    void foreignRequestIgnored();
    void collectTwice();
    void sessionReplacedWhilePending();
    void nothingSent();
    void ownedTransport();
};

void TestRequestManager::envelope_data()
{
    // The envelope is 16 bytes of session ID, 16 of IV and the ciphertext of a 4-byte checksum
    // plus the payload, padded to whole 16-byte blocks. For 12 payload bytes that is 4 + 12 = 16,
    // padding adds a full block, and the size is 16 + 16 + 32 = 64.
    QTest::addColumn<int>("payloadSize");
    QTest::addColumn<int>("envelopeSize");
    QTest::newRow("empty") << 0 << 48;
    QTest::newRow("10 bytes: checksum and payload fill one block") << 10 << 48;
    QTest::newRow("11 bytes") << 11 << 48;
    QTest::newRow("12 bytes: a whole block, padding adds one") << 12 << 64;
    QTest::newRow("28 bytes") << 28 << 80;
}

// The request body is the client magic, the session ID in clear, a fresh IV and the
// ciphertext of CRC-32 || payload under the session key.
void TestRequestManager::envelope()
{
    QFETCH(int, payloadSize);
    QFETCH(int, envelopeSize);
    Rig rig;
    // Status byte 1 means success, so roundTrip returns 0 and the test can turn to what was sent.
    rig.server.setDefaultResponse(Response::ok(sealed("\x01")));
    QByteArray payload;
    for (int i = 0; i < payloadSize; ++i)
        payload.append(char(0xA0 + i));

    QByteArray data;
    QCOMPARE(rig.roundTrip(payload, data), 0);
    // The same payload goes out twice so that the two IVs can be compared below.
    QCOMPARE(rig.roundTrip(payload, data), 0);
    const QList<ScriptedHttpServer::Request> sent = rig.server.requestsTo(ActionPath.toLatin1());
    QCOMPARE(sent.size(), 2);
    for (const ScriptedHttpServer::Request& r : sent) {
        // The 8 bytes of magic come on top of the envelope size in the table.
        QCOMPARE(r.body.size(), 8 + envelopeSize);
        QCOMPARE(r.body.left(8), QByteArray("ParLoxCQ"));
        QCOMPARE(r.body.mid(8, 16), SessionID);
        QByteArray opened;
        // Byte 24 is where the magic and the session ID end, so open gets the IV followed by the
        // ciphertext.
        QVERIFY(TestSeal::open(SessionKey, r.body.mid(24), &opened));
        QCOMPARE(opened, payload);
    }
    // A fresh IV every time.
    QVERIFY(sent.at(0).body.mid(24, 16) != sent.at(1).body.mid(24, 16));
    // buildEnvelope leaves the magic out, hence the table's size without the extra 8.
    QCOMPARE(NetWire::buildEnvelope(SessionID, SessionKey, payload).size(), envelopeSize);
}

// Before a session exists the envelope carries no ID and is sealed under the SHA-256 of empty
// key material.
void TestRequestManager::envelopeWithoutSession()
{
    const QByteArray envelope = NetWire::buildEnvelope({}, {}, "0123456789");
    // Without an ID only the IV and the ciphertext remain: 4 + 10 = 14 bytes pad to 16, and 16
    // more for the IV make 32.
    QCOMPARE(envelope.size(), 32);
    QByteArray opened;
    QVERIFY(TestSeal::open(QByteArray(), envelope, &opened));
    QCOMPARE(opened, QByteArray("0123456789"));
}

void TestRequestManager::sealedPieces_data()
{
    // The keys cover each way of deriving the cipher key: hashed when shorter than 32 bytes, used
    // directly at 32, cut beyond that. The sizes cover empty pieces and splits that fall inside a
    // cipher block.
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<int>("headSize");
    QTest::addColumn<int>("tailSize");
    const QByteArray key32("0123456789abcdef0123456789abcdef");
    QTest::newRow("no key material: hashed") << QByteArray() << 10 << 0;
    QTest::newRow("16-byte key: hashed") << SessionKey << 32 << 51184;
    QTest::newRow("32-byte key: used as it is") << key32 << 32 << 51184;
    QTest::newRow("longer key: its first 32 bytes") << key32 + "tail" << 5 << 7;
    QTest::newRow("empty pieces") << SessionKey << 0 << 0;
    // The checksum and the head make only 4 + 3 = 7 bytes, so the first cipher block must be
    // completed with 9 bytes of the tail.
    QTest::newRow("pieces not on block bounds") << SessionKey << 3 << 29;
    QTest::newRow("only a tail") << SessionKey << 0 << 100;
}

// Sealing pieces read in place gives what sealing their concatenation gives: the same
// checksum, the same key derivation, the same padding.
void TestRequestManager::sealedPieces()
{
    QFETCH(QByteArray, key);
    QFETCH(int, headSize);
    QFETCH(int, tailSize);
    // The bytes start out undefined; the loop sets every one of them before they are read.
    QByteArray payload(headSize + tailSize, Qt::Uninitialized);
    // Stepping by 7 runs through all 256 byte values before repeating, so a piece that is swapped,
    // shifted or cut shows up in the comparison.
    for (int i = 0; i < payload.size(); ++i)
        payload[i] = char(i * 7 + 3);
    // The pieces only point into payload, which must therefore stay alive and unmodified until
    // sealing is done.
    const Sealing::Piece pieces[] = { { payload.constData(), headSize },
        { payload.constData() + headSize, tailSize } };
    const int size = Sealing::sealedSize(payload.size());
    // The caller allocates the output, so this size has to be exact. With a head of 3 and a tail
    // of 29, 36 bytes including the checksum pad to 48, and the IV brings them to 64.
    QCOMPARE(size, TestSeal::seal(key, payload).size());
    QByteArray out(size, '\0');
    QVERIFY(Sealing::sealPiecesInto(out.data(), key, pieces, 2));
    QByteArray plain;
    // Opened by the test helper first and by Sealing afterwards, so a mistake made alike in
    // sealing and opening cannot cancel itself out.
    QVERIFY(TestSeal::open(key, out, &plain));
    QCOMPARE(plain, payload);
    QByteArray opened;
    QVERIFY(Sealing::open(out, key, opened));
    QCOMPARE(opened, payload);
    // Decrypted where it lies: a copy sharing the bytes keeps the sealed form.
    QByteArray inPlace = out;
    // The copy and out share one buffer until one of them is written to, so decrypting in place
    // has to detach first. Otherwise out would lose its sealed form and the open that follows
    // would fail.
    QVERIFY(Sealing::openInPlace(inPlace, key));
    QCOMPARE(inPlace, payload);
    QCOMPARE(out.size(), size);
    QVERIFY(Sealing::open(out, key, opened));
    QByteArray otherKey = out;
    // A wrong key must be reported through the return value, since the caller has no other sign
    // that the bytes are unusable.
    QVERIFY(!Sealing::openInPlace(otherKey, QByteArray(16, 'z')));
}

// Request bodies are built in reused buffers: requests still in flight must go out with
// their own bytes, whether sent whole or as a header and a tail read in place.
void TestRequestManager::requestsInFlightKeepTheirBodies()
{
    Rig rig;
    rig.server.setDefaultResponse(Response::ok(sealed("\x01")));
    QList<QByteArray> payloads;
    QList<int> ids;
    // Long enough for the largest part used below, 1000 * 5 = 5000 bytes.
    const QByteArray tail(6000, 't');
    for (int i = 0; i < 6; ++i) {
        const QByteArray head = QByteArray(20, char('a' + i));
        QByteArray unused;
        int id = 0;
        // Even rounds send 20 bytes whole; odd rounds send 1020, 3020 and 5020 bytes in two parts.
        // Mixing sizes and ways of sending would expose a buffer that is reused while its request
        // is still going out.
        if (i % 2 == 0) {
            payloads.append(head);
            QCOMPARE(rig.manager.sendData(head, unused, 1, ActionPath, false, id), 0);
        } else {
            payloads.append(head + tail.left(1000 * i));
            QCOMPARE(
                rig.manager.sendDataParts(head, tail.constData(), 1000 * i, 1, ActionPath, id), 0);
        }
        ids.append(id);
    }
    // Nothing is collected until all six have finished, so no ID is given out again and the six
    // stay distinct.
    QVERIFY(QTest::qWaitFor([&]() { return rig.finished.size() == ids.size(); }, 10000));
    for (const int id : qAsConst(ids)) {
        QByteArray data;
        QCOMPARE(rig.manager.getReply(id, data), 0);
        QCOMPARE(data, QByteArray("\x01"));
    }
    QList<QByteArray> received;
    for (const ScriptedHttpServer::Request& r : rig.server.requestsTo(ActionPath.toLatin1())) {
        QCOMPARE(r.body.mid(8, 16), SessionID);
        QByteArray payload;
        QVERIFY(TestSeal::open(SessionKey, r.body.mid(24), &payload));
        received.append(payload);
    }
    // Both lists are sorted because the order in which the server receives parallel requests is
    // not part of what is checked.
    std::sort(received.begin(), received.end());
    std::sort(payloads.begin(), payloads.end());
    QCOMPARE(received, payloads);
}

// A request sealed under a session given for it alone: the channel's own session stays in
// force for everything else.
void TestRequestManager::sealedUnderAnotherSession()
{
    Rig rig;
    rig.server.setDefaultResponse(Response::ok(sealed("\x01")));
    // Also 16 bytes, so the offsets used for the normal session hold for this envelope too.
    const QByteArray otherID("OTHER-SESSION-ID");
    const QByteArray otherKey("other-key-16byte");
    int id = 0;
    // This request is left uncollected. Its ID therefore stays taken, and the round trip that
    // follows waits for an ID of its own.
    QCOMPARE(rig.manager.sendDataAs(otherID, otherKey, "first", 1, ActionPath, id), 0);
    QByteArray data;
    QCOMPARE(rig.roundTrip("second", data), 0);
    const QList<ScriptedHttpServer::Request> sent = rig.server.requestsTo(ActionPath.toLatin1());
    QCOMPARE(sent.size(), 2);
    QByteArray payload;
    QCOMPARE(sent.at(0).body.mid(8, 16), otherID);
    QVERIFY(TestSeal::open(otherKey, sent.at(0).body.mid(24), &payload));
    QCOMPARE(payload, QByteArray("first"));
    QCOMPARE(sent.at(1).body.mid(8, 16), SessionID);
    QVERIFY(TestSeal::open(SessionKey, sent.at(1).body.mid(24), &payload));
    QCOMPARE(payload, QByteArray("second"));
}

// What happens between sealing a chunk ahead and sending it.
enum class Meanwhile {
    Nothing,
    // Address and length stay the same while the content differs, so a match cannot rest on the
    // pointer and the size alone.
    TailChangedInPlace,
    // The bytes still match, but the envelope holds the old ID and is sealed under the old key.
    SessionReplaced,
    // A send of a different length comes between preparing and the send that fits the prepared
    // bytes.
    OtherBytesSentFirst,
};
Q_DECLARE_METATYPE(Meanwhile)

void TestRequestManager::preparedEnvelope_data()
{
    QTest::addColumn<Meanwhile>("meanwhile");
    QTest::newRow("nothing") << Meanwhile::Nothing;
    QTest::newRow("tail changed in place") << Meanwhile::TailChangedInPlace;
    QTest::newRow("session replaced") << Meanwhile::SessionReplaced;
    QTest::newRow("other bytes sent first") << Meanwhile::OtherBytesSentFirst;
}

// An envelope sealed ahead goes out only for the bytes and the session it was made of; every
// request still carries its own IV.
void TestRequestManager::preparedEnvelope()
{
    QFETCH(Meanwhile, meanwhile);
    Rig rig;
    rig.server.setDefaultResponse(Response::ok(sealed("\x01")));
    const QByteArray head(32, 'h');
    QByteArray tail(5000, 't');
    // Preparing sends nothing and gives no ID: the server must later count just the requests made
    // by the sends.
    rig.manager.prepareDataParts(head, tail.constData(), tail.size());
    QByteArray sessionID = SessionID, sessionKey = SessionKey;
    QList<QByteArray> expected;
    int id = 0;
    switch (meanwhile) {
    case Meanwhile::Nothing:
        break;
    case Meanwhile::TailChangedInPlace:
        // No other copy shares the buffer, so this write does not move it; the pointer handed over
        // earlier now leads to different content.
        tail[4321] = 'X';
        break;
    case Meanwhile::SessionReplaced:
        sessionID = QByteArray("NEW-SESSION-ID16");
        sessionKey = QByteArray("new-session-key!");
        rig.manager.setSession(sessionID, sessionKey);
        break;
    case Meanwhile::OtherBytesSentFirst:
        // Same head and same tail address, but only 100 bytes of the tail. The prepared envelope
        // for 5032 bytes must not go out for these 132.
        QCOMPARE(rig.manager.sendDataParts(head, tail.constData(), 100, 1, ActionPath, id), 0);
        expected.append(head + tail.left(100));
        break;
    }
    // Sending the same bytes twice shows that a prepared envelope is used once at most, as a
    // second use would repeat its IV.
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(
            rig.manager.sendDataParts(head, tail.constData(), tail.size(), 1, ActionPath, id), 0);
        expected.append(head + tail);
    }
    QVERIFY(QTest::qWaitFor([&]() { return rig.finished.size() == expected.size(); }, 10000));
    const QList<ScriptedHttpServer::Request> sent = rig.server.requestsTo(ActionPath.toLatin1());
    QCOMPARE(sent.size(), expected.size());
    // A set drops duplicates, so a repeated IV leaves it smaller than the list of requests.
    QSet<QByteArray> ivs;
    QList<QByteArray> received;
    for (const ScriptedHttpServer::Request& r : sent) {
        QCOMPARE(r.body.mid(8, 16), sessionID);
        ivs.insert(r.body.mid(24, 16));
        QByteArray payload;
        QVERIFY(TestSeal::open(sessionKey, r.body.mid(24), &payload));
        received.append(payload);
    }
    std::sort(received.begin(), received.end());
    std::sort(expected.begin(), expected.end());
    QCOMPARE(received, expected);
    QCOMPARE(ivs.size(), sent.size());
}

void TestRequestManager::statusMapping_data()
{
    // The status is the first byte of an opened payload. Only 1, 2, 3, 4 and 8 have a result of
    // their own here, and the other rows give 255. Statuses 129 and 130 are among them, so a
    // server cannot produce those local codes by sending the same number.
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("result");
    QTest::newRow("0") << 0 << 255;
    QTest::newRow("1: success") << 1 << 0;
    QTest::newRow("2: refused") << 2 << 3;
    QTest::newRow("3") << 3 << 129;
    QTest::newRow("4: version") << 4 << 4;
    QTest::newRow("5") << 5 << 255;
    QTest::newRow("6") << 6 << 255;
    QTest::newRow("7") << 7 << 255;
    QTest::newRow("8: refused") << 8 << 3;
    QTest::newRow("9") << 9 << 255;
    QTest::newRow("16") << 16 << 255;
    QTest::newRow("129") << 129 << 255;
    QTest::newRow("130") << 130 << 255;
    QTest::newRow("255") << 255 << 255;
}

void TestRequestManager::statusMapping()
{
    QFETCH(int, status);
    QTEST(NetWire::statusResult(quint8(status)), "result");
}

void TestRequestManager::collect_data()
{
    QTest::addColumn<ReplyForm>("form");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("data"); // the payload handed over; empty: not checked

    // The length is given because the text starts with a zero byte, at which a plain C string
    // would end. On its own it serves as a reply with status 0.
    const QByteArray rest("\x00rest", 5);
    QTest::newRow("status 1") << ReplyForm::Sealed << "\x01" + rest << 0 << "\x01" + rest;
    QTest::newRow("status 1 alone")
        << ReplyForm::Sealed << QByteArray("\x01") << 0 << QByteArray("\x01");
    // A refusal still hands over its payload, so the caller can read what follows the status byte.
    QTest::newRow("status 2") << ReplyForm::Sealed << "\x02" + rest << 3 << "\x02" + rest;
    QTest::newRow("status 8") << ReplyForm::Sealed << "\x08" + rest << 3 << "\x08" + rest;
    QTest::newRow("status 4") << ReplyForm::Sealed << "\x04" + rest << 4 << "\x04" + rest;
    QTest::newRow("status 3") << ReplyForm::Sealed << "\x03" + rest << 129 << "\x03" + rest;
    QTest::newRow("status 0") << ReplyForm::Sealed << rest << 255 << rest;
    QTest::newRow("status 9") << ReplyForm::Sealed << "\x09" + rest << 255 << "\x09" + rest;
    // Collecting counts an empty payload as success; the synchronous call turns the same reply
    // into 255.
    QTest::newRow("empty payload after the checksum")
        << ReplyForm::Sealed << QByteArray() << 0 << QByteArray();
    QTest::newRow("large payload") << ReplyForm::Sealed << "\x01" + QByteArray(100000, 'L') << 0
                                   << "\x01" + QByteArray(100000, 'L');

    QTest::newRow("3 bytes after the magic")
        << ReplyForm::Body << QByteArray("ParLoxSRabc") << 128 << QByteArray();
    QTest::newRow("4 bytes after the magic")
        << ReplyForm::Body << QByteArray("ParLoxSRabcd") << 128 << QByteArray();
    // A body of just the magic has its own code, 2, apart from the 128 given when a few bytes
    // follow it.
    QTest::newRow("exactly 8 bytes")
        << ReplyForm::Body << QByteArray("ParLoxSR") << 2 << QByteArray();
    // 48 bytes have the length of an IV and two cipher blocks, so the content and not the size
    // makes this fail.
    QTest::newRow("garbage that does not decrypt")
        << ReplyForm::Body << QByteArray("ParLoxSR") + QByteArray(48, 'g') << 130 << QByteArray();
    QTest::newRow("under another key")
        << ReplyForm::OtherKey << "\x01" + rest << 130 << QByteArray();
    QTest::newRow("checksum of other bytes")
        << ReplyForm::BadChecksum << "\x01" + rest << 130 << QByteArray();
    // The body would open and report success, but the HTTP status decides first.
    QTest::newRow("HTTP error") << ReplyForm::HttpError << "\x01" + rest << 1 << QByteArray();
}

void TestRequestManager::collect()
{
    QFETCH(ReplyForm, form);
    QFETCH(QByteArray, payload);
    QFETCH(int, result);
    Rig rig;
    rig.server.setDefaultResponse(replyFor(form, payload));
    // Starts with other content, so the row with an empty payload passes only if getReply really
    // clears the buffer.
    QByteArray collected("stale");
    QCOMPARE(rig.roundTrip("request", collected), result);
    QFETCH(QByteArray, data);
    // An empty data column is compared only on success. On failure it means that the row makes no
    // claim about the buffer.
    if (result == 0 || !data.isEmpty())
        QCOMPARE(collected, data);
}

void TestRequestManager::synchronous_data()
{
    // Three codes differ from those of collecting the same reply: status 3 gives 255 instead of
    // 129, an empty payload 255 instead of 0, and a bare magic 1 instead of 2. Callers cannot
    // share one table for both ways.
    QTest::addColumn<ReplyForm>("form");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("result");

    QTest::newRow("status 1") << ReplyForm::Sealed << QByteArray("\x01reply") << 0;
    QTest::newRow("status 4") << ReplyForm::Sealed << QByteArray("\x04") << 4;
    QTest::newRow("status 3 is not told apart") << ReplyForm::Sealed << QByteArray("\x03") << 255;
    QTest::newRow("empty payload is unknown") << ReplyForm::Sealed << QByteArray() << 255;
    QTest::newRow("3 bytes after the magic") << ReplyForm::Body << QByteArray("ParLoxSRabc") << 128;
    QTest::newRow("exactly 8 bytes") << ReplyForm::Body << QByteArray("ParLoxSR") << 1;
    QTest::newRow("under another key") << ReplyForm::OtherKey << QByteArray("\x01") << 130;
    QTest::newRow("HTTP error") << ReplyForm::HttpError << QByteArray("\x01") << 1;
}

void TestRequestManager::synchronous()
{
    QFETCH(ReplyForm, form);
    QFETCH(QByteArray, payload);
    QFETCH(int, result);
    Rig rig;
    rig.server.setDefaultResponse(replyFor(form, payload));
    QByteArray reply;
    // A value no request would be given, so the check after the call shows that a synchronous send
    // leaves the ID alone.
    int id = -5;
    QCOMPARE(rig.manager.sendData("request", reply, 1, ActionPath, true, id), result);
    QCOMPARE(id, -5);
    if (result == 0)
        QCOMPARE(reply, payload);
    // The result is already in the caller's hands, so no completion is signalled; a listener would
    // otherwise try to collect it.
    QCOMPARE(rig.finished.size(), 0);
}

void TestRequestManager::rawExchange_data()
{
    QTest::addColumn<bool>("synchronous");
    QTest::newRow("asynchronous") << false;
    QTest::newRow("synchronous") << true;
}

// The handshake travels unwrapped both ways; even a sealed-looking reply is not opened.
void TestRequestManager::rawExchange()
{
    QFETCH(bool, synchronous);
    Rig rig;
    // Were this reply opened, its status 3 would turn into a result other than 0, so getting 0
    // shows that it was passed through.
    const QByteArray replyBody = sealed("\x03secret");
    rig.server.setDefaultResponse(Response::ok(replyBody));
    // The explicit length keeps the leading zero byte: 1 + 13 + 1 = 15.
    const QByteArray payload("\x00raw handshake\xff", 15);
    QByteArray data;
    if (synchronous) {
        int id = 0;
        QCOMPARE(rig.manager.sendRawData(payload, data, 1, ActionPath, true, id), 0);
    } else {
        QCOMPARE(rig.roundTrip(payload, data, true), 0);
    }
    // Only the 8 bytes of magic are taken off; the rest is still sealed.
    QCOMPARE(data, replyBody.mid(8));
    // The payload follows the magic directly, with no session ID in between although the Rig has
    // set a session.
    QCOMPARE(rig.server.requestsTo(ActionPath.toLatin1()).first().body, "ParLoxCQ" + payload);
}

// Both managers hear about every request of the shared transport; only the sender collects.
void TestRequestManager::foreignRequestIgnored()
{
    Rig rig;
    RequestManager other(&rig.connection);
    QSignalSpy otherFinished(&other, &RequestManager::requestFinished);
    rig.server.setDefaultResponse(Response::ok(sealed("\x01mine")));

    QByteArray unused;
    int id = 0;
    QCOMPARE(rig.manager.sendData("q", unused, 1, ActionPath, false, id), 0);
    QTRY_COMPARE(otherFinished.size(), 1);
    QCOMPARE(otherFinished.first().at(0).toInt(), id);
    // The Rig's manager was attached to the connection first, so its signal has been recorded by
    // the time the other manager's arrives.
    QCOMPARE(rig.finished.size(), 1);

    QByteArray data("untouched");
    // The ID is valid on the shared transport but was not sent by this manager. The attempt must
    // neither touch the buffer nor use up the reply, which its sender collects next.
    QCOMPARE(other.getReply(id, data), 255);
    QCOMPARE(data, QByteArray("untouched"));
    QCOMPARE(rig.manager.getReply(id, data), 0);
    QCOMPARE(data, QByteArray("\x01mine"));
}

void TestRequestManager::collectTwice()
{
    Rig rig;
    rig.server.setDefaultResponse(Response::ok(sealed("\x01")));
    QByteArray unused;
    int id = 0;
    QCOMPARE(rig.manager.sendData("q", unused, 1, ActionPath, false, id), 0);
    QTRY_COMPARE(rig.finished.size(), 1);
    QByteArray data;
    QCOMPARE(rig.manager.getReply(id, data), 0);
    // The first collection releases the ID, so a second one gets 255 from the manager and, below,
    // from the transport as well.
    QCOMPARE(rig.manager.getReply(id, data), 255);
    QCOMPARE(rig.connection.getReply(id, data), 255);
}

// Replies are opened with the session in force when they are collected.
void TestRequestManager::sessionReplacedWhilePending()
{
    Rig rig;
    rig.server.setDefaultResponse(Response::ok(sealed("\x01")));
    QByteArray unused;
    int id = 0;
    QCOMPARE(rig.manager.sendData("q", unused, 1, ActionPath, false, id), 0);
    // The scripted reply is sealed under the first key, so after this change it no longer opens
    // and collecting gives 130. Whoever replaces a session has to expect that for replies still
    // pending.
    rig.manager.setSession("another session", "another key");
    QTRY_COMPARE(rig.finished.size(), 1);
    QByteArray data;
    QCOMPARE(rig.manager.getReply(id, data), 130);
}

void TestRequestManager::nothingSent()
{
    ServerConnection connection;
    connection.setRootServer(QStringLiteral("127.0.0.1"), 1); // nothing listens on port 1
    RequestManager manager(&connection);
    QSignalSpy finished(&manager, &RequestManager::requestFinished);
    QByteArray reply;
    int id = -5;
    // When no connection can be made, the send itself returns 1 and leaves the ID unset, so there
    // is nothing to collect.
    QCOMPARE(manager.sendData("q", reply, 1, ActionPath, false, id), 1);
    QCOMPARE(manager.sendRawData("q", reply, 2, ActionPath, false, id), 1);
    QCOMPARE(manager.sendData("q", reply, 1, ActionPath, true, id), 1);
    QCOMPARE(id, -5);
    // Runs the event loop briefly, so that a signal queued by the failed sends would be delivered
    // before the count is checked.
    QTest::qWait(20);
    QCOMPARE(finished.size(), 0);
}

void TestRequestManager::ownedTransport()
{
    ScriptedHttpServer server;
    server.serveRootQueries();
    server.setDefaultResponse(Response::ok(sealed("\x01owned")));

    // Becomes null when the connection is destroyed. It is declared outside the inner scope so
    // that it can be read after the manager has gone.
    QPointer<ServerConnection> owned;
    {
        RequestManager manager;
        owned = manager.connection();
        QVERIFY(owned);
        // A manager built without a transport makes its own, which still needs the root server
        // before anything can be sent.
        owned->setRootServer(QStringLiteral("127.0.0.1"), server.port());
        manager.setSession(SessionID, SessionKey);
        QSignalSpy finished(&manager, &RequestManager::requestFinished);
        QByteArray unused;
        int id = 0;
        QCOMPARE(manager.sendData("q", unused, 1, ActionPath, false, id), 0);
        QTRY_COMPARE(finished.size(), 1);
        QByteArray data;
        QCOMPARE(manager.getReply(id, data), 0);
        QCOMPARE(data, QByteArray("\x01owned"));
    }
    QVERIFY(!owned);

    ServerConnection shared;
    {
        RequestManager manager(&shared);
        // A connection passed in is used as it is, with none created beside it.
        QCOMPARE(manager.connection(), &shared);
    }
    QPointer<ServerConnection> stillThere(&shared);
    QVERIFY(stillThere);
}

// Extra headers travel in clear beside the envelope, whose bytes they leave unchanged; the
// reply's headers come back with its opened payload.
void TestRequestManager::headersBothWays()
{
    Rig rig;
    Response reply = Response::ok(sealed(QByteArray("\x01ok", 3)));
    reply.headers.append({ QByteArray("Parlox-Redelivered"), QByteArray("18") });
    rig.server.setDefaultResponse(reply);
    ServerConnection::RequestOptions options;
    options.headers.append({ QByteArray("Parlox-Receipt"), QByteArray("17,18") });
    int id = 0;
    // The head \"pay\" and the 4-byte tail \"load\" arrive as one payload, the same as without
    // extra headers.
    QCOMPARE(rig.manager.sendDataParts("pay", "load", 4, 1, ActionPath, options, id), 0);
    QVERIFY(QTest::qWaitFor([&]() { return rig.finishedFor(id); }, 10000));
    // value(0) gives an empty request if none has arrived, so the checks below fail instead of
    // reading past the list.
    const ScriptedHttpServer::Request request =
        rig.server.requestsTo(ActionPath.toLatin1()).value(0);
    QCOMPARE(request.header("Parlox-Receipt"), QByteArray("17,18"));
    QByteArray payload;
    QVERIFY(TestSeal::open(SessionKey, request.body.mid(8 + 16), &payload));
    QCOMPARE(request.body.mid(8, 16), SessionID);
    QCOMPARE(payload, QByteArray("payload"));

    QByteArray data;
    ServerConnection::HeaderList headers;
    QCOMPARE(rig.manager.getReply(id, data, headers), 0);
    QCOMPARE(data, QByteArray("\x01ok", 3));
    // Looked up with contains because the server may send other headers along with this one.
    QVERIFY(headers.contains({ QByteArray("Parlox-Redelivered"), QByteArray("18") }));
}

// Provides the event loop that sockets and timers need without requiring a display.
QTEST_GUILESS_MAIN(TestRequestManager)
#include "tst_requestmanager.moc"
