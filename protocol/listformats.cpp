#include "protocol/listformats.h"
namespace ListFormats {
static QByteArray openTag(const QByteArray& t) { return t.isEmpty() ? QByteArray("<IDList>") : "<IDList t=" + t + ">"; }
QByteArray toIDField(const QString& ID) { return ID.left(8).leftJustified(8, QChar(0)).toLatin1(); }
QByteArray writeIDList(const QList<QString>& IDs)
{
    QByteArray out("<IDList>");
    for (const QString& id : IDs)
        out += "<ID>" + toIDField(id) + "</ID>";
    return out + "</IDList>";
}
QByteArray wrapMSG(const QString& text) { return "<MSG>" + text.toUtf8() + "</MSG>"; }
QByteArray unwrapMSG(const QByteArray& data, bool* ok)
{
    const bool v = data.size() >= 11 && data.startsWith("<MSG>") && data.endsWith("</MSG>");
    if (ok) *ok = v;
    return v ? data.mid(5, data.size() - 11) : QByteArray();
}
QByteArray writeIDListBlock(const QByteArray& t, const QList<QString>& IDs)
{
    QByteArray out = openTag(t);
    for (const QString& id : IDs) out += "<ID>" + id.toUtf8() + "</ID>";
    return out + "</IDList>";
}
QByteArray writeIDListBlock(const QByteArray& t, const QList<IDListEntry>& es)
{
    QByteArray out = openTag(t);
    for (const auto& e : es) {
        if (e.state >= 0 && e.state <= 9) out += "<ID s=" + QByteArray::number(e.state) + ">";
        else out += "<ID>";
        out += e.ID.toUtf8() + "</ID>";
    }
    return out + "</IDList>";
}
QByteArray writeMList(const QList<MListItem>& items)
{
    QByteArray out("<MList>");
    for (const auto& i : items) out += "<" + i.tag + ">" + i.value + "</" + i.tag + ">";
    return out + "</MList>";
}
QList<IDListEntry> parseIDList(const QByteArray& data, const QByteArray& t)
{
    QList<IDListEntry> r;
    const int start = data.indexOf(openTag(t));
    if (start < 0) return r;
    const int end = data.indexOf("</IDList>", start);
    if (end < 0) return r;
    int from = start + 1;
    for (;;) {
        const int open = data.indexOf("<ID", from);
        if (open < 0 || open > end) return r;
        from = open + 1;
        const int gt = data.indexOf('>', open + 1);
        const int close = data.indexOf("</ID>", gt + 1);
        QByteArray text = close < 0 ? data.mid(gt + 1) : data.mid(gt + 1, close - gt - 1);
        const int nul = text.indexOf('\0');
        if (nul >= 0) text.truncate(nul);
        int state = 0;
        const int s = data.indexOf("s=", open);
        if (s >= 0 && s + 2 < gt) state = (uchar(data.at(s + 2)) - 0x30) & 0xFF;
        r.append({ QString::fromUtf8(text).trimmed(), state });
    }
}
QList<QByteArray> parseMList(const QByteArray& data, const QByteArray& tag, int* len)
{
    QList<QByteArray> r;
    const int start = data.indexOf("<MList>"), mend = data.indexOf("</MList>");
    if (len) *len = 0;
    if (start < 0 || mend <= 13) return r;
    const QByteArray o = "<" + tag + ">", c = "</" + tag + ">";
    int a = start, b = start;
    for (;;) {
        a = data.indexOf(o, a + 1);
        b = data.indexOf(c, b + 1);
        if (a < 0 || b < 0) break;
        const int n = b - a - o.size();
        r.append(n > 0 ? data.mid(a + o.size(), n) : QByteArray());
    }
    if (len) *len = mend - start + 9;
    return r;
}
QString valueText(const QByteArray& v)
{
    const int nul = v.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? v : v.left(nul));
}
}
