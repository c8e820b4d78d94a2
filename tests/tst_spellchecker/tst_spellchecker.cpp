// The spelling checker without widgets: which parts of a message are words, the dictionary
// for a locale, checking and suggestions against a tiny dictionary of its own (dict/), the
// user's own words kept across runs, and no dictionary at all.

#include "ui/spellcheck/spellchecker.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Literals are decoded as UTF-8. The result is a real QStringList because QFETCH needs the fetched
// type to match the column's type exactly.
QStringList list(std::initializer_list<const char*> words)
{
    QStringList out;
    for (const char* word : words)
        out << QString::fromUtf8(word);
    return out;
}

// Turns ranges back into text so that a failure shows words instead of offsets. In "hello wrold"
// the range with start 6 and length 5 gives "wrold"; a wrong offset shows up as different text.
// Order and repeats are kept, so comparisons check them too.
QStringList wordsOf(const QString& text, const QVector<SpellChecker::Range>& ranges)
{
    QStringList out;
    for (const SpellChecker::Range& range : ranges)
        out << text.mid(range.start, range.length);
    return out;
}

} // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data fills the table for the test
// of the same name. Helpers therefore stay outside the slots section. Each test makes its own
// checker; only the fixture directory is shared.
class TestSpellChecker : public QObject {
    Q_OBJECT

private:
    // Set once in initTestCase(), before the other tests, and only read after that.
    QString dictDir;

    // Returns the result of open() unchecked, so callers wrap it in QVERIFY and stop in their own
    // test if it fails.
    bool openFixture(SpellChecker& checker)
    {
        return checker.open(QStringLiteral("test"), { dictDir });
    }

private slots:
    void initTestCase()
    {
        // One file is looked up to find the directory, because the checker takes directories to
        // search and a language name separately.
        dictDir = QFileInfo(QFINDTESTDATA("dict/test.aff")).absolutePath();
        QVERIFY(!dictDir.isEmpty());
    }

