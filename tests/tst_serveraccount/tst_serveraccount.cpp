/*
 * Exercises the account side of the server inside the test process, comparing most replies byte
 * for byte. Almost every test builds its own Fixture, which owns a ServerCore on a fresh database
 * and hands out test clients whose requests go directly to the core. A client has to complete the
 * two-step log-in before its encrypted calls can work, because these use the session ID and key it
 * received. Server time is the Fixture's own counter, so expiry is tested by adding to it; the
 * held friend list also needs the real event loop. The data functions supply raw request and reply
 * bytes, and the store is read or written directly where a test needs a state or a result that no
 * reply shows.
 */
#include "crypto/encryptor.h"
#include "protocol/listformats.h"
#include "server/accounthandler.h"
#include "server/listtext.h"
#include "server/loginhandler.h"
#include "server/parloxserver.h"
#include "server/serverlog.h"
#include "server/sqlitestore.h"
#include "servertestclient.h"
#include "tests/support/teststore.h"

#include <QtEndian>
#include <QtTest>

#include <optional>

namespace {

// A server core on an in-memory database with a clock the test moves.
struct Fixture {
    // Milliseconds. The core reads this through its clock function each time, so adding to it ages
    // handshakes, locks and presence together without any waiting.
    qint64 now = 1700000000000;
    // Declared after now and so destroyed before it; the clock function the core holds stays valid
    // until the core is gone.
    std::unique_ptr<ServerCore> core;

    // Settings come by value because empty server lists are filled in below. The clock captures
    // this, so a Fixture has to stay where it was built: moved into another object, the core would
    // go on reading the old one.
    explicit Fixture(ServerSettings settings = ServerSettings())
    {
        // Defaults go in only where the caller gave no servers. The expected bytes in
        // rootQuery_data() repeat these two addresses, so both places change together.
        if (settings.accountServers.isEmpty())
            settings.accountServers = QStringList { QStringLiteral("127.0.0.1:4242") };
        if (settings.recordServers.isEmpty())
            settings.recordServers = QStringList { QStringLiteral("rec.example:80") };
        std::unique_ptr<Store> store = TestStore::open(QStringLiteral(":memory:"));
        // A constructor cannot report a test failure to its caller, and every later step
        // dereferences the core, so the whole run ends here.
        if (!store)
            qFatal("cannot open an in-memory database");
        // The core takes over the store; from here on tests reach it through core->store().
        core = std::make_unique<ServerCore>(
            std::move(store), [this] { return now; }, settings);
    }

    // Writes the account directly to the store, past whatever the server would check in a request.
    // QVERIFY returns only from this helper: a failed insert marks the test as failed, but the
    // calling test runs on.
    void addAccount(const QString& id, const QString& password, const QString& message = QString())
    {
        AccountRecord a;
        a.id = id;
        // The password itself is not put in the record, only the SHA-256 of its Latin-1 bytes; the
        // test passwords are plain ASCII, so the conversion loses nothing.
        a.verifier = Encryptor::sha256(password.toLatin1());
        a.storageKey = Encryptor::randomBytes(16);
        a.offlineMessage = message;
        a.created = now;
        QVERIFY(core->store().createAccount(a));
    }

    // Accounts of the given IDs, all with the password "pw".
    void addAccounts(std::initializer_list<const char*> ids)
    {
        for (const char* id : ids)
            addAccount(QLatin1String(id), QStringLiteral("pw"));
    }

    // The returned client calls back into this Fixture and must not outlive it. Only the reply
    // body is passed on, so tests that look at the HTTP status, headers or a held reply go to the
    // core or its router themselves.
    ServerTestClient client()
    {
        return ServerTestClient([this](const QByteArray& path, const QByteArray& body) {
            return core->post(path, body).body;
        });
    }

    // A failed log-in only prints a warning and the client is returned without a usable session.
    // Tests about the log-in itself use client() and check the result of login().
    ServerTestClient loggedIn(const QString& id, const QString& password)
    {
        ServerTestClient c = client();
        if (!c.login(id, password))
            qWarning("log-in of %s failed", qPrintable(id));
        return c;
    }

    // Records the friendship without the request and acceptance that friendRequestFlow() goes
    // through. One call serves both sides: either account then finds the other in its friend list.
    void befriend(const QString& a, const QString& b) { core->store().addFriendship(a, b, now); }
};

// Operation code and sub-code; spelled out because a string literal would stop at 0x00.
QByteArray code(char operation, char sub)
{
    // Appending a single char keeps a zero byte, so code('\x05', '\0') is two bytes long.
    return QByteArray(1, operation) + sub;
}

QByteArray idList(const QStringList& ids)
{
    return ListFormats::writeIDList(ids);
}

// The add-friend and remove-friend payloads for one ID.
QByteArray addFriendPayload(const QString& id)
{
    return code('\x02', '\0') + idList({ id });
}
QByteArray removeFriendPayload(const QString& id)
{
    return code('\x03', '\0') + idList({ id });
}

// Builds a set-remark payload: operation code, ID field, 16-bit little-endian length, text,
// closing NUL. lengthDelta falsifies only the length field and leaves the bytes after it alone,
// which is how the reject rows make the two disagree.
QByteArray remarkBody(const QString& id, const QByteArray& text, int lengthDelta = 0)
{
    QByteArray body = code('\x0C', '\0') + ListFormats::toIDField(id);
    char length[2];
    // The length counts the closing NUL: "Bob" is sent as 4. With "abc", a delta of 5 claims 9
    // bytes where 4 follow, and a delta of -4 claims 0.
    qToLittleEndian<quint16>(quint16(text.size() + 1 + lengthDelta), length);
    return body + QByteArray(length, 2) + text + '\0';
}

// The session request that answers a key reply the way the client's second log-in step
// does: R xor the X that the reply carries under the password key. Empty when the reply
// does not open under that key.
QByteArray sessionRequestAfter(
    const QString& id, const QString& password, const QByteArray& r, const QByteArray& keyReply)
{
    QByteArray x;
    // The first byte of the key reply is its status, so decryption starts after it. Callers check
    // for an empty result, since sending an empty request would also be refused and hide the real
    // cause.
    if (!Encryptor::decrypt(
            Encryptor::AES, keyReply.mid(1), ServerTestClient::passwordKey(id, password), x))
        return {};
    // The r used here has to come from the same key request as the reply; mixing two handshakes
    // gives a key the server does not share.
    return ServerTestClient::sessionRequest(id, password, Encryptor::xorBytes(r, x));
}

// Both steps of the handshake are posted to this one path; the bytes of the body tell them apart.
const QByteArray LoginPath = QByteArrayLiteral("/Account/log/login.php");
// QByteArrayLiteral takes its length from the literal, so the closing 0x00 is kept; a QByteArray
// built from the plain string would hold one byte.
const QByteArray OkHeader = QByteArrayLiteral("\x01\x00");
// The payload that asks friend.php for the friend list. It also serves as a cheap probe of whether
// a session is still alive.
const QByteArray FriendList = QByteArrayLiteral("\x01\x02");

} // namespace

