// Two logged-in windows in one process chatting through the real server: a friend request
// answered, text both ways, an inactive tab highlighted, an image and a file arriving
// byte-identical, files dropped and pictures pasted sent as the buttons send them, a hostile
// message shown as text, every received batch on disk at once,
// and a failed send still failed after a restart.

#include "mainwindowfixture.h"
#include "resources/parloxresources.h"
#include "storage/usersession.h"
#include "ui/chatlogic/composerinput.h"
#include "ui/chatlogic/messagemarkup.h"
#include "ui/chatlogic/messagerenderer.h"
#include "ui/common/palettecolors.h"
#include "ui/emoticon/emoticonchooser.h"
#include "ui/notification/systraynotification.h"

#include <QAbstractItemView>
#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QListView>
#include <QMimeData>
#include <QPushButton>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextEdit>
#include <QToolButton>

namespace {

// The three accounts that initTestCase registers. Alice and Bob get a window for the whole run;
// Carol is logged in only inside the tests that need her and must never become a friend of Alice,
// because a refused send to her is checked later.
const QString Alice = QStringLiteral("10001");
const QString Bob = QStringLiteral("10002");
const QString Carol = QStringLiteral("10003");
const QString Password = QStringLiteral("secret1");
// Upper limit in milliseconds for one polled condition. QTRY macros return as soon as the
// condition holds, so a large value costs time only when a test fails.
constexpr int WaitMs = 20000;

// Counts what would have been handed to the desktop's default handlers.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // The links opened so far, in order. The test that installs the catcher expects this list to
    // stay empty.
    QList<QUrl> opened;
public slots:
    // Invoked by name through QDesktopServices::setUrlHandler(), so it has to stay a slot called
    // "open" that takes a QUrl.
    void open(const QUrl& url) { opened << url; }
};

// Reads the records the window holds in memory. The list is returned by value, so it is a
// snapshot: a check that waits for a change has to call this again on each poll.
QList<MessageRecord> recordsOf(MainWindow* window, const QString& peer)
{
    return MainWindowTester::d(window)->session->sessions().getSession(peer).messages.allRecords();
}

// Records of the peer in "session.dat" as it is on disk now.
QList<MessageRecord> recordsOnDisk(MainWindow* window, const QString& peer)
{
    // A separate UserSession loads the files, so nothing the window merely holds in memory can
    // satisfy a check. A failed load gives an empty list, which hasContent() reports as not found.
    UserSession store;
    if (!store.loadSessions(MainWindowTester::d(window)->session->userDir()))
        return {};
    return store.getSession(peer).messages.allRecords();
}

// Searches the stored markup, not the shown text, so a typed "<b>" has to be looked for as
// "&lt;b&gt;".
bool hasContent(const QList<MessageRecord>& records, const QByteArray& part)
{
    for (const MessageRecord& record : records)
        if (record.content.contains(part))
            return true;
    return false;
}

// Null when the window has no tab for the peer; tests also use that to check that a tab is gone.
QTextBrowser* viewOf(MainWindow* window, const QString& peer)
{
    ConversationTab* tab = MainWindowTester::conversation(window, peer);
    return tab ? tab->view : nullptr;
}

QTextEdit* composerOf(MainWindow* window, const QString& peer)
{
    ConversationTab* tab = MainWindowTester::conversation(window, peer);
    return tab ? tab->composer : nullptr;
}

// Chooses path in the next file dialog that opens, as the user would.
void chooseInFileDialog(const QString& path)
{
    // Has to be called before the click that opens the dialog: a modal dialog does not return to
    // the test until it is closed, so only a timer running in its event loop can answer it. The
    // timer has no parent and deletes itself once it has found the dialog.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, path] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        // Typed into its name field: selectFile() waits for the folder to be read.
        auto* name =
            dialog ? dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")) : nullptr;
        // The dialog is not up yet. The timer keeps running and looks again 20 ms later.
        if (!name)
            return;
        timer->stop();
        timer->deleteLater();
        name->setText(path);
        // accept() is protected in QFileDialog but public in QDialog. The call is virtual, so the
        // file dialog's own version still runs and takes the path from the name field.
        static_cast<QDialog*>(dialog)->accept(); // as its Open button does
    });
    timer->start(20);
}

// Plays a whole drag by hand: enter, move, drop. The events go to the viewport because that is the
// widget of a scroll area that receives drags. A failed QVERIFY leaves only this helper, so the
// calling test carries on after it.
void dropOn(QTextEdit* composer, const QList<QUrl>& urls)
{
    QMimeData mime;
    mime.setUrls(urls);
    QWidget* target = composer->viewport();
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
    QVERIFY(move.isAccepted());
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    QVERIFY(drop.isAccepted());
}

// The file an image reference in the content names.
QString referencedFile(const QByteArray& content)
{
    // 6 is the length of "<name>". For "<name>/a.png</name>" start is 6, end is 12 and the six
    // characters between are returned. Without the tag indexOf() gives -1, start becomes 5 and the
    // result is empty. Only the first reference in the content is read.
    const int start = content.indexOf("<name>") + 6;
    const int end = content.indexOf("</name>", start);
    return start < 6 || end < 0 ? QString() : QString::fromUtf8(content.mid(start, end - start));
}

// Looks for a received file by its bytes, so no test depends on the name it was stored under.
// Sizes are compared first, which spares reading files that cannot match, and a file still being
// written with fewer bytes is passed over. Empty when nothing matches.
QString findIdenticalFile(const QString& directory, const QByteArray& bytes)
{
    QDirIterator it(directory, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.size() == bytes.size() && file.open(QIODevice::ReadOnly)
            && file.readAll() == bytes)
            return file.fileName();
    }
    return QString();
}

} // namespace

