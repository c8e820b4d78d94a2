/*
 * Runs the record service's log-in, send and fetch over a test client's channel. logIn must come
 * first, because it swaps the channel's session key for the one later calls use. send and fetch
 * repeat a Call, carrying their progress between requests in one TransferEntry.
 */
#include "recordsteps.h"

#include "conversation/recordtransfer.h"
#include "crypto/encryptor.h"
#include "servertestclient.h"

namespace RecordSteps {

bool logIn(ServerTestClient& channel, QByteArray* storageKey)
{
    const QByteArray r = Encryptor::randomBytes(16);
    QByteArray reply;
    if (channel.call(LoginPath, r, &reply) != 0 || reply.size() != 18 || reply.at(0) != 1)
        return false;
    if (storageKey)
        *storageKey = reply.mid(2);
    // Replaced only now, since the reply above had to be opened under the old key.
    channel.sessionKey = Encryptor::hmacSha256(channel.sessionKey, r).left(16);
    return true;
}

Call actionCall(ServerTestClient& channel)
{
    // Holds the channel by reference, so the channel must outlive the returned Call.
    return [&channel](const QByteArray& payload, QByteArray* reply) {
        if (channel.call(ActionPath, payload, reply) != 0 || reply->isEmpty())
            return 0;
        return int(quint8(reply->at(0)));
    };
}

bool send(const Call& call, const QString& peer, const QByteArray& message,
    const std::function<void(int chunk)>& beforeChunk)
{
    TransferEntry entry;
    entry.peerID = peer;
    entry.content = message;
    entry.handle = QByteArray(16, '\0');
    for (int chunk = 0;; ++chunk) {
        if (beforeChunk)
            beforeChunk(chunk);
        QByteArray reply;
        if (call(RecordTransfer::chunkRequest(entry), &reply) != 1 || reply.size() < 18)
            return false;
        // Only the first reply sets the handle; later chunks send it back in place of the zeros.
        if (entry.offset == 0)
            entry.handle = reply.mid(2, 16);
        // A message of exactly MaxChunkSize bytes ends after chunk 0, one byte more takes a second
        // chunk, and an empty one still sends one.
        if (entry.offset + Conversation::MaxChunkSize >= entry.content.size())
            return true;
        entry.offset += Conversation::MaxChunkSize;
    }
}

QList<Conversation::MessageEntry> fetch(const Call& call, const QString& peer, bool* ok,
    int* requests, const std::function<void()>& between)
{
    TransferEntry entry;
    entry.peerID = peer;
    *ok = false;
    // The bound ends the loop with ok false if the transfer never finishes.
    for (int n = 1; n < 100000; ++n) {
        QByteArray reply;
        if (call(RecordTransfer::receiveRequest(entry), &reply) != 1)
            return {};
        const auto step = RecordTransfer::applyReceiveReply(entry, reply, 1, qint64(1) << 30);
        if (step == RecordTransfer::ReceiveStep::Failed)
            return {};
        if (step == RecordTransfer::ReceiveStep::Finished) {
            *ok = true;
            if (requests)
                *requests = n;
            return entry.messages;
        }
        if (between)
            between();
    }
    return {};
}

} // namespace RecordSteps