// Qt Test runs each private slot as a test of its own and feeds it the rows of the slot with the
// same name plus _data, so a renamed test needs its data slot renamed too. The class has no data
// members: what a test needs is built inside it, and tests can be run singly.
class TestServerAccount : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the first test, and the setting is not tied to a Fixture, so it covers all
    // the cores built later.
    void initTestCase() { ServerLog::setQuiet(true); }

    void rootQuery_data();
    void rootQuery();

    void login_data();
    void login();
    void loginRepliesLookAlike();
    void sessionRequestIsOneShot();
    void pendingLoginExpiresAndIsBounded();
    void throttleLocksAfterRepeatedFailures();
    void malformedHandshake_data();
    void malformedHandshake();

    void badEnvelope_data();
    void badEnvelope();
    void replayedEnvelopeIsRefused();
    void unknownOperation_data();
    void unknownOperation();

    void resetSession();
    void setPassword_data();
    void setPassword();
    void passwordChangeEndsOtherSessions();
    void setState_data();
    void setState();
    void setOfflineMessage_data();
    void setOfflineMessage();

    void friendListBytes();
    void friendRequestFlow();
    void heldFriendListSeesPresenceRunOut_data();
    void heldFriendListSeesPresenceRunOut();
    void removalShownUntilAnswered();
    void declineAndWithdraw();
    void addRemoveFailures_data();
    void addRemoveFailures();
    void presence();

    void remarks();
    void setRemarkRejects_data();
    void setRemarkRejects();
    void information();

    void tagTextNeutralised_data();
    void tagTextNeutralised();
    void tagTextInRepliesStaysInItsEntry();
};

void TestServerAccount::rootQuery_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("reply");
    // The address stands in a literal of its own because a hex escape swallows every hex digit
    // after it: written together, the second \x01 would run on into the digits 127.
    QTest::newRow("account servers") << QByteArrayLiteral("\x0A\x01")
                                     << QByteArrayLiteral("ParLoxSR\x01\x01"
                                                          "127.0.0.1:4242");
    QTest::newRow("record servers") << QByteArrayLiteral("\x0A\x02")
                                    << QByteArrayLiteral("ParLoxSR\x01\x01"
                                                         "rec.example:80");
    // A refused query gets the reply prefix and a single 0x02, with no server list behind it.
    QTest::newRow("unknown code") << QByteArrayLiteral("\x0A\x03")
                                  << QByteArrayLiteral("ParLoxSR\x02");
    QTest::newRow("wrong query byte")
        << QByteArrayLiteral("\x0B\x01") << QByteArrayLiteral("ParLoxSR\x02");
    QTest::newRow("truncated") << QByteArrayLiteral("\x0A") << QByteArrayLiteral("ParLoxSR\x02");
}

void TestServerAccount::rootQuery()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, reply);
    Fixture f;
    // This posts to the core directly, so the request prefix is added by hand and the reply is
    // compared with its own prefix still in place.
    const HttpResponse response = f.core->post("/Root/query/index.php", "ParLoxCQ" + body);
    // The HTTP status is 200 for the refused rows as well; only the byte after the prefix tells a
    // refusal from an answer.
    QCOMPARE(response.status, 200);
    QCOMPARE(response.body, reply);
}

void TestServerAccount::login_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("succeeds");
    // The test creates just one account, 10001 with the password of this row. The other rows fail
    // for three different reasons, yet login() returns the same false for each.
    QTest::newRow("right password") << "10001"
                                    << "alice1" << true;
    QTest::newRow("wrong password") << "10001"
                                    << "alice2" << false;
    QTest::newRow("unknown ID") << "10009"
                                << "alice1" << false;
    QTest::newRow("ID breaking the rule") << "1x"
                                          << "alice1" << false;
}

void TestServerAccount::login()
{
    QFETCH(QString, id);
    QFETCH(QString, password);
    QFETCH(bool, succeeds);
    Fixture f;
    // Stored with spaces at both ends to show that the message comes back from the log-in trimmed.
    f.addAccount(QStringLiteral("10001"), QStringLiteral("alice1"), QStringLiteral("  at work  "));
    ServerTestClient c = f.client();
    QCOMPARE(c.login(id, password), succeeds);
    // After a refused log-in there is no session to look at.
    if (!succeeds)
        return;
    QCOMPARE(c.sessionID.size(), 16);
    QCOMPARE(c.sessionKey.size(), 16);
    QCOMPARE(c.state, 2); // a new account is Offline until its client sets a state
    QCOMPARE(c.offlineMessage, QStringLiteral("at work"));
    QByteArray reply;
    // Operation 0x08 sets the state and its second byte is the state wanted, here 1. The accepted
    // reply is status 1 followed by the same state.
    QCOMPARE(c.callAction(QByteArrayLiteral("\x08\x01"), &reply), 0);
    QCOMPARE(reply, QByteArrayLiteral("\x01\x01"));
    // The next log-in reports the state chosen before.
    ServerTestClient again = f.client();
    QVERIFY(again.login(id, password));
    QCOMPARE(again.state, 1);
    // Each log-in opens a session with an ID of its own, even for the same account.
    QVERIFY(again.sessionID != c.sessionID);
}

void TestServerAccount::loginRepliesLookAlike()
{
    // Known ID with a wrong password, unknown ID: key replies of the same size and shape,
    // and both fail only at the session step with the same one-byte reply.
    Fixture f;
    f.addAccount(QStringLiteral("10001"), QStringLiteral("alice1"));
    ServerTestClient c = f.client();
    // Each key request overwrites r. That does no harm here, because none of these three
    // handshakes is carried through.
    QByteArray r;
    const QByteArray known = c.raw(LoginPath,
        ServerTestClient::keyRequest(QStringLiteral("10001"), QStringLiteral("nope"), &r));
    const QByteArray unknown = c.raw(LoginPath,
        ServerTestClient::keyRequest(QStringLiteral("10002"), QStringLiteral("nope"), &r));
    const QByteArray right = c.raw(LoginPath,
        ServerTestClient::keyRequest(QStringLiteral("10001"), QStringLiteral("alice1"), &r));
    // 49 bytes are one status byte and 48 encrypted ones. If the size differed for an unknown ID,
    // the first step alone would tell which accounts exist.
    QCOMPARE(known.size(), 49);
    QCOMPARE(unknown.size(), 49);
    QCOMPARE(right.size(), 49);
    QCOMPARE(known.at(0), '\x01');
    QCOMPARE(unknown.at(0), '\x01');
    // A random key stands in for the real one: with no account behind the ID there is no key reply
    // that could be opened to work one out.
    const QByteArray ks = Encryptor::randomBytes(16);
    const QByteArray sessionReply = c.raw(LoginPath,
        ServerTestClient::sessionRequest(QStringLiteral("10002"), QStringLiteral("nope"), ks));
    QCOMPARE(sessionReply, QByteArrayLiteral("\x02"));
}

void TestServerAccount::sessionRequestIsOneShot()
{
    Fixture f;
    f.addAccount(QStringLiteral("10001"), QStringLiteral("alice1"));
    ServerTestClient c = f.client();
    QByteArray r;
    const QByteArray keyReply = c.raw(LoginPath,
        ServerTestClient::keyRequest(QStringLiteral("10001"), QStringLiteral("alice1"), &r));
    // Built once and sent twice below, so the second attempt is byte for byte the first.
    const QByteArray request =
        sessionRequestAfter(QStringLiteral("10001"), QStringLiteral("alice1"), r, keyReply);
    QVERIFY(!request.isEmpty());
    // A successful reply is longer than a status byte and one 16-byte block, whereas a refusal is
    // a single byte; the size is enough to tell them apart.
    QVERIFY(c.raw(LoginPath, request).size() > 17);
    // The first use consumed the pending handshake, so the same valid bytes now find nothing to
    // complete.
    QCOMPARE(c.raw(LoginPath, request), QByteArrayLiteral("\x02"));
}

