#include "ui/chatlogic/messagerenderer.h"

#include <QCoreApplication>

namespace {

QString tr(const char* text)
{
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
    default:
        return SendState::Delivered;
    }
}

QString resendLinkScheme()
{
    return QStringLiteral("parlox-resend");
}

QString MessageRenderer::recordAnchor(int recordID)
{
    return QStringLiteral("record-%1").arg(recordID);
}

QString MessageRenderer::documentHead()
{
    return QStringLiteral(
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
        "\"http://www.w3.org/TR/html4/loose.dtd\">"
        "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head>"
        "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" /><title></title>"
        "<style>body{width:360px;overflow:hidden}"
        "div,span,ul,li{margin:0px;padding:0px;list-style-type:none;font-size:15px}"
        "p{text-align:left}img{border:0px;max-width:100%;height:auto}"
        ".s{color:#339966}.r{color:#0066CC}.a{color:#000000}"
        ".c{margin:0px 0px 15px 5px;width:350px;word-wrap:break-word;white-space:pre-wrap}"
        ".m{margin:0px 0px 15px 5px;white-space:pre-wrap}"
        ".st{color:#808080}.f{color:#CC0000}"
        "</style></head><body>");
}

QString MessageRenderer::documentTail()
{
    return QStringLiteral("</body></html>");
}

QString MessageRenderer::renderMessage(
    const MessageRecord& record, const RenderOptions& options, bool wholeDocument)
{
    const bool own = !options.ownID.isEmpty() && record.sender == options.ownID;
    SanitizerOptions sanitizer = options.sanitizer;
    sanitizer.ownMessage = own;
    if (!own)
        sanitizer.trustOwnReferences = false;

    QString html;
    if (wholeDocument)
        html += documentHead();
    html += own ? QLatin1String("<div class=\"s\">") : QLatin1String("<div class=\"r\">");
    // The anchor name finds the record's blocks again when its send state changes.
    html += QLatin1String("<a name=\"") + recordAnchor(record.ID) + QLatin1String("\">");
    if (own || options.peerName.isEmpty() || options.peerName == record.sender)
        html += QLatin1String("<b>") + MessageSanitizer::escaped(record.sender);
    else
        html += QLatin1String("<b title=\"") + MessageSanitizer::escaped(record.sender)
            + QLatin1String("\">") + MessageSanitizer::escaped(options.peerName);
    html += QLatin1String("</b></a>&nbsp;&nbsp;");
    html += record.time.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    if (own) {
        switch (sendStateOf(record)) {
        case SendState::Sending:
            html += QLatin1String("&nbsp;&nbsp;<span class=\"st\">") + tr("Sending…")
                + QLatin1String("</span>");
            break;
        case SendState::Failed:
            html += QLatin1String("&nbsp;&nbsp;<span class=\"f\">") + tr("Not sent")
                + QLatin1String("</span>&nbsp;<a href=\"") + resendLinkScheme() + QLatin1Char(':')
                + QString::number(record.ID) + QLatin1String("\">") + tr("Resend")
                + QLatin1String("</a>");
            break;
        case SendState::Delivered:
            break;
        }
    }
    html += QLatin1String("</div><div class=\"m\">");
    // Emoji images go into what the sanitiser let through, so message text never chooses
    // an image reference; the stored record keeps the characters.
    const QString content = MessageSanitizer::toSafeHtml(record.content, sanitizer);
    html +=
        options.emojiImages ? options.emojiImages->withImages(content, options.emojiSize) : content;
    html += QLatin1String("</div>");
    if (wholeDocument)
        html += documentTail();
    return html;
}
