#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

// Runs the event loop until done() holds or the time is up. Unlike QTest::qWaitFor, which
// sleeps 10 ms between its checks, it wakes on every event: Qt's network thread asks the
// main thread for each 16 KiB piece of an upload, and a 10 ms sleep per piece turns a
// transfer of a second into half a minute.
template<typename Done>
bool waitForEvents(Done done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    QTimer tick; // wakes the loop now and then, so that the deadline is noticed
    tick.start(50);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}
