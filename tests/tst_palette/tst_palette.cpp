// The windows under a light and a dark desktop palette, switched while they are open: text
// in the main places reads on its background as drawn (composer, friend list, search hint,
// connection banner, log-in window, notices pop-up), and the colours of our own (a tab with
// news, found text, the banner) are derived so that they read on both.

#include "clientbackend.h"
#include "mainwindowfixture.h"
#include "resources/parloxresources.h"
#include "testpalettes.h"
#include "ui/common/appservices.h"
#include "ui/common/palettecolors.h"
#include "ui/login/loginwindow.h"
#include "ui/mainwindow/conversationtab.h"
#include "ui/notification/systraynotification.h"

#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QStyleFactory>
#include <QTabBar>
#include <QTableView>
#include <QTextBrowser>
#include <QTextEdit>

#include <memory>

namespace {

const QString Alice = QStringLiteral("10001");
const QString Bob = QStringLiteral("10002");
// The demo accounts, who are friends.
const QString Password = QStringLiteral("alice1");

QPalette plainPalette(const QColor& window, const QColor& text)
{
    QPalette p(window, window);
    p.setColor(QPalette::Base, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::WindowText, text);
    return p;
}

// The contrast between the area's background as drawn (its most frequent colour) and the ink
// that stands out most from it (the core of the glyphs).
double drawnContrast(QWidget* widget, const QRect& area)
{
    const QImage image = widget->grab(area).toImage().convertToFormat(QImage::Format_RGB32);
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb background = 0;
    int most = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    }
    double best = 1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        best = qMax(best, PaletteColors::contrast(QColor(it.key()), QColor(background)));
    return best;
}

#define VERIFY_READS(value, least, what)                                                           \
    do {                                                                                           \
        const double measured = (value);                                                           \
        QVERIFY2(measured >= (least),                                                              \
            qPrintable(QStringLiteral("%1: contrast %2, at least %3 wanted")                       \
                           .arg(QLatin1String(what))                                               \
                           .arg(measured, 0, 'f', 2)                                               \
                           .arg(least)));                                                          \
    } while (false)

} // namespace

class TestPalette : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void derived_data();
    void derived();
    void windows_data();
    void windows();

private:
    void shoot(QWidget* widget, const QString& name);

    ServerProcess server;
    std::unique_ptr<AppServices> services;
    std::unique_ptr<AppConfig> config;
    std::unique_ptr<Desktop> desktop;
    std::unique_ptr<MainWindow> window;
};

void TestPalette::initTestCase()
{
    parloxInitResources();
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(TestPalettes::light());
    QVERIFY(server.seedDemo());
    QVERIFY(server.start());
    services = std::make_unique<AppServices>();
    config = std::make_unique<AppConfig>();
}

void TestPalette::cleanupTestCase()
{
    if (window)
        window->requestExit(false);
    window.reset();
    desktop.reset();
    services.reset();
}

void TestPalette::shoot(QWidget* widget, const QString& name)
{
    const QString shots = qEnvironmentVariable("PARLOX_SCREENSHOT_DIR");
    if (!shots.isEmpty())
        widget->grab().save(shots + QLatin1Char('/') + name + QStringLiteral(".png"));
}

void TestPalette::derived_data()
{
    QTest::addColumn<QPalette>("palette");
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << TestPalettes::light() << false;
    QTest::newRow("dark") << TestPalettes::dark() << true;
    QTest::newRow("black, high contrast") << plainPalette(Qt::black, Qt::white) << true;
    QTest::newRow("white, high contrast") << plainPalette(Qt::white, Qt::black) << false;
    QTest::newRow("mid grey") << plainPalette(QColor(0x80, 0x80, 0x80), Qt::black) << false;
    QTest::newRow("salmon window") << plainPalette(QColor(0xff, 0xa0, 0x7a), Qt::black) << false;
    QTest::newRow("deep blue") << plainPalette(QColor(0x10, 0x20, 0x50), Qt::white) << true;
}

void TestPalette::derived()
{
    QFETCH(QPalette, palette);
    QFETCH(bool, dark);
    QCOMPARE(PaletteColors::isDark(palette), dark);
    const QColor window = palette.color(QPalette::Window);
    VERIFY_READS(
        PaletteColors::contrast(PaletteColors::attention(palette), window), 4.5, "tab with news");
    const PaletteColors::Banner banner = PaletteColors::warningBanner(palette);
    VERIFY_READS(PaletteColors::contrast(banner.text, banner.background), 7.0, "banner");
    const PaletteColors::Marks marks = PaletteColors::findMarks(palette);
    VERIFY_READS(PaletteColors::contrast(marks.text, marks.match), 4.5, "found text");
    VERIFY_READS(PaletteColors::contrast(marks.text, marks.current), 4.5, "current found text");
    const QColor hint = PaletteColors::hint(palette);
    VERIFY_READS(PaletteColors::contrast(hint, palette.color(QPalette::Base)), 2.5, "hint");
    // A hint that looks like typed text would read as text the user wrote.
    QVERIFY(PaletteColors::contrast(hint, palette.color(QPalette::Text)) > 1.5);
    // A colour that already reads is kept as it is.
    const QColor readable = palette.color(QPalette::WindowText);
    if (PaletteColors::contrast(readable, window) >= 4.5)
        QCOMPARE(PaletteColors::readableOn(readable, window), readable);
}

void TestPalette::windows_data()
{
    QTest::addColumn<QPalette>("palette");
    // One window throughout: each row switches the palette under it, as a desktop does.
    QTest::newRow("light") << TestPalettes::light();
    QTest::newRow("dark") << TestPalettes::dark();
    QTest::newRow("light again") << TestPalettes::light();
}

