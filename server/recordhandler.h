#pragma once

#include "server/envelope.h"

#include <QByteArray>
#include <QHash>
#include <QPair>
#include <QString>
#include <QStringList>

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

    static constexpr int MaxChunk = 51184;
    static constexpr int MaxUploadsPerSender = 8;
    static constexpr int MaxTransfers = 4096;
    static constexpr qint64 TransferIdleMs = 30 * 60 * 1000;
    static constexpr qint64 UploadIdleMs = 60 * 60 * 1000;
    // Messages looked at for one reply that starts messages.
    static constexpr int MessagesPerReply = 64;

    int transferCount() const { return m_transfers.size(); }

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

    Reply chunk(const SessionRecord& session, const QByteArray& payload);
    Reply receive(const SessionRecord& session, const QByteArray& payload);
    Reply repair(const SessionRecord& session, const QByteArray& payload);

    Reply startReceive(const QString& recipient, const QString& sender, const TransferKey& key);
    Reply continueReceive(
        const QString& recipient, const QString& sender, Transfer& transfer, QByteArray& data);

    void dropIdle(qint64 now);
    void purgeStaleUploads(qint64 now);

    QHash<TransferKey, Transfer> m_transfers;
    qint64 m_lastUploadPurge = 0;
};

// Registers the three record paths.
void registerRecordService(Router& router, ServerContext& context);

// Queues a notice from the system account to an account; false when it cannot be stored.
bool queueNotice(Store* store, const QString& recipient, const QByteArray& text, qint64 now);

// "parlox-server notice ID --db PATH": the notice text comes on standard input.
int noticeCommand(const QStringList& positional, const QString& dbPath);
