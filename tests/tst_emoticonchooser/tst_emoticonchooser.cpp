/*
 * Drives the emoji chooser widget as a user would, with mouse clicks and key presses, and checks
 * its models, its signal and its geometry. ImageSet writes a temporary data directory, the chooser
 * is pointed at it with setResourcePath and then shown, and child() looks up the inner widgets by
 * object name so that column() and clickItem() can read or click them. Emoji are compared as
 * catalog code bytes throughout, which is the form that both the models and emoticonClicked
 * deliver. One test uses a directory without images to reach the colour font mode, and the
 * placement tests need no images.
 */
#include "parloxresources.h"
#include "ui/emoticon/emoticonchooser.h"

#include <QCoreApplication>
#include <QDir>
#include <QFrame>
#include <QImage>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>

namespace {
// Has to match the role under which the chooser's models hand out an emoji's code. column() takes
// an index without a value here for an empty place.
constexpr int CodeRole = Qt::UserRole + 1;

// Goes through a QString because the catalog works on text: 0x1F600 becomes a surrogate pair
// there, 0x263A a single unit.
QByteArray codeOf(uint cp)
{
    return EmojiCatalog::codeBytes(QString::fromUcs4(&cp, 1));
}

// A data directory holding "emoticons/Twemoji/72x72" with a plain image for each code point.
class ImageSet {
public:
    explicit ImageSet(const QList<uint>& points)
    {
        // QImage::save does not create folders, so the whole path has to exist before the loop
        // writes into it.
        QDir(dir.path()).mkpath(QStringLiteral("emoticons/Twemoji/72x72"));
        // Steps of 37 degrees give neighbouring images different colours; the modulo keeps the hue
        // below 360, so 333 is followed by 10.
        int hue = 0;
        for (uint cp : points) {
            QImage image(72, 72, QImage::Format_ARGB32);
            image.fill(QColor::fromHsv(hue, 200, 220));
            hue = (hue + 37) % 360;
            // The name comes from the catalog itself, so the chooser looks for the same file that
            // is written here.
            image.save(imageDir() + QLatin1Char('/') + EmojiCatalog::imageFileName(codeOf(cp)));
        }
    }
    QString dataDir() const { return dir.path(); }
    QString imageDir() const { return dir.filePath(QStringLiteral("emoticons/Twemoji/72x72")); }

private:
    // Removes the folder when destroyed. The tests declare the ImageSet before the chooser, so the
    // images outlive the widget that loads them.
    QTemporaryDir dir;
};

// Searches the whole widget tree and gives null unless both the type and the object name fit. The
// callers use the result at once, so a widget renamed in the chooser has to be renamed here too.
template<typename T>
T* child(EmoticonChooser& c, const char* name)
{
    return c.findChild<T*>(QLatin1String(name));
}

// Reads one column from top to bottom and skips places without an emoji, so the result can be
// shorter than rowCount().
QList<QByteArray> column(QAbstractItemModel* m, int col)
{
    QList<QByteArray> codes;
    for (int r = 0; r < m->rowCount(); ++r) {
        const QModelIndex i = m->index(r, col);
        if (i.data(CodeRole).isValid())
            codes << i.data(CodeRole).toByteArray();
    }
    return codes;
}

// Clicks the item in the column the view currently shows. A failed check leaves this helper only;
// the calling test is marked as failed but runs on.
void clickItem(QListView* view, int row)
{
    const QModelIndex index = view->model()->index(row, view->modelColumn());
    QVERIFY(index.isValid());
    // visualRect is relative to the viewport, so an item scrolled out of sight would be clicked
    // outside it. Scrolling comes first.
    view->scrollTo(index);
    QTest::mouseClick(
        view->viewport(), Qt::LeftButton, Qt::NoModifier, view->visualRect(index).center());
}

// The first n emoji of the first group that are a single code point.
QList<uint> firstSingles(int n)
{
    EmojiCatalog c;
    c.loadFile(QStringLiteral(":/Emoticon/Unicode/5.0/emoji-test.txt"), 1);
    QList<uint> points;
    // Follows catalog order, which is also the order of the chooser's list, so the point at
    // position i ends up in row i when images exist for just these points.
    for (int i : c.entriesOfGroup(0)) {
        const QVector<uint> ucs = EmojiCatalog::textFromCodeBytes(c.entries().at(i).code).toUcs4();
        // Emoji made of several code points are left out because ImageSet writes one file per
        // single code point.
        if (ucs.size() == 1 && !points.contains(ucs.first()))
            points << ucs.first();
        if (points.size() == n)
            break;
    }
    // Holds fewer than n points if the group runs out first.
    return points;
}
} // namespace

