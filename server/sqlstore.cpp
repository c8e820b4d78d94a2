/*
 * Keeps accounts, sessions, log-in state, friends and queued record messages in an SQL database. A
 * store method passes a string literal and its values to SqlConnection::run(), which prepares the
 * literal once per connection, binds the values by position and hands back Rows. The dialect fills
 * in the words that differ between databases, sorts failures and may bring a lost connection back.
 * The methods of a store share one connection with its nesting depth and its failed and durable
 * flags, so begin() must be paired with a commit or rollback. A subclass opens the database, then
 * calls finishOpen(), which migrates the schema first.
 */
#include "server/sqlstore.h"

#include "server/serverlog.h"
#include "server/sqldialect.h"

#include <QAtomicInt>
#include <QSqlError>

namespace {

// QtSql finds connections by a name that is global to the process, so the number must be unique
// across stores and threads; hence one atomic counter.
QAtomicInt connectionCounter;

// QtSql binds a null QString or QByteArray as NULL; the columns are NOT NULL, and a
// comparison with NULL matches nothing.
QVariant text(const QString& s)
{
    return s.isNull() ? QVariant(QStringLiteral("")) : QVariant(s);
}

QVariant bytes(const QByteArray& b)
{
    return b.isNull() ? QVariant(QByteArray("")) : QVariant(b);
}

// An array literal of IDs, bound as one text value and cast by the statement.
QString idArray(const QList<qint64>& ids)
{
    // For the IDs 1, 2 and 3 the loop builds "{1,2,3," and the last comma is then overwritten by
    // the closing brace; an empty list has no comma to overwrite and becomes "{}".
    QByteArray array = "{";
    for (const qint64 id : ids)
        array.append(QByteArray::number(id)).append(',');
    if (ids.isEmpty())
        array.append('}');
    else
        array[array.size() - 1] = '}';
    return QString::fromLatin1(array);
}

// Reads by position: the caller's SELECT must begin with id, sender, recipient, size, created,
// completed, in this order. Further columns may follow, as in waitingRecordMessages().
RecordMessage recordFrom(const SqlConnection::Rows& q)
{
    RecordMessage m;
    m.id = q.value(0).toLongLong();
    m.sender = q.value(1).toString();
    m.recipient = q.value(2).toString();
    m.size = q.value(3).toLongLong();
    m.created = q.value(4).toLongLong();
    // An upload still open has NULL here and is reported as 0.
    m.completed = q.value(5).isNull() ? 0 : q.value(5).toLongLong();
    return m;
}

// Takes the Rows by value, so the statement is reset when this returns. Empty Rows from a failed
// statement give an empty list, the same as no match.
QList<QString> firstColumn(SqlConnection::Rows q)
{
    QList<QString> result;
    while (q.next())
        result.append(q.value(0).toString());
    return result;
}

} // namespace

// ---- connection -----------------------------------------------------------------------

SqlDialect::~SqlDialect() = default;

// Runs when a statement is prepared, not on each call. With the SQLite dialect
// "{greatest}(last_seen, ?)" becomes "MAX(last_seen, ?)", and {forUpdate} vanishes.
QString SqlDialect::statementText(const char* sql) const
{
    QString text = QString::fromLatin1(sql);
    text.replace(QLatin1String("{bytes}"), bytesType());
    text.replace(QLatin1String("{greatest}"), greatestFunction());
    text.replace(QLatin1String("{forUpdate}"), rowLock());
    return text;
}

bool SqlConnection::addDatabase(const QString& driver)
{
    connectionName = QStringLiteral("parlox-store-%1").arg(connectionCounter.fetchAndAddRelaxed(1));
    db = QSqlDatabase::addDatabase(driver, connectionName);
    return db.isValid();
}

// May be called again on a closed connection: without a name there is nothing left to remove. No
// Rows may outlive this call, since they point into the statements dropped here.
void SqlConnection::removeDatabase()
{
    // The prepared queries hold on to the driver's connection, so they go before it is closed and
    // removed.
    m_statements.clear();
    if (connectionName.isEmpty())
        return;
    if (db.isOpen())
        db.close();
    // QSqlDatabase is a shared handle, and Qt warns that a connection is still in use if a copy
    // exists while it is removed. This drops the member's own copy first.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(connectionName);
    connectionName.clear();
}

void SqlConnection::fail(const QString& message)
{
    error = message;
    noteFault();
    if (!quiet)
        ServerLog::error(QStringLiteral("database: %1").arg(message));
}

// The return value steers the retry in run() and begin(): true means the storage failed and a
// second attempt may make sense, false means the same statement would be refused again.
bool SqlConnection::report(const QSqlError& e)
{
    const SqlDialect::Failure kind = dialect->classify(e);
    // The error text is left alone here, so lastError() keeps the message of the failure that
    // broke the transaction and not the refusals that came after it.
    if (kind == SqlDialect::Failure::FollowOn)
        return false;
    error = e.text();
    if (kind == SqlDialect::Failure::Data) {
        if (!quiet)
            ServerLog::error(QStringLiteral("database: %1").arg(error));
        return false;
    }
    // Reached for storage failures alone: a constraint violation has returned above and does not
    // count against the health of the storage.
    noteFault();
    // Inside a transaction the connection is looked at when the transaction ends.
    if (depth == 0 && dialect->connectionGone(error))
        return true;
    if (!quiet)
        ServerLog::error(QStringLiteral("database: %1").arg(error));
    return true;
}

bool SqlConnection::execSql(const QString& sql)
{
    QSqlQuery query(db);
    if (query.exec(sql))
        return true;
    report(query.lastError());
    return false;
}

// Returns the prepared query for this literal, owned by the map and valid until removeDatabase().
// Two equal literals at different addresses merely get a query each; a buffer reused for other
// text would find the wrong one.
QSqlQuery* SqlConnection::statement(const char* sql, QSqlError* failure)
{
    auto it = m_statements.find(sql);
    if (it != m_statements.end())
        return it->second.get();
    auto query = std::make_unique<QSqlQuery>(db);
    // Rows are read once, from first to last, so QtSql need not keep those already passed.
    query->setForwardOnly(true);
    // A query that fails to prepare is not kept, so a later call tries again. The error is copied
    // out before the query is destroyed.
    if (!query->prepare(dialect->statementText(sql))) {
        *failure = query->lastError();
        return nullptr;
    }
    return m_statements.emplace(sql, std::move(query)).first->second.get();
}

