/*
 * Exercises the account, session, relationship and queued-message storage of a chat server, on
 * SQLite or PostgreSQL as the test support code selects. Tests work mostly through the Store
 * interface that the init step opens, with accounts 1, 2 and 3 already in it; the schema, file and
 * connection tests also open a concrete SqliteStore or PgStore. SessionManager runs on top of the
 * same store with a clock the test moves by hand, and PostgreSQL URL parsing is checked without a
 * server query. Record messages go through a fixed life: created, filled part by part, completed,
 * marked for a reply, then deleted or given back, with byte totals checked along the way. Tests
 * that make sense for one backend only skip themselves on the other.
 */
#include "server/pgstore.h"
#include "server/serverlog.h"
#include "server/sessionmanager.h"
#include "server/sqlitestore.h"
#include "tests/support/teststore.h"

#include <QCryptographicHash>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <sys/stat.h>
#include <thread>

namespace {

// Builds a record with fixed, recognisable contents, so that a test can rebuild the expected
// verifier and storage key with the same QByteArray expression. The state is not set here, which
// lets accounts() check the value a new account gets by default.
AccountRecord account(const QString& id, const QString& message = QString())
{
    AccountRecord a;
    a.id = id;
    a.verifier = QByteArray(32, 'v');
    a.storageKey = QByteArray(16, 'k');
    a.offlineMessage = message;
    a.created = 1000;
    return a;
}

// The one-character ID is repeated to 16 bytes, so 'a' here is looked up later as QByteArray(16,
// 'a'). The creation time is set equal to lastSeen, so a single number places the session in time.
SessionRecord session(const QString& service, char id, const QString& accountId, qint64 lastSeen)
{
    SessionRecord s;
    s.service = service;
    s.id = QByteArray(16, id);
    s.accountId = accountId;
    s.key = QByteArray(16, 'K');
    s.created = lastSeen;
    s.lastSeen = lastSeen;
    return s;
}

// Gives the permission bits of a file, or -1 when stat fails. No masked mode can be negative, so a
// missing file can never pass for the expected 0600.
int fileMode(const QString& path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    // The mask drops the file type bits that st_mode also carries; without it a regular file would
    // not compare equal to a plain 0600.
    return int(info.st_mode & 0777);
}

} // namespace

// Qt Test calls init() and cleanup() around every test function, and around every row of a
// data-driven one, so no test sees rows that another left behind. A slot whose name ends in _data
// fills the table for the slot of the same name without that ending and is not a test itself.
class TestServerStore : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the first test, so that the log output is quiet for the whole run.
    void initTestCase() { ServerLog::setQuiet(true); }
    void init();
    void cleanup();

    void postgresLocation_data();
    void postgresLocation();

    void accounts();
    void sessions();
    void relationships();
    void remarks();
    void transactionRollsBack();
    void restartKeepsEverything();
    void fileIsOwnerOnly();
    void newerSchemaIsRefused();
    void earlierDatabaseOpens_data();
    void earlierDatabaseOpens();
    void sessionManagerExpiryAndPresence();
    void recordMessages();
    void abandonedUploadsGo();
    void queueCountersFollowEveryChange();
    void marksOfOneReplyAreAllOrNone();
    void twoConnectionsShareOneDatabase();
    void uploadLockedUntilItsChunkIsApplied();
    void connectionLostBetweenTransactions();

private:
    // Each backend counts its schema versions on its own, so the expected number has to come from
    // the class that is in use.
    int latestSchemaVersion() const
    {
        return TestStore::usesPostgres() ? PgStore::LatestSchemaVersion
                                         : SqliteStore::LatestSchemaVersion;
    }

    // Declared before the store on purpose: members are destroyed in reverse order, so the store
    // closes before its directory is removed.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path; // the SQLite file, or what names this test's PostgreSQL schema
    // Owned by the fixture and replaced for each test. Tests that reopen the database reset it
    // first, and cleanup() copes with it being null.
    std::unique_ptr<Store> m_store;
};

// Opens an empty store in a new directory and checks that it starts at the latest schema version.
// A failed check here makes Qt Test skip the test function itself, so the tests may dereference
// m_store without checking.
void TestServerStore::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_path = m_dir->filePath(QStringLiteral("store.db"));
    m_store = TestStore::open(m_path);
    QVERIFY(m_store);
    QCOMPARE(m_store->schemaVersion(), latestSchemaVersion());
    // Friendships and declines are tied to accounts by foreign keys, so these three must exist
    // before the tests use them. The tests use "9" as the ID that has no account.
    for (const char* id : { "1", "2", "3" })
        QVERIFY(m_store->createAccount(account(QString::fromLatin1(id))));
}

// The store goes first, so that the database is closed by the time the temporary directory deletes
// its files.
void TestServerStore::cleanup()
{
    m_store.reset();
    m_dir.reset();
}

// Creates, reads and updates accounts. The updates report whether an account was there to change:
// account 9 does not exist, so setting its state gives false rather than a silent success.
void TestServerStore::accounts()
{
    Store& s = *m_store;
    QVERIFY(!s.createAccount(account(QStringLiteral("1")))); // the ID is taken
    std::optional<AccountRecord> a = s.account(QStringLiteral("1"));
    QVERIFY(a);
    QCOMPARE(a->verifier, QByteArray(32, 'v'));
    QCOMPARE(a->storageKey, QByteArray(16, 'k'));
    // The helper set no state, so 2 is the default of a new account.
    QCOMPARE(a->state, 2);
    QVERIFY(a->offlineMessage.isEmpty());
    QVERIFY(!s.account(QStringLiteral("9")));
    QVERIFY(s.setState(QStringLiteral("1"), 4));
    // The quote, semicolon and comment dashes have to be stored as text. If the message were
    // pasted into the statement, the update would fail or do something else, and the comparison
    // below would not hold.
    QVERIFY(s.setOfflineMessage(
        QStringLiteral("1"), QStringLiteral("it's me; DROP TABLE accounts; --")));
    QVERIFY(s.setVerifier(QStringLiteral("1"), QByteArray(32, 'w')));
    QVERIFY(!s.setState(QStringLiteral("9"), 4));
    a = s.account(QStringLiteral("1"));
    QCOMPARE(a->state, 4);
    QCOMPARE(a->offlineMessage, QStringLiteral("it's me; DROP TABLE accounts; --"));
    QCOMPARE(a->verifier, QByteArray(32, 'w'));
    QVERIFY(s.accountExists(QStringLiteral("2")));
    // Pasted into a WHERE clause this would be true for every row; as a bound value it is merely
    // an ID nobody has.
    QVERIFY(!s.accountExists(QStringLiteral("1' OR '1'='1")));
}

