#pragma once

#include "protocol/verifyerror.h"

#include <QString>

#include <functional>

class QWidget;

// What the log-in window needs from the rest of the client: the settings it edits, the
// log-in itself and the main window it opens. The program loads the implementation only
// after the window is first shown, so the window reaches all of it through this interface:
// a plain C++ one, with no signals, because the window and the implementation may live in
// different modules.
class LoginBackend {
public:
    using VerifyError = VerifyOutcome::VerifyError;

    // Raised whenever the functions below change; a module built for another value is not
    // used.
    static constexpr int InterfaceVersion = 1;

    virtual ~LoginBackend() = default;

    virtual QString lastUser() const = 0;
    virtual void setLastUser(const QString& userID) = 0;
    // The stored root-server setting: host and port joined by ",".
    virtual QString rootServer() const = 0;
    virtual void setRootServer(const QString& setting) = 0;

    // Hands a root server to the transport; the next log-in asks it.
    virtual void useRootServer(const QString& host, int port) = 0;
    // Starts a log-in. False when it could not be handed to the transport; otherwise, or when
    // a rule of the ID or password was broken, the outcome goes to the verify handler.
    virtual bool verify(const QString& userID, const QString& password) = 0;
    // Receives every log-in outcome; an empty function stops the reports.
    virtual void setVerifyHandler(std::function<void(VerifyError)> handler) = 0;

    // Shows the main window, raised and active; the first call creates it, and it then lives
    // as long as this object.
    virtual void openMainWindow() = 0;
    // The main window once opened, or null.
    virtual QWidget* mainWindow() const = 0;
    // Ends the program without asking: through the main window's exit sequence once it is
    // open, so that the history is saved, otherwise by quitting the event loop.
    virtual void endProgram() = 0;
};
