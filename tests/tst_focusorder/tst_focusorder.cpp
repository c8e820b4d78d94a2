// Every window without a mouse: Tab and Shift+Tab walk its controls in reading order and come
// back round, Escape closes what is a pop-up or a dialog, and every button or cell that shows
// only a picture has a spoken name and a tooltip.

#include "mainwindowfixture.h"
#include "plainwindows.h"
#include "resources/parloxresources.h"
#include "ui/common/appservices.h"
#include "ui/emoticon/emoticonchooser.h"
#include "ui/mainwindow/caretblink.h"
#include "ui/notification/systraynotification.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QDialogButtonBox>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QPointer>
#include <QStackedLayout>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>

#include <memory>

namespace {

const QString Alice = QStringLiteral("10001");
const QString Bob = QStringLiteral("10002");
const QString Password = QStringLiteral("secret1");

// How a control is called in the expected chains: its object name; a dialog button by its
// text; a tab bar by its tab widget; parts of a composite widget under the composite's name.
QString focusName(const QWidget* widget)
{
    if (!widget)
        return QStringLiteral("<nothing>");
    const QWidget* parent = widget->parentWidget();
    if (qobject_cast<const QDialogButtonBox*>(parent)) {
        QString text = static_cast<const QAbstractButton*>(widget)->text();
        return QStringLiteral("buttonBox:") + text.remove(QLatin1Char('&'));
    }
    if (qobject_cast<const QTabBar*>(widget) && qobject_cast<const QTabWidget*>(parent))
        return parent->objectName() + QStringLiteral(":tabs");
    QString name = widget->objectName();
    if (name.isEmpty())
        name = QString::fromLatin1(widget->metaObject()->className());
    for (const QWidget* up = parent; up && !up->isWindow(); up = up->parentWidget()) {
        if (up->inherits("EditableLabel"))
            return up->objectName() + QLatin1Char(':') + name;
    }
    return name;
}

// A list of object names, separated by spaces.
QStringList names(const char* list)
{
    return QString::fromLatin1(list).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// A picture alone says nothing to a screen reader: empty or a single sign ("▼", "T").
bool speaksForItself(const QAbstractButton* button)
{
    QString text = button->text();
    text.remove(QLatin1Char('&'));
    return text.trimmed().size() > 1;
}

// A data directory holding a few emoji images, so that the chooser has cells to show.
class EmojiImages {
public:
    EmojiImages()
    {
        const QString sub = QStringLiteral("emoticons/Twemoji/72x72");
        QDir(dir.path()).mkpath(sub);
        QImage image(72, 72, QImage::Format_ARGB32);
        image.fill(Qt::yellow);
        for (const char* name : { "1f600", "1f601", "1f602", "1f44d", "2764" })
            image.save(
                dir.filePath(sub + QLatin1Char('/') + QLatin1String(name) + QLatin1String(".png")));
    }
    QString path() const { return dir.path(); }

private:
    QTemporaryDir dir;
};

} // namespace

class TestFocusOrder : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void tabWalksEveryControl_data();
    void tabWalksEveryControl();
    void escapeCloses_data();
    void escapeCloses();
    void pictureOnlyControlsAreNamed_data();
    void pictureOnlyControlsAreNamed();
    void noticesByKeyboard_data();
    void noticesByKeyboard();
    void caretRestsWhenIdle();

private:
    // Builds and shows the window of a table row; the main window is logged in as Alice
    // with two conversations open.
    QWidget* open(const QString& which);
    // The focus chain from the widget with this name, pressing key until the focus is back.
    QStringList walk(QWidget* window, const QString& firstName, bool backwards);

    ServerProcess server;
    std::unique_ptr<AppServices> services;
    std::unique_ptr<AppConfig> config;
    std::unique_ptr<Desktop> desktop;
    EmojiImages images;
    std::unique_ptr<QWidget> window;
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<ClientBackend> loginBackend; // the log-in window's, destroyed after it
    QPointer<QWidget> closing; // what Escape closes in the window opened
};

void TestFocusOrder::initTestCase()
{
    parloxInitResources();
    for (const QString& id : { Alice, Bob })
        QVERIFY(server.addUser(id, Password));
    QVERIFY(server.start());
    services = std::make_unique<AppServices>();
    config = std::make_unique<AppConfig>();
}

void TestFocusOrder::cleanupTestCase()
{
    services.reset();
}

