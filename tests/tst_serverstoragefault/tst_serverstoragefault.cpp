#include "crypto/encryptor.h"
#include "protocol/listformats.h"
#include "server/parloxserver.h"
#include "server/sqlitestore.h"
#include "servertestclient.h"
#include "tests/support/teststore.h"

#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>

// A server whose storage fails (a full disk, a database out of reach) says so with the
// protocol's server-error status 08, at both steps of the log-in and for enveloped requests,
// and never as a wrong password (02) or an unknown session (03). What a healthy server says
// stays byte for byte what it was.

namespace {

const QByteArray LoginPath = QByteArrayLiteral("/Account/log/login.php");
const QByteArray ActionPath = QByteArrayLiteral("/Account/acc/action.php");
const QByteArray FriendPath = QByteArrayLiteral("/Account/acc/friend.php");
const QByteArray RecordLoginPath = QByteArrayLiteral("/Record/log/login.php");
const QByteArray RecordListPath = QByteArrayLiteral("/Record/query/get.php");
const QByteArray RecordActionPath = QByteArrayLiteral("/Record/query/action.php");

const QByteArray ServerError(1, '\x08');
const QByteArray WrongPassword(1, '\x02');
const QByteArray UnknownSession(1, '\x03');

// The embedded store with a switch that makes its operations fail as the storage would:
// by kind ("read", "write": a full disk fails writes, a database out of reach both) or by
// name. A failing operation counts as a storage fault and finds or changes nothing.
class FailingStore : public SqliteStore {
public:
    QSet<QString> failing;

    bool fails(const char* name, const char* kind)
    {
        if (!failing.contains(QLatin1String(name)) && !failing.contains(QLatin1String(kind)))
            return false;
        noteStorageFault();
        return true;
    }

    bool commit() override
    {
        if (!fails("commit", "write"))
            return SqliteStore::commit();
        SqliteStore::rollback();
        return false;
    }
    std::optional<AccountRecord> account(const QString& id) override
    {
        return fails("account", "read") ? std::nullopt : SqliteStore::account(id);
    }
    std::optional<SessionRecord> session(const QString& service, const QByteArray& id) override
    {
        return fails("session", "read") ? std::nullopt : SqliteStore::session(service, id);
    }
    bool createSession(const SessionRecord& s) override
    {
        return !fails("createSession", "write") && SqliteStore::createSession(s);
    }
    bool touchSession(const QString& service, const QByteArray& id, qint64 lastSeen) override
    {
        return !fails("touchSession", "write") && SqliteStore::touchSession(service, id, lastSeen);
    }
    int recordSessionIv(const QString& service, const QByteArray& sessionId, const QByteArray& iv,
        qint64 now) override
    {
        return fails("recordSessionIv", "write")
            ? -1
            : SqliteStore::recordSessionIv(service, sessionId, iv, now);
    }
    std::optional<ThrottleRecord> throttleRecord(const QString& key) override
    {
        return fails("throttleRecord", "read") ? std::nullopt : SqliteStore::throttleRecord(key);
    }
    int addThrottleFailure(const QString& key, qint64 now, qint64 forgetBefore) override
    {
        return fails("addThrottleFailure", "write")
            ? -1
            : SqliteStore::addThrottleFailure(key, now, forgetBefore);
    }
    bool setThrottleLock(const QString& key, qint64 lockedUntil) override
    {
        return !fails("setThrottleLock", "write") && SqliteStore::setThrottleLock(key, lockedUntil);
    }
    bool deleteThrottleRecord(const QString& key) override
    {
        return !fails("deleteThrottleRecord", "write") && SqliteStore::deleteThrottleRecord(key);
    }
    bool addPendingLogin(const PendingLogin& login, qint64 now, int capacity) override
    {
        return !fails("addPendingLogin", "write")
            && SqliteStore::addPendingLogin(login, now, capacity);
    }
    std::optional<PendingLogin> takePendingLogin(const QByteArray& tag, qint64 now) override
    {
        // A read and a delete: a full disk fails the delete.
        return fails("takePendingLogin", "write") ? std::nullopt
                                                  : SqliteStore::takePendingLogin(tag, now);
    }
    bool setState(const QString& id, int state) override
    {
        return !fails("setState", "write") && SqliteStore::setState(id, state);
    }
    QList<FriendRecord> friends(const QString& id) override
    {
        return fails("friends", "read") ? QList<FriendRecord>() : SqliteStore::friends(id);
    }
    QList<QString> recordSenders(const QString& recipient, int limit) override
    {
        return fails("recordSenders", "read") ? QList<QString>()
                                              : SqliteStore::recordSenders(recipient, limit);
    }
    qint64 createRecordMessage(const QString& sender, const QString& recipient,
        const QByteArray& uploadHandle, qint64 now) override
    {
        return fails("createRecordMessage", "write")
            ? 0
            : SqliteStore::createRecordMessage(sender, recipient, uploadHandle, now);
    }
    qint64 storeRecordMessage(const QString& sender, const QString& recipient,
        const QByteArray& data, qint64 now) override
    {
        return fails("storeRecordMessage", "write")
            ? 0
            : SqliteStore::storeRecordMessage(sender, recipient, data, now);
    }
};

QSet<QString> faultSet(const QString& spec)
{
    const QStringList names = spec.split(QLatin1Char(','), Qt::SkipEmptyParts);
    return QSet<QString>(names.begin(), names.end());
}

// A server core on a failing store, with alice (10001, "alice1") and bob (10002, "bob2"),
// friends of each other.
struct Fixture {
    qint64 now = 1700000000000;
    FailingStore* store = nullptr;
    std::unique_ptr<ServerCore> core;

