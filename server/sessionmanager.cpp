/*
 * Answers session look-ups from memory and turns to the store when an entry is absent or due for a
 * check. A session is written to the store before it is cached; find yields the record that
 * acceptIv and touch work with, and both cache it again if it has been evicted meanwhile.
 * Last-seen times gather in memory and reach the store later through persist. A second map keeps
 * the latest activity per account, which decides presence and when the arrival listener runs.
 * Nothing here takes a lock, so calls on one object must not overlap.
 */
#include "server/sessionmanager.h"

#include "crypto/encryptor.h"
#include "server/serverlog.h"

#include <algorithm>

SessionManager::SessionManager(Store* store, Clock clock, const Settings& settings)
    : m_store(store)
    , m_clock(std::move(clock))
    , m_settings(settings)
{
}

SessionManager::SessionManager(Store* store, Clock clock)
    : SessionManager(store, std::move(clock), Settings())
{
}

SessionManager::~SessionManager()
{
    // Writes the last-seen times that touch has held back, so the store must outlive this object.
    flush();
}

std::optional<SessionRecord> SessionManager::create(
    const QString& service, const QString& accountId, const QByteArray& id, const QByteArray& key)
{
    SessionRecord record;
    record.service = service;
    record.accountId = accountId;
    record.key = key.isEmpty() ? Encryptor::randomBytes(16) : key;
    record.created = record.lastSeen = m_clock();
    // Asked before m_activity is updated below: with this log-in already noted, wasAway would find
    // the account active and no arrival would be reported.
    const bool arriving = m_onArrival && wasAway(accountId, record.lastSeen);
    // A fresh random ID collides with an existing one with negligible probability; retry a
    // few times anyway rather than fail a log-in.
    for (int attempt = 0; attempt < (id.isEmpty() ? 4 : 1); ++attempt) {
        record.id = id.isEmpty() ? Encryptor::randomBytes(16) : id;
        if (record.id.size() != 16 || record.key.size() != 16)
            return std::nullopt;
        if (m_store->createSession(record)) {
            Entry& entry = insert(record);
            entry.persistedLastSeen = record.lastSeen;
            m_activity.insert(accountId, record.lastSeen);
            // May erase cache entries, so the entry reference must not be used from here on.
            trim(service, accountId);
            if (arriving)
                m_onArrival(accountId);
            return record;
        }
    }
    return std::nullopt;
}

// The store picks the sessions to end and the cache follows, otherwise find would go on serving
// them from memory until revalidateMs has passed. A limit of 0 or less counts as 1.
void SessionManager::trim(const QString& service, const QString& accountId)
{
    // Log-ins without end (a script, a stolen password) must not pile up sessions: the
    // least recently used give way.
    const QList<QByteArray> gone =
        m_store->trimSessions(service, accountId, qMax(1, m_settings.maxSessionsPerAccount));
    for (const QByteArray& id : gone)
        m_cache.remove(Key(service, id));
    if (!gone.isEmpty())
        ServerLog::info(QStringLiteral("ended %1 least recently used %2 session(s) of account %3")
                            .arg(gone.size())
                            .arg(service, ServerLog::accountPrefix(accountId)));
}

// The pointer leads into m_cache and holds only until the next insertion or removal there.
SessionManager::Entry* SessionManager::cached(const QString& service, const QByteArray& id)
{
    auto it = m_cache.find(Key(service, id));
    return it == m_cache.end() ? nullptr : &it.value();
}

SessionManager::Entry& SessionManager::insert(const SessionRecord& record)
{
    // Has to precede the insertion: a new entry, its lastUse still 0, would be the first to be
    // evicted.
    evictIfFull();
    Entry& entry = m_cache[Key(record.service, record.id)];
    entry.record = record;
    entry.persistedLastSeen = record.lastSeen;
    entry.lastUse = entry.validated = m_clock();
    return entry;
}

