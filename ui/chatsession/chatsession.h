#pragma once

#include "account/account.h"
#include "conversation/conversation.h"
#include "storage/peersession.h"
#include "storage/usersession.h"
#include "ui/chatlogic/friendmerge.h"
#include "ui/chatlogic/taskschedule.h"
#include "ui/chatsession/unreadcounts.h"

#include <QObject>

#include <memory>

class AppConfig;
class ChatSessionPrivate;

// The logged-in user's chat, without any widget: the conversation history and the peer
// keys, the friend map, the held polls and the one-second task schedule that drive all
// periodic requests, the
// record-server log-in, the bookkeeping of sends, fetches and repairs in flight, whether the
// server answers, and when the history is written. It talks to the account and conversation
// services it is given and tells a view what happened through its signals; the view decides
// what to show and asks the questions.
//
// Tasks that only a view can do (the own state's icons, the notes, the friend list shown)
// come out as taskDue() when the schedule hands them out.
class ChatSession : public QObject {
    Q_OBJECT
public:
    struct Services {
        AppConfig* config = nullptr;
        Account* account = nullptr;
        Conversation* conversation = nullptr;
    };

    // Why a message was not sent.
    enum class SendResult {
        Sent, // stored and handed to the service (a note to oneself: stored)
        Offline, // the user is offline
        NotFriend, // the peer is not on the friend list
        Refused, // the service cannot send now
        NotStored, // the history refused the record
    };
    Q_ENUM(SendResult)

    // What an account request that the user started was about.
    enum class FriendRequestKind { Add, Remove, Answer };
    Q_ENUM(FriendRequestKind)

    enum class SaveTarget { History, PeerKeys };
    Q_ENUM(SaveTarget)

    explicit ChatSession(const Services& services, QObject* parent = nullptr);
    ~ChatSession() override;

    const Services& services() const;
    // The logged-in account (empty before start()).
    QString ownID() const;
    // Where "session.dat" and the peer keys go; empty: nowhere.
    QString userDir() const;
    void setUserDir(const QString& directory);

    // Reads the history from the data directory. False when it is damaged: the store is
    // then empty and corruptFilePath() names the copy that was kept. A message that was
    // still sending when the last run ended is failed (interruptedSends() counts them).
    bool load(const QString& userDir);
    QString corruptFilePath() const;
    int interruptedSends() const;
    // Hands the peer keys to the conversation service and starts the schedule with the
    // start-up tasks.
    void start();

    UserSession& sessions();
    const UserSession& sessions() const;
    // Received messages not read yet, per peer, kept in "unread.txt" beside the history.
    // Fetched messages are counted before messagesArrived() is emitted; the view says which
    // conversation is being read.
    UnreadCounts& unread();
    const FriendMap& friends() const;
    bool isFriend(const QString& ID) const; // the own ID counts
    TaskSchedule& tasks();
    void setTickInterval(int milliseconds);
    bool isTicking() const;
    // No more ticks until start(): nothing periodic is asked for meanwhile.
    void stopSchedule();

    // Held polls: one message-list and one friend-list request out at a time, which our
    // server holds until something changes. While a server holds them (and answers), the
    // schedule leaves both lists to them and what they bring is acted on at once; a server
    // that does not hold them gets the schedule as it always was. On by default; off before
    // start() keeps to the schedule alone.
    void setHeldPollsEnabled(bool enabled);
    // The last answer of each loop's poll said the server holds it.
    bool messagesHeld() const;
    bool friendListHeld() const;
    // While held the ticks pass without counting or running anything (the exit question).
    void holdSchedule(bool held);

    // The server: lost after repeated network failures, back with the first answer.
    bool connectionLost() const;
    // The state the user chose last; it is set again whenever the server is back.
    int chosenState() const;
    void setChosenState(int state);
    // Asks for the state; false when the request could not be sent.
    bool requestState(int state);
    // Online, busy or hiding: messages can go out.
    bool canSend() const;

    // Friend requests; false when nothing was sent.
    bool addFriend(const QString& ID);
    bool removeFriend(const QString& ID);
    // The user's answer to a friend request (accept adds, decline removes).
    bool answerFriendRequest(const QString& ID, bool accept);
    // The user put a friend request off: the next report of it asks again.
    void postponeFriendRequest(const QString& ID);
    // A friend request from the ID was reported and is not settled yet.
    bool isFriendRequestPending(const QString& ID) const;
    bool queryFriendInfo(const QString& ID);
    // Shown at once; the next remark query confirms it.
    bool setFriendRemarks(const QString& ID, const QString& remarks);
    bool setOfflineMsg(const QString& message);

    // Stores an own message and starts its transfer (a note to oneself is only stored).
    // The stored record is given back.
    SendResult sendMessage(const QString& peer, const QByteArray& content, MessageRecord* stored);
    // Sends a failed own message again.
    SendResult resendMessage(const QString& peer, int recordID);
    int pendingSendCount() const;
    // Friend requests, removals and answers that the user started and that await an answer.
    int pendingFriendRequestCount() const;
    // Fetches what the peer left waiting, unless a fetch for the peer runs already.
    void receiveFrom(const QString& peer);

    // The history is written a little later (several changes, one write), or now.
    void scheduleSave();
    void saveNow();
    // One attempt each; true when written (or nothing to write).
    bool savePeerKeys();
    // The peer keys were read (after the first record log-in).
    bool peerKeysLoaded() const;
    // What changed since the last save, appended to the journal beside the history.
    bool saveHistory();
    // The history written whole with an empty journal (at exit).
    bool compactHistory();

    // No request goes out once the exit began; the schedule and the saves stop.
    bool maySend() const;
    void beginExit();
    // Sets the user offline and waits for the answer, at most the given time. False when
    // the request could not be sent or no answer came in time.
    bool goOffline(int waitMs);
    // Sends without an answer: their outcome is unknown, so they are failed and can be sent
    // again in the next session.
    void failPendingSends();

signals:
    // The schedule handed out a task that a view runs: UpdateOwnState, ProcessNotes,
    // RefreshFriendList (the last two also at once, when a held poll brought their cause).
    void taskDue(MainTask task);
    void connectionChanged(bool lost);
    // The answer to a state request (own or not): the view shows what the user has now.
    void ownStateAnswered(bool successful);
    // A friend request (or a removal) from someone, once per report until answered.
    void friendRequested(const QString& ID);
    void friendRemovedBy(const QString& ID);
    // Someone declined the user's friend request (only servers that tell; once per decline).
    void friendRequestDeclined(const QString& ID);
    // A request the user started ended. reached is false when the server was not reached.
    void friendRequestFinished(
        ChatSession::FriendRequestKind kind, const QString& peer, bool successful, bool reached);
    void friendInfoArrived(const Account::AccountInfoEntry& entry);
    // The poll found messages waiting from these peers (in the server's order).
    void messagesWaiting(const QStringList& peers);
    // Fetched messages, stored and saved, per sender.
    void messagesArrived(const QString& peer, const QList<MessageRecord>& records);
    // An own message's send state changed (Sending, Delivered, Failed).
    void sendStateChanged(const QString& peer, const MessageRecord& record);
    // A save of what changed was tried (the history may hold more to index now).
    void historySaved();
    // A background save failed, once until a save works again.
    void saveFailed(ChatSession::SaveTarget target, const QString& where);

private:
    std::unique_ptr<ChatSessionPrivate> d;
    friend class ChatSessionPrivate;
};
