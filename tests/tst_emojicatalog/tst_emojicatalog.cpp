/*
 * Checks how an emoji list in Unicode's text format becomes groups, subgroups and numbered
 * entries, and how those are searched and remembered as recent picks. Some tests read the full
 * list from the program's resources, which initTestCase must set up first; others parse small
 * lists held in memory. An emoji passes between catalog, image name and recent list as code bytes:
 * four bytes per code point, lowest byte first, with the zero bytes at the very end removed.
 */
#include "parloxresources.h"
#include "ui/emoticon/emojicatalog.h"
#include "ui/emoticon/emojirecents.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// The exact totals in wholeList belong to this list and change if another one is put in its place.
const QString listResource = QStringLiteral(":/Emoticon/Unicode/5.0/emoji-test.txt");

// Going through UCS-4 turns code points above U+FFFF into surrogate pairs, which a single QChar
// could not hold.
QString fromCodePoints(std::initializer_list<uint> points)
{
    QVector<uint> v(points);
    return QString::fromUcs4(v.constData(), v.size());
}

// Returns an empty string on failure, which callers must check. The file is closed on return, so
// it can be read at once.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return QString();
    return path;
}

// Two groups; a subtotal line after each subgroup; a non-fully-qualified form; a line whose
// comment has no "# " (no entry); data after "#EOF" (ignored).
const char* const smallList =
    "# emoji-test.txt\n"
    "# Format\n"
    "#   Code points; status # emoji name\n"
    "\n"
    "# group: Alpha\n"
    "\n"
    "# subgroup: one\n"
    "1F600      ; fully-qualified     # \xF0\x9F\x98\x80 grinning face\n"
    "263A FE0F  ; fully-qualified     # \xE2\x98\xBA\xEF\xB8\x8F smiling face\n"
    "263A       ; non-fully-qualified # \xE2\x98\xBA smiling face\n"
    "# Alpha subtotal:\t\t3\n"
    "\n"
    "# subgroup: two\n"
    "2600       ; fully-qualified     #\xE2\x98\x80 sun\n"
    "00A9       ; fully-qualified     # \xC2\xA9 copyright\n"
    "# Alpha subtotal:\t\t5\n"
    "\n"
    "# group: Beta\n"
    "# subgroup: three\n"
    "1F4A9      ; fully-qualified     # \xF0\x9F\x92\xA9 pile of poo\n"
    "# Beta subtotal:\t\t1\n"
    "#EOF\n"
    "1F601      ; fully-qualified     # \xF0\x9F\x98\x81 after the end\n";

// How later versions write the list: the version that brought the emoji before its name and
// four statuses.
const char* const laterList =
    "# group: Smileys & Emotion\n"
    "# subgroup: face-smiling\n"
    "1F600                 ; fully-qualified     # \xF0\x9F\x98\x80 E1.0 grinning face\n"
    "263A FE0F             ; fully-qualified     # \xE2\x98\xBA\xEF\xB8\x8F E0.6 smiling face\n"
    "263A                  ; unqualified         # \xE2\x98\xBA E0.6 smiling face\n"
    "1F636 200D 1F32B FE0F ; fully-qualified     # "
    "\xF0\x9F\x98\xB6\xE2\x80\x8D\xF0\x9F\x8C\xAB\xEF\xB8\x8F E13.1 face in clouds\n"
    "1F636 200D 1F32B      ; minimally-qualified # "
    "\xF0\x9F\x98\xB6\xE2\x80\x8D\xF0\x9F\x8C\xAB E13.1 face in clouds\n"
    "\n"
    "# group: Component\n"
    "# subgroup: skin-tone\n"
    "1F3FB                 ; component           # \xF0\x9F\x8F\xBB E1.0 light skin tone\n"
    "\n"
    "# Status Counts\n"
    "# fully-qualified : 2\n"
    "#EOF\n";

// Writes each entry as number:group/subgroup:form:name, so one comparison covers all fields. The
// name is filled in last so that a percent sign in it cannot be taken for a placeholder.
QString describeEntries(const EmojiCatalog& c)
{
    QStringList parts;
    for (const EmojiCatalog::Entry& e : c.entries()) {
        parts << QStringLiteral("%1:%2/%3:%4:%5")
                     .arg(e.number)
                     .arg(e.group)
                     .arg(e.subgroup)
                     .arg(e.fullyQualified ? QStringLiteral("fq") : QStringLiteral("nq"))
                     .arg(e.name);
    }
    return parts.join(QLatin1Char('|'));
}
} // namespace