// Follows a small set of sessions: account 1 has 'a' in two services at time 100 and 'b' at 50,
// account 2 has 'c' at 70. The later counts depend on these times, so a change to one of them
// means working through the rest of the test again.
void TestServerStore::sessions()
{
    Store& s = *m_store;
    QVERIFY(s.createSession(session(QStringLiteral("account"), 'a', QStringLiteral("1"), 100)));
    // The same ID may exist once per service.
    QVERIFY(s.createSession(session(QStringLiteral("record"), 'a', QStringLiteral("1"), 100)));
    // Service and ID together form the key; that the second attempt is for another account does
    // not make it a different session.
    QVERIFY(!s.createSession(session(QStringLiteral("account"), 'a', QStringLiteral("2"), 100)));
    QVERIFY(s.createSession(session(QStringLiteral("account"), 'b', QStringLiteral("1"), 50)));
    QVERIFY(s.createSession(session(QStringLiteral("account"), 'c', QStringLiteral("2"), 70)));

    std::optional<SessionRecord> found = s.session(QStringLiteral("record"), QByteArray(16, 'a'));
    QVERIFY(found);
    QCOMPARE(found->accountId, QStringLiteral("1"));
    QCOMPARE(found->key, QByteArray(16, 'K'));
    QVERIFY(!s.session(QStringLiteral("other"), QByteArray(16, 'a')));

    // The first touch moves 'b' from 50 to 300. The second, with the older time 200, still
    // succeeds because the session exists, but leaves 300 in place.
    QVERIFY(s.touchSession(QStringLiteral("account"), QByteArray(16, 'b'), 300));
    QVERIFY(s.touchSession(QStringLiteral("account"), QByteArray(16, 'b'), 200)); // never backwards
    // An account's last-seen time is the latest among its sessions: 300 from 'b', not the 100 of
    // the two 'a' sessions.
    QCOMPARE(s.lastSeen(QStringLiteral("1")), qint64(300));

    // A password change keeps the sessions of this log-in in every service.
    QCOMPARE(s.deleteOtherSessions(QStringLiteral("1"), QByteArray(16, 'a')), 1);
    // The ID to keep is matched without regard to service, so both 'a' sessions stay and only 'b'
    // is counted as deleted. Account 2's 'c' is untouched, which the next idle purge relies on.
    QVERIFY(s.session(QStringLiteral("account"), QByteArray(16, 'a')));
    QVERIFY(s.session(QStringLiteral("record"), QByteArray(16, 'a')));
    QVERIFY(!s.session(QStringLiteral("account"), QByteArray(16, 'b')));

    QCOMPARE(s.deleteSessionsIdleSince(80), 1); // only account 2's session at 70
    QVERIFY(!s.session(QStringLiteral("account"), QByteArray(16, 'c')));
    QVERIFY(s.deleteSession(QStringLiteral("record"), QByteArray(16, 'a')));
    // The return value tells whether a row was deleted, so repeating the call gives false.
    QVERIFY(!s.deleteSession(QStringLiteral("record"), QByteArray(16, 'a')));

    // A password set from the command line keeps no session at all.
    QVERIFY(s.createSession(session(QStringLiteral("account"), 'd', QStringLiteral("3"), 100)));
    QVERIFY(s.createSession(session(QStringLiteral("record"), 'd', QStringLiteral("3"), 100)));
    // An empty ID matches none of the sessions, so nothing is spared and both of account 3's go.
    QCOMPARE(s.deleteOtherSessions(QStringLiteral("3"), QByteArray()), 2);
    // With no sessions left there is no time to take the latest of, and the answer is 0 rather
    // than an error.
    QCOMPARE(s.lastSeen(QStringLiteral("3")), qint64(0));
}

// Covers the four relations between accounts. A friendship is symmetric, while requests, removals
// and declines have a direction: the first argument is the account that acted, the second the one
// that is shown the result.
void TestServerStore::relationships()
{
    Store& s = *m_store;
    const QString one = QStringLiteral("1"), two = QStringLiteral("2"), three = QStringLiteral("3");
    QVERIFY(s.addFriendship(one, two, 10));
    // Adding the pair the other way round succeeds but creates no second row; both directions
    // stand for one friendship, so friends(one) still has one entry.
    QVERIFY(s.addFriendship(two, one, 11)); // already there: no duplicate
    QVERIFY(s.areFriends(one, two));
    QVERIFY(s.areFriends(two, one));
    QCOMPARE(s.friends(one).size(), 1);
    QCOMPARE(s.friends(two).first().id, one);
    QVERIFY(!s.addFriendship(one, QStringLiteral("9"), 12)); // foreign key

    QVERIFY(s.createSession(session(QStringLiteral("account"), 'a', two, 500)));
    // A friend's last-seen time comes from that friend's own sessions: account 2 has one at 500,
    // account 1 has none and reads as 0.
    QCOMPARE(s.friends(one).first().lastSeen, qint64(500));
    QCOMPARE(s.friends(two).first().lastSeen, qint64(0));

    // Removing with the accounts swapped ends the friendship for both sides.
    QVERIFY(s.removeFriendship(two, one));
    QVERIFY(!s.areFriends(one, two));
    QVERIFY(s.friends(one).isEmpty());

    // The later request is added first, so the expected order below can only come from the times
    // and not from the order of insertion.
    QVERIFY(s.addRequest(three, one, 20));
    QVERIFY(s.addRequest(two, one, 10));
    QVERIFY(s.addRequest(two, one, 30)); // idempotent
    // Repeating the request at time 30 kept the original 10. Had the time moved, account 3 with
    // its 20 would come first.
    QCOMPARE(s.requestsTo(one), (QList<QString> { two, three })); // oldest first
    QVERIFY(s.hasRequest(two, one));
    QVERIFY(!s.hasRequest(one, two));
    QVERIFY(s.removeRequest(two, one));
    QCOMPARE(s.requestsTo(one), QList<QString> { three });

    // Account 2 removed account 1, so it is account 1 that gets to see it; account 2 itself has
    // nothing to be shown.
    QVERIFY(s.addRemoval(two, one, 5));
    QVERIFY(s.addRemoval(three, one, 6));
    QCOMPARE(s.removalsShownTo(one), (QList<QString> { two, three }));
    QVERIFY(s.removalsShownTo(two).isEmpty());
    QVERIFY(s.removeRemoval(two, one));
    QCOMPARE(s.removalsShownTo(one), QList<QString> { three });

    // Declines are kept for the requester, oldest first; a second one moves to the end.
    QVERIFY(s.addDecline(two, one, 5));
    QVERIFY(s.addDecline(three, one, 6));
    QCOMPARE(s.declinesShownTo(one), (QList<QString> { two, three }));
    // Unlike a repeated request, a repeated decline takes the new time: account 2 goes from 5 to 7
    // and so falls behind account 3 at 6.
    QVERIFY(s.addDecline(two, one, 7));
    QCOMPARE(s.declinesShownTo(one), (QList<QString> { three, two }));
    QVERIFY(s.declinesShownTo(two).isEmpty());
    QVERIFY(!s.addDecline(QStringLiteral("9"), one, 8)); // foreign key
    QVERIFY(s.removeDecline(three, one));
    QVERIFY(!s.removeDecline(three, one));
    QCOMPARE(s.declinesShownTo(one), QList<QString> { two });
}

