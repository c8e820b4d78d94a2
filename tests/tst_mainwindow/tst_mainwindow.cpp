// The main window's frame against the real server: the exit sequence (bounded wait, one
// save, re-entrant requests), the question on close, the single-instance lock, a damaged
// history file, and the state selector.

#include "mainwindowfixture.h"
#include "resources/parloxresources.h"
#include "storage/usersession.h"
#include "ui/dialogs/preferencedialog.h"
#include "ui/spellcheck/composerspelling.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QInputDialog>
#include <QPushButton>
#include <QTextEdit>
#include <QWheelEvent>

namespace {

const QString Alice = QStringLiteral("10001");
const QString Bob = QStringLiteral("10002");
const QString Carol = QStringLiteral("10003");
const QString Dave = QStringLiteral("10004");
const QString Password = QStringLiteral("secret1");
constexpr int ExitLimitMs = 3000;

} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void exitSequence_data();
    void exitSequence();
    void closeAsksFirst_data();
    void closeAsksFirst();
    void saveFailureOffersRetry_data();
    void saveFailureOffersRetry();
    void secondInstanceRefused();
    void damagedHistoryIsKept();
    void stateSelectorShowsAccountState();
    void statusMessageFromTheStateSelector_data();
    void statusMessageFromTheStateSelector();
    void spellingFollowsTheSetting();

private:
    ServerProcess server;
    std::unique_ptr<AppConfig> config;
};

void TestMainWindow::initTestCase()
{
    parloxInitResources();
    for (const QString& id : { Alice, Bob, Carol, Dave })
        QVERIFY(server.addUser(id, Password));
    QVERIFY(server.start());
    config = std::make_unique<AppConfig>();
}

void TestMainWindow::exitSequence_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<bool>("logIn");
    QTest::addColumn<bool>("stopServer");
    QTest::addColumn<int>("maxMs");

    // The offline request is answered: the wait ends on setStateFinished.
    QTest::newRow("answered") << Alice << true << false << ExitLimitMs;
    // The server is gone: the wait ends on the request's queryError.
    QTest::newRow("server stopped") << Bob << true << true << ExitLimitMs;
    // Not logged in: setState refuses and there is nothing to wait for. (Without a user
    // there is no data directory either: nothing is saved, and the user was told so.)
    QTest::newRow("refused") << Carol << false << false << 1000;
}

void TestMainWindow::exitSequence()
{
    QFETCH(QString, user);
    QFETCH(bool, logIn);
    QFETCH(bool, stopServer);
    QFETCH(int, maxMs);

    BoxAnswerer boxes;
    Desktop desktop(server);
    if (logIn) {
        QVERIFY(desktop.logIn(user, Password));
    } else {
        // A log-in that cannot reach any server: the ID is known, no session exists.
        desktop.connection.setRootServer(QStringLiteral("127.0.0.1"), 1);
        desktop.account.verify(user, Password);
    }
    auto window = std::make_unique<MainWindow>(desktop.services(config.get()));
    window->setExitWaitLimit(ExitLimitMs);
    QVERIFY(showAndStart(window.get()));
    MainWindowPrivate* d = MainWindowTester::d(window.get());
    QCOMPARE(d->session->userDir().isEmpty(), !logIn);
    const QString sessionFile = d->session->userDir() + QStringLiteral("/session.dat");
    if (logIn)
        QFile::remove(sessionFile);
    else
        QTRY_VERIFY(boxes.sawTitle(QStringLiteral("No data directory")));
    const int boxesBefore = boxes.titles.size();

    if (stopServer)
        QVERIFY(server.stop());

    QSignalSpy finished(window.get(), &MainWindow::exitFinished);
    // Further requests while the sequence waits (tray Quit, a second close, a signal) must
    // neither start a second sequence nor save twice.
    int nested = 0;
    QTimer::singleShot(10, window.get(), [&] {
        window->requestExit(false);
        window->close();
        ++nested;
    });
    QElapsedTimer clock;
    clock.start();
    window->requestExit(false);
    const qint64 elapsed = clock.elapsed();

    QCOMPARE(finished.count(), 1);
    QVERIFY2(elapsed < maxMs, qPrintable(QString::number(elapsed)));
    QVERIFY(!window->isVisible());
    QVERIFY(!d->session->isTicking());
    QCOMPARE(QFile::exists(sessionFile), logIn);
    QCOMPARE(finished.at(0).at(0).toBool(), logIn);
    QTest::qWait(50);
    QVERIFY(nested <= 1);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(boxes.titles.size(), boxesBefore);

    window.reset();
    if (stopServer)
        QVERIFY(server.start());
}