void TestFocusOrder::cleanup()
{
    closing = nullptr;
    window.reset();
    loginBackend.reset();
    if (mainWindow)
        mainWindow->requestExit(false);
    mainWindow.reset();
    desktop.reset();
}

QWidget* TestFocusOrder::open(const QString& which)
{
    QWidget* shown = nullptr;
    if (which == QLatin1String("main window")) {
        desktop = std::make_unique<Desktop>(server);
        if (!desktop->logIn(Alice, Password))
            return nullptr;
        mainWindow = std::make_unique<MainWindow>(desktop->services(config.get()));
        if (!showAndStart(mainWindow.get()))
            return nullptr;
        // Nothing else happens meanwhile: no tick queues requests or moves the focus.
        MainWindowTester::d(mainWindow.get())->session->stopSchedule();
        for (const QString& peer : { Alice, Bob })
            MainWindowTester::openConversation(mainWindow.get(), peer);
        shown = mainWindow.get();
    } else if (which == QLatin1String("emoji chooser")) {
        // Opened over a window with a field of its own, as over the main window: Tab must
        // stay in the chooser.
        window = std::make_unique<QWidget>();
        window->resize(420, 360);
        auto* field = new QLineEdit(window.get());
        field->setObjectName(QStringLiteral("hostField"));
        field->setAccessibleName(QStringLiteral("host"));
        auto* chooser = new EmoticonChooser(window.get());
        chooser->setResourcePath(images.path());
        chooser->setGeometry(10, 40, 360, 300);
        chooser->show();
        closing = chooser;
    } else if (which == QLatin1String("notices pop-up")) {
        auto* popup = new SystrayNotification;
        for (int id = 1; id <= 2; ++id) {
            Notification::Note note;
            note.type = Notification::FriendRequest;
            note.sourceID = id == 1 ? Bob : QStringLiteral("10003");
            note.ID = id;
            popup->addNote(note);
        }
        window.reset(popup);
    } else {
        window = makePlainWindow(which, loginBackend);
    }
    if (window) {
        if (auto* popup = qobject_cast<SystrayNotification*>(window.get()))
            popup->popUp(QRect());
        else
            window->show();
        shown = window.get();
    }
    if (!shown)
        return nullptr;
    if (!closing)
        closing = shown;
    QApplication::setActiveWindow(shown);
    if (!QTest::qWaitForWindowActive(shown))
        return nullptr;
    return shown;
}

QStringList TestFocusOrder::walk(QWidget* top, const QString& firstName, bool backwards)
{
    QWidget* first = nullptr;
    for (QWidget* w : top->findChildren<QWidget*>()) {
        if (w->isVisible() && focusName(w) == firstName)
            first = w;
    }
    if (!first && focusName(top) == firstName)
        first = top;
    if (!first)
        return { QStringLiteral("<no visible %1>").arg(firstName) };
    first->setFocus(Qt::TabFocusReason);
    QStringList chain { focusName(QApplication::focusWidget()) };
    for (int step = 0; step < 40; ++step) {
        QWidget* from = QApplication::focusWidget();
        if (!from || !top->isVisible())
            break;
        QTest::keyClick(from, Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
        QWidget* to = QApplication::focusWidget();
        if (to == first)
            break;
        chain << (top->isVisible() ? focusName(to) : QStringLiteral("<closed>"));
        if (to == from)
            break; // the key went into the control
    }
    return chain;
}

void TestFocusOrder::tabWalksEveryControl_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<QStringList>("chain"); // from the control that has the focus on opening

    QTest::newRow("log-in") << QStringLiteral("log-in")
                            << names("textID textPassword buttonLogin buttonSettings");
    QTest::newRow("server settings") << QStringLiteral(
        "server settings") << names("textRootServer textRootPort buttonBox:OK buttonBox:Cancel");
    // The radio buttons are one stop (the arrows choose); the path button only works for a
    // path of one's own, Apply once something was chosen, the spelling box for a logged-in
    // user.
    QTest::newRow("settings") << QStringLiteral(
        "settings") << names("tabWidget:tabs radioDefaultRecordPath buttonBox:OK buttonBox:Cancel");
    // OK is offered once the entries are acceptable.
    QTest::newRow("password change")
        << QStringLiteral("password change")
        << names("textOldPassword textNewPassword textConfirmPassword buttonBox:Cancel");
    QTest::newRow("account info")
        << QStringLiteral("account info")
        << names("textRemarks:pushButton textOfflineMsg:pushButton buttonBox:Close");
    QTest::newRow("about") << QStringLiteral("about")
                           << names("tabWidget:tabs textAbout buttonBox:Close");
    // No recent emoji yet: their strip, with its button, is hidden.
    QTest::newRow("emoji chooser")
        << QStringLiteral("emoji chooser") << names("textEmojiSearch listChooser listClassifier");
    QTest::newRow("notices pop-up")
        << QStringLiteral("notices pop-up") << names("SystrayNotification labelShowAll");
    // Reading order: the conversation (tabs, messages, formatting bar, composer, send), then
    // the friend side (state, menu, list, search, add).
    QTest::newRow("main window")
        << QStringLiteral("main window")
        << names("textComposer buttonSend buttonSendOpt comboState buttonParlox listFriend "
                 "textFriendSearch buttonFriendAdd tabSession:tabs viewConversation buttonFont "
                 "buttonEmotion buttonImage buttonFile");
}

