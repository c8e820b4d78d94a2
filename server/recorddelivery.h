#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

// How waiting messages are cut into receive replies. The client reads a reply as a state
// byte, then either the continuation of the message it is still short of (no list at all),
// or an MList block right after the state byte with SRC, TIME and LEN of each message that
// starts in this reply, followed by their bytes in order. So a reply
//   - that continues a message carries only bytes of that message, and
//   - that starts messages holds the whole of each of them except perhaps the last, which
//     the following replies continue.
//
// Readers of the list format search for items to the end of the data, and a conforming
// client reads a receive reply that way. So the bytes of messages must never be readable as
// list items of their own: after its list, a reply with a list never holds both a whole
// "<SRC>" and a whole "</SRC>" (they would pair into a phantom message), and a reply that
// continues a message never holds both a whole "<MList>" and a whole "</MList>" that a
// reader would take for a list. Where a message's bytes hold such a pair, the reply ends
// inside the later tag of it, before its '>', and the next reply goes on from there.
//
// State 0 means more replies follow in a chunked transfer (or ends an unchunked one), 2 asks
// the client to switch to a chunked transfer, 3 ends a chunked transfer.
namespace RecordDelivery {

enum State : char { More = 0, SwitchToChunked = 2, Last = 3 };

struct Message {
    qint64 id = 0;
    QString sender;
    qint64 size = 0;
    qint64 time = 0; // ms since the epoch
};

// "<SRC>" sender "</SRC><TIME>" local time "</TIME><LEN>" size "</LEN>".
QByteArray listItems(const Message& message);
// The list framing around the items: "<MList>" and "</MList>".
constexpr int ListFraming = 15;

// What goes into one reply that starts at a message boundary.
struct Plan {
    int whole = 0; // the first `whole` messages go in completely
    bool partial = false; // then the next message goes in with its first partialBytes
    qint64 partialBytes = 0;
    qint64 size = 0; // reply bytes after the state byte
};

// Packs messages in order into at most `capacity` bytes after the state byte. The first
// message always goes in (cut if need be), so every reply makes progress; a message is only
// cut when it is the last one in the reply.
Plan plan(const QList<Message>& messages, qint64 capacity);

// Reads `length` bytes of a message from `offset` on; empty on failure.
using Reader = std::function<QByteArray(qint64 id, qint64 offset, qint64 length)>;

// Appends the reply bytes after the state byte for a plan; false when a read came back
// short. The plan is cut back where the messages' bytes hold an item tag, so afterwards it
// tells what the reply really holds.
bool build(const QList<Message>& messages, Plan& plan, const Reader& read, QByteArray& out);

// How many of the first bytes of a continuation can go into one reply (right after its
// state byte): all of them, or those that end inside a tag as described above.
qint64 continuationLength(const QByteArray& bytes);

// Message IDs out of band (HTTP header values): decimal, separated by commas, white space
// around them tolerated ("17,18, 19"). Parsing gives nothing with ok false for a malformed
// value or one of more than maxIds IDs; an empty value is an empty list.
QList<qint64> parseIds(const QByteArray& text, int maxIds, bool* ok);
QByteArray formatIds(const QList<qint64>& ids);

} // namespace RecordDelivery
