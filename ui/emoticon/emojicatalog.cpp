/*
 * Parses the emoji list text into flat tables and answers look-ups on them by group, code bytes or
 * name. loadFile hands the bytes to loadData, which replaces the whole content and fills one
 * vector of entries plus, for each group, lists of indexes into the entry and subgroup tables.
 * Those indexes stay right because the tables only grow at the end or are cleared together. The
 * static functions convert between text, code bytes and image names and need no loaded list.
 */
#include "ui/emoticon/emojicatalog.h"

#include <QFile>
#include <QtEndian>

namespace {
// Later versions of the list put the version that brought an emoji ("E1.0") in front of
// its name; the name alone is what people search for.
QString stripVersion(const QString& name)
{
    if (name.size() < 4 || name.at(0) != QLatin1Char('E') || !name.at(1).isDigit())
        return name;
    int i = 1;
    while (i < name.size() && (name.at(i).isDigit() || name.at(i) == QLatin1Char('.')))
        ++i;
    // Only digits and dots followed by a space count as a version: "E1.0 grinning face" stops at
    // index 4 and gives "grinning face", while a name without that space is returned whole.
    if (i < name.size() && name.at(i) == QLatin1Char(' '))
        return name.mid(i + 1);
    return name;
}
} // namespace

bool EmojiCatalog::loadFile(const QString& path, int format)
{
    if (format != EmojiTestFormat)
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return loadData(file.readAll());
}

void EmojiCatalog::clear()
{
    entryList.clear();
    groupNames.clear();
    subgroupNames.clear();
    groupEntries.clear();
    groupSubgroups.clear();
}

bool EmojiCatalog::loadData(const QByteArray& data)
{
    static const QByteArray groupTag("# group: ");
    static const QByteArray subgroupTag("# subgroup: ");
    static const QByteArray subtotalTag("subtotal:");
    static const QByteArray endTag("#EOF");

    // Empty data is a valid empty list and clears the catalog, while data without a group line is
    // refused below before anything is cleared.
    if (data.isEmpty()) {
        clear();
        return true;
    }
    const int first = data.indexOf(groupTag);
    if (first < 0)
        return false;
    clear();
    entryList.reserve(data.size() / 100);

    // Lines are looked at in place (no copies): the list has some 3,600 of them.
    int pos = data.lastIndexOf('\n', first) + 1;
    // -1 means that no header line was met yet. A new group resets the subgroup, so entries
    // standing before the group's first subgroup line are dropped.
    int currentGroup = -1;
    int currentSubgroup = -1;
    while (pos < data.size()) {
        int end = data.indexOf('\n', pos);
        if (end < 0)
            end = data.size();
        int length = end - pos;
        while (length > 0 && data.at(pos + length - 1) == '\r')
            --length;
        // The line shares the bytes of data and is valid only as long as they are, so what is kept
        // from it is converted to a string first.
        const QByteArray line = QByteArray::fromRawData(data.constData() + pos, length);
        pos = end + 1;

        if (line.contains(endTag))
            break;
        if (line.contains(subtotalTag))
            continue;
        int at = line.indexOf(groupTag);
        if (at >= 0) {
            groupNames.append(QString::fromUtf8(line.mid(at + groupTag.size())));
            groupEntries.append(QVector<int>());
            groupSubgroups.append(QVector<int>());
            currentGroup = groupNames.size() - 1;
            currentSubgroup = -1;
            continue;
        }
        at = line.indexOf(subgroupTag);
        if (at >= 0) {
            if (currentGroup < 0)
                continue;
            subgroupNames.append(QString::fromUtf8(line.mid(at + subgroupTag.size())));
            // Subgroup numbers run on through the whole file instead of restarting in each group.
            currentSubgroup = subgroupNames.size() - 1;
            groupSubgroups[currentGroup].append(currentSubgroup);
            continue;
        }
        if (currentSubgroup < 0 || line.isEmpty())
            continue;

        // "<code points> ; <status> # <emoji> <name>"
        const int semicolon = line.indexOf(';');
        if (semicolon < 0)
            continue;
        // The first "# " after the semicolon is the separator, so a later one in the emoji or the
        // name does no harm.
        const int hash = line.indexOf("# ", semicolon + 1);
        if (hash < 0)
            continue;
        const int space = line.indexOf(' ', hash + 2);
        const int emojiEnd = space < 0 ? line.size() : space;
        const QString emoji = QString::fromUtf8(line.constData() + hash + 2, emojiEnd - hash - 2);
        // A NUL is no character of an emoji (and could not be told from the padding of the
        // code bytes).
        if (emoji.contains(QChar(0)))
            continue;
        // The code comes from the emoji as written in the line, not from the code point column.
        const QByteArray code = codeBytes(emoji);
        if (code.isEmpty())
            continue;
        const QByteArray status =
            QByteArray::fromRawData(line.constData() + semicolon + 1, hash - semicolon - 1)
                .trimmed();

        Entry entry;
        entry.number = entryList.size() + 1;
        entry.code = code;
        if (space >= 0)
            entry.name = stripVersion(
                QString::fromUtf8(line.constData() + space + 1, line.size() - space - 1));
        entry.group = currentGroup;
        entry.subgroup = currentSubgroup;
        // Older lists know "non-fully-qualified"; newer ones also "minimally-qualified",
        // "unqualified" and "component": only the plain status is the keyboard form.
        entry.fullyQualified = status == "fully-qualified";
        // The size before the append is the index the new entry gets, so this must come before the
        // entry is added.
        groupEntries[currentGroup].append(entryList.size());
        entryList.append(entry);
    }
    return true;
}

