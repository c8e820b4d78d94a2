#pragma once

#include "server/servercontext.h"
#include "server/store.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

// Sessions of every service in front of the store: a cache of the active ones with their
// recently used IVs (to refuse replayed requests), last-seen tracking for presence, expiry
// of idle sessions, and a bound on the sessions of one account.
//
// Several processes may serve one database. What this class holds in memory is a cache of
// the store or safe to lose: a cached session is checked against the store again after
// `revalidateMs` (a session ended by another process stops working there within that
// time); the IVs of requests that change something are recorded in the store for the
// session's life, only those of requests that just read live in the per-process window.
class SessionManager {
public:
    struct Settings {
        qint64 idleLifetimeMs = qint64(30) * 24 * 3600 * 1000;
        qint64 presenceTimeoutMs = 90 * 1000;
        // last_seen reaches the store at most this often per session (presence needs far
        // less precision than a write per request would give).
        qint64 persistIntervalMs = 15 * 1000;
        int replayWindow = 512; // IVs remembered per session in memory
        int cacheCapacity = 4096; // sessions held in memory
        // Sessions per account and service; a new log-in ends the least recently used.
        int maxSessionsPerAccount = 16;
        // A cached session is read from the store again after this long.
        qint64 revalidateMs = 5 * 1000;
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

    // The live session, or nothing when unknown or expired, or when the store could not be
    // asked (then *storageFailed is set: the session is not known to be gone).
    std::optional<SessionRecord> find(
        const QString& service, const QByteArray& id, bool* storageFailed = nullptr);

    // Records the IV of an accepted request; false when the session has seen it before, or
    // when the store could not record it (then *storageFailed is set).
    // Durable: recorded in the store for the session's life (a request that changes
    // something); otherwise in this process's window of the latest IVs only.
    bool acceptIv(const SessionRecord& session, const QByteArray& iv, bool durable = false,
        bool* storageFailed = nullptr);

    // The session was used now: it counts as polling for presence.
    void touch(const SessionRecord& session);

    // Told when an account its friends saw as away (no activity within the presence
    // timeout, here or in the store) becomes present: its log-in, or its first request after
    // a pause. Its activity is in the store by then, for the other processes to see.
    void setArrivalListener(std::function<void(const QString& accountId)> listener)
    {
        m_onArrival = std::move(listener);
    }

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
        qint64 validated = 0; // last read from the store
        QSet<QByteArray> ivs;
        QList<QByteArray> ivOrder; // oldest first
    };
    using Key = QPair<QString, QByteArray>;

    Entry* cached(const QString& service, const QByteArray& id);
    Entry& insert(const SessionRecord& record);
    void evictIfFull();
    void trim(const QString& service, const QString& accountId);
    void persist(Entry& entry);
    // Whether the account counts as away at `now` (before its activity of now is noted).
    bool wasAway(const QString& accountId, qint64 now);

    Store* m_store;
    Clock m_clock;
    Settings m_settings;
    QHash<Key, Entry> m_cache;
    QHash<QString, qint64> m_activity; // account -> latest use seen by this process
    std::function<void(const QString&)> m_onArrival;
};
