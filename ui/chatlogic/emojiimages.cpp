/*
 * Replaces emoji in message HTML by image references and resolves such references back to files or
 * text. fromCatalog fills a set through insert, which also maintains what withImages searches by:
 * the possible first UTF-16 units and the length of the longest sequence. withImages walks the
 * HTML once, copies tags untouched and writes an img element for a match while its limit lasts.
 * urlOf builds the reference; imagePath and textFromUrl read it back through fileNameFromUrl,
 * which checks its form first.
 */
#include "ui/chatlogic/emojiimages.h"

#include "ui/emoticon/emojicatalog.h"

#include <QVector>

namespace {

constexpr uint PresentationSelector = 0xFE0F;

QString attributeEscaped(const QString& text)
{
    QString out = text.toHtmlEscaped();
    // Has to follow toHtmlEscaped, which would otherwise escape the '&' again and give
    // "&amp;#39;".
    out.replace(QLatin1Char('\''), QLatin1String("&#39;"));
    return out;
}

// Hex code points joined by '-', each 1 to 6 digits, ".png" at the end.
bool isWellFormedName(const QString& name)
{
    if (!name.endsWith(QLatin1String(".png")))
        return false;
    const int end = name.size() - 4;
    if (end <= 0)
        return false;
    // Digits in the current group. "1f468-200d.png" passes; "-1f468.png" and "1f468--200d.png"
    // fail because a dash needs digits before it, and "1F468.png" fails because upper case is not
    // accepted.
    int digits = 0;
    for (int i = 0; i < end; ++i) {
        const QChar c = name.at(i);
        if ((c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))) {
            if (++digits > 6)
                return false;
        } else if (c == QLatin1Char('-') && digits > 0) {
            digits = 0;
        } else {
            return false;
        }
    }
    // A trailing dash leaves the count at 0, so "1f468-.png" is refused too.
    return digits > 0;
}

} // namespace

QString EmojiImageSet::scheme()
{
    return QStringLiteral("parlox-emoji");
}

QString EmojiImageSet::withoutSelectors(const QString& text)
{
    QString out = text;
    out.remove(QChar(PresentationSelector));
    return out;
}

QString EmojiImageSet::fileNameOf(const QString& text)
{
    QStringList parts;
    const QVector<uint> points = text.toUcs4();
    // toUcs4 has already joined surrogate pairs, so U+1F600 is one part. Numbers are not padded:
    // '#' gives "23".
    for (uint point : points)
        parts.append(QString::number(point, 16));
    return parts.isEmpty() ? QString() : parts.join(QLatin1Char('-')) + QLatin1String(".png");
}

QUrl EmojiImageSet::urlOf(const QString& fileName)
{
    QUrl url;
    url.setScheme(scheme());
    url.setPath(fileName);
    return url;
}

QString EmojiImageSet::fileNameFromUrl(const QUrl& url)
{
    if (url.scheme() != scheme() || !url.host().isEmpty() || url.hasQuery() || url.hasFragment())
        return QString();
    const QString name = url.path();
    return isWellFormedName(name) ? name : QString();
}

