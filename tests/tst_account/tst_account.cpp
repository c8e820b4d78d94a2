// Byte-level tests of the account-server client. The test plays the account server through a
// scripted HTTP responder: it answers both log-in steps the way the server computes them,
// opens every enveloped request with the session in force and seals scripted reply payloads.

#include "account/account.h"
#include "account/friendnotices.h"
#include "crypto/encryptor.h"
#include "live/heldpoll.h"
#include "live/heldpollloop.h"
#include "net/serverconnection.h"
#include "net/wire.h"
#include "protocol/listformats.h"
#include "scriptedhttpserver.h"
#include "servicescript.h"
#include "testdata.h"
#include "testseal.h"

#include <QEventLoop>
#include <QMap>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

namespace {

using Response = ScriptedHttpServer::Response;

// Both log-in steps post to this one path, and AccountScript::answer() uses it to tell raw
// handshake bodies from enveloped requests. A request to another path must start with the session
// ID in force and open under the session key.
const QByteArray LoginPath = QByteArrayLiteral("/Account/log/login.php");
const QByteArray ActionPath = QByteArrayLiteral("/Account/acc/action.php");
const QByteArray FriendPath = QByteArrayLiteral("/Account/acc/friend.php");

// Decodes the literals as UTF-8, so a row can spell a letter by its bytes: "\xc3\xab" becomes one
// character. Each literal ends at its first NUL, so text with an embedded zero cannot be written
// this way.
QStringList strings(std::initializer_list<const char*> values)
{
    QStringList out;
    for (const char* v : values)
        out.append(QString::fromUtf8(v));
    return out;
}

// The key both sides derive from the password without sending it: HMAC-SHA256 over the password's
// SHA-256 and the ID, cut to its first 16 bytes. The script computes it from its own password
// table, so a client that used another password ends up with a different key and the handshake
// cannot complete.
QByteArray passwordKey(const QString& id, const QString& password)
{
    return Encryptor::hmacSha256(Encryptor::sha256(password.toLatin1()), id.toLatin1()).left(16);
}

// Gives exactly 16 bytes whatever the prefix: 16 fill characters are appended first and the result
// is then cut. "SID-12345" has 9 bytes and gets 7 dots; a prefix longer than 16 bytes would lose
// its end.
QByteArray padded(const QByteArray& prefix, char fill)
{
    return QByteArray(prefix + QByteArray(16, fill)).left(16);
}

// What the log-in reply carries after its checksum: not examined, state code, reserved
// field, session key, offline message.
QByteArray sessionPlain(quint8 stateCode, const QByteArray& key, const QByteArray& message)
{
    // With a 16-byte key the fixed part is 4 + 16 = 20 bytes, and whatever follows is the message,
    // which may be empty. The checksum is not added here: sessionStep() or the hook puts it in
    // front, so that a test can damage either part on its own.
    return bytes({ 0x00, stateCode, 0x00, 0x00 }) + key + message;
}

} // namespace

// Plays the account server.
// A call's payload is the raw handshake body or the opened request payload.
class AccountScript : public ServiceScript {
public:
    // The session ID follows from the account ID alone, so a test can state in advance which
    // session the client must hold, and two accounts are told apart by their sessions.
    static QByteArray sessionIDFor(const QString& id)
    {
        return padded("SID-" + id.toLatin1(), '.');
    }
    // The prefix and the fill differ from those of the session ID, so a client that swapped the
    // two values, or cut them at the wrong offset, would not compare equal.
    static QByteArray sessionKeyFor(const QString& id)
    {
        return padded("KEY-" + id.toLatin1(), '#');
    }

    // Seals under the key in force at the moment of the call. A handler that switches to a new
    // session must therefore build its reply before it changes key, as
    // resetSessionReplacesTheSession() does, because the client still opens that reply with the
    // old key.
    Response sealed(const QByteArray& payload) const
    {
        return Response::ok(TestSeal::replyBody(key, payload));
    }

    // The accounts the script knows. A lookup with value() gives an empty password for an unknown
    // ID instead of failing, so sessionStep() also asks contains() before it grants a session.
    QMap<QString, QString> passwords { { QStringLiteral("12345"), QStringLiteral("secret1") },
        { QStringLiteral("777"), QStringLiteral("Other7") } };
    // Sent as it stands in the next session replies, known code or not. The default, 1, is read by
    // the client as Online, which is what stateReplies() relies on after logIn().
    quint8 stateCode = 1;
    // The literal's length is taken from the array, so the NUL and the bytes behind it really go
    // out. The client has to cut at the NUL and trim the blanks, which leaves "away for lunch".
    QByteArray offlineText = QByteArrayLiteral("  away for lunch \0junk");

    // Log-in steps: the reply of the next key / session step is replaced by these when set;
    // the hook rewrites the checked content of the next session replies; delays hold back
    // the next replies (one entry per reply, in order).
    QList<Response> keyOverrides;
    // Used up one per session request, whether or not the request matched a pending handshake. A
    // scripted reply is thus sent even when the client's proof could not have been accepted.
    QList<Response> sessionOverrides;
    // Gets the content without its checksum and must return the checksum and content together; the
    // result is then encrypted under the handshake's key, so the client can decrypt it and has to
    // judge what is inside. Unlike the overrides it is not used up and stays in effect until it is
    // replaced.
    std::function<QByteArray(const QByteArray& plain)> sessionPlainHook;
    // Delays in milliseconds, applied by answer() after the step has run. They hold back scripted
    // and computed replies alike, and the request is already listed in calls while its reply is
    // waiting.
    QList<int> keyDelays;
    QList<int> sessionDelays;

    // The session the client is expected to use for enveloped requests.
    QByteArray sessionID;
    // Empty until logIn() or a handler sets it, like the client's own key before log-in. Tests
    // that send enveloped requests without logging in work because both sides then seal under the
    // same empty key material and the session ID takes up no bytes.
    QByteArray key;

    // Whole bodies of the requests answered with status 400: wrong magic, a session ID other than
    // the one in force, or an envelope that does not open. Tests check that this is empty to show
    // that the client used the right session.
    QList<QByteArray> badRequests;

private:
    // One handshake between its two steps. The key step stores the ID with the key both sides can
    // now compute; the session request names neither in clear, so sessionStep() has to try the
    // entries one by one.
    struct Pending {
        QString id;
        QByteArray ks;
    };

    // Splits each request by path after checking the 8-byte magic. Log-in bodies go raw to one of
    // the two steps; the others must carry the current session ID and an envelope that opens under
    // the current key. Only requests that pass reach calls and the handler, so a test that counts
    // calls counts well-formed requests.
    Response answer(const ScriptedHttpServer::Request& request) override
    {
        const QByteArray body = request.body;
        if (!body.startsWith("ParLoxCQ")) {
            badRequests.append(body);
            return Response::withStatus(400);
        }
        const QByteArray payload = body.mid(8);
        if (request.path() == LoginPath) {
            calls.append({ LoginPath, payload });
            // The first two bytes choose the step: 0A 01 is a key request. Any other body sent to
            // this path is handled as a session request and is refused there if its tag matches no
            // pending handshake.
            const bool keyRequest = payload.startsWith(bytes({ 0x0A, 0x01 }));
            Response response = keyRequest ? keyStep(payload) : sessionStep(payload);
            QList<int>& delays = keyRequest ? keyDelays : sessionDelays;
            if (!delays.isEmpty())
                response.delayMs = delays.takeFirst();
            return response;
        }
        // Before log-in sessionID is empty, so this compares an empty slice with an empty value
        // and passes; the envelope then starts right after the 8 magic bytes. After log-in it
        // takes up bytes 8 to 23 and the envelope starts at 24.
        if (body.mid(8, sessionID.size()) != sessionID) {
            badRequests.append(body);
            return Response::withStatus(400);
        }
        QByteArray opened;
        if (!TestSeal::open(key, body.mid(8 + sessionID.size()), &opened)) {
            badRequests.append(body);
            return Response::withStatus(400);
        }
        // Recorded before the handler runs, so the handler can be given the stored entry and tests
        // see the request even if the handler answers with an error.
        calls.append({ request.path(), opened });
        if (handler)
            return handler(calls.last());
        // The default reply is status 1 and a zero byte with no lists. Most operations take that
        // as success; setPassword() and resetSession() report false for it, since the first wants
        // a second byte of 1 and the second wants a new session.
        return sealed(bytes({ 1, 0 }));
    }

    // The server's half of the key step. The request is 2 bytes of step code, 8 of masked ID field
    // and 48 of ciphertext, 58 in all. The client's random value is recovered with the password
    // key, a random value of the server's own is made, and the XOR of the two becomes the
    // handshake's key. Only the server's value is sent back, encrypted under the password key.
    Response keyStep(const QByteArray& payload)
    {
        // The ciphertext is taken first because it is also what the ID field was masked with:
        // without it the 8 bytes before it cannot be turned back into an ID, and without the ID
        // there is no password to look up.
        const QByteArray c1 = payload.mid(10);
        const QByteArray field = Encryptor::unshiftBytes(payload.mid(2, 8), c1, 0x80);
        const QString id = ListFormats::valueText(field);
        const QByteArray kpw = passwordKey(id, passwords.value(id));
        QByteArray r;
        // The result of the decryption is not looked at here. If the client used another password,
        // what matters is the size of the output, which is checked further down before a usable
        // reply is made.
        Encryptor::decrypt(Encryptor::AES, c1, kpw, r);
        // New random bytes for each handshake, so two log-ins of the same account get different
        // keys. That is what lets the session step tell them apart when a second attempt overtakes
        // the first.
        const QByteArray x = Encryptor::randomBytes(16);
        QByteArray sealedX;
        Encryptor::encrypt(Encryptor::AES, x, kpw, sealedX);
        // The session step finds its Ks again by the tag over the ID field.
        pending.append({ id, Encryptor::xorBytes(r, x) });
        // Taken only after the handshake was stored, so a scripted key reply leaves a pending
        // entry behind. The client cannot derive the key of that entry from the scripted bytes,
        // and a session request it still sends matches nothing.
        if (!keyOverrides.isEmpty())
            return keyOverrides.takeFirst();
        // A request of the wrong size, or one whose decrypted value is not 16 bytes, gets the
        // magic and a single byte with no key material behind it. The client has to end the log-in
        // as a failed authentication.
        if (payload.size() != 58 || r.size() != 16)
            return Response::ok(NetWire::serverMagic() + bytes({ 1 }));
        return Response::ok(NetWire::serverMagic() + bytes({ 1 }) + sealedX);
    }

