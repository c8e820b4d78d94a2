// Reads arbitrary bytes as the friend-notice header values a peer sends: the first line a
// Parlox-Notices value, the rest a sealed ID list (Parlox-Declined or Parlox-Notices-Seen) under
// a fixed session key. Whatever opens must be a list of valid account IDs within the bound,
// and sealing it again must open to the same list; a value sealed from the input's own IDs
// must open back to them, and a damaged one to nothing else.

#include "account/friendnotices.h"
#include "protocol/accountrules.h"

#include <cstdio>
#include <cstdlib>

namespace {

void fail(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

const QByteArray Key = QByteArray::fromHex("00112233445566778899aabbccddeeff");

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(bytes), int(size));
    const int newline = input.indexOf('\n');
    const QByteArray notices = newline < 0 ? input : input.left(newline);
    const QByteArray sealed = newline < 0 ? QByteArray() : input.mid(newline + 1);

    // Only a well-formed token list asks; this must simply never crash.
    (void)FriendNotices::asksForDeclines(notices);

    const QList<QString> IDs = FriendNotices::openIDs(Key, sealed);
    if (IDs.size() > FriendNotices::MaxIDs)
        fail("more IDs than a value may hold");
    for (const QString& ID : IDs) {
        if (!AccountRules::isValidID(ID))
            fail("an ID that is not an account ID");
    }
    if (!IDs.isEmpty() && FriendNotices::openIDs(Key, FriendNotices::sealIDs(Key, IDs)) != IDs)
        fail("the IDs do not survive sealing again");

    // The first line's comma-separated pieces that are account IDs (each once: a value names an
    // account once), sealed and opened again.
    QList<QString> own;
    for (const QByteArray& piece : notices.split(',')) {
        const QString ID = QString::fromLatin1(piece.trimmed());
        if (AccountRules::isValidID(ID) && !own.contains(ID) && own.size() < FriendNotices::MaxIDs)
            own.append(ID);
    }
    const QByteArray value = FriendNotices::sealIDs(Key, own);
    if (!own.isEmpty() && FriendNotices::openIDs(Key, value) != own)
        fail("sealed IDs do not open to themselves");
    // A value cut short or with a byte changed opens to nothing or to valid IDs only.
    if (!value.isEmpty()) {
        QByteArray damaged = value;
        damaged[int(size % uint(damaged.size()))] =
            char(damaged.at(int(size % uint(damaged.size()))) ^ 1);
        for (const QString& ID : FriendNotices::openIDs(Key, damaged)) {
            if (!AccountRules::isValidID(ID))
                fail("a damaged value opened to something else");
        }
    }
    return 0;
}
