/*
 * Splits text into checkable words and tells which of them a Hunspell dictionary or the user's own
 * word list accepts. A dictionary is chosen by locale name from the files found on disk, then
 * opened; text passes through words(), and misspelled() asks isCorrect() about each range. The
 * personal words live apart from the dictionary, so they may be loaded before or after open(),
 * which teaches them to each newly opened speller. Answers are cached by exact spelling and
 * dropped when the dictionary changes. Without Hunspell the same interface compiles, opens nothing
 * and accepts every word.
 */
#include "ui/spellcheck/spellchecker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <QSet>
#include <QTextCodec>

#ifdef PARLOX_HAVE_HUNSPELL
#include <hunspell/hunspell.hxx>
#endif

#include <string>

// State behind SpellChecker. The speller and codec belong together and are replaced together by
// open(); personalWords outlives them.
class SpellCheckerPrivate {
public:
#ifdef PARLOX_HAVE_HUNSPELL
    std::unique_ptr<Hunspell> speller;
    // The dictionary's own encoding; null for UTF-8.
    QTextCodec* codec = nullptr;

    // Hunspell takes bytes in the encoding its dictionary declares, so each word going in passes
    // through here and each suggestion coming back through decode().
    std::string encode(const QString& word) const
    {
        const QByteArray bytes = codec ? codec->fromUnicode(word) : word.toUtf8();
        return std::string(bytes.constData(), size_t(bytes.size()));
    }
    QString decode(const std::string& bytes) const
    {
        const QByteArray raw(bytes.data(), int(bytes.size()));
        return codec ? codec->toUnicode(raw) : QString::fromUtf8(raw);
    }
#endif
    QString language;
    QString personalPath;
    QSet<QString> personalWords;
    // Answers so far: the composer checks its whole paragraph again at every keystroke.
    mutable QHash<QString, bool> answers;
    static constexpr int MaxAnswers = 20000;

    // Drops the cached verdict, which may be "wrong" from before the word was added, and hands the
    // word to the open speller. With no speller open this is enough: open() teaches the whole
    // personal list later.
    void teach(const QString& word)
    {
        answers.remove(word);
#ifdef PARLOX_HAVE_HUNSPELL
        if (speller)
            speller->add(encode(word));
#else
        Q_UNUSED(word)
#endif
    }
};

namespace {

bool isApostrophe(QChar c)
{
    return c == QLatin1Char('\'') || c == QChar(0x2019);
}

bool isWordChar(QChar c)
{
    return c.isLetter() || c.isMark();
}

// A neighbour that makes the run part of something that is not a word.
bool glues(QChar c)
{
    return c.isDigit() || c == QLatin1Char('_');
}

// Judged on the whole whitespace-separated token, so in "mail user@host now" neither "user" nor
// "host" is checked while "mail" and "now" are.
bool isLinkLike(const QStringRef& token)
{
    return token.contains(QLatin1String("://")) || token.contains(QLatin1Char('@'))
        || token.startsWith(QLatin1String("www."), Qt::CaseInsensitive);
}

// True only with at least one upper-case letter and no lower-case one. Words in scripts without
// case therefore return false and are still checked, and so is "HTTPs".
bool isCapitals(const QStringRef& word)
{
    bool cased = false;
    for (QChar c : word) {
        if (c.isLower())
            return false;
        cased = cased || c.isUpper();
    }
    return cased;
}

// Appends the checkable words of one token, the half-open range [from, to). Neighbours are looked
// at only inside the token, and the ranges are positions in the whole text, not in the token.
void wordsOfToken(const QString& text, int from, int to, QVector<SpellChecker::Range>& out)
{
    int i = from;
    while (i < to) {
        if (!isWordChar(text.at(i))) {
            ++i;
            continue;
        }
        const int start = i;
        while (i < to) {
            // An apostrophe joins only when a letter follows: "don't" is one run of five, while
            // "dogs'" ends after the "s" and a leading quote never starts a run.
            if (isWordChar(text.at(i)))
                ++i;
            else if (isApostrophe(text.at(i)) && i + 1 < to && isWordChar(text.at(i + 1)))
                i += 2;
            else
                break;
        }
        const int end = i;
        const QChar before = start > from ? text.at(start - 1) : QChar();
        const QChar after = end < to ? text.at(end) : QChar();
        bool skip = end - start < 2 || glues(before) || glues(after);
        // Names joined by dots (file.txt, example.org, e.g.) are not words of the language.
        const bool dotBefore =
            before == QLatin1Char('.') && start - 1 > from && text.at(start - 2).isLetterOrNumber();
        // In "file.txt" the dot has a letter on both sides, so both halves are skipped. In "end."
        // nothing follows the dot within the token, so "end" is checked.
        const bool dotAfter =
            after == QLatin1Char('.') && end + 1 < to && text.at(end + 1).isLetterOrNumber();
        skip = skip || dotBefore || dotAfter || isCapitals(text.midRef(start, end - start));
        if (!skip)
            out.append({ start, end - start });
    }
}

} // namespace

