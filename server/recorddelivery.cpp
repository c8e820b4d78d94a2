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

const QByteArray ItemTag = QByteArrayLiteral("<SRC>");
const QByteArray ListTag = QByteArrayLiteral("<MList>");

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

    const int tag = out.indexOf(ItemTag, payloadStart);
    if (tag < 0)
        return true;
    // End the reply inside the tag: the messages before it whole, the one it ends in cut.
    const qint64 keep = tag - payloadStart + ItemTag.size() - 1;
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
    const int tag = bytes.indexOf(ListTag);
    return tag < 0 ? bytes.size() : tag + ListTag.size() - 1;
}

} // namespace RecordDelivery
