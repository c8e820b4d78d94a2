// The polling cycle: the task queue on the one-second timer, the record-server log-in,
// fetching waiting messages, notes with the tray pop-up, and the own state.
#include "config/appconfig.h"
#include "ui/mainwindow/mainwindow.h"
#include "ui/mainwindow/mainwindow_p.h"
#include "ui/notification/desktopnotifier.h"
#include "ui/notification/systraynotification.h"

#include <QApplication>
#include <QDateTime>
#include <QTabBar>
#include <QToolButton>

namespace {

constexpr int LostProbeTicks = 5;

} // namespace

void MainWindow::onTimerTimeout()
{
    if (d->exitState != MainWindowPrivate::ExitState::Running)
        return;
    // While the server is lost it is asked more often than the schedule would, so the
    // window finds it again soon after it is back.
    if (connectionLost() && ++d->lostTicks % LostProbeTicks == 0)
        d->tasks.enqueue(MainTask::QueryFriendList);
    const MainTask task = d->tasks.onTick();
    if (task == MainTask::None)
        return;
    // Boxes opened by a task run nested event loops in which this timer keeps firing; the
    // scope makes those ticks queue work without starting a second task.
    const TaskSchedule::RunningScope running(d->tasks);
    runTask(int(task));
}

void MainWindow::runTask(int task)
{
    switch (MainTask(task)) {
    case MainTask::UpdateOwnState:
        updateOwnStateIcons();
        break;
    case MainTask::QueryFriendList:
        if (d->services.account) {
            int queryID = 0;
            d->services.account->queryFriendList(queryID);
        }
        break;
    case MainTask::ProcessNotes:
        processNotes();
        break;
    case MainTask::PollMessages:
        ensureRecordLogin();
        if (d->services.conversation && d->recordLoginState == 2)
            d->services.conversation->getMessageList();
        break;
    case MainTask::RepairConnection:
        repairConnection();
        break;
    case MainTask::RecordLogin:
        ensureRecordLogin();
        break;
    case MainTask::QueryFriendRemarks:
        queryAllRemarks();
        break;
    case MainTask::RefreshFriendList:
        refreshFriendList();
        on_textFriendSearch_textChanged(d->ui.textFriendSearch->text());
        break;
    default:
        break;
    }
}

void MainWindow::ensureRecordLogin()
{
    Conversation* conversation = d->services.conversation;
    Account* account = d->services.account;
    if (d->recordLoginState != 0 || !conversation || !account || !maySend())
        return;
    // Set before the call: the answer can arrive from inside it.
    d->recordLoginState = 1;
    if (!conversation->verify(account->sessionID(), account->sessionKey())) {
        // Refused: no answer follows, so the next poll tries again.
        if (d->recordLoginState == 1)
            d->recordLoginState = 0;
    }
}

void MainWindow::onConversationVerifyFinished(int queryID, Conversation::VerifyError errorCode)
{
    Q_UNUSED(queryID)
    if (errorCode != Conversation::Ok) {
        d->recordLoginState = 0;
        if (errorCode == Conversation::NetworkError)
            noteNetworkFailure();
        else
            noteServerAnswered();
        return;
    }
    d->recordLoginState = 2;
    noteServerAnswered();
    // Loading appends: the peer sessions are read once per run.
    if (!d->peerSessionsLoaded && d->services.conversation) {
        d->peerSessionsLoaded = true;
        if (!d->userDir.isEmpty())
            d->peerSessionStore.loadSessions(d->userDir, d->services.conversation->storageKey());
    }
}

void MainWindow::onConversationQueryError(int queryID, Conversation::QueryError errCode)
{
    d->recordLoginState = 0;
    if (errCode == Conversation::QueryError::NetworkError)
        noteNetworkFailure();
    // Query IDs of transfers and request IDs of repairs are different number spaces; a
    // transfer's failure comes through its own completion signal.
    d->repairQueries.remove(queryID);
}

void MainWindow::onResetSessionFinished(int queryID, bool successful)
{
    Q_UNUSED(queryID)
    if (!successful)
        d->tasks.enqueue(MainTask::RecordLogin);
}