void TestFocusOrder::tabWalksEveryControl()
{
    QFETCH(QString, which);
    QFETCH(QStringList, chain);
    QWidget* top = open(which);
    QVERIFY(top);

    // Where the focus lands on opening: where the user starts typing.
    QTRY_COMPARE(focusName(QApplication::focusWidget()), chain.first());

    const QLatin1String then(" > ");
    QCOMPARE(walk(top, chain.first(), false).join(then), chain.join(then));
    QStringList back { chain.first() };
    for (int i = chain.size() - 1; i > 0; --i)
        back << chain.at(i);
    QCOMPARE(walk(top, chain.first(), true).join(then), back.join(then));
}

void TestFocusOrder::escapeCloses_data()
{
    QTest::addColumn<QString>("which");
    for (const char* which : { "server settings", "settings", "password change", "account info",
             "about", "emoji chooser", "notices pop-up" })
        QTest::newRow(which) << QString::fromLatin1(which);
}

void TestFocusOrder::escapeCloses()
{
    QFETCH(QString, which);
    QWidget* top = open(which);
    QVERIFY(top);
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : top;
    QTest::keyClick(target, Qt::Key_Escape);
    QTRY_VERIFY(!closing->isVisible());
}

void TestFocusOrder::pictureOnlyControlsAreNamed_data()
{
    QTest::addColumn<QString>("which");
    for (const char* which : { "log-in", "server settings", "settings", "password change",
             "account info", "about", "emoji chooser", "notices pop-up", "main window" })
        QTest::newRow(which) << QString::fromLatin1(which);
}

void TestFocusOrder::pictureOnlyControlsAreNamed()
{
    QFETCH(QString, which);
    QWidget* top = open(which);
    QVERIFY(top);

    // What a screen reader says for a control: its own name, or its label's text.
    const auto spokenName = [](QWidget* widget) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
        return accessible ? accessible->text(QAccessible::Name).trimmed() : QString();
    };
    QStringList unnamed;
    for (QAbstractButton* button : top->findChildren<QAbstractButton*>()) {
        // The main window's tool bar is never shown, and with it its overflow arrow; a table
        // without headers never shows its corner button.
        if (speaksForItself(button) || button->inherits("QToolBarExtension")
            || button->inherits("QTableCornerButton"))
            continue;
        if (button->accessibleName().isEmpty())
            unnamed << focusName(button) + QStringLiteral(": no accessible name");
        // The scroll arrows of a crowded tab bar are Qt's own, named by it.
        const bool tabBarArrow = qobject_cast<const QTabBar*>(button->parentWidget())
            && button->objectName().startsWith(QLatin1String("Scroll"));
        if (button->toolTip().isEmpty() && !tabBarArrow)
            unnamed << focusName(button) + QStringLiteral(": no tooltip");
    }
    // Fields and lists that the focus reaches, and the cells of lists of pictures (emoji,
    // groups, notices).
    for (QWidget* widget : top->findChildren<QWidget*>()) {
        const auto* view = qobject_cast<const QAbstractItemView*>(widget);
        if ((!view && !widget->inherits("QLineEdit")) || widget->inherits("QHeaderView"))
            continue;
        // Parts of a combo box or a spin box speak through their owner.
        if (widget->objectName().startsWith(QLatin1String("qt_"))
            || widget->parentWidget()->inherits("QAbstractSpinBox")
            || widget->parentWidget()->inherits("QComboBox")
            || widget->parentWidget()->inherits("QComboBoxPrivateContainer"))
            continue;
        if (widget->focusPolicy() != Qt::NoFocus && spokenName(widget).isEmpty())
            unnamed << focusName(widget) + QStringLiteral(": no accessible name");
        if (!view || !view->model())
            continue;
        const QAbstractItemModel* model = view->model();
        const auto* list = qobject_cast<const QListView*>(view);
        for (int row = 0; row < qMin(model->rowCount(), 5); ++row) {
            for (int column = 0; column < model->columnCount(); ++column) {
                if ((list && column != list->modelColumn())
                    || (!list && qobject_cast<const QTableView*>(view)
                        && static_cast<const QTableView*>(view)->isColumnHidden(column)))
                    continue;
                const QModelIndex index = model->index(row, column);
                if (!index.data(Qt::DisplayRole).toString().trimmed().isEmpty())
                    continue;
                const QString where =
                    focusName(widget) + QStringLiteral(" cell %1,%2: ").arg(row).arg(column);
                if (index.data(Qt::AccessibleTextRole).toString().isEmpty())
                    unnamed << where + QStringLiteral("no accessible text");
                if (index.data(Qt::ToolTipRole).toString().isEmpty())
                    unnamed << where + QStringLiteral("no tooltip");
            }
        }
    }
    QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(QStringLiteral("; "))));
}