void TestServerAccount::pendingLoginExpiresAndIsBounded()
{
    ServerSettings settings;
    // Small enough for the ten key requests below to overflow it: six of the ten have to be
    // dropped.
    settings.maxPendingLogins = 4;
    Fixture f(settings);
    f.addAccount(QStringLiteral("10001"), QStringLiteral("alice1"));
    ServerTestClient c = f.client();
    QByteArray r;
    for (int i = 0; i < 10; ++i)
        c.raw(LoginPath,
            ServerTestClient::keyRequest(QStringLiteral("10001"), QStringLiteral("alice1"), &r));
    // The number of waiting handshakes is not part of any reply, so the handler itself is asked.
    // The cast gives null if another type serves this path, which the next line catches before the
    // pointer is used.
    auto* login = dynamic_cast<LoginHandler*>(f.core->router().handler("/Account/log/login.php"));
    QVERIFY(login);
    QCOMPARE(login->pendingCount(), settings.maxPendingLogins);
    // Only the newest handshakes are kept; a new one still completes.
    QVERIFY(c.login(QStringLiteral("10001"), QStringLiteral("alice1")));

    // A handshake left waiting past its lifetime cannot be completed.
    const QByteArray keyReply = c.raw(LoginPath,
        ServerTestClient::keyRequest(QStringLiteral("10001"), QStringLiteral("alice1"), &r));
    // r was rewritten by every request in the loop and by the one just made; it now belongs to
    // keyReply, the only handshake it can complete.
    const QByteArray request =
        sessionRequestAfter(QStringLiteral("10001"), QStringLiteral("alice1"), r, keyReply);
    QVERIFY(!request.isEmpty());
    // One millisecond past the lifetime. The request was proper when it was built, so only its age
    // can make it fail.
    f.now += settings.pendingLoginLifetimeMs + 1;
    QCOMPARE(c.raw(LoginPath, request), QByteArrayLiteral("\x02"));
}

void TestServerAccount::throttleLocksAfterRepeatedFailures()
{
    Fixture f;
    f.addAccount(QStringLiteral("10001"), QStringLiteral("alice1"));
    // The Fixture leaves the server settings at their defaults, so the limits are read from a
    // default object instead of being repeated as numbers. A test passing its own throttle
    // settings would need those here.
    const LoginThrottle::Settings defaults;
    // Every attempt uses a new client, so the failures add up per account ID and not per client.
    for (int i = 0; i < defaults.freeFailures; ++i)
        QVERIFY(!f.client().login(QStringLiteral("10001"), QStringLiteral("wrong")));
    // Free failures do not lock: the right password still works and clears the count.
    QVERIFY(f.client().login(QStringLiteral("10001"), QStringLiteral("alice1")));
    // The <= makes one attempt more than the free ones. If three were free, four would be made,
    // and the fourth sets the lock.
    for (int i = 0; i <= defaults.freeFailures; ++i)
        QVERIFY(!f.client().login(QStringLiteral("10001"), QStringLiteral("wrong")));
    // Locked: even the right password fails, exactly like a wrong one.
    QVERIFY(!f.client().login(QStringLiteral("10001"), QStringLiteral("alice1")));
    // One millisecond past the first lock. The attempt made during the lock has not lengthened it,
    // or the next log-in would still fail.
    f.now += defaults.firstLockMs + 1;
    QVERIFY(f.client().login(QStringLiteral("10001"), QStringLiteral("alice1")));
    // Unknown IDs are throttled the same way, so a lock-out does not reveal existence.
    for (int i = 0; i <= defaults.freeFailures; ++i)
        QVERIFY(!f.client().login(QStringLiteral("10009"), QStringLiteral("wrong")));
    // From outside, a locked unknown ID and an unlocked one both just fail to log in, so the
    // throttle is asked directly.
    QVERIFY(f.core->throttle().isLocked(QStringLiteral("10009")));
}

void TestServerAccount::malformedHandshake_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("code only") << QByteArrayLiteral("\x0A\x01");
    QTest::newRow("short key request") << QByteArrayLiteral("\x0A\x01") + QByteArray(10, 'a');
    QTest::newRow("long key request") << QByteArrayLiteral("\x0A\x01") + QByteArray(57, 'a');
    QTest::newRow("unknown step") << QByteArrayLiteral("\x0A\x03") + QByteArray(56, 'a');
    // The Fixture is new and no handshake has been started, so no tag, whatever its bytes, can
    // match a waiting one.
    QTest::newRow("unknown tag") << QByteArrayLiteral("\x0A\x02") + QByteArray(56, 'a');
}

void TestServerAccount::malformedHandshake()
{
    QFETCH(QByteArray, body);
    Fixture f;
    // Wrong sizes, unknown steps and unknown tags all get the same one-byte reply, and so does an
    // empty body.
    QCOMPARE(f.client().raw(LoginPath, body), QByteArrayLiteral("\x02"));
}

void TestServerAccount::badEnvelope_data()
{
    // The rows name a kind of damage instead of holding bytes, because an envelope depends on the
    // session ID and key that exist only once the test has logged in.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("truncated below one block") << "truncate" << QByteArrayLiteral("\x02");
    QTest::newRow("not whole blocks") << "partial block" << QByteArrayLiteral("\x02");
    // The only row answered with 3. A client can thus tell a session that no longer exists from a
    // request that arrived damaged, which gets 2.
    QTest::newRow("unknown session") << "session" << QByteArrayLiteral("\x03");
    QTest::newRow("wrong key") << "key" << QByteArrayLiteral("\x02");
    QTest::newRow("flipped ciphertext") << "flip" << QByteArrayLiteral("\x02");
    QTest::newRow("session ID only") << "id only" << QByteArrayLiteral("\x02");
}

void TestServerAccount::badEnvelope()
{
    QFETCH(QString, fault);
    QFETCH(QByteArray, reply);
    Fixture f;
    f.addAccount(QStringLiteral("10001"), QStringLiteral("alice1"));
    ServerTestClient c = f.loggedIn(QStringLiteral("10001"), QStringLiteral("alice1"));
    QByteArray envelope = c.envelope(FriendList);
    // An envelope is the 16-byte session ID followed by encrypted data in blocks of 16. Cutting at
    // 16 + 16 leaves one block's worth of data, cutting at 16 leaves the ID alone, and chopping 3
    // bytes leaves an incomplete last block. The flipped bit, 20 bytes from the end, falls in the
    // last block but one.
    if (fault == QLatin1String("truncate"))
        envelope.truncate(16 + 16);
    else if (fault == QLatin1String("partial block"))
        envelope.chop(3);
    else if (fault == QLatin1String("session"))
        envelope.replace(0, 16, QByteArray(16, '\x55'));
    else if (fault == QLatin1String("key")) {
        // Only the client's copy of the key changes. The session ID is still known to the server,
        // so the request gets as far as decryption and fails there, with 2 and not 3.
        c.sessionKey = Encryptor::randomBytes(16);
        envelope = c.envelope(FriendList);
    } else if (fault == QLatin1String("flip"))
        envelope[envelope.size() - 20] = char(envelope.at(envelope.size() - 20) ^ 0x01);
    else if (fault == QLatin1String("id only"))
        envelope.truncate(16);
    QCOMPARE(c.raw("/Account/acc/friend.php", envelope), reply);
    // The client reads a one-byte reply as "encrypted part too short".
    QByteArray payload;
    QCOMPARE(c.open(reply, &payload), 128);
}

