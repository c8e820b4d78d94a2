#include "ui/chatlogic/conversationpager.h"

#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>

// A page holds at least one record. With a size of 0 showEarlier would add nothing while
// hasEarlier stayed true.
ConversationPager::ConversationPager(const RenderOptions& options, int pageSize)
    : m_options(options)
    , m_pageSize(qMax(1, pageSize))
{
}

ConversationPager::~ConversationPager() = default;

void ConversationPager::setRecords(const QList<MessageRecord>& records)
{
    m_records = records;
    m_firstShown = m_records.size();
    m_endShown = m_records.size();
    m_ownFiles.clear();
    m_unfolded.clear();
}

bool ConversationPager::expand(QTextDocument* document, int recordID)
{
    const int index = indexOf(recordID);
    if (index < 0)
        return false;
    ++m_unfolded[recordID];
    return update(document, m_records.at(index));
}

void ConversationPager::refresh(QTextDocument* document)
{
    if (m_endShown > m_firstShown)
        showWindow(document, m_firstShown, m_endShown);
}

QString ConversationPager::renderRange(int from, int to)
{
    from = qBound(0, from, m_records.size());
    to = qBound(from, to, m_records.size());
    // Each page has its own image budget: a page of pictures never costs more than that,
    // whatever the files claim.
    RenderOptions options = m_options;
    qint64 pixelsLeft = m_options.imagePixelsPerPage;
    if (pixelsLeft > 0)
        options.sanitizer.imagePixelsLeft = &pixelsLeft;
    if (!options.today.isValid())
        options.today = QDate::currentDate();
    QString html;
    for (int i = from; i < to; ++i) {
        const MessageRecord& record = m_records.at(i);
        // Grouping and day separators follow the conversation, not the window: a record
        // renders the same whichever page brought it in.
        RenderPlace place;
        place.previous = i > 0 ? &m_records.at(i - 1) : nullptr;
        place.unfolded = m_unfolded.value(record.ID);
        if (m_options.sanitizer.trustOwnReferences && !m_options.ownID.isEmpty()
            && record.sender == m_options.ownID) {
            for (const QString& path : MessageSanitizer::referencedPaths(record.content))
                m_ownFiles.insert(path);
        }
        html += MessageRenderer::renderMessage(record, options, false, place);
    }
    return html;
}

namespace {

const QLatin1String AnchorPrefix("record-");

// The record ID named by the renderer's anchor on a header, or 0.
int anchoredRecord(const QTextCharFormat& format)
{
    if (!format.isAnchor())
        return 0;
    for (const QString& name : format.anchorNames()) {
        if (name.startsWith(AnchorPrefix))
            return name.midRef(AnchorPrefix.size()).toInt();
    }
    return 0;
}

// Moves the record ID from the renderer's anchor into a property of the header's block,
// in a document that holds only what is being prepared: the anchor's format, distinct for
// every record, never reaches the view's document.
void markHeaders(QTextDocument& document)
{
    QTextCursor cursor(&document);
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            QTextCharFormat format = fragment.charFormat();
            const int id = anchoredRecord(format);
            if (id == 0)
                continue;
            format.clearProperty(QTextFormat::AnchorName);
            if (format.anchorHref().isEmpty())
                format.clearProperty(QTextFormat::IsAnchor);
            cursor.setPosition(fragment.position());
            cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
            cursor.setCharFormat(format);
            QTextBlockFormat blockFormat = block.blockFormat();
            blockFormat.setProperty(ConversationPager::RecordIdProperty, id);
            cursor.setBlockFormat(blockFormat);
            // A record without a header of its own carries its anchor on a zero-width
            // character of its own, which goes now.
            if (fragment.text() == QString(QChar(0x200B)))
                cursor.removeSelectedText();
            break;
        }
    }
}

// Records rendered as a fragment of their own document: the style sheet of the head applies
// to them (a bare insertHtml would drop the classes, and with them the kept line breaks).
struct Prepared {
    QTextDocumentFragment fragment;
    QTextBlockFormat firstBlockFormat; // a fragment inserted into a block loses this one
};

