/*
 * Puts the main window together and steers it from its first show to its end. The constructor
 * builds widgets and connections but loads no history; the first show event queues firstShow(),
 * which takes the lock on the data directory, loads the history, opens the conversations and
 * starts the session. From then on the code mostly reacts to signals of the session, the form, the
 * tray and ExitSequence, with the shared state in d. Message boxes run nested event loops, in
 * which the program may even be quit, so code that goes on after one may have to ask maySend() or
 * the exit state again. A close goes through closeEvent() to ExitSequence, whose signals come back
 * here to close dialogs, keep the draft and release the lock.
 */
#include "ui/mainwindow/mainwindow.h"

#include "config/appconfig.h"
#include "ui/chatlogic/sendkeys.h"
#include "ui/common/appservices.h"
#include "ui/common/palettecolors.h"
#include "ui/dialogs/aboutwindow.h"
#include "ui/dialogs/accountinfodialog.h"
#include "ui/dialogs/datadirectory.h"
#include "ui/dialogs/onlinestateview.h"
#include "ui/dialogs/preferencedialog.h"
#include "ui/emoticon/emoticonchooser.h"
#include "ui/mainwindow/caretblink.h"
#include "ui/mainwindow/friendlistdelegate.h"
#include "ui/mainwindow/mainwindow_p.h"
#include "ui/notification/desktopnotifier.h"
#include "ui/notification/systraynotification.h"
#include "ui/spellcheck/composerspelling.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDir>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QHoverEvent>
#include <QInputDialog>
#include <QLabel>
#include <QLockFile>
#include <QMenu>
#include <QPushButton>
#include <QShortcut>
#include <QStackedLayout>
#include <QStandardItemModel>
#include <QStyle>
#include <QTabBar>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>

namespace {

// The order is that of the selector's rows and of the list given to the tray;
// showConnectionState() also uses the array's size as a row number, so the states must stay the
// selector's first rows.
const int OfferedStates[] = { Account::Online, Account::Busy, Account::Hide, Account::Offline };

// The process-wide preference dialog, created on first use.
PreferenceDialog* preferenceDialog = nullptr;

// Item data of the selector's "Disconnected" entry, which is no state of the account.
constexpr int DisconnectedData = -1;
// The selector's entry that edits the status message instead of choosing a state.
constexpr int StatusMessageData = -2;

// Guards what is stored or requested: the selector's two special entries, with their negative
// data, and values from an old or edited configuration are to be turned away here.
bool isOfferedState(int state)
{
    return std::find(std::begin(OfferedStates), std::end(OfferedStates), state)
        != std::end(OfferedStates);
}

// Copies the global pointers as they are at this moment, so they must be set before a window is
// made with the default constructor.
MainWindow::Services applicationServices()
{
    MainWindow::Services services;
    services.config = globalConfig;
    services.account = globalAccount;
    services.conversation = globalConversation;
    return services;
}

} // namespace

MainWindow::MainWindow(QWidget* parent)
    : MainWindow(applicationServices(), parent)
{
}

