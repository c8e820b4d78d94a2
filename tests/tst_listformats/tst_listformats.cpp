/*
 * Checks the byte formats in which lists of IDs and tagged values travel: the writers against
 * exact bytes, the readers against well-formed and odd input. Three readers are covered, the
 * account and record readers for IDList blocks and one for MList blocks, and they differ in what
 * they accept, so the same bytes may have different expected results. Rows are built by the _data
 * functions with small helpers that keep NUL bytes intact. Later tests feed the writers' output to
 * the readers, and then check that overlapping elements are cut off by a size limit while large
 * regular lists are read in full.
 */
#include "protocol/listformats.h"

#include <QtTest>

using ListFormats::IDListEntry;
using Entries = QList<IDListEntry>;
using Values = QList<QByteArray>;

// Lets QCOMPARE print the entries when they differ (found by argument-dependent lookup).
namespace ListFormats {
// QCOMPARE releases the returned text with delete[], which is why it is copied with qstrdup.
char* toString(const QList<IDListEntry>& entries)
{
    QByteArray text("(");
    for (const IDListEntry& e : entries)
        text += " (\"" + e.ID.toUtf8() + "\", " + QByteArray::number(e.state) + ')';
    return qstrdup(QByteArray(text + " )").constData());
}
} // namespace ListFormats

namespace {

// Byte strings with embedded NUL bytes, taken whole.
template<int N>
QByteArray bytes(const char (&text)[N])
{
    // N counts the terminator the compiler adds, so it is taken off: "12345\0\0\0" has N = 9 and
    // gives 8 bytes. Passing the literal straight to QByteArray would stop at the first NUL.
    return QByteArray(text, N - 1);
}

Entries entries(std::initializer_list<std::pair<const char*, int>> list)
{
    Entries out;
    for (const auto& e : list)
        out.append({ QString::fromUtf8(e.first), e.second });
    return out;
}

QStringList strings(std::initializer_list<const char*> list)
{
    QStringList out;
    for (const char* s : list)
        out.append(QString::fromUtf8(s));
    return out;
}

// Null and empty values differ for the callers, so compare that as well.
QByteArray describe(const Values& values)
{
    QByteArray text;
    // A null value becomes "null|", an empty one "[]|" and "hi" becomes "[68 69]|". QByteArray's
    // own comparison treats null and empty as equal and would hide the difference.
    for (const QByteArray& v : values)
        text += v.isNull() ? QByteArray("null|") : '[' + v.toHex(' ') + "]|";
    return text;
}

qint64 totalSize(const Values& values)
{
    qint64 total = 0;
    for (const QByteArray& v : values)
        total += v.size();
    return total;
}

// The fixed part of the readers' copying limit, 1048576 bytes.
const qint64 Mebibyte = 1 << 20;

} // namespace

Q_DECLARE_METATYPE(Entries)
Q_DECLARE_METATYPE(Values)

class tst_ListFormats : public QObject {
    Q_OBJECT

private slots:
    void toIDField_data();
    void toIDField();
    void writers_data();
    void writers();
    void unwrapMSG_data();
    void unwrapMSG();
    void accountReader_data();
    void accountReader();
    void recordReader_data();
    void recordReader();
    void mlistReader_data();
    void mlistReader();
    void valueText_data();
    void valueText();
    void serverBlocksReadBack_data();
    void serverBlocksReadBack();
    void overlappingElementsAreCapped_data();
    void overlappingElementsAreCapped();
    void largeWellFormedListsAreReadWhole();
};

// The field is always 8 bytes: shorter IDs are filled up with NULs and longer ones lose their end.
// The last row shows one byte for each Latin-1 character, where UTF-8 would take two.
void tst_ListFormats::toIDField_data()
{
    QTest::addColumn<QString>("ID");
    QTest::addColumn<QByteArray>("field");
    QTest::newRow("five digits") << "12345" << QByteArray::fromHex("3132333435000000");
    QTest::newRow("nine digits cut to eight") << "123456789" << QByteArray("12345678");
    QTest::newRow("eight digits") << "87654321" << QByteArray("87654321");
    QTest::newRow("empty") << "" << QByteArray(8, '\0');
    QTest::newRow("latin-1") << QStringLiteral("\u00e9") << QByteArray::fromHex("e900000000000000");
}

