#include "server/pgstore.h"

#include "server/serverlog.h"

#include <QAtomicInt>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QVariant>
#include <QtEndian>

#include <unordered_map>

namespace {

struct Migration {
    int version;
    QList<const char*> statements;
};

// The same steps and version numbers as the embedded backend's, in PostgreSQL's types.
// Append new steps at the end; never edit a step that has shipped.
const QList<Migration>& migrations()
{
    static const QList<Migration> steps = {
        { 1,
            {
                "CREATE TABLE accounts ("
                " id TEXT PRIMARY KEY NOT NULL,"
                " verifier BYTEA NOT NULL,"
                " state INTEGER NOT NULL DEFAULT 2,"
                " offline_message TEXT NOT NULL DEFAULT '',"
                " storage_key BYTEA NOT NULL,"
                " created BIGINT NOT NULL"
                ")",
                "CREATE TABLE sessions ("
                " service TEXT NOT NULL,"
                " id BYTEA NOT NULL,"
                " account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                " key BYTEA NOT NULL,"
                " created BIGINT NOT NULL,"
                " last_seen BIGINT NOT NULL,"
                " PRIMARY KEY (service, id)"
                ")",
                "CREATE INDEX sessions_by_account ON sessions(account_id, last_seen)",
                "CREATE INDEX sessions_by_last_seen ON sessions(last_seen)",
                "CREATE TABLE friendships ("
                " account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                " friend_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                " since BIGINT NOT NULL,"
                " PRIMARY KEY (account_id, friend_id)"
                ")",
                "CREATE TABLE friend_requests ("
                " requester TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                " target TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                " created BIGINT NOT NULL,"
                " PRIMARY KEY (requester, target)"
                ")",
                "CREATE INDEX friend_requests_by_target ON friend_requests(target, created)",
                "CREATE TABLE removals ("
                " remover TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                " removed TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                " created BIGINT NOT NULL,"
                " PRIMARY KEY (remover, removed)"
                ")",
                "CREATE INDEX removals_by_removed ON removals(removed, created)",
                "CREATE TABLE remarks ("
                " owner TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                " target TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                " text TEXT NOT NULL,"
                " PRIMARY KEY (owner, target)"
                ")",
            } },
        { 2,
            {
                "CREATE TABLE record_messages ("
                " id BIGSERIAL PRIMARY KEY,"
                " sender TEXT NOT NULL,"
                " recipient TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                " size BIGINT NOT NULL DEFAULT 0,"
                " created BIGINT NOT NULL,"
                " completed BIGINT,"
                " upload_handle BYTEA UNIQUE,"
                " last_activity BIGINT NOT NULL"
                ")",
                "CREATE INDEX record_messages_waiting"
                " ON record_messages(recipient, sender, completed)",
                "CREATE INDEX record_messages_uploads ON record_messages(sender, recipient)"
                " WHERE completed IS NULL",
                "CREATE TABLE record_parts ("
                " message_id BIGINT NOT NULL,"
                " start BIGINT NOT NULL,"
                " size INTEGER NOT NULL,"
                " data BYTEA NOT NULL,"
                " PRIMARY KEY (message_id, start)"
                ")",
                // Message bytes are mostly encrypted or compressed already: stored out of line
                // without another round of compression that would only cost time.
                "ALTER TABLE record_parts ALTER COLUMN data SET STORAGE EXTERNAL",
            } },
        // Delivery marks: a handed-out message stays until its reply is known to have
        // arrived (see Store::markRecordMessage).
        { 3,
            {
                "ALTER TABLE record_messages ADD COLUMN delivery_token BYTEA",
                "ALTER TABLE record_messages ADD COLUMN delivery_marked BIGINT",
                "CREATE INDEX record_messages_marked ON record_messages(delivery_token)"
                " WHERE delivery_token IS NOT NULL",
            } },
        // Replay memory and log-in throttling, shared by every process on the database.
        { 4,
            {
                "CREATE TABLE session_ivs ("
                " service TEXT NOT NULL,"
                " session_id BYTEA NOT NULL,"
                " iv BYTEA NOT NULL,"
                " seen BIGINT NOT NULL,"
                " PRIMARY KEY (service, session_id, iv),"
                " FOREIGN KEY (service, session_id) REFERENCES sessions(service, id)"
                " ON DELETE CASCADE"
                ")",
                "CREATE TABLE login_throttle ("
                " key TEXT PRIMARY KEY NOT NULL,"
                " failures INTEGER NOT NULL,"
                " last_failure BIGINT NOT NULL,"
                " locked_until BIGINT NOT NULL DEFAULT 0"
                ")",
            } },
        // Log-in handshakes between their steps, so that the second may reach any process.
        { 5,
            {
                "CREATE TABLE pending_logins ("
                " tag BYTEA PRIMARY KEY NOT NULL,"
                " account_id TEXT NOT NULL,"
                " ks BYTEA NOT NULL,"
                " verifier_prefix BYTEA NOT NULL,"
                " expires BIGINT NOT NULL"
                ")",
                "CREATE INDEX pending_logins_by_expiry ON pending_logins(expires)",
            } },
        // Exactly-once delivery: whether a message was handed out whole before, and whether
        // its mark waits for the client's receipt.
        { 6,
            {
                "ALTER TABLE record_messages ADD COLUMN handed_out INTEGER NOT NULL DEFAULT 0",
                "ALTER TABLE record_messages ADD COLUMN delivery_receipt INTEGER NOT NULL"
                " DEFAULT 0",
                "UPDATE record_messages SET handed_out = 1 WHERE delivery_token IS NOT NULL",
            } },
        // Bytes queued per recipient and per sender to it, kept by a trigger in the same
        // transaction as every change of the messages (see the embedded backend). The total
        // row is locked before the share row by every statement: two transactions on one
        // recipient wait for each other instead of deadlocking.
        { 7,
            {
                "CREATE TABLE record_queue_totals ("
                " recipient TEXT PRIMARY KEY NOT NULL,"
                " bytes BIGINT NOT NULL"
                ")",
                "CREATE TABLE record_queue_shares ("
                " recipient TEXT NOT NULL,"
                " sender TEXT NOT NULL,"
                " bytes BIGINT NOT NULL,"
                " PRIMARY KEY (recipient, sender)"
                ")",
                "INSERT INTO record_queue_totals (recipient, bytes)"
                " SELECT recipient, SUM(size) FROM record_messages GROUP BY recipient",
                "INSERT INTO record_queue_shares (recipient, sender, bytes)"
                " SELECT recipient, sender, SUM(size) FROM record_messages"
                " GROUP BY recipient, sender",
                // Rows inserted and sizes grown: one row per statement on the paths that run
                // them.
                "CREATE FUNCTION record_queue_count() RETURNS trigger LANGUAGE plpgsql AS $$"
                " DECLARE delta BIGINT;"
                " BEGIN"
                " IF TG_OP = 'INSERT' THEN delta := NEW.size;"
                " ELSE delta := NEW.size - OLD.size; END IF;"
                // Also for an empty message: the sender list starts from these rows.
                " IF delta <> 0 OR TG_OP = 'INSERT' THEN"
                " INSERT INTO record_queue_totals AS t (recipient, bytes)"
                " VALUES (NEW.recipient, delta)"
                " ON CONFLICT (recipient) DO UPDATE SET bytes = t.bytes + excluded.bytes;"
                " INSERT INTO record_queue_shares AS t (recipient, sender, bytes)"
                " VALUES (NEW.recipient, NEW.sender, delta)"
                " ON CONFLICT (recipient, sender) DO UPDATE SET bytes = t.bytes + excluded.bytes;"
                " END IF;"
                " RETURN NULL;"
                " END $$",
                "CREATE TRIGGER record_queue_count AFTER INSERT OR UPDATE OF size"
                " ON record_messages FOR EACH ROW EXECUTE FUNCTION record_queue_count()",
                // Deletions take many rows at once (a receipt, the housekeeping): counted once
                // per statement, after its rows are locked, and in key order, so that a
                // deletion never holds a counter while it waits for a message row.
                "CREATE FUNCTION record_queue_uncount() RETURNS trigger LANGUAGE plpgsql AS $$"
                " BEGIN"
                " INSERT INTO record_queue_totals AS t (recipient, bytes)"
                " SELECT recipient, -SUM(size) FROM gone GROUP BY recipient"
                " HAVING SUM(size) <> 0 ORDER BY recipient"
                " ON CONFLICT (recipient) DO UPDATE SET bytes = t.bytes + excluded.bytes;"
                " INSERT INTO record_queue_shares AS t (recipient, sender, bytes)"
                " SELECT recipient, sender, -SUM(size) FROM gone GROUP BY recipient, sender"
                " HAVING SUM(size) <> 0 ORDER BY recipient, sender"
                " ON CONFLICT (recipient, sender) DO UPDATE SET bytes = t.bytes + excluded.bytes;"
                " RETURN NULL;"
                " END $$",
                "CREATE TRIGGER record_queue_uncount AFTER DELETE ON record_messages"
                " REFERENCING OLD TABLE AS gone"
                " FOR EACH STATEMENT EXECUTE FUNCTION record_queue_uncount()",
            } },
        // Declined friend requests, kept for the requester until its client has seen them.
        { 8,
            {
                "CREATE TABLE declines ("
                " decliner TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                " requester TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                " created BIGINT NOT NULL,"
                " PRIMARY KEY (decliner, requester)"
                ")",
                "CREATE INDEX declines_by_requester ON declines(requester, created)",
            } },
    };
    return steps;
}

QAtomicInt connectionCounter;

// QtSql binds a null QString or QByteArray as NULL; these columns are NOT NULL, and a
// comparison with NULL matches nothing.
QVariant text(const QString& s)
{
    return s.isNull() ? QVariant(QStringLiteral("")) : QVariant(s);
}

QVariant bytes(const QByteArray& b)
{
    return b.isNull() ? QVariant(QByteArray("")) : QVariant(b);
}

bool isPlainWord(const QString& s)
{
    static const QRegularExpression word(QStringLiteral("^[A-Za-z0-9_.:/@+-]{1,255}$"));
    return word.match(s).hasMatch();
}

} // namespace

