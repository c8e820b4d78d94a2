// The log-in window against the real server (and a scripted one where the server must stall
// or stay silent): typing and Return log in and open the main window; every failure gives
// its own box; Return never cancels a running attempt and nothing happens while verify() is
// still waiting on the stack; the stored root server reaches the transport.
#include "clientbackend.h"
#include "config/appconfig.h"
#include "loginwindow.h"
#include "net/serverconnection.h"
#include "net/wire.h"
#include "parloxresources.h"
#include "scriptedhttpserver.h"
#include "serveraddress.h"
#include "serverconfigdialog.h"
#include "serverprocess.h"
#include "ui/common/appservices.h"
#include "ui/mainwindow/mainwindow.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTcpServer>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

// Closes every message box that becomes the active modal window and records it.
class MessageBoxCatcher : public QObject {
public:
    // Copied out before the box is closed, so a test can compare the values after the box itself
    // may be gone.
    struct Box {
        QString title;
        QString text;
        QMessageBox::Icon icon;
    };
    // Polls from a timer because a modal box runs its own event loop, and the code that opened it
    // gets no further until the box closes. The timer still fires inside that loop, so a test that
    // is itself blocked there comes free again. Create the catcher before the action that may
    // raise a box.
    MessageBoxCatcher()
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            // Null both when nothing is modal and when the modal widget is some other dialog, so
            // the settings dialog is left alone.
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            // Recorded before done(), so the list holds the boxes in order of appearance and its
            // size is the number of boxes so far.
            boxes.append({ box->windowTitle(), box->text(), box->icon() });
            box->done(QMessageBox::Ok);
        });
        // Short against the 100 and 200 ms the tests wait for an unwanted second box: 100 ms
        // leaves room for about five polls.
        m_timer.start(20);
    }
    QList<Box> boxes;

private:
    QTimer m_timer;
};

// Searches the whole tree below w by object name. The result is null if no widget has that name,
// or if the one that has it is not a T.
template<typename T>
T* child(QWidget& w, const char* name)
{
    return w.findChild<T*>(QString::fromLatin1(name));
}

// Sends the events straight to target, whether or not it has the focus, and with an auto-repeat
// flag that QTest::keyClick() does not offer. sendEvent() returns after the handlers have run, so
// a direct effect can be checked on the next line.
void pressKey(QWidget* target, int key, bool autoRepeat)
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(), autoRepeat);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(), autoRepeat);
    QApplication::sendEvent(target, &release);
}

} // namespace

class TestLoginWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void logInWithKeyboard();
    void failureBoxes_data();
    void failureBoxes();
    void refusalsByStatus_data();
    void refusalsByStatus();
    void boxesForReportsTheServerCannotProvoke_data();
    void boxesForReportsTheServerCannotProvoke();
    void returnDuringProgressDoesNotCancel();
    void lateReportAfterCancelIsIgnored();
    void inputIgnoredWhileVerifyWaits();
    void rootServerForLogin_data();
    void rootServerForLogin();
    void settingsDialogStoresRootServer();
    void backendLoading_data();
    void backendLoading();

private:
    void typeAndSubmit(LoginWindow& window, const QString& id, const QString& password);

    std::unique_ptr<ServerProcess> m_server;
    std::unique_ptr<AppServices> m_services;
    std::unique_ptr<ClientBackend> m_backend;
};

void TestLoginWindow::initTestCase()
{
    parloxInitResources();
    m_server = std::make_unique<ServerProcess>();
    // The account that tests with valid input log in with; it is added before the server starts.
    // If a check in initTestCase() fails, QtTest skips the test functions.
    QVERIFY(m_server->addUser(QStringLiteral("10001"), QStringLiteral("alice1")));
    QVERIFY(m_server->start());
}

void TestLoginWindow::init()
{
    // Fresh services per test: a transport that has found its servers once keeps them.
    m_services = std::make_unique<AppServices>();
    m_backend = std::make_unique<ClientBackend>();
    globalConfig->setRootServer(ServerAddress::join(m_server->host(), m_server->port()));
    globalConfig->setLastUser(QString());
}

void TestLoginWindow::cleanup()
{
    m_backend.reset();
    m_services.reset();
}

// Fills both fields and submits with Return from the password field. The attempt need not be
// running yet when this returns, which is why callers wait with the QTRY macros.
void TestLoginWindow::typeAndSubmit(LoginWindow& window, const QString& id, const QString& password)
{
    auto* textID = child<QLineEdit>(window, "textID");
    auto* textPassword = child<QLineEdit>(window, "textPassword");
    QVERIFY(textID && textPassword);
    // keyClicks() inserts into whatever is there, so text already in a field would mix with the
    // new input. An empty id or password types nothing and leaves the field empty, as the "empty"
    // rows of failureBoxes() need.
    textID->clear();
    textPassword->clear();
    QTest::keyClicks(textID, id);
    QTest::keyClicks(textPassword, password);
    QTest::keyClick(textPassword, Qt::Key_Return);
}