    // The server's half of the session step. The 8-byte tag is compared with the one each pending
    // handshake would give; the match supplies the key that opens the proof. If the proof is
    // right, the reply carries the session ID in clear, followed by the session key, state and
    // offline message encrypted under that key.
    Response sessionStep(const QByteArray& payload)
    {
        const QByteArray tag = payload.mid(2, 8);
        for (int i = 0; i < pending.size(); ++i) {
            // A copy, not a reference: the entry is removed from the list a few lines below, while
            // its ID and key are needed until the reply is built.
            const Pending p = pending.at(i);
            const QByteArray field = ListFormats::toIDField(p.id);
            // Tags are the HMAC of the padded ID field under the handshake's key, cut to 8 bytes.
            // An entry without a key is passed over, so it can never be chosen by a tag made with
            // an empty key.
            if (p.ks.isEmpty() || Encryptor::hmacSha256(field, p.ks).left(8) != tag)
                continue;
            // A handshake is good for one session request. Whatever the outcome below, sending the
            // same tag again finds no entry and is refused.
            pending.removeAt(i);
            QByteArray proof;
            Encryptor::decrypt(Encryptor::AES, payload.mid(10), p.ks, proof);
            // The proof is 17 bytes: the first 16 of the password's SHA-256 and a 01. It ties the
            // session request to the password a second time, now under a key that both random
            // values went into.
            const QByteArray expected =
                Encryptor::sha256(passwords.value(p.id).toLatin1()).left(16) + bytes({ 1 });
            if (!sessionOverrides.isEmpty())
                return sessionOverrides.takeFirst();
            // All three conditions end in the same bare reply, so the client cannot tell a wrong
            // password from an unknown account. The contains() test matters because an unknown ID
            // is looked up as an empty password, which a proof over an empty password would fit.
            if (payload.size() != 58 || proof != expected || !passwords.contains(p.id))
                return Response::ok(NetWire::serverMagic() + bytes({ 1 }));
            const QByteArray plain = sessionPlain(stateCode, sessionKeyFor(p.id), offlineText);
            QByteArray sealedPart;
            // The checksum goes in front of the content and is encrypted with it. The hook
            // replaces that whole plaintext, so a test can send content that decrypts cleanly and
            // is still wrong inside.
            Encryptor::encrypt(Encryptor::AES,
                sessionPlainHook ? sessionPlainHook(plain) : Encryptor::crc32(plain) + plain, p.ks,
                sealedPart);
            return Response::ok(
                NetWire::serverMagic() + bytes({ 1 }) + sessionIDFor(p.id) + sealedPart);
        }
        // Reached when no pending handshake gives the request's tag, for instance after a key
        // reply of arbitrary bytes: the client then works with a key the script does not have. A
        // scripted reply is still honoured here; otherwise the request is refused.
        if (!sessionOverrides.isEmpty())
            return sessionOverrides.takeFirst();
        return Response::ok(NetWire::serverMagic() + bytes({ 1 }));
    }

    QList<Pending> pending;
};

// Every signal of the account, in the order of emission.
struct Event {
    // The value's type depends on the signal: a bool, an error code as int, an ID as a string, a
    // list of strings, or a list of flag and state. For signals that belong to no query, queryID
    // stays 0.
    QByteArray signal;
    int queryID = 0;
    QVariant value;
};

// Turns the account's signals into one list, so a test can check order, number and content
// together instead of watching one spy per signal. It is connected in init(), before a test adds
// slots of its own, and Qt calls slots in the order of connection: an event is already in the list
// when a test's slot for the same signal runs.
class Recorder {
public:
    explicit Recorder(Account* account)
    {
        // Makes a slot for the signals that carry just a query ID and a success flag. The name is
        // captured as a pointer, so it has to be a string literal or something else that outlives
        // the connection.
        auto flag = [this](const char* name) {
            return [this, name](int queryID, bool ok) { events.append({ name, queryID, ok }); };
        };
        QObject::connect(account, &Account::queryError, [this](int id, Account::QueryError e) {
            events.append({ "queryError", id, int(e) });
        });
        QObject::connect(account, &Account::verifyFinished, [this](Account::VerifyError e) {
            events.append({ "verifyFinished", 0, int(e) });
        });
        QObject::connect(account, &Account::resetSessionFinished, flag("resetSessionFinished"));
        QObject::connect(account, &Account::setPasswordFinished, flag("setPasswordFinished"));
        // This signal carries two results, so both go into one list value. stateReplies() compares
        // the pair at once and would notice a success flag reported with the wrong state.
        QObject::connect(
            account, &Account::setStateFinished, [this](int id, bool ok, Account::OnlineState s) {
                events.append({ "setStateFinished", id, QVariantList { ok, int(s) } });
            });
        QObject::connect(account, &Account::setOfflineMsgFinished, flag("setOfflineMsgFinished"));
        // Each friend becomes "ID:state", for example "21:1", with the state as the plain number
        // the account passed on. A whole list, its order included, can then be compared with a few
        // strings, and states outside the enum's named values stay visible.
        QObject::connect(account, &Account::queryFriendListFinished,
            [this](int id, const QList<Account::AccountListEntry>& friends) {
                QStringList list;
                for (const Account::AccountListEntry& e : friends)
                    list.append(e.ID + QLatin1Char(':') + QString::number(int(e.state)));
                events.append({ "queryFriendListFinished", id, list });
            });
        QObject::connect(account, &Account::addFriendFinished, flag("addFriendFinished"));
        QObject::connect(account, &Account::removeFriendFinished, flag("removeFriendFinished"));
        QObject::connect(account, &Account::queryFriendRemarksFinished,
            [this](int id, const QList<QString>& remarks) {
                events.append({ "queryFriendRemarksFinished", id, QStringList(remarks) });
            });
        QObject::connect(
            account, &Account::setFriendRemarksFinished, flag("setFriendRemarksFinished"));
        // The bar separates ID and message, so an entry without a message shows as "2|" and
        // differs from an entry that is not there at all.
        QObject::connect(account, &Account::queryFriendInfoFinished,
            [this](int id, const QList<Account::AccountInfoEntry>& infos) {
                QStringList list;
                for (const Account::AccountInfoEntry& e : infos)
                    list.append(e.ID + QLatin1Char('|') + e.offlineMsg);
                events.append({ "queryFriendInfoFinished", id, list });
            });
        QObject::connect(account, &Account::friendRequest, [this](const QString& id) {
            events.append({ "friendRequest", 0, id });
        });
        QObject::connect(account, &Account::friendRemoved, [this](const QString& id) {
            events.append({ "friendRemoved", 0, id });
        });
        QObject::connect(account, &Account::friendRequestDeclined, [this](const QString& id) {
            events.append({ "friendRequestDeclined", 0, id });
        });
        // Recorded like the rest, because its place matters: heldFriendList() expects it ahead of
        // the signals that come from the list itself.
        QObject::connect(account, &Account::holdingGrantedChanged, [this](bool granted) {
            events.append({ "holdingGrantedChanged", 0, granted });
        });
    }

    QStringList names() const
    {
        QStringList out;
        for (const Event& e : events)
            out.append(QString::fromLatin1(e.signal));
        return out;
    }

    // Public so that tests can clear it between phases. logIn() expects it to be empty when it
    // starts and leaves it empty, so events left over from an earlier phase make the next log-in
    // fail.
    QList<Event> events;
};

using Operation = std::function<bool(Account&, int&)>;
// Lets a data row hold the call to be made: Qt Test stores columns as QVariant, which needs the
// type registered before addColumn() and QFETCH can use it. The int reference receives the query
// ID.
Q_DECLARE_METATYPE(Operation)
using PlainHook = std::function<QByteArray(const QByteArray&)>;
Q_DECLARE_METATYPE(PlainHook)

class TestAccount : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs init() and cleanup() around each test function and each data row. Every row
    // thus starts with a new server, no session and an empty event list, and nothing it scripts
    // reaches the next one.
    void init();
    void cleanup();

    void keyRequestLayout_data();
    void keyRequestLayout();
    void ruleViolationsSendNothing_data();
    void ruleViolationsSendNothing();
    void logInTakesTheSession_data();
    void logInTakesTheSession();
    void keyReplyLength_data();
    void keyReplyLength();
    void failedLogInEndsOnce_data();
    void failedLogInEndsOnce();
    void sessionReplyContentIsChecked_data();
    void sessionReplyContentIsChecked();
    void newVerifySupersedesPendingOne_data();
    void newVerifySupersedesPendingOne();
    void verifyFromInsideVerifyFinished();

    void requestBodies_data();
    void requestBodies();
    void refusedOperationsSendNothing_data();
    void refusedOperationsSendNothing();
    void noServerMeansFalseWithoutSignal();
    void offlineMessageIsStoredAtHandOver();
    void statusStripping_data();
    void statusStripping();
    void stateReplies_data();
    void stateReplies();
    void resetSessionReplacesTheSession_data();
    void resetSessionReplacesTheSession();
    void queryErrorMapping_data();
    void queryErrorMapping();
    void foreignRequestIsIgnored();

    void friendListSignalOrder_data();
    void friendListSignalOrder();
    void requestsFromInsideFriendSignals();
    void remarksAndInfoReplies_data();
    void remarksAndInfoReplies();

    void heldFriendList_data();
    void heldFriendList();
    void failedHeldFriendListEndsItsJob();
    void friendListLoopCarriesTheTag();
    void declinesFromReplyHeaders_data();
    void declinesFromReplyHeaders();
    void declineToldOnceUntilSeen();

private:
    void logIn(const QString& id = QStringLiteral("12345"));
    bool waitForEvents(int count);

    // Declared in the order they depend on each other: the connection talks to the script, the
    // account holds a plain pointer to the connection, and the recorder listens to the account.
    // Members are destroyed in reverse, which matches cleanup().
    std::unique_ptr<AccountScript> script;
    std::unique_ptr<ServerConnection> connection;
    std::unique_ptr<Account> account;
    std::unique_ptr<Recorder> recorder;
};

// The server has to be listening before its port can be handed to the connection, and the recorder
// has to be there before a test makes its first call, because verify() can emit its result before
// it returns.
void TestAccount::init()
{
    script = std::make_unique<AccountScript>();
    QVERIFY(script->http.isListening());
    connection = std::make_unique<ServerConnection>();
    connection->setRootServer(script->http.host(), script->http.port());
    account = std::make_unique<Account>(connection.get());
    recorder = std::make_unique<Recorder>(account.get());
}

// Tears down from the listener to the server. The account goes before the connection it points to,
// and the connection before the server it may still have requests open with.
void TestAccount::cleanup()
{
    recorder.reset();
    account.reset();
    connection.reset();
    script.reset();
}

// Returns as soon as there are at least this many events, or false after 5 seconds. It does not
// show that no more will come; tests that need an exact number wait a little longer and then check
// the size.
bool TestAccount::waitForEvents(int count)
{
    return QTest::qWaitFor([&]() { return recorder->events.size() >= count; }, 5000);
}

// Logs in with the password the script has for the ID and then puts the script on the session it
// has just granted. The event list must be empty on entry, since exactly one verifyFinished is
// expected, and it is empty again on return.
void TestAccount::logIn(const QString& id)
{
    QVERIFY(account->verify(id, script->passwords.value(id)));
    QVERIFY(waitForEvents(1));
    QCOMPARE(recorder->names(), strings({ "verifyFinished" }));
    QCOMPARE(recorder->events.at(0).value.toInt(), int(Account::Ok));
    recorder->events.clear();
    // The script does not switch sessions by itself when it grants one. From here on answer()
    // accepts only envelopes under the new ID and key, so a client that went on with an earlier
    // session would end up in badRequests.
    script->sessionID = AccountScript::sessionIDFor(id);
    script->key = AccountScript::sessionKeyFor(id);
}

// ---- log-in --------------------------------------------------------------------------------

void TestAccount::keyRequestLayout_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("password");
    // The two rows sit on the limits: 1 and 8 digits, 1 and 16 characters.
    // ruleViolationsSendNothing_data() has the values one step outside them, the empty strings, 9
    // digits and 17 characters. The request has the same size for both rows.
    QTest::newRow("shortest") << QStringLiteral("1") << QStringLiteral("a");
    QTest::newRow("longest") << QStringLiteral("87654321") << QStringLiteral("Abcdefgh12345678");
}