// Builds the window without touching the user's files. The order counts: setupUi() must have made
// the form before it is connected or changed, and applyPaletteColors() needs the banner, the tab
// bar and the friend model. The members made with this window as parent are deleted with it.
MainWindow::MainWindow(const Services& services, QWidget* parent)
    : QMainWindow(parent)
    , d(new MainWindowPrivate)
{
    d->services = services;
    Account* account = services.account;
    Conversation* conversation = services.conversation;

    d->session = new ChatSession({ services.config, account, conversation }, this);
    d->friendModel = new FriendListModel(&OnlineStateView::iconPath, this);
    d->exit = new ExitSequence(d->session, this);
    d->notes = new Notification(this);
    d->ui.setupUi(this);
    connectForm();

    d->ui.textBrowser->hide();
    d->ui.textEdit->hide();
    d->ui.labelFriendSearch->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The form's hint carries a fixed grey; its words stay and the colour follows the palette
    // (applyPaletteColors).
    QLabel* hint = d->ui.labelFriendSearch;
    // A colour written in the hint's markup would win over the palette, so the markup is dropped
    // and the italics are set again through the font.
    hint->setText(QTextDocumentFragment::fromHtml(hint->text()).toPlainText());
    hint->setTextFormat(Qt::PlainText);
    QFont italic = hint->font();
    italic.setItalic(true);
    hint->setFont(italic);
    // removeTab() takes the page out of the tabs but does not delete it.
    d->ui.tabSession->removeTab(d->ui.tabSession->indexOf(d->ui.tabDefault));
    d->ui.frameFont->hide();
    d->ui.frameMsg->hide();
    d->ui.mainToolBar->hide();

    // A banner above everything else while the server cannot be reached.
    d->frameConnection = new QFrame;
    d->frameConnection->setObjectName(QStringLiteral("frameConnection"));
    auto* bannerLayout = new QHBoxLayout(d->frameConnection);
    bannerLayout->setContentsMargins(8, 4, 8, 4);
    auto* bannerIcon = new QLabel;
    bannerIcon->setPixmap(
        style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(QSize(16, 16)));
    auto* bannerText = new QLabel(tr("Connection to the server lost; reconnecting\u2026"));
    bannerText->setObjectName(QStringLiteral("labelConnection"));
    bannerLayout->addWidget(bannerIcon);
    bannerLayout->addWidget(bannerText, 1);
    d->frameConnection->hide();
    // The old central widget is taken out before the new frame is set, because setCentralWidget()
    // deletes the widget it replaces. The banner goes above it in the same layout, so showing the
    // banner pushes the content down instead of covering it.
    auto* frame = new QWidget;
    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    frameLayout->setSpacing(0);
    frameLayout->addWidget(d->frameConnection);
    frameLayout->addWidget(takeCentralWidget(), 1);
    setCentralWidget(frame);

    d->composerStack = new QStackedLayout(d->ui.frameTextGroup);
    d->composerStack->setContentsMargins(0, 0, 0, 0);
    d->ui.listFriend->setModel(d->friendModel);
    d->ui.listFriend->setItemDelegate(new FriendListDelegate(d->ui.listFriend));

    // Filled with signals blocked: the state is set by the log-in, not by filling the list.
    {
        const QSignalBlocker blocker(d->ui.comboState);
        for (int state : OfferedStates)
            d->ui.comboState->addItem(
                QIcon(stateIconPath(state, true)), stateName(state), QVariant(state));
        // Rows now: the four states at 0 to 3, the separator at 4 and the status message entry at
        // 5. The separator carries no data, so on_comboState_currentIndexChanged() finds no state
        // in it.
        d->ui.comboState->insertSeparator(d->ui.comboState->count());
        d->ui.comboState->addItem(QIcon(QStringLiteral(":/Icons/edit.png")),
            tr("Set status message\u2026"), QVariant(StatusMessageData));
        d->ui.comboState->setCurrentIndex(0);
    }

    d->friendMenu = new QMenu(d->ui.listFriend);
    d->emoticonChooser = new EmoticonChooser(this);
    d->emoticonChooser->hide();
    d->spelling = new ComposerSpelling(this);

    // Without a system tray the notes are reached through a button next to the state.
    d->buttonNotices = new QToolButton(d->ui.frameAccount);
    d->buttonNotices->setObjectName(QStringLiteral("buttonNotices"));
    d->buttonNotices->setIcon(QIcon(QStringLiteral(":/Icons/notification.png")));
    d->buttonNotices->setIconSize(QSize(20, 20));
    d->buttonNotices->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    d->buttonNotices->setAutoRaise(true);
    d->buttonNotices->setToolTip(tr("Notices"));
    d->buttonNotices->setAccessibleName(tr("Notices"));
    d->buttonNotices->hide();
    d->ui.horizontalLayout_5->insertWidget(1, d->buttonNotices);
    d->tray = new TrayController(
        QList<int>(std::begin(OfferedStates), std::end(OfferedStates)), d->buttonNotices, this);
    d->tray->setStateIcon(stateIconPath(account ? account->state() : 0, true));

    // A single button for the whole window, hidden until it is put on a tab; the tabs keep its
    // room with a spacer meanwhile.
    d->tabCloseButton = new QPushButton(this);
    d->tabCloseButton->setObjectName(QStringLiteral("tabCloseButton"));
    d->tabCloseButton->setIcon(QIcon(QStringLiteral(":/Icons/remove.png")));
    d->tabCloseButton->setFlat(true);
    d->tabCloseButton->setIconSize(QSize(16, 16));
    d->tabCloseButton->setFixedSize(20, 20);
    d->tabCloseButton->setToolTip(tr("Close this conversation (Ctrl+W)"));
    d->tabCloseButton->setAccessibleName(tr("Close this conversation"));
    d->tabCloseButton->hide();
    d->tabBar = d->ui.tabSession->tabBar();
    // The tab bar's own scroll arrows are named for screen readers but have no tooltip.
    const QList<QToolButton*> arrows = d->tabBar->findChildren<QToolButton*>();
    for (QToolButton* arrow : arrows) {
        if (arrow->toolTip().isEmpty())
            arrow->setToolTip(arrow->accessibleName());
    }
    // Hover events reach the tab bar only when asked for.
    d->tabBar->setAttribute(Qt::WA_Hover);
    // Needs the banner, the tab bar and the friend model, so it cannot move further up.
    applyPaletteColors();

    ChatSession* session = d->session;
    connect(session, &ChatSession::taskDue, this, &MainWindow::onTaskDue);
    connect(session, &ChatSession::connectionChanged, this, [this] { showConnectionState(); });
    connect(session, &ChatSession::ownStateAnswered, this, &MainWindow::onOwnStateAnswered);
    connect(session, &ChatSession::friendRequested, this, &MainWindow::onFriendRequested);
    connect(session, &ChatSession::friendRemovedBy, this, &MainWindow::onFriendRemovedBy);
    connect(
        session, &ChatSession::friendRequestDeclined, this, &MainWindow::onFriendRequestDeclined);
    connect(
        session, &ChatSession::friendRequestFinished, this, &MainWindow::onFriendRequestFinished);
    connect(session, &ChatSession::friendInfoArrived, this, &MainWindow::showAccountInfo);
    connect(session, &ChatSession::messagesWaiting, this, &MainWindow::onMessagesWaiting);
    connect(session, &ChatSession::messagesArrived, this, &MainWindow::onMessagesArrived);
    connect(session, &ChatSession::sendStateChanged, this, &MainWindow::onSendStateChanged);
    connect(session, &ChatSession::saveFailed, this, &MainWindow::onSaveFailed);
    connect(&session->unread(), &UnreadCounts::changed, this, &MainWindow::onUnreadChanged);
    // What was saved is indexed next, a step at a time between events.
    connect(
        session, &ChatSession::historySaved, &d->searchIndexTimer, QOverload<>::of(&QTimer::start));
    // These slots run inside ExitSequence::run(), in the same thread, so each has finished before
    // the next step of the exit begins. Making them queued would save the history before the draft
    // is taken.
    connect(d->exit, &ExitSequence::started, this, &MainWindow::onExitStarted);
    connect(d->exit, &ExitSequence::aboutToSave, this, &MainWindow::onExitSaving);
    connect(d->exit, &ExitSequence::finished, this, &MainWindow::onExitFinished);
    connect(d->tabCloseButton, &QPushButton::clicked, this, &MainWindow::onSessionTabClose);
    // Window-wide keys: they work wherever the focus is in the window, the composer included.
    const auto addShortcut = [this](const QKeySequence& keys, void (MainWindow::*slot)()) {
        auto* shortcut = new QShortcut(keys, this);
        connect(shortcut, &QShortcut::activated, this, slot);
    };
    addShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), &MainWindow::closeCurrentConversation);
    addShortcut(QKeySequence(Qt::CTRL | Qt::Key_Tab), &MainWindow::showNextConversation);
    addShortcut(QKeySequence(Qt::CTRL | Qt::Key_PageDown), &MainWindow::showNextConversation);
    // With Shift the X server reports Tab as Backtab.
    addShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab),
        &MainWindow::showPreviousConversation);
    addShortcut(QKeySequence(Qt::CTRL | Qt::Key_PageUp), &MainWindow::showPreviousConversation);
    addShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), &MainWindow::quitFromMenu);
    addShortcut(QKeySequence(Qt::CTRL | Qt::Key_F), &MainWindow::findInConversation);
    addShortcut(
        QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F), &MainWindow::searchAllConversations);
    connect(d->friendMenu, &QMenu::triggered, this, &MainWindow::onListFriendMenuClicked);
    connect(d->tray, &TrayController::stateChosen, this, &MainWindow::onTrayStateChosen);
    connect(d->tray, &TrayController::quitChosen, this, &MainWindow::quitFromMenu);
    connect(d->tray, &TrayController::noteClicked, this, &MainWindow::onSysTrayNoteClicked);
    connect(
        d->tray, &TrayController::desktopNoteActivated, this, &MainWindow::onDesktopNoteActivated);
    connect(d->tray, &TrayController::activateRequested, this, &MainWindow::activateFromTray);
    connect(d->emoticonChooser, &EmoticonChooser::emoticonClicked, this,
        &MainWindow::onEmoticonClicked);
    connect(&d->draftTimer, &QTimer::timeout, this, &MainWindow::onDraftTimerTimeout);
    connect(qApp, &QGuiApplication::commitDataRequest, this, &MainWindow::onCommitDataRequest);

    // The composer's caret rests when nobody types, so an idle window costs no blinking.
    CaretBlink::limit();
    // The window filters its own events too, so a click on it passes through the same
    // eventFilter() as one on the list or the tab bar.
    installEventFilter(this);
    d->ui.listFriend->installEventFilter(this);
    d->tabBar->installEventFilter(this);
    d->ui.comboState->installEventFilter(this);

    // Single shot: each start leads to at most one timeout, so nothing ticks while there is no
    // draft to keep.
    d->draftTimer.setInterval(DraftSave::DelayMs);
    d->draftTimer.setSingleShot(true);
}