void tst_ListFormats::toIDField()
{
    QFETCH(QString, ID);
    QFETCH(QByteArray, field);
    QCOMPARE(ListFormats::toIDField(ID), field);
}

// The writers are already called while the rows are built, so the test function only has to
// compare two byte strings.
void tst_ListFormats::writers_data()
{
    QTest::addColumn<QByteArray>("written");
    QTest::addColumn<QByteArray>("expected");

    // The 34 bytes of the first row are 8 for the opening list tag, 4 + 8 + 5 for the ID with its
    // tags and 9 for the closing list tag.
    const QByteArray field12345 = bytes("12345\0\0\0");
    QTest::newRow("client list, one ID (34 bytes)") << ListFormats::writeIDList(
        { QStringLiteral("12345") }) << "<IDList><ID>" + field12345 + "</ID></IDList>";
    QTest::newRow("client list, none")
        << ListFormats::writeIDList({}) << QByteArray("<IDList></IDList>");
    QTest::newRow("client list, order and duplicates kept")
        << ListFormats::writeIDList(
               { QStringLiteral("2"), QStringLiteral("1"), QStringLiteral("2") })
        << bytes("<IDList><ID>2\0\0\0\0\0\0\0</ID><ID>1\0\0\0\0\0\0\0</ID>"
                 "<ID>2\0\0\0\0\0\0\0</ID></IDList>");
    QTest::newRow("MSG, UTF-8") << ListFormats::wrapMSG(QStringLiteral("h\u00e9"))
                                << QByteArray("<MSG>h\xc3\xa9</MSG>");
    // Nothing is escaped, so text may contain the closing tag. unwrapMSG copes with that by taking
    // the closing tag at the very end of the data.
    QTest::newRow("MSG, content unchanged")
        << ListFormats::wrapMSG(QStringLiteral("a</MSG>b")) << QByteArray("<MSG>a</MSG>b</MSG>");
    QTest::newRow("MSG, empty") << ListFormats::wrapMSG(QString()) << QByteArray("<MSG></MSG>");
    // The server's blocks carry a type and plain IDs, without the padding to 8 bytes that the
    // client's list has.
    QTest::newRow("server block, typed")
        << ListFormats::writeIDListBlock("w", { QStringLiteral("11"), QStringLiteral("12") })
        << QByteArray("<IDList t=w><ID>11</ID><ID>12</ID></IDList>");
    QTest::newRow("server block, untyped, empty")
        << ListFormats::writeIDListBlock("", QList<QString>()) << QByteArray("<IDList></IDList>");
    QTest::newRow("server block with states")
        << ListFormats::writeIDListBlock("c", entries({ { "7", 0 }, { "8", 9 }, { "9", 4 } }))
        << QByteArray("<IDList t=c><ID s=0>7</ID><ID s=9>8</ID><ID s=4>9</ID></IDList>");
    // A state is a single digit after s=, so 10 and -1 cannot be expressed. The attribute is
    // dropped while the ID stays in the list.
    QTest::newRow("server block, states without one digit left out")
        << ListFormats::writeIDListBlock("c", entries({ { "7", 10 }, { "8", -1 } }))
        << QByteArray("<IDList t=c><ID>7</ID><ID>8</ID></IDList>");
    QTest::newRow("MList") << ListFormats::writeMList({ { "ID", "1" }, { "MSG", bytes("a\0") } })
                           << bytes("<MList><ID>1</ID><MSG>a\0</MSG></MList>");
    QTest::newRow("MList, empty") << ListFormats::writeMList({}) << QByteArray("<MList></MList>");
}

