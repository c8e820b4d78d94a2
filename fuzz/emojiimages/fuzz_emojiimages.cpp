// Emoji images put into message text: the text is the peer's (after the sanitiser, but any
// text must be safe). Checks that each image stands for exactly the characters it replaced,
// that images go only into text (never into a tag), and that image references read back are
// plain file names.
#include "ui/chatlogic/emojiimages.h"

#include <cstdint>
#include <cstdlib>

namespace {

const EmojiImageSet& imageSet()
{
    static const EmojiImageSet set = [] {
        EmojiImageSet s;
        const QVector<QVector<uint>> sequences { { 0x1F600 }, { 0x2764, 0xFE0F }, { 0x2764 },
            { 0x1F468 }, { 0x1F469 }, { 0x1F468, 0x200D, 0x1F469 }, { 0x23, 0xFE0F, 0x20E3 },
            { 0x1F1E9, 0x1F1EA }, { 0xA9 }, { 0x1F44D, 0x1F3FD } };
        for (const QVector<uint>& points : sequences) {
            const QString text = QString::fromUcs4(points.constData(), points.size());
            s.insert(text, EmojiImageSet::fileNameOf(EmojiImageSet::withoutSelectors(text)));
        }
        s.setDirectory(QStringLiteral("/images"));
        return s;
    }();
    return set;
}

void check(bool condition)
{
    if (!condition)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64 * 1024)
        return 0;
    const QString input = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    const QString output = imageSet().withImages(input, 18);

    // Taking each image back out (as its alternative text) gives the input again.
    const QString prefix = QStringLiteral("<img src=\"") + EmojiImageSet::scheme();
    QString restored;
    int pos = 0;
    bool inTag = false;
    QChar quote;
    while (pos < output.size()) {
        if (!inTag && output.midRef(pos).startsWith(prefix)) {
            const int alt = output.indexOf(QLatin1String("alt=\""), pos);
            check(alt > pos);
            const int altEnd = output.indexOf(QLatin1Char('"'), alt + 5);
            check(altEnd > alt);
            const QString text = output.mid(alt + 5, altEnd - alt - 5);
            check(!imageSet().fileOf(text).isEmpty()
                || !imageSet().fileOf(text.left(text.size() - 1)).isEmpty());
            restored += text;
            const int end = output.indexOf(QLatin1String("/>"), altEnd);
            check(end > altEnd);
            pos = end + 2;
            continue;
        }
        const QChar c = output.at(pos++);
        // Mirrors how a tag is read: an image never starts inside one.
        if (inTag) {
            if (!quote.isNull()) {
                if (c == quote)
                    quote = QChar();
            } else if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
                quote = c;
            } else if (c == QLatin1Char('>')) {
                inTag = false;
            }
        } else if (c == QLatin1Char('<')) {
            inTag = true;
        }
        restored += c;
    }
    check(restored == input);

    // A reference read back names a plain file of the folder or nothing.
    const QUrl url(input);
    const QString name = EmojiImageSet::fileNameFromUrl(url);
    if (!name.isEmpty()) {
        check(!name.contains(QLatin1Char('/')) && !name.startsWith(QLatin1Char('.')));
        check(name.endsWith(QLatin1String(".png")));
    }
    const QString path = imageSet().imagePath(url);
    check(path.isEmpty() || path == QStringLiteral("/images/") + name);
    return 0;
}