// Takes the client's first request apart with the same steps the server uses: unmask the ID field
// with the ciphertext, then decrypt the ciphertext with the password key. Only the shape of the
// client's random value can be checked, because its content differs from run to run.
void TestAccount::keyRequestLayout()
{
    QFETCH(QString, id);
    QFETCH(QString, password);
    // The reply is held off for good, so the handshake stops after its first request and no
    // session request or result gets in the way of the checks.
    script->keyOverrides.append(Response::stall());
    QVERIFY(account->verify(id, password));
    QTRY_COMPARE(script->callsTo(LoginPath).size(), 1);

    const QByteArray body = script->callsTo(LoginPath).at(0).payload;
    // 2 bytes of step code, 8 of ID field and 48 of ciphertext. The slices taken below depend on
    // these offsets.
    QCOMPARE(body.size(), 58);
    QCOMPARE(body.left(2), bytes({ 0x0A, 0x01 }));
    const QByteArray c1 = body.mid(10);
    QCOMPARE(Encryptor::unshiftBytes(body.mid(2, 8), c1, 0x80), ListFormats::toIDField(id));
    QByteArray r;
    QVERIFY(Encryptor::decrypt(Encryptor::AES, c1, passwordKey(id, password), r));
    QCOMPARE(r.size(), 16);
    QVERIFY(recorder->events.isEmpty());
}

void TestAccount::ruleViolationsSendNothing_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("error");
    // Every row with a malformed ID expects the ID error, including "both wrong", which fixes the
    // order: the ID is judged first and the password only when the ID has passed.
    const int badID = Account::IncorrectIDFormat;
    const int badPassword = Account::IncorrectPasswordFormat;
    QTest::newRow("empty ID") << QString() << QStringLiteral("a") << badID;
    QTest::newRow("nine digits") << QStringLiteral("123456789") << QStringLiteral("a") << badID;
    QTest::newRow("letter in ID") << QStringLiteral("12a4") << QStringLiteral("a") << badID;
    QTest::newRow("blank in ID") << QStringLiteral(" 1234") << QStringLiteral("a") << badID;
    // U+FF12 counts as a digit for Unicode-aware checks such as QChar::isDigit(). The row holds
    // the account to the ten ASCII digits, since the ID has to fit a field of single bytes.
    QTest::newRow("fullwidth digit") << QStringLiteral("1\uFF12") << QStringLiteral("a") << badID;
    QTest::newRow("both wrong") << QStringLiteral("x") << QStringLiteral("no good") << badID;
    QTest::newRow("empty password") << QStringLiteral("1") << QString() << badPassword;
    QTest::newRow("17 characters")
        << QStringLiteral("1") << QString(17, QLatin1Char('a')) << badPassword;
    QTest::newRow("blank") << QStringLiteral("1") << QStringLiteral("ab cd") << badPassword;
    // This letter would survive the conversion to Latin-1 and so could be hashed without loss, yet
    // it is refused: the rule is narrower than the encoding. The row after it has a character that
    // Latin-1 cannot hold at all.
    QTest::newRow("Latin-1 letter")
        << QStringLiteral("1") << QStringLiteral("caf\u00e9") << badPassword;
    QTest::newRow("outside Latin-1")
        << QStringLiteral("1") << QStringLiteral("\u4e2d") << badPassword;
    QTest::newRow("punctuation") << QStringLiteral("1") << QStringLiteral("abc!") << badPassword;
}

// A malformed ID or password makes verify() return false and still report the reason through
// verifyFinished. The signal comes before verify() returns, which is why the names are compared
// without waiting; the pause that follows is there to catch a late request or a second signal.
void TestAccount::ruleViolationsSendNothing()
{
    QFETCH(QString, id);
    QFETCH(QString, password);
    QFETCH(int, error);
    QVERIFY(!account->verify(id, password));
    QCOMPARE(recorder->names(), strings({ "verifyFinished" }));
    QCOMPARE(recorder->events.at(0).value.toInt(), error);
    QTest::qWait(50);
    QCOMPARE(script->http.requestCount(), 0); // not even the discovery
    QCOMPARE(recorder->events.size(), 1);
    QVERIFY(account->userID().isEmpty());
}

void TestAccount::logInTakesTheSession_data()
{
    QTest::addColumn<int>("stateCode");
    QTest::addColumn<QByteArray>("offlineText");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("offlineMsg");
    // The length 22 is given because a QByteArray made from a plain literal would end at the NUL:
    // 2 blanks, 14 characters of text, 1 blank, the NUL and 4 bytes of junk. The client must drop
    // the blanks and all from the NUL on.
    QTest::newRow("online, trimmed, cut at NUL")
        << 1 << QByteArray("  away for lunch \0junk", 22) << int(Account::Online)
        << QStringLiteral("away for lunch");
    QTest::newRow("offline, no message") << 2 << QByteArray() << int(Account::Offline) << QString();
    QTest::newRow("busy, UTF-8") << 4 << QByteArray("Zo\xc3\xab") << int(Account::Busy)
                                 << QStringLiteral("Zo\u00eb");
    QTest::newRow("hide") << 5 << QByteArray("x") << int(Account::Hide) << QStringLiteral("x");
    // Codes the log-in does not know become NoState, here 3 and 9. That differs from the reply to
    // setState(), whose byte is passed on as it is; stateReplies_data() has a row with 3 for that
    // case.
    QTest::newRow("code 3") << 3 << QByteArray() << int(Account::NoState) << QString();
    QTest::newRow("code 9") << 9 << QByteArray() << int(Account::NoState) << QString();
}

// Follows a log-in from an untouched account to a working session: nothing is set before,
// everything comes from the reply, and the next request already uses it. The last part checks what
// the reported state allows.
void TestAccount::logInTakesTheSession()
{
    QFETCH(int, stateCode);
    QFETCH(QByteArray, offlineText);
    QFETCH(int, state);
    QFETCH(QString, offlineMsg);
    script->stateCode = quint8(stateCode);
    script->offlineText = offlineText;

    QVERIFY(account->userID().isEmpty());
    QVERIFY(account->sessionID().isEmpty());
    QCOMPARE(account->state(), Account::NoState);
    logIn();
    const QString id = QStringLiteral("12345");
    QCOMPARE(account->userID(), id);
    QCOMPARE(account->sessionID(), AccountScript::sessionIDFor(id));
    QCOMPARE(account->sessionKey(), AccountScript::sessionKeyFor(id));
    QCOMPARE(int(account->state()), state);
    QCOMPARE(account->offlineMsg(), offlineMsg);

    // The session request: tag, then the hash bytes and 01 under Ks (checked by the script,
    // which only answers a correct proof with a session).
    const QList<AccountScript::Call> steps = script->callsTo(LoginPath);
    QCOMPARE(steps.size(), 2);
    // The 17-byte proof comes out as 48 sealed bytes, just as the 16 random bytes of the key
    // request do, so both requests have 2 + 8 + 48 = 58 bytes and differ in the second byte of the
    // step code.
    QCOMPARE(steps.at(1).payload.size(), 58);
    QCOMPARE(steps.at(1).payload.left(2), bytes({ 0x0A, 0x02 }));

    // Later requests travel under the new session.
    int queryID = 0;
    // The script opens this only under the session it granted. An empty badRequests together with
    // one recorded call shows that the client sent the new session ID and sealed with the new key.
    QVERIFY(account->queryFriendList(queryID));
    QVERIFY(waitForEvents(1));
    QVERIFY(script->badRequests.isEmpty());
    QCOMPARE(script->callsTo(FriendPath).size(), 1);

    // Without a known state the own state cannot be changed.
    recorder->events.clear();
    // The request count is taken before the call because log-in, discovery and the friend list
    // have already added to it. A refused setState() must leave it unchanged and emit nothing; for
    // the rows with a known state only the return value is checked.
    const int requests = script->http.requestCount();
    const bool accepted = account->setState(Account::Busy, queryID);
    QCOMPARE(accepted, state != int(Account::NoState));
    if (!accepted) {
        QTest::qWait(50);
        QCOMPARE(script->http.requestCount(), requests);
        QVERIFY(recorder->events.isEmpty());
    }
}

void TestAccount::keyReplyLength_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("loginRequests");
    // 15 bytes end the log-in at once; 16 are decrypted (and fail there, so the session
    // request carries an unusable proof that the server refuses).
    QTest::newRow("15 bytes") << 15 << 1;
    QTest::newRow("16 bytes") << 16 << 2;
}

// Both rows end in the same error but get there differently. With 15 bytes the client stops after
// the key reply; with 16 it goes on to a session request of full size, whose tag matches no
// pending handshake, and the script's bare refusal ends the log-in.
void TestAccount::keyReplyLength()
{
    QFETCH(int, length);
    QFETCH(int, loginRequests);
    script->keyOverrides.append(Response::ok(NetWire::serverMagic() + QByteArray(length, '\x01')));
    QVERIFY(account->verify(QStringLiteral("12345"), QStringLiteral("secret1")));
    QVERIFY(waitForEvents(1));
    QTest::qWait(50);
    QCOMPARE(recorder->names(), strings({ "verifyFinished" }));
    QCOMPARE(recorder->events.at(0).value.toInt(), int(Account::AuthenticationFailed));
    QCOMPARE(script->callsTo(LoginPath).size(), loginRequests);
    if (loginRequests == 2)
        QCOMPARE(script->callsTo(LoginPath).at(1).payload.size(), 58);
}

void TestAccount::failedLogInEndsOnce_data()
{
    QTest::addColumn<bool>("atKeyStep");
    QTest::addColumn<Response>("reply");
    QTest::addColumn<int>("error");
    const QByteArray magic("ParLoxSR");
    // The body starts with the right magic and has bytes behind it, so it could pass for a reply.
    // The HTTP status has to decide before the body is read, and the result is a network error.
    QTest::newRow("key: HTTP error")
        << true << Response::withStatus(500, magic + "xxxxxxxx") << int(Account::NetworkError);
    // Result 2 of the channel: not one of the two reported results, must still end.
    QTest::newRow("key: only the magic")
        << true << Response::ok(magic) << int(Account::UnknownError);
    QTest::newRow("session: HTTP error")
        << false << Response::withStatus(500) << int(Account::NetworkError);
    // The same bare magic means different things in the two steps: an unknown error as a key
    // reply, a failed authentication as a session reply. The two rows keep these mappings apart.
    QTest::newRow("session: only the magic")
        << false << Response::ok(magic) << int(Account::AuthenticationFailed);
    QTest::newRow("session: 15 bytes") << false << Response::ok(magic + QByteArray(15, '\x01'))
                                       << int(Account::AuthenticationFailed);
    // Long enough to hold a session ID and an encrypted part, so the client gets as far as opening
    // it, and the content then fails. That is reported as an unknown error and not as a wrong
    // password, unlike the 15-byte reply, which is too short for a session.
    QTest::newRow("session: garbage")
        << false << Response::ok(magic + QByteArray(80, '\x01')) << int(Account::UnknownError);
    // A server that cannot store answers either step with its server-error status; the
    // refusal status stays a failed authentication.
    QTest::newRow("key: server error")
        << true << Response::ok(magic + "\x08") << int(Account::ServerError);
    QTest::newRow("session: server error")
        << false << Response::ok(magic + "\x08") << int(Account::ServerError);
    QTest::newRow("key: refused") << true << Response::ok(magic + "\x02")
                                  << int(Account::AuthenticationFailed);
    QTest::newRow("session: refused")
        << false << Response::ok(magic + "\x02") << int(Account::AuthenticationFailed);
}

// Whatever goes wrong in either step, the caller must get exactly one verifyFinished: none would
// leave it waiting, two would confuse a retry. The account must be as it was before the attempt,
// and the following logIn() shows that no state of the failed handshake gets in the way.
void TestAccount::failedLogInEndsOnce()
{
    QFETCH(bool, atKeyStep);
    QFETCH(Response, reply);
    QFETCH(int, error);
    (atKeyStep ? script->keyOverrides : script->sessionOverrides).append(reply);
    QVERIFY(account->verify(QStringLiteral("12345"), QStringLiteral("secret1")));
    QVERIFY(waitForEvents(1));
    QTest::qWait(100);
    QCOMPARE(recorder->names(), strings({ "verifyFinished" }));
    QCOMPARE(recorder->events.at(0).value.toInt(), error);
    // A failure in the key step must not lead to a session request, so one request reaches the
    // log-in path; in the session step it is two. The scripted reply has been used up by now, so
    // the later log-in gets computed ones.
    QCOMPARE(script->callsTo(LoginPath).size(), atKeyStep ? 1 : 2);
    QVERIFY(account->userID().isEmpty());
    QVERIFY(account->sessionID().isEmpty());
    QCOMPARE(account->state(), Account::NoState);

    // The failure leaves nothing behind: the next attempt runs normally.
    recorder->events.clear();
    logIn();
    QCOMPARE(account->userID(), QStringLiteral("12345"));
}

