/*
 * Checks the three password fields while the user types. A text change runs the static problem
 * function over them, and its one answer drives both the OK button and the message. That function
 * takes plain strings, so passwords can also be checked without a dialog.
 */
#include "ui/dialogs/passwordchangedialog.h"

#include "account/account.h"
#include "ui_passwordchangedialog.h"

#include <QLineEdit>
#include <QPushButton>

PasswordChangeDialog::PasswordChangeDialog(QWidget* parent)
    : QDialog(parent)
    , ui(new Ui::PasswordChangeDialog)
{
    ui->setupUi(this);
    for (QLineEdit* edit : { ui->textOldPassword, ui->textNewPassword, ui->textConfirmPassword })
        connect(edit, &QLineEdit::textChanged, this, &PasswordChangeDialog::onTextEdited);
    // The connections report later changes only, so the first check is made by hand and OK starts
    // disabled for empty fields.
    onTextEdited();
}

PasswordChangeDialog::~PasswordChangeDialog()
{
    delete ui;
}

QString PasswordChangeDialog::oldPassword() const
{
    return ui->textOldPassword->text();
}

QString PasswordChangeDialog::newPassword() const
{
    return ui->textNewPassword->text();
}

QString PasswordChangeDialog::problem(
    const QString& oldPassword, const QString& newPassword, const QString& confirmation)
{
    // The first failure wins: with a valid old password and the rest empty, the user is asked for
    // the new password.
    if (oldPassword.isEmpty())
        return tr("Enter your current password.");
    if (!Account::isValidPassword(oldPassword))
        return tr("The old password cannot be right: it breaks the password rule.");
    if (newPassword.isEmpty())
        return tr("Enter the new password.");
    if (!Account::isValidPassword(newPassword))
        return tr("The new password breaks the password rule.");
    if (confirmation != newPassword)
        return tr("The two new passwords differ.");
    if (newPassword == oldPassword)
        return tr("The new password is the same as the old one.");
    return QString();
}

void PasswordChangeDialog::onTextEdited()
{
    const QString problemText = problem(
        ui->textOldPassword->text(), ui->textNewPassword->text(), ui->textConfirmPassword->text());
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(problemText.isEmpty());
    ui->labelProblem->setText(problemText);
}
