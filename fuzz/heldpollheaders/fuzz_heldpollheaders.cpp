// Reads arbitrary bytes as the values of the held-poll reply headers: up to the first newline a
// Preference-Applied value, the rest an ETag value. The wait read must be -1 or a number of
// seconds within a day; a tag that is accepted must be the value without its outer blanks,
// within its bound, quoted, free of what could break a header line, and accepted again as it is.

#include "live/heldpoll.h"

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
    const QByteArray input(reinterpret_cast<const char*>(bytes), int(size));
    const int newline = input.indexOf('\n');
    const QByteArray applied = newline < 0 ? input : input.left(newline);
    const QByteArray etag = newline < 0 ? QByteArray() : input.mid(newline + 1);

    const int wait = HeldPollHeaders::appliedWait(applied);
    if (wait < -1 || wait > 86400)
        fail("wait out of range");
    if ((wait >= 0) != (HeldPollHeaders::grantedWait({ { "Preference-Applied", applied } }) >= 0))
        fail("grantedWait disagrees with appliedWait");

    const QByteArray tag = HeldPollHeaders::entityTag(etag);
    if (tag.isNull())
        return 0;
    if (tag != etag.trimmed())
        fail("tag is not the value");
    if (tag.size() > HeldPollHeaders::MaxTagSize || tag.size() < 2)
        fail("tag size");
    if (!(tag.startsWith('"') || tag.startsWith("W/\"")) || !tag.endsWith('"'))
        fail("tag not quoted");
    for (const char c : tag) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x21 || u == 0x7F)
            fail("tag holds a control character or a blank");
    }
    if (HeldPollHeaders::entityTag(tag) != tag)
        fail("tag not accepted again");
    return 0;
}