void TestLoginWindow::logInWithKeyboard()
{
    MessageBoxCatcher catcher;
    LoginWindow window(m_backend.get());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Connected after the window: runs right after its handler, still inside the emission.
    int reports = 0;
    bool mainWindowDuringEmission = true;
    connect(globalAccount, &Account::verifyFinished, &window, [&] {
        ++reports;
        mainWindowDuringEmission = window.mainWindow() != nullptr;
    });
    typeAndSubmit(window, QStringLiteral("10001"), QStringLiteral("alice1"));

    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 15000);
    QCOMPARE(reports, 1);
    // The main window comes from a queued call, not from inside verifyFinished.
    QVERIFY(!mainWindowDuringEmission);
    QVERIFY(catcher.boxes.isEmpty());
    QCOMPARE(globalConfig->lastUser(), QStringLiteral("10001"));
    // Nothing of the password stays behind in the hidden window.
    QVERIFY(child<QLineEdit>(window, "textPassword")->text().isEmpty());
    QVERIFY(!window.isLoggingIn());
    QTRY_VERIFY(window.mainWindow() && window.mainWindow()->isVisible());
}

void TestLoginWindow::failureBoxes_data()
{
    // Each row gives what is typed, whether a server listens, and the box expected. Only a
    // fragment of the text is compared, so the rest of the wording can change freely.
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("serverReachable");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("textPart");

    QTest::newRow("wrong password") << "10001"
                                    << "wrong1" << true << "Authentication failed"
                                    << "do not match";
    // Expects the same box as a wrong password, so the user is not told whether the account
    // exists.
    QTest::newRow("unknown account") << "99999"
                                     << "alice1" << true << "Authentication failed"
                                     << "do not match";
    // Nine digits, one more than the limit of 8, and digits only, so just the length rule can
    // fail.
    QTest::newRow("ID too long") << "123456789"
                                 << "alice1" << true << "Incorrect ID format"
                                 << "between 1 and 8";
    // Five characters are within the length limit, so only the digit rule can fail.
    QTest::newRow("ID with letters") << "10a01"
                                     << "alice1" << true << "Incorrect ID format"
                                     << "only digits";
    QTest::newRow("ID empty") << ""
                              << "alice1" << true << "Incorrect ID format"
                              << "between 1 and 8";
    QTest::newRow("password empty") << "10001"
                                    << "" << true << "Incorrect password format"
                                    << "between 1 and 16";
    // Six characters fit the range 1 to 16, which leaves the "!" as the only reason to refuse.
    QTest::newRow("password with symbol") << "10001"
                                          << "alice!" << true << "Incorrect password format"
                                          << "A-Z, a-z";
    // 17 characters, one above the limit of 16. The test later compares the field with this
    // string, so the field must not cut off the last one.
    QTest::newRow("password too long") << "10001"
                                       << "a234567890123456x" << true << "Incorrect password format"
                                       << "between 1 and 16";
    QTest::newRow("server unreachable") << "10001"
                                        << "alice1" << false << "Network error"
                                        << "cannot connect";
}

void TestLoginWindow::failureBoxes()
{
    QFETCH(QString, id);
    QFETCH(QString, password);
    QFETCH(bool, serverReachable);
    QFETCH(QString, title);
    QFETCH(QString, textPart);

    if (!serverReachable) {
        // A port that was just free: nobody listens there.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        probe.close();
        globalConfig->setRootServer(ServerAddress::join(QStringLiteral("127.0.0.1"), port));
    }

    MessageBoxCatcher catcher;
    LoginWindow window(m_backend.get());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    typeAndSubmit(window, id, password);

    QTRY_COMPARE_WITH_TIMEOUT(catcher.boxes.size(), 1, 15000);
    QCOMPARE(catcher.boxes.at(0).title, title);
    QVERIFY2(catcher.boxes.at(0).text.contains(textPart), qPrintable(catcher.boxes.at(0).text));
    QCOMPARE(catcher.boxes.at(0).icon, QMessageBox::Critical);
    // Back to the input view with what was typed still there; the ID is remembered.
    QVERIFY(window.isVisible());
    QVERIFY(!window.isLoggingIn());
    QVERIFY(child<QWidget>(window, "frameInput")->isVisible());
    QCOMPARE(child<QLineEdit>(window, "textID")->text(), id);
    QCOMPARE(child<QLineEdit>(window, "textPassword")->text(), password);
    QCOMPARE(globalConfig->lastUser(), id);
    QTest::qWait(100);
    QCOMPARE(catcher.boxes.size(), 1);
}

