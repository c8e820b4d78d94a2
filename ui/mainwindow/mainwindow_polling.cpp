// What the chat session reports: the view's share of the periodic tasks, waiting and
// fetched messages, friend events as notes with the tray pop-up, and the own state.
#include "config/appconfig.h"
#include "ui/mainwindow/mainwindow.h"
#include "ui/mainwindow/mainwindow_p.h"
#include "ui/notification/desktopnotifier.h"
#include "ui/notification/systraynotification.h"

#include <QApplication>
#include <QDateTime>
#include <QTabBar>
#include <QToolButton>

// These handlers turn what the chat session reports into notes, tab highlights, tray entries and
// icons. Friend events and waiting messages are first stored as notes. The ProcessNotes task later
// empties that store, fetching messages and choosing between tab and tray by whether the
// conversation is current, open or closed. A click on a tray entry comes back here to be answered
// or to open the conversation, and is then settled with the tray.
void MainWindow::onTaskDue(MainTask task)
{
    switch (task) {
    case MainTask::UpdateOwnState:
        updateOwnStateIcons();
        break;
    case MainTask::ProcessNotes:
        processNotes();
        break;
    case MainTask::RefreshFriendList:
        refreshFriendList();
        // While the search box has text, refreshFriendList returns without touching the model, and
        // the filter runs over the rows already there. With an empty box the list is refreshed
        // first and every row is then shown.
        on_textFriendSearch_textChanged(d->ui.textFriendSearch->text());
        break;
    default:
        break;
    }
}

void MainWindow::onMessagesWaiting(const QStringList& peers)
{
    // One time is taken for the whole batch, so notes reported together carry the same moment.
    const QDateTime now = QDateTime::currentDateTime();
    for (const QString& peer : peers)
        addNote(Notification::NewMessage, peer, now);
}

void MainWindow::addNote(int type, const QString& sourceID, const QDateTime& time)
{
    Notification::Note note;
    note.type = type;
    note.time = time;
    note.sourceID = sourceID;
    const QString name = displayName(sourceID);
    // The name is filled in only when it says more than the ID; otherwise sourceName stays empty.
    if (name != sourceID)
        note.sourceName = name;
    note.destinationID = d->ownID;
    note.ID = Notification::newNoteID();
    d->notes->addNote(note);
}

void MainWindow::onMessagesArrived(const QString& peer, const QList<MessageRecord>& records)
{
    appendRecords(peer, records);
    // The current conversation is already in view, and a peer without an open conversation has no
    // tab to mark.
    if (peer != d->currentPeer && findConversation(peer))
        highlightTab(peer, true);
}

void MainWindow::onFriendRequested(const QString& ID)
{
    addNote(Notification::FriendRequest, ID);
}

void MainWindow::onFriendRemovedBy(const QString& ID)
{
    addNote(Notification::FriendRemoved, ID);
}

void MainWindow::onFriendRequestDeclined(const QString& ID)
{
    addNote(Notification::FriendDeclined, ID);
}

void MainWindow::processNotes()
{
    if (d->notes->noteCount() == 0)
        return;
    // The loop runs over its own copy of the list, because each pass removes a note from the
    // store.
    const QList<Notification::Note> notes = d->notes->allNotes();
    for (const Notification::Note& note : notes) {
        switch (note.type) {
        case Notification::FriendRequest:
        case Notification::FriendRemoved:
        case Notification::FriendDeclined:
            // The flag is true when the user is not in this window.
            d->tray->addNote(note, !isActiveWindow());
            d->notes->removeNote(note.ID);
            break;
        case Notification::NewMessage:
            // For the current conversation fetching is enough: no highlight and no tray entry.
            if (note.sourceID == d->currentPeer) {
                d->session->receiveFrom(note.sourceID);
                d->notes->removeNote(note.ID);
            } else if (findConversation(note.sourceID)) {
                // Fetched now so that they are safe on disk; the tab stays highlighted until
                // the conversation is opened.
                d->session->receiveFrom(note.sourceID);
                highlightTab(note.sourceID, true);
                if (!isActiveWindow())
                    d->tray->announce(note);
                d->notes->removeNote(note.ID);
            } else {
                // Without an open conversation there is no tab to mark, so the tray takes the
                // note, and a click on it there opens the conversation.
                d->session->receiveFrom(note.sourceID);
                d->tray->addNote(note, !isActiveWindow());
                d->notes->removeNote(note.ID);
            }
            break;
        default:
            // Unknown types are dropped too, or they would come up again on every run.
            d->notes->removeNote(note.ID);
            break;
        }
    }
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
    case Notification::FriendDeclined:
        showBox(QMessageBox::Information, tr("Friend request declined"),
            tr("%1 declined your friend request.").arg(copy.sourceID));
        break;
    case Notification::NewMessage:
        openConversation(copy.sourceID, true);
        activateFromTray();
        break;
    default:
        break;
    }
    // Settled last, once the boxes are closed, and for every type: a request answered with "Decide
    // later" also gets here.
    d->tray->settle(copy);
}

// Only the type and the ID come back from the desktop, not the whole note. That is enough to open
// a conversation; for friend events the window shows the tray's list, where the user can pick the
// note.
void MainWindow::onDesktopNoteActivated(int type, const QString& sourceID)
{
    if (type == Notification::NewMessage) {
        openConversation(sourceID, true);
        activateFromTray();
    } else {
        activateFromTray();
        d->tray->showNotes();
    }
}

void MainWindow::onOwnStateAnswered(bool successful)
{
    // The selector shows what the user has, whoever asked for the change.
    showOwnState();
    if (successful) {
        // A failed change skips the title and gets a box, but only in the Running state.
        refreshTitle();
    } else if (d->exit->state() == ExitSequence::State::Running) {
        showBox(QMessageBox::Critical, tr("Parlox error"), tr("Cannot set online state."));
    }
}

void MainWindow::updateOwnStateIcons()
{
    // A lost connection outranks the account's own state, and without an account the state is 0.
    const int state = connectionLost() ? int(Account::Offline)
        : d->services.account          ? int(d->services.account->state())
                                       : 0;
    const QIcon icon(stateIconPath(state, true));
    const int tab = findTab(d->ownID);
    // The own conversation need not be open, and findTab is then negative.
    if (tab >= 0)
        d->ui.tabSession->setTabIcon(tab, icon);
    d->tray->setStateIcon(stateIconPath(state, true));
    d->friendModel->setLost(connectionLost(), palette().brush(QPalette::Disabled, QPalette::Text));
    // The model gets the account's state unchanged, with the loss as a separate flag. If the
    // connection drops while the account is still online, the icons above turn to offline, while
    // the model is given online together with lost.
    d->friendModel->setOwn(d->ownID, d->services.account ? int(d->services.account->state()) : 0);
}
