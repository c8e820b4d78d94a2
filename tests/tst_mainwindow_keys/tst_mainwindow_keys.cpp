// The main window without a mouse, against the real server: the conversation and quit keys
// act wherever the focus is, Escape closes the pop-ups, and every button that shows no
// words can still be told apart by a screen reader and a tooltip.

#include "mainwindowfixture.h"
#include "resources/parloxresources.h"
#include "storage/usersession.h"
#include "ui/emoticon/emoticonchooser.h"
#include "ui/notification/systraynotification.h"

#include <QScrollBar>
#include <QStackedLayout>
#include <QTextBrowser>
#include <QTextEdit>
#include <QToolButton>

namespace {

const QString Alice = QStringLiteral("10001");
const QString Bob = QStringLiteral("10002");
const QString Carol = QStringLiteral("10003");
const QString Password = QStringLiteral("secret1");

// A button's text says nothing on its own when it is empty or a single sign ("▼", "T").
bool speaksForItself(const QAbstractButton* button)
{
    QString text = button->text();
    text.remove(QLatin1Char('&'));
    return text.trimmed().size() > 1;
}

} // namespace

class TestMainWindowKeys : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void conversationKeys_data();
    void conversationKeys();
    void quitKey();
    void escapeClosesPopups_data();
    void escapeClosesPopups();
    void wordlessButtonsAreNamed();
    void viewJumpKeys_data();
    void viewJumpKeys();

private:
    // The current conversation's composer, focused, to type into.
    QWidget* focusedComposer();

    ServerProcess server;
    std::unique_ptr<AppConfig> config;
    std::unique_ptr<Desktop> desktop;
    std::unique_ptr<MainWindow> window;
    MainWindowPrivate* d = nullptr;
};

void TestMainWindowKeys::initTestCase()
{
    parloxInitResources();
    for (const QString& id : { Alice, Bob, Carol })
        QVERIFY(server.addUser(id, Password));
    QVERIFY(server.start());
    config = std::make_unique<AppConfig>();
}

// Alice with three conversations open, in this order: herself, Bob, Carol.
void TestMainWindowKeys::init()
{
    desktop = std::make_unique<Desktop>(server);
    QVERIFY(desktop->logIn(Alice, Password));
    window = std::make_unique<MainWindow>(desktop->services(config.get()));
    QVERIFY(showAndStart(window.get()));
    d = MainWindowTester::d(window.get());
    for (const QString& peer : { Alice, Bob, Carol })
        MainWindowTester::openConversation(window.get(), peer);
    QCOMPARE(d->ui.tabSession->count(), 3);
    QApplication::setActiveWindow(window.get());
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
}

void TestMainWindowKeys::cleanup()
{
    if (window)
        window->requestExit(false);
    window.reset();
    desktop.reset();
    d = nullptr;
}

QWidget* TestMainWindowKeys::focusedComposer()
{
    QWidget* composer = d->composerStack->currentWidget();
    composer->setFocus(Qt::OtherFocusReason);
    return composer;
}

void TestMainWindowKeys::conversationKeys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("startIndex");
    // The conversation shown afterwards, by tab index; -1: the start one was closed.
    QTest::addColumn<int>("expectedIndex");

    const int ctrl = int(Qt::ControlModifier);
    const int ctrlShift = int(Qt::ControlModifier | Qt::ShiftModifier);
    QTest::newRow("Ctrl+Tab") << int(Qt::Key_Tab) << ctrl << 0 << 1;
    QTest::newRow("Ctrl+Tab wraps") << int(Qt::Key_Tab) << ctrl << 2 << 0;
    QTest::newRow("Ctrl+PgDown") << int(Qt::Key_PageDown) << ctrl << 1 << 2;
    QTest::newRow("Ctrl+Shift+Tab") << int(Qt::Key_Backtab) << ctrlShift << 2 << 1;
    QTest::newRow("Ctrl+Shift+Tab wraps") << int(Qt::Key_Backtab) << ctrlShift << 0 << 2;
    QTest::newRow("Ctrl+PgUp wraps") << int(Qt::Key_PageUp) << ctrl << 0 << 2;
    QTest::newRow("Ctrl+W") << int(Qt::Key_W) << ctrl << 1 << -1;
    QTest::newRow("Ctrl+W last tab") << int(Qt::Key_W) << ctrl << 2 << -1;
}

