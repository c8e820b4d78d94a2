#pragma once

#include "ui/notification/notification.h"

#include <QIcon>
#include <QList>
#include <QObject>
#include <QString>

class DesktopNotifier;
class QMenu;
class QSystemTrayIcon;
class QToolButton;
class SystrayNotification;

// The window's presence outside itself: the tray icon with its menu (own ID, the states, Quit),
// the pop-up that lists the notes waiting for an answer, and the desktop notices. While
// notes wait the icon says so; without a system tray the notes are reached through a button
// in the window that shows their count.
class TrayController : public QObject {
    Q_OBJECT
public:
    // states: the states the menu offers, in order. noticesButton stands in for the tray
    // when there is none (owned by the window's layout).
    TrayController(const QList<int>& states, QToolButton* noticesButton, QObject* parent);
    ~TrayController() override;

    static bool isAvailable();

    // The first entry of the menu; set before the menu is first shown.
    void setOwnID(const QString& ID);
    void show();
    // The exit: the icon goes, the pop-up closes.
    void hide();
    // The icon of the own state, shown while no note waits.
    void setStateIcon(const QString& path);
    void setDisconnected(bool lost);
    // Messages received and not read: in the tooltip and as a number on the icon.
    void setUnread(int count);
    int unread() const { return m_unread; }
    // The icon with the count drawn in its lower right corner (as it is without a count).
    static QIcon badged(const QIcon& icon, int count);

    // A note waiting for an answer; announce: on the desktop too.
    void addNote(const Notification::Note& note, bool announce);
    // On the desktop only (the window shows it in place).
    void announce(const Notification::Note& note);
    void withdraw(int type, const QString& sourceID);
    // The note was answered: it leaves the pop-up and the desktop.
    void settle(const Notification::Note& note);
    int noteCount() const;
    // What a click on the icon does: the pop-up when notes wait, else the window comes up.
    void showNotes();

    SystrayNotification* popup() const;
    QMenu* menu() const;

signals:
    void stateChosen(int state);
    void quitChosen();
    void noteClicked(const Notification::Note& note);
    void desktopNoteActivated(int type, const QString& sourceID);
    // The window is wanted in front.
    void activateRequested();

private:
    void fillMenu();
    void updateAlert();
    void showIcon();
    void showToolTip();

    QList<int> m_states;
    QString m_ownID;
    QString m_stateIcon;
    bool m_alert = false;
    bool m_lost = false;
    int m_unread = 0;
    QSystemTrayIcon* m_icon;
    QMenu* m_menu;
    SystrayNotification* m_popup;
    DesktopNotifier* m_notifier;
    QToolButton* m_noticesButton;
};