class TestEmojiCatalog : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { parloxInitResources(); }
    void wholeList();
    void entriesMatchTheirCodePointColumn();
    void groupsInReverseOrder();
    void smallFixture_data();
    void smallFixture();
    void laterVersion();
    void damagedLines_data();
    void damagedLines();
    void failuresKeepTheContent_data();
    void failuresKeepTheContent();
    void codeBytes_data();
    void codeBytes();
    void invalidCodeBytes_data();
    void invalidCodeBytes();
    void searchByName_data();
    void searchByName();
    void recentsRules_data();
    void recentsRules();
    void recentsSurviveInAFile();
};

void TestEmojiCatalog::wholeList()
{
    EmojiCatalog c;
    QVERIFY(c.loadFile(listResource, EmojiCatalog::EmojiTestFormat));
    QCOMPARE(c.count(), 3377);
    QCOMPARE(c.groups(),
        QStringList({ QStringLiteral("Smileys & People"), QStringLiteral("Animals & Nature"),
            QStringLiteral("Food & Drink"), QStringLiteral("Travel & Places"),
            QStringLiteral("Activities"), QStringLiteral("Objects"), QStringLiteral("Symbols"),
            QStringLiteral("Flags") }));
    QCOMPARE(c.subgroups().size(), 76);

    // These add up to 3377, the count above, so each entry belongs to one of the eight groups.
    const QList<int> perGroup { 2069, 119, 104, 256, 69, 207, 284, 269 };
    // Split at a bar because "sky & weather" contains spaces.
    const QStringList lastSubgroups =
        QStringLiteral("clothing|plant-other|dishware|sky & weather|game|other-object|"
                       "geometric|subdivision-flag")
            .split(QLatin1Char('|'));
    // The groups together must hold as many subgroups as the flat list.
    int subgroupTotal = 0;
    for (int g = 0; g < 8; ++g) {
        QCOMPARE(c.entriesOfGroup(g).size(), perGroup.at(g));
        QCOMPARE(c.emojisInGroup(c.groups().at(g)).size(), perGroup.at(g));
        const QVector<int> subs = c.subgroupsOfGroup(g);
        subgroupTotal += subs.size();
        // subgroupsOfGroup gives positions in the flat list of all subgroups, not positions within
        // the group.
        QCOMPARE(c.subgroups().at(subs.last()), lastSubgroups.at(g));
        // The last subgroup of each group has entries like every other.
        const EmojiCatalog::Entry& last = c.entries().at(c.entriesOfGroup(g).last());
        QCOMPARE(last.subgroup, subs.last());
    }
    QCOMPARE(subgroupTotal, 76);

    int fullyQualified = 0;
    for (int i = 0; i < c.count(); ++i) {
        // Numbers start at 1, positions at 0.
        QCOMPARE(c.entries().at(i).number, i + 1);
        fullyQualified += c.entries().at(i).fullyQualified;
    }
    QCOMPARE(fullyQualified, 2623);

    const EmojiCatalog::Entry& first = c.entries().first();
    // U+1F600 is 00 F6 01 00 with the lowest byte first; the zero at the end is dropped.
    QCOMPARE(first.code, QByteArray::fromHex("00f601"));
    QCOMPARE(first.name, QStringLiteral("grinning face"));
    const EmojiCatalog::Entry& wales = c.entries().last();
    QCOMPARE(wales.name, QStringLiteral("Wales"));
    QCOMPARE(wales.group, 7);
    // A flag made of seven code points: the black flag, five tag letters and the closing tag. It
    // checks that long sequences survive the bytes.
    QCOMPARE(EmojiCatalog::textFromCodeBytes(wales.code),
        fromCodePoints({ 0x1F3F4, 0xE0067, 0xE0062, 0xE0077, 0xE006C, 0xE0073, 0xE007F }));
}

