#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVector>

// The emoji list read from Unicode's emoji-test text file: groups, subgroups and entries in
// file order. Code bytes of an emoji are its code points as 32-bit little-endian integers,
// concatenated, with the trailing zero bytes of the whole sequence removed.
class EmojiCatalog {
public:
    enum Format { EmojiTestFormat = 1 };

    struct Entry {
        int number = 0; // running number, 1 for the first entry of the file
        QByteArray code; // code bytes
        QString name;
        int group = -1;
        int subgroup = -1;
        bool fullyQualified = true;
    };

    // Reads the file; any format but EmojiTestFormat returns false without reading. On
    // failure the previous content stays.
    bool loadFile(const QString& path, int format);
    // The same for bytes already in memory.
    bool loadData(const QByteArray& data);
    void clear();

    int count() const { return entryList.size(); }
    QStringList groups() const { return groupNames; }
    QStringList subgroups() const { return subgroupNames; }
    // The code bytes of the group's entries, the group's last entry first; empty for an
    // unknown group.
    QList<QByteArray> emojisInGroup(const QString& group) const;

    const QVector<Entry>& entries() const { return entryList; }
    // Indexes into entries() of the group's entries in file order.
    QVector<int> entriesOfGroup(int group) const;
    // Indexes into subgroups() of the group's subgroups.
    QVector<int> subgroupsOfGroup(int group) const;
    // Index of the entry with these code bytes, or -1.
    int indexOf(const QByteArray& code) const;
    // Indexes of the entries whose name contains every word of the query (case-insensitive),
    // in file order.
    QVector<int> search(const QString& query) const;

    // Code bytes of a text (its code points as above).
    static QByteArray codeBytes(const QString& text);
    // The text of code bytes; code points that are not valid characters are left out.
    static QString textFromCodeBytes(const QByteArray& code);
    // Image file name as the 72x72 image set names it: "1f600.png", "263a.png", "a9.png".
    static QString imageFileName(const QByteArray& code);

private:
    QVector<Entry> entryList;
    QStringList groupNames;
    QStringList subgroupNames;
    QVector<QVector<int>> groupEntries;
    QVector<QVector<int>> groupSubgroups;
};
