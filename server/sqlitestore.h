#pragma once

#include "server/sqlstore.h"

// The embedded backend: one SQLite file through QtSql, in WAL mode with foreign keys on.
// The file is created owner-only (0600) before SQLite opens it, and its schema is
// versioned with PRAGMA user_version and migrated forward on open.
class SqliteStore : public SqlStore {
public:
    SqliteStore();

    // path may be ":memory:" for a private in-memory database.
    bool open(const QString& path);
};