void TestServerAccount::replayedEnvelopeIsRefused()
{
    Fixture f;
    f.addAccount(QStringLiteral("10001"), QStringLiteral("alice1"));
    ServerTestClient c = f.loggedIn(QStringLiteral("10001"), QStringLiteral("alice1"));
    // The envelope is kept in a variable so that the same bytes can be posted twice; call helpers
    // such as callAction() would hide them.
    const QByteArray envelope = c.envelope(QByteArrayLiteral("\x08\x04"));
    QByteArray payload;
    QCOMPARE(c.open(c.raw("/Account/acc/action.php", envelope), &payload), 0);
    QCOMPARE(payload, QByteArrayLiteral("\x01\x04"));
    // The copy is refused with 2, not 3: the session stays open, and the request after this one
    // shows it.
    QCOMPARE(c.raw("/Account/acc/action.php", envelope), QByteArrayLiteral("\x02"));
    // A fresh request in the same session still works.
    QCOMPARE(c.callAction(QByteArrayLiteral("\x08\x01"), &payload), 0);
    QCOMPARE(payload, QByteArrayLiteral("\x01\x01"));
}

void TestServerAccount::unknownOperation_data()
{
    // Besides empty payloads, each path gets a code that the other path handles, so the rows also
    // show that the two handlers do not share their operations.
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("action: empty") << QByteArray("/Account/acc/action.php") << QByteArray();
    QTest::newRow("action: friend code") << QByteArray("/Account/acc/action.php") << FriendList;
    QTest::newRow("friend: empty") << QByteArray("/Account/acc/friend.php") << QByteArray();
    QTest::newRow("friend: action code")
        << QByteArray("/Account/acc/friend.php") << code('\x05', '\0');
}

void TestServerAccount::unknownOperation()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, payload);
    Fixture f;
    f.addAccount(QStringLiteral("10001"), QStringLiteral("alice1"));
    ServerTestClient c = f.loggedIn(QStringLiteral("10001"), QStringLiteral("alice1"));
    QByteArray reply;
    // The 0 says only that the reply could be opened with the session key. Whether the operation
    // was carried out is told by the payload, so every test checks both.
    QCOMPARE(c.call(path, payload, &reply), 0);
    QCOMPARE(reply, QByteArrayLiteral("\x02")); // status 2: the client reports a refusal
}

void TestServerAccount::resetSession()
{
    Fixture f;
    f.addAccount(QStringLiteral("10001"), QStringLiteral("alice1"));
    ServerTestClient c = f.loggedIn(QStringLiteral("10001"), QStringLiteral("alice1"));
    QByteArray reply;
    QCOMPARE(c.callAction(code('\x05', '\0'), &reply), 0);
    // Two status bytes, then the new session ID and the new key of 16 bytes each, which is why the
    // key is read from offset 18 below.
    QCOMPARE(reply.size(), 2 + 32);
    QCOMPARE(reply.left(2), OkHeader);
    // Saved before being overwritten, for the check at the end. The reply was opened with the old
    // key, so a client may switch only after reading it.
    const QByteArray oldID = c.sessionID;
    const QByteArray oldKey = c.sessionKey;
    c.sessionID = reply.mid(2, 16);
    c.sessionKey = reply.mid(18, 16);
    QVERIFY(c.sessionID != oldID);
    QCOMPARE(c.callFriend(FriendList, &reply), 0);
    QCOMPARE(reply.left(2), OkHeader);
    // The old session is gone.
    ServerTestClient old = f.client();
    // This client never logs in; it is given the old ID and key by hand, so what it sends is a
    // well-formed request of a session that has ended.
    old.sessionID = oldID;
    old.sessionKey = oldKey;
    QCOMPARE(
        old.raw("/Account/acc/friend.php", old.envelope(FriendList)), QByteArrayLiteral("\x03"));
}

void TestServerAccount::setPassword_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("passwordAfter");
    // Behind the code come the old password, a NUL, the new password and a NUL. The sizes are
    // passed explicitly because of the NULs inside: 6 + 1 + 6 + 1 = 14, and 6 + 1 + 0 + 1 = 8 for
    // the empty new password.
    const QByteArray head = code('\x09', '\0');
    QTest::newRow("changed") << head + QByteArray("alice1\0newpw9\0", 14) << QByteArray("\x01\x01")
                             << "newpw9";
    // In these rows the bytes of OkHeader mean a refusal: the second byte is 1 when the password
    // was changed and 0 when it was not.
    QTest::newRow("wrong old password")
        << head + QByteArray("alice2\0newpw9\0", 14) << OkHeader << "alice1";
    QTest::newRow("new password breaks the rule")
        << head + QByteArray("alice1\0new pw\0", 14) << OkHeader << "alice1";
    QTest::newRow("empty new password")
        << head + QByteArray("alice1\0\0", 8) << OkHeader << "alice1";
    QTest::newRow("no separator") << head + QByteArray("alice1") << OkHeader << "alice1";
}

void TestServerAccount::setPassword()
{
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, reply);
    QFETCH(QString, passwordAfter);
    Fixture f;
    f.addAccount(QStringLiteral("10001"), QStringLiteral("alice1"));
    ServerTestClient c = f.loggedIn(QStringLiteral("10001"), QStringLiteral("alice1"));
    QByteArray answer;
    QCOMPARE(c.callAction(payload, &answer), 0);
    QCOMPARE(answer, reply);
    // A new log-in proves which password holds now; the client above would keep its session either
    // way.
    QVERIFY(f.client().login(QStringLiteral("10001"), passwordAfter));
}

void TestServerAccount::passwordChangeEndsOtherSessions()
{
    Fixture f;
    f.addAccount(QStringLiteral("10001"), QStringLiteral("alice1"));
    // Two sessions of one account are open at the same time; the second log-in does not end the
    // first.
    ServerTestClient mine = f.loggedIn(QStringLiteral("10001"), QStringLiteral("alice1"));
    ServerTestClient other = f.loggedIn(QStringLiteral("10001"), QStringLiteral("alice1"));
    QByteArray reply;
    QCOMPARE(mine.callAction(code('\x09', '\0') + QByteArray("alice1\0newpw9\0", 14), &reply), 0);
    QCOMPARE(reply, QByteArrayLiteral("\x01\x01"));
    // The session that made the change goes on working with its old ID and key, while the other
    // one is answered as unknown.
    QCOMPARE(mine.callFriend(FriendList, &reply), 0);
    QCOMPARE(reply.left(2), OkHeader);
    QCOMPARE(other.raw("/Account/acc/friend.php", other.envelope(FriendList)),
        QByteArrayLiteral("\x03"));
}

void TestServerAccount::setState_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<QByteArray>("reply");
    // An accepted state is echoed in the second byte. A refused one gives the status byte alone,
    // which is how the test tells the two apart.
    QTest::newRow("Online") << 1 << QByteArrayLiteral("\x01\x01");
    QTest::newRow("Offline") << 2 << QByteArrayLiteral("\x01\x02");
    QTest::newRow("Busy") << 4 << QByteArrayLiteral("\x01\x04");
    QTest::newRow("Hide") << 5 << QByteArrayLiteral("\x01\x05");
    QTest::newRow("NoState") << 0 << QByteArrayLiteral("\x01");
    QTest::newRow("code 3") << 3 << QByteArrayLiteral("\x01");
    // Sent as the single byte 0xC8, to cover values above the range of a signed char.
    QTest::newRow("code 200") << 200 << QByteArrayLiteral("\x01");
}