void TestFocusOrder::noticesByKeyboard_data()
{
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<QStringList>("opened"); // whose notes the keys opened, in order

    using K = QList<int>;
    const QString carol = QStringLiteral("10003");
    QTest::newRow("Return: the first") << K { Qt::Key_Return } << QStringList { Bob };
    QTest::newRow("Down, Enter: the second")
        << K { Qt::Key_Down, Qt::Key_Enter } << QStringList { carol };
    QTest::newRow("Down stops at the last")
        << K { Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Space } << QStringList { carol };
    QTest::newRow("End, Up, Return")
        << K { Qt::Key_End, Qt::Key_Up, Qt::Key_Return } << QStringList { Bob };
    QTest::newRow("one after the other")
        << K { Qt::Key_Return, Qt::Key_Return } << QStringList { Bob, carol };
    QTest::newRow("Tab to the link and back") << K { Qt::Key_Tab, Qt::Key_Tab } << QStringList();
    QTest::newRow("Return on the link shows all")
        << K { Qt::Key_Tab, Qt::Key_Return } << QStringList { Bob, carol };
}

void TestFocusOrder::noticesByKeyboard()
{
    QFETCH(QList<int>, keys);
    QFETCH(QStringList, opened);
    QWidget* top = open(QStringLiteral("notices pop-up"));
    QVERIFY(top);
    auto* popup = static_cast<SystrayNotification*>(top);
    // The note goes, as the main window makes it go when it has handled it.
    QStringList seen;
    connect(popup, &SystrayNotification::noteClicked, popup,
        [&seen, popup](const Notification::Note& note) {
            seen << note.sourceID;
            popup->removeNote(note.ID);
        });

    for (int key : keys) {
        QWidget* target = QApplication::focusWidget();
        QVERIFY(target && (target == popup || popup->isAncestorOf(target)));
        QTest::keyClick(target, Qt::Key(key));
    }

    QCOMPARE(seen, opened);
    QVERIFY(popup->isVisible());
}

// A caret left alone stops blinking (its timer wakes the program twice a second) and blinks
// again with the next key or click.
void TestFocusOrder::caretRestsWhenIdle()
{
    const int desktop = QApplication::cursorFlashTime();
    QVERIFY(desktop > 0);
    QWidget window;
    auto* field = new QLineEdit(&window);
    window.show();
    QApplication::setActiveWindow(&window);
    QVERIFY(QTest::qWaitForWindowActive(&window));
    field->setFocus();
    CaretBlink::limit(100);

    QTRY_COMPARE(QApplication::cursorFlashTime(), 0);
    QTest::keyClick(field, Qt::Key_A);
    QCOMPARE(QApplication::cursorFlashTime(), desktop);
    QCOMPARE(field->text(), QStringLiteral("a"));
    QTRY_COMPARE(QApplication::cursorFlashTime(), 0);
    QTest::mouseClick(field, Qt::LeftButton);
    QCOMPARE(QApplication::cursorFlashTime(), desktop);

    CaretBlink::limit();
}

QTEST_MAIN(TestFocusOrder)
#include "tst_focusorder.moc"
