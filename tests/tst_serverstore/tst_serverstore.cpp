#include "server/serverlog.h"
#include "server/sessionmanager.h"
#include "server/sqlitestore.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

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

int fileMode(const QString& path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 0777);
}

} // namespace

class TestServerStore : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { ServerLog::setQuiet(true); }
    void init();
    void cleanup();

    void accounts();
    void sessions();
    void relationships();
    void remarks();
    void transactionRollsBack();
    void restartKeepsEverything();
    void fileIsOwnerOnly();
    void newerSchemaIsRefused();
    void sessionManagerExpiryAndPresence();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;
    std::unique_ptr<SqliteStore> m_store;
};

void TestServerStore::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_path = m_dir->filePath(QStringLiteral("store.db"));
    m_store = std::make_unique<SqliteStore>();
    QVERIFY(m_store->open(m_path));
    QCOMPARE(m_store->schemaVersion(), SqliteStore::LatestSchemaVersion);
    for (const char* id : { "1", "2", "3" })
        QVERIFY(m_store->createAccount(account(QString::fromLatin1(id))));
}

void TestServerStore::cleanup()
{
    m_store.reset();
    m_dir.reset();
}

void TestServerStore::accounts()
{
    Store& s = *m_store;
    QVERIFY(!s.createAccount(account(QStringLiteral("1")))); // the ID is taken
    std::optional<AccountRecord> a = s.account(QStringLiteral("1"));
    QVERIFY(a);
    QCOMPARE(a->verifier, QByteArray(32, 'v'));
    QCOMPARE(a->storageKey, QByteArray(16, 'k'));
    QCOMPARE(a->state, 2);
    QVERIFY(a->offlineMessage.isEmpty());
    QVERIFY(!s.account(QStringLiteral("9")));
    QVERIFY(s.setState(QStringLiteral("1"), 4));
    QVERIFY(s.setOfflineMessage(
        QStringLiteral("1"), QStringLiteral("it's me; DROP TABLE accounts; --")));
    QVERIFY(s.setVerifier(QStringLiteral("1"), QByteArray(32, 'w')));
    QVERIFY(!s.setState(QStringLiteral("9"), 4));
    a = s.account(QStringLiteral("1"));
    QCOMPARE(a->state, 4);
    QCOMPARE(a->offlineMessage, QStringLiteral("it's me; DROP TABLE accounts; --"));
    QCOMPARE(a->verifier, QByteArray(32, 'w'));
    QVERIFY(s.accountExists(QStringLiteral("2")));
    QVERIFY(!s.accountExists(QStringLiteral("1' OR '1'='1")));
}

void TestServerStore::sessions()
{
    Store& s = *m_store;
    QVERIFY(s.createSession(session(QStringLiteral("account"), 'a', QStringLiteral("1"), 100)));
    // The same ID may exist once per service.
    QVERIFY(s.createSession(session(QStringLiteral("record"), 'a', QStringLiteral("1"), 100)));
    QVERIFY(!s.createSession(session(QStringLiteral("account"), 'a', QStringLiteral("2"), 100)));
    QVERIFY(s.createSession(session(QStringLiteral("account"), 'b', QStringLiteral("1"), 50)));
    QVERIFY(s.createSession(session(QStringLiteral("account"), 'c', QStringLiteral("2"), 70)));

    std::optional<SessionRecord> found = s.session(QStringLiteral("record"), QByteArray(16, 'a'));
    QVERIFY(found);
    QCOMPARE(found->accountId, QStringLiteral("1"));
    QCOMPARE(found->key, QByteArray(16, 'K'));
    QVERIFY(!s.session(QStringLiteral("other"), QByteArray(16, 'a')));

    QVERIFY(s.touchSession(QStringLiteral("account"), QByteArray(16, 'b'), 300));
    QVERIFY(s.touchSession(QStringLiteral("account"), QByteArray(16, 'b'), 200)); // never backwards
    QCOMPARE(s.lastSeen(QStringLiteral("1")), qint64(300));

    // A password change keeps the sessions of this log-in in every service.
    QCOMPARE(s.deleteOtherSessions(QStringLiteral("1"), QByteArray(16, 'a')), 1);
    QVERIFY(s.session(QStringLiteral("account"), QByteArray(16, 'a')));
    QVERIFY(s.session(QStringLiteral("record"), QByteArray(16, 'a')));
    QVERIFY(!s.session(QStringLiteral("account"), QByteArray(16, 'b')));

    QCOMPARE(s.deleteSessionsIdleSince(80), 1); // only account 2's session at 70
    QVERIFY(!s.session(QStringLiteral("account"), QByteArray(16, 'c')));
    QVERIFY(s.deleteSession(QStringLiteral("record"), QByteArray(16, 'a')));
    QVERIFY(!s.deleteSession(QStringLiteral("record"), QByteArray(16, 'a')));
}

