/*
 * Searches at two levels: findRecord() picks a record by its stored content, and occurrences()
 * then locates the matches in the text of a document.
 */
#include "ui/chatlogic/conversationfinder.h"

#include "history/searchindex.h"

#include <QTextDocument>

namespace ConversationFinder {

bool matches(const MessageRecord& record, const QString& query)
{
    // Every string contains the empty one, so without this test an empty query would match every
    // record.
    return !query.isEmpty()
        && SearchIndex::plainText(record.content).contains(query, Qt::CaseInsensitive);
}

int findRecord(const QList<MessageRecord>& records, const QString& query, int from, bool backward)
{
    const int count = records.size();
    if (count == 0 || query.trimmed().isEmpty())
        return -1;
    if (from < 0 || from >= count)
        from = backward ? count : -1;
    const QString text = query.trimmed();
    for (int step = 1; step <= count; ++step) {
        // In C++ the remainder of a negative number is negative, hence the added count: with 5
        // records, going backward from 0, step 1 gives (-1 + 5) % 5 = 4. The last step comes back
        // to the starting record.
        const int i = ((backward ? from - step : from + step) % count + count) % count;
        if (matches(records.at(i), text))
            return i;
    }
    return -1;
}

int firstOnOrAfter(const QList<MessageRecord>& records, const QDate& date)
{
    if (records.isEmpty())
        return -1;
    for (int i = 0; i < records.size(); ++i) {
        const QDateTime& time = records.at(i).time;
        if (time.isValid() && time.toLocalTime().date() >= date)
            return i;
    }
    return records.size() - 1;
}

QList<QTextCursor> occurrences(QTextDocument* document, const QString& query)
{
    QList<QTextCursor> found;
    const QString text = query.trimmed();
    if (!document || text.isEmpty())
        return found;
    QTextCursor cursor(document);
    for (;;) {
        // The search resumes after the selection of the previous match, so matches do not overlap:
        // "aa" is found twice in "aaaa".
        cursor = document->find(text, cursor);
        if (cursor.isNull())
            break;
        found.append(cursor);
    }
    return found;
}

} // namespace ConversationFinder