void tst_ListFormats::writers()
{
    QFETCH(QByteArray, written);
    QFETCH(QByteArray, expected);
    // Hex makes NULs and other unprintable bytes visible when a row fails.
    QCOMPARE(written.toHex(' '), expected.toHex(' '));
}

void tst_ListFormats::unwrapMSG_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("text") << QByteArray("<MSG>away</MSG>") << true << QByteArray("away");
    // Empty text is a success, so the ok flag is what tells it from a failure; the texts compare
    // equal.
    QTest::newRow("empty text") << QByteArray("<MSG></MSG>") << true << QByteArray("");
    QTest::newRow("text holding the closing tag")
        << QByteArray("<MSG>a</MSG>b</MSG>") << true << QByteArray("a</MSG>b");
    // Ten bytes cannot hold both tags, which take 5 and 6.
    QTest::newRow("tags overlapping") << QByteArray("<MSG>/MSG>") << false << QByteArray();
    QTest::newRow("no closing tag") << QByteArray("<MSG>away") << false << QByteArray();
    QTest::newRow("no opening tag") << QByteArray("away</MSG>") << false << QByteArray();
    QTest::newRow("nothing") << QByteArray() << false << QByteArray();
}

void tst_ListFormats::unwrapMSG()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, ok);
    QFETCH(QByteArray, text);
    // Starts as the opposite of the expected result, so a reader that never sets the flag fails
    // the test.
    bool wasOk = !ok;
    QCOMPARE(ListFormats::unwrapMSG(data, &wasOk), text);
    QCOMPARE(wasOk, ok);
}