// Connects the form's widgets to their slots by hand. To be called once, after setupUi(): a second
// call would make each slot run twice per signal.
void MainWindow::connectForm()
{
    const Ui::MainWindow& ui = d->ui;
    connect(ui.buttonParlox, &QAbstractButton::clicked, this, &MainWindow::on_buttonParlox_clicked);
    connect(ui.comboState, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
        &MainWindow::on_comboState_currentIndexChanged);
    connect(ui.textFriendSearch, &QLineEdit::textChanged, this,
        &MainWindow::on_textFriendSearch_textChanged);
    connect(ui.buttonFriendAdd, &QAbstractButton::clicked, this,
        &MainWindow::on_buttonFriendAdd_clicked);
    connect(
        ui.listFriend, &QListView::doubleClicked, this, &MainWindow::on_listFriend_doubleClicked);
    connect(ui.listFriend, &QWidget::customContextMenuRequested, this,
        &MainWindow::on_listFriend_customContextMenuRequested);
    connect(ui.tabSession, &QTabWidget::currentChanged, this,
        &MainWindow::on_tabSession_currentChanged);
    connect(
        ui.tabSession, &QTabWidget::tabBarClicked, this, &MainWindow::on_tabSession_tabBarClicked);
    connect(ui.buttonFont, &QAbstractButton::clicked, this, &MainWindow::on_buttonFont_clicked);
    connect(ui.comboFontFamily, &QComboBox::currentTextChanged, this,
        &MainWindow::on_comboFontFamily_currentTextChanged);
    connect(ui.comboTextSize, &QComboBox::currentTextChanged, this,
        &MainWindow::on_comboTextSize_currentTextChanged);
    connect(ui.buttonTextColor, &QAbstractButton::clicked, this,
        &MainWindow::on_buttonTextColor_clicked);
    connect(ui.buttonTextStyle, &QAbstractButton::clicked, this,
        &MainWindow::on_buttonTextStyle_clicked);
    connect(ui.buttonTextAlign, &QAbstractButton::clicked, this,
        &MainWindow::on_buttonTextAlign_clicked);
    connect(
        ui.buttonSendOpt, &QAbstractButton::clicked, this, &MainWindow::on_buttonSendOpt_clicked);
    connect(
        ui.buttonEmotion, &QAbstractButton::clicked, this, &MainWindow::on_buttonEmotion_clicked);
    connect(ui.buttonImage, &QAbstractButton::clicked, this, &MainWindow::on_buttonImage_clicked);
    connect(ui.buttonFile, &QAbstractButton::clicked, this, &MainWindow::on_buttonFile_clicked);
    connect(ui.buttonSend, &QAbstractButton::clicked, this, &MainWindow::on_buttonSend_clicked);
}

