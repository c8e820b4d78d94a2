// What the window shows after a crash, a kill or a lost server must be true: a send cut off
// by the end of its process is failed (and can be resent), a draft being typed is on disk
// without an orderly exit, the state the user chose comes back, a server that went away is
// shown as lost and found again by itself, a failed save of the peer keys is reported, and
// nothing goes out once the exit sequence ran.

#include "mainwindowfixture.h"
#include "resources/parloxresources.h"
#include "storage/usersession.h"
#include "ui/chatlogic/messagerenderer.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QLockFile>
#include <QMenu>
#include <QTextBrowser>
#include <QTextEdit>

namespace {

const QString Alice = QStringLiteral("10001");
const QString Bob = QStringLiteral("10002");
const QString Carol = QStringLiteral("10003");
const QString Dave = QStringLiteral("10004");
const QString Erin = QStringLiteral("10005");
const QString Password = QStringLiteral("secret1");
constexpr int WaitMs = 20000;

// The user's data directory as on a first run (the test home outlives a run).
QString freshUserDir(AppConfig* config, const QString& user)
{
    const QString dir = config->userDir(user);
    QDir(dir).removeRecursively();
    return config->userDir(user);
}

ConversationTab* conversationOf(MainWindow* window, const QString& peer)
{
    return MainWindowTester::conversation(window, peer);
}

} // namespace

class TestMainWindowRecovery : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void interruptedSendFailsAtLoad();
    void draftOnDiskWhileTyping();
    void chosenStateComesBack_data();
    void chosenStateComesBack();
    void keysSaveFailureReported_data();
    void keysSaveFailureReported();
    void nothingSentAfterExit();
    void lostServerShownAndFound();

private:
    ServerProcess server;
    std::unique_ptr<AppConfig> config;
};

void TestMainWindowRecovery::initTestCase()
{
    parloxInitResources();
    for (const QString& id : { Alice, Bob, Carol, Dave, Erin })
        QVERIFY(server.addUser(id, Password));
    QVERIFY(server.start());
    config = std::make_unique<AppConfig>();
}

void TestMainWindowRecovery::interruptedSendFailsAtLoad()
{
    // The history as a killed process left it: one message delivered, one still sending.
    const QString dir = freshUserDir(config.get(), Alice);
    QVERIFY(!dir.isEmpty());
    {
        UserSession store;
        store.addSession(Bob);
        UserSessionEntry& entry = store.getSession(Bob);
        entry.open = true;
        MessageRecord delivered;
        delivered.sender = Alice;
        delivered.time = QDateTime::currentDateTime();
        delivered.type = int(SendState::Delivered);
        delivered.content = "<div class=c>got there</div>";
        MessageRecord cut = delivered;
        cut.type = int(SendState::Sending);
        cut.content = "<div class=c>cut off</div>";
        QVERIFY(entry.messages.addRecord(delivered));
        QVERIFY(entry.messages.addRecord(cut));
        QVERIFY(store.saveSessions(dir));
    }

    BoxAnswerer boxes;
    Desktop desktop(server);
    QVERIFY(desktop.logIn(Alice, Password));
    auto window = std::make_unique<MainWindow>(desktop.services(config.get()));
    QVERIFY(showAndStart(window.get()));
    MainWindowTester::openConversation(window.get(), Bob);

    const QList<MessageRecord> records = MainWindowTester::d(window.get())
                                             ->session->sessions()
                                             .getSession(Bob)
                                             .messages.allRecords();
    QCOMPARE(records.size(), 2);
    QCOMPARE(sendStateOf(records.at(0)), SendState::Delivered);
    QCOMPARE(sendStateOf(records.at(1)), SendState::Failed);
    ConversationTab* tab = conversationOf(window.get(), Bob);
    QVERIFY(tab);
    const QString shown = tab->view->toPlainText();
    QVERIFY2(!shown.contains(QStringLiteral("Sending…")), qPrintable(shown));
    QVERIFY(shown.contains(QLatin1String("Not sent")));
    // Exactly one resend link: the cut-off message's.
    QCOMPARE(tab->view->toHtml().count(resendLinkScheme() + QLatin1Char(':')), 1);
    window->requestExit(false);
}