void TestLoginWindow::refusalsByStatus_data()
{
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("textPart");
    // A server whose storage fails (disk full, database down) says so with its server-error
    // status: the user must not be told that the password is wrong.
    QTest::newRow("server cannot store") << QByteArray("\x08") << "Server unavailable"
                                         << "cannot store data right now";
    QTest::newRow("refused") << QByteArray("\x02") << "Authentication failed"
                             << "do not match";
}

void TestLoginWindow::refusalsByStatus()
{
    QFETCH(QByteArray, status);
    QFETCH(QString, title);
    QFETCH(QString, textPart);

    ScriptedHttpServer server;
    server.serveRootQueries();
    server.setDefaultResponse(ScriptedHttpServer::Response::ok(NetWire::serverMagic() + status));
    globalConfig->setRootServer(ServerAddress::join(server.host(), server.port()));

    MessageBoxCatcher catcher;
    LoginWindow window(m_backend.get());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    typeAndSubmit(window, QStringLiteral("10001"), QStringLiteral("alice1"));
    QTRY_COMPARE_WITH_TIMEOUT(catcher.boxes.size(), 1, 15000);
    QCOMPARE(catcher.boxes.at(0).title, title);
    QVERIFY2(catcher.boxes.at(0).text.contains(textPart), qPrintable(catcher.boxes.at(0).text));
    QVERIFY(!window.isLoggingIn());
    QVERIFY(!window.mainWindow());
}

void TestLoginWindow::boxesForReportsTheServerCannotProvoke_data()
{
    // A plain int, so that a row can also carry a number that is not one of the named errors.
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("textPart");
    QTest::newRow("version") << int(Account::VersionNotSupported) << "Version not supported"
                             << "no longer supported";
    QTest::newRow("unknown") << int(Account::UnknownError) << "Unknown error occurred"
                             << "unknown error";
    // Must end in the same box as UnknownError, so a value the window has no case for still gets a
    // message.
    QTest::newRow("unnamed value") << 77 << "Unknown error occurred"
                                   << "unknown error";
}

void TestLoginWindow::boxesForReportsTheServerCannotProvoke()
{
    QFETCH(int, code);
    QFETCH(QString, title);
    QFETCH(QString, textPart);

    // A server that finds itself at the root and then never answers the handshake keeps the
    // attempt running; the report is then made by hand.
    ScriptedHttpServer stalling;
    stalling.serveRootQueries();
    stalling.setDefaultResponse(ScriptedHttpServer::Response::stall());
    globalConfig->setRootServer(ServerAddress::join(stalling.host(), stalling.port()));

    MessageBoxCatcher catcher;
    LoginWindow window(m_backend.get());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    typeAndSubmit(window, QStringLiteral("10001"), QStringLiteral("alice1"));
    QTRY_VERIFY(window.isLoggingIn());

    emit globalAccount->verifyFinished(static_cast<Account::VerifyError>(code));
    QTRY_COMPARE(catcher.boxes.size(), 1);
    QCOMPARE(catcher.boxes.at(0).title, title);
    QVERIFY(catcher.boxes.at(0).text.contains(textPart));
    QVERIFY(!window.isLoggingIn());
}

void TestLoginWindow::returnDuringProgressDoesNotCancel()
{
    ScriptedHttpServer stalling;
    stalling.serveRootQueries();
    stalling.setDefaultResponse(ScriptedHttpServer::Response::stall());
    globalConfig->setRootServer(ServerAddress::join(stalling.host(), stalling.port()));

    MessageBoxCatcher catcher;
    LoginWindow window(m_backend.get());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    typeAndSubmit(window, QStringLiteral("10001"), QStringLiteral("alice1"));
    QTRY_VERIFY(window.isLoggingIn());
    auto* button = child<QPushButton>(window, "buttonLogin");
    QCOMPARE(button->text(), QStringLiteral("Cancel"));
    QVERIFY(child<QWidget>(window, "frameProgress")->isVisible());
    QVERIFY(!child<QWidget>(window, "frameInput")->isVisible());

    // The key still held from the start (auto-repeat), a fresh Return, and Enter: the
    // attempt goes on, whichever widget has the focus.
    QWidget* focus = QApplication::focusWidget() ? QApplication::focusWidget() : &window;
    pressKey(focus, Qt::Key_Return, true);
    pressKey(focus, Qt::Key_Return, false);
    pressKey(&window, Qt::Key_Enter, false);
    QTest::qWait(250); // longer than the click animation
    QVERIFY(window.isLoggingIn());
    QCOMPARE(button->text(), QStringLiteral("Cancel"));

    // Escape cancels; so does a click on Cancel after a new attempt.
    pressKey(&window, Qt::Key_Escape, false);
    QVERIFY(!window.isLoggingIn());
    QVERIFY(child<QWidget>(window, "frameInput")->isVisible());
    QCOMPARE(button->text(), QStringLiteral("Login"));

    QTest::mouseClick(button, Qt::LeftButton);
    QTRY_VERIFY(window.isLoggingIn());
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(!window.isLoggingIn());
    QVERIFY(catcher.boxes.isEmpty());
}

