#include "server/sqlitestore.h"

#include "server/serverlog.h"

#include <QAtomicInt>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Migration {
    int version;
    QList<const char*> statements;
};

// Append new steps at the end; never edit a step that has shipped. Each runs in one
// transaction together with the version bump.
const QList<Migration>& migrations()
{
    static const QList<Migration> steps = {
        { 1,
            {
                "CREATE TABLE accounts ("
                " id TEXT PRIMARY KEY NOT NULL,"
                " verifier BLOB NOT NULL,"
                " state INTEGER NOT NULL DEFAULT 2,"
                " offline_message TEXT NOT NULL DEFAULT '',"
                " storage_key BLOB NOT NULL,"
                " created INTEGER NOT NULL"
                ") WITHOUT ROWID",
                "CREATE TABLE sessions ("
                " service TEXT NOT NULL,"
                " id BLOB NOT NULL,"
                " account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                " key BLOB NOT NULL,"
                " created INTEGER NOT NULL,"
                " last_seen INTEGER NOT NULL,"
                " PRIMARY KEY (service, id)"
                ") WITHOUT ROWID",
                "CREATE INDEX sessions_by_account ON sessions(account_id, last_seen)",
                "CREATE INDEX sessions_by_last_seen ON sessions(last_seen)",
                "CREATE TABLE friendships ("
                " account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                " friend_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                " since INTEGER NOT NULL,"
                " PRIMARY KEY (account_id, friend_id)"
                ") WITHOUT ROWID",
                "CREATE TABLE friend_requests ("
                " requester TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                " target TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                " created INTEGER NOT NULL,"
                " PRIMARY KEY (requester, target)"
                ") WITHOUT ROWID",
                "CREATE INDEX friend_requests_by_target ON friend_requests(target, created)",
                "CREATE TABLE removals ("
                " remover TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                " removed TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                " created INTEGER NOT NULL,"
                " PRIMARY KEY (remover, removed)"
                ") WITHOUT ROWID",
                "CREATE INDEX removals_by_removed ON removals(removed, created)",
                "CREATE TABLE remarks ("
                " owner TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                " target TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                " text TEXT NOT NULL,"
                " PRIMARY KEY (owner, target)"
                ") WITHOUT ROWID",
            } },
        // Record service: messages stored in parts. The sender is not a
        // foreign key: notices come from the system account, which need not exist.
        { 2,
            {
                "CREATE TABLE record_messages ("
                " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                " sender TEXT NOT NULL,"
                " recipient TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                " size INTEGER NOT NULL DEFAULT 0,"
                " created INTEGER NOT NULL,"
                " completed INTEGER,"
                " upload_handle BLOB UNIQUE,"
                " last_activity INTEGER NOT NULL"
                ")",
                "CREATE INDEX record_messages_waiting"
                " ON record_messages(recipient, sender, completed)",
                "CREATE INDEX record_messages_uploads ON record_messages(sender, recipient)"
                " WHERE completed IS NULL",
                // No foreign key: a handed-out message goes at once and its parts a little
                // later (purgeRecordParts), off the path of the reply. IDs are never reused.
                "CREATE TABLE record_parts ("
                " message_id INTEGER NOT NULL,"
                " start INTEGER NOT NULL,"
                " size INTEGER NOT NULL,"
                " data BLOB NOT NULL,"
                " PRIMARY KEY (message_id, start)"
                ")",
            } },
        // Delivery marks: a handed-out message stays until its reply is known to have
        // arrived (see Store::markRecordMessage).
        { 3,
            {
                "ALTER TABLE record_messages ADD COLUMN delivery_token BLOB",
                "ALTER TABLE record_messages ADD COLUMN delivery_marked INTEGER",
                "CREATE INDEX record_messages_marked ON record_messages(delivery_token)"
                " WHERE delivery_token IS NOT NULL",
            } },
        // Replay memory and log-in throttling, shared by every process on the database.
        { 4,
            {
                "CREATE TABLE session_ivs ("
                " service TEXT NOT NULL,"
                " session_id BLOB NOT NULL,"
                " iv BLOB NOT NULL,"
                " seen INTEGER NOT NULL,"
                " PRIMARY KEY (service, session_id, iv),"
                " FOREIGN KEY (service, session_id) REFERENCES sessions(service, id)"
                " ON DELETE CASCADE"
                ") WITHOUT ROWID",
                "CREATE TABLE login_throttle ("
                " key TEXT PRIMARY KEY NOT NULL,"
                " failures INTEGER NOT NULL,"
                " last_failure INTEGER NOT NULL,"
                " locked_until INTEGER NOT NULL DEFAULT 0"
                ") WITHOUT ROWID",
            } },
        // Log-in handshakes between their steps, so that the second may reach any process.
        { 5,
            {
                "CREATE TABLE pending_logins ("
                " tag BLOB PRIMARY KEY NOT NULL,"
                " account_id TEXT NOT NULL,"
                " ks BLOB NOT NULL,"
                " verifier_prefix BLOB NOT NULL,"
                " expires INTEGER NOT NULL"
                ")",
                "CREATE INDEX pending_logins_by_expiry ON pending_logins(expires)",
            } },
        // Exactly-once delivery: whether a message was handed out whole before (a second
        // hand-out is named to the client), and whether its mark waits for the client's
        // receipt rather than for the server's inference.
        { 6,
            {
                "ALTER TABLE record_messages ADD COLUMN handed_out INTEGER NOT NULL DEFAULT 0",
                "ALTER TABLE record_messages ADD COLUMN delivery_receipt INTEGER NOT NULL"
                " DEFAULT 0",
                "UPDATE record_messages SET handed_out = 1 WHERE delivery_token IS NOT NULL",
            } },
        // Bytes queued per recipient and per sender to it, kept by triggers in the same
        // transaction as every change of the messages: the quota checks of every chunk read
        // two rows instead of summing the whole queue. The totals are taken before the shares
        // by every statement, so that two transactions on one recipient take them in the same
        // order.
        { 7,
            {
                "CREATE TABLE record_queue_totals ("
                " recipient TEXT PRIMARY KEY NOT NULL,"
                " bytes INTEGER NOT NULL"
                ")",
                "CREATE TABLE record_queue_shares ("
                " recipient TEXT NOT NULL,"
                " sender TEXT NOT NULL,"
                " bytes INTEGER NOT NULL,"
                " PRIMARY KEY (recipient, sender)"
                ")",
                "INSERT INTO record_queue_totals (recipient, bytes)"
                " SELECT recipient, SUM(size) FROM record_messages GROUP BY recipient",
                "INSERT INTO record_queue_shares (recipient, sender, bytes)"
                " SELECT recipient, sender, SUM(size) FROM record_messages"
                " GROUP BY recipient, sender",
                // Also for an empty message: the sender list starts from these rows.
                "CREATE TRIGGER record_queue_insert AFTER INSERT ON record_messages BEGIN"
                " INSERT INTO record_queue_totals (recipient, bytes) VALUES (NEW.recipient, "
                "NEW.size)"
                " ON CONFLICT (recipient) DO UPDATE SET bytes = bytes + excluded.bytes;"
                " INSERT INTO record_queue_shares (recipient, sender, bytes)"
                " VALUES (NEW.recipient, NEW.sender, NEW.size)"
                " ON CONFLICT (recipient, sender) DO UPDATE SET bytes = bytes + excluded.bytes;"
                " END",
                "CREATE TRIGGER record_queue_update AFTER UPDATE OF size ON record_messages"
                " WHEN NEW.size <> OLD.size BEGIN"
                " INSERT INTO record_queue_totals (recipient, bytes)"
                " VALUES (NEW.recipient, NEW.size - OLD.size)"
                " ON CONFLICT (recipient) DO UPDATE SET bytes = bytes + excluded.bytes;"
                " INSERT INTO record_queue_shares (recipient, sender, bytes)"
                " VALUES (NEW.recipient, NEW.sender, NEW.size - OLD.size)"
                " ON CONFLICT (recipient, sender) DO UPDATE SET bytes = bytes + excluded.bytes;"
                " END",
                "CREATE TRIGGER record_queue_delete AFTER DELETE ON record_messages"
                " WHEN OLD.size <> 0 BEGIN"
                " UPDATE record_queue_totals SET bytes = bytes - OLD.size"
                " WHERE recipient = OLD.recipient;"
                " UPDATE record_queue_shares SET bytes = bytes - OLD.size"
                " WHERE recipient = OLD.recipient AND sender = OLD.sender;"
                " END",
            } },
        // Declined friend requests, kept for the requester until its client has seen them.
        { 8,
            {
                "CREATE TABLE declines ("
                " decliner TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                " requester TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                " created INTEGER NOT NULL,"
                " PRIMARY KEY (decliner, requester)"
                ") WITHOUT ROWID",
                "CREATE INDEX declines_by_requester ON declines(requester, created)",
            } },
    };
    return steps;
}