void MainWindow::onChangeSessionFinished(int queryID, bool successful)
{
    Q_UNUSED(queryID)
    if (!successful)
        d->tasks.enqueue(MainTask::RenewSession);
}

void MainWindow::onGetMessageListFinished(
    int queryID, QList<Conversation::MessageListEntry>& msgList)
{
    Q_UNUSED(queryID)
    noteServerAnswered();
    const QDateTime now = QDateTime::currentDateTime();
    for (const Conversation::MessageListEntry& entry : msgList)
        addNote(Notification::NewMessage, entry.sourceID, now);
}

void MainWindow::addNote(int type, const QString& sourceID, const QDateTime& time)
{
    Notification::Note note;
    note.type = type;
    note.time = time;
    note.sourceID = sourceID;
    note.destinationID = d->ownID;
    note.ID = Notification::newNoteID();
    d->notes->addNote(note);
}

void MainWindow::receiveFrom(const QString& peer)
{
    Conversation* conversation = d->services.conversation;
    if (!conversation || !maySend())
        return;
    // One fetch per peer at a time: repeated notes must not start a second transfer.
    for (const QString& pending : qAsConst(d->receiveQueries))
        if (pending == peer)
            return;
    ensureRecordLogin();
    int queryID = 0;
    if (conversation->receiveMessage(peer, queryID))
        d->receiveQueries.insert(queryID, peer);
}

void MainWindow::onReceiveMessageFinished(int queryID, QList<Conversation::MessageEntry>& messages)
{
    d->receiveQueries.remove(queryID);
    if (messages.isEmpty())
        return;
    // Each message goes to its own sender's history, whatever the query was for.
    QMap<QString, QList<MessageRecord>> bySender;
    QStringList order;
    for (const Conversation::MessageEntry& message : messages) {
        if (message.sourceID.isEmpty())
            continue;
        if (!d->sessionStore.existSession(message.sourceID))
            d->sessionStore.addSession(message.sourceID);
        MessageRecord record;
        record.sender = message.sourceID;
        record.time = message.time;
        record.type = int(SendState::Delivered);
        record.content = message.content;
        UserSessionEntry& entry = d->sessionStore.getSession(message.sourceID);
        if (entry.ID != message.sourceID || !entry.messages.addRecord(record))
            continue;
        if (!bySender.contains(message.sourceID))
            order << message.sourceID;
        bySender[message.sourceID] << record;
    }
    // The server has forgotten these messages: they are on disk before anything else.
    d->saveTimer.stop();
    saveSessions(false);

    for (const QString& sender : qAsConst(order)) {
        appendRecords(sender, bySender.value(sender));
        if (sender != d->currentPeer && findConversation(sender))
            highlightTab(sender, true);
    }
}

void MainWindow::onConnectionBroken(QString ID)
{
    if (!d->brokenPeers.contains(ID))
        d->brokenPeers << ID;
    d->tasks.enqueue(MainTask::RepairConnection);
}

void MainWindow::repairConnection()
{
    if (d->brokenPeers.isEmpty() || !d->services.conversation)
        return;
    const QString peer = d->brokenPeers.takeFirst();
    ensureRecordLogin();
    int requestID = 0;
    if (d->services.conversation->fixBrokenConnection(peer, requestID))
        d->repairQueries.insert(requestID, peer);
}

void MainWindow::onFixBrokenConnectionFinished(int queryID, bool successful)
{
    Q_UNUSED(successful)
    d->repairQueries.remove(queryID);
}

void MainWindow::onFriendRequest(QString ID)
{
    // Reported with every friend-list answer until answered: one note per request.
    if (!d->pendingRequests.report(ID))
        return;
    addNote(Notification::FriendRequest, ID);
}

void MainWindow::onFriendRemoved(QString ID)
{
    if (!d->pendingRemovals.report(ID))
        return;
    addNote(Notification::FriendRemoved, ID);
}

