#pragma once

#include "storage/messagestore.h"
#include "ui/chatlogic/linkpolicy.h"
#include "ui/chatlogic/messagerenderer.h"

#include <QList>
#include <QSet>

class QTextDocument;

// The view of one conversation, a page at a time.
//
// Opening a conversation renders only its latest page of records into the view's document;
// scrolling to the top asks for the page before (showEarlier), which is inserted above what
// is shown. New records (a received batch, a sent message) are appended at the end without
// touching the rest. So the cost of opening a conversation and of appending to it does not
// grow with its history. A shown record whose send state changed is rendered again in place:
// its header carries an anchor name, which finds its blocks.
//
// The pager keeps copies of the records (they share their data with the store). It does not
// own the document; after setDocument or showLatest it assumes nobody else edits it.
class ConversationPager {
public:
    static constexpr int DefaultPageSize = 50;

    explicit ConversationPager(
        const RenderOptions& options = RenderOptions(), int pageSize = DefaultPageSize);
    ~ConversationPager();

    void setOptions(const RenderOptions& options) { m_options = options; }
    const RenderOptions& options() const { return m_options; }
    int pageSize() const { return m_pageSize; }

    // The records of the conversation, oldest first (MessageStore::allRecords). Shows nothing.
    void setRecords(const QList<MessageRecord>& records);

    // Replaces the document's content by the latest page.
    void showLatest(QTextDocument* document);
    bool hasEarlier() const { return m_firstShown > 0; }
    // Inserts the page before the first shown record at the top of the document. Returns
    // how many records it added (0 when everything is shown).
    int showEarlier(QTextDocument* document);
    // Appends records at the end of the document (and of the pager's list).
    void append(QTextDocument* document, const QList<MessageRecord>& records);
    // Takes the record's new fields (send state) and shows them, when the record is shown.
    // False when no record has that ID.
    bool update(QTextDocument* document, const MessageRecord& record);

    int recordCount() const { return m_records.size(); }
    int shownCount() const { return m_records.size() - m_firstShown; }
    // Index (in the record list) of the first shown record.
    int firstShown() const { return m_firstShown; }

    // What a click on a link of this view may do: as LinkPolicy::decide, where the files
    // referenced by the user's own shown records count as sent files.
    LinkDecision decideLink(const QUrl& url) const;

    // The HTML of records [from, to) as one fragment without head and tail.
    QString renderRange(int from, int to);

private:
    // Renders the shown records anew into the document.
    void showShown(QTextDocument* document);

    RenderOptions m_options;
    int m_pageSize;
    QList<MessageRecord> m_records;
    int m_firstShown = 0;
    QSet<QString> m_ownFiles; // paths referenced by the user's own rendered records
};