void TestLoginWindow::lateReportAfterCancelIsIgnored()
{
    ScriptedHttpServer stalling;
    stalling.serveRootQueries();
    stalling.setDefaultResponse(ScriptedHttpServer::Response::stall());
    globalConfig->setRootServer(ServerAddress::join(stalling.host(), stalling.port()));

    MessageBoxCatcher catcher;
    LoginWindow window(m_backend.get());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    typeAndSubmit(window, QStringLiteral("10001"), QStringLiteral("alice1"));
    QTRY_VERIFY(window.isLoggingIn());
    pressKey(&window, Qt::Key_Escape, false);

    emit globalAccount->verifyFinished(Account::Ok);
    emit globalAccount->verifyFinished(Account::AuthenticationFailed);
    QTest::qWait(100);
    QVERIFY(window.isVisible());
    QVERIFY(!window.mainWindow());
    QVERIFY(catcher.boxes.isEmpty());
    QCOMPARE(child<QLineEdit>(window, "textPassword")->text(), QStringLiteral("alice1"));
}

void TestLoginWindow::inputIgnoredWhileVerifyWaits()
{
    // A root server that never answers: verify() waits for the server list in a nested
    // event loop until the transfer time-out.
    ScriptedHttpServer silent;
    silent.setDefaultResponse(ScriptedHttpServer::Response::stall());
    globalConfig->setRootServer(ServerAddress::join(silent.host(), silent.port()));
    globalConnection->setTransferTimeout(1500);

    MessageBoxCatcher catcher;
    LoginWindow window(m_backend.get());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* button = child<QPushButton>(window, "buttonLogin");

    int clicksDuringWait = 0;
    bool stillLoggingIn = false;
    QTimer::singleShot(300, &window, [&] {
        // Both would cancel the attempt (and a second click would start another one) if the
        // window acted on them while verify() is on the stack.
        QTest::mouseClick(button, Qt::LeftButton);
        pressKey(&window, Qt::Key_Escape, false);
        QTest::mouseClick(button, Qt::LeftButton);
        QTest::mouseClick(child<QPushButton>(window, "buttonSettings"), Qt::LeftButton);
        clicksDuringWait = 4;
        stillLoggingIn = window.isLoggingIn();
    });
    typeAndSubmit(window, QStringLiteral("10001"), QStringLiteral("alice1"));

    QTRY_COMPARE_WITH_TIMEOUT(catcher.boxes.size(), 1, 15000);
    QCOMPARE(clicksDuringWait, 4);
    QVERIFY(stillLoggingIn);
    QCOMPARE(catcher.boxes.at(0).title, QStringLiteral("Network error"));
    QVERIFY(!window.findChild<ServerConfigDialog*>());
    QTest::qWait(200);
    QCOMPARE(catcher.boxes.size(), 1);
    QVERIFY(!window.isLoggingIn());
}

void TestLoginWindow::rootServerForLogin_data()
{
    // A comma decides whether the setting applies; the parts are not checked further. Where
    // applies is false, host and port are only fillers and are not compared.
    QTest::addColumn<QString>("setting");
    QTest::addColumn<bool>("applies");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");

    QTest::newRow("host and port") << "example.org,8080" << true << "example.org" << 8080;
    QTest::newRow("host alone") << "example.org" << false << "" << 0;
    QTest::newRow("empty") << "" << false << "" << 0;
    // Applies although the host is empty: ",8080" gives "" and 8080.
    QTest::newRow("leading comma") << ",8080" << true << "" << 8080;
    // A port that cannot be read becomes 0, and the setting still applies.
    QTest::newRow("port not a number") << "example.org,x" << true << "example.org" << 0;
    // Parts after the second are ignored, so "example.org,81,more" gives port 81.
    QTest::newRow("extra part") << "example.org,81,more" << true << "example.org" << 81;
}