// The account reader finds the first block of the wanted type, then takes each <ID...> tag that
// starts inside it, with the text up to the next </ID>. The text is cut at the first NUL and
// trimmed. The rows go from regular blocks to input where the tags do not fit together.
void tst_ListFormats::accountReader_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("listType");
    QTest::addColumn<Entries>("expected");

    const QByteArray threeBlocks("<IDList t=b><ID>1</ID></IDList>"
                                 "<IDList t=w><ID>2</ID><ID>3</ID></IDList>"
                                 "<IDList t=c><ID s=1>4</ID></IDList>");
    QTest::newRow("state 1, text between blanks")
        << QByteArray("<IDList t=c><ID s=1> 42 </ID></IDList>") << QByteArray("c")
        << entries({ { "42", 1 } });
    QTest::newRow("text cut at NUL, no state") << bytes("<IDList t=c><ID>12345\0\0\0</ID></IDList>")
                                               << QByteArray("c") << entries({ { "12345", 0 } });
    QTest::newRow("three blocks, w")
        << threeBlocks << QByteArray("w") << entries({ { "2", 0 }, { "3", 0 } });
    QTest::newRow("three blocks, b") << threeBlocks << QByteArray("b") << entries({ { "1", 0 } });
    QTest::newRow("three blocks, c") << threeBlocks << QByteArray("c") << entries({ { "4", 1 } });
    QTest::newRow("no c block") << QByteArray("<IDList t=w><ID>2</ID></IDList>") << QByteArray("c")
                                << Entries();
    QTest::newRow("empty block") << QByteArray("<IDList t=f></IDList>") << QByteArray("f")
                                 << Entries();
    // Without a closing list tag the block counts as absent, even though its element is complete.
    QTest::newRow("no closing tag")
        << QByteArray("<IDList t=f><ID>1</ID>") << QByteArray("f") << Entries();
    // A closing tag elsewhere in the data does not help; it has to follow the block's start.
    QTest::newRow("closing tag only before the block")
        << QByteArray("</IDList><IDList t=f><ID>1</ID>") << QByteArray("f") << Entries();
    // An empty type matches only a bare <IDList>, so the typed block ahead of it is passed over.
    QTest::newRow("untyped block")
        << QByteArray("<IDList t=f><ID>1</ID></IDList><IDList><ID>2</ID></IDList>") << QByteArray()
        << entries({ { "2", 0 } });
    QTest::newRow("first of two blocks of one type")
        << QByteArray("<IDList t=f><ID>1</ID></IDList><IDList t=f><ID>2</ID></IDList>")
        << QByteArray("f") << entries({ { "1", 0 } });
    QTest::newRow("s= after the tag's >") << QByteArray("<IDList t=c><ID>s=3</ID></IDList>")
                                          << QByteArray("c") << entries({ { "s=3", 0 } });
    // The byte after s= is already the end of the tag, so there is no digit and the state stays 0.
    QTest::newRow("s= with its digit at the >") << QByteArray("<IDList t=c><ID s=>5</ID></IDList>")
                                                << QByteArray("c") << entries({ { "5", 0 } });
    // The state is the byte after s= minus '0' (48), kept in one byte: 'A' is 65 and gives 17, a
    // blank is 32 and gives -16, which wraps to 240, and 0xff gives 207.
    QTest::newRow("state byte modulo 256")
        << QByteArray("<IDList t=c><ID s=A>1</ID><ID s= x>2</ID><ID s=\xff>3</ID></IDList>")
        << QByteArray("c") << entries({ { "1", 17 }, { "2", 240 }, { "3", 207 } });
    QTest::newRow("first s= only") << QByteArray("<IDList t=c><ID s=3 s=4>1</ID></IDList>")
                                   << QByteArray("c") << entries({ { "1", 3 } });
    // Tags are matched by their first three characters and s= is found even inside xs=, so <IDENT
    // xs=7> counts as an ID with state 7.
    QTest::newRow("s= anywhere in the tag, any tag starting <ID")
        << QByteArray("<IDList t=c><IDENT xs=7>9</ID></IDList>") << QByteArray("c")
        << entries({ { "9", 7 } });
    // Both tags take the next </ID> after them, and that is the same one. The first text therefore
    // contains the second tag.
    QTest::newRow("elements paired by order")
        << QByteArray("<IDList t=c><ID a><ID s=5>x</ID></IDList>") << QByteArray("c")
        << entries({ { "<ID s=5>x", 0 }, { "x", 5 } });
    // With no </ID> at all the text is the rest of the data, past the closing list tag. It ends
    // here at the NUL, and trimming then removes the blank before it.
    QTest::newRow("element without </ID> takes the rest")
        << bytes("<IDList t=f><ID>7</IDList> tail \0junk") << QByteArray("f")
        << entries({ { "7</IDList> tail", 0 } });
    // The first element starts inside the block and its text runs on to the only </ID>. The second
    // starts after </IDList>, so it gives no entry of its own.
    QTest::newRow("text runs past the block's end")
        << QByteArray("<IDList t=f><ID>1</IDList><ID>2</ID>") << QByteArray("f")
        << entries({ { "1</IDList><ID>2", 0 } });
    // Thirteen digits come back complete: the limit of 8 belongs to toIDField, not to this reader.
    QTest::newRow("long text read whole")
        << QByteArray("<IDList t=f><ID>1234567890123</ID></IDList>") << QByteArray("f")
        << entries({ { "1234567890123", 0 } });
    // An element with empty or blank text still counts and yields an entry with an empty ID.
    QTest::newRow("empty text") << QByteArray("<IDList t=f><ID></ID><ID> \t</ID></IDList>")
                                << QByteArray("f") << entries({ { "", 0 }, { "", 0 } });
    QTest::newRow("UTF-8 text") << QByteArray("<IDList t=f><ID>\xc3\xa9</ID></IDList>")
                                << QByteArray("f") << entries({ { "\xc3\xa9", 0 } });
    QTest::newRow("after a status byte") << QByteArray("\x01<IDList t=c><ID s=2>5</ID></IDList>")
                                         << QByteArray("c") << entries({ { "5", 2 } });
}

void tst_ListFormats::accountReader()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, listType);
    QFETCH(Entries, expected);
    QCOMPARE(ListFormats::parseIDList(data, listType), expected);
}

