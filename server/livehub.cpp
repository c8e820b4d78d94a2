/*
 * Holds callbacks until a change is published for an account and topic or a deadline passes, and
 * keeps HTTP replies open on top of that. Changes, local or from the store's listener, gather in a
 * set that a zero timer turns into wake calls; a second timer follows the earliest deadline. Each
 * waiter sits in three indexes that must agree: by ID, by key and by deadline. HeldPolls has one
 * wait at a time per poll and registers again whenever the answer is to go on waiting.
 */
#include "server/livehub.h"

#include "server/envelope.h"
#include "server/store.h"

#include <chrono>

LiveHub::LiveHub(Store* store, QObject* parent)
    : QObject(parent)
    , m_store(store)
{
    // With a zero interval flushWakes() runs at the next turn of the event loop, so a burst of
    // changes costs one pass.
    m_wakeTimer.setSingleShot(true);
    m_wakeTimer.setInterval(0);
    connect(&m_wakeTimer, &QTimer::timeout, this, &LiveHub::flushWakes);
    m_deadlineTimer.setSingleShot(true);
    m_deadlineTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_deadlineTimer, &QTimer::timeout, this, &LiveHub::onDeadline);
    if (m_store)
        m_store->setChangeListener([this](const QByteArray& key) { changed(key); });
}

LiveHub::~LiveHub()
{
    if (m_store)
        m_store->setChangeListener({});
}

qint64 LiveHub::now()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QByteArray LiveHub::keyOf(Topic topic, const QString& account)
{
    return char(topic) + QByteArray(":") + account.toLatin1();
}

LiveHub::WaiterId LiveHub::wait(Topic topic, const QString& account, qint64 deadlineMs,
    std::function<void()> wake, std::function<void()> timeout)
{
    // Counts from 1, which leaves 0 to mean no wait in HeldPolls.
    const WaiterId id = ++m_next;
    Waiter waiter;
    waiter.key = keyOf(topic, account);
    waiter.deadline = deadlineMs;
    waiter.wake = std::move(wake);
    waiter.timeout = std::move(timeout);
    m_byKey.insert(waiter.key, id);
    m_deadlines.emplace(deadlineMs, id);
    m_waiters.emplace(id, std::move(waiter));
    armTimer();
    return id;
}

void LiveHub::cancel(WaiterId id)
{
    const auto it = m_waiters.find(id);
    if (it == m_waiters.end())
        return;
    m_byKey.remove(it->second.key, id);
    // Several waiters can share a deadline, so the ID picks the entry. The timer is left as it is:
    // if it fires with nothing due, onDeadline() arms it for the next deadline.
    auto range = m_deadlines.equal_range(it->second.deadline);
    for (auto d = range.first; d != range.second; ++d) {
        if (d->second == id) {
            m_deadlines.erase(d);
            break;
        }
    }
    m_waiters.erase(it);
}

void LiveHub::publish(Topic topic, const QString& account)
{
    const QByteArray key = keyOf(topic, account);
    if (m_store)
        m_store->publishChange(key);
    changed(key);
}

void LiveHub::changed(const QByteArray& key)
{
    if (!m_byKey.contains(key))
        return;
    // Not now: the change's transaction may still be open, and the waiters' replies must not
    // be written from inside another connection's request.
    m_changed.insert(key);
    if (!m_wakeTimer.isActive())
        m_wakeTimer.start();
}

void LiveHub::flushWakes()
{
    // Emptied before any callback runs, so a change published by one goes into the next pass.
    const QSet<QByteArray> keys = std::move(m_changed);
    m_changed.clear();
    for (const QByteArray& key : keys) {
        // A snapshot: a callback that waits anew on this key gets a new ID, which is not in the
        // list, so the same change does not wake it twice.
        const QList<WaiterId> ids = m_byKey.values(key);
        for (WaiterId id : ids) {
            const auto it = m_waiters.find(id);
            if (it == m_waiters.end())
                continue; // a waiter woken before ended this one
            // Moved out because cancel() destroys the waiter; the wait is already over when the
            // callback runs.
            std::function<void()> wake = std::move(it->second.wake);
            cancel(id);
            if (wake)
                wake();
        }
    }
}

void LiveHub::armTimer()
{
    if (m_deadlines.empty()) {
        m_deadlineTimer.stop();
        return;
    }
    // A passed deadline gives 0 and a far one is cut to 24 hours: one 30 hours off fires after 24
    // with nothing due and is armed again for the remaining 6.
    const qint64 wait = qMax<qint64>(0, m_deadlines.begin()->first - now());
    m_deadlineTimer.start(int(qMin<qint64>(wait, 24 * 3600 * 1000)));
}

