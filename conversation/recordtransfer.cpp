#include "conversation/recordtransfer.h"

#include "net/largebuffer.h"
#include "protocol/listformats.h"

#include <QRandomGenerator>
#include <QSet>
#include <QtEndian>

#include <cstring>
#include <limits>

namespace {

const int MaxChunk = Protocol::MaxChunkSize;

void appendInt32(QByteArray& out, qint32 value)
{
    char raw[4];
    qToLittleEndian<qint32>(value, raw);
    out.append(raw, 4);
}

// A chunked reply may be empty now and then, but a server that keeps answering "more to
// come" without sending anything would make the client ask for ever.
const int MaxEmptyReplies = 8;

QDateTime parseTime(const QByteArray& value)
{
    return QDateTime::fromString(
        ListFormats::valueText(value), QStringLiteral("yyyy/MM/dd,HH:mm:ss"));
}

int parseLength(const QByteArray& value)
{
    bool ok = false;
    const int length = ListFormats::valueText(value).trimmed().toInt(&ok);
    return ok ? length : 0;
}

// Makes room in a message buffer that is about to take `more` bytes: at once for the whole
// declared length (at most the client's limit), so that a message continued reply by reply
// is never copied and its pages are touched once, as its bytes arrive. The declared length
// is the server's word only, but setting aside address space touches no memory: a reply of a
// few hundred bytes that announces a gigabyte costs the pages its bytes fill, no more.
// Bytes beyond the declared length (a continuation the list did not announce) grow it by
// doubling.
void reserveFor(QByteArray& content, qint64 declared, qint64 more)
{
    constexpr qint64 Largest = std::numeric_limits<int>::max() - 64;
    const qint64 needed = qint64(content.size()) + more;
    if (needed <= content.capacity() || needed > Largest)
        return;
    const qint64 target = qMin(qMax(needed > declared ? 2 * needed : declared, needed), Largest);
    // A fresh buffer is advised before the bytes so far are copied in: growing in place
    // (realloc) would fault the copy's pages in 4 KiB at a time before any advice.
    QByteArray grown;
    grown.reserve(int(target));
    LargeBuffer::adviseHugePages(grown.data(), grown.capacity());
    grown.append(content);
    content = std::move(grown);
}

// Appends data to the last message (the continuation of a message cut by an earlier reply).
void carry(TransferEntry& entry, const char* data, int size)
{
    if (size <= 0 || entry.messages.isEmpty())
        return;
    Conversation::MessageEntry& last = entry.messages.last();
    reserveFor(last.content, last.length, size);
    last.content.append(data, size);
    entry.carriedLength += size;
}

} // namespace

