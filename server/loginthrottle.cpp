#include "server/loginthrottle.h"

#include "server/serverlog.h"
#include "server/store.h"

namespace {

QString idKey(const QString& id)
{
    return QStringLiteral("id:") + id;
}

QString pairKey(const QString& id, const QString& address)
{
    return QStringLiteral("pair:") + id + QLatin1Char('@') + address;
}

// A successful log-in to the ID from the address; its time is kept as the "last failure".
QString knownKey(const QString& id, const QString& address)
{
    return QStringLiteral("good:") + id + QLatin1Char('@') + address;
}

} // namespace

LoginThrottle::LoginThrottle(Store* store, Clock clock)
    : LoginThrottle(store, std::move(clock), Settings())
{
}

LoginThrottle::LoginThrottle(Store* store, Clock clock, const Settings& settings)
    : m_store(store)
    , m_clock(std::move(clock))
    , m_settings(settings)
{
}

QString LoginThrottle::addressKey(const QHostAddress& address)
{
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return QStringLiteral("addr:") + address.toString();
    Q_IPV6ADDR bytes = address.toIPv6Address();
    for (int i = 8; i < 16; ++i)
        bytes[i] = 0;
    return QStringLiteral("addr:") + QHostAddress(bytes).toString() + QStringLiteral("/64");
}

bool LoginThrottle::isLocked(const QString& id, const QHostAddress& address) const
{
    return lockedUntil(id, address) > 0;
}

qint64 LoginThrottle::lockedUntil(const QString& id, const QHostAddress& address) const
{
    const qint64 now = m_clock();
    const QString where = addressKey(address);
    qint64 until = 0;
    const auto pair = m_store->throttleRecord(pairKey(id, where));
    if (pair && pair->lockedUntil > now)
        until = qMax(until, pair->lockedUntil);
    const auto fromAddress = m_store->throttleRecord(where);
    if (fromAddress && fromAddress->lockedUntil > now)
        until = qMax(until, fromAddress->lockedUntil);
    // The ID-wide lock holds only addresses that failed on this ID lately and never logged
    // in to it lately.
    if (pair && pair->failures > 0 && now - pair->lastFailure <= m_settings.forgetAfterMs) {
        const auto wide = m_store->throttleRecord(idKey(id));
        if (wide && wide->lockedUntil > now) {
            const auto known = m_store->throttleRecord(knownKey(id, where));
            if (!known || now - known->lastFailure > m_settings.knownAddressMs)
                until = qMax(until, wide->lockedUntil);
        }
    }
    return until;
}

qint64 LoginThrottle::lockFor(int failures, int free) const
{
    const int over = failures - free;
    if (over <= 0)
        return 0;
    qint64 lock = m_settings.firstLockMs;
    for (int i = 1; i < over && lock < m_settings.maxLockMs; ++i)
        lock *= 2;
    return qMin(lock, m_settings.maxLockMs);
}

void LoginThrottle::count(
    const QString& key, int free, qint64 forgetAfter, qint64 now, const QString& what)
{
    const int failures = m_store->addThrottleFailure(key, now, now - forgetAfter);
    const qint64 lock = lockFor(failures, free);
    if (lock <= 0)
        return;
    m_store->setThrottleLock(key, now + lock);
    ServerLog::error(QStringLiteral("log-in locked for %1 s after %2 failures (%3)")
                         .arg(lock / 1000)
                         .arg(failures)
                         .arg(what));
}

void LoginThrottle::recordFailure(const QString& id, const QHostAddress& address)
{
    const qint64 now = m_clock();
    const QString where = addressKey(address);
    const QString account = ServerLog::accountPrefix(id);
    count(pairKey(id, where), m_settings.freeFailures, m_settings.forgetAfterMs, now,
        QStringLiteral("account %1 from %2").arg(account, address.toString()));
    count(where, m_settings.freeAddressFailures, m_settings.forgetAddressAfterMs, now,
        QStringLiteral("any account from %1").arg(address.toString()));
    count(idKey(id), m_settings.freeIdFailures, m_settings.forgetAfterMs, now,
        QStringLiteral("account %1 from addresses that failed on it").arg(account));
}

void LoginThrottle::recordSuccess(const QString& id, const QHostAddress& address)
{
    const QString where = addressKey(address);
    const qint64 now = m_clock();
    m_store->deleteThrottleRecord(pairKey(id, where));
    // The ID-wide count stays: the owner logging in during an attack must not give the
    // attackers a fresh set of free failures, and it does not hold known addresses anyway.
    // A count that always starts over: the row's time is that of the latest success.
    m_store->addThrottleFailure(knownKey(id, where), now, now + 1);
}

int LoginThrottle::purge()
{
    const qint64 now = m_clock();
    // Known addresses are the longest-lived rows; stale failure counts that stay until then
    // are harmless (a new failure starts them over, and old ones hold nobody).
    return m_store->deleteThrottleRecordsIdleSince(now
            - qMax(m_settings.knownAddressMs,
                qMax(m_settings.forgetAfterMs, m_settings.forgetAddressAfterMs)),
        now);
}