    Fixture()
    {
        auto owned = std::make_unique<FailingStore>();
        if (!owned->open(QStringLiteral(":memory:")))
            qFatal("cannot open an in-memory database");
        store = owned.get();
        ServerSettings settings;
        settings.accountServers = settings.recordServers =
            QStringList { QStringLiteral("127.0.0.1:4242") };
        core = std::make_unique<ServerCore>(
            std::move(owned), [this] { return now; }, settings);
        for (const auto& [id, password] :
            { std::pair("10001", "alice1"), std::pair("10002", "bob2") }) {
            AccountRecord a;
            a.id = QLatin1String(id);
            a.verifier = Encryptor::sha256(QByteArray(password));
            a.storageKey = Encryptor::randomBytes(16);
            a.created = now;
            store->createAccount(a);
        }
        store->addFriendship(QStringLiteral("10001"), QStringLiteral("10002"), now);
    }

    ServerTestClient client()
    {
        return ServerTestClient([this](const QByteArray& path, const QByteArray& body) {
            return core->post(path, body).body;
        });
    }

    // An enveloped request's reply after the server magic: a plain byte, or sealed.
    QByteArray send(ServerTestClient& c, const QByteArray& path, const QByteArray& payload)
    {
        return c.raw(path, c.envelope(payload));
    }

    bool logInRecord(ServerTestClient& c)
    {
        const QByteArray r = Encryptor::randomBytes(16);
        QByteArray reply;
        if (c.call(RecordLoginPath, r, &reply) != 0 || reply.size() != 18 || reply.at(0) != 1)
            return false;
        c.sessionKey = Encryptor::hmacSha256(c.sessionKey, r).left(16);
        return true;
    }
};

} // namespace

class TestServerStorageFault : public QObject {
    Q_OBJECT

private slots:
    void logInTellsAFailingStoreFromAWrongPassword_data();
    void logInTellsAFailingStoreFromAWrongPassword();
    void envelopedRequestsAnswerServerError_data();
    void envelopedRequestsAnswerServerError();
    void sqliteCountsAFullDiskNotADuplicateKey();
    void postgresReconnectsAfterItsConnectionWasCut();
};

void TestServerStorageFault::logInTellsAFailingStoreFromAWrongPassword_data()
{
    QTest::addColumn<QString>("keyFaults"); // failing while the key request is served
    QTest::addColumn<QString>("sessionFaults"); // failing while the session request is served
    QTest::addColumn<bool>("rightPassword");
    QTest::addColumn<QByteArray>("keyReply"); // empty: a key reply (49 bytes)
    QTest::addColumn<QByteArray>("sessionReply"); // empty: a session reply

    const QByteArray key, session;
    QTest::newRow("healthy") << ""
                             << "" << true << key << session;
    QTest::newRow("healthy, wrong password") << ""
                                             << "" << false << key << WrongPassword;
    QTest::newRow("database down at the key step") << "read,write"
                                                   << "" << true << ServerError << QByteArray();
    QTest::newRow("database down, wrong password") << "read,write"
                                                   << "" << false << ServerError << QByteArray();
    QTest::newRow("disk full at the key step") << "write"
                                               << "" << true << ServerError << QByteArray();
    // The failure cannot be counted, so the guess is not judged: the same 08 as the right
    // password gets, or guesses would go unthrottled.
    QTest::newRow("disk full, wrong password") << "write"
                                               << "" << false << ServerError << QByteArray();
    QTest::newRow("handshake not stored") << "addPendingLogin"
                                          << "" << true << ServerError << QByteArray();
    QTest::newRow("handshake not stored, wrong password") << "addPendingLogin"
                                                          << "" << false << key << WrongPassword;
    QTest::newRow("database down at the session step")
        << ""
        << "read,write" << true << key << ServerError;
    QTest::newRow("disk full at the session step") << ""
                                                   << "write" << true << key << ServerError;
    QTest::newRow("session not stored") << ""
                                        << "createSession" << true << key << ServerError;
    QTest::newRow("session not stored, wrong password")
        << ""
        << "createSession" << false << key << WrongPassword;
}