// ---- location -------------------------------------------------------------------------

bool PgLocation::isPostgresUrl(const QString& text)
{
    return text.startsWith(QLatin1String("postgresql:"))
        || text.startsWith(QLatin1String("postgres:"));
}

bool PgLocation::parse(const QString& url, PgLocation* location, QString* error)
{
    auto refuse = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    if (!isPostgresUrl(url))
        return refuse(QStringLiteral("not a postgresql:// URL"));
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid())
        return refuse(QStringLiteral("malformed URL: %1").arg(parsed.errorString()));
    PgLocation out;
    out.host = parsed.host();
    out.port = parsed.port(-1);
    out.user = parsed.userName();
    out.password = parsed.password();
    out.database = parsed.path();
    if (out.database.startsWith(QLatin1Char('/')))
        out.database.remove(0, 1);
    if (out.database.contains(QLatin1Char('/')))
        return refuse(QStringLiteral("the path names one database"));
    const QUrlQuery query(parsed);
    for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
        if (key == QLatin1String("host")) {
            out.host = value;
        } else if (key == QLatin1String("port")) {
            bool ok = false;
            out.port = value.toInt(&ok);
            if (!ok || out.port <= 0 || out.port > 65535)
                return refuse(QStringLiteral("bad port \"%1\"").arg(value));
        } else if (key == QLatin1String("user")) {
            out.user = value;
        } else if (key == QLatin1String("dbname")) {
            out.database = value;
        } else if (key == QLatin1String("schema")) {
            // Put into statements as an identifier (it cannot be bound): plain names only.
            static const QRegularExpression identifier(QStringLiteral("^[a-z_][a-z0-9_]{0,62}$"));
            if (!identifier.match(value).hasMatch())
                return refuse(
                    QStringLiteral("a schema name is lower-case letters, digits and underscores"));
            out.schema = value;
        } else if (key == QLatin1String("sslmode") || key == QLatin1String("connect_timeout")
            || key == QLatin1String("application_name") || key == QLatin1String("sslrootcert")
            || key == QLatin1String("sslcert") || key == QLatin1String("sslkey")
            || key == QLatin1String("target_session_attrs")) {
            // Handed to libpq as "key=value;": nothing that could end the pair early.
            if (!isPlainWord(value))
                return refuse(QStringLiteral("bad value for %1").arg(key));
            out.options.append(QStringLiteral("%1=%2").arg(key, value));
        } else {
            return refuse(QStringLiteral("unknown setting \"%1\"").arg(key));
        }
    }
    if (out.database.isEmpty())
        return refuse(QStringLiteral("no database named (postgresql://host/dbname)"));
    *location = out;
    return true;
}

QString PgLocation::displayName() const
{
    QString name = QStringLiteral("postgresql://");
    if (!user.isEmpty())
        name += user + QLatin1Char('@');
    if (!host.startsWith(QLatin1Char('/')))
        name += host;
    if (port > 0)
        name += QStringLiteral(":%1").arg(port);
    name += QLatin1Char('/') + database;
    QStringList query;
    if (host.startsWith(QLatin1Char('/')))
        query.append(QStringLiteral("host=") + host);
    if (!schema.isEmpty())
        query.append(QStringLiteral("schema=") + schema);
    if (!query.isEmpty())
        name += QLatin1Char('?') + query.join(QLatin1Char('&'));
    return name;
}

// ---- connection -----------------------------------------------------------------------

class PgStorePrivate {
public:
    PgStorePrivate();

    PgStore* q = nullptr; // null for a connection of its own (dropSchema)
    PgLocation location;
    QSqlDatabase db;
    QString connectionName;
    QString error;
    int version = 0;
    int depth = 0; // nesting of begin()
    bool failed = false; // a nested level rolled back
    bool durable = false; // a level asked for commitDurable(): the outermost commit waits
    QByteArray markOwner; // registerMarkOwner(): its lock is taken again after a reconnect
    bool ownerLocked = false;
    qint64 nextLockAttemptMs = 0;
    // Prepared once per connection: QPSQL prepares on the server, and preparing each time
    // would cost two more round trips per statement.
    std::unordered_map<const char*, std::unique_ptr<QSqlQuery>> statements;

    // A lost connection (the database restarts, fails over, or the network drops): every
    // statement fails at once, without a round trip or a log line, so that requests get a
    // server error quickly; a new connection is tried at once, then after pauses that double
    // from FirstRetryMs up to MaxRetryMs, on a timer and whenever a statement comes due.
    static constexpr int FirstRetryMs = 50;
    static constexpr int MaxRetryMs = 2000;
    bool opened = false; // between a successful open() and close()
    bool lost = false;
    bool quiet = false; // while trying to connect again: one line for the loss, not per try
    QElapsedTimer clock; // monotonic, for the pauses
    QElapsedTimer lostFor;
    qint64 nextAttemptMs = 0;
    int retryDelayMs = 0;
    QTimer retryTimer;
    // Changes of other processes (LISTEN on the connection, taken again after a reconnect).
    std::function<void(const QByteArray&)> changeListener;
    bool listening = false;

    QString changeChannel() const
    {
        return location.schema.isEmpty()
            ? QStringLiteral("parlox_live")
            : QStringLiteral("parlox_live_%1").arg(location.schema.toLower());
    }
    void listen();

    void noteFault()
    {
        if (q)
            q->noteStorageFault();
    }
    // The storage failed (a connection that cannot be made, a driver that is missing).
    void fail(const QString& message);
    // A failed statement. False when the data refused it (a constraint): an answer, not a
    // failure of the storage. At the outermost level a failure of the storage may be the
    // connection gone: the store then counts as lost, with one line in the log.
    bool report(const QSqlError& e);