QAtomicInt connectionCounter;

// Creates the file owner-only before SQLite sees it, and takes group and other access away
// from an existing one: it holds password verifiers and session keys.
bool prepareFile(const QString& path, QString* error)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error =
            QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    struct stat info;
    if (::fstat(fd, &info) == 0 && (info.st_mode & 077) != 0)
        (void)::fchmod(fd, info.st_mode & 0700);
    ::close(fd);
    return true;
}

// QtSql binds a null QString as NULL; the text columns are NOT NULL.
QString notNull(const QString& s)
{
    return s.isNull() ? QStringLiteral("") : s;
}

} // namespace

class SqliteStorePrivate {
public:
    SqliteStore* q = nullptr;
    QSqlDatabase db;
    QString connectionName;
    QString error;
    int version = 0;
    int depth = 0; // nesting of begin()
    bool failed = false; // a nested level rolled back
    bool durable = false; // a level asked for commitDurable(): the outermost commit syncs
    QString walPath; // empty for a database in memory

    bool exec(QSqlQuery& query)
    {
        if (query.exec())
            return true;
        fail(query.lastError());
        return false;
    }

    bool execSql(const QString& sql)
    {
        QSqlQuery query(db);
        if (query.exec(sql))
            return true;
        fail(query.lastError());
        return false;
    }

    // Prepared once: every request that changes something runs it.
    std::unique_ptr<QSqlQuery> recordIv;

    QSqlQuery prepare(const char* sql)
    {
        QSqlQuery query(db);
        if (!query.prepare(QString::fromLatin1(sql)))
            fail(query.lastError());
        return query;
    }

    // A failure of the storage itself: it counts (Store::storageFaults()).
    void fail(const QString& message)
    {
        error = message;
        q->noteStorageFault();
        ServerLog::error(QStringLiteral("database: %1").arg(message));
    }

    // A statement refused: by the data (a constraint) it is the caller's answer; anything
    // else (a full disk, an I/O error, a busy or read-only file) is the storage failing.
    void fail(const QSqlError& e)
    {
        if (!isStorageFailure(e)) {
            error = e.text();
            ServerLog::error(QStringLiteral("database: %1").arg(error));
            return;
        }
        fail(e.text());
    }

    static bool isStorageFailure(const QSqlError& e)
    {
        // Primary result codes (the low byte of an extended one).
        bool known = false;
        const int code = e.nativeErrorCode().toInt(&known) & 0xff;
        constexpr int TooBig = 18, Constraint = 19, Mismatch = 20;
        return !known || (code != Constraint && code != Mismatch && code != TooBig);
    }

    int changes(QSqlQuery& query) { return query.numRowsAffected(); }

    // With synchronous=NORMAL a WAL commit is written but not synced; syncing the log after
    // the commits that must survive a power loss costs one sync for those alone, instead of
    // one for every commit (synchronous=FULL), and the pragma cannot change inside a
    // transaction. The checkpoint that later copies the log into the file syncs on its own.
    bool syncLog()
    {
        if (walPath.isEmpty())
            return true;
        const QByteArray native = QFile::encodeName(walPath);
        const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fdatasync(fd) != 0) {
            fail(QStringLiteral("cannot sync %1: %2")
                     .arg(walPath, QString::fromLocal8Bit(strerror(errno))));
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        ::close(fd);
        return true;
    }

    bool migrate();
};

