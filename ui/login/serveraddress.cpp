/*
 * Translates between the one-string root-server setting and a host and port, and checks typed
 * input; the functions keep no state, and splitting a setting does not validate it.
 */
#include "serveraddress.h"

#include "parlox/deployment.h"

#include <QStringList>

namespace ServerAddress {

QString defaultHost()
{
    return QStringLiteral(PARLOX_DEFAULT_ROOT_HOST);
}

bool isValidHost(const QString& host)
{
    // Only the check trims; a caller that stores the host has to trim it too.
    const QString trimmed = host.trimmed();
    if (trimmed.isEmpty())
        return false;
    for (const QChar c : trimmed) {
        if (c == QLatin1Char(',') || c.isSpace())
            return false;
    }
    return true;
}

int parsePort(const QString& text)
{
    const QString trimmed = text.trimmed();
    // 65535 has five digits, and the limit keeps toInt() clear of overflow. "00080" passes and
    // gives 80.
    if (trimmed.isEmpty() || trimmed.size() > 5)
        return 0;
    for (const QChar c : trimmed) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return 0;
    }
    const int port = trimmed.toInt();
    return port >= 1 && port <= 65535 ? port : 0;
}

bool forLogin(const QString& setting, QString* host, int* port)
{
    // Empty parts keep their place, so ",8080" gives an empty host and port 8080; parts after the
    // second are ignored.
    const QStringList parts = setting.split(QLatin1Char(','));
    if (parts.size() < 2)
        return false;
    *host = parts.at(0);
    bool ok = false;
    const int value = parts.at(1).toInt(&ok, 10);
    *port = ok ? value : 0;
    return true;
}

void forDialog(const QString& setting, QString* host, int* port)
{
    const QStringList parts = setting.split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (parts.size() >= 1)
        *host = parts.at(0);
    if (parts.size() >= 2) {
        bool ok = false;
        const int value = parts.at(1).toInt(&ok, 10);
        *port = ok ? value : 0;
    }
}

QString join(const QString& host, int port)
{
    return host + QLatin1Char(',') + QString::number(port);
}

} // namespace ServerAddress
