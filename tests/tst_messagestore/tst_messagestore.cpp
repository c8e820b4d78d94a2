/*
 * Tests MessageStore through its public calls and through the byte block it exchanges with a
 * QDataStream. record() builds the input, addRecord fills in the ID, and the tests then compare
 * IDs, stored records or exact bytes. Functions ending in _data supply rows that Qt Test feeds to
 * the function of the same base name, one run per row. The streams are set to little-endian for
 * writing and for reading, because the expected bytes are spelled out in that order.
 */
#include "storage/messagestore.h"

#include <QBuffer>
#include <QDataStream>
#include <QtTest>

namespace {

// The ID keeps its default here, since addRecord assigns it and writes it back into the record.
MessageRecord record(
    const QString& sender, const QDateTime& time, const QByteArray& content, int type = 0)
{
    MessageRecord r;
    r.sender = sender;
    r.time = time;
    r.type = type;
    r.content = content;
    return r;
}

// The byte order has to be set before writing: QDataStream starts out big-endian, and a length of
// 14 would then come out as 0000000e instead of 0e000000.
QByteArray blockOf(const MessageStore& store)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    out << store;
    return bytes;
}

// Keeps the order of the records, so comparing with a list checks the order of a query's result as
// well as its selection.
QList<int> idsOf(const QList<MessageRecord>& records)
{
    QList<int> ids;
    for (const MessageRecord& r : records)
        ids.append(r.ID);
    return ids;
}

// Gives the UTF-16 code units without length or terminator. The caller writes the length, which
// counts bytes: 12 characters make 24, hex 18. The units are in the byte order of the host, which
// has to be little-endian to match the blocks. QByteArray copies them, so the result does not
// depend on text after the return.
QByteArray utf16(const char* latin1)
{
    const QString text = QString::fromLatin1(latin1);
    return QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
}

// Fixed to UTC so that results do not depend on the time zone of the machine.
const QDateTime Noon(QDate(2026, 12, 15), QTime(12, 0), Qt::UTC);

} // namespace

class tst_MessageStore : public QObject {
    Q_OBJECT

private slots:
    void recordIds_data();
    void recordIds();
    void addRecordStoresACopy();
    void queries();
    void writeBlock_data();
    void writeBlock();
    void readBackRenumbered();
    void readBadBlock_data();
    void readBadBlock();
};

// Operations: a positive number adds a record and expects that ID, a negative number removes
// the record with that ID.
void tst_MessageStore::recordIds_data()
{
    QTest::addColumn<QList<int>>("steps");
    QTest::newRow("first IDs") << QList<int> { 1, 2, 3 };
    // A new ID is one above the highest still held. With 3 removed the highest is 2, so 3 comes
    // again; with 1 removed it is still 3, so the next is 4.
    QTest::newRow("removing the last frees its ID") << QList<int> { 1, 2, 3, -3, 3 };
    QTest::newRow("removing the first does not") << QList<int> { 1, 2, 3, -1, 4 };
    QTest::newRow("removing all but the first") << QList<int> { 1, 2, 3, -3, -2, 2 };
    QTest::newRow("empty again starts at 1") << QList<int> { 1, 2, -1, -2, 1 };
}

void tst_MessageStore::recordIds()
{
    QFETCH(QList<int>, steps);
    MessageStore store;
    for (int step : steps) {
        if (step > 0) {
            // A named variable is needed, because the assigned ID is read back from it after the
            // call.
            MessageRecord r = record(QStringLiteral("42"), Noon, "x");
            QVERIFY(store.addRecord(r));
            QCOMPARE(r.ID, step);
            QCOMPARE(store.getRecord(step).ID, step);
        } else {
            QVERIFY(store.removeRecord(-step));
            // The second removal has to fail, which shows that the first one really took the
            // record out.
            QVERIFY(!store.removeRecord(-step));
        }
    }
}

void tst_MessageStore::addRecordStoresACopy()
{
    MessageStore store;
    MessageRecord r = record(QStringLiteral("42"), Noon, "first");
    QVERIFY(store.addRecord(r));
    r.content = "changed later";
    QCOMPARE(store.getRecord(1).content, QByteArray("first"));
    // An ID that is not held yields a default record.
    QCOMPARE(store.getRecord(7), MessageRecord());
}