void TestServerStorageFault::logInTellsAFailingStoreFromAWrongPassword()
{
    QFETCH(QString, keyFaults);
    QFETCH(QString, sessionFaults);
    QFETCH(bool, rightPassword);
    QFETCH(QByteArray, keyReply);
    QFETCH(QByteArray, sessionReply);

    Fixture f;
    ServerTestClient c = f.client();
    const QString id = QStringLiteral("10001");
    const QString password = rightPassword ? QStringLiteral("alice1") : QStringLiteral("guess");

    f.store->failing = faultSet(keyFaults);
    QByteArray r;
    const QByteArray first = c.raw(LoginPath, ServerTestClient::keyRequest(id, password, &r));
    if (!keyReply.isEmpty()) {
        QCOMPARE(first, keyReply);
        return;
    }
    QCOMPARE(first.size(), 49);
    QCOMPARE(first.at(0), '\x01');

    f.store->failing = faultSet(sessionFaults);
    QByteArray x;
    Encryptor::decrypt(
        Encryptor::AES, first.mid(1), ServerTestClient::passwordKey(id, password), x);
    const QByteArray second =
        c.raw(LoginPath, ServerTestClient::sessionRequest(id, password, Encryptor::xorBytes(r, x)));
    if (!sessionReply.isEmpty()) {
        QCOMPARE(second, sessionReply);
        return;
    }
    QVERIFY2(second.size() > 17 && second.at(0) == '\x01', second.toHex().constData());
    f.store->failing.clear();
    QVERIFY(f.client().login(id, QStringLiteral("alice1"))); // and the store works on
}

void TestServerStorageFault::envelopedRequestsAnswerServerError_data()
{
    QTest::addColumn<QString>("faults");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("record"); // under the record session
    QTest::addColumn<qint64>("laterMs"); // the cached session is due to be read again
    QTest::addColumn<QByteArray>("expected"); // empty: a sealed reply

    const QByteArray setOnline("\x08\x01", 2);
    const QByteArray friendList("\x01\x02", 2);
    const QByteArray poll("\x01", 1);
    QByteArray send = QByteArray("\x02\x02", 2) + ListFormats::toIDField(QStringLiteral("10002"));
    send += QByteArray("\x02\x00\x00\x00\x01\x00", 6) + QByteArray(16, '\0') + "hi";

    QTest::newRow("healthy state change")
        << "" << ActionPath << setOnline << false << qint64(0) << QByteArray();
    QTest::newRow("state change, disk full")
        << "write" << ActionPath << setOnline << false << qint64(0) << ServerError;
    QTest::newRow("state change, only the state not stored")
        << "setState" << ActionPath << setOnline << false << qint64(0) << ServerError;
    QTest::newRow("friend list, database down")
        << "read,write" << FriendPath << friendList << false << qint64(0) << ServerError;
    QTest::newRow("friend list, disk full")
        << "write" << FriendPath << friendList << false << qint64(0) << QByteArray();
    QTest::newRow("session look-up fails")
        << "session" << FriendPath << friendList << false << qint64(6000) << ServerError;
    QTest::newRow("healthy poll") << "" << RecordListPath << poll << true << qint64(0)
                                  << QByteArray();
    QTest::newRow("poll, database down")
        << "read" << RecordListPath << poll << true << qint64(0) << ServerError;
    QTest::newRow("send, disk full")
        << "write" << RecordActionPath << send << true << qint64(0) << ServerError;
    QTest::newRow("send, message not stored")
        << "storeRecordMessage" << RecordActionPath << send << true << qint64(0) << ServerError;
}

