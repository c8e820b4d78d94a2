#pragma once

#include "account/account.h"

#include <QDialog>
#include <QString>

class AppConfig;

namespace Ui {
class PreferenceDialog;
}

// Where the user data directory lies, and the account password. Every change takes effect
// at once; there is no OK or Cancel.
//
// A data directory is only stored after it was created and a file could be written in it;
// one that already holds the history of the logged-in user is only taken after the user
// agreed (the history there is replaced when the program saves at exit). The directory the
// session was loaded from is the record path current at construction.
class PreferenceDialog : public QDialog {
    Q_OBJECT
public:
    // The application-wide configuration and account, or the ones given.
    explicit PreferenceDialog(QWidget* parent = nullptr);
    PreferenceDialog(AppConfig* config, Account* account, QWidget* parent = nullptr);
    ~PreferenceDialog() override;

    // The record path in force when the dialog was made: where the running session was
    // loaded from.
    QString loadedRecordPath() const { return loadedPath; }

    // Takes the directory as the new record path after the checks above; shows what went
    // wrong and returns false when it is not taken. An empty path selects the default.
    bool useRecordPath(const QString& path);

public slots:
    void on_radioDefaultRecordPath_clicked();
    void on_radioCustomizedRecordPath_clicked();
    void on_buttonRecordPath_clicked();
    void on_buttonChangePassword_clicked();
    void onSetPasswordFinished(int queryID, bool successful);

signals:
    // A password change ended; successful is false for a refusal or a failed request.
    void passwordChangeEnded(bool successful);

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private slots:
    void onQueryError(int queryID, Account::QueryError errorCode);

private:
    void refreshRecordPath();
    void elideRecordPath();
    // Starts the change; false (with the reason shown) when nothing was sent.
    bool changePassword(const QString& oldPassword, const QString& newPassword);

    Ui::PreferenceDialog* ui;
    AppConfig* config = nullptr;
    Account* account = nullptr;
    QString loadedPath;
    QString shownPath; // the whole path; the label may show it shortened
    int pendingPasswordQuery = 0;
};
