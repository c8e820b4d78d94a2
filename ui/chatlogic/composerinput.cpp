/*
 * Turns clipboard or drag data into one ComposerInput that tells the composer what to do.
 * composerAccepts() looks only at the formats on offer, while decideComposerInput() reads the data
 * and returns at the first kind that yields a result. Local files pass through checkAttachment()
 * and isShownImage(), pixels through pixelsOf(), and HTML through plainTextOfHtml(). Data that was
 * accepted can therefore still end as Action::Nothing, for example HTML that holds only a picture.
 * savePastedImage() then gives loose pixels the file they need for sending.
 */
#include "ui/chatlogic/composerinput.h"

#include "ui/chatlogic/messagesanitizer.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QMimeData>
#include <QSaveFile>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QUrl>

namespace {

// Reading HTML as a document would load the images and backgrounds it names (a local path
// such as /dev/zero included) through the document's resource loader; this one loads none.
class NoResources : public QTextDocument {
public:
    QVariant loadResource(int, const QUrl&) override { return QVariant(); }
};

QString plainTextOfHtml(const QString& html)
{
    NoResources provider;
    QString text = QTextDocumentFragment::fromHtml(html, &provider).toPlainText();
    // Pictures leave their placeholder character behind.
    text.remove(QChar::ObjectReplacementCharacter);
    return text;
}

ComposerInput refusal(ComposerInput::Reason reason, const QString& subject, qint64 size = 0)
{
    ComposerInput input;
    input.action = ComposerInput::Action::Refuse;
    input.reason = reason;
    input.subject = subject;
    input.size = size;
    return input;
}

ComposerInput pasting(const QString& text)
{
    ComposerInput input;
    input.action = ComposerInput::Action::PasteText;
    input.text = text;
    return input;
}

ComposerInput sendingImage(const QImage& image)
{
    ComposerInput input;
    input.action = ComposerInput::Action::SendImage;
    input.image = image;
    return input;
}

// Pixels the data carries: decoded by the platform, or encoded under their own type as some
// programs offer them. Drawings (SVG) are not pixels and may name other files.
QImage pixelsOf(const QMimeData* mime)
{
    QImage image;
    if (mime->hasImage())
        image = qvariant_cast<QImage>(mime->imageData());
    // The first type that decodes wins. Data that fails to decode leaves the image null, and the
    // next type is tried.
    for (const char* type : { "image/png", "image/jpeg", "image/gif", "image/bmp" }) {
        if (!image.isNull())
            break;
        const QByteArray bytes = mime->data(QLatin1String(type));
        // Adding 6 skips "image/" and leaves the format name, such as "png", so each entry in the
        // list must start with that prefix.
        if (!bytes.isEmpty())
            image = QImage::fromData(bytes, type + 6);
    }
    return image;
}

} // namespace

AttachmentCheck checkAttachment(const QString& path, qint64 limit)
{
    AttachmentCheck check;
    const QFileInfo info(path);
    // A directory or a missing path fails isFile() and comes back as NotReadable, with size still
    // 0.
    if (!info.isFile() || !info.isReadable()) {
        check.problem = AttachmentCheck::Problem::NotReadable;
        return check;
    }
    check.size = info.size();
    // A file of exactly the limit passes: by default that is 134217728 - 65536 = 134152192 bytes.
    // The size is the one at the time of this check; the file may still change before it is sent.
    if (check.size > limit)
        check.problem = AttachmentCheck::Problem::TooLarge;
    return check;
}

bool isShownImage(const QString& path)
{
    QImageReader reader(path);
    // Makes the reader ignore the file name's suffix, so a JPEG named notes.txt is still reported
    // as jpeg.
    reader.setDecideFormatFromContent(true);
    return MessageSanitizer::isPlainBitmapFormat(reader.format());
}

bool composerAccepts(const QMimeData* mime)
{
    if (!mime)
        return false;
    if (mime->hasUrls() || mime->hasText() || mime->hasImage() || mime->hasHtml())
        return true;
    // For data that offers only encoded pixels. Keep this list equal to the one in pixelsOf(), or
    // a type that could be decoded would be turned away here.
    for (const char* type : { "image/png", "image/jpeg", "image/gif", "image/bmp" })
        if (mime->hasFormat(QLatin1String(type)))
            return true;
    return false;
}

ComposerInput decideComposerInput(const QMimeData* mime, qint64 limit)
{
    if (!mime)
        return ComposerInput();
    const QList<QUrl> urls = mime->urls();
    bool anyLocal = false;
    for (const QUrl& url : urls)
        anyLocal = anyLocal || url.isLocalFile();
    // One local file makes the whole list count as files, so a web address beside it is refused as
    // NotLocal instead of being written as text. Each refusal returns at once and discards the
    // files collected so far.
    if (anyLocal) {
        ComposerInput input;
        for (const QUrl& url : urls) {
            if (!url.isLocalFile())
                return refusal(ComposerInput::Reason::NotLocal, url.toDisplayString());
            const QString path = QFileInfo(url.toLocalFile()).absoluteFilePath();
            const AttachmentCheck check = checkAttachment(path, limit);
            if (check.problem == AttachmentCheck::Problem::NotReadable)
                return refusal(ComposerInput::Reason::NotReadable, path);
            if (check.problem == AttachmentCheck::Problem::TooLarge)
                return refusal(ComposerInput::Reason::TooLarge, path, check.size);
            input.files.append({ path, isShownImage(path) });
        }
        input.action = ComposerInput::Action::SendFiles;
        return input;
    }
    // A picture dragged from a web page comes with its address: the picture is what the
    // user sees and means, and its pixels are already here. A link alone is written.
    if (!urls.isEmpty()) {
        const QImage image = pixelsOf(mime);
        if (!image.isNull())
            return sendingImage(image);
        // Text that came with the link is preferred; the addresses, one per line, are used only
        // when there is none.
        const QString text = mime->text();
        if (!text.isEmpty())
            return pasting(text);
        QStringList addresses;
        for (const QUrl& url : urls)
            addresses << url.toString();
        return pasting(addresses.join(QLatin1Char('\n')));
    }
    // Without addresses, text comes before pixels, the reverse of the order above: some programs
    // offer a picture of the copied text beside the text itself.
    const QString text = mime->text();
    if (!text.isEmpty())
        return pasting(text);
    const QImage image = pixelsOf(mime);
    if (!image.isNull())
        return sendingImage(image);
    if (mime->hasHtml()) {
        const QString plain = plainTextOfHtml(mime->html());
        if (!plain.isEmpty())
            return pasting(plain);
    }
    return ComposerInput();
}

QString savePastedImage(const QImage& image, const QString& directory)
{
    if (image.isNull() || directory.isEmpty() || !QDir().mkpath(directory))
        return QString();
    const QDir dir(directory);
    const QString stem = QStringLiteral("pasted-")
        + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
    QString path = dir.filePath(stem + QStringLiteral(".png"));
    // The stem is only exact to the second, so a second image saved within the same second gets
    // the ending -2.png, the next one -3.png.
    for (int n = 2; QFileInfo::exists(path); ++n)
        path = dir.filePath(stem + QStringLiteral("-%1.png").arg(n));
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and puts it in place only at commit(), so commit() must
    // come last: when opening or encoding fails, no partial PNG is left under the final name.
    if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "png") || !file.commit())
        return QString();
    return path;
}