namespace RecordTransfer {

ChunkPlan planChunk(qint64 size, qint64 offset)
{
    ChunkPlan plan;
    if (size > MaxChunk - 1) {
        plan.chunked = true;
        if (offset + MaxChunk < size) {
            plan.length = MaxChunk;
        } else {
            plan.length = int(size - offset);
            plan.last = true;
        }
    } else {
        plan.length = int(size);
    }
    return plan;
}

QByteArray chunkRequest(const TransferEntry& entry)
{
    const int length = chunkLength(entry);
    QByteArray body = chunkHeader(entry);
    body.append(entry.content.constData() + entry.offset, length);
    return body;
}

int chunkLength(const TransferEntry& entry)
{
    return chunkLengthAt(entry, entry.offset);
}

int chunkLengthAt(const TransferEntry& entry, qint64 offset)
{
    return planChunk(entry.content.size(), offset).length;
}

qint64 nextChunkOffset(const TransferEntry& entry)
{
    const qint64 next = entry.offset + MaxChunk;
    return next < entry.content.size() ? next : -1;
}

QByteArray chunkHeader(const TransferEntry& entry)
{
    return chunkHeaderAt(entry, entry.offset);
}

QByteArray chunkHeaderAt(const TransferEntry& entry, qint64 offset)
{
    const ChunkPlan plan = planChunk(entry.content.size(), offset);
    QByteArray body;
    body.reserve(32);
    body.append(char(Protocol::RecordSendChunk));
    body.append(char(0x02));
    body.append(ListFormats::toIDField(entry.peerID));
    appendInt32(body, plan.length);
    body.append(char(plan.last ? 0x01 : 0x00));
    body.append(char(plan.chunked ? 0x01 : 0x00));
    body.append(entry.handle.leftJustified(16, '\0', true));
    return body;
}

QByteArray receiveRequest(const TransferEntry& entry)
{
    QByteArray body;
    body.reserve(16);
    body.append(char(Protocol::RecordReceive));
    body.append(char(entry.peerID == systemPeerID() ? 0x01 : 0x02));
    body.append(ListFormats::toIDField(entry.peerID));
    appendInt32(body, MaxChunk);
    if (entry.chunked) {
        body.append(char(0x00));
        body.append(char(quint8((entry.offset / MaxChunk) & 0xFF)));
    } else {
        body.append(char(0x01));
        body.append(char(0x00));
    }
    return body;
}

QByteArray repairRequest(const QString& peerID)
{
    QByteArray body;
    body.reserve(48);
    body.append(char(Protocol::RecordRepair));
    body.append(char(0x02));
    body.append(ListFormats::toIDField(peerID));
    appendInt32(body, 32);
    body.append(char(0x01));
    body.append(char(0x00));
    body.append("\x7F\xFF\x7F\xFF\x0A\x04", 6);
    QRandomGenerator* random = QRandomGenerator::global();
    for (int i = 0; i < 26; ++i)
        body.append(char(random->generate() & 0xFF));
    return body;
}

ReceiveStep applyReceiveReply(
    TransferEntry& entry, const QByteArray& data, int from, qint64 maxSize)
{
    if (from < 0 || from >= data.size())
        return ReceiveStep::Failed;
    // Offsets below are those of the reply R = data[from..]: R[0] is the state byte.
    const char* const reply = data.constData() + from;
    const int size = data.size() - from;
    const quint8 state = quint8(reply[0]);
    if (state == 2) {
        if (entry.chunked)
            return ReceiveStep::Failed;
        entry.chunked = true;
        return ReceiveStep::RequestNext;
    }
    if (state != 0 && state != 3)
        return ReceiveStep::Failed;
    if (entry.offset + size - 1 > maxSize)
        return ReceiveStep::Failed;

    const bool continuing = !entry.messages.isEmpty()
        && entry.messages.last().content.size() < entry.messages.last().length;
    static const QByteArray listOpen = QByteArrayLiteral("<MList>");
    static const QByteArray listClose = QByteArrayLiteral("</MList>");
    int listEnd = -1;
    if (!continuing && size > 1 + listOpen.size()
        && std::memcmp(reply + 1, listOpen.constData(), size_t(listOpen.size())) == 0)
        listEnd = data.indexOf(listClose, from + 1 + listOpen.size()) - from;

    if (listEnd < 0) {
        // No list: the whole reply after the state byte continues the last message.
        carry(entry, reply + 1, size - 1);
    } else {
        // Only the block at offset 1 is read, so bytes of the messages themselves can never
        // pass for list items; the payload starts right after "</MList>".
        const int payload = listEnd + listClose.size();
        const QByteArray block = QByteArray::fromRawData(reply, payload);
        const QList<QByteArray> sources = ListFormats::parseMList(block, QByteArrayLiteral("SRC"));
        if (sources.isEmpty()) {
            carry(entry, reply + payload, size - payload);
        } else {
            const QList<QByteArray> times =
                ListFormats::parseMList(block, QByteArrayLiteral("TIME"));
            const QList<QByteArray> lengths =
                ListFormats::parseMList(block, QByteArrayLiteral("LEN"));
            int position = payload;
            for (int i = 0; i < sources.size(); ++i) {
                Conversation::MessageEntry message;
                message.sourceID = ListFormats::valueText(sources.at(i));
                if (i < times.size())
                    message.time = parseTime(times.at(i));
                if (i < lengths.size())
                    message.length = parseLength(lengths.at(i));
                const int take = qBound(0, message.length, size - position);
                if (take > 0) {
                    // Only a message that later replies continue gets room ahead.
                    if (take < message.length)
                        reserveFor(message.content, qMin<qint64>(message.length, maxSize), take);
                    message.content.append(reply + position, take);
                    position += take;
                }
                entry.messages.append(message);
            }
        }
    }
    entry.offset += size - 1;

    if (entry.chunked && state != 3) {
        entry.emptyReplies = size > 1 ? 0 : entry.emptyReplies + 1;
        return entry.emptyReplies > MaxEmptyReplies ? ReceiveStep::Failed
                                                    : ReceiveStep::RequestNext;
    }
    return ReceiveStep::Finished;
}

QList<Conversation::MessageEntry> completeMessages(const TransferEntry& entry)
{
    QList<Conversation::MessageEntry> complete;
    for (const Conversation::MessageEntry& message : entry.messages) {
        if (message.content.size() >= message.length)
            complete.append(message);
    }
    return complete;
}

void completeMessages(const TransferEntry& entry, QList<Conversation::MessageEntry>& messages,
    QList<Delivery>& deliveries)
{
    messages.clear();
    deliveries.clear();
    for (int i = 0; i < entry.messages.size(); ++i) {
        const Conversation::MessageEntry& message = entry.messages.at(i);
        if (message.content.size() < message.length)
            continue;
        messages.append(message);
        deliveries.append(entry.deliveries.value(i));
    }
}

bool parseMessageIDs(const QByteArray& value, int maxCount, QList<qint64>& ids)
{
    ids.clear();
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    const char* p = value.constData();
    const char* const end = p + value.size();
    while (p != end && blank(*p))
        ++p;
    if (p == end)
        return true; // an empty list
    QList<qint64> read;
    for (;;) {
        while (p != end && blank(*p))
            ++p;
        if (p == end || *p < '0' || *p > '9')
            return false;
        qint64 id = 0;
        int digits = 0;
        for (; p != end && *p >= '0' && *p <= '9'; ++p) {
            const int digit = *p - '0';
            if (++digits > 19 || id > (std::numeric_limits<qint64>::max() - digit) / 10)
                return false;
            id = id * 10 + digit;
        }
        if (read.size() >= maxCount)
            return false;
        read.append(id);
        while (p != end && blank(*p))
            ++p;
        if (p == end)
            break;
        if (*p != ',')
            return false;
        ++p;
    }
    ids = std::move(read);
    return true;
}

QByteArray formatMessageIDs(const QList<qint64>& ids)
{
    QByteArray out;
    out.reserve(ids.size() * 8);
    for (int i = 0; i < ids.size(); ++i) {
        if (i > 0)
            out.append(',');
        out.append(QByteArray::number(ids.at(i)));
    }
    return out;
}

QList<Delivery> readDeliveries(const QByteArray& ids, const QByteArray& redelivered, int count)
{
    QList<qint64> named;
    if (ids.isNull() || count <= 0 || !parseMessageIDs(ids, count, named) || named.size() != count)
        return {};
    const QSet<qint64> distinct(named.cbegin(), named.cend());
    if (distinct.size() != named.size())
        return {};
    QList<qint64> again;
    if (!redelivered.isNull() && !parseMessageIDs(redelivered, count, again))
        again.clear();
    const QSet<qint64> copies(again.cbegin(), again.cend());
    QList<Delivery> deliveries;
    deliveries.reserve(count);
    for (const qint64 id : qAsConst(named))
        deliveries.append(Delivery { id, copies.contains(id) });
    return deliveries;
}

} // namespace RecordTransfer
