#pragma once

#include "server/sqlstore.h"

#include <QStringList>

// Where a PostgreSQL database is, read from a URL:
//   postgresql://user@host:port/dbname
//   postgresql:///dbname?host=/run/postgresql          (a Unix socket folder)
//   ...?schema=name&sslmode=require&connect_timeout=5
// The password comes from PGPASSWORD or ~/.pgpass (libpq reads both): a URL on the command
// line is visible to every user of the machine. "schema" puts the tables in a schema of
// their own (created when missing), so several servers or tests can share one database.
struct PgLocation {
    QString host; // name, address or socket folder; empty: libpq's default
    int port = -1;
    QString user;
    QString password;
    QString database;
    QString schema; // empty: "public"
    QStringList options; // further libpq settings, "key=value"

    static bool isPostgresUrl(const QString& text);
    // False with a reason on anything it does not understand.
    static bool parse(const QString& url, PgLocation* location, QString* error);
    // The URL again, without the password.
    QString displayName() const;
};

// The shared backend: a PostgreSQL database through QtSql's QPSQL driver, for several server
// processes on one or more machines. The schema carries the same version numbers as the
// embedded one and is migrated forward on open (one process at a time, under an advisory
// lock); message parts are bytea. A lost connection is opened again by itself (at once, then
// with pauses growing to 2 s), with its session settings, its prepared statements and the
// process's advisory lock; meanwhile every statement fails at once and counts as a storage
// fault.
class PgStore : public SqlStore {
public:
    PgStore();

    bool open(const QString& url);
    bool open(const PgLocation& location);

    // Drops the schema named in the URL with everything in it (tests make one each).
    static bool dropSchema(const QString& url, QString* error);
};
