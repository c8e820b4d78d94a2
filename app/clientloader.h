#pragma once

#include "loginbackend.h"

#include <QCoreApplication>
#include <QString>

#include <memory>

class QWidget;

// Loads the client's module (services, network, storage, the main window) into the running
// program and builds its backend. The module stays loaded until the process ends; the
// backend is destroyed with the loader.
class ClientLoader {
    Q_DECLARE_TR_FUNCTIONS(ClientLoader)
public:
    // The module's file name; the program finds it through its own library search path,
    // which points at the package's private library folder.
    static QString defaultModule();

    explicit ClientLoader(QString module = defaultModule());
    ~ClientLoader();
    ClientLoader(const ClientLoader&) = delete;
    ClientLoader& operator=(const ClientLoader&) = delete;

    // Loads the module and builds the backend the first time; null when that failed, with
    // the reason in errorString(). Later calls return the same result without trying again.
    LoginBackend* load();
    // Like load(), but a failure is also shown in a message box over parent (naming the file)
    // and ends the event loop with exit code 1.
    LoginBackend* loadOrQuit(QWidget* parent);

    LoginBackend* backend() const { return m_backend.get(); }
    QString errorString() const { return m_error; }

private:
    QString m_module;
    std::unique_ptr<LoginBackend> m_backend;
    QString m_error;
    bool m_tried = false;
};
