#include "ui/common/bundledicon.h"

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
    // Both sizes, so that the icon engine picks the sharp one on any screen.
    const QString doubleSize = path.left(path.size() - 4) + QLatin1String("@2x.png");
    for (const QString& file : { path, doubleSize }) {
        const QImage image = readPng(file);
        if (!image.isNull())
            icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}
