/*
 * Sends notes to the session's notification service over D-Bus and follows what becomes of them,
 * without blocking on an answer. The announced table ties each note's type and source to the
 * number the service gives its bubble. announce enters the note with 0, onNotifyReply fills in the
 * number, and withdraw or a click on the bubble takes the entry out. Replies and signals arrive
 * through the event loop, so an entry can be gone by the time its reply comes.
 */
#include "ui/notification/desktopnotifier.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QStringList>
#include <QVariantMap>

namespace {
const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");
const char* const pendingKeyProperty = "parloxNoteKey";
} // namespace

DesktopNotifier::DesktopNotifier(QObject* parent)
    : DesktopNotifier(QDBusConnection::sessionBus(), parent)
{
}

DesktopNotifier::DesktopNotifier(const QDBusConnection& connection, QObject* parent)
    : QObject(parent)
    , bus(connection)
{
    connectSignals();
}

DesktopNotifier::~DesktopNotifier() = default;

void DesktopNotifier::connectSignals()
{
    if (!bus.isConnected())
        return;
    bus.connect(service, path, interface, QStringLiteral("ActionInvoked"), this,
        SLOT(onActionInvoked(uint, QString)));
    bus.connect(service, path, interface, QStringLiteral("NotificationClosed"), this,
        SLOT(onNotificationClosed(uint, uint)));
    auto* watcher =
        new QDBusServiceWatcher(service, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
        &DesktopNotifier::onServiceOwnerChanged);
    // Whether a service runs now, asked without waiting for the answer.
    const QDBusMessage ask =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
            QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"),
            QStringLiteral("NameHasOwner"))
        << service;
    // Asked after the watcher is set up, so that a service appearing in between is still noticed.
    auto* pending = new QDBusPendingCallWatcher(bus.asyncCall(ask), this);
    connect(
        pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
            call->deleteLater();
            QDBusPendingReply<bool> reply = *call;
            // Only a yes is taken over: a failed or negative answer leaves alone what
            // onServiceOwnerChanged may have set.
            if (reply.isValid() && reply.value())
                serviceUp = true;
        });
}

void DesktopNotifier::onServiceOwnerChanged(const QString&, const QString&, const QString& newOwner)
{
    // An empty new owner means the service has left the bus.
    serviceUp = !newOwner.isEmpty();
    // A new or vanished service shows none of the old bubbles.
    announced.clear();
}

bool DesktopNotifier::announce(const Notification::Note& note)
{
    QString summary;
    QString body;
    switch (note.type) {
    case Notification::NewMessage:
        summary = tr("New message");
        body = tr("Message from %1");
        break;
    case Notification::FriendRequest:
        summary = tr("Friend request");
        body = tr("%1 wants to add you as a friend");
        break;
    case Notification::FriendRemoved:
        summary = tr("Friend removed");
        body = tr("%1 removed you from the friend list");
        break;
    case Notification::FriendDeclined:
        summary = tr("Friend request declined");
        body = tr("%1 declined your friend request");
        break;
    default:
        return false;
    }
    const Key key(note.type, note.sourceID);
    if (announced.contains(key) || !bus.isConnected())
        return false;
    // The body may be read as markup by the service: the account comes from the server.
    body = body.arg(note.sourceDisplay().toHtmlEscaped());

    QDBusMessage call =
        QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("category"),
        note.type == Notification::NewMessage ? QStringLiteral("im.received")
                                              : QStringLiteral("presence"));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("parlox"));
    // The order and types of the arguments are fixed by the Notify call. The 0 asks for a new
    // bubble instead of replacing one, "default" is the action onActionInvoked waits for, and -1
    // leaves the display time to the service.
    call << QStringLiteral("Parlox") << uint(0) << QStringLiteral("parlox") << summary << body
         << QStringList { QStringLiteral("default"), tr("Open") } << hints << int(-1);
    // Asynchronous: a slow or stuck service must never hold up the window.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    // The key travels with the call as two strings, such as "3" and "42" for a new message from
    // account 42, and onNotifyReply rebuilds it from them.
    watcher->setProperty(pendingKeyProperty,
        QVariant::fromValue(QStringList { QString::number(note.type), note.sourceID }));
    connect(watcher, &QDBusPendingCallWatcher::finished, this, &DesktopNotifier::onNotifyReply);
    // Entered before any reply, so a second announce meanwhile is refused. The reply is handled
    // only once events run again, and so finds the entry in place.
    announced.insert(key, 0);
    return true;
}

void DesktopNotifier::onNotifyReply(QDBusPendingCallWatcher* watcher)
{
    watcher->deleteLater();
    const QStringList parts = watcher->property(pendingKeyProperty).toStringList();
    if (parts.size() != 2)
        return;
    const Key key(parts.at(0).toInt(), parts.at(1));
    QDBusPendingReply<uint> reply = *watcher;
    auto it = announced.find(key);
    if (it == announced.end()) {
        // Withdrawn before the service answered: close what it has just shown.
        if (reply.isValid() && reply.value() != 0)
            bus.asyncCall(QDBusMessage::createMethodCall(
                              service, path, interface, QStringLiteral("CloseNotification"))
                << reply.value());
        return;
    }
    if (reply.isError() || reply.value() == 0) {
        announced.erase(it); // allow a later try
        return;
    }
    it.value() = reply.value();
}

void DesktopNotifier::withdraw(int type, const QString& sourceID)
{
    const Key key(type, sourceID);
    auto it = announced.find(key);
    if (it == announced.end())
        return;
    const uint id = it.value();
    announced.erase(it);
    // With 0 there is no number to close yet: the entry is already gone, and onNotifyReply closes
    // the bubble when its number arrives.
    if (id != 0 && bus.isConnected())
        bus.asyncCall(QDBusMessage::createMethodCall(
                          service, path, interface, QStringLiteral("CloseNotification"))
            << id);
}

bool DesktopNotifier::isAnnounced(int type, const QString& sourceID) const
{
    return announced.contains(Key(type, sourceID));
}

void DesktopNotifier::onActionInvoked(uint id, const QString& action)
{
    // 0 has to be refused here, as it would match any entry still waiting for its reply.
    if (id == 0 || action != QLatin1String("default"))
        return;
    for (auto it = announced.begin(); it != announced.end(); ++it) {
        if (it.value() == id) {
            // The key is copied because erasing invalidates the iterator. The entry goes before
            // the signal, so a receiver may announce or withdraw notes, and the loop must not go
            // on after it.
            const Key key = it.key();
            announced.erase(it);
            emit noteActivated(key.first, key.second);
            return;
        }
    }
}

// As the entry keeps its number, a later withdraw still asks the service to close this bubble.
void DesktopNotifier::onNotificationClosed(uint id, uint reason)
{
    Q_UNUSED(reason)
    // The bubble is gone but the note may still wait: it stays announced until withdrawn,
    // so the next poll does not raise it again.
    Q_UNUSED(id)
}
