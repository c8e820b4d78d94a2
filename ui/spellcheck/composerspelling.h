#pragma once

#include "ui/spellcheck/spellchecker.h"

#include <QObject>
#include <QPointer>
#include <QSyntaxHighlighter>

class QMenu;
class QTextEdit;

// Underlines the words the checker does not know with a red wave. The marks are drawn over
// the text and never become part of it: what the composer sends is unchanged.
class SpellHighlighter : public QSyntaxHighlighter {
    Q_OBJECT
public:
    SpellHighlighter(QTextDocument* document, const SpellChecker* checker);

    // Longer paragraphs are not checked (UTF-16 units).
    static constexpr int MaxCheckedParagraph = 20000;

    void setActive(bool active);
    bool isActive() const { return active; }

protected:
    void highlightBlock(const QString& text) override;

private:
    const SpellChecker* checker;
    bool active = true;
};

// Spell checking for the composers of one window: one checker (the locale's dictionary, the
// user's own word list), a highlighter per composer and, in the composer's context menu, the
// suggestions for the word under the pointer and "Add to dictionary". Without a dictionary
// the composers are left as they are.
class ComposerSpelling : public QObject {
    Q_OBJECT
public:
    explicit ComposerSpelling(QObject* parent = nullptr);
    ~ComposerSpelling() override;

    SpellChecker& checker() { return spell; }
    // Opens the dictionary for the locale from the given directories (the system's by default)
    // and reads the personal word list; false when no dictionary was found.
    bool load(const QString& personalWordList, const QLocale& locale = QLocale(),
        const QStringList& dirs = SpellChecker::systemDictionaryDirs());

    // Checks this composer too (again is harmless).
    void attach(QTextEdit* composer);
    // On or off for every composer (the user's setting).
    void setEnabled(bool enabled);
    bool isEnabled() const { return enabled; }
    // Whether the composer's text is being checked now.
    bool isChecking(QTextEdit* composer) const;

    // The composer's context menu for a point in its viewport: the standard entries, with the
    // suggestions and "Add to dictionary" first when the word there is misspelled. The caller
    // owns the menu.
    QMenu* createContextMenu(QTextEdit* composer, const QPoint& viewportPos);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Checked {
        QPointer<QTextEdit> composer;
        QPointer<SpellHighlighter> highlighter;
    };
    // Redraws the marks of every composer (on, off or anew). Redrawing is no edit: the
    // composers do not report it as a change of their text.
    void refresh(bool all);

    SpellChecker spell;
    QList<Checked> checked;
    bool enabled = true;
};
