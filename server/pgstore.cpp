#include "server/pgstore.h"

#include "server/serverlog.h"
#include "server/sqldialect.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSqlDriver>
#include <QSqlError>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QtEndian>

namespace {

// The same steps and version numbers as the embedded backend's, in PostgreSQL's types.
const QList<SchemaStep>& postgresSteps()
{
    static const QList<SchemaStep> steps = {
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

// Accepts 1 to 255 characters from a fixed set. A semicolon, an equals sign or a space is outside
// that set and makes the value fail.
bool isPlainWord(const QString& s)
{
    static const QRegularExpression word(QStringLiteral("^[A-Za-z0-9_.:/@+-]{1,255}$"));
    return word.match(s).hasMatch();
}

} // namespace

// ---- location -------------------------------------------------------------------------

bool PgLocation::isPostgresUrl(const QString& text)
{
    // Looks at the scheme alone, in lower case; whether the rest of the URL makes sense is left to
    // parse().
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
    // Strict mode reports bad characters and broken percent escapes instead of repairing them, so
    // a mistyped URL does not quietly name another database.
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid())
        return refuse(QStringLiteral("malformed URL: %1").arg(parsed.errorString()));
    PgLocation out;
    out.host = parsed.host();
    // -1 stands for a port that was not given; connect() and displayName() pass over any value
    // that is not above zero.
    out.port = parsed.port(-1);
    out.user = parsed.userName();
    out.password = parsed.password();
    out.database = parsed.path();
    // The path of a URL keeps its leading slash: "/app" becomes "app". A slash still left after
    // that means more than one path segment.
    if (out.database.startsWith(QLatin1Char('/')))
        out.database.remove(0, 1);
    if (out.database.contains(QLatin1Char('/')))
        return refuse(QStringLiteral("the path names one database"));
    const QUrlQuery query(parsed);
    // Settings in the query are applied after the authority and path, so they win over them. The
    // values arrive decoded, which lets host carry a socket directory such as /var/run/postgresql
    // that could not stand in the host part of a URL.
    for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
        if (key == QLatin1String("host")) {
            out.host = value;
        } else if (key == QLatin1String("port")) {
            bool ok = false;
            out.port = value.toInt(&ok);
            // toInt() reports text that is no number through ok; the range check then leaves 1 to
            // 65535.
            if (!ok || out.port <= 0 || out.port > 65535)
                return refuse(QStringLiteral("bad port \"%1\"").arg(value));
        } else if (key == QLatin1String("user")) {
            out.user = value;
        } else if (key == QLatin1String("dbname")) {
            out.database = value;
        } else if (key == QLatin1String("schema")) {
            // Put into statements as an identifier (it cannot be bound): plain names only.
            static const QRegularExpression identifier(QStringLiteral("^[a-z_][a-z0-9_]{0,62}$"));
            // One leading character and up to 62 more make 63, the longest identifier PostgreSQL
            // keeps without cutting it. Upper case is refused because unquoted identifiers are
            // folded to lower case.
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
            // Kept as finished pairs, which connect() joins into the driver's option string.
            out.options.append(QStringLiteral("%1=%2").arg(key, value));
        } else {
            // An unknown key is an error rather than ignored, so a misspelt setting such as
            // "sslmod" cannot pass without effect.
            return refuse(QStringLiteral("unknown setting \"%1\"").arg(key));
        }
    }
    // Checked only after the query has been read, since dbname may supply the name that the path
    // leaves out.
    if (out.database.isEmpty())
        return refuse(QStringLiteral("no database named (postgresql://host/dbname)"));
    *location = out;
    return true;
}

