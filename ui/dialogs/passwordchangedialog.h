#pragma once

#include <QDialog>
#include <QString>

namespace Ui {
class PasswordChangeDialog;
}

// Asks for the old password and the new one twice, all hidden. OK is enabled only when the
// three entries make a change the server can accept; the first thing that is wrong is shown
// under the fields.
class PasswordChangeDialog : public QDialog {
    Q_OBJECT
public:
    explicit PasswordChangeDialog(QWidget* parent = nullptr);
    ~PasswordChangeDialog() override;

    QString oldPassword() const;
    QString newPassword() const;

    // What keeps the entries from being sent, for the user; "" when they can be sent.
    static QString problem(
        const QString& oldPassword, const QString& newPassword, const QString& confirmation);

private slots:
    void onTextEdited();

private:
    Ui::PasswordChangeDialog* ui;
};
