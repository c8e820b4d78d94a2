#include "server/replywatch.h"

#include "server/serverlog.h"

#include <QHash>
#include <QSet>
#include <QTcpSocket>
#include <QTimer>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <utility>

namespace {

// Single-threaded server: the request being handled, if any.
ReplyWatch* current = nullptr;

// The batch of held replies of this turn of the event loop, and the syncs they wait for.
QSet<ReplyWatch*> holding;
QHash<const void*, std::function<bool()>> pendingSyncs;
bool flushScheduled = false;

} // namespace

ReplyWatch::ReplyWatch(QTcpSocket* socket)
    : m_socket(socket)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &ReplyWatch::check);
    // Qt's own buffer drains first; then the kernel's queue is worth a look.
    connect(socket, &QTcpSocket::bytesWritten, this, [this] {
        if (!m_waiting.isEmpty() && !m_acknowledged && m_socket->bytesToWrite() == 0)
            check();
    });
    connect(socket, &QTcpSocket::stateChanged, this, [this](QAbstractSocket::SocketState state) {
        if (state == QAbstractSocket::ConnectedState)
            return;
        finish(false);
        // Held replies have nobody to go to, and the batch need not wait for this one.
        m_held.clear();
        m_holding = m_holdNext = false;
        holding.remove(this);
        if (holding.isEmpty())
            pendingSyncs.clear();
    });
}

ReplyWatch::~ReplyWatch()
{
    if (current == this)
        current = nullptr;
    holding.remove(this);
    if (holding.isEmpty())
        pendingSyncs.clear(); // nobody waits: the stores need not outlive this
    m_forCurrent.clear();
    finish(false);
}

ReplyWatch::Scope::Scope(ReplyWatch* watch)
    : m_previous(current)
{
    // The client sent another request after the replies written so far: it has read them.
    if (watch && !watch->m_waiting.isEmpty() && !watch->m_holding)
        watch->finish(true);
    current = watch;
}

ReplyWatch::Scope::~Scope()
{
    current = m_previous;
}

bool ReplyWatch::watchCurrent(Callback done, Acknowledged acknowledged)
{
    if (!current || !done)
        return false;
    current->m_forCurrent.append(Watcher { std::move(done), std::move(acknowledged) });
    return true;
}

bool ReplyWatch::holdCurrentUntil(const void* key, std::function<bool()> sync)
{
    if (!current || !sync)
        return false;
    current->m_holdNext = true;
    holding.insert(current);
    pendingSyncs.insert(key, std::move(sync));
    if (!flushScheduled) {
        flushScheduled = true;
        // After the requests that are ready now: they join this batch.
        QTimer::singleShot(0, &ReplyWatch::flushHeld);
    }
    return true;
}

void ReplyWatch::write(const QByteArray& bytes)
{
    if (m_holdNext || m_holding) {
        m_holdNext = false;
        m_holding = true;
        m_held.append(bytes);
        return;
    }
    m_socket->write(bytes);
    m_socket->flush();
}

void ReplyWatch::flushHeld()
{
    flushScheduled = false;
    const QHash<const void*, std::function<bool()>> syncs = std::move(pendingSyncs);
    pendingSyncs.clear();
    bool synced = true;
    for (const auto& sync : syncs)
        synced = sync() && synced;
    // Written in any order: each connection keeps its own order.
    const QSet<ReplyWatch*> released = std::move(holding);
    holding.clear();
    if (!synced)
        ServerLog::error(QStringLiteral(
            "cannot sync accepted messages to disk: %1 connection(s) cut without their reply")
                             .arg(released.size()));
    for (ReplyWatch* watch : released)
        watch->release(synced);
}

void ReplyWatch::release(bool synced)
{
    m_holding = false;
    m_holdNext = false;
    const QByteArray bytes = std::move(m_held);
    m_held.clear();
    if (!synced) {
        m_socket->abort(); // the connection ends; its pending replies count as lost
        return;
    }
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    m_socket->write(bytes);
    m_socket->flush();
    if (!m_waiting.isEmpty()) {
        m_delayMs = 0;
        m_acknowledged = false;
        check();
    }
}

void ReplyWatch::replyWritten()
{
    if (m_forCurrent.isEmpty())
        return;
    m_waiting.append(m_forCurrent);
    m_forCurrent.clear();
    m_delayMs = 0;
    m_acknowledged = false;
    check();
}

void ReplyWatch::check()
{
    if (m_waiting.isEmpty() || m_holding)
        return; // release() looks again once the held replies are out
    const int fd = int(m_socket->socketDescriptor());
    if (fd < 0 || m_socket->state() != QAbstractSocket::ConnectedState) {
        finish(false);
        return;
    }
    if (m_socket->bytesToWrite() == 0) {
        int queued = 0;
        if (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0) {
            if (m_acknowledged) {
                finish(true); // acknowledged, and the connection stayed up
                return;
            }
            m_acknowledged = true;
            m_timer.start(SettleMs);
            tellAcknowledged();
            return;
        }
    }
    m_acknowledged = false;
    // On loopback the acknowledgement comes within microseconds, over a network within a
    // round trip: look soon, then less and less often. A client that never acknowledges is
    // cut off by the connection's write deadline, which ends the wait as lost.
    m_delayMs = m_delayMs == 0 ? 1 : qMin(m_delayMs * 2, MaxPollMs);
    m_timer.start(m_delayMs);
}

void ReplyWatch::tellAcknowledged()
{
    QList<Acknowledged> told;
    for (Watcher& watcher : m_waiting) {
        if (watcher.acknowledged)
            told.append(std::exchange(watcher.acknowledged, Acknowledged()));
    }
    for (const Acknowledged& acknowledged : qAsConst(told))
        acknowledged();
}

void ReplyWatch::finish(bool delivered)
{
    m_timer.stop();
    m_acknowledged = false;
    if (m_waiting.isEmpty())
        return;
    // A callback may run a nested event loop or end this connection: take the list first.
    const QList<Watcher> done = std::move(m_waiting);
    m_waiting.clear();
    for (const Watcher& watcher : done)
        watcher.done(delivered);
}
