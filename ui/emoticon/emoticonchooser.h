#pragma once

#include "ui/emoticon/emojicatalog.h"
#include "ui/emoticon/emojirecents.h"

#include <QByteArray>
#include <QModelIndex>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QVector>
#include <QWidget>

namespace Ui {
class EmoticonChooser;
}
class QStandardItem;
class QStandardItemModel;

// A small frameless panel for picking an emoji: one group at a time, a row of group icons and
// a row of recently used emoji. Picking emits the emoji's code bytes; textOf() turns them
// back into the text to insert (as plain text).
class EmoticonChooser : public QWidget {
    Q_OBJECT
public:
    explicit EmoticonChooser(QWidget* parent = nullptr);
    ~EmoticonChooser() override;

    // The data directory that holds "emoticons/Twemoji/72x72" (e.g. "/usr/share/parlox").
    void setResourcePath(const QString& dataDirectory);
    // The first of the program's data folders that holds the images: the one of the prefix
    // it was built for, "/usr/share/parlox", the one beside the executable's prefix, then the
    // executable's own folder (a build tree). The first candidate when none holds them.
    static QString installedDataDirectory();
    QString imageDirectory() const { return imageDir; }
    // File that keeps the recently used emoji (per user, e.g. "recent-emoji.txt" in the
    // user's data directory), read at once and written on change.
    void setRecentsFile(const QString& path);

    const EmojiCatalog& catalog() const { return emojiCatalog; }
    // True when the images are missing and the emoji are drawn with a colour emoji font.
    bool usesFontFallback() const { return fontFallback; }

    // Shows the chooser in its parent with its bottom-left corner at the anchor's top-left
    // corner (anchor mapped into the parent), kept inside the parent.
    void popUpAbove(QWidget* anchor);

    // Where the chooser goes: anchor in the parent's coordinates, the parent's rectangle.
    static QPoint popupPosition(
        const QRect& anchor, const QSize& chooserSize, const QRect& parentRect);
    // The text of code bytes, for inserting into the composer as plain text.
    static QString textOf(const QByteArray& code) { return EmojiCatalog::textFromCodeBytes(code); }

signals:
    void emoticonClicked(QByteArray emoticon);

private slots:
    void on_buttonExpand_clicked();
    void on_listClassifier_clicked(const QModelIndex& index);
    void on_listChooser_clicked(const QModelIndex& index);
    void on_listPreferred_clicked(const QModelIndex& index);
    void on_textEmojiSearch_textChanged(const QString& text);

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void fillModels();
    void refreshPreferred();
    void pick(const QByteArray& code, bool fromRecents);
    QStandardItem* makeItem(const QByteArray& code) const;
    void setExpanded(bool on);
    void showGroup(int group);

    Ui::EmoticonChooser* ui;
    QStandardItemModel* preferredModel;
    QStandardItemModel* chooserModel;
    QStandardItemModel* classifierModel;
    QStandardItemModel* searchModel;
    EmojiCatalog emojiCatalog;
    EmojiRecents recents;
    QString imageDir;
    QString recentsFile;
    mutable QString fontFamily; // colour emoji font, when installed
    mutable bool fontLooked = false;
    QVector<int> groupSizes; // emoji offered per chooser model column
    int currentGroup = 0;
    int expandedHeight = 200;
    bool expanded = false;
    bool filled = false;
    bool fontFallback = false;
};