SpellChecker::SpellChecker()
    : d(new SpellCheckerPrivate)
{
}

SpellChecker::~SpellChecker() = default;

bool SpellChecker::isCompiledIn()
{
#ifdef PARLOX_HAVE_HUNSPELL
    return true;
#else
    return false;
#endif
}

QStringList SpellChecker::systemDictionaryDirs()
{
    return { QStringLiteral("/usr/share/hunspell"), QStringLiteral("/usr/share/myspell"),
        QStringLiteral("/usr/local/share/hunspell"), QStringLiteral("/app/share/hunspell") };
}

QStringList SpellChecker::availableLanguages(const QStringList& dirs)
{
    QStringList languages;
    for (const QString& dir : dirs) {
        const QDir directory(dir);
        const QStringList affixes =
            directory.entryList({ QStringLiteral("*.aff") }, QDir::Files | QDir::Readable);
        for (const QString& affix : affixes) {
            // Cuts the four characters of ".aff"; the language counts only if its ".dic" lies in
            // the same directory.
            const QString language = affix.chopped(4);
            if (directory.exists(language + QStringLiteral(".dic")) && !language.isEmpty()
                && !languages.contains(language))
                languages.append(language);
        }
    }
    languages.sort();
    return languages;
}

// Expects the list in name order, as availableLanguages() returns it, since first() decides ties.
QString SpellChecker::pickLanguage(const QString& localeName, const QStringList& available)
{
    if (available.isEmpty())
        return QString();
    // "de_AT.UTF-8" and "de-AT" name the same locale as "de_AT".
    QString name = localeName.section(QLatin1Char('.'), 0, 0);
    name.replace(QLatin1Char('-'), QLatin1Char('_'));
    if (available.contains(name))
        return name;
    const QString languagePart = name.section(QLatin1Char('_'), 0, 0);
    if (!languagePart.isEmpty()) {
        QStringList sameLanguage;
        for (const QString& candidate : available) {
            // The underscore keeps a short code from matching a longer one that merely begins with
            // the same letters.
            if (candidate == languagePart || candidate.startsWith(languagePart + QLatin1Char('_')))
                sameLanguage.append(candidate);
        }
        if (!sameLanguage.isEmpty()) {
            // The language's home country first (de_DE for de_AT), then name order.
            const QString home = languagePart + QLatin1Char('_') + languagePart.toUpper();
            // For "de_AT" with de_CH and de_DE this gives de_DE. For "en_AU" with en_GB and en_US
            // there is no "en_EN", so the first, en_GB, is taken.
            return sameLanguage.contains(home) ? home : sameLanguage.first();
        }
    }
    const QString fallback = QStringLiteral("en_US");
    return available.contains(fallback) ? fallback : available.first();
}

bool SpellChecker::open(const QString& language, const QStringList& dirs)
{
#ifdef PARLOX_HAVE_HUNSPELL
    // The old dictionary goes first, so a failed open() leaves the checker not ready rather than
    // on the former language. Cached answers belonged to that dictionary and go too.
    d->speller.reset();
    d->codec = nullptr;
    d->language.clear();
    d->answers.clear();
    // The name becomes part of a file path, so a slash is refused to keep the lookup within the
    // given directories.
    if (language.isEmpty() || language.contains(QLatin1Char('/')))
        return false;
    for (const QString& dir : dirs) {
        const QString affix = QDir(dir).filePath(language + QStringLiteral(".aff"));
        const QString words = QDir(dir).filePath(language + QStringLiteral(".dic"));
        // Both files must be readable in the same directory; otherwise the next one is tried.
        if (!QFileInfo(affix).isReadable() || !QFileInfo(words).isReadable())
            continue;
        auto speller = std::make_unique<Hunspell>(
            QFile::encodeName(affix).constData(), QFile::encodeName(words).constData());
        const QByteArray encoding = QByteArray::fromStdString(speller->get_dict_encoding());
        QTextCodec* codec = QTextCodec::codecForName(encoding);
        d->codec = codec && codec->mibEnum() != 106 ? codec : nullptr; // 106: UTF-8
        d->speller = std::move(speller);
        d->language = language;
        // Must come after codec and speller are set, because teach() uses both.
        for (const QString& word : qAsConst(d->personalWords))
            d->teach(word);
        return true;
    }
    return false;
#else
    Q_UNUSED(language)
    Q_UNUSED(dirs)
    return false;
#endif
}