void TestMainWindow::closeAsksFirst_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("exits");

    QTest::newRow("yes") << int(QMessageBox::Yes) << true;
    QTest::newRow("no") << int(QMessageBox::No) << false;
    // Quit from the tray while the question is open ends the program once.
    QTest::newRow("quit during question") << int(QMessageBox::Ignore) << true;
}

void TestMainWindow::closeAsksFirst()
{
    QFETCH(int, answer);
    QFETCH(bool, exits);

    Desktop desktop(server);
    QVERIFY(desktop.logIn(Dave, Password));
    auto window = std::make_unique<MainWindow>(desktop.services(config.get()));
    QVERIFY(showAndStart(window.get()));
    QSignalSpy finished(window.get(), &MainWindow::exitFinished);

    BoxAnswerer boxes;
    MainWindow* w = window.get();
    boxes.setAnswer([w, answer](const QMessageBox* box) {
        if (box->windowTitle() == QLatin1String("Exit Parlox")
            && answer == int(QMessageBox::Ignore)) {
            w->requestExit(false);
            w->requestExit(false);
        }
        return QMessageBox::StandardButton(answer);
    });
    window->requestExit(true);
    QTRY_VERIFY(boxes.sawTitle(QStringLiteral("Exit Parlox")));
    QTRY_COMPARE(finished.count(), exits ? 1 : 0);
    QTest::qWait(100);
    QCOMPARE(finished.count(), exits ? 1 : 0);
    QCOMPARE(window->isVisible(), !exits);
    QCOMPARE(MainWindowTester::d(w)->session->isTicking(), !exits);
    if (!exits) {
        window->requestExit(false);
        QCOMPARE(finished.count(), 1);
    }
}

void TestMainWindow::saveFailureOffersRetry_data()
{
    QTest::addColumn<bool>("retry");
    QTest::newRow("quit anyway") << false;
    QTest::newRow("retry after the cause is gone") << true;
}