void TestServerAccount::setState()
{
    QFETCH(int, state);
    QFETCH(QByteArray, reply);
    Fixture f;
    f.addAccount(QStringLiteral("10001"), QStringLiteral("alice1"));
    ServerTestClient c = f.loggedIn(QStringLiteral("10001"), QStringLiteral("alice1"));
    QByteArray answer;
    QCOMPARE(c.callAction(QByteArray(1, '\x08') + char(state), &answer), 0);
    QCOMPARE(answer, reply);
    const int stored = f.core->store().account(QStringLiteral("10001"))->state;
    // A two-byte reply means the state was taken. Otherwise the stored state has to be 2 still,
    // the value a new account starts with.
    QCOMPARE(stored, reply.size() == 2 ? state : 2);
}

void TestServerAccount::setOfflineMessage_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("stored");
    const QByteArray head = code('\x07', '\0');
    QTest::newRow("plain") << head + "<MSG>back at 5</MSG>" << OkHeader << "back at 5";
    QTest::newRow("empty") << head + "<MSG></MSG>" << OkHeader << "";
    // The message ends at the last closing tag, not the first, so a text may contain the tag
    // itself.
    QTest::newRow("holding </MSG>") << head + "<MSG>a</MSG>b</MSG>" << OkHeader << "a</MSG>b";
    // Six bytes of UTF-8 that are stored as two characters.
    QTest::newRow("UTF-8") << head + "<MSG>\xE4\xBD\xA0\xE5\xA5\xBD</MSG>" << OkHeader
                           << QString::fromUtf8("\xE4\xBD\xA0\xE5\xA5\xBD");
    // This row and the next sit on either side of the limit: 62 is stored, 63 is refused.
    QTest::newRow("62 units") << head + "<MSG>" + QByteArray(62, 'x') + "</MSG>" << OkHeader
                              << QString(62, QLatin1Char('x'));
    // "before" is the message the account was created with; seeing it again shows that a refused
    // request left the stored text alone.
    QTest::newRow("63 units") << head + "<MSG>" + QByteArray(63, 'x') + "</MSG>"
                              << QByteArrayLiteral("\x01") << "before";
    QTest::newRow("no wrapper") << head + "hello" << QByteArrayLiteral("\x01") << "before";
    QTest::newRow("unclosed") << head + "<MSG>hello" << QByteArrayLiteral("\x01") << "before";
}

void TestServerAccount::setOfflineMessage()
{
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, reply);
    QFETCH(QString, stored);
    Fixture f;
    f.addAccount(QStringLiteral("10001"), QStringLiteral("alice1"), QStringLiteral("before"));
    ServerTestClient c = f.loggedIn(QStringLiteral("10001"), QStringLiteral("alice1"));
    QByteArray answer;
    QCOMPARE(c.callAction(payload, &answer), 0);
    QCOMPARE(answer, reply);
    QCOMPARE(f.core->store().account(QStringLiteral("10001"))->offlineMessage, stored);
    // The log-in hands back exactly what was stored.
    ServerTestClient again = f.loggedIn(QStringLiteral("10001"), QStringLiteral("alice1"));
    // Log-in removes spaces at the ends, so the expected text is trimmed too. None of the rows has
    // such spaces, and the value stays the same.
    QCOMPARE(again.offlineMessage, stored.trimmed());
}

void TestServerAccount::heldFriendListSeesPresenceRunOut_data()
{
    // Selects the direction of the change: false starts with the friend Online and lets her go
    // away, true starts with her away and brings her back.
    QTest::addColumn<bool>("comesBack");
    QTest::newRow("a friend's presence runs out") << false;
    QTest::newRow("a friend away comes back") << true;
}

// Presence changes without anybody saying so: the held list looks again when a friend's
// presence runs out, and a friend who was away wakes it with its first request.
void TestServerAccount::heldFriendListSeesPresenceRunOut()
{
    QFETCH(bool, comesBack);
    ServerSettings settings;
    // Far shorter than the 1000 ms by which the clock is moved below, so a single step is enough
    // to put a silent account past its presence.
    settings.presenceTimeoutMs = 300;
    Fixture f(settings);
    f.addAccounts({ "10001", "10002" });
    f.befriend(QStringLiteral("10001"), QStringLiteral("10002"));
    ServerTestClient alice = f.loggedIn(QStringLiteral("10001"), QStringLiteral("pw"));
    QByteArray reply;
    // State 1, Online. Without it she would be shown as Offline in both rows, and no change could
    // be seen.
    QCOMPARE(alice.callAction(QByteArrayLiteral("\x08\x01"), &reply), 0);
    ServerTestClient bob = f.loggedIn(QStringLiteral("10002"), QStringLiteral("pw"));
    if (comesBack) {
        f.now += 1000; // alice is away; bob is not (he polls below)
    }

    // Goes to the router because the test needs the reply's headers and its hold object, which the
    // client would drop. A new envelope is made on each call, since a repeated one is refused. The
    // prefer header asks the server to hold the reply for up to 20 seconds, and the tag says which
    // version of the list the caller already has.
    const auto poll = [&](const QByteArray& tag) {
        HttpRequest request;
        request.method = "POST";
        request.path = "/Account/acc/friend.php";
        request.body = QByteArrayLiteral("ParLoxCQ") + bob.envelope(FriendList);
        request.headers = { { "prefer", "wait=20" } };
        if (!tag.isEmpty())
            request.headers.append({ "if-none-match", tag });
        return f.core->router().route(request);
    };
    // Strips the 8-byte reply prefix, opens the envelope and skips the two status bytes before
    // parsing. Returns -1 when the reply does not open or does not hold exactly one friend; as no
    // state has that value, the comparisons then fail.
    const auto aliceState = [&](const QByteArray& body) {
        QByteArray payload;
        if (bob.open(body.mid(8), &payload) != 0)
            return -1;
        const auto friends = ListFormats::parseIDList(payload.mid(2), "c");
        return friends.size() == 1 ? friends.first().state : -1;
    };
    // Without a tag there is nothing to compare with, so the list comes at once and brings the tag
    // for the held poll.
    const HttpResponse now = poll({});
    QCOMPARE(aliceState(now.body), comesBack ? 2 : 1);
    QByteArray tag;
    for (const auto& field : now.headers) {
        if (field.first == "ETag")
            tag = field.second;
    }
    QVERIFY(!tag.isEmpty());

    // The tag still matches the list, so the response carries a hold instead of a body.
    const HttpResponse held = poll(tag);
    QVERIFY(held.hold);
    std::optional<HttpResponse> answer;
    // The callback writes to a local variable by reference, so the hold must not fire after this
    // test has returned.
    held.hold->attach([&](const HttpResponse& later) { answer = later; });
    // Runs the event loop for a moment to show that the hold does not fire by itself while nothing
    // has changed.
    QTest::qWait(50);
    QVERIFY(!answer);
    // Coming back takes no change of state: an ordinary poll counts as a sign of life. In the
    // other case nobody sends anything, and only the moved clock makes her last request too old.
    if (comesBack)
        QCOMPARE(alice.callFriend(FriendList, &reply), 0);
    else
        f.now += 1000; // alice has not polled since
    // The hold answers from the event loop, which this macro keeps running. Five seconds is well
    // below the 20 asked for, so an answer in time cannot be just the end of the wait.
    QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 5000);
    // The opposite of the state in the first reply, which shows that the answer was built from the
    // new presence and not kept from before.
    QCOMPARE(aliceState(answer->body), comesBack ? 1 : 2);
}

