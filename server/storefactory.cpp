/*
 * Chooses the backend from the location's form; callers get an opened store or null.
 */
#include "server/storefactory.h"

#include "server/pgstore.h"
#include "server/sqlitestore.h"

// On failure error is written unconditionally, so it must not be null.
std::unique_ptr<Store> openStore(const QString& location, QString* error)
{
    if (PgLocation::isPostgresUrl(location)) {
        auto store = std::make_unique<PgStore>();
        if (!store->open(location)) {
            *error = store->lastError();
            return nullptr;
        }
        return store;
    }
    auto store = std::make_unique<SqliteStore>();
    if (!store->open(location)) {
        *error = store->lastError();
        return nullptr;
    }
    return store;
}

QString storeDisplayName(const QString& location)
{
    // A URL that fails to parse may still hold a password, so a fixed text replaces it.
    PgLocation parsed;
    if (PgLocation::isPostgresUrl(location))
        return PgLocation::parse(location, &parsed, nullptr) ? parsed.displayName()
                                                             : QStringLiteral("postgresql://...");
    return location;
}