void tst_ListFormats::recordReader_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("two peers") << QByteArray("<IDList t=v><ID>12</ID><ID>13</ID></IDList>")
                               << strings({ "12", "13" });
    // This reader returns IDs only, so the state in the tag leaves no trace. The text is cut and
    // trimmed as in the account reader.
    QTest::newRow("state not read, text trimmed and cut")
        << bytes("<IDList t=v><ID s=3> 7\0x</ID></IDList>") << strings({ "7" });
    // "</IDList>" at 16: the block is ignored, although the account reader reads it.
    QTest::newRow("closing tag at 16") << QByteArray("<IDList t=v><ID></IDList>") << QStringList();
    // The list tag takes 12 bytes and <ID> another 4, so a single character of text puts </IDList>
    // at 17, the first position accepted. With no </ID> the text runs to the end of the data.
    QTest::newRow("closing tag at 17")
        << QByteArray("<IDList t=v><ID>1</IDList>") << strings({ "1</IDList>" });
    QTest::newRow("block after a short block")
        << QByteArray("<IDList t=f></IDList><IDList t=v><ID>5</ID></IDList>") << QStringList();
    // The first </IDList>, at 22, comes before the v block at 31, and nothing is read. The account
    // reader would find that block.
    QTest::newRow("block after a long block")
        << QByteArray("<IDList t=f><ID>1</ID></IDList><IDList t=v><ID>5</ID></IDList>")
        << QStringList();
    QTest::newRow("other type") << QByteArray("<IDList t=w><ID>12</ID><ID>13</ID></IDList>")
                                << QStringList();
    QTest::newRow("no closing tag")
        << QByteArray("<IDList t=v><ID>12</ID><ID>13</ID>") << QStringList();
}

void tst_ListFormats::recordReader()
{
    QFETCH(QByteArray, data);
    QFETCH(QStringList, expected);
    // The result is wrapped so that both sides of the comparison have the same type.
    QCOMPARE(QStringList(ListFormats::parseRecordIDList(data, "v")), expected);
}

