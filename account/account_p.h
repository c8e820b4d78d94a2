#pragma once

#include "account/account.h"
#include "live/heldpoll.h"
#include "net/requestmanager.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class AccountPrivate : public QObject {
    Q_OBJECT
public:
    // What a pending request asks for; the numbers are shared with the reply dispatch.
    enum QueryKind {
        ResetSession = 1,
        SetPassword = 2,
        SetState = 3,
        SetOfflineMsg = 4,
        QueryFriendList = 5,
        AddFriend = 6,
        RemoveFriend = 7,
        QueryFriendRemarks = 8,
        SetFriendRemarks = 9,
        QueryFriendInfo = 10,
        Handshake = 11,
    };

    enum HandshakeState { Idle, WaitKey, WaitSession, Verified };

    // One request in flight: the channel's request ID and the kind of query.
    struct PendingQuery {
        int requestID = 0;
        int kind = 0;
        QPointer<HeldPollJob> job; // a held friend list: ended after the reply is handled
        QList<QString> seenDeclines; // a friend list: the declines it named as seen
    };

    AccountPrivate(Account* q, ServerConnection* connection);

    // Hands an enveloped request to the channel and remembers it; false when refused.
    // heldMs: how long the server may hold the reply (a held poll), added to its limits.
    bool sendQuery(int kind, const QString& path, const QByteArray& body, int& queryID,
        const ServerConnection::HeaderList& headers = {}, int heldMs = 0);

    // Removes the pending entry of requestID into query; false when the ID is not ours.
    bool takePending(int requestID, PendingQuery& query);

    // Starts a log-in with the stored ID and password hash (sends the key request).
    bool sendKeyRequest();
    // Collects the reply of a handshake step and ends the step; false, with NetworkError
    // reported, when the transport failed.
    bool collectHandshakeReply(int requestID, QByteArray& reply, int& result);
    // Handle the reply of the current handshake step.
    void handleKeyReply(int requestID);
    void handleSessionReply(int requestID);
    // First 16 bytes of HMAC-SHA256 of the password hash keyed with the account ID.
    QByteArray passwordKey() const;

    void handleReply(const PendingQuery& query, QByteArray data);

    Account* q;

    QString accountID;
    QByteArray passwordHash;
    QByteArray handshakeKey; // R while waiting for the key reply, then Ks
    QString userID;
    QByteArray sessionID;
    QByteArray sessionKey;
    Account::OnlineState state = Account::NoState;
    QString offlineMsg;
    RequestManager channel;
    QList<PendingQuery> pendingQueries;
    HandshakeState handshakeState = Idle;
    // Request ID of the handshake step in flight, 0 when none. A handshake reply with any
    // other ID belongs to an attempt that a newer verify() superseded.
    int handshakeRequestID = 0;
    // Held friend-list polls: the tag of the last list received, and what the server said
    // about holding.
    QByteArray friendListTag;
    bool holdingGranted = false;
    // Declined requests (friend notices): told to the receivers once, then named as seen in
    // the next friend-list requests until a reply shows that the server let them go.
    QList<QString> reportedDeclines;
    QList<QString> unconfirmedDeclines;

    // The headers of every friend-list request: ask for declines, name those seen.
    ServerConnection::HeaderList friendNoticeHeaders() const;
    void handleDeclines(const PendingQuery& query, const ServerConnection::HeaderList& headers);

signals:
    void privateEvent(int eventType, int data);

public slots:
    void onRequestFinished(int requestID);
};
