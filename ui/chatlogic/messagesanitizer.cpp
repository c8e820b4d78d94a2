/*
 * Turns the raw bytes of a chat message into HTML for the view, building each tag anew instead of
 * passing the sender's markup through. toSafeHtml decodes the bytes and gives the text to a
 * Sanitizer, which walks it once: plain characters gather in m_text, while tags, entities and file
 * references go to their own handlers. Pending text must be flushed before a handler appends to
 * m_out, or text and markup would change places. A handler that does not accept its input returns
 * the position it was given, and the "<" is then shown as text. Paths in references must pass
 * isTrustedPath before they become an image or a link.
 */
#include "ui/chatlogic/messagesanitizer.h"

#include "ui/chatlogic/biditext.h"
#include "ui/chatlogic/messagecolors.h"
#include "ui/chatlogic/viewimages.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QUrl>
#include <QtMath>

#include <cmath>

namespace {

// A sender's text colour must read on the view's background at least this well (a little
// below body text: it is their choice, kept as close as it can be).
constexpr qreal ChosenColorContrast = 3.0;

// TypeOpen starts with FileOpen: markup() picks the reference branch by the short text, then
// reference() asks for the full one. referencedPaths spells the same texts out as bytes, so a
// change here has to be made there too.
const QLatin1String FileOpen("<file>");
const QLatin1String TypeOpen("<file><type>");
const QLatin1String TypeToName("</type><name>");
const QLatin1String NameToEnd("</name></file>");
const QLatin1String EmotionOpen("<emotion>");
const QLatin1String EmotionClose("</emotion>");

// A tag longer than this is not one of ours: it is shown as text, and the scan for its end
// never runs over the rest of a huge message.
constexpr int MaxTagLength = 1024;

// These functions belong to no QObject, so the translation context is given by hand. It is part of
// the lookup key: with another name the existing translations would no longer be found.
QString tr(const char* text)
{
    return QCoreApplication::translate("MessageSanitizer", text);
}

// ASCII only, unlike QChar::isLetterOrNumber. Digits count so that "h1" is read as one name and
// refused as a whole, and so that entity() can read numeric entities.
bool isNameChar(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
        || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
        || (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
}

bool isSpace(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n')
        || c == QLatin1Char('\r') || c == QLatin1Char('\f');
}

// "12pt" (also "10.5pt") within 1..96 points, as the normalised text; empty when invalid.
QString fontSize(const QString& value)
{
    QString v = value.trimmed().toLower();
    if (!v.endsWith(QLatin1String("pt")))
        return QString();
    v.chop(2);
    if (v.isEmpty() || v.size() > 5)
        return QString();
    for (const QChar c : v) {
        if (!(c.isDigit() || c == QLatin1Char('.')))
            return QString();
    }
    bool ok = false;
    const double size = v.toDouble(&ok);
    if (!ok || size < 1 || size > 96)
        return QString();
    // Written from the parsed number, not from the sender's text, so "012.50pt" comes out as
    // "12.5pt"... provided it is short enough, as "12.50pt" is.
    return QString::number(size) + QLatin1String("pt");
}

QString alignment(const QString& value)
{
    const QString v = value.trimmed().toLower();
    if (v == QLatin1String("left") || v == QLatin1String("center") || v == QLatin1String("right"))
        return v;
    return QString();
}

// The value is the raw text from the tag, with entities left undecoded; it has passed no check
// yet.
struct Attribute {
    QString name; // lower case
    QString value;
};

// Reads the attributes of a tag body (the text between the tag name and '>'). Values may be
// quoted with either quote or bare; an attribute may follow a closing quote directly.
QList<Attribute> parseAttributes(const QStringRef& body)
{
    QList<Attribute> attributes;
    int i = 0;
    const int n = body.size();
    while (i < n) {
        while (i < n && (isSpace(body.at(i)) || body.at(i) == QLatin1Char('/')))
            ++i;
        const int nameStart = i;
        while (i < n && (isNameChar(body.at(i)) || body.at(i) == QLatin1Char('-')))
            ++i;
        // Without this step a stray character such as "=" or a quote would leave i where it is and
        // the loop would never end.
        if (i == nameStart) {
            ++i; // a character that starts no attribute
            continue;
        }
        Attribute attribute;
        attribute.name = body.mid(nameStart, i - nameStart).toString().toLower();
        while (i < n && isSpace(body.at(i)))
            ++i;
        // An attribute without "=" is kept with an empty value. In face="Arial"color=#f00 the
        // first value ends at its quote, i moves past it, and "color" is read as the next name
        // although no space stands between them.
        if (i < n && body.at(i) == QLatin1Char('=')) {
            ++i;
            while (i < n && isSpace(body.at(i)))
                ++i;
            if (i < n && (body.at(i) == QLatin1Char('"') || body.at(i) == QLatin1Char('\''))) {
                const QChar quote = body.at(i);
                const int valueStart = ++i;
                // A quote that is never closed takes the rest of the body as its value; i is then
                // already at n and must not move further.
                while (i < n && body.at(i) != quote)
                    ++i;
                attribute.value = body.mid(valueStart, i - valueStart).toString();
                if (i < n)
                    ++i;
            } else {
                const int valueStart = i;
                while (i < n && !isSpace(body.at(i)))
                    ++i;
                attribute.value = body.mid(valueStart, i - valueStart).toString();
            }
        }
        attributes.append(attribute);
    }
    return attributes;
}

// The value is always put in double quotes because escaped() replaces those but leaves single
// quotes alone; in single quotes a value could end the attribute early.
QString quoted(const QString& name, const QString& value)
{
    return QLatin1Char(' ') + name + QLatin1String("=\"") + MessageSanitizer::escaped(value)
        + QLatin1Char('"');
}

// The element as we write it: the text view draws no strike-out for "del", so it becomes "s".
QString outputName(const QString& name)
{
    // Used for opening and closing tags alike, so the two match. m_open keeps the sender's name
    // "del", which is what a later "</del>" is looked up by.
    return name == QLatin1String("del") ? QStringLiteral("s") : name;
}

// The opening tag as we write it, from the attributes that pass their checks.
QString canonicalOpenTag(
    const QString& name, const QList<Attribute>& attributes, const QColor& background)
{
    QString out = QLatin1Char('<') + outputName(name);
    QString face, color, size, align, decoration;
    bool messageClass = false;
    // Attributes can repeat. For face and color the last one that passes its check wins; for
    // alignment and font size the last one counts even if invalid, so
    // "font-size:12pt;font-size:9px" ends up with no size.
    for (const Attribute& a : attributes) {
        if (name == QLatin1String("font")) {
            if (a.name == QLatin1String("face") && MessageSanitizer::isFontFamily(a.value))
                face = a.value.trimmed();
            else if (a.name == QLatin1String("color")
                && MessageSanitizer::isColor(a.value.trimmed()))
                color = a.value.trimmed().toLower();
        }
        // The sender's style is never copied: only the two known properties are picked out, and
        // the style attribute is put together again below from their checked values.
        if (a.name == QLatin1String("style")
            && (name == QLatin1String("font") || name == QLatin1String("span"))) {
            const QStringList declarations = a.value.split(QLatin1Char(';'));
            for (const QString& declaration : declarations) {
                const int colon = declaration.indexOf(QLatin1Char(':'));
                if (colon < 0)
                    continue;
                const QString property = declaration.left(colon).trimmed().toLower();
                const QString value = declaration.mid(colon + 1).trimmed().toLower();
                if (property == QLatin1String("font-size"))
                    size = fontSize(value);
                else if (property == QLatin1String("text-decoration")
                    && (value == QLatin1String("overline") || value == QLatin1String("underline")
                        || value == QLatin1String("line-through")))
                    decoration = value;
            }
        }
        if ((name == QLatin1String("div") || name == QLatin1String("p"))
            && a.name == QLatin1String("align"))
            align = alignment(a.value);
        if (name == QLatin1String("div") && a.name == QLatin1String("class")
            && a.value.trimmed() == QLatin1String("c"))
            messageClass = true;
    }
    if (messageClass)
        out += QLatin1String(" class=\"c\"");
    if (!align.isEmpty())
        out += quoted(QStringLiteral("align"), align);
    if (!face.isEmpty())
        out += quoted(QStringLiteral("face"), face);
    // Without a valid background there is nothing to measure contrast against, and the checked
    // colour is written as it is. With one, name() writes six digits, so a colour given as three
    // digits comes out in the long form.
    if (!color.isEmpty() && background.isValid()) {
        // Only what is shown changes; the stored message keeps the sender's colour.
        const QColor chosen(color);
        if (chosen.isValid())
            color = MessageColors::readableOn(chosen, background, ChosenColorContrast).name();
    }
    if (!color.isEmpty())
        out += quoted(QStringLiteral("color"), color);
    QString style;
    if (!size.isEmpty())
        style += QLatin1String("font-size:") + size;
    if (!decoration.isEmpty()) {
        if (!style.isEmpty())
            style += QLatin1Char(';');
        style += QLatin1String("text-decoration:") + decoration;
    }
    if (!style.isEmpty())
        out += quoted(QStringLiteral("style"), style);
    out += QLatin1Char('>');
    return out;
}

// Expects the name in lower case, as markup() passes it; the list comparison is case-sensitive. An
// element added here gets no attributes until canonicalOpenTag handles them for it.
bool isAllowedElement(const QString& name)
{
    static const QStringList allowed = {
        QStringLiteral("div"),
        QStringLiteral("font"),
        QStringLiteral("b"),
        QStringLiteral("i"),
        QStringLiteral("u"),
        QStringLiteral("del"),
        QStringLiteral("s"),
        QStringLiteral("span"),
        QStringLiteral("p"),
        QStringLiteral("br"),
    };
    return allowed.contains(name);
}

// The character an entity stands for, or a null QString for an entity we do not read.
QString decodeEntity(const QStringRef& entity)
{
    if (entity == QLatin1String("lt"))
        return QStringLiteral("<");
    if (entity == QLatin1String("gt"))
        return QStringLiteral(">");
    if (entity == QLatin1String("amp"))
        return QStringLiteral("&");
    if (entity == QLatin1String("quot"))
        return QStringLiteral("\"");
    if (entity == QLatin1String("apos"))
        return QStringLiteral("'");
    if (entity == QLatin1String("nbsp"))
        return QString(QChar(0xA0));
    // "&#65;" and "&#x41;" both give "A": the first is read in base 10 after "#", the second in
    // base 16 after "#x". A number too large for uint makes ok false.
    if (entity.size() >= 2 && entity.at(0) == QLatin1Char('#')) {
        bool ok = false;
        uint code = 0;
        if (entity.at(1) == QLatin1Char('x') || entity.at(1) == QLatin1Char('X'))
            code = entity.mid(2).toUInt(&ok, 16);
        else
            code = entity.mid(1).toUInt(&ok, 10);
        // Zero, values past the end of Unicode and lone surrogate halves are no characters. The
        // null result makes entity() show the source text instead.
        if (!ok || code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return QString();
        // Of the control characters below space only tab and line feed are let through.
        if (code < 0x20 && code != '\t' && code != '\n')
            return QString();
        return QString::fromUcs4(&code, 1);
    }
    return QString();
}

// The backslash counts as a separator only when the path has no slash at all; otherwise it stays
// part of the name. A path with neither is returned whole.
QString fileName(const QString& path)
{
    int cut = path.lastIndexOf(QLatin1Char('/'));
    if (cut < 0)
        cut = path.lastIndexOf(QLatin1Char('\\'));
    return cut < 0 ? path : path.mid(cut + 1);
}

// Elements that start a paragraph of their own.
bool isBlock(const QString& name)
{
    return name == QLatin1String("div") || name == QLatin1String("p");
}

// A file name as the notes show it: without directional controls, so that the extension
// reads where it is, and isolated from the note's own text.
QString shownFileName(const QString& path)
{
    return MessageSanitizer::escaped(BidiText::isolated(BidiText::withoutControls(fileName(path))));
}

// Fully encoded URLs are pure ASCII, so the Latin-1 conversion loses nothing. Escaping comes last
// because "&" may stand unencoded in a file name's URL.
QString hrefFor(const QString& path)
{
    return MessageSanitizer::escaped(
        QString::fromLatin1(QUrl::fromLocalFile(path).toEncoded(QUrl::FullyEncoded)));
}

// Works for one message: run() fills the members and does not reset them, so each text needs a new
// object.
class Sanitizer {
public:
    Sanitizer(const QString& text, const SanitizerOptions& options)
        : m_in(text)
        , m_options(options)
    {
    }

    QString run()
    {
        m_out.reserve(m_in.size() + 64);
        int pos = 0;
        const int n = m_in.size();
        while (pos < n) {
            const QChar c = m_in.at(pos);
            if (c == QLatin1Char('<')) {
                // A result greater than pos means the markup was consumed, which also guarantees
                // progress. Otherwise only the "<" becomes text and the scan goes on right behind
                // it, so "<x><b>" shows "<x>" and still opens the b element.
                const int next = markup(pos);
                if (next > pos) {
                    pos = next;
                    continue;
                }
                m_text += c;
                ++pos;
            } else if (c == QLatin1Char('&')) {
                pos = entity(pos);
            } else {
                m_text += c;
                ++pos;
            }
        }
        // The order matters: the last text must be inside its elements, the bidi paragraph ends
        // before their closing tags, and the tags close from the innermost outwards.
        flushText();
        m_bidi.end(m_out);
        while (!m_open.isEmpty())
            m_out += QLatin1String("</") + outputName(m_open.takeLast()) + QLatin1Char('>');
        return m_out;
    }

private:
    // Handles markup at pos; returns the position after it, or pos when it is to be shown as
    // text.
    int markup(int pos)
    {
        const QStringRef rest = m_in.midRef(pos);
        if (rest.startsWith(FileOpen))
            return reference(pos);
        // The whole element is dropped, including what it holds. Without a closing text it is
        // shown as typed, so the rest of the message does not vanish.
        if (rest.startsWith(EmotionOpen, Qt::CaseInsensitive)) {
            const int end =
                find(EmotionClose, pos + EmotionOpen.size(), m_emotionClose, Qt::CaseInsensitive);
            return end < 0 ? pos : end + EmotionClose.size();
        }
        int i = pos + 1;
        const bool closing = i < m_in.size() && m_in.at(i) == QLatin1Char('/');
        if (closing)
            ++i;
        const int nameStart = i;
        while (i < m_in.size() && i - pos < MaxTagLength && isNameChar(m_in.at(i)))
            ++i;
        if (i == nameStart)
            return pos;
        const QString name = m_in.mid(nameStart, i - nameStart).toLower();
        if (!isAllowedElement(name))
            return pos;
        // The tag must end within bounds and hold no other tag start.
        int end = i;
        // Stopping at another "<" keeps an unfinished tag from swallowing the next one: in "<b
        // <i>" the first part is shown as text and the i element still opens.
        while (end < m_in.size() && end - pos < MaxTagLength && m_in.at(end) != QLatin1Char('>')
            && m_in.at(end) != QLatin1Char('<'))
            ++end;
        if (end >= m_in.size() || m_in.at(end) != QLatin1Char('>'))
            return pos;
        // Catches names such as "b-x", where the name scan stops at the hyphen after an allowed
        // name.
        if (end > i && !isSpace(m_in.at(i)) && m_in.at(i) != QLatin1Char('/'))
            return pos; // "<bold>" is not "<b>"
        const QStringRef body = m_in.midRef(i, end - i);
        const bool selfClosing = body.trimmed().endsWith(QLatin1Char('/'));
        // From here on output may be written, so the pending text goes first. Returning pos later
        // is still fine: the "<" simply starts a new pending text.
        flushText();
        if (name == QLatin1String("br") || isBlock(name))
            m_bidi.end(m_out);
        // A line break never enters m_open, as it has no content to close. "</br>" is dropped
        // without output.
        if (name == QLatin1String("br")) {
            if (!closing)
                m_out += QLatin1String("<br>");
            return end + 1;
        }
        if (closing) {
            // Closing an outer element closes everything opened inside it: "<b><i>x</b>" gives
            // "<b><i>x</i></b>", and a later "</i>" finds no partner and is dropped.
            const int at = m_open.lastIndexOf(name);
            if (at >= 0) {
                // The closing tag itself may be inline and yet close a block, as in
                // "<b><div>x</b>". The paragraph has to end before the first closing tag is
                // written.
                for (int i = at; i < m_open.size(); ++i) {
                    if (isBlock(m_open.at(i))) {
                        m_bidi.end(m_out);
                        break;
                    }
                }
                while (m_open.size() > at)
                    m_out += QLatin1String("</") + outputName(m_open.takeLast()) + QLatin1Char('>');
            }
            return end + 1;
        }
        if (selfClosing)
            return end + 1; // an empty element shows nothing
        // Limits the nesting the view has to lay out; an opening tag beyond the limit is shown as
        // text and not recorded in m_open.
        if (m_open.size() >= MessageSanitizer::MaxDepth)
            return pos;
        m_out += canonicalOpenTag(name, parseAttributes(body), m_options.background);
        m_open.append(name);
        return end + 1;
    }

    // Reads up to ten characters between "&" and ";". The decoded character goes to m_text and is
    // not scanned again, so "&lt;b&gt;" shows "<b>" as text, and "&amp;lt;" is decoded one level
    // only, to "&lt;".
    int entity(int pos)
    {
        int i = pos + 1;
        while (i < m_in.size() && i - pos <= 10 && m_in.at(i) != QLatin1Char(';')
            && (isNameChar(m_in.at(i)) || m_in.at(i) == QLatin1Char('#')))
            ++i;
        if (i < m_in.size() && m_in.at(i) == QLatin1Char(';') && i > pos + 1) {
            const QString decoded = decodeEntity(m_in.midRef(pos + 1, i - pos - 1));
            if (!decoded.isNull()) {
                m_text += decoded;
                return i + 1;
            }
        }
        // Not an entity we read: the "&" alone becomes text and the characters after it are
        // scanned as usual.
        m_text += QLatin1Char('&');
        return pos + 1;
    }

    // "<file><type>T</type><name>PATH</name></file>" with T "i" or "f".
    int reference(int pos)
    {
        if (!m_in.midRef(pos).startsWith(TypeOpen))
            return pos;
        const int typeStart = pos + TypeOpen.size();
        // The type must be exactly one character long, so a closing text found further on, perhaps
        // belonging to another reference, is refused.
        const int typeEnd = find(TypeToName, typeStart, m_typeToName);
        if (typeEnd < 0 || typeEnd - typeStart != 1)
            return pos;
        const QChar type = m_in.at(typeStart);
        if (type != QLatin1Char('i') && type != QLatin1Char('f'))
            return pos;
        const int pathStart = typeEnd + TypeToName.size();
        const int pathEnd = find(NameToEnd, pathStart, m_nameToEnd);
        if (pathEnd < 0)
            return pos;
        // The path is taken literally, without decoding entities. Every refusal happens before
        // flushText, so a refused reference has written nothing.
        const QString path = m_in.mid(pathStart, pathEnd - pathStart);
        if (path.isEmpty() || !MessageSanitizer::isTrustedPath(path, m_options))
            return pos; // shown as the text it is
        flushText();
        if (type == QLatin1Char('i'))
            m_out += image(path);
        else
            m_out += fileNote(path, tr("View the file"));
        return pathEnd + NameToEnd.size();
    }

    QString image(const QString& path)
    {
        const QFileInfo info(path);
        const QString canonical = info.canonicalFilePath();
        // The canonical path is empty when the file does not exist; a directory has one but is no
        // file to show.
        if (canonical.isEmpty() || !QFileInfo(canonical).isFile())
            return unavailable(path);
        if (QFileInfo(canonical).size() <= m_options.maxImageBytes) {
            // The limits are tested on the size the reader reports, before any pixels are decoded
            // here. The format comes from the content, so a misleading file extension does not
            // decide it. The product is computed in 64 bits, as two large sides could overflow
            // int.
            QImageReader reader(canonical);
            reader.setDecideFormatFromContent(true);
            const QSize size = reader.size();
            if (MessageSanitizer::isPlainBitmapFormat(reader.format()) && size.isValid()
                && size.width() > 0 && size.height() > 0 && size.width() <= m_options.maxImageSide
                && size.height() <= m_options.maxImageSide
                && qint64(size.width()) * size.height() <= m_options.maxImagePixels) {
                const QSize shown = ViewImages::shownSize(size, m_options.viewWidth);
                const qreal ratio = m_options.devicePixelRatio > 0 ? m_options.devicePixelRatio : 1;
                // The budget counts device pixels, rounded up per side: 300 by 200 at a ratio of
                // 1.5 costs 450 * 300 = 135000. The decode target is rounded to the nearest pixel
                // instead, and never below 1.
                const qint64 cost = qint64(std::ceil(shown.width() * ratio))
                    * qint64(std::ceil(shown.height() * ratio));
                const QSize target(qMax(1, qRound(shown.width() * ratio)),
                    qMax(1, qRound(shown.height() * ratio)));
                // Comes before the budget is charged, so an image refused for its decoding cost
                // takes nothing from the images after it.
                if (ViewImages::decodeBytes(canonical, target) > m_options.maxDecodeBytes)
                    return fileNote(path, tr("View the image"));
                // A null pointer means no budget. The counter lies outside this object, so what
                // one message uses is gone for others that share it. A cost equal to what is left
                // still fits.
                if (m_options.imagePixelsLeft) {
                    if (*m_options.imagePixelsLeft < cost)
                        return fileNote(path, tr("Show image"));
                    *m_options.imagePixelsLeft -= cost;
                }
                // Both sides written: the layout never needs the pixels to know the size.
                return QLatin1String("<img src=\"") + hrefFor(canonical)
                    + QLatin1String("\" alt=\"Image\" width=\"") + QString::number(shown.width())
                    + QLatin1String("\" height=\"") + QString::number(shown.height())
                    + QLatin1String("\" />");
            }
        }
        // Too large to show inline, or not an image we can read: offer it as a link.
        return fileNote(path, tr("View the image"));
    }

    // linkText goes into the HTML as it is, so callers must pass text that needs no escaping. The
    // name shown comes from the path as written, the link from its canonical form.
    QString fileNote(const QString& path, const QString& linkText)
    {
        // Looked up here as well because reference() calls this directly for type "f", without the
        // checks in image().
        const QString canonical = QFileInfo(path).canonicalFilePath();
        if (canonical.isEmpty() || !QFileInfo(canonical).isFile())
            return unavailable(path);
        const QString name = shownFileName(path);
        const QString note = m_options.ownMessage ? tr("You sent file \"%1\" to him/her.").arg(name)
                                                  : tr("He/she sent file \"%1\" to you.").arg(name);
        // The table is a block of its own: the paragraph before it ends here.
        m_bidi.end(m_out);
        return QLatin1String("<table border=\"1\" cellspacing=\"0\" cellpadding=\"4\" "
                             "width=\"300\" style=\"margin-top:2px;margin-bottom:14px\">"
                             "<tr><td>")
            + note + QLatin1String(" <a href=\"") + hrefFor(canonical) + QLatin1String("\">")
            + linkText + QLatin1String("</a></td></tr></table>");
    }

    QString unavailable(const QString& path)
    {
        return QLatin1String("<i>")
            + tr("The file \"%1\" is no longer available.").arg(shownFileName(path))
            + QLatin1String("</i>");
    }

    // Writes the pending text, escaped, with web and mail addresses as links.
    void flushText()
    {
        if (m_text.isEmpty())
            return;
        // Runs before the search for addresses, so the positions found below refer to the text as
        // changed here.
        m_text = m_bidi.run(m_text, m_out.size());
        static const QLatin1String schemes[] = { QLatin1String("https://"),
            QLatin1String("http://"), QLatin1String("mailto:") };
        // The next place of each scheme, searched again only once passed: one sweep per scheme.
        int next[3] = { -2, -2, -2 };
        int pos = 0;
        while (pos < m_text.size()) {
            int start = -1;
            for (int k = 0; k < 3; ++k) {
                if (next[k] == -2 || (next[k] >= 0 && next[k] < pos))
                    next[k] = m_text.indexOf(schemes[k], pos, Qt::CaseInsensitive);
                if (next[k] >= 0 && (start < 0 || next[k] < start))
                    start = next[k];
            }
            if (start < 0)
                break;
            int end = start;
            while (end < m_text.size() && !m_text.at(end).isSpace()
                && m_text.at(end) != QLatin1Char('<') && m_text.at(end) != QLatin1Char('>')
                && m_text.at(end) != QLatin1Char('"'))
                ++end;
            // Trailing punctuation belongs to the sentence, not to the address.
            while (end > start && QStringLiteral(".,;:!?)'").contains(m_text.at(end - 1)))
                --end;
            const QString address = m_text.mid(start, end - start);
            const QUrl url(address, QUrl::StrictMode);
            const bool web =
                url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
            const bool mail = url.scheme() == QLatin1String("mailto");
            m_out += MessageSanitizer::escaped(m_text.mid(pos, start - pos));
            // A scheme alone makes no link: a web address needs a host, a mail address a
            // recipient. The href gets the encoded form while the reader sees the address as
            // typed.
            if (url.isValid()
                && ((web && !url.host().isEmpty()) || (mail && !url.path().isEmpty()))) {
                m_out += QLatin1String("<a href=\"")
                    + MessageSanitizer::escaped(QString::fromLatin1(url.toEncoded()))
                    + QLatin1String("\">") + MessageSanitizer::escaped(address)
                    + QLatin1String("</a>");
            } else {
                m_out += MessageSanitizer::escaped(address);
            }
            // Moves on by at least one character even if trimming left nothing, so the loop ends.
            pos = qMax(end, start + 1);
        }
        m_out += MessageSanitizer::escaped(m_text.mid(pos));
        m_text.clear();
    }

    // Finds a closing text at or after from. Remembers the last answer per needle, so a
    // message full of opening tags without their end costs one sweep, not one per tag.
    struct Search {
        int searchedFrom = -1;
        int found = -1;
    };
    // Example: a search from 10 that found 50 also answers any start from 10 to 50; a start at 60
    // searches anew. A miss from 10 holds for every later start. This works only if a Search is
    // always used with the same needle and case sensitivity.
    int find(const QLatin1String& needle, int from, Search& search,
        Qt::CaseSensitivity cs = Qt::CaseSensitive)
    {
        if (search.searchedFrom >= 0 && search.searchedFrom <= from
            && (search.found < 0 || search.found >= from))
            return search.found;
        search.searchedFrom = from;
        search.found = m_in.indexOf(needle, from, cs);
        return search.found;
    }

    // Both are references: the text and the options must outlive this object.
    const QString& m_in;
    const SanitizerOptions& m_options;
    QString m_out;
    QString m_text;
    // The open elements under the sender's lower-case names, outermost first; each has its opening
    // tag in m_out and still needs a closing one.
    QStringList m_open;
    BidiParagraph m_bidi;
    Search m_emotionClose, m_typeToName, m_nameToEnd;
};

// Compares text only, so both paths must already be in the same form. The added slash keeps
// "/data/cache2/x" from counting as inside "/data/cache", and the directory itself does not count
// either.
bool isInside(const QString& path, const QString& directory)
{
    return !directory.isEmpty() && path.startsWith(directory + QLatin1Char('/'))
        && path.size() > directory.size() + 1;
}

} // namespace

QString MessageSanitizer::toSafeHtml(const QByteArray& content, const SanitizerOptions& options)
{
    // Only the bytes before the first NUL are the message; what follows is ignored.
    const int nul = content.indexOf('\0');
    const QString text = QString::fromUtf8(nul < 0 ? content : content.left(nul));
    return Sanitizer(text, options).run();
}

bool MessageSanitizer::isPlainBitmapFormat(const QByteArray& format)
{
    // A drawing format such as SVG can name other files (a device, say) that the renderer
    // would read while drawing it.
    const QByteArray f = format.toLower();
    // An empty format, as reported for a file that is not recognised, gives false, and image()
    // then offers a link.
    return f == "png" || f == "jpeg" || f == "jpg" || f == "gif" || f == "bmp";
}

// The rules go from the narrowest to the widest check: a relative path is refused, a path listed
// in sentFiles passes as an exact string match, own messages pass if the options say so, and
// anything else must lie in the cache directory.
bool MessageSanitizer::isTrustedPath(const QString& path, const SanitizerOptions& options)
{
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        return false;
    if (options.sentFiles.contains(path))
        return true;
    if (options.ownMessage && options.trustOwnReferences)
        return true;
    if (options.cacheDirectory.isEmpty())
        return false;
    // Resolves symbolic links and "..", so a link inside the cache is judged by where it leads.
    // The cache directory is resolved the same way, or a cache reached through a link would never
    // match; if it does not exist, the empty result makes isInside refuse.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (!canonical.isEmpty()) {
        const QString cache = QFileInfo(options.cacheDirectory).canonicalFilePath();
        return isInside(canonical, cache);
    }
    // A file that is gone: judged by its cleaned path, so it can be reported as gone.
    return isInside(QDir::cleanPath(path), QDir::cleanPath(options.cacheDirectory));
}

// Lists paths in order, with duplicates and empty ones, straight from the bytes. It checks neither
// the type nor isTrustedPath and does not stop at a NUL, so the list can hold paths that
// toSafeHtml does not show as files.
QStringList MessageSanitizer::referencedPaths(const QByteArray& content)
{
    QStringList paths;
    const QByteArray open = "<file><type>";
    const QByteArray toName = "</type><name>";
    const QByteArray end = "</name></file>";
    int pos = 0;
    while ((pos = content.indexOf(open, pos)) >= 0) {
        const int typeEnd = content.indexOf(toName, pos + open.size());
        // If the text is missing from here to the end, no later reference can be complete either.
        if (typeEnd < 0)
            break;
        const int pathStart = typeEnd + toName.size();
        const int pathEnd = content.indexOf(end, pathStart);
        if (pathEnd < 0)
            break;
        paths.append(QString::fromUtf8(content.mid(pathStart, pathEnd - pathStart)));
        pos = pathEnd + end.size();
    }
    return paths;
}

// Apply it once per text: a second pass would turn "&lt;" into "&amp;lt;". Single quotes stay as
// they are, so the result fits element text and double-quoted attributes.
QString MessageSanitizer::escaped(const QString& text)
{
    QString out;
    out.reserve(text.size() + text.size() / 8);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&':
            out += QLatin1String("&amp;");
            break;
        case '<':
            out += QLatin1String("&lt;");
            break;
        case '>':
            out += QLatin1String("&gt;");
            break;
        case '"':
            out += QLatin1String("&quot;");
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Takes "#f80" and "#ff8800", whose lengths with the sign are 4 and 7. Colour names are refused,
// and so is surrounding space, which callers have to trim first.
bool MessageSanitizer::isColor(const QString& value)
{
    if (!value.startsWith(QLatin1Char('#')) || (value.size() != 4 && value.size() != 7))
        return false;
    for (int i = 1; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9'))
                || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
                || (c >= QLatin1Char('A') && c <= QLatin1Char('F'))))
            return false;
    }
    return true;
}

// Letters of any script are allowed, but no comma, quote or semicolon, so a list of families is
// refused. The limit of 64 counts surrounding spaces too, since the value is trimmed only for the
// empty check.
bool MessageSanitizer::isFontFamily(const QString& value)
{
    if (value.trimmed().isEmpty() || value.size() > 64)
        return false;
    for (const QChar c : value) {
        if (!(c.isLetterOrNumber() || c == QLatin1Char(' ') || c == QLatin1Char('-')
                || c == QLatin1Char('_') || c == QLatin1Char('.')))
            return false;
    }
    return true;
}