// The block length is the distance from <MList> to the end of </MList> plus one. For one NOTE
// holding "hi" that is 7 + 6 + 2 + 7 + 8 = 30, so 31 is expected. It stays 0 when the block is not
// accepted.
void tst_ListFormats::mlistReader_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("tag");
    QTest::addColumn<Values>("expected");
    QTest::addColumn<int>("blockLength");

    QTest::newRow("no item, </MList> at 7")
        << QByteArray("<MList></MList>") << QByteArray("NOTE") << Values() << 0;
    QTest::newRow("one empty item is null") << QByteArray("<MList><NOTE></NOTE></MList>")
                                            << QByteArray("NOTE") << Values { QByteArray() } << 29;
    QTest::newRow("one item of two bytes") << QByteArray("<MList><NOTE>hi</NOTE></MList>")
                                           << QByteArray("NOTE") << Values { "hi" } << 31;
    // The leading byte does not change the length, since counting starts at <MList>.
    QTest::newRow("after a status byte") << QByteArray("\x01<MList><NOTE>hi</NOTE></MList>")
                                         << QByteArray("NOTE") << Values { "hi" } << 31;
    QTest::newRow("value kept raw") << bytes("<MList><NOTE>a\0b\0</NOTE></MList>")
                                    << QByteArray("NOTE") << Values { bytes("a\0b\0") } << 33;
    const QByteArray info("<MList><ID>1</ID><MSG>away</MSG><ID>2</ID><MSG></MSG></MList>");
    QTest::newRow("interleaved, ID") << info << QByteArray("ID") << Values { "1", "2" } << 62;
    QTest::newRow("interleaved, MSG")
        << info << QByteArray("MSG") << Values { "away", QByteArray() } << 62;
    // </MList> does not bound the search for items, but the length still covers the first block
    // only.
    QTest::newRow("items after </MList> read")
        << QByteArray("<MList><NOTE>a</NOTE></MList><NOTE>b</NOTE>") << QByteArray("NOTE")
        << Values { "a", "b" } << 30;
    QTest::newRow("items before <MList> not read")
        << QByteArray("<NOTE>z</NOTE><MList><NOTE>a</NOTE></MList>") << QByteArray("NOTE")
        << Values { "a" } << 30;
    // The first opening tag goes with the first closing tag and the second with the second, so the
    // texts overlap instead of nesting.
    QTest::newRow("paired by order, not nesting")
        << QByteArray("<MList><NOTE><NOTE>x</NOTE></NOTE></MList>") << QByteArray("NOTE")
        << Values { "<NOTE>x", "x</NOTE>" } << 43;
    // The first closing tag stands before the first opening one. The pair has no text between its
    // tags and gives a null value, and the later </NOTE> is left over.
    QTest::newRow("closing tag first gives null")
        << QByteArray("<MList></NOTE><NOTE>a</NOTE></MList>") << QByteArray("NOTE")
        << Values { QByteArray() } << 37;
    QTest::newRow("open item ends the list") << QByteArray("<MList><NOTE>a</NOTE><NOTE>b</MList>")
                                             << QByteArray("NOTE") << Values { "a" } << 37;
    QTest::newRow("</MList> at 13")
        << QByteArray("<MList><NOTE></MList>") << QByteArray("NOTE") << Values() << 0;
    // At 14 the closing tag is far enough in for the block to count: the length is 22 + 1,
    // although the open NOTE gives no value. One byte earlier, in the row above, it is 0.
    QTest::newRow("</MList> at 14, no item")
        << QByteArray("<MList><NOTE>x</MList>") << QByteArray("NOTE") << Values() << 23;
    QTest::newRow("no <MList>") << QByteArray("<NOTE>a</NOTE></MList>") << QByteArray("NOTE")
                                << Values() << 0;
    QTest::newRow("no </MList>") << QByteArray("<MList><NOTE>a</NOTE>") << QByteArray("NOTE")
                                 << Values() << 0;
    // </MList> ends at 22 and <MList> starts at 30, so the length is 22 - 30 + 1 = -7. A caller
    // using it as an offset has to expect values below 1.
    QTest::newRow("</MList> before <MList>: block length below 1")
        << QByteArray("0123456789abcd</MList>--------<MList><NOTE>a</NOTE>") << QByteArray("NOTE")
        << Values { "a" } << -7;
    QTest::newRow("other tag") << QByteArray("<MList><NOTE>a</NOTE></MList>") << QByteArray("SRC")
                               << Values() << 30;
}

void tst_ListFormats::mlistReader()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, tag);
    QFETCH(Values, expected);
    QFETCH(int, blockLength);
    // A value no row expects, so the reader has to write the length even when it is 0.
    int length = 12345;
    const Values values = ListFormats::parseMList(data, tag, &length);
    QCOMPARE(describe(values), describe(expected));
    QCOMPARE(length, blockLength);
    // The length pointer is optional, and leaving it out must not change the values.
    QCOMPARE(describe(ListFormats::parseMList(data, tag)), describe(expected));
}

void tst_ListFormats::valueText_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("text");
    // Blanks are kept here, unlike in the texts of ID elements.
    QTest::newRow("plain") << QByteArray(" ab ") << " ab ";
    QTest::newRow("cut at the first NUL") << bytes("ab\0cd\0") << "ab";
    QTest::newRow("NUL first") << bytes("\0ab") << "";
    QTest::newRow("UTF-8") << QByteArray("\xe4\xbd\xa0\xe5\xa5\xbd")
                           << QStringLiteral("\u4f60\u597d");
    // parseMList returns null for an empty item, so this case turns up with ordinary input.
    QTest::newRow("null") << QByteArray() << "";
}