    bool connect();
    void disconnect();
    bool alive();
    bool execSql(const QString& sql);
    bool migrate();
    bool lockMarkOwner();

    // Whether statements can run: the connection is up, or it was lost, a new attempt was
    // due, and it worked.
    bool ready();
    void connectionLost(const QString& reason);
    bool reconnectNow();
    void retryDue();

    QSqlQuery* statement(const char* sql, QSqlError* error);
    // Runs a prepared statement with the values; the query with its result, or nullptr.
    QSqlQuery* run(const char* sql, const QVariantList& values);
    int changes(const char* sql, const QVariantList& values)
    {
        QSqlQuery* q = run(sql, values);
        return q ? q->numRowsAffected() : -1;
    }
};

PgStorePrivate::PgStorePrivate()
{
    clock.start();
    retryTimer.setSingleShot(true);
    retryTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&retryTimer, &QTimer::timeout, [this] { retryDue(); });
}

void PgStorePrivate::fail(const QString& message)
{
    error = message;
    noteFault();
    if (!quiet)
        ServerLog::error(QStringLiteral("database: %1").arg(message));
}

bool PgStorePrivate::report(const QSqlError& e)
{
    // SQLSTATE classes 22 (data exception) and 23 (integrity constraint violation) are the
    // data's; 25P02 follows an earlier failure in the same transaction, already reported.
    const QString state = e.nativeErrorCode();
    if (state == QLatin1String("25P02"))
        return false;
    error = e.text();
    if (state.startsWith(QLatin1String("22")) || state.startsWith(QLatin1String("23"))) {
        if (!quiet)
            ServerLog::error(QStringLiteral("database: %1").arg(error));
        return false;
    }
    noteFault();
    // Inside a transaction the connection is looked at when the transaction ends.
    if (depth == 0 && !lost && !alive()) {
        connectionLost(error);
        return true;
    }
    if (!quiet)
        ServerLog::error(QStringLiteral("database: %1").arg(error));
    return true;
}

bool PgStorePrivate::connect()
{
    connectionName = QStringLiteral("parlox-pg-%1").arg(connectionCounter.fetchAndAddRelaxed(1));
    db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connectionName);
    if (!db.isValid()) {
        fail(QStringLiteral("the QtSql driver for PostgreSQL (QPSQL) is not installed"));
        return false;
    }
    if (!location.host.isEmpty())
        db.setHostName(location.host);
    if (location.port > 0)
        db.setPort(location.port);
    if (!location.user.isEmpty())
        db.setUserName(location.user);
    if (!location.password.isEmpty())
        db.setPassword(location.password);
    db.setDatabaseName(location.database);
    QStringList options = location.options;
    // Every statement finds the tables in the chosen schema, also after a reconnect.
    if (!location.schema.isEmpty())
        options.append(QStringLiteral("options=-csearch_path=%1").arg(location.schema));
    db.setConnectOptions(options.join(QLatin1Char(';')));
    if (!db.open()) {
        fail(db.lastError().text());
        return false;
    }
    // Warnings (e.g. "schema exists, skipping") are not errors of ours. Commits do not wait
    // for the log to reach the disk, except those made with commitDurable() (what the server
    // acknowledges as accepted): a power loss may roll back the last moments of presence and
    // sessions, never an acknowledged message; the database itself stays consistent.
    // The driver asks for bytea in the escape format, which spells most bytes of a binary
    // message part as four characters; hex takes two, and the driver reads both.
    if (!execSql(QStringLiteral("SET client_min_messages = error;"
                                " SET synchronous_commit = off; SET bytea_output = hex")))
        return false;
    // The process's sign of life goes with the connection it was taken on.
    ownerLocked = markOwner.isEmpty() || lockMarkOwner();
    listening = false;
    if (changeListener)
        listen();
    return true;
}

void PgStorePrivate::listen()
{
    QSqlDriver* driver = db.driver();
    if (listening || !driver || !db.isOpen())
        return;
    if (!driver->subscribeToNotification(changeChannel())) {
        ServerLog::error(QStringLiteral("database: cannot listen for other processes' changes"
                                        " (%1); their messages reach polls held here only"
                                        " when the polls end")
                             .arg(driver->lastError().text()));
        return;
    }
    listening = true;
    // The driver lives as long as this connection; a reconnect subscribes the new one.
    QObject::connect(driver,
        QOverload<const QString&, QSqlDriver::NotificationSource, const QVariant&>::of(
            &QSqlDriver::notification),
        driver,
        [this](const QString&, QSqlDriver::NotificationSource source, const QVariant& payload) {
            // Our own come back too; they woke this process's waiters when they were made.
            if (source == QSqlDriver::OtherSource && changeListener)
                changeListener(payload.toString().toLatin1());
        });
}

namespace {

// Advisory locks of mark owners: (this class, the first four bytes of the process token).
constexpr int MarkOwnerLockClass = 0x504d4f77;

int markOwnerKey(const QByteArray& processToken)
{
    return processToken.size() < 4 ? 0 : qFromBigEndian<qint32>(processToken.constData());
}

} // namespace

// A session lock: it lasts as long as this connection, and so as long as the process.
bool PgStorePrivate::lockMarkOwner()
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT pg_try_advisory_lock(?, ?)"));
    q.addBindValue(MarkOwnerLockClass);
    q.addBindValue(markOwnerKey(markOwner));
    if (!q.exec() || !q.next()) {
        report(q.lastError());
        return false;
    }
    return q.value(0).toBool();
}

void PgStorePrivate::disconnect()
{
    statements.clear();
    if (connectionName.isEmpty())
        return;
    if (db.isOpen())
        db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(connectionName);
    connectionName.clear();
}

// Whether the server still answers on this connection. A transaction aborted by an earlier
// failure refuses every statement, but the refusal comes from the server.
bool PgStorePrivate::alive()
{
    if (!db.isOpen())
        return false;
    QSqlQuery q(db);
    return q.exec(QStringLiteral("SELECT 1"))
        || q.lastError().nativeErrorCode() == QLatin1String("25P02");
}

void PgStorePrivate::connectionLost(const QString& reason)
{
    if (lost)
        return;
    lost = true;
    lostFor.start();
    retryDelayMs = 0;
    nextAttemptMs = 0; // the first attempt at once: after a fail-over the database is there
    ServerLog::error(QStringLiteral("database: connection lost (%1); requests get a server error"
                                    " until it is back")
                         .arg(reason.simplified()));
    retryTimer.start(0);
}

bool PgStorePrivate::ready()
{
    if (!lost) {
        if (!db.isOpen()) {
            // Found closed without a statement failing: the driver reads the connection
            // while it listens for other processes' changes, and so sees the server go first.
            if (!opened)
                return false;
            connectionLost(QStringLiteral("the server closed the connection"));
            return depth == 0 && reconnectNow();
        }
        // A sign of life that another connection held when this one was made.
        if (!ownerLocked && depth == 0 && clock.elapsed() >= nextLockAttemptMs) {
            nextLockAttemptMs = clock.elapsed() + MaxRetryMs;
            ownerLocked = lockMarkOwner();
        }
        return true;
    }
    // A transaction went with the connection: it fails to its end.
    if (depth > 0 || clock.elapsed() < nextAttemptMs)
        return false;
    return reconnectNow();
}

bool PgStorePrivate::reconnectNow()
{
    disconnect();
    quiet = true;
    const bool up = connect();
    quiet = false;
    if (up) {
        lost = false;
        retryTimer.stop();
        ServerLog::info(QStringLiteral("database: connected again after %1 s%2")
                            .arg(double(lostFor.elapsed()) / 1000, 0, 'f', 1)
                            .arg(ownerLocked ? QString()
                                             : QStringLiteral("; this process's sign of life"
                                                              " is still taken, trying again")));
        return true;
    }
    disconnect();
    retryDelayMs = retryDelayMs == 0 ? FirstRetryMs : qMin(2 * retryDelayMs, MaxRetryMs);
    nextAttemptMs = clock.elapsed() + retryDelayMs;
    retryTimer.start(retryDelayMs);
    return false;
}

