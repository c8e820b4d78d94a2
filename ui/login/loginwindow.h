#pragma once

#include "account/account.h"

#include <QPointer>
#include <QWidget>

#include <memory>

namespace Ui {
class LoginWindow;
}
class MainWindow;
class ServerConfigDialog;

// The first window of the program: asks for the account ID and password, lets the user
// edit the root server, runs the log-in through globalAccount with a progress view, reports
// failures in message boxes, and on success hides itself and opens the main window (once
// per run; a later log-in shows the same one). It remembers the last ID, never a password.
class LoginWindow : public QWidget {
    Q_OBJECT
public:
    explicit LoginWindow(QWidget* parent = nullptr);
    ~LoginWindow() override;

    bool isLoggingIn() const { return m_loggingIn; }
    // The main window opened by a successful log-in, or null.
    MainWindow* mainWindow() const;

    // The title and text of the box that reports a failed log-in.
    static void errorMessage(Account::VerifyError errorCode, QString* title, QString* text);

public slots:
    void onAccountVerifyFinished(Account::VerifyError errorCode);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private slots:
    void on_buttonLogin_clicked();
    void on_buttonSettings_clicked();
    void openMainWindow();

private:
    void updateProgress();
    void cancelLogin();

    std::unique_ptr<Ui::LoginWindow> ui;
    ServerConfigDialog* m_settingsDialog = nullptr;
    QPointer<MainWindow> m_mainWindow;
    bool m_loggingIn = false;
    // Account::verify() can wait for the server list in a nested event loop; clicks and
    // keys that arrive meanwhile must not start or cancel anything.
    bool m_inVerify = false;
};