// Builds a URL for people to read. The password and the connection options are left out, so the
// result names the database but may not be enough to connect to it again.
QString PgLocation::displayName() const
{
    QString name = QStringLiteral("postgresql://");
    if (!user.isEmpty())
        name += user + QLatin1Char('@');
    // A host that starts with a slash is a socket directory; its slash would end the authority
    // part, so it goes into the query below, where parse() also reads it.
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

// ---- dialect --------------------------------------------------------------------------

namespace {

// Advisory locks of mark owners: (this class, the first four bytes of the process token).
constexpr int MarkOwnerLockClass = 0x504d4f77;

// Reads the first four bytes as a signed big-endian number: 00 00 01 02 gives 258. Because no
// later byte counts, a full process token and its eight-byte prefix lead to the same lock.
int markOwnerKey(const QByteArray& processToken)
{
    return processToken.size() < 4 ? 0 : qFromBigEndian<qint32>(processToken.constData());
}

QVariant bytes(const QByteArray& b)
{
    // QByteArray("") is empty but not null, which is the difference the driver looks at when it
    // binds the value.
    return b.isNull() ? QVariant(QByteArray("")) : QVariant(b);
}

class PgDialect : public SqlDialect {
public:
    PgDialect();

    PgLocation location;

    bool writesInOneStatement() const override { return true; }
    Failure classify(const QSqlError& e) const override;

    const QList<SchemaStep>& schemaSteps() const override { return postgresSteps(); }
    bool beginMigration() override;
    int storedVersion() override;
    bool applyStep(const SchemaStep& step) override;
    bool endMigration(bool ok) override;

    bool ready() override;
    bool isLost() const override { return lost; }
    bool connectionGone(const QString& reason) override;
    void close() override;

    bool beforeDurableCommit() override
    {
        return connection->execSql(QStringLiteral("SET LOCAL synchronous_commit = on"));
    }
    bool syncCommitted() override;

    bool registerMarkOwner(const QByteArray& processToken) override;
    int unmarkRecordMessagesOfGoneOwners() override;
    void publishChange(const QByteArray& change) override;
    void setChangeListener(std::function<void(const QByteArray&)> listener) override;

    bool connect();

protected:
    QLatin1String bytesType() const override { return QLatin1String("BYTEA"); }
    QLatin1String greatestFunction() const override { return QLatin1String("GREATEST"); }
    QLatin1String rowLock() const override { return QLatin1String(" FOR UPDATE"); }

private:
    QString changeChannel() const
    {
        return location.schema.isEmpty()
            ? QStringLiteral("parlox_live")
            : QStringLiteral("parlox_live_%1").arg(location.schema.toLower());
    }
    void listen();
    bool lockMarkOwner();
    bool alive();
    void connectionLost(const QString& reason);
    bool reconnectNow();
    void retryDue();

    QByteArray markOwner; // registerMarkOwner(): its lock is taken again after a reconnect
    bool ownerLocked = false;
    qint64 nextLockAttemptMs = 0;

    // A lost connection (the database restarts, fails over, or the network drops): every
    // statement fails at once, without a round trip or a log line, so that requests get a
    // server error quickly; a new connection is tried at once, then after pauses that double
    // from FirstRetryMs up to MaxRetryMs, on a timer and whenever a statement comes due.
    static constexpr int FirstRetryMs = 50;
    static constexpr int MaxRetryMs = 2000;
    bool lost = false;
    QElapsedTimer clock; // monotonic, for the pauses
    QElapsedTimer lostFor;
    qint64 nextAttemptMs = 0;
    int retryDelayMs = 0;
    QTimer retryTimer;
    // Changes of other processes (LISTEN on the connection, taken again after a reconnect).
    std::function<void(const QByteArray&)> changeListener;
    bool listening = false;
};

PgDialect::PgDialect()
{
    clock.start();
    retryTimer.setSingleShot(true);
    retryTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&retryTimer, &QTimer::timeout, [this] { retryDue(); });
}

SqlDialect::Failure PgDialect::classify(const QSqlError& e) const
{
    // SQLSTATE classes 22 (data exception) and 23 (integrity constraint violation) are the
    // data's; 25P02 follows an earlier failure in the same transaction, already reported.
    const QString state = e.nativeErrorCode();
    if (state == QLatin1String("25P02"))
        return Failure::FollowOn;
    if (state.startsWith(QLatin1String("22")) || state.startsWith(QLatin1String("23")))
        return Failure::Data;
    return Failure::Storage;
}

bool PgDialect::connect()
{
    SqlConnection& c = *connection;
    if (!c.addDatabase(QStringLiteral("QPSQL"))) {
        c.fail(QStringLiteral("the QtSql driver for PostgreSQL (QPSQL) is not installed"));
        return false;
    }
    QSqlDatabase& db = c.db;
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
        c.fail(db.lastError().text());
        return false;
    }
    // Warnings (e.g. "schema exists, skipping") are not errors of ours. Commits do not wait
    // for the log to reach the disk, except those made with commitDurable() (what the server
    // acknowledges as accepted): a power loss may roll back the last moments of presence and
    // sessions, never an acknowledged message; the database itself stays consistent.
    // The driver asks for bytea in the escape format, which spells most bytes of a binary
    // message part as four characters; hex takes two, and the driver reads both.
    if (!c.execSql(QStringLiteral("SET client_min_messages = error;"
                                  " SET synchronous_commit = off; SET bytea_output = hex")))
        return false;
    // The process's sign of life goes with the connection it was taken on.
    ownerLocked = markOwner.isEmpty() || lockMarkOwner();
    listening = false;
    if (changeListener)
        listen();
    return true;
}

