#pragma once

// The database the server tests run on. By default SQLite; when PARLOX_TEST_DB names a
// PostgreSQL database (postgresql://...), every store lives in a schema of its own in it, so
// tests never see each other's data. Header only: the support library does not link the
// server, the tests that include this do.

#include "server/pgstore.h"
#include "server/sqlitestore.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QString>

#include <memory>

namespace TestStore {

// The PostgreSQL database of this run, or empty for SQLite.
inline QString postgresUrl()
{
    const QByteArray url = qgetenv("PARLOX_TEST_DB");
    return PgLocation::isPostgresUrl(QString::fromLocal8Bit(url)) ? QString::fromLocal8Bit(url)
                                                                  : QString();
}

inline bool usesPostgres()
{
    return !postgresUrl().isEmpty();
}

// A PostgreSQL location for an SQLite path: the same path (a reopened store) gives the same
// schema, ":memory:" or an empty path a new one each time.
inline QString postgresLocationFor(const QString& sqlitePath)
{
    QString schema;
    if (sqlitePath.isEmpty() || sqlitePath == QLatin1String(":memory:")) {
        schema = QStringLiteral("t_%1_%2")
                     .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'))
                     .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    } else {
        schema = QStringLiteral("t_")
            + QString::fromLatin1(
                QCryptographicHash::hash(sqlitePath.toUtf8(), QCryptographicHash::Sha1)
                    .toHex()
                    .left(24));
    }
    const QString url = postgresUrl();
    return url + (url.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?'))
        + QStringLiteral("schema=") + schema;
}

// What --db or openStore() should get for a test database that SQLite would keep at path.
inline QString location(const QString& sqlitePath)
{
    return usesPostgres() ? postgresLocationFor(sqlitePath) : sqlitePath;
}

// An open store of the run's backend; nothing (with a warning) when it cannot be opened.
inline std::unique_ptr<Store> open(const QString& sqlitePath)
{
    if (usesPostgres()) {
        auto store = std::make_unique<PgStore>();
        if (!store->open(postgresLocationFor(sqlitePath))) {
            qWarning("cannot open the test database: %s", qPrintable(store->lastError()));
            return nullptr;
        }
        return store;
    }
    auto store = std::make_unique<SqliteStore>();
    if (!store->open(sqlitePath)) {
        qWarning("cannot open the test database: %s", qPrintable(store->lastError()));
        return nullptr;
    }
    return store;
}

} // namespace TestStore
