#pragma once

#include "storage/messagestore.h"
#include "ui/chatlogic/linkpolicy.h"
#include "ui/chatlogic/messagerenderer.h"

#include <QHash>
#include <QList>
#include <QSet>

#include <climits>

class QTextBlock;
class QTextDocument;

// The view of one conversation, a window of pages at a time.
//
// The view's document shows a contiguous run of the conversation's records (the window).
// Opening a conversation shows its latest page; scrolling to the top asks for the page
// before (showEarlier), which is inserted above what is shown, and scrolling to the bottom
// of a window that does not reach the newest record asks for the page after (showLater).
// The window can also be put anywhere at once: at the first record (showFirst), around a
// found record (showAround), or back at the newest (showLatest); each costs one page,
// however long the history. New records (a received batch, a sent message) are appended
// at the end when the window reaches it, without touching the rest.
//
// A record's first block (its day separator, its header, or the first line of a message
// that shares the header of the one before) carries the record's ID as a block property
// (RecordIdProperty), which finds its blocks again (recordBlock) when its send state
// changes, it is unfolded, or a search lands on it. The renderer's anchor name is taken off while a
// page is prepared: a distinct anchor per record made every insertion compare its formats with all
// the document held, so scrolling back through a long history was quadratic.
//
// The pager keeps copies of the records (they share their data with the store). It does not
// own the document; after showLatest (or another call that replaces the content) it assumes
// nobody else edits it.
class ConversationPager {
public:
    static constexpr int DefaultPageSize = 50;
    // The window holds at most this many pages: scrolling on drops the pages at the far
    // end, so a page costs the same however far the user has scrolled.
    static constexpr int DefaultWindowPages = 8;
    // The block property holding the record ID on a record's first (header) block.
    static constexpr int RecordIdProperty = 0x100000 + 21;

    explicit ConversationPager(
        const RenderOptions& options = RenderOptions(), int pageSize = DefaultPageSize);
    ~ConversationPager();

    void setOptions(const RenderOptions& options) { m_options = options; }
    const RenderOptions& options() const { return m_options; }
    int pageSize() const { return m_pageSize; }

    // The records of the conversation, oldest first (MessageStore::allRecords). Shows nothing.
    void setRecords(const QList<MessageRecord>& records);
    const QList<MessageRecord>& records() const { return m_records; }

    // Replaces the document's content by the latest page.
    void showLatest(QTextDocument* document);
    // Replaces the document's content by the first page.
    void showFirst(QTextDocument* document);
    // Replaces the document's content by a page around the record at this index of the
    // record list (about half a page before it).
    void showAround(QTextDocument* document, int index);

    bool hasEarlier() const { return m_firstShown > 0; }
    bool hasLater() const { return m_endShown < m_records.size(); }
    // Inserts the page before the first shown record at the top of the document, and drops
    // pages at the bottom beyond the window's size. Returns how many records it added (0
    // when everything is shown).
    int showEarlier(QTextDocument* document);
    // Appends the page after the last shown record at the end of the document, and drops
    // pages at the top beyond the window's size; removedHeight (when given) gets the height
    // of what was dropped, by which the view scrolls up to keep its reading position.
    // Returns how many records it added.
    int showLater(QTextDocument* document, qreal* removedHeight = nullptr);
    // Pages the window may hold (at least 2); 0 = no limit.
    void setWindowPages(int pages) { m_windowPages = pages <= 0 ? 0 : qMax(2, pages); }
    // Appends records to the pager's list, and to the end of the document when the window
    // reaches the newest record.
    void append(QTextDocument* document, const QList<MessageRecord>& records);
    // Takes the record's new fields (send state) and shows them, when the record is shown.
    // False when no record has that ID.
    bool update(QTextDocument* document, const MessageRecord& record);
    // Shows more of a folded record (its "Show more" link was clicked), from now on: each
    // call a step further (RenderOptions::FoldStep), until all of it shows. False when no
    // record has that ID.
    bool expand(QTextDocument* document, int recordID);
    bool isExpanded(int recordID) const { return m_unfolded.contains(recordID); }
    // Renders what is shown again, as it is now (after the options changed: the colours of
    // a new palette).
    void refresh(QTextDocument* document);

    int recordCount() const { return m_records.size(); }
    int shownCount() const { return m_endShown - m_firstShown; }
    // Index (in the record list) of the first shown record, and one past the last.
    int firstShown() const { return m_firstShown; }
    int endShown() const { return m_endShown; }
    // Index in the record list of the record with this ID, or -1.
    int indexOf(int recordID) const;

    // The first block of the shown record with this ID; an invalid block when it is not
    // shown. recordOf gives the record ID of a record's first block, 0 for any other block.
    static QTextBlock recordBlock(QTextDocument* document, int recordID);
    static int recordOf(const QTextBlock& block);

    // What a click on a link of this view may do: as LinkPolicy::decide, where the files
    // referenced by the user's own shown records count as sent files.
    LinkDecision decideLink(const QUrl& url) const;

    // The HTML of records [from, to) as one fragment without head and tail.
    QString renderRange(int from, int to);

private:
    // Renders the window [from, to) anew into the document.
    void showWindow(QTextDocument* document, int from, int to);

    // Drops shown records beyond the window's size at the bottom or at the top.
    void trimBelow(QTextDocument* document);
    qreal trimAbove(QTextDocument* document);
    int maxShown() const { return m_windowPages > 0 ? m_windowPages * m_pageSize : INT_MAX; }

    RenderOptions m_options;
    int m_pageSize;
    int m_windowPages = DefaultWindowPages;
    QList<MessageRecord> m_records;
    int m_firstShown = 0;
    int m_endShown = 0;
    QSet<QString> m_ownFiles; // paths referenced by the user's own rendered records
    QHash<int, int> m_unfolded; // folded records the user asked to see more of: how often
};