void TestMainWindowRecovery::draftOnDiskWhileTyping()
{
    QVERIFY(!freshUserDir(config.get(), Bob).isEmpty());
    BoxAnswerer boxes;
    Desktop desktop(server);
    QVERIFY(desktop.logIn(Bob, Password));
    auto window = std::make_unique<MainWindow>(desktop.services(config.get()));
    QVERIFY(showAndStart(window.get()));
    const QString dir = MainWindowTester::d(window.get())->session->userDir();
    MainWindowTester::openConversation(window.get(), Carol);
    ConversationTab* tab = conversationOf(window.get(), Carol);
    QVERIFY(tab);

    // Typed, no tab switch, no exit: what a kill would leave on disk.
    const auto draftOnDisk = [&dir]() {
        UserSession store;
        if (!store.loadSessions(dir))
            return QString();
        return QString::fromUtf8(store.getSession(Carol).draft);
    };
    QTest::keyClicks(tab->composer, QStringLiteral("half a sentence"));
    QTRY_VERIFY_WITH_TIMEOUT(
        draftOnDisk().contains(QLatin1String("half a sentence")), DraftSave::DelayMs + 3000);

    // Typing on is saved again after the next pause.
    QTest::keyClicks(tab->composer, QStringLiteral(" and more"));
    QTRY_VERIFY_WITH_TIMEOUT(draftOnDisk().contains(QLatin1String("half a sentence and more")),
        DraftSave::DelayMs + 3000);

    // The next run, after the kill, shows it in the composer.
    MainWindowPrivate* d = MainWindowTester::d(window.get());
    d->exit->endWithoutSaving();
    d->draftTimer.stop();
    d->lock.reset();
    window.reset();
    auto again = std::make_unique<MainWindow>(desktop.services(config.get()));
    QVERIFY(showAndStart(again.get()));
    MainWindowTester::openConversation(again.get(), Carol);
    QCOMPARE(conversationOf(again.get(), Carol)->composer->toPlainText(),
        QStringLiteral("half a sentence and more"));
    again->requestExit(false);
}

void TestMainWindowRecovery::chosenStateComesBack_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("fromTray");
    QTest::newRow("busy, from the selector") << int(Account::Busy) << false;
    QTest::newRow("hidden, from the tray menu") << int(Account::Hide) << true;
    QTest::newRow("online again") << int(Account::Online) << false;
}

void TestMainWindowRecovery::chosenStateComesBack()
{
    QFETCH(int, state);
    QFETCH(bool, fromTray);

    BoxAnswerer boxes;
    {
        Desktop desktop(server);
        QVERIFY(desktop.logIn(Dave, Password));
        MainWindow window(desktop.services(config.get()));
        QVERIFY(showAndStart(&window));
        QTRY_VERIFY(desktop.account.state() != Account::NoState
            && desktop.account.state() != Account::Offline);
        auto* combo = window.findChild<QComboBox*>(QStringLiteral("comboState"));
        QVERIFY(combo);
        if (fromTray) {
            // The tray menu, filled as when it is first shown.
            QMenu* menu = MainWindowTester::d(&window)->tray->menu();
            emit menu->aboutToShow();
            QAction* entry = nullptr;
            for (QAction* action : menu->actions())
                if (!action->isSeparator() && action->data().toInt() == state)
                    entry = action;
            QVERIFY(entry);
            entry->trigger();
        } else {
            combo->setCurrentIndex(combo->findData(state));
        }
        QTRY_COMPARE(int(desktop.account.state()), state);
        window.requestExit(false);
    }

    // The exit left the account offline on the server, and a new log-in reports that.
    Desktop desktop(server);
    QVERIFY(desktop.logIn(Dave, Password));
    QCOMPARE(desktop.account.state(), Account::Offline);
    MainWindow window(desktop.services(config.get()));
    QVERIFY(showAndStart(&window));
    auto* combo = window.findChild<QComboBox*>(QStringLiteral("comboState"));
    QCOMPARE(combo->currentData().toInt(), state);
    QTRY_COMPARE(int(desktop.account.state()), state);
    QCOMPARE(combo->currentData().toInt(), state);
    window.requestExit(false);
}

void TestMainWindowRecovery::keysSaveFailureReported_data()
{
    QTest::addColumn<bool>("retry");
    QTest::newRow("quit anyway") << false;
    QTest::newRow("retry after the cause is gone") << true;
}

void TestMainWindowRecovery::keysSaveFailureReported()
{
    QFETCH(bool, retry);

    const QString dir = freshUserDir(config.get(), Erin);
    BoxAnswerer boxes;
    Desktop desktop(server);
    QVERIFY(desktop.logIn(Erin, Password));
    auto window = std::make_unique<MainWindow>(desktop.services(config.get()));
    QVERIFY(showAndStart(window.get()));
    // The keys can be written once the record log-in gave the key that seals them.
    QTRY_VERIFY_WITH_TIMEOUT(MainWindowTester::d(window.get())->session->peerKeysLoaded(), WaitMs);
    const QString keysFile = dir + QStringLiteral("/session2.dat");
    QFile::remove(keysFile);
    QVERIFY(QDir().mkpath(keysFile + QStringLiteral("/blocker")));

    int asked = 0;
    boxes.setAnswer([&](const QMessageBox* box) {
        if (box->windowTitle() != QLatin1String("Cannot save keys"))
            return QMessageBox::NoButton;
        ++asked;
        if (retry && asked == 1) {
            QDir(keysFile).removeRecursively();
            return QMessageBox::Retry;
        }
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == QLatin1String("Quit anyway"))
                button->click();
        }
        return QMessageBox::Ignore;
    });
    QSignalSpy finished(window.get(), &MainWindow::exitFinished);
    window->requestExit(false);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(asked, 1);
    // The exit claims success only when the keys were written too; the history was.
    QCOMPARE(finished.at(0).at(0).toBool(), retry);
    QCOMPARE(QFileInfo(keysFile).isFile(), retry);
    QVERIFY(QFileInfo(dir + QStringLiteral("/session.dat")).isFile());
    QDir(keysFile).removeRecursively();
}

