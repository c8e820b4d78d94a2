#pragma once

#include "storage/messagestore.h"

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QString>

// Where a record stands among the records shown before it: whether a new day starts with it
// (a day separator above it), and whether it needs a header of its own or continues the
// messages of the same sender just before it.
struct MessagePlacement {
    bool daySeparator = true;
    bool header = true;
};

// How times are shown in the conversation view: a header gives only the time of day, the
// day is said once by the separator above the first message of that day, and the full
// stamp is a tool tip. Messages of one sender that follow each other within GroupSeconds on
// the same day share the header of the first.
class MessageLayout {
public:
    static constexpr int GroupSeconds = 5 * 60;

    // previous is the record before this one in the conversation (null for the first).
    // Own messages that are not delivered keep their header: it carries the send state.
    static MessagePlacement place(
        const MessageRecord* previous, const MessageRecord& record, const QString& ownID);

    // The local calendar day of a record.
    static QDate dayOf(const QDateTime& time);
    // "Today", "Yesterday", the weekday and date within the year of today, the date with
    // its year otherwise.
    static QString dayLabel(const QDate& day, const QDate& today, const QLocale& locale);
    // The time of day in a header ("14:07"), and the full stamp ("2017-03-05 14:07:09").
    static QString timeText(const QDateTime& time);
    static QString stampText(const QDateTime& time);
};