void TestServerAccount::friendListBytes()
{
    Fixture f;
    for (const char* id : { "10001", "10002", "10003", "10004", "10005" })
        f.addAccount(QString::fromLatin1(id), QStringLiteral("pw"));
    Store& s = f.core->store();
    f.befriend(QStringLiteral("10001"), QStringLiteral("10002"));
    f.befriend(QStringLiteral("10001"), QStringLiteral("10003"));
    // The first ID is the one who asked and the second the one asked, so 10004 appears in the w
    // list of 10001. addRemoval below works the same way round and puts 10005 in the b list.
    s.addRequest(QStringLiteral("10004"), QStringLiteral("10001"), f.now);
    s.addRemoval(QStringLiteral("10005"), QStringLiteral("10001"), f.now);
    ServerTestClient friend2 = f.loggedIn(QStringLiteral("10002"), QStringLiteral("pw"));
    QByteArray reply;
    // 10002 sets state 4, while 10003 never logs in and is therefore listed with 2.
    QCOMPARE(friend2.callAction(QByteArrayLiteral("\x08\x04"), &reply), 0);
    ServerTestClient c = f.loggedIn(QStringLiteral("10001"), QStringLiteral("pw"));
    QCOMPARE(c.callFriend(FriendList, &reply), 0);
    // The order of the three lists, b then w then c, is part of what is compared, and so are the
    // unquoted attributes.
    QCOMPARE(reply,
        OkHeader
            + QByteArrayLiteral("<IDList t=b><ID>10005</ID></IDList>"
                                "<IDList t=w><ID>10004</ID></IDList>"
                                "<IDList t=c><ID s=4>10002</ID><ID s=2>10003</ID></IDList>"));
    const auto friends = ListFormats::parseIDList(reply.mid(2), "c");
    QCOMPARE(friends.size(), 2);
    QCOMPARE(friends.at(0).state, 4);
}

void TestServerAccount::friendRequestFlow()
{
    Fixture f;
    f.addAccounts({ "10001", "10002" });
    ServerTestClient a = f.loggedIn(QStringLiteral("10001"), QStringLiteral("pw"));
    ServerTestClient b = f.loggedIn(QStringLiteral("10002"), QStringLiteral("pw"));
    // The f list names the IDs that failed; when it is empty, the whole request went through.
    const QByteArray noFailure = OkHeader + QByteArrayLiteral("<IDList t=f></IDList>");
    QByteArray reply;
    QCOMPARE(a.callFriend(addFriendPayload(QStringLiteral("10002")), &reply), 0);
    QCOMPARE(reply, noFailure);
    // Asking again changes nothing and still succeeds.
    QCOMPARE(a.callFriend(addFriendPayload(QStringLiteral("10002")), &reply), 0);
    QCOMPARE(reply, noFailure);
    QCOMPARE(b.callFriend(FriendList, &reply), 0);
    // One entry although the request was made twice: asking again does not add a second one.
    QCOMPARE(ListFormats::parseIDList(reply.mid(2), "w").size(), 1);
    QCOMPARE(ListFormats::parseIDList(reply.mid(2), "c").size(), 0);
    // Adding the one who asked accepts: both are friends, the request is gone.
    QCOMPARE(b.callFriend(addFriendPayload(QStringLiteral("10001")), &reply), 0);
    QCOMPARE(reply, noFailure);
    // Both sides are checked, since one acceptance has to clear the request and put each account
    // in the other's list.
    for (ServerTestClient* side : { &a, &b }) {
        QCOMPARE(side->callFriend(FriendList, &reply), 0);
        QCOMPARE(ListFormats::parseIDList(reply.mid(2), "w").size(), 0);
        QCOMPARE(ListFormats::parseIDList(reply.mid(2), "c").size(), 1);
    }
}

void TestServerAccount::removalShownUntilAnswered()
{
    Fixture f;
    f.addAccounts({ "10001", "10002" });
    f.befriend(QStringLiteral("10001"), QStringLiteral("10002"));
    ServerTestClient a = f.loggedIn(QStringLiteral("10001"), QStringLiteral("pw"));
    ServerTestClient b = f.loggedIn(QStringLiteral("10002"), QStringLiteral("pw"));
    const QByteArray addA = addFriendPayload(QStringLiteral("10001"));
    const QByteArray addB = addFriendPayload(QStringLiteral("10002"));
    const QByteArray removeA = removeFriendPayload(QStringLiteral("10001"));
    const QByteArray removeB = removeFriendPayload(QStringLiteral("10002"));
    QByteArray reply;
    // Ends the friendship at once for both; what stays behind is a notice for 10002, which the
    // loop below reads.
    QCOMPARE(a.callFriend(removeB, &reply), 0);
    QCOMPARE(reply, OkHeader + QByteArrayLiteral("<IDList t=f></IDList>"));
    for (int poll = 0; poll < 2; ++poll) { // reported on every poll until answered
        QCOMPARE(b.callFriend(FriendList, &reply), 0);
        QCOMPARE(reply,
            OkHeader
                + QByteArrayLiteral("<IDList t=b><ID>10001</ID></IDList><IDList t=w></IDList>"
                                    "<IDList t=c></IDList>"));
    }
    // The removed side answers by removing too (what the client does after telling the user).
    QCOMPARE(b.callFriend(removeA, &reply), 0);
    QCOMPARE(b.callFriend(FriendList, &reply), 0);
    QCOMPARE(ListFormats::parseIDList(reply.mid(2), "b").size(), 0);
    QCOMPARE(a.callFriend(FriendList, &reply), 0);
    QCOMPARE(ListFormats::parseIDList(reply.mid(2), "b").size(), 0); // no notice back

    // Re-adding answers a removal as well, and turns into a request.
    QCOMPARE(a.callFriend(addB, &reply), 0);
    // Accepts the request that 10001 has just made, so the two are friends again before the next
    // removal.
    QCOMPARE(b.callFriend(addA, &reply), 0);
    QCOMPARE(a.callFriend(removeB, &reply), 0);
    // 10002 now holds a removal notice and is no friend any more. Adding 10001 therefore clears
    // the notice and leaves a new request, which 10001 finds in its w list below.
    QCOMPARE(b.callFriend(addA, &reply), 0);
    QCOMPARE(b.callFriend(FriendList, &reply), 0);
    QCOMPARE(ListFormats::parseIDList(reply.mid(2), "b").size(), 0);
    QCOMPARE(a.callFriend(FriendList, &reply), 0);
    QCOMPARE(ListFormats::parseIDList(reply.mid(2), "w").size(), 1);
}

void TestServerAccount::declineAndWithdraw()
{
    Fixture f;
    f.addAccounts({ "10001", "10002" });
    ServerTestClient a = f.loggedIn(QStringLiteral("10001"), QStringLiteral("pw"));
    ServerTestClient b = f.loggedIn(QStringLiteral("10002"), QStringLiteral("pw"));
    const QByteArray addB = addFriendPayload(QStringLiteral("10002"));
    QByteArray reply;
    QCOMPARE(a.callFriend(addB, &reply), 0);
    // Declining: removeFriend on the requester. No friendship, no notice for anyone.
    QCOMPARE(b.callFriend(removeFriendPayload(QStringLiteral("10001")), &reply), 0);
    // The same reply as for removing a friend: nothing failed, although there was no friendship to
    // end.
    QCOMPARE(reply, OkHeader + QByteArrayLiteral("<IDList t=f></IDList>"));
    // All three lists are written even when they have no entries.
    const QByteArray empty = OkHeader
        + QByteArrayLiteral("<IDList t=b></IDList><IDList t=w></IDList><IDList t=c></IDList>");
    QCOMPARE(b.callFriend(FriendList, &reply), 0);
    QCOMPARE(reply, empty);
    QCOMPARE(a.callFriend(FriendList, &reply), 0);
    QCOMPARE(reply, empty);
    // Withdrawing one's own request.
    QCOMPARE(a.callFriend(addB, &reply), 0);
    // The same operation as declining, now sent by the one who asked; it takes back the request
    // without leaving a notice for the other side.
    QCOMPARE(a.callFriend(removeFriendPayload(QStringLiteral("10002")), &reply), 0);
    QCOMPARE(b.callFriend(FriendList, &reply), 0);
    QCOMPARE(reply, empty);
}

