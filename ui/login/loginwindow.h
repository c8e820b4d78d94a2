#pragma once

#include "loginbackend.h"

#include <QWidget>

#include <functional>
#include <memory>

namespace Ui {
class LoginWindow;
}
class ServerConfigDialog;

// The first window of the program: asks for the account ID and password, lets the user
// edit the root server, runs the log-in through its backend with a progress view, reports
// failures in message boxes, and on success hides itself and opens the main window (once
// per run; a later log-in shows the same one). It remembers the last ID, never a password.
class LoginWindow : public QWidget {
    Q_OBJECT
public:
    using VerifyError = LoginBackend::VerifyError;
    // Gives the backend when first needed, or null when it cannot be had (the function then
    // tells the user why); it is called once at most.
    using BackendLoader = std::function<LoginBackend*()>;

    // A window on a backend that exists already and outlives the window.
    explicit LoginWindow(LoginBackend* backend, QWidget* parent = nullptr);
    // A window whose backend is loaded later: right after the window was first painted, or
    // at the first action that needs it, whichever comes first. lastUser fills the ID field
    // meanwhile.
    LoginWindow(const QString& lastUser, BackendLoader loadBackend, QWidget* parent = nullptr);
    ~LoginWindow() override;

    bool isLoggingIn() const { return m_loggingIn; }
    // The backend, loaded now if it was not yet; null when it cannot be loaded.
    LoginBackend* backend();
    bool isBackendLoaded() const { return m_backend != nullptr; }
    // The main window opened by a successful log-in, or null.
    QWidget* mainWindow() const;

    // The title and text of the box that reports a failed log-in.
    static void errorMessage(VerifyError errorCode, QString* title, QString* text);

public slots:
    void onAccountVerifyFinished(VerifyError errorCode);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private slots:
    void on_buttonLogin_clicked();
    void on_buttonSettings_clicked();
    void openMainWindow();

private:
    void setUp(const QString& lastUser);
    void updateProgress();
    void cancelLogin();

    std::unique_ptr<Ui::LoginWindow> ui;
    ServerConfigDialog* m_settingsDialog = nullptr;
    LoginBackend* m_backend = nullptr;
    BackendLoader m_loadBackend;
    bool m_loadQueued = false;
    bool m_loggingIn = false;
    // Account::verify() can wait for the server list in a nested event loop; clicks and
    // keys that arrive meanwhile must not start or cancel anything.
    bool m_inVerify = false;
};
