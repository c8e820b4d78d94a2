#include "protocol/listformats.h"

#include "protocol/protocol.h"

#include <cstring>

namespace ListFormats {

namespace {

// First position p >= from with the n-byte needle at p and p + n <= limit, or -1.
// Jumps with memchr to the needle's first byte: several times faster than a general
// substring search for the short tags used here.
int findIn(const char* data, int from, int limit, const char* needle, int n)
{
    const int lastStart = limit - n;
    int p = qMax(from, 0);
    while (p <= lastStart) {
        const void* hit = std::memchr(data + p, needle[0], size_t(lastStart - p + 1));
        if (!hit)
            return -1;
        p = int(static_cast<const char*>(hit) - data);
        if (std::memcmp(data + p + 1, needle + 1, size_t(n - 1)) == 0)
            return p;
        ++p;
    }
    return -1;
}

int findIn(const QByteArray& data, int from, const QByteArray& needle)
{
    return findIn(data.constData(), from, data.size(), needle.constData(), needle.size());
}

// Answers "first occurrence at or after `from`" for a series of questions whose `from`
// never decreases, remembering its last answer. The readers ask one such question per
// element, and a tag that is far away or missing (a lost "</ID>", an "s=" nowhere near)
// would otherwise be searched for again and again over the same bytes. Each byte is
// examined about once per finder, so a whole read stays linear in the data size.
class ForwardFinder {
public:
    ForwardFinder(const QByteArray& data, const char* needle, int needleSize)
        : m_data(data.constData())
        , m_size(data.size())
        , m_needle(needle)
        , m_n(needleSize)
    {
    }

    int find(int from) { return find(from, m_size); }

