// Finding messages in the real window (offscreen, logged in to the real server): the search
// over all conversations lists the matches and opens a conversation at the one chosen, with
// its neighbours; Ctrl+F finds in the open conversation, far back in its history too; and
// Ctrl+Home / Ctrl+End reach the start and the end of a long conversation.

#include "mainwindowfixture.h"
#include "resources/parloxresources.h"
#include "storage/usersession.h"
#include "ui/search/findbar.h"
#include "ui/search/searchdialog.h"

#include <QDateEdit>
#include <QDir>
#include <QLineEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTreeWidget>

namespace {

const QString Alice = QStringLiteral("10001");
const QString Bob = QStringLiteral("10002");
const QString Password = QStringLiteral("secret1");
constexpr int NoteCount = 1000;
constexpr int FoundNote = 123; // the one note about a platypus
constexpr int FoundWithBob = 5;

MessageRecord note(const QString& sender, int i, const QByteArray& text)
{
    MessageRecord r;
    r.sender = sender;
    r.time = QDateTime(QDate(2023, 1, 1), QTime(8, 0)).addSecs(qint64(i) * 3600);
    r.content = "<div class=c>" + text + "</div>";
    return r;
}

// Alice's history: a long notepad and a short conversation with Bob.
bool writeHistory(const QString& dir)
{
    UserSession store;
    store.addSession(Alice);
    store.getSession(Alice).open = true;
    for (int i = 0; i < NoteCount; ++i) {
        MessageRecord r = note(Alice, i,
            i == FoundNote ? QByteArray("I saw a platypus near the river today")
                           : "note " + QByteArray::number(i) + " lorem ipsum");
        store.getSession(Alice).messages.addRecord(r);
    }
    store.addSession(Bob);
    for (int i = 0; i < 10; ++i) {
        MessageRecord r = note(i % 2 ? Alice : Bob, i,
            i == FoundWithBob ? QByteArray("Did you hear about the PLATYPUS?")
                              : "chat " + QByteArray::number(i));
        store.getSession(Bob).messages.addRecord(r);
    }
    return store.saveSessions(dir);
}

QString shotPath(const QString& name)
{
    const QString dir = QDir::currentPath() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    return dir + QLatin1Char('/') + name;
}

} // namespace

class TestMainWindowSearch : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void searchAllOpensAtTheMessage();
    void findInConversation();
    void jumpToStartAndEnd();
    void goToDate();

private:
    ConversationTab* tab(const QString& peer) const;

    ServerProcess server;
    std::unique_ptr<AppConfig> config;
    std::unique_ptr<Desktop> desktop;
    std::unique_ptr<MainWindow> window;
    MainWindowPrivate* d = nullptr;
};

void TestMainWindowSearch::initTestCase()
{
    parloxInitResources();
    for (const QString& id : { Alice, Bob })
        QVERIFY(server.addUser(id, Password));
    QVERIFY(server.start());
    config = std::make_unique<AppConfig>();
}

void TestMainWindowSearch::init()
{
    const QString dir = config->userDir(Alice);
    QVERIFY(!dir.isEmpty());
    QVERIFY(writeHistory(dir));
    QFile::remove(dir + QStringLiteral("/search.db"));
    desktop = std::make_unique<Desktop>(server);
    QVERIFY(desktop->logIn(Alice, Password));
    window = std::make_unique<MainWindow>(desktop->services(config.get()));
    window->resize(900, 650);
    QVERIFY(showAndStart(window.get()));
    d = MainWindowTester::d(window.get());
    QApplication::setActiveWindow(window.get());
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    QTRY_COMPARE(d->currentPeer, Alice);
    // The index is made from the history between events.
    QTRY_COMPARE(d->searchIndex.indexedCount(), qint64(NoteCount + 10));
}

void TestMainWindowSearch::cleanup()
{
    if (window)
        window->requestExit(false);
    window.reset();
    desktop.reset();
}

ConversationTab* TestMainWindowSearch::tab(const QString& peer) const
{
    return MainWindowTester::conversation(window.get(), peer);
}