bool SqliteStorePrivate::migrate()
{
    // Steps added on separate lines of work must be merged in order: a step listed after a
    // higher one would be skipped on every database that already has the higher.
    int previous = 0;
    for (const Migration& step : migrations()) {
        if (step.version <= previous) {
            fail(QStringLiteral("schema step %1 is listed after step %2")
                     .arg(step.version)
                     .arg(previous));
            return false;
        }
        previous = step.version;
    }
    if (previous != SqliteStore::LatestSchemaVersion) {
        fail(QStringLiteral("the last schema step is %1, not %2")
                 .arg(previous)
                 .arg(SqliteStore::LatestSchemaVersion));
        return false;
    }
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("PRAGMA user_version")) || !query.next()) {
        fail(query.lastError());
        return false;
    }
    version = query.value(0).toInt();
    query.finish();
    if (version > SqliteStore::LatestSchemaVersion) {
        fail(QStringLiteral("the database has schema version %1; this server knows up to %2")
                 .arg(version)
                 .arg(SqliteStore::LatestSchemaVersion));
        return false;
    }
    for (const Migration& step : migrations()) {
        if (step.version <= version)
            continue;
        if (!db.transaction()) {
            fail(db.lastError());
            return false;
        }
        bool ok = true;
        for (const char* sql : step.statements)
            ok = ok && execSql(QString::fromLatin1(sql));
        ok = ok && execSql(QStringLiteral("PRAGMA user_version = %1").arg(step.version));
        if (!ok || !db.commit()) {
            db.rollback();
            return false;
        }
        version = step.version;
    }
    return true;
}

SqliteStore::SqliteStore()
    : d(std::make_unique<SqliteStorePrivate>())
{
    d->q = this;
}

SqliteStore::~SqliteStore()
{
    close();
}

bool SqliteStore::open(const QString& path)
{
    close();
    const bool memory = path == QLatin1String(":memory:");
    if (!memory && !prepareFile(path, &d->error)) {
        ServerLog::error(d->error);
        return false;
    }
    d->connectionName =
        QStringLiteral("parlox-store-%1").arg(connectionCounter.fetchAndAddRelaxed(1));
    d->db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), d->connectionName);
    d->db.setDatabaseName(path);
    d->db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    if (!d->db.open()) {
        d->fail(d->db.lastError());
        close();
        return false;
    }
    // Pages of 16 KiB (takes effect when the file is created): record messages are stored as
    // blobs of a megabyte, which SQLite writes, reads and frees several times faster in
    // large pages than in the default 4 KiB ones.
    const bool ok = d->execSql(QStringLiteral("PRAGMA page_size=16384"))
        && (memory || d->execSql(QStringLiteral("PRAGMA journal_mode=WAL")))
        && d->execSql(QStringLiteral("PRAGMA synchronous=NORMAL"))
        // Record uploads write megabytes at a time; checkpoint every 8192 pages (128 MiB of
        // WAL) rather than every 1000, and in quiet moments (idle()).
        && (memory || d->execSql(QStringLiteral("PRAGMA wal_autocheckpoint=8192")))
        && d->execSql(QStringLiteral("PRAGMA foreign_keys=ON")) && d->migrate();
    if (!ok) {
        close();
        return false;
    }
    if (!memory)
        d->walPath = path + QStringLiteral("-wal");
    return true;
}

void SqliteStore::close()
{
    if (d->connectionName.isEmpty())
        return;
    d->recordIv.reset();
    if (d->db.isOpen())
        d->db.close();
    d->db = QSqlDatabase();
    QSqlDatabase::removeDatabase(d->connectionName);
    d->connectionName.clear();
    d->depth = 0;
    d->walPath.clear();
}

bool SqliteStore::isOpen() const
{
    return d->db.isOpen();
}
QString SqliteStore::lastError() const
{
    return d->error;
}
int SqliteStore::schemaVersion() const
{
    return d->version;
}

bool SqliteStore::begin()
{
    if (d->depth++ > 0)
        return !d->failed;
    d->failed = false;
    if (d->db.transaction())
        return true;
    d->fail(d->db.lastError());
    d->depth = 0;
    return false;
}

bool SqliteStore::commit()
{
    if (d->depth == 0)
        return false;
    if (--d->depth > 0)
        return !d->failed;
    const bool durable = d->durable;
    d->durable = false;
    if (d->failed) {
        d->db.rollback();
        return false;
    }
    if (!d->db.commit()) {
        d->fail(d->db.lastError());
        d->db.rollback();
        return false;
    }
    return !durable || d->syncLog();
}

bool SqliteStore::syncCommitted()
{
    // The log holds every commit since the last checkpoint, and a checkpoint syncs the log
    // before it copies it into the file: syncing the log covers every commit so far.
    return d->depth == 0 && d->syncLog();
}

bool SqliteStore::commitDurable()
{
    if (d->depth == 0)
        return false;
    d->durable = true;
    return commit();
}

void SqliteStore::rollback()
{
    if (d->depth == 0)
        return;
    if (--d->depth > 0) {
        d->failed = true;
        return;
    }
    d->db.rollback();
    d->failed = false;
    d->durable = false;
}

// ---- accounts -------------------------------------------------------------------------

bool SqliteStore::createAccount(const AccountRecord& account)
{
    QSqlQuery q = d->prepare("INSERT OR IGNORE INTO accounts"
                             " (id, verifier, state, offline_message, storage_key, created)"
                             " VALUES (?, ?, ?, ?, ?, ?)");
    q.addBindValue(account.id);
    q.addBindValue(account.verifier);
    q.addBindValue(account.state);
    q.addBindValue(notNull(account.offlineMessage));
    q.addBindValue(account.storageKey);
    q.addBindValue(account.created);
    return d->exec(q) && d->changes(q) == 1;
}

std::optional<AccountRecord> SqliteStore::account(const QString& id)
{
    QSqlQuery q = d->prepare("SELECT verifier, state, offline_message, storage_key, created"
                             " FROM accounts WHERE id = ?");
    q.addBindValue(id);
    if (!d->exec(q) || !q.next())
        return std::nullopt;
    AccountRecord a;
    a.id = id;
    a.verifier = q.value(0).toByteArray();
    a.state = q.value(1).toInt();
    a.offlineMessage = q.value(2).toString();
    a.storageKey = q.value(3).toByteArray();
    a.created = q.value(4).toLongLong();
    return a;
}

bool SqliteStore::accountExists(const QString& id)
{
    QSqlQuery q = d->prepare("SELECT 1 FROM accounts WHERE id = ?");
    q.addBindValue(id);
    return d->exec(q) && q.next();
}

bool SqliteStore::setVerifier(const QString& id, const QByteArray& verifier)
{
    QSqlQuery q = d->prepare("UPDATE accounts SET verifier = ? WHERE id = ?");
    q.addBindValue(verifier);
    q.addBindValue(id);
    return d->exec(q) && d->changes(q) == 1;
}

