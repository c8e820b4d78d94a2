#include "server/loginthrottle.h"

#include "server/serverlog.h"

LoginThrottle::LoginThrottle(Clock clock)
    : LoginThrottle(std::move(clock), Settings())
{
}

LoginThrottle::LoginThrottle(Clock clock, const Settings& settings)
    : m_clock(std::move(clock))
    , m_settings(settings)
{
}

bool LoginThrottle::isLocked(const QString& id) const
{
    return lockedUntil(id) > 0;
}

qint64 LoginThrottle::lockedUntil(const QString& id) const
{
    const auto it = m_entries.constFind(id);
    if (it == m_entries.cend() || it->lockedUntil <= m_clock())
        return 0;
    return it->lockedUntil;
}

void LoginThrottle::recordFailure(const QString& id)
{
    const qint64 now = m_clock();
    if (!m_entries.contains(id) && m_entries.size() >= m_settings.capacity)
        prune(now);
    Entry& e = m_entries[id];
    if (e.failures > 0 && now - e.lastFailure > m_settings.forgetAfterMs)
        e = Entry();
    ++e.failures;
    e.lastFailure = now;
    const int over = e.failures - m_settings.freeFailures;
    if (over > 0) {
        qint64 lock = m_settings.firstLockMs;
        for (int i = 1; i < over && lock < m_settings.maxLockMs; ++i)
            lock *= 2;
        lock = qMin(lock, m_settings.maxLockMs);
        e.lockedUntil = now + lock;
        ServerLog::error(QStringLiteral("log-in locked for %1 s after %2 failures (account %3)")
                             .arg(lock / 1000)
                             .arg(e.failures)
                             .arg(ServerLog::accountPrefix(id)));
    }
}

void LoginThrottle::recordSuccess(const QString& id)
{
    m_entries.remove(id);
}

void LoginThrottle::prune(qint64 now)
{
    // Forget stale counts first; if that is not enough, every ID that is not locked right
    // now. Locks themselves are never dropped early.
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->lockedUntil <= now && now - it->lastFailure > m_settings.forgetAfterMs)
            it = m_entries.erase(it);
        else
            ++it;
    }
    if (m_entries.size() < m_settings.capacity)
        return;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->lockedUntil <= now)
            it = m_entries.erase(it);
        else
            ++it;
    }
}
