// Replays arbitrary bytes as the journal beside "session.dat" onto a small store. Whatever
// it applies must be what its readable prefix applies alone (the tail after the first bad
// record changes nothing), and the store must still save and load back.

#include "storage/sessionjournal.h"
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

void seed(UserSession& store)
{
    store.addSession(QStringLiteral("7"));
    store.addSession(QStringLiteral("8"));
    MessageRecord r;
    r.sender = QStringLiteral("7");
    r.content = "one";
    store.getSession(QStringLiteral("7")).messages.addRecord(r);
    store.getSession(QStringLiteral("7")).messages.addRecord(r);
}

QByteArray saved(const UserSession& store)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!store.saveSessions(&buffer))
        fail("save failed");
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    const QByteArray data(reinterpret_cast<const char*>(bytes), int(size));
    UserSession store;
    seed(store);
    const SessionJournal::Replay replay = SessionJournal::replay(data, store, QByteArray());
    if (replay.goodLength > qint64(size) || (replay.applied > 0 && !replay.headerValid))
        fail("applied records outside the journal");

    UserSession prefix;
    seed(prefix);
    const SessionJournal::Replay again =
        SessionJournal::replay(data.left(int(replay.goodLength)), prefix, QByteArray());
    if (again.applied != replay.applied || again.damaged)
        fail("the readable prefix reads differently alone");
    const QByteArray a = saved(store);
    if (a != saved(prefix))
        fail("the damaged tail changed the store");

    QByteArray copy = a;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    UserSession reloaded;
    if (!reloaded.loadSessions(&buffer) || reloaded.sessionIDs() != store.sessionIDs())
        fail("a replayed store does not load back");
    return 0;
}