// The emoji in the comment and the code points in the first column say the same: compare them
// for every line, read here in the simplest way.
void TestEmojiCatalog::entriesMatchTheirCodePointColumn()
{
    QFile f(listResource);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QList<QByteArray> expected;
    for (const QByteArray& line : f.readAll().split('\n')) {
        // The header has a semicolon in a comment line, so testing for the semicolon alone would
        // not do.
        if (line.startsWith('#') || !line.contains(';'))
            continue;
        QString text;
        // The column is padded with spaces. Without simplified() the split would give empty
        // pieces, which read as code point 0.
        for (const QByteArray& hex : line.left(line.indexOf(';')).simplified().split(' ')) {
            const uint cp = hex.toUInt(nullptr, 16);
            text += QString::fromUcs4(&cp, 1);
        }
        expected << EmojiCatalog::codeBytes(text);
    }
    EmojiCatalog c;
    QVERIFY(c.loadFile(listResource, EmojiCatalog::EmojiTestFormat));
    // Must come before the loop, which uses the catalog's count to index the expected list.
    QCOMPARE(expected.size(), c.count());
    for (int i = 0; i < c.count(); ++i)
        QCOMPARE(c.entries().at(i).code.toHex(), expected.at(i).toHex());
}

void TestEmojiCatalog::groupsInReverseOrder()
{
    EmojiCatalog c;
    QVERIFY(c.loadData(smallList));
    const QList<QByteArray> alpha = c.emojisInGroup(QStringLiteral("Alpha"));
    QCOMPARE(alpha.size(), 4);
    QCOMPARE(alpha.first(), QByteArray::fromHex("a9"));
    QCOMPARE(alpha.last(), QByteArray::fromHex("00f601"));
    QVERIFY(c.emojisInGroup(QStringLiteral("Gamma")).isEmpty());
    QVERIFY(c.emojisInGroup(QString()).isEmpty());
}

void TestEmojiCatalog::smallFixture_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("LF") << QByteArray(smallList);
    // Both rows share the same expectations, so a carriage return must not end up in a group,
    // subgroup or entry name.
    QTest::newRow("CRLF") << QByteArray(smallList).replace("\n", "\r\n");
}

