#pragma once

#include "history/searchindex.h"
#include "ui/chatlogic/conversationpager.h"
#include "ui/chatsession/chatsession.h"
#include "ui/mainwindow/conversationtab.h"
#include "ui/mainwindow/exitsequence.h"
#include "ui/mainwindow/mainwindow.h"
#include "ui/mainwindow/traycontroller.h"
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
class ComposerSpelling;
class AccountInfoDialog;
class DesktopNotifier;
class EmoticonChooser;
class FindBar;
class SearchDialog;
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

class MainWindowPrivate {
public:
    MainWindow::Services services;
    Ui::MainWindow ui;

    QString ownID;
    QString currentPeer;
    QString lastFilePath;
    QString lastImageFilter;

    // The chat itself: stores, friends, schedule, requests in flight, saving.
    ChatSession* session = nullptr;
    FriendListModel* friendModel = nullptr;

    std::vector<std::unique_ptr<ConversationTab>> conversations;
    // The emoji drawn as images in the views, made once for the chooser's image folder.
    std::shared_ptr<const EmojiImageSet> emojiImages;
    QStackedLayout* composerStack = nullptr;

    Notification* notes = nullptr;
    QTimer draftTimer; // debounced save of drafts while the user types
    QElapsedTimer draftPendingSince; // first keystroke not yet saved

    // Finding messages: the index is derived from the session's history and follows its saves.
    SearchIndex searchIndex;
    QTimer searchIndexTimer; // indexes the history a step at a time, between events
    FindBar* findBar = nullptr;
    QPointer<SearchDialog> searchDialog;
    QString findPeer; // the conversation and record of the last match found with Ctrl+F
    int findRecord = -1;

    TrayController* tray = nullptr;
    QToolButton* buttonNotices = nullptr; // stands in for the tray when there is none
    EmoticonChooser* emoticonChooser = nullptr;
    ComposerSpelling* spelling = nullptr; // underlines and suggestions in every composer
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
    int sendShortcut = 0x01000004;
    QFrame* frameConnection = nullptr; // the banner shown while the server is lost

    ExitSequence* exit = nullptr;
    bool firstShowDone = false;
    bool instanceRefused = false;
    std::unique_ptr<QLockFile> lock;
};