void TestPalette::windows()
{
    QFETCH(QPalette, palette);
    const QString row =
        QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    if (!window) {
        desktop = std::make_unique<Desktop>(server);
        QVERIFY(desktop->logIn(Alice, Password));
        window = std::make_unique<MainWindow>(desktop->services(config.get()));
        window->resize(820, 520);
        QVERIFY(showAndStart(window.get()));
        // The friends listed, then nothing else happens meanwhile.
        QTRY_VERIFY_WITH_TIMEOUT(
            MainWindowTester::d(window.get())->ui.listFriend->model()->rowCount() >= 3, 20000);
        MainWindowTester::d(window.get())->session->stopSchedule();
        // Something to draw: a notepad message, an open conversation with text being written.
        MainWindowTester::openConversation(window.get(), Bob);
        MainWindowTester::openConversation(window.get(), Alice);
        config->setFontColor(Alice, QString());
        QVERIFY(MainWindowTester::sendContent(
            window.get(), QByteArrayLiteral("<div class=c>hello palette</div>"), Alice));
    }
    QApplication::setPalette(palette);
    QCoreApplication::processEvents();
    MainWindowPrivate* d = MainWindowTester::d(window.get());

    ConversationTab* tab = MainWindowTester::conversation(window.get(), Alice);
    QVERIFY(tab);
    tab->composer->setPlainText(QStringLiteral("Written in the composer"));
    tab->composer->clearFocus();
    QCoreApplication::processEvents();
    // Inside its frame (a viewport grabbed alone draws nothing).
    VERIFY_READS(drawnContrast(tab->composer, tab->composer->rect().adjusted(3, 3, -3, -3)), 4.5,
        "composer");

    QListView* list = d->ui.listFriend;
    QVERIFY(list->model()->rowCount() > 0);
    const QRect rowRect = list->visualRect(list->model()->index(0, 0));
    // Right of the state icon: the text alone.
    VERIFY_READS(
        drawnContrast(list->viewport(), rowRect.adjusted(30, 0, 0, 0)), 4.5, "friend list");

    // The hint lies over the empty search field.
    d->ui.textFriendSearch->clear();
    QWidget* search = d->ui.frameFriendSearch;
    const QRect hintArea = d->ui.labelFriendSearch->geometry().adjusted(4, 4, -4, -4);
    VERIFY_READS(drawnContrast(search, hintArea), 3.0, "search hint");

    d->frameConnection->show();
    QCoreApplication::processEvents();
    auto* bannerText = d->frameConnection->findChild<QLabel*>(QStringLiteral("labelConnection"));
    QVERIFY(bannerText);
    VERIFY_READS(drawnContrast(d->frameConnection, bannerText->geometry()), 7.0, "banner");
    // Beside a dark window a light banner would glare, and a dark one would be lost in a light.
    const QColor bannerBack =
        d->frameConnection->grab(QRect(1, 1, 1, 1)).toImage().pixelColor(0, 0);
    QCOMPARE(bannerBack.lightnessF() < 0.5, PaletteColors::isDark(palette));

    MainWindowTester::highlightTab(window.get(), Bob, true);
    ConversationTab* bob = MainWindowTester::conversation(window.get(), Bob);
    QVERIFY(bob);
    const int bobTab = d->ui.tabSession->indexOf(bob->view);
    QVERIFY(bobTab >= 0);
    VERIFY_READS(PaletteColors::contrast(
                     d->tabBar->tabTextColor(bobTab), d->tabBar->palette().color(QPalette::Window)),
        4.5, "tab with news");

    QVERIFY(tab->showRecord(0, QStringLiteral("palette")) >= 0);
    const QList<QTextEdit::ExtraSelection> marks = tab->view->extraSelections();
    QVERIFY(!marks.isEmpty());
    for (const QTextEdit::ExtraSelection& mark : marks)
        VERIFY_READS(PaletteColors::contrast(
                         mark.format.foreground().color(), mark.format.background().color()),
            4.5, "found text");
    shoot(window.get(), QStringLiteral("mainwindow-") + row);
    d->frameConnection->hide();
    MainWindowTester::highlightTab(window.get(), Bob, false);
    tab->view->setExtraSelections({});

    ClientBackend backend;
    LoginWindow login(&backend);
    login.show();
    QVERIFY(QTest::qWaitForWindowExposed(&login));
    int labels = 0;
    for (QLabel* label : login.findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty())
            continue;
        ++labels;
        VERIFY_READS(
            drawnContrast(&login,
                label->geometry().translated(label->parentWidget()->mapTo(&login, QPoint()))),
            4.5, qPrintable(QStringLiteral("log-in window ") + label->objectName()));
    }
    QVERIFY(labels > 0);
    shoot(&login, QStringLiteral("login-") + row);

    SystrayNotification popup;
    Notification::Note note;
    note.type = Notification::NewMessage;
    note.sourceID = Bob;
    note.ID = 1;
    popup.addNote(note);
    popup.popUp(QRect());
    QVERIFY(QTest::qWaitForWindowExposed(&popup));
    auto* notes = popup.findChild<QTableView*>();
    QVERIFY(notes);
    shoot(&popup, QStringLiteral("popup-") + row);
    // The chosen row is in the palette's own highlight colours; the text of a row as it is
    // drawn otherwise is ours. The text column (the others are hidden), right of its icon.
    notes->clearSelection();
    const QRect cell = notes->visualRect(notes->model()->index(0, 3));
    VERIFY_READS(
        drawnContrast(&popup,
            cell.adjusted(28, 0, 0, 0).translated(notes->viewport()->mapTo(&popup, QPoint()))),
        4.5, "notices");
}

QTEST_MAIN(TestPalette)
#include "tst_palette.moc"