QList<QByteArray> EmojiCatalog::emojisInGroup(const QString& group) const
{
    QList<QByteArray> list;
    const int g = groupNames.indexOf(group);
    if (g < 0)
        return list;
    const QVector<int>& indexes = groupEntries.at(g);
    list.reserve(indexes.size());
    for (int i = indexes.size() - 1; i >= 0; --i)
        list.append(entryList.at(indexes.at(i)).code);
    return list;
}

QVector<int> EmojiCatalog::entriesOfGroup(int group) const
{
    return group >= 0 && group < groupEntries.size() ? groupEntries.at(group) : QVector<int>();
}

QVector<int> EmojiCatalog::subgroupsOfGroup(int group) const
{
    return group >= 0 && group < groupSubgroups.size() ? groupSubgroups.at(group) : QVector<int>();
}

int EmojiCatalog::indexOf(const QByteArray& code) const
{
    for (int i = 0; i < entryList.size(); ++i) {
        if (entryList.at(i).code == code)
            return i;
    }
    return -1;
}

QVector<int> EmojiCatalog::search(const QString& query) const
{
    QVector<int> found;
    const QStringList words = query.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // A blank query finds nothing; without this check the loop below would accept every entry,
    // having no word to fail on.
    if (words.isEmpty())
        return found;
    for (int i = 0; i < entryList.size(); ++i) {
        const QString& name = entryList.at(i).name;
        bool all = true;
        for (const QString& word : words) {
            if (!name.contains(word, Qt::CaseInsensitive)) {
                all = false;
                break;
            }
        }
        if (all)
            found.append(i);
    }
    return found;
}

QByteArray EmojiCatalog::codeBytes(const QString& text)
{
    const QVector<uint> points = text.toUcs4();
    QByteArray code(points.size() * 4, '\0');
    for (int i = 0; i < points.size(); ++i)
        qToLittleEndian<quint32>(points.at(i), code.data() + 4 * i);
    // U+1F600 is stored as 00 F6 01 00 and cut to 00 F6 01. Only the end of the sequence is cut,
    // so zeros between code points stay.
    int size = code.size();
    while (size > 0 && code.at(size - 1) == '\0')
        --size;
    code.truncate(size);
    return code;
}

QString EmojiCatalog::textFromCodeBytes(const QByteArray& code)
{
    // Puts back the zeros that codeBytes cut: 00 F6 01 gets one more byte and reads as 0x1F600.
    QByteArray padded = code;
    while (padded.size() % 4 != 0)
        padded.append('\0');
    QVector<uint> points;
    points.reserve(padded.size() / 4);
    for (int i = 0; i < padded.size(); i += 4) {
        const quint32 cp = qFromLittleEndian<quint32>(padded.constData() + i);
        if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            continue;
        points.append(cp);
    }
    return QString::fromUcs4(points.constData(), points.size());
}

QString EmojiCatalog::imageFileName(const QByteArray& code)
{
    if (code.isEmpty())
        return QString();
    // Reversing puts the highest byte first: 00 F6 01 becomes "01f600" and then "1f600".
    QByteArray reversed(code.size(), '\0');
    for (int i = 0; i < code.size(); ++i)
        reversed[i] = code.at(code.size() - 1 - i);
    QString name = QString::fromLatin1(reversed.toHex());
    // Removing one zero is enough: code bytes do not end in a zero byte, so the first hex pair is
    // not "00".
    if (name.startsWith(QLatin1Char('0')))
        name.remove(0, 1);
    return name + QStringLiteral(".png");
}
