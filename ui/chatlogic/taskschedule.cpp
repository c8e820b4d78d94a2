/*
 * Turns a tick count into queued work and hands it out first in, first out, at most one task per
 * tick. Timer and hand-queued tasks share one queue, but the dropped list filters only the
 * timer's.
 */
#include "ui/chatlogic/taskschedule.h"

QList<MainTask> TaskSchedule::periodicTasks(int tick)
{
    QList<MainTask> tasks;
    if (tick <= 0)
        return tasks;
    // Tick 60 passes all four tests; tick 20 yields only PollMessages, then ProcessNotes.
    if (tick % 30 == 0)
        tasks << MainTask::QueryFriendList;
    if (tick % 60 == 0)
        tasks << MainTask::QueryFriendRemarks;
    if (tick % 10 == 0)
        tasks << MainTask::PollMessages;
    if (tick % 2 == 0)
        tasks << MainTask::ProcessNotes;
    return tasks;
}

void TaskSchedule::enqueue(MainTask task)
{
    if (task == MainTask::None)
        return;
    if (task != MainTask::RepairConnection && m_queue.contains(task))
        return;
    m_queue.append(task);
}

void TaskSchedule::setPeriodicDropped(MainTask task, bool dropped)
{
    // A copy already waiting in the queue stays there and still runs.
    if (!dropped)
        m_dropped.removeAll(task);
    else if (!m_dropped.contains(task))
        m_dropped.append(task);
}

MainTask TaskSchedule::onTick()
{
    ++m_tickCount;
    for (MainTask task : periodicTasks(m_tickCount))
        if (!m_dropped.contains(task))
            enqueue(task);
    if (isRunning() || m_queue.isEmpty())
        return MainTask::None;
    const MainTask task = m_queue.takeFirst();
    if (task == MainTask::Startup) {
        // Any of these four already waiting keeps its earlier place, since enqueue skips it.
        enqueue(MainTask::UpdateOwnState);
        enqueue(MainTask::QueryFriendList);
        enqueue(MainTask::QueryFriendRemarks);
        enqueue(MainTask::PollMessages);
    }
    return task;
}
