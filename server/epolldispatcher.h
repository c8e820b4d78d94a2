#pragma once

#include <QAbstractEventDispatcher>

#include <atomic>
#include <map>
#include <unordered_map>

class QSocketNotifier;

// The server's event loop on epoll. Qt's own dispatchers hand every watched descriptor to
// poll() on every wake-up, so each turn of the loop costs time in proportion to the
// connections held open, however idle; a server holding tens of thousands of polls spends
// most of its time there. Here a turn costs what is ready, not what is open. Timers are
// kept in a queue ordered by when they are due; every timer counts as precise.
// For the thread that creates the application only (set before QCoreApplication is made).
class EpollEventDispatcher : public QAbstractEventDispatcher {
    Q_OBJECT
public:
    explicit EpollEventDispatcher(QObject* parent = nullptr);
    ~EpollEventDispatcher() override;

    // False when the kernel gave no epoll or event descriptor (then do not install it).
    bool isValid() const { return m_epoll >= 0 && m_wake >= 0; }

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    bool hasPendingEvents() override;

    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;

    void registerTimer(
        int timerId, int interval, Qt::TimerType timerType, QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;
    void flush() override;

private:
    struct Watch {
        QSocketNotifier* read = nullptr;
        QSocketNotifier* write = nullptr;
        QSocketNotifier* exception = nullptr;
        bool added = false; // in the epoll set
    };
    struct Timer {
        int interval = 0;
        Qt::TimerType type = Qt::CoarseTimer;
        QObject* object = nullptr;
        std::multimap<qint64, int>::iterator queued;
    };

    static qint64 nowNs(); // monotonic
    void updateWatch(int fd, Watch& watch);
    bool activateTimers();
    void activateNotifier(int fd, QSocketNotifier* Watch::*which);

    int m_epoll = -1;
    int m_wake = -1; // an eventfd: wakeUp() from any thread
    std::atomic<bool> m_interrupted { false };
    std::unordered_map<int, Watch> m_watches;
    std::unordered_map<int, Timer> m_timers;
    std::multimap<qint64, int> m_queue; // when due (ns) -> timer ID
};
