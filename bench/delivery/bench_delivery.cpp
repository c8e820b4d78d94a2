// How fast things reach the other side: two real main windows (offscreen, in this process,
// each with its own transport and services) logged in as two friends on the real server on
// loopback, the recipient with the sender's conversation open.
//
//   - delivery: from the Return key in the sender's composer to the first paint of the
//     recipient's conversation view after the text is in it;
//   - presence and requests: a third account's log-in, log-out and Busy, and a fourth
//     account's friend request and removal, until the recipient's window shows them (the
//     friend list's state, the note handed on to the tray);
//   - idle: the requests each window's transport completes while nothing happens.
//
// Once with the held polls (the default) and once without them (the schedule alone, as
// against a server that does not hold), fresh windows each time, side by side.
//
//   bench_delivery [--smoke]   (a smoke run: a few messages and events, 2 s of idle)
//
// Goals (with the held polls): delivery median at most 30 ms and p99 at most 150 ms; each
// presence and request event at most 1 s (median); fewer idle requests than the schedule.
// Exits 1 when a goal is missed.
#include "bench/common/benchutil.h"
#include "mainwindowfixture.h"
#include "ui/mainwindow/conversationtab.h"
#include "ui/models/friendlistmodel.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTextEdit>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

const QString Alice = QStringLiteral("10001"); // the sender
const QString Bob = QStringLiteral("10002"); // the recipient, who watches
const QString Carol = QStringLiteral("10003"); // a friend who comes and goes
const QString Dave = QStringLiteral("10004"); // asks to be a friend and leaves again
const QString DavePassword = QStringLiteral("dave4");
constexpr int WaitMs = 20000;

QElapsedTimer clockSinceStart;

double nowMs()
{
    return double(clockSinceStart.nsecsElapsed()) / 1e6;
}

// Runs the event loop until the condition holds, looking every millisecond; the time it
// held first, or a negative value after the timeout.
double waitUntil(const std::function<bool()>& condition, int timeoutMs = WaitMs)
{
    if (condition())
        return nowMs();
    QEventLoop loop;
    QTimer look;
    look.setTimerType(Qt::PreciseTimer);
    double when = -1;
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (condition()) {
            when = nowMs();
            loop.quit();
        }
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    look.start(1);
    loop.exec();
    return when;
}

void pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Figures {
    std::vector<double> values;
    bool failed = false;

    double percentile(double p) const
    {
        if (values.empty())
            return -1;
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        const size_t at = std::min(sorted.size() - 1, size_t(p * double(sorted.size() - 1) + 0.5));
        return sorted[at];
    }
    double median() const { return percentile(0.5); }
};

ConversationTab* tabOf(MainWindow* window, const QString& peer)
{
    for (const auto& conversation : MainWindowTester::d(window)->conversations)
        if (conversation->peer == peer)
            return conversation.get();
    return nullptr;
}

// Notes the first paint of a view after it was armed.
class PaintWatch : public QObject {
public:
    double paintedAt = -1;
    bool armed = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (armed && event->type() == QEvent::Paint) {
            paintedAt = nowMs();
            armed = false;
        }
        return QObject::eventFilter(watched, event);
    }
};

// Alice's and Bob's windows, logged in and started at the window's own tick.
class Pair {
public:
    Pair(const ServerProcess& server, AppConfig* config, bool held)
        : m_config(config)
        , m_held(held)
    {
        for (const QString& id : { Alice, Bob })
            QDir(config->userDir(id)).removeRecursively();
        alice = std::make_unique<Desktop>(server);
        bob = std::make_unique<Desktop>(server);
    }

    ~Pair()
    {
        for (MainWindow* window : { aliceWindow.get(), bobWindow.get() }) {
            if (!window)
                continue;
            bool finished = false;
            QObject::connect(window, &MainWindow::exitFinished, [&finished] { finished = true; });
            window->requestExit(false);
            waitUntil([&finished] { return finished; }, 10000);
        }
    }

