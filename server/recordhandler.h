#pragma once

#include "server/envelope.h"
#include "server/livehub.h"

#include <QByteArray>
#include <QHash>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

class Router;

// The record service: it keeps messages for their recipients until they fetch them.
//
// "/Record/log/login.php" travels under the account session: its payload is 16 random bytes
// R, and the record session (same session ID, a service of its own) gets the key
// HMAC-SHA256(key R, message account session key)[0..16), as the client derives it. The reply
// (still under the account key) carries the user's storage key, random per user and the same
// at every log-in.
//
// "/Record/query/get.php" lists the senders whose messages wait (IDList "v"). It may be
// held: with "Prefer: wait=N" an empty list waits until a message for the account is
// stored or N seconds pass (at most LiveHub::MaxWaitSeconds), and the reply carries
// "Preference-Applied: wait=N". Receipts on it are applied when it arrives.
//
// "/Record/query/action.php":
//   02 02 chunk:   recipient (8), int32 N, last flag, chunked flag, handle (16), N bytes.
//                  Unchunked: one complete message. Chunked: the first chunk (handle of
//                  zeros) opens an upload and its reply carries the upload's handle; later
//                  chunks name it; the last-chunk flag completes the message. Only friends
//                  may send; a message only waits for its recipient once complete. An
//                  upload lives in the database, each chunk stored before its reply, so the
//                  next chunk may reach any process that shares it.
//   01 0x receive: sender (8; sub-code 01 means the system account "10000"), int32 size,
//                  mode (01 unchunked, 00 chunked), chunk number. The server keeps the
//                  position of each transfer itself; the chunk number is the client's
//                  offset / 51184 modulo 256 and only has to match it, so transfers of any
//                  length work. A message handed out completely stays, marked, neither
//                  listed nor handed out again, until the client has it; then it goes. A
//                  mark is released (the message waits again at its old place) when its
//                  process is gone (a sign of life kept in the database ended) or it
//                  outlives MarkLifetimeMs, and by the rules of the kind of client:
//                  - A client that follows the protocol as written sends no acknowledgement,
//                    so the server infers one: the client sent its next request on that
//                    connection, asked for the transfer's next reply, sent a request of the
//                    same session (on any connection) after its TCP stack acknowledged the
//                    whole reply, or that acknowledgement came and the connection stayed up
//                    for a second. The mark is released when the connection ends before. A
//                    client that hung longer than that with the reply unread loses it, and
//                    one that read it and closed at once may get it again.
//                  - Our client sends "Parlox-Delivery: 1" on its requests: it is told the
//                    IDs of the messages that a reply lists ("Parlox-Message-Ids") and which
//                    of them it was handed before ("Parlox-Redelivered"), and it names what
//                    it stored in "Parlox-Receipt" on a later request. Its marks go only with
//                    a receipt; they survive the connection, and a new record log-in of the
//                    account releases them (a client that restarted lost what it did not
//                    confirm). Nothing is deleted on inference, and nothing is dropped by the
//                    client as a copy unless the server said it was one.
//                  Only headers: the body bytes are the same for both kinds.
//   00 02 repair:  peer (8), ...: drops the caller's unfinished uploads to the peer and its
//                  transfer state with the peer.
//
// "10000" is the system account: the operator's notices come from it ("parlox-server
// notice"); anybody may fetch them, and nobody can send to it.
class RecordLoginHandler : public EnvelopedHandler {
public:
    explicit RecordLoginHandler(ServerContext& context);

protected:
    Reply handlePayload(const SessionRecord& session, const QByteArray& payload) override;
};

class RecordActionHandler;

class RecordQueryHandler : public EnvelopedHandler {
public:
    RecordQueryHandler(ServerContext& context, RecordActionHandler* deliveries);
    ~RecordQueryHandler() override;