// Stops the session's work and the draft timer, so that neither calls into a window being taken
// apart. Nothing is saved here: saving belongs to the exit sequence, and a window deleted without
// a close has not gone through it.
MainWindow::~MainWindow()
{
    d->session->beginExit();
    d->draftTimer.stop();
    delete d->infoDialog.data();
}

int MainWindow::exitWaitLimit() const
{
    return d->exit->waitLimit();
}

void MainWindow::setExitWaitLimit(int milliseconds)
{
    d->exit->setWaitLimit(milliseconds);
}

QString MainWindow::stateName(int state)
{
    // Only the user's own list offers Hide; a friend's hiding state never reaches here.
    return OnlineStateView::name(state, true);
}

QString MainWindow::stateIconPath(int state, bool own)
{
    return OnlineStateView::iconPath(state, own);
}

// Ask this before sending and once more after a box or dialog has returned, as editStatusMessage()
// does.
bool MainWindow::maySend() const
{
    // Once the exit sequence started the offline request is the last word: a box it closed
    // (whose nested event loop returns only after the sequence) must not send anything.
    return d->exit->maySend();
}

// Blocks in a nested event loop until the user answers and returns the button's value. Messages,
// timers and even the exit can be handled meanwhile, so callers must not rely on what they checked
// before. The text is plain because IDs, names and paths in it could otherwise be read as markup.
int MainWindow::showBox(QMessageBox::Icon icon, const QString& title, const QString& text,
    QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton)
{
    QMessageBox box(icon, title, text, buttons, this);
    box.setTextFormat(Qt::PlainText);
    if (defaultButton != QMessageBox::NoButton)
        box.setDefaultButton(defaultButton);
    return box.exec();
}

// ---- First show -------------------------------------------------------------------------

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // The flag is set before the call is queued: a window hidden and shown again, for instance
    // from the tray, must not load and log in a second time.
    if (!d->firstShowDone) {
        d->firstShowDone = true;
        // After the window is on screen: boxes shown from here get a visible parent.
        QMetaObject::invokeMethod(this, &MainWindow::firstShow, Qt::QueuedConnection);
    }
}

// Makes sure that one process at a time works with a data directory. The lock object stays in d
// until onExitFinished() drops it after the save. Returns false when another process holds the
// lock.
bool MainWindow::takeInstanceLock(const QString& userDir)
{
    // Without a directory there is no file two processes could fight over, so the window may
    // start.
    if (userDir.isEmpty())
        return true;
    // The stale time of 0 set below means that age alone does not make a lock stale. With Qt's
    // default of 30 seconds, a window open for longer could lose its lock to a second one.
    d->lock.reset(new QLockFile(userDir + QStringLiteral("/parlox.lock")));
    // A lock left by a crashed process is taken over (QLockFile checks the process).
    d->lock->setStaleLockTime(0);
    // A timeout of 0 tries once without waiting, so the window does not freeze when the lock is
    // taken.
    if (d->lock->tryLock(0))
        return true;
    d->lock.reset();
    return false;
}

