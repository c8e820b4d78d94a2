/*
 * Extracts host and port from a comma-separated setting, ignoring any further parts.
 */
#include "config/rootserver.h"

#include <QStringList>

bool splitRootServer(const QString& setting, QString* host, int* port)
{
    // Were empty parts dropped, ",80" would give one part and be rejected.
    const QStringList parts = setting.split(QLatin1Char(','), Qt::KeepEmptyParts);
    if (parts.size() < 2)
        return false;
    if (host)
        *host = parts.at(0);
    if (port)
        *port = parts.at(1).toInt(nullptr, 10);
    return true;
}