    static constexpr int MaxListedSenders = 1000;

protected:
    Reply handlePayload(const SessionRecord& session, const QByteArray& payload) override;
    // A poll only reads: its IV need not stay in the database for the session's life.
    bool changesState(const QByteArray&) const override { return false; }

private:
    Reply senderList(const QString& account);

    RecordActionHandler* m_deliveries;
    std::unique_ptr<HeldPolls> m_polls;
};

class RecordActionHandler : public EnvelopedHandler {
public:
    explicit RecordActionHandler(ServerContext& context);
    ~RecordActionHandler() override;

    static constexpr int MaxChunk = Protocol::MaxChunkSize;
    static constexpr int MaxUploadsPerSender = 8;
    static constexpr int MaxTransfers = 4096;
    static constexpr qint64 TransferIdleMs = 30 * 60 * 1000;
    // An upload without a chunk for this long is abandoned (its sender or the process that
    // served it is gone): the housekeeping drops it and its bytes stop counting against the
    // recipient's queue. A client sends the next chunk as soon as the last one is answered.
    static constexpr qint64 UploadIdleMs = 15 * 60 * 1000;
    // Messages looked at for one reply that starts messages.
    static constexpr int MessagesPerReply = 64;
    // Parts of handed-out messages are freed once deliveries pause this long.
    static constexpr int PurgeDelayMs = 200;
    // A delivery mark older than this belongs to a process that died or lost track of it:
    // the message waits again. Longer than any wait for a reply's acknowledgement, which the
    // HTTP layer's write deadline ends.
    static constexpr qint64 MarkLifetimeMs = 2 * 60 * 1000;
    // How often marks of processes that are gone are looked for (one indexed query).
    static constexpr int MarkSweepMs = 2 * 1000;
    // One sender may fill at most this fraction of a recipient's queue, so that a friend who
    // floods it leaves room for the others.
    static constexpr int SenderShareDivisor = 4;

    // The out-of-band delivery signals (see above).
    static constexpr int MaxReceiptIds = 1024;
    static constexpr int MaxReceiptHeaders = 4; // "Parlox-Receipt" fields looked at per request
    static const char* const DeliveryHeader; // request, lower case: "parlox-delivery"
    static const char* const ReceiptHeader; // request, lower case: "parlox-receipt"
    static const QByteArray MessageIdsHeader; // reply: "Parlox-Message-Ids"
    static const QByteArray RedeliveredHeader; // reply: "Parlox-Redelivered"

    // Asks whether the reply being produced reaches the client, and to be told when the
    // client's TCP stack acknowledged it (ReplyWatch::watchCurrent); false when nobody can
    // tell, and then the reply counts as delivered.
    using ReplyWatcher = std::function<bool(
        std::function<void(bool delivered)> done, std::function<void()> acknowledged)>;
    void setReplyWatcher(ReplyWatcher watcher);
    // Replies with handed-out messages whose arrival is not known yet (receipts not counted).
    int pendingDeliveryCount() const { return m_pending.size(); }

    // Every request of a record session whose envelope opened, before its payload: deletes
    // what its receipt names, and settles the session's replies that its start shows the
    // client has (a protocol-conforming client's).
    void sessionRequest(const SessionRecord& session, const HttpRequest& request);

    int transferCount() const { return m_transfers.size(); }
    // Frees the parts of handed-out messages now (normally done on a timer).
    void purge();

protected:
    Reply handlePayload(const SessionRecord& session, const QByteArray& payload) override;

private:
    // Where one receive transfer stands: the client's offset, and the message it is in.
    struct Transfer {
        qint64 sent = 0; // bytes after the state byte of every reply so far
        qint64 messageId = 0; // the message being continued, 0 at a message boundary
        qint64 messageOffset = 0; // bytes of it already handed out
        qint64 messageSize = 0;
        // The next reply of a message that goes on past it, sealed while the client reads
        // the one before (a reply's bytes follow from the position alone): used when the
        // request for it comes at that position, under that key.
        struct Prepared {
            qint64 messageId = 0;
            qint64 offset = 0;
            qint64 taken = 0;
            QByteArray key;
            QByteArray sealed;
        } prepared;
        qint64 lastUse = 0;
        // Replies of this transfer with messages handed out, not yet known to have arrived:
        // the client's request for the next reply shows that it read them.
        QList<QByteArray> unconfirmed;
        // For a client that sends receipts: the one token its marks share (kept alive while
        // the transfer runs), and when they were last made to count from anew.
        QByteArray receiptToken;
        qint64 marksTouched = 0;
    };
    using TransferKey = QPair<QByteArray, QString>; // session ID, sender