void TestServerAccount::addRemoveFailures_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("reply");
    const QByteArray add = code('\x02', '\0');
    const QByteArray remove = code('\x03', '\0');
    // Failures are reported by ID inside a reply whose status is still OkHeader, so a caller has
    // to read the f list to learn of them.
    const QByteArray failedNine = QByteArrayLiteral("<IDList t=f><ID>10009</ID></IDList>");
    QTest::newRow("add unknown account")
        << add + idList({ QStringLiteral("10009") }) << OkHeader + failedNine;
    QTest::newRow("remove unknown account")
        << remove + idList({ QStringLiteral("10009") }) << OkHeader + failedNine;
    QTest::newRow("add oneself") << add + idList({ QStringLiteral("10001") })
                                 << OkHeader
            + QByteArrayLiteral("<IDList t=f><ID>10001</ID></IDList>");
    // A missing list is answered with one empty ID. An empty f list would look like success.
    QTest::newRow("add without a list")
        << add << OkHeader + QByteArrayLiteral("<IDList t=f><ID></ID></IDList>");
    // The ID is handed back as it was sent, so the caller can find it among those it asked for.
    QTest::newRow("add an ID breaking the rule")
        << add + idList({ QStringLiteral("12x") })
        << OkHeader + QByteArrayLiteral("<IDList t=f><ID>12x</ID></IDList>");
    // Each ID is judged by itself: 10002 is not listed as failed because of the unknown ID beside
    // it.
    QTest::newRow("one of two fails")
        << add + idList({ QStringLiteral("10002"), QStringLiteral("10009") })
        << OkHeader + failedNine;
}

void TestServerAccount::addRemoveFailures()
{
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, reply);
    Fixture f;
    f.addAccounts({ "10001", "10002" });
    ServerTestClient a = f.loggedIn(QStringLiteral("10001"), QStringLiteral("pw"));
    QByteArray answer;
    QCOMPARE(a.callFriend(payload, &answer), 0);
    QCOMPARE(answer, reply);
}

void TestServerAccount::presence()
{
    Fixture f;
    f.addAccounts({ "10001", "10002" });
    f.befriend(QStringLiteral("10001"), QStringLiteral("10002"));
    ServerTestClient a = f.loggedIn(QStringLiteral("10001"), QStringLiteral("pw"));
    ServerTestClient b = f.loggedIn(QStringLiteral("10002"), QStringLiteral("pw"));
    QByteArray reply;
    // Reads the state through the friend list of 10001. This is a request by 10001 only, so
    // looking does not refresh the presence of 10002. Gives -1 unless exactly one friend is
    // listed.
    auto stateOfB = [&] {
        a.callFriend(FriendList, &reply);
        const auto list = ListFormats::parseIDList(reply.mid(2), "c");
        return list.size() == 1 ? list.first().state : -1;
    };
    QCOMPARE(b.callAction(QByteArrayLiteral("\x08\x01"), &reply), 0);
    QCOMPARE(stateOfB(), 1);
    // The default presence timeout lies between the two gaps tested here. The poll at 89 s
    // restarts the count, so at 178 s the last request is again 89 s old and the state holds; at
    // 180 s it is 91 s old and 10002 counts as Offline.
    f.now += 89 * 1000;
    QCOMPARE(b.callFriend(FriendList, &reply), 0); // polling keeps it Online
    f.now += 89 * 1000;
    QCOMPARE(stateOfB(), 1);
    f.now += 2 * 1000; // 91 s since B's last request
    QCOMPARE(stateOfB(), 2);
    // This request also makes 10002 present again, so the 2 that follows comes from Hide being
    // shown to friends as Offline and not from silence.
    QCOMPARE(b.callAction(QByteArrayLiteral("\x08\x05"), &reply), 0); // Hide
    QCOMPARE(stateOfB(), 2);
    QCOMPARE(b.callAction(QByteArrayLiteral("\x08\x04"), &reply), 0);
    QCOMPARE(stateOfB(), 4);
}

void TestServerAccount::remarks()
{
    Fixture f;
    f.addAccounts({ "10001", "10002", "10003" });
    ServerTestClient a = f.loggedIn(QStringLiteral("10001"), QStringLiteral("pw"));
    const QByteArray query = code('\x0B', '\0');
    QByteArray reply;
    QCOMPARE(a.callFriend(remarkBody(QStringLiteral("10002"), "Bob"), &reply), 0);
    QCOMPARE(reply, OkHeader);
    // The length field counts bytes, not characters: this remark has five characters, six bytes in
    // UTF-8, and is sent with a length of 7.
    QCOMPARE(a.callFriend(remarkBody(QStringLiteral("10003"), "\xC3\xA9mile"), &reply), 0);
    QCOMPARE(a.callFriend(query
                     + idList({ QStringLiteral("10003"), QStringLiteral("10009"),
                         QStringLiteral("10002") }),
                 &reply),
        0);
    // The notes carry no IDs and can be matched to the query only by position. That is why the
    // unknown 10009 gets an empty note in the middle instead of being left out, which would move
    // Bob's remark to the wrong ID.
    QCOMPARE(reply,
        OkHeader
            + QByteArrayLiteral(
                "<MList><NOTE>\xC3\xA9mile</NOTE><NOTE></NOTE><NOTE>Bob</NOTE></MList>"));
    // An empty remark deletes it; an empty query gives an empty block.
    QCOMPARE(a.callFriend(remarkBody(QStringLiteral("10002"), ""), &reply), 0);
    // Once deleted, a remark reads the same as one that was never set.
    QCOMPARE(a.callFriend(query + idList({ QStringLiteral("10002") }), &reply), 0);
    QCOMPARE(reply, OkHeader + QByteArrayLiteral("<MList><NOTE></NOTE></MList>"));
    QCOMPARE(a.callFriend(query + idList({}), &reply), 0);
    QCOMPARE(reply, OkHeader + QByteArrayLiteral("<MList></MList>"));
}

void TestServerAccount::setRemarkRejects_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("unknown account") << remarkBody(QStringLiteral("10009"), "x");
    QTest::newRow("length past the end") << remarkBody(QStringLiteral("10002"), "abc", 5);
    QTest::newRow("length 0") << remarkBody(QStringLiteral("10002"), "abc", -4);
    // Six bytes of an ID field and nothing after them, so no length can be read.
    QTest::newRow("truncated header") << code('\x0C', '\0') + QByteArray("10002\0", 6);
    // One byte over the limit. The limit is taken from the handler, so the row stays just past it
    // if the value changes.
    QTest::newRow("too long") << remarkBody(
        QStringLiteral("10002"), QByteArray(AccountFriendHandler::MaxRemarkLength + 1, 'r'));
}

void TestServerAccount::setRemarkRejects()
{
    QFETCH(QByteArray, payload);
    Fixture f;
    f.addAccounts({ "10001", "10002" });
    ServerTestClient a = f.loggedIn(QStringLiteral("10001"), QStringLiteral("pw"));
    QByteArray reply;
    QCOMPARE(a.callFriend(payload, &reply), 0);
    QCOMPARE(reply, QByteArrayLiteral("\x01")); // too short to strip: reported as failed
    // Remarks are kept under the account that wrote them, so an empty set for 10001 shows that the
    // refused request stored nothing.
    QVERIFY(f.core->store().remarks(QStringLiteral("10001")).isEmpty());
}

