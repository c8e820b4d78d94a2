/*
 * Turns termination signals into a Qt signal through a non-blocking pipe. The handler only writes
 * the signal number, and a socket notifier has the event loop read it, where ordinary code may
 * run. The pipe is shared by the process, so an instance created while another holds it stays
 * inert.
 */
#include "terminationnotifier.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int pipeFds[2] = { -1, -1 };
const int handledSignals[] = { SIGTERM, SIGINT, SIGHUP };

extern "C" void onSignal(int signalNumber)
{
    // write() may change errno, which the interrupted code may still have to read.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // Nothing to do on failure: a full pipe already holds a pending request.
    [[maybe_unused]] const ssize_t written = ::write(pipeFds[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

TerminationNotifier::TerminationNotifier(QObject* parent)
    : QObject(parent)
{
    if (pipeFds[0] != -1 || ::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int sig : handledSignals)
        ::sigaction(sig, &action, nullptr);
    m_notifier = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationNotifier::onReadable);
}

TerminationNotifier::~TerminationNotifier()
{
    if (!m_notifier)
        return;
    // Default handling comes back before the pipe closes, so later signals don't write to a closed
    // descriptor.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int sig : handledSignals)
        ::sigaction(sig, &action, nullptr);
    delete m_notifier;
    m_notifier = nullptr;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    pipeFds[0] = pipeFds[1] = -1;
}

void TerminationNotifier::onReadable()
{
    unsigned char bytes[16];
    int first = 0;
    ssize_t n;
    // Drains the pipe, so queued signals give one emission with the earliest number: SIGINT then
    // SIGTERM emits 2.
    while ((n = ::read(pipeFds[0], bytes, sizeof bytes)) > 0) {
        if (!first)
            first = bytes[0];
    }
    if (first)
        emit terminationRequested(first);
}