// Runs once, from the event loop, after the window has appeared. The lock comes before the load,
// because the loser of the lock must not touch the files; the history comes before the
// conversations, which are opened from it; and the session is started last, when the list, the
// conversations and the tray are ready for what it reports.
void MainWindow::firstShow()
{
    Account* account = d->services.account;
    AppConfig* config = d->services.config;
    d->ownID = account ? account->userID() : QString();
    const QString userDir = config ? config->userDir(d->ownID) : QString();

    if (!takeInstanceLock(userDir)) {
        d->instanceRefused = true;
        showBox(QMessageBox::Critical, tr("Parlox is already running"),
            tr("Parlox is already running for %1 on this computer.\n"
               "Use the window that is open; this one will close.")
                .arg(d->ownID));
        emit instanceRefused();
        // Puts the exit in its final state first, so that the close() below is accepted at once,
        // with no question, offline request or save that would disturb the instance already
        // running.
        d->exit->endWithoutSaving();
        close();
        return;
    }

    if (userDir.isEmpty()) {
        // The result is not looked at: with no directory the box below already tells the user what
        // to expect.
        d->session->load(userDir);
        showBox(QMessageBox::Warning, tr("No data directory"),
            tr("Parlox cannot use its data directory (%1).\n"
               "Conversations and drafts of this session will not be kept.")
                .arg(config ? config->recordPath() : QString()));
    } else if (!d->session->load(userDir)) {
        // Empty when no copy of the damaged file could be named; the shorter text is shown then.
        const QString kept = d->session->corruptFilePath();
        showBox(QMessageBox::Warning, tr("Conversation history damaged"),
            kept.isEmpty()
                ? tr("The conversation history could not be read.")
                : tr("The conversation history could not be read. The damaged file was kept "
                     "as:\n%1\nParlox starts with an empty history.")
                      .arg(QDir::toNativeSeparators(kept)));
    }
    // The boxes above ran event loops in which the user may have quit. Going on would open
    // conversations and start the session after its end.
    if (d->exit->state() != ExitSequence::State::Running)
        return;
    setUpSearch();
    // The locale's dictionary, with the words the user added kept beside the history.
    d->spelling->load(
        userDir.isEmpty() ? QString() : userDir + QStringLiteral("/spelling-words.txt"));
    applySpellingSetting();

    // The emoji images are chosen before any view is rendered: the views draw emoji with them.
    d->emoticonChooser->setResourcePath(EmoticonChooser::installedDataDirectory());
    if (!userDir.isEmpty())
        d->emoticonChooser->setRecentsFile(userDir + QStringLiteral("/emoji-recents.txt"));

    // With no stored conversation one is opened under the user's own ID, so the window is not
    // empty; otherwise the stored ones are restored first and the first open one is brought to the
    // front.
    UserSession& sessions = d->session->sessions();
    if (sessions.sessionCount() == 0) {
        openConversation(d->ownID, true);
    } else {
        restoreConversations();
        openConversation(sessions.firstOpenSession().ID, false);
    }
    // The window opens ready for typing into the conversation shown.
    focusComposer();

    if (config) {
        // The stored value is brought into a form the send key code knows and written back only
        // when that changed it, so a normal start does not touch the setting.
        d->sendShortcut = normalisedSendShortcut(config->sendShortcut(d->ownID));
        if (config->sendShortcut(d->ownID) != d->sendShortcut)
            config->setSendShortcut(d->ownID, d->sendShortcut);
    }
    applyComposerFormat();
    refreshFriendList();
    refreshTitle();

    // Logging in brings back the state the user chose last (online the first time): the
    // server reports the state the account was left in, which is offline after an exit.
    int chosen = config ? config->onlineState(d->ownID) : 0;
    // A stored value outside OfferedStates, or the 0 used without a configuration if that is not
    // offered, becomes Online, so findData() below finds a row.
    if (!isOfferedState(chosen))
        chosen = Account::Online;
    d->session->setChosenState(chosen);
    {
        // Blocked, because the change would otherwise reach on_comboState_currentIndexChanged()
        // and request the state there as well as below.
        const QSignalBlocker blocker(d->ui.comboState);
        d->ui.comboState->setCurrentIndex(d->ui.comboState->findData(QVariant(chosen)));
    }
    d->session->requestState(chosen);

    d->tray->setOwnID(d->ownID);
    d->tray->show();
    // Last, so that what the session reports finds the list, the tabs and the tray set up.
    d->session->start();
}

// ---- Title, state, resize ------------------------------------------------------------

void MainWindow::refreshTitle()
{
    // Once the exit is done the title stays as it was; late calls change nothing.
    if (d->exit->state() == ExitSequence::State::Done)
        return;
    Account* account = d->services.account;
    QString title;
    // The user's own conversation, or none, shows the own state: a state named Busy with the
    // message "Back at 3" gives "[Busy]-Back at 3 - Parlox", after whatever unreadPrefix() puts in
    // front. Without a message the dash before it goes too.
    if (d->currentPeer.isEmpty() || d->currentPeer == d->ownID) {
        const QString state =
            connectionLost() ? tr("Disconnected") : stateName(account ? account->state() : 0);
        title = QStringLiteral("[") + state + QStringLiteral("]");
        const QString offline = account ? account->offlineMsg() : QString();
        if (!offline.isEmpty())
            title += QStringLiteral("-") + offline;
    } else {
        title = tr("Session with %1").arg(displayName(d->currentPeer));
    }
    // Unread messages show in the task bar too, in front where a short entry keeps them.
    setWindowTitle(unreadPrefix() + title + QStringLiteral(" - Parlox"));
}

// Records the choice without sending anything; callers request the state themselves. That way a
// choice made while the server is away is kept for later.
void MainWindow::chooseState(int state)
{
    // Only the user's own choices are kept; the exit's offline request is not one.
    if (!isOfferedState(state))
        return;
    d->session->setChosenState(state);
}

