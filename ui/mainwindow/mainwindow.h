#pragma once

#include "account/account.h"
#include "conversation/conversation.h"
#include "ui/chatlogic/composerinput.h"
#include "ui/chatlogic/taskschedule.h"
#include "ui/chatsession/chatsession.h"
#include "ui/notification/notification.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMainWindow>
#include <QMessageBox>
#include <QModelIndex>
#include <QSystemTrayIcon>
#include <QUrl>

#include <memory>

class AppConfig;
class MainWindowPrivate;
class QAction;
class QHoverEvent;
class QKeyEvent;
class ConversationTab;
struct MessageRecord;
struct RenderOptions;
class EmojiImageSet;

// The window the user works in after log-in: friend list, conversation tabs with their
// composers, state selector, application and tray menus, and the one-second polling cycle
// that drives all periodic work.
//
// Ending the program: closing the window from the window manager asks first; Quit in the
// application or tray menu, close() from code and requestExit(false) do not. Every way runs
// the same exit sequence once: the polling stops, the offline request is sent and its answer
// awaited for at most exitWaitLimit() ms (not at all when the request cannot be sent), then
// "session.dat" is saved. Requests to close while it runs are ignored.
//
// At first show the window takes a lock in the user's data directory; a second instance for
// the same user says so and closes without touching the history.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // The services the window talks to. The default constructor takes the application-wide
    // ones; tests that run two logged-in windows in one process pass their own.
    struct Services {
        AppConfig* config = nullptr;
        Account* account = nullptr;
        Conversation* conversation = nullptr;
    };

    explicit MainWindow(QWidget* parent = nullptr);
    explicit MainWindow(const Services& services, QWidget* parent = nullptr);
    ~MainWindow() override;

    // How long the exit sequence waits for the answer to the offline request.
    int exitWaitLimit() const;
    void setExitWaitLimit(int milliseconds);

    // The display name and icon of an online state (own: the user's own state, where hiding
    // shows as such; a friend who hides is shown offline).
    static QString stateName(int state);
    static QString stateIconPath(int state, bool own);

public slots:
    // Runs the exit sequence; with askUser the user is asked first (as for the window's
    // close button). Termination signals and the end of the desktop session come here (or
    // through close()) with askUser false.
    void requestExit(bool askUser);

signals:
    // The exit sequence ended; saved tells whether "session.dat" and the peer keys
    // ("session2.dat") were written.
    void exitFinished(bool saved);
    // A window for this user is already open in another process; this one closes.
    void instanceRefused();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private slots:
    // Frame.
    void onAppMenuClicked(QAction* action);
    void onTrayStateChosen(int state);
    void onMouseButtonRelease();
    void onMouseHoverEnter(QObject* watched, QHoverEvent* event);
    void onMouseHoverLeave(QObject* watched, QHoverEvent* event);
    void onCommitDataRequest();

    // Friend list.
    void onFriendRequestFinished(
        ChatSession::FriendRequestKind kind, const QString& peer, bool successful, bool reached);
    void onFriendRemarksChanged(QString ID, QString remarks);
    void onOfflineMsgChanged(QString ID, QString offlineMsg);
    void onListFriendMenuClicked(QAction* action);

    // Tabs and views.
    void onSessionTabClose(bool checked);

    // Composer.
    void onFontStyleMenuClicked(QAction* action);
    void onTextAlignMenuClicked(QAction* action);
    void onSendOptionMenuClicked(QAction* action);
    void onEmoticonClicked(QByteArray emoticon);
    void onSendStateChanged(const QString& peer, const MessageRecord& record);

    // Polling and incoming events.
    void onTaskDue(MainTask task);
    void onOwnStateAnswered(bool successful);
    void onFriendRequested(const QString& ID);
    void onFriendRemovedBy(const QString& ID);
    void onFriendRequestDeclined(const QString& ID);
    void onMessagesWaiting(const QStringList& peers);
    void onMessagesArrived(const QString& peer, const QList<MessageRecord>& records);
    void onSysTrayNoteClicked(const Notification::Note& note);
    void onDesktopNoteActivated(int type, const QString& sourceID);
    void onSaveFailed(ChatSession::SaveTarget target, const QString& where);
    void onComposerEdited();
    void onDraftTimerTimeout();