void TestAccount::sessionReplyContentIsChecked_data()
{
    QTest::addColumn<PlainHook>("hook");
    // Declared return types: a deduced one would be a string builder over locals.
    QTest::newRow("checksum off") << PlainHook([](const QByteArray& plain) -> QByteArray {
        // Flips the lowest bit of the first checksum byte and leaves the content alone. The reply
        // still decrypts, and the comparison of the checksum is all that can turn it down.
        QByteArray crc = Encryptor::crc32(plain);
        crc[0] = char(crc.at(0) ^ 1);
        return crc + plain;
    });
    // The checksum holds but there is no room for a whole session key.
    QTest::newRow("19 bytes") << PlainHook([](const QByteArray& plain) -> QByteArray {
        return Encryptor::crc32(plain.left(19)) + plain.left(19);
    });
    QTest::newRow("nothing after the checksum")
        << PlainHook([](const QByteArray&) { return Encryptor::crc32(QByteArray()); });
}

// A second log-in that fails on its last reply must not disturb the session already held. ID, key
// and user are replaced together or not at all; a client that stored the new session ID before
// checking the encrypted part would mix two sessions.
void TestAccount::sessionReplyContentIsChecked()
{
    QFETCH(PlainHook, hook);
    logIn();
    const QByteArray sessionID = account->sessionID();
    const QByteArray sessionKey = account->sessionKey();

    // Set only after the first log-in has succeeded, since the hook stays in effect for all
    // session replies that follow.
    script->sessionPlainHook = hook;
    QVERIFY(account->verify(QStringLiteral("777"), QStringLiteral("Other7")));
    QVERIFY(waitForEvents(1));
    QTest::qWait(50);
    QCOMPARE(recorder->names(), strings({ "verifyFinished" }));
    QCOMPARE(recorder->events.at(0).value.toInt(), int(Account::UnknownError));
    QCOMPARE(account->userID(), QStringLiteral("12345"));
    QCOMPARE(account->sessionID(), sessionID);
    QCOMPARE(account->sessionKey(), sessionKey);

    // The earlier session is still in use.
    recorder->events.clear();
    int queryID = 0;
    QVERIFY(account->queryFriendList(queryID));
    QVERIFY(waitForEvents(1));
    QCOMPARE(recorder->names(), strings({ "queryFriendListFinished" }));
    QVERIFY(script->badRequests.isEmpty());
}

void TestAccount::newVerifySupersedesPendingOne_data()
{
    // The two ways to catch the first attempt in mid-flight. Which reply is held decides what the
    // client is waiting for when the second verify() arrives, and so which of its two kinds of
    // pending request has to be dropped.
    QTest::addColumn<bool>("holdKeyReply"); // else the session reply is held back
    QTest::addColumn<QString>("secondID");
    QTest::addColumn<QString>("secondPassword");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("userID");
    QTest::newRow("during the key step")
        << true << QStringLiteral("777") << QStringLiteral("Other7") << int(Account::Ok)
        << QStringLiteral("777");
    QTest::newRow("during the session step")
        << false << QStringLiteral("777") << QStringLiteral("Other7") << int(Account::Ok)
        << QStringLiteral("777");
    QTest::newRow("same account again")
        << false << QStringLiteral("12345") << QStringLiteral("secret1") << int(Account::Ok)
        << QStringLiteral("12345");
    // A call that is refused on the spot still cancels the attempt before it: the expected user is
    // empty, although the first attempt had valid data and its key reply arrives later.
    QTest::newRow("by a malformed ID") << true << QStringLiteral("x1") << QStringLiteral("Other7")
                                       << int(Account::IncorrectIDFormat) << QString();
    QTest::newRow("by a wrong password")
        << false << QStringLiteral("777") << QStringLiteral("wrong")
        << int(Account::AuthenticationFailed) << QString();
}

// One verifyFinished is expected for two calls to verify(), and it belongs to the second. The
// first attempt's reply is delayed by 400 ms and arrives after or during the second attempt, where
// it must neither log in the first account nor produce a signal.
void TestAccount::newVerifySupersedesPendingOne()
{
    QFETCH(bool, holdKeyReply);
    QFETCH(QString, secondID);
    QFETCH(QString, secondPassword);
    QFETCH(int, error);
    QFETCH(QString, userID);
    (holdKeyReply ? script->keyDelays : script->sessionDelays).append(400);
    // Counts replies at the level of the connection, below the account. The account is silent
    // about a superseded reply, so this spy is how the test knows that it has arrived.
    QSignalSpy finished(connection.get(), &ServerConnection::requestFinished);

    QVERIFY(account->verify(QStringLiteral("12345"), QStringLiteral("secret1")));
    // Waits until the first attempt is where the row wants it: one log-in request means that the
    // key reply is outstanding, two mean the session reply. Only one delay was queued, so the
    // requests of the second attempt are answered at once.
    QTRY_COMPARE(script->callsTo(LoginPath).size(), holdKeyReply ? 1 : 2);
    // The return value is left aside because it differs between the rows: the malformed ID gives
    // false, the others start a handshake. The signal is what all rows have in common.
    account->verify(secondID, secondPassword);

    QVERIFY(waitForEvents(1));
    // Let the held reply of the first attempt arrive; it must change nothing.
    QTRY_COMPARE(finished.count(), script->callsTo(LoginPath).size());
    QTest::qWait(50);
    QCOMPARE(recorder->names(), strings({ "verifyFinished" }));
    QCOMPARE(recorder->events.at(0).value.toInt(), error);
    QCOMPARE(account->userID(), userID);
    if (!userID.isEmpty()) {
        QCOMPARE(account->sessionID(), AccountScript::sessionIDFor(userID));
        QCOMPARE(account->sessionKey(), AccountScript::sessionKeyFor(userID));
    } else {
        QVERIFY(account->sessionID().isEmpty());
    }
    // Every reply was collected, the superseded one included.
    for (const QList<QVariant>& args : qAsConst(finished)) {
        // A reply nobody fetches stays in the connection, as foreignRequestIsIgnored() shows.
        // UnknownRequest for each finished ID means that the account has already taken the reply
        // out, also where it had no more use for it.
        QByteArray data;
        QCOMPARE(
            connection->getReply(args.at(0).toInt(), data), int(ServerConnection::UnknownRequest));
    }
}

// A slot for verifyFinished starts the next log-in at once, while the account is still inside its
// own emission. The account must have put the old attempt away before it emits; otherwise the
// cleanup after the signal would wipe out the new one.
void TestAccount::verifyFromInsideVerifyFinished()
{
    script->keyOverrides.append(Response::ok(NetWire::serverMagic() + QByteArray(15, '\x01')));
    int retries = 0;
    // The error is tested first, so the counter moves only on failed authentications and the retry
    // happens once. The final Ok starts nothing, which leaves two events in total.
    connect(account.get(), &Account::verifyFinished, this, [&](Account::VerifyError e) {
        if (e == Account::AuthenticationFailed && retries++ == 0)
            QVERIFY(account->verify(QStringLiteral("12345"), QStringLiteral("secret1")));
    });
    QVERIFY(account->verify(QStringLiteral("12345"), QStringLiteral("secret1")));
    QVERIFY(waitForEvents(2));
    QTest::qWait(50);
    QCOMPARE(recorder->events.size(), 2);
    QCOMPARE(recorder->events.at(0).value.toInt(), int(Account::AuthenticationFailed));
    QCOMPARE(recorder->events.at(1).value.toInt(), int(Account::Ok));
    QCOMPARE(account->userID(), QStringLiteral("12345"));
}

// ---- requests and replies ------------------------------------------------------------------