bool SqliteStore::setState(const QString& id, int state)
{
    QSqlQuery q = d->prepare("UPDATE accounts SET state = ? WHERE id = ?");
    q.addBindValue(state);
    q.addBindValue(id);
    return d->exec(q) && d->changes(q) == 1;
}

bool SqliteStore::setOfflineMessage(const QString& id, const QString& message)
{
    QSqlQuery q = d->prepare("UPDATE accounts SET offline_message = ? WHERE id = ?");
    q.addBindValue(notNull(message));
    q.addBindValue(id);
    return d->exec(q) && d->changes(q) == 1;
}

// ---- sessions -------------------------------------------------------------------------

bool SqliteStore::createSession(const SessionRecord& s)
{
    QSqlQuery q = d->prepare("INSERT OR IGNORE INTO sessions"
                             " (service, id, account_id, key, created, last_seen)"
                             " VALUES (?, ?, ?, ?, ?, ?)");
    q.addBindValue(s.service);
    q.addBindValue(s.id);
    q.addBindValue(s.accountId);
    q.addBindValue(s.key);
    q.addBindValue(s.created);
    q.addBindValue(s.lastSeen);
    return d->exec(q) && d->changes(q) == 1;
}

std::optional<SessionRecord> SqliteStore::session(const QString& service, const QByteArray& id)
{
    QSqlQuery q = d->prepare("SELECT account_id, key, created, last_seen FROM sessions"
                             " WHERE service = ? AND id = ?");
    q.addBindValue(service);
    q.addBindValue(id);
    if (!d->exec(q) || !q.next())
        return std::nullopt;
    SessionRecord s;
    s.service = service;
    s.id = id;
    s.accountId = q.value(0).toString();
    s.key = q.value(1).toByteArray();
    s.created = q.value(2).toLongLong();
    s.lastSeen = q.value(3).toLongLong();
    return s;
}

bool SqliteStore::touchSession(const QString& service, const QByteArray& id, qint64 lastSeen)
{
    QSqlQuery q = d->prepare("UPDATE sessions SET last_seen = MAX(last_seen, ?)"
                             " WHERE service = ? AND id = ?");
    q.addBindValue(lastSeen);
    q.addBindValue(service);
    q.addBindValue(id);
    return d->exec(q) && d->changes(q) == 1;
}

bool SqliteStore::deleteSession(const QString& service, const QByteArray& id)
{
    QSqlQuery q = d->prepare("DELETE FROM sessions WHERE service = ? AND id = ?");
    q.addBindValue(service);
    q.addBindValue(id);
    return d->exec(q) && d->changes(q) == 1;
}

int SqliteStore::deleteOtherSessions(const QString& accountId, const QByteArray& keepId)
{
    QSqlQuery q = d->prepare("DELETE FROM sessions WHERE account_id = ? AND id <> ?");
    q.addBindValue(accountId);
    // A null QByteArray binds as NULL, and "id <> NULL" matches nothing: no ID to keep is an
    // empty one.
    q.addBindValue(keepId.isNull() ? QByteArray("") : keepId);
    return d->exec(q) ? d->changes(q) : 0;
}

int SqliteStore::deleteSessionsIdleSince(qint64 before)
{
    QSqlQuery q = d->prepare("DELETE FROM sessions WHERE last_seen < ?");
    q.addBindValue(before);
    return d->exec(q) ? d->changes(q) : 0;
}

qint64 SqliteStore::lastSeen(const QString& accountId)
{
    QSqlQuery q = d->prepare("SELECT MAX(last_seen) FROM sessions WHERE account_id = ?");
    q.addBindValue(accountId);
    if (!d->exec(q) || !q.next())
        return 0;
    return q.value(0).toLongLong();
}

QList<QByteArray> SqliteStore::trimSessions(
    const QString& service, const QString& accountId, int keep)
{
    QList<QByteArray> gone;
    QSqlQuery q = d->prepare("SELECT id FROM sessions WHERE service = ? AND account_id = ?"
                             " ORDER BY last_seen DESC, created DESC");
    q.addBindValue(service);
    q.addBindValue(accountId);
    if (!d->exec(q))
        return gone;
    for (int i = 0; q.next(); ++i) {
        if (i >= keep)
            gone.append(q.value(0).toByteArray());
    }
    q.finish();
    for (const QByteArray& id : qAsConst(gone))
        deleteSession(service, id);
    return gone;
}

int SqliteStore::recordSessionIv(
    const QString& service, const QByteArray& sessionId, const QByteArray& iv, qint64 now)
{
    // Only for a session that exists: its IVs go with it.
    if (!d->recordIv) {
        d->recordIv = std::make_unique<QSqlQuery>(d->db);
        if (!d->recordIv->prepare(
                QStringLiteral("INSERT INTO session_ivs (service, session_id, iv, seen)"
                               " SELECT ?, ?, ?, ? WHERE EXISTS"
                               " (SELECT 1 FROM sessions WHERE service = ? AND id = ?)"
                               " ON CONFLICT DO NOTHING"))) {
            d->fail(d->recordIv->lastError());
            d->recordIv.reset();
            return -1;
        }
    }
    QSqlQuery& q = *d->recordIv;
    const QVariant values[] = { service, sessionId, iv, now, service, sessionId };
    for (int i = 0; i < 6; ++i)
        q.bindValue(i, values[i]);
    if (!d->exec(q))
        return -1;
    return d->changes(q) == 1 ? 1 : 0;
}

int SqliteStore::addThrottleFailure(const QString& key, qint64 now, qint64 forgetBefore)
{
    // One statement, so that processes counting at the same time lose no failure.
    QSqlQuery q =
        d->prepare("INSERT INTO login_throttle (key, failures, last_failure, locked_until)"
                   " VALUES (?, 1, ?, 0) ON CONFLICT (key) DO UPDATE SET"
                   " failures = CASE WHEN login_throttle.last_failure < ? THEN 1"
                   " ELSE login_throttle.failures + 1 END,"
                   " locked_until = CASE WHEN login_throttle.last_failure < ? THEN 0"
                   " ELSE login_throttle.locked_until END,"
                   " last_failure = excluded.last_failure"
                   " RETURNING failures");
    q.addBindValue(key);
    q.addBindValue(now);
    q.addBindValue(forgetBefore);
    q.addBindValue(forgetBefore);
    if (!d->exec(q) || !q.next())
        return -1;
    return q.value(0).toInt();
}

