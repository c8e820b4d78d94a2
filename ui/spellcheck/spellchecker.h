#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>

class SpellCheckerPrivate;

// Checks words against one of the system's spelling dictionaries (a pair "<lang>.aff" and
// "<lang>.dic", as Debian's hunspell-* packages install them), plus a personal word list the
// user added to. No widgets: the composer's underline and menu are built on top of it.
//
// Without a dictionary (none installed, or the program built without the spelling library)
// the checker is simply not ready: every word counts as correct and nothing is suggested.
class SpellChecker {
public:
    // A word in a text, as positions in UTF-16 units.
    struct Range {
        int start = 0;
        int length = 0;
        bool operator==(const Range& other) const
        {
            return start == other.start && length == other.length;
        }
    };

    SpellChecker();
    ~SpellChecker();
    SpellChecker(const SpellChecker&) = delete;
    SpellChecker& operator=(const SpellChecker&) = delete;

    // Whether the program was built with the spelling library.
    static bool isCompiledIn();
    // Where the system keeps its dictionaries.
    static QStringList systemDictionaryDirs();
    // The languages ("en_US", "de_DE", ...) for which one of the directories holds both files,
    // sorted, each once.
    static QStringList availableLanguages(const QStringList& dirs);
    // The dictionary for a locale ("de_AT"): the same name, else the same language in another
    // country (the locale's own first, then in name order), else "en_US", else the first
    // available; empty when none is.
    static QString pickLanguage(const QString& localeName, const QStringList& available);

    // Opens the language's dictionary from the first directory that has it; false (and not
    // ready) when there is none or it cannot be read. Words added before are kept.
    bool open(const QString& language, const QStringList& dirs = systemDictionaryDirs());
    // open() with pickLanguage() for the locale.
    bool openForLocale(
        const QLocale& locale = QLocale(), const QStringList& dirs = systemDictionaryDirs());
    bool isReady() const;
    QString language() const;

    // The file of the user's own words, one per line (UTF-8); read now, and written again by
    // addToPersonal(). An empty path keeps added words for this run only.
    void setPersonalWordList(const QString& path);
    QString personalWordList() const;

    // True when the word is known (or the checker is not ready).
    bool isCorrect(const QString& word) const;
    // Replacements for a misspelled word, best first; at most `limit`.
    QStringList suggestions(const QString& word, int limit = 8) const;
    // Takes the word as correct from now on and writes it to the personal list. False when it
    // is not a word or could not be written (it still counts as correct for this run).
    bool addToPersonal(const QString& word);

    // The words a text holds that are checked: runs of letters (with apostrophes inside, as
    // in "don't"), at least two long. Left out: words joined to digits or underscores
    // ("abc123", "my_file"), words in links and addresses, and words in capitals ("HTTP").
    static QVector<Range> words(const QString& text);
    // The words of the text that are not correct; empty when not ready.
    QVector<Range> misspelled(const QString& text) const;

private:
    std::unique_ptr<SpellCheckerPrivate> d;
};
