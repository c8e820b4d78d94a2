#pragma once

// What SqlStore and its dialects share. Not for the handlers: they see Store only.

#include <QByteArray>
#include <QList>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>

class QSqlError;
class SqlDialect;

// One step of the schema: the version it makes and its statements, in the dialect's DDL.
// Append new steps at the end of a dialect's list; never edit a step that has shipped, and
// give both dialects the same version numbers.
struct SchemaStep {
    int version;
    QList<const char*> statements;
};

// The database connection of a store: prepared statements, transaction nesting, and how a
// failed statement counts.
class SqlConnection {
public:
    // The result of a statement that ran. Resets the statement when it goes: SQLite keeps a
    // statement that was not read to its end active, and with it its transaction, and the
    // statements are kept prepared for the next call.
    class Rows {
    public:
        Rows() = default;
        explicit Rows(QSqlQuery* query)
            : m_query(query)
        {
        }
        Rows(Rows&& other) noexcept
            : m_query(std::exchange(other.m_query, nullptr))
        {
        }
        Rows(const Rows&) = delete;
        Rows& operator=(const Rows&) = delete;
        Rows& operator=(Rows&&) = delete;
        ~Rows()
        {
            if (m_query)
                m_query->finish();
        }

        explicit operator bool() const { return m_query != nullptr; }
        bool next() { return m_query && m_query->next(); }
        QVariant value(int column) const { return m_query->value(column); }
        int affected() const { return m_query ? m_query->numRowsAffected() : -1; }

    private:
        QSqlQuery* m_query = nullptr;
    };

    QSqlDatabase db;
    QString connectionName;
    QString error;
    SqlDialect* dialect = nullptr;
    std::function<void()> faultSink; // Store::noteStorageFault(); empty for a helper connection
    int version = 0;
    int depth = 0; // nesting of begin()
    bool failed = false; // a nested level rolled back
    bool durable = false; // a level asked for commitDurable(): the outermost commit syncs
    bool opened = false; // between a successful open and close
    bool quiet = false; // while connecting again: one line for the loss, not one per try

    // A new connection of the driver under a name of its own; false when the driver is missing.
    bool addDatabase(const QString& driver);
    // Closes the connection and forgets its prepared statements.
    void removeDatabase();

    void noteFault()
    {
        if (faultSink)
            faultSink();
    }
    // The storage failed (a connection that cannot be made, a file that cannot be synced).
    void fail(const QString& message);
    // A failed statement. False when the data refused it (a constraint): an answer, not a
    // failure of the storage. At the outermost level a failure of the storage may be the
    // connection gone: the dialect then opens it again.
    bool report(const QSqlError& e);
    // A statement of text, not kept (pragmas, session settings, DDL).
    bool execSql(const QString& sql);

    // Runs the statement (prepared once per connection) with the values; nothing on failure.
    // sql is a string literal: its address names the prepared statement.
    Rows run(const char* sql, const QVariantList& values);
    // Rows changed, -1 on failure.
    int changes(const char* sql, const QVariantList& values) { return run(sql, values).affected(); }

private:
    QSqlQuery* statement(const char* sql, QSqlError* failure);

    std::unordered_map<const char*, std::unique_ptr<QSqlQuery>> m_statements;
};

// What one database does differently from another: its DDL, a few words of its SQL, how it
// tells the data's refusals from its own failures, durability, and what several processes
// on one database need (a sign of life, notifications, a connection opened again).
class SqlDialect {
public:
    enum class Failure {
        Storage, // the disk, the connection, the server: counts as a storage fault
        Data, // a constraint or a value refused: the caller's answer
        FollowOn, // a transaction refusing statements after a failure already reported
    };

    virtual ~SqlDialect();

    SqlConnection* connection = nullptr;

    // Data-modifying WITH clauses and arrays of IDs: a message with its part, a chunk, a
    // reply's delivery marks and a receipt are one statement each. Without them they are
    // several statements in one transaction, which costs little in-process.
    virtual bool writesInOneStatement() const = 0;

    // The statement text for the database: replaces {bytes} (the binary type), {greatest}
    // (the larger of two values) and {forUpdate} (a row lock to the end of the transaction).
    QString statementText(const char* sql) const;
    virtual Failure classify(const QSqlError& e) const = 0;

    virtual const QList<SchemaStep>& schemaSteps() const = 0;
    // Around the steps: locks, the schema's container, the version's home.
    virtual bool beginMigration() { return true; }
    // The version the database has; -1 on failure.
    virtual int storedVersion() = 0;
    virtual bool applyStep(const SchemaStep& step) = 0;
    virtual bool endMigration(bool ok) { return ok; }

    // Whether statements can run now (a lost connection may be opened again first).
    virtual bool ready() { return true; }
    virtual bool isLost() const { return false; }
    // After a failure of the storage outside a transaction: whether the connection is gone.
    virtual bool connectionGone(const QString& reason)
    {
        Q_UNUSED(reason);
        return false;
    }
    virtual void close() { }

    // Around the commit of an acknowledged change.
    virtual bool beforeDurableCommit() { return true; }
    virtual bool afterDurableCommit() { return true; }
    virtual bool syncCommitted() = 0;
    virtual void idle() { }

    virtual bool registerMarkOwner(const QByteArray& processToken) = 0;
    virtual int unmarkRecordMessagesOfGoneOwners() { return 0; }
    virtual void publishChange(const QByteArray& change) { Q_UNUSED(change); }
    virtual void setChangeListener(std::function<void(const QByteArray&)> listener)
    {
        Q_UNUSED(listener);
    }

protected:
    virtual QLatin1String bytesType() const = 0;
    virtual QLatin1String greatestFunction() const = 0;
    virtual QLatin1String rowLock() const = 0;
};
