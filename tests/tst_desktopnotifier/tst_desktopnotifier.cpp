/*
 * Runs a DesktopNotifier against a real bus: initTestCase starts a dbus-daemon process and reads
 * the bus address it prints, and the tests with a bus connect to that address. The notifier and
 * the fake service live in one process but use differently named connections, so their calls and
 * signals cross the bus. The fake records what it receives, and the test plays the user by
 * emitting the fake's signals. Replies and calls arrive through the event loop, hence the polling
 * checks.
 */
#include "ui/notification/desktopnotifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>

// A notification service as desktops run one, registered on a private bus.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Shown {
        uint id;
        QString summary;
        QString body;
        QStringList actions;
    };
    QList<Shown> shown;
    QList<uint> closed;

public slots:
    // Qt derives the D-Bus signature from these parameter types, so the unnamed ones must stay for
    // the call to match.
    uint Notify(const QString&, uint, const QString&, const QString& summary, const QString& body,
        const QStringList& actions, const QVariantMap&, int)
    {
        // The first bubble gets 100, the next 101, so the tests can pick an ID that belongs to no
        // bubble.
        const uint id = 100 + shown.size();
        shown.append({ id, summary, body, actions });
        return id;
    }
    void CloseNotification(uint id) { closed.append(id); }
    QStringList GetCapabilities() { return { QStringLiteral("actions"), QStringLiteral("body") }; }

signals:
    // These reach the bus only if the object was registered with ExportAllSignals.
    void ActionInvoked(uint id, const QString& action);
    void NotificationClosed(uint id, uint reason);
};

class TestDesktopNotifier : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void announcesOnceAndOpensOnClick();
    void withoutService();
    void withoutBus();

private:
    Notification::Note note(int type, const QString& source) const
    {
        Notification::Note n;
        n.type = type;
        n.sourceID = source;
        n.ID = Notification::newNoteID();
        return n;
    }

    QProcess daemon;
    QString address;
};

void TestDesktopNotifier::initTestCase()
{
    const QString exe = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    // A skip here skips the whole test program, but cleanupTestCase still runs, with no daemon
    // started.
    if (exe.isEmpty())
        QSKIP("dbus-daemon is not installed");
    // Without forking the daemon stays the direct child that cleanupTestCase can terminate; the 1
    // sends the address to standard output, where QProcess can read it.
    daemon.start(exe,
        { QStringLiteral("--session"), QStringLiteral("--nofork"),
            QStringLiteral("--print-address=1") });
    QVERIFY(daemon.waitForStarted());
    // Waits for a whole line, since output may arrive in pieces and half an address is useless.
    QTRY_VERIFY_WITH_TIMEOUT(daemon.canReadLine(), 10000);
    address = QString::fromLatin1(daemon.readLine().trimmed());
    QVERIFY(!address.isEmpty());
}

void TestDesktopNotifier::cleanupTestCase()
{
    if (daemon.state() != QProcess::NotRunning) {
        daemon.terminate();
        daemon.waitForFinished(5000);
    }
}

