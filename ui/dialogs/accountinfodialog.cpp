#include "ui/dialogs/accountinfodialog.h"

#include "ui/dialogs/onlinestateview.h"
#include "ui_accountinfodialog.h"

#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QHideEvent>
#include <QIcon>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>

AccountInfoDialog::AccountInfoDialog(QWidget* parent)
    : QDialog(parent)
    , ui(new Ui::AccountInfoDialog)
{
    ui->setupUi(this);
    // Close ends the showing like Escape does; the saved edits are reported on the way out.
    connect(ui->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    ui->textRemarks->setMaxLength(MaxRemarksLength);
    ui->textOfflineMsg->setMaxLength(MaxOfflineMsgLength);
    // Both fields have the same inner parts: a screen reader tells them apart by these names.
    const auto nameParts = [](EditableLabel* field, const QString& what, const QString& edit) {
        if (auto* text = field->findChild<QLineEdit*>(QStringLiteral("text")))
            text->setAccessibleName(what);
        if (auto* button = field->findChild<QPushButton*>(QStringLiteral("pushButton")))
            button->setAccessibleName(edit);
    };
    nameParts(ui->textRemarks, tr("Remarks"), tr("Edit or save the remarks"));
    nameParts(ui->textOfflineMsg, tr("Offline message"), tr("Edit or save the offline message"));
}

AccountInfoDialog::~AccountInfoDialog()
{
    delete ui;
}

void AccountInfoDialog::setVisible(bool visible)
{
    if (visible && isVisible()) {
        // Shown again for (possibly) another account: settle the one on screen first.
        reportChanges();
        fill();
        raise();
        activateWindow();
        return;
    }
    QDialog::setVisible(visible);
}

void AccountInfoDialog::showEvent(QShowEvent* event)
{
    // A window restored by the window manager keeps what it shows, edits included.
    if (!event->spontaneous())
        fill();
    QDialog::showEvent(event);
}

void AccountInfoDialog::hideEvent(QHideEvent* event)
{
    // Minimising is not the end of a showing; every other hide is (Close, Escape, hide()).
    if (!event->spontaneous())
        reportChanges();
    QDialog::hideEvent(event);
}

void AccountInfoDialog::closeEvent(QCloseEvent* event)
{
    // Never refused; the hide that follows reports the changes.
    event->accept();
}

void AccountInfoDialog::fill()
{
    shownID = ID;
    shownRemarks = remarks;
    shownOfflineMsg = offlineMsg;
    showing = true;

    ui->labelID->setText(ID);
    const bool stateKnown = state != Account::NoState;
    ui->labelOnlineState->setVisible(stateKnown);
    ui->labelStateIcon->setVisible(stateKnown);
    if (stateKnown) {
        ui->labelOnlineState->setText(OnlineStateView::name(state, ownAccount));
        ui->labelStateIcon->setPixmap(
            QIcon(OnlineStateView::iconPath(state, ownAccount)).pixmap(QSize(16, 16)));
    }

    ui->textOfflineMsg->setText(offlineMsg);
    ui->textOfflineMsg->setEditable(!offlineMsgReadOnly);
    ui->textRemarks->setText(remarks);
    ui->textRemarks->setVisible(remarksVisible);
    ui->label_2->setVisible(remarksVisible);
    ui->textRemarks->setEditable(remarksVisible && !remarksReadOnly);

    setWindowTitle(ownAccount ? tr("My Info - %1").arg(ID) : tr("Friend Info - %1").arg(ID));
}

void AccountInfoDialog::reportChanges()
{
    if (!showing)
        return;
    showing = false;
    // Only saved texts count; an edit still open in a line edit is dropped.
    const QString newRemarks = ui->textRemarks->text();
    const QString newOfflineMsg = ui->textOfflineMsg->text();
    // The members may already describe the next account: update them only if they still
    // describe the one that was shown.
    const bool sameAccount = ID == shownID;
    if (newRemarks != shownRemarks) {
        if (sameAccount)
            remarks = newRemarks;
        emit remarksChanged(shownID, newRemarks);
    }
    if (newOfflineMsg != shownOfflineMsg) {
        if (sameAccount)
            offlineMsg = newOfflineMsg;
        emit offlineMsgChanged(shownID, newOfflineMsg);
    }
}