SqlConnection::Rows SqlConnection::run(const char* sql, const QVariantList& values)
{
    // Twice at most: a connection found lost outside a transaction is replaced at once and
    // the statement runs again; inside one, the transaction is gone and the caller fails.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // On the second round this gives the dialect its chance to open the lost connection again
        // before the statement is looked up.
        if (!dialect->ready()) {
            noteFault();
            return Rows();
        }
        QSqlError failure;
        QSqlQuery* q = statement(sql, &failure);
        if (q) {
            // Values match the question marks by position. A value that the SQL uses twice must be
            // listed twice, as in recordSessionIv().
            for (int i = 0; i < values.size(); ++i)
                q->bindValue(i, values.at(i));
            if (q->exec())
                return Rows(q);
            failure = q->lastError();
            // Resets the failed statement, so that it does not stay active while it waits in the
            // map for its next use.
            q->finish();
        }
        // Stops at once when the data was refused or the connection still stands. With a dialect
        // that keeps the default isLost(), such as SQLite's, the loop therefore makes one attempt.
        if (!report(failure) || !dialect->isLost())
            return Rows();
    }
    return Rows();
}

// ---- store ----------------------------------------------------------------------------

class SqlStorePrivate {
public:
    // Declared before the dialect and so destroyed after it: the dialect's pointer to the
    // connection stays valid for the dialect's whole life.
    SqlConnection c;
    std::unique_ptr<SqlDialect> dialect;

    bool migrate();
};

// Checks the list of steps before it touches the database, then applies the steps above the stored
// version in order. With version 6 stored, steps 1 to 6 are passed over and 7 and 8 run. From a
// successful beginMigration() on, each way out goes through endMigration(), which lets the dialect
// release what it took.
bool SqlStorePrivate::migrate()
{
    // Steps added on separate lines of work must be merged in order: a step listed after a
    // higher one would be skipped on every database that already has the higher.
    int previous = 0;
    for (const SchemaStep& step : dialect->schemaSteps()) {
        // Starting from 0, this also demands that the first version be at least 1, because 0
        // stands for a database without a schema.
        if (step.version <= previous) {
            c.fail(QStringLiteral("schema step %1 is listed after step %2")
                       .arg(step.version)
                       .arg(previous));
            return false;
        }
        previous = step.version;
    }
    // Catches a step added without raising LatestSchemaVersion, or the constant raised while one
    // dialect has no such step.
    if (previous != SqlStore::LatestSchemaVersion) {
        c.fail(QStringLiteral("the last schema step is %1, not %2")
                   .arg(previous)
                   .arg(SqlStore::LatestSchemaVersion));
        return false;
    }
    if (!dialect->beginMigration())
        return false;
    c.version = dialect->storedVersion();
    if (c.version < 0) {
        c.version = 0;
        return dialect->endMigration(false);
    }
    // A newer server has migrated this database. It is refused rather than used with statements
    // written for an older schema.
    if (c.version > SqlStore::LatestSchemaVersion) {
        c.fail(QStringLiteral("the database has schema version %1; this server knows up to %2")
                   .arg(c.version)
                   .arg(SqlStore::LatestSchemaVersion));
        return dialect->endMigration(false);
    }
    for (const SchemaStep& step : dialect->schemaSteps()) {
        if (step.version <= c.version)
            continue;
        if (!dialect->applyStep(step))
            return dialect->endMigration(false);
        // Follows each applied step, so after a failure the version names the last step that
        // succeeded. In SQLite each step commits on its own, and the earlier ones stay.
        c.version = step.version;
    }
    return dialect->endMigration(true);
}

SqlStore::SqlStore(std::unique_ptr<SqlDialect> dialect)
    : d(std::make_unique<SqlStorePrivate>())
{
    // Connection and dialect point at each other. Both live behind d, so these addresses hold for
    // as long as the store does.
    d->dialect = std::move(dialect);
    d->dialect->connection = &d->c;
    d->c.dialect = d->dialect.get();
    d->c.faultSink = [this] { noteStorageFault(); };
}

SqlStore::~SqlStore()
{
    close();
}

SqlConnection& SqlStore::connection() const
{
    return d->c;
}

SqlDialect& SqlStore::dialect() const
{
    return *d->dialect;
}

// The last part of a subclass's open(), called once the connection is up and configured. If the
// migration fails, the store is closed again, while lastError() keeps the reason.
bool SqlStore::finishOpen()
{
    if (!d->migrate()) {
        close();
        return false;
    }
    d->c.opened = true;
    return true;
}

void SqlStore::close()
{
    // The dialect goes first, while the connection it may still need exists.
    d->dialect->close();
    d->c.removeDatabase();
    d->c.opened = false;
    // A transaction still open went with the connection. Without this reset, the next begin()
    // after a new open would count itself as nested and start no transaction.
    d->c.depth = 0;
    d->c.failed = false;
    d->c.durable = false;
}

bool SqlStore::isOpen() const
{
    // Also while a connection is lost: the dialect opens it again by itself.
    return d->c.opened;
}

QString SqlStore::lastError() const
{
    return d->c.error;
}

int SqlStore::schemaVersion() const
{
    return d->c.version;
}

// Only the outermost level starts a real transaction; inner levels just count. An inner begin()
// that returns false because a level has failed has still raised the depth and needs its commit()
// or rollback().
bool SqlStore::begin()
{
    SqlConnection& c = d->c;
    if (c.depth > 0) {
        ++c.depth;
        return !c.failed;
    }
    c.failed = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!d->dialect->ready()) {
            c.noteFault();
            return false;
        }
        if (c.db.transaction()) {
            c.depth = 1;
            return true;
        }
        // A connection found lost is replaced at once, as for a statement.
        if (!c.report(c.db.lastError()) || !d->dialect->isLost())
            return false;
    }
    return false;
}

// Inner levels lower the count, and the outermost one decides. Take begin, begin, rollback,
// commit: the inner rollback sets failed at depth 1, so the last commit rolls the whole
// transaction back and returns false.
bool SqlStore::commit()
{
    SqlConnection& c = d->c;
    if (c.depth == 0)
        return false;
    // True at an inner level means that nothing has failed so far, not that anything is stored
    // yet.
    if (--c.depth > 0)
        return !c.failed;
    // Copied and cleared before any return, so that a request for durability does not leak into
    // the next transaction.
    const bool durable = c.durable;
    c.durable = false;
    const bool lost = d->dialect->isLost();
    if (c.failed) {
        c.failed = false;
        // A lost connection has taken its transaction along, and there is nothing left to roll
        // back.
        if (!lost)
            c.db.rollback();
        return false;
    }
    if (lost) {
        c.noteFault(); // the transaction went with the connection
        return false;
    }
    if (!durable || d->dialect->beforeDurableCommit()) {
        // If the step after the commit fails, the result is false although the change is
        // committed: the caller may not acknowledge it as durable, but cannot assume it undone
        // either.
        if (c.db.commit())
            return !durable || d->dialect->afterDurableCommit();
        c.report(c.db.lastError());
    }
    // Reached when the dialect's step before the commit refused or the commit itself failed. The
    // transaction may still be open and has to end before the next begin().
    if (!d->dialect->isLost())
        c.db.rollback();
    return false;
}

