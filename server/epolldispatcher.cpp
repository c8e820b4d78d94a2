/*
 * Runs a Qt event loop on one epoll set. Each call of processEvents sends posted events, waits
 * until a descriptor is ready, a timer is due or the wake descriptor is written, then activates
 * socket notifiers and after them timers. The notifiers of one descriptor share a Watch, and
 * updateWatch keeps the epoll set in step with it. Each timer is in m_timers by ID and in m_queue
 * by due time, tied by a stored iterator, so the two must change together.
 */
#include "server/epolldispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <ctime>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace {

// Bounds one turn, not the number of descriptors: epoll is level-triggered here, so what did not
// fit is reported again by a later wait.
constexpr int MaxEventsPerTurn = 256;

} // namespace

EpollEventDispatcher::EpollEventDispatcher(QObject* parent)
    : QAbstractEventDispatcher(parent)
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_epoll >= 0 && m_wake >= 0) {
        epoll_event event = {};
        event.events = EPOLLIN;
        event.data.fd = m_wake;
        // Without the wake descriptor in the set, wakeUp() could not end a wait. Giving it up
        // makes isValid() false.
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event) != 0) {
            ::close(m_wake);
            m_wake = -1;
        }
    }
}

EpollEventDispatcher::~EpollEventDispatcher()
{
    if (m_wake >= 0)
        ::close(m_wake);
    if (m_epoll >= 0)
        ::close(m_epoll);
}

qint64 EpollEventDispatcher::nowNs()
{
    timespec t = {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    // Whole nanoseconds in 64 bits: 2 s and 5 ns give 2000000005.
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    // Cleared on entry, so an interrupt() counts for the turn it falls in and not for a later one.
    m_interrupted.store(false);
    emit awake();
    QCoreApplication::sendPostedEvents();
    if (m_interrupted.load())
        return false;

    // Posted events wake the loop through the event descriptor, so waiting is always safe:
    // one posted while the last ones were sent makes epoll return at once.
    int timeout = 0;
    // 0 polls without waiting, -1 waits without a limit; a queued timer shortens the wait to its
    // due time.
    if (flags & QEventLoop::WaitForMoreEvents) {
        timeout = -1;
        if (!m_queue.empty()) {
            // Rounded up: a timer never fires before it is due.
            const qint64 waitNs = m_queue.begin()->first - nowNs();
            // A timer due in 1.2 ms gives (1200000 + 999999) / 1000000 = 2 ms, and an overdue one
            // gives 0. The cap of a day keeps the value within an int; a longer timer just takes
            // several waits.
            timeout = int(qBound<qint64>(0, (waitNs + 999999) / 1000000, 24 * 3600 * 1000));
        }
    }
    if (timeout != 0)
        emit aboutToBlock();
    epoll_event events[MaxEventsPerTurn];
    int ready = ::epoll_wait(m_epoll, events, MaxEventsPerTurn, timeout);
    if (ready < 0)
        ready = 0; // EINTR: a signal; the loop comes round again
    if (timeout != 0)
        emit awake();

    bool handled = false;
    // Handlers may close and reopen descriptors: each notifier is looked up again when its
    // turn comes.
    std::vector<std::pair<int, quint32>> fired;
    fired.reserve(size_t(ready));
    for (int i = 0; i < ready; ++i) {
        if (events[i].data.fd == m_wake) {
            // Reading sets the counter back to 0, so several wakeUp() calls end as one. Left
            // unread, it would make each following wait return at once.
            eventfd_t value = 0;
            (void)::eventfd_read(m_wake, &value);
            handled = true;
        } else {
            fired.emplace_back(int(events[i].data.fd), quint32(events[i].events));
        }
    }
    // Events skipped here are not lost: the descriptors stay ready and epoll reports them again.
    if (!(flags & QEventLoop::ExcludeSocketNotifiers)) {
        for (const auto& [fd, what] : fired) {
            // epoll reports hang-ups and errors without being asked. They go to both the read and
            // the write notifier, so whichever exists learns of them.
            if (what & (EPOLLIN | EPOLLHUP | EPOLLERR))
                activateNotifier(fd, &Watch::read);
            if (what & (EPOLLOUT | EPOLLHUP | EPOLLERR))
                activateNotifier(fd, &Watch::write);
            if (what & EPOLLPRI)
                activateNotifier(fd, &Watch::exception);
            handled = true;
        }
    }
    if (!(flags & QEventLoop::X11ExcludeTimers) && activateTimers())
        handled = true;
    return handled;
}

void EpollEventDispatcher::activateNotifier(int fd, QSocketNotifier* Watch::*which)
{
    const auto it = m_watches.find(fd);
    if (it == m_watches.end())
        return;
    // Null when that kind is not registered, as for a hang-up on a descriptor with a read notifier
    // only, or when an earlier handler removed it.
    QSocketNotifier* notifier = it->second.*which;
    if (!notifier)
        return;
    QEvent event(QEvent::SockAct);
    QCoreApplication::sendEvent(notifier, &event);
}

bool EpollEventDispatcher::activateTimers()
{
    if (m_queue.empty())
        return false;
    const qint64 now = nowNs();
    // Only those due now: a zero timer that fires re-queues itself for the next turn.
    std::vector<int> due;
    // IDs are collected rather than iterators, because a timer's handler may unregister any of the
    // others.
    for (auto it = m_queue.begin(); it != m_queue.end() && it->first <= now; ++it)
        due.push_back(it->second);
    for (int id : due) {
        const auto timer = m_timers.find(id);
        if (timer == m_timers.end())
            continue; // unregistered by an earlier one
        const qint64 was = timer->second.queued->first;
        if (was > now)
            continue; // unregistered and registered again meanwhile
        m_queue.erase(timer->second.queued);
        const qint64 interval = qint64(timer->second.interval) * 1000000;
        // Keeps the beat when a little late and skips missed beats when very late. With 100 ms,
        // due at 1000 and run at 1030, the next is 1100; run at 1250, it is 1350.
        qint64 next = was + interval;
        if (next <= now)
            next = now + interval;
        // Queued again before the event goes out: the handler may unregister this very timer, so
        // neither iterator may be used after sendEvent.
        timer->second.queued = m_queue.emplace(next, id);
        QTimerEvent event(id);
        QCoreApplication::sendEvent(timer->second.object, &event);
    }
    return !due.empty();
}

bool EpollEventDispatcher::hasPendingEvents()
{
    return false;
}

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier* notifier)
{
    const int fd = int(notifier->socket());
    if (fd < 0)
        return;
    // epoll holds one entry per descriptor, so its read, write and exception notifiers are merged
    // into one Watch.
    Watch& watch = m_watches[fd];
    switch (notifier->type()) {
    case QSocketNotifier::Read:
        watch.read = notifier;
        break;
    case QSocketNotifier::Write:
        watch.write = notifier;
        break;
    case QSocketNotifier::Exception:
        watch.exception = notifier;
        break;
    }
    updateWatch(fd, watch);
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier)
{
    const int fd = int(notifier->socket());
    const auto it = m_watches.find(fd);
    if (it == m_watches.end())
        return;
    Watch& watch = it->second;
    // Compared by pointer, so a notifier that has since taken the slot stays registered.
    if (watch.read == notifier)
        watch.read = nullptr;
    if (watch.write == notifier)
        watch.write = nullptr;
    if (watch.exception == notifier)
        watch.exception = nullptr;
    updateWatch(fd, watch);
    if (!watch.read && !watch.write && !watch.exception)
        m_watches.erase(it);
}