void TestAccount::requestBodies_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("payload");

    // The length is given because of the NULs inside: 8 bytes for the opening tag, 4 + 8 + 5 for
    // the entry with its padded ID, and 9 for the closing tag make 34.
    const QByteArray id12345("<IDList><ID>12345\0\0\0</ID></IDList>", 34);
    const QByteArray id42("42\0\0\0\0\0\0", 8);
    // One character for the reader, but two UTF-16 units in a QString and four bytes in UTF-8. The
    // rows with it show in which of these the 62-character limit is counted.
    const QString emoji = QStringLiteral("\U0001F600");
    QTest::newRow("reset session")
        << Operation([](Account& a, int& q) { return a.resetSession(q); }) << ActionPath
        << bytes({ 0x05, 0x00 });
    // Both passwords follow the two command bytes, each closed by a NUL: 4 + 1 + 4 + 1 = 10 bytes.
    // The final NUL belongs to the request, hence the explicit length.
    QTest::newRow("password") << Operation([](Account& a, int& q) {
        return a.setPassword(QStringLiteral("old1"), QStringLiteral("New2"), q);
    }) << ActionPath << bytes({ 0x09, 0x00 }) + QByteArray("old1\0New2\0", 10);
    QTest::newRow("offline message")
        << Operation([](Account& a, int& q) { return a.setOfflineMsg(QStringLiteral("hi"), q); })
        << ActionPath << bytes({ 0x07, 0x00 }) + "<MSG>hi</MSG>";
    // The text goes out unescaped, so the payload holds the closing tag twice. The row fixes the
    // bytes the client sends and leaves finding the right end to the reader.
    QTest::newRow("offline message holding the closing tag") << Operation([](Account& a, int& q) {
        return a.setOfflineMsg(QStringLiteral("a</MSG>b"), q);
    }) << ActionPath << bytes({ 0x07, 0x00 }) + "<MSG>a</MSG>b</MSG>";
    QTest::newRow("offline message of 100 characters") << Operation([](Account& a, int& q) {
        return a.setOfflineMsg(QString(100, QLatin1Char('m')), q);
    }) << ActionPath << bytes({ 0x07, 0x00 }) + "<MSG>" + QByteArray(62, 'm') + "</MSG>";
    // 61 letters and the emoji's two units make 63, and a plain cut at 62 would keep half a
    // surrogate pair, which has no valid UTF-8 form. The whole emoji is dropped and 61 letters
    // remain.
    QTest::newRow("emoji across the cut") << Operation([emoji](Account& a, int& q) {
        return a.setOfflineMsg(QString(61, QLatin1Char('m')) + emoji, q);
    }) << ActionPath << bytes({ 0x07, 0x00 }) + "<MSG>" + QByteArray(61, 'm') + "</MSG>";
    // 60 letters and one emoji come to exactly 62 units, so that emoji stays and the second one
    // goes. In UTF-8 this is 60 + 4 = 64 bytes, which shows that the limit counts UTF-16 units and
    // not bytes.
    QTest::newRow("emoji ending at the cut")
        << Operation([emoji](Account& a, int& q) {
               return a.setOfflineMsg(QString(60, QLatin1Char('m')) + emoji + emoji, q);
           })
        << ActionPath
        << bytes({ 0x07, 0x00 }) + "<MSG>" + QByteArray(60, 'm') + emoji.toUtf8() + "</MSG>";
    QTest::newRow("friend list") << Operation([](Account& a, int& q) {
        return a.queryFriendList(q);
    }) << FriendPath << bytes({ 0x01, 0x02 });
    QTest::newRow("add friend") << Operation([](Account& a, int& q) {
        return a.addFriend(QStringLiteral("12345"), q);
    }) << FriendPath << bytes({ 0x02, 0x00 }) + id12345;
    // "ab" is no valid account ID by the rules of verify(), but it fits the 8-byte field and is
    // sent. Friend operations refuse only IDs that the field could not carry unchanged.
    QTest::newRow("add friend, ID not checked")
        << Operation([](Account& a, int& q) { return a.addFriend(QStringLiteral("ab"), q); })
        << FriendPath
        << bytes({ 0x02, 0x00 }) + QByteArray("<IDList><ID>ab\0\0\0\0\0\0</ID></IDList>", 34);
    QTest::newRow("remove friend")
        << Operation([](Account& a, int& q) { return a.removeFriend(QStringLiteral("12345"), q); })
        << FriendPath << bytes({ 0x03, 0x00 }) + id12345;
    QTest::newRow("remarks of nobody")
        << Operation([](Account& a, int& q) { return a.queryFriendRemarks({}, q); }) << FriendPath
        << bytes({ 0x0B, 0x00 }) + "<IDList></IDList>";
    // Asking for the same ID twice gives two entries: 8 + 2 * 17 + 9 = 51 bytes. The remarks come
    // back as a plain list without IDs, so the caller has to match them by position, and leaving
    // out duplicates would shift the rest.
    QTest::newRow("remarks, duplicates kept") << Operation([](Account& a, int& q) {
        return a.queryFriendRemarks({ QStringLiteral("7"), QStringLiteral("7") }, q);
    }) << FriendPath
                                              << bytes({ 0x0B, 0x00 })
            + QByteArray("<IDList><ID>7\0\0\0\0\0\0\0</ID><ID>7\0\0\0\0\0\0\0</ID></IDList>", 51);
    // The remark is sent with a 16-bit length, low byte first, that counts the closing NUL. An
    // empty remark therefore has length 1 and the single NUL, not length 0.
    QTest::newRow("empty remarks") << Operation([](Account& a, int& q) {
        return a.setFriendRemarks(QStringLiteral("42"), QString(), q);
    }) << FriendPath << bytes({ 0x0C, 0x00 }) + id42 + bytes({ 1, 0, 0 });
    QTest::newRow("remarks of 3 bytes") << Operation([](Account& a, int& q) {
        return a.setFriendRemarks(QStringLiteral("42"), QStringLiteral("abc"), q);
    }) << FriendPath << bytes({ 0x0C, 0x00 }) + id42 + bytes({ 4, 0 }) + "abc" + bytes({ 0 });
    // The length is that of the encoded text: one character, two bytes in UTF-8, and the NUL make
    // 3.
    QTest::newRow("remarks counted in UTF-8") << Operation([](Account& a, int& q) {
        return a.setFriendRemarks(QStringLiteral("42"), QStringLiteral("\u00e9"), q);
    }) << FriendPath << bytes({ 0x0C, 0x00 }) + id42 + bytes({ 3, 0, 0xC3, 0xA9, 0 });
    // 65534 bytes and the NUL give 65535, the largest value the length field can hold. One byte
    // more is refused before sending; refusedOperationsSendNothing_data() has that row.
    QTest::newRow("longest remarks") << Operation([](Account& a, int& q) {
        return a.setFriendRemarks(QStringLiteral("42"), QString(65534, QLatin1Char('r')), q);
    }) << FriendPath
                                     << bytes({ 0x0C, 0x00 }) + id42 + bytes({ 0xFF, 0xFF })
            + QByteArray(65534, 'r') + bytes({ 0 });
    QTest::newRow("friend info") << Operation([](Account& a, int& q) {
        return a.queryFriendInfo(QStringLiteral("12345"), q);
    }) << FriendPath << bytes({ 0x0A, 0x01 }) + id12345;
}

// Runs without a log-in, so the envelopes use the empty session that script and client both start
// with. The default reply is enough here, because only the request is judged; waiting for the
// event also shows that the signal carries the ID handed out by the call.
void TestAccount::requestBodies()
{
    QFETCH(Operation, operation);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, payload);
    int queryID = 0;
    QVERIFY(operation(*account, queryID));
    QVERIFY(queryID > 0);
    QVERIFY(waitForEvents(1));
    QCOMPARE(recorder->events.at(0).queryID, queryID);
    QCOMPARE(script->calls.size(), 1);
    QCOMPARE(script->calls.at(0).path, path);
    QCOMPARE(script->calls.at(0).payload, payload);
}

void TestAccount::refusedOperationsSendNothing_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::newRow("old password malformed") << Operation(
        [](Account& a, int& q) { return a.setPassword(QString(), QStringLiteral("abc"), q); });
    QTest::newRow("new password malformed") << Operation([](Account& a, int& q) {
        return a.setPassword(QStringLiteral("abc"), QStringLiteral("a b"), q);
    });
    QTest::newRow("new password too long") << Operation([](Account& a, int& q) {
        return a.setPassword(QStringLiteral("abc"), QString(17, QLatin1Char('p')), q);
    });
    // The account has no state before log-in, and setState() needs one to change. The same call is
    // accepted in stateReplies(), which logs in first.
    QTest::newRow("state before log-in")
        << Operation([](Account& a, int& q) { return a.setState(Account::Online, q); });
    // IDs the 8-byte field cannot carry would be cut or mangled into another account's ID.
    QTest::newRow("add nine digits") << Operation(
        [](Account& a, int& q) { return a.addFriend(QStringLiteral("123456789"), q); });
    QTest::newRow("remove non-Latin-1") << Operation(
        [](Account& a, int& q) { return a.removeFriend(QStringLiteral("12\u4e2d"), q); });
    QTest::newRow("remarks of one long ID") << Operation([](Account& a, int& q) {
        return a.queryFriendRemarks({ QStringLiteral("1"), QStringLiteral("123456789") }, q);
    });
    QTest::newRow("remarks for a long ID") << Operation([](Account& a, int& q) {
        return a.setFriendRemarks(QStringLiteral("123456789"), QStringLiteral("x"), q);
    });
    QTest::newRow("info of a long ID") << Operation(
        [](Account& a, int& q) { return a.queryFriendInfo(QStringLiteral("123456789"), q); });
    // The 16-bit length field (which counts the closing NUL) cannot describe these.
    QTest::newRow("remarks of 65535 bytes") << Operation([](Account& a, int& q) {
        return a.setFriendRemarks(QStringLiteral("42"), QString(65535, QLatin1Char('r')), q);
    });
}

// A refused operation reports itself through its return value alone: no signal and no request, not
// even the search for the server. The -7 stands in the ID before the call and must still be there
// after it, so the caller's variable is written only when a request was handed over.
void TestAccount::refusedOperationsSendNothing()
{
    QFETCH(Operation, operation);
    int queryID = -7;
    QVERIFY(!operation(*account, queryID));
    QCOMPARE(queryID, -7);
    QTest::qWait(50);
    QCOMPARE(script->http.requestCount(), 0);
    QVERIFY(recorder->events.isEmpty());
}

// When no server address can be found, all calls return false and none emits a signal. For
// verify() this is the difference from a malformed ID, which also returns false but does report
// it. The message check shows that an offline text is not kept when its request could not be sent.
void TestAccount::noServerMeansFalseWithoutSignal()
{
    script->http.stopServingRootQueries();
    QVERIFY(!account->verify(QStringLiteral("12345"), QStringLiteral("secret1")));
    int queryID = -7;
    QVERIFY(!account->queryFriendList(queryID));
    QVERIFY(!account->setOfflineMsg(QStringLiteral("gone"), queryID));
    QCOMPARE(queryID, -7);
    QVERIFY(account->offlineMsg().isEmpty()); // only taken when handed over
    QTest::qWait(50);
    QVERIFY(recorder->events.isEmpty());
    QVERIFY(script->calls.isEmpty());
}

// The counterpart to the test above: once the request is handed over, the new text counts as the
// account's own, before a reply and even when the reply is an error. The stored text is the one
// that was sent, cut from 70 to 62 characters.
void TestAccount::offlineMessageIsStoredAtHandOver()
{
    script->handler = [](const AccountScript::Call&) { return Response::withStatus(500); };
    int queryID = 0;
    QVERIFY(account->setOfflineMsg(QString(70, QLatin1Char('o')), queryID));
    QCOMPARE(account->offlineMsg(), QString(62, QLatin1Char('o')));
    QVERIFY(waitForEvents(1));
    QCOMPARE(recorder->names(), strings({ "queryError" }));
    QCOMPARE(account->offlineMsg(), QString(62, QLatin1Char('o')));
}

void TestAccount::statusStripping_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("signal");
    QTest::addColumn<QVariant>("value");

    const Operation reset = [](Account& a, int& q) { return a.resetSession(q); };
    const Operation password = [](Account& a, int& q) {
        return a.setPassword(QStringLiteral("a"), QStringLiteral("b"), q);
    };
    const Operation offline = [](Account& a, int& q) { return a.setOfflineMsg(QString(), q); };
    const Operation add = [](Account& a, int& q) { return a.addFriend(QStringLiteral("1"), q); };
    const Operation remove = [](Account& a, int& q) {
        return a.removeFriend(QStringLiteral("1"), q);
    };
    const Operation remarks = [](Account& a, int& q) {
        return a.setFriendRemarks(QStringLiteral("1"), QStringLiteral("r"), q);
    };
    const Operation list = [](Account& a, int& q) { return a.queryFriendList(q); };
    const Operation notes = [](Account& a, int& q) {
        return a.queryFriendRemarks({ QStringLiteral("1") }, q);
    };
    const Operation info = [](Account& a, int& q) {
        return a.queryFriendInfo(QStringLiteral("1"), q);
    };
    // A list with type f names the IDs an operation failed for. The block with one ID and the
    // empty one differ only in their entries, so the rows can show that the entries decide, not
    // the block's presence.
    const QByteArray failedBlock = ListFormats::writeIDListBlock("f", strings({ "1" }));
    const QByteArray emptyFailed = ListFormats::writeIDListBlock("f", QStringList());

    const QVariant no(false);
    const QVariant yes(true);
    const QVariant none(QStringList {});
    const QByteArray resetDone("resetSessionFinished");
    const QByteArray passwordDone("setPasswordFinished");
    const QByteArray offlineDone("setOfflineMsgFinished");
    const QByteArray addDone("addFriendFinished");
    const QByteArray removeDone("removeFriendFinished");
    const QByteArray remarksDone("setFriendRemarksFinished");
    QTest::newRow("reset, empty") << reset << QByteArray() << resetDone << no;
    QTest::newRow("reset, 1 byte") << reset << bytes({ 1 }) << resetDone << no;
    // Two bytes are a complete status for most operations, but a session reset has to bring a new
    // session behind them. Without it the result is false; the lengths in between are tried in
    // resetSessionReplacesTheSession().
    QTest::newRow("reset, 2 bytes") << reset << bytes({ 1, 0 }) << resetDone << no;
    QTest::newRow("password, empty") << password << QByteArray() << passwordDone << no;
    QTest::newRow("password, 1 byte") << password << bytes({ 1 }) << passwordDone << no;
    // For the password the second byte is the result, and only the value 1 means success. The row
    // with 2 followed by a 1 makes sure that neither another non-zero value nor a later byte is
    // taken for it.
    QTest::newRow("password, second byte 1") << password << bytes({ 1, 1 }) << passwordDone << yes;
    QTest::newRow("password, second byte 0") << password << bytes({ 1, 0 }) << passwordDone << no;
    QTest::newRow("password, second byte 2")
        << password << bytes({ 1, 2, 1 }) << passwordDone << no;
    QTest::newRow("offline, empty") << offline << QByteArray() << offlineDone << no;
    QTest::newRow("offline, 1 byte") << offline << bytes({ 1 }) << offlineDone << no;
    // Here the length decides: two bytes are a success although the second one is 0. The same
    // reply to a password change is a failure.
    QTest::newRow("offline, 2 bytes") << offline << bytes({ 1, 0 }) << offlineDone << yes;
    QTest::newRow("add, empty") << add << QByteArray() << addDone << no;
    QTest::newRow("add, 1 byte") << add << bytes({ 1 }) << addDone << no;
    QTest::newRow("add, no block") << add << bytes({ 1, 0 }) << addDone << yes;
    // Adding and removing a friend succeed unless the reply lists a failed ID. An f block without
    // entries counts like no block at all, and a reply under two bytes is a failure before lists
    // are looked at.
    QTest::newRow("add, empty f block") << add << bytes({ 1, 0 }) + emptyFailed << addDone << yes;
    QTest::newRow("add, failed ID") << add << bytes({ 1, 0 }) + failedBlock << addDone << no;
    QTest::newRow("remove, 1 byte") << remove << bytes({ 1 }) << removeDone << no;
    QTest::newRow("remove, no block") << remove << bytes({ 1, 0 }) << removeDone << yes;
    QTest::newRow("remove, failed ID")
        << remove << bytes({ 1, 0 }) + failedBlock << removeDone << no;
    QTest::newRow("set remarks, 1 byte") << remarks << bytes({ 1 }) << remarksDone << no;
    QTest::newRow("set remarks, 2 bytes") << remarks << bytes({ 1, 0 }) << remarksDone << yes;
    // The list replies do not consult the flag: too short means empty lists.
    QTest::newRow("list, empty") << list << QByteArray() << QByteArray("queryFriendListFinished")
                                 << none;
    QTest::newRow("list, 1 byte") << list << bytes({ 1 }) << QByteArray("queryFriendListFinished")
                                  << none;
    QTest::newRow("remarks, 1 byte")
        << notes << bytes({ 1 }) << QByteArray("queryFriendRemarksFinished") << none;
    QTest::newRow("info, empty") << info << QByteArray() << QByteArray("queryFriendInfoFinished")
                                 << none;
}