void tst_ListFormats::valueText()
{
    QFETCH(QByteArray, value);
    QFETCH(QString, text);
    QCOMPARE(ListFormats::valueText(value), text);
}

// What our server writes must read back unchanged with the client's readers.
void tst_ListFormats::serverBlocksReadBack_data()
{
    QTest::addColumn<Entries>("written");
    QTest::addColumn<Entries>("read");
    QTest::newRow("friends with states")
        << entries({ { "10", 1 }, { "11", 2 }, { "12345678", 5 }, { "13", 0 } })
        << entries({ { "10", 1 }, { "11", 2 }, { "12345678", 5 }, { "13", 0 } });
    // The writer leaves such states out, and the reader takes a tag without s= as state 0.
    QTest::newRow("states without one digit read as 0")
        << entries({ { "10", 12 }, { "11", -1 } }) << entries({ { "10", 0 }, { "11", 0 } });
    QTest::newRow("one") << entries({ { "1", 4 } }) << entries({ { "1", 4 } });
    QTest::newRow("none") << Entries() << Entries();
}

void tst_ListFormats::serverBlocksReadBack()
{
    QFETCH(Entries, written);
    QFETCH(Entries, read);
    // The w and v blocks are written from bare IDs, so what is read back from w must have state 0
    // throughout.
    QStringList IDs;
    for (const IDListEntry& e : written)
        IDs.append(e.ID);
    Entries stateless;
    for (const IDListEntry& e : read)
        stateless.append({ e.ID, 0 });

    // Imitates a whole reply: a status byte and three blocks, with the one carrying states in the
    // middle, so that the reader has to step over another block to reach it.
    const QByteArray reply = "\x01" + ListFormats::writeIDListBlock("b", strings({ "99" }))
        + ListFormats::writeIDListBlock("c", written) + ListFormats::writeIDListBlock("w", IDs);
    QCOMPARE(ListFormats::parseIDList(reply, "c"), read);
    QCOMPARE(ListFormats::parseIDList(reply, "w"), stateless);
    QCOMPARE(ListFormats::parseIDList(reply, "b"), entries({ { "99", 0 } }));
    // The record reader gets its block alone, because it does not find a block that follows
    // another one.
    QCOMPARE(
        QStringList(ListFormats::parseRecordIDList(ListFormats::writeIDListBlock("v", IDs), "v")),
        IDs);

    QList<ListFormats::MListItem> items;
    for (const IDListEntry& e : written)
        items.append({ "SRC", e.ID.toUtf8() });
    Values values;
    for (const IDListEntry& e : written)
        values.append(e.ID.toUtf8());
    const QByteArray block = ListFormats::writeMList(items);
    int length = -1;
    // Other data follows the block to show that the length marks where it begins. For the single
    // ID "1" the block has 27 bytes; with the status byte in front, "payload" starts at offset 28,
    // which is the length returned.
    QCOMPARE(describe(ListFormats::parseMList("\x01" + block + "payload", "SRC", &length)),
        describe(values));
    // One past the block, counted from just after the status byte.
    QCOMPARE(length, items.isEmpty() ? 0 : block.size() + 1);
}