QString EmojiImageSet::textFromUrl(const QUrl& url)
{
    QString name = fileNameFromUrl(url);
    if (name.isEmpty())
        return QString();
    name.chop(4);
    QVector<uint> points;
    for (const QString& part : name.split(QLatin1Char('-'))) {
        const uint point = part.toUInt(nullptr, 16);
        // Six hex digits cannot overflow a uint, but they reach 0xFFFFFF, beyond the last Unicode
        // code point; surrogate halves are not characters by themselves.
        if (point == 0 || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return QString();
        points.append(point);
    }
    return QString::fromUcs4(points.constData(), points.size());
}

void EmojiImageSet::insert(const QString& text, const QString& fileName)
{
    if (text.isEmpty() || fileName.isEmpty())
        return;
    // No image ever stands for plain ASCII text.
    bool ascii = true;
    for (QChar c : text)
        ascii = ascii && c.unicode() < 0x80;
    if (ascii)
        return;
    files.insert(text, fileName);
    fileNames.insert(fileName);
    // withImages skips text that starts with none of these units and tries no more than the
    // longest length, so both must cover every key of files.
    firstUnits.insert(text.at(0).unicode());
    longest = qMax(longest, int(text.size()));
}

EmojiImageSet EmojiImageSet::fromCatalog(
    const EmojiCatalog& catalog, const QSet<QString>& imageFiles)
{
    EmojiImageSet set;
    if (imageFiles.isEmpty())
        return set;
    for (const EmojiCatalog::Entry& entry : catalog.entries()) {
        const QString text = EmojiCatalog::textFromCodeBytes(entry.code);
        const QString bare = withoutSelectors(text);
        if (bare.isEmpty())
            continue;
        // The full spelling is tried first: U+2764 U+FE0F looks for "2764-fe0f.png", then for
        // "2764.png".
        QString file = fileNameOf(text);
        if (!imageFiles.contains(file))
            file = fileNameOf(bare);
        if (!imageFiles.contains(file))
            continue;
        // Both spellings are typed: with the selector (from emoji keyboards and the
        // chooser) and without it.
        set.insert(text, file);
        // An entry spelled without the selector keeps its own image in either order: found here,
        // it is not replaced, and coming later, it overwrites the one derived here.
        if (!set.files.contains(bare))
            set.insert(bare, file);
    }
    return set;
}

QString EmojiImageSet::imagePath(const QUrl& url) const
{
    const QString name = fileNameFromUrl(url);
    // Being well formed is not enough: the name must also have been registered by insert.
    if (name.isEmpty() || folder.isEmpty() || !fileNames.contains(name))
        return QString();
    return folder + QLatin1Char('/') + name;
}

QString EmojiImageSet::withImages(const QString& safeHtml, int size, int maxImages) const
{
    if (files.isEmpty() || maxImages == 0)
        return safeHtml;
    // A negative limit is never counted down, so it never reaches the 0 that ends the replacing.
    int imagesLeft = maxImages;
    QString out;
    out.reserve(safeHtml.size() + 64);
    const int n = safeHtml.size();
    int i = 0;
    while (i < n) {
        if (imagesLeft == 0) {
            out += QStringView(safeHtml).mid(i);
            break;
        }
        const QChar c = safeHtml.at(i);
        if (c == QLatin1Char('<')) {
            // A tag, copied as it is; quoted attribute values may hold '>'.
            const int start = i;
            // Null while outside quotes. Only the same quote character closes a value, so the
            // apostrophe in "it's" does not end a double-quoted one.
            QChar quote;
            ++i;
            while (i < n) {
                const QChar t = safeHtml.at(i++);
                if (!quote.isNull()) {
                    if (t == quote)
                        quote = QChar();
                } else if (t == QLatin1Char('"') || t == QLatin1Char('\'')) {
                    quote = t;
                } else if (t == QLatin1Char('>')) {
                    break;
                }
            }
            // A tag that is never closed runs to the end of the text and is copied whole.
            out += QStringView(safeHtml).mid(start, i - start);
            continue;
        }
        // Of plain ASCII only keycaps start an emoji ("#", U+FE0F, U+20E3): digits are common.
        const bool candidate = c.unicode() < 0x80 ? i + 1 < n
                && (safeHtml.at(i + 1).unicode() == PresentationSelector
                    || safeHtml.at(i + 1).unicode() == 0x20E3)
                && firstUnits.contains(c.unicode())
                                                  : firstUnits.contains(c.unicode());
        // The '#' of an entity such as "&#39;" is followed by a digit, so it fails the test and
        // the entity stays intact.
        if (!candidate) {
            out += c;
            ++i;
            continue;
        }
        // Starts at the longest length that still fits and shortens: with longest 5 and 3 units
        // left, it tries 3, 2, then 1.
        int length = qMin(longest, n - i);
        QString file;
        for (; length > 0; --length) {
            // Never split a surrogate pair.
            if (i + length < n && safeHtml.at(i + length).isLowSurrogate())
                continue;
            const auto it = files.constFind(safeHtml.mid(i, length));
            if (it != files.constEnd()) {
                file = it.value();
                break;
            }
        }
        // insert refuses empty file names, so an empty one here can only mean that no length
        // matched.
        if (file.isEmpty()) {
            out += c;
            ++i;
            continue;
        }
        // A selector the image set left out still belongs to the emoji.
        if (i + length < n && safeHtml.at(i + length).unicode() == PresentationSelector)
            ++length;
        // Taken after length has grown over a trailing selector, so the alternative text keeps the
        // emoji as it was typed.
        const QString text = attributeEscaped(safeHtml.mid(i, length));
        out += QLatin1String("<img src=\"") + urlOf(file).toString(QUrl::FullyEncoded)
            + QLatin1String("\" width=\"") + QString::number(size) + QLatin1String("\" height=\"")
            + QString::number(size) + QLatin1String("\" align=\"middle\" alt=\"") + text
            + QLatin1String("\" title=\"") + text + QLatin1String("\" />");
        i += length;
        if (imagesLeft > 0)
            --imagesLeft;
    }
    return out;
}
