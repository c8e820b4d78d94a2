/*
 * Drives a SystrayNotification as its users do and checks what it shows and reports. Notes go in
 * through addNote(), the rows are read back from the table's model, and clicks sent to the table
 * or the show-all label come back as noteClicked, whose receivers may call addNote() and
 * removeNote() while the pop-up is still emitting. Signals arrive synchronously, so results are
 * compared right after a click without waiting. Placement is tested apart from a widget, by
 * passing plain rectangles to popupPosition().
 */
#include "parloxresources.h"
#include "ui/notification/systraynotification.h"

#include <QAbstractItemModel>
#include <QEventLoop>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTimer>
#include <QtTest>

Q_DECLARE_METATYPE(QList<int>)

namespace {
// Takes a new ID on each call, so two notes of the same type and source are still different notes.
// A test that needs the same ID twice has to copy a note.
Notification::Note makeNote(int type, const QString& source)
{
    Notification::Note n;
    n.type = type;
    n.sourceID = source;
    n.destinationID = QStringLiteral("1000");
    n.ID = Notification::newNoteID();
    return n;
}

QTableView* view(SystrayNotification& popup)
{
    // Looked up by object name; findChild() gives null when the name is not found, and the callers
    // use the result unchecked, so renaming the table in the UI breaks these tests.
    return popup.findChild<QTableView*>(QStringLiteral("listNote"));
}

// Column 3 text and column 4 count of each row, "text*count".
QStringList rows(SystrayNotification& popup)
{
    QAbstractItemModel* m = view(popup)->model();
    QStringList list;
    for (int r = 0; r < m->rowCount(); ++r)
        list << m->index(r, 3).data().toString() + QLatin1Char('*')
                + m->index(r, 4).data().toString();
    return list;
}

void clickRow(SystrayNotification& popup, int row)
{
    QTableView* v = view(popup);
    const QRect rect = v->visualRect(v->model()->index(row, 3));
    // visualRect() is in viewport coordinates, so the click goes to the viewport and not to the
    // table itself. The call returns only after the receivers of the click have run, including an
    // event loop they open.
    QTest::mouseClick(v->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
}

void showAll(SystrayNotification& popup)
{
    QLabel* label = popup.findChild<QLabel*>(QStringLiteral("labelShowAll"));
    // Emits the label's own signal, so the test does not depend on where the link is drawn.
    emit label->linkActivated(QStringLiteral("javascript:;"));
}
} // namespace

class TestSystrayNotification : public QObject {
    Q_OBJECT
private slots:
    // Runs once before the other tests, so the resources are registered before the first pop-up is
    // built.
    void initTestCase() { parloxInitResources(); }
    void rowsByTypeAndSource_data();
    void rowsByTypeAndSource();
    void heldIDIsIgnored();
    void addingRunsNoPendingEvents();
    void requestBeingAnsweredMeanwhileNewNotes();
    void rowKeptByReceiverTakesClicksAgain();
    void showAllHandsBackEachNoteOnce_data();
    void showAllHandsBackEachNoteOnce();
    void heightCappedAtScreenWithScrolling();
    void placement_data();
    void placement();
};

void TestSystrayNotification::rowsByTypeAndSource_data()
{
    QTest::addColumn<QString>("added"); // "type:source ..."
    QTest::addColumn<QString>("shown"); // rows "text*count", separated by "|"

    QTest::newRow("one message") << "3:alice"
                                 << "alice*1";
    QTest::newRow("repeated polls of one peer share a row") << "3:alice 3:alice 3:alice"
                                                            << "alice*3";
    QTest::newRow("friend notes") << "1:42 2:43"
                                  << "Friend request*1|Friend removed*1";
    // Type and source together pick the row: 1:42 and 3:42 stay apart, while the second 1:42
    // raises the count of the first row although another note came in between.
    QTest::newRow("request repeated by every friend list answer") << "1:42 3:42 1:42"
                                                                  << "Friend request*2|42*1";
}

void TestSystrayNotification::rowsByTypeAndSource()
{
    QFETCH(QString, added);
    QFETCH(QString, shown);
    SystrayNotification popup;
    QSignalSpy counts(&popup, &SystrayNotification::countChanged);
    for (const QString& a : added.split(QLatin1Char(' '))) {
        const QStringList p = a.split(QLatin1Char(':'));
        popup.addNote(makeNote(p.at(0).toInt(), p.at(1)));
    }
    QCOMPARE(rows(popup).join(QLatin1Char('|')), shown);
    // noteCount() counts rows, not added notes: "alice*3" has no separator, so 1 is expected after
    // three addNote() calls. An expected text must not be empty, as it would also give 1.
    QCOMPARE(popup.noteCount(), shown.count(QLatin1Char('|')) + 1);
    QCOMPARE(counts.last().at(0).toInt(), popup.noteCount());
}

void TestSystrayNotification::heldIDIsIgnored()
{
    SystrayNotification popup;
    const Notification::Note n = makeNote(Notification::NewMessage, QStringLiteral("alice"));
    popup.addNote(n);
    Notification::Note again = n;
    // Only the source differs while the ID stays the same. Without the ID check this note would
    // open a second row for bob.
    again.sourceID = QStringLiteral("bob");
    popup.addNote(again);
    QCOMPARE(rows(popup), QStringList { QStringLiteral("alice*1") });

    // Removing an unknown ID keeps the rows.
    popup.removeNote(n.ID + 1000);
    QCOMPARE(popup.noteCount(), 1);
}

// A timer tick run from inside addNote would process the notes a second time while the first
// run is still going.
void TestSystrayNotification::addingRunsNoPendingEvents()
{
    SystrayNotification popup;
    popup.show();
    bool ran = false;
    // Two kinds of pending work are queued, a timer and a posted call, and either one sets the
    // flag if addNote() lets events through.
    QTimer::singleShot(0, this, [&] { ran = true; });
    QMetaObject::invokeMethod(
        this, [&] { ran = true; }, Qt::QueuedConnection);
    popup.addNote(makeNote(Notification::NewMessage, QStringLiteral("alice")));
    popup.addNote(makeNote(Notification::FriendRequest, QStringLiteral("bob")));
    QVERIFY(!ran);
    // ... and still fits its rows at once.
    QCOMPARE(view(popup)->height(), view(popup)->verticalHeader()->length());
    // Shows that work really was pending; otherwise the check above would pass without proving
    // anything.
    QTRY_VERIFY(ran);
}

// The receiver of a friend request shows a modal box, so the event loop runs while the row is
// being answered: polls add notes, and the user can click the row again.
void TestSystrayNotification::requestBeingAnsweredMeanwhileNewNotes()
{
    SystrayNotification popup;
    popup.show();
    const Notification::Note request = makeNote(Notification::FriendRequest, QStringLiteral("42"));
    popup.addNote(request);

    QList<Notification::Note> clicked;
    connect(&popup, &SystrayNotification::noteClicked, this, [&](const Notification::Note& note) {
        clicked << note;
        if (note.type != Notification::FriendRequest)
            return;
        // Stands in for the modal box: the timer's lambda runs inside exec(), while noteClicked
        // for the request is still being delivered.
        QEventLoop box;
        QTimer::singleShot(0, &popup, [&] {
            popup.addNote(makeNote(Notification::NewMessage, QStringLiteral("bob")));
            // Same type and source as the request, so it joins row 0 under a new ID, and bob's
            // message keeps a row of its own.
            popup.addNote(makeNote(Notification::FriendRequest, QStringLiteral("42")));
            clickRow(popup, 0); // the request again, while its box is open
            box.quit();
        });
        box.exec();
        popup.removeNote(note.ID);
    });

    clickRow(popup, 0);
    // The second click fell while the request was being answered and must not be reported;
    // otherwise the size would be 2.
    QCOMPARE(clicked.size(), 1);
    QCOMPARE(clicked.first().ID, request.ID);
    // The request left with the copy that arrived meanwhile; the message stays to be read.
    QCOMPARE(rows(popup), QStringList { QStringLiteral("bob*1") });
    QCOMPARE(popup.noteCount(), 1);

    // Bob's row has moved up to 0. This click must get through, so the block on clicks has to end
    // with the answer.
    clickRow(popup, 0);
    QCOMPARE(clicked.size(), 2);
    QCOMPARE(clicked.last().sourceID, QStringLiteral("bob"));
}

void TestSystrayNotification::rowKeptByReceiverTakesClicksAgain()
{
    SystrayNotification popup;
    popup.show();
    popup.addNote(makeNote(Notification::FriendRemoved, QStringLiteral("43")));
    QSignalSpy spy(&popup, &SystrayNotification::noteClicked);
    clickRow(popup, 0);
    // The receiver removed nothing, so the row is still there and must report again once the first
    // click is done.
    clickRow(popup, 0);
    QCOMPARE(spy.count(), 2);
}

void TestSystrayNotification::showAllHandsBackEachNoteOnce_data()
{
    // Selects the branch of the switch in the test, where 3 falls to the default; "reported" is
    // the number of noteClicked signals and "left" the rows remaining.
    QTest::addColumn<int>("receiver");
    QTest::addColumn<int>("reported");
    QTest::addColumn<int>("left");
    QTest::newRow("receiver removes each note") << 0 << 3 << 0;
    // Three notes are held and a fourth arrives during the first report. It was not there when the
    // link was used, so it is not reported and stays: 3 + 1 - 3 = 1.
    QTest::newRow("a note arrives meanwhile") << 1 << 3 << 1;
    // The first report also removes the second note, which must then be skipped, leaving reports
    // for the first and third only.
    QTest::newRow("receiver removes a later note too") << 2 << 2 << 0;
    QTest::newRow("receiver keeps the notes") << 3 << 3 << 3;
}

void TestSystrayNotification::showAllHandsBackEachNoteOnce()
{
    QFETCH(int, receiver);
    QFETCH(int, reported);
    QFETCH(int, left);
    SystrayNotification popup;
    const QList<Notification::Note> notes { makeNote(
                                                Notification::FriendRequest, QStringLiteral("1")),
        makeNote(Notification::NewMessage, QStringLiteral("2")),
        makeNote(Notification::NewMessage, QStringLiteral("3")) };
    for (const Notification::Note& n : notes)
        popup.addNote(n);

    QList<int> ids;
    connect(&popup, &SystrayNotification::noteClicked, this, [&](const Notification::Note& note) {
        ids << note.ID;
        switch (receiver) {
        case 0:
            popup.removeNote(note.ID);
            break;
        case 1:
            // Only the first report adds a note; adding one on every report would change the
            // expected remainder.
            if (ids.size() == 1)
                popup.addNote(makeNote(Notification::NewMessage, QStringLiteral("4")));
            popup.removeNote(note.ID);
            break;
        case 2:
            popup.removeNote(note.ID);
            if (note.ID == notes.at(0).ID)
                popup.removeNote(notes.at(1).ID);
            break;
        default:
            break;
        }
    });
    showAll(popup);
    QCOMPARE(ids.size(), reported);
    // A set drops duplicates, so equal sizes mean that no ID was reported twice. The number of
    // reports alone would not show that.
    QCOMPARE(QSet<int>(ids.begin(), ids.end()).size(), ids.size());
    QCOMPARE(ids.first(), notes.first().ID);
    QVERIFY(!ids.contains(0));
    QCOMPARE(popup.noteCount(), left);
}

void TestSystrayNotification::heightCappedAtScreenWithScrolling()
{
    SystrayNotification popup;
    popup.show();
    QTableView* v = view(popup);
    popup.addNote(makeNote(Notification::NewMessage, QStringLiteral("a")));
    popup.addNote(makeNote(Notification::NewMessage, QStringLiteral("b")));
    const int rowHeight = v->verticalHeader()->sectionSize(0);
    QCOMPARE(v->height(), 2 * rowHeight);
    // The pop-up is 64 pixels higher than its table. A layout change has to be followed here and
    // in the last comparison.
    QCOMPARE(popup.height(), 2 * rowHeight + 23 + 29 + 12);
    QLabel* showAllLabel = popup.findChild<QLabel*>(QStringLiteral("labelShowAll"));
    QCOMPARE(showAllLabel->parentWidget()->y(), v->y() + v->height());

    const int available = popup.screen()->availableGeometry().height();
    // Adds enough rows for about twice the screen: with 800 pixels available and rows of 20 that
    // is 80 rows. Each number is a new source, so no two share a row.
    for (int i = 0; i < 2 * available / rowHeight; ++i)
        popup.addNote(makeNote(Notification::NewMessage, QString::number(i)));
    QVERIFY2(popup.height() <= available,
        qPrintable(QStringLiteral("%1 > %2").arg(popup.height()).arg(available)));
    // bottom() is the last pixel row inside the rectangle, hence the strict comparison. The cap
    // must come off the table and not push the show-all line out of the pop-up.
    QCOMPARE(showAllLabel->parentWidget()->geometry().bottom() < popup.height(), true);
    QVERIFY(v->verticalScrollBar()->maximum() > 0);

    // Going back below the screen height shrinks the pop-up again.
    while (popup.noteCount() > 1)
        popup.removeNote(v->model()->index(0, 0).data().toInt());
    // Column 0 holds the note ID, which the loop uses to remove the first row until one is left.
    // It ends only if each removal lowers noteCount().
    QCOMPARE(popup.height(), rowHeight + 23 + 29 + 12);
}

void TestSystrayNotification::placement_data()
{
    QTest::addColumn<QRect>("icon");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QPoint>("cursor");
    QTest::addColumn<QPoint>("expected");

    const QRect screen(0, 0, 1280, 800);
    const QSize size(300, 200);
    const QPoint anywhere(640, 400);
    // x is 600 - 300 / 2 = 450, and y is the bottom of the available area less the height, 770 -
    // 200 = 570.
    QTest::newRow("bottom panel: above the panel, centred on the icon's left edge") << QRect(600,
        775, 24, 24) << size << screen << QRect(0, 0, 1280, 770) << anywhere << QPoint(450, 570);
    // Centring would give x = 1255 - 150 = 1105 and a right edge at 1405, so x is held at 1280 -
    // 300 = 980.
    QTest::newRow("bottom panel, icon at the right edge: kept on screen") << QRect(1255, 775, 24,
        24) << size << screen << QRect(0, 0, 1280, 770) << anywhere << QPoint(980, 570);
    QTest::newRow("top panel: below the panel")
        << QRect(600, 3, 24, 24) << size << screen << QRect(0, 30, 1280, 770) << anywhere
        << QPoint(450, 30);
    // Beside a vertical panel the pop-up is centred on the icon's middle: 711 - 100 = 611, held at
    // 800 - 200 = 600.
    QTest::newRow("left panel: right of the panel")
        << QRect(8, 700, 24, 24) << size << screen << QRect(40, 0, 1240, 800) << anywhere
        << QPoint(40, 600);
    // The icon's middle is at 311, so y = 311 - 100 = 211 with no limit applied; x is 1240 - 300 =
    // 940.
    QTest::newRow("right panel: left of the icon")
        << QRect(1248, 300, 24, 24) << size << screen << QRect(0, 0, 1240, 800) << anywhere
        << QPoint(940, 211);
    // Available area and screen are equal, so only the icon shows where the panel is. The pop-up
    // starts right under it, at 2 + 24 = 26.
    QTest::newRow("panel reserving no space, icon at the top")
        << QRect(600, 2, 24, 24) << size << screen << screen << anywhere << QPoint(450, 26);
    QTest::newRow("empty icon, bottom panel: bottom corner on the cursor's side")
        << QRect() << size << screen << QRect(0, 0, 1280, 770) << QPoint(1000, 10)
        << QPoint(980, 570);
    QTest::newRow("empty icon, top panel: top corner")
        << QRect() << size << screen << QRect(0, 30, 1280, 770) << QPoint(900, 500)
        << QPoint(980, 30);
    QTest::newRow("empty icon, no panel, cursor on the left")
        << QRect(0, 0, 0, 0) << size << screen << screen << QPoint(100, 100) << QPoint(0, 600);
    // Limits count from the screen's own origin: 2500 - 150 = 2350 is held at 1280 + 1280 - 300 =
    // 2260.
    QTest::newRow("second screen to the right")
        << QRect(2500, 1055, 24, 24) << size << QRect(1280, 0, 1280, 1080)
        << QRect(1280, 0, 1280, 1050) << anywhere << QPoint(2260, 850);
    // 770 - 900 = -130 would hide the top, so y is held at 0 and the bottom runs over instead.
    QTest::newRow("taller than the screen: top stays visible")
        << QRect(1200, 775, 24, 24) << QSize(300, 900) << screen << QRect(0, 0, 1280, 770)
        << anywhere << QPoint(980, 0);
}

void TestSystrayNotification::placement()
{
    QFETCH(QRect, icon);
    QFETCH(QSize, size);
    QFETCH(QRect, screen);
    QFETCH(QRect, available);
    QFETCH(QPoint, cursor);
    QFETCH(QPoint, expected);
    const QPoint at = SystrayNotification::popupPosition(icon, size, screen, available, cursor);
    QCOMPARE(at, expected);
    // The 900-pixel case cannot fit in 770 and is left out; any other result must lie wholly
    // within the available area.
    if (size.height() <= available.height())
        QVERIFY(available.contains(QRect(at, size)));
}

QTEST_MAIN(TestSystrayNotification)
#include "tst_systraynotification.moc"