void PgStorePrivate::retryDue()
{
    if (!lost)
        return;
    const qint64 wait = depth > 0 ? FirstRetryMs : nextAttemptMs - clock.elapsed();
    if (wait > 0)
        retryTimer.start(int(wait));
    else
        reconnectNow();
}

bool PgStorePrivate::execSql(const QString& sql)
{
    QSqlQuery query(db);
    if (query.exec(sql))
        return true;
    report(query.lastError());
    return false;
}

QSqlQuery* PgStorePrivate::statement(const char* sql, QSqlError* failure)
{
    auto it = statements.find(sql);
    if (it != statements.end())
        return it->second.get();
    auto query = std::make_unique<QSqlQuery>(db);
    query->setForwardOnly(true);
    if (!query->prepare(QString::fromLatin1(sql))) {
        *failure = query->lastError();
        return nullptr;
    }
    return statements.emplace(sql, std::move(query)).first->second.get();
}

QSqlQuery* PgStorePrivate::run(const char* sql, const QVariantList& values)
{
    // Twice at most: a connection found lost outside a transaction is replaced at once and
    // the statement runs again; inside one, the transaction is gone and the caller fails.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!ready()) {
            noteFault();
            return nullptr;
        }
        QSqlError failure;
        QSqlQuery* q = statement(sql, &failure);
        if (q) {
            for (int i = 0; i < values.size(); ++i)
                q->bindValue(i, values.at(i));
            if (q->exec())
                return q;
            failure = q->lastError();
        }
        if (!report(failure) || !lost)
            return nullptr;
    }
    return nullptr;
}

bool PgStorePrivate::migrate()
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
    if (previous != PgStore::LatestSchemaVersion) {
        fail(QStringLiteral("the last schema step is %1, not %2")
                 .arg(previous)
                 .arg(PgStore::LatestSchemaVersion));
        return false;
    }
    if (!db.transaction()) {
        report(db.lastError());
        return false;
    }
    auto abort = [this] {
        db.rollback();
        return false;
    };
    // Several servers may start at once on a new database: one migrates, the others wait and
    // then find the schema current.
    QSqlQuery lock(db);
    lock.prepare(QStringLiteral("SELECT pg_advisory_xact_lock(hashtext(?))"));
    lock.addBindValue(QString(QStringLiteral("parlox-schema:") + location.schema));
    if (!lock.exec()) {
        report(lock.lastError());
        return abort();
    }
    if (!location.schema.isEmpty()
        && !execSql(QStringLiteral("CREATE SCHEMA IF NOT EXISTS %1").arg(location.schema)))
        return abort();
    if (!execSql(QStringLiteral("CREATE TABLE IF NOT EXISTS parlox_schema ("
                                " version INTEGER NOT NULL)")))
        return abort();
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("SELECT MAX(version) FROM parlox_schema")) || !query.next()) {
        report(query.lastError());
        return abort();
    }
    version = query.value(0).toInt();
    query.finish();
    if (version > PgStore::LatestSchemaVersion) {
        fail(QStringLiteral("the database has schema version %1; this server knows up to %2")
                 .arg(version)
                 .arg(PgStore::LatestSchemaVersion));
        return abort();
    }
    for (const Migration& step : migrations()) {
        if (step.version <= version)
            continue;
        // A step's statements and the version go in one round trip (a new database runs
        // every step, and tests make many).
        QStringList statements;
        for (const char* sql : step.statements)
            statements.append(QString::fromLatin1(sql));
        statements.append(QStringLiteral("DELETE FROM parlox_schema"));
        statements.append(
            QStringLiteral("INSERT INTO parlox_schema (version) VALUES (%1)").arg(step.version));
        if (!execSql(statements.join(QStringLiteral(";\n"))))
            return abort();
        version = step.version;
    }
    if (!db.commit()) {
        report(db.lastError());
        return abort();
    }
    return true;
}

// ---- store ----------------------------------------------------------------------------

PgStore::PgStore()
    : d(std::make_unique<PgStorePrivate>())
{
    d->q = this;
}

PgStore::~PgStore()
{
    close();
}

bool PgStore::open(const QString& url)
{
    PgLocation location;
    if (!PgLocation::parse(url, &location, &d->error)) {
        ServerLog::error(QStringLiteral("database: %1").arg(d->error));
        return false;
    }
    return open(location);
}

bool PgStore::open(const PgLocation& location)
{
    close();
    d->location = location;
    if (!d->connect() || !d->migrate()) {
        close();
        return false;
    }
    d->opened = true;
    return true;
}

void PgStore::publishChange(const QByteArray& change)
{
    // Delivered when the transaction in progress commits, and not at all when it rolls back.
    if (d->ready())
        d->run("SELECT pg_notify(?, ?)", { d->changeChannel(), QString::fromLatin1(change) });
}

void PgStore::setChangeListener(std::function<void(const QByteArray&)> listener)
{
    d->changeListener = std::move(listener);
    if (d->changeListener && d->opened && !d->lost)
        d->listen();
}

void PgStore::close()
{
    d->retryTimer.stop();
    d->disconnect();
    d->opened = false;
    d->lost = false;
    d->depth = 0;
    d->failed = false;
}

bool PgStore::dropSchema(const QString& url, QString* error)
{
    PgLocation location;
    if (!PgLocation::parse(url, &location, error))
        return false;
    if (location.schema.isEmpty()) {
        if (error)
            *error = QStringLiteral("no schema named");
        return false;
    }
    PgStorePrivate p;
    p.location = location;
    const bool ok = p.connect()
        && p.execSql(QStringLiteral("DROP SCHEMA IF EXISTS %1 CASCADE").arg(location.schema));
    if (!ok && error)
        *error = p.error;
    p.disconnect();
    return ok;
}

bool PgStore::isOpen() const
{
    // Also while the connection is lost: the store opens it again by itself.
    return d->opened;
}

QString PgStore::lastError() const
{
    return d->error;
}

int PgStore::schemaVersion() const
{
    return d->version;
}

bool PgStore::begin()
{
    if (d->depth > 0) {
        ++d->depth;
        return !d->failed;
    }
    d->failed = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!d->ready()) {
            d->noteFault();
            return false;
        }
        if (d->db.transaction()) {
            d->depth = 1;
            return true;
        }
        // A connection found lost is replaced at once, as for a statement.
        if (!d->report(d->db.lastError()) || !d->lost)
            return false;
    }
    return false;
}

bool PgStore::commit()
{
    if (d->depth == 0)
        return false;
    if (--d->depth > 0)
        return !d->failed;
    const bool durable = d->durable;
    d->durable = false;
    if (d->failed) {
        d->failed = false;
        if (!d->lost)
            d->db.rollback();
        return false;
    }
    if (d->lost) {
        d->noteFault(); // the transaction went with the connection
        return false;
    }
    if (!durable || d->execSql(QStringLiteral("SET LOCAL synchronous_commit = on"))) {
        if (d->db.commit())
            return true;
        d->report(d->db.lastError());
    }
    if (!d->lost)
        d->db.rollback();
    return false;
}

void PgStore::rollback()
{
    if (d->depth == 0)
        return;
    if (--d->depth > 0) {
        d->failed = true;
        return;
    }
    d->failed = false;
    d->durable = false;
    if (!d->lost && !d->db.rollback())
        d->report(d->db.lastError());
}

bool PgStore::commitDurable()
{
    if (d->depth == 0)
        return false;
    d->durable = true;
    return commit();
}