bool SqliteStore::setThrottleLock(const QString& key, qint64 lockedUntil)
{
    QSqlQuery q = d->prepare("UPDATE login_throttle SET locked_until = ? WHERE key = ?");
    q.addBindValue(lockedUntil);
    q.addBindValue(key);
    return d->exec(q);
}

std::optional<ThrottleRecord> SqliteStore::throttleRecord(const QString& key)
{
    QSqlQuery q =
        d->prepare("SELECT failures, last_failure, locked_until FROM login_throttle WHERE key = ?");
    q.addBindValue(key);
    if (!d->exec(q) || !q.next())
        return std::nullopt;
    ThrottleRecord r;
    r.failures = q.value(0).toInt();
    r.lastFailure = q.value(1).toLongLong();
    r.lockedUntil = q.value(2).toLongLong();
    return r;
}

bool SqliteStore::deleteThrottleRecord(const QString& key)
{
    QSqlQuery q = d->prepare("DELETE FROM login_throttle WHERE key = ?");
    q.addBindValue(key);
    return d->exec(q);
}

int SqliteStore::deleteThrottleRecordsIdleSince(qint64 before, qint64 now)
{
    QSqlQuery q =
        d->prepare("DELETE FROM login_throttle WHERE last_failure < ? AND locked_until <= ?");
    q.addBindValue(before);
    q.addBindValue(now);
    return d->exec(q) ? d->changes(q) : 0;
}

bool SqliteStore::addPendingLogin(const PendingLogin& login, qint64 now, int capacity)
{
    Transaction t(this);
    QSqlQuery expired = d->prepare("DELETE FROM pending_logins WHERE expires <= ?");
    expired.addBindValue(now);
    if (!d->exec(expired))
        return false;
    QSqlQuery count = d->prepare("SELECT COUNT(*) FROM pending_logins");
    if (!d->exec(count) || !count.next())
        return false;
    const int over = count.value(0).toInt() - (capacity - 1);
    count.finish();
    if (over > 0) {
        QSqlQuery oldest = d->prepare("DELETE FROM pending_logins WHERE tag IN"
                                      " (SELECT tag FROM pending_logins ORDER BY expires LIMIT ?)");
        oldest.addBindValue(over);
        if (!d->exec(oldest))
            return false;
    }
    QSqlQuery q = d->prepare("INSERT INTO pending_logins"
                             " (tag, account_id, ks, verifier_prefix, expires)"
                             " VALUES (?, ?, ?, ?, ?) ON CONFLICT (tag) DO UPDATE SET"
                             " account_id = excluded.account_id, ks = excluded.ks,"
                             " verifier_prefix = excluded.verifier_prefix,"
                             " expires = excluded.expires");
    q.addBindValue(login.tag);
    q.addBindValue(login.accountId);
    q.addBindValue(login.ks);
    q.addBindValue(login.verifierPrefix);
    q.addBindValue(login.expires);
    return d->exec(q) && t.commit();
}

std::optional<PendingLogin> SqliteStore::takePendingLogin(const QByteArray& tag, qint64 now)
{
    QSqlQuery q = d->prepare("SELECT account_id, ks, verifier_prefix, expires"
                             " FROM pending_logins WHERE tag = ?");
    q.addBindValue(tag);
    if (!d->exec(q) || !q.next())
        return std::nullopt;
    PendingLogin login;
    login.tag = tag;
    login.accountId = q.value(0).toString();
    login.ks = q.value(1).toByteArray();
    login.verifierPrefix = q.value(2).toByteArray();
    login.expires = q.value(3).toLongLong();
    q.finish();
    QSqlQuery take = d->prepare("DELETE FROM pending_logins WHERE tag = ?");
    take.addBindValue(tag);
    // Whoever deletes it owns the attempt.
    if (!d->exec(take) || d->changes(take) != 1 || login.expires <= now)
        return std::nullopt;
    return login;
}

int SqliteStore::pendingLoginCount(qint64 now)
{
    QSqlQuery q = d->prepare("SELECT COUNT(*) FROM pending_logins WHERE expires > ?");
    q.addBindValue(now);
    if (!d->exec(q) || !q.next())
        return 0;
    return q.value(0).toInt();
}

// ---- friends --------------------------------------------------------------------------

bool SqliteStore::addFriendship(const QString& a, const QString& b, qint64 now)
{
    Transaction t(this);
    for (const auto& [x, y] : { std::pair(a, b), std::pair(b, a) }) {
        QSqlQuery q = d->prepare("INSERT OR IGNORE INTO friendships (account_id, friend_id, since)"
                                 " VALUES (?, ?, ?)");
        q.addBindValue(x);
        q.addBindValue(y);
        q.addBindValue(now);
        if (!d->exec(q))
            return false;
    }
    return t.commit();
}

bool SqliteStore::removeFriendship(const QString& a, const QString& b)
{
    QSqlQuery q = d->prepare("DELETE FROM friendships WHERE (account_id = ? AND friend_id = ?)"
                             " OR (account_id = ? AND friend_id = ?)");
    q.addBindValue(a);
    q.addBindValue(b);
    q.addBindValue(b);
    q.addBindValue(a);
    return d->exec(q) && d->changes(q) > 0;
}

bool SqliteStore::areFriends(const QString& a, const QString& b)
{
    QSqlQuery q = d->prepare("SELECT 1 FROM friendships WHERE account_id = ? AND friend_id = ?");
    q.addBindValue(a);
    q.addBindValue(b);
    return d->exec(q) && q.next();
}

QList<FriendRecord> SqliteStore::friends(const QString& id)
{
    QSqlQuery q = d->prepare(
        "SELECT f.friend_id, a.state,"
        " COALESCE((SELECT MAX(s.last_seen) FROM sessions s WHERE s.account_id = f.friend_id), 0)"
        " FROM friendships f JOIN accounts a ON a.id = f.friend_id"
        " WHERE f.account_id = ? ORDER BY f.since, f.friend_id");
    q.addBindValue(id);
    QList<FriendRecord> result;
    if (!d->exec(q))
        return result;
    while (q.next()) {
        FriendRecord f;
        f.id = q.value(0).toString();
        f.state = q.value(1).toInt();
        f.lastSeen = q.value(2).toLongLong();
        result.append(f);
    }
    return result;
}

bool SqliteStore::addRequest(const QString& from, const QString& to, qint64 now)
{
    QSqlQuery q = d->prepare("INSERT OR IGNORE INTO friend_requests (requester, target, created)"
                             " VALUES (?, ?, ?)");
    q.addBindValue(from);
    q.addBindValue(to);
    q.addBindValue(now);
    return d->exec(q);
}