    void words_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("words");
        QTest::newRow("plain") << "hello wrold" << list({ "hello", "wrold" });
        QTest::newRow("punctuation around") << "(hello), \"world\"!" << list({ "hello", "world" });
        QTest::newRow("apostrophe inside") << "don't stop" << list({ "don't", "stop" });
        QTest::newRow("typographic apostrophe")
            << QStringLiteral("don\u2019t") << QStringList { QStringLiteral("don\u2019t") };
        // Only an apostrophe between letters belongs to the word: "don't" stays whole, while
        // "dogs'" gives "dogs".
        QTest::newRow("apostrophe at the end") << "dogs' toys" << list({ "dogs", "toys" });
        // The whole run is dropped, not just the digits: neither "abc" nor "lives" nor "my" may
        // come out as a word.
        QTest::newRow("joined to digits or underscores")
            << "abc123 9lives my_file ok" << list({ "ok" });
        QTest::newRow("links and addresses")
            << "see https://exmaple.org/pathh and me@hostt.org or www.foo.bar"
            << list({ "see", "and", "or" });
        // A dot inside a run rules the run out, but a dot that merely ends it does not, so "end."
        // still gives "end".
        QTest::newRow("dotted names") << "file.txt e.g. end." << list({ "end" });
        // Words all in capitals are left out. A single leading capital is no reason to skip, as
        // "Straße" below shows.
        QTest::newRow("capitals") << "HTTP is OK" << list({ "is" });
        QTest::newRow("single letters") << "a b c" << QStringList();
        // Ranges count QString's UTF-16 units, not bytes: "Straße" has length 6 and "über" starts
        // at 7.
        QTest::newRow("letters beyond ASCII")
            << QStringLiteral("Stra\u00dfe \u00fcber")
            << QStringList { QStringLiteral("Stra\u00dfe"), QStringLiteral("\u00fcber") };
        QTest::newRow("several lines") << "one\ntwo" << list({ "one", "two" });
        QTest::newRow("empty") << "" << QStringList();
    }
    void words()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, words);
        QCOMPARE(wordsOf(text, SpellChecker::words(text)), words);
    }

    void pickLanguage_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QStringList>("available");
        QTest::addColumn<QString>("picked");
        const QStringList both = list({ "de_DE", "en_US" });
        QTest::newRow("exact") << "de_DE" << both << "de_DE";
        QTest::newRow("with an encoding") << "de_DE.UTF-8" << both << "de_DE";
        QTest::newRow("written with a dash") << "de-DE" << both << "de_DE";
        QTest::newRow("same language, other country") << "de_AT" << both << "de_DE";
        // de_AT comes first in the list, yet de_DE wins because its country code repeats the
        // language code.
        QTest::newRow("the language's home country first")
            << "de_CH" << list({ "de_AT", "de_DE", "en_US" }) << "de_DE";
        // No entry repeats "en" as its country, so list order decides: en_GB stands before en_ZA.
        QTest::newRow("else the first of the language")
            << "en_AU" << list({ "de_DE", "en_GB", "en_ZA" }) << "en_GB";
        QTest::newRow("unknown language falls back to en_US") << "fr_FR" << both << "en_US";
        QTest::newRow("C locale") << "C" << both << "en_US";
        QTest::newRow("no en_US: the first there is")
            << "fr_FR" << list({ "de_DE", "nl_NL" }) << "de_DE";
        QTest::newRow("none installed") << "en_US" << QStringList() << "";
    }
    void pickLanguage()
    {
        QFETCH(QString, locale);
        QFETCH(QStringList, available);
        QFETCH(QString, picked);
        QCOMPARE(SpellChecker::pickLanguage(locale, available), picked);
    }

    void availableLanguagesNeedBothFiles()
    {
        // The fixture directory also holds "halfonly", an affix file without a word list, which
        // must not be listed. An empty directory and a missing one add nothing.
        QTemporaryDir empty;
        QCOMPARE(SpellChecker::availableLanguages(
                     { dictDir, empty.path(), QStringLiteral("/nonexistent") }),
            list({ "test" }));
    }

    void checking_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("misspelled");
        QTest::newRow("all known") << "hello world" << QStringList();
        QTest::newRow("one typo") << "hello wrold" << list({ "wrold" });
        QTest::newRow("capitalised known word") << "Hello World" << QStringList();
        QTest::newRow("apostrophe word") << "don't" << QStringList();
        // What counts as misspelled depends on the fixture's word list alone: it has "colour" but
        // not "color".
        QTest::newRow("other spelling") << "colour color" << list({ "color" });
        QTest::newRow("letters beyond ASCII")
            << QStringLiteral("Stra\u00dfe Strasse") << list({ "Strasse" });
        // "wrold" and "xyzzy" would be marked as plain words; inside a link they are never looked
        // up.
        QTest::newRow("links are not checked")
            << "hello https://wrold.example/xyzzy" << QStringList();
    }
    void checking()
    {
        if (!SpellChecker::isCompiledIn())
            QSKIP("built without the spelling library");
        QFETCH(QString, text);
        QFETCH(QStringList, misspelled);
        SpellChecker checker;
        QVERIFY(openFixture(checker));
        QVERIFY(checker.isReady());
        QCOMPARE(checker.language(), QStringLiteral("test"));
        QCOMPARE(wordsOf(text, checker.misspelled(text)), misspelled);
    }

    void suggestions()
    {
        if (!SpellChecker::isCompiledIn())
            QSKIP("built without the spelling library");
        SpellChecker checker;
        QVERIFY(openFixture(checker));
        // Only membership is tested, since the order and number of suggestions are up to the
        // spelling library.
        QVERIFY(checker.suggestions(QStringLiteral("wrold")).contains(QStringLiteral("world")));
        QVERIFY(checker.suggestions(QStringLiteral("mesage")).contains(QStringLiteral("message")));
        // The second argument caps the number of suggestions; 0 gives an empty list even for a
        // word that has some.
        QCOMPARE(checker.suggestions(QStringLiteral("wrold"), 0), QStringList());
    }

    // Added words count at once, are on disk, and come back in the next run, whether the list
    // is read before or after the dictionary is opened.
    void personalWordsKept()
    {
        if (!SpellChecker::isCompiledIn())
            QSKIP("built without the spelling library");
        QTemporaryDir home;
        // The file does not exist yet; adding the first word has to create it.
        const QString list = home.filePath(QStringLiteral("words.txt"));
        {
            // The scope ends this checker before the file is read, so the later ones can know the
            // word only from disk.
            SpellChecker checker;
            QVERIFY(openFixture(checker));
            checker.setPersonalWordList(list);
            QVERIFY(!checker.isCorrect(QStringLiteral("Parlox")));
            QVERIFY(checker.addToPersonal(QStringLiteral("Parlox")));
            QVERIFY(checker.addToPersonal(QStringLiteral("Parlox"))); // twice is once
            QVERIFY(checker.isCorrect(QStringLiteral("Parlox")));
            // A blank word is refused with false, unlike a repeated one, which reports success.
            QVERIFY(!checker.addToPersonal(QStringLiteral("  ")));
        }
        QFile file(list);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The exact bytes show one word per line, and that neither the repeat nor the blank left a
        // line.
        QCOMPARE(file.readAll(), QByteArray("Parlox\n"));

        // Here the list is set first, so open() has to bring its words into the new dictionary;
        // for "after" it is setPersonalWordList() that adds them to one already open.
        SpellChecker before;
        before.setPersonalWordList(list);
        QVERIFY(openFixture(before));
        QVERIFY(before.isCorrect(QStringLiteral("Parlox")));
        SpellChecker after;
        QVERIFY(openFixture(after));
        after.setPersonalWordList(list);
        QVERIFY(after.isCorrect(QStringLiteral("Parlox")));
        // The one range left is "wrold": the personal word is accepted without switching off
        // checking for others.
        QCOMPARE(after.misspelled(QStringLiteral("Parlox wrold")).size(), 1);
    }

    // No dictionary: nothing is marked, nothing suggested, nothing fails.
    void withoutDictionary_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("emptyDir");
        QTest::newRow("language not installed") << "zz_ZZ" << false;
        QTest::newRow("no dictionaries at all") << "test" << true;
        QTest::newRow("affix file without word list") << "halfonly" << false;
        QTest::newRow("no language") << "" << false;
        // Seen from the fixture directory this path leads back to the existing "test" files, so
        // the failure must come from refusing the name, not from a missing file.
        QTest::newRow("a path is no language") << "../dict/test" << false;
    }
    void withoutDictionary()
    {
        QFETCH(QString, language);
        QFETCH(bool, emptyDir);
        QTemporaryDir empty;
        SpellChecker checker;
        // There is no skip here: these results must hold in builds without the spelling library
        // too.
        QVERIFY(!checker.open(language, { emptyDir ? empty.path() : dictDir }));
        QVERIFY(!checker.isReady());
        // Without a dictionary every word counts as correct, even this typo, so callers need not
        // ask isReady() first.
        QVERIFY(checker.isCorrect(QStringLiteral("wrold")));
        QCOMPARE(checker.misspelled(QStringLiteral("hello wrold")).size(), 0);
        QCOMPARE(checker.suggestions(QStringLiteral("wrold")), QStringList());
        QVERIFY(!checker.openForLocale(QLocale(QStringLiteral("en_US")), { empty.path() }));
        QVERIFY(!checker.isReady());
    }

    // A checker that was ready and fails to open another dictionary checks nothing, rather
    // than go on with the old language.
    void failedOpenDropsTheOldDictionary()
    {
        if (!SpellChecker::isCompiledIn())
            QSKIP("built without the spelling library");
        SpellChecker checker;
        QVERIFY(openFixture(checker));
        QVERIFY(!checker.open(QStringLiteral("zz_ZZ"), { dictDir }));
        QVERIFY(!checker.isReady());
        QCOMPARE(checker.language(), QString());
        // With the fixture open this word is marked, as checking() shows, so true here means the
        // old dictionary is really gone.
        QVERIFY(checker.isCorrect(QStringLiteral("wrold")));
    }
};

// Runs with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestSpellChecker)
#include "tst_spellchecker.moc"
