// The emoji list reader on any bytes: it must not crash and what it builds must hang together
// (every entry in a known group and subgroup, running numbers, code bytes that turn into text
// and back). The recently used file's line reader gets the same bytes.

#include "ui/emoticon/emojicatalog.h"
#include "ui/emoticon/emojirecents.h"

#include <cstdio>
#include <cstdlib>

namespace {
void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "emoji catalogue: %s\n", what);
        std::abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    const QByteArray data(reinterpret_cast<const char*>(bytes), int(size));
    EmojiCatalog catalog;
    const bool loaded = catalog.loadData(data);
    check(loaded || catalog.count() == 0, "failed load left content");
    check(loaded || !data.contains("# group: "), "list with a group refused");

    const int groups = catalog.groups().size();
    const int subgroups = catalog.subgroups().size();
    int inGroups = 0;
    for (int g = 0; g < groups; ++g) {
        const QVector<int> entries = catalog.entriesOfGroup(g);
        inGroups += entries.size();
        // Groups are found by name: the first of equally named groups answers.
        if (catalog.groups().indexOf(catalog.groups().at(g)) == g)
            check(catalog.emojisInGroup(catalog.groups().at(g)).size() == entries.size(),
                "group list differs from its entries");
        for (int s : catalog.subgroupsOfGroup(g))
            check(s >= 0 && s < subgroups, "subgroup index out of range");
    }
    check(inGroups == catalog.count(), "entries outside the groups");

    for (int i = 0; i < catalog.count(); ++i) {
        const EmojiCatalog::Entry& e = catalog.entries().at(i);
        check(e.number == i + 1, "running number");
        check(e.group >= 0 && e.group < groups, "group index out of range");
        check(e.subgroup >= 0 && e.subgroup < subgroups, "subgroup index out of range");
        check(!e.code.isEmpty() && !e.code.endsWith('\0'), "code bytes");
        check(EmojiCatalog::codeBytes(EmojiCatalog::textFromCodeBytes(e.code)) == e.code,
            "code bytes do not survive the text");
        check(!EmojiCatalog::imageFileName(e.code).isEmpty(), "image file name");
    }
    if (catalog.count() > 0) {
        const QString name = catalog.entries().first().name;
        if (!name.trimmed().isEmpty())
            check(catalog.search(name).contains(0), "an entry is not found by its own name");
    }

    const QByteArray code = EmojiRecents::fromText(data.left(64));
    if (!code.isEmpty())
        check(EmojiRecents::fromText(EmojiRecents::toText(code)) == code, "recent emoji line");
    return 0;
}
