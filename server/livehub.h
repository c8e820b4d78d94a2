#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>

class HeldReply;
class Store;

// Wakes polls held until something changes for an account: a message stored for it, or
// its friend list (a request, a removal, a friend's state or presence). A change is
// published here by whoever made it; the waiters of that account and topic are woken from
// the event loop (after the change's transaction is over), and each looks again whether its
// answer changed. Other processes on the same database hear of it through the store
// (Store::publishChange), and theirs through the store's listener.
class LiveHub : public QObject {
    Q_OBJECT
public:
    enum class Topic : char { Messages = 'm', Friends = 'f' };
    using WaiterId = quint64;

    explicit LiveHub(Store* store, QObject* parent = nullptr);
    ~LiveHub() override;

    // Waits for a change of `topic` for `account` (wake) or for the monotonic moment
    // `deadlineMs` (timeout), whichever comes first; either is called once, from the event
    // loop, and ends the wait. A woken waiter that wants to go on waits anew.
    WaiterId wait(Topic topic, const QString& account, qint64 deadlineMs,
        std::function<void()> wake, std::function<void()> timeout);
    void cancel(WaiterId id);

    // Something changed for the account: this process's waiters wake, and other processes'.
    void publish(Topic topic, const QString& account);

    int waiterCount() const { return int(m_waiters.size()); }
    // The clock of deadlines: monotonic milliseconds.
    static qint64 now();
    // What a change is called between processes: "m:10002", "f:10002".
    static QByteArray keyOf(Topic topic, const QString& account);

    // Held polls are asked for with "Prefer: wait=N" (seconds) and granted with
    // "Preference-Applied: wait=N", N at most MaxWaitSeconds.
    static constexpr int MaxWaitSeconds = 55;
    static const char* const PreferHeader; // request, lower case
    static const char* const IfNoneMatchHeader; // request, lower case
    static const QByteArray PreferenceAppliedHeader;
    static const QByteArray ETagHeader;
    // The wait a "Prefer" value asks for, at most MaxWaitSeconds; 0 when it asks for none.
    static int requestedWait(const QByteArray& prefer);

private:
    struct Waiter {
        QByteArray key;
        qint64 deadline = 0;
        std::function<void()> wake;
        std::function<void()> timeout;
    };

    void changed(const QByteArray& key); // a change of this process or another
    void flushWakes();
    void armTimer();
    void onDeadline();

    Store* m_store;
    WaiterId m_next = 0;
    std::map<WaiterId, Waiter> m_waiters;
    QMultiHash<QByteArray, WaiterId> m_byKey;
    std::multimap<qint64, WaiterId> m_deadlines;
    QSet<QByteArray> m_changed; // woken at the next turn of the event loop
    QTimer m_wakeTimer;
    QTimer m_deadlineTimer;
};

// The polls one handler holds. Each waits on the hub for its account's topic; when woken, or
// when its check time comes, `answer` is asked whether to reply now (it sends the reply and
// says true) or to go on waiting (false). At the deadline it is asked with `final` set and
// must reply.
class HeldPolls {
public:
    using Answer = std::function<bool(HeldReply& reply, bool final)>;
    // When the answer may change without anybody publishing it (a friend's presence running
    // out): a monotonic moment to look again, or 0.
    using NextCheck = std::function<qint64()>;

    explicit HeldPolls(LiveHub* hub);
    ~HeldPolls();
    HeldPolls(const HeldPolls&) = delete;
    HeldPolls& operator=(const HeldPolls&) = delete;

    void hold(std::shared_ptr<HeldReply> reply, LiveHub::Topic topic, const QString& account,
        qint64 deadline, Answer answer, NextCheck nextCheck = {});
    int count() const { return m_polls.size(); }

private:
    struct Poll;
    void arm(const std::shared_ptr<Poll>& poll);
    void fire(const std::shared_ptr<Poll>& poll, bool timedOut);
    void finish(Poll* poll);

    LiveHub* m_hub;
    QHash<Poll*, std::shared_ptr<Poll>> m_polls;
};