void EpollEventDispatcher::updateWatch(int fd, Watch& watch)
{
    epoll_event event = {};
    event.data.fd = fd;
    event.events = (watch.read ? EPOLLIN : 0u) | (watch.write ? EPOLLOUT : 0u)
        | (watch.exception ? EPOLLPRI : 0u);
    if (event.events == 0) {
        // The result does not matter: a descriptor already closed has left the set.
        if (watch.added)
            (void)::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, &event);
        watch.added = false;
        return;
    }
    // A descriptor closed before its notifiers went has left the set by itself, and its
    // number may be in use again: add what is not there, change what is.
    int op = watch.added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(m_epoll, op, fd, &event) != 0) {
        // If a number was closed and reused, the change fails with ENOENT and is repeated as an
        // add; EEXIST turns an add into a change. Other errors leave added false, so the next
        // update starts with an add.
        op = errno == ENOENT ? EPOLL_CTL_ADD : errno == EEXIST ? EPOLL_CTL_MOD : -1;
        if (op < 0 || ::epoll_ctl(m_epoll, op, fd, &event) != 0) {
            watch.added = false;
            return;
        }
    }
    watch.added = true;
}

void EpollEventDispatcher::registerTimer(
    int timerId, int interval, Qt::TimerType timerType, QObject* object)
{
    // An ID registered twice would otherwise leave its old entry in m_queue with no timer owning
    // it.
    unregisterTimer(timerId);
    Timer timer;
    timer.interval = qMax(0, interval);
    timer.type = timerType;
    timer.object = object;
    // Iterators of a multimap survive other insertions and removals, so this one stays good until
    // its own entry is erased. The product needs 64 bits: 5000 ms is already 5000000000 ns.
    timer.queued = m_queue.emplace(nowNs() + qint64(timer.interval) * 1000000, timerId);
    m_timers.emplace(timerId, timer);
}

bool EpollEventDispatcher::unregisterTimer(int timerId)
{
    const auto it = m_timers.find(timerId);
    if (it == m_timers.end())
        return false;
    // The queue entry goes first, since the iterator to it lives in the timer erased next.
    m_queue.erase(it->second.queued);
    m_timers.erase(it);
    return true;
}

bool EpollEventDispatcher::unregisterTimers(QObject* object)
{
    bool any = false;
    for (auto it = m_timers.begin(); it != m_timers.end();) {
        if (it->second.object == object) {
            m_queue.erase(it->second.queued);
            it = m_timers.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    return any;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollEventDispatcher::registeredTimers(
    QObject* object) const
{
    QList<TimerInfo> timers;
    for (const auto& [id, timer] : m_timers) {
        if (timer.object == object)
            timers.append(TimerInfo(id, timer.interval, timer.type));
    }
    return timers;
}

int EpollEventDispatcher::remainingTime(int timerId)
{
    const auto it = m_timers.find(timerId);
    if (it == m_timers.end())
        return -1;
    // Rounded up like the wait: 0.4 ms left reads as 1, an overdue timer as 0. An unknown ID gives
    // -1.
    return int(qMax<qint64>(0, (it->second.queued->first - nowNs() + 999999) / 1000000));
}

void EpollEventDispatcher::wakeUp()
{
    (void)::eventfd_write(m_wake, 1);
}

void EpollEventDispatcher::interrupt()
{
    // The flag stops a turn that is still sending posted events; the wake ends one that waits in
    // epoll.
    m_interrupted.store(true);
    wakeUp();
}

void EpollEventDispatcher::flush() { }