// A remark belongs to a pair of writer and subject. A second one for the same pair replaces the
// first, and account 2's remark about account 1 must not turn up among those account 1 wrote.
void TestServerStore::remarks()
{
    Store& s = *m_store;
    QVERIFY(s.setRemark(QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("Bob")));
    QVERIFY(s.setRemark(QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("Robert")));
    // Markup is stored exactly as given; any escaping is left to whoever puts the text into a
    // document.
    QVERIFY(s.setRemark(QStringLiteral("1"), QStringLiteral("3"), QStringLiteral("</NOTE>")));
    QVERIFY(s.setRemark(QStringLiteral("2"), QStringLiteral("1"), QStringLiteral("Al")));
    QHash<QString, QString> notes = s.remarks(QStringLiteral("1"));
    QCOMPARE(notes.size(), 2);
    QCOMPARE(notes.value(QStringLiteral("2")), QStringLiteral("Robert"));
    QCOMPARE(notes.value(QStringLiteral("3")), QStringLiteral("</NOTE>"));
    // A null text deletes the remark instead of storing a blank one, which takes the count from 2
    // to 1.
    QVERIFY(s.setRemark(QStringLiteral("1"), QStringLiteral("2"), QString()));
    QCOMPARE(s.remarks(QStringLiteral("1")).size(), 1);
}

// Relies on the Transaction destructor: leaving the scope without commit() undoes the writes made
// since it was constructed.
void TestServerStore::transactionRollsBack()
{
    {
        Transaction t(m_store.get());
        QVERIFY(t.isActive());
        QVERIFY(m_store->addRequest(QStringLiteral("1"), QStringLiteral("2"), 1));
        // Inside the transaction its own uncommitted write is visible, so the check after the
        // block really shows a rollback and not a write that never happened.
        QVERIFY(m_store->hasRequest(QStringLiteral("1"), QStringLiteral("2")));
    } // no commit
    QVERIFY(!m_store->hasRequest(QStringLiteral("1"), QStringLiteral("2")));
    // The first transaction has ended with its scope, so the same connection can start another,
    // and the same request can be added again.
    Transaction t(m_store.get());
    QVERIFY(m_store->addRequest(QStringLiteral("1"), QStringLiteral("2"), 1));
    QVERIFY(t.commit());
    QVERIFY(m_store->hasRequest(QStringLiteral("1"), QStringLiteral("2")));
}

// Writes one item of each kind, closes the store, and reads all of them back through a new one on
// the same path.
void TestServerStore::restartKeepsEverything()
{
    Store& s = *m_store;
    QVERIFY(s.setState(QStringLiteral("1"), 5));
    QVERIFY(s.setOfflineMessage(QStringLiteral("1"), QStringLiteral("brb")));
    QVERIFY(s.addFriendship(QStringLiteral("1"), QStringLiteral("2"), 1));
    QVERIFY(s.addRequest(QStringLiteral("3"), QStringLiteral("1"), 2));
    QVERIFY(s.addRemoval(QStringLiteral("2"), QStringLiteral("3"), 3));
    QVERIFY(s.setRemark(QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("Bob")));
    QVERIFY(s.createSession(session(QStringLiteral("account"), 's', QStringLiteral("1"), 42)));
    // Closes the first store before the second opens, so what is read below comes from the
    // database and not from anything the first object held.
    m_store.reset();

    const std::unique_ptr<Store> again = TestStore::open(m_path);
    QVERIFY(again);
    Store& reopened = *again;
    QCOMPARE(reopened.account(QStringLiteral("1"))->state, 5);
    QCOMPARE(reopened.account(QStringLiteral("1"))->offlineMessage, QStringLiteral("brb"));
    // Asked with the accounts in the opposite order from when they were added, so the symmetry has
    // to survive the restart as well.
    QVERIFY(reopened.areFriends(QStringLiteral("2"), QStringLiteral("1")));
    QCOMPARE(reopened.requestsTo(QStringLiteral("1")), QList<QString> { QStringLiteral("3") });
    QCOMPARE(reopened.removalsShownTo(QStringLiteral("3")), QList<QString> { QStringLiteral("2") });
    QCOMPARE(
        reopened.remarks(QStringLiteral("1")).value(QStringLiteral("2")), QStringLiteral("Bob"));
    QVERIFY(reopened.session(QStringLiteral("account"), QByteArray(16, 's')));
}

void TestServerStore::fileIsOwnerOnly()
{
    if (TestStore::usesPostgres())
        QSKIP("the database is PostgreSQL's, not a file of ours");
    // Mode 0600 gives read and write to the owner and nothing to group or others.
    QCOMPARE(fileMode(m_path), 0600);
    // An existing database readable by others is tightened on open.
    m_store.reset();
    QVERIFY(::chmod(QFile::encodeName(m_path).constData(), 0644) == 0);
    // A plain SqliteStore is opened here, so the tightening is shown to be done by the store's own
    // open().
    SqliteStore reopened;
    QVERIFY(reopened.open(m_path));
    QCOMPARE(fileMode(m_path), 0600);
}

// Raises the stored schema version by one, to a version this server does not know, and expects
// open() to fail with an error that names the schema version. Where that version is kept differs
// between the backends, hence the two branches.
void TestServerStore::newerSchemaIsRefused()
{
    // The fixture's store must be closed before another connection changes the version beneath it.
    m_store.reset();
    if (TestStore::usesPostgres()) {
        PgLocation where;
        QVERIFY(PgLocation::parse(TestStore::location(m_path), &where, nullptr));
        {
            // The inner block destroys the database handle and the query before removeDatabase()
            // runs; Qt warns that the connection is still in use if copies are alive at that
            // point.
            QSqlDatabase db =
                QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("bump"));
            db.setHostName(where.host);
            db.setUserName(where.user);
            // Without a port in the URL the field is -1, and the driver then keeps its own
            // default.
            if (where.port > 0)
                db.setPort(where.port);
            db.setDatabaseName(where.database);
            QVERIFY2(db.open(), qPrintable(db.lastError().text()));
            QSqlQuery bump(db);
            QVERIFY(bump.exec(QStringLiteral("UPDATE %1.parlox_schema SET version = %2")
                                  .arg(where.schema)
                                  .arg(PgStore::LatestSchemaVersion + 1)));
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("bump"));
        QVERIFY(!TestStore::open(m_path));
        // TestStore::open() gives only a null pointer on failure, so a PgStore is opened directly
        // to get at the error text.
        PgStore newer;
        QVERIFY(!newer.open(TestStore::location(m_path)));
        QVERIFY(newer.lastError().contains(QStringLiteral("schema version")));
        return;
    }
    {
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bump"));
        db.setDatabaseName(m_path);
        QVERIFY(db.open());
        QSqlQuery(db).exec(
            QStringLiteral("PRAGMA user_version = %1").arg(SqliteStore::LatestSchemaVersion + 1));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bump"));
    SqliteStore newer;
    QVERIFY(!newer.open(m_path));
    QVERIFY(newer.lastError().contains(QStringLiteral("schema version")));
}