void tst_MessageStore::queries()
{
    MessageStore store;
    const QDateTime later = Noon.addSecs(60);
    // These get the IDs 1 to 4 in this order. They differ in the case of the sender, in type or in
    // time, and the fourth has a null time, so it must not turn up in a time range.
    MessageRecord records[] = {
        record(QStringLiteral("abc"), Noon, "1"),
        record(QStringLiteral("ABC"), Noon, "2", 5),
        record(QStringLiteral("abc"), later, "3"),
        record(QStringLiteral("abc"), QDateTime(), "4"),
    };
    for (MessageRecord& r : records)
        QVERIFY(store.addRecord(r));

    // Both ends belong to the range: Noon to Noon finds the two records at exactly noon. With the
    // ends swapped nothing is found.
    QCOMPARE(idsOf(store.recordsByTime(Noon, Noon)), (QList<int> { 1, 2 }));
    QCOMPARE(idsOf(store.recordsByTime(Noon, later)), (QList<int> { 1, 2, 3 }));
    QCOMPARE(idsOf(store.recordsByTime(later, Noon)), QList<int>());
    // The same instant in another time spec is the same time.
    QCOMPARE(idsOf(store.recordsByTime(later.toOffsetFromUtc(3600), later.toOffsetFromUtc(3600))),
        QList<int> { 3 });
    // Case matters for senders. The record without a time is found here, as it is passed over just
    // by the time queries.
    QCOMPARE(idsOf(store.recordsBySender(QStringLiteral("abc"))), (QList<int> { 1, 3, 4 }));
    QCOMPARE(idsOf(store.recordsBySender(QStringLiteral("ABC"))), QList<int> { 2 });
    QCOMPARE(idsOf(store.recordsByType(5)), QList<int> { 2 });
    QCOMPARE(idsOf(store.allRecords()), (QList<int> { 1, 2, 3, 4 }));
    store.clearRecords();
    QCOMPARE(store.recordCount(), 0);
}

void tst_MessageStore::writeBlock_data()
{
    QTest::addColumn<QList<MessageRecord>>("records");
    QTest::addColumn<QByteArray>("bytes");

    // Magic and version are byte arrays in QDataStream form, with a 32-bit length before the
    // bytes: 0e stands for the 14 characters of the magic, and the version is the single byte 02.
    const QByteArray head = QByteArray::fromHex("0e000000") + "ParloxMesgList"
        + QByteArray::fromHex("01000000"
                              "02");
    QTest::newRow("empty store") << QList<MessageRecord>()
                                 << head + QByteArray::fromHex("00000000");
    // The day is a 64-bit Julian day number: hex 258ece is 2461390, which is 15 December 2026. The
    // time is in milliseconds since midnight: hex 2330ca0 is 36900000, or 10:15. The sender's
    // length counts bytes, so its two characters give 4, while the two bytes of content give 2.
    QTest::newRow("one record") << QList<MessageRecord> { record(
        QStringLiteral("42"), QDateTime(QDate(2026, 12, 15), QTime(10, 15), Qt::UTC), "hi") }
                                << head
            + QByteArray::fromHex("01000000" // count
                                  "01000000" // ID
                                  "ce8e250000000000"
                                  "a00c3302"
                                  "01" // time: day, msecs, UTC
                                  "00000000" // type
                                  "04000000"
                                  "34003200" // sender
                                  "02000000"
                                  "6869"); // content
}

void tst_MessageStore::writeBlock()
{
    QFETCH(QList<MessageRecord>, records);
    QFETCH(QByteArray, bytes);
    MessageStore store;
    // The copy takes the ID that addRecord writes, so the fetched list stays unchanged.
    for (MessageRecord r : records)
        QVERIFY(store.addRecord(r));
    QCOMPARE(blockOf(store), bytes);
}

// A read replaces what the store held and numbers the records from 1 by position, whatever IDs the
// block carries: 2, 3, 4 and 5 come back as 1, 2, 3 and 4.
void tst_MessageStore::readBackRenumbered()
{
    MessageStore store;
    // Values that a round trip could lose: local time with milliseconds, content with a NUL, null
    // strings, a null time, text outside ASCII and a time with a UTC offset. The length 13 is
    // explicit because the content begins with a NUL, where a plain C string would end.
    const QList<MessageRecord> originals {
        record(QStringLiteral("42"), Noon, "one"),
        record(QStringLiteral("7"), QDateTime(QDate(2020, 2, 29), QTime(23, 59, 59, 999)),
            QByteArray("\0binary<file>", 13)),
        record(QString(), QDateTime(), QByteArray(), 3),
        record(QStringLiteral("\u00e9\u65e5"), Noon.toOffsetFromUtc(-7200), "last"),
    };
    for (MessageRecord r : originals)
        QVERIFY(store.addRecord(r));
    QVERIFY(store.removeRecord(1));
    MessageRecord again = originals[0];
    QVERIFY(store.addRecord(again)); // IDs now 2, 3, 4, 5

    MessageStore loaded;
    MessageRecord old = record(QStringLiteral("x"), Noon, "replaced by the read");
    QVERIFY(loaded.addRecord(old));
    QByteArray bytes = blockOf(store);
    QDataStream in(&bytes, QIODevice::ReadOnly);
    in.setByteOrder(QDataStream::LittleEndian);
    in >> loaded;
    QCOMPARE(in.status(), QDataStream::Ok);
    // The reader must take exactly the bytes of the block, or data following it in a larger stream
    // would be read from the wrong place.
    QVERIFY(in.atEnd());

    // originals[0] comes last because it was removed and added again.
    const QList<MessageRecord> expected { originals[1], originals[2], originals[3], originals[0] };
    const QList<MessageRecord> got = loaded.allRecords();
    QCOMPARE(got.size(), expected.size());
    for (int i = 0; i < got.size(); ++i) {
        MessageRecord want = expected[i];
        // The originals went in as copies and got no ID themselves, so it is set from the
        // position.
        want.ID = i + 1;
        QCOMPARE(got[i], want);
    }
}