void TestLoginWindow::rootServerForLogin()
{
    QFETCH(QString, setting);
    QFETCH(bool, applies);
    QFETCH(QString, host);
    QFETCH(int, port);
    QString h;
    int p = 0;
    QCOMPARE(ServerAddress::forLogin(setting, &h, &p), applies);
    if (applies) {
        QCOMPARE(h, host);
        QCOMPARE(p, port);
    }
}

void TestLoginWindow::settingsDialogStoresRootServer()
{
    globalConfig->setRootServer(QStringLiteral("first.example,8080"));
    LoginWindow window(m_backend.get());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    // Opened: shows the stored values; edited and confirmed: stored joined by ",".
    QString shownHost;
    QString shownPort;
    QTimer::singleShot(0, &window, [&] {
        auto* dialog = window.findChild<ServerConfigDialog*>();
        QVERIFY(dialog && dialog->isVisible());
        shownHost = child<QLineEdit>(*dialog, "textRootServer")->text();
        shownPort = child<QLineEdit>(*dialog, "textRootPort")->text();
        child<QLineEdit>(*dialog, "textRootServer")->setText(QStringLiteral(" second.example "));
        child<QLineEdit>(*dialog, "textRootPort")->setText(QStringLiteral("9090"));
        child<QDialogButtonBox>(*dialog, "buttonBox")->button(QDialogButtonBox::Ok)->click();
    });
    QTest::mouseClick(child<QPushButton>(window, "buttonSettings"), Qt::LeftButton);
    QCOMPARE(shownHost, QStringLiteral("first.example"));
    QCOMPARE(shownPort, QStringLiteral("8080"));
    QCOMPARE(globalConfig->rootServer(), QStringLiteral("second.example,9090"));

    // Cancelled: the setting stays as it was.
    QTimer::singleShot(0, &window, [&] {
        auto* dialog = window.findChild<ServerConfigDialog*>();
        QVERIFY(dialog && dialog->isVisible());
        child<QLineEdit>(*dialog, "textRootServer")->setText(QStringLiteral("third.example"));
        dialog->reject();
    });
    QTest::mouseClick(child<QPushButton>(window, "buttonSettings"), Qt::LeftButton);
    QCOMPARE(globalConfig->rootServer(), QStringLiteral("second.example,9090"));
}

void TestLoginWindow::backendLoading_data()
{
    QTest::addColumn<bool>("showFirst");
    QTest::addColumn<bool>("loads");
    QTest::newRow("after the first paint") << true << true;
    QTest::newRow("at a click before any paint") << false << true;
    QTest::newRow("a loader that fails, after the first paint") << true << false;
    QTest::newRow("a loader that fails, at a click") << false << false;
}

// The program's window starts without its backend: it must fetch it once, after it was first
// painted or when a click needs it, and stay usable (doing nothing) when there is none.
void TestLoginWindow::backendLoading()
{
    QFETCH(bool, showFirst);
    QFETCH(bool, loads);
    MessageBoxCatcher catcher;
    int calls = 0;
    LoginWindow window(QStringLiteral("10001"), [&]() -> LoginBackend* {
        ++calls;
        return loads ? m_backend.get() : nullptr;
    });
    QCOMPARE(child<QLineEdit>(window, "textID")->text(), QStringLiteral("10001"));
    QCOMPARE(calls, 0);
    if (showFirst) {
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_COMPARE(calls, 1);
    }
    QCOMPARE(window.isBackendLoaded(), showFirst && loads);

    // An ID the account service refuses on the spot: its box shows that the click reached it.
    child<QLineEdit>(window, "textID")->setText(QStringLiteral("x"));
    child<QLineEdit>(window, "textPassword")->setText(QStringLiteral("pw"));
    child<QPushButton>(window, "buttonLogin")->click();
    QCOMPARE(calls, 1);
    QCOMPARE(window.isBackendLoaded(), loads);
    if (loads) {
        QTRY_COMPARE(catcher.boxes.size(), 1);
        QCOMPARE(catcher.boxes.first().title, QStringLiteral("Incorrect ID format"));
        QCOMPARE(globalConfig->lastUser(), QStringLiteral("x"));
    } else {
        QTest::qWait(100);
        QVERIFY(catcher.boxes.isEmpty());
        QVERIFY(globalConfig->lastUser().isEmpty());
    }
    QVERIFY(!window.isLoggingIn());
    QVERIFY(!window.mainWindow());
}

// Creates the QApplication that widgets need, then runs the private slots, with init() and
// cleanup() around each test function or data row.
QTEST_MAIN(TestLoginWindow)
#include "tst_loginwindow.moc"
