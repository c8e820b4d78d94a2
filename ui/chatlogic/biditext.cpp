/*
 * Filters directional formatting characters in two ways that share the same nesting rules. For a
 * whole string, balanced() scans first and copies afterwards, so it can still drop an opening
 * isolate that turns out never to close. BidiParagraph gets its text in pieces and cannot take
 * back what run() has returned, so it keeps the openers, counts them, and lets end() add the
 * missing closers. One BidiParagraph object can serve one paragraph after another: run() builds up
 * the state, end() uses and resets it.
 */
#include "ui/chatlogic/biditext.h"

#include <QVector>

namespace {

// The range includes U+202C, which closes an embedding or override, so openers and closers are
// dropped alike.
bool isEmbeddingOrOverride(ushort u)
{
    return u >= 0x202A && u <= 0x202E;
}

bool isIsolateOpening(ushort u)
{
    return u >= 0x2066 && u <= 0x2068;
}

bool isIsolateClosing(ushort u)
{
    return u == BidiText::PopDirectionalIsolate;
}

// Characters that end a paragraph for the bidirectional algorithm, and with it every
// isolate still open.
bool isParagraphSeparator(ushort u)
{
    return u == '\n' || u == '\r' || (u >= 0x1C && u <= 0x1E) || u == 0x85 || u == 0x2029;
}

} // namespace

bool BidiText::needsIsolate(const QString& text)
{
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        uint code = c.unicode();
        // A letter outside the basic plane takes two UTF-16 units, so the pair is joined before
        // its direction is looked up, and ++i skips the low half.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            code = QChar::surrogateToUcs4(c, text.at(++i));
        if (isRightToLeft(code) || isDirectionalControl(c))
            return true;
    }
    return false;
}

bool BidiText::isRightToLeft(uint code)
{
    const QChar::Direction direction = QChar::direction(code);
    return direction == QChar::DirR || direction == QChar::DirAL || direction == QChar::DirAN;
}

bool BidiText::isDirectionalControl(QChar c)
{
    const ushort u = c.unicode();
    return isEmbeddingOrOverride(u) || (u >= 0x2066 && u <= 0x2069) || u == 0x200E || u == 0x200F
        || u == 0x061C;
}

QString BidiText::balanced(const QString& text)
{
    // First find the isolates that close again, then copy the text without the others.
    QVector<bool> keep(text.size(), true);
    QVector<int> open; // positions of the opening isolates not yet closed
    int overflow = 0;
    bool any = false;
    for (int i = 0; i < text.size(); ++i) {
        const ushort u = text.at(i).unicode();
        if (isEmbeddingOrOverride(u)) {
            keep[i] = false;
            any = true;
        } else if (isIsolateOpening(u)) {
            any = true;
            if (open.size() < MaxDepth) {
                open.append(i);
            } else {
                keep[i] = false;
                ++overflow;
            }
        } else if (isIsolateClosing(u)) {
            any = true;
            // Dropped openers are nested deeper than those in open, so while overflow is above
            // zero a closer belongs to a dropped one. With 33 openers and then 33 closers, the
            // last opener and the first closer go and 32 pairs stay.
            if (overflow > 0) {
                keep[i] = false;
                --overflow;
            } else if (!open.isEmpty()) {
                open.removeLast();
            } else {
                keep[i] = false;
            }
        } else if (isParagraphSeparator(u)) {
            // A closer after the break can no longer match these openers, so they go now and the
            // depth starts again at zero.
            for (const int at : qAsConst(open))
                keep[at] = false;
            open.clear();
            overflow = 0;
        }
    }
    if (!any)
        return text;
    for (const int at : qAsConst(open))
        keep[at] = false;
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        if (keep.at(i))
            out += text.at(i);
    }
    return out;
}

QString BidiText::isolated(const QString& text)
{
    if (!needsIsolate(text))
        return text;
    // balanced() protects the wrapper: a stray U+2069 in the text would close it early, and an
    // unclosed opener would use up its closer.
    return QChar(FirstStrongIsolate) + balanced(text) + QChar(PopDirectionalIsolate);
}

QString BidiText::withoutControls(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (!isDirectionalControl(c))
            out += c;
    }
    return out;
}

QString BidiParagraph::run(const QString& text, int at)
{
    QString out;
    out.reserve(text.size());
    if (m_start < 0 && !text.isEmpty())
        m_start = at;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const ushort u = c.unicode();
        // Tested before anything is dropped, so a run whose only control is an override still
        // makes the paragraph need its isolate. The index stays on the high surrogate here,
        // because the loop has yet to copy both halves.
        if (!m_needed) {
            uint code = u;
            if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
                code = QChar::surrogateToUcs4(c, text.at(i + 1));
            m_needed = BidiText::isRightToLeft(code) || BidiText::isDirectionalControl(c);
        }
        if (isEmbeddingOrOverride(u))
            continue;
        if (isIsolateOpening(u)) {
            if (m_depth >= BidiText::MaxDepth) {
                ++m_overflow;
                continue;
            }
            ++m_depth;
        } else if (isIsolateClosing(u)) {
            if (m_overflow > 0) {
                --m_overflow;
                continue;
            }
            if (m_depth == 0)
                continue;
            --m_depth;
        } else if (isParagraphSeparator(u)) {
            // Closes what the text left open; the paragraph's own isolate stays open, as
            // such a separator inside rich text is only a blank.
            out += QString(m_depth, QChar(BidiText::PopDirectionalIsolate));
            m_depth = 0;
            m_overflow = 0;
        }
        out += c;
    }
    return out;
}

// The closers go at the very end of out, so call this before adding anything that belongs after
// the paragraph. The text before m_start must not have changed length since the first run.
void BidiParagraph::end(QString& out)
{
    if (m_start >= 0 && m_needed) {
        out.insert(m_start, QChar(BidiText::FirstStrongIsolate));
        // The extra one closes the paragraph's own isolate: with two of the text's isolates open,
        // three closers are added.
        out += QString(m_depth + 1, QChar(BidiText::PopDirectionalIsolate));
    }
    m_start = -1;
    m_needed = false;
    m_depth = 0;
    m_overflow = 0;
}