bool SpellChecker::openForLocale(const QLocale& locale, const QStringList& dirs)
{
    // With no dictionaries installed the picked name is empty, and open() turns that into false.
    return open(pickLanguage(locale.name(), availableLanguages(dirs)), dirs);
}

bool SpellChecker::isReady() const
{
#ifdef PARLOX_HAVE_HUNSPELL
    return d->speller != nullptr;
#else
    return false;
#endif
}

QString SpellChecker::language() const
{
    return d->language;
}

// Adds to the words already held instead of replacing them. The path is kept even if the file
// cannot be opened, so a list that does not exist yet can be created by the first addToPersonal().
void SpellChecker::setPersonalWordList(const QString& path)
{
    d->personalPath = path;
    if (path.isEmpty())
        return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    while (!file.atEnd()) {
        const QString word = QString::fromUtf8(file.readLine()).trimmed();
        if (!word.isEmpty() && !d->personalWords.contains(word)) {
            d->personalWords.insert(word);
            d->teach(word);
        }
    }
}

QString SpellChecker::personalWordList() const
{
    return d->personalPath;
}

bool SpellChecker::isCorrect(const QString& word) const
{
#ifdef PARLOX_HAVE_HUNSPELL
    // Personal words are settled before the cache and the speller, by exact spelling.
    if (!d->speller || word.isEmpty() || d->personalWords.contains(word))
        return true;
    const auto known = d->answers.constFind(word);
    if (known != d->answers.cend())
        return *known;
    // A full cache is emptied at once; this costs only repeated lookups.
    if (d->answers.size() >= SpellCheckerPrivate::MaxAnswers)
        d->answers.clear();
    const bool correct = d->speller->spell(d->encode(word));
    d->answers.insert(word, correct);
    return correct;
#else
    Q_UNUSED(word)
    return true;
#endif
}

QStringList SpellChecker::suggestions(const QString& word, int limit) const
{
    QStringList result;
#ifdef PARLOX_HAVE_HUNSPELL
    if (!d->speller || word.isEmpty())
        return result;
    for (const std::string& suggestion : d->speller->suggest(d->encode(word))) {
        // Counted on accepted entries, so empty or duplicate suggestions do not use up the limit.
        if (result.size() >= limit)
            break;
        const QString text = d->decode(suggestion);
        if (!text.isEmpty() && !result.contains(text))
            result.append(text);
    }
#else
    Q_UNUSED(word)
    Q_UNUSED(limit)
#endif
    return result;
}

bool SpellChecker::addToPersonal(const QString& word)
{
    const QString trimmed = word.trimmed();
    // The file holds one word per line, so a line break inside would come back as two words.
    if (trimmed.isEmpty() || trimmed.contains(QLatin1Char('\n')))
        return false;
    // Taken into memory before writing, which is why the word still counts as correct when false
    // is returned for a failed write.
    if (!d->personalWords.contains(trimmed)) {
        d->personalWords.insert(trimmed);
        d->teach(trimmed);
    }
    if (d->personalPath.isEmpty())
        return true;
    // The whole list is written anew: an interrupted write leaves the old one.
    QStringList sorted = d->personalWords.values();
    sorted.sort();
    QSaveFile file(d->personalPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    file.write(sorted.join(QLatin1Char('\n')).toUtf8() + '\n');
    // Only commit() puts the new file in place of the old one, and its result also covers errors
    // from write().
    return file.commit();
}

QVector<SpellChecker::Range> SpellChecker::words(const QString& text)
{
    QVector<Range> out;
    int i = 0;
    const int size = text.size();
    while (i < size) {
        while (i < size && text.at(i).isSpace())
            ++i;
        const int start = i;
        while (i < size && !text.at(i).isSpace())
            ++i;
        // The token is empty when the text ends in whitespace.
        if (i > start && !isLinkLike(text.midRef(start, i - start)))
            wordsOfToken(text, start, i, out);
    }
    return out;
}

QVector<SpellChecker::Range> SpellChecker::misspelled(const QString& text) const
{
    QVector<Range> out;
    if (!isReady())
        return out;
    for (const Range& range : words(text)) {
        if (!isCorrect(text.mid(range.start, range.length)))
            out.append(range);
    }
    return out;
}