void MainWindow::editStatusMessage()
{
    Account* account = d->services.account;
    if (!account || !maySend())
        return;
    QInputDialog dialog(this);
    dialog.setObjectName(QStringLiteral("dialogStatusMessage"));
    dialog.setWindowTitle(tr("Status message"));
    dialog.setLabelText(tr("Message your friends see with your state:"));
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setTextValue(account->offlineMsg());
    // QInputDialog has no setting for a maximum length, so its line edit is looked up and limited
    // directly.
    if (auto* edit = dialog.findChild<QLineEdit*>())
        edit->setMaxLength(AccountInfoDialog::MaxOfflineMsgLength);
    dialog.resize(360, dialog.sizeHint().height());
    // The box runs its own event loop: the exit may have run meanwhile.
    if (dialog.exec() != QDialog::Accepted || !maySend())
        return;
    // An empty text is a valid answer and clears the message; a text that is the same after
    // trimming is not sent again.
    const QString text = dialog.textValue().trimmed();
    if (text != account->offlineMsg())
        onOfflineMsgChanged(d->ownID, text);
}

void MainWindow::applySpellingSetting()
{
    AppConfig* config = d->services.config;
    // Checking is on when there is no configuration or no account ID to look the setting up with.
    // Also called when the preferences are applied, so a change takes effect without a restart.
    d->spelling->setEnabled(!config || d->ownID.isEmpty() || config->spellCheck(d->ownID));
}

bool MainWindow::connectionLost() const
{
    return d->session->connectionLost();
}

// Brings everything that depends on the connection into line: banner, selector, tray, friend list
// and title. It may be called repeatedly in the same state, since the "Disconnected" row is added
// only when missing and removed only when present.
void MainWindow::showConnectionState()
{
    const bool lost = connectionLost();
    d->frameConnection->setVisible(lost);
    // The selector offers "Disconnected" only while it is true; it cannot be chosen.
    const int row = d->ui.comboState->findData(QVariant(DisconnectedData));
    // With the four states at rows 0 to 3 the new row goes to 4, which moves the separator to 5
    // and the status message entry to 6. Inserting may shift the current index, so signals are
    // blocked.
    if (lost && row < 0) {
        const QSignalBlocker blocker(d->ui.comboState);
        // Right below the states, above the status message entry.
        const int at = int(std::size(OfferedStates));
        d->ui.comboState->insertItem(at, QIcon(stateIconPath(Account::Offline, true)),
            tr("Disconnected"), QVariant(DisconnectedData));
        // A combo box has no call to disable one row; its default model is a QStandardItemModel,
        // whose items can be disabled.
        if (auto* model = qobject_cast<QStandardItemModel*>(d->ui.comboState->model()))
            model->item(at)->setEnabled(false);
    } else if (!lost && row >= 0) {
        // Removing the current row makes the selector move to another one, which must not be taken
        // for the user's choice.
        const QSignalBlocker blocker(d->ui.comboState);
        d->ui.comboState->removeItem(row);
    }
    d->tray->setDisconnected(lost);
    // After the row was added or removed, because showOwnState() looks it up by its data.
    showOwnState();
    refreshFriendList();
    // The list has just been refreshed, so the search text still in the field is applied to it
    // again.
    on_textFriendSearch_textChanged(d->ui.textFriendSearch->text());
    updateOwnStateIcons();
    refreshTitle();
}

// Sets the selector to the state in force, not to the one the user last asked for. Signals are
// blocked, so it can be called from the selector's own slot without starting another request.
void MainWindow::showOwnState()
{
    if (connectionLost()) {
        const QSignalBlocker blocker(d->ui.comboState);
        d->ui.comboState->setCurrentIndex(d->ui.comboState->findData(QVariant(DisconnectedData)));
        return;
    }
    const int state = d->services.account ? int(d->services.account->state()) : 0;
    int index = d->ui.comboState->findData(QVariant(state));
    // findData() gives -1 for a state the selector does not offer; Offline is shown then instead
    // of an empty selector.
    if (index < 0)
        index = d->ui.comboState->findData(QVariant(int(Account::Offline)));
    const QSignalBlocker blocker(d->ui.comboState);
    d->ui.comboState->setCurrentIndex(index);
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    // The chooser floats over the window at a fixed place, so it is closed instead of being moved
    // along.
    d->emoticonChooser->hide();
}

void MainWindow::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMaximized())
        refreshTitle();
    // Whether a conversation counts as being read depends on the window too, so it is looked at
    // again when the window gains or loses the focus or is minimised or restored.
    if (event->type() == QEvent::ActivationChange || event->type() == QEvent::WindowStateChange)
        updateReading();
    if (event->type() == QEvent::PaletteChange)
        applyPaletteColors();
}

