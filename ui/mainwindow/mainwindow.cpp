#include "ui/mainwindow/mainwindow.h"

#include "config/appconfig.h"
#include "ui/chatlogic/sendkeys.h"
#include "ui/common/appservices.h"
#include "ui/dialogs/aboutwindow.h"
#include "ui/dialogs/accountinfodialog.h"
#include "ui/dialogs/datadirectory.h"
#include "ui/dialogs/onlinestateview.h"
#include "ui/dialogs/preferencedialog.h"
#include "ui/emoticon/emoticonchooser.h"
#include "ui/mainwindow/caretblink.h"
#include "ui/mainwindow/mainwindow_p.h"
#include "ui/notification/desktopnotifier.h"
#include "ui/notification/systraynotification.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDir>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QHoverEvent>
#include <QLabel>
#include <QLockFile>
#include <QMenu>
#include <QPushButton>
#include <QShortcut>
#include <QStackedLayout>
#include <QStandardItemModel>
#include <QStyle>
#include <QTabBar>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>

namespace {

constexpr int SaveDelayMs = 2000;
const int OfferedStates[] = { Account::Online, Account::Busy, Account::Hide, Account::Offline };

// The process-wide preference dialog, created on first use.
PreferenceDialog* preferenceDialog = nullptr;

// Item data of the selector's "Disconnected" entry, which is no state of the account.
constexpr int DisconnectedData = -1;

bool isOfferedState(int state)
{
    return std::find(std::begin(OfferedStates), std::end(OfferedStates), state)
        != std::end(OfferedStates);
}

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

MainWindow::MainWindow(const Services& services, QWidget* parent)
    : QMainWindow(parent)
    , d(new MainWindowPrivate)
{
    d->services = services;
    Account* account = services.account;
    Conversation* conversation = services.conversation;

    d->friendModel = new FriendListModel(&OnlineStateView::iconPath, this);
    d->notes = new Notification(this);
    d->ui.setupUi(this);

    d->ui.textBrowser->hide();
    d->ui.textEdit->hide();
    d->ui.labelFriendSearch->setAttribute(Qt::WA_TransparentForMouseEvents);
    d->ui.tabSession->removeTab(d->ui.tabSession->indexOf(d->ui.tabDefault));
    d->ui.frameFont->hide();
    d->ui.frameMsg->hide();
    d->ui.mainToolBar->hide();

    // A banner above everything else while the server cannot be reached.
    d->frameConnection = new QFrame;
    d->frameConnection->setObjectName(QStringLiteral("frameConnection"));
    d->frameConnection->setStyleSheet(
        QStringLiteral("#frameConnection{background:#fff4ce;border-bottom:1px solid #e0c060}"
                       "#frameConnection QLabel{color:#5c4600}"));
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

    // Filled with signals blocked: the state is set by the log-in, not by filling the list.
    {
        const QSignalBlocker blocker(d->ui.comboState);
        for (int state : OfferedStates)
            d->ui.comboState->addItem(
                QIcon(stateIconPath(state, true)), stateName(state), QVariant(state));
        d->ui.comboState->setCurrentIndex(0);
    }

    d->friendMenu = new QMenu(d->ui.listFriend);
    d->trayMenu = new QMenu;
    d->trayIcon = new QSystemTrayIcon(this);
    d->trayIcon->setIcon(QIcon(stateIconPath(account ? account->state() : 0, true)));
    d->trayIcon->setToolTip(tr("Parlox"));
    d->trayIcon->setContextMenu(d->trayMenu);
    d->systrayPopup = new SystrayNotification;
    d->desktopNotifier = new DesktopNotifier(this);
    d->emoticonChooser = new EmoticonChooser(this);
    d->emoticonChooser->hide();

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

    if (account) {
        connect(
            account, &Account::resetSessionFinished, this, &MainWindow::onChangeSessionFinished);
        connect(account, &Account::setStateFinished, this, &MainWindow::onChangeStateFinished);
        connect(account, &Account::queryFriendListFinished, this,
            &MainWindow::onUpdateFriendListFinished);
        connect(account, &Account::queryFriendRemarksFinished, this,
            &MainWindow::onUpdateFriendRemarksFinished);
        connect(account, &Account::addFriendFinished, this, &MainWindow::onAddFriendFinished);
        connect(account, &Account::removeFriendFinished, this, &MainWindow::onRemoveFriendFinished);
        connect(
            account, &Account::queryFriendInfoFinished, this, &MainWindow::onGetFriendInfoFinished);
        connect(account, &Account::queryError, this, &MainWindow::onAccountQueryError);
        connect(account, &Account::friendRequest, this, &MainWindow::onFriendRequest);
        connect(account, &Account::friendRemoved, this, &MainWindow::onFriendRemoved);
    }
    if (conversation) {
        connect(
            conversation, &Conversation::queryError, this, &MainWindow::onConversationQueryError);
        connect(
            conversation, &Conversation::connectionBroken, this, &MainWindow::onConnectionBroken);
        connect(conversation, &Conversation::verifyFinished, this,
            &MainWindow::onConversationVerifyFinished);
        connect(conversation, &Conversation::resetSessionFinished, this,
            &MainWindow::onResetSessionFinished);
        connect(conversation, &Conversation::sendMessageFinished, this,
            &MainWindow::onSendMessageFinished);
        connect(conversation, &Conversation::getMessageListFinished, this,
            &MainWindow::onGetMessageListFinished);
        connect(conversation, &Conversation::receiveMessageFinished, this,
            &MainWindow::onReceiveMessageFinished);
        connect(conversation, &Conversation::fixBrokenConnectionFinished, this,
            &MainWindow::onFixBrokenConnectionFinished);
    }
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
    connect(d->friendMenu, &QMenu::triggered, this, &MainWindow::onListFriendMenuClicked);
    connect(d->trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::onSysTrayIconClicked);
    connect(d->systrayPopup, &SystrayNotification::noteClicked, this,
        &MainWindow::onSysTrayNoteClicked);
    connect(d->systrayPopup, &SystrayNotification::countChanged, this,
        [this](int) { updateTrayAlert(); });
    connect(d->desktopNotifier, &DesktopNotifier::noteActivated, this,
        &MainWindow::onDesktopNoteActivated);
    connect(d->buttonNotices, &QToolButton::clicked, this, &MainWindow::onNoticesClicked);
    connect(d->emoticonChooser, &EmoticonChooser::emoticonClicked, this,
        &MainWindow::onEmoticonClicked);
    connect(d->trayMenu, &QMenu::aboutToShow, this, &MainWindow::onSysTrayMenuShowed);
    connect(d->trayMenu, &QMenu::triggered, this, &MainWindow::onSysTrayMenuClicked);
    connect(&d->timer, &QTimer::timeout, this, &MainWindow::onTimerTimeout);
    connect(&d->saveTimer, &QTimer::timeout, this, &MainWindow::onSaveTimerTimeout);
    connect(&d->draftTimer, &QTimer::timeout, this, &MainWindow::onDraftTimerTimeout);
    connect(qApp, &QGuiApplication::commitDataRequest, this, &MainWindow::onCommitDataRequest);

    // The composer's caret rests when nobody types, so an idle window costs no blinking.
    CaretBlink::limit();
    installEventFilter(this);
    d->ui.listFriend->installEventFilter(this);
    d->tabBar->installEventFilter(this);

    d->timer.setInterval(1000);
    d->saveTimer.setInterval(SaveDelayMs);
    d->saveTimer.setSingleShot(true);
    d->draftTimer.setInterval(DraftSave::DelayMs);
    d->draftTimer.setSingleShot(true);
}

MainWindow::~MainWindow()
{
    d->timer.stop();
    d->saveTimer.stop();
    d->draftTimer.stop();
    if (d->services.conversation)
        d->services.conversation->setPeerSession(nullptr);
    delete d->systrayPopup;
    delete d->trayMenu;
    delete d->infoDialog.data();
}

int MainWindow::exitWaitLimit() const
{
    return d->exitWaitMs;
}

void MainWindow::setExitWaitLimit(int milliseconds)
{
    d->exitWaitMs = milliseconds;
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

bool MainWindow::maySend() const
{
    // Once the exit sequence started the offline request is the last word: a box it closed
    // (whose nested event loop returns only after the sequence) must not send anything.
    return d->exitState == MainWindowPrivate::ExitState::Running
        || d->exitState == MainWindowPrivate::ExitState::Asking;
}

bool MainWindow::hasTray() const
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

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
    if (!d->firstShowDone) {
        d->firstShowDone = true;
        // After the window is on screen: boxes shown from here get a visible parent.
        QMetaObject::invokeMethod(this, &MainWindow::firstShow, Qt::QueuedConnection);
    }
}

bool MainWindow::takeInstanceLock()
{
    if (d->userDir.isEmpty())
        return true;
    d->lock.reset(new QLockFile(d->userDir + QStringLiteral("/parlox.lock")));
    // A lock left by a crashed process is taken over (QLockFile checks the process).
    d->lock->setStaleLockTime(0);
    if (d->lock->tryLock(0))
        return true;
    d->lock.reset();
    return false;
}

void MainWindow::firstShow()
{
    Account* account = d->services.account;
    AppConfig* config = d->services.config;
    d->ownID = account ? account->userID() : QString();
    d->userDir = config ? config->userDir(d->ownID) : QString();

    if (!takeInstanceLock()) {
        d->instanceRefused = true;
        showBox(QMessageBox::Critical, tr("Parlox is already running"),
            tr("Parlox is already running for %1 on this computer.\n"
               "Use the window that is open; this one will close.")
                .arg(d->ownID));
        emit instanceRefused();
        d->exitState = MainWindowPrivate::ExitState::Done;
        close();
        return;
    }

    if (d->userDir.isEmpty()) {
        showBox(QMessageBox::Warning, tr("No data directory"),
            tr("Parlox cannot use its data directory (%1).\n"
               "Conversations and drafts of this session will not be kept.")
                .arg(config ? config->recordPath() : QString()));
    } else if (!d->sessionStore.loadSessions(d->userDir)) {
        const QString kept = d->sessionStore.corruptFilePath();
        showBox(QMessageBox::Warning, tr("Conversation history damaged"),
            kept.isEmpty()
                ? tr("The conversation history could not be read.")
                : tr("The conversation history could not be read. The damaged file was kept "
                     "as:\n%1\nParlox starts with an empty history.")
                      .arg(QDir::toNativeSeparators(kept)));
        d->sessionStore.clearSessions();
    }
    if (d->exitState != MainWindowPrivate::ExitState::Running)
        return;
    // No transfer outlives its process: a message still sending when the last one ended
    // (a crash, a kill) was never confirmed, so it is failed and can be sent again.
    int interrupted = 0;
    for (const QString& ID : d->sessionStore.sessionIDs()) {
        MessageStore& messages = d->sessionStore.getSession(ID).messages;
        interrupted += messages.replaceRecordType(int(SendState::Sending), int(SendState::Failed));
    }

    if (d->services.conversation) {
        d->services.conversation->setPeerSession(&d->peerSessionStore);
        d->services.conversation->setUserDirectory(d->userDir);
        d->services.conversation->setUserID(d->ownID);
    }

    // The first data directory holding the emoji images wins (before any view is rendered:
    // the views draw emoji with these images): the system ones, the one of the
    // prefix the program was installed into, then beside the executable (a build tree).
    const QString exeDir = QCoreApplication::applicationDirPath();
    const QStringList dataDirs { QStringLiteral("/usr/share"), QStringLiteral("/app/share"),
        exeDir + QStringLiteral("/../share"), exeDir };
    QString dataDir = dataDirs.first();
    for (const QString& candidate : dataDirs) {
        if (QDir(candidate + QStringLiteral("/emoticons/Twemoji/72x72")).exists()) {
            dataDir = candidate;
            break;
        }
    }
    d->emoticonChooser->setResourcePath(QDir(dataDir).absolutePath());
    if (!d->userDir.isEmpty())
        d->emoticonChooser->setRecentsFile(d->userDir + QStringLiteral("/emoji-recents.txt"));

    if (d->sessionStore.sessionCount() == 0) {
        openConversation(d->ownID, true);
    } else {
        restoreConversations();
        if (d->conversations.empty() && d->sessionStore.sessionCount() > 0) {
            // Nothing was open: the tab bar stays empty until the user opens something.
        }
        openConversation(d->sessionStore.firstOpenSession().ID, false);
    }
    // The window opens ready for typing into the conversation shown.
    focusComposer();

    if (config) {
        d->sendShortcut = normalisedSendShortcut(config->sendShortcut(d->ownID));
        if (config->sendShortcut(d->ownID) != d->sendShortcut)
            config->setSendShortcut(d->ownID, d->sendShortcut);
    }
    applyComposerFormat();
    refreshFriendList();
    refreshTitle();

    // Logging in brings back the state the user chose last (online the first time): the
    // server reports the state the account was left in, which is offline after an exit.
    d->chosenState = config ? config->onlineState(d->ownID) : 0;
    if (!isOfferedState(d->chosenState))
        d->chosenState = Account::Online;
    {
        const QSignalBlocker blocker(d->ui.comboState);
        d->ui.comboState->setCurrentIndex(d->ui.comboState->findData(QVariant(d->chosenState)));
    }
    if (account) {
        int queryID = 0;
        account->setState(Account::OnlineState(d->chosenState), queryID);
    }

    if (interrupted > 0)
        scheduleSave();

    if (hasTray())
        d->trayIcon->show();
    d->tasks.enqueue(MainTask::Startup);
    d->timer.start();
}

// ---- Title, state, resize ------------------------------------------------------------

void MainWindow::refreshTitle()
{
    if (d->exitState == MainWindowPrivate::ExitState::Done)
        return;
    Account* account = d->services.account;
    QString title;
    if (d->currentPeer.isEmpty() || d->currentPeer == d->ownID) {
        const QString state =
            connectionLost() ? tr("Disconnected") : stateName(account ? account->state() : 0);
        title = QStringLiteral("[") + state + QStringLiteral("]");
        const QString offline = account ? account->offlineMsg() : QString();
        if (!offline.isEmpty())
            title += QStringLiteral("-") + offline;
    } else {
        title = tr("Session with %1").arg(d->currentPeer);
    }
    setWindowTitle(title + QStringLiteral(" - Parlox"));
}

void MainWindow::chooseState(int state)
{
    // Only the user's own choices are kept; the exit's offline request is not one.
    if (!isOfferedState(state))
        return;
    d->chosenState = state;
    if (d->services.config && !d->ownID.isEmpty())
        d->services.config->setOnlineState(d->ownID, state);
}

bool MainWindow::connectionLost() const
{
    return d->connection.isLost();
}

void MainWindow::noteNetworkFailure()
{
    if (d->connection.failed() == ConnectionWatch::Change::Lost) {
        d->lostTicks = 0;
        showConnectionState();
    }
}

void MainWindow::noteServerAnswered()
{
    if (d->connection.answered() != ConnectionWatch::Change::Restored)
        return;
    showConnectionState();
    // Back: the chosen state again (the server may have dropped it with the session's
    // presence), then fresh friend states and waiting messages.
    if (d->services.account && maySend()) {
        int queryID = 0;
        d->services.account->setState(Account::OnlineState(d->chosenState), queryID);
    }
    d->tasks.enqueue(MainTask::QueryFriendList);
    d->tasks.enqueue(MainTask::PollMessages);
}

void MainWindow::showConnectionState()
{
    const bool lost = connectionLost();
    d->frameConnection->setVisible(lost);
    // The selector offers "Disconnected" only while it is true; it cannot be chosen.
    const int row = d->ui.comboState->findData(QVariant(DisconnectedData));
    if (lost && row < 0) {
        const QSignalBlocker blocker(d->ui.comboState);
        d->ui.comboState->addItem(QIcon(stateIconPath(Account::Offline, true)), tr("Disconnected"),
            QVariant(DisconnectedData));
        if (auto* model = qobject_cast<QStandardItemModel*>(d->ui.comboState->model()))
            model->item(d->ui.comboState->count() - 1)->setEnabled(false);
    } else if (!lost && row >= 0) {
        const QSignalBlocker blocker(d->ui.comboState);
        d->ui.comboState->removeItem(row);
    }
    d->trayIcon->setToolTip(lost ? tr("Parlox - disconnected") : tr("Parlox"));
    showOwnState();
    refreshFriendList();
    on_textFriendSearch_textChanged(d->ui.textFriendSearch->text());
    updateOwnStateIcons();
    refreshTitle();
}

void MainWindow::showOwnState()
{
    if (connectionLost()) {
        const QSignalBlocker blocker(d->ui.comboState);
        d->ui.comboState->setCurrentIndex(d->ui.comboState->findData(QVariant(DisconnectedData)));
        return;
    }
    const int state = d->services.account ? int(d->services.account->state()) : 0;
    int index = d->ui.comboState->findData(QVariant(state));
    if (index < 0)
        index = d->ui.comboState->findData(QVariant(int(Account::Offline)));
    const QSignalBlocker blocker(d->ui.comboState);
    d->ui.comboState->setCurrentIndex(index);
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    d->emoticonChooser->hide();
}

void MainWindow::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMaximized())
        refreshTitle();
}