// Qt Test runs the private slots in the order declared here, and they build on each other.
// friendRequestAccepted makes the friendship that the chat tests need, friendRequestPostponed
// leaves Carol's request open for friendRequestDeclined, and failedSendSurvivesRestart comes last
// because it stops the server and replaces Alice's window. Moving a slot, or running one alone,
// can break its preconditions.
class TestMainWindowChat : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void friendRequestAccepted();
    void friendRequestPostponed();
    void friendRequestDeclined();
    void textBothWays();
    void inactiveTabHighlighted();
    void imageAndFileArriveIdentical();
    void dropAndPasteSendAsTheButtons();
    void hostileMessageShownAsText();
    void emojiShownAsImage();
    void tabsKeepDraftsAndCloseButton();
    void failedSendSurvivesRestart();

private:
    void sendTyped(MainWindow* window, const QString& peer, const QString& text);

    // Members are destroyed from the bottom up, so the windows go before the desktops whose
    // services they were built on, and those go before the message box answerer, the configuration
    // and the server. Keep this order when adding members.
    ServerProcess server;
    std::unique_ptr<AppConfig> config;
    std::unique_ptr<BoxAnswerer> boxes;
    std::unique_ptr<Desktop> alice;
    std::unique_ptr<Desktop> bob;
    std::unique_ptr<MainWindow> aliceWindow;
    std::unique_ptr<MainWindow> bobWindow;
    QTemporaryDir files;
};

void TestMainWindowChat::initTestCase()
{
    parloxInitResources();
    QVERIFY(server.addUser(Alice, Password));
    QVERIFY(server.addUser(Bob, Password));
    QVERIFY(server.addUser(Carol, Password));
    QVERIFY(server.start());
    config = std::make_unique<AppConfig>();
    boxes = std::make_unique<BoxAnswerer>();
    // This answer stays in force until a test sets another one, so friendRequestAccepted relies on
    // it. The button is found by its text: if the label changes, no request is accepted and that
    // test times out.
    boxes->setAnswer([](const QMessageBox* box) {
        // Friend requests are accepted.
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == QLatin1String("Accept")) {
                button->click();
                return QMessageBox::Ignore;
            }
        }
        return QMessageBox::NoButton;
    });

    alice = std::make_unique<Desktop>(server);
    bob = std::make_unique<Desktop>(server);
    QVERIFY(alice->logIn(Alice, Password));
    QVERIFY(bob->logIn(Bob, Password));
    aliceWindow = std::make_unique<MainWindow>(alice->services(config.get()));
    bobWindow = std::make_unique<MainWindow>(bob->services(config.get()));
    aliceWindow->resize(900, 600);
    bobWindow->resize(900, 600);
    QVERIFY(showAndStart(aliceWindow.get()));
    QVERIFY(showAndStart(bobWindow.get()));
}

void TestMainWindowChat::cleanupTestCase()
{
    // Either window is null if initTestCase stopped at a failed check before creating it.
    if (bobWindow)
        bobWindow->requestExit(false);
    if (aliceWindow)
        aliceWindow->requestExit(false);
}

void TestMainWindowChat::sendTyped(MainWindow* window, const QString& peer, const QString& text)
{
    // An emptied composer is the sign that the window took the text for sending. When it is not
    // empty, the titles of the message boxes seen so far are printed, since a refusal normally
    // explains itself there. Failure returns only from this helper, not from the test.
    QTextEdit* composer = MainWindowTester::typeAndSend(window, peer, text);
    QVERIFY(composer);
    QVERIFY2(composer->toPlainText().isEmpty(), qPrintable(boxes->titles.join(QLatin1Char('|'))));
}