void TestMainWindow::saveFailureOffersRetry()
{
    QFETCH(bool, retry);

    Desktop desktop(server);
    QVERIFY(desktop.logIn(Dave, Password));
    auto window = std::make_unique<MainWindow>(desktop.services(config.get()));
    QVERIFY(showAndStart(window.get()));
    const QString dir = MainWindowTester::d(window.get())->session->userDir();
    const QString sessionFile = dir + QStringLiteral("/session.dat");
    // A directory in the file's place: nothing can be written there.
    QFile::remove(sessionFile);
    QVERIFY(QDir().mkpath(sessionFile + QStringLiteral("/blocker")));

    BoxAnswerer boxes;
    int asked = 0;
    boxes.setAnswer([&](const QMessageBox* box) {
        if (box->windowTitle() != QLatin1String("Cannot save history"))
            return QMessageBox::NoButton;
        ++asked;
        if (retry && asked == 1) {
            QDir(sessionFile).removeRecursively();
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
    QCOMPARE(finished.at(0).at(0).toBool(), retry);
    QCOMPARE(QFileInfo(sessionFile).isFile(), retry);
    QDir(sessionFile).removeRecursively();
}

void TestMainWindow::secondInstanceRefused()
{
    BoxAnswerer boxes;
    Desktop first(server);
    QVERIFY(first.logIn(Alice, Password));
    auto window = std::make_unique<MainWindow>(first.services(config.get()));
    QVERIFY(showAndStart(window.get()));
    const QString sessionFile =
        MainWindowTester::d(window.get())->session->userDir() + QStringLiteral("/session.dat");

    Desktop second(server);
    QVERIFY(second.logIn(Alice, Password));
    auto other = std::make_unique<MainWindow>(second.services(config.get()));
    QSignalSpy refused(other.get(), &MainWindow::instanceRefused);
    QSignalSpy otherFinished(other.get(), &MainWindow::exitFinished);
    other->show();
    QTRY_COMPARE(refused.count(), 1);
    QVERIFY(boxes.sawTitle(QStringLiteral("Parlox is already running")));
    QTRY_VERIFY(!other->isVisible());
    QVERIFY(!MainWindowTester::d(other.get())->session->isTicking());
    // The refused window neither saves nor takes part in the exit.
    QCOMPARE(otherFinished.count(), 0);
    other.reset();

    QFile::remove(sessionFile);
    window->requestExit(false);
    QVERIFY(QFile::exists(sessionFile));

    // With the first window gone the lock is free again.
    Desktop third(server);
    QVERIFY(third.logIn(Alice, Password));
    auto again = std::make_unique<MainWindow>(third.services(config.get()));
    QVERIFY(showAndStart(again.get()));
    QVERIFY(!MainWindowTester::d(again.get())->instanceRefused);
    again->requestExit(false);
}

void TestMainWindow::damagedHistoryIsKept()
{
    BoxAnswerer boxes;
    const QString dir = config->userDir(Bob);
    QVERIFY(!dir.isEmpty());
    QFile file(dir + QStringLiteral("/session.dat"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("ParloxSessList\x02 this is not a session list");
    file.close();

    Desktop desktop(server);
    QVERIFY(desktop.logIn(Bob, Password));
    auto window = std::make_unique<MainWindow>(desktop.services(config.get()));
    QVERIFY(showAndStart(window.get()));
    QTRY_VERIFY(boxes.sawTitle(QStringLiteral("Conversation history damaged")));
    const QString kept = MainWindowTester::d(window.get())->session->corruptFilePath();
    QVERIFY(!kept.isEmpty());
    QVERIFY(QFile::exists(kept));
    QVERIFY(boxes.texts.join(QLatin1Char('\n')).contains(QDir::toNativeSeparators(kept)));
    // The first run's conversation with oneself is there.
    QCOMPARE(MainWindowTester::d(window.get())->currentPeer, Bob);
    window->requestExit(false);
}

void TestMainWindow::stateSelectorShowsAccountState()
{
    BoxAnswerer boxes;
    // The state chosen last comes back at log-in (Hide, from the last run of this test).
    config->setOnlineState(Carol, Account::Online);
    Desktop desktop(server);
    QVERIFY(desktop.logIn(Carol, Password));
    auto window = std::make_unique<MainWindow>(desktop.services(config.get()));
    QVERIFY(showAndStart(window.get()));
    auto* combo = window->findChild<QComboBox*>(QStringLiteral("comboState"));
    QVERIFY(combo);

    // With Online chosen last, logging in brings the user online.
    QTRY_COMPARE(desktop.account.state(), Account::Online);
    QCOMPARE(combo->currentData().toInt(), int(Account::Online));

    // A change made elsewhere (the tray menu) shows in the selector once answered.
    QSignalSpy changed(&desktop.account, &Account::setStateFinished);
    int queryID = 0;
    QVERIFY(desktop.account.setState(Account::Busy, queryID));
    QTRY_COMPARE(changed.count(), 1);
    QCOMPARE(combo->currentData().toInt(), int(Account::Busy));

    // The user's own choice goes to the server.
    combo->setCurrentIndex(combo->findData(int(Account::Hide)));
    QTRY_COMPARE(changed.count(), 2);
    QCOMPARE(desktop.account.state(), Account::Hide);
    QCOMPARE(combo->currentData().toInt(), int(Account::Hide));
    window->requestExit(false);
}

// The selector's last entry edits the status message in a small box that starts from the
// current text; the selector stays on the state.
void TestMainWindow::statusMessageFromTheStateSelector_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<QString>("result");
    QTest::newRow("new text") << "at lunch" << true << "at lunch";
    QTest::newRow("cancelled") << "at lunch" << false << "in a meeting";
    QTest::newRow("emptied") << "" << true << "";
    QTest::newRow("blanks around are dropped") << "  back at 3  " << true << "back at 3";
}

void TestMainWindow::statusMessageFromTheStateSelector()
{
    QFETCH(QString, typed);
    QFETCH(bool, accept);
    QFETCH(QString, result);
    BoxAnswerer boxes;
    Desktop desktop(server);
    QVERIFY(desktop.logIn(Dave, Password));
    QSignalSpy stored(&desktop.account, &Account::setOfflineMsgFinished);
    int queryID = 0;
    QVERIFY(desktop.account.setOfflineMsg(QStringLiteral("in a meeting"), queryID));
    QTRY_COMPARE(stored.count(), 1);
    auto window = std::make_unique<MainWindow>(desktop.services(config.get()));
    QVERIFY(showAndStart(window.get()));
    auto* combo = window->findChild<QComboBox*>(QStringLiteral("comboState"));
    QTRY_COMPARE(combo->currentData().toInt(), int(Account::Online));
    const int entry = combo->findText(QStringLiteral("Set status message\u2026"));
    QVERIFY(entry > 0);
    // Scrolling over the selector changes nothing (the wheel would step to Busy, then Hide).
    const QPointF at(5, 5);
    QWheelEvent wheel(at, combo->mapToGlobal(at.toPoint()), QPoint(), QPoint(0, -120), Qt::NoButton,
        Qt::NoModifier, Qt::NoScrollPhase, false);
    for (int step = 0; step < 2; ++step)
        QApplication::sendEvent(combo, &wheel);
    QCOMPARE(combo->currentData().toInt(), int(Account::Online));

    QString prefilled;
    bool answered = false;
    QTimer handler;
    connect(&handler, &QTimer::timeout, [&] {
        auto* input = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        if (!input || answered)
            return;
        answered = true;
        prefilled = input->textValue();
        input->setTextValue(typed);
        if (accept)
            input->accept();
        else
            input->reject();
    });
    handler.start(10);
    combo->setCurrentIndex(entry);
    QTRY_VERIFY(answered);
    QCOMPARE(prefilled, QStringLiteral("in a meeting"));
    QCOMPARE(combo->currentData().toInt(), int(Account::Online));
    if (result != QLatin1String("in a meeting"))
        QTRY_COMPARE(stored.count(), 2);
    else
        QTest::qWait(200);
    QCOMPARE(desktop.account.offlineMsg(), result);
    QCOMPARE(stored.count(), result != QLatin1String("in a meeting") ? 2 : 1);
    // The title of the own conversation shows it.
    QCOMPARE(window->windowTitle().contains(QStringLiteral("]-") + result), !result.isEmpty());
    window->requestExit(false);
}

// The composers check spelling until the user turns it off in the settings (OK), and the
// setting is kept for the next log-in.
void TestMainWindow::spellingFollowsTheSetting()
{
    if (!SpellChecker::isCompiledIn())
        QSKIP("built without the spelling library");
    const QString dictDir =
        QFileInfo(QFINDTESTDATA("../tst_spellchecker/dict/test.aff")).absolutePath();
    BoxAnswerer boxes;
    config->setSpellCheck(Carol, true);
    Desktop desktop(server);
    QVERIFY(desktop.logIn(Carol, Password));
    auto window = std::make_unique<MainWindow>(desktop.services(config.get()));
    QVERIFY(showAndStart(window.get()));
    MainWindowPrivate* d = MainWindowTester::d(window.get());
    QVERIFY(d->spelling->load(QString(), QLocale::c(), { dictDir }));
    QTRY_VERIFY(!d->conversations.empty());
    QTextEdit* composer = d->conversations.front()->composer;
    QVERIFY(d->spelling->isChecking(composer));

    QTimer handler;
    connect(&handler, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<PreferenceDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        auto* spelling = dialog->findChild<QCheckBox*>(QStringLiteral("checkSpelling"));
        if (spelling->isChecked())
            spelling->click();
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    handler.start(10);
    MainWindowTester::chooseAppMenuEntry(window.get(), 3);
    QVERIFY(!d->spelling->isChecking(composer));
    QVERIFY(!config->spellCheck(Carol));
    // A conversation opened now is not checked either.
    MainWindowTester::openConversation(window.get(), Alice);
    QTextEdit* other = d->conversations.back()->composer;
    QVERIFY(other != composer);
    QVERIFY(!d->spelling->isChecking(other));
    window->requestExit(false);
    config->setSpellCheck(Carol, true);
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
