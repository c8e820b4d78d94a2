#include "live/heldpollloop.h"

#include "live/heldpoll.h"

HeldPollLoop::HeldPollLoop(Starter starter, QObject* parent)
    : QObject(parent)
    , m_starter(std::move(starter))
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &HeldPollLoop::launch);
}

HeldPollLoop::~HeldPollLoop()
{
    // The job belongs to its service and may outlive the loop; it must not call back.
    if (m_job)
        disconnect(m_job, nullptr, this, nullptr);
}

void HeldPollLoop::start()
{
    if (m_running)
        return;
    m_running = true;
    m_retryMs = m_firstRetryMs;
    m_quickAnswers = 0;
    m_spacingMs = FirstSpacingMs;
    if (!m_job)
        launch();
}

void HeldPollLoop::stop()
{
    m_running = false;
    m_timer.stop();
}

bool HeldPollLoop::isRunning() const
{
    return m_running;
}

bool HeldPollLoop::isPolling() const
{
    return !m_job.isNull();
}

bool HeldPollLoop::holdingGranted() const
{
    return m_granted;
}

int HeldPollLoop::retryDelayMs() const
{
    return m_retryMs;
}

void HeldPollLoop::setRetryDelays(int firstMs, int maxMs)
{
    m_firstRetryMs = qMax(1, firstMs);
    m_maxRetryMs = qMax(m_firstRetryMs, maxMs);
    m_retryMs = m_firstRetryMs;
}

void HeldPollLoop::launch()
{
    if (!m_running || m_job || m_launching)
        return;
    // The starter may wait in a nested event loop (the first request of a run looks the
    // servers up): a start() or a timer in there must not send a second poll.
    m_launching = true;
    HeldPollJob* job = m_starter ? m_starter() : nullptr;
    m_launching = false;
    if (!job) {
        if (m_running)
            scheduleRetry(-1);
        return;
    }
    // Kept also when a stop() came meanwhile: its answer is then ignored, and a later start()
    // waits for it instead of sending a second poll beside it.
    m_job = job;
    m_sent.start();
    connect(job, &HeldPollJob::finished, this, &HeldPollLoop::onJobFinished);
}

void HeldPollLoop::noteNews()
{
    m_quickAnswers = 0;
    m_spacingMs = FirstSpacingMs;
    // A poll held back by the spacing (not a retry after a failure) leaves now.
    if (m_running && !m_job && m_timer.isActive() && m_retryMs == m_firstRetryMs) {
        m_timer.stop();
        launch();
    }
}

void HeldPollLoop::onJobFinished(HeldPollJob* job)
{
    if (job != m_job)
        return;
    m_job.clear();
    const qint64 took = m_sent.elapsed();
    if (job->outcome() != HeldPollJob::Outcome::Answered) {
        // The grant stays as the last answer said: a network error says nothing about it.
        if (m_running)
            scheduleRetry(job->errorCode());
        return;
    }
    m_retryMs = m_firstRetryMs;
    if (!job->holdingGranted()) {
        // The caller's schedule takes over; asking again now would only repeat the answer.
        // Stopped before the signal, so that a receiver may start the loop again.
        m_running = false;
        setGranted(false);
        return;
    }
    setGranted(true);
    if (!m_running || m_job || m_timer.isActive())
        return; // a receiver stopped, or restarted, the loop
    const bool same = job->answerDigest() == m_lastDigest;
    m_lastDigest = job->answerDigest();
    if (took >= QuickAnswerMs || !same) {
        m_quickAnswers = 0;
        m_spacingMs = FirstSpacingMs;
    } else if (++m_quickAnswers >= QuickAnswersBeforeSpacing) {
        m_timer.start(m_spacingMs);
        m_spacingMs = qMin(m_spacingMs * 2, MaxSpacingMs);
        return;
    }
    launch();
}

void HeldPollLoop::scheduleRetry(int errorCode)
{
    const int delay = m_retryMs;
    m_retryMs = qMin(m_retryMs * 2, m_maxRetryMs);
    m_timer.start(delay);
    emit pollFailed(errorCode);
}

void HeldPollLoop::setGranted(bool granted)
{
    if (granted == m_granted)
        return;
    m_granted = granted;
    emit holdingGrantedChanged(granted);
}