// An inner level cannot undo its own part alone, as there are no savepoints. It marks the whole
// transaction as failed, and the outermost level undoes everything.
void SqlStore::rollback()
{
    SqlConnection& c = d->c;
    if (c.depth == 0)
        return;
    if (--c.depth > 0) {
        c.failed = true;
        return;
    }
    c.failed = false;
    c.durable = false;
    if (!d->dialect->isLost() && !c.db.rollback())
        c.report(c.db.lastError());
}

// The request sticks to the transaction: made at an inner level, it still makes the outermost
// commit durable. Outside a transaction it is refused before the flag is set.
bool SqlStore::commitDurable()
{
    if (d->c.depth == 0)
        return false;
    d->c.durable = true;
    return commit();
}

// Refused inside a transaction, whose own changes are not committed yet and would not be covered
// by the sync.
bool SqlStore::syncCommitted()
{
    return d->c.depth == 0 && d->dialect->syncCommitted();
}

void SqlStore::idle()
{
    d->dialect->idle();
}

void SqlStore::publishChange(const QByteArray& change)
{
    d->dialect->publishChange(change);
}

void SqlStore::setChangeListener(std::function<void(const QByteArray&)> listener)
{
    d->dialect->setChangeListener(std::move(listener));
}

// ---- accounts -------------------------------------------------------------------------

bool SqlStore::createAccount(const AccountRecord& a)
{
    // A taken ID changes no row and a failure gives -1, so only a newly created account returns
    // true.
    return d->c.changes("INSERT INTO accounts"
                        " (id, verifier, state, offline_message, storage_key, created)"
                        " VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
               { text(a.id), bytes(a.verifier), a.state, text(a.offlineMessage),
                   bytes(a.storageKey), a.created })
        == 1;
}