bool SqliteStore::removeRequest(const QString& from, const QString& to)
{
    QSqlQuery q = d->prepare("DELETE FROM friend_requests WHERE requester = ? AND target = ?");
    q.addBindValue(from);
    q.addBindValue(to);
    return d->exec(q) && d->changes(q) > 0;
}

bool SqliteStore::hasRequest(const QString& from, const QString& to)
{
    QSqlQuery q = d->prepare("SELECT 1 FROM friend_requests WHERE requester = ? AND target = ?");
    q.addBindValue(from);
    q.addBindValue(to);
    return d->exec(q) && q.next();
}

QList<QString> SqliteStore::requestsTo(const QString& id)
{
    QSqlQuery q = d->prepare("SELECT requester FROM friend_requests WHERE target = ?"
                             " ORDER BY created, requester");
    q.addBindValue(id);
    QList<QString> result;
    if (d->exec(q)) {
        while (q.next())
            result.append(q.value(0).toString());
    }
    return result;
}

bool SqliteStore::addRemoval(const QString& remover, const QString& removed, qint64 now)
{
    QSqlQuery q = d->prepare("INSERT OR IGNORE INTO removals (remover, removed, created)"
                             " VALUES (?, ?, ?)");
    q.addBindValue(remover);
    q.addBindValue(removed);
    q.addBindValue(now);
    return d->exec(q);
}

bool SqliteStore::removeRemoval(const QString& remover, const QString& removed)
{
    QSqlQuery q = d->prepare("DELETE FROM removals WHERE remover = ? AND removed = ?");
    q.addBindValue(remover);
    q.addBindValue(removed);
    return d->exec(q) && d->changes(q) > 0;
}

QList<QString> SqliteStore::removalsShownTo(const QString& removed)
{
    QSqlQuery q = d->prepare("SELECT remover FROM removals WHERE removed = ?"
                             " ORDER BY created, remover");
    q.addBindValue(removed);
    QList<QString> result;
    if (d->exec(q)) {
        while (q.next())
            result.append(q.value(0).toString());
    }
    return result;
}

bool SqliteStore::addDecline(const QString& decliner, const QString& requester, qint64 now)
{
    QSqlQuery q = d->prepare("INSERT OR REPLACE INTO declines (decliner, requester, created)"
                             " VALUES (?, ?, ?)");
    q.addBindValue(decliner);
    q.addBindValue(requester);
    q.addBindValue(now);
    return d->exec(q);
}

bool SqliteStore::removeDecline(const QString& decliner, const QString& requester)
{
    QSqlQuery q = d->prepare("DELETE FROM declines WHERE decliner = ? AND requester = ?");
    q.addBindValue(decliner);
    q.addBindValue(requester);
    return d->exec(q) && d->changes(q) > 0;
}

QList<QString> SqliteStore::declinesShownTo(const QString& requester)
{
    QSqlQuery q = d->prepare("SELECT decliner FROM declines WHERE requester = ?"
                             " ORDER BY created, decliner");
    q.addBindValue(requester);
    QList<QString> result;
    if (d->exec(q)) {
        while (q.next())
            result.append(q.value(0).toString());
    }
    return result;
}

bool SqliteStore::setRemark(const QString& owner, const QString& target, const QString& text)
{
    QSqlQuery q = text.isEmpty()
        ? d->prepare("DELETE FROM remarks WHERE owner = ? AND target = ?")
        : d->prepare("INSERT INTO remarks (owner, target, text) VALUES (?, ?, ?)"
                     " ON CONFLICT (owner, target) DO UPDATE SET text = excluded.text");
    q.addBindValue(owner);
    q.addBindValue(target);
    if (!text.isEmpty())
        q.addBindValue(text);
    return d->exec(q);
}

QHash<QString, QString> SqliteStore::remarks(const QString& owner)
{
    QSqlQuery q = d->prepare("SELECT target, text FROM remarks WHERE owner = ?");
    q.addBindValue(owner);
    QHash<QString, QString> result;
    if (d->exec(q)) {
        while (q.next())
            result.insert(q.value(0).toString(), q.value(1).toString());
    }
    return result;
}

// ---- record service -------------------------------------------------------------------

namespace {

RecordMessage recordFrom(const QSqlQuery& q)
{
    RecordMessage m;
    m.id = q.value(0).toLongLong();
    m.sender = q.value(1).toString();
    m.recipient = q.value(2).toString();
    m.size = q.value(3).toLongLong();
    m.created = q.value(4).toLongLong();
    m.completed = q.value(5).isNull() ? 0 : q.value(5).toLongLong();
    return m;
}

} // namespace

qint64 SqliteStore::createRecordMessage(
    const QString& sender, const QString& recipient, const QByteArray& uploadHandle, qint64 now)
{
    QSqlQuery q = d->prepare("INSERT INTO record_messages"
                             " (sender, recipient, size, created, upload_handle, last_activity)"
                             " VALUES (?, ?, 0, ?, ?, ?)");
    q.addBindValue(sender);
    q.addBindValue(recipient);
    q.addBindValue(now);
    q.addBindValue(uploadHandle.isEmpty() ? QVariant(QVariant::ByteArray) : QVariant(uploadHandle));
    q.addBindValue(now);
    if (!d->exec(q))
        return 0;
    return q.lastInsertId().toLongLong();
}

qint64 SqliteStore::storeRecordMessage(
    const QString& sender, const QString& recipient, const QByteArray& data, qint64 now)
{
    Transaction t(this);
    QSqlQuery message = d->prepare("INSERT INTO record_messages"
                                   " (sender, recipient, size, created, completed, last_activity)"
                                   " VALUES (?, ?, ?, ?, ?, ?)");
    message.addBindValue(sender);
    message.addBindValue(recipient);
    message.addBindValue(data.size());
    message.addBindValue(now);
    message.addBindValue(now);
    message.addBindValue(now);
    if (!d->exec(message))
        return 0;
    const qint64 id = message.lastInsertId().toLongLong();
    if (!data.isEmpty()) {
        QSqlQuery part = d->prepare(
            "INSERT INTO record_parts (message_id, start, size, data) VALUES (?, 0, ?, ?)");
        part.addBindValue(id);
        part.addBindValue(data.size());
        part.addBindValue(data);
        if (!d->exec(part))
            return 0;
    }
    return t.commit() ? id : 0;
}