Prepared fragmentOf(const QString& blocks, QTextDocument* document, const MessageColors& colors)
{
    QTextDocument rendered;
    rendered.setDefaultFont(document->defaultFont());
    rendered.setHtml(
        MessageRenderer::documentHead(colors) + blocks + MessageRenderer::documentTail());
    markHeaders(rendered);
    return { QTextDocumentFragment(&rendered), rendered.begin().blockFormat() };
}

// Puts the fragment into the empty block under the cursor, which starts with no format of
// its own, so the fragment's first block keeps its own.
void fillEmptyBlock(QTextCursor& cursor, const Prepared& prepared)
{
    cursor.setBlockFormat(QTextBlockFormat());
    cursor.setBlockCharFormat(QTextCharFormat());
    const int start = cursor.position();
    cursor.insertFragment(prepared.fragment);
    QTextCursor first(cursor.document());
    first.setPosition(start);
    first.setBlockFormat(prepared.firstBlockFormat);
}

} // namespace

int ConversationPager::recordOf(const QTextBlock& block)
{
    return block.isValid() ? block.blockFormat().intProperty(RecordIdProperty) : 0;
}

QTextBlock ConversationPager::recordBlock(QTextDocument* document, int recordID)
{
    if (!document || recordID == 0)
        return QTextBlock();
    // Recent records are the ones asked for most: search from the end.
    for (QTextBlock block = document->lastBlock(); block.isValid(); block = block.previous()) {
        if (recordOf(block) == recordID)
            return block;
    }
    return QTextBlock();
}

int ConversationPager::indexOf(int recordID) const
{
    for (int i = m_records.size() - 1; i >= 0; --i) {
        if (m_records.at(i).ID == recordID)
            return i;
    }
    return -1;
}

void ConversationPager::showWindow(QTextDocument* document, int from, int to)
{
    m_firstShown = qBound(0, from, m_records.size());
    m_endShown = qBound(m_firstShown, to, m_records.size());
    const QString html = renderRange(m_firstShown, m_endShown);
    if (!document)
        return;
    document->setHtml(
        MessageRenderer::documentHead(m_options.colors) + MessageRenderer::documentTail());
    if (html.isEmpty())
        return;
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::Start);
    fillEmptyBlock(cursor, fragmentOf(html, document, m_options.colors));
    cursor.endEditBlock();
}

void ConversationPager::showLatest(QTextDocument* document)
{
    showWindow(document, m_records.size() - m_pageSize, m_records.size());
}

void ConversationPager::showFirst(QTextDocument* document)
{
    showWindow(document, 0, m_pageSize);
}

void ConversationPager::showAround(QTextDocument* document, int index)
{
    int from = qMax(0, index - m_pageSize / 2);
    const int to = qMin(m_records.size(), from + m_pageSize);
    from = qMax(0, to - m_pageSize);
    showWindow(document, from, to);
}

int ConversationPager::showEarlier(QTextDocument* document)
{
    if (m_firstShown <= 0)
        return 0;
    const int from = qMax(0, m_firstShown - m_pageSize);
    const QString html = renderRange(from, m_firstShown);
    const int added = m_firstShown - from;
    m_firstShown = from;
    if (document) {
        QTextCursor cursor(document);
        cursor.beginEditBlock();
        cursor.movePosition(QTextCursor::Start);
        if (!document->isEmpty()) {
            // A new empty block in front; what was first keeps its formats.
            cursor.insertBlock(document->begin().blockFormat(), document->begin().charFormat());
            cursor.movePosition(QTextCursor::Start);
        }
        fillEmptyBlock(cursor, fragmentOf(html, document, m_options.colors));
        cursor.endEditBlock();
    }
    trimBelow(document);
    return added;
}

