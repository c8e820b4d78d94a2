// Compact times in the conversation view: the day said once by a separator, a header only
// where a new sender or a pause starts, the time of day in it.

#include "ui/chatlogic/messagelayout.h"

#include <QtTest>

namespace {

// Own is the ID that placement() hands to place() as the user's own; Peer stands for the other
// side. Rows that differ in nothing but these two show which rules apply to the user's own
// messages alone.
const QString Own = QStringLiteral("10001");
const QString Peer = QStringLiteral("10002");

// Sets just the fields the placement rows vary. The type defaults to 0, so the previous message
// built in placement() is a delivered one in every row.
MessageRecord at(const QString& sender, const QDateTime& time, int type = 0)
{
    MessageRecord r;
    r.sender = sender;
    r.time = time;
    r.type = type;
    return r;
}

// A QDateTime made from a date and a time is in local time, so the rows mean the same day and hour
// in whatever zone the test runs.
QDateTime local(int day, int hour, int minute, int second = 0)
{
    return QDateTime(QDate(2024, 3, day), QTime(hour, minute, second));
}

} // namespace

class TestMessageLayout : public QObject {
    Q_OBJECT

private slots:
    // QtTest calls a slot ending in _data first to fill a table, then runs the slot of the same
    // name once for each row. times() has no table and runs once.
    void dayLabel_data();
    void dayLabel();
    void placement_data();
    void placement();
    void times();
};

void TestMessageLayout::dayLabel_data()
{
    QTest::addColumn<QDate>("day");
    QTest::addColumn<QString>("label");
    QTest::newRow("today") << QDate(2024, 3, 5) << QStringLiteral("Today");
    QTest::newRow("yesterday") << QDate(2024, 3, 4) << QStringLiteral("Yesterday");
    // Measured against 5 March 2024, this day is neither yesterday nor in the same year, so the
    // year is written out and the weekday left off.
    QTest::newRow("yesterday across a year")
        << QDate(2023, 12, 31) << QStringLiteral("31 December 2023");
    QTest::newRow("this year") << QDate(2024, 1, 15) << QStringLiteral("Monday, 15 January");
    QTest::newRow("other year") << QDate(2017, 3, 5) << QStringLiteral("5 March 2017");
    // A future day gets no word of its own; it takes the form of any other day in the current
    // year.
    QTest::newRow("ahead of today (a clock set wrong)")
        << QDate(2024, 3, 6) << QStringLiteral("Wednesday, 6 March");
}

void TestMessageLayout::dayLabel()
{
    QFETCH(QDate, day);
    QFETCH(QString, label);
    // Today and the locale are arguments, so neither the clock nor the system language changes the
    // expected labels.
    QCOMPARE(MessageLayout::dayLabel(day, QDate(2024, 3, 5), QLocale(QLocale::English)), label);
    // On New Year's Day the last day of the year before is yesterday.
    QCOMPARE(
        MessageLayout::dayLabel(QDate(2023, 12, 31), QDate(2024, 1, 1), QLocale(QLocale::English)),
        QStringLiteral("Yesterday"));
}

void TestMessageLayout::placement_data()
{
    QTest::addColumn<bool>("hasPrevious");
    QTest::addColumn<QString>("previousSender");
    QTest::addColumn<QDateTime>("previousTime");
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("separator");
    QTest::addColumn<bool>("header");

    // The previous sender and time are fillers here: placement() passes a null pointer when
    // hasPrevious is false.
    QTest::newRow("first of the conversation")
        << false << QString() << QDateTime() << Peer << local(5, 10, 0) << 0 << true << true;
    QTest::newRow("same sender a minute later")
        << true << Peer << local(5, 10, 0) << Peer << local(5, 10, 1) << 0 << false << false;
    // The pause limit is inclusive: 300 seconds still group, and the 301 of the next row start a
    // new header.
    QTest::newRow("same sender five minutes later")
        << true << Peer << local(5, 10, 0) << Peer << local(5, 10, 5) << 0 << false << false;
    QTest::newRow("same sender five minutes and a second later")
        << true << Peer << local(5, 10, 0) << Peer << local(5, 10, 5, 1) << 0 << false << true;
    QTest::newRow("other sender") << true << Own << local(5, 10, 0) << Peer << local(5, 10, 1) << 0
                                  << false << true;
    // Two minutes would group, but midnight lies between them, and a separator brings a header
    // with it.
    QTest::newRow("day changes between two close messages")
        << true << Peer << local(4, 23, 59) << Peer << local(5, 0, 1) << 0 << true << true;
    // The step is two minutes backwards, so a test on the absolute difference would wrongly group
    // these.
    QTest::newRow("earlier than the one before (clocks)")
        << true << Peer << local(5, 10, 3) << Peer << local(5, 10, 1) << 0 << false << true;
    QTest::newRow("own, delivered")
        << true << Own << local(5, 10, 0) << Own << local(5, 10, 1) << 0 << false << false;
    QTest::newRow("own, sending keeps its header")
        << true << Own << local(5, 10, 0) << Own << local(5, 10, 1) << 1 << false << true;
    QTest::newRow("own, failed keeps its header")
        << true << Own << local(5, 10, 0) << Own << local(5, 10, 1) << 2 << false << true;
    QTest::newRow("received with a send type still groups")
        << true << Peer << local(5, 10, 0) << Peer << local(5, 10, 1) << 2 << false << false;
    // Thirteen hours ahead of UTC, local noon on the 5th is 23:00 UTC on the 4th; comparing the
    // stamps' own dates would add a separator there.
    QTest::newRow("UTC stamps compared as local days")
        << true << Peer << local(5, 12, 0).toUTC() << Peer << local(5, 12, 2) << 0 << false
        << false;
}

void TestMessageLayout::placement()
{
    QFETCH(bool, hasPrevious);
    QFETCH(QString, previousSender);
    QFETCH(QDateTime, previousTime);
    QFETCH(QString, sender);
    QFETCH(QDateTime, time);
    QFETCH(int, type);
    QFETCH(bool, separator);
    QFETCH(bool, header);
    const MessageRecord previous = at(previousSender, previousTime);
    const MessagePlacement placement =
        MessageLayout::place(hasPrevious ? &previous : nullptr, at(sender, time, type), Own);
    QCOMPARE(placement.daySeparator, separator);
    QCOMPARE(placement.header, header);
}

void TestMessageLayout::times()
{
    const QDateTime time = local(5, 14, 7, 9);
    QCOMPARE(MessageLayout::timeText(time), QStringLiteral("14:07"));
    QCOMPARE(MessageLayout::stampText(time), QStringLiteral("2024-03-05 14:07:09"));
    // The same moment given in UTC must be turned back to local time before it is written.
    QCOMPARE(MessageLayout::stampText(time.toUTC()), QStringLiteral("2024-03-05 14:07:09"));
}

QTEST_MAIN(TestMessageLayout)
#include "tst_messagelayout.moc"
