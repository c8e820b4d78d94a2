#pragma once

#include "loginbackend.h"

#include <QObject>
#include <QPointer>

#include <memory>

class AppServices;
class MainWindow;

// The log-in window's backend on the application-wide services: the settings of
// globalConfig, the log-in of globalAccount on globalConnection, and the one main window.
// The main window is destroyed with this object, before the services it uses.
class ClientBackend : public LoginBackend {
public:
    // On services that exist already (a test's, say) and outlive this object.
    ClientBackend();
    // On services of its own, built here and torn down after the main window.
    explicit ClientBackend(std::unique_ptr<AppServices> services);
    ~ClientBackend() override;
    ClientBackend(const ClientBackend&) = delete;
    ClientBackend& operator=(const ClientBackend&) = delete;

    // The program's backend: the process settings of a logged-in client, then its own
    // services. Called once, by the program's entry, after the application object exists.
    static std::unique_ptr<LoginBackend> createForProgram();

    QString lastUser() const override;
    void setLastUser(const QString& userID) override;
    QString rootServer() const override;
    void setRootServer(const QString& setting) override;
    void useRootServer(const QString& host, int port) override;
    bool verify(const QString& userID, const QString& password) override;
    void setVerifyHandler(std::function<void(VerifyError)> handler) override;
    void openMainWindow() override;
    QWidget* mainWindow() const override;
    void endProgram() override;

private:
    // Declared first, so destroyed last.
    std::unique_ptr<AppServices> m_services;
    std::function<void(VerifyError)> m_verifyHandler;
    QPointer<MainWindow> m_mainWindow;
    // Owns the connection to globalAccount: it ends when this object does.
    QObject m_receiver;
};
