/*
 * Keeps the short list of recent emoji as code bytes and converts it to and from a text file. load
 * parses lines with fromText and passes the result to setCodes, which drops empty codes and
 * duplicates and limits the size; save writes the lines with toText. Whichever method changes the
 * list, it holds no empty code and no duplicate afterwards.
 */
#include "ui/emoticon/emojirecents.h"

#include "ui/emoticon/emojicatalog.h"

#include <QFile>
#include <QSaveFile>

void EmojiRecents::pickedFromList(const QByteArray& code)
{
    if (code.isEmpty() || list.contains(code))
        return;
    list.prepend(code);
    while (list.size() > maximum)
        list.removeLast();
}

void EmojiRecents::pickedFromRecents(const QByteArray& code)
{
    if (code.isEmpty())
        return;
    list.removeAll(code);
    list.prepend(code);
    while (list.size() > maximum)
        list.removeLast();
}

void EmojiRecents::setCodes(const QList<QByteArray>& codes)
{
    list.clear();
    for (const QByteArray& code : codes) {
        if (list.size() >= maximum)
            break;
        if (!code.isEmpty() && !list.contains(code))
            list.append(code);
    }
}

bool EmojiRecents::load(const QString& path)
{
    // Cleared first, so a file that exists but cannot be opened leaves an empty list along with
    // the false.
    list.clear();
    QFile file(path);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // Up to 40 codes are gathered, so that duplicates among them do not use up the ten places.
    QList<QByteArray> codes;
    // A handful of short lines: read no more than a few of them whatever the file holds.
    while (codes.size() < maximum * 4 && !file.atEnd()) {
        const QByteArray code = fromText(file.readLine(256));
        if (!code.isEmpty())
            codes.append(code);
    }
    setCodes(codes);
    return true;
}

bool EmojiRecents::save(const QString& path) const
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    for (const QByteArray& code : list)
        file.write(toText(code) + '\n');
    // The file at path is replaced only here; if a write failed, commit returns false and the old
    // file stays.
    return file.commit();
}

QByteArray EmojiRecents::fromText(const QByteArray& text)
{
    const QList<QByteArray> parts = text.simplified().split(' ');
    QString emoji;
    for (const QByteArray& part : parts) {
        // One bad part rejects the whole line. The largest code point, 10ffff, has six digits.
        if (part.isEmpty() || part.size() > 6)
            return QByteArray();
        bool ok = false;
        const uint cp = part.toUInt(&ok, 16);
        if (!ok || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return QByteArray();
        emoji.append(QString::fromUcs4(&cp, 1));
    }
    return EmojiCatalog::codeBytes(emoji);
}

QByteArray EmojiRecents::toText(const QByteArray& code)
{
    QByteArray text;
    const QVector<uint> points = EmojiCatalog::textFromCodeBytes(code).toUcs4();
    for (uint cp : points) {
        if (!text.isEmpty())
            text.append(' ');
        text.append(QByteArray::number(cp, 16));
    }
    return text;
}
