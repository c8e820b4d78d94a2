#include "ui/common/bundledicon.h"

#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPixmap>

namespace {

QImage readPng(const QString& path)
{
    QImageReader reader(path, QByteArrayLiteral("png"));
    // Without detection the reader takes the built-in PNG handler and asks no plugin.
    reader.setAutoDetectImageFormat(false);
    return reader.read();
}

} // namespace

QIcon bundledIcon(const QString& path)
{
    QIcon icon;
    if (!path.endsWith(QLatin1String(".png")))
        return icon;
    const QImage image = readPng(path);
    if (image.isNull())
        return icon;
    icon.addPixmap(QPixmap::fromImage(image));
    // The double size only where a screen needs it, as QIcon does with a file name.
    if (qApp && qApp->devicePixelRatio() > 1.0) {
        const QImage large = readPng(path.left(path.size() - 4) + QLatin1String("@2x.png"));
        if (!large.isNull())
            icon.addPixmap(QPixmap::fromImage(large));
    }
    return icon;
}
