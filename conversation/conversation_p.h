#pragma once

#include "conversation/conversation.h"
#include "conversation/receivedmemory.h"
#include "conversation/recordtransfer.h"
#include "net/requestmanager.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <vector>

class ConversationPrivate : public QObject {
    Q_OBJECT
public:
    enum QueryKind {
        Login = 1,
        ResetSession = 2,
        MessageChunk = 3,
        MessageList = 4,
        ReceiveReply = 5,
        Repair = 6,
    };

    // Private event types.
    enum EventType {
        RequestFinishedEvent = 1, // data: request ID
        ChunkRefusedEvent = 2, // data: query ID of the send transfer
        ReceiveRefusedEvent = 3, // data: query ID of the receive transfer
    };

    // One request in flight: the channel's request ID and what it asked for.
    struct PendingQuery {
        int requestID = 0;
        QueryKind kind = Login;
    };

    using Queue = std::vector<std::unique_ptr<TransferEntry>>;

    ConversationPrivate(Conversation* q, ServerConnection* connection);
    ~ConversationPrivate() override;

    // Hands an enveloped request to the channel and remembers it; false when refused.
    bool sendQuery(QueryKind kind, const QString& path, const QByteArray& body, int& requestID);
    // Removes the pending entry of requestID into query; false when the ID is not ours.
    bool takePending(int requestID, PendingQuery& query);

    int nextQueryID() const;
    // The entry that is worked on: the first one that has not finished yet.
    static TransferEntry* head(const Queue& queue);
    static TransferEntry* findByRequest(const Queue& queue, int requestID);
    static TransferEntry* findByQuery(const Queue& queue, int queryID);
    static void remove(Queue& queue, const TransferEntry* entry);

    // Start the head of each queue unless its request is already out.
    void advanceSendQueue();
    void advanceReceiveQueue();
    // Hand the entry's next request to the channel; false when the channel refused it (the
    // entry is then done and its failure is reported from the event loop).
    bool sendNextChunk(TransferEntry* entry);
    bool requestNextReceive(TransferEntry* entry);

    void handleReply(const PendingQuery& query, int result, const QByteArray& data);
    void handleLoginReply(int requestID, int result, const QByteArray& reply);
    void reportUnmatchedReply(int requestID, int result);
    void handleChunkReply(int requestID, int result, bool stripped, const QByteArray& reply);
    void handleReceiveReply(int requestID, int result, const QByteArray& reply);

    // Completion of a transfer: emits the signal while the entry still holds its query ID,
    // then removes the entry and starts the next one.
    void finishSend(TransferEntry* entry, bool successful);
    void finishReceive(TransferEntry* entry, bool successful);
    // Reports a transfer whose request the channel refused (scheduled on the event loop).
    void reportRefused(EventType type, int queryID);

    QString cacheDirectory() const;
    QString receivedMemoryPath() const;
    // Drops messages from the user's own ID and those received before; remembers the rest.
    void dropUnwanted(QList<Conversation::MessageEntry>& messages);

    Conversation* q;

    bool verified = false;
    QByteArray sessionID;
    QByteArray sessionKey;
    QByteArray pendingKey;
    QByteArray pendingSessionID;
    // Request ID of the log-in in flight, 0 when none. A log-in reply with any other ID
    // belongs to an attempt that a later verify() with other credentials superseded.
    int loginRequestID = 0;
    QByteArray loginKey; // the account session key of the log-in in flight
    // The server could not open a request of ours (it no longer knows the record session,
    // for instance after expiring it): the next verify() logs in again.
    bool sessionLost = false;
    QByteArray storageKey;
    RequestManager channel;
    QList<PendingQuery> pendingQueries;
    QString userDirectory;
    QString userID;
    ReceivedMemory received;
    PeerSession* peerSession = nullptr;
    Queue sendQueue;
    Queue receiveQueue;
    qint64 maxReceiveSize = qint64(1) << 30;

public slots:
    void onRequestFinished(int requestID);

signals:
    void privateEvent(int eventType, int data);
};