void TestEmojiCatalog::smallFixture()
{
    QFETCH(QByteArray, data);
    EmojiCatalog c;
    QVERIFY(c.loadData(data));
    QCOMPARE(c.groups(), QStringList({ QStringLiteral("Alpha"), QStringLiteral("Beta") }));
    QCOMPARE(c.subgroups(),
        QStringList({ QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three") }));
    // Beta is group 1, and its only subgroup has position 2 because subgroups are counted across
    // the whole list.
    QCOMPARE(c.subgroupsOfGroup(1), QVector<int> { 2 });
    QCOMPARE(describeEntries(c),
        QStringLiteral("1:0/0:fq:grinning face|2:0/0:fq:smiling face|"
                       "3:0/0:nq:smiling face|4:0/1:fq:copyright|5:1/2:fq:pile of poo"));
    // U+263A fills its four bytes as 3a 26 00 00; U+FE0F is last and keeps only 0f fe.
    QCOMPARE(c.entries().at(1).code, QByteArray::fromHex("3a2600000ffe"));
}

void TestEmojiCatalog::laterVersion()
{
    EmojiCatalog c;
    QVERIFY(c.loadData(laterList));
    QCOMPARE(c.count(), 6);
    QCOMPARE(c.groups().size(), 2);
    // The version mark must not become part of the name, and each status other than
    // fully-qualified counts as "nq", the component included.
    QCOMPARE(describeEntries(c),
        QStringLiteral("1:0/0:fq:grinning face|2:0/0:fq:smiling face|"
                       "3:0/0:nq:smiling face|4:0/0:fq:face in clouds|"
                       "5:0/0:nq:face in clouds|6:1/1:nq:light skin tone"));
    QCOMPARE(c.search(QStringLiteral("clouds")).size(), 2);
}

void TestEmojiCatalog::damagedLines_data()
{
    QTest::addColumn<QByteArray>("lines"); // after "# group: G" and "# subgroup: s"
    // Each name stands in brackets, so an entry without a name ("[]") differs from no entry at
    // all.
    QTest::addColumn<QString>("names"); // of the entries made
    QTest::newRow("good line") << QByteArray("1F600 ; fully-qualified # \xF0\x9F\x98\x80 a\n")
                               << "[a]";
    // The length is given because the array would otherwise end at the NUL: 26 bytes up to the
    // emoji, 4 for the emoji, then NUL, space, letter and line end make 34.
    QTest::newRow("NUL in the emoji")
        << QByteArray("1F600 ; fully-qualified # \xF0\x9F\x98\x80\0 a\n", 34) << "";
    QTest::newRow("no semicolon") << QByteArray("1F600 fully-qualified # \xC2\xA9 b\n") << "";
    QTest::newRow("nothing after the mark") << QByteArray("1F600 ; fully-qualified # \n") << "";
    QTest::newRow("no name") << QByteArray("A9 ; fully-qualified # \xC2\xA9\n") << "[]";
    // The byte FF cannot occur in UTF-8, yet the line still yields an entry with its name.
    QTest::newRow("bad UTF-8 still makes an entry")
        << QByteArray("A9 ; fully-qualified # \xFF c\n") << "[c]";
    QTest::newRow("no line end at the end")
        << QByteArray("A9 ; fully-qualified # \xC2\xA9 d") << "[d]";
}

void TestEmojiCatalog::damagedLines()
{
    QFETCH(QByteArray, lines);
    QFETCH(QString, names);
    EmojiCatalog c;
    // Loading succeeds even when the line gives no entry, since a group line is present; a
    // non-empty list without one is refused in failuresKeepTheContent.
    QVERIFY(c.loadData(QByteArray("# group: G\n# subgroup: s\n") + lines));
    QStringList got;
    for (const EmojiCatalog::Entry& e : c.entries()) {
        got << QLatin1Char('[') + e.name + QLatin1Char(']');
        // Whatever the line held, the stored bytes must turn into text and back unchanged.
        QCOMPARE(EmojiCatalog::codeBytes(EmojiCatalog::textFromCodeBytes(e.code)), e.code);
    }
    QCOMPARE(got.join(QString()), names);
}

void TestEmojiCatalog::failuresKeepTheContent_data()
{
    QTest::addColumn<QByteArray>("contents"); // written to a file unless "missing"
    QTest::addColumn<int>("format");
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<int>("count");

    // A count of 5 means the small list loaded beforehand is still there. Formats 0 and 2 are
    // refused even though the file itself is good.
    QTest::newRow("other format") << QByteArray(smallList) << 2 << false << 5;
    QTest::newRow("format 0") << QByteArray(smallList) << 0 << false << 5;
    QTest::newRow("missing file") << QByteArray("missing") << 1 << false << 5;
    QTest::newRow("no group line")
        << QByteArray("# nothing\n1F600 ; fully-qualified # x y\n") << 1 << false << 5;
    // An empty file is a valid empty list and replaces the content, while a non-empty one without
    // groups leaves it alone.
    QTest::newRow("empty file clears") << QByteArray() << 1 << true << 0;
    QTest::newRow("replaces the content") << QByteArray(laterList) << 1 << true << 6;
}

void TestEmojiCatalog::failuresKeepTheContent()
{
    QFETCH(QByteArray, contents);
    QFETCH(int, format);
    QFETCH(bool, loaded);
    QFETCH(int, count);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // "missing" is a marker here: the path points to a file that is not created.
    const QString path = contents == "missing"
        ? dir.filePath(QStringLiteral("none.txt"))
        : writeFile(dir, QStringLiteral("list.txt"), contents);
    QVERIFY(!path.isEmpty());
    EmojiCatalog c;
    // Loaded first so that a failed loadFile has something it could wrongly destroy.
    QVERIFY(c.loadData(smallList));
    QCOMPARE(c.loadFile(path, format), loaded);
    QCOMPARE(c.count(), count);
    // The groups must go and stay together with the entries.
    QCOMPARE(c.groups().isEmpty(), count == 0);
}

void TestEmojiCatalog::codeBytes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("hex");
    QTest::addColumn<QString>("file");

    QTest::newRow("U+1F600") << fromCodePoints({ 0x1F600 }) << QByteArray("00f601")
                             << QStringLiteral("1f600.png");
    QTest::newRow("U+263A") << fromCodePoints({ 0x263A }) << QByteArray("3a26")
                            << QStringLiteral("263a.png");
    QTest::newRow("U+00A9") << fromCodePoints({ 0xA9 }) << QByteArray("a9")
                            << QStringLiteral("a9.png");
    // The image name is the same bytes in reverse order as hex: 3a 26 00 00 0f fe becomes fe 0f 00
    // 00 26 3a. The padding zeros stay in the middle of the name.
    QTest::newRow("U+263A U+FE0F")
        << fromCodePoints({ 0x263A, 0xFE0F }) << QByteArray("3a2600000ffe")
        << QStringLiteral("fe0f0000263a.png");
    // Only zeros at the end are cut. The leading 00 is the low byte of the code point and must
    // stay.
    QTest::newRow("U+2600 (low byte zero)")
        << fromCodePoints({ 0x2600 }) << QByteArray("0026") << QStringLiteral("2600.png");
    // Reversed, the bytes read 010000; the leading zero is left out of the file name.
    QTest::newRow("U+10000") << fromCodePoints({ 0x10000 }) << QByteArray("000001")
                             << QStringLiteral("10000.png");
}

void TestEmojiCatalog::codeBytes()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, hex);
    QFETCH(QString, file);
    const QByteArray code = EmojiCatalog::codeBytes(text);
    QCOMPARE(code.toHex(), hex);
    QCOMPARE(EmojiCatalog::imageFileName(code), file);
    QCOMPARE(EmojiCatalog::textFromCodeBytes(code), text);
    // The text form used by the recent list must also give back the same bytes.
    QCOMPARE(EmojiRecents::fromText(EmojiRecents::toText(code)), code);
}

