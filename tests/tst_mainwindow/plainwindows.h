#pragma once

// The windows and dialogs that need no logged-in session, opened by name for the tests that
// go through every window (translations, keyboard order): "log-in", "server settings",
// "settings", "password change", "account info" (Bob's, seen by someone else) and "about".

#include "clientbackend.h"
#include "ui/dialogs/aboutwindow.h"
#include "ui/dialogs/accountinfodialog.h"
#include "ui/dialogs/passwordchangedialog.h"
#include "ui/dialogs/preferencedialog.h"
#include "ui/login/loginwindow.h"
#include "ui/login/serverconfigdialog.h"

#include <QString>
#include <QWidget>

#include <memory>

// Null for a name this does not know. The log-in window keeps its backend in `backend`.
inline std::unique_ptr<QWidget> makePlainWindow(
    const QString& which, std::unique_ptr<ClientBackend>& backend)
{
    if (which == QLatin1String("log-in")) {
        backend = std::make_unique<ClientBackend>();
        return std::make_unique<LoginWindow>(backend.get());
    }
    if (which == QLatin1String("server settings"))
        return std::make_unique<ServerConfigDialog>();
    if (which == QLatin1String("settings"))
        return std::make_unique<PreferenceDialog>();
    if (which == QLatin1String("password change"))
        return std::make_unique<PasswordChangeDialog>();
    if (which == QLatin1String("account info")) {
        auto dialog = std::make_unique<AccountInfoDialog>();
        dialog->ownAccount = false;
        dialog->ID = QStringLiteral("10002");
        dialog->remarks = QStringLiteral("Bob");
        dialog->state = Account::Online;
        return dialog;
    }
    if (which == QLatin1String("about"))
        return std::make_unique<AboutWindow>();
    return nullptr;
}
