/*
 * Builds the UTF-8 message that is sent from typed text or from one attachment path. wrapping
 * turns the format into an opening and a closing part, and both build methods put their body
 * between the two. Typed text is escaped on the way; a path is written as it is, so
 * attachmentReference refuses those that would break the reference.
 */
#include "ui/chatlogic/messagemarkup.h"

#include "config/appconfig.h"
#include "ui/chatlogic/messagesanitizer.h"

#include <QDir>
#include <QStringList>

namespace {

// The markup around the text: head and tail.
QPair<QString, QString> wrapping(const MessageFormat& format)
{
    // Opening tags are added at the end of head and closing tags at the front of tail, which keeps
    // the elements properly nested.
    QString head, tail;
    QStringList attributes;
    if (MessageSanitizer::isFontFamily(format.family))
        attributes << QStringLiteral("face=\"%1\"").arg(format.family.trimmed());
    // The colour picker always writes the long form.
    if (format.color.size() == 7 && MessageSanitizer::isColor(format.color))
        attributes << QStringLiteral("color=\"%1\"").arg(format.color.toLower());
    bool sizeOk = false;
    const int size = format.size.trimmed().toInt(&sizeOk);
    // Text that is not a plain number, such as "12pt" or an empty string, fails the conversion,
    // and the size is left out just like one outside 1 to 96.
    if (sizeOk && size >= 1 && size <= 96)
        attributes << QStringLiteral("style=\"font-size:%1pt\"").arg(size);
    if (!attributes.isEmpty()) {
        head = QLatin1String("<font ") + attributes.join(QLatin1Char(' ')) + QLatin1Char('>');
        tail = QStringLiteral("</font>");
    }
    const QStringList keywords = format.style.split(QLatin1Char(','), Qt::SkipEmptyParts);
    auto has = [&](const char* word) {
        for (const QString& k : keywords) {
            if (k.trimmed() == QLatin1String(word))
                return true;
        }
        return false;
    };
    const struct {
        const char* word;
        const char* open;
        const char* close;
    } styles[] = {
        { "bold", "<b>", "</b>" },
        { "italic", "<i>", "</i>" },
        { "underline", "<u>", "</u>" },
        { "strikeout", "<del>", "</del>" },
        { "overline", "<span style=\"text-decoration:overline\">", "</span>" },
    };
    // The order comes from the table and not from the setting. "italic, bold" with size 12 gives a
    // head of <font style="font-size:12pt"><b><i> and a tail of </i></b></font>.
    for (const auto& style : styles) {
        if (has(style.word)) {
            head += QLatin1String(style.open);
            tail.prepend(QLatin1String(style.close));
        }
    }
    // The div has to be outermost, so it is put before everything in head and closed last. It is
    // written even for an empty format.
    const QString align = format.align.trimmed();
    if (align == QLatin1String("center"))
        head.prepend(QLatin1String("<div class=c align=center>"));
    else if (align == QLatin1String("right"))
        head.prepend(QLatin1String("<div class=c align=right>"));
    else
        head.prepend(QLatin1String("<div class=c>"));
    tail += QLatin1String("</div>");
    return qMakePair(head, tail);
}

} // namespace

MessageFormat MessageFormat::fromSettings(AppConfig* config, const QString& userID)
{
    MessageFormat format;
    // Without settings the format stays empty, and the text is wrapped in the plain div only.
    if (!config)
        return format;
    format.family = config->fontFamily(userID);
    format.size = config->fontSize(userID);
    format.color = config->fontColor(userID);
    format.style = config->fontStyle(userID);
    format.align = config->textAlign(userID);
    return format;
}

QByteArray MessageMarkup::buildMessageMarkup(const QString& plainText, const MessageFormat& format)
{
    const QPair<QString, QString> wrap = wrapping(format);
    return (wrap.first + MessageSanitizer::escaped(plainText) + wrap.second).toUtf8();
}

QByteArray MessageMarkup::attachmentReference(AttachmentKind kind, const QString& path)
{
    // The name is not escaped, so a closing tag inside the path would end the reference too early.
    if (path.isEmpty() || !QDir::isAbsolutePath(path) || path.contains(QChar(0))
        || path.contains(QLatin1String("</name>")) || path.contains(QLatin1String("</file>")))
        return QByteArray();
    QByteArray reference = kind == AttachmentKind::Image
        ? QByteArrayLiteral("<file><type>i</type><name>")
        : QByteArrayLiteral("<file><type>f</type><name>");
    reference += path.toUtf8();
    reference += "</name></file>";
    return reference;
}

QByteArray MessageMarkup::buildAttachmentMessage(
    AttachmentKind kind, const QString& path, const MessageFormat& format)
{
    const QByteArray reference = attachmentReference(kind, path);
    // Passes the refusal on, instead of returning format tags with nothing between them.
    if (reference.isEmpty())
        return QByteArray();
    const QPair<QString, QString> wrap = wrapping(format);
    return wrap.first.toUtf8() + reference + wrap.second.toUtf8();
}

bool MessageMarkup::hasText(const QString& plainText)
{
    for (const QChar c : plainText) {
        // Judges by Unicode white space, so a no-break space counts as blank too. Empty text has
        // no characters to test and gives false.
        if (!c.isSpace())
            return true;
    }
    return false;
}