void PgDialect::listen()
{
    QSqlDriver* driver = connection->db.driver();
    if (listening || !driver || !connection->db.isOpen())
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

// A session lock: it lasts as long as this connection, and so as long as the process.
bool PgDialect::lockMarkOwner()
{
    QSqlQuery q(connection->db);
    q.prepare(QStringLiteral("SELECT pg_try_advisory_lock(?, ?)"));
    q.addBindValue(MarkOwnerLockClass);
    q.addBindValue(markOwnerKey(markOwner));
    if (!q.exec() || !q.next()) {
        connection->report(q.lastError());
        return false;
    }
    return q.value(0).toBool();
}

// Whether the server still answers on this connection. A transaction aborted by an earlier
// failure refuses every statement, but the refusal comes from the server.
bool PgDialect::alive()
{
    if (!connection->db.isOpen())
        return false;
    QSqlQuery q(connection->db);
    return q.exec(QStringLiteral("SELECT 1"))
        || q.lastError().nativeErrorCode() == QLatin1String("25P02");
}

bool PgDialect::connectionGone(const QString& reason)
{
    if (lost || alive())
        return false;
    connectionLost(reason);
    return true;
}

void PgDialect::connectionLost(const QString& reason)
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

bool PgDialect::ready()
{
    SqlConnection& c = *connection;
    if (!lost) {
        if (!c.db.isOpen()) {
            // Found closed without a statement failing: the driver reads the connection
            // while it listens for other processes' changes, and so sees the server go first.
            if (!c.opened)
                return false;
            connectionLost(QStringLiteral("the server closed the connection"));
            return c.depth == 0 && reconnectNow();
        }
        // A sign of life that another connection held when this one was made.
        if (!ownerLocked && c.depth == 0 && clock.elapsed() >= nextLockAttemptMs) {
            nextLockAttemptMs = clock.elapsed() + MaxRetryMs;
            ownerLocked = lockMarkOwner();
        }
        return true;
    }
    // A transaction went with the connection: it fails to its end.
    if (c.depth > 0 || clock.elapsed() < nextAttemptMs)
        return false;
    return reconnectNow();
}

bool PgDialect::reconnectNow()
{
    SqlConnection& c = *connection;
    c.removeDatabase();
    c.quiet = true;
    const bool up = connect();
    c.quiet = false;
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
    c.removeDatabase();
    retryDelayMs = retryDelayMs == 0 ? FirstRetryMs : qMin(2 * retryDelayMs, MaxRetryMs);
    nextAttemptMs = clock.elapsed() + retryDelayMs;
    retryTimer.start(retryDelayMs);
    return false;
}

void PgDialect::retryDue()
{
    if (!lost)
        return;
    const qint64 wait = connection->depth > 0 ? FirstRetryMs : nextAttemptMs - clock.elapsed();
    if (wait > 0)
        retryTimer.start(int(wait));
    else
        reconnectNow();
}

void PgDialect::close()
{
    retryTimer.stop();
    lost = false;
}

bool PgDialect::beginMigration()
{
    SqlConnection& c = *connection;
    if (!c.db.transaction()) {
        c.report(c.db.lastError());
        return false;
    }
    // Several servers may start at once on a new database: one migrates, the others wait and
    // then find the schema current.
    QSqlQuery lock(c.db);
    lock.prepare(QStringLiteral("SELECT pg_advisory_xact_lock(hashtext(?))"));
    lock.addBindValue(QString(QStringLiteral("parlox-schema:") + location.schema));
    if (!lock.exec()) {
        c.report(lock.lastError());
        return endMigration(false);
    }
    if (!location.schema.isEmpty()
        && !c.execSql(QStringLiteral("CREATE SCHEMA IF NOT EXISTS %1").arg(location.schema)))
        return endMigration(false);
    if (!c.execSql(QStringLiteral("CREATE TABLE IF NOT EXISTS parlox_schema ("
                                  " version INTEGER NOT NULL)")))
        return endMigration(false);
    return true;
}

int PgDialect::storedVersion()
{
    QSqlQuery query(connection->db);
    if (!query.exec(QStringLiteral("SELECT MAX(version) FROM parlox_schema")) || !query.next()) {
        connection->report(query.lastError());
        return -1;
    }
    return query.value(0).toInt();
}

bool PgDialect::applyStep(const SchemaStep& step)
{
    // A step's statements and the version go in one round trip (a new database runs every
    // step, and tests make many).
    QStringList statements;
    for (const char* sql : step.statements)
        statements.append(QString::fromLatin1(sql));
    statements.append(QStringLiteral("DELETE FROM parlox_schema"));
    statements.append(
        QStringLiteral("INSERT INTO parlox_schema (version) VALUES (%1)").arg(step.version));
    return connection->execSql(statements.join(QStringLiteral(";\n")));
}

bool PgDialect::endMigration(bool ok)
{
    // Every step and the version in the one transaction that beginMigration() opened.
    QSqlDatabase& db = connection->db;
    if (ok && db.commit())
        return true;
    if (ok)
        connection->report(db.lastError());
    db.rollback();
    return false;
}

bool PgDialect::syncCommitted()
{
    // Commits run with synchronous_commit off reach the disk in the background. A synchronous
    // commit waits until the log is flushed up to its own commit record, which lies after
    // every earlier commit; txid_current() gives the transaction an ID, so that it has one.
    // All in one round trip: this runs for every batch of acknowledgements.
    if (!ready()) {
        connection->noteFault();
        return false;
    }
    if (connection->execSql(QStringLiteral("BEGIN; SELECT txid_current();"
                                           " SET LOCAL synchronous_commit = on; COMMIT")))
        return true;
    if (!lost)
        connection->execSql(QStringLiteral("ROLLBACK")); // whatever of it is still open
    return false;
}

bool PgDialect::registerMarkOwner(const QByteArray& processToken)
{
    if (processToken.size() < 4)
        return false;
    markOwner = processToken;
    ownerLocked = lockMarkOwner();
    return ownerLocked;
}

int PgDialect::unmarkRecordMessagesOfGoneOwners()
{
    SqlConnection& c = *connection;
    QList<QByteArray> prefixes;
    {
        SqlConnection::Rows owners = c.run("SELECT DISTINCT substring(delivery_token FROM 1 FOR 8)"
                                           " FROM record_messages WHERE delivery_token IS NOT NULL",
            {});
        if (!owners)
            return 0;
        while (owners.next())
            prefixes.append(owners.value(0).toByteArray());
    }
    int released = 0;
    for (const QByteArray& prefix : qAsConst(prefixes)) {
        if (prefix == markOwner.left(8))
            continue;
        // Whoever still holds the owner's lock is alive; getting it means the owner is gone.
        bool gone = false;
        {
            SqlConnection::Rows taken = c.run(
                "SELECT pg_try_advisory_lock(?, ?)", { MarkOwnerLockClass, markOwnerKey(prefix) });
            gone = taken.next() && taken.value(0).toBool();
        }
        if (!gone)
            continue;
        released += qMax(0,
            c.changes("UPDATE record_messages SET delivery_token = NULL, delivery_marked = NULL"
                      " WHERE substring(delivery_token FROM 1 FOR 8) = ?",
                { bytes(prefix) }));
        c.run("SELECT pg_advisory_unlock(?, ?)", { MarkOwnerLockClass, markOwnerKey(prefix) });
    }
    return released;
}

void PgDialect::publishChange(const QByteArray& change)
{
    // Delivered when the transaction in progress commits, and not at all when it rolls back.
    if (ready())
        connection->run("SELECT pg_notify(?, ?)", { changeChannel(), QString::fromLatin1(change) });
}

void PgDialect::setChangeListener(std::function<void(const QByteArray&)> listener)
{
    changeListener = std::move(listener);
    if (changeListener && connection->opened && !lost)
        listen();
}

} // namespace

// ---- store ----------------------------------------------------------------------------

PgStore::PgStore()
    : SqlStore(std::make_unique<PgDialect>())
{
}

bool PgStore::open(const QString& url)
{
    PgLocation location;
    if (!PgLocation::parse(url, &location, &connection().error)) {
        ServerLog::error(QStringLiteral("database: %1").arg(connection().error));
        return false;
    }
    return open(location);
}

bool PgStore::open(const PgLocation& location)
{
    close();
    auto& pg = static_cast<PgDialect&>(dialect());
    pg.location = location;
    if (!pg.connect()) {
        close();
        return false;
    }
    return finishOpen();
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
    // A connection of its own, whose failures count for no store.
    SqlConnection c;
    PgDialect pg;
    c.dialect = &pg;
    pg.connection = &c;
    pg.location = location;
    const bool ok = pg.connect()
        && c.execSql(QStringLiteral("DROP SCHEMA IF EXISTS %1 CASCADE").arg(location.schema));
    if (!ok && error)
        *error = c.error;
    c.removeDatabase();
    return ok;
}
