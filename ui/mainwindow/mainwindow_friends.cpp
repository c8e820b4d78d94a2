// The friend list: merging the server's answers, search, adding and removing friends,
// friend requests, and the account information dialog.
#include "ui/chatlogic/biditext.h"
#include "ui/dialogs/accountinfodialog.h"
#include "ui/mainwindow/mainwindow.h"
#include "ui/mainwindow/mainwindow_p.h"

#include <QMenu>
#include <QTabBar>
#include <QTextBrowser>

void MainWindow::onFriendRequestFinished(
    ChatSession::FriendRequestKind kind, const QString& peer, bool successful, bool reached)
{
    // Answers to friend requests show nothing: the list shows the outcome.
    switch (kind) {
    case ChatSession::FriendRequestKind::Add:
        if (successful)
            showBox(QMessageBox::Information, tr("Friend request sent"),
                tr("Your friend request has been sent.\nPlease wait for the response from %1.")
                    .arg(peer));
        else if (reached)
            showBox(QMessageBox::Warning, tr("Adding friend failed"),
                tr("Cannot add %1 to your friend list.").arg(peer));
        else
            showBox(QMessageBox::Warning, tr("Adding friend failed"),
                tr("Cannot add %1 to your friend list: the server could not be reached.")
                    .arg(peer));
        break;
    case ChatSession::FriendRequestKind::Remove:
        if (successful)
            break;
        if (reached)
            showBox(QMessageBox::Warning, tr("Removing friend failed"),
                tr("Cannot remove %1 from your friend list.").arg(peer));
        else
            showBox(QMessageBox::Warning, tr("Removing friend failed"),
                tr("Cannot remove %1 from your friend list: the server could not be reached.")
                    .arg(peer));
        break;
    case ChatSession::FriendRequestKind::Answer:
        break;
    }
}

void MainWindow::refreshFriendList()
{
    if (!d->ui.textFriendSearch->text().isEmpty())
        return;
    Account* account = d->services.account;
    // Without the server nobody's state is known: everyone is shown offline and greyed.
    d->friendModel->setLost(connectionLost(), palette().brush(QPalette::Disabled, QPalette::Text));
    d->friendModel->setOwn(d->ownID, account ? int(account->state()) : 0);
    d->friendModel->setFriends(d->session->friends());

    // Every friend-list answer (twice a minute) comes here: a tab is touched only when its
    // icon or text changes, since each change lays out the tabs and repaints the window.
    for (const auto& conversation : d->conversations) {
        const int tab = findTab(conversation->peer);
        if (tab < 0)
            continue;
        const QString iconPath = peerIconPath(conversation->peer);
        if (conversation->view->property("TabIconPath").toString() != iconPath) {
            d->ui.tabSession->setTabIcon(tab, QIcon(iconPath));
            conversation->view->setProperty("TabIconPath", iconPath);
        }
        // A changed remark shows on the tab and, for the current one, in the title.
        refreshTabLabel(conversation->peer);
    }
}

bool MainWindow::isListed(const QString& ID) const
{
    // The model follows with a queued task; the merged list is current at once.
    return ID == d->ownID || d->session->isFriend(ID) || d->friendModel->isListed(ID);
}

void MainWindow::on_textFriendSearch_textChanged(const QString& arg1)
{
    d->ui.labelFriendSearch->setVisible(arg1.isEmpty());
    for (int row = 0; row < d->friendModel->rowCount(); ++row) {
        const bool match = arg1.isEmpty() || d->friendModel->idAt(row).contains(arg1);
        // Runs after every refresh: each real change lays out the whole list again.
        if (d->ui.listFriend->isRowHidden(row) == match)
            d->ui.listFriend->setRowHidden(row, !match);
    }
}

void MainWindow::on_buttonFriendAdd_clicked()
{
    const QString ID = d->ui.textFriendSearch->text().trimmed();
    if (ID.isEmpty() || !d->services.account)
        return;
    if (!Account::isValidID(ID)) {
        showBox(QMessageBox::Warning, tr("Add friend"),
            tr("\"%1\" is not an account ID: an ID has 1 to 8 digits.").arg(ID));
        return;
    }
    if (ID == d->ownID) {
        showBox(QMessageBox::Information, tr("Add friend"), tr("That is your own account ID."));
        return;
    }
    if (showBox(QMessageBox::Question, tr("Add friend"),
            tr("Do you want to add %1 as friend?").arg(ID), QMessageBox::Yes | QMessageBox::No,
            QMessageBox::Yes)
        != QMessageBox::Yes)
        return;
    if (!maySend())
        return;
    if (!d->session->addFriend(ID)) {
        showBox(QMessageBox::Warning, tr("Adding friend failed"),
            tr("Cannot add %1 to your friend list: you are not logged in.").arg(ID));
        return;
    }
    // The request is on its way: the ID has done its job, and left in the box it would keep
    // filtering the list down to rows that do not exist yet.
    d->ui.textFriendSearch->clear();
    refreshFriendList();
}

void MainWindow::on_listFriend_doubleClicked(const QModelIndex& index)
{
    if (!index.isValid())
        return;
    openConversation(index.data(FriendListModel::IDRole).toString(), true);
}

QString MainWindow::selectedFriendID() const
{
    const QModelIndexList selected = d->ui.listFriend->selectionModel()->selectedIndexes();
    if (selected.isEmpty())
        return QString();
    return selected.first().data(FriendListModel::IDRole).toString();
}

