#pragma once

#include "conversation/conversation.h"

#include <QByteArray>
#include <QList>
#include <QString>

// The byte-level side of message transfers with the record server, kept apart from the
// QObject plumbing so that it can be tested and fuzzed without a network.

// What our record server says about one message it hands out: its ID there, and whether it
// had handed the message out whole before (so the client may hold it already).
struct Delivery {
    qint64 id = -1; // -1: the reply named none
    bool redelivered = false;
};

// One queued transfer: a message being sent, or the messages of one peer being fetched.
struct TransferEntry {
    enum Stage {
        Waiting, // queued, no request out
        Handing, // its request is being handed to the transport
        InFlight, // its request is out; requestID holds it
        Done, // finished or failed; waits only for its completion signal
    };

    QString peerID; // recipient (send) or sender whose messages are fetched (receive)
    QByteArray handle; // send: the server's transfer handle, 16 zero bytes until known
    QByteArray content; // send: the message in wire form
    QList<Conversation::MessageEntry> messages; // receive: the messages so far
    QList<Delivery> deliveries; // receive: one per message, in the same order
    qint64 offset = 0; // send: offset of the chunk in flight; receive: payload bytes so far
    qint64 carriedLength = 0; // receive: bytes appended to the last message by continuations
    bool chunked = false;
    int queryID = 0;
    int requestID = 0;
    Stage stage = Waiting;
    int emptyReplies = 0; // receive: consecutive chunked replies that carried nothing
};

namespace RecordTransfer {

// The system account: its messages are fetched with the sub-code 0x01 instead of 0x02.
inline QString systemPeerID()
{
    return Protocol::systemAccountID();
}

struct ChunkPlan {
    int length = 0; // content bytes in this chunk
    bool last = false; // last-chunk flag
    bool chunked = false; // chunked flag
};

// Length and flags of the chunk at the given offset of a message of the given size: up to
// 51183 bytes travel as one unchunked request (flags 0/0); larger messages in chunks of
// 51184 bytes, all but the final one with flags 0/1 and the final one with 1/1.
ChunkPlan planChunk(qint64 size, qint64 offset);

// Request body of the chunk at the entry's offset (the handle must be 16 bytes).
QByteArray chunkRequest(const TransferEntry& entry);

// The 32 bytes of chunkRequest() in front of the content bytes; the content follows as
// chunkLength() bytes from the entry's offset.
QByteArray chunkHeader(const TransferEntry& entry);
int chunkLength(const TransferEntry& entry);
// The same for the chunk at another offset of the entry's message.
QByteArray chunkHeaderAt(const TransferEntry& entry, qint64 offset);
int chunkLengthAt(const TransferEntry& entry, qint64 offset);
// Offset of the chunk that follows the one at the entry's offset; -1 when that is the last.
qint64 nextChunkOffset(const TransferEntry& entry);

// Request body asking for the entry's next reply: unchunked at first, then chunk number
// offset / 51184 (the byte wraps; the server tracks the position itself).
QByteArray receiveRequest(const TransferEntry& entry);

// Request body of the repair of the connection with a peer (48 bytes).
QByteArray repairRequest(const QString& peerID);

enum class ReceiveStep {
    RequestNext, // ask for the next reply
    Finished, // all messages are in
    Failed, // bad state byte, too much data, or a server that keeps sending nothing
};

// Applies one receive reply (state byte first). A reply that starts messages carries its
// MList block right after the state byte; only that block is read, and the payload starts
// right after it. While the last message is still short of its declared length, the reply
// continues it and carries no list: its bytes, whatever they look like, belong to that
// message.
// The reply R is data from offset `from` on (so that the status byte in front need not be
// cut off by a copy).
ReceiveStep applyReceiveReply(
    TransferEntry& entry, const QByteArray& data, int from, qint64 maxSize);

// The messages of a receive entry that arrived whole (content at least the declared length).
QList<Conversation::MessageEntry> completeMessages(const TransferEntry& entry);
// The same with each message's delivery beside it (entry.deliveries may be shorter than the
// messages: the missing ones named no ID).
void completeMessages(const TransferEntry& entry, QList<Conversation::MessageEntry>& messages,
    QList<Delivery>& deliveries);

// Headers of our record service, outside the protocol's bytes: a client that does not send
// DeliveryHeader gets none of the others and sees the protocol unchanged.
inline QByteArray deliveryHeader()
{
    return QByteArrayLiteral("Parlox-Delivery");
}
inline QByteArray messageIdsHeader()
{
    return QByteArrayLiteral("Parlox-Message-Ids");
}
inline QByteArray redeliveredHeader()
{
    return QByteArrayLiteral("Parlox-Redelivered");
}
inline QByteArray receiptHeader()
{
    return QByteArrayLiteral("Parlox-Receipt");
}
// Most IDs in one receipt header.
constexpr int MaxReceiptIDs = 1024;

// Reads a header's list of decimal message IDs: "17,18,19", blanks allowed around each item,
// an empty value is an empty list. False, with ids empty, for anything else: an empty item, a
// sign or other character, a value beyond 63 bits, or more than maxCount items.
bool parseMessageIDs(const QByteArray& value, int maxCount, QList<qint64>& ids);
// The header form of a list of IDs, comma-separated without blanks.
QByteArray formatMessageIDs(const QList<qint64>& ids);

// The deliveries of the `count` messages that one receive reply started, from the values of
// its Parlox-Message-Ids and Parlox-Redelivered headers (null when absent). All or nothing:
// when the IDs do not name exactly `count` distinct messages, no message of the reply gets
// one (so none is dropped as a copy, and none receipted). A redelivered ID that is not among
// them is ignored; a malformed redelivered list marks none.
QList<Delivery> readDeliveries(const QByteArray& ids, const QByteArray& redelivered, int count);

} // namespace RecordTransfer