// Both rows lead to the same expectations in earlierDatabaseOpens(), so the counters computed
// while upgrading must equal the ones that the newer dump already carries.
void TestServerStore::earlierDatabaseOpens_data()
{
    QTest::addColumn<QString>("fixture");
    // Dumps of a file that the previous server made (demo-seed, two notices to 10002): as it
    // was, and as it was before the queue counters (their step computes them from the rows).
    QTest::newRow("current version") << QStringLiteral("earlier-v7.sql");
    QTest::newRow("before the queue counters") << QStringLiteral("earlier-v6.sql");
}

// Rebuilds a database from an SQL dump, opens it with the current SqliteStore, which brings it to
// the latest schema, and then checks both the old rows and how new ones join them.
void TestServerStore::earlierDatabaseOpens()
{
    if (TestStore::usesPostgres())
        QSKIP("the fixtures are SQLite files");
    QFETCH(QString, fixture);
    const QString dump = QFINDTESTDATA(fixture);
    QVERIFY(!dump.isEmpty());
    // A name of its own in the temporary directory, because init() already has store.db open with
    // its own accounts 1 to 3.
    const QString path = m_dir->filePath(QStringLiteral("earlier.db"));
    {
        QFile file(dump);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fixture"));
        db.setDatabaseName(path);
        QVERIFY(db.open());
        // One statement per line, as the dump writes them.
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (line.trimmed().isEmpty())
                continue;
            // The SQLite driver runs a single statement per exec(), so the dump cannot be passed
            // in one piece. A statement spread over several lines in a fixture would fail here.
            QSqlQuery q(db);
            QVERIFY2(q.exec(QString::fromUtf8(line)), qPrintable(q.lastError().text()));
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fixture"));

    SqliteStore store;
    // The version check that follows shows that open() itself performs the upgrade; no separate
    // call is needed.
    QVERIFY2(store.open(path), qPrintable(store.lastError()));
    QCOMPARE(store.schemaVersion(), SqliteStore::LatestSchemaVersion);
    const auto alice = store.account(QStringLiteral("10001"));
    QVERIFY(alice);
    QCOMPARE(alice->verifier, QCryptographicHash::hash("alice1", QCryptographicHash::Sha256));
    QCOMPARE(alice->offlineMessage, QStringLiteral("Hi, I am Alice"));
    QCOMPARE(alice->storageKey.size(), 16);
    QCOMPARE(store.friends(QStringLiteral("10002")).size(), 2);

    const QString system = QStringLiteral("10000"), bob = QStringLiteral("10002");
    const QList<RecordMessage> waiting = store.waitingRecordMessages(bob, system, 10);
    QCOMPARE(waiting.size(), 2);
    // "Welcome to the server" with its line end is 22 bytes. The second notice has 14, and reading
    // it from offset 7 gives the last 7, "notice" and a line end.
    QCOMPARE(waiting.at(0).size, 22);
    QCOMPARE(waiting.at(1).size, 14);
    QCOMPARE(
        store.readRecordMessage(waiting.at(0).id, 0, 100), QByteArray("Welcome to the server\n"));
    QCOMPARE(store.readRecordMessage(waiting.at(1).id, 7, 100), QByteArray("notice\n"));
    QCOMPARE(store.recordSenders(bob, 10), QList<QString> { system });
    auto queue = store.recordQueue(system, bob);
    QVERIFY(queue);
    QVERIFY(!queue->friends);
    // 22 + 14 = 36. Both counters agree because the system account is the only sender with
    // messages in this queue.
    QCOMPARE(queue->recipientBytes, 36);
    QCOMPARE(queue->senderBytes, 36);

    // What is stored and delivered from now on moves the counters of the earlier rows, and
    // new IDs follow the earlier ones.
    const qint64 id =
        store.storeRecordMessage(QStringLiteral("10001"), bob, QByteArray("hello"), 2000);
    QVERIFY(id > waiting.at(1).id);
    QVERIFY(store.markRecordMessage(
        waiting.at(0).id, QByteArray(16, 't'), 2000, RecordMark::UntilReplyArrives));
    // Marking under a token and then deleting by that token is how a delivered message leaves the
    // queue. This takes the 22 bytes of the first notice off Bob's total.
    QCOMPARE(store.deleteMarkedRecordMessages(QByteArray(16, 't')), 1);
    queue = store.recordQueue(QStringLiteral("10001"), bob);
    QVERIFY(queue);
    QVERIFY(queue->friends);
    // Of the original 36 bytes, 14 remain after the delivery, and the new "hello" adds 5, which
    // makes 19. Alice is answerable for her 5 only, as the notice left over is from another
    // sender.
    QCOMPARE(queue->recipientBytes, 14 + 5);
    QCOMPARE(queue->senderBytes, 5);
    QCOMPARE(store.recordBytesFor(bob), queue->recipientBytes);
}

// Time comes from the now variable alone, so expiry and presence are tested by adding to it, with
// no waiting. The settings are small and unlike each other so that each limit can be crossed by
// itself.
void TestServerStore::sessionManagerExpiryAndPresence()
{
    qint64 now = 1000000;
    SessionManager::Settings settings;
    settings.idleLifetimeMs = 10000;
    settings.presenceTimeoutMs = 90;
    settings.persistIntervalMs = 50;
    settings.replayWindow = 2;
    // The clock captures now by reference; captured by value, the manager would stay at the
    // starting time and nothing would ever expire.
    SessionManager sessions(
        m_store.get(), [&] { return now; }, settings);
    std::optional<SessionRecord> s =
        sessions.create(QStringLiteral("account"), QStringLiteral("1"));
    QVERIFY(s);
    QCOMPARE(s->id.size(), 16);
    QCOMPARE(s->key.size(), 16);
    QVERIFY(sessions.isPresent(QStringLiteral("1")));
    // One past the presence limit of 90, but far below the idle lifetime of 10000: the account no
    // longer counts as present while its session lives on, so the touch below brings it back.
    now += 91;
    QVERIFY(!sessions.isPresent(QStringLiteral("1")));
    sessions.touch(*s);
    QVERIFY(sessions.isPresent(QStringLiteral("1")));
    // last-seen reaches the store, throttled.
    QCOMPARE(m_store->lastSeen(QStringLiteral("1")), now);

    // The replay window remembers the latest IVs only.
    QVERIFY(sessions.acceptIv(*s, "iv1"));
    // With a window of two, iv1 is refused while it is remembered. After iv2 and iv3 it has been
    // pushed out, which is why the last call accepts it again.
    QVERIFY(!sessions.acceptIv(*s, "iv1"));
    QVERIFY(sessions.acceptIv(*s, "iv2"));
    QVERIFY(sessions.acceptIv(*s, "iv3"));
    QVERIFY(sessions.acceptIv(*s, "iv1"));

    // A session idle past its lifetime is gone, from memory and store.
    now += settings.idleLifetimeMs + 1;
    // The session was last touched 10001 ms ago against a lifetime of 10000. Looking it up is
    // enough to remove it; no purge has run yet.
    QVERIFY(!sessions.find(QStringLiteral("account"), s->id));
    QVERIFY(!m_store->session(QStringLiteral("account"), s->id));

    std::optional<SessionRecord> kept =
        sessions.create(QStringLiteral("account"), QStringLiteral("2"));
    std::optional<SessionRecord> idle =
        sessions.create(QStringLiteral("account"), QStringLiteral("3"));
    // Both sessions start together. After 5000 ms only the first is touched, and after another
    // 5001 the untouched one is 10001 old and the other 5001, so the purge takes exactly one.
    now += settings.idleLifetimeMs / 2;
    sessions.touch(*kept);
    now += settings.idleLifetimeMs / 2 + 1;
    QCOMPARE(sessions.purgeExpired(), 1);
    QVERIFY(sessions.find(QStringLiteral("account"), kept->id));
    QVERIFY(!m_store->session(QStringLiteral("account"), idle->id));
}

// Rows marked invalid carry filler in the remaining columns, since postgresLocation() returns
// before reading them. In valid rows a port of -1 and an empty text mean that the URL did not give
// that part.
void TestServerStore::postgresLocation_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("schema");

    QTest::newRow("tcp") << "postgresql://parlox@db.example:5433/chat" << true << "db.example"
                         << 5433 << "parlox"
                         << "chat"
                         << "";
    // With no host between the slashes, the host setting in the query supplies it, here as a
    // socket directory.
    QTest::newRow("socket") << "postgresql:///chat?host=/run/postgresql" << true
                            << "/run/postgresql" << -1 << ""
                            << "chat"
                            << "";
    // The shorter scheme name is accepted too, and a known setting such as sslmode may stand
    // beside the schema.
    QTest::newRow("short scheme, schema")
        << "postgres://h/chat?schema=tenant_1&sslmode=require" << true << "h" << -1 << ""
        << "chat"
        << "tenant_1";
    QTest::newRow("user and port as settings")
        << "postgresql:///chat?host=/tmp/s&user=u&port=6000" << true << "/tmp/s" << 6000 << "u"
        << "chat"
        << "";
    QTest::newRow("no database") << "postgresql://h/" << false << "" << -1 << ""
                                 << ""
                                 << "";
    // Decoded, the schema reads "x;DROP TABLE accounts". A schema name cannot be bound as a
    // parameter in SQL, so anything but a plain name has to be turned down while parsing.
    QTest::newRow("schema that is not a plain name")
        << "postgresql://h/chat?schema=x;DROP%20TABLE%20accounts" << false << "" << -1 << ""
        << ""
        << "";
    // Decodes to "require options=-cx". Connection settings in libpq are key=value pairs separated
    // by spaces, so the space would let one value bring in a second setting.
    QTest::newRow("setting that would end a libpq pair")
        << "postgresql://h/chat?sslmode=require%20options%3D-cx" << false << "" << -1 << ""
        << ""
        << "";
    QTest::newRow("unknown setting") << "postgresql://h/chat?fsync=off" << false << "" << -1 << ""
                                     << ""
                                     << "";
    // Ports end at 65535.
    QTest::newRow("bad port") << "postgresql:///chat?port=99999" << false << "" << -1 << ""
                              << ""
                              << "";
    // A path has no PostgreSQL scheme, so it is not mistaken for a server location.
    QTest::newRow("a file path") << "/var/lib/parlox/server.db" << false << "" << -1 << ""
                                 << ""
                                 << "";
}