// Sends one scripted payload, already stripped of its envelope problems, through each operation
// and checks which signal and value come out. The short wait after the first event would show a
// reply that is reported twice.
void TestAccount::statusStripping()
{
    QFETCH(Operation, operation);
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, signal);
    QFETCH(QVariant, value);
    script->handler = [&](const AccountScript::Call&) { return script->sealed(reply); };
    int queryID = 0;
    QVERIFY(operation(*account, queryID));
    QVERIFY(waitForEvents(1));
    QTest::qWait(20);
    QCOMPARE(recorder->events.size(), 1);
    QCOMPARE(recorder->events.at(0).signal, signal);
    QCOMPARE(recorder->events.at(0).queryID, queryID);
    QCOMPARE(recorder->events.at(0).value, value);
}

void TestAccount::stateReplies_data()
{
    QTest::addColumn<int>("requested");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("successful");
    QTest::addColumn<int>("state");
    QTest::newRow("busy") << int(Account::Busy) << bytes({ 1, 4 }) << true << int(Account::Busy);
    // The state in the reply is taken over as it is, even when it is not the one requested and has
    // no name in the enum. The next row shows that the byte is read as signed: 0xFF becomes -1.
    QTest::newRow("raw byte 3") << int(Account::Hide) << bytes({ 1, 3 }) << true << 3;
    QTest::newRow("signed byte") << int(Account::Hide) << bytes({ 1, 0xFF }) << true << -1;
    // Without a second byte there is no state to take, so the result is false and the account
    // keeps the Online it got at log-in.
    QTest::newRow("too short") << int(Account::Busy) << bytes({ 1 }) << false
                               << int(Account::Online);
    QTest::newRow("empty") << int(Account::Busy) << QByteArray() << false << int(Account::Online);
}

// The log-in is needed because setState() refuses to work without a known state. What the account
// ends up with comes from the reply, not from the request, and the signal and state() must agree
// on it.
void TestAccount::stateReplies()
{
    QFETCH(int, requested);
    QFETCH(QByteArray, reply);
    QFETCH(bool, successful);
    QFETCH(int, state);
    logIn();
    QCOMPARE(account->state(), Account::Online);
    script->handler = [&](const AccountScript::Call&) { return script->sealed(reply); };
    int queryID = 0;
    QVERIFY(account->setState(Account::OnlineState(requested), queryID));
    QVERIFY(waitForEvents(1));
    QCOMPARE(script->calls.last().path, ActionPath);
    QCOMPARE(script->calls.last().payload, bytes({ 0x08, quint8(requested) }));
    QCOMPARE(recorder->names(), strings({ "setStateFinished" }));
    QCOMPARE(recorder->events.at(0).queryID, queryID);
    QCOMPARE(recorder->events.at(0).value, QVariant(QVariantList { successful, state }));
    QCOMPARE(int(account->state()), state);
}

void TestAccount::resetSessionReplacesTheSession_data()
{
    QTest::addColumn<QByteArray>("rest");
    QTest::addColumn<bool>("successful");
    const QByteArray newID = QByteArrayLiteral("NEW-SESSION-ID-1");
    const QByteArray newKey = QByteArrayLiteral("new-session-key1");
    QTest::newRow("32 bytes") << newID + newKey << true;
    // Only the first 32 bytes behind the status matter, 16 of session ID and 16 of key. What
    // follows them is ignored and must not find its way into the key.
    QTest::newRow("more than 32 bytes") << newID + newKey + "tail" << true;
    // A cut key would leave a session that no later request could use.
    QTest::newRow("31 bytes") << newID + newKey.left(15) << false;
    QTest::newRow("17 bytes") << newID + "k" << false;
    QTest::newRow("16 bytes") << newID << false;
}

// A reset replaces session ID and key together or leaves both alone. The friend-list query at the
// end proves it in use: the script answers only envelopes under the session that should be in
// force for the row.
void TestAccount::resetSessionReplacesTheSession()
{
    QFETCH(QByteArray, rest);
    QFETCH(bool, successful);
    logIn();
    const QByteArray oldID = account->sessionID();
    const QByteArray oldKey = account->sessionKey();
    script->handler = [&](const AccountScript::Call& call) {
        // Sealed before the script changes its own session, because the client can open this reply
        // only with the key it sent the request under. In the other order the reply would arrive
        // under a key the client has yet to learn from it.
        const Response response = script->sealed(bytes({ 1, 0 }) + rest);
        // Only the reset request itself moves the script to the new session, and only in the rows
        // where the client should follow. The later friend-list query passes through the same
        // handler and must not change anything.
        if (call.payload == bytes({ 0x05, 0x00 }) && successful) {
            script->sessionID = rest.left(16);
            script->key = rest.mid(16, 16);
        }
        return response;
    };
    int queryID = 0;
    QVERIFY(account->resetSession(queryID));
    QVERIFY(waitForEvents(1));
    QCOMPARE(recorder->names(), strings({ "resetSessionFinished" }));
    QCOMPARE(recorder->events.at(0).value.toBool(), successful);
    QCOMPARE(account->sessionID(), successful ? rest.left(16) : oldID);
    QCOMPARE(account->sessionKey(), successful ? rest.mid(16, 16) : oldKey);

    // The next request travels under whichever session is in force.
    recorder->events.clear();
    QVERIFY(account->queryFriendList(queryID));
    QVERIFY(waitForEvents(1));
    QCOMPARE(recorder->names(), strings({ "queryFriendListFinished" }));
    QVERIFY(script->badRequests.isEmpty());
}

void TestAccount::queryErrorMapping_data()
{
    QTest::addColumn<Response>("reply");
    QTest::addColumn<int>("error");
    const QByteArray magic("ParLoxSR");
    const QByteArray noKey; // no session yet: the channel works under empty key material
    const int network = int(Account::QueryError::NetworkError);
    const int version = int(Account::QueryError::VersionNotSupported);
    const int unknown = int(Account::QueryError::UnknownError);
    // Builds a correctly sealed reply with nothing but a status in it. Envelope and checksum are
    // in order for these rows, so the status byte alone leads to the error.
    auto status = [&](quint8 code) {
        return Response::ok(TestSeal::replyBody(noKey, bytes({ code, 0 })));
    };
    QTest::newRow("HTTP error") << Response::withStatus(500) << network;
    QTest::newRow("connection closed") << Response::closeConnection() << network;
    // Of the status values tried here only 4 has an error of its own, the unsupported version. 0,
    // 2 and 3 end as unknown errors.
    QTest::newRow("status 4") << status(4) << version;
    QTest::newRow("status 2") << status(2) << unknown;
    QTest::newRow("status 3") << status(3) << unknown;
    QTest::newRow("status 0") << status(0) << unknown;
    // The reply is sealed properly but under key material the client does not have. It cannot be
    // opened, and that is reported as an unknown error and not as trouble with the network.
    QTest::newRow("another key") << Response::ok(TestSeal::replyBody("other key", bytes({ 1, 0 })))
                                 << unknown;
    QTest::newRow("only the magic") << Response::ok(magic) << unknown;
    QTest::newRow("3 bytes after the magic") << Response::ok(magic + "abc") << unknown;
}

// A query that fails ends in one queryError with the query's ID and without its usual finished
// signal, so a caller waiting for that ID gets exactly one answer.
void TestAccount::queryErrorMapping()
{
    QFETCH(Response, reply);
    QFETCH(int, error);
    script->handler = [&](const AccountScript::Call&) { return reply; };
    int queryID = 0;
    QVERIFY(account->queryFriendList(queryID));
    QVERIFY(waitForEvents(1));
    QTest::qWait(20);
    QCOMPARE(recorder->names(), strings({ "queryError" }));
    QCOMPARE(recorder->events.at(0).queryID, queryID);
    QCOMPARE(recorder->events.at(0).value.toInt(), error);
}

// Several users can share one ServerConnection, and its requestFinished signal reaches all of
// them. The account may act only on IDs it was given for its own requests; if it fetched the other
// reply, the rightful owner would find nothing.
void TestAccount::foreignRequestIsIgnored()
{
    QSignalSpy finished(connection.get(), &ServerConnection::requestFinished);
    int foreignID = 0;
    QVERIFY(connection->sendRequestAsync(1, QString::fromLatin1(FriendPath),
        TestSeal::seal(QByteArray(), bytes({ 0x01, 0x02 })), foreignID));
    int queryID = 0;
    QVERIFY(account->queryFriendList(queryID));
    // Waits for both replies at the connection before judging. The account has then been told of
    // the foreign one too and has had its chance to react wrongly.
    QTRY_COMPARE(finished.count(), 2);
    QTest::qWait(20);
    QCOMPARE(recorder->names(), strings({ "queryFriendListFinished" }));
    QCOMPARE(recorder->events.at(0).queryID, queryID);

    // The other request's reply is still there for its owner.
    QByteArray data;
    QCOMPARE(connection->getReply(foreignID, data), 0);
    QByteArray payload;
    QVERIFY(TestSeal::open(QByteArray(), data, &payload));
    QCOMPARE(payload, bytes({ 1, 0 }));
}

// ---- friend replies ------------------------------------------------------------------------