void tst_MessageStore::readBadBlock_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("readable");

    const QByteArray magic = QByteArray::fromHex("0e000000") + "ParloxMesgList";
    const QByteArray version = QByteArray::fromHex("01000000"
                                                   "02");
    // A record of 31 bytes with a null sender (length ffffffff) and the content "hi". The count is
    // left out so that each row can put a true or a false one in front.
    const QByteArray oneRecord = QByteArray::fromHex("01000000"
                                                     "ce8e250000000000"
                                                     "a00c3302"
                                                     "01"
                                                     "00000000"
                                                     "ffffffff"
                                                     "02000000")
        + "hi";
    QTest::newRow("good block") << magic + version + QByteArray::fromHex("01000000") + oneRecord
                                << true;
    // The length says 16, for 14 characters and two NULs; such a magic still has to be accepted.
    QTest::newRow("magic padded with NUL") << QByteArray::fromHex("10000000") + "ParloxMesgList"
            + QByteArray(2, '\0') + version + QByteArray::fromHex("01000000")
            + oneRecord << true;
    QTest::newRow("time in a zone this system does not know") << magic + version
            + QByteArray::fromHex("01000000" // count
                                  "01000000" // ID
                                  "ce8e250000000000"
                                  "a00c3302"
                                  "03" // time in a named zone
                                  "18000000")
            + utf16("No/Such_Zone")
            + QByteArray::fromHex("00000000"
                                  "ffffffff"
                                  "02000000")
            + "hi" << true;
    QTest::newRow("other magic") << QByteArray::fromHex("0e000000") + "ParloxMesgLisT" + version
            + QByteArray::fromHex("00000000")
                                 << false;
    QTest::newRow("other version") << magic
            + QByteArray::fromHex("01000000"
                                  "01"
                                  "00000000")
                                   << false;
    QTest::newRow("version too long") << magic
            + QByteArray::fromHex("02000000"
                                  "0200"
                                  "00000000")
                                      << false;
    QTest::newRow("negative count") << magic + version + QByteArray::fromHex("ffffffff") << false;
    // The count is 2147483647 with data for one record, so the reader cannot rely on it, for
    // example to reserve memory.
    QTest::newRow("count larger than the data")
        << magic + version + QByteArray::fromHex("ffffff7f") + oneRecord << false;
    // The content claims 2 bytes and one is left.
    QTest::newRow("truncated record")
        << magic + version + QByteArray::fromHex("01000000") + oneRecord.left(oneRecord.size() - 1)
        << false;
    QTest::newRow("second record missing")
        << magic + version + QByteArray::fromHex("02000000") + oneRecord << false;
    QTest::newRow("string length beyond the data") << magic + version
            + QByteArray::fromHex("01000000") + oneRecord.left(22) + QByteArray::fromHex("00000010")
            + "ab" << false;
}

// A bad block leaves the store as it was and marks the stream, so that the file around it
// can tell.
void tst_MessageStore::readBadBlock()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, readable);
    MessageStore store;
    MessageRecord kept = record(QStringLiteral("42"), Noon, "kept");
    QVERIFY(store.addRecord(kept));
    // With two records held, a read that was applied in part would show: a good block leaves one
    // record, a bad one must leave both.
    MessageRecord keptToo = record(QStringLiteral("42"), Noon, "kept too");
    QVERIFY(store.addRecord(keptToo));

    QBuffer buffer(&bytes);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    QDataStream in(&buffer);
    in.setByteOrder(QDataStream::LittleEndian);
    in >> store;
    // Compares just Ok against not Ok, so the rows do not fix which error status the stream
    // reports.
    QCOMPARE(in.status() == QDataStream::Ok, readable);
    if (readable) {
        QCOMPARE(store.recordCount(), 1);
        QCOMPARE(store.getRecord(1).content, QByteArray("hi"));
        // Whatever was read can be written again (an unknown zone used to crash here).
        QCOMPARE(blockOf(store).size() > 0, true);
    } else {
        QCOMPARE(store.allRecords(), (QList<MessageRecord> { kept, keptToo }));
    }
}

// Runs with a QCoreApplication, so no display is needed. The moc file has to be included because a
// class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(tst_MessageStore)
#include "tst_messagestore.moc"