    bool start()
    {
        if (!alice->logIn(Alice, QStringLiteral("alice1"))
            || !bob->logIn(Bob, QStringLiteral("bob2")))
            return false;
        aliceWindow = std::make_unique<MainWindow>(alice->services(m_config));
        bobWindow = std::make_unique<MainWindow>(bob->services(m_config));
        for (MainWindow* window : { aliceWindow.get(), bobWindow.get() }) {
            window->resize(700, 500);
            MainWindowTester::d(window)->session->setHeldPollsEnabled(m_held);
            window->show();
        }
        ChatSession* a = MainWindowTester::d(aliceWindow.get())->session;
        ChatSession* b = MainWindowTester::d(bobWindow.get())->session;
        const bool ready = waitUntil([=] {
            return a->isTicking() && b->isTicking() && a->isFriend(Bob) && b->isFriend(Alice)
                && a->peerKeysLoaded() && b->peerKeysLoaded() && a->canSend() && b->canSend()
                && (!m_held
                    || (a->messagesHeld() && a->friendListHeld() && b->messagesHeld()
                        && b->friendListHeld()));
        }) >= 0;
        if (!ready)
            return false;
        MainWindowTester::openConversation(bobWindow.get(), Alice);
        MainWindowTester::openConversation(aliceWindow.get(), Bob);
        ConversationTab* view = tabOf(bobWindow.get(), Alice);
        if (!view || !tabOf(aliceWindow.get(), Bob))
            return false;
        view->view->viewport()->installEventFilter(&m_paints);
        // The recipient's window appends what arrives before this sees it.
        QObject::connect(b, &ChatSession::messagesArrived, &m_paints,
            [this](const QString& peer, const QList<MessageRecord>&) {
                if (peer == Alice) {
                    m_paints.armed = true;
                    m_arrivedAt = nowMs();
                }
            });
        QObject::connect(b, &ChatSession::messagesWaiting, &m_paints,
            [this](const QStringList&) { m_waitingAt = nowMs(); });
        return true;
    }

    // Types the text and presses Return in Alice's window; the milliseconds until Bob's view
    // painted it, negative when it did not come.
    double deliver(const QString& text)
    {
        QTextEdit* composer = tabOf(aliceWindow.get(), Bob)->composer;
        QTextBrowser* view = tabOf(bobWindow.get(), Alice)->view;
        composer->setPlainText(text);
        m_paints.paintedAt = -1;
        m_paints.armed = false;
        const double sent = nowMs();
        QTest::keyClick(composer, Qt::Key_Return);
        if (!composer->toPlainText().isEmpty())
            return -1;
        bool shown = false;
        const double painted = waitUntil([&] {
            if (!shown && view->toPlainText().contains(text)) {
                shown = true;
                // Drawn from here on: a paint already counted may have been of an earlier
                // reply.
                if (m_paints.paintedAt < 0)
                    m_paints.armed = true;
            }
            return shown && m_paints.paintedAt >= 0;
        });
        if (qEnvironmentVariableIsSet("DELIVERY_TRACE"))
            std::fprintf(stderr, "trace: waiting %.1f arrived %.1f shown-seen painted %.1f\n",
                m_waitingAt - sent, m_arrivedAt - sent, painted - sent);
        return painted < 0 ? -1 : m_paints.paintedAt - sent;
    }

    // Requests each transport completed over the time while nothing happens.
    std::pair<int, int> idleRequests(int ms)
    {
        int aliceCount = 0, bobCount = 0;
        const QMetaObject::Connection ca = QObject::connect(&alice->connection,
            &ServerConnection::requestFinished, [&aliceCount] { ++aliceCount; });
        const QMetaObject::Connection cb = QObject::connect(
            &bob->connection, &ServerConnection::requestFinished, [&bobCount] { ++bobCount; });
        pause(ms);
        QObject::disconnect(ca);
        QObject::disconnect(cb);
        return { aliceCount, bobCount };
    }

    MainWindowPrivate* bobD() const { return MainWindowTester::d(bobWindow.get()); }

    std::unique_ptr<Desktop> alice, bob;
    std::unique_ptr<MainWindow> aliceWindow, bobWindow;

private:
    AppConfig* m_config;
    bool m_held;
    PaintWatch m_paints;
    double m_waitingAt = -1, m_arrivedAt = -1;
};

struct Events {
    Figures logIn, logOut, busy, request, removal;
};