void TestMainWindowRecovery::nothingSentAfterExit()
{
    BoxAnswerer boxes;
    Desktop desktop(server);
    QVERIFY(desktop.logIn(Erin, Password));
    auto window = std::make_unique<MainWindow>(desktop.services(config.get()));
    QVERIFY(showAndStart(window.get()));
    MainWindowPrivate* d = MainWindowTester::d(window.get());
    MainWindow* w = window.get();

    // The exit comes while the box about a removal is open (Quit from the tray, a
    // termination signal) and closes it; the removal must not go out afterwards.
    QSignalSpy finished(w, &MainWindow::exitFinished);
    boxes.setAnswer([w](const QMessageBox* box) {
        if (box->windowTitle() == QLatin1String("Friend removed")) {
            w->requestExit(false);
            return QMessageBox::Ignore;
        }
        return QMessageBox::NoButton;
    });
    MainWindowTester::answerFriendRemoved(w, Bob);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(d->session->pendingFriendRequestCount(), 0);
}

void TestMainWindowRecovery::lostServerShownAndFound()
{
    BoxAnswerer boxes;
    Desktop alice(server);
    Desktop carol(server);
    QVERIFY(alice.logIn(Alice, Password));
    QVERIFY(carol.logIn(Carol, Password));
    // Friends: a request, and the other side's request accepts it.
    for (auto [desktop, peer] : { std::make_pair(&alice, Carol), std::make_pair(&carol, Alice) }) {
        QSignalSpy added(&desktop->account, &Account::addFriendFinished);
        int queryID = 0;
        QVERIFY(desktop->account.addFriend(peer, queryID));
        QTRY_COMPARE(added.count(), 1);
    }
    config->setOnlineState(Alice, Account::Online);
    auto window = std::make_unique<MainWindow>(alice.services(config.get()));
    window->resize(700, 420);
    QVERIFY(showAndStart(window.get()));
    MainWindowPrivate* d = MainWindowTester::d(window.get());
    QTRY_VERIFY_WITH_TIMEOUT(d->session->friends().contains(Carol), WaitMs);
    auto* combo = window->findChild<QComboBox*>(QStringLiteral("comboState"));
    auto* banner = window->findChild<QFrame*>(QStringLiteral("frameConnection"));
    QVERIFY(combo && banner);
    const QBrush greyed = window->palette().brush(QPalette::Disabled, QPalette::Text);
    const auto isGreyed = [&](const QString& ID) {
        const QModelIndex index = d->friendModel->indexOf(ID);
        return index.isValid() && index.data(Qt::ForegroundRole).value<QBrush>() == greyed;
    };
    QTRY_COMPARE(alice.account.state(), Account::Online);
    // The conversation with oneself: its title shows the own state.
    MainWindowTester::openConversation(window.get(), Alice);

    // One failed request is no lost server.
    emit alice.account.queryError(0, Account::QueryError::NetworkError);
    QTest::qWait(200);
    QVERIFY(!banner->isVisible());

    // The server goes away: the window says so, the user and every friend look offline.
    QVERIFY(server.stop());
    QTRY_VERIFY_WITH_TIMEOUT(banner->isVisible(), WaitMs);
    QVERIFY(window->findChild<QLabel*>(QStringLiteral("labelConnection"))
                ->text()
                .contains(QLatin1String("Connection to the server lost")));
    QCOMPARE(combo->currentText(), QStringLiteral("Disconnected"));
    QVERIFY(window->windowTitle().contains(QLatin1String("Disconnected")));
    QTRY_VERIFY(isGreyed(Carol));
    QVERIFY(isGreyed(Alice));
    QCOMPARE(d->friendModel->iconPath(Carol), MainWindow::stateIconPath(Account::Offline, false));
    QCOMPARE(d->friendModel->iconPath(Alice), MainWindow::stateIconPath(Account::Offline, true));
    window->grab().save(QStringLiteral("connection-lost.png"));

    // A state chosen meanwhile is kept for when the server is back.
    combo->setCurrentIndex(combo->findData(int(Account::Busy)));
    QCOMPARE(combo->currentText(), QStringLiteral("Disconnected"));

    // Back: found again without the user, with the chosen state.
    QVERIFY(server.start());
    QTRY_VERIFY_WITH_TIMEOUT(!banner->isVisible(), WaitMs);
    QTRY_COMPARE(alice.account.state(), Account::Busy);
    QTRY_COMPARE(combo->currentData().toInt(), int(Account::Busy));
    QCOMPARE(combo->findText(QStringLiteral("Disconnected")), -1);
    QTRY_VERIFY(!isGreyed(Carol));
    QVERIFY(!window->windowTitle().contains(QLatin1String("Disconnected")));
    // The own icons follow the state with the next tick's task.
    QTRY_COMPARE(d->friendModel->iconPath(Alice), MainWindow::stateIconPath(Account::Busy, true));
    window->grab().save(QStringLiteral("connection-back.png"));
    window->requestExit(false);
}

QTEST_MAIN(TestMainWindowRecovery)
#include "tst_mainwindow_recovery.moc"