void TestServerStorageFault::envelopedRequestsAnswerServerError()
{
    QFETCH(QString, faults);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, payload);
    QFETCH(bool, record);
    QFETCH(qint64, laterMs);
    QFETCH(QByteArray, expected);

    Fixture f;
    ServerTestClient c = f.client();
    QVERIFY(c.login(QStringLiteral("10001"), QStringLiteral("alice1")));
    if (record)
        QVERIFY(f.logInRecord(c));
    f.now += laterMs;
    f.store->failing = faultSet(faults);
    const QByteArray reply = f.send(c, path, payload);
    if (!expected.isEmpty()) {
        QCOMPARE(reply, expected);
        // Once the store works again, the same session is served: it was not taken for gone.
        f.store->failing.clear();
        QByteArray again;
        QCOMPARE(c.call(path, payload, &again), 0);
        QCOMPARE(again.left(1), QByteArray("\x01"));
        return;
    }
    QByteArray opened;
    QCOMPARE(c.open(reply, &opened), 0);
    QCOMPARE(opened.left(1), QByteArray("\x01"));
    QVERIFY(opened.size() > 1);
}

void TestServerStorageFault::sqliteCountsAFullDiskNotADuplicateKey()
{
    // Real failures of SQLite, not the switch above: a write past a file-size limit fails as
    // it would on a full disk; a duplicate key is the data's answer.
    QTemporaryDir dir;
    SqliteStore store;
    QVERIFY(store.open(dir.filePath(QStringLiteral("fault.db"))));
    AccountRecord a;
    a.id = QStringLiteral("10001");
    a.verifier = Encryptor::sha256("pw");
    a.storageKey = Encryptor::randomBytes(16);
    QVERIFY(store.createAccount(a));

    StoreFaultScope duplicate(&store);
    QVERIFY(!store.createAccount(a));
    SessionRecord orphan; // names an account that does not exist: a foreign key refuses it
    orphan.service = QStringLiteral("account");
    orphan.id = Encryptor::randomBytes(16);
    orphan.accountId = QStringLiteral("99999");
    orphan.key = Encryptor::randomBytes(16);
    QVERIFY(!store.createSession(orphan));
    QVERIFY(!duplicate.failed());

    const qint64 id = store.createRecordMessage(a.id, a.id, QByteArray(), 1);
    QVERIFY(id != 0);
    struct rlimit saved;
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 256 * 1024;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    StoreFaultScope full(&store);
    const bool stored = store.appendRecordPart(id, QByteArray(4 << 20, 'x'), 2);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    QVERIFY(!stored);
    QVERIFY(full.failed());
    // Still usable once there is room again.
    QVERIFY(store.appendRecordPart(id, QByteArray(1024, 'y'), 3));
}

void TestServerStorageFault::postgresReconnectsAfterItsConnectionWasCut()
{
    if (!TestStore::usesPostgres())
        QSKIP("needs PostgreSQL: set PARLOX_TEST_DB");
    const QString url = TestStore::postgresLocationFor(QString());
    PgStore store;
    QVERIFY(store.open(url));
    const QByteArray owner = Encryptor::randomBytes(8);
    QVERIFY(store.registerMarkOwner(owner));
    AccountRecord a;
    a.id = QStringLiteral("10001");
    a.verifier = Encryptor::sha256("pw");
    a.storageKey = Encryptor::randomBytes(16);
    QVERIFY(store.createAccount(a));

    // An administrator (or a fail-over) ends the store's connection under it.
    PgStore admin;
    QVERIFY(admin.open(url));
    QVERIFY(admin.registerMarkOwner(Encryptor::randomBytes(8)));
    PgLocation location;
    QVERIFY(PgLocation::parse(url, &location, nullptr));
    const QString name = QStringLiteral("parlox-admin");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(location.host);
        db.setUserName(location.user);
        db.setDatabaseName(location.database);
        QVERIFY(db.open());
        // Every connection of this database but this one holds a lock of the mark owners'
        // class: the store's and the admin store's. The store's is the one with its key.
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_locks"
                                      " WHERE locktype = 'advisory' AND objid = %1")
                           .arg(quint32(qFromBigEndian<quint32>(owner.constData())))));
        QVERIFY(q.next());
        QVERIFY(q.value(0).toBool());
        q.finish();
        QTest::qWait(100);

        // The next statement finds it gone, opens a new one at once and runs there.
        StoreFaultScope faults(&store);
        const std::optional<AccountRecord> found = store.account(a.id);
        QVERIFY(found);
        QCOMPARE(found->verifier, a.verifier);
        // With the sign of life taken again on the new connection.
        QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory'"
                                      " AND objid = %1 AND granted")
                           .arg(quint32(qFromBigEndian<quint32>(owner.constData())))));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 1);
    }
    QSqlDatabase::removeDatabase(name);
    QString error;
    QVERIFY2(PgStore::dropSchema(url, &error), qPrintable(error));
}

QTEST_GUILESS_MAIN(TestServerStorageFault)
#include "tst_serverstoragefault.moc"