std::optional<AccountRecord> SqlStore::account(const QString& id)
{
    SqlConnection::Rows q = d->c.run("SELECT verifier, state, offline_message, storage_key, created"
                                     " FROM accounts WHERE id = ?",
        { text(id) });
    // Rows from a failed statement are empty, so a missing account and a failed read look the same
    // here; many of the reads below share this rule.
    if (!q.next())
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

// The temporary Rows live to the end of the expression, which is enough to read the answer and
// then reset the statement.
bool SqlStore::accountExists(const QString& id)
{
    return d->c.run("SELECT 1 FROM accounts WHERE id = ?", { text(id) }).next();
}

bool SqlStore::setVerifier(const QString& id, const QByteArray& verifier)
{
    return d->c.changes(
               "UPDATE accounts SET verifier = ? WHERE id = ?", { bytes(verifier), text(id) })
        == 1;
}

bool SqlStore::setState(const QString& id, int state)
{
    // An UPDATE counts the rows it matches, so setting the state an account already has also
    // returns true. False means no such account, or a failure.
    return d->c.changes("UPDATE accounts SET state = ? WHERE id = ?", { state, text(id) }) == 1;
}

bool SqlStore::setOfflineMessage(const QString& id, const QString& message)
{
    return d->c.changes(
               "UPDATE accounts SET offline_message = ? WHERE id = ?", { text(message), text(id) })
        == 1;
}

// ---- sessions -------------------------------------------------------------------------

bool SqlStore::createSession(const SessionRecord& s)
{
    // The conflict clause covers a session ID already used in this service. An unknown account
    // breaks the foreign key instead, which is reported as an error and also returns false.
    return d->c.changes("INSERT INTO sessions (service, id, account_id, key, created, last_seen)"
                        " VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
               { text(s.service), bytes(s.id), text(s.accountId), bytes(s.key), s.created,
                   s.lastSeen })
        == 1;
}

std::optional<SessionRecord> SqlStore::session(const QString& service, const QByteArray& id)
{
    SqlConnection::Rows q = d->c.run("SELECT account_id, key, created, last_seen FROM sessions"
                                     " WHERE service = ? AND id = ?",
        { text(service), bytes(id) });
    if (!q.next())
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

bool SqlStore::touchSession(const QString& service, const QByteArray& id, qint64 lastSeen)
{
    // Requests may arrive out of order: with 100 stored and 90 passed, the time stays 100. The row
    // still matches, so the result is true.
    return d->c.changes("UPDATE sessions SET last_seen = {greatest}(last_seen, ?)"
                        " WHERE service = ? AND id = ?",
               { lastSeen, text(service), bytes(id) })
        == 1;
}

bool SqlStore::deleteSession(const QString& service, const QByteArray& id)
{
    return d->c.changes(
               "DELETE FROM sessions WHERE service = ? AND id = ?", { text(service), bytes(id) })
        == 1;
}

int SqlStore::deleteOtherSessions(const QString& accountId, const QByteArray& keepId)
{
    // Covers all services of the account. A null keepId is bound as an empty value by bytes(); as
    // NULL the comparison would match nothing and no session would be deleted. The qMax turns the
    // -1 of a failure into 0.
    return qMax(0,
        d->c.changes("DELETE FROM sessions WHERE account_id = ? AND id <> ?",
            { text(accountId), bytes(keepId) }));
}

int SqlStore::deleteSessionsIdleSince(qint64 before)
{
    // A session last seen exactly at the limit stays. Its rows in session_ivs go with it through
    // the foreign key.
    return qMax(0, d->c.changes("DELETE FROM sessions WHERE last_seen < ?", { before }));
}

qint64 SqlStore::lastSeen(const QString& accountId)
{
    SqlConnection::Rows q =
        d->c.run("SELECT COALESCE(MAX(last_seen), 0) FROM sessions WHERE account_id = ?",
            { text(accountId) });
    return q.next() ? q.value(0).toLongLong() : 0;
}

// Keeps the most recently seen sessions of one service and returns the IDs of the rest. With five
// sessions and keep at 2, the rows at index 2, 3 and 4 are collected.
QList<QByteArray> SqlStore::trimSessions(const QString& service, const QString& accountId, int keep)
{
    QList<QByteArray> gone;
    {
        // The scope ends the read before the deletes begin, so the SELECT is no longer active
        // while its table changes.
        SqlConnection::Rows q = d->c.run("SELECT id FROM sessions"
                                         " WHERE service = ? AND account_id = ?"
                                         " ORDER BY last_seen DESC, created DESC",
            { text(service), text(accountId) });
        for (int i = 0; q.next(); ++i) {
            if (i >= keep)
                gone.append(q.value(0).toByteArray());
        }
    }
    for (const QByteArray& id : qAsConst(gone))
        deleteSession(service, id);
    return gone;
}

int SqlStore::recordSessionIv(
    const QString& service, const QByteArray& sessionId, const QByteArray& iv, qint64 now)
{
    // Only for a session that exists: its IVs go with it. The casts give the parameters of
    // the select list their types.
    const int changed = d->c.changes("INSERT INTO session_ivs (service, session_id, iv, seen)"
                                     " SELECT CAST(? AS TEXT), CAST(? AS {bytes}),"
                                     " CAST(? AS {bytes}), CAST(? AS BIGINT) WHERE EXISTS"
                                     " (SELECT 1 FROM sessions WHERE service = ? AND id = ?)"
                                     " ON CONFLICT DO NOTHING",
        { text(service), bytes(sessionId), bytes(iv), now, text(service), bytes(sessionId) });
    // Three answers: 1 for an IV recorded now, -1 for a failure, and 0 when nothing was inserted,
    // either because the IV was seen before or because the session does not exist.
    if (changed < 0)
        return -1;
    return changed == 1 ? 1 : 0;
}

// ---- log-in throttling and handshakes -------------------------------------------------

int SqlStore::addThrottleFailure(const QString& key, qint64 now, qint64 forgetBefore)
{
    // One statement, so that processes counting at the same time lose no failure.
    SqlConnection::Rows q =
        d->c.run("INSERT INTO login_throttle (key, failures, last_failure, locked_until)"
                 " VALUES (?, 1, ?, 0) ON CONFLICT (key) DO UPDATE SET"
                 " failures = CASE WHEN login_throttle.last_failure < ? THEN 1"
                 " ELSE login_throttle.failures + 1 END,"
                 " locked_until = CASE WHEN login_throttle.last_failure < ? THEN 0"
                 " ELSE login_throttle.locked_until END,"
                 " last_failure = excluded.last_failure"
                 " RETURNING failures",
            { text(key), now, forgetBefore, forgetBefore });
    // The new count comes back from the statement itself. Both CASEs compare the old last_failure,
    // as assignments in an UPDATE read the row as it was. With 3 failures, the last at 100,
    // forgetBefore 50 gives 4, while forgetBefore 200 gives 1 and clears the lock.
    return q.next() ? q.value(0).toInt() : -1;
}

bool SqlStore::setThrottleLock(const QString& key, qint64 lockedUntil)
{
    // False only on failure. A key without a record changes nothing and still returns true, so the
    // lock has to follow addThrottleFailure(), which creates the row.
    return d->c.changes("UPDATE login_throttle SET locked_until = ? WHERE key = ?",
               { lockedUntil, text(key) })
        >= 0;
}

std::optional<ThrottleRecord> SqlStore::throttleRecord(const QString& key)
{
    SqlConnection::Rows q =
        d->c.run("SELECT failures, last_failure, locked_until FROM login_throttle WHERE key = ?",
            { text(key) });
    if (!q.next())
        return std::nullopt;
    ThrottleRecord r;
    r.failures = q.value(0).toInt();
    r.lastFailure = q.value(1).toLongLong();
    r.lockedUntil = q.value(2).toLongLong();
    return r;
}

bool SqlStore::deleteThrottleRecord(const QString& key)
{
    return d->c.changes("DELETE FROM login_throttle WHERE key = ?", { text(key) }) >= 0;
}

int SqlStore::deleteThrottleRecordsIdleSince(qint64 before, qint64 now)
{
    // A record whose lock is still running stays, however old its last failure is; otherwise the
    // cleanup would lift the lock early.
    return qMax(0,
        d->c.changes("DELETE FROM login_throttle WHERE last_failure < ? AND locked_until <= ?",
            { before, now }));
}

// Makes room and inserts in one transaction, so the table holds at most capacity rows afterwards.
// Expired rows go first, so that they do not push out live ones.
bool SqlStore::addPendingLogin(const PendingLogin& login, qint64 now, int capacity)
{
    Transaction t(this);
    if (d->c.changes("DELETE FROM pending_logins WHERE expires <= ?", { now }) < 0)
        return false;
    int over = 0;
    {
        SqlConnection::Rows count = d->c.run("SELECT COUNT(*) FROM pending_logins", {});
        if (!count.next())
            return false;
        // Leaves one place for the new row: with 10 rows and a capacity of 10, one is over and the
        // row that expires soonest is dropped. The count is made without looking for the new tag,
        // so a replacement may drop a row too.
        over = count.value(0).toInt() - (capacity - 1);
    }
    if (over > 0
        && d->c.changes("DELETE FROM pending_logins WHERE tag IN"
                        " (SELECT tag FROM pending_logins ORDER BY expires LIMIT ?)",
               { over })
            < 0)
        return false;
    // A tag that is already pending is overwritten by the newer attempt rather than refused.
    return d->c.changes("INSERT INTO pending_logins"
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

// Reads and removes in one statement, so of two processes that ask for the same tag only one gets
// the row.
std::optional<PendingLogin> SqlStore::takePendingLogin(const QByteArray& tag, qint64 now)
{
    // Whoever deletes it owns the attempt.
    SqlConnection::Rows q = d->c.run("DELETE FROM pending_logins WHERE tag = ?"
                                     " RETURNING account_id, ks, verifier_prefix, expires",
        { bytes(tag) });
    if (!q.next())
        return std::nullopt;
    PendingLogin login;
    login.tag = tag;
    login.accountId = q.value(0).toString();
    login.ks = q.value(1).toByteArray();
    login.verifierPrefix = q.value(2).toByteArray();
    login.expires = q.value(3).toLongLong();
    // An expired attempt has been deleted all the same, but is not handed out. Expiry at exactly
    // now counts as expired, as it does in addPendingLogin() and pendingLoginCount().
    if (login.expires <= now)
        return std::nullopt;
    return login;
}

int SqlStore::pendingLoginCount(qint64 now)
{
    SqlConnection::Rows q =
        d->c.run("SELECT COUNT(*) FROM pending_logins WHERE expires > ?", { now });
    return q.next() ? q.value(0).toInt() : 0;
}

// ---- friends --------------------------------------------------------------------------

bool SqlStore::addFriendship(const QString& a, const QString& b, qint64 now)
{
    // A friendship is two rows, one in each direction, written together so that neither side sees
    // it alone. Lookups such as areFriends() can then test a single direction by primary key.
    Transaction t(this);
    for (const auto& [x, y] : { std::pair(a, b), std::pair(b, a) }) {
        // Tests that the statement ran, not that it inserted: a direction that already exists is
        // kept with its old since.
        if (!d->c.run("INSERT INTO friendships (account_id, friend_id, since) VALUES (?, ?, ?)"
                      " ON CONFLICT DO NOTHING",
                { text(x), text(y), now }))
            return false;
    }
    return t.commit();
}

bool SqlStore::removeFriendship(const QString& a, const QString& b)
{
    // Both directions go in one statement, so no transaction is needed. Any row removed counts as
    // success.
    return d->c.changes("DELETE FROM friendships WHERE (account_id = ? AND friend_id = ?)"
                        " OR (account_id = ? AND friend_id = ?)",
               { text(a), text(b), text(b), text(a) })
        > 0;
}

bool SqlStore::areFriends(const QString& a, const QString& b)
{
    return d->c
        .run("SELECT 1 FROM friendships WHERE account_id = ? AND friend_id = ?",
            { text(a), text(b) })
        .next();
}

QList<FriendRecord> SqlStore::friends(const QString& id)
{
    QList<FriendRecord> result;
    // Friends come in the order they were made, with the ID breaking ties. A friend without a
    // session gets 0 as the time last seen.
    SqlConnection::Rows q = d->c.run(
        "SELECT f.friend_id, a.state,"
        " COALESCE((SELECT MAX(s.last_seen) FROM sessions s WHERE s.account_id = f.friend_id), 0)"
        " FROM friendships f JOIN accounts a ON a.id = f.friend_id"
        " WHERE f.account_id = ? ORDER BY f.since, f.friend_id",
        { text(id) });
    while (q.next()) {
        FriendRecord f;
        f.id = q.value(0).toString();
        f.state = q.value(1).toInt();
        f.lastSeen = q.value(2).toLongLong();
        result.append(f);
    }
    return result;
}

bool SqlStore::addRequest(const QString& from, const QString& to, qint64 now)
{
    // True also when the request exists already. The first one keeps its time, and so its place in
    // requestsTo().
    return bool(d->c.run("INSERT INTO friend_requests (requester, target, created)"
                         " VALUES (?, ?, ?) ON CONFLICT DO NOTHING",
        { text(from), text(to), now }));
}

bool SqlStore::removeRequest(const QString& from, const QString& to)
{
    return d->c.changes("DELETE FROM friend_requests WHERE requester = ? AND target = ?",
               { text(from), text(to) })
        > 0;
}

bool SqlStore::hasRequest(const QString& from, const QString& to)
{
    return d->c
        .run("SELECT 1 FROM friend_requests WHERE requester = ? AND target = ?",
            { text(from), text(to) })
        .next();
}

QList<QString> SqlStore::requestsTo(const QString& id)
{
    return firstColumn(d->c.run("SELECT requester FROM friend_requests WHERE target = ?"
                                " ORDER BY created, requester",
        { text(id) }));
}

bool SqlStore::addRemoval(const QString& remover, const QString& removed, qint64 now)
{
    // Repeating a removal keeps the first time, unlike addDecline(), where the newer time replaces
    // the older.
    return bool(d->c.run("INSERT INTO removals (remover, removed, created) VALUES (?, ?, ?)"
                         " ON CONFLICT DO NOTHING",
        { text(remover), text(removed), now }));
}

bool SqlStore::removeRemoval(const QString& remover, const QString& removed)
{
    return d->c.changes("DELETE FROM removals WHERE remover = ? AND removed = ?",
               { text(remover), text(removed) })
        > 0;
}

QList<QString> SqlStore::removalsShownTo(const QString& removed)
{
    return firstColumn(d->c.run("SELECT remover FROM removals WHERE removed = ?"
                                " ORDER BY created, remover",
        { text(removed) }));
}

bool SqlStore::addDecline(const QString& decliner, const QString& requester, qint64 now)
{
    // A second decline moves to the end.
    return bool(
        d->c.run("INSERT INTO declines (decliner, requester, created) VALUES (?, ?, ?)"
                 " ON CONFLICT (decliner, requester) DO UPDATE SET created = excluded.created",
            { text(decliner), text(requester), now }));
}

bool SqlStore::removeDecline(const QString& decliner, const QString& requester)
{
    return d->c.changes("DELETE FROM declines WHERE decliner = ? AND requester = ?",
               { text(decliner), text(requester) })
        > 0;
}

QList<QString> SqlStore::declinesShownTo(const QString& requester)
{
    return firstColumn(d->c.run("SELECT decliner FROM declines WHERE requester = ?"
                                " ORDER BY created, decliner",
        { text(requester) }));
}

bool SqlStore::setRemark(const QString& owner, const QString& target, const QString& remark)
{
    // An empty remark is stored as no row at all, so remarks() does not list it. Clearing a remark
    // that was not there succeeds too.
    if (remark.isEmpty())
        return bool(d->c.run(
            "DELETE FROM remarks WHERE owner = ? AND target = ?", { text(owner), text(target) }));
    return bool(d->c.run("INSERT INTO remarks (owner, target, text) VALUES (?, ?, ?)"
                         " ON CONFLICT (owner, target) DO UPDATE SET text = excluded.text",
        { text(owner), text(target), text(remark) }));
}

QHash<QString, QString> SqlStore::remarks(const QString& owner)
{
    QHash<QString, QString> result;
    SqlConnection::Rows q =
        d->c.run("SELECT target, text FROM remarks WHERE owner = ?", { text(owner) });
    while (q.next())
        result.insert(q.value(0).toString(), q.value(1).toString());
    return result;
}

// ---- record service -------------------------------------------------------------------

qint64 SqlStore::createRecordMessage(
    const QString& sender, const QString& recipient, const QByteArray& uploadHandle, qint64 now)
{
    // Opens an upload: size 0 and completed left NULL. An empty handle is bound as NULL and not
    // through bytes(), because the column is UNIQUE: NULL may occur in many rows, an empty value
    // in only one. The result is the new ID, or 0 on failure.
    SqlConnection::Rows q = d->c.run("INSERT INTO record_messages"
                                     " (sender, recipient, size, created, upload_handle,"
                                     " last_activity) VALUES (?, ?, 0, ?, ?, ?) RETURNING id",
        { text(sender), text(recipient), now,
            uploadHandle.isEmpty() ? QVariant(QVariant::ByteArray) : QVariant(uploadHandle), now });
    return q.next() ? q.value(0).toLongLong() : 0;
}

qint64 SqlStore::storeRecordMessage(
    const QString& sender, const QString& recipient, const QByteArray& data, qint64 now)
{
    // A message without data gets no part. Its row alone is the whole message, and
    // readRecordMessage() finds nothing to return for it.
    if (data.isEmpty()) {
        SqlConnection::Rows q = d->c.run("INSERT INTO record_messages"
                                         " (sender, recipient, size, created, completed,"
                                         " last_activity) VALUES (?, ?, 0, ?, ?, ?) RETURNING id",
            { text(sender), text(recipient), now, now, now });
        return q.next() ? q.value(0).toLongLong() : 0;
    }
    if (d->dialect->writesInOneStatement()) {
        // One statement, and so one round trip and atomic without a transaction of its own.
        SqlConnection::Rows q = d->c.run("WITH m AS (INSERT INTO record_messages"
                                         " (sender, recipient, size, created, completed,"
                                         " last_activity) VALUES (?, ?, ?, ?, ?, ?) RETURNING id)"
                                         " INSERT INTO record_parts (message_id, start, size, data)"
                                         " SELECT id, 0, CAST(? AS INTEGER), CAST(? AS {bytes})"
                                         " FROM m RETURNING message_id",
            { text(sender), text(recipient), qint64(data.size()), now, now, now, data.size(),
                data });
        return q.next() ? q.value(0).toLongLong() : 0;
    }
    // The message and its only part are written as two statements, so both must commit together; a
    // message without its part would claim bytes that cannot be read.
    Transaction t(this);
    qint64 id = 0;
    {
        // Scoped so that the RETURNING statement is reset before the commit. SQLite keeps a
        // statement not read to its end active, and with it the transaction.
        SqlConnection::Rows message = d->c.run("INSERT INTO record_messages"
                                               " (sender, recipient, size, created, completed,"
                                               " last_activity) VALUES (?, ?, ?, ?, ?, ?)"
                                               " RETURNING id",
            { text(sender), text(recipient), qint64(data.size()), now, now, now });
        if (!message.next())
            return 0;
        id = message.value(0).toLongLong();
    }
    if (!d->c.run("INSERT INTO record_parts (message_id, start, size, data) VALUES (?, 0, ?, ?)",
            { id, data.size(), data }))
        return 0;
    return t.commit() ? id : 0;
}

bool SqlStore::appendRecordPart(qint64 id, const QByteArray& data, qint64 now)
{
    // Only refreshes the activity time. An empty part would take the start that the next real part
    // needs, and the two would collide on the key of message and start.
    if (data.isEmpty())
        return d->c.changes(
                   "UPDATE record_messages SET last_activity = ? WHERE id = ?", { now, id })
            == 1;
    if (d->dialect->writesInOneStatement()) {
        // The update locks the row to the end of the transaction, so two appends to one
        // message (from two processes) cannot both take the same start, and the part goes
        // where the size was before the update.
        return d->c
            .run("WITH m AS (UPDATE record_messages SET size = size + ?,"
                 " last_activity = ? WHERE id = ? RETURNING id, size)"
                 " INSERT INTO record_parts (message_id, start, size, data)"
                 " SELECT id, size - CAST(? AS BIGINT), CAST(? AS INTEGER),"
                 " CAST(? AS {bytes}) FROM m RETURNING message_id",
                { qint64(data.size()), now, id, qint64(data.size()), data.size(), data })
            .next();
    }
    // The growth first: its new size tells where the part goes, and a message that is gone
    // changes nothing.
    Transaction t(this);
    qint64 start = 0;
    {
        SqlConnection::Rows grown = d->c.run("UPDATE record_messages SET size = size + ?,"
                                             " last_activity = ? WHERE id = ? RETURNING size",
            { qint64(data.size()), now, id });
        if (!grown.next())
            return false;
        // With 100 bytes stored and 50 appended, the update returns 150 and the part starts at
        // 100. Parts therefore follow each other without gaps.
        start = grown.value(0).toLongLong() - data.size();
    }
    return d->c.run("INSERT INTO record_parts (message_id, start, size, data)"
                    " VALUES (?, ?, ?, ?)",
               { id, start, data.size(), data })
        && t.commit();
}

bool SqlStore::completeRecordMessage(qint64 id, qint64 now)
{
    // Works once: the test for NULL makes a repeated call return false. Clearing the handle means
    // recordUpload() no longer finds the message.
    return d->c.changes("UPDATE record_messages SET completed = ?, upload_handle = NULL,"
                        " last_activity = ? WHERE id = ? AND completed IS NULL",
               { now, now, id })
        == 1;
}

std::optional<RecordMessage> SqlStore::recordMessage(qint64 id)
{
    SqlConnection::Rows q = d->c.run("SELECT id, sender, recipient, size, created, completed"
                                     " FROM record_messages WHERE id = ?",
        { id });
    if (!q.next())
        return std::nullopt;
    return recordFrom(q);
}

std::optional<RecordMessage> SqlStore::recordUpload(const QByteArray& uploadHandle)
{
    // The row stays locked to the end of the caller's transaction where the database locks
    // rows: a chunk of the same upload on another process waits until this one is applied,
    // then sees its size (or that the upload is complete). A file of one process needs none.
    SqlConnection::Rows q = d->c.run("SELECT id, sender, recipient, size, created, completed"
                                     " FROM record_messages"
                                     " WHERE upload_handle = ? AND completed IS NULL{forUpdate}",
        { bytes(uploadHandle) });
    if (!q.next())
        return std::nullopt;
    return recordFrom(q);
}

QList<RecordMessage> SqlStore::waitingRecordMessages(
    const QString& recipient, const QString& sender, int limit)
{
    QList<RecordMessage> result;
    // Oldest completed first, with the ID breaking ties. Messages that carry a delivery mark are
    // out with another reply and are left out until the mark is removed.
    SqlConnection::Rows q =
        d->c.run("SELECT id, sender, recipient, size, created, completed, handed_out"
                 " FROM record_messages"
                 " WHERE recipient = ? AND sender = ? AND completed IS NOT NULL"
                 " AND delivery_token IS NULL"
                 " ORDER BY completed, id LIMIT ?",
            { text(recipient), text(sender), limit });
    while (q.next()) {
        result.append(recordFrom(q));
        // Column 6 follows the six that recordFrom() reads. It stays set after a mark is taken
        // back, so a second hand-out can be recognized.
        result.last().handedOutBefore = q.value(6).toLongLong() != 0;
    }
    return result;
}

QList<QString> SqlStore::recordSenders(const QString& recipient, int limit)
{
    // Each sender that ever queued for the recipient (a row of the counters), with its first
    // listable message from the index: the cost follows the senders, not the messages.
    return firstColumn(
        d->c.run("SELECT sender FROM (SELECT s.sender, (SELECT MIN(m.completed)"
                 " FROM record_messages m WHERE m.recipient = s.recipient"
                 " AND m.sender = s.sender AND m.completed IS NOT NULL"
                 " AND (m.delivery_token IS NULL OR m.delivery_receipt <> 0)) AS first"
                 " FROM record_queue_shares s WHERE s.recipient = ?) AS senders"
                 " WHERE first IS NOT NULL ORDER BY first, sender LIMIT ?",
            { text(recipient), limit }));
}

// Collects a byte range across parts and may return less than asked for. Take parts of 100 bytes
// at 0, 100 and 200, with offset 150 and length 100: the query yields the parts at 100 and 200,
// the first gives its last 50 bytes and the second its first 50.
QByteArray SqlStore::readRecordMessage(qint64 id, qint64 offset, qint64 length)
{
    QByteArray out;
    if (offset < 0 || length <= 0)
        return out;
    // The part that holds the first byte (the last to start at or before it), and those after
    // it up to the end of the range, in one statement that both ends of the key bound.
    SqlConnection::Rows parts =
        d->c.run("SELECT start, data FROM record_parts WHERE message_id = ? AND start < ?"
                 " AND start >= (SELECT start FROM record_parts WHERE message_id = ?"
                 " AND start <= ? ORDER BY start DESC LIMIT 1)"
                 " ORDER BY start",
            { id, offset + length, id, offset });
    if (!parts)
        return out;
    out.reserve(int(length));
    qint64 position = offset;
    while (parts.next() && out.size() < length) {
        const qint64 start = parts.value(0).toLongLong();
        const QByteArray data = parts.value(1).toByteArray();
        if (start > position)
            break; // a gap: never hand out bytes from the wrong place
        // Greater than zero only for the first part, when the range begins inside it; after that,
        // position equals the start of the next part.
        const qint64 skip = position - start;
        const qint64 take = qMin<qint64>(data.size() - skip, length - out.size());
        // The part ends before the wanted position, as when offset lies at or beyond the end of
        // the message; the result is then empty.
        if (take <= 0)
            continue;
        out.append(data.constData() + skip, int(take));
        position += take;
    }
    return out;
}

bool SqlStore::deleteRecordMessage(qint64 id)
{
    // Removes the row alone, and a trigger takes its size off the queue counters. The parts stay
    // behind for purgeRecordParts().
    return d->c.changes("DELETE FROM record_messages WHERE id = ?", { id }) == 1;
}

int SqlStore::purgeRecordParts()
{
    // Returns the number of parts removed, not of messages. Parts whose message still has a row
    // are kept, whether it is complete or not.
    return qMax(0,
        d->c.changes("DELETE FROM record_parts WHERE NOT EXISTS (SELECT 1 FROM record_messages m"
                     " WHERE m.id = record_parts.message_id)",
            {}));
}

int SqlStore::deleteRecordUploads(const QString& sender, const QString& recipient)
{
    return qMax(0,
        d->c.changes("DELETE FROM record_messages WHERE sender = ? AND recipient = ?"
                     " AND completed IS NULL",
            { text(sender), text(recipient) }));
}

int SqlStore::deleteRecordUploadsIdleSince(qint64 before)
{
    // Measured from last_activity, which each append renews, so a slow upload that still makes
    // progress is not dropped.
    return qMax(0,
        d->c.changes("DELETE FROM record_messages WHERE completed IS NULL AND last_activity < ?",
            { before }));
}

int SqlStore::recordUploadCount(const QString& sender)
{
    SqlConnection::Rows q =
        d->c.run("SELECT COUNT(*) FROM record_messages WHERE sender = ? AND completed IS NULL",
            { text(sender) });
    return q.next() ? q.value(0).toInt() : 0;
}

std::optional<RecordQueue> SqlStore::recordQueue(const QString& sender, const QString& recipient)
{
    // Friendship and both byte counts in one round trip. Without a FROM the SELECT yields one row
    // even for an unknown recipient, with 0 for missing counters, so an empty result means the
    // statement failed.
    SqlConnection::Rows q = d->c.run(
        "SELECT EXISTS (SELECT 1 FROM friendships WHERE account_id = ? AND friend_id = ?),"
        " COALESCE((SELECT bytes FROM record_queue_totals WHERE recipient = ?), 0),"
        " COALESCE((SELECT bytes FROM record_queue_shares WHERE recipient = ? AND sender = ?), 0)",
        { text(sender), text(recipient), text(recipient), text(recipient), text(sender) });
    if (!q.next())
        return std::nullopt;
    RecordQueue queue;
    queue.friends = q.value(0).toBool();
    queue.recipientBytes = q.value(1).toLongLong();
    queue.senderBytes = q.value(2).toLongLong();
    return queue;
}

qint64 SqlStore::recordBytesFor(const QString& recipient)
{
    // Sums the messages themselves instead of reading the counters that recordQueue() uses. Open
    // uploads and marked messages count as well.
    SqlConnection::Rows q =
        d->c.run("SELECT CAST(COALESCE(SUM(size), 0) AS BIGINT) FROM record_messages"
                 " WHERE recipient = ?",
            { text(recipient) });
    return q.next() ? q.value(0).toLongLong() : 0;
}

qint64 SqlStore::recordBytesFromTo(const QString& sender, const QString& recipient)
{
    SqlConnection::Rows q =
        d->c.run("SELECT CAST(COALESCE(SUM(size), 0) AS BIGINT) FROM record_messages"
                 " WHERE recipient = ? AND sender = ?",
            { text(recipient), text(sender) });
    return q.next() ? q.value(0).toLongLong() : 0;
}

// ---- delivery marks -------------------------------------------------------------------

bool SqlStore::markRecordMessage(qint64 id, const QByteArray& token, qint64 now, RecordMark kind)
{
    // Marks a complete message that no other reply holds. The test and the change are one
    // statement, so two fetches cannot both win; the loser changes no row and gets false.
    return d->c.changes("UPDATE record_messages SET delivery_token = ?, delivery_marked = ?,"
                        " delivery_receipt = ?, handed_out = 1"
                        " WHERE id = ? AND completed IS NOT NULL AND delivery_token IS NULL",
               { bytes(token), now, kind == RecordMark::UntilReceipt ? 1 : 0, id })
        == 1;
}

// Marks all of the messages or none. An ID listed twice makes the call fail on both paths: one by
// one, the second mark finds the first; in one statement, one row comes back for two IDs.
bool SqlStore::markRecordMessages(
    const QList<qint64>& ids, const QByteArray& token, qint64 now, RecordMark kind)
{
    if (ids.isEmpty())
        return true;
    if (!d->dialect->writesInOneStatement()) {
        // In-process: one statement per message costs less than building one for all, and a
        // rollback takes back a partial set.
        Transaction t(this);
        for (const qint64 id : ids) {
            if (!markRecordMessage(id, token, now, kind))
                return false;
        }
        return t.commit();
    }
    // One round trip for all, without a transaction: the IDs go as one array literal, and
    // each marked row comes back with whether it was handed out before.
    QList<qint64> marked, fresh;
    {
        // The statement reads handed_out through old, before the update sets it to 1. That earlier
        // value is needed below to undo the marks exactly.
        SqlConnection::Rows q =
            d->c.run("WITH old AS (SELECT id, handed_out FROM record_messages"
                     " WHERE id = ANY(CAST(? AS BIGINT[])))"
                     " UPDATE record_messages m SET delivery_token = ?, delivery_marked = ?,"
                     " delivery_receipt = ?, handed_out = 1 FROM old"
                     " WHERE m.id = old.id AND m.completed IS NOT NULL"
                     " AND m.delivery_token IS NULL RETURNING m.id, old.handed_out",
                { idArray(ids), bytes(token), now, kind == RecordMark::UntilReceipt ? 1 : 0 });
        if (!q)
            return false;
        while (q.next()) {
            marked.append(q.value(0).toLongLong());
            // These were handed out for the first time by this very call, so giving them back must
            // reset handed_out to 0; the others keep their 1.
            if (q.value(1).toLongLong() == 0)
                fresh.append(marked.last());
        }
    }
    // If 3 IDs were asked for and 2 rows came back, one was taken, unfinished or gone, and the 2
    // are released below. Comparing the token there keeps the undo away from marks set by others.
    if (marked.size() == ids.size())
        return true;
    // Another fetch took one of them first: the others are given back as they were.
    if (!marked.isEmpty())
        d->c.run("UPDATE record_messages SET delivery_token = NULL, delivery_marked = NULL,"
                 " handed_out = CASE WHEN id = ANY(CAST(? AS BIGINT[])) THEN 0"
                 " ELSE handed_out END"
                 " WHERE id = ANY(CAST(? AS BIGINT[])) AND delivery_token = ?",
            { idArray(fresh), idArray(marked), bytes(token) });
    return false;
}

bool SqlStore::touchRecordMarks(const QByteArray& token, qint64 now)
{
    // Renews the time of the marks, so that unmarkRecordMessagesSince() leaves them alone while
    // the reply is still under way. A token without messages is no error.
    return d->c.changes("UPDATE record_messages SET delivery_marked = ? WHERE delivery_token = ?",
               { now, bytes(token) })
        >= 0;
}

// Deletes what the recipient confirms. The recipient is part of the condition, so a receipt cannot
// remove messages of others, and a message that was not handed out cannot be confirmed. Testing
// handed_out as well lets a late receipt count after its mark was taken back.
int SqlStore::deleteReceivedRecordMessages(const QString& recipient, const QList<qint64>& ids)
{
    if (ids.isEmpty())
        return 0;
    if (d->dialect->writesInOneStatement()) {
        // One round trip for the whole receipt: the IDs go as one array literal.
        return qMax(0,
            d->c.changes("DELETE FROM record_messages WHERE id = ANY(CAST(? AS BIGINT[]))"
                         " AND recipient = ? AND completed IS NOT NULL"
                         " AND (delivery_token IS NOT NULL OR handed_out <> 0)",
                { idArray(ids), text(recipient) }));
    }
    // One statement per ID in one transaction: run in-process, cheaper than building a
    // statement of a thousand parameters.
    Transaction t(this);
    int deleted = 0;
    for (const qint64 id : ids) {
        const int gone = d->c.changes("DELETE FROM record_messages WHERE id = ? AND recipient = ?"
                                      " AND completed IS NOT NULL"
                                      " AND (delivery_token IS NOT NULL OR handed_out <> 0)",
            { id, text(recipient) });
        // An ID that is unknown or already deleted gives 0 and the loop goes on; only a failed
        // statement ends it, and the result is then 0.
        if (gone < 0)
            return 0;
        deleted += gone;
    }
    return t.commit() ? deleted : 0;
}

int SqlStore::unmarkRecordMessagesAwaitingReceipt(const QString& recipient, const QString& sender)
{
    // An empty sender means all senders to this recipient. Either way only marks that wait for a
    // receipt are released, and handed_out keeps its value, so the next fetch knows these messages
    // went out before.
    if (sender.isEmpty())
        return qMax(0,
            d->c.changes("UPDATE record_messages SET delivery_token = NULL,"
                         " delivery_marked = NULL WHERE recipient = ?"
                         " AND delivery_token IS NOT NULL AND delivery_receipt <> 0",
                { text(recipient) }));
    return qMax(0,
        d->c.changes("UPDATE record_messages SET delivery_token = NULL, delivery_marked = NULL"
                     " WHERE recipient = ? AND sender = ? AND delivery_token IS NOT NULL"
                     " AND delivery_receipt <> 0",
            { text(recipient), text(sender) }));
}

int SqlStore::deleteMarkedRecordMessages(const QByteArray& token)
{
    // The reply with this token has arrived, so its messages go. unmarkRecordMessages() is the
    // opposite outcome: the same messages become waiting again.
    return qMax(
        0, d->c.changes("DELETE FROM record_messages WHERE delivery_token = ?", { bytes(token) }));
}

int SqlStore::unmarkRecordMessages(const QByteArray& token)
{
    return qMax(0,
        d->c.changes("UPDATE record_messages SET delivery_token = NULL, delivery_marked = NULL"
                     " WHERE delivery_token = ?",
            { bytes(token) }));
}

int SqlStore::unmarkRecordMessagesSince(qint64 before)
{
    // Releases marks last set or touched before the given time, not after it. A mark made exactly
    // at that time stays.
    return qMax(0,
        d->c.changes("UPDATE record_messages SET delivery_token = NULL, delivery_marked = NULL"
                     " WHERE delivery_token IS NOT NULL AND delivery_marked < ?",
            { before }));
}

bool SqlStore::registerMarkOwner(const QByteArray& processToken)
{
    return d->dialect->registerMarkOwner(processToken);
}

int SqlStore::unmarkRecordMessagesOfGoneOwners()
{
    // With SQLite this does nothing and returns 0, since a file belongs to one process; a dialect
    // shared by several processes overrides it.
    return d->dialect->unmarkRecordMessagesOfGoneOwners();
}