void TestMainWindowChat::friendRequestAccepted()
{
    MainWindowPrivate* a = MainWindowTester::d(aliceWindow.get());
    MainWindowPrivate* b = MainWindowTester::d(bobWindow.get());

    // A malformed ID is refused before anything is asked or sent.
    auto* search = aliceWindow->findChild<QLineEdit*>(QStringLiteral("textFriendSearch"));
    auto* add = aliceWindow->findChild<QToolButton*>(QStringLiteral("buttonFriendAdd"));
    QVERIFY(search && add);
    // The letter makes this malformed; the message waited for names the rule, 1 to 8 digits. The
    // pending count of zero then shows that no request was registered for it.
    search->setText(QStringLiteral("12a"));
    add->click();
    QTRY_VERIFY(boxes->texts.join(QLatin1Char('\n')).contains(QLatin1String("1 to 8 digits")));
    QVERIFY(a->session->pendingFriendRequestCount() == 0);

    search->setText(Bob);
    add->click();
    QTRY_VERIFY_WITH_TIMEOUT(boxes->sawTitle(QStringLiteral("Friend request sent")), WaitMs);
    // The ID has gone out: the search box is empty again and hides no row.
    QCOMPARE(search->text(), QString());
    auto* list = aliceWindow->findChild<QListView*>(QStringLiteral("listFriend"));
    // The row count is checked first because the loop below would pass without checking anything
    // on an empty list.
    QVERIFY(list && list->model()->rowCount() > 0);
    for (int row = 0; row < list->model()->rowCount(); ++row)
        QVERIFY(!list->isRowHidden(row));

    // Bob's polls report the request again and again: it makes one note.
    QTRY_VERIFY_WITH_TIMEOUT(b->tray->popup()->noteCount() > 0, WaitMs);
    // 1800 ms. A second note would need time to appear, so comparing the count right after the
    // first one would prove nothing.
    QTest::qWait(30 * 20 * 3);
    QCOMPARE(b->tray->popup()->noteCount(), 1);

    // The note is built by hand and the pop-up's own signal emitted, so the test does not depend
    // on where the row is drawn. The source is the one who asked, the destination the one who
    // decides.
    Notification::Note note;
    note.type = Notification::FriendRequest;
    note.sourceID = Alice;
    note.destinationID = Bob;
    emit b->tray->popup()->noteClicked(note);
    // Both sides are checked because each session has its own friend list, and one may learn of
    // the friendship later than the other.
    QTRY_VERIFY_WITH_TIMEOUT(
        a->session->friends().contains(Bob) && b->session->friends().contains(Alice), WaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(b->session->isFriendRequestPending(Alice) == false, WaitMs);
}

void TestMainWindowChat::friendRequestPostponed()
{
    MainWindowPrivate* b = MainWindowTester::d(bobWindow.get());
    // Carol has no window here: her request goes out through the account service alone. This
    // desktop is gone at the end of the test, but the request stays with the server.
    Desktop carol(server);
    QVERIFY(carol.logIn(Carol, Password));
    int queryID = 0;
    // The spy has to exist before the call, or a quick answer could go uncounted.
    QSignalSpy added(&carol.account, &Account::addFriendFinished);
    QVERIFY(carol.account.addFriend(Bob, queryID));
    QTRY_VERIFY_WITH_TIMEOUT(!added.isEmpty(), WaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(b->session->isFriendRequestPending(Carol), WaitMs);
    // The request's note has moved on to the pop-up.
    auto queued = [b] {
        for (const Notification::Note& n : b->notes->allNotes())
            if (n.type == Notification::FriendRequest && n.sourceID == Carol)
                return true;
        return false;
    };
    // The request is known to the session before its note reaches the pop-up. Counting while the
    // note is still queued would give a number one too low, and the comparison at the end would
    // fail.
    QTRY_VERIFY_WITH_TIMEOUT(!queued(), WaitMs);
    const int notesBefore = b->tray->popup()->noteCount();

    // Escape closes the question: decided later, nothing sent.
    boxes->setAnswer([](const QMessageBox* box) {
        // Only the friend request box is closed through its escape button. Any other box that
        // appears meanwhile is answered with Ignore.
        if (box->windowTitle() == QLatin1String("New friend request"))
            box->escapeButton()->click();
        return QMessageBox::Ignore;
    });
    Notification::Note note;
    note.type = Notification::FriendRequest;
    note.sourceID = Carol;
    note.destinationID = Bob;
    emit b->tray->popup()->noteClicked(note);
    QVERIFY(boxes->sawTitle(QStringLiteral("New friend request")));
    // Puts the accepting answer of initTestCase back, since setAnswer() replaces the previous one
    // for every box that follows.
    boxes->setAnswer([](const QMessageBox* box) {
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == QLatin1String("Accept")) {
                button->click();
                return QMessageBox::Ignore;
            }
        }
        return QMessageBox::NoButton;
    });
    // Checked without waiting: putting the decision off has to clear the local state by the time
    // the click is handled. It must also happen before the next friend-list answer, which makes
    // the request pending again.
    QVERIFY(b->session->pendingFriendRequestCount() == 0);
    QVERIFY(!b->session->isFriendRequestPending(Carol));

    // The server still holds the request: the next friend-list answer asks again, once. With
    // the friend list held, that answer comes when the list changes or the hold's wait ends.
    QTRY_VERIFY_WITH_TIMEOUT(
        b->session->isFriendRequestPending(Carol), WaitMs + Account::HeldPollWait * 1000);
    // The same count as before, not one more: the repeated question takes the place of the note
    // that was clicked and does not pile up next to it.
    QTRY_COMPARE_WITH_TIMEOUT(b->tray->popup()->noteCount(), notesBefore, WaitMs);
    QVERIFY(!b->session->friends().contains(Carol));
}

// Declining a request tells the one who asked: one note in their pop-up, however many friend
// lists follow, and a box naming the decliner when it is clicked.
void TestMainWindowChat::friendRequestDeclined()
{
    MainWindowPrivate* b = MainWindowTester::d(bobWindow.get());
    QVERIFY(b->session->isFriendRequestPending(Carol)); // left by friendRequestPostponed
    // A fresh login, this time with a window, because the refusal is shown in the pop-up of the
    // one who asked.
    Desktop carol(server);
    QVERIFY(carol.logIn(Carol, Password));
    MainWindow carolWindow(carol.services(config.get()));
    QVERIFY(showAndStart(&carolWindow));
    MainWindowPrivate* c = MainWindowTester::d(&carolWindow);
    SystrayNotification* popup = c->tray->popup();
    // Counts only rows whose type column (2) says declined and whose source column (1) names Bob.
    // The pop-up's total would also include notes of other kinds. The model is read anew on each
    // call, so the lambda can be polled.
    const auto declinedNotes = [popup] {
        const QAbstractItemModel* model =
            popup->findChild<QAbstractItemView*>(QStringLiteral("listNote"))->model();
        int count = 0;
        for (int row = 0; row < model->rowCount(); ++row) {
            if (model->index(row, 2).data().toInt() == Notification::FriendDeclined
                && model->index(row, 1).data().toString() == Bob)
                ++count;
        }
        return count;
    };
    QCOMPARE(declinedNotes(), 0);

    boxes->setAnswer([](const QMessageBox* box) {
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == QLatin1String("Decline")) {
                button->click();
                return QMessageBox::Ignore;
            }
        }
        return QMessageBox::NoButton;
    });
    Notification::Note request;
    request.type = Notification::FriendRequest;
    request.sourceID = Carol;
    request.destinationID = Bob;
    emit b->tray->popup()->noteClicked(request);
    // Replaced as soon as the click has been handled, so that no later box is declined by
    // accident.
    boxes->setAnswer([](const QMessageBox*) { return QMessageBox::NoButton; });
    QTRY_VERIFY_WITH_TIMEOUT(!b->session->isFriendRequestPending(Carol), WaitMs);

    // The refusal travels with a friend-list answer, and the server may hold that back.
    // HeldPollWait times 1000 gives milliseconds, which are added to the normal limit.
    QTRY_COMPARE_WITH_TIMEOUT(declinedNotes(), 1, WaitMs + Account::HeldPollWait * 1000);
    QTest::qWait(30 * 20 * 3); // three friend lists more
    QCOMPARE(declinedNotes(), 1);

    const QAbstractItemModel* model =
        popup->findChild<QAbstractItemView*>(QStringLiteral("listNote"))->model();
    Notification::Note note;
    // The real ID is taken from the first row, so the declined note must be the top one. The zero
    // count below shows that the click removed it.
    note.ID = model->index(0, 0).data().toInt();
    note.type = Notification::FriendDeclined;
    note.sourceID = Bob;
    note.destinationID = Carol;
    emit popup->noteClicked(note);
    QTRY_VERIFY(boxes->texts.contains(QStringLiteral("10002 declined your friend request.")));
    QCOMPARE(declinedNotes(), 0);
    carolWindow.requestExit(false);
}

