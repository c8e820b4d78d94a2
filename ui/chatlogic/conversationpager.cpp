#include "ui/chatlogic/conversationpager.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>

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
    m_ownFiles.clear();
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
    QString html;
    for (int i = from; i < to; ++i) {
        const MessageRecord& record = m_records.at(i);
        if (m_options.sanitizer.trustOwnReferences && !m_options.ownID.isEmpty()
            && record.sender == m_options.ownID) {
            for (const QString& path : MessageSanitizer::referencedPaths(record.content))
                m_ownFiles.insert(path);
        }
        html += MessageRenderer::renderMessage(record, options);
    }
    return html;
}

void ConversationPager::showLatest(QTextDocument* document)
{
    m_firstShown = qMax(0, m_records.size() - m_pageSize);
    const QString html = MessageRenderer::documentHead()
        + renderRange(m_firstShown, m_records.size()) + MessageRenderer::documentTail();
    if (document)
        document->setHtml(html);
}

namespace {

// Records rendered as a fragment of their own document: the style sheet of the head applies
// to them (a bare insertHtml would drop the classes, and with them the kept line breaks).
QTextDocumentFragment fragmentOf(const QString& blocks, QTextDocument* document)
{
    QTextDocument rendered;
    rendered.setDefaultFont(document->defaultFont());
    rendered.setHtml(MessageRenderer::documentHead() + blocks + MessageRenderer::documentTail());
    return QTextDocumentFragment(&rendered);
}

// Puts the fragment into the empty block under the cursor, which starts with no format of
// its own, so the fragment's first block keeps its own.
void fillEmptyBlock(QTextCursor& cursor, const QTextDocumentFragment& fragment)
{
    cursor.setBlockFormat(QTextBlockFormat());
    cursor.setBlockCharFormat(QTextCharFormat());
    cursor.insertFragment(fragment);
}

bool isRecordHeader(const QTextBlock& block, const QString& anchor)
{
    if (block.begin() == block.end())
        return false;
    const QStringList names = block.begin().fragment().charFormat().anchorNames();
    if (anchor.isEmpty()) {
        for (const QString& name : names) {
            if (name.startsWith(QLatin1String("record-")))
                return true;
        }
        return false;
    }
    return names.contains(anchor);
}

} // namespace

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
        fillEmptyBlock(cursor, fragmentOf(html, document));
        cursor.endEditBlock();
    }
    return added;
}

void ConversationPager::append(QTextDocument* document, const QList<MessageRecord>& records)
{
    if (records.isEmpty())
        return;
    const int from = m_records.size();
    m_records.append(records);
    const QString html = renderRange(from, m_records.size());
    if (document) {
        QTextCursor cursor(document);
        cursor.beginEditBlock();
        cursor.movePosition(QTextCursor::End);
        if (!document->isEmpty())
            cursor.insertBlock();
        fillEmptyBlock(cursor, fragmentOf(html, document));
        cursor.endEditBlock();
    }
}

bool ConversationPager::update(QTextDocument* document, const MessageRecord& record)
{
    // Recent records are the ones whose state changes: search from the end.
    int index = -1;
    for (int i = m_records.size() - 1; i >= 0; --i) {
        if (m_records.at(i).ID == record.ID) {
            index = i;
            break;
        }
    }
    if (index < 0)
        return false;
    m_records[index] = record;
    if (index < m_firstShown || !document)
        return true;

    // The record's blocks: from its header to the block before the next header.
    const QString anchor = MessageRenderer::recordAnchor(record.ID);
    QTextBlock header = document->lastBlock();
    while (header.isValid() && !isRecordHeader(header, anchor))
        header = header.previous();
    if (!header.isValid()) {
        showShown(document);
        return true;
    }
    QTextBlock last = header;
    while (last.next().isValid() && !isRecordHeader(last.next(), QString()))
        last = last.next();
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    cursor.setPosition(header.position());
    cursor.setPosition(last.position() + last.length() - 1, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    fillEmptyBlock(cursor, fragmentOf(renderRange(index, index + 1), document));
    cursor.endEditBlock();
    return true;
}

void ConversationPager::showShown(QTextDocument* document)
{
    document->setHtml(MessageRenderer::documentHead() + renderRange(m_firstShown, m_records.size())
        + MessageRenderer::documentTail());
}

LinkDecision ConversationPager::decideLink(const QUrl& url) const
{
    SanitizerOptions trust = m_options.sanitizer;
    trust.sentFiles.unite(m_ownFiles);
    return LinkPolicy::decide(url, trust);
}