void TestDesktopNotifier::announcesOnceAndOpensOnClick()
{
    QDBusConnection serviceBus = QDBusConnection::connectToBus(address, QStringLiteral("service"));
    QVERIFY(serviceBus.isConnected());
    FakeNotifications fake;
    // The object goes up before the name, so whoever notices the name finds the object ready.
    QVERIFY(serviceBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &fake,
        QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    QVERIFY(serviceBus.registerService(QStringLiteral("org.freedesktop.Notifications")));

    DesktopNotifier notifier(QDBusConnection::connectToBus(address, QStringLiteral("client")));
    QTRY_VERIFY(notifier.isAvailable());
    QSignalSpy activated(&notifier, &DesktopNotifier::noteActivated);

    QVERIFY(notifier.announce(note(Notification::NewMessage, QStringLiteral("alice"))));
    // The same news from the next poll raises nothing new.
    QVERIFY(!notifier.announce(note(Notification::NewMessage, QStringLiteral("alice"))));
    QVERIFY(notifier.announce(note(Notification::FriendRequest, QStringLiteral("<b>bob</b>"))));
    QTRY_COMPARE(fake.shown.size(), 2);
    QCOMPARE(fake.shown.at(0).summary, QStringLiteral("New message"));
    QCOMPARE(fake.shown.at(0).body, QStringLiteral("Message from alice"));
    QVERIFY(fake.shown.at(0).actions.contains(QStringLiteral("default")));
    // Server texts never reach the service as markup.
    QVERIFY(fake.shown.at(1).body.contains(QStringLiteral("&lt;b&gt;bob&lt;/b&gt;")));
    QTest::qWait(50); // let the replies with the IDs arrive
    // Still two after the wait: the refused repeat did not cause a late call either.
    QCOMPARE(fake.shown.size(), 2);

    // Clicking another action or an unknown bubble opens nothing.
    emit fake.ActionInvoked(fake.shown.at(0).id, QStringLiteral("other"));
    emit fake.ActionInvoked(999, QStringLiteral("default"));
    // The valid click comes last. Signals from one connection arrive in order, so the two wrong
    // ones have been handled by the time this one counts.
    emit fake.ActionInvoked(fake.shown.at(0).id, QStringLiteral("default"));
    QTRY_COMPARE(activated.size(), 1);
    QCOMPARE(activated.at(0).at(0).toInt(), int(Notification::NewMessage));
    QCOMPARE(activated.at(0).at(1).toString(), QStringLiteral("alice"));
    // The click also ended the announcement, so the same news could be announced again.
    QVERIFY(!notifier.isAnnounced(Notification::NewMessage, QStringLiteral("alice")));

    // Withdrawing closes the bubble and allows a new one later.
    notifier.withdraw(Notification::FriendRequest, QStringLiteral("<b>bob</b>"));
    // Only 101 is expected here: the clicked bubble, 100, gets no close request.
    QTRY_COMPARE(fake.closed, QList<uint> { fake.shown.at(1).id });
    QVERIFY(notifier.announce(note(Notification::FriendRequest, QStringLiteral("<b>bob</b>"))));
    QTRY_COMPARE(fake.shown.size(), 3);

    // The name must be free again, because withoutService starts by expecting no service on the
    // same bus.
    serviceBus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    serviceBus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    QDBusConnection::disconnectFromBus(QStringLiteral("service"));
    QDBusConnection::disconnectFromBus(QStringLiteral("client"));
}

void TestDesktopNotifier::withoutService()
{
    DesktopNotifier notifier(QDBusConnection::connectToBus(address, QStringLiteral("lonely")));
    // Gives a wrong report of a service time to arrive before the check.
    QTest::qWait(100);
    QVERIFY(!notifier.isAvailable());
    // The request goes out (a bus may start a service on demand), fails, and is forgotten so
    // a later note can try again.
    notifier.announce(note(Notification::NewMessage, QStringLiteral("alice")));
    QTRY_VERIFY(!notifier.isAnnounced(Notification::NewMessage, QStringLiteral("alice")));
    notifier.withdraw(Notification::NewMessage, QStringLiteral("alice"));

    // A service that starts later is noticed.
    QDBusConnection serviceBus = QDBusConnection::connectToBus(address, QStringLiteral("late"));
    FakeNotifications fake;
    // Slots are enough here, as this test emits no signals from the fake.
    serviceBus.registerObject(
        QStringLiteral("/org/freedesktop/Notifications"), &fake, QDBusConnection::ExportAllSlots);
    QVERIFY(serviceBus.registerService(QStringLiteral("org.freedesktop.Notifications")));
    QTRY_VERIFY(notifier.isAvailable());
    // Accepted although the same news was announced above, because the failed attempt was
    // forgotten.
    QVERIFY(notifier.announce(note(Notification::NewMessage, QStringLiteral("alice"))));
    QTRY_COMPARE(fake.shown.size(), 1);
    serviceBus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    QTRY_VERIFY(!notifier.isAvailable());
    QDBusConnection::disconnectFromBus(QStringLiteral("late"));
    QDBusConnection::disconnectFromBus(QStringLiteral("lonely"));
}

void TestDesktopNotifier::withoutBus()
{
    // A connection made from an unknown name is simply not connected, so announce refuses at once
    // instead of sending a request.
    DesktopNotifier notifier(QDBusConnection(QStringLiteral("never-connected")));
    QVERIFY(!notifier.isAvailable());
    QVERIFY(!notifier.announce(note(Notification::FriendRemoved, QStringLiteral("7"))));
}

QTEST_GUILESS_MAIN(TestDesktopNotifier)
#include "tst_desktopnotifier.moc"