bool setState(Desktop& desktop, Account::OnlineState state)
{
    int id = 0;
    bool answered = false;
    const QMetaObject::Connection c = QObject::connect(&desktop.account, &Account::setStateFinished,
        [&](int queryID, bool ok, Account::OnlineState) {
            answered = answered || (queryID == id && ok);
        });
    const bool sent = desktop.account.setState(state, id);
    const bool ok = sent && waitUntil([&] { return answered; }) >= 0;
    QObject::disconnect(c);
    return ok;
}

int shownState(MainWindowPrivate* d, const QString& id)
{
    const QModelIndex index = d->friendModel->indexOf(id);
    return index.isValid() ? d->friendModel->data(index, FriendListModel::StateRole).toInt() : -1;
}

// Carol's log-in, Busy and log-out, as Bob's friend list shows them; then Dave's friend
// request and removal, until Bob's window has handed the note on.
bool measureEvents(const ServerProcess& server, Pair& pair, int rounds, Events& events)
{
    MainWindowPrivate* b = pair.bobD();
    Desktop carol(server);
    const auto record = [](Figures& figures, double start, double end) {
        if (end < 0)
            figures.failed = true;
        else
            figures.values.push_back(end - start);
        return end >= 0;
    };
    // Offline to start with, as shown.
    if (!carol.logIn(Carol, QStringLiteral("carol3")) || !setState(carol, Account::Offline)
        || waitUntil([&] { return shownState(b, Carol) == Account::Offline; }) < 0)
        return false;
    for (int i = 0; i < rounds; ++i) {
        // A log-in as the client does it: verified, then online.
        double start = nowMs();
        if (!carol.logIn(Carol, QStringLiteral("carol3")) || !setState(carol, Account::Online))
            return false;
        if (!record(events.logIn, start,
                waitUntil([&] { return shownState(b, Carol) == Account::Online; })))
            return false;
        start = nowMs();
        if (!setState(carol, Account::Busy))
            return false;
        if (!record(events.busy, start,
                waitUntil([&] { return shownState(b, Carol) == Account::Busy; })))
            return false;
        start = nowMs();
        if (!setState(carol, Account::Offline))
            return false;
        if (!record(events.logOut, start,
                waitUntil([&] { return shownState(b, Carol) == Account::Offline; })))
            return false;
    }

    Desktop dave(server);
    if (!dave.logIn(Dave, DavePassword))
        return false;
    bool requested = false, removed = false;
    QObject::connect(b->session, &ChatSession::friendRequested, &dave.account,
        [&requested](const QString& id) { requested = requested || id == Dave; });
    QObject::connect(b->session, &ChatSession::friendRemovedBy, &dave.account,
        [&removed](const QString& id) { removed = removed || id == Dave; });
    const auto handedOn = [b] { return b->notes->noteCount() == 0; };
    for (int i = 0; i < rounds; ++i) {
        requested = false;
        int id = 0;
        double start = nowMs();
        if (!dave.account.addFriend(Bob, id))
            return false;
        if (qEnvironmentVariableIsSet("DELIVERY_TRACE"))
            waitUntil([&] { return requested; }),
                std::fprintf(stderr, "trace: requested %.1f notes %d\n", nowMs() - start,
                    b->notes->noteCount());
        if (!record(events.request, start, waitUntil([&] { return requested && handedOn(); })))
            return false;
        // Accepted, so that Dave can remove Bob again.
        if (!b->session->answerFriendRequest(Dave, true)
            || waitUntil([&] { return b->session->isFriend(Dave); }) < 0)
            return false;
        removed = false;
        start = nowMs();
        if (!dave.account.removeFriend(Bob, id))
            return false;
        if (!record(events.removal, start, waitUntil([&] { return removed && handedOn(); })))
            return false;
        // Bob takes note of it: the friendship ends on his side too.
        if (!b->session->answerFriendRequest(Dave, false) || waitUntil([&] {
                return !b->session->isFriend(Dave) && !b->session->isFriendRequestPending(Dave)
                    && b->session->pendingFriendRequestCount() == 0;
            }) < 0)
            return false;
    }
    return true;
}

struct Run {
    Figures delivery;
    Events events;
    std::pair<int, int> idle { -1, -1 };
};