void TestServerAccount::information()
{
    Fixture f;
    f.addAccount(QStringLiteral("10001"), QStringLiteral("pw"));
    f.addAccount(QStringLiteral("10002"), QStringLiteral("pw"), QStringLiteral("gone fishing"));
    // This account gets a message of its own so that handing it to a stranger would be visible in
    // the reply.
    f.addAccount(QStringLiteral("10003"), QStringLiteral("pw"), QStringLiteral("private"));
    f.befriend(QStringLiteral("10001"), QStringLiteral("10002"));
    ServerTestClient a = f.loggedIn(QStringLiteral("10001"), QStringLiteral("pw"));
    const QByteArray query = code('\x0A', '\x01');
    QByteArray reply;
    QCOMPARE(a.callFriend(query + idList({ QStringLiteral("10002") }), &reply), 0);
    QCOMPARE(reply,
        OkHeader + QByteArrayLiteral("<MList><ID>10002</ID><MSG>gone fishing</MSG></MList>"));
    // A stranger's information is not handed out; neither is a missing account's.
    for (const QString& id : { QStringLiteral("10003"), QStringLiteral("10009") }) {
        // A stranger and a missing account get the same empty block, so the reply does not tell
        // whether the ID exists.
        QCOMPARE(a.callFriend(query + idList({ id }), &reply), 0);
        QCOMPARE(reply, OkHeader + QByteArrayLiteral("<MList></MList>"));
    }
    // Someone who asked to be a friend may be looked at before answering.
    f.core->store().addRequest(QStringLiteral("10003"), QStringLiteral("10001"), f.now);
    // The request runs from 10003 to 10001, so here the one who was asked looks up the one who
    // asked.
    QCOMPARE(a.callFriend(query + idList({ QStringLiteral("10003") }), &reply), 0);
    QCOMPARE(
        reply, OkHeader + QByteArrayLiteral("<MList><ID>10003</ID><MSG>private</MSG></MList>"));
}

void TestServerAccount::tagTextNeutralised_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("written");
    // UTF-8 for U+FF1C, the full-width less-than sign. It looks much like the plain one to a
    // reader but cannot open a tag for the parser.
    const QByteArray lt = QByteArrayLiteral("\xEF\xBC\x9C");
    // Only a bracket that begins one of the list formats' own tags is replaced; other markup
    // passes unchanged.
    QTest::newRow("plain") << "a < b, <b>bold</b>" << QByteArray("a < b, <b>bold</b>");
    QTest::newRow("closing MSG") << "x</MSG>y"
                                 << "x" + lt + "/MSG>y";
    // The tag is recognised from its start, so one with an attribute is caught too. Only the
    // bracket changes, and the rest of the text stays readable.
    QTest::newRow("ID prefix") << "<ID s=1>9" << lt + "ID s=1>9";
    QTest::newRow("IDList close") << "</IDList>" << lt + "/IDList>";
    QTest::newRow("NOTE close") << "</NOTE>" << lt + "/NOTE>";
    QTest::newRow("MList open") << "<MList>" << lt + "MList>";
    QTest::newRow("record tags") << "<SRC><TIME></LEN>"
                                 << lt + "SRC>" + lt + "TIME>" + lt + "/LEN>";
    // Matching is case-sensitive: a lower-case tag is left as it is.
    QTest::newRow("other case passes") << "</msg>" << QByteArray("</msg>");
    QTest::newRow("lone brackets") << "<<>/" << QByteArray("<<>/");
    // The explicit length of 3 keeps the NUL in the input; without it the string would end after
    // the first letter.
    QTest::newRow("NUL dropped") << QString::fromLatin1("a\0b", 3) << QByteArray("ab");
}

void TestServerAccount::tagTextNeutralised()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, written);
    QCOMPARE(ListText::forList(text), written);
}

void TestServerAccount::tagTextInRepliesStaysInItsEntry()
{
    // Remarks and offline messages full of tag text: every other entry still reads right.
    Fixture f;
    f.addAccounts({ "10001", "10002", "10003" });
    f.befriend(QStringLiteral("10001"), QStringLiteral("10002"));
    f.befriend(QStringLiteral("10001"), QStringLiteral("10003"));
    ServerTestClient a = f.loggedIn(QStringLiteral("10001"), QStringLiteral("pw"));
    ServerTestClient b = f.loggedIn(QStringLiteral("10002"), QStringLiteral("pw"));
    QByteArray reply;
    // Closes the note, opens another and ends the list. Written out unchanged, it would give the
    // parser a third note and shift the ones after it.
    const QString evil = QStringLiteral("x</NOTE><NOTE>y</MList></MSG><ID>1</ID></IDList>");
    QCOMPARE(a.callFriend(remarkBody(QStringLiteral("10002"), evil.toUtf8()), &reply), 0);
    QCOMPARE(a.callFriend(remarkBody(QStringLiteral("10003"), "Carol"), &reply), 0);
    QCOMPARE(a.callFriend(
                 code('\x0B', '\0') + idList({ QStringLiteral("10002"), QStringLiteral("10003") }),
                 &reply),
        0);
    const QList<QByteArray> notes = ListFormats::parseMList(reply.mid(2), "NOTE");
    // Two remarks were asked for, so exactly two notes may come back; a third would have come out
    // of the text.
    QCOMPARE(notes.size(), 2);
    QCOMPARE(ListFormats::valueText(notes.at(1)), QStringLiteral("Carol"));
    QString shown = ListFormats::valueText(notes.at(0));
    // Turning the replaced sign back restores the original text, which contains no full-width sign
    // of its own. The replacement is made when the reply is written, for the store still holds the
    // plain brackets.
    QCOMPARE(shown.replace(QChar(0xFF1C), QLatin1Char('<')), evil);
    // The stored remark is what was written.
    QCOMPARE(f.core->store().remarks(QStringLiteral("10001")).value(QStringLiteral("10002")), evil);

    // The same for an offline message, written by 10002 and read by its friend 10001. The text
    // imitates the end of one message and the start of another.
    QCOMPARE(
        b.callAction(
            code('\x07', '\0') + ListFormats::wrapMSG(QStringLiteral("a</MSG><MSG>b")), &reply),
        0);
    QCOMPARE(reply, OkHeader);
    QCOMPARE(a.callFriend(code('\x0A', '\x01') + idList({ QStringLiteral("10002") }), &reply), 0);
    const QList<QByteArray> ids = ListFormats::parseMList(reply.mid(2), "ID");
    const QList<QByteArray> msgs = ListFormats::parseMList(reply.mid(2), "MSG");
    // One ID and one message: the two are read from separate lists, so an extra message would no
    // longer pair up with the IDs.
    QCOMPARE(ids.size(), 1);
    QCOMPARE(msgs.size(), 1);
    shown = ListFormats::valueText(msgs.at(0));
    QCOMPARE(shown.replace(QChar(0xFF1C), QLatin1Char('<')), QStringLiteral("a</MSG><MSG>b"));
}

// Sets up a QCoreApplication, whose event loop the held friend list needs, and no graphical one.
// The moc file is included below because the Q_OBJECT class is defined in this source file and not
// in a header.
QTEST_GUILESS_MAIN(TestServerAccount)
#include "tst_serveraccount.moc"
