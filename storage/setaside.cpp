/*
 * Finds a free name beside the given file, then moves the file there in one rename.
 */
#include "storage/setaside_p.h"

#include <QDateTime>
#include <QFile>

namespace SetAside {

QString keepAside(const QString& path)
{
    const QString base = path + QLatin1String(".corrupt-")
        + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = base;
    for (int n = 1; QFile::exists(target); ++n) {
        // Reached once the plain name and "-1" to "-1000" are all taken; the file stays at path.
        if (n > 1000)
            return QString();
        target = base + QLatin1Char('-') + QString::number(n);
    }
    // QFile::rename never overwrites, so a target created since the check makes this fail.
    return QFile::rename(path, target) ? target : QString();
}

} // namespace SetAside
