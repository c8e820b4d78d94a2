// Names and feedback in two real windows on the real server: a friend is named by the remark
// in the tab, the title and the notes, and a changed remark follows where it is shown;
// unread messages are counted on the tab, the friend's row, the title and the tray until
// they are seen; tabs keep their places while the close button moves over them.

#include "mainwindowfixture.h"
#include "resources/parloxresources.h"
#include "testpalettes.h"
#include "ui/chatlogic/messagecolors.h"
#include "ui/models/friendlistmodel.h"
#include "ui/notification/systraynotification.h"

#include <QRegularExpression>
#include <QTextBrowser>
#include <QTextEdit>

namespace {

const QString Alice = QStringLiteral("10001");
const QString Bob = QStringLiteral("10002");
const QString Carol = QStringLiteral("10003");
constexpr int WaitMs = 20000;

QList<QRect> tabRects(QTabBar* bar)
{
    QList<QRect> rects;
    for (int i = 0; i < bar->count(); ++i)
        rects << bar->tabRect(i);
    return rects;
}

} // namespace

class TestMainWindowNames : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void tabsStayPut();
    void remarkNamesTheFriend_data();
    void remarkNamesTheFriend();
    void unreadUntilSeen();
    void groupedAndCountedInEveryPalette_data();
    void groupedAndCountedInEveryPalette();

private:
    void send(MainWindow* from, const QString& peer, const QString& text);
    int tabOf(MainWindow* window, const QString& peer);

    ServerProcess server;
    std::unique_ptr<AppConfig> config;
    std::unique_ptr<BoxAnswerer> boxes;
    std::unique_ptr<Desktop> alice;
    std::unique_ptr<Desktop> bob;
    std::unique_ptr<MainWindow> aliceWindow;
    std::unique_ptr<MainWindow> bobWindow;
    MainWindowPrivate* a = nullptr;
};

