#pragma once

// Shared by both programs the start-up benchmark launches: when the window is first exposed,
// print the monotonic clock (nanoseconds) on standard output and end the event loop.

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <ctime>

class FirstExposeReporter : public QObject {
public:
    static void watch(QWidget* widget)
    {
        widget->winId(); // make sure the native window exists
        widget->windowHandle()->installEventFilter(new FirstExposeReporter(widget));
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Expose && !m_done
            && static_cast<QWindow*>(watched)->isExposed()) {
            m_done = true;
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            std::printf("%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
            std::fflush(stdout);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [] { QCoreApplication::exit(0); },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    explicit FirstExposeReporter(QObject* parent)
        : QObject(parent)
    {
    }
    bool m_done = false;
};