void TestAccount::friendListSignalOrder_data()
{
    using ListFormats::IDListEntry;
    QTest::addColumn<QByteArray>("lists");
    QTest::addColumn<QStringList>("events");
    // The w block lists pending requests and the c block the friends with their states. An entry
    // without a state attribute is reported with state 0, as "23:0" shows.
    QTest::newRow("two requests, three friends")
        << ListFormats::writeIDListBlock("w", strings({ "11", "12" }))
            + "<IDList t=c><ID s=1>21</ID><ID s=4>22</ID><ID>23</ID></IDList>"
        << strings({ "friendRequest 11", "friendRequest 12",
               "queryFriendListFinished 21:1,22:4,23:0" });
    // The blocks are written in the order c, w, b, and the signals come as removals, requests,
    // then the finished list. The order of the signals is fixed by the account and does not follow
    // the reply.
    QTest::newRow("all blocks, friends written first")
        << ListFormats::writeIDListBlock("c", QList<IDListEntry> { { QStringLiteral("31"), 2 } })
            + ListFormats::writeIDListBlock("w", strings({ "41" }))
            + ListFormats::writeIDListBlock("b", strings({ "51", "52" }))
        << strings({ "friendRemoved 51", "friendRemoved 52", "friendRequest 41",
               "queryFriendListFinished 31:2" });
    QTest::newRow("state digit passed on unchanged")
        << QByteArray("<IDList t=c><ID s=7>61</ID><ID s=3>62</ID></IDList>")
        << strings({ "queryFriendListFinished 61:7,62:3" });
    // A reply without lists still finishes the query. The expected text ends in a blank because
    // the empty list is joined to nothing behind the signal's name.
    QTest::newRow("no blocks") << QByteArray() << strings({ "queryFriendListFinished " });
}

// Compares all signals as one sequence, so a signal out of place fails as surely as a wrong value.
// The list signal comes last, which tells a receiver that the removals and requests of this reply
// are complete.
void TestAccount::friendListSignalOrder()
{
    QFETCH(QByteArray, lists);
    QFETCH(QStringList, events);
    script->handler = [&](const AccountScript::Call&) {
        return script->sealed(bytes({ 1, 0 }) + lists);
    };
    int queryID = 0;
    QVERIFY(account->queryFriendList(queryID));
    QVERIFY(waitForEvents(events.size()));
    QTest::qWait(20);
    QStringList seen;
    for (const Event& e : qAsConst(recorder->events)) {
        const QString value = e.value.type() == QVariant::StringList
            ? e.value.toStringList().join(QLatin1Char(','))
            : e.value.toString();
        seen.append(QString::fromLatin1(e.signal) + QLatin1Char(' ') + value);
        if (e.signal == "queryFriendListFinished")
            QCOMPARE(e.queryID, queryID);
    }
    QCOMPARE(seen, events);
}

// A receiver that answers a friend request at once, even from a nested event loop (a modal
// box), gets its own reply and still the rest of the friend list.
void TestAccount::requestsFromInsideFriendSignals()
{
    // The script tells the two requests apart by their payload: the friend-list query gets one
    // pending request and one friend, and the friend addition gets a plain success.
    script->handler = [&](const AccountScript::Call& call) {
        if (call.payload == bytes({ 0x01, 0x02 })) {
            return script->sealed(bytes({ 1, 0 })
                + ListFormats::writeIDListBlock("w", strings({ "41" }))
                + "<IDList t=c><ID s=1>31</ID></IDList>");
        }
        return script->sealed(bytes({ 1, 0 }));
    };
    int addID = 0;
    connect(account.get(), &Account::friendRequest, this, [&](const QString& id) {
        QVERIFY(account->addFriend(id, addID));
        // What a modal question box does: a nested event loop until the answer is in.
        QEventLoop loop;
        // The loop is the receiver, so this connection ends with it. The timer is there so that a
        // reply that never comes shows up as a failed comparison and does not hang the run.
        connect(account.get(), &Account::addFriendFinished, &loop, &QEventLoop::quit);
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
    });
    int queryID = 0;
    QVERIFY(account->queryFriendList(queryID));
    QVERIFY(waitForEvents(3));
    QTest::qWait(20);
    // The addition finishes in the nested loop, between the friend request and the end of the
    // list. The account must therefore hold the rest of the parsed reply in a form that survives
    // other replies being handled in the middle of its signals.
    QCOMPARE(recorder->names(),
        strings({ "friendRequest", "addFriendFinished", "queryFriendListFinished" }));
    QCOMPARE(recorder->events.at(1).queryID, addID);
    QCOMPARE(recorder->events.at(2).queryID, queryID);
    QCOMPARE(recorder->events.at(2).value.toStringList(), strings({ "31:1" }));
    QCOMPARE(script->calls.last().payload,
        bytes({ 0x02, 0x00 }) + QByteArray("<IDList><ID>41\0\0\0\0\0\0</ID></IDList>", 34));
}

void TestAccount::remarksAndInfoReplies_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<QByteArray>("lists");
    QTest::addColumn<QStringList>("values");
    const Operation remarks = [](Account& a, int& q) {
        return a.queryFriendRemarks({ QStringLiteral("1"), QStringLiteral("2") }, q);
    };
    const Operation info = [](Account& a, int& q) {
        return a.queryFriendInfo(QStringLiteral("1"), q);
    };
    // Remarks are cut at a NUL but keep their outer blanks, whereas the offline message at log-in
    // is trimmed as well. The empty remark stays in the list, because remarks are matched to the
    // requested IDs by position.
    QTest::newRow("remarks") << remarks
                             << ListFormats::writeMList({ { "NOTE", "Bob" }, { "NOTE", {} },
                                    { "NOTE", QByteArray("Al\0ice", 6) },
                                    { "NOTE", " Zo\xc3\xab " } })
                             << strings({ "Bob", "", "Al", " Zo\xc3\xab " });
    QTest::newRow("no remarks") << remarks << ListFormats::writeMList({}) << QStringList();
    // IDs and messages are separate entries that are paired by position. The second ID has no
    // message and gets an empty one; its trailing NULs are padding and do not belong to the ID.
    QTest::newRow("info, fewer messages")
        << info
        << ListFormats::writeMList(
               { { "ID", "1" }, { "MSG", "hi" }, { "ID", QByteArray("2\0\0", 3) } })
        << strings({ "1|hi", "2|" });
    // A message without an ID to go with it is dropped, so the number of entries follows the IDs.
    QTest::newRow("info, more messages")
        << info << ListFormats::writeMList({ { "ID", "1" }, { "MSG", "hi" }, { "MSG", "extra" } })
        << strings({ "1|hi" });
}

void TestAccount::remarksAndInfoReplies()
{
    QFETCH(Operation, operation);
    QFETCH(QByteArray, lists);
    QFETCH(QStringList, values);
    script->handler = [&](const AccountScript::Call&) {
        return script->sealed(bytes({ 1, 0 }) + lists);
    };
    int queryID = 0;
    QVERIFY(operation(*account, queryID));
    QVERIFY(waitForEvents(1));
    QCOMPARE(recorder->events.size(), 1);
    QCOMPARE(recorder->events.at(0).queryID, queryID);
    QCOMPARE(recorder->events.at(0).value.toStringList(), values);
}

// ---- held friend-list polls ---------------------------------------------------------------

namespace {

// Adds to the headers the reply already has. It works on its own copy, so a response kept by the
// caller stays as it was.
Response withHeaders(Response response, const ScriptedHttpServer::HeaderList& headers)
{
    response.headers += headers;
    return response;
}

// Every event as "signal value", friend lists joined by commas.
QStringList eventTexts(const QList<Event>& events)
{
    QStringList seen;
    for (const Event& e : events) {
        const QString value = e.value.type() == QVariant::StringList
            ? e.value.toStringList().join(QLatin1Char(','))
            : e.value.toString();
        seen.append(QString::fromLatin1(e.signal) + QLatin1Char(' ') + value);
    }
    return seen;
}

} // namespace

// The held friend list is the friend list with headers more: the reply's tag comes back in the
// next poll's If-None-Match (only a well-formed one), the reply's Preference-Applied says
// whether the server holds, and the reply brings the same signals as any friend list, then
// the job's end.
void TestAccount::heldFriendList_data()
{
    QTest::addColumn<ScriptedHttpServer::HeaderList>("replyHeaders");
    QTest::addColumn<QByteArray>("tag"); // what the next poll names
    QTest::addColumn<bool>("granted");

    const QByteArray applied = "Preference-Applied";
    QTest::newRow("granting, strong tag")
        << ScriptedHttpServer::HeaderList { { "ETag", "\"17\"" }, { applied, "wait=25" } }
        << QByteArray("\"17\"") << true;
    // Header names are matched without regard to case, as HTTP requires. A weak tag is kept whole:
    // the W/ in front is part of what goes back to the server.
    QTest::newRow("granting, weak tag, lower-case names") << ScriptedHttpServer::HeaderList {
        { "etag", "W/\"a-1\"" }, { "preference-applied", "wait=20" }
    } << QByteArray("W/\"a-1\"") << true;
    QTest::newRow("tag without quotes is not sent back")
        << ScriptedHttpServer::HeaderList { { "ETag", "17" }, { applied, "wait=25" } }
        << QByteArray() << true;
    // Echoing such a tag would put a malformed value into If-None-Match, since the quote inside
    // ends it early. The client forgets it and asks for the list without a condition.
    QTest::newRow("tag with a quote inside is not sent back")
        << ScriptedHttpServer::HeaderList { { "ETag", "\"1\"7\"" }, { applied, "wait=25" } }
        << QByteArray() << true;
    // The tag and the grant are independent: a server may tag its lists without holding polls. The
    // tag is then still used in the next poll.
    QTest::newRow("tagged but not granted")
        << ScriptedHttpServer::HeaderList { { "ETag", "\"5\"" } } << QByteArray("\"5\"") << false;
    QTest::newRow("ignores the headers")
        << ScriptedHttpServer::HeaderList {} << QByteArray() << false;
}

void TestAccount::heldFriendList()
{
    QFETCH(ScriptedHttpServer::HeaderList, replyHeaders);
    QFETCH(QByteArray, tag);
    QFETCH(bool, granted);

    const QByteArray lists = ListFormats::writeIDListBlock("b", strings({ "51" }))
        + ListFormats::writeIDListBlock("w", strings({ "41" }))
        + "<IDList t=c><ID s=1>21</ID></IDList>";
    script->handler = [&](const AccountScript::Call& call) {
        if (call.path == FriendPath)
            return withHeaders(script->sealed(bytes({ 1, 0 }) + lists), replyHeaders);
        return script->sealed(bytes({ 1, 0 }));
    };
    logIn();

    QPointer<HeldPollJob> job = account->pollFriendList();
    QVERIFY(job);
    int eventsBeforeJob = -1;
    // Starts as the opposite of the expected value, so the comparison below can succeed only if
    // the job's finished signal has really set it.
    bool jobGranted = !granted;
    connect(job.data(), &HeldPollJob::finished, this, [&](HeldPollJob* done) {
        eventsBeforeJob = recorder->events.size();
        jobGranted = done->holdingGranted();
    });
    QTRY_VERIFY(eventsBeforeJob >= 0);
    QStringList expected;
    // The account starts out without a grant, so the change is reported only in the rows where the
    // server grants. In the others the value stays false and there is nothing to tell.
    if (granted)
        expected << QStringLiteral("holdingGrantedChanged true");
    expected << QStringLiteral("friendRemoved 51") << QStringLiteral("friendRequest 41")
             << QStringLiteral("queryFriendListFinished 21:1");
    QCOMPARE(eventTexts(recorder->events), expected);
    QCOMPARE(eventsBeforeJob, expected.size()); // the job ends after the service's signals
    QCOMPARE(jobGranted, granted);
    QCOMPARE(account->holdingGranted(), granted);
    QCOMPARE(account->friendListTag(), tag);

    const ScriptedHttpServer::Request first = script->http.requestsTo(FriendPath).at(0);
    QCOMPARE(first.header("Prefer"), QByteArray("wait=25"));
    QVERIFY(!first.hasHeader("If-None-Match")); // no list yet
    QCOMPARE(script->callsTo(FriendPath).at(0).payload, bytes({ 0x01, 0x02 }));

    // The next poll names the tag; a plain query names nothing, whatever is known.
    QVERIFY(account->pollFriendList(7));
    // Sent right after the second poll without waiting for it, so both are under way together. The
    // headers of a held poll must stay with that request and not leak into a plain query made at
    // the same time.
    int queryID = 0;
    QVERIFY(account->queryFriendList(queryID));
    QTRY_COMPARE(script->http.requestsTo(FriendPath).size(), 3);
    QList<ScriptedHttpServer::Request> later = script->http.requestsTo(FriendPath).mid(1);
    if (!later.at(0).hasHeader("Prefer"))
        std::swap(later[0], later[1]); // the two may reach the server in either order
    QCOMPARE(later.at(0).header("Prefer"), QByteArray("wait=7"));
    QCOMPARE(later.at(0).header("If-None-Match"), tag);
    QCOMPARE(later.at(0).hasHeader("If-None-Match"), !tag.isEmpty());
    QVERIFY(!later.at(1).hasHeader("Prefer"));
    QVERIFY(!later.at(1).hasHeader("If-None-Match"));
    // One list from the first poll and one each from the two requests just made: held or plain, a
    // reply ends in the same signal.
    QTRY_COMPARE(recorder->names().count(QStringLiteral("queryFriendListFinished")), 3);

    // Another log-in forgets the tag.
    recorder->events.clear();
    // A tag describes one account's list. Sent under another account it could make the server take
    // that account's list for known, so the new session has to start without one.
    logIn(QStringLiteral("777"));
    QCOMPARE(account->friendListTag(), QByteArray());
}