void TestMainWindowNames::initTestCase()
{
    parloxInitResources();
    // Alice, Bob and Carol are friends.
    QVERIFY(server.seedDemo());
    QVERIFY(server.start());
    config = std::make_unique<AppConfig>();
    for (const QString& id : { Alice, Bob })
        QDir(config->userDir(id)).removeRecursively();
    boxes = std::make_unique<BoxAnswerer>();
    alice = std::make_unique<Desktop>(server);
    bob = std::make_unique<Desktop>(server);
    QVERIFY(alice->logIn(Alice, QStringLiteral("alice1")));
    QVERIFY(bob->logIn(Bob, QStringLiteral("bob2")));
    aliceWindow = std::make_unique<MainWindow>(alice->services(config.get()));
    bobWindow = std::make_unique<MainWindow>(bob->services(config.get()));
    aliceWindow->resize(900, 600);
    bobWindow->resize(900, 600);
    QVERIFY(showAndStart(aliceWindow.get()));
    QVERIFY(showAndStart(bobWindow.get()));
    a = MainWindowTester::d(aliceWindow.get());
    QTRY_VERIFY_WITH_TIMEOUT(a->session->isFriend(Bob) && a->session->isFriend(Carol), WaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(
        MainWindowTester::d(bobWindow.get())->session->isFriend(Alice), WaitMs);
}

void TestMainWindowNames::cleanupTestCase()
{
    if (bobWindow)
        bobWindow->requestExit(false);
    if (aliceWindow)
        aliceWindow->requestExit(false);
}

void TestMainWindowNames::send(MainWindow* from, const QString& peer, const QString& text)
{
    QTextEdit* composer = MainWindowTester::typeAndSend(from, peer, text);
    QVERIFY(composer);
    QVERIFY(composer->toPlainText().isEmpty());
}

int TestMainWindowNames::tabOf(MainWindow* window, const QString& peer)
{
    QTabWidget* tabs = MainWindowTester::d(window)->ui.tabSession;
    for (int i = 0; i < tabs->count(); ++i)
        if (tabs->widget(i)->property("ID").toString() == peer)
            return i;
    return -1;
}

void TestMainWindowNames::tabsStayPut()
{
    for (const QString& peer : { Alice, Bob, Carol })
        MainWindowTester::openConversation(aliceWindow.get(), peer);
    QTabBar* bar = a->tabBar;
    QCOMPARE(bar->count(), 3);
    bar->setCurrentIndex(0);
    const QList<QRect> before = tabRects(bar);

    // The close button shows on the tab under the pointer, then on another; then a click
    // makes another tab current; then the pointer leaves.
    MainWindowTester::hoverTab(aliceWindow.get(), 1);
    QCOMPARE(bar->tabButton(1, QTabBar::RightSide), static_cast<QWidget*>(a->tabCloseButton));
    QCOMPARE(tabRects(bar), before);
    MainWindowTester::leaveTabs(aliceWindow.get());
    MainWindowTester::hoverTab(aliceWindow.get(), 2);
    QCOMPARE(tabRects(bar), before);
    bar->setCurrentIndex(2);
    QCOMPARE(tabRects(bar), before);
    MainWindowTester::leaveTabs(aliceWindow.get());
    QCOMPARE(tabRects(bar), before);
    QVERIFY(bar->tabButton(2, QTabBar::RightSide) != a->tabCloseButton);

    // The button still closes the tab it is on, and the others keep their room.
    MainWindowTester::hoverTab(aliceWindow.get(), 2);
    a->tabCloseButton->click();
    QCOMPARE(bar->count(), 2);
    QCOMPARE(tabRects(bar), before.mid(0, 2));
    MainWindowTester::openConversation(aliceWindow.get(), Carol);
}

void TestMainWindowNames::remarkNamesTheFriend_data()
{
    QTest::addColumn<QString>("remarks");
    QTest::addColumn<QString>("name");
    QTest::newRow("remark") << QStringLiteral("Bobby") << QStringLiteral("Bobby");
    QTest::newRow("changed while the tab is open")
        << QStringLiteral("Robert") << QStringLiteral("Robert");
    QTest::newRow("white space only") << QStringLiteral("   ") << Bob;
    QTest::newRow("cleared") << QString() << Bob;
}

void TestMainWindowNames::remarkNamesTheFriend()
{
    QFETCH(QString, remarks);
    QFETCH(QString, name);

    MainWindowTester::openConversation(aliceWindow.get(), Bob);
    QCOMPARE(a->currentPeer, Bob);
    MainWindowTester::setRemarks(aliceWindow.get(), Bob, remarks);

    const int tab = tabOf(aliceWindow.get(), Bob);
    QVERIFY(tab >= 0);
    QCOMPARE(a->ui.tabSession->tabText(tab), name);
    QCOMPARE(a->ui.tabSession->tabToolTip(tab), Bob);
    QCOMPARE(aliceWindow->windowTitle(), QStringLiteral("Session with %1 - Parlox").arg(name));
    QCOMPARE(a->friendModel->indexOf(Bob).data(FriendListModel::NameRole).toString(), name);

    // A note about Bob names him the same way, in the pop-up too.
    Notification::Note note;
    note.type = Notification::NewMessage;
    note.sourceID = Bob;
    note.sourceName = name == Bob ? QString() : name;
    note.ID = Notification::newNoteID();
    a->tray->popup()->addNote(note);
    const QAbstractItemModel* rows =
        a->tray->popup()->findChild<QTableView*>(QStringLiteral("listNote"))->model();
    const QModelIndex shown = rows->index(rows->rowCount() - 1, 3);
    QCOMPARE(shown.data().toString(), name);
    QVERIFY(shown.data(Qt::ToolTipRole).toString().contains(Bob));
    a->tray->settle(note);
}

void TestMainWindowNames::unreadUntilSeen()
{
    MainWindowTester::setRemarks(aliceWindow.get(), Bob, QStringLiteral("Bobby"));
    MainWindowTester::openConversation(aliceWindow.get(), Bob);
    MainWindowTester::openConversation(aliceWindow.get(), Alice);
    QApplication::setActiveWindow(aliceWindow.get());
    QTRY_VERIFY(aliceWindow->isActiveWindow());
    QCOMPARE(a->session->unread().total(), 0);
    const int tab = tabOf(aliceWindow.get(), Bob);
    QVERIFY(tab >= 0);

    // In a background tab: counted everywhere Bob is shown.
    send(bobWindow.get(), Alice, QStringLiteral("one"));
    send(bobWindow.get(), Alice, QStringLiteral("two"));
    QTRY_COMPARE_WITH_TIMEOUT(a->session->unread().count(Bob), 2, WaitMs);
    QCOMPARE(a->ui.tabSession->tabText(tab), QStringLiteral("Bobby (2)"));
    QCOMPARE(a->friendModel->indexOf(Bob).data(FriendListModel::UnreadRole).toInt(), 2);
    QVERIFY2(aliceWindow->windowTitle().startsWith(QLatin1String("(2) ")),
        qPrintable(aliceWindow->windowTitle()));
    QVERIFY(aliceWindow->windowTitle().contains(QLatin1String("Bobby")));
    QCOMPARE(a->tray->unread(), 2);

    // Shown while another window is active: not seen yet.
    QApplication::setActiveWindow(bobWindow.get());
    QTRY_VERIFY(!aliceWindow->isActiveWindow());
    a->ui.tabSession->setCurrentIndex(tab);
    QCOMPARE(a->currentPeer, Bob);
    QCOMPARE(a->session->unread().count(Bob), 2);
    // And what arrives meanwhile adds to it.
    send(bobWindow.get(), Alice, QStringLiteral("three"));
    QTRY_COMPARE_WITH_TIMEOUT(a->session->unread().count(Bob), 3, WaitMs);

    // The window comes to the front: read.
    QApplication::setActiveWindow(aliceWindow.get());
    QTRY_COMPARE(a->session->unread().count(Bob), 0);
    QCOMPARE(a->ui.tabSession->tabText(tab), QStringLiteral("Bobby"));
    QCOMPARE(a->friendModel->indexOf(Bob).data(FriendListModel::UnreadRole).toInt(), 0);
    QCOMPARE(aliceWindow->windowTitle(), QStringLiteral("Session with Bobby - Parlox"));
    QCOMPARE(a->tray->unread(), 0);

    // While read, nothing is counted.
    send(bobWindow.get(), Alice, QStringLiteral("four"));
    QApplication::setActiveWindow(aliceWindow.get());
    QTRY_VERIFY_WITH_TIMEOUT(MainWindowTester::conversation(aliceWindow.get(), Bob)
            && MainWindowTester::conversation(aliceWindow.get(), Bob)
                   ->view->toPlainText()
                   .contains(QLatin1String("four")),
        WaitMs);
    QCOMPARE(a->session->unread().count(Bob), 0);

    // A closed tab keeps its count on the friend's row until the conversation is seen.
    MainWindowTester::openConversation(aliceWindow.get(), Alice);
    MainWindowTester::closeConversation(aliceWindow.get(), Bob);
    send(bobWindow.get(), Alice, QStringLiteral("five"));
    QApplication::setActiveWindow(aliceWindow.get());
    QTRY_COMPARE_WITH_TIMEOUT(a->session->unread().count(Bob), 1, WaitMs);
    QCOMPARE(a->friendModel->indexOf(Bob).data(FriendListModel::UnreadRole).toInt(), 1);
    MainWindowTester::openConversation(aliceWindow.get(), Bob);
    QCOMPARE(a->session->unread().count(Bob), 0);
}

void TestMainWindowNames::groupedAndCountedInEveryPalette_data()
{
    QTest::addColumn<QPalette>("palette");
    QTest::newRow("light") << TestPalettes::light();
    QTest::newRow("dark") << TestPalettes::dark();
}

// Messages of one sender in a row sit under one header, and what came while the window was
// in the background is counted, whatever the desktop's colours (PARLOX_SCREENSHOT_DIR keeps a
// picture of each).
void TestMainWindowNames::groupedAndCountedInEveryPalette()
{
    QFETCH(QPalette, palette);
    QApplication::setPalette(palette);
    MainWindowTester::setRemarks(aliceWindow.get(), Bob, QStringLiteral("Bobby"));
    MainWindowTester::openConversation(aliceWindow.get(), Bob);
    // Bob's tab in the background, so that what he sends stays unread whichever window
    // the platform makes active meanwhile.
    MainWindowTester::openConversation(aliceWindow.get(), Alice);
    const int before = a->session->unread().count(Bob);
    for (const QString& text : { QStringLiteral("Are you there?"),
             QStringLiteral("The train is late"), QStringLiteral("See you at eight") })
        send(bobWindow.get(), Alice, text);
    QTRY_COMPARE_WITH_TIMEOUT(a->session->unread().count(Bob), before + 3, WaitMs);

    ConversationTab* bobTab = MainWindowTester::conversation(aliceWindow.get(), Bob);
    QVERIFY(bobTab);
    QTextBrowser* view = bobTab->view;
    QTRY_VERIFY(view->toPlainText().contains(QLatin1String("See you at eight")));
    // Everything Bob wrote within these few minutes is under one header, which names him by
    // the remark, with the time of day.
    QCOMPARE(view->toPlainText().count(
                 QRegularExpression(QStringLiteral("^Bobby[\\s\\x{00A0}]+\\d\\d:\\d\\d$"),
                     QRegularExpression::MultilineOption)),
        1);
    // A new remark renames him in the headers already shown, too.
    MainWindowTester::setRemarks(aliceWindow.get(), Bob, QStringLiteral("Robert"));
    QCOMPARE(view->toPlainText().count(
                 QRegularExpression(QStringLiteral("^Robert[\\s\\x{00A0}]+\\d\\d:\\d\\d$"),
                     QRegularExpression::MultilineOption)),
        1);
    QVERIFY(!view->toPlainText().contains(QLatin1String("Bobby")));
    MainWindowTester::setRemarks(aliceWindow.get(), Bob, QStringLiteral("Bobby"));
    // The names read on the view's background.
    const MessageColors colors = MessageColors::fromPalette(view->palette());
    QVERIFY(MessageColors::contrast(colors.peer, colors.base) >= 4.5);

    // Bob's tab shown in a window that is not in front: still unread, as the picture shows.
    QApplication::setActiveWindow(bobWindow.get());
    a->ui.tabSession->setCurrentIndex(tabOf(aliceWindow.get(), Bob));
    QCOMPARE(a->session->unread().count(Bob), before + 3);
    QCOMPARE(a->ui.tabSession->tabText(a->ui.tabSession->currentIndex()),
        QStringLiteral("Bobby (%1)").arg(before + 3));
    const QString shots = qEnvironmentVariable("PARLOX_SCREENSHOT_DIR");
    if (!shots.isEmpty())
        aliceWindow->grab().save(QStringLiteral("%1/mainwindow-%2-x%3.png")
                                     .arg(shots, QString::fromLatin1(QTest::currentDataTag()))
                                     .arg(aliceWindow->devicePixelRatioF()));
    QApplication::setActiveWindow(aliceWindow.get());
    QTRY_COMPARE(a->session->unread().count(Bob), 0);
    QApplication::setPalette(TestPalettes::light());
}

QTEST_MAIN(TestMainWindowNames)
#include "tst_mainwindow_names.moc"
