// Which record the find bar goes to: the next or previous one holding the text, round the
// ends, and the first one of a date.

#include "ui/chatlogic/conversationfinder.h"

#include <QtTest>

namespace {

// Records 0..5; "apple" in 1 and 4, markup around every text.
QList<MessageRecord> records()
{
    // The capital in "an Apple a day" matters: the rows search for "apple" and expect index 1, so
    // the search must ignore case.
    const char* texts[] = { "pear", "an Apple a day", "plum", "kiwi", "apple pie", "fig" };
    QList<MessageRecord> list;
    for (int i = 0; i < 6; ++i) {
        MessageRecord r;
        // IDs start at 1 and indexes at 0, so a result that returned the ID by mistake would not
        // match.
        r.ID = i + 1;
        // Noon on 1, 3, 5, 7, 9 and 11 February, leaving a free day between records.
        r.time = QDateTime(QDate(2024, 2, 1 + 2 * i), QTime(12, 0));
        r.content = QByteArray("<div class=c><b>") + texts[i] + "</b></div>";
        list << r;
    }
    return list;
}

} // namespace

class TestConversationFinder : public QObject {
    Q_OBJECT

private slots:
    void findRecord_data();
    void findRecord();
    void firstOnOrAfter_data();
    void firstOnOrAfter();
};

// A from of -1 means that no record is current yet. Otherwise the search starts beside that record
// and reaches the record itself last: "plum" from 2 passes 3, 4, 5, 0 and 1 before it finds 2
// again.
void TestConversationFinder::findRecord_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<int>("from");
    QTest::addColumn<bool>("backward");
    QTest::addColumn<int>("found");

    QTest::newRow("first search goes back from the newest") << "apple" << -1 << true << 4;
    QTest::newRow("first search forward from the oldest") << "apple" << -1 << false << 1;
    QTest::newRow("previous") << "apple" << 4 << true << 1;
    QTest::newRow("previous goes round") << "apple" << 1 << true << 4;
    QTest::newRow("next goes round") << "apple" << 4 << false << 1;
    QTest::newRow("the only match is found again") << "plum" << 2 << false << 2;
    QTest::newRow("not in the markup") << "class" << -1 << true << -1;
    QTest::newRow("nowhere") << "mango" << 3 << false << -1;
    // A query of nothing but spaces counts as empty and finds nothing, although some texts contain
    // spaces.
    QTest::newRow("empty") << "  " << 3 << false << -1;
}

void TestConversationFinder::findRecord()
{
    QFETCH(QString, query);
    QFETCH(int, from);
    QFETCH(bool, backward);
    QFETCH(int, found);
    QCOMPARE(ConversationFinder::findRecord(records(), query, from, backward), found);
}

void TestConversationFinder::firstOnOrAfter_data()
{
    QTest::addColumn<QDate>("date");
    QTest::addColumn<int>("index");

    QTest::newRow("before all") << QDate(2023, 1, 1) << 0;
    // Index 2 is from 1 + 2 * 2 = 5 February at noon; the day counts, not the hour. The 6th has no
    // record, so the next row gets the 7th, index 3.
    QTest::newRow("that day") << QDate(2024, 2, 5) << 2;
    QTest::newRow("between") << QDate(2024, 2, 6) << 3;
    QTest::newRow("after all: the newest") << QDate(2025, 1, 1) << 5;
}

void TestConversationFinder::firstOnOrAfter()
{
    QFETCH(QDate, date);
    QFETCH(int, index);
    QCOMPARE(ConversationFinder::firstOnOrAfter(records(), date), index);
    // Without records there is no newest one to fall back on, so the result is -1 for each date.
    QCOMPARE(ConversationFinder::firstOnOrAfter({}, date), -1);
}

QTEST_GUILESS_MAIN(TestConversationFinder)
#include "tst_conversationfinder.moc"
