#pragma once

#include "storage/peersession.h"
#include "storage/usersession.h"
#include "ui/chatlogic/connectionwatch.h"
#include "ui/chatlogic/conversationpager.h"
#include "ui/chatlogic/friendmerge.h"
#include "ui/chatlogic/taskschedule.h"
#include "ui/mainwindow/mainwindow.h"
#include "ui/models/friendlistmodel.h"
#include "ui/notification/notification.h"
#include "ui_mainwindow.h"

#include <QElapsedTimer>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QTimer>

#include <memory>

class AboutWindow;
class AccountInfoDialog;
class DesktopNotifier;
class EmoticonChooser;
class QColorDialog;
class QFrame;
class QLockFile;
class QMenu;
class QMessageBox;
class QPushButton;
class QStackedLayout;
class QTabBar;
class QTextBrowser;
class QTextEdit;
class QToolButton;
class SystrayNotification;

// A draft reaches the disk DelayMs after the last keystroke, and at the latest MaxDelayMs
// after the first one not yet saved (for someone who types without a pause).
namespace DraftSave {
constexpr int DelayMs = 1500;
constexpr qint64 MaxDelayMs = 10000;
} // namespace DraftSave

// One open conversation: its view (the tab's page), its composer and what the view shows.
struct ConversationTab {
    QString peer;
    QTextBrowser* view = nullptr; // owned by the tab widget
    QTextEdit* composer = nullptr; // owned by the stacked layout's frame
    ConversationPager pager;
    bool loaded = false; // history shown and draft read back
    bool draftEdited = false; // the composer changed since its draft was last taken
};

// What an account request that the user started concerns.
struct FriendRequestQuery {
    enum Kind { Add, Remove, Answer } kind = Add;
    QString peer;
};

// An own message whose transfer has not ended yet.
struct PendingSend {
    QString peer;
    int recordID = 0;
};

class MainWindowPrivate {
public:
    MainWindow::Services services;
    Ui::MainWindow ui;

    QString ownID;
    QString currentPeer;
    QString lastFilePath;
    QString lastImageFilter;

    FriendListModel* friendModel = nullptr;
    FriendMap friends;
    RemarkQueries remarkQueries;
    PendingFriendEvents pendingRequests;
    PendingFriendEvents pendingRemovals;

    // One map per number space: account request IDs, conversation query IDs of fetches and
    // sends, transport request IDs of repairs. Each entry is taken when its answer comes.
    QMap<int, FriendRequestQuery> accountQueries;
    QMap<int, QString> infoQueries;
    QMap<int, QString> receiveQueries;
    QMap<int, PendingSend> sendQueries;
    QMap<int, QString> repairQueries;

    std::vector<std::unique_ptr<ConversationTab>> conversations;
    // The emoji drawn as images in the views, made once for the chooser's image folder.
    std::shared_ptr<const EmojiImageSet> emojiImages;
    QStackedLayout* composerStack = nullptr;

    UserSession sessionStore;
    PeerSession peerSessionStore;
    bool peerSessionsLoaded = false;
    Notification* notes = nullptr;
    TaskSchedule tasks;
    QStringList brokenPeers;
    QTimer timer;
    QTimer saveTimer; // debounced save after sends, drafts and tab changes
    QTimer draftTimer; // debounced save of drafts while the user types
    QElapsedTimer draftPendingSince; // first keystroke not yet saved
    int recordLoginState = 0; // 0 not logged in, 1 requested, 2 logged in
    QString userDir; // where "session.dat" is loaded from and saved to; empty = nowhere
    bool saveWarningShown = false;
    bool keysWarningShown = false;

    QSystemTrayIcon* trayIcon = nullptr;
    QMenu* trayMenu = nullptr;
    SystrayNotification* systrayPopup = nullptr;
    DesktopNotifier* desktopNotifier = nullptr;
    QToolButton* buttonNotices = nullptr; // stands in for the tray when there is none
    EmoticonChooser* emoticonChooser = nullptr;
    QPushButton* tabCloseButton = nullptr;
    QTabBar* tabBar = nullptr;
    int hoveredTab = -1;
    QMenu* friendMenu = nullptr;
    QMenu* appMenu = nullptr;
    QMenu* textAlignMenu = nullptr;
    QMenu* fontStyleMenu = nullptr;
    QMenu* sendOptionMenu = nullptr;
    QPointer<AboutWindow> aboutWindow;
    QPointer<AccountInfoDialog> infoDialog;
    bool trayAlert = false;
    int sendShortcut = 0x01000004;
    // Whether the server answers; while it does not, the window says so and tries again.
    ConnectionWatch connection;
    QFrame* frameConnection = nullptr; // the banner shown while the server is lost
    int lostTicks = 0;
    int chosenState = 0; // the state the user picked last (Account::OnlineState), kept per user

    // Exit sequence.
    enum class ExitState { Running, Asking, Exiting, Done } exitState = ExitState::Running;
    bool exitConfirmed = false;
    int exitWaitMs = 3000; // bound of the wait for the offline answer
    bool askOnNextClose = false;
    QPointer<QMessageBox> exitQuestion;
    bool firstShowDone = false;
    bool instanceRefused = false;
    std::unique_ptr<QLockFile> lock;
};
