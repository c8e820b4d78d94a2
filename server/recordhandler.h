#pragma once

#include "server/envelope.h"

#include <QByteArray>
#include <QHash>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTimer>

class Router;

// The record service: it keeps messages for their recipients until they fetch them.
//
// "/Record/log/login.php" travels under the account session: its payload is 16 random bytes
// R, and the record session (same session ID, a service of its own) gets the key
// HMAC-SHA256(key R, message account session key)[0..16), as the client derives it. The reply
// (still under the account key) carries the user's storage key, random per user and the same
// at every log-in.
//
// "/Record/query/get.php" lists the senders whose messages wait (IDList "v").
//
// "/Record/query/action.php":
//   02 02 chunk:   recipient (8), int32 N, last flag, chunked flag, handle (16), N bytes.
//                  Unchunked: one complete message. Chunked: the first chunk (handle of
//                  zeros) opens an upload and its reply carries the upload's handle; later
//                  chunks name it; the last-chunk flag completes the message. Only friends
//                  may send; a message only waits for its recipient once complete.
//   01 0x receive: sender (8; sub-code 01 means the system account "10000"), int32 size,
//                  mode (01 unchunked, 00 chunked), chunk number. The server keeps the
//                  position of each transfer itself; the chunk number is the client's
//                  offset / 51184 modulo 256 and only has to match it, so transfers of any
//                  length work. A message goes when it has been handed out completely.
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

class RecordQueryHandler : public EnvelopedHandler {
public:
    explicit RecordQueryHandler(ServerContext& context);

    static constexpr int MaxListedSenders = 1000;

protected:
    Reply handlePayload(const SessionRecord& session, const QByteArray& payload) override;
};

class RecordActionHandler : public EnvelopedHandler {
public:
    explicit RecordActionHandler(ServerContext& context);
    ~RecordActionHandler() override;

    static constexpr int MaxChunk = Protocol::MaxChunkSize;
    static constexpr int MaxUploadsPerSender = 8;
    static constexpr int MaxTransfers = 4096;
    static constexpr qint64 TransferIdleMs = 30 * 60 * 1000;
    static constexpr qint64 UploadIdleMs = 60 * 60 * 1000;
    // Messages looked at for one reply that starts messages.
    static constexpr int MessagesPerReply = 64;
    // Chunks of an upload are stored together once this much has come (or at its end), and
    // all uploads together hold at most MaxPendingBytes in memory.
    static constexpr int FlushBytes = 1 << 20;
    static constexpr qint64 MaxPendingBytes = qint64(64) << 20;
    // Parts of handed-out messages are freed once deliveries pause this long.
    static constexpr int PurgeDelayMs = 200;

    int transferCount() const { return m_transfers.size(); }
    int uploadCount() const { return m_uploads.size(); }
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
        qint64 lastUse = 0;
    };
    using TransferKey = QPair<QByteArray, QString>; // session ID, sender

    // A chunked message being uploaded. Chunks carry no offset, so an upload can only go on
    // with the server that saw its beginning: one that is not here (after a restart) is
    // refused rather than continued with a gap.
    struct Upload {
        qint64 id = 0;
        QString sender;
        QString recipient;
        qint64 size = 0; // bytes received, stored or pending
        QByteArray pending; // received, not stored yet
        qint64 lastUse = 0;
    };

    Reply chunk(const SessionRecord& session, const QByteArray& payload);
    Reply receive(const SessionRecord& session, const QByteArray& payload);
    Reply repair(const SessionRecord& session, const QByteArray& payload);

    bool mayOpen(const QString& sender, const QString& recipient, qint64 length);
    bool storePending(Upload& upload, bool complete);
    void dropUpload(const QByteArray& handle);

    Reply startReceive(const QString& recipient, const QString& sender, const TransferKey& key);
    Reply continueReceive(
        const QString& recipient, const QString& sender, Transfer& transfer, QByteArray& data);
    bool handOut(qint64 id);

    void dropIdle(qint64 now);

    QHash<TransferKey, Transfer> m_transfers;
    QHash<QByteArray, Upload> m_uploads; // by handle
    qint64 m_pendingBytes = 0;
    QTimer m_purgeTimer;
};

// Registers the three record paths.
void registerRecordService(Router& router, ServerContext& context);

// Queues a notice from the system account to an account; false when it cannot be stored.
bool queueNotice(Store* store, const QString& recipient, const QByteArray& text, qint64 now);

// "parlox-server notice ID --db PATH": the notice text comes on standard input.
int noticeCommand(const QStringList& positional, const QString& dbPath);
