#include "ui/chatlogic/messagerenderer.h"

#include "ui/chatlogic/messagefold.h"
#include "ui/chatlogic/messagelayout.h"

#include <QCoreApplication>

#include <climits>

namespace {

QString tr(const char* text)
{
    // The context is spelled out because this is a free function; translations are looked up under
    // that name.
    return QCoreApplication::translate("MessageRenderer", text);
}

} // namespace

SendState sendStateOf(const MessageRecord& record)
{
    switch (record.type) {
    case int(SendState::Sending):
        return SendState::Sending;
    case int(SendState::Failed):
        return SendState::Failed;
    // Any other stored value counts as delivered and so shows no mark.
    default:
        return SendState::Delivered;
    }
}

QString resendLinkScheme()
{
    // Must stay in lower case, since LinkPolicy::decide lowers the scheme of a link before
    // comparing.
    return QStringLiteral("parlox-resend");
}

QString MessageRenderer::recordAnchor(int recordID)
{
    return QStringLiteral("record-%1").arg(recordID);
}

QString foldLinkScheme()
{
    return QStringLiteral("parlox-more");
}

int foldedRecordOf(const QUrl& url)
{
    if (url.scheme() != foldLinkScheme())
        return 0;
    bool ok = false;
    const int ID = url.path().toInt(&ok);
    return ok && ID > 0 ? ID : 0;
}

QString MessageRenderer::documentHead(const MessageColors& colors)
{
    const auto c = [](const QColor& color) { return color.name(); };
    return QStringLiteral(
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
        "\"http://www.w3.org/TR/html4/loose.dtd\">"
        "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head>"
        "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" /><title></title>"
        "<style>body{width:360px;overflow:hidden}"
        "div,span,ul,li{margin:0px;padding:0px;list-style-type:none;font-size:15px}"
        "p{text-align:left}img{border:0px;max-width:100%;height:auto}"
        "a[href]{color:%1}.s{color:%2}.r{color:%3}.a{color:%4}"
        ".c{margin:0px 0px 5px 5px;width:350px;word-wrap:break-word;white-space:pre-wrap}"
        // Messages under one header sit close together; a header keeps its distance from
        // what stands above it.
        ".m{margin:0px 0px 4px 5px;white-space:pre-wrap}div.s,div.r{margin-top:11px}"
        ".t{color:%5;font-weight:normal}.st{color:%5}.f{color:%6}"
        ".d{color:%5;background-color:%7;font-weight:bold;margin:6px 0px 6px 0px}"
        "</style></head><body>")
        .arg(c(colors.link), c(colors.own), c(colors.peer), c(colors.text), c(colors.secondary),
            c(colors.failed), c(colors.band));
}

QString MessageRenderer::documentTail()
{
    return QStringLiteral("</body></html>");
}

namespace {

// Where the first thing a reader sees starts in safe HTML: after the opening tags in front
// of it.
int firstVisible(const QString& html)
{
    int i = 0;
    while (i < html.size() && html.at(i) == QLatin1Char('<')) {
        if (html.midRef(i, 4) == QLatin1String("<img") || html.midRef(i, 3) == QLatin1String("<br"))
            break;
        const int end = html.indexOf(QLatin1Char('>'), i);
        if (end < 0)
            break;
        i = end + 1;
    }
    return i;
}

} // namespace