void TestEmojiCatalog::invalidCodeBytes_data()
{
    QTest::addColumn<QByteArray>("hex");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QByteArray() << QString();
    // The first four bytes form an impossible code point and are skipped; reading goes on at the
    // fifth, which starts U+1F600.
    QTest::newRow("beyond U+10FFFF") << QByteArray("ffffffff00f601") << fromCodePoints({ 0x1F600 });
    // 00 d8 00 00 is U+D800, half of a pair and no character by itself, so only the a9 after it
    // remains.
    QTest::newRow("lone surrogate") << QByteArray("00d80000a9") << fromCodePoints({ 0xA9 });
    QTest::newRow("zero code point") << QByteArray("00000000a9") << fromCodePoints({ 0xA9 });
}

void TestEmojiCatalog::invalidCodeBytes()
{
    QFETCH(QByteArray, hex);
    QFETCH(QString, text);
    QCOMPARE(EmojiCatalog::textFromCodeBytes(QByteArray::fromHex(hex)), text);
}

void TestEmojiCatalog::searchByName_data()
{
    QTest::addColumn<QString>("query");
    // Empty means that the search must find nothing.
    QTest::addColumn<QString>("firstName");
    QTest::addColumn<bool>("allMatch");
    QTest::newRow("one word") << "grinning"
                              << "grinning face" << true;
    QTest::newRow("two words, any order, any case")
        << "CAT grinning"
        << "grinning cat face with smiling eyes" << true;
    QTest::newRow("part of a word") << "pizz"
                                    << "pizza" << true;
    QTest::newRow("nothing") << "zzzzq" << QString() << true;
    // Spaces alone hold no word to look for, and the answer is no result rather than the whole
    // list.
    QTest::newRow("blank") << "   " << QString() << true;
}

void TestEmojiCatalog::searchByName()
{
    QFETCH(QString, query);
    QFETCH(QString, firstName);
    EmojiCatalog c;
    QVERIFY(c.loadFile(listResource, EmojiCatalog::EmojiTestFormat));
    // The results are positions in entries(), not the entries' numbers, which are one higher.
    const QVector<int> found = c.search(query);
    if (firstName.isEmpty()) {
        QVERIFY(found.isEmpty());
        // The checks below need a first result.
        return;
    }
    QVERIFY(!found.isEmpty());
    QCOMPARE(c.entries().at(found.first()).name, firstName);
    // Each result must contain every word of the query, not just one of them.
    for (const QString& word : query.toLower().split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        for (int i : found)
            QVERIFY(c.entries().at(i).name.toLower().contains(word));
    }
}