bool SqliteStore::appendRecordPart(qint64 id, const QByteArray& data, qint64 now)
{
    Transaction t(this);
    QSqlQuery size = d->prepare("SELECT size FROM record_messages WHERE id = ?");
    size.addBindValue(id);
    if (!d->exec(size) || !size.next())
        return false;
    const qint64 start = size.value(0).toLongLong();
    size.finish();
    if (!data.isEmpty()) {
        QSqlQuery part = d->prepare(
            "INSERT INTO record_parts (message_id, start, size, data) VALUES (?, ?, ?, ?)");
        part.addBindValue(id);
        part.addBindValue(start);
        part.addBindValue(data.size());
        part.addBindValue(data);
        if (!d->exec(part))
            return false;
    }
    QSqlQuery grow =
        d->prepare("UPDATE record_messages SET size = size + ?, last_activity = ? WHERE id = ?");
    grow.addBindValue(data.size());
    grow.addBindValue(now);
    grow.addBindValue(id);
    return d->exec(grow) && t.commit();
}

bool SqliteStore::completeRecordMessage(qint64 id, qint64 now)
{
    QSqlQuery q = d->prepare("UPDATE record_messages SET completed = ?, upload_handle = NULL,"
                             " last_activity = ? WHERE id = ? AND completed IS NULL");
    q.addBindValue(now);
    q.addBindValue(now);
    q.addBindValue(id);
    return d->exec(q) && d->changes(q) == 1;
}

std::optional<RecordMessage> SqliteStore::recordMessage(qint64 id)
{
    QSqlQuery q = d->prepare("SELECT id, sender, recipient, size, created, completed"
                             " FROM record_messages WHERE id = ?");
    q.addBindValue(id);
    if (!d->exec(q) || !q.next())
        return std::nullopt;
    return recordFrom(q);
}

std::optional<RecordMessage> SqliteStore::recordUpload(const QByteArray& uploadHandle)
{
    QSqlQuery q = d->prepare("SELECT id, sender, recipient, size, created, completed"
                             " FROM record_messages WHERE upload_handle = ? AND completed IS NULL");
    q.addBindValue(uploadHandle);
    if (!d->exec(q) || !q.next())
        return std::nullopt;
    return recordFrom(q);
}

QList<RecordMessage> SqliteStore::waitingRecordMessages(
    const QString& recipient, const QString& sender, int limit)
{
    QSqlQuery q = d->prepare("SELECT id, sender, recipient, size, created, completed, handed_out"
                             " FROM record_messages"
                             " WHERE recipient = ? AND sender = ? AND completed IS NOT NULL"
                             " AND delivery_token IS NULL"
                             " ORDER BY completed, id LIMIT ?");
    q.addBindValue(recipient);
    q.addBindValue(sender);
    q.addBindValue(limit);
    QList<RecordMessage> result;
    if (d->exec(q)) {
        while (q.next()) {
            result.append(recordFrom(q));
            result.last().handedOutBefore = q.value(6).toLongLong() != 0;
        }
    }
    return result;
}

QList<QString> SqliteStore::recordSenders(const QString& recipient, int limit)
{
    // Each sender that ever queued for the recipient (a row of the counters), with its first
    // listable message from the index: the cost follows the senders, not the messages.
    QSqlQuery q = d->prepare("SELECT sender FROM (SELECT s.sender, (SELECT MIN(m.completed)"
                             " FROM record_messages m WHERE m.recipient = s.recipient"
                             " AND m.sender = s.sender AND m.completed IS NOT NULL"
                             " AND (m.delivery_token IS NULL OR m.delivery_receipt <> 0)) AS first"
                             " FROM record_queue_shares s WHERE s.recipient = ?) AS senders"
                             " WHERE first IS NOT NULL ORDER BY first, sender LIMIT ?");
    q.addBindValue(recipient);
    q.addBindValue(limit);
    QList<QString> result;
    if (d->exec(q)) {
        while (q.next())
            result.append(q.value(0).toString());
    }
    return result;
}

QByteArray SqliteStore::readRecordMessage(qint64 id, qint64 offset, qint64 length)
{
    QByteArray out;
    if (offset < 0 || length <= 0)
        return out;
    // The part that holds the first byte, then the parts up to the last one.
    QSqlQuery first = d->prepare("SELECT start FROM record_parts WHERE message_id = ?"
                                 " AND start <= ? ORDER BY start DESC LIMIT 1");
    first.addBindValue(id);
    first.addBindValue(offset);
    if (!d->exec(first) || !first.next())
        return out;
    const qint64 from = first.value(0).toLongLong();
    first.finish();
    QSqlQuery parts = d->prepare("SELECT start, data FROM record_parts WHERE message_id = ?"
                                 " AND start >= ? AND start < ? ORDER BY start");
    parts.addBindValue(id);
    parts.addBindValue(from);
    parts.addBindValue(offset + length);
    if (!d->exec(parts))
        return out;
    out.reserve(int(length));
    qint64 position = offset;
    while (parts.next() && out.size() < length) {
        const qint64 start = parts.value(0).toLongLong();
        const QByteArray data = parts.value(1).toByteArray();
        if (start > position)
            break; // a gap: never hand out bytes from the wrong place
        const qint64 skip = position - start;
        const qint64 take = qMin<qint64>(data.size() - skip, length - out.size());
        if (take <= 0)
            continue;
        out.append(data.constData() + skip, int(take));
        position += take;
    }
    return out;
}

bool SqliteStore::deleteRecordMessage(qint64 id)
{
    QSqlQuery q = d->prepare("DELETE FROM record_messages WHERE id = ?");
    q.addBindValue(id);
    return d->exec(q) && d->changes(q) == 1;
}

int SqliteStore::purgeRecordParts()
{
    QSqlQuery q = d->prepare("DELETE FROM record_parts WHERE message_id NOT IN"
                             " (SELECT id FROM record_messages)");
    return d->exec(q) ? d->changes(q) : 0;
}

void SqliteStore::idle()
{
    d->execSql(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)"));
}

int SqliteStore::deleteRecordUploads(const QString& sender, const QString& recipient)
{
    QSqlQuery q = d->prepare("DELETE FROM record_messages WHERE sender = ? AND recipient = ?"
                             " AND completed IS NULL");
    q.addBindValue(sender);
    q.addBindValue(recipient);
    return d->exec(q) ? d->changes(q) : 0;
}

