// Which periodic tasks each tick queues, and the queue's rules: one task per tick, Startup
// expanding into its four tasks, no task waiting twice, nothing run inside a running task.

#include "ui/chatlogic/taskschedule.h"

#include <QtTest>

Q_DECLARE_METATYPE(QList<MainTask>)

class TestTickSchedule : public QObject {
    Q_OBJECT

private slots:
    void periodic_data();
    void periodic();
    void startupRunsItsTasksInOrder();
    void waitingTaskNotQueuedTwice();
    void repairsQueuedPerPeer();
    void noTaskInsideARunningTask();
    void steadyStatePerMinute();
};

void TestTickSchedule::periodic_data()
{
    QTest::addColumn<int>("tick");
    QTest::addColumn<QList<MainTask>>("tasks");
    QTest::newRow("7") << 7 << QList<MainTask>();
    QTest::newRow("2") << 2 << QList<MainTask> { MainTask::ProcessNotes };
    QTest::newRow("10") << 10 << QList<MainTask> { MainTask::PollMessages, MainTask::ProcessNotes };
    QTest::newRow("30") << 30
                        << QList<MainTask> { MainTask::QueryFriendList, MainTask::PollMessages,
                               MainTask::ProcessNotes };
    QTest::newRow("60") << 60
                        << QList<MainTask> { MainTask::QueryFriendList,
                               MainTask::QueryFriendRemarks, MainTask::PollMessages,
                               MainTask::ProcessNotes };
    QTest::newRow("0 is no tick") << 0 << QList<MainTask>();
}

void TestTickSchedule::periodic()
{
    QFETCH(int, tick);
    QFETCH(QList<MainTask>, tasks);
    QCOMPARE(TaskSchedule::periodicTasks(tick), tasks);
}

void TestTickSchedule::startupRunsItsTasksInOrder()
{
    TaskSchedule schedule;
    schedule.enqueue(MainTask::Startup);
    QList<MainTask> ran;
    for (int i = 0; i < 6; ++i)
        ran << schedule.onTick();
    // Tick 2, 4 and 6 queue ProcessNotes behind what is waiting.
    QCOMPARE(ran,
        (QList<MainTask> { MainTask::Startup, MainTask::UpdateOwnState, MainTask::QueryFriendList,
            MainTask::QueryFriendRemarks, MainTask::PollMessages, MainTask::ProcessNotes }));
    QCOMPARE(schedule.tickCount(), 6);
    QVERIFY(schedule.queue().isEmpty());
}

void TestTickSchedule::waitingTaskNotQueuedTwice()
{
    TaskSchedule schedule;
    {
        // A long task (a box, say) keeps the queue from draining for two minutes.
        TaskSchedule::RunningScope running(schedule);
        for (int i = 0; i < 120; ++i)
            QCOMPARE(schedule.onTick(), MainTask::None);
    }
    QCOMPARE(schedule.queue(),
        (QList<MainTask> { MainTask::ProcessNotes, MainTask::PollMessages,
            MainTask::QueryFriendList, MainTask::QueryFriendRemarks }));
    schedule.enqueue(MainTask::RefreshFriendList);
    schedule.enqueue(MainTask::RefreshFriendList);
    QCOMPARE(schedule.queue().count(MainTask::RefreshFriendList), 1);
    schedule.enqueue(MainTask::None);
    QVERIFY(!schedule.queue().contains(MainTask::None));
}

void TestTickSchedule::repairsQueuedPerPeer()
{
    TaskSchedule schedule;
    schedule.enqueue(MainTask::RepairConnection);
    schedule.enqueue(MainTask::RepairConnection);
    QCOMPARE(schedule.queue().count(MainTask::RepairConnection), 2);
}

void TestTickSchedule::noTaskInsideARunningTask()
{
    TaskSchedule schedule;
    schedule.enqueue(MainTask::QueryFriendList);
    schedule.enqueue(MainTask::PollMessages);
    QCOMPARE(schedule.onTick(), MainTask::QueryFriendList);
    {
        TaskSchedule::RunningScope running(schedule);
        {
            TaskSchedule::RunningScope nested(schedule);
            QVERIFY(schedule.isRunning());
        }
        QVERIFY(schedule.isRunning());
        // A tick in a nested event loop counts and queues, but starts nothing.
        QCOMPARE(schedule.onTick(), MainTask::None);
        QCOMPARE(schedule.tickCount(), 2);
        QCOMPARE(
            schedule.queue(), (QList<MainTask> { MainTask::PollMessages, MainTask::ProcessNotes }));
    }
    QVERIFY(!schedule.isRunning());
    QCOMPARE(schedule.onTick(), MainTask::PollMessages);
}

void TestTickSchedule::steadyStatePerMinute()
{
    TaskSchedule schedule;
    QMap<MainTask, int> ran;
    for (int i = 0; i < 600; ++i)
        ++ran[schedule.onTick()];
    // What fell due at the last ticks still waits; it counts too.
    for (MainTask task : schedule.queue())
        ++ran[task];
    // A note run falling due while the last one still waits behind the minute's queries is
    // merged into it; every other task runs as often as it falls due.
    QVERIFY(ran.value(MainTask::ProcessNotes) >= 270 && ran.value(MainTask::ProcessNotes) <= 300);
    QCOMPARE(ran.value(MainTask::PollMessages), 60);
    QCOMPARE(ran.value(MainTask::QueryFriendList), 20);
    QCOMPARE(ran.value(MainTask::QueryFriendRemarks), 10);
    QVERIFY(schedule.queue().size() <= 4);
}

QTEST_GUILESS_MAIN(TestTickSchedule)
#include "tst_tickschedule.moc"