    Reply chunk(const SessionRecord& session, const QByteArray& payload);
    Reply receive(const SessionRecord& session, const QByteArray& payload);
    Reply repair(const SessionRecord& session, const QByteArray& payload);

    bool mayOpen(const QString& sender, const QString& recipient, qint64 length);
    bool fitsQueue(
        const RecordQueue& queue, const QString& sender, const QString& recipient, qint64 length);
    bool commitAccepted(Transaction& transaction);
    bool syncAccepted();
    // A message for the recipient is complete: its held polls wake.
    void publishMessageFor(const QString& recipient);
    Reply dropUpload(Transaction& transaction, qint64 id);

    Reply startReceive(const QString& recipient, const QString& sender, const TransferKey& key);
    Reply continueReceive(const QString& recipient, const QString& sender,
        const QByteArray& sessionKey, Transfer& transfer, QByteArray& data);
    // Seals the transfer's next reply ahead when it only continues a message (see Prepared).
    void prepareNext(const TransferKey& key, const QByteArray& sessionKey);
    bool handOut(qint64 id);
    bool handOutAll(const QList<qint64>& ids); // all or none
    const QByteArray& replyToken(); // made on first use
    // The messages a reply that starts messages lists, for the out-of-band headers.
    void noteListed(const QList<RecordMessage>& waiting, int count);
    // Starts waiting for the arrival of the reply that marked messages with the token.
    void watchReply(const QByteArray& token, const QByteArray& sessionId);
    void applyReceipts(const SessionRecord& session, const HttpRequest& request);
    // The reply arrived (its messages go) or not (they wait again).
    void settle(const QByteArray& token, bool delivered);
    void releaseStaleMarks();

    void dropIdle(qint64 now);

    QHash<TransferKey, Transfer> m_transfers;
    QTimer m_purgeTimer;

    // Delivery marks: a token per reply, unique across processes sharing the database.
    QByteArray m_processToken;
    quint64 m_replyCounter = 0;
    QByteArray m_replyToken; // of the reply being built; empty until it marks a message
    bool m_awaitReceipt = false; // the request being handled comes from a receipt client
    QList<QPair<qint64, bool>> m_listed; // of the reply being built: ID, handed out before
    // Replies awaiting arrival, by token: the record session they went to.
    QHash<QByteArray, QByteArray> m_pending;
    // Of those, the ones the client's TCP stack acknowledged, by session: token, when.
    QHash<QByteArray, QList<QPair<QByteArray, qint64>>> m_acknowledged;
    ReplyWatcher m_watcher;
    QTimer m_markTimer;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0); // for callbacks that outlive us
};

// The record service's part of the periodic housekeeping: unfinished uploads without a chunk
// for UploadIdleMs go, whichever process served them, and stop counting against their
// recipients' queues. Returns how many went.
int dropAbandonedUploads(ServerContext& context);

// Registers the three record paths.
void registerRecordService(Router& router, ServerContext& context);

// Queues a notice from the system account to an account; false when it cannot be stored.
bool queueNotice(Store* store, const QString& recipient, const QByteArray& text, qint64 now);

// "parlox-server notice ID --db PATH": the notice text comes on standard input.
int noticeCommand(const QStringList& positional, const QString& dbPath);
