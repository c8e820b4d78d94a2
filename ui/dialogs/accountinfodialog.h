#pragma once

#include "account/account.h"

#include <QDialog>
#include <QString>

namespace Ui {
class AccountInfoDialog;
}

// Shows one account (a friend, or the user): ID, online state, the user's remarks on it and
// its offline message. It sends nothing itself: when a showing ends (Close, Escape, the
// window manager, hide()) the saved edits are reported once through remarksChanged() and
// offlineMsgChanged().
//
// The owner fills the public members and calls show(). Calling show() again while the
// dialog is visible first reports the edits made for the account shown so far, then
// refills every field for the account now in the members, so an edit never lands on the
// wrong account.
class AccountInfoDialog : public QDialog {
    Q_OBJECT
public:
    explicit AccountInfoDialog(QWidget* parent = nullptr);
    ~AccountInfoDialog() override;

    // The server keeps at most this many characters of a remark.
    static constexpr int MaxRemarksLength = 256;
    // ... and of an offline message, in UTF-16 units.
    static constexpr int MaxOfflineMsgLength = 62;

    QString ID;
    // NoState means "not known": no state is shown then.
    Account::OnlineState state = Account::NoState;
    // The user's own account: a hiding state shows as "Hide" instead of "Offline".
    bool ownAccount = false;
    QString remarks;
    bool remarksVisible = true;
    bool remarksReadOnly = false;
    QString offlineMsg;
    bool offlineMsgReadOnly = false;

    void setVisible(bool visible) override;

signals:
    void remarksChanged(QString ID, QString remarks);
    void offlineMsgChanged(QString ID, QString offlineMsg);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void fill();
    void reportChanges();

    Ui::AccountInfoDialog* ui;
    // What the current showing displays; the members may change under it before a refill.
    QString shownID;
    QString shownRemarks;
    QString shownOfflineMsg;
    bool showing = false;
};