void TestMainWindowSearch::searchAllOpensAtTheMessage()
{
    QTest::keyClick(window.get(), Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    QTRY_VERIFY(d->searchDialog && d->searchDialog->isVisible());
    d->searchDialog->searchFor(QStringLiteral("platypus"));
    auto* results = d->searchDialog->findChild<QTreeWidget*>(QStringLiteral("listSearchResults"));
    QVERIFY(results);
    // Both conversations, newest first, with peer, time and the matched word.
    QCOMPARE(results->topLevelItemCount(), 2);
    QTreeWidgetItem* fromNotes = results->topLevelItem(0);
    QTreeWidgetItem* fromBob = results->topLevelItem(1);
    QCOMPARE(fromBob->text(0), Bob);
    QCOMPARE(fromNotes->text(0), Alice);
    QCOMPARE(fromNotes->text(1),
        note(Alice, FoundNote, "").time.toString(QStringLiteral("yyyy-MM-dd hh:mm")));
    auto* snippet = qobject_cast<QLabel*>(results->itemWidget(fromNotes, 2));
    QVERIFY(snippet);
    QVERIFY2(
        snippet->text().contains(QLatin1String("<b>platypus</b>")), qPrintable(snippet->text()));
    d->searchDialog->grab().save(shotPath(QStringLiteral("search-results.png")));

    // The note far back in the long conversation: opened there, with its neighbours.
    emit results->itemActivated(fromNotes, 0);
    QCOMPARE(d->currentPeer, Alice);
    ConversationTab* notes = tab(Alice);
    QVERIFY(notes);
    QVERIFY(notes->pager.firstShown() < FoundNote && FoundNote + 1 < notes->pager.endShown());
    QVERIFY(notes->pager.shownCount() < NoteCount);
    const QTextCursor cursor = notes->view->textCursor();
    QVERIFY2(cursor.block().text().contains(QLatin1String("platypus")),
        qPrintable(cursor.block().text()));
    QVERIFY(!notes->view->extraSelections().isEmpty());
    // It is in sight.
    QVERIFY(notes->view->viewport()->rect().intersects(notes->view->cursorRect()));
    window->grab().save(shotPath(QStringLiteral("opened-at-found-message.png")));

    // The one in the short conversation opens that conversation.
    emit results->itemActivated(fromBob, 0);
    QCOMPARE(d->currentPeer, Bob);
    QVERIFY(tab(Bob)->view->textCursor().block().text().contains(QLatin1String("PLATYPUS")));
}

void TestMainWindowSearch::findInConversation()
{
    QTest::keyClick(window.get(), Qt::Key_F, Qt::ControlModifier);
    QVERIFY(d->findBar && d->findBar->isVisible());
    auto* field = d->findBar->findChild<QLineEdit*>(QStringLiteral("textFind"));
    QVERIFY(field && field->hasFocus());
    QTest::keyClicks(field, QStringLiteral("platypus"));
    QTest::keyClick(field, Qt::Key_Return);
    ConversationTab* notes = tab(Alice);
    QCOMPARE(d->findRecord, FoundNote);
    QVERIFY(notes->pager.firstShown() <= FoundNote && FoundNote < notes->pager.endShown());
    QVERIFY(notes->view->textCursor().block().text().contains(QLatin1String("platypus")));
    auto* result = d->findBar->findChild<QLabel*>(QStringLiteral("labelFindResult"));
    QVERIFY(result && !result->text().contains(QLatin1String("Not found")));

    // Next and previous walk the records that match, round the ends.
    field->clear();
    QTest::keyClicks(field, QStringLiteral("lorem"));
    QTest::keyClick(field, Qt::Key_Return);
    QCOMPARE(d->findRecord, FoundNote + 1);
    d->findBar->findChild<QToolButton*>(QStringLiteral("buttonFindPrevious"))->click();
    QCOMPARE(d->findRecord, FoundNote - 1);
    // Text that no message holds.
    field->clear();
    QTest::keyClicks(field, QStringLiteral("walrus"));
    QTest::keyClick(field, Qt::Key_Return);
    QVERIFY(result->text().contains(QLatin1String("Not found")));
    QVERIFY(notes->view->extraSelections().isEmpty());
    QTest::keyClick(field, Qt::Key_Escape);
    QVERIFY(!d->findBar->isVisible());
}

void TestMainWindowSearch::jumpToStartAndEnd()
{
    ConversationTab* notes = tab(Alice);
    QVERIFY(notes);
    QCOMPARE(notes->pager.endShown(), NoteCount);
    notes->view->setFocus();
    QTest::keyClick(notes->view, Qt::Key_Home, Qt::ControlModifier);
    QCOMPARE(notes->pager.firstShown(), 0);
    QCOMPARE(notes->view->verticalScrollBar()->value(), 0);
    // The first record starts with its day: separator, header, text.
    QVERIFY(
        notes->view->document()->begin().next().next().text().startsWith(QLatin1String("note 0 ")));
    // Scrolling down from the start brings the next pages.
    QScrollBar* bar = notes->view->verticalScrollBar();
    const int before = notes->pager.endShown();
    bar->setValue(bar->maximum());
    QVERIFY(notes->pager.endShown() > before);
    QTest::keyClick(notes->view, Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(notes->pager.endShown(), NoteCount);
    QCOMPARE(bar->value(), bar->maximum());
}

void TestMainWindowSearch::goToDate()
{
    QTest::keyClick(window.get(), Qt::Key_F, Qt::ControlModifier);
    auto* date = d->findBar->findChild<QDateEdit*>(QStringLiteral("dateGoTo"));
    QVERIFY(date);
    // Note 472 (08:00 on 1 January and 472 hours) is the first of 21 January.
    date->setDate(QDate(2023, 1, 21));
    d->findBar->findChild<QToolButton*>(QStringLiteral("buttonGoToDate"))->click();
    ConversationTab* notes = tab(Alice);
    QVERIFY(notes->pager.firstShown() < 472 && 472 < notes->pager.endShown());
    QCOMPARE(ConversationPager::recordOf(notes->view->textCursor().block()),
        notes->pager.records().at(472).ID);
    // The first of a day: its separator, its header, its text.
    QVERIFY(notes->view->textCursor().block().next().next().text().startsWith(
        QLatin1String("note 472 ")));
}

QTEST_MAIN(TestMainWindowSearch)
#include "tst_mainwindow_search.moc"