void SessionManager::evictIfFull()
{
    if (m_cache.size() < m_settings.cacheCapacity)
        return;
    // Drop the least recently used eighth in one pass, so the scan is rare.
    QList<QPair<qint64, Key>> byUse;
    byUse.reserve(m_cache.size());
    for (auto it = m_cache.cbegin(); it != m_cache.cend(); ++it)
        byUse.append({ it.value().lastUse, it.key() });
    std::sort(
        byUse.begin(), byUse.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // At a capacity of 4096 this drops 512 entries and leaves 3584, so 512 insertions fit before
    // the next scan. A capacity below 8 would give 0, hence the minimum of 1.
    const int drop = qMax(1, m_settings.cacheCapacity / 8);
    for (int i = 0; i < drop && i < byUse.size(); ++i) {
        auto it = m_cache.find(byUse.at(i).second);
        persist(it.value());
        m_cache.erase(it);
    }
}

void SessionManager::persist(Entry& entry)
{
    if (entry.record.lastSeen > entry.persistedLastSeen) {
        m_store->touchSession(entry.record.service, entry.record.id, entry.record.lastSeen);
        entry.persistedLastSeen = entry.record.lastSeen;
    }
}

std::optional<SessionRecord> SessionManager::find(
    const QString& service, const QByteArray& id, bool* storageFailed)
{
    if (storageFailed)
        *storageFailed = false;
    if (id.size() != 16)
        return std::nullopt;
    const qint64 now = m_clock();
    Entry* entry = cached(service, id);
    // Validated at 10000 with a revalidateMs of 5000, an entry answers from memory up to 14999 and
    // is read again from 15000 on.
    const bool stale = entry && now - entry->validated >= m_settings.revalidateMs;
    if (!entry || stale) {
        // Another process may have ended it (a password change, a newer log-in) or used it.
        const StoreFaultScope faults(m_store);
        std::optional<SessionRecord> stored = m_store->session(service, id);
        // An empty result alone does not tell an absent session from a failed read; the fault
        // scope, opened before the call, does.
        if (!stored && faults.failed()) {
            // Not known to be gone: the cached entry stays for when the store is back.
            if (storageFailed)
                *storageFailed = true;
            return std::nullopt;
        }
        if (!stored) {
            m_cache.remove(Key(service, id));
            return std::nullopt;
        }
        if (entry) {
            // Either side may be ahead: memory holds touches not yet written, the store those of
            // other processes. The later time keeps a session in use elsewhere from expiring here.
            entry->record.lastSeen = qMax(entry->record.lastSeen, stored->lastSeen);
            entry->persistedLastSeen = qMax(entry->persistedLastSeen, stored->lastSeen);
            entry->validated = now;
        } else {
            entry = &insert(*stored);
        }
    }
    // An idle time exactly equal to the lifetime still passes, as it does in purgeExpired.
    if (now - entry->record.lastSeen > m_settings.idleLifetimeMs) {
        m_store->deleteSession(service, id);
        m_cache.remove(Key(service, id));
        return std::nullopt;
    }
    entry->lastUse = now;
    return entry->record;
}

bool SessionManager::acceptIv(
    const SessionRecord& session, const QByteArray& iv, bool durable, bool* storageFailed)
{
    if (storageFailed)
        *storageFailed = false;
    // The record should come fresh from find or create, because insert marks it as just validated
    // without asking the store.
    Entry* entry = cached(session.service, session.id);
    if (!entry)
        entry = &insert(session);
    if (entry->ivs.contains(iv))
        return false;
    // 0: seen before (by any process, before any restart) or the session just went; -1: the
    // store failed, and a request that cannot be checked is not served.
    if (durable) {
        const StoreFaultScope faults(m_store);
        if (m_store->recordSessionIv(session.service, session.id, iv, m_clock()) != 1) {
            if (storageFailed)
                *storageFailed = faults.failed();
            return false;
        }
    }
    // Noted only once the store has taken a durable IV, so after a store failure memory does not
    // refuse the same request sent again.
    entry->ivs.insert(iv);
    entry->ivOrder.append(iv);
    // Both containers hold the same IVs, one for look-up and one for age. With a window of 512,
    // the 513th IV pushes out the first.
    while (entry->ivOrder.size() > m_settings.replayWindow)
        entry->ivs.remove(entry->ivOrder.takeFirst());
    return true;
}

void SessionManager::touch(const SessionRecord& session)
{
    const qint64 now = m_clock();
    Entry* entry = cached(session.service, session.id);
    if (!entry)
        entry = &insert(session);
    const bool arriving = m_onArrival && wasAway(session.accountId, now);
    entry->record.lastSeen = qMax(entry->record.lastSeen, now);
    entry->lastUse = now;
    qint64& activity = m_activity[session.accountId];
    activity = qMax(activity, now);
    // Last written at 100000 with an interval of 15000, a touch at 110000 stays in memory and one
    // at 115000 is written.
    if (arriving || now - entry->persistedLastSeen >= m_settings.persistIntervalMs)
        persist(*entry);
    if (arriving)
        m_onArrival(session.accountId);
}

bool SessionManager::wasAway(const QString& accountId, qint64 now)
{
    // Memory answers for an account active here; the store is asked once per pause.
    const qint64 here = m_activity.value(accountId, 0);
    // With a timeout of 90000 and activity at 100000, memory still answers at 190000; from 190001
    // on the store is asked, as another process may have seen the account.
    if (here > 0 && now - here <= m_settings.presenceTimeoutMs)
        return false;
    const qint64 stored = m_store->lastSeen(accountId);
    return stored <= 0 || now - stored > m_settings.presenceTimeoutMs;
}

bool SessionManager::remove(const QString& service, const QByteArray& id)
{
    m_cache.remove(Key(service, id));
    return m_store->deleteSession(service, id);
}

// Compares the ID but not the service, so the account's sessions in other services under keepId
// stay too. The count returned is the store's, not that of cache entries erased.
int SessionManager::removeOthers(const QString& accountId, const QByteArray& keepId)
{
    for (auto it = m_cache.begin(); it != m_cache.end();) {
        const SessionRecord& r = it.value().record;
        if (r.accountId == accountId && r.id != keepId)
            it = m_cache.erase(it);
        else
            ++it;
    }
    return m_store->deleteOtherSessions(accountId, keepId);
}

// A caller that already has the stored time passes it to spare the query; a negative value asks
// the store, while 0 is taken as given.
qint64 SessionManager::lastActivity(const QString& accountId, qint64 storedLastSeen)
{
    if (storedLastSeen < 0)
        storedLastSeen = m_store->lastSeen(accountId);
    return qMax(storedLastSeen, m_activity.value(accountId, 0));
}

bool SessionManager::isPresent(const QString& accountId, qint64 storedLastSeen)
{
    const qint64 last = lastActivity(accountId, storedLastSeen);
    return last > 0 && m_clock() - last <= m_settings.presenceTimeoutMs;
}

int SessionManager::purgeExpired()
{
    // Comes first because the deletion below works on the store, where a session touched only in
    // memory could still look idle.
    flush();
    const qint64 now = m_clock();
    const qint64 before = now - m_settings.idleLifetimeMs;
    for (auto it = m_cache.begin(); it != m_cache.end();) {
        if (it.value().record.lastSeen < before)
            it = m_cache.erase(it);
        else
            ++it;
    }
    // An entry past the timeout gives wasAway and isPresent the same answer as none, so dropping
    // it only bounds the map.
    for (auto it = m_activity.begin(); it != m_activity.end();) {
        if (now - it.value() > m_settings.presenceTimeoutMs)
            it = m_activity.erase(it);
        else
            ++it;
    }
    const int removed = m_store->deleteSessionsIdleSince(before);
    if (removed > 0)
        ServerLog::info(QStringLiteral("expired %1 idle session(s)").arg(removed));
    return removed;
}

void SessionManager::flush()
{
    for (auto it = m_cache.begin(); it != m_cache.end(); ++it)
        persist(it.value());
}