class TestEmoticonChooser : public QObject {
    Q_OBJECT
private slots:
    // QTest calls this once before the tests, so the set-up is done by the time firstSingles opens
    // its ":/" path.
    void initTestCase() { parloxInitResources(); }
    void twoImagesOneGroup();
    void picksAndRecentList();
    void recentListSurvivesRestart();
    void keyboardAndSearch();
    // QTest pairs a slot with its _data slot by name and runs the test once for each row added
    // there.
    void resourcePath_data();
    void resourcePath();
    void colourFontWhenImagesAreMissing();
    void placement_data();
    void placement();
    void placedAboveTheButtonInTheWindow();
};

void TestEmoticonChooser::twoImagesOneGroup()
{
    // Given in the opposite order to the one expected below, to show that the list follows the
    // catalog and not the order of the files.
    ImageSet images({ 0x263A, 0x1F600 });
    EmoticonChooser chooser;
    chooser.setResourcePath(images.dataDir());
    QCOMPARE(chooser.imageDirectory(), images.imageDir());
    chooser.show();

    QListView* list = child<QListView>(chooser, "listChooser");
    // The list model has one column per group on offer, and a group without any image gets neither
    // a column here nor a row in the classifier.
    QCOMPARE(list->model()->columnCount(), 1);
    QCOMPARE(column(list->model(), 0), (QList<QByteArray> { codeOf(0x1F600), codeOf(0x263A) }));
    QAbstractItemModel* classifier = child<QListView>(chooser, "listClassifier")->model();
    QCOMPARE(classifier->rowCount(), 1);
    QVERIFY(!classifier->index(0, 0).data(Qt::DecorationRole).value<QIcon>().isNull());
    QVERIFY(list->model()->index(0, 0).data(Qt::DisplayRole).toString().isEmpty());

    // The first show with no recent emoji: the list is open.
    QVERIFY(!child<QFrame>(chooser, "framePreferred")->isVisible());
    QVERIFY(child<QFrame>(chooser, "frameChooser")->isVisible());
    QCOMPARE(child<QPushButton>(chooser, "buttonExpand")->text(), QStringLiteral("▲"));
    QVERIFY(!chooser.usesFontFallback());

    // Icons come from the files (drawn when first painted).
    const QPixmap pm =
        list->model()->index(0, 0).data(Qt::DecorationRole).value<QIcon>().pixmap(24);
    // The files are 72 pixels wide, so this also shows that the icon is scaled to the size asked
    // for.
    QCOMPARE(pm.size(), QSize(24, 24));
}

void TestEmoticonChooser::picksAndRecentList()
{
    // One more than the recent list holds, so that the last pick has to push one out.
    const QList<uint> points = firstSingles(11);
    QCOMPARE(points.size(), 11);
    ImageSet images(points);
    EmoticonChooser chooser;
    chooser.setResourcePath(images.dataDir());
    chooser.resize(300, 300);
    chooser.show();
    QSignalSpy picked(&chooser, &EmoticonChooser::emoticonClicked);
    QListView* list = child<QListView>(chooser, "listChooser");
    QListView* recent = child<QListView>(chooser, "listPreferred");

    // Picking the same emoji twice emits the signal twice but leaves a single recent entry.
    clickItem(list, 0);
    clickItem(list, 0);
    QCOMPARE(picked.count(), 2);
    QCOMPARE(picked.at(0).at(0).toByteArray(), codeOf(points.at(0)));
    QCOMPARE(column(recent->model(), 0), QList<QByteArray> { codeOf(points.at(0)) });

    // Rows 1 to 10 follow row 0, which makes eleven different picks. The list is newest first and
    // keeps ten, so points 10 down to 1 remain and point 0 drops out.
    for (int row = 1; row < 11; ++row)
        clickItem(list, row);
    QList<QByteArray> expected;
    for (int i = 10; i >= 1; --i)
        expected << codeOf(points.at(i));
    QCOMPARE(column(recent->model(), 0), expected);

    // The third recent one moves to the front, the others keep their order.
    clickItem(recent, 2);
    // Read before expected is rearranged. Index 2 is point 8, and after the move the order is 8,
    // 10, 9, 7 and so on.
    QCOMPARE(picked.last().at(0).toByteArray(), expected.at(2));
    expected.move(2, 0);
    QCOMPARE(column(recent->model(), 0), expected);

    // With recent emoji the strip shows on the next opening.
    chooser.hide();
    chooser.show();
    QVERIFY(child<QFrame>(chooser, "framePreferred")->isVisible());
}

