#include "ui/chatlogic/conversationpager.h"

#include <QTextCursor>
#include <QTextDocument>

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
    QString html;
    for (int i = from; i < to; ++i) {
        const MessageRecord& record = m_records.at(i);
        if (m_options.sanitizer.trustOwnReferences && !m_options.ownID.isEmpty()
            && record.sender == m_options.ownID) {
            for (const QString& path : MessageSanitizer::referencedPaths(record.content))
                m_ownFiles.insert(path);
        }
        html += MessageRenderer::renderMessage(record, m_options);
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
        cursor.movePosition(QTextCursor::Start);
        cursor.insertHtml(html);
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
        cursor.movePosition(QTextCursor::End);
        cursor.insertHtml(html);
    }
}

bool ConversationPager::update(QTextDocument* document, const MessageRecord& record)
{
    // Recent records are the ones whose state changes: search from the end.
    for (int i = m_records.size() - 1; i >= 0; --i) {
        if (m_records.at(i).ID != record.ID)
            continue;
        m_records[i] = record;
        if (i >= m_firstShown && document) {
            const QString html = MessageRenderer::documentHead()
                + renderRange(m_firstShown, m_records.size()) + MessageRenderer::documentTail();
            document->setHtml(html);
        }
        return true;
    }
    return false;
}

LinkDecision ConversationPager::decideLink(const QUrl& url) const
{
    SanitizerOptions trust = m_options.sanitizer;
    trust.sentFiles.unite(m_ownFiles);
    return LinkPolicy::decide(url, trust);
}
