/*
 * Checks lengths before bytes of fixed-size or NUL-terminated wire values are read or copied.
 */
#include "protocol/protocol.h"

#include <algorithm>
#include <cstring>

namespace Protocol {

bool fitsIDField(const QString& ID)
{
    if (ID.isEmpty() || ID.size() > 8)
        return false;
    return std::all_of(ID.begin(), ID.end(), [](QChar c) { return c.unicode() <= 0xFF; });
}

QString textUpToNul(const char* data, int size)
{
    // A size of zero or less skips memchr, whose size_t argument would turn a negative number into
    // a huge length.
    const void* nul = size > 0 ? std::memchr(data, 0, size_t(size)) : nullptr;
    const int length = nul ? int(static_cast<const char*>(nul) - data) : qMax(0, size);
    return QString::fromUtf8(data, length);
}

QString textUpToNul(const QByteArray& value)
{
    return textUpToNul(value.constData(), value.size());
}

bool readNewSession(const QByteArray& reply, QByteArray* sessionID, QByteArray* sessionKey)
{
    // At least 16 + 16 = 32 bytes are needed; bytes after them are ignored.
    if (reply.size() < SessionIDSize + SessionKeySize)
        return false;
    *sessionID = reply.left(SessionIDSize);
    *sessionKey = reply.mid(SessionIDSize, SessionKeySize);
    return true;
}

} // namespace Protocol