// Elements that overlap make the copied texts grow with the square of the reply; the
// readers stop once the copies would pass 2 x the data size + 1 MiB.
void tst_ListFormats::overlappingElementsAreCapped_data()
{
    // 0 selects the account reader, 1 the record reader and 2 the MList reader.
    QTest::addColumn<int>("reader");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("firstTextSize");

    const int n = 100000;
    const QByteArray opens = QByteArray("<ID>").repeated(n);
    // The first text has the other n - 1 tags of 4 bytes and the x: 4 * (n - 1) + 1 = 4n - 3, or
    // 399997. Each further text is 4 bytes shorter, so without a limit the copies would add up to
    // about 20 GB.
    QTest::newRow("many <ID> sharing one </ID>, account reader")
        << 0 << "<IDList t=c>" + opens + "x</ID></IDList>" << 4 * n - 3;
    QTest::newRow("many <ID> sharing one </ID>, record reader")
        << 1 << "<IDList t=v>" + opens + "x</ID></IDList>" << 4 * n - 3;
    // With no </ID> the first text runs to the end of the data: 4 * (n - 1) plus the 9 bytes of
    // </IDList> make 4n + 5.
    QTest::newRow("many <ID> without </ID>, account reader")
        << 0 << "<IDList t=c>" + opens + "</IDList>" << 4 * n + 5;
    // The first opening tag pairs with the first closing one and the other n - 1 opening tags lie
    // between them. Each next pair starts 6 bytes later and ends 7 later, so its text is one byte
    // longer.
    QTest::newRow("MList tags paired across each other") << 2
                                                         << "<MList>"
            + QByteArray("<NOTE>").repeated(n) + QByteArray("</NOTE>").repeated(n) + "</MList>"
                                                         << 6 * (n - 1);
}

void tst_ListFormats::overlappingElementsAreCapped()
{
    QFETCH(int, reader);
    QFETCH(QByteArray, data);
    QFETCH(int, firstTextSize);

    QList<qint64> sizes;
    if (reader == 2) {
        for (const QByteArray& v : ListFormats::parseMList(data, "NOTE"))
            sizes.append(v.size());
    } else if (reader == 1) {
        for (const QString& ID : ListFormats::parseRecordIDList(data, "v"))
            sizes.append(ID.size());
    } else {
        for (const IDListEntry& e : ListFormats::parseIDList(data, "c"))
            sizes.append(e.ID.size());
    }
    qint64 total = 0;
    for (qint64 s : sizes)
        total += s;
    // In the first row the data has 400027 bytes, so the limit is 1848630. Four texts of nearly
    // 400000 bytes fit, 1599964 in all, and a fifth would pass it.
    const qint64 budget = 2 * qint64(data.size()) + Mebibyte;
    QVERIFY(!sizes.isEmpty());
    // The first element must arrive whole: the limit drops later elements and does not shorten
    // one.
    QCOMPARE(sizes.first(), qint64(firstTextSize));
    QVERIFY2(total <= budget, QByteArray::number(total).constData());
    // It stops only at the element that would pass the cap, not earlier: here each next
    // text is at most one byte longer than the one before.
    QVERIFY(total + sizes.last() + 1 > budget);
    // Fewer results than elements shows that the reading really stopped early.
    QVERIFY(sizes.size() < 100000);
}

void tst_ListFormats::largeWellFormedListsAreReadWhole()
{
    // Twice the data size is never reached by lists whose elements do not overlap.
    const int n = 200000;
    QList<QString> IDs;
    Entries written;
    QList<ListFormats::MListItem> items;
    for (int i = 0; i < n; ++i) {
        // Counting from 10000000 gives every ID eight digits, which makes the total size below
        // easy to state.
        IDs.append(QString::number(10000000 + i));
        // The states stay within 0 to 9, the range that survives writing and reading.
        written.append({ IDs.last(), i % 10 });
        items.append({ "NOTE", IDs.last().toUtf8() });
    }
    QCOMPARE(ListFormats::parseIDList(ListFormats::writeIDListBlock("c", written), "c"), written);
    QCOMPARE(ListFormats::parseRecordIDList(ListFormats::writeIDListBlock("v", IDs), "v"), IDs);
    const Values values = ListFormats::parseMList(ListFormats::writeMList(items), "NOTE");
    QCOMPARE(values.size(), n);
    // The copies come to 1.6 million bytes, while the tags alone make the data larger than that,
    // so the limit is far away.
    QCOMPARE(totalSize(values), qint64(8) * n);
    QCOMPARE(values.last(), QByteArray::number(10000000 + n - 1));
}

// Only byte arrays and strings are used, so no GUI application is created and the test runs
// without a display.
QTEST_GUILESS_MAIN(tst_ListFormats)
#include "tst_listformats.moc"