void MainWindow::on_listFriend_customContextMenuRequested(const QPoint& pos)
{
    Q_UNUSED(pos)
    if (d->friendMenu->isEmpty()) {
        d->friendMenu
            ->addAction(QIcon(QStringLiteral(":/Icons/conversation.png")), tr("Open conversation"))
            ->setData(0);
        d->friendMenu
            ->addAction(QIcon(QStringLiteral(":/Icons/remove.png")), tr("Remove this friend"))
            ->setData(1);
        d->friendMenu
            ->addAction(QIcon(QStringLiteral(":/Icons/information.png")), tr("View information"))
            ->setData(2);
    }
    const QString ID = selectedFriendID();
    if (ID.isEmpty())
        return;
    // Position 1 is the Remove entry. It is hidden for the own account and has to be shown again
    // for others, since the menu is reused.
    d->friendMenu->actions().at(1)->setVisible(ID != d->ownID);
    // The menu remembers whom it was opened for: the selection may change meanwhile.
    d->friendMenu->setProperty("ID", ID);
    d->friendMenu->popup(QCursor::pos());
}

void MainWindow::onListFriendMenuClicked(QAction* action)
{
    const QString ID = d->friendMenu->property("ID").toString();
    if (ID.isEmpty() || !d->services.account)
        return;
    switch (action->data().toInt()) {
    case 0:
        openConversation(ID, true);
        break;
    case 1: {
        if (ID == d->ownID)
            return;
        if (!Account::isValidID(ID))
            return;
        if (showBox(QMessageBox::Question, tr("Remove a friend"),
                tr("Do you really want to remove %1 from your friend list?").arg(ID),
                QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
            != QMessageBox::Yes)
            return;
        // The box runs its own event loop: the exit may have run meanwhile.
        if (!maySend())
            return;
        if (!d->session->removeFriend(ID))
            showBox(QMessageBox::Warning, tr("Removing friend failed"),
                tr("Cannot remove %1 from your friend list: you are not logged in.").arg(ID));
        break;
    }
    case 2:
        if (ID == d->ownID) {
            Account::AccountInfoEntry entry;
            entry.ID = d->services.account->userID();
            entry.offlineMsg = d->services.account->offlineMsg();
            showAccountInfo(entry);
        } else if (maySend()) {
            d->session->queryFriendInfo(ID);
        }
        break;
    default:
        break;
    }
}

void MainWindow::showAccountInfo(const Account::AccountInfoEntry& entry)
{
    if (!d->infoDialog) {
        d->infoDialog = new AccountInfoDialog;
        connect(d->infoDialog, &AccountInfoDialog::remarksChanged, this,
            &MainWindow::onFriendRemarksChanged);
        connect(d->infoDialog, &AccountInfoDialog::offlineMsgChanged, this,
            &MainWindow::onOfflineMsgChanged);
    }
    const bool own = entry.ID == d->ownID;
    AccountInfoDialog* dialog = d->infoDialog;
    dialog->ID = entry.ID;
    dialog->ownAccount = own;
    const FriendMap& friends = d->session->friends();
    dialog->remarks = friends.value(entry.ID).remarks;
    dialog->remarksVisible = !own;
    dialog->remarksReadOnly = false;
    dialog->offlineMsg = entry.offlineMsg;
    dialog->offlineMsgReadOnly = !own;
    if (own)
        dialog->state = d->services.account ? d->services.account->state() : Account::NoState;
    else if (friends.contains(entry.ID))
        dialog->state = Account::OnlineState(friends.value(entry.ID).state);
    else
        dialog->state = Account::NoState;
    dialog->show();
    dialog->raise();
}

void MainWindow::onFriendRemarksChanged(QString ID, QString remarks)
{
    if (!maySend())
        return;
    // Shown at once; the next remark query confirms it.
    if (d->session->setFriendRemarks(ID, remarks) && d->session->friends().contains(ID))
        refreshFriendList();
}

void MainWindow::onOfflineMsgChanged(QString ID, QString offlineMsg)
{
    if (ID == d->ownID && maySend())
        d->session->setOfflineMsg(offlineMsg);
    refreshTitle();
}

void MainWindow::answerFriendRequest(const QString& ID)
{
    if (!d->services.account)
        return;
    QMessageBox box(QMessageBox::Question, tr("New friend request"),
        tr("%1 wants to add you as friend. Do you accept this request?").arg(ID),
        QMessageBox::NoButton, this);
    box.setTextFormat(Qt::PlainText);
    QPushButton* accept = box.addButton(tr("Accept"), QMessageBox::AcceptRole);
    QPushButton* decline = box.addButton(tr("Decline"), QMessageBox::DestructiveRole);
    QPushButton* later = box.addButton(tr("Decide later"), QMessageBox::RejectRole);
    box.setDefaultButton(accept);
    box.setEscapeButton(later);
    box.exec();
    // A box closed by the exit sequence answers nothing.
    if (!maySend())
        return;
    if (box.clickedButton() == accept)
        d->session->answerFriendRequest(ID, true);
    else if (box.clickedButton() == decline)
        d->session->answerFriendRequest(ID, false);
    else
        d->session->postponeFriendRequest(ID);
}

void MainWindow::answerFriendRemoved(const QString& ID)
{
    showBox(QMessageBox::Information, tr("Friend removed"),
        tr("%1 removed you from their friend list.").arg(ID));
    // A box closed by the exit sequence answers nothing.
    if (!maySend())
        return;
    d->session->answerFriendRequest(ID, false);
}
