#pragma once

#include <QList>

// The periodic work of the main window, one code per task.
enum class MainTask : int {
    None = 0,
    UpdateOwnState = 1,
    RenewSession = 3, // queued after a failed session renewal; does nothing
    QueryFriendList = 5,
    ProcessNotes = 6,
    Startup = 7, // queues UpdateOwnState, QueryFriendList, QueryFriendRemarks, PollMessages
    PollMessages = 8,
    RepairConnection = 10,
    RecordLogin = 11,
    QueryFriendRemarks = 12,
    RefreshFriendList = 13,
};

// The task queue and its timer schedule. Each tick of the one-second timer counts, queues
// the periodic tasks that fall on it (friend list every 30 ticks, remarks every 60, message
// poll every 10, notes every 2, in this order) and hands out one task to run.
//
// Rules beyond that:
// - A task that is already waiting is not queued again (except RepairConnection, which
//   stands for one broken peer each): when the queue backs up, it does not grow without
//   bound and no request is made twice in a row for nothing.
// - Startup is expanded when it is taken: its four tasks go to the end of the queue and
//   onTick returns Startup (nothing else to do for it).
// - While a task runs (see RunningScope), a tick still counts and queues, but hands out
//   nothing: a tick delivered inside a nested event loop of a running task (a message box,
//   a synchronous query) never starts a second task inside the first.
class TaskSchedule {
public:
    // The periodic tasks that tick number `tick` queues, in order.
    static QList<MainTask> periodicTasks(int tick);

    void enqueue(MainTask task);
    // While dropped, the ticks no longer queue this periodic task (its work is done another
    // way, by a held poll say); queued by hand it still runs.
    void setPeriodicDropped(MainTask task, bool dropped);
    bool isPeriodicDropped(MainTask task) const { return m_dropped.contains(task); }
    // Counts the tick, queues its periodic tasks and takes the next task to run (None when
    // the queue is empty or a task is still running).
    MainTask onTick();

    int tickCount() const { return m_tickCount; }
    const QList<MainTask>& queue() const { return m_queue; }
    bool isRunning() const { return m_running > 0; }

    // Marks a task (or anything that may spin a nested event loop) as running for its scope.
    class RunningScope {
    public:
        explicit RunningScope(TaskSchedule& schedule)
            : m_schedule(schedule)
        {
            ++m_schedule.m_running;
        }
        ~RunningScope() { --m_schedule.m_running; }
        RunningScope(const RunningScope&) = delete;
        RunningScope& operator=(const RunningScope&) = delete;

    private:
        TaskSchedule& m_schedule;
    };

private:
    QList<MainTask> m_queue;
    QList<MainTask> m_dropped;
    int m_tickCount = 0;
    int m_running = 0;
};