void TestEmojiCatalog::recentsRules_data()
{
    // "Ln" picks emoji n from the full list, "Rn" from the recent list.
    QTest::addColumn<QString>("picks");
    QTest::addColumn<QString>("recents"); // newest first
    QTest::newRow("new ones go in front") << "L1 L2 L3"
                                          << "3 2 1";
    // A pick from the full list leaves an emoji that is already recent in its place; only a pick
    // from the recent list moves it.
    QTest::newRow("the same from the list twice: listed once, not moved") << "L1 L2 L1"
                                                                          << "2 1";
    QTest::newRow("from the recent list: moves to the front") << "L1 L2 L3 R1"
                                                              << "1 3 2";
    // After four picks the list is 4 3 2 1; taking 2 out and putting it in front gives 2 4 3 1.
    QTest::newRow("third recent to the front, others keep their order") << "L1 L2 L3 L4 R2"
                                                                        << "2 4 3 1";
    // The list holds ten, so the eleventh pick pushes out 1.
    QTest::newRow("eleven: the oldest leaves") << "L1 L2 L3 L4 L5 L6 L7 L8 L9 L10 L11"
                                               << "11 10 9 8 7 6 5 4 3 2";
}

void TestEmojiCatalog::recentsRules()
{
    QFETCH(QString, picks);
    QFETCH(QString, recents);
    // Pick n stands for U+1F600 + n, so "L1" is U+1F601. The unsigned constant keeps the sum a
    // uint, as the braces allow no narrowing from int.
    auto code = [](int n) { return EmojiCatalog::codeBytes(fromCodePoints({ 0x1F600u + n })); };
    EmojiRecents r;
    for (const QString& pick : picks.split(QLatin1Char(' '))) {
        const QByteArray c = code(pick.mid(1).toInt());
        if (pick.startsWith(QLatin1Char('L')))
            r.pickedFromList(c);
        else
            r.pickedFromRecents(c);
    }
    QStringList got;
    // Undoes the mapping above, turning each emoji back into its pick number.
    for (const QByteArray& c : r.codes())
        got << QString::number(EmojiCatalog::textFromCodeBytes(c).toUcs4().first() - 0x1F600);
    QCOMPARE(got.join(QLatin1Char(' ')), recents);
}

void TestEmojiCatalog::recentsSurviveInAFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("recent-emoji"));

    EmojiRecents none;
    QVERIFY(none.load(path)); // no file yet: empty list
    QVERIFY(none.codes().isEmpty());

    EmojiRecents r;
    // One emoji of two code points and one of a single code point, so the file must keep both the
    // sequence and the order.
    r.pickedFromList(EmojiCatalog::codeBytes(fromCodePoints({ 0x263A, 0xFE0F })));
    r.pickedFromList(EmojiCatalog::codeBytes(fromCodePoints({ 0x1F600 })));
    QVERIFY(r.save(path));
    EmojiRecents back;
    QVERIFY(back.load(path));
    QCOMPARE(back.codes(), r.codes());

    // A damaged file: bad lines, duplicates and too many lines are dropped.
    QByteArray damaged = "1f600\nzz\n\n263a fe0f\n1f600\n110000\nd800\n1234567\n";
    // Two of the lines above are usable, 1f600 and 263a fe0f. The others are not hex, empty,
    // repeated, a surrogate or beyond U+10FFFF. Twelve more good ones make 14, more than the list
    // may hold.
    for (int i = 1; i <= 12; ++i)
        damaged += QByteArray::number(0x1F600 + i, 16) + '\n';
    QVERIFY(!writeFile(dir, QStringLiteral("damaged"), damaged).isEmpty());
    EmojiRecents read;
    // Damage does not make loading fail; the good lines are still taken.
    QVERIFY(read.load(dir.filePath(QStringLiteral("damaged"))));
    QCOMPARE(read.codes().size(), EmojiRecents::maximum);
    QCOMPARE(read.codes().at(0), EmojiCatalog::codeBytes(fromCodePoints({ 0x1F600 })));
    QCOMPARE(read.codes().at(1), EmojiCatalog::codeBytes(fromCodePoints({ 0x263A, 0xFE0F })));
    // The first line added by the loop comes third, so dropped lines leave no gaps and the file
    // order is kept.
    QCOMPARE(read.codes().at(2), EmojiCatalog::codeBytes(fromCodePoints({ 0x1F601 })));
}

QTEST_GUILESS_MAIN(TestEmojiCatalog)
#include "tst_emojicatalog.moc"
