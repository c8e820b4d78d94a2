#pragma once

#include "history/searchindex.h"
#include "storage/peersession.h"
#include "storage/usersession.h"
#include "ui/chatlogic/conversationpager.h"
#include "ui/chatlogic/friendmerge.h"
#include "ui/chatlogic/taskschedule.h"
#include "ui/mainwindow/mainwindow.h"
#include "ui/notification/notification.h"
#include "ui_mainwindow.h"

#include <QMap>
#include <QPointer>
#include <QSet>
#include <QStandardItemModel>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QTimer>

#include <memory>

class AboutWindow;
class AccountInfoDialog;
class DesktopNotifier;
class EmoticonChooser;
class FindBar;
class SearchDialog;
class QColorDialog;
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

// One open conversation: its view (the tab's page), its composer and what the view shows.
struct ConversationTab {
    QString peer;
    QTextBrowser* view = nullptr; // owned by the tab widget
    QTextEdit* composer = nullptr; // owned by the stacked layout's frame
    ConversationPager pager;
    bool loaded = false; // history shown and draft read back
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

    QStandardItemModel* friendModel = nullptr;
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

    // Finding messages.
    SearchIndex searchIndex;
    QTimer searchIndexTimer; // indexes the history a step at a time, between events
    FindBar* findBar = nullptr;
    QPointer<SearchDialog> searchDialog;
    QString findPeer; // the conversation and record of the last match found with Ctrl+F
    int findRecord = -1;
    int recordLoginState = 0; // 0 not logged in, 1 requested, 2 logged in
    QString userDir; // where "session.dat" is loaded from and saved to; empty = nowhere
    bool saveWarningShown = false;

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
