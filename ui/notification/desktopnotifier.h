#pragma once

#include "ui/notification/notification.h"

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QPair>

class QDBusPendingCallWatcher;

// Raises notes as desktop notifications through the session's notification service. Each
// note (type, source) is announced once until it is withdrawn, so repeated polls do not raise
// the same bubble again. Without a session bus or a service every call quietly does nothing.
class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    explicit DesktopNotifier(QObject* parent = nullptr);
    // For tests: use this bus instead of the session bus.
    explicit DesktopNotifier(const QDBusConnection& bus, QObject* parent = nullptr);
    ~DesktopNotifier() override;

    // True when a notification service is known to be registered on the bus. Learnt without
    // blocking: false until the bus has answered.
    bool isAvailable() const { return serviceUp; }

    // Announces the note unless the same (type, source) is already announced. Returns true
    // when a notification was requested (the bus may start a service for it); when the
    // request fails the note is no longer counted as announced.
    bool announce(const Notification::Note& note);
    // Closes the bubble of (type, source), if any, and allows announcing it again.
    void withdraw(int type, const QString& sourceID);
    bool isAnnounced(int type, const QString& sourceID) const;

signals:
    // The user clicked the notification of this note.
    void noteActivated(int type, const QString& sourceID);

private slots:
    void onNotifyReply(QDBusPendingCallWatcher* watcher);
    void onActionInvoked(uint id, const QString& action);
    void onNotificationClosed(uint id, uint reason);
    void onServiceOwnerChanged(
        const QString& name, const QString& oldOwner, const QString& newOwner);

private:
    using Key = QPair<int, QString>;
    void connectSignals();

    QDBusConnection bus;
    QHash<Key, uint> announced; // 0 while the service has not answered yet
    bool serviceUp = false;
};
