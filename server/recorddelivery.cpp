#include "server/recorddelivery.h"

#include "server/listtext.h"

#include <QDateTime>

namespace RecordDelivery {

QByteArray listItems(const Message& message)
{
    // The client reads the time in its own local time; the server's is the best guess.
    const QByteArray time = QDateTime::fromMSecsSinceEpoch(message.time)
                                .toString(QStringLiteral("yyyy/MM/dd,HH:mm:ss"))
                                .toLatin1();
    QByteArray items;
    items.reserve(64);
    items.append("<SRC>").append(ListText::forList(message.sender)).append("</SRC>");
    items.append("<TIME>").append(time).append("</TIME>");
    items.append("<LEN>").append(QByteArray::number(message.size)).append("</LEN>");
    return items;
}

Plan plan(const QList<Message>& messages, qint64 capacity)
{
    Plan result;
    if (messages.isEmpty())
        return result;
    qint64 used = ListFraming;
    for (const Message& message : messages) {
        const qint64 header = listItems(message).size();
        const bool first = result.whole == 0;
        if (used + header + message.size <= capacity || (first && message.size == 0)) {
            used += header + message.size;
            ++result.whole;
            continue;
        }
        const qint64 room = capacity - used - header;
        if (room <= 0 && !first)
            break;
        const qint64 part = qBound<qint64>(1, room, message.size);
        used += header + part;
        if (part == message.size) {
            ++result.whole; // only when the capacity cannot even hold one byte and a list
        } else {
            result.partial = true;
            result.partialBytes = part;
        }
        break;
    }
    result.size = used;
    return result;
}

namespace {

const QByteArray ItemOpen = QByteArrayLiteral("<SRC>");
const QByteArray ItemClose = QByteArrayLiteral("</SRC>");
const QByteArray ListOpen = QByteArrayLiteral("<MList>");
const QByteArray ListClose = QByteArrayLiteral("</MList>");

// Where bytes must end so that they do not hold both tags whole: before the last byte of
// whichever of the two first occurrences completes later; -1 when one of them is missing.
qint64 cutBeforeBoth(
    const QByteArray& data, int from, const QByteArray& first, const QByteArray& second)
{
    const int a = data.indexOf(first, from);
    const int b = data.indexOf(second, from);
    if (a < 0 || b < 0)
        return -1;
    return qMax(a + first.size(), b + second.size()) - 1 - from;
}

} // namespace

// The list block of the first `count` messages.
QByteArray listOf(const QList<Message>& messages, int count);

QByteArray listOf(const QList<Message>& messages, int count)
{
    QByteArray list("<MList>");
    for (int i = 0; i < count; ++i)
        list.append(listItems(messages.at(i)));
    list.append("</MList>");
    return list;
}

bool build(const QList<Message>& messages, Plan& plan, const Reader& read, QByteArray& out)
{
    const int count = plan.whole + (plan.partial ? 1 : 0);
    const int listStart = out.size();
    out.reserve(out.size() + int(plan.size));
    out.append(listOf(messages, count));
    const int payloadStart = out.size();
    for (int i = 0; i < count; ++i) {
        const Message& message = messages.at(i);
        const qint64 length = i < plan.whole ? message.size : plan.partialBytes;
        if (length == 0)
            continue;
        const QByteArray data = read(message.id, 0, length);
        if (data.size() != length)
            return false;
        out.append(data);
    }

    // An opening and a closing item tag in the data would pair up into an item of their own.
    const qint64 keep = cutBeforeBoth(out, payloadStart, ItemOpen, ItemClose);
    if (keep < 0)
        return true;
    // End the reply inside the later tag: the messages before it whole, the one it ends in
    // cut.
    Plan cut;
    qint64 start = 0;
    for (int i = 0; i < count; ++i) {
        const qint64 size = messages.at(i).size;
        if (start + size <= keep) {
            ++cut.whole;
            start += size;
            continue;
        }
        if (keep > start) {
            cut.partial = true;
            cut.partialBytes = keep - start;
        }
        break;
    }
    const QByteArray list = listOf(messages, cut.whole + (cut.partial ? 1 : 0));
    const QByteArray payload = out.mid(payloadStart, int(keep));
    out.truncate(listStart);
    out.append(list).append(payload);
    cut.size = list.size() + keep;
    plan = cut;
    return true;
}

qint64 continuationLength(const QByteArray& bytes)
{
    // A reader takes a list from a reply that holds "<MList>" and, past its first 13 bytes
    // (the state byte counted), "</MList>"; then the first "</MList>" marks the list's end.
    const int close = bytes.indexOf(ListClose);
    if (close < 0 || 1 + close <= 13)
        return bytes.size();
    const qint64 keep = cutBeforeBoth(bytes, 0, ListOpen, ListClose);
    return keep < 0 ? bytes.size() : keep;
}

QList<qint64> parseIds(const QByteArray& text, int maxIds, bool* ok)
{
    *ok = false;
    QList<qint64> ids;
    const QByteArray all = text.trimmed();
    if (all.isEmpty()) {
        *ok = true;
        return ids;
    }
    int start = 0;
    while (start <= all.size()) {
        int end = all.indexOf(',', start);
        if (end < 0)
            end = all.size();
        const QByteArray item =
            QByteArray::fromRawData(all.constData() + start, end - start).trimmed();
        // 18 digits always fit a qint64; IDs are far smaller.
        if (item.isEmpty() || item.size() > 18 || ids.size() >= maxIds)
            return {};
        qint64 id = 0;
        for (const char c : item) {
            if (c < '0' || c > '9')
                return {};
            id = id * 10 + (c - '0');
        }
        ids.append(id);
        start = end + 1;
    }
    *ok = true;
    return ids;
}

QByteArray formatIds(const QList<qint64>& ids)
{
    QByteArray out;
    out.reserve(ids.size() * 8);
    for (const qint64 id : ids) {
        if (!out.isEmpty())
            out.append(',');
        out.append(QByteArray::number(id));
    }
    return out;
}

} // namespace RecordDelivery
