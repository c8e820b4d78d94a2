#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>

class HeldPollJob;

// Keeps one held poll out at a time, back to back, while started:
//
//   Conversation* c = ...;
//   HeldPollLoop messages([c] { return c->pollMessageList(); });
//   connect(&messages, &HeldPollLoop::holdingGrantedChanged, ...);  // switch the tick schedule
//   messages.start();
//
// - The next poll leaves as soon as the last one has been answered (its reply has already
//   been handled by the service's own signals when the job finishes).
// - A poll that fails, or that the starter cannot send (it returns null), is tried again after
//   a delay of 1 s, doubling up to 30 s; an answer resets it.
// - An answer without the grant (the server does not hold our polls) makes the loop go quiet:
//   holdingGranted() turns false and nothing more is sent until start() is called again. The
//   caller's own schedule applies meanwhile; calling start() again later (after a new log-in,
//   say) asks once more.
// - A server that grants but answers at once, again and again (messages wait that the caller
//   does not fetch yet, a friend list without tags), is not asked in a busy loop: after a few
//   answers in a row that came back at once saying the same as the one before, the polls are
//   spaced, from 0.5 s doubling up to 10 s, until one is held again. An answer that says
//   something new, or news the caller reports (noteNews(): a fetch brought messages), ends
//   the spacing: a busy conversation is news after news, not a server that cannot hold.
// - stop() sends nothing more. A poll already out cannot be called back; its reply still
//   reaches the service's signals when it comes (within its wait), and the loop ignores it.
//   The loop may be destroyed at any time, also while a poll is out.
//
// Widget-free; GUI thread only.
class HeldPollLoop : public QObject {
    Q_OBJECT
public:
    // Makes and sends one held poll; null when nothing could be sent.
    using Starter = std::function<HeldPollJob*()>;

    static constexpr int FirstRetryMs = 1000;
    static constexpr int MaxRetryMs = 30000;
    // An answer faster than this counts as "at once"; this many in a row start the spacing.
    static constexpr int QuickAnswerMs = 200;
    static constexpr int QuickAnswersBeforeSpacing = 3;
    static constexpr int FirstSpacingMs = 500;
    static constexpr int MaxSpacingMs = 10000;

    explicit HeldPollLoop(Starter starter, QObject* parent = nullptr);
    ~HeldPollLoop() override;

    // Starts polling (at once, unless a poll of this loop is still out: then when it ends).
    void start();
    // What the polls led to made progress (a fetch brought messages): quick answers so far
    // were news, not a server answering in vain; a spaced poll leaves at once.
    void noteNews();
    void stop();
    bool isRunning() const;
    // A poll of this loop is out.
    bool isPolling() const;

    // What the last answered poll said; false until then, and after an answer without the
    // grant.
    bool holdingGranted() const;

    // The delay before the next try after a failure (grows while failures go on).
    int retryDelayMs() const;
    // Tests use shorter delays; the defaults are FirstRetryMs and MaxRetryMs.
    void setRetryDelays(int firstMs, int maxMs);

signals:
    void holdingGrantedChanged(bool granted);
    // A poll failed (the service's QueryError value) or could not be sent (-1); the loop
    // tries again after retryDelayMs().
    void pollFailed(int errorCode);

private:
    void launch();
    void onJobFinished(HeldPollJob* job);
    void scheduleRetry(int errorCode);
    void setGranted(bool granted);

    Starter m_starter;
    bool m_running = false;
    bool m_granted = false;
    bool m_launching = false;
    QPointer<HeldPollJob> m_job;
    QTimer m_timer; // the next launch, after a failure or while spacing
    QElapsedTimer m_sent;
    int m_firstRetryMs = FirstRetryMs;
    int m_maxRetryMs = MaxRetryMs;
    int m_retryMs = FirstRetryMs;
    int m_quickAnswers = 0;
    int m_spacingMs = FirstSpacingMs;
    QByteArray m_lastDigest; // what the last answer said
};
