#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The recently used emoji, newest first, at most ten, kept in a small text file (one emoji
// a line, its code points in hexadecimal separated by spaces) so the list survives restarts.
class EmojiRecents {
public:
    static constexpr int maximum = 10;

    // An emoji picked from the full list: put in front unless already present.
    void pickedFromList(const QByteArray& code);
    // An emoji picked from the recent list: moves to the front.
    void pickedFromRecents(const QByteArray& code);
    const QList<QByteArray>& codes() const { return list; }
    void setCodes(const QList<QByteArray>& codes);

    // Reads the file; a missing file gives an empty list. Unreadable lines and duplicates
    // are skipped, and no more than ten are kept.
    bool load(const QString& path);
    bool save(const QString& path) const;

    static QByteArray fromText(const QByteArray& text);
    static QByteArray toText(const QByteArray& code);

private:
    QList<QByteArray> list;
};