void TestMainWindowKeys::conversationKeys()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(int, startIndex);
    QFETCH(int, expectedIndex);

    QTabWidget* tabs = d->ui.tabSession;
    const QString startPeer = tabs->widget(startIndex)->property("ID").toString();
    const QString expectedPeer =
        expectedIndex < 0 ? QString() : tabs->widget(expectedIndex)->property("ID").toString();
    tabs->setCurrentIndex(startIndex);
    QCOMPARE(d->currentPeer, startPeer);
    QWidget* composer = focusedComposer();
    auto* edit = qobject_cast<QTextEdit*>(composer);
    QVERIFY(edit);
    edit->setPlainText(QStringLiteral("draft"));

    QTest::keyClick(composer, Qt::Key(key), Qt::KeyboardModifiers(modifiers));

    if (expectedIndex < 0) {
        // Closed: the two others are left.
        QCOMPARE(tabs->count(), 2);
        for (int i = 0; i < tabs->count(); ++i)
            QVERIFY(tabs->widget(i)->property("ID").toString() != startPeer);
        QVERIFY(!d->currentPeer.isEmpty());
        QVERIFY(d->currentPeer != startPeer);
    } else {
        QCOMPARE(tabs->count(), 3);
        QCOMPARE(tabs->currentIndex(), expectedIndex);
        QCOMPARE(d->currentPeer, expectedPeer);
        // The key reached no composer as text.
        QCOMPARE(edit->toPlainText(), QStringLiteral("draft"));
    }
    // Typing goes on in the conversation now shown.
    QCOMPARE(QApplication::focusWidget(), d->composerStack->currentWidget());
}

void TestMainWindowKeys::quitKey()
{
    BoxAnswerer boxes;
    QSignalSpy finished(window.get(), &MainWindow::exitFinished);
    const QString sessionFile = d->session->userDir() + QStringLiteral("/session.dat");
    QFile::remove(sessionFile);

    QTest::keyClick(focusedComposer(), Qt::Key_Q, Qt::ControlModifier);

    // The exit sequence of the menu's Quit: no question, the history saved, the window gone.
    QTRY_COMPARE(finished.count(), 1);
    QVERIFY(finished.at(0).at(0).toBool());
    QVERIFY(QFile::exists(sessionFile));
    QVERIFY(!window->isVisible());
    QVERIFY(!d->session->isTicking());
    QVERIFY(boxes.titles.isEmpty());
}

void TestMainWindowKeys::escapeClosesPopups_data()
{
    QTest::addColumn<QString>("popup");
    QTest::newRow("emoji chooser") << QStringLiteral("chooser");
    QTest::newRow("emoji chooser, Escape in the composer") << QStringLiteral("chooser-composer");
    QTest::newRow("tray pop-up") << QStringLiteral("tray");
}

void TestMainWindowKeys::escapeClosesPopups()
{
    QFETCH(QString, popup);

    QWidget* shown = nullptr;
    QWidget* target = nullptr;
    if (popup.startsWith(QLatin1String("chooser"))) {
        QWidget* composer = focusedComposer();
        d->ui.buttonEmotion->click();
        shown = d->emoticonChooser;
        QTRY_VERIFY(shown->isVisible());
        target = popup == QLatin1String("chooser") ? shown->focusWidget() : composer;
        if (target == composer)
            composer->setFocus(Qt::OtherFocusReason);
    } else {
        Notification::Note note;
        note.type = Notification::FriendRequest;
        note.sourceID = Bob;
        note.ID = 1;
        d->tray->popup()->addNote(note);
        d->tray->popup()->popUp(QRect());
        shown = d->tray->popup();
        QTRY_VERIFY(shown->isVisible());
        target = shown->focusWidget() ? shown->focusWidget() : shown;
    }
    QVERIFY(target);

    QTest::keyClick(target, Qt::Key_Escape);
    QTRY_VERIFY(!shown->isVisible());
}

