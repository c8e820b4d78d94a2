#include "ui/chatlogic/viewimages.h"

#include "ui/chatlogic/messagesanitizer.h"

#include <QFileInfo>
#include <QImageReader>

#include <cmath>

namespace ViewImages {

QSize shownSize(const QSize& natural, int viewWidth)
{
    if (!natural.isValid() || natural.isEmpty())
        return QSize();
    if (viewWidth <= 0 || natural.width() <= viewWidth)
        return natural;
    const int width = qMax(1, viewWidth - 20);
    const int height = qMax(1, int(qint64(natural.height()) * width / natural.width()));
    return QSize(width, height);
}

namespace {

int bitsPerPixel(QImage::Format format)
{
    switch (format) {
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB:
        return 1;
    case QImage::Format_Indexed8:
    case QImage::Format_Grayscale8:
    case QImage::Format_Alpha8:
        return 8;
    case QImage::Format_Invalid:
        return 32;
    default:
        return QImage::toPixelFormat(format).bitsPerPixel();
    }
}

} // namespace

qint64 decodeBytes(const QString& path, const QSize& scaledTo)
{
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty())
        return 0;
    // The JPEG reader scales while it decodes; the others are decoded whole in their own
    // pixel format (one bit per pixel stays one bit), then scaled (see decodeShown).
    const QSize decoded = reader.format() == "jpeg" && scaledTo.isValid() ? scaledTo : size;
    const qint64 bits =
        qint64(decoded.width()) * decoded.height() * bitsPerPixel(reader.imageFormat());
    return bits / 8 + 1;
}

QImage decodeShown(const QString& path, const SanitizerOptions& options)
{
    const QFileInfo info(path);
    if (!info.isFile() || info.size() > options.maxImageBytes)
        return QImage();
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    const QByteArray format = reader.format();
    const QSize natural = reader.size();
    if (!MessageSanitizer::isPlainBitmapFormat(format) || !natural.isValid() || natural.isEmpty()
        || natural.width() > options.maxImageSide || natural.height() > options.maxImageSide
        || qint64(natural.width()) * natural.height() > options.maxImagePixels)
        return QImage();
    const qreal ratio = options.devicePixelRatio > 0 ? options.devicePixelRatio : 1.0;
    const QSize shown = shownSize(natural, options.viewWidth);
    QSize target(qMax(1, qRound(shown.width() * ratio)), qMax(1, qRound(shown.height() * ratio)));
    if (target.width() >= natural.width())
        target = natural; // never decoded larger than the file holds
    if (decodeBytes(path, target) > options.maxDecodeBytes)
        return QImage();
    QImage image;
    if (format == "jpeg") {
        reader.setScaledSize(target);
        image = reader.read();
    } else {
        // Other readers given a scaled size decode whole and then scale smoothly, which
        // first turns the whole image into 32 bits per pixel (a one-bit 4898 x 4898 PNG
        // becomes 96 MB). Decoded in its own format and brought near the target by
        // sampling, only an image twice the target's size is ever converted.
        image = reader.read();
        if (image.isNull())
            return QImage();
        if (image.width() > 2 * target.width() || image.height() > 2 * target.height())
            image = image.scaled(target * 2, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        if (image.size() != target)
            image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    if (image.isNull())
        return QImage();
    // The view draws the image into the rectangle the renderer wrote; the ratio keeps it
    // sharp on a dense screen.
    image.setDevicePixelRatio(qreal(image.width()) / qMax(1, shown.width()));
    return image;
}

} // namespace ViewImages
