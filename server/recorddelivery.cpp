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

bool build(const QList<Message>& messages, const Plan& plan, const Reader& read, QByteArray& out)
{
    const int count = plan.whole + (plan.partial ? 1 : 0);
    out.reserve(out.size() + int(plan.size));
    out.append("<MList>");
    for (int i = 0; i < count; ++i)
        out.append(listItems(messages.at(i)));
    out.append("</MList>");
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
    return true;
}

} // namespace RecordDelivery