void TestEmoticonChooser::recentListSurvivesRestart()
{
    const QList<uint> points = firstSingles(3);
    ImageSet images(points);
    // Outlives the choosers that use the file in it, so the second one can find what the first one
    // wrote.
    QTemporaryDir user;
    const QString file = user.filePath(QStringLiteral("recent-emoji"));
    {
        // The inner scope destroys this chooser before the next one reads the file, which stands
        // for the restart.
        EmoticonChooser chooser;
        chooser.setResourcePath(images.dataDir());
        chooser.setRecentsFile(file);
        chooser.show();
        QListView* list = child<QListView>(chooser, "listChooser");
        // Row 2 first and row 1 second, so the reloaded list must start with point 1.
        clickItem(list, 2);
        clickItem(list, 1);
    }
    // Opened in a window, as the main window holds it.
    QWidget window;
    window.resize(800, 600);
    window.show();
    // The window owns the chooser and deletes it; the reference only allows the dot syntax.
    auto& again = *new EmoticonChooser(&window);
    again.setResourcePath(images.dataDir());
    again.setRecentsFile(file);
    // Leaves room above for the list. The 35 pixel strip ends at y 334, so at a height of 200 its
    // top would be at 135, still inside the window.
    again.move(10, 300);
    again.show();
    QCOMPARE(column(child<QListView>(again, "listPreferred")->model(), 0),
        (QList<QByteArray> { codeOf(points.at(1)), codeOf(points.at(2)) }));
    QVERIFY(child<QFrame>(again, "framePreferred")->isVisible());

    // With recent emoji it opens as just their strip; expanding grows it upwards.
    QVERIFY(!child<QFrame>(again, "frameChooser")->isVisible());
    // The bottom edge is the fixed point: both expanding and collapsing must move the top edge
    // instead.
    const int bottom = again.geometry().bottom();
    QCOMPARE(again.height(), 35);
    QTest::mouseClick(child<QPushButton>(again, "buttonExpand"), Qt::LeftButton);
    QVERIFY(child<QFrame>(again, "frameChooser")->isVisible());
    QCOMPARE(child<QPushButton>(again, "buttonExpand")->text(), QStringLiteral("▲"));
    QVERIFY(again.height() >= 200);
    QCOMPARE(again.geometry().bottom(), bottom);
    QTest::mouseClick(child<QPushButton>(again, "buttonExpand"), Qt::LeftButton);
    QCOMPARE(again.height(), 35);
    QCOMPARE(again.geometry().bottom(), bottom);

    // Keyboard on the strip: Return picks the first recent emoji; typing opens the search.
    QSignalSpy picked(&again, &EmoticonChooser::emoticonClicked);
    QListView* strip = child<QListView>(again, "listPreferred");
    QTest::keyClick(strip, Qt::Key_Return);
    QCOMPARE(picked.count(), 1);
    QCOMPARE(picked.last().at(0).toByteArray(), codeOf(points.at(1)));
    // The keys go to the strip, yet the search field must hold both letters, so the one that opens
    // the list may not be lost.
    QTest::keyClicks(strip, QStringLiteral("gr"));
    QVERIFY(child<QFrame>(again, "frameChooser")->isVisible());
    QCOMPARE(child<QLineEdit>(again, "textEmojiSearch")->text(), QStringLiteral("gr"));

    // Another user's file starts empty.
    EmoticonChooser other;
    other.setResourcePath(images.dataDir());
    other.setRecentsFile(user.filePath(QStringLiteral("other-user")));
    other.show();
    QCOMPARE(child<QListView>(other, "listPreferred")->model()->rowCount(), 0);
}