void MainWindow::processNotes()
{
    if (d->notes->noteCount() == 0)
        return;
    const QList<Notification::Note> notes = d->notes->allNotes();
    for (const Notification::Note& note : notes) {
        switch (note.type) {
        case Notification::FriendRequest:
        case Notification::FriendRemoved:
            d->systrayPopup->addNote(note);
            if (!isActiveWindow())
                d->desktopNotifier->announce(note);
            d->notes->removeNote(note.ID);
            break;
        case Notification::NewMessage:
            if (note.sourceID == d->currentPeer) {
                receiveFrom(note.sourceID);
                d->notes->removeNote(note.ID);
            } else if (findConversation(note.sourceID)) {
                // Fetched now so that they are safe on disk; the tab stays highlighted until
                // the conversation is opened.
                receiveFrom(note.sourceID);
                highlightTab(note.sourceID, true);
                if (!isActiveWindow())
                    d->desktopNotifier->announce(note);
                d->notes->removeNote(note.ID);
            } else {
                receiveFrom(note.sourceID);
                d->systrayPopup->addNote(note);
                if (!isActiveWindow())
                    d->desktopNotifier->announce(note);
                d->notes->removeNote(note.ID);
            }
            break;
        default:
            d->notes->removeNote(note.ID);
            break;
        }
    }
    updateTrayAlert();
}

void MainWindow::updateTrayAlert()
{
    const int count = d->systrayPopup->noteCount();
    if (count > 0 && !d->trayAlert) {
        d->trayIcon->setIcon(QIcon(QStringLiteral(":/Icons/notification.png")));
        d->trayAlert = true;
    } else if (count == 0 && d->trayAlert) {
        d->trayAlert = false;
        updateOwnStateIcons();
    }
    // Without a tray the notices are reached through a button with their count.
    d->buttonNotices->setVisible(!hasTray() && count > 0);
    d->buttonNotices->setText(QString::number(count));
}

void MainWindow::onSysTrayNoteClicked(const Notification::Note& note)
{
    // Copied: the pop-up's row (and the reference) may go during the boxes below.
    const Notification::Note copy = note;
    switch (copy.type) {
    case Notification::FriendRequest:
        answerFriendRequest(copy.sourceID);
        break;
    case Notification::FriendRemoved:
        answerFriendRemoved(copy.sourceID);
        break;
    case Notification::NewMessage:
        openConversation(copy.sourceID, true);
        activateFromTray();
        break;
    default:
        break;
    }
    d->desktopNotifier->withdraw(copy.type, copy.sourceID);
    d->systrayPopup->removeNote(copy.ID);
    if (d->systrayPopup->noteCount() == 0) {
        d->systrayPopup->hide();
        updateTrayAlert();
    }
}

void MainWindow::onDesktopNoteActivated(int type, const QString& sourceID)
{
    if (type == Notification::NewMessage) {
        openConversation(sourceID, true);
        activateFromTray();
    } else {
        activateFromTray();
        onSysTrayIconClicked(QSystemTrayIcon::Trigger);
    }
}

void MainWindow::onChangeStateFinished(int queryID, bool successful, Account::OnlineState newState)
{
    Q_UNUSED(queryID)
    Q_UNUSED(newState)
    noteServerAnswered();
    // The selector shows what the user has, whoever asked for the change.
    showOwnState();
    if (successful) {
        d->tasks.enqueue(MainTask::UpdateOwnState);
        refreshTitle();
    } else if (d->exitState == MainWindowPrivate::ExitState::Running) {
        showBox(QMessageBox::Critical, tr("Parlox error"), tr("Cannot set online state."));
    }
}

void MainWindow::updateOwnStateIcons()
{
    const int state = connectionLost() ? int(Account::Offline)
        : d->services.account          ? int(d->services.account->state())
                                       : 0;
    const QIcon icon(stateIconPath(state, true));
    const int tab = findTab(d->ownID);
    if (tab >= 0)
        d->ui.tabSession->setTabIcon(tab, icon);
    if (!d->trayAlert)
        d->trayIcon->setIcon(icon);
    d->friendModel->setLost(connectionLost(), palette().brush(QPalette::Disabled, QPalette::Text));
    d->friendModel->setOwn(d->ownID, d->services.account ? int(d->services.account->state()) : 0);
}