int SqliteStore::deleteRecordUploadsIdleSince(qint64 before)
{
    QSqlQuery q =
        d->prepare("DELETE FROM record_messages WHERE completed IS NULL AND last_activity < ?");
    q.addBindValue(before);
    return d->exec(q) ? d->changes(q) : 0;
}

int SqliteStore::recordUploadCount(const QString& sender)
{
    QSqlQuery q =
        d->prepare("SELECT COUNT(*) FROM record_messages WHERE sender = ? AND completed IS NULL");
    q.addBindValue(sender);
    if (!d->exec(q) || !q.next())
        return 0;
    return q.value(0).toInt();
}

std::optional<RecordQueue> SqliteStore::recordQueue(const QString& sender, const QString& recipient)
{
    QSqlQuery q = d->prepare(
        "SELECT EXISTS (SELECT 1 FROM friendships WHERE account_id = ? AND friend_id = ?),"
        " COALESCE((SELECT bytes FROM record_queue_totals WHERE recipient = ?), 0),"
        " COALESCE((SELECT bytes FROM record_queue_shares WHERE recipient = ? AND sender = ?), 0)");
    q.addBindValue(sender);
    q.addBindValue(recipient);
    q.addBindValue(recipient);
    q.addBindValue(recipient);
    q.addBindValue(sender);
    if (!d->exec(q) || !q.next())
        return std::nullopt;
    RecordQueue queue;
    queue.friends = q.value(0).toInt() != 0;
    queue.recipientBytes = q.value(1).toLongLong();
    queue.senderBytes = q.value(2).toLongLong();
    return queue;
}

qint64 SqliteStore::recordBytesFor(const QString& recipient)
{
    QSqlQuery q =
        d->prepare("SELECT COALESCE(SUM(size), 0) FROM record_messages WHERE recipient = ?");
    q.addBindValue(recipient);
    if (!d->exec(q) || !q.next())
        return 0;
    return q.value(0).toLongLong();
}

qint64 SqliteStore::recordBytesFromTo(const QString& sender, const QString& recipient)
{
    QSqlQuery q = d->prepare("SELECT COALESCE(SUM(size), 0) FROM record_messages"
                             " WHERE recipient = ? AND sender = ?");
    q.addBindValue(recipient);
    q.addBindValue(sender);
    if (!d->exec(q) || !q.next())
        return 0;
    return q.value(0).toLongLong();
}

bool SqliteStore::markRecordMessage(qint64 id, const QByteArray& token, qint64 now, RecordMark kind)
{
    QSqlQuery q = d->prepare("UPDATE record_messages SET delivery_token = ?, delivery_marked = ?,"
                             " delivery_receipt = ?, handed_out = 1"
                             " WHERE id = ? AND completed IS NOT NULL AND delivery_token IS NULL");
    q.addBindValue(token);
    q.addBindValue(now);
    q.addBindValue(kind == RecordMark::UntilReceipt ? 1 : 0);
    q.addBindValue(id);
    return d->exec(q) && d->changes(q) == 1;
}

bool SqliteStore::markRecordMessages(
    const QList<qint64>& ids, const QByteArray& token, qint64 now, RecordMark kind)
{
    // In-process: one statement per message costs less than building one for all, and a
    // rollback takes back a partial set.
    Transaction t(this);
    for (const qint64 id : ids) {
        if (!markRecordMessage(id, token, now, kind))
            return false;
    }
    return t.commit();
}

bool SqliteStore::touchRecordMarks(const QByteArray& token, qint64 now)
{
    QSqlQuery q = d->prepare("UPDATE record_messages SET delivery_marked = ?"
                             " WHERE delivery_token = ?");
    q.addBindValue(now);
    q.addBindValue(token);
    return d->exec(q);
}

int SqliteStore::deleteReceivedRecordMessages(const QString& recipient, const QList<qint64>& ids)
{
    if (ids.isEmpty())
        return 0;
    // One statement per ID in one transaction: SQLite runs them in-process, cheaper than
    // building a statement of a thousand parameters.
    Transaction t(this);
    QSqlQuery q = d->prepare("DELETE FROM record_messages WHERE id = ? AND recipient = ?"
                             " AND completed IS NOT NULL"
                             " AND (delivery_token IS NOT NULL OR handed_out <> 0)");
    int deleted = 0;
    for (const qint64 id : ids) {
        q.bindValue(0, id);
        q.bindValue(1, recipient);
        if (!d->exec(q))
            return 0;
        deleted += d->changes(q);
    }
    return t.commit() ? deleted : 0;
}

int SqliteStore::unmarkRecordMessagesAwaitingReceipt(
    const QString& recipient, const QString& sender)
{
    QSqlQuery q = d->prepare(sender.isEmpty()
            ? "UPDATE record_messages SET delivery_token = NULL, delivery_marked = NULL"
              " WHERE recipient = ? AND delivery_token IS NOT NULL AND delivery_receipt <> 0"
            : "UPDATE record_messages SET delivery_token = NULL, delivery_marked = NULL"
              " WHERE recipient = ? AND sender = ? AND delivery_token IS NOT NULL"
              " AND delivery_receipt <> 0");
    q.addBindValue(recipient);
    if (!sender.isEmpty())
        q.addBindValue(sender);
    return d->exec(q) ? d->changes(q) : 0;
}

int SqliteStore::deleteMarkedRecordMessages(const QByteArray& token)
{
    QSqlQuery q = d->prepare("DELETE FROM record_messages WHERE delivery_token = ?");
    q.addBindValue(token);
    return d->exec(q) ? d->changes(q) : 0;
}

int SqliteStore::unmarkRecordMessages(const QByteArray& token)
{
    QSqlQuery q = d->prepare("UPDATE record_messages SET delivery_token = NULL,"
                             " delivery_marked = NULL WHERE delivery_token = ?");
    q.addBindValue(token);
    return d->exec(q) ? d->changes(q) : 0;
}

// An SQLite file belongs to one process, which releases every mark as it starts.
bool SqliteStore::registerMarkOwner(const QByteArray&)
{
    return true;
}

int SqliteStore::unmarkRecordMessagesOfGoneOwners()
{
    return 0;
}

int SqliteStore::unmarkRecordMessagesSince(qint64 before)
{
    QSqlQuery q = d->prepare("UPDATE record_messages SET delivery_token = NULL,"
                             " delivery_marked = NULL"
                             " WHERE delivery_token IS NOT NULL AND delivery_marked < ?");
    q.addBindValue(before);
    return d->exec(q) ? d->changes(q) : 0;
}
