/*
 * Maps a state number to the text and icon the user sees, falling back to offline. Both functions
 * must make the same choice, or text and icon would contradict each other.
 */
#include "ui/dialogs/onlinestateview.h"

#include "account/account.h"

#include <QCoreApplication>

namespace OnlineStateView {

QString name(int state, bool own)
{
    switch (state) {
    case Account::Online:
        return QCoreApplication::translate("OnlineStateView", "Online");
    case Account::Busy:
        return QCoreApplication::translate("OnlineStateView", "Busy");
    case Account::Hide:
        // name(Hide, true) gives "Hide"; name(Hide, false) leaves the switch and gives "Offline",
        // like an unknown value.
        if (own)
            return QCoreApplication::translate("OnlineStateView", "Hide");
        break;
    default:
        break;
    }
    return QCoreApplication::translate("OnlineStateView", "Offline");
}

QString iconPath(int state, bool own)
{
    QString icon = QStringLiteral("offline");
    if (state == Account::Online)
        icon = QStringLiteral("online");
    else if (state == Account::Busy)
        icon = QStringLiteral("busy");
    else if (state == Account::Hide && own)
        icon = QStringLiteral("invisible");
    return QStringLiteral(":/Icons/") + icon + QStringLiteral(".png");
}

} // namespace OnlineStateView
