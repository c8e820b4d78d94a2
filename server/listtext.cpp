/*
 * Turns a text into UTF-8 for list output, swapping a '<' for its look-alike only where the bytes
 * after it begin a listed tag name.
 */
#include "server/listtext.h"

namespace ListText {

namespace {

// Tag names the list readers search for, after "<" or "</". "ID" also covers "IDList".
const char* const tagNames[] = { "ID", "MList", "NOTE", "MSG", "SRC", "TIME", "LEN" };

// Matching is by case-sensitive prefix: "<IDEA" counts as a tag, "<id" does not.
bool startsTag(const QByteArray& bytes, int lt)
{
    int at = lt + 1;
    if (at < bytes.size() && bytes.at(at) == '/')
        ++at;
    for (const char* name : tagNames) {
        const int length = int(qstrlen(name));
        if (bytes.size() - at >= length
            && qstrncmp(bytes.constData() + at, name, uint(length)) == 0)
            return true;
    }
    return false;
}

} // namespace

QByteArray forList(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    if (!bytes.contains('<') && !bytes.contains('\0'))
        return bytes;
    QByteArray out;
    out.reserve(bytes.size() + 16);
    // Going byte by byte is sound in UTF-8, where '<' and NUL never occur inside a multi-byte
    // character.
    for (int i = 0; i < bytes.size(); ++i) {
        const char c = bytes.at(i);
        if (c == '\0')
            continue;
        if (c == '<' && startsTag(bytes, i))
            out.append("\xEF\xBC\x9C"); // U+FF1C
        else
            out.append(c);
    }
    return out;
}

} // namespace ListText
