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

    // True when a notification service is registered on the bus right now.
    bool isAvailable() const;

    // Announces the note unless the same (type, source) is already announced. Returns true
    // when a notification was requested from the service.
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

private:
    using Key = QPair<int, QString>;
    void connectSignals();

    QDBusConnection bus;
    QHash<Key, uint> announced; // 0 while the service has not answered yet
};
