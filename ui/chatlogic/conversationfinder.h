#pragma once

#include "storage/messagestore.h"

#include <QDate>
#include <QList>
#include <QString>
#include <QTextCursor>

class QTextDocument;

// Finding text in the open conversation (Ctrl+F): which record holds the next match, and
// where the matches are in what the view shows. Text is compared as the search index sees
// it (markup taken out), case-insensitively.
namespace ConversationFinder {

// Whether the record's text contains the query.
bool matches(const MessageRecord& record, const QString& query);

// Index of the next record after `from` (before it, when backward) that matches, going
// round the ends; `from` itself is tried last. -1 when no record matches. A `from` outside
// the list starts from the newest end (or the oldest, going forward).
int findRecord(const QList<MessageRecord>& records, const QString& query, int from, bool backward);

// Index of the first record sent on the date or later (records are in the order they were
// written, which is time order but for clocks set wrong: the first one found counts);
// the last record when all are older, -1 when there is none.
int firstOnOrAfter(const QList<MessageRecord>& records, const QDate& date);

// Every occurrence of the query in the document, in order.
QList<QTextCursor> occurrences(QTextDocument* document, const QString& query);

} // namespace ConversationFinder