void TestEmoticonChooser::keyboardAndSearch()
{
    // grinning face, grinning cat face with smiling eyes, grinning face with smiling eyes
    ImageSet images({ 0x1F600, 0x1F638, 0x1F601 });
    EmoticonChooser chooser;
    chooser.setResourcePath(images.dataDir());
    chooser.show();
    QSignalSpy picked(&chooser, &EmoticonChooser::emoticonClicked);
    QLineEdit* search = child<QLineEdit>(chooser, "textEmojiSearch");
    QListView* list = child<QListView>(chooser, "listChooser");

    // Each word has to match: 0x1F600 is grinning but not smiling. The hits come in catalog order,
    // not in the order the images were given.
    QTest::keyClicks(search, QStringLiteral("grinning smiling"));
    // Asks the view for its column, since search results need not be in the column of the group.
    QCOMPARE(column(list->model(), list->modelColumn()),
        (QList<QByteArray> { codeOf(0x1F601), codeOf(0x1F638) }));
    QTest::keyClick(search, Qt::Key_Return);
    QCOMPARE(picked.count(), 1);
    QCOMPARE(picked.last().at(0).toByteArray(), codeOf(0x1F601));

    // Arrow keys pressed in the search field move the selection in the list, so focus can stay in
    // the field. Enter on the keypad picks just as Return does.
    QTest::keyClick(search, Qt::Key_Right);
    QTest::keyClick(search, Qt::Key_Enter);
    QCOMPARE(picked.last().at(0).toByteArray(), codeOf(0x1F638));

    // Escape first clears the search (back to the group), then closes the chooser.
    QTest::keyClick(search, Qt::Key_Escape);
    QVERIFY(search->text().isEmpty());
    QCOMPARE(list->model()->rowCount(), 3);
    QVERIFY(chooser.isVisible());
    QTest::keyClick(search, Qt::Key_Escape);
    QVERIFY(!chooser.isVisible());

    // Typing while the list has the focus goes to the search.
    chooser.show();
    QTest::keyClicks(list, QStringLiteral("cat"));
    QCOMPARE(search->text(), QStringLiteral("cat"));
    QCOMPARE(column(list->model(), list->modelColumn()), QList<QByteArray> { codeOf(0x1F638) });
}

void TestEmoticonChooser::resourcePath_data()
{
    QTest::addColumn<int>("kind"); // 0 missing data dir, 1 data dir without images, 2 with
    QTest::addColumn<bool>("changed");
    QTest::addColumn<bool>("inData");
    // For this kind inData is not looked at, because an unchanged directory is compared with the
    // earlier one.
    QTest::newRow("missing data directory: no change") << 0 << false << false;
    QTest::newRow("no image folder in it: beside the executable") << 1 << true << false;
    QTest::newRow("image folder in it") << 2 << true << true;
}

void TestEmoticonChooser::resourcePath()
{
    QFETCH(int, kind);
    QFETCH(bool, changed);
    QFETCH(bool, inData);
    QTemporaryDir empty;
    ImageSet images({ 0x1F600 });
    const QString beside = QDir(QCoreApplication::applicationDirPath())
                               .absoluteFilePath(QStringLiteral("emoticons/Twemoji/72x72"));
    EmoticonChooser chooser;
    // Without any call to setResourcePath the folder beside the executable applies, whether or not
    // it exists.
    QCOMPARE(chooser.imageDirectory(), beside);
    chooser.setResourcePath(images.dataDir()); // something else first
    // Differs from the default, so keeping the old directory can be told apart from falling back
    // to the one beside the executable.
    const QString before = chooser.imageDirectory();
    const QString given = kind == 0 ? empty.filePath(QStringLiteral("nothing"))
        : kind == 1                 ? empty.path()
                                    : images.dataDir();
    chooser.setResourcePath(given);
    if (!changed)
        QCOMPARE(chooser.imageDirectory(), before);
    else
        QCOMPARE(chooser.imageDirectory(), inData ? images.imageDir() : beside);
}

