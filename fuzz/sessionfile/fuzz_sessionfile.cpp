// Loads arbitrary bytes as a conversation list file (either format). Whatever loads must
// save, and what was saved must load back with the same entries, flags, drafts and records.
// Time stamps are left out of the comparison: Qt itself normalises odd ones (an offset of 0
// becomes UTC, for instance) over more than one round.

#include "storage/usersession.h"

#include <QBuffer>

#include <cstdio>
#include <cstdlib>

namespace {

void fail(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

QByteArray save(const UserSession& store)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!store.saveSessions(&buffer))
        fail("save failed");
    return bytes;
}

bool sameRecords(const MessageStore& a, const MessageStore& b)
{
    const QList<MessageRecord> x = a.allRecords();
    const QList<MessageRecord> y = b.allRecords();
    if (x.size() != y.size())
        return false;
    for (int i = 0; i < x.size(); ++i) {
        if (x[i].ID != y[i].ID || x[i].sender != y[i].sender || x[i].type != y[i].type
            || x[i].content != y[i].content)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    QByteArray data(reinterpret_cast<const char*>(bytes), int(size));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    UserSession store;
    if (!store.loadSessions(&buffer))
        return 0;

    QByteArray saved = save(store);
    QBuffer again(&saved);
    again.open(QIODevice::ReadOnly);
    UserSession reloaded;
    if (!reloaded.loadSessions(&again) || reloaded.sessionIDs() != store.sessionIDs())
        fail("a saved file does not load back");
    for (const QString& id : store.sessionIDs()) {
        const UserSessionEntry& a = store.getSession(id);
        const UserSessionEntry& b = reloaded.getSession(id);
        if (a.open != b.open || a.draft != b.draft || !sameRecords(a.messages, b.messages))
            fail("an entry changed on its way through the file");
    }
    save(reloaded);
    return 0;
}