bool PgStore::syncCommitted()
{
    // Commits run with synchronous_commit off reach the disk in the background. A synchronous
    // commit waits until the log is flushed up to its own commit record, which lies after
    // every earlier commit; txid_current() gives the transaction an ID, so that it has one.
    // All in one round trip: this runs for every batch of acknowledgements.
    if (d->depth > 0)
        return false;
    if (!d->ready()) {
        d->noteFault();
        return false;
    }
    if (d->execSql(QStringLiteral("BEGIN; SELECT txid_current();"
                                  " SET LOCAL synchronous_commit = on; COMMIT")))
        return true;
    if (!d->lost)
        d->execSql(QStringLiteral("ROLLBACK")); // whatever of it is still open
    return false;
}

// ---- accounts -------------------------------------------------------------------------

bool PgStore::createAccount(const AccountRecord& a)
{
    return d->changes("INSERT INTO accounts"
                      " (id, verifier, state, offline_message, storage_key, created)"
                      " VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
               { text(a.id), bytes(a.verifier), a.state, text(a.offlineMessage),
                   bytes(a.storageKey), a.created })
        == 1;
}

std::optional<AccountRecord> PgStore::account(const QString& id)
{
    QSqlQuery* q = d->run("SELECT verifier, state, offline_message, storage_key, created"
                          " FROM accounts WHERE id = ?",
        { text(id) });
    if (!q || !q->next())
        return std::nullopt;
    AccountRecord a;
    a.id = id;
    a.verifier = q->value(0).toByteArray();
    a.state = q->value(1).toInt();
    a.offlineMessage = q->value(2).toString();
    a.storageKey = q->value(3).toByteArray();
    a.created = q->value(4).toLongLong();
    return a;
}

bool PgStore::accountExists(const QString& id)
{
    QSqlQuery* q = d->run("SELECT 1 FROM accounts WHERE id = ?", { text(id) });
    return q && q->next();
}

bool PgStore::setVerifier(const QString& id, const QByteArray& verifier)
{
    return d->changes(
               "UPDATE accounts SET verifier = ? WHERE id = ?", { bytes(verifier), text(id) })
        == 1;
}

bool PgStore::setState(const QString& id, int state)
{
    return d->changes("UPDATE accounts SET state = ? WHERE id = ?", { state, text(id) }) == 1;
}

bool PgStore::setOfflineMessage(const QString& id, const QString& message)
{
    return d->changes(
               "UPDATE accounts SET offline_message = ? WHERE id = ?", { text(message), text(id) })
        == 1;
}

// ---- sessions -------------------------------------------------------------------------

bool PgStore::createSession(const SessionRecord& s)
{
    return d->changes("INSERT INTO sessions (service, id, account_id, key, created, last_seen)"
                      " VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
               { text(s.service), bytes(s.id), text(s.accountId), bytes(s.key), s.created,
                   s.lastSeen })
        == 1;
}

std::optional<SessionRecord> PgStore::session(const QString& service, const QByteArray& id)
{
    QSqlQuery* q = d->run("SELECT account_id, key, created, last_seen FROM sessions"
                          " WHERE service = ? AND id = ?",
        { text(service), bytes(id) });
    if (!q || !q->next())
        return std::nullopt;
    SessionRecord s;
    s.service = service;
    s.id = id;
    s.accountId = q->value(0).toString();
    s.key = q->value(1).toByteArray();
    s.created = q->value(2).toLongLong();
    s.lastSeen = q->value(3).toLongLong();
    return s;
}

bool PgStore::touchSession(const QString& service, const QByteArray& id, qint64 lastSeen)
{
    return d->changes("UPDATE sessions SET last_seen = GREATEST(last_seen, ?)"
                      " WHERE service = ? AND id = ?",
               { lastSeen, text(service), bytes(id) })
        == 1;
}

bool PgStore::deleteSession(const QString& service, const QByteArray& id)
{
    return d->changes(
               "DELETE FROM sessions WHERE service = ? AND id = ?", { text(service), bytes(id) })
        == 1;
}

int PgStore::deleteOtherSessions(const QString& accountId, const QByteArray& keepId)
{
    return qMax(0,
        d->changes("DELETE FROM sessions WHERE account_id = ? AND id <> ?",
            { text(accountId), bytes(keepId) }));
}

int PgStore::deleteSessionsIdleSince(qint64 before)
{
    return qMax(0, d->changes("DELETE FROM sessions WHERE last_seen < ?", { before }));
}

qint64 PgStore::lastSeen(const QString& accountId)
{
    QSqlQuery* q = d->run("SELECT COALESCE(MAX(last_seen), 0) FROM sessions WHERE account_id = ?",
        { text(accountId) });
    if (!q || !q->next())
        return 0;
    return q->value(0).toLongLong();
}

QList<QByteArray> PgStore::trimSessions(const QString& service, const QString& accountId, int keep)
{
    QList<QByteArray> gone;
    QSqlQuery* q = d->run("SELECT id FROM sessions WHERE service = ? AND account_id = ?"
                          " ORDER BY last_seen DESC, created DESC",
        { text(service), text(accountId) });
    if (!q)
        return gone;
    for (int i = 0; q->next(); ++i) {
        if (i >= keep)
            gone.append(q->value(0).toByteArray());
    }
    for (const QByteArray& id : qAsConst(gone))
        deleteSession(service, id);
    return gone;
}

int PgStore::recordSessionIv(
    const QString& service, const QByteArray& sessionId, const QByteArray& iv, qint64 now)
{
    // Only for a session that exists: its IVs go with it. The casts give the parameters of
    // the select list their types.
    const int changed = d->changes("INSERT INTO session_ivs (service, session_id, iv, seen)"
                                   " SELECT CAST(? AS TEXT), CAST(? AS BYTEA), CAST(? AS BYTEA),"
                                   " CAST(? AS BIGINT) WHERE EXISTS"
                                   " (SELECT 1 FROM sessions WHERE service = ? AND id = ?)"
                                   " ON CONFLICT DO NOTHING",
        { text(service), bytes(sessionId), bytes(iv), now, text(service), bytes(sessionId) });
    if (changed < 0)
        return -1;
    return changed == 1 ? 1 : 0;
}

int PgStore::addThrottleFailure(const QString& key, qint64 now, qint64 forgetBefore)
{
    // One statement, so that processes counting at the same time lose no failure.
    QSqlQuery* q = d->run("INSERT INTO login_throttle (key, failures, last_failure, locked_until)"
                          " VALUES (?, 1, ?, 0) ON CONFLICT (key) DO UPDATE SET"
                          " failures = CASE WHEN login_throttle.last_failure < ? THEN 1"
                          " ELSE login_throttle.failures + 1 END,"
                          " locked_until = CASE WHEN login_throttle.last_failure < ? THEN 0"
                          " ELSE login_throttle.locked_until END,"
                          " last_failure = excluded.last_failure"
                          " RETURNING failures",
        { text(key), now, forgetBefore, forgetBefore });
    if (!q || !q->next())
        return -1;
    return q->value(0).toInt();
}

bool PgStore::setThrottleLock(const QString& key, qint64 lockedUntil)
{
    return d->changes("UPDATE login_throttle SET locked_until = ? WHERE key = ?",
               { lockedUntil, text(key) })
        >= 0;
}

std::optional<ThrottleRecord> PgStore::throttleRecord(const QString& key)
{
    QSqlQuery* q =
        d->run("SELECT failures, last_failure, locked_until FROM login_throttle WHERE key = ?",
            { text(key) });
    if (!q || !q->next())
        return std::nullopt;
    ThrottleRecord r;
    r.failures = q->value(0).toInt();
    r.lastFailure = q->value(1).toLongLong();
    r.lockedUntil = q->value(2).toLongLong();
    return r;
}

bool PgStore::deleteThrottleRecord(const QString& key)
{
    return d->changes("DELETE FROM login_throttle WHERE key = ?", { text(key) }) >= 0;
}

