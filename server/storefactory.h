#pragma once

#include "server/store.h"

#include <memory>

// Opens the store a --db argument names: a postgresql:// URL (see PgLocation) for the shared
// backend, anything else is the path of an SQLite file. Nothing on failure, with the reason.
std::unique_ptr<Store> openStore(const QString& location, QString* error);

// The location as it may be shown or logged: without a password.
QString storeDisplayName(const QString& location);