void TestMainWindowKeys::wordlessButtonsAreNamed()
{
    // Every button of the window, hidden ones too (the formatting bar, the notices button
    // shown only without a tray, the tab close button, the emoji chooser's).
    QStringList unnamed;
    const QList<QAbstractButton*> buttons = window->findChildren<QAbstractButton*>();
    QVERIFY(!buttons.isEmpty());
    for (const QAbstractButton* button : buttons) {
        // The tool bar is never shown, and with it its overflow arrow.
        if (speaksForItself(button) || d->ui.mainToolBar->isAncestorOf(button))
            continue;
        QString name = button->objectName();
        if (name.isEmpty())
            name = QString::fromLatin1(button->metaObject()->className()) + QLatin1Char('@')
                + button->parentWidget()->objectName();
        if (button->accessibleName().isEmpty())
            unnamed << name + QStringLiteral(": no accessible name");
        if (button->toolTip().isEmpty())
            unnamed << name + QStringLiteral(": no tooltip");
    }
    QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(QStringLiteral("; "))));
}

void TestMainWindowKeys::viewJumpKeys_data()
{
    QTest::addColumn<bool>("click");
    // Focus as a person gives it: a click into the messages, or Tab from the tab bar.
    QTest::newRow("clicked into") << true;
    QTest::newRow("tabbed into") << false;
}

void TestMainWindowKeys::viewJumpKeys()
{
    QFETCH(bool, click);

    // Notes to oneself, more than the view holds at once.
    MainWindowTester::closeConversation(window.get(), Alice);
    MessageStore& messages = d->session->sessions().getSession(Alice).messages;
    const QDateTime start(QDate(2023, 1, 1), QTime(8, 0));
    const int count = 3 * ConversationPager::DefaultPageSize;
    for (int i = 0; i < count; ++i) {
        MessageRecord record;
        record.sender = Alice;
        record.time = start.addSecs(60 * i);
        record.content = QStringLiteral("note %1").arg(i).toUtf8();
        QVERIFY(messages.addRecord(record));
    }
    // With what earlier rows left in the history.
    const int total = messages.allRecords().size();
    MainWindowTester::openConversation(window.get(), Alice);
    ConversationTab* notes = MainWindowTester::conversation(window.get(), Alice);
    QVERIFY(notes);
    QTextBrowser* view = notes->view;
    QScrollBar* bar = view->verticalScrollBar();
    QTRY_VERIFY(bar->maximum() > 0 && bar->value() == bar->maximum());
    QVERIFY(notes->pager.hasEarlier());

    if (click) {
        QTest::mouseClick(
            view->viewport(), Qt::LeftButton, Qt::NoModifier, view->viewport()->rect().center());
    } else {
        d->tabBar->setFocus(Qt::TabFocusReason);
        QTest::keyClick(window->windowHandle(), Qt::Key_Tab);
    }
    QTRY_COMPARE(QApplication::focusWidget(), view);

    // Through the window, as the keyboard delivers them (shortcuts first).
    QTest::keyClick(window->windowHandle(), Qt::Key_Home, Qt::ControlModifier);
    QTRY_COMPARE(notes->pager.firstShown(), 0);
    QCOMPARE(bar->value(), bar->minimum());
    QTest::keyClick(window->windowHandle(), Qt::Key_End, Qt::ControlModifier);
    QTRY_COMPARE(notes->pager.endShown(), total);
    QCOMPARE(bar->value(), bar->maximum());
    QCOMPARE(QApplication::focusWidget(), view);
}

QTEST_MAIN(TestMainWindowKeys)
#include "tst_mainwindow_keys.moc"