bool runOnce(const ServerProcess& server, AppConfig* config, bool held, int messages,
    int eventRounds, int idleMs, Run& run)
{
    Pair pair(server, config, held);
    if (!pair.start()) {
        std::fprintf(stderr, "the windows did not start (held polls %s)\n", held ? "on" : "off");
        return false;
    }
    // Settled: the start-up tasks have run.
    pause(held ? 500 : 3000);
    QRandomGenerator random(held ? 7 : 8);
    for (int i = 0; i < messages; ++i) {
        const double ms = pair.deliver(QStringLiteral("message %1 of run %2").arg(i).arg(held));
        if (ms < 0) {
            std::fprintf(stderr, "message %d did not arrive\n", i);
            return false;
        }
        run.delivery.values.push_back(ms);
        // Sends at no fixed phase of the one-second tick.
        pause(int(random.bounded(50, held ? 150 : 1000)));
    }
    if (eventRounds > 0 && !measureEvents(server, pair, eventRounds, run.events)) {
        std::fprintf(stderr, "a presence or request event did not arrive\n");
        return false;
    }
    pause(1000);
    run.idle = pair.idleRequests(idleMs);
    return true;
}

void printFigures(const char* what, const Figures& f)
{
    std::printf("  %-34s median %8.1f ms   p99 %8.1f ms   max %8.1f ms   (%zu)\n", what, f.median(),
        f.percentile(0.99), f.percentile(1.0), f.values.size());
}

} // namespace

int main(int argc, char** argv)
{
    BenchUtil::takeSmokeFlag(argc, argv);
    // A home of its own: the windows' settings and histories go there.
    QTemporaryDir home;
    if (!home.isValid())
        return BenchUtil::CheckFailed;
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/.local/share")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/.cache")).toLocal8Bit());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    clockSinceStart.start();
    BenchUtil::printMachine();

    const int heldMessages = BenchUtil::pick(5, 60);
    const int scheduleMessages = BenchUtil::pick(1, 10);
    const int eventRounds = BenchUtil::pick(2, 10);
    const int idleMs = BenchUtil::pick(2000, 60000);

    ServerProcess server;
    if (!server.seedDemo() || !server.addUser(Dave, DavePassword) || !server.start()) {
        std::fprintf(stderr, "the server did not start\n");
        return BenchUtil::CheckFailed;
    }
    AppConfig config;
    BoxAnswerer boxes;

    std::printf("two real main windows in one process (offscreen), each with its own transport; "
                "parlox-server on loopback (SQLite)\n");
    std::fflush(stdout);
    Run held, schedule;
    if (!runOnce(server, &config, true, heldMessages, eventRounds, idleMs, held))
        return BenchUtil::CheckFailed;
    if (!runOnce(server, &config, false, scheduleMessages, 0, idleMs, schedule))
        return BenchUtil::CheckFailed;

    std::printf("delivery, Return in the sender's window to the paint of the recipient's view:\n");
    printFigures("held polls", held.delivery);
    printFigures("schedule alone (held polls off)", schedule.delivery);
    std::printf("  median ratio schedule / held: %.0fx\n",
        schedule.delivery.median() / std::max(0.001, held.delivery.median()));
    std::printf("presence and requests, until the recipient's window shows them (held polls):\n");
    printFigures("friend logs in", held.events.logIn);
    printFigures("friend goes busy", held.events.busy);
    printFigures("friend logs out (offline)", held.events.logOut);
    printFigures("friend request", held.events.request);
    printFigures("friend removal", held.events.removal);
    std::printf("idle requests completed in %d s (sender, recipient):\n", idleMs / 1000);
    std::printf("  held polls: %d, %d   schedule alone: %d, %d\n", held.idle.first,
        held.idle.second, schedule.idle.first, schedule.idle.second);

    const auto within = [](const Figures& f, double ms) { return f.median() <= ms; };
    const bool goals = held.delivery.median() <= 30 && held.delivery.percentile(0.99) <= 150
        && within(held.events.logIn, 1000) && within(held.events.busy, 1000)
        && within(held.events.logOut, 1000) && within(held.events.request, 1000)
        && within(held.events.removal, 1000)
        && held.idle.first + held.idle.second < schedule.idle.first + schedule.idle.second;
    std::printf("goals (held: delivery median <= 30 ms, p99 <= 150 ms; events <= 1 s; fewer idle "
                "requests): %s\n",
        goals ? "met" : "MISSED");
    return BenchUtil::goalStatus(goals);
}