    // As find(from), but an occurrence counts only if it ends at or before `limit`.
    int find(int from, int limit)
    {
        from = qMax(from, 0);
        // m_hit is the first occurrence at or after an earlier (smaller or equal) `from`.
        if (m_hit >= from)
            return m_hit + m_n <= limit ? m_hit : -1;
        // Nothing starts in [earlier from, m_clear): skip what was already examined.
        const int p = findIn(m_data, qMax(from, m_clear), limit, m_needle, m_n);
        if (p >= 0) {
            m_hit = p;
            m_clear = p;
        } else {
            m_hit = -1;
            m_clear = qMax(m_clear, limit - m_n + 1);
        }
        return p;
    }

private:
    const char* m_data;
    int m_size;
    const char* m_needle;
    int m_n;
    int m_hit = -1;
    int m_clear = 0;
};

// Text copied out of one reply is capped at this many bytes. Well-formed lists copy at
// most the data size; only elements that overlap (many "<ID" sharing one "</ID>", MList
// tags paired across each other) copy more, up to the square of the data size.
qint64 copyBudget(const QByteArray& data)
{
    return 2 * qint64(data.size()) + (1 << 20);
}

QByteArray idListOpenTag(const QByteArray& listType)
{
    return listType.isEmpty() ? QByteArrayLiteral("<IDList>")
                              : QByteArrayLiteral("<IDList t=") + listType + '>';
}

// The loop shared by both IDList readers. `end` is the position of the block's
// "</IDList>"; `withState` selects whether the "s=" attribute is looked at.
template<typename Append>
void readIDElements(const QByteArray& data, int start, int end, bool withState, Append&& append)
{
    ForwardFinder openFinder(data, "<ID", 3);
    ForwardFinder gtFinder(data, ">", 1);
    ForwardFinder closeFinder(data, "</ID>", 5);
    ForwardFinder stateFinder(data, "s=", 2);
    ForwardFinder nulFinder(data, "\0", 1);
    const char* bytes = data.constData();
    const qint64 budget = copyBudget(data);
    qint64 copied = 0;

    // start + 1 skips the block's own "<IDList".
    int from = start + 1;
    for (;;) {
        const int open = openFinder.find(from);
        if (open < 0 || open > end)
            return;
        from = open + 1;
        // Always found: the block's "</IDList>" at `end` >= open ends with '>'.
        const int gt = gtFinder.find(open + 1);
        if (gt < 0)
            return;
        const int close = closeFinder.find(gt + 1);

        const int textStart = gt + 1;
        int textEnd = close < 0 ? data.size() : close;
        const int nul = nulFinder.find(textStart, textEnd);
        if (nul >= 0)
            textEnd = nul;
        const int length = textEnd - textStart;
        if (copied + length > budget)
            return;
        copied += length;
        const QString ID = QString::fromUtf8(bytes + textStart, length).trimmed();

        int state = 0;
        if (withState) {
            // Only an "s=" whose digit lies before the tag's '>' counts, so there is no
            // need to look further than that.
            const int s = stateFinder.find(open, gt - 1);
            if (s >= 0)
                state = (uchar(bytes[s + 2]) - 0x30) & 0xFF;
        }
        append(ID, state);
    }
}

} // namespace

QByteArray toIDField(const QString& ID)
{
    return ID.left(8).leftJustified(8, QChar(0)).toLatin1();
}

QByteArray writeIDList(const QList<QString>& IDs)
{
    QByteArray out;
    out.reserve(17 + IDs.size() * 17);
    out += "<IDList>";
    for (const QString& ID : IDs) {
        out += "<ID>";
        out += toIDField(ID);
        out += "</ID>";
    }
    out += "</IDList>";
    return out;
}

QByteArray wrapMSG(const QString& text)
{
    return QByteArrayLiteral("<MSG>") + text.toUtf8() + QByteArrayLiteral("</MSG>");
}

QByteArray unwrapMSG(const QByteArray& data, bool* ok)
{
    const bool framed = data.size() >= 11 && data.startsWith("<MSG>") && data.endsWith("</MSG>");
    if (ok)
        *ok = framed;
    return framed ? data.mid(5, data.size() - 11) : QByteArray();
}

QByteArray writeIDListBlock(const QByteArray& listType, const QList<QString>& IDs)
{
    QByteArray out = idListOpenTag(listType);
    for (const QString& ID : IDs) {
        out += "<ID>";
        out += ID.toUtf8();
        out += "</ID>";
    }
    out += "</IDList>";
    return out;
}

QByteArray writeIDListBlock(const QByteArray& listType, const QList<IDListEntry>& entries)
{
    QByteArray out = idListOpenTag(listType);
    for (const IDListEntry& e : entries) {
        if (e.state >= 0 && e.state <= 9) {
            out += "<ID s=";
            out += char('0' + e.state);
            out += '>';
        } else {
            out += "<ID>";
        }
        out += e.ID.toUtf8();
        out += "</ID>";
    }
    out += "</IDList>";
    return out;
}

QByteArray writeMList(const QList<MListItem>& items)
{
    QByteArray out("<MList>");
    for (const MListItem& item : items) {
        out += '<';
        out += item.tag;
        out += '>';
        out += item.value;
        out += "</";
        out += item.tag;
        out += '>';
    }
    out += "</MList>";
    return out;
}

QList<IDListEntry> parseIDList(const QByteArray& data, const QByteArray& listType)
{
    QList<IDListEntry> entries;
    const int start = findIn(data, 0, idListOpenTag(listType));
    if (start < 0)
        return entries;
    const int end = findIn(data, start, QByteArrayLiteral("</IDList>"));
    if (end < 0)
        return entries;
    readIDElements(data, start, end, true, [&entries](const QString& ID, int state) {
        entries.append({ ID, state });
    });
    return entries;
}

QList<QString> parseRecordIDList(const QByteArray& data, const QByteArray& listType)
{
    QList<QString> IDs;
    const int start = findIn(data, 0, idListOpenTag(listType));
    // The first "</IDList>" of the whole data, wherever the block starts.
    const int end = findIn(data, 0, QByteArrayLiteral("</IDList>"));
    if (start < 0 || end <= 16)
        return IDs;
    readIDElements(data, start, end, false, [&IDs](const QString& ID, int) { IDs.append(ID); });
    return IDs;
}

QList<QByteArray> parseMList(const QByteArray& data, const QByteArray& tag, int* blockLength)
{
    QList<QByteArray> values;
    if (blockLength)
        *blockLength = 0;
    const int start = findIn(data, 0, QByteArrayLiteral("<MList>"));
    const int mend = findIn(data, 0, QByteArrayLiteral("</MList>"));
    if (start < 0 || mend <= 13)
        return values;

    const QByteArray openTag = '<' + tag + '>';
    const QByteArray closeTag = "</" + tag + '>';
    const qint64 budget = copyBudget(data);
    qint64 copied = 0;
    // Both searches only move forward, so each scans the data once.
    int a = start;
    int b = start;
    for (;;) {
        a = findIn(data, a + 1, openTag);
        b = findIn(data, b + 1, closeTag);
        if (a < 0 || b < 0)
            break;
        const int n = b - a - openTag.size();
        if (n > 0) {
            if (copied + n > budget)
                break;
            copied += n;
            values.append(data.mid(a + openTag.size(), n));
        } else {
            values.append(QByteArray());
        }
    }
    if (blockLength)
        *blockLength = mend - start + 9;
    return values;
}

QString valueText(const QByteArray& value)
{
    return Protocol::textUpToNul(value);
}

} // namespace ListFormats
