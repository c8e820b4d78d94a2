#pragma once

#include "conversation/conversation.h"
#include "conversation/receivedmemory.h"
#include "conversation/recordtransfer.h"
#include "live/heldpoll.h"
#include "net/requestmanager.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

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
        // A message list asked for only to carry receipts; its result goes to no caller.
        ReceiptCarrier = 7,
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
        QPointer<HeldPollJob> job; // a held message list: ended after the reply is handled
    };

    using Queue = std::vector<std::unique_ptr<TransferEntry>>;

    ConversationPrivate(Conversation* q, ServerConnection* connection);
    ~ConversationPrivate() override;

    // Hands an enveloped request to the channel and remembers it; false when refused.
    // heldMs: how long the server may hold the reply (a held poll), added to its limits.
    bool sendQuery(QueryKind kind, const QString& path, const QByteArray& body, int& requestID,
        const ServerConnection::HeaderList& extraHeaders = {}, int heldMs = 0);
    // Every record request goes out here: with the delivery header, the extra headers, and,
    // on get.php and action.php, with the receipts that are due. The channel's result.
    int sendRecord(QueryKind kind, const QString& path, const QByteArray& head, const char* tail,
        int tailSize, int& requestID, const ServerConnection::HeaderList& extraHeaders = {},
        int heldMs = 0);

    // Receipts: the IDs of received messages that the server may now delete. They wait until
    // the memory that holds them is on disk, ride on the next record request, and come back
    // to wait when that request fails.
    void queueReceipts(const QString& server, const QList<qint64>& ids);
    QList<qint64> takeReceipts();
    void settleReceipts(int requestID, int result);
    void returnReceipts(const QList<qint64>& ids);
    void armReceiptTimer();
    void onReceiptTimer();
    // Saves the memory of received IDs if it changed; false when it could not be written.
    bool persistReceived();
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

    void handleReply(const PendingQuery& query, int result, const QByteArray& data,
        const ServerConnection::HeaderList& headers);
    void handleLoginReply(int requestID, int result, const QByteArray& reply);
    void reportUnmatchedReply(int requestID, int result);
    void handleChunkReply(int requestID, int result, bool stripped, const QByteArray& reply);
    void handleReceiveReply(int requestID, int result, const QByteArray& reply,
        const ServerConnection::HeaderList& headers);

    // Completion of a transfer: emits the signal while the entry still holds its query ID,
    // then removes the entry and starts the next one.
    void finishSend(TransferEntry* entry, bool successful);
    void finishReceive(TransferEntry* entry, bool successful);
    // Reports a transfer whose request the channel refused (scheduled on the event loop).
    void reportRefused(EventType type, int queryID);

    QString cacheDirectory() const;
    QString receivedMemoryPath() const;
    // The record server's "host:port" (empty while unknown), which the memory is kept by.
    QString recordServer() const;
    // Drops messages from the user's own ID, and copies: those the server names as handed out
    // before whose ID is known. Remembers the IDs and queues their receipts.
    void dropUnwanted(const QString& peer, QList<Conversation::MessageEntry>& messages,
        const QList<Delivery>& deliveries);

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
    // From the last answered held poll: the server holds them.
    bool holdingGranted = false;
    RequestManager channel;
    QList<PendingQuery> pendingQueries;
    QString userDirectory;
    QString userID;
    ReceivedMemory received;
    PeerSession* peerSession = nullptr;
    Queue sendQueue;
    Queue receiveQueue;
    qint64 maxReceiveSize = qint64(1) << 30;

    // Set when the memory changed and is not on disk yet: receipts wait for it.
    bool receivedUnsaved = false;
    QList<qint64> pendingReceipts; // oldest first
    QString receiptServer; // the record server the pending receipts belong to
    QHash<int, QList<qint64>> receiptsInFlight; // by request ID
    // Receipts with no request due are carried by a request of their own after this delay,
    // which grows while such requests fail.
    static constexpr int ReceiptDelayMs = 300;
    static constexpr int MaxReceiptDelayMs = 30000;
    // Receipts kept waiting at most; the oldest give way (their messages come once more, as
    // copies that are dropped).
    static constexpr int MaxPendingReceipts = 65536;
    int receiptDelayMs = ReceiptDelayMs;
    QTimer receiptTimer;

public slots:
    void onRequestFinished(int requestID);

signals:
    void privateEvent(int eventType, int data);
};