void ConversationPager::trimBelow(QTextDocument* document)
{
    if (shownCount() <= maxShown())
        return;
    const int newEnd = m_firstShown + maxShown();
    const QTextBlock header =
        document ? recordBlock(document, m_records.at(newEnd).ID) : QTextBlock();
    m_endShown = newEnd;
    if (!header.isValid() || !header.previous().isValid())
        return;
    // From the end of the block before the first dropped record to the end.
    QTextCursor cursor(document);
    cursor.setPosition(header.position() - 1);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
}

qreal ConversationPager::trimAbove(QTextDocument* document)
{
    if (shownCount() <= maxShown())
        return 0;
    const int newFirst = m_endShown - maxShown();
    const QTextBlock header =
        document ? recordBlock(document, m_records.at(newFirst).ID) : QTextBlock();
    m_firstShown = newFirst;
    if (!header.isValid())
        return 0;
    const qreal height = document->documentLayout()->blockBoundingRect(header).top()
        - document->documentLayout()->blockBoundingRect(document->begin()).top();
    // What is left keeps the formats of the removed first block: the header takes its own
    // back.
    const QTextBlockFormat blockFormat = header.blockFormat();
    const QTextCharFormat charFormat = header.charFormat();
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    cursor.setPosition(0);
    cursor.setPosition(header.position(), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    cursor.setBlockFormat(blockFormat);
    cursor.setBlockCharFormat(charFormat);
    cursor.endEditBlock();
    return height;
}

int ConversationPager::showLater(QTextDocument* document, qreal* removedHeight)
{
    if (m_endShown >= m_records.size())
        return 0;
    const int to = qMin(m_records.size(), m_endShown + m_pageSize);
    const QString html = renderRange(m_endShown, to);
    const int added = to - m_endShown;
    m_endShown = to;
    if (document) {
        QTextCursor cursor(document);
        cursor.beginEditBlock();
        cursor.movePosition(QTextCursor::End);
        if (!document->isEmpty())
            cursor.insertBlock();
        fillEmptyBlock(cursor, fragmentOf(html, document, m_options.colors));
        cursor.endEditBlock();
    }
    const qreal removed = trimAbove(document);
    if (removedHeight)
        *removedHeight = removed;
    return added;
}

void ConversationPager::append(QTextDocument* document, const QList<MessageRecord>& records)
{
    if (records.isEmpty())
        return;
    const bool atEnd = m_endShown == m_records.size();
    m_records.append(records);
    if (!atEnd)
        return; // shown when the user scrolls down to them, or jumps to the newest
    const int from = m_endShown;
    m_endShown = m_records.size();
    const QString html = renderRange(from, m_records.size());
    if (document) {
        QTextCursor cursor(document);
        cursor.beginEditBlock();
        cursor.movePosition(QTextCursor::End);
        if (!document->isEmpty())
            cursor.insertBlock();
        fillEmptyBlock(cursor, fragmentOf(html, document, m_options.colors));
        cursor.endEditBlock();
    }
}

bool ConversationPager::update(QTextDocument* document, const MessageRecord& record)
{
    const int index = indexOf(record.ID);
    if (index < 0)
        return false;
    m_records[index] = record;
    if (index < m_firstShown || index >= m_endShown || !document)
        return true;

    // The record's blocks: from its header to the block before the next header.
    const QTextBlock header = recordBlock(document, record.ID);
    if (!header.isValid()) {
        showWindow(document, m_firstShown, m_endShown);
        return true;
    }
    QTextBlock last = header;
    while (last.next().isValid() && recordOf(last.next()) == 0)
        last = last.next();
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    cursor.setPosition(header.position());
    cursor.setPosition(last.position() + last.length() - 1, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    fillEmptyBlock(cursor, fragmentOf(renderRange(index, index + 1), document, m_options.colors));
    cursor.endEditBlock();
    return true;
}

LinkDecision ConversationPager::decideLink(const QUrl& url) const
{
    // Works on a copy, so the view's own files do not get into m_options.
    SanitizerOptions trust = m_options.sanitizer;
    trust.sentFiles.unite(m_ownFiles);
    return LinkPolicy::decide(url, trust);
}
