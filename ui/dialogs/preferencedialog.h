#pragma once

#include "account/account.h"

#include <QDialog>
#include <QString>

#include <optional>

class AppConfig;

namespace Ui {
class PreferenceDialog;
}

// Where the user data directory lies, whether the composer checks spelling, and the account
// password. The settings take effect with OK or Apply; Cancel (or closing the window) drops
// what was chosen since. The password change is an action of its own and is sent at once.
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

    // Chooses the directory as the radio buttons and the chooser do: shown, put into force by
    // OK or Apply. An empty path chooses the default.
    void chooseRecordPath(const QString& path);
    // Whether anything chosen in the dialog is not in force yet (Apply is enabled then).
    bool hasPendingChanges() const;
    // Puts what was chosen into force; false (with the reason shown, and the dialog left open
    // by OK) when the data directory is not taken.
    bool apply();

    void accept() override;
    void reject() override;

public slots:
    void on_radioDefaultRecordPath_clicked();
    void on_radioCustomizedRecordPath_clicked();
    void on_buttonRecordPath_clicked();
    void on_buttonChangePassword_clicked();
    void onSetPasswordFinished(int queryID, bool successful);

signals:
    // A password change ended; successful is false for a refusal or a failed request.
    void passwordChangeEnded(bool successful);
    // Settings were put into force (OK or Apply).
    void settingsApplied();

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private slots:
    void onQueryError(int queryID, Account::QueryError errorCode);

private:
    void refreshRecordPath();
    void refreshSettings();
    void updateApplyButton();
    QString spellUser() const;
    void elideRecordPath();
    // Starts the change; false (with the reason shown) when nothing was sent.
    bool changePassword(const QString& oldPassword, const QString& newPassword);

    Ui::PreferenceDialog* ui;
    AppConfig* config = nullptr;
    Account* account = nullptr;
    QString loadedPath;
    QString shownPath; // the whole path; the label may show it shortened
    // A data directory chosen but not applied yet: empty for the default.
    std::optional<QString> pendingPath;
    int pendingPasswordQuery = 0;
};