// Takes the colours from the current palette again. Called at construction and on each palette
// change, for example when the desktop goes from light to dark, so it must stay repeatable.
void MainWindow::applyPaletteColors()
{
    const QPalette& pal = palette();
    const PaletteColors::Banner banner = PaletteColors::warningBanner(pal);
    // The rules name the frame, so they reach it and its labels but no other widget of the window.
    d->frameConnection->setStyleSheet(
        QStringLiteral("#frameConnection{background:%1;border-bottom:1px solid %2}"
                       "#frameConnection QLabel{color:%3}")
            .arg(banner.background.name(), banner.border.name(), banner.text.name()));
    QPalette hint = d->ui.labelFriendSearch->palette();
    hint.setColor(QPalette::WindowText, PaletteColors::hint(pal));
    d->ui.labelFriendSearch->setPalette(hint);
    for (int i = 0; i < d->tabBar->count(); ++i) {
        // A tab without a colour of its own returns an invalid one. Only tabs already marked are
        // recoloured, so no tab gets marked by a change of palette.
        if (d->tabBar->tabTextColor(i).isValid())
            d->tabBar->setTabTextColor(i, PaletteColors::attention(d->tabBar->palette()));
    }
    d->friendModel->setLost(connectionLost(), pal.brush(QPalette::Disabled, QPalette::Text));
    applyComposerFormat();
}

// ---- Menus ----------------------------------------------------------------------------

void MainWindow::on_buttonParlox_clicked()
{
    // Built at the first click and reused. The numbers stored with the actions are the cases of
    // onAppMenuClicked(), so both must change together.
    if (!d->appMenu) {
        d->appMenu = new QMenu(this);
        d->appMenu->addAction(QIcon(QStringLiteral(":/Icons/advanced.png")), tr("Settings"))
            ->setData(3);
        d->appMenu->addAction(QIcon(QStringLiteral(":/Icons/Parlox.png")), tr("About Parlox"))
            ->setData(4);
        d->appMenu->addSeparator();
        d->appMenu->addAction(QIcon(QStringLiteral(":/Icons/exit.png")), tr("Quit"))->setData(5);
        connect(d->appMenu, &QMenu::triggered, this, &MainWindow::onAppMenuClicked);
    }
    // popup() returns at once; the choice arrives later through triggered().
    d->appMenu->popup(QCursor::pos());
}

void MainWindow::onAppMenuClicked(QAction* action)
{
    switch (action->data().toInt()) {
    case 3:
        // One dialog serves the whole process and keeps the services of the window that made it.
        if (!preferenceDialog)
            preferenceDialog = new PreferenceDialog(d->services.config, d->services.account);
        // This line runs at each opening. Without UniqueConnection the third opening would leave
        // three connections, and one Apply would run the slot three times.
        connect(preferenceDialog, &PreferenceDialog::settingsApplied, this,
            &MainWindow::applySpellingSetting, Qt::UniqueConnection);
        // exec() on a dialog already shown would start a second event loop for it.
        if (!preferenceDialog->isVisible())
            preferenceDialog->exec();
        break;
    case 4:
        if (!d->aboutWindow)
            d->aboutWindow = new AboutWindow(d->services.config, d->services.account, this);
        d->aboutWindow->show();
        d->aboutWindow->raise();
        break;
    case 5:
        quitFromMenu();
        break;
    default:
        break;
    }
}

// Handles a choice by mouse or keyboard. Changes made by the code itself block the signal, because
// one arriving here is taken as the user's wish and sent to the server.
void MainWindow::on_comboState_currentIndexChanged(int index)
{
    bool ok = false;
    const int state = d->ui.comboState->itemData(index).toInt(&ok);
    if (ok && state == StatusMessageData) {
        // Not a state: the selector goes back to the state in force, and the box opens once
        // the selector's pop-up has closed.
        showOwnState();
        QMetaObject::invokeMethod(this, &MainWindow::editStatusMessage, Qt::QueuedConnection);
        return;
    }
    // The separator has no number, so ok is false, and the -1 of "Disconnected" is no offered
    // state; both end here without a request.
    if (!ok || !isOfferedState(state) || !d->services.account || !maySend())
        return;
    // Kept before the connection is checked, so that a choice made while disconnected is not lost.
    chooseState(state);
    if (connectionLost()) {
        // Set when the server is back; until then the selector tells the truth.
        showOwnState();
        return;
    }
    if (!d->session->requestState(state)) {
        showBox(QMessageBox::Critical, tr("Parlox error"), tr("Cannot set online state."));
        // The request did not go out, so the selector returns to the state the account really has.
        showOwnState();
    }
}

// The tray's counterpart of the selector's slot: the choice is kept first, and no request is made
// while the server is away. The selector is not moved from here.
void MainWindow::onTrayStateChosen(int data)
{
    if (d->services.account && maySend()) {
        chooseState(data);
        if (connectionLost())
            return;
        if (!d->session->requestState(data))
            showBox(QMessageBox::Critical, tr("Parlox error"), tr("Cannot set online state."));
    }
}