QString MessageRenderer::renderMessage(const MessageRecord& record, const RenderOptions& options,
    bool wholeDocument, const RenderPlace& place)
{
    const bool own = !options.ownID.isEmpty() && record.sender == options.ownID;
    SanitizerOptions sanitizer = options.sanitizer;
    sanitizer.ownMessage = own;
    if (!sanitizer.background.isValid())
        sanitizer.background = options.colors.base;
    if (!own)
        sanitizer.trustOwnReferences = false;
    const MessagePlacement placement = MessageLayout::place(place.previous, record, options.ownID);
    // The anchor name finds the record's first block again when its send state changes.
    const QString anchor =
        QLatin1String("<a name=\"") + recordAnchor(record.ID) + QLatin1String("\">");
    const QString stamp = MessageLayout::stampText(record.time);

    QString html;
    if (wholeDocument)
        html += documentHead(options.colors);
    if (placement.daySeparator) {
        const QDate today = options.today.isValid() ? options.today : QDate::currentDate();
        html += QLatin1String("<div class=\"d\" align=\"center\">") + anchor
            + MessageSanitizer::escaped(
                MessageLayout::dayLabel(MessageLayout::dayOf(record.time), today, options.locale))
            + QLatin1String("</a></div>");
    }
    if (placement.header) {
        html += own ? QLatin1String("<div class=\"s\">") : QLatin1String("<div class=\"r\">");
        if (!placement.daySeparator)
            html += anchor;
        // A friend is named as the user calls them; the ID stays in the tool tip.
        if (own || options.peerName.isEmpty() || options.peerName == record.sender)
            html += QLatin1String("<b>") + MessageSanitizer::escaped(record.sender);
        else
            html += QLatin1String("<b title=\"") + MessageSanitizer::escaped(record.sender)
                + QLatin1String("\">") + MessageSanitizer::escaped(options.peerName);
        html += QLatin1String("</b>");
        if (!placement.daySeparator)
            html += QLatin1String("</a>");
        html += QLatin1String("&nbsp;&nbsp;<span class=\"t\" title=\"") + stamp
            + QLatin1String("\">") + MessageLayout::timeText(record.time)
            + QLatin1String("</span>");
        if (own) {
            switch (sendStateOf(record)) {
            case SendState::Sending:
                html += QLatin1String("&nbsp;&nbsp;<span class=\"st\">") + tr("Sending…")
                    + QLatin1String("</span>");
                break;
            case SendState::Failed:
                html += QLatin1String("&nbsp;&nbsp;<span class=\"f\">") + tr("Not sent")
                    + QLatin1String("</span>&nbsp;<a href=\"") + resendLinkScheme()
                    + QLatin1Char(':') + QString::number(record.ID) + QLatin1String("\">")
                    + tr("Resend") + QLatin1String("</a>");
                break;
            case SendState::Delivered:
                break;
            }
        }
        html += QLatin1String("</div><div class=\"m\">");
    } else {
        // Under the header of the message before: the time is its tool tip.
        html += QLatin1String("<div class=\"m\" title=\"") + stamp + QLatin1String("\">");
    }

    // A very long message is cut before it is parsed and again after, so that neither the
    // sanitiser nor the view ever sees more than a page's worth of it.
    const bool fold = !place.expanded && options.foldChars > 0 && options.foldLines > 0;
    bool folded = false;
    QString content;
    // Each "Show more" shows ten times the first fold's letters more, but only as many more
    // emoji (also as images) as the first fold did: the message is laid out whole again each
    // time, and emoji are the dear part.
    const int more = qBound(0, place.unfolded, 100000);
    const int steps = 1 + RenderOptions::FoldStep * more; // letters: the first fold's times
    const int rounds = 1 + more; // emoji: the first fold's times
    int maxImages = options.maxEmojiImages;
    if (fold && maxImages > 0)
        maxImages = int(qMin<qint64>(qint64(maxImages) * rounds, INT_MAX));
    if (fold) {
        const int maxChars = int(qMin<qint64>(qint64(options.foldChars) * steps, INT_MAX / 32));
        const int maxLines = int(qMin<qint64>(qint64(options.foldLines) * steps, INT_MAX));
        // Markup takes bytes too: enough room for the text the fold shows, richly formatted.
        const int maxBytes = qMax(4096, maxChars * 16);
        content = MessageSanitizer::toSafeHtml(
            MessageFold::cutContent(record.content, maxBytes, &folded), sanitizer);
        bool cut = false;
        const int symbolWeight =
            int(qMin<qint64>(qint64(MessageFold::SymbolWeight) * steps / rounds, INT_MAX / 2));
        content = MessageFold::cutHtml(content, maxChars, maxLines, &cut, symbolWeight);
        folded = folded || cut;
    } else {
        content = MessageSanitizer::toSafeHtml(record.content, sanitizer);
    }
    // Emoji images go into what the sanitiser let through, so message text never chooses
    // an image reference; the stored record keeps the characters.
    if (options.emojiImages)
        content = options.emojiImages->withImages(content, options.emojiSize, maxImages);
    if (!placement.header && !placement.daySeparator) {
        // The record's anchor in its first block, on a character that is taken out again
        // when the block is marked (ConversationPager).
        content.insert(firstVisible(content), anchor + QChar(0x200B) + QLatin1String("</a>"));
    }
    html += content;
    if (folded) {
        html += QLatin1String("<div>") + QChar(0x2026) + QLatin1String(" <a href=\"")
            + foldLinkScheme() + QLatin1Char(':') + QString::number(record.ID)
            + QLatin1String("\">") + tr("Show more") + QLatin1String("</a></div>");
    }
    html += QLatin1String("</div>");
    if (wholeDocument)
        html += documentTail();
    return html;
}