private:
    friend class MainWindowTester;

    // Handlers of the form's widgets, named after them and connected in connectForm() (not
    // by name: a renamed widget breaks the build, not a feature).
    void connectForm();
    void on_buttonParlox_clicked();
    void on_comboState_currentIndexChanged(int index);
    void on_textFriendSearch_textChanged(const QString& arg1);
    void on_buttonFriendAdd_clicked();
    void on_listFriend_doubleClicked(const QModelIndex& index);
    void on_listFriend_customContextMenuRequested(const QPoint& pos);
    void on_tabSession_currentChanged(int index);
    void on_tabSession_tabBarClicked(int index);
    void on_buttonFont_clicked();
    void on_comboFontFamily_currentTextChanged(const QString& arg1);
    void on_comboTextSize_currentTextChanged(const QString& arg1);
    void on_buttonTextColor_clicked();
    void on_buttonTextStyle_clicked();
    void on_buttonTextAlign_clicked();
    void on_buttonSendOpt_clicked();
    void on_buttonEmotion_clicked();
    void on_buttonImage_clicked();
    void on_buttonFile_clicked();
    void on_buttonSend_clicked();

    // Frame (mainwindow.cpp).
    void firstShow();
    bool takeInstanceLock(const QString& userDir);
    void refreshTitle();
    // The colours of our own drawing, again after the palette changed.
    void applyPaletteColors();
    void showOwnState();
    void chooseState(int state);
    // The own offline (status) message, asked for in a small box filled with the current one.
    void editStatusMessage();
    // The composers follow the user's spelling setting.
    void applySpellingSetting();
    void showConnectionState();
    bool connectionLost() const;
    void onExitStarted();
    void onExitSaving();
    void onExitFinished(bool saved);
    void quitFromMenu();
    void closeModalDialogs();
    int showBox(QMessageBox::Icon icon, const QString& title, const QString& text,
        QMessageBox::StandardButtons buttons = QMessageBox::Ok,
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
    void activateFromTray();
    // False once the exit sequence runs: no request may go out then.
    bool maySend() const;

    // Friend list (mainwindow_friends.cpp).
    void refreshFriendList();
    bool isListed(const QString& ID) const;
    void showAccountInfo(const Account::AccountInfoEntry& entry);
    void answerFriendRequest(const QString& ID);
    void answerFriendRemoved(const QString& ID);
    QString selectedFriendID() const;

    // Tabs and views (mainwindow_tabs.cpp).
    int findTab(const QString& peer) const;
    ConversationTab* findConversation(const QString& peer) const;
    void openConversation(const QString& peer, bool focus);
    ConversationTab* createConversationTab(const QString& peer);
    void restoreConversations();
    void loadConversation(ConversationTab* tab);
    void saveDraft(const QString& peer, bool closing);
    void closeConversation(const QString& peer);
    // A link in a conversation's view was clicked.
    void openLink(const QString& peer, const QUrl& url);
    void closeCurrentConversation();
    // Cycle through the conversation tabs, wrapping at either end.
    void showNextConversation();
    void showPreviousConversation();
    void stepConversation(int step);
    void focusComposer();
    void highlightTab(const QString& peer, bool on);
    // How the peer is named in tabs, titles, headers and notes (their remark, or the ID).
    QString displayName(const QString& peer) const;
    // The tab's text: the name, with the unread count when there is one.
    QString tabLabel(const QString& peer) const;
    // Puts the peer's name and count on its tab (and in the title when it is current).
    void refreshTabLabel(const QString& peer);
    // The conversation shown in the active window is the one being read.
    void updateReading();
    void onUnreadChanged(const QString& peer, int count);
    // "(3) " while messages are unread, else empty.
    QString unreadPrefix() const;
    QString peerIconPath(const QString& peer) const;
    void takeOffTabCloseButton();
    void appendRecords(const QString& peer, const QList<MessageRecord>& records);

    // Finding messages (mainwindow_search.cpp): Ctrl+F in the open conversation, Ctrl+Shift+F
    // in all of them, and the index kept in step with the history a step at a time.
    void setUpSearch();
    void findInConversation();
    void searchAllConversations();
    void onFindRequested(const QString& text, bool backward);
    void onFindClosed();
    void onDateRequested(const QDate& date);
    void onSearchHitActivated(const QString& peer, int position, const QString& text);
    void stepSearchIndex();
    void refreshRecord(const QString& peer, const MessageRecord& record);
    RenderOptions renderOptions(const QString& peer) const;
    // The emoji drawn as images, for the chooser's current image folder.
    std::shared_ptr<const EmojiImageSet> emojiImages() const;
    QString cacheDirectory() const;

    // Composer (mainwindow_composer.cpp).
    void applyComposerFormat();
    bool handleComposerKey(QObject* watched, QKeyEvent* event);
    bool sendContent(const QByteArray& content, const QString& peer);
    void sendAttachment(bool image);
    // Sends a local file as the image and file buttons do, after the same checks; false when
    // it did not go (a box has said why).
    bool sendAttachmentFile(const QString& peer, const QString& path, bool image);
    void reportUnsendable(ComposerInput::Reason reason, const QString& subject, qint64 size);
    // Files or pixels dropped or pasted into the composer of peer.
    void onComposerInput(const QString& peer, const ComposerInput& input);
    void resendRecord(const QString& peer, int recordID);

    // Polling (mainwindow_polling.cpp).
    void processNotes();
    void addNote(int type, const QString& sourceID, const QDateTime& time = QDateTime());
    void updateOwnStateIcons();

    std::unique_ptr<MainWindowPrivate> d;
};