void MainWindow::activateFromTray()
{
    // Setting WindowActive alone clears the minimised flag; show() covers a window that was
    // hidden, and the last two calls bring it to the front and ask for the focus.
    setWindowState(Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

// ---- Event filter ------------------------------------------------------------------------

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    // Events are mostly watched and passed on. Returning true stops an event, which happens for
    // two kinds: a key that handleComposerKey() used up and a wheel turn over the selector.
    switch (event->type()) {
    case QEvent::MouseButtonRelease:
        if (watched == this || watched == d->ui.listFriend || watched == d->tabBar)
            onMouseButtonRelease();
        break;
    case QEvent::KeyPress:
        if (handleComposerKey(watched, static_cast<QKeyEvent*>(event)))
            return true;
        break;
    case QEvent::Wheel:
        // Scrolling over the window must not change the user's state (to Offline, or into
        // the status message box): the state is chosen by a click or the keyboard only.
        if (watched == d->ui.comboState) {
            // Returning true keeps the event from the selector; ignoring it as well lets Qt offer
            // the wheel turn to the parent widget.
            event->ignore();
            return true;
        }
        break;
    case QEvent::HoverLeave:
        onMouseHoverLeave(watched, static_cast<QHoverEvent*>(event));
        break;
    case QEvent::HoverEnter:
    case QEvent::HoverMove:
        onMouseHoverEnter(watched, static_cast<QHoverEvent*>(event));
        break;
    default:
        break;
    }
    return QMainWindow::eventFilter(watched, event);
}

// A click elsewhere closes the two things that open over or beside the composer, as it would close
// a menu.
void MainWindow::onMouseButtonRelease()
{
    d->ui.frameFont->hide();
    d->emoticonChooser->hide();
}

// ---- Exit ------------------------------------------------------------------------------

void MainWindow::requestExit(bool askUser)
{
    d->exit->request(askUser);
}

// Quit from the menu, the tray or Ctrl+Q. The user has already said what they want, so a question
// comes only when messages are still on their way.
void MainWindow::quitFromMenu()
{
    // While the close question is open, this request answers it with Yes; once the exit is running
    // or done, it has no effect. A second question would be wrong in either case.
    if (d->exit->state() != ExitSequence::State::Running) {
        requestExit(false);
        return;
    }
    const int sending = d->session->pendingSendCount();
    // No is the default, so a hasty Enter keeps the program running. With nothing pending the box
    // is skipped.
    if (sending > 0
        && showBox(QMessageBox::Warning, tr("Messages still being sent"),
               tr("%n message(s) are still being sent. If you quit now they are kept as "
                  "failed and you can send them again later.\nQuit anyway?",
                   nullptr, sending),
               QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
            != QMessageBox::Yes)
        return;
    requestExit(false);
}

// The desktop session is ending, so no question is asked. The request closes the window and the
// whole exit sequence runs before this returns, so the history is written while the desktop still
// waits.
void MainWindow::onCommitDataRequest()
{
    requestExit(false);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // The exit sequence runs inside this call. When it returns true the data has been dealt with
    // and the window may go; after a No, or during a running sequence, the event is ignored and
    // the window stays.
    if (d->exit->handleClose(event->spontaneous()))
        event->accept();
    else
        event->ignore();
}

// Closes modal dialogs from the top down, as one may have opened another. Each pass takes the
// active one, and the limit of 16 passes ends the loop even if a widget stays modal.
void MainWindow::closeModalDialogs()
{
    // A modal dialog open when Quit comes from the tray would keep its own event loop (and
    // the program) running after this window is gone.
    for (int guard = 0; guard < 16; ++guard) {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal == this)
            break;
        // reject() ends a dialog's exec() as if it had been cancelled, so the code waiting for it
        // does not take the exit for consent.
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
        // Still active means it refused to close; hiding it ends its modality.
        if (QApplication::activeModalWidget() == modal)
            modal->hide();
    }
}

void MainWindow::onExitStarted()
{
    // Stopped before the offline wait, so no timeout can save a draft in the middle of the exit;
    // onExitSaving() takes the draft instead.
    d->draftTimer.stop();
    closeModalDialogs();
}

// Runs after the offline wait and before the history is written: the last moment at which a draft
// handed to the session still reaches the file.
void MainWindow::onExitSaving()
{
    if (d->aboutWindow)
        d->aboutWindow->close();
    if (d->infoDialog)
        d->infoDialog->close();
    d->tray->hide();
    d->emoticonChooser->hide();
    saveDraft(QString(), false);
}

// The lock goes after the last write, so that a new process cannot open the directory while the
// history is being saved. It is released as well when the user gave up on saving.
void MainWindow::onExitFinished(bool saved)
{
    d->lock.reset();
    emit exitFinished(saved);
}

// ---- Saving -----------------------------------------------------------------------------

void MainWindow::onSaveFailed(ChatSession::SaveTarget target, const QString& where)
{
    // Background saves are retried with the next change; the user hears of it once.
    const bool keys = target == ChatSession::SaveTarget::PeerKeys;
    // Shown without exec(), so the save that reported the failure is not held up by a nested event
    // loop. The box therefore lives on the heap and deletes itself when closed.
    auto* box = new QMessageBox(QMessageBox::Warning,
        keys ? tr("Cannot save keys") : tr("Cannot save history"),
        keys ? tr("Parlox cannot write the keys of your conversations to %1.\n"
                  "They are kept in memory and saved again later.")
                   .arg(where)
             : tr("Parlox cannot write the conversation history in %1.\n"
                  "New messages are kept in memory and saved again later.")
                   .arg(where),
        QMessageBox::Ok, this);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
}