void TestEmoticonChooser::colourFontWhenImagesAreMissing()
{
    QTemporaryDir empty;
    EmoticonChooser chooser;
    chooser.setResourcePath(empty.path());
    chooser.show();
    // Fallback needs an installed colour emoji font as well as missing images, so a machine
    // without one skips the rest.
    if (!chooser.usesFontFallback())
        QSKIP("no colour emoji font installed");
    QListView* list = child<QListView>(chooser, "listChooser");
    QCOMPARE(list->model()->columnCount(), 8);
    QCOMPARE(child<QListView>(chooser, "listClassifier")->model()->rowCount(), 8);
    QCOMPARE(list->model()->index(0, 0).data(CodeRole).toByteArray(), codeOf(0x1F600));

    // The glyph is drawn in colour, not left blank.
    const QImage image =
        list->model()->index(0, 0).data(Qt::DecorationRole).value<QIcon>().pixmap(32).toImage();
    int coloured = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // The comparison adds 0 or 1. Mostly transparent pixels and grey or black ones do not
            // count, so a monochrome glyph would fail.
            coloured += c.alpha() > 128 && c.saturation() > 80;
        }
    }
    QVERIFY2(coloured > 100, qPrintable(QString::number(coloured)));

    // A shorter group than the first shows no empty places after its last emoji.
    QListView* classifier = child<QListView>(chooser, "listClassifier");
    QTest::mouseClick(classifier->viewport(), Qt::LeftButton, Qt::NoModifier,
        classifier->visualRect(classifier->model()->index(7, 0)).center());
    QCOMPARE(list->modelColumn(), 7);
    // The model has as many rows as a longer group needs. Codes fill a column from the top, so
    // their number is also the index of the first empty row.
    const int flags = column(list->model(), 7).size();
    // Both limits are needed below: row flags - 1 must exist, and there must be a row after the
    // last emoji to be hidden.
    QVERIFY(flags > 0 && flags < list->model()->rowCount());
    QVERIFY(!list->isRowHidden(flags - 1));
    QVERIFY(list->isRowHidden(flags));
}

void TestEmoticonChooser::placement_data()
{
    QTest::addColumn<QRect>("anchor");
    QTest::addColumn<QPoint>("expected");
    // A 300x200 chooser in an 800x600 window.
    QTest::newRow("above the button, left edges aligned")
        << QRect(40, 405, 24, 24) << QPoint(40, 205);
    // 780 + 300 would pass the window's right edge at 800, so x becomes 800 - 300 = 500.
    QTest::newRow("near the right edge: kept inside")
        << QRect(780, 405, 24, 24) << QPoint(500, 205);
    // 50 - 200 is negative, so the chooser goes below the button, at 50 + 24 = 74.
    QTest::newRow("no room above: below the button") << QRect(40, 50, 24, 24) << QPoint(40, 74);
}

void TestEmoticonChooser::placement()
{
    // popupPosition is static and works on plain rectangles, so these rows need no window.
    QFETCH(QRect, anchor);
    QFETCH(QPoint, expected);
    QCOMPARE(
        EmoticonChooser::popupPosition(anchor, QSize(300, 200), QRect(0, 0, 800, 600)), expected);
}

// The button sits in a tool bar frame inside another frame: its own position alone is not its
// place in the window.
void TestEmoticonChooser::placedAboveTheButtonInTheWindow()
{
    QWidget window;
    window.resize(800, 600);
    auto* outer = new QFrame(&window);
    outer->setGeometry(0, 300, 800, 300);
    auto* toolbar = new QFrame(outer);
    toolbar->setGeometry(10, 100, 700, 32);
    auto* button = new QPushButton(toolbar);
    button->setGeometry(40, 4, 24, 24);
    auto* chooser = new EmoticonChooser(&window);
    chooser->resize(300, 200);
    // A child counts as visible only when its window is shown, so this has to come before the
    // isVisible check.
    window.show();
    chooser->popUpAbove(button);
    QVERIFY(chooser->isVisible());
    const QPoint buttonTopLeft = button->mapTo(&window, QPoint(0, 0));
    // The offsets of the nested frames add up: 0 + 10 + 40 and 300 + 100 + 4.
    QCOMPARE(buttonTopLeft, QPoint(50, 404));
    // QRect's bottom is y + height - 1, hence the extra pixel. With a height of 200 the chooser
    // spans y 204 to 403 and touches the button.
    QCOMPARE(chooser->geometry().bottomLeft() + QPoint(0, 1), buttonTopLeft);
}

// Widgets need an application object, which QTEST_MAIN creates before it runs the slots.
QTEST_MAIN(TestEmoticonChooser)
#include "tst_emoticonchooser.moc"