// Parses one URL from the table. A refused URL must also fill in the error text; an accepted one
// is compared field by field and then sent through displayName() and back.
void TestServerStore::postgresLocation()
{
    QFETCH(QString, url);
    QFETCH(bool, valid);
    PgLocation where;
    QString error;
    QCOMPARE(PgLocation::parse(url, &where, &error), valid);
    if (!valid) {
        QVERIFY(!error.isEmpty());
        return;
    }
    QTEST(where.host, "host");
    QTEST(where.port, "port");
    QTEST(where.user, "user");
    QTEST(where.database, "database");
    QTEST(where.schema, "schema");
    // The name shown in logs reads back as the same place, and never holds a password.
    PgLocation again;
    QVERIFY(PgLocation::parse(where.displayName(), &again, nullptr));
    QCOMPARE(again.host, where.host);
    QCOMPARE(again.database, where.database);
    PgLocation withPassword = where;
    withPassword.password = QStringLiteral("secret");
    QVERIFY(!withPassword.displayName().contains(QStringLiteral("secret")));
}

// Takes one message through its whole life: upload in parts, completion, reads at awkward offsets,
// handing out with a lost reply, delivery, and the removal of its parts.
void TestServerStore::recordMessages()
{
    Store& s = *m_store;
    const QString from = QStringLiteral("1"), to = QStringLiteral("2");
    // Three parts of different sizes: reads that start, end and cross inside parts.
    QByteArray whole;
    for (int i = 0; i < 3000; ++i)
        whole.append(char(i * 7 + (i >> 8)));
    // The 16-byte value identifies the unfinished upload, so that later chunks can find it through
    // recordUpload(); the returned number identifies the message itself.
    const qint64 id = s.createRecordMessage(from, to, QByteArray(16, 'h'), 10);
    QVERIFY(id > 0);
    QCOMPARE(s.recordUpload(QByteArray(16, 'h'))->id, id);
    QCOMPARE(s.recordUploadCount(from), 1);
    QVERIFY(s.waitingRecordMessages(to, from, 10).isEmpty()); // not complete yet
    // The pattern repeats every 256 bytes but for the added i >> 8, which shifts each round by
    // one: byte 0 is 0 and byte 256 is 1. A read that is off by a whole round therefore still
    // shows. The parts cover 0 to 999, 1000 to 2499 and 2500 to 2999.
    QVERIFY(s.appendRecordPart(id, whole.left(1000), 11));
    QVERIFY(s.appendRecordPart(id, whole.mid(1000, 1500), 12));
    QVERIFY(s.appendRecordPart(id, whole.mid(2500), 13));
    QVERIFY(s.completeRecordMessage(id, 14));
    // Completion happens once; the false tells a repeated request that there was no open upload
    // left to finish.
    QVERIFY(!s.completeRecordMessage(id, 15));
    QVERIFY(!s.recordUpload(QByteArray(16, 'h')));
    QCOMPARE(s.recordMessage(id)->size, qint64(whole.size()));
    QCOMPARE(s.recordBytesFor(to), qint64(whole.size()));
    QCOMPARE(s.recordSenders(to, 10), QList<QString> { from });
    // { 999, 2 } and { 2499, 2 } each straddle a boundary between parts, and { 1000, 1500 } is
    // exactly the middle part. { 2000, 5000 } asks for more than there is and gets the 1000 bytes
    // up to the end, as mid() does.
    for (const auto& [offset, length] : { std::pair<qint64, qint64>(0, 3000), { 0, 999 },
             { 999, 2 }, { 1000, 1500 }, { 2499, 2 }, { 2000, 5000 }, { 2999, 1 } })
        QCOMPARE(s.readRecordMessage(id, offset, length), whole.mid(int(offset), int(length)));
    // An offset equal to the size is already past the last byte and gives an empty result.
    QVERIFY(s.readRecordMessage(id, 3000, 10).isEmpty());

    // Handed out: not waiting while marked, waiting again when the reply was lost.
    const QByteArray token = QByteArrayLiteral("reply-1");
    QVERIFY(s.markRecordMessage(id, token, 20, RecordMark::UntilReplyArrives));
    QVERIFY(
        !s.markRecordMessage(id, QByteArrayLiteral("reply-2"), 20, RecordMark::UntilReplyArrives));
    QVERIFY(s.waitingRecordMessages(to, from, 10).isEmpty());
    QVERIFY(s.recordSenders(to, 10).isEmpty());
    // Giving back goes by token, so it releases whatever that reply carried and returns how many
    // messages that was.
    QCOMPARE(s.unmarkRecordMessages(token), 1);
    QCOMPARE(s.waitingRecordMessages(to, from, 10).size(), 1);
    QVERIFY(s.markRecordMessage(id, token, 30, RecordMark::UntilReplyArrives));
    QCOMPARE(s.deleteMarkedRecordMessages(token), 1);
    QVERIFY(!s.recordMessage(id));
    // Deleting the message leaves its three parts in the store; this purge is the step that
    // removes them.
    QVERIFY(s.purgeRecordParts() >= 3);
    QVERIFY(s.readRecordMessage(id, 0, 10).isEmpty());
    QCOMPARE(s.recordBytesFor(to), qint64(0));
}