void TestServerStore::relationships()
{
    Store& s = *m_store;
    const QString one = QStringLiteral("1"), two = QStringLiteral("2"), three = QStringLiteral("3");
    QVERIFY(s.addFriendship(one, two, 10));
    QVERIFY(s.addFriendship(two, one, 11)); // already there: no duplicate
    QVERIFY(s.areFriends(one, two));
    QVERIFY(s.areFriends(two, one));
    QCOMPARE(s.friends(one).size(), 1);
    QCOMPARE(s.friends(two).first().id, one);
    QVERIFY(!s.addFriendship(one, QStringLiteral("9"), 12)); // foreign key

    QVERIFY(s.createSession(session(QStringLiteral("account"), 'a', two, 500)));
    QCOMPARE(s.friends(one).first().lastSeen, qint64(500));
    QCOMPARE(s.friends(two).first().lastSeen, qint64(0));

    QVERIFY(s.removeFriendship(two, one));
    QVERIFY(!s.areFriends(one, two));
    QVERIFY(s.friends(one).isEmpty());

    QVERIFY(s.addRequest(three, one, 20));
    QVERIFY(s.addRequest(two, one, 10));
    QVERIFY(s.addRequest(two, one, 30)); // idempotent
    QCOMPARE(s.requestsTo(one), (QList<QString> { two, three })); // oldest first
    QVERIFY(s.hasRequest(two, one));
    QVERIFY(!s.hasRequest(one, two));
    QVERIFY(s.removeRequest(two, one));
    QCOMPARE(s.requestsTo(one), QList<QString> { three });

    QVERIFY(s.addRemoval(two, one, 5));
    QVERIFY(s.addRemoval(three, one, 6));
    QCOMPARE(s.removalsShownTo(one), (QList<QString> { two, three }));
    QVERIFY(s.removalsShownTo(two).isEmpty());
    QVERIFY(s.removeRemoval(two, one));
    QCOMPARE(s.removalsShownTo(one), QList<QString> { three });
}

void TestServerStore::remarks()
{
    Store& s = *m_store;
    QVERIFY(s.setRemark(QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("Bob")));
    QVERIFY(s.setRemark(QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("Robert")));
    QVERIFY(s.setRemark(QStringLiteral("1"), QStringLiteral("3"), QStringLiteral("</NOTE>")));
    QVERIFY(s.setRemark(QStringLiteral("2"), QStringLiteral("1"), QStringLiteral("Al")));
    QHash<QString, QString> notes = s.remarks(QStringLiteral("1"));
    QCOMPARE(notes.size(), 2);
    QCOMPARE(notes.value(QStringLiteral("2")), QStringLiteral("Robert"));
    QCOMPARE(notes.value(QStringLiteral("3")), QStringLiteral("</NOTE>"));
    QVERIFY(s.setRemark(QStringLiteral("1"), QStringLiteral("2"), QString()));
    QCOMPARE(s.remarks(QStringLiteral("1")).size(), 1);
}

