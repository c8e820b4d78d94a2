/*
 * Decides from a record and the one before it whether a day separator or header is due, and
 * formats the day and time texts for them. Times are converted to local time first, so days change
 * at local midnight.
 */
#include "ui/chatlogic/messagelayout.h"

#include <QCoreApplication>

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("MessageLayout", text);
}

bool keepsOwnHeader(const MessageRecord& record, const QString& ownID)
{
    // Sending or failed: the header says so (see SendState).
    return !ownID.isEmpty() && record.sender == ownID && (record.type == 1 || record.type == 2);
}

} // namespace

QDate MessageLayout::dayOf(const QDateTime& time)
{
    return time.toLocalTime().date();
}

MessagePlacement MessageLayout::place(
    const MessageRecord* previous, const MessageRecord& record, const QString& ownID)
{
    MessagePlacement placement;
    // The defaults stand: a first record gets both separator and header, as does one that starts a
    // new day.
    if (!previous)
        return placement;
    const QDateTime before = previous->time.toLocalTime();
    const QDateTime now = record.time.toLocalTime();
    placement.daySeparator = before.date() != now.date();
    if (placement.daySeparator)
        return placement;
    // Exactly 300 seconds still shares the header, 301 does not; a record timed before its
    // predecessor gets its own.
    const qint64 gap = before.secsTo(now);
    placement.header = previous->sender != record.sender || gap < 0 || gap > GroupSeconds
        || keepsOwnHeader(record, ownID);
    return placement;
}

QString MessageLayout::dayLabel(const QDate& day, const QDate& today, const QLocale& locale)
{
    if (day == today)
        return tr("Today");
    if (day == today.addDays(-1))
        return tr("Yesterday");
    // Later days of this year also land here.
    if (day.year() == today.year())
        return locale.toString(day, tr("dddd, d MMMM"));
    return locale.toString(day, tr("d MMMM yyyy"));
}

QString MessageLayout::timeText(const QDateTime& time)
{
    return time.toLocalTime().toString(QStringLiteral("hh:mm"));
}

QString MessageLayout::stampText(const QDateTime& time)
{
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}