// An error has to reach both sides: the account's users through queryError and whoever waits on
// the job through its outcome and code. The job ends last here too, after the error signal has
// been recorded.
void TestAccount::failedHeldFriendListEndsItsJob()
{
    script->handler = [&](const AccountScript::Call& call) {
        if (call.path == FriendPath)
            return Response::withStatus(503);
        return script->sealed(bytes({ 1, 0 }));
    };
    logIn();
    QPointer<HeldPollJob> job = account->pollFriendList();
    QVERIFY(job);
    // Read while the job is certain to exist; after it has finished the test works only with the
    // values copied in the slot.
    const int requestID = job->requestID();
    HeldPollJob::Outcome outcome = HeldPollJob::Outcome::Pending;
    int errorCode = 0;
    int eventsBeforeJob = -1;
    connect(job.data(), &HeldPollJob::finished, this, [&](HeldPollJob* done) {
        outcome = done->outcome();
        errorCode = done->errorCode();
        eventsBeforeJob = recorder->events.size();
    });
    QTRY_COMPARE(outcome, HeldPollJob::Outcome::Failed);
    QCOMPARE(errorCode, int(Account::QueryError::NetworkError));
    QCOMPARE(recorder->names(), strings({ "queryError" }));
    QCOMPARE(recorder->events.at(0).queryID, requestID);
    QCOMPARE(eventsBeforeJob, 1);
    QVERIFY(!account->holdingGranted());
}

// The loop against an account server that holds: each poll names the tag of the list before it,
// the next one leaves as soon as a reply is handled, and stop() leaves the held one to finish.
void TestAccount::friendListLoopCarriesTheTag()
{
    script->handler = [](const AccountScript::Call& call) {
        return call.path == FriendPath ? Response::held() : Response::withStatus(404);
    };
    logIn();
    // The loop knows nothing about friend lists; it calls this function whenever it wants the next
    // poll. The tag is carried by the account, which is why the same call gives a different
    // If-None-Match each round.
    HeldPollLoop loop([this] { return account->pollFriendList(); });
    loop.start();
    QVERIFY(script->http.waitForHeld(1));
    QVERIFY(!script->http.heldRequests().at(0).hasHeader("If-None-Match"));

    for (int round = 1; round <= 3; ++round) {
        // The answer comes 50 ms after the loop's own QuickAnswerMs, so it does not fall within
        // that limit. The next poll is then expected at the server within a second.
        QTest::qWait(HeldPollLoop::QuickAnswerMs + 50); // held, as the server would
        const QByteArray tag = "\"v" + QByteArray::number(round) + '"';
        const QByteArray lists = ListFormats::writeIDListBlock("w", strings({ "41" }));
        QVERIFY(script->http.answerHeld(withHeaders(script->sealed(bytes({ 1, 0 }) + lists),
            { { "ETag", tag }, { "Preference-Applied", "wait=25" } })));
        // The answered request is gone, so one held request here is already the next poll. Its
        // header must name the tag that was sent a moment ago: "v1" after round 1, "v2" after
        // round 2.
        QVERIFY(script->http.waitForHeld(1, 1000));
        QCOMPARE(script->http.heldRequests().at(0).header("If-None-Match"), tag);
        QCOMPARE(script->http.heldRequests().at(0).header("Prefer"), QByteArray("wait=25"));
        QCOMPARE(recorder->names().count(QStringLiteral("friendRequest")), round);
    }
    QVERIFY(loop.holdingGranted());

    loop.stop();
    QVERIFY(script->http.answerHeld(withHeaders(script->sealed(bytes({ 1, 0 })),
        { { "ETag", "\"v4\"" }, { "Preference-Applied", "wait=25" } })));
    QTRY_COMPARE(recorder->names().count(QStringLiteral("queryFriendListFinished")), 4);
    QTest::qWait(300);
    // The first poll and one after each of the three rounds make 4. The last of them was answered
    // after stop(): its list and tag still count, and the pause shows that no fifth poll follows.
    QCOMPARE(script->http.requestsTo(FriendPath).size(), 4);
    QCOMPARE(account->friendListTag(), QByteArray("\"v4\""));
}

// Declined requests come in a reply header that only our server sends, sealed under the
// session key; anything else in it (or no header at all, as from any other server) tells
// nothing, and the friend list itself is read as always.
void TestAccount::declinesFromReplyHeaders_data()
{
    QTest::addColumn<QString>("form"); // how the header value is made
    QTest::addColumn<QStringList>("declined");
    QTest::newRow("a server that never tells") << "none" << QStringList();
    QTest::newRow("sealed under the session key")
        << "sealed" << strings({ "friendRequestDeclined 61", "friendRequestDeclined 62" });
    QTest::newRow("sealed under another key") << "other key" << QStringList();
    QTest::newRow("IDs in clear") << "clear" << QStringList();
    QTest::newRow("not Base64") << "garbage" << QStringList();
    QTest::newRow("empty") << "empty" << QStringList();
}

// The friend list must come out the same in all rows, whatever the extra header holds. A header
// that does not open under the session key is passed over without an error, so only the sealed row
// reports declines.
void TestAccount::declinesFromReplyHeaders()
{
    QFETCH(QString, form);
    QFETCH(QStringList, declined);
    // The log-in comes first because the header is sealed under the session key, which the script
    // knows only from then on.
    logIn();
    const QList<QString> ids { QStringLiteral("61"), QStringLiteral("62") };
    QByteArray value;
    if (form == QLatin1String("sealed"))
        value = FriendNotices::sealIDs(script->key, ids);
    else if (form == QLatin1String("other key"))
        value = FriendNotices::sealIDs(AccountScript::sessionKeyFor(QStringLiteral("777")), ids);
    else if (form == QLatin1String("clear"))
        value = "61,62";
    else if (form == QLatin1String("garbage"))
        value = "%%%not base64%%%";
    // "none" sends no header, while "empty" sends one with an empty value. Both must be read as no
    // declines, but they take different ways to get there.
    ScriptedHttpServer::HeaderList headers;
    if (form != QLatin1String("none"))
        headers.append({ "Parlox-Declined", value });
    const QByteArray lists = ListFormats::writeIDListBlock("w", strings({ "41" }))
        + "<IDList t=c><ID s=1>21</ID></IDList>";
    script->handler = [&](const AccountScript::Call& call) {
        if (call.path == FriendPath)
            return withHeaders(script->sealed(bytes({ 1, 0 }) + lists), headers);
        return script->sealed(bytes({ 1, 0 }));
    };

    int queryID = 0;
    QVERIFY(account->queryFriendList(queryID));
    // The list signal is the last one a reply causes, so once it is recorded the declines must be
    // there as well, if there are to be any.
    QTRY_VERIFY(recorder->names().contains(QStringLiteral("queryFriendListFinished")));
    // The declines first: the list's own signals follow as always.
    const QStringList expected =
        declined + strings({ "friendRequest 41", "queryFriendListFinished 21:1" });
    QCOMPARE(eventTexts(recorder->events), expected);

    // The request asks, in a header; its body is the protocol's, byte for byte.
    const ScriptedHttpServer::Request request = script->http.requestsTo(FriendPath).at(0);
    QCOMPARE(request.header("Parlox-Notices"), QByteArray("declined"));
    QVERIFY(!request.hasHeader("Parlox-Notices-Seen"));
    QCOMPARE(script->callsTo(FriendPath).at(0).payload, bytes({ 0x01, 0x02 }));
}

// A decline is told once, named as seen in the requests that follow until a reply no longer
// carries it; a later decline by the same account is news again.
void TestAccount::declineToldOnceUntilSeen()
{
    logIn();
    const QByteArray with = FriendNotices::sealIDs(script->key, { QStringLiteral("61") });
    // Replies in turn: the decline, the same again (the server had not seen the note yet),
    // none (it has), and a new decline by the same account.
    QList<QByteArray> replies { with, with, QByteArray(), with };
    // Takes one entry per enveloped request, so the four friend-list queries below meet the four
    // replies in turn. An empty entry, like an exhausted list, means a reply without the header.
    script->handler = [&](const AccountScript::Call& call) {
        ScriptedHttpServer::HeaderList headers;
        const QByteArray value = replies.isEmpty() ? QByteArray() : replies.takeFirst();
        if (!value.isEmpty())
            headers.append({ "Parlox-Declined", value });
        if (call.path == FriendPath)
            return withHeaders(script->sealed(bytes({ 1, 0 })), headers);
        return script->sealed(bytes({ 1, 0 }));
    };
    QList<QList<QString>> seen;
    for (int i = 0; i < 4; ++i) {
        int queryID = 0;
        QVERIFY(account->queryFriendList(queryID));
        // The next query may leave only after this reply has been handled, since what it names as
        // seen depends on it. With two queries under way at once, the sequence checked below would
        // not be defined.
        QTRY_COMPARE(recorder->names().count(QStringLiteral("queryFriendListFinished")), i + 1);
        const ScriptedHttpServer::Request request = script->http.requestsTo(FriendPath).at(i);
        // Opened with the script's key, as the server would do it. A request without the header
        // gives an empty list, which is how the first and the last query show up.
        seen.append(FriendNotices::openIDs(script->key, request.header("Parlox-Notices-Seen")));
    }
    // Four replies, three of them with the decline, but two signals. The first reply is news; the
    // second repeats what was told; the third lacks it, so the account forgets it; the fourth is
    // news again.
    QCOMPARE(recorder->names().count(QStringLiteral("friendRequestDeclined")), 2);
    const QList<QString> none;
    const QList<QString> sixtyOne { QStringLiteral("61") };
    // Each entry is what the request named before its reply came in. Query 1 knows nothing yet, 2
    // and 3 name 61, and 4 names nothing because the third reply no longer carried it.
    QCOMPARE(seen, (QList<QList<QString>> { none, sixtyOne, sixtyOne, none }));
}

// Starts the tests under a QCoreApplication: the event loop that sockets, timers and QTRY checks
// need is there, but no display is required.
QTEST_GUILESS_MAIN(TestAccount)
#include "tst_account.moc"
