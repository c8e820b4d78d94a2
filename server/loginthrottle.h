#pragma once

#include "server/servercontext.h"

#include <QHash>
#include <QString>

// Slows password guessing per account ID (known or not, so a lock-out tells nothing about
// whether the ID exists). The first few failures in a row are free; after that each failure
// locks the ID for a window that doubles up to a ceiling. A successful log-in clears the
// count. While locked, every attempt fails as a wrong password would.
class LoginThrottle {
public:
    struct Settings {
        int freeFailures = 5;
        qint64 firstLockMs = 30 * 1000;
        qint64 maxLockMs = 15 * 60 * 1000;
        qint64 forgetAfterMs = 24 * 3600 * 1000; // a count this old starts over
        int capacity = 100000; // IDs tracked at once
    };

    explicit LoginThrottle(Clock clock);
    LoginThrottle(Clock clock, const Settings& settings);

    bool isLocked(const QString& id) const;
    qint64 lockedUntil(const QString& id) const; // 0 when not locked
    void recordFailure(const QString& id);
    void recordSuccess(const QString& id);
    int trackedCount() const { return m_entries.size(); }

private:
    struct Entry {
        int failures = 0;
        qint64 lastFailure = 0;
        qint64 lockedUntil = 0;
    };
    void prune(qint64 now);

    Clock m_clock;
    Settings m_settings;
    QHash<QString, Entry> m_entries;
};
