#pragma once

#include "server/servercontext.h"
#include "server/store.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>

#include <optional>

// Sessions of every service in front of the store: a cache of the active ones with their
// recently used IVs (to refuse replayed requests), last-seen tracking for presence, and
// expiry of idle sessions.
class SessionManager {
public:
    struct Settings {
        qint64 idleLifetimeMs = qint64(30) * 24 * 3600 * 1000;
        qint64 presenceTimeoutMs = 90 * 1000;
        // last_seen reaches the store at most this often per session (presence needs far
        // less precision than a write per request would give).
        qint64 persistIntervalMs = 15 * 1000;
        int replayWindow = 512; // IVs remembered per session
        int cacheCapacity = 4096; // sessions held in memory
    };

    SessionManager(Store* store, Clock clock, const Settings& settings);
    SessionManager(Store* store, Clock clock);
    ~SessionManager();
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    // A new session with a fresh random ID and key, or with the given ones (the record
    // service's log-in keeps the account session's ID). Empty on a store failure or an ID
    // that is taken.
    std::optional<SessionRecord> create(const QString& service, const QString& accountId,
        const QByteArray& id = QByteArray(), const QByteArray& key = QByteArray());

    // The live session, or nothing when unknown or expired.
    std::optional<SessionRecord> find(const QString& service, const QByteArray& id);

    // Records the IV of an accepted request; false when the session has seen it before.
    bool acceptIv(const SessionRecord& session, const QByteArray& iv);

    // The session was used now: it counts as polling for presence.
    void touch(const SessionRecord& session);

    bool remove(const QString& service, const QByteArray& id);
    // Ends every session of the account that does not share keepId (after a password change).
    int removeOthers(const QString& accountId, const QByteArray& keepId);

    // Latest activity of any session of the account, from memory and store.
    qint64 lastActivity(const QString& accountId, qint64 storedLastSeen = -1);
    bool isPresent(const QString& accountId, qint64 storedLastSeen = -1);

    // Drops sessions idle for longer than their lifetime; returns how many.
    int purgeExpired();
    // Writes pending last-seen times to the store.
    void flush();

private:
    struct Entry {
        SessionRecord record;
        qint64 persistedLastSeen = 0;
        qint64 lastUse = 0;
        QSet<QByteArray> ivs;
        QList<QByteArray> ivOrder; // oldest first
    };
    using Key = QPair<QString, QByteArray>;

    Entry* cached(const QString& service, const QByteArray& id);
    Entry& insert(const SessionRecord& record);
    void evictIfFull();
    void persist(Entry& entry);

    Store* m_store;
    Clock m_clock;
    Settings m_settings;
    QHash<Key, Entry> m_cache;
    QHash<QString, qint64> m_activity; // account -> latest use seen by this process
};