// Sets up an upload last fed at 20, another last fed at 40, and a message completed at 20, then
// purges with a limit of 30. Only the first is both unfinished and old enough.
void TestServerStore::abandonedUploadsGo()
{
    // Unfinished uploads without a part since the given time go, and with them their bytes
    // in the recipient's queue; complete messages and uploads still in use stay.
    Store& s = *m_store;
    const QString from = QStringLiteral("1"), to = QStringLiteral("2");
    const qint64 idle = s.createRecordMessage(from, to, QByteArray(16, 'a'), 10);
    const qint64 active = s.createRecordMessage(from, to, QByteArray(16, 'b'), 10);
    const qint64 done = s.createRecordMessage(from, to, QByteArray(), 10);
    QVERIFY(idle > 0 && active > 0 && done > 0);
    QVERIFY(s.appendRecordPart(idle, QByteArray(100, 'i'), 20));
    QVERIFY(s.appendRecordPart(active, QByteArray(10, 'a'), 20));
    QVERIFY(s.appendRecordPart(active, QByteArray(10, 'a'), 40)); // a later part counts
    QVERIFY(s.appendRecordPart(done, QByteArray(1, 'd'), 20));
    QVERIFY(s.completeRecordMessage(done, 20));
    // 100 + 20 + 1: unfinished uploads count towards the recipient's bytes as soon as their parts
    // arrive. The upload count below is 2, as the completed message is no longer an upload.
    QCOMPARE(s.recordBytesFor(to), qint64(121));
    QCOMPARE(s.recordUploadCount(from), 2);

    QCOMPARE(s.deleteRecordUploadsIdleSince(30), 1);
    QVERIFY(!s.recordUpload(QByteArray(16, 'a')));
    QCOMPARE(s.recordUpload(QByteArray(16, 'b'))->size, qint64(20));
    QCOMPARE(s.recordMessage(done)->size, qint64(1));
    // The purge took the 100 bytes of the idle upload, leaving 20 from the active one and 1 from
    // the finished message.
    QCOMPARE(s.recordBytesFor(to), qint64(21));
    QCOMPARE(s.recordBytesFromTo(from, to), qint64(21));
    QCOMPARE(s.recordUploadCount(from), 1);
    QVERIFY(s.purgeRecordParts() >= 1);
    QVERIFY(s.readRecordMessage(idle, 0, 100).isEmpty());
}

