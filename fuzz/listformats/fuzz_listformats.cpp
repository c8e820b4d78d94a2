// Differential check of the list readers: the linear readers must return exactly what the
// literal step-by-step version in naivelistformats.h returns, for any bytes.
//
// Input: one selector byte, then the reply data. The low three bits of the selector pick
// the IDList type, the next three the MList tag.

#include "fuzz/listformats/naivelistformats.h"
#include "protocol/listformats.h"

#include <cstdio>
#include <cstdlib>

namespace {

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "list formats: %s differs from the literal reader\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size < 1)
        return 0;
    static const char* const listTypes[] = { "", "b", "w", "c", "f", "v", "s=", "c>" };
    static const char* const tags[] = { "NOTE", "ID", "MSG", "SRC", "TIME", "LEN", "", "MList" };
    const QByteArray listType(listTypes[bytes[0] & 7]);
    const QByteArray tag(tags[(bytes[0] >> 3) & 7]);
    const QByteArray data(reinterpret_cast<const char*>(bytes + 1), int(size - 1));

    check(ListFormats::parseIDList(data, listType) == NaiveListFormats::parseIDList(data, listType),
        "parseIDList");
    check(ListFormats::parseRecordIDList(data, listType)
            == NaiveListFormats::parseRecordIDList(data, listType),
        "parseRecordIDList");

    int length = -12345;
    int naiveLength = -54321;
    check(ListFormats::parseMList(data, tag, &length)
            == NaiveListFormats::parseMList(data, tag, &naiveLength),
        "parseMList");
    check(length == naiveLength, "parseMList's block length");
    // Null and empty values must match too (callers see a null item as "nothing between").
    const QList<QByteArray> values = ListFormats::parseMList(data, tag);
    const QList<QByteArray> naiveValues = NaiveListFormats::parseMList(data, tag);
    for (int i = 0; i < values.size(); ++i)
        check(values.at(i).isNull() == naiveValues.at(i).isNull(), "parseMList's null items");
    return 0;
}