int PgStore::deleteThrottleRecordsIdleSince(qint64 before, qint64 now)
{
    return qMax(0,
        d->changes("DELETE FROM login_throttle WHERE last_failure < ? AND locked_until <= ?",
            { before, now }));
}

bool PgStore::addPendingLogin(const PendingLogin& login, qint64 now, int capacity)
{
    Transaction t(this);
    if (d->changes("DELETE FROM pending_logins WHERE expires <= ?", { now }) < 0)
        return false;
    QSqlQuery* count = d->run("SELECT COUNT(*) FROM pending_logins", {});
    if (!count || !count->next())
        return false;
    const int over = count->value(0).toInt() - (capacity - 1);
    if (over > 0
        && d->changes("DELETE FROM pending_logins WHERE tag IN"
                      " (SELECT tag FROM pending_logins ORDER BY expires LIMIT ?)",
               { over })
            < 0)
        return false;
    return d->changes("INSERT INTO pending_logins"
                      " (tag, account_id, ks, verifier_prefix, expires)"
                      " VALUES (?, ?, ?, ?, ?) ON CONFLICT (tag) DO UPDATE SET"
                      " account_id = excluded.account_id, ks = excluded.ks,"
                      " verifier_prefix = excluded.verifier_prefix,"
                      " expires = excluded.expires",
               { bytes(login.tag), text(login.accountId), bytes(login.ks),
                   bytes(login.verifierPrefix), login.expires })
        >= 0
        && t.commit();
}

std::optional<PendingLogin> PgStore::takePendingLogin(const QByteArray& tag, qint64 now)
{
    // Whoever deletes it owns the attempt.
    QSqlQuery* q = d->run("DELETE FROM pending_logins WHERE tag = ?"
                          " RETURNING account_id, ks, verifier_prefix, expires",
        { bytes(tag) });
    if (!q || !q->next())
        return std::nullopt;
    PendingLogin login;
    login.tag = tag;
    login.accountId = q->value(0).toString();
    login.ks = q->value(1).toByteArray();
    login.verifierPrefix = q->value(2).toByteArray();
    login.expires = q->value(3).toLongLong();
    if (login.expires <= now)
        return std::nullopt;
    return login;
}

int PgStore::pendingLoginCount(qint64 now)
{
    QSqlQuery* q = d->run("SELECT COUNT(*) FROM pending_logins WHERE expires > ?", { now });
    if (!q || !q->next())
        return 0;
    return q->value(0).toInt();
}

// ---- friends --------------------------------------------------------------------------

bool PgStore::addFriendship(const QString& a, const QString& b, qint64 now)
{
    Transaction t(this);
    for (const auto& [x, y] : { std::pair(a, b), std::pair(b, a) }) {
        if (!d->run("INSERT INTO friendships (account_id, friend_id, since) VALUES (?, ?, ?)"
                    " ON CONFLICT DO NOTHING",
                { text(x), text(y), now }))
            return false;
    }
    return t.commit();
}

bool PgStore::removeFriendship(const QString& a, const QString& b)
{
    return d->changes("DELETE FROM friendships WHERE (account_id = ? AND friend_id = ?)"
                      " OR (account_id = ? AND friend_id = ?)",
               { text(a), text(b), text(b), text(a) })
        > 0;
}

bool PgStore::areFriends(const QString& a, const QString& b)
{
    QSqlQuery* q = d->run(
        "SELECT 1 FROM friendships WHERE account_id = ? AND friend_id = ?", { text(a), text(b) });
    return q && q->next();
}

QList<FriendRecord> PgStore::friends(const QString& id)
{
    QList<FriendRecord> result;
    QSqlQuery* q = d->run(
        "SELECT f.friend_id, a.state,"
        " COALESCE((SELECT MAX(s.last_seen) FROM sessions s WHERE s.account_id = f.friend_id), 0)"
        " FROM friendships f JOIN accounts a ON a.id = f.friend_id"
        " WHERE f.account_id = ? ORDER BY f.since, f.friend_id",
        { text(id) });
    while (q && q->next()) {
        FriendRecord f;
        f.id = q->value(0).toString();
        f.state = q->value(1).toInt();
        f.lastSeen = q->value(2).toLongLong();
        result.append(f);
    }
    return result;
}

bool PgStore::addRequest(const QString& from, const QString& to, qint64 now)
{
    return d->run("INSERT INTO friend_requests (requester, target, created) VALUES (?, ?, ?)"
                  " ON CONFLICT DO NOTHING",
               { text(from), text(to), now })
        != nullptr;
}

bool PgStore::removeRequest(const QString& from, const QString& to)
{
    return d->changes("DELETE FROM friend_requests WHERE requester = ? AND target = ?",
               { text(from), text(to) })
        > 0;
}

bool PgStore::hasRequest(const QString& from, const QString& to)
{
    QSqlQuery* q = d->run("SELECT 1 FROM friend_requests WHERE requester = ? AND target = ?",
        { text(from), text(to) });
    return q && q->next();
}

QList<QString> PgStore::requestsTo(const QString& id)
{
    QList<QString> result;
    QSqlQuery* q = d->run("SELECT requester FROM friend_requests WHERE target = ?"
                          " ORDER BY created, requester",
        { text(id) });
    while (q && q->next())
        result.append(q->value(0).toString());
    return result;
}

bool PgStore::addRemoval(const QString& remover, const QString& removed, qint64 now)
{
    return d->run("INSERT INTO removals (remover, removed, created) VALUES (?, ?, ?)"
                  " ON CONFLICT DO NOTHING",
               { text(remover), text(removed), now })
        != nullptr;
}

bool PgStore::removeRemoval(const QString& remover, const QString& removed)
{
    return d->changes("DELETE FROM removals WHERE remover = ? AND removed = ?",
               { text(remover), text(removed) })
        > 0;
}

QList<QString> PgStore::removalsShownTo(const QString& removed)
{
    QList<QString> result;
    QSqlQuery* q = d->run("SELECT remover FROM removals WHERE removed = ?"
                          " ORDER BY created, remover",
        { text(removed) });
    while (q && q->next())
        result.append(q->value(0).toString());
    return result;
}

bool PgStore::addDecline(const QString& decliner, const QString& requester, qint64 now)
{
    return d->run("INSERT INTO declines (decliner, requester, created) VALUES (?, ?, ?)"
                  " ON CONFLICT (decliner, requester) DO UPDATE SET created = excluded.created",
               { text(decliner), text(requester), now })
        != nullptr;
}

bool PgStore::removeDecline(const QString& decliner, const QString& requester)
{
    return d->changes("DELETE FROM declines WHERE decliner = ? AND requester = ?",
               { text(decliner), text(requester) })
        > 0;
}

QList<QString> PgStore::declinesShownTo(const QString& requester)
{
    QList<QString> result;
    QSqlQuery* q = d->run("SELECT decliner FROM declines WHERE requester = ?"
                          " ORDER BY created, decliner",
        { text(requester) });
    while (q && q->next())
        result.append(q->value(0).toString());
    return result;
}

bool PgStore::setRemark(const QString& owner, const QString& target, const QString& remark)
{
    if (remark.isEmpty())
        return d->run("DELETE FROM remarks WHERE owner = ? AND target = ?",
                   { text(owner), text(target) })
            != nullptr;
    return d->run("INSERT INTO remarks (owner, target, text) VALUES (?, ?, ?)"
                  " ON CONFLICT (owner, target) DO UPDATE SET text = excluded.text",
               { text(owner), text(target), text(remark) })
        != nullptr;
}

