#pragma once

#include "protocol/protocol.h"
#include "protocol/verifyerror.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <memory>

class ConversationPrivate;
class HeldPollJob;
class PeerSession;
class ServerConnection;

// Client of the record server: log-in with the account session, the list of peers with
// messages waiting, sending a message in chunks, fetching the waiting messages of a peer and
// asking the server to repair the connection with a peer.
//
// Every operation is asynchronous: it returns true when the request was handed to the
// transport and the result arrives later as a signal; false means nothing was sent and no
// signal follows. Transfers (sendMessage, receiveMessage) are queued per direction and run one
// after another; each accepted transfer ends in exactly one completion signal carrying the
// query ID that the call returned. Query IDs are the smallest numbers >= 1 not held by a
// queued transfer, a number space of their own, separate from request IDs.
//
// Signals are emitted synchronously from inside the reply handling, and receivers may start
// new operations from inside them. The one exception: when the transport refuses a transfer's
// request, its failure is reported from the event loop, so a caller always knows the query ID
// before the signal that carries it arrives.
class Conversation : public QObject, public VerifyOutcome {
    Q_OBJECT
public:
    // VerifyError with Ok, NetworkError, ... comes from VerifyOutcome, as for Account.

    // Same numbers and names as Account::QueryError; scoped because the names would clash
    // with VerifyError inside this class.
    enum class QueryError : int {
        NetworkError = 1, // the HTTP exchange failed
        VersionNotSupported = 2, // the server no longer serves this client version
        UnknownError = 255, // any other failure, or a reply that matches nothing
    };
    Q_ENUM(QueryError)

    struct MessageListEntry {
        QString sourceID; // a peer that has messages waiting
    };

    struct MessageEntry {
        QString sourceID; // the sender
        QDateTime time; // as the server stamped the message, local time
        int length = 0; // declared length of the content in bytes
        QByteArray content; // the message body, attachments already stored in the cache
    };

    // Content bytes per outgoing chunk, and the chunk size asked for when receiving.
    static constexpr int MaxChunkSize = Protocol::MaxChunkSize;

    // With a null connection the request channel creates a transport of its own.
    explicit Conversation(ServerConnection* connection = nullptr);
    ~Conversation() override;

    // Log-in to the record server with the account's 16-byte session ID and key. Malformed
    // arguments are reported by verifyFinished(-1, ...) during the call (and false returned);
    // once logged in, a further call reports verifyFinished(-1, Ok) at once and sends nothing,
    // unless the server has stopped accepting the record session since (a request came back
    // unreadable as ours): then it logs in again. A failed log-in ends in verifyFinished
    // with an error as well as queryError.
    bool verify(const QByteArray& sessionID, const QByteArray& key);

    bool getMessageList();

    // Seconds a held poll asks the server to hold its reply: well inside the transport's 30 s
    // limit on a reply that makes no progress.
    static constexpr int HeldPollWait = 25;
    // The message list as a held poll: the request also asks the server to hold the reply
    // until a message is stored for the user or the wait ends (headers only, the body is
    // getMessageList()'s). The reply ends in getMessageListFinished() (or queryError()) like
    // any message list, and then in the job's finished(); see live/heldpoll.h. Null when
    // nothing was sent (not logged in, no server). The receipts that are due ride on it.
    HeldPollJob* pollMessageList(int waitSeconds = HeldPollWait);
    // Whether the record server held our last held poll (its reply carried
    // Preference-Applied); false until a held poll has been answered.
    bool holdingGranted() const;
    bool sendMessage(const QString& peerID, const QByteArray& content, int& queryID);
    bool receiveMessage(const QString& peerID, int& queryID);
    bool fixBrokenConnection(const QString& peerID, int& requestID);

    // The key of the local peer-session file; empty before the log-in.
    QByteArray storageKey() const;

    // Received attachments are stored in directory + "/cache"; the server IDs of recently
    // received messages, which keep a message our server hands out again from being reported
    // twice, in directory + "/received.dat".
    void setUserDirectory(const QString& directory);
    // The logged-in user's account ID: a message that claims to come from it is dropped (the
    // user's own conversation never leaves the machine, so no server may deliver one).
    void setUserID(const QString& id);
    // Not owned; must outlive this object or be reset to null.
    void setPeerSession(PeerSession* store);

    // Bytes one incoming transfer may bring at most; a server that sends more ends the
    // transfer as failed. Default 1 GiB.
    void setMaxReceiveSize(qint64 bytes);

signals:
    void queryError(int queryID, Conversation::QueryError errorCode);
    // Part of the interface, never emitted: the server drops half-finished transfers on its
    // own (idle uploads expire, every fetch starts afresh), and a repair raised automatically
    // could cut short a transfer started meanwhile with the same peer.
    void connectionBroken(QString ID);
    void verifyFinished(int queryID, Conversation::VerifyError errorCode);
    void resetSessionFinished(int queryID, bool successful);
    void sendMessageFinished(int queryID, bool successful);
    // The lists are valid only during the emission; receivers copy what they keep.
    void getMessageListFinished(int queryID, QList<Conversation::MessageListEntry>& msgList);
    void receiveMessageFinished(int queryID, QList<Conversation::MessageEntry>& messages);
    void fixBrokenConnectionFinished(int queryID, bool successful);
    // holdingGranted() changed; emitted before the list signal of the reply that changed it.
    void holdingGrantedChanged(bool granted);

private slots:
    void onPrivateEvent(int eventType, int data);

private:
    friend class ConversationPrivate;
    std::unique_ptr<ConversationPrivate> d;
};

Q_DECLARE_METATYPE(Conversation::MessageListEntry)
Q_DECLARE_METATYPE(Conversation::MessageEntry)
