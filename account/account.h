#pragma once

#include "protocol/protocol.h"
#include "protocol/verifyerror.h"

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <memory>

class AccountPrivate;
class HeldPollJob;
class ServerConnection;

// Client of the account server: log-in handshake, session, own state and offline message,
// friend list, friend requests, remarks and friend information.
//
// Every operation is asynchronous: it returns true when the request was handed to the
// transport (queryID then holds its request ID) and the result arrives later as a signal
// carrying that ID; false means nothing was sent and no signal follows. A reply that the
// channel cannot deliver comes as queryError() instead of the completion signal.
//
// Signals are emitted synchronously from inside the reply handling; receivers may start new
// requests (or a new log-in) from inside them.
class Account : public QObject, public VerifyOutcome {
    Q_OBJECT
public:
    // The underlying type is fixed: states come from the server as raw bytes and are passed
    // on unchanged, so values without a name must be representable.
    // The protocol's state codes (protocol/protocol.h).
    enum OnlineState : int {
        NoState = Protocol::NoState,
        Online = Protocol::Online,
        Offline = Protocol::Offline,
        Busy = Protocol::Busy,
        Hide = Protocol::Hide,
    };
    Q_ENUM(OnlineState)

    // VerifyError with Ok, NetworkError, ... comes from VerifyOutcome.

    // Same numbers and names as the matching VerifyError values; scoped because the names
    // would otherwise clash inside this class.
    enum class QueryError : int {
        NetworkError = 1, // the HTTP exchange failed
        VersionNotSupported = 2, // the server no longer serves this client version
        UnknownError = 255, // any other failure of the channel
    };
    Q_ENUM(QueryError)

    struct AccountListEntry {
        QString ID;
        OnlineState state = NoState; // as the server sent it, not translated
    };

    struct AccountInfoEntry {
        QString ID;
        QString offlineMsg;
    };

    // With a null connection the request channel creates a transport of its own.
    explicit Account(ServerConnection* connection = nullptr);
    ~Account() override;

    // Log-in. A malformed ID or password is reported by verifyFinished() during the call
    // (and false is returned). When true is returned exactly one verifyFinished() follows.
    // A call while an earlier log-in is still running supersedes it: the earlier attempt
    // ends silently and only the new one is reported.
    bool verify(const QString& ID, const QString& password);

    bool resetSession(int& queryID);
    bool setPassword(const QString& oldPassword, const QString& newPassword, int& queryID);
    bool setState(OnlineState newState, int& queryID);
    bool setOfflineMsg(const QString& message, int& queryID);

    bool queryFriendList(int& queryID);

    // Seconds a held poll asks the server to hold its reply: well inside the transport's 30 s
    // limit on a reply that makes no progress.
    static constexpr int HeldPollWait = 25;
    // The friend list as a held poll: the request also asks the server to hold the reply
    // until the friend list, a friend's state, a request or a removal changes, or the wait
    // ends; it names the tag of the last friend list received (friendListTag()), so that the
    // server holds only when that list is still current. Headers only, the body is
    // queryFriendList()'s, and so is the reply: friendRemoved(), friendRequest(),
    // queryFriendListFinished() (or queryError()), then the job's finished(); see
    // live/heldpoll.h. Null when nothing was sent.
    HeldPollJob* pollFriendList(int waitSeconds = HeldPollWait);
    // Whether the account server held our last held poll (its reply carried
    // Preference-Applied); false until a held poll has been answered.
    bool holdingGranted() const;
    // The entity tag of the last friend-list reply that carried one (held or not); empty
    // before, and after a new log-in.
    QByteArray friendListTag() const;
    bool addFriend(const QString& ID, int& queryID);
    bool removeFriend(const QString& ID, int& queryID);
    bool queryFriendRemarks(const QList<QString>& IDs, int& queryID);
    bool setFriendRemarks(const QString& ID, const QString& remarks, int& queryID);
    bool queryFriendInfo(const QString& ID, int& queryID);

    QString userID() const;
    QByteArray sessionID() const;
    QByteArray sessionKey() const;
    OnlineState state() const;
    QString offlineMsg() const;

    // The ID and password rules of the log-in (and of the password change).
    static bool isValidID(const QString& ID);
    static bool isValidPassword(const QString& password);

signals:
    void queryError(int queryID, Account::QueryError errorCode);
    void verifyFinished(Account::VerifyError errorCode);
    void resetSessionFinished(int queryID, bool successful);
    void setPasswordFinished(int queryID, bool successful);
    void setStateFinished(int queryID, bool successful, Account::OnlineState newState);
    void setOfflineMsgFinished(int queryID, bool successful);
    void queryFriendListFinished(int queryID, QList<Account::AccountListEntry> friends);
    void addFriendFinished(int queryID, bool successful);
    void removeFriendFinished(int queryID, bool successful);
    void queryFriendRemarksFinished(int queryID, QList<QString> remarks);
    void setFriendRemarksFinished(int queryID, bool successful);
    void queryFriendInfoFinished(int queryID, QList<Account::AccountInfoEntry> infos);
    void friendRequest(QString ID);
    void friendRemoved(QString ID);
    // That account declined the user's friend request. Learnt from our server alone (a reply
    // header, see account/friendnotices.h), once per decline, while a friend-list reply is
    // handled and before its queryFriendListFinished(); other servers never tell.
    void friendRequestDeclined(QString ID);
    // holdingGranted() changed; emitted before the friend signals of the reply that changed it.
    void holdingGrantedChanged(bool granted);

private slots:
    void onPrivateEvent(int eventType, int data);

private:
    friend class AccountPrivate;
    std::unique_ptr<AccountPrivate> d;
};

Q_DECLARE_METATYPE(Account::AccountListEntry)
Q_DECLARE_METATYPE(Account::AccountInfoEntry)