QHash<QString, QString> PgStore::remarks(const QString& owner)
{
    QHash<QString, QString> result;
    QSqlQuery* q = d->run("SELECT target, text FROM remarks WHERE owner = ?", { text(owner) });
    while (q && q->next())
        result.insert(q->value(0).toString(), q->value(1).toString());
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

qint64 PgStore::createRecordMessage(
    const QString& sender, const QString& recipient, const QByteArray& uploadHandle, qint64 now)
{
    QSqlQuery* q = d->run("INSERT INTO record_messages"
                          " (sender, recipient, size, created, upload_handle, last_activity)"
                          " VALUES (?, ?, 0, ?, ?, ?) RETURNING id",
        { text(sender), text(recipient), now,
            uploadHandle.isEmpty() ? QVariant(QVariant::ByteArray) : QVariant(uploadHandle), now });
    if (!q || !q->next())
        return 0;
    return q->value(0).toLongLong();
}

qint64 PgStore::storeRecordMessage(
    const QString& sender, const QString& recipient, const QByteArray& data, qint64 now)
{
    // One statement, and so one round trip and atomic without a transaction of its own.
    QSqlQuery* q = data.isEmpty()
        ? d->run("INSERT INTO record_messages"
                 " (sender, recipient, size, created, completed, last_activity)"
                 " VALUES (?, ?, 0, ?, ?, ?) RETURNING id",
            { text(sender), text(recipient), now, now, now })
        : d->run("WITH m AS (INSERT INTO record_messages"
                 " (sender, recipient, size, created, completed, last_activity)"
                 " VALUES (?, ?, ?, ?, ?, ?) RETURNING id)"
                 " INSERT INTO record_parts (message_id, start, size, data)"
                 " SELECT id, 0, CAST(? AS INTEGER), CAST(? AS BYTEA) FROM m"
                 " RETURNING message_id",
            { text(sender), text(recipient), qint64(data.size()), now, now, now, data.size(),
                data });
    if (!q || !q->next())
        return 0;
    return q->value(0).toLongLong();
}

bool PgStore::appendRecordPart(qint64 id, const QByteArray& data, qint64 now)
{
    // One statement: the update locks the row to the end of the transaction, so two appends
    // to one message (from two processes) cannot both take the same start, and the part goes
    // where the size was before the update.
    if (data.isEmpty())
        return d->changes("UPDATE record_messages SET last_activity = ? WHERE id = ?", { now, id })
            == 1;
    QSqlQuery* q = d->run("WITH m AS (UPDATE record_messages SET size = size + ?,"
                          " last_activity = ? WHERE id = ? RETURNING id, size)"
                          " INSERT INTO record_parts (message_id, start, size, data)"
                          " SELECT id, size - CAST(? AS BIGINT), CAST(? AS INTEGER),"
                          " CAST(? AS BYTEA) FROM m RETURNING message_id",
        { qint64(data.size()), now, id, qint64(data.size()), data.size(), data });
    return q && q->next();
}

bool PgStore::completeRecordMessage(qint64 id, qint64 now)
{
    return d->changes("UPDATE record_messages SET completed = ?, upload_handle = NULL,"
                      " last_activity = ? WHERE id = ? AND completed IS NULL",
               { now, now, id })
        == 1;
}

std::optional<RecordMessage> PgStore::recordMessage(qint64 id)
{
    QSqlQuery* q = d->run("SELECT id, sender, recipient, size, created, completed"
                          " FROM record_messages WHERE id = ?",
        { id });
    if (!q || !q->next())
        return std::nullopt;
    return recordFrom(*q);
}

std::optional<RecordMessage> PgStore::recordUpload(const QByteArray& uploadHandle)
{
    // The row stays locked to the end of the caller's transaction: a chunk of the same upload
    // on another process waits until this one is applied, then sees its size (or that the
    // upload is complete).
    QSqlQuery* q = d->run("SELECT id, sender, recipient, size, created, completed"
                          " FROM record_messages WHERE upload_handle = ? AND completed IS NULL"
                          " FOR UPDATE",
        { bytes(uploadHandle) });
    if (!q || !q->next())
        return std::nullopt;
    return recordFrom(*q);
}

QList<RecordMessage> PgStore::waitingRecordMessages(
    const QString& recipient, const QString& sender, int limit)
{
    QList<RecordMessage> result;
    QSqlQuery* q = d->run("SELECT id, sender, recipient, size, created, completed, handed_out"
                          " FROM record_messages"
                          " WHERE recipient = ? AND sender = ? AND completed IS NOT NULL"
                          " AND delivery_token IS NULL"
                          " ORDER BY completed, id LIMIT ?",
        { text(recipient), text(sender), limit });
    while (q && q->next()) {
        result.append(recordFrom(*q));
        result.last().handedOutBefore = q->value(6).toLongLong() != 0;
    }
    return result;
}

QList<QString> PgStore::recordSenders(const QString& recipient, int limit)
{
    QList<QString> result;
    // Each sender that ever queued for the recipient (a row of the counters), with its first
    // listable message from the index: the cost follows the senders, not the messages.
    QSqlQuery* q = d->run("SELECT sender FROM (SELECT s.sender, (SELECT MIN(m.completed)"
                          " FROM record_messages m WHERE m.recipient = s.recipient"
                          " AND m.sender = s.sender AND m.completed IS NOT NULL"
                          " AND (m.delivery_token IS NULL OR m.delivery_receipt <> 0)) AS first"
                          " FROM record_queue_shares s WHERE s.recipient = ?) AS senders"
                          " WHERE first IS NOT NULL ORDER BY first, sender LIMIT ?",
        { text(recipient), limit });
    while (q && q->next())
        result.append(q->value(0).toString());
    return result;
}

QByteArray PgStore::readRecordMessage(qint64 id, qint64 offset, qint64 length)
{
    QByteArray out;
    if (offset < 0 || length <= 0)
        return out;
    // The parts that overlap [offset, offset + length), in order.
    QSqlQuery* parts = d->run("SELECT start, data FROM record_parts WHERE message_id = ?"
                              " AND start < ? AND start + size > ? ORDER BY start",
        { id, offset + length, offset });
    if (!parts)
        return out;
    out.reserve(int(length));
    qint64 position = offset;
    while (parts->next() && out.size() < length) {
        const qint64 start = parts->value(0).toLongLong();
        const QByteArray data = parts->value(1).toByteArray();
        if (start > position)
            break; // a gap: never hand out bytes from the wrong place
        const qint64 skip = position - start;
        const qint64 take = qMin<qint64>(data.size() - skip, length - out.size());
        if (take <= 0)
            continue;
        out.append(data.constData() + skip, int(take));
        position += take;
    }
    parts->finish(); // the result may be megabytes
    return out;
}

bool PgStore::deleteRecordMessage(qint64 id)
{
    return d->changes("DELETE FROM record_messages WHERE id = ?", { id }) == 1;
}

int PgStore::purgeRecordParts()
{
    return qMax(0,
        d->changes("DELETE FROM record_parts p WHERE NOT EXISTS"
                   " (SELECT 1 FROM record_messages m WHERE m.id = p.message_id)",
            {}));
}

void PgStore::idle()
{
    // Nothing put off: the database server does its own checkpoints and vacuuming.
}

int PgStore::deleteRecordUploads(const QString& sender, const QString& recipient)
{
    return qMax(0,
        d->changes("DELETE FROM record_messages WHERE sender = ? AND recipient = ?"
                   " AND completed IS NULL",
            { text(sender), text(recipient) }));
}

int PgStore::deleteRecordUploadsIdleSince(qint64 before)
{
    return qMax(0,
        d->changes("DELETE FROM record_messages WHERE completed IS NULL AND last_activity < ?",
            { before }));
}

int PgStore::recordUploadCount(const QString& sender)
{
    QSqlQuery* q =
        d->run("SELECT COUNT(*) FROM record_messages WHERE sender = ? AND completed IS NULL",
            { text(sender) });
    if (!q || !q->next())
        return 0;
    return q->value(0).toInt();
}

std::optional<RecordQueue> PgStore::recordQueue(const QString& sender, const QString& recipient)
{
    QSqlQuery* q = d->run(
        "SELECT EXISTS (SELECT 1 FROM friendships WHERE account_id = ? AND friend_id = ?),"
        " COALESCE((SELECT bytes FROM record_queue_totals WHERE recipient = ?), 0),"
        " COALESCE((SELECT bytes FROM record_queue_shares WHERE recipient = ? AND sender = ?), 0)",
        { text(sender), text(recipient), text(recipient), text(recipient), text(sender) });
    if (!q || !q->next())
        return std::nullopt;
    RecordQueue queue;
    queue.friends = q->value(0).toBool();
    queue.recipientBytes = q->value(1).toLongLong();
    queue.senderBytes = q->value(2).toLongLong();
    return queue;
}

qint64 PgStore::recordBytesFor(const QString& recipient)
{
    QSqlQuery* q = d->run("SELECT CAST(COALESCE(SUM(size), 0) AS BIGINT) FROM record_messages"
                          " WHERE recipient = ?",
        { text(recipient) });
    if (!q || !q->next())
        return 0;
    return q->value(0).toLongLong();
}

qint64 PgStore::recordBytesFromTo(const QString& sender, const QString& recipient)
{
    QSqlQuery* q = d->run("SELECT CAST(COALESCE(SUM(size), 0) AS BIGINT) FROM record_messages"
                          " WHERE recipient = ? AND sender = ?",
        { text(recipient), text(sender) });
    if (!q || !q->next())
        return 0;
    return q->value(0).toLongLong();
}

bool PgStore::markRecordMessage(qint64 id, const QByteArray& token, qint64 now, RecordMark kind)
{
    return d->changes("UPDATE record_messages SET delivery_token = ?, delivery_marked = ?,"
                      " delivery_receipt = ?, handed_out = 1"
                      " WHERE id = ? AND completed IS NOT NULL AND delivery_token IS NULL",
               { bytes(token), now, kind == RecordMark::UntilReceipt ? 1 : 0, id })
        == 1;
}

bool PgStore::markRecordMessages(
    const QList<qint64>& ids, const QByteArray& token, qint64 now, RecordMark kind)
{
    if (ids.isEmpty())
        return true;
    const auto arrayOf = [](const QList<qint64>& list) {
        QByteArray array = "{";
        for (const qint64 id : list)
            array.append(QByteArray::number(id)).append(',');
        if (list.isEmpty())
            array.append('}');
        else
            array[array.size() - 1] = '}';
        return QString::fromLatin1(array);
    };
    // One round trip for all, without a transaction: the IDs go as one array literal, and
    // each marked row comes back with whether it was handed out before.
    QSqlQuery* q = d->run("WITH old AS (SELECT id, handed_out FROM record_messages"
                          " WHERE id = ANY(CAST(? AS BIGINT[])))"
                          " UPDATE record_messages m SET delivery_token = ?, delivery_marked = ?,"
                          " delivery_receipt = ?, handed_out = 1 FROM old"
                          " WHERE m.id = old.id AND m.completed IS NOT NULL"
                          " AND m.delivery_token IS NULL RETURNING m.id, old.handed_out",
        { arrayOf(ids), bytes(token), now, kind == RecordMark::UntilReceipt ? 1 : 0 });
    if (!q)
        return false;
    QList<qint64> marked, fresh;
    while (q->next()) {
        marked.append(q->value(0).toLongLong());
        if (q->value(1).toLongLong() == 0)
            fresh.append(marked.last());
    }
    if (marked.size() == ids.size())
        return true;
    // Another fetch took one of them first: the others are given back as they were.
    if (!marked.isEmpty())
        d->run("UPDATE record_messages SET delivery_token = NULL, delivery_marked = NULL,"
               " handed_out = CASE WHEN id = ANY(CAST(? AS BIGINT[])) THEN 0 ELSE handed_out END"
               " WHERE id = ANY(CAST(? AS BIGINT[])) AND delivery_token = ?",
            { arrayOf(fresh), arrayOf(marked), bytes(token) });
    return false;
}

bool PgStore::touchRecordMarks(const QByteArray& token, qint64 now)
{
    return d->changes("UPDATE record_messages SET delivery_marked = ? WHERE delivery_token = ?",
               { now, bytes(token) })
        >= 0;
}

int PgStore::deleteReceivedRecordMessages(const QString& recipient, const QList<qint64>& ids)
{
    if (ids.isEmpty())
        return 0;
    // One round trip for the whole receipt: the IDs go as one array literal.
    QByteArray array = "{";
    for (const qint64 id : ids)
        array.append(QByteArray::number(id)).append(',');
    array[array.size() - 1] = '}';
    return qMax(0,
        d->changes("DELETE FROM record_messages WHERE id = ANY(CAST(? AS BIGINT[]))"
                   " AND recipient = ? AND completed IS NOT NULL"
                   " AND (delivery_token IS NOT NULL OR handed_out <> 0)",
            { QString::fromLatin1(array), text(recipient) }));
}

int PgStore::unmarkRecordMessagesAwaitingReceipt(const QString& recipient, const QString& sender)
{
    if (sender.isEmpty())
        return qMax(0,
            d->changes("UPDATE record_messages SET delivery_token = NULL, delivery_marked = NULL"
                       " WHERE recipient = ? AND delivery_token IS NOT NULL"
                       " AND delivery_receipt <> 0",
                { text(recipient) }));
    return qMax(0,
        d->changes("UPDATE record_messages SET delivery_token = NULL, delivery_marked = NULL"
                   " WHERE recipient = ? AND sender = ? AND delivery_token IS NOT NULL"
                   " AND delivery_receipt <> 0",
            { text(recipient), text(sender) }));
}

int PgStore::deleteMarkedRecordMessages(const QByteArray& token)
{
    return qMax(
        0, d->changes("DELETE FROM record_messages WHERE delivery_token = ?", { bytes(token) }));
}

int PgStore::unmarkRecordMessages(const QByteArray& token)
{
    return qMax(0,
        d->changes("UPDATE record_messages SET delivery_token = NULL, delivery_marked = NULL"
                   " WHERE delivery_token = ?",
            { bytes(token) }));
}

bool PgStore::registerMarkOwner(const QByteArray& processToken)
{
    if (processToken.size() < 4)
        return false;
    d->markOwner = processToken;
    d->ownerLocked = d->lockMarkOwner();
    return d->ownerLocked;
}

int PgStore::unmarkRecordMessagesOfGoneOwners()
{
    QSqlQuery* owners = d->run("SELECT DISTINCT substring(delivery_token FROM 1 FOR 8)"
                               " FROM record_messages WHERE delivery_token IS NOT NULL",
        {});
    if (!owners)
        return 0;
    QList<QByteArray> gone;
    QList<QByteArray> prefixes;
    while (owners->next())
        prefixes.append(owners->value(0).toByteArray());
    owners->finish();
    int released = 0;
    for (const QByteArray& prefix : qAsConst(prefixes)) {
        if (prefix == d->markOwner.left(8))
            continue;
        // Whoever still holds the owner's lock is alive; getting it means the owner is gone.
        QSqlQuery* taken = d->run(
            "SELECT pg_try_advisory_lock(?, ?)", { MarkOwnerLockClass, markOwnerKey(prefix) });
        if (!taken || !taken->next() || !taken->value(0).toBool())
            continue;
        taken->finish();
        released += qMax(0,
            d->changes("UPDATE record_messages SET delivery_token = NULL, delivery_marked = NULL"
                       " WHERE substring(delivery_token FROM 1 FOR 8) = ?",
                { bytes(prefix) }));
        d->run("SELECT pg_advisory_unlock(?, ?)", { MarkOwnerLockClass, markOwnerKey(prefix) });
    }
    return released;
}

int PgStore::unmarkRecordMessagesSince(qint64 before)
{
    return qMax(0,
        d->changes("UPDATE record_messages SET delivery_token = NULL, delivery_marked = NULL"
                   " WHERE delivery_token IS NOT NULL AND delivery_marked < ?",
            { before }));
}