void TestMainWindowChat::textBothWays()
{
    // Needs the friendship made by friendRequestAccepted.
    QVERIFY(MainWindowTester::d(aliceWindow.get())->session->friends().contains(Bob));

    sendTyped(aliceWindow.get(), Bob, QStringLiteral("Hello <b>Bob</b>"));
    // Typed markup is sent as the characters typed.
    const QList<MessageRecord> sent = recordsOf(aliceWindow.get(), Bob);
    QVERIFY(hasContent(sent, "Hello &lt;b&gt;Bob&lt;/b&gt;"));
    // The records are fetched again on each poll. The list in "sent" is a copy taken before
    // delivery, and its state would never change.
    QTRY_VERIFY_WITH_TIMEOUT(
        sendStateOf(recordsOf(aliceWindow.get(), Bob).last()) == SendState::Delivered, WaitMs);

    // Bob has no tab for Alice: the message is fetched at once and on disk right after.
    QTRY_VERIFY_WITH_TIMEOUT(
        hasContent(recordsOf(bobWindow.get(), Alice), "Hello &lt;b&gt;"), WaitMs);
    // Not polled on purpose: once the message is in memory it must already be saved. A delayed
    // write would lose messages if the program ended in between, and this line would fail.
    QVERIFY(hasContent(recordsOnDisk(bobWindow.get(), Alice), "Hello &lt;b&gt;"));

    MainWindowTester::openConversation(bobWindow.get(), Alice);
    QTextBrowser* view = viewOf(bobWindow.get(), Alice);
    QVERIFY(view);
    // The tags must be readable as characters. Had they been taken as markup, the plain text would
    // be "Hello Bob".
    QVERIFY(view->toPlainText().contains(QLatin1String("Hello <b>Bob</b>")));

    // Shift+Return breaks the line; Return sends; the line break survives.
    QTextEdit* composer = composerOf(bobWindow.get(), Alice);
    QTest::keyClicks(composer, QStringLiteral("line one"));
    QTest::keyClick(composer, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(composer, QStringLiteral("line two"));
    // The Enter key of the number pad has its own key code and modifier, and has to send just as
    // Return does.
    QTest::keyClick(composer, Qt::Key_Enter, Qt::KeypadModifier);
    QVERIFY(composer->toPlainText().isEmpty());
    QVERIFY(hasContent(recordsOf(bobWindow.get(), Alice), "line one\nline two"));

    // Alice's conversation with Bob is current: the reply shows there.
    QTRY_VERIFY_WITH_TIMEOUT(
        viewOf(aliceWindow.get(), Bob)->toPlainText().contains(QLatin1String("line two")), WaitMs);
    QVERIFY(viewOf(aliceWindow.get(), Bob)
                ->toPlainText()
                .contains(QLatin1String("line one\nline two")));
}

void TestMainWindowChat::inactiveTabHighlighted()
{
    MainWindowPrivate* a = MainWindowTester::d(aliceWindow.get());
    // Alice opens a conversation with herself only to push Bob's tab into the background without
    // needing another friend.
    MainWindowTester::openConversation(aliceWindow.get(), Alice);
    QCOMPARE(a->currentPeer, Alice);

    sendTyped(bobWindow.get(), Alice, QStringLiteral("are you there?"));
    // The index stays valid to the end of the test because no tab is opened or closed in between;
    // the last openConversation() only switches to an existing one.
    const int tab = a->ui.tabSession->indexOf(viewOf(aliceWindow.get(), Bob));
    QVERIFY(tab >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(
        a->tabBar->tabTextColor(tab), PaletteColors::attention(a->tabBar->palette()), WaitMs);
    QVERIFY(aliceWindow->windowTitle().contains(QLatin1String("Message from 10002")));

    MainWindowTester::openConversation(aliceWindow.get(), Bob);
    QTRY_VERIFY_WITH_TIMEOUT(
        viewOf(aliceWindow.get(), Bob)->toPlainText().contains(QLatin1String("are you there?")),
        WaitMs);
    // An invalid QColor means that no colour is set for the tab, so it is drawn in the normal text
    // colour again.
    QCOMPARE(a->tabBar->tabTextColor(tab), QColor());
    QVERIFY(aliceWindow->windowTitle().contains(QLatin1String("Session with 10002")));
}

void TestMainWindowChat::imageAndFileArriveIdentical()
{
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(QColor(QStringLiteral("#3070c0")));
    const QString imagePath = files.filePath(QStringLiteral("picture.png"));
    QVERIFY(image.save(imagePath));
    QByteArray fileBytes(300000, Qt::Uninitialized);
    // A pattern in which neighbouring bytes differ, so a lost or swapped piece changes the
    // content. For i = 1 it is 7919 >> 3 = 989, whose low byte is 221; for i = 2 it is 1979, low
    // byte 187. The unsigned type matters: the last product, 2375692081, does not fit a signed
    // 32-bit int.
    for (int i = 0; i < fileBytes.size(); ++i)
        fileBytes[i] = char((quint32(i) * 7919u) >> 3);
    const QString filePath = files.filePath(QStringLiteral("report.pdf"));
    {
        // The inner scope closes the file, which writes out buffered bytes before anything sends
        // it.
        QFile file(filePath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(fileBytes);
    }
    QFile imageFile(imagePath);
    QVERIFY(imageFile.open(QIODevice::ReadOnly));
    const QByteArray imageBytes = imageFile.readAll();

    MainWindowTester::openConversation(aliceWindow.get(), Bob);
    config->setFontStyle(Alice, QStringLiteral("bold,italic"));
    config->setFontColor(Alice, QStringLiteral("#aa3300"));
    config->setFontSize(Alice, QStringLiteral("12"));
    sendTyped(aliceWindow.get(), Bob, QStringLiteral("Here are the pictures and the report"));
    // Both windows share this configuration for the whole run, so the style is cleared again.
    // Otherwise Alice's later messages would go out bold, italic and coloured too.
    config->setFontStyle(Alice, QString());
    config->setFontColor(Alice, QString());
    config->setFontSize(Alice, QString());
    const MessageFormat format;
    // Builds the message straight from the path and skips the file dialog; the button itself is
    // exercised in dropAndPasteSendAsTheButtons.
    QVERIFY(MainWindowTester::sendContent(aliceWindow.get(),
        MessageMarkup::buildAttachmentMessage(AttachmentKind::Image, imagePath, format), Bob));
    QVERIFY(MainWindowTester::sendContent(aliceWindow.get(),
        MessageMarkup::buildAttachmentMessage(AttachmentKind::File, filePath, format), Bob));

    const QString cache =
        MainWindowTester::d(bobWindow.get())->session->userDir() + QStringLiteral("/cache");
    // Showing the message is not enough: the bytes must have arrived in Bob's cache. The window is
    // not asked for a path, the whole folder is searched.
    QTRY_VERIFY_WITH_TIMEOUT(!findIdenticalFile(cache, imageBytes).isEmpty(), WaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!findIdenticalFile(cache, fileBytes).isEmpty(), WaitMs);

    MainWindowTester::openConversation(bobWindow.get(), Alice);
    QTextBrowser* view = viewOf(bobWindow.get(), Alice);
    QTRY_VERIFY_WITH_TIMEOUT(view->toPlainText().contains(QLatin1String("report.pdf")), WaitMs);
    QVERIFY(view->toHtml().contains(QLatin1String("<img")));

    // Pictures are written only when this variable names a folder. It is empty when unset, and the
    // test result does not depend on it.
    const QString shots = qEnvironmentVariable("PARLOX_SCREENSHOT_DIR");
    if (!shots.isEmpty()) {
        QTest::qWait(300);
        bobWindow->grab().save(shots + QStringLiteral("/mainwindow-conversation.png"));
        aliceWindow->grab().save(shots + QStringLiteral("/mainwindow-sender.png"));
    }
}

// A file dropped on the composer and a picture pasted into it go out exactly as the image
// button sends them, and a file too large is refused with the button's words.
void TestMainWindowChat::dropAndPasteSendAsTheButtons()
{
    QImage image(20, 10, QImage::Format_RGB32);
    image.fill(QColor(QStringLiteral("#c03070")));
    const QString picture = files.filePath(QStringLiteral("dropped.png"));
    QVERIFY(image.save(picture));
    const QString huge = files.filePath(QStringLiteral("huge.iso"));
    {
        // Sparse: the size is what counts, nothing is read.
        QFile file(huge);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The smallest size above the limit, so the boundary itself is tested and not just some
        // very large file.
        QVERIFY(file.resize(MaxAttachmentBytes + 1));
    }

    MainWindowTester::openConversation(aliceWindow.get(), Bob);
    MainWindowPrivate* a = MainWindowTester::d(aliceWindow.get());
    QTextEdit* composer = composerOf(aliceWindow.get(), Bob);
    QVERIFY(composer);
    // Text left in the composer, which none of the sends below may take or clear.
    composer->setPlainText(QStringLiteral("draft stays"));
    const int before = recordsOf(aliceWindow.get(), Bob).size();

    chooseInFileDialog(picture);
    a->ui.buttonImage->click();
    QCOMPARE(recordsOf(aliceWindow.get(), Bob).size(), before + 1);
    // The button's message is the reference the other two ways are measured against. It names the
    // local path, so dropping the same file has to give identical bytes.
    const QByteArray byButton = recordsOf(aliceWindow.get(), Bob).last().content;
    QCOMPARE(referencedFile(byButton), picture);

    dropOn(composer, { QUrl::fromLocalFile(picture) });
    QTRY_COMPARE(recordsOf(aliceWindow.get(), Bob).size(), before + 2);
    QCOMPARE(recordsOf(aliceWindow.get(), Bob).last().content, byButton);

    // Differs from the first picture in size and colour, so the stored file cannot be mistaken for
    // it.
    QImage copied(7, 5, QImage::Format_RGB32);
    copied.fill(QColor(QStringLiteral("#20a040")));
    // Allocated on the heap and not deleted here because the clipboard takes ownership of the
    // data.
    auto* clip = new QMimeData;
    clip->setImageData(copied);
    QGuiApplication::clipboard()->setMimeData(clip);
    composer->paste();
    QTRY_COMPARE(recordsOf(aliceWindow.get(), Bob).size(), before + 3);
    const QByteArray pasted = recordsOf(aliceWindow.get(), Bob).last().content;
    const QString stored = referencedFile(pasted);
    // A pasted picture has no file of its own, so it has to be saved first. The message then names
    // that copy, which must lie in the user's directory.
    QVERIFY2(stored.startsWith(a->session->userDir()), qPrintable(stored));
    // Comparing QImages also compares their pixel formats, and a loaded file may come back in
    // another one. Converting leaves only the size and pixels to decide.
    QCOMPARE(QImage(stored).convertToFormat(QImage::Format_RGB32), copied);
    // With the path exchanged, the pasted message must equal the button's byte for byte. replace()
    // changes its object, hence the copy of the const array.
    QCOMPARE(pasted, QByteArray(byButton).replace(picture.toUtf8(), stored.toUtf8()));
    // Neither took the text being written.
    QCOMPARE(composer->toPlainText(), QStringLiteral("draft stays"));

    // Text still pastes as text.
    QGuiApplication::clipboard()->setText(QStringLiteral(" and more"));
    // Without this the paste could land in front of the draft, as setPlainText() does not leave
    // the cursor at the end.
    composer->moveCursor(QTextCursor::End);
    composer->paste();
    QCOMPARE(composer->toPlainText(), QStringLiteral("draft stays and more"));

    // Emptied so that the comparisons below see the boxes of this part alone. The whole list is
    // compared, so a second box for one refusal would fail as well.
    boxes->titles.clear();
    boxes->texts.clear();
    chooseInFileDialog(huge);
    a->ui.buttonFile->click();
    QCOMPARE(boxes->titles, QStringList { QStringLiteral("File too large") });
    dropOn(composer, { QUrl::fromLocalFile(huge) });
    QTRY_COMPARE(boxes->titles.size(), 2);
    QCOMPARE(boxes->titles.last(), boxes->titles.first());
    QCOMPARE(boxes->texts.last(), boxes->texts.first());
    QCOMPARE(recordsOf(aliceWindow.get(), Bob).size(), before + 3);
    composer->clear();

    // A picture that cannot go (Carol is no friend) is not kept either.
    const QDir pastedDir(QFileInfo(stored).absolutePath());
    // The folder's content before the refused paste. Finding the same list afterwards shows that
    // no copy was left behind, while the picture sent earlier is still there.
    const QStringList kept = pastedDir.entryList(QDir::Files);
    MainWindowTester::openConversation(aliceWindow.get(), Carol);
    boxes->titles.clear();
    QGuiApplication::clipboard()->setImage(copied);
    composerOf(aliceWindow.get(), Carol)->paste();
    QTRY_COMPARE(boxes->titles, QStringList { QStringLiteral("Unable to send message") });
    QCOMPARE(pastedDir.entryList(QDir::Files), kept);
    MainWindowTester::closeConversation(aliceWindow.get(), Carol);
}

void TestMainWindowChat::hostileMessageShownAsText()
{
    UrlCatcher catcher;
    for (const QString& scheme : { QStringLiteral("file"), QStringLiteral("http"),
             QStringLiteral("https"), QStringLiteral("mailto") })
        QDesktopServices::setUrlHandler(scheme, &catcher, "open");

    // Sent around the composer, as any client could.
    const QByteArray hostile = "<div class=c>zero <img src=\"/dev/zero\"> "
                               "<a href=\"file:///bin/sh\">run me</a></div>";
    int queryID = 0;
    QSignalSpy sent(&alice->conversation, &Conversation::sendMessageFinished);
    QVERIFY(alice->conversation.sendMessage(Bob, hostile, queryID));
    QTRY_VERIFY_WITH_TIMEOUT(!sent.isEmpty(), WaitMs);

    MainWindowTester::openConversation(bobWindow.get(), Alice);
    QTextBrowser* view = viewOf(bobWindow.get(), Alice);
    // This text shows up only if the image tag was turned into characters; a tag taken as markup
    // would leave no address in the plain text.
    QTRY_VERIFY_WITH_TIMEOUT(view->toPlainText().contains(QLatin1String("/dev/zero")), WaitMs);

    // Our sending side turns every reference into the file's bytes (or drops it), so a
    // reference to a local path can only come from another client or the server: delivered
    // here as the conversation service reports a fetched batch.
    QList<Conversation::MessageEntry> batch;
    Conversation::MessageEntry entry;
    entry.sourceID = Alice;
    entry.time = QDateTime::currentDateTime();
    entry.content = "<file><type>i</type><name>/etc/hostname</name></file>"
                    "<file><type>f</type><name>/etc/hostname</name></file>";
    entry.length = entry.content.size();
    batch << entry;
    emit bob->conversation.receiveMessageFinished(4242, batch);
    // Stored under the sender and on disk, although no fetch of ours asked for it.
    QVERIFY(hasContent(recordsOnDisk(bobWindow.get(), Alice), "<name>/etc/hostname</name>"));

    const QString text = view->toPlainText();
    QVERIFY(text.contains(QLatin1String("<img src=\"/dev/zero\">")));
    QVERIFY2(text.contains(QLatin1String("/etc/hostname")), qPrintable(text));
    const QString html = view->toHtml();
    // toHtml() writes quotes inside shown text as &quot;, so these strings with plain quotes could
    // only come from real attributes. That is why they must be absent here although the plain text
    // above contains the tag.
    QVERIFY(!html.contains(QLatin1String("src=\"/dev/zero\"")));
    QVERIFY(!html.contains(QLatin1String("href=\"file:///bin/sh\"")));
    QVERIFY(!html.contains(QLatin1String("src=\"/etc/hostname\"")));
    QVERIFY(!html.contains(QLatin1String("file:///etc/hostname")));

    const int boxesBefore = boxes->titles.size();
    // The signal is emitted directly, as if such a link existed in the view, because the click
    // handler has to refuse local addresses by itself. The short wait gives a delayed opening time
    // to show, and the unchanged box count means that the user is not even asked.
    emit view->anchorClicked(QUrl(QStringLiteral("file:///bin/sh")));
    emit view->anchorClicked(QUrl::fromLocalFile(QStringLiteral("/etc/hostname")));
    QTest::qWait(100);
    QVERIFY(catcher.opened.isEmpty());
    QCOMPARE(boxes->titles.size(), boxesBefore);

    // A web address opens only after the user saw it (the box is answered with Cancel).
    boxes->setAnswer([](const QMessageBox*) { return QMessageBox::Cancel; });
    emit view->anchorClicked(QUrl(QStringLiteral("https://example.org/")));
    QTRY_VERIFY(boxes->sawTitle(QStringLiteral("Open link")));
    QVERIFY(catcher.opened.isEmpty());
    boxes->setAnswer({});

    // The catcher is a local object, so the schemes are given back to the default handling before
    // it goes away.
    for (const QString& scheme : { QStringLiteral("file"), QStringLiteral("http"),
             QStringLiteral("https"), QStringLiteral("mailto") })
        QDesktopServices::unsetUrlHandler(scheme);
}

void TestMainWindowChat::emojiShownAsImage()
{
    // An image folder with one emoji image, as the chooser finds it in a data directory.
    QTemporaryDir data;
    const QString folder = data.filePath(QStringLiteral("emoticons/Twemoji/72x72"));
    QVERIFY(QDir().mkpath(folder));
    QImage red(72, 72, QImage::Format_ARGB32);
    red.fill(Qt::red);
    QVERIFY(red.save(folder + QStringLiteral("/1f600.png")));
    EmoticonChooser* chooser = MainWindowTester::d(bobWindow.get())->emoticonChooser;
    // Kept so that the chooser can be returned to its former folder at the end.
    const QString before = chooser->imageDirectory();
    chooser->setResourcePath(data.path());
    // Reopened, the conversation is rendered with the images of the new folder.
    MainWindowTester::closeConversation(bobWindow.get(), Alice);

    // The UTF-8 bytes of U+1F600. The image above is named after that code point in lower-case
    // hex, 1f600.png, which is how the two are matched.
    const QString grin = QString::fromUtf8("\xF0\x9F\x98\x80");
    const QByteArray content = QStringLiteral("<div class=c>smile %1 now</div>").arg(grin).toUtf8();
    int queryID = 0;
    QSignalSpy sent(&alice->conversation, &Conversation::sendMessageFinished);
    QVERIFY(alice->conversation.sendMessage(Bob, content, queryID));
    QTRY_VERIFY_WITH_TIMEOUT(!sent.isEmpty(), WaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(
        hasContent(recordsOnDisk(bobWindow.get(), Alice), "smile " + grin.toUtf8()), WaitMs);
    MainWindowTester::openConversation(bobWindow.get(), Alice);
    QTextBrowser* view = viewOf(bobWindow.get(), Alice);
    QTRY_VERIFY_WITH_TIMEOUT(view->toPlainText().contains(QLatin1String("now")), WaitMs);

    // The emoji is an image of the folder, as tall as a line of text.
    QTextImageFormat image;
    // Goes through every text fragment and keeps the last emoji image found. If there is none, the
    // format stays empty and the name comparison below fails.
    for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isImageFormat()
                && it.fragment().charFormat().toImageFormat().name().startsWith(
                    QLatin1String("parlox-emoji:")))
                image = it.fragment().charFormat().toImageFormat();
    QCOMPARE(image.name(), QStringLiteral("parlox-emoji:1f600.png"));
    QCOMPARE(image.toolTip(), grin);
    QFont font = view->font();
    // The expected height is measured at the size messages are rendered in, which need not be the
    // size of the view's own font.
    font.setPixelSize(MessageRenderer::TextPixelSize);
    QCOMPARE(int(image.height()), QFontMetrics(font).height());
    const QImage shown = view->document()
                             ->resource(QTextDocument::ImageResource, QUrl(image.name()))
                             .value<QImage>();
    QVERIFY(!shown.isNull());
    // The picture's height is in device pixels, the format's in logical ones. On a display with
    // ratio 2, a picture 36 pixels high fits a line of 18.
    QCOMPARE(shown.height() / shown.devicePixelRatio(), image.height());
    QCOMPARE(shown.pixelColor(shown.width() / 2, shown.height() / 2), QColor(Qt::red));
    // The image is only shown: the record keeps the characters.
    QVERIFY(!hasContent(recordsOnDisk(bobWindow.get(), Alice), "parlox-emoji"));

    // A copy gives the characters back.
    view->selectAll();
    view->copy();
    const QString copied = QGuiApplication::clipboard()->text();
    QVERIFY2(copied.contains(QStringLiteral("smile %1 now").arg(grin)), qPrintable(copied));
    // The HTML on the clipboard is checked too: another program could not resolve the internal
    // image name and would paste a broken picture.
    QVERIFY(
        !QGuiApplication::clipboard()->mimeData()->html().contains(QLatin1String("parlox-emoji")));

    // Leads back to the data directory above the old image folder. For
    // "/r/emoticons/Twemoji/72x72", dir() is "/r/emoticons/Twemoji" and "../.." from there is
    // "/r". This has to happen because the temporary folder is deleted when the test returns.
    chooser->setResourcePath(QFileInfo(before).dir().absoluteFilePath(QStringLiteral("../..")));
    MainWindowTester::closeConversation(bobWindow.get(), Alice);
}

void TestMainWindowChat::tabsKeepDraftsAndCloseButton()
{
    MainWindow* window = bobWindow.get();
    MainWindowPrivate* b = MainWindowTester::d(window);
    // No such account exists on the server. The session is made up locally, which is enough
    // because only tabs and drafts are tested.
    const QString peer = QStringLiteral("10009");
    b->session->sessions().addSession(peer);
    b->session->sessions().getSession(peer).draft = "<p>half a thought</p>";
    // The mark that makes restoreConversations() bring the session back as a tab.
    b->session->sessions().getSession(peer).open = true;

    // Restored but never shown: closing it keeps its stored draft.
    MainWindowTester::restoreConversations(window);
    QVERIFY(viewOf(window, peer));
    MainWindowTester::closeConversation(window, peer);
    // Compared byte for byte: passing the draft through a composer would rewrite its HTML, so this
    // also shows that the stored text was left alone.
    QCOMPARE(b->session->sessions().getSession(peer).draft, QByteArray("<p>half a thought</p>"));
    QVERIFY(!b->session->sessions().getSession(peer).open);

    // Shown, then closed while the shared close button sits on its tab: the button outlives
    // the tab and the draft is the composer's text.
    MainWindowTester::openConversation(window, peer);
    QVERIFY(composerOf(window, peer)->toPlainText().contains(QLatin1String("half a thought")));
    composerOf(window, peer)->setPlainText(QStringLiteral("whole thought"));
    const int index = b->ui.tabSession->indexOf(viewOf(window, peer));
    MainWindowTester::hoverTab(window, index);
    QCOMPARE(b->tabBar->tabButton(index, QTabBar::RightSide), b->tabCloseButton);
    // A QPointer turns null when its object is deleted. The wait below lets a deferred deletion
    // run, so the later check catches a button that dies together with its tab.
    const QPointer<QPushButton> button = b->tabCloseButton;
    button->click();
    QVERIFY(!viewOf(window, peer));
    QTest::qWait(10);
    QVERIFY(button);
    // The index must be reset, since after the removal it would stand for another tab or none.
    QCOMPARE(b->hoveredTab, -1);
    QVERIFY(QString::fromUtf8(b->session->sessions().getSession(peer).draft)
                .contains(QLatin1String("whole thought")));
    // The button still works on another tab.
    MainWindowTester::hoverTab(window, 0);
    QCOMPARE(b->tabBar->tabButton(0, QTabBar::RightSide), b->tabCloseButton);
}

void TestMainWindowChat::failedSendSurvivesRestart()
{
    MainWindowTester::openConversation(aliceWindow.get(), Bob);
    // Stopped before sending, so the message cannot be delivered. sendTyped() still expects the
    // composer to be emptied: the window takes the text and reports the failure on the message.
    QVERIFY(server.stop());
    sendTyped(aliceWindow.get(), Bob, QStringLiteral("into the void"));
    QTRY_VERIFY_WITH_TIMEOUT(
        sendStateOf(recordsOf(aliceWindow.get(), Bob).last()) == SendState::Failed, WaitMs);
    QVERIFY(viewOf(aliceWindow.get(), Bob)->toHtml().contains(resendLinkScheme()));

    // With the server down, nothing will answer during the exit, so the wait for it is limited.
    aliceWindow->setExitWaitLimit(2000);
    aliceWindow->requestExit(false);
    // Read after the exit but before the window is destroyed, because the path of the user's
    // directory comes from its session.
    const QList<MessageRecord> onDisk = recordsOnDisk(aliceWindow.get(), Bob);
    QVERIFY(!onDisk.isEmpty());
    QCOMPARE(onDisk.last().content.contains("into the void"), true);
    QCOMPARE(sendStateOf(onDisk.last()), SendState::Failed);
    // Destroys the old window first. The assignment below alone would build the new one while the
    // old one was still alive on the same services and files.
    aliceWindow.reset();

    // The next session shows it as failed, with the resend link.
    aliceWindow = std::make_unique<MainWindow>(alice->services(config.get()));
    QVERIFY(showAndStart(aliceWindow.get()));
    MainWindowTester::openConversation(aliceWindow.get(), Bob);
    QTextBrowser* view = viewOf(aliceWindow.get(), Bob);
    QVERIFY(view);
    QVERIFY(view->toPlainText().contains(QLatin1String("into the void")));
    QVERIFY(view->toHtml().contains(resendLinkScheme()));
    // cleanupTestCase still closes both windows, and they should find a running server then.
    QVERIFY(server.start());
}

// Provides main() with a QApplication, which the widgets need. The moc file has to be included
// below because the Q_OBJECT classes are declared in this source file and not in a header.
QTEST_MAIN(TestMainWindowChat)
#include "tst_mainwindow_chat.moc"
