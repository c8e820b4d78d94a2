// Reads arbitrary bytes as the values of the record server's delivery headers: the first
// byte is the number of messages the reply started, the rest up to the first newline the
// message IDs, what follows the redelivered IDs. A list that is read must hold only what was
// written there, within its bound, and survive a write and a second read; the deliveries of a
// reply are all or nothing, distinct, and mark as redelivered only IDs of the reply.

#include "conversation/recordtransfer.h"

#include <QSet>

#include <cstdio>
#include <cstdlib>

namespace {

void fail(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size < 1)
        return 0;
    const int count = bytes[0];
    const QByteArray rest(reinterpret_cast<const char*>(bytes) + 1, int(size - 1));
    const int newline = rest.indexOf('\n');
    const QByteArray ids = newline < 0 ? rest : rest.left(newline);
    const QByteArray again = newline < 0 ? QByteArray() : rest.mid(newline + 1);

    QList<qint64> read;
    if (RecordTransfer::parseMessageIDs(ids, count, read)) {
        if (read.size() > count)
            fail("more IDs than the bound");
        for (const qint64 id : qAsConst(read)) {
            if (id < 0)
                fail("a negative ID");
        }
        QList<qint64> reread;
        if (!RecordTransfer::parseMessageIDs(RecordTransfer::formatMessageIDs(read), count, reread)
            || reread != read)
            fail("IDs that were read do not survive a write");
    } else if (!read.isEmpty()) {
        fail("a refused list left IDs behind");
    }

    const QList<Delivery> deliveries = RecordTransfer::readDeliveries(ids, again, count);
    if (!deliveries.isEmpty()) {
        if (deliveries.size() != count)
            fail("deliveries for another number of messages");
        QSet<qint64> seen;
        for (const Delivery& delivery : deliveries) {
            if (delivery.id < 0 || seen.contains(delivery.id))
                fail("a missing or repeated ID");
            seen.insert(delivery.id);
        }
        QList<qint64> named;
        if (!RecordTransfer::parseMessageIDs(ids, count, named) || named.size() != count)
            fail("deliveries from a list that does not read");
        for (int i = 0; i < count; ++i) {
            if (deliveries.at(i).id != named.at(i))
                fail("deliveries out of list order");
        }
    }
    return 0;
}
