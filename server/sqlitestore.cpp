#include "server/sqlitestore.h"

#include "server/serverlog.h"
#include "server/sqldialect.h"

#include <QFile>
#include <QSqlError>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each step runs in one transaction together with the version bump.
const QList<SchemaStep>& sqliteSteps()
{
    static const QList<SchemaStep> steps = {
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

// Creates the file owner-only before SQLite sees it, and takes group and other access away
// from an existing one: it holds password verifiers and session keys.
bool prepareFile(const QString& path, QString* error)
{
    const QByteArray native = QFile::encodeName(path);
    // The mode applies only when the file is created here; an existing file is opened with its
    // contents and mode unchanged.
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error =
            QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    struct stat info;
    // The mask 077 picks out the group and other bits. A file with mode 0644 becomes 0644 & 0700 =
    // 0600, while one with 0600 needs no change.
    if (::fstat(fd, &info) == 0 && (info.st_mode & 077) != 0)
        (void)::fchmod(fd, info.st_mode & 0700);
    ::close(fd);
    return true;
}

class SqliteDialect : public SqlDialect {
public:
    QString walPath; // empty for a database in memory

    // Statements run in-process: several small ones in a transaction cost less than
    // building one for all.
    bool writesInOneStatement() const override { return false; }

    Failure classify(const QSqlError& e) const override
    {
        // Primary result codes (the low byte of an extended one): a constraint, a type
        // mismatch or a value too big is the data's; anything else (a full disk, an I/O
        // error, a busy or read-only file) is the storage failing.
        bool known = false;
        const int code = e.nativeErrorCode().toInt(&known) & 0xff;
        constexpr int TooBig = 18, Constraint = 19, Mismatch = 20;
        return known && (code == Constraint || code == Mismatch || code == TooBig)
            ? Failure::Data
            : Failure::Storage;
    }

    const QList<SchemaStep>& schemaSteps() const override { return sqliteSteps(); }

    int storedVersion() override
    {
        QSqlQuery query(connection->db);
        if (!query.exec(QStringLiteral("PRAGMA user_version")) || !query.next()) {
            connection->report(query.lastError());
            return -1;
        }
        return query.value(0).toInt();
    }

    bool applyStep(const SchemaStep& step) override
    {
        QSqlDatabase& db = connection->db;
        if (!db.transaction()) {
            connection->report(db.lastError());
            return false;
        }
        bool ok = true;
        for (const char* sql : step.statements)
            ok = ok && connection->execSql(QString::fromLatin1(sql));
        ok =
            ok && connection->execSql(QStringLiteral("PRAGMA user_version = %1").arg(step.version));
        if (!ok || !db.commit()) {
            db.rollback();
            return false;
        }
        return true;
    }

    void close() override { walPath.clear(); }

    // With synchronous=NORMAL a WAL commit is written but not synced; syncing the log after
    // the commits that must survive a power loss costs one sync for those alone, instead of
    // one for every commit (synchronous=FULL), and the pragma cannot change inside a
    // transaction. The checkpoint that later copies the log into the file syncs on its own.
    bool afterDurableCommit() override { return syncLog(); }
    // The log holds every commit since the last checkpoint, and a checkpoint syncs the log
    // before it copies it into the file: syncing the log covers every commit so far.
    bool syncCommitted() override { return syncLog(); }

    void idle() override { connection->execSql(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)")); }

    // A file belongs to one process, which releases every mark as it starts.
    bool registerMarkOwner(const QByteArray&) override { return true; }

protected:
    QLatin1String bytesType() const override { return QLatin1String("BLOB"); }
    QLatin1String greatestFunction() const override { return QLatin1String("MAX"); }
    QLatin1String rowLock() const override { return QLatin1String(""); }

private:
    bool syncLog()
    {
        if (walPath.isEmpty())
            return true;
        const QByteArray native = QFile::encodeName(walPath);
        const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fdatasync(fd) != 0) {
            connection->fail(QStringLiteral("cannot sync %1: %2")
                                 .arg(walPath, QString::fromLocal8Bit(strerror(errno))));
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        ::close(fd);
        return true;
    }
};

} // namespace

SqliteStore::SqliteStore()
    : SqlStore(std::make_unique<SqliteDialect>())
{
}

bool SqliteStore::open(const QString& path)
{
    close();
    SqlConnection& c = connection();
    const bool memory = path == QLatin1String(":memory:");
    if (!memory && !prepareFile(path, &c.error)) {
        ServerLog::error(c.error);
        return false;
    }
    c.addDatabase(QStringLiteral("QSQLITE"));
    c.db.setDatabaseName(path);
    c.db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    if (!c.db.open()) {
        c.report(c.db.lastError());
        close();
        return false;
    }
    // Pages of 16 KiB (takes effect when the file is created): record messages are stored as
    // blobs of a megabyte, which SQLite writes, reads and frees several times faster in
    // large pages than in the default 4 KiB ones.
    const bool ok = c.execSql(QStringLiteral("PRAGMA page_size=16384"))
        && (memory || c.execSql(QStringLiteral("PRAGMA journal_mode=WAL")))
        && c.execSql(QStringLiteral("PRAGMA synchronous=NORMAL"))
        // Record uploads write megabytes at a time; checkpoint every 8192 pages (128 MiB of
        // WAL) rather than every 1000, and in quiet moments (idle()).
        && (memory || c.execSql(QStringLiteral("PRAGMA wal_autocheckpoint=8192")))
        && c.execSql(QStringLiteral("PRAGMA foreign_keys=ON"));
    if (!ok) {
        close();
        return false;
    }
    if (!finishOpen())
        return false;
    if (!memory)
        static_cast<SqliteDialect&>(dialect()).walPath = path + QStringLiteral("-wal");
    return true;
}