// The counters that the quota checks read must agree with the messages' own sizes after
// every kind of change: a drift would refuse a recipient's friends for good, or let a queue
// grow without bound.
void TestServerStore::queueCountersFollowEveryChange()
{
    Store& s = *m_store;
    const QList<QString> ids = { QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3") };
    // The only friendship in this test, so that the friends flag can be seen both set, in either
    // direction, and unset.
    QVERIFY(s.addFriendship(ids[0], ids[1], 1));
    // Compares the stored counters with freshly summed sizes for all nine sender and recipient
    // pairs. It returns a description of the first mismatch, or an empty text, because QCOMPARE
    // and QVERIFY leave with a plain return and cannot be used in a lambda that gives a value. The
    // argument names the step just done, for the failure message.
    const auto agree = [&](const char* after) {
        for (const QString& recipient : ids) {
            for (const QString& sender : ids) {
                const std::optional<RecordQueue> q = s.recordQueue(sender, recipient);
                if (!q)
                    return QStringLiteral("no answer after %1").arg(QLatin1String(after));
                if (q->recipientBytes != s.recordBytesFor(recipient)
                    || q->senderBytes != s.recordBytesFromTo(sender, recipient))
                    return QStringLiteral("%1 to %2 after %3: counted %4/%5, summed %6/%7")
                        .arg(sender, recipient, QLatin1String(after))
                        .arg(q->senderBytes)
                        .arg(q->recipientBytes)
                        .arg(s.recordBytesFromTo(sender, recipient))
                        .arg(s.recordBytesFor(recipient));
            }
        }
        return QString();
    };
    QCOMPARE(agree("nothing"), QString());
    QVERIFY(s.recordQueue(ids[0], ids[1])->friends);
    QVERIFY(s.recordQueue(ids[1], ids[0])->friends);
    QVERIFY(!s.recordQueue(ids[0], ids[2])->friends);

    // Whole messages, an empty one among them.
    const qint64 a = s.storeRecordMessage(ids[0], ids[1], QByteArray(100, 'a'), 10);
    const qint64 b = s.storeRecordMessage(ids[2], ids[1], QByteArray(50, 'b'), 10);
    const qint64 c = s.storeRecordMessage(ids[0], ids[2], QByteArray(7, 'c'), 10);
    const qint64 empty = s.storeRecordMessage(ids[0], ids[1], QByteArray(), 10);
    QVERIFY(a > 0 && b > 0 && c > 0 && empty > 0);
    QCOMPARE(s.readRecordMessage(a, 0, 1000), QByteArray(100, 'a'));
    QCOMPARE(s.waitingRecordMessages(ids[1], ids[0], 10).size(), 2);
    QCOMPARE(s.recordQueue(ids[0], ids[1])->senderBytes, qint64(100));
    QCOMPARE(s.recordQueue(ids[0], ids[1])->recipientBytes, qint64(150));
    QCOMPARE(agree("whole messages"), QString());

    // Uploads growing chunk by chunk, one of them in a transaction that rolls back.
    const qint64 up = s.createRecordMessage(ids[0], ids[1], QByteArray(16, 'u'), 20);
    const qint64 other = s.createRecordMessage(ids[2], ids[1], QByteArray(16, 'o'), 20);
    QVERIFY(s.appendRecordPart(up, QByteArray(30, 'u'), 21));
    QVERIFY(s.appendRecordPart(up, QByteArray(20, 'u'), 22));
    QVERIFY(s.appendRecordPart(other, QByteArray(5, 'o'), 22));
    // The chunks meet at byte 30, so bytes 25 to 34 come from both of them. An upload can be read
    // before it is complete.
    QCOMPARE(s.readRecordMessage(up, 25, 10), QByteArray(10, 'u'));
    {
        // Left without a commit, so the 1000 bytes must vanish from the parts, the message size
        // and the counters together; the size stays at 30 + 20.
        Transaction t(&s);
        QVERIFY(s.appendRecordPart(up, QByteArray(1000, 'x'), 23));
    }
    QCOMPARE(s.recordMessage(up)->size, qint64(50));
    QCOMPARE(agree("chunks and a rollback"), QString());

    // A fetch confirmed by the reply, one by a receipt, one handed out and given back.
    const QByteArray token = QByteArrayLiteral("reply-1");
    QVERIFY(s.markRecordMessages({ a }, token, 30, RecordMark::UntilReplyArrives));
    QCOMPARE(agree("a mark"), QString());
    QCOMPARE(s.deleteMarkedRecordMessages(token), 1);
    QCOMPARE(agree("a delivery"), QString());
    QVERIFY(s.markRecordMessage(b, QByteArrayLiteral("reply-2"), 31, RecordMark::UntilReceipt));
    // The recipient is part of the condition: message c is queued for account 3, so a receipt from
    // account 2 that lists it removes b alone.
    QCOMPARE(s.deleteReceivedRecordMessages(ids[1], { b, c }), 1); // c is another's
    QCOMPARE(agree("a receipt"), QString());
    QVERIFY(
        s.markRecordMessage(c, QByteArrayLiteral("reply-3"), 32, RecordMark::UntilReplyArrives));
    QCOMPARE(s.unmarkRecordMessages(QByteArrayLiteral("reply-3")), 1);
    QCOMPARE(agree("a lost reply"), QString());

    // A repair drops the sender's uploads to the peer; the housekeeping the abandoned ones.
    QCOMPARE(s.deleteRecordUploads(ids[0], ids[1]), 1);
    // One upload from account 1 to account 2 was dropped. The completed empty message between the
    // same two accounts is not an upload and is still there to be deleted below.
    QCOMPARE(agree("a repair"), QString());
    // The upload from account 3 had its last chunk at 22, before the limit of 100; the messages
    // that are still stored are complete and therefore exempt.
    QCOMPARE(s.deleteRecordUploadsIdleSince(100), 1);
    QCOMPARE(agree("the housekeeping"), QString());
    QVERIFY(s.deleteRecordMessage(c));
    QVERIFY(s.deleteRecordMessage(empty));
    QCOMPARE(agree("deletions"), QString());
    // Agreement alone would also hold if counter and sum were off by the same amount, so the end
    // state is checked against a plain zero.
    for (const QString& recipient : ids)
        QCOMPARE(s.recordQueue(ids[0], recipient)->recipientBytes, qint64(0));
}

void TestServerStore::marksOfOneReplyAreAllOrNone()
{
    // Another fetch took one of the messages first: the reply cannot go, and the others
    // wait again as they were, not as handed out before.
    Store& s = *m_store;
    const QString from = QStringLiteral("1"), to = QStringLiteral("2");
    const qint64 first = s.storeRecordMessage(from, to, "one", 10);
    const qint64 second = s.storeRecordMessage(from, to, "two", 11);
    const qint64 third = s.storeRecordMessage(from, to, "three", 12);
    QVERIFY(first > 0 && second > 0 && third > 0);
    // Handed out once before, and given back.
    QVERIFY(s.markRecordMessage(first, "old", 13, RecordMark::UntilReplyArrives));
    QCOMPARE(s.unmarkRecordMessages("old"), 1);
    QVERIFY(s.markRecordMessage(third, "elsewhere", 14, RecordMark::UntilReplyArrives));

    // The third message is held under another token, so the whole call fails and the first two
    // must not keep a mark either.
    QVERIFY(!s.markRecordMessages({ first, second, third }, "mine", 15, RecordMark::UntilReceipt));
    // Nothing is left under this token, so the failed call has already cleaned up after itself.
    QCOMPARE(s.unmarkRecordMessages("mine"), 0);
    const QList<RecordMessage> waiting = s.waitingRecordMessages(to, from, 10);
    QCOMPARE(waiting.size(), 2);
    QCOMPARE(waiting.at(0).id, first);
    // The earlier round under "old" set this flag, and giving the message back did not clear it.
    // The second message has it unset, so the failed attempt must be undone as if it had never
    // happened, not by the ordinary way of giving back.
    QVERIFY(waiting.at(0).handedOutBefore);
    QCOMPARE(waiting.at(1).id, second);
    QVERIFY(!waiting.at(1).handedOutBefore);

    // With the contested message left out, the same token takes both, and the delivery then
    // deletes exactly two.
    QVERIFY(s.markRecordMessages({ first, second }, "mine", 16, RecordMark::UntilReplyArrives));
    QVERIFY(s.waitingRecordMessages(to, from, 10).isEmpty());
    QCOMPARE(s.deleteMarkedRecordMessages("mine"), 2);
}

// Opens a second store on the same schema to stand in for a second server process, and alternates
// calls between the two.
void TestServerStore::twoConnectionsShareOneDatabase()
{
    if (!TestStore::usesPostgres())
        QSKIP("one SQLite file serves one server process");
    // What one process writes, another sees at once; an upload continued through the other
    // connection lands after the first one's bytes.
    const std::unique_ptr<Store> other = TestStore::open(m_path);
    QVERIFY(other);
    QVERIFY(m_store->addRequest(QStringLiteral("1"), QStringLiteral("2"), 1));
    QVERIFY(other->hasRequest(QStringLiteral("1"), QStringLiteral("2")));
    const qint64 id =
        m_store->createRecordMessage(QStringLiteral("1"), QStringLiteral("2"), "up", 1);
    QVERIFY(m_store->appendRecordPart(id, "abc", 2));
    QVERIFY(other->appendRecordPart(id, "def", 3));
    QVERIFY(other->completeRecordMessage(id, 4));
    // The parts were appended through different connections, yet they read back in the order in
    // which they were appended.
    QCOMPARE(m_store->readRecordMessage(id, 0, 100), QByteArrayLiteral("abcdef"));
    // A transaction's writes stay invisible to the other connection until it commits.
    {
        Transaction t(m_store.get());
        QVERIFY(m_store->setOfflineMessage(QStringLiteral("3"), QStringLiteral("later")));
        QVERIFY(other->account(QStringLiteral("3"))->offlineMessage.isEmpty());
        QVERIFY(t.commit());
    }
    QCOMPARE(other->account(QStringLiteral("3"))->offlineMessage, QStringLiteral("later"));
    // Marks are shared too: a message handed out by one process is not handed out by another.
    QVERIFY(m_store->markRecordMessage(id, "r1", 5, RecordMark::UntilReplyArrives));
    // The first mark decides; the second caller learns from the false that it must not send this
    // message.
    QVERIFY(!other->markRecordMessage(id, "r2", 5, RecordMark::UntilReplyArrives));
    QVERIFY(other->waitingRecordMessages(QStringLiteral("2"), QStringLiteral("1"), 10).isEmpty());
}

// Plays two server processes with two connections in two threads. The main thread looks up the
// upload inside a transaction, the other thread blocks on the same lookup, and the commit lets it
// go on.
void TestServerStore::uploadLockedUntilItsChunkIsApplied()
{
    if (!TestStore::usesPostgres())
        QSKIP("one SQLite file serves one server process");
    // Two processes take chunks of one upload at once. The one that completes it holds the
    // upload until it commits; the other then finds it complete and adds nothing to a message
    // that already waits for its recipient.
    const qint64 id =
        m_store->createRecordMessage(QStringLiteral("1"), QStringLiteral("2"), "up", 1);
    QVERIFY(m_store->appendRecordPart(id, "abc", 2));
    // The lookup below has to happen inside this transaction: its hold on the upload lasts until
    // the commit, and without one open there would be nothing for the other thread to wait for.
    Transaction first(m_store.get());
    QVERIFY(m_store->recordUpload("up"));

    std::atomic<int> found { -1 }; // -1: still waiting, 0: no upload, 1: an upload
    std::atomic<bool> appended { false };
    const QString path = m_path;
    // The thread opens its own store because a Qt SQL connection may only be used in the thread
    // that created it. The path is captured by value for the same separation.
    std::thread other([&found, &appended, path] {
        const std::unique_ptr<Store> store = TestStore::open(path);
        // Returning here leaves found at -1, which the check for 0 after the join reports as a
        // failure.
        if (!store)
            return;
        Transaction second(store.get());
        // Blocks here while the main thread's transaction is open, so found is not written until
        // that has committed.
        const std::optional<RecordMessage> upload = store->recordUpload("up");
        found = upload ? 1 : 0;
        if (upload)
            appended = store->appendRecordPart(upload->id, "late", 5) && second.commit();
    });
    QThread::msleep(300); // long enough for the other to reach the upload's row
    QCOMPARE(found.load(), -1); // it waits for this transaction
    QVERIFY(m_store->appendRecordPart(id, "def", 3));
    QVERIFY(m_store->completeRecordMessage(id, 3));
    QVERIFY(first.commit());
    // Waits for the thread to end, so that both results are final before they are read.
    other.join();
    // The lookup that was blocked sees the state after the commit: the upload is complete, so it
    // is no longer found and "late" is never appended.
    QCOMPARE(found.load(), 0);
    QVERIFY(!appended);
    QCOMPARE(m_store->readRecordMessage(id, 0, 100), QByteArrayLiteral("abcdef"));
}

// Ends a store's database session from a second connection and then uses the same store object
// again, first for single statements and then for a transaction.
void TestServerStore::connectionLostBetweenTransactions()
{
    if (!TestStore::usesPostgres())
        QSKIP("an SQLite file has no connection to lose");
    // The database server ends the connection (a restart, a fail-over, an administrator):
    // the next statement connects again instead of failing until the server restarts.
    const QString name = QStringLiteral("victim_%1").arg(QCoreApplication::applicationPid());
    // The name contains this process's ID, so the query below finds this store's session and not
    // that of the fixture or of another test run. It is joined with '&', so the location must
    // already have a query part.
    const QString url = TestStore::location(m_path) + QStringLiteral("&application_name=") + name;
    PgLocation where;
    QVERIFY(PgLocation::parse(url, &where, nullptr));
    PgStore store;
    QVERIFY(store.open(url));
    // Proves that the connection worked before it is ended.
    QVERIFY(store.accountExists(QStringLiteral("1")));
    {
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("killer"));
        db.setHostName(where.host);
        db.setUserName(where.user);
        if (where.port > 0)
            db.setPort(where.port);
        db.setDatabaseName(where.database);
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        QSqlQuery kill(db);
        // pg_stat_activity lists the server's sessions with their application names.
        // pg_terminate_backend() returns true when the signal was sent, which the checks below
        // rely on to show that a session was found.
        kill.prepare(QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                                    " WHERE application_name = ?"));
        kill.addBindValue(name);
        QVERIFY(kill.exec());
        QVERIFY(kill.next());
        QVERIFY(kill.value(0).toBool());
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("killer"));
    // The signal is only sent by then; the pause gives the session time to end, so that the next
    // statement meets a dead connection.
    QThread::msleep(50);
    QVERIFY(store.accountExists(QStringLiteral("1")));
    QVERIFY(store.setState(QStringLiteral("1"), 4));
    // A transaction must also start on the new connection, not only single statements.
    Transaction t(&store);
    QVERIFY(t.isActive());
    QVERIFY(store.setState(QStringLiteral("1"), 1));
    QVERIFY(t.commit());
    // Read through the fixture's store, whose connection was left alone, so the committed value is
    // known to be in the database.
    QCOMPARE(m_store->account(QStringLiteral("1"))->state, 1);
}

// Provides a main() with a QCoreApplication and no GUI, so the tests run without a display. The
// moc file is included after it because the Q_OBJECT class is declared in a source file, not in a
// header.
QTEST_GUILESS_MAIN(TestServerStore)
#include "tst_serverstore.moc"
