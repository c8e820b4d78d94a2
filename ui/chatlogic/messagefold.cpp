#include "ui/chatlogic/messagefold.h"

#include <QStringList>

namespace {

// A cut goes back at most this many characters to end after a whole word.
constexpr int WordSlack = 40;

bool isVoid(QStringView name)
{
    return name == QLatin1String("br") || name == QLatin1String("img")
        || name == QLatin1String("hr");
}

// The end of the tag starting at '<' (one past its '>'); quoted values may hold '>'.
int tagEnd(const QString& html, int start)
{
    QChar quote;
    for (int i = start + 1; i < html.size(); ++i) {
        const QChar c = html.at(i);
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
        } else if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            quote = c;
        } else if (c == QLatin1Char('>')) {
            return i + 1;
        }
    }
    return html.size();
}

QStringView tagName(const QString& html, int start, int end, bool* closing)
{
    int i = start + 1;
    *closing = i < end && html.at(i) == QLatin1Char('/');
    if (*closing)
        ++i;
    int j = i;
    while (j < end && html.at(j).isLetterOrNumber())
        ++j;
    return QStringView(html).mid(i, j - i);
}

// Whether anything is left to see from this position: text other than blanks, or an image.
bool showsMore(const QString& html, int from)
{
    for (int i = from; i < html.size();) {
        const QChar c = html.at(i);
        if (c == QLatin1Char('<')) {
            const int end = tagEnd(html, i);
            bool closing = false;
            if (tagName(html, i, end, &closing) == QLatin1String("img"))
                return true;
            i = end;
        } else if (!c.isSpace()) {
            return true;
        } else {
            ++i;
        }
    }
    return false;
}

} // namespace

QByteArray MessageFold::cutContent(const QByteArray& content, int maxBytes, bool* wasCut)
{
    const int nul = content.indexOf('\0');
    const int length = nul >= 0 ? nul : content.size();
    if (wasCut)
        *wasCut = length > maxBytes;
    if (length <= maxBytes)
        return nul >= 0 ? content.left(nul) : content;
    int cut = qMax(0, maxBytes);
    // Not inside a UTF-8 sequence: back to the start of the one at the cut.
    while (cut > 0 && (uchar(content.at(cut)) & 0xC0) == 0x80)
        --cut;
    QByteArray head = content.left(cut);
    // Not inside a tag, an entity or an attachment reference.
    const int lt = head.lastIndexOf('<');
    if (lt >= 0 && head.indexOf('>', lt) < 0)
        head.truncate(lt);
    const int amp = head.lastIndexOf('&');
    if (amp >= 0 && head.indexOf(';', amp) < 0)
        head.truncate(amp);
    const int file = head.lastIndexOf("<file>");
    if (file >= 0 && head.indexOf("</file>", file) < 0)
        head.truncate(file);
    return head;
}

QString MessageFold::cutHtml(
    const QString& safeHtml, int maxChars, int maxLines, bool* wasCut, int symbolWeight)
{
    if (wasCut)
        *wasCut = false;
    QStringList open;
    int chars = 0, lines = 0;
    // The HTML up to i, with the elements open there closed; or all of it when nothing
    // visible follows.
    const auto cutAt = [&](int i) {
        if (!showsMore(safeHtml, i))
            return safeHtml;
        QString out = safeHtml.left(i);
        for (int k = open.size() - 1; k >= 0; --k)
            out += QLatin1String("</") + open.at(k) + QLatin1Char('>');
        if (wasCut)
            *wasCut = true;
        return out;
    };
    // The last space in the text, where a cut leaves whole words, and what was open there.
    int spaceAt = -1, charsAtSpace = 0;
    QStringList openAtSpace;
    const int n = safeHtml.size();
    int i = 0;
    while (i < n) {
        if (chars >= maxChars) {
            if (spaceAt > 0 && chars - charsAtSpace <= WordSlack) {
                open = openAtSpace;
                return cutAt(spaceAt);
            }
            return cutAt(i);
        }
        const QChar c = safeHtml.at(i);
        if (c == QLatin1Char('<')) {
            const int end = tagEnd(safeHtml, i);
            bool closing = false;
            const QStringView name = tagName(safeHtml, i, end, &closing);
            if (closing) {
                const int at = open.lastIndexOf(name.toString());
                if (at >= 0)
                    open.erase(open.begin() + at, open.end());
                if (name == QLatin1String("p"))
                    ++lines;
            } else if (name == QLatin1String("br")) {
                // The line that would be one too many does not start.
                if (++lines >= maxLines)
                    return cutAt(i);
            } else if (name == QLatin1String("img")) {
                chars += symbolWeight;
            } else if (!name.isEmpty() && !isVoid(name)
                && safeHtml.at(end - 2) != QLatin1Char('/')) {
                open.append(name.toString());
            }
            i = end;
        } else if (c == QLatin1Char('&')) {
            const int semicolon = safeHtml.indexOf(QLatin1Char(';'), i);
            i = semicolon < 0 ? i + 1 : semicolon + 1;
            ++chars;
        } else {
            // A surrogate pair is one character and is never split.
            const bool pair =
                c.isHighSurrogate() && i + 1 < n && safeHtml.at(i + 1).isLowSurrogate();
            if (c == QLatin1Char('\n')) {
                if (++lines >= maxLines)
                    return cutAt(i);
            } else if (pair || c.category() == QChar::Symbol_Other) {
                chars += symbolWeight;
            } else {
                if (c.isSpace()) {
                    spaceAt = i;
                    charsAtSpace = chars;
                    openAtSpace = open;
                }
                ++chars;
            }
            i += pair ? 2 : 1;
        }
    }
    return safeHtml;
}