// ---- Menus ----------------------------------------------------------------------------

void MainWindow::on_buttonParlox_clicked()
{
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
    d->appMenu->popup(QCursor::pos());
}

void MainWindow::onAppMenuClicked(QAction* action)
{
    switch (action->data().toInt()) {
    case 3:
        if (!preferenceDialog)
            preferenceDialog = new PreferenceDialog;
        if (!preferenceDialog->isVisible())
            preferenceDialog->exec();
        break;
    case 4:
        if (!d->aboutWindow)
            d->aboutWindow = new AboutWindow(this);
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

void MainWindow::on_comboState_currentIndexChanged(int index)
{
    bool ok = false;
    const int state = d->ui.comboState->itemData(index).toInt(&ok);
    if (!ok || !isOfferedState(state) || !d->services.account || !maySend())
        return;
    chooseState(state);
    if (connectionLost()) {
        // Set when the server is back; until then the selector tells the truth.
        showOwnState();
        return;
    }
    int queryID = 0;
    if (!d->services.account->setState(Account::OnlineState(state), queryID)) {
        showBox(QMessageBox::Critical, tr("Parlox error"), tr("Cannot set online state."));
        showOwnState();
    }
}

void MainWindow::onSysTrayMenuShowed()
{
    if (!d->trayMenu->isEmpty())
        return;
    d->trayMenu->addAction(d->ownID)->setData(0);
    d->trayMenu->addSeparator();
    for (int state : OfferedStates) {
        QAction* action =
            d->trayMenu->addAction(QIcon(stateIconPath(state, true)), stateName(state));
        action->setData(state);
    }
    d->trayMenu->addSeparator();
    d->trayMenu->addAction(QIcon(QStringLiteral(":/Icons/exit.png")), tr("Quit"))->setData(-1);
}

void MainWindow::onSysTrayMenuClicked(QAction* action)
{
    const int data = action->data().toInt();
    if (data == -1) {
        quitFromMenu();
    } else if (data > 0 && d->services.account && maySend()) {
        chooseState(data);
        if (connectionLost())
            return;
        int queryID = 0;
        if (!d->services.account->setState(Account::OnlineState(data), queryID))
            showBox(QMessageBox::Critical, tr("Parlox error"), tr("Cannot set online state."));
    }
}

void MainWindow::activateFromTray()
{
    setWindowState(Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

void MainWindow::onSysTrayIconClicked(QSystemTrayIcon::ActivationReason reason)
{
    if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick)
        return;
    if (d->systrayPopup->noteCount() == 0)
        activateFromTray();
    else
        d->systrayPopup->popUp(d->trayIcon->geometry());
}

void MainWindow::onNoticesClicked()
{
    if (d->systrayPopup->noteCount() == 0)
        return;
    const QPoint corner = d->buttonNotices->mapToGlobal(QPoint(0, d->buttonNotices->height()));
    d->systrayPopup->popUp(QRect(corner, QSize(1, 1)));
}

// ---- Event filter ------------------------------------------------------------------------

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonRelease:
        if (watched == this || watched == d->ui.listFriend || watched == d->tabBar)
            onMouseButtonRelease();
        break;
    case QEvent::KeyPress:
        if (handleComposerKey(watched, static_cast<QKeyEvent*>(event)))
            return true;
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

void MainWindow::onMouseButtonRelease()
{
    d->ui.frameFont->hide();
    d->emoticonChooser->hide();
}

// ---- Exit ------------------------------------------------------------------------------

void MainWindow::requestExit(bool askUser)
{
    if (d->exitState == MainWindowPrivate::ExitState::Asking && !askUser && d->exitQuestion) {
        // Quit while the question is open answers it.
        d->exitConfirmed = true;
        d->exitQuestion->done(QMessageBox::Yes);
        return;
    }
    if (d->exitState != MainWindowPrivate::ExitState::Running)
        return;
    d->exitConfirmed = !askUser;
    d->askOnNextClose = askUser;
    close();
}

void MainWindow::quitFromMenu()
{
    if (d->exitState != MainWindowPrivate::ExitState::Running) {
        requestExit(false);
        return;
    }
    if (!d->sendQueries.isEmpty()
        && showBox(QMessageBox::Warning, tr("Messages still being sent"),
               tr("%n message(s) are still being sent. If you quit now they are kept as "
                  "failed and you can send them again later.\nQuit anyway?",
                   nullptr, d->sendQueries.size()),
               QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
            != QMessageBox::Yes)
        return;
    requestExit(false);
}

void MainWindow::onCommitDataRequest()
{
    requestExit(false);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    using ExitState = MainWindowPrivate::ExitState;
    if (d->exitState == ExitState::Done) {
        event->accept();
        return;
    }
    if (d->exitState != ExitState::Running) {
        // A close while the question or the sequence runs: the first request decides.
        if (d->exitState == ExitState::Asking && !event->spontaneous() && d->exitQuestion) {
            d->exitConfirmed = true;
            d->exitQuestion->done(QMessageBox::Yes);
        }
        event->ignore();
        return;
    }

    const bool ask = !d->exitConfirmed && (event->spontaneous() || d->askOnNextClose);
    d->askOnNextClose = false;
    if (ask) {
        d->exitState = ExitState::Asking;
        QMessageBox* box = new QMessageBox(QMessageBox::Warning, tr("Exit Parlox"),
            tr("Do you really want to quit Parlox?"), QMessageBox::Yes | QMessageBox::No, this);
        box->setDefaultButton(QMessageBox::No);
        d->exitQuestion = box;
        QString warning;
        if (!d->sendQueries.isEmpty())
            warning = tr("%n message(s) are still being sent and will be marked as failed.",
                nullptr, d->sendQueries.size());
        box->setInformativeText(warning);
        const int answer = box->exec();
        delete box;
        if (answer != QMessageBox::Yes && !d->exitConfirmed) {
            d->exitState = ExitState::Running;
            event->ignore();
            return;
        }
    }
    d->exitState = ExitState::Exiting;
    runExitSequence();
    event->accept();
}

void MainWindow::closeModalDialogs()
{
    // A modal dialog open when Quit comes from the tray would keep its own event loop (and
    // the program) running after this window is gone.
    for (int guard = 0; guard < 16; ++guard) {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal == this)
            break;
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
        if (QApplication::activeModalWidget() == modal)
            modal->hide();
    }
}

void MainWindow::waitForOffline()
{
    Account* account = d->services.account;
    if (!account)
        return;
    int queryID = 0;
    if (!account->setState(Account::Offline, queryID))
        return; // refused: no answer will come
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(account, &Account::setStateFinished, &loop,
        [&loop, queryID](int id, bool, Account::OnlineState) {
            if (id == queryID)
                loop.quit();
        });
    connect(account, &Account::queryError, &loop, [&loop, queryID](int id, Account::QueryError) {
        if (id == queryID)
            loop.quit();
    });
    limit.start(d->exitWaitMs);
    loop.exec();
}

void MainWindow::runExitSequence()
{
    // No fetch may start during or after the save.
    d->timer.stop();
    d->saveTimer.stop();
    d->draftTimer.stop();
    closeModalDialogs();
    waitForOffline();

    if (d->aboutWindow)
        d->aboutWindow->close();
    if (d->infoDialog)
        d->infoDialog->close();
    d->trayIcon->hide();
    d->systrayPopup->close();
    d->emoticonChooser->hide();

    saveDraft(QString(), false);
    // Sends without an answer: their outcome is unknown, so they are kept as failed and can
    // be sent again in the next session.
    for (auto it = d->sendQueries.cbegin(); it != d->sendQueries.cend(); ++it) {
        UserSessionEntry& entry = d->sessionStore.getSession(it->peer);
        if (entry.ID == it->peer)
            entry.messages.setRecordType(it->recordID, int(SendState::Failed));
    }
    d->sendQueries.clear();

    // The settings may have moved the data directory during the run: the history goes there
    // now, unless nothing can be written there, in which case it stays where it came from.
    QString fallbackNotice;
    if (!d->userDir.isEmpty() && !d->instanceRefused && d->services.config) {
        const DataDirectory::SaveTarget target =
            DataDirectory::saveTarget(d->services.config->userDir(d->ownID), d->userDir);
        if (target.fellBack) {
            const QString wanted = d->services.config->recordPath();
            fallbackNotice = DataDirectory::fallbackText(wanted, d->userDir);
        } else if (!target.directory.isEmpty()) {
            d->userDir = target.directory;
        }
    }

    const bool saved = saveSessions(true);
    if (saved && !fallbackNotice.isEmpty())
        showBox(QMessageBox::Information, tr("History kept in place"), fallbackNotice);
    d->exitState = MainWindowPrivate::ExitState::Done;
    d->lock.reset();
    emit exitFinished(saved);
}

// ---- Saving -----------------------------------------------------------------------------

void MainWindow::scheduleSave()
{
    if (d->exitState == MainWindowPrivate::ExitState::Running && !d->userDir.isEmpty())
        d->saveTimer.start();
}

void MainWindow::onSaveTimerTimeout()
{
    saveSessions(false);
}

bool MainWindow::saveSessions(bool interactive)
{
    if (d->userDir.isEmpty() || d->instanceRefused)
        return false;
    const bool keys = savePeerSessions(interactive);
    return saveHistory(interactive) && keys;
}

bool MainWindow::savePeerSessions(bool interactive)
{
    // The peers' keys: the conversation service adds one with the first message to a peer.
    // They can be written only once the record log-in gave the key that seals the file.
    Conversation* conversation = d->services.conversation;
    if (!d->peerSessionsLoaded || !conversation || conversation->storageKey().isEmpty())
        return true;
    for (;;) {
        if (d->peerSessionStore.saveSessions(d->userDir, conversation->storageKey())) {
            d->keysWarningShown = false;
            return true;
        }
        const QString where =
            QDir::toNativeSeparators(d->userDir + QStringLiteral("/session2.dat"));
        if (!interactive) {
            if (!d->keysWarningShown) {
                d->keysWarningShown = true;
                auto* box = new QMessageBox(QMessageBox::Warning, tr("Cannot save keys"),
                    tr("Parlox cannot write the keys of your conversations to %1.\n"
                       "They are kept in memory and saved again later.")
                        .arg(where),
                    QMessageBox::Ok, this);
                box->setTextFormat(Qt::PlainText);
                box->setAttribute(Qt::WA_DeleteOnClose);
                box->setModal(false);
                box->show();
            }
            return false;
        }
        QMessageBox box(QMessageBox::Critical, tr("Cannot save keys"),
            tr("Parlox cannot write the keys of your conversations to %1.\n"
               "Free some space or check the permissions, then retry. If you quit anyway, "
               "the keys made in this session are lost.")
                .arg(where),
            QMessageBox::Retry, this);
        box.setTextFormat(Qt::PlainText);
        box.addButton(tr("Quit anyway"), QMessageBox::DestructiveRole);
        box.setDefaultButton(QMessageBox::Retry);
        if (box.exec() != QMessageBox::Retry)
            return false;
    }
}

bool MainWindow::saveHistory(bool interactive)
{
    for (;;) {
        if (d->sessionStore.saveSessions(d->userDir)) {
            d->saveWarningShown = false;
            return true;
        }
        const QString where = QDir::toNativeSeparators(d->userDir);
        if (!interactive) {
            // Background saves are retried with the next change; the user hears of it once.
            if (!d->saveWarningShown) {
                d->saveWarningShown = true;
                auto* box = new QMessageBox(QMessageBox::Warning, tr("Cannot save history"),
                    tr("Parlox cannot write the conversation history in %1.\n"
                       "New messages are kept in memory and saved again later.")
                        .arg(where),
                    QMessageBox::Ok, this);
                box->setTextFormat(Qt::PlainText);
                box->setAttribute(Qt::WA_DeleteOnClose);
                box->setModal(false);
                box->show();
            }
            return false;
        }
        QMessageBox box(QMessageBox::Critical, tr("Cannot save history"),
            tr("Parlox cannot write the conversation history in %1.\n"
               "Free some space or check the permissions, then retry. If you quit anyway, "
               "the messages of this session are lost.")
                .arg(where),
            QMessageBox::Retry, this);
        box.setTextFormat(Qt::PlainText);
        box.addButton(tr("Quit anyway"), QMessageBox::DestructiveRole);
        box.setDefaultButton(QMessageBox::Retry);
        const int answer = box.exec();
        if (answer != QMessageBox::Retry)
            return false;
    }
}