void TestServerStore::transactionRollsBack()
{
    {
        Transaction t(m_store.get());
        QVERIFY(t.isActive());
        QVERIFY(m_store->addRequest(QStringLiteral("1"), QStringLiteral("2"), 1));
        QVERIFY(m_store->hasRequest(QStringLiteral("1"), QStringLiteral("2")));
    } // no commit
    QVERIFY(!m_store->hasRequest(QStringLiteral("1"), QStringLiteral("2")));
    Transaction t(m_store.get());
    QVERIFY(m_store->addRequest(QStringLiteral("1"), QStringLiteral("2"), 1));
    QVERIFY(t.commit());
    QVERIFY(m_store->hasRequest(QStringLiteral("1"), QStringLiteral("2")));
}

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
    m_store.reset();

    SqliteStore reopened;
    QVERIFY(reopened.open(m_path));
    QCOMPARE(reopened.account(QStringLiteral("1"))->state, 5);
    QCOMPARE(reopened.account(QStringLiteral("1"))->offlineMessage, QStringLiteral("brb"));
    QVERIFY(reopened.areFriends(QStringLiteral("2"), QStringLiteral("1")));
    QCOMPARE(reopened.requestsTo(QStringLiteral("1")), QList<QString> { QStringLiteral("3") });
    QCOMPARE(reopened.removalsShownTo(QStringLiteral("3")), QList<QString> { QStringLiteral("2") });
    QCOMPARE(
        reopened.remarks(QStringLiteral("1")).value(QStringLiteral("2")), QStringLiteral("Bob"));
    QVERIFY(reopened.session(QStringLiteral("account"), QByteArray(16, 's')));
}

void TestServerStore::fileIsOwnerOnly()
{
    QCOMPARE(fileMode(m_path), 0600);
    // An existing database readable by others is tightened on open.
    m_store.reset();
    QVERIFY(::chmod(QFile::encodeName(m_path).constData(), 0644) == 0);
    SqliteStore reopened;
    QVERIFY(reopened.open(m_path));
    QCOMPARE(fileMode(m_path), 0600);
}

void TestServerStore::newerSchemaIsRefused()
{
    m_store.reset();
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

void TestServerStore::sessionManagerExpiryAndPresence()
{
    qint64 now = 1000000;
    SessionManager::Settings settings;
    settings.idleLifetimeMs = 10000;
    settings.presenceTimeoutMs = 90;
    settings.persistIntervalMs = 50;
    settings.replayWindow = 2;
    SessionManager sessions(
        m_store.get(), [&] { return now; }, settings);
    std::optional<SessionRecord> s =
        sessions.create(QStringLiteral("account"), QStringLiteral("1"));
    QVERIFY(s);
    QCOMPARE(s->id.size(), 16);
    QCOMPARE(s->key.size(), 16);
    QVERIFY(sessions.isPresent(QStringLiteral("1")));
    now += 91;
    QVERIFY(!sessions.isPresent(QStringLiteral("1")));
    sessions.touch(*s);
    QVERIFY(sessions.isPresent(QStringLiteral("1")));
    // last-seen reaches the store, throttled.
    QCOMPARE(m_store->lastSeen(QStringLiteral("1")), now);

    // The replay window remembers the latest IVs only.
    QVERIFY(sessions.acceptIv(*s, "iv1"));
    QVERIFY(!sessions.acceptIv(*s, "iv1"));
    QVERIFY(sessions.acceptIv(*s, "iv2"));
    QVERIFY(sessions.acceptIv(*s, "iv3"));
    QVERIFY(sessions.acceptIv(*s, "iv1"));

    // A session idle past its lifetime is gone, from memory and store.
    now += settings.idleLifetimeMs + 1;
    QVERIFY(!sessions.find(QStringLiteral("account"), s->id));
    QVERIFY(!m_store->session(QStringLiteral("account"), s->id));

    std::optional<SessionRecord> kept =
        sessions.create(QStringLiteral("account"), QStringLiteral("2"));
    std::optional<SessionRecord> idle =
        sessions.create(QStringLiteral("account"), QStringLiteral("3"));
    now += settings.idleLifetimeMs / 2;
    sessions.touch(*kept);
    now += settings.idleLifetimeMs / 2 + 1;
    QCOMPARE(sessions.purgeExpired(), 1);
    QVERIFY(sessions.find(QStringLiteral("account"), kept->id));
    QVERIFY(!m_store->session(QStringLiteral("account"), idle->id));
}

QTEST_GUILESS_MAIN(TestServerStore)
#include "tst_serverstore.moc"
