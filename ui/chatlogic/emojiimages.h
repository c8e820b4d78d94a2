#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QUrl>

class EmojiCatalog;

// Emoji drawn as images in the conversation view. The image reference of an emoji is built
// here from its code points ("parlox-emoji:1f468-200d-1f469.png"), never taken from message
// text, and the view resolves it only inside the emoji image folder.
class EmojiImageSet {
public:
    // The URL scheme of emoji images in a view's document.
    static QString scheme();

    // The sequences of the catalogue that have an image among imageFiles (file names such as
    // "1f600.png"). The image set leaves out the emoji presentation selector U+FE0F in many
    // names, so a sequence is also matched without it.
    static EmojiImageSet fromCatalog(const EmojiCatalog& catalog, const QSet<QString>& imageFiles);

    // Adds one sequence with its image file name.
    void insert(const QString& text, const QString& fileName);
    bool isEmpty() const { return files.isEmpty(); }
    int size() const { return files.size(); }
    // The image file name of a whole sequence, or an empty string.
    QString fileOf(const QString& text) const { return files.value(text); }

    // The text without emoji presentation selectors (U+FE0F).
    static QString withoutSelectors(const QString& text);
    // "1f600.png" for U+1F600: code points in lower-case hexadecimal joined by '-'.
    static QString fileNameOf(const QString& text);
    // The image reference of a file name.
    static QUrl urlOf(const QString& fileName);
    // The file name an image reference names when it is one of ours and well formed (hex
    // code points and '-' only, so it can name nothing outside the image folder), else "".
    static QString fileNameFromUrl(const QUrl& url);
    // The emoji text an image reference stands for, or "" when it is not one of ours.
    static QString textFromUrl(const QUrl& url);

    // The folder the images are read from.
    void setDirectory(const QString& directory) { folder = directory; }
    QString directory() const { return folder; }
    // The file an image reference names: only references of ours to an image of this set,
    // inside the folder; "" for anything else.
    QString imagePath(const QUrl& url) const;

    // Replaces each emoji sequence in the text parts of already safe HTML (tags and entities
    // are left as they are) with an image reference of size x size pixels that carries the
    // emoji as its alternative text and tool tip. Longest sequence wins. At most maxImages
    // are made (negative: no limit); the emoji after them stay text, which costs the view far
    // less than an image object each.
    QString withImages(const QString& safeHtml, int size, int maxImages = -1) const;

private:
    QHash<QString, QString> files; // emoji text -> file name
    QSet<QString> fileNames; // the values of files
    QSet<ushort> firstUnits; // first UTF-16 unit of any sequence, for a quick skip
    int longest = 0; // in UTF-16 units
    QString folder;
};