void LiveHub::onDeadline()
{
    const qint64 t = now();
    while (!m_deadlines.empty() && m_deadlines.begin()->first <= t) {
        const WaiterId id = m_deadlines.begin()->second;
        const auto it = m_waiters.find(id);
        std::function<void()> timeout =
            it == m_waiters.end() ? nullptr : std::move(it->second.timeout);
        if (it == m_waiters.end())
            m_deadlines.erase(m_deadlines.begin());
        else
            cancel(id);
        if (timeout)
            timeout();
    }
    armTimer();
}

const char* const LiveHub::PreferHeader = "prefer";
const char* const LiveHub::IfNoneMatchHeader = "if-none-match";
const QByteArray LiveHub::PreferenceAppliedHeader = QByteArrayLiteral("Preference-Applied");
const QByteArray LiveHub::ETagHeader = QByteArrayLiteral("ETag");

int LiveHub::requestedWait(const QByteArray& prefer)
{
    // "wait=10", possibly among other preferences: "respond-async, wait=10".
    for (const QByteArray& item : prefer.split(',')) {
        const QByteArray preference = item.split(';').first().trimmed();
        const int equals = preference.indexOf('=');
        if (equals < 0 || preference.left(equals).trimmed().toLower() != "wait")
            continue;
        // A quoted number counts too: "90" becomes 90, then 55. The first wait item decides, so
        // "wait=0, wait=10" gives 0.
        QByteArray value = preference.mid(equals + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        bool ok = false;
        const qint64 seconds = value.toLongLong(&ok);
        if (!ok || seconds <= 0)
            return 0;
        return int(qMin<qint64>(seconds, MaxWaitSeconds));
    }
    return 0;
}

// ---- held polls -------------------------------------------------------------------------

struct HeldPolls::Poll {
    std::shared_ptr<HeldReply> reply;
    LiveHub::Topic topic;
    QString account;
    qint64 deadline = 0;
    Answer answer;
    NextCheck nextCheck;
    LiveHub::WaiterId waiter = 0;
};

HeldPolls::HeldPolls(LiveHub* hub)
    : m_hub(hub)
{
}

HeldPolls::~HeldPolls()
{
    for (const auto& poll : qAsConst(m_polls)) {
        m_hub->cancel(poll->waiter);
        poll->reply->setAbandoned({});
    }
}

void HeldPolls::hold(std::shared_ptr<HeldReply> reply, LiveHub::Topic topic, const QString& account,
    qint64 deadline, Answer answer, NextCheck nextCheck)
{
    auto poll = std::make_shared<Poll>();
    poll->reply = std::move(reply);
    poll->topic = topic;
    poll->account = account;
    poll->deadline = deadline;
    poll->answer = std::move(answer);
    poll->nextCheck = std::move(nextCheck);
    Poll* key = poll.get();
    // Captures the raw pointer only as a key: finish() looks it up in m_polls before using it.
    poll->reply->setAbandoned([this, key] { finish(key); });
    m_polls.insert(key, poll);
    arm(poll);
}

void HeldPolls::arm(const std::shared_ptr<Poll>& poll)
{
    qint64 until = poll->deadline;
    // The wait runs to the earlier moment: with a deadline of 20000 and a check at 5000 it ends at
    // 5000, and fire() arms it again if the answer is not ready.
    if (poll->nextCheck) {
        const qint64 check = poll->nextCheck();
        if (check > 0)
            until = qMin(until, check);
    }
    const std::weak_ptr<Poll> weak = poll;
    poll->waiter = m_hub->wait(
        poll->topic, poll->account, until,
        [this, weak] {
            if (const auto p = weak.lock())
                fire(p, false);
        },
        [this, weak] {
            if (const auto p = weak.lock())
                fire(p, true);
        });
}

void HeldPolls::fire(const std::shared_ptr<Poll>& poll, bool timedOut)
{
    // The hub has ended this wait already; 0 keeps finish() from cancelling it again.
    poll->waiter = 0;
    // A check time also arrives as a timeout, so the clock tells it from the deadline. A wake is
    // not final, even a late one.
    const bool final = timedOut && LiveHub::now() >= poll->deadline;
    if (!poll->reply->isOpen()) {
        finish(poll.get());
        return;
    }
    if (poll->answer(*poll->reply, final) || !poll->reply->isOpen())
        finish(poll.get());
    else
        arm(poll);
}

void HeldPolls::finish(Poll* poll)
{
    const auto it = m_polls.find(poll);
    if (it == m_polls.end())
        return;
    // Keeps the poll alive past the erase. A second call for it finds no entry and returns above.
    const std::shared_ptr<Poll> keep = it.value();
    m_polls.erase(it);
    if (keep->waiter)
        m_hub->cancel(keep->waiter);
    keep->reply->setAbandoned({});
}
