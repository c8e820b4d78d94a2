#include "server/serverlog.h"

#include <QDateTime>

#include <cstdio>

namespace {
bool quietLog = false;

void writeLine(const char* level, const QString& message)
{
    if (quietLog)
        return;
    const QByteArray line =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ")).toUtf8()
        + ' ' + level + ' ' + message.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}
} // namespace

namespace ServerLog {

void error(const QString& message)
{
    writeLine("error", message);
}

void info(const QString& message)
{
    writeLine("info", message);
}

void setQuiet(bool quiet)
{
    quietLog = quiet;
}

QString idPrefix(const QByteArray& sessionID)
{
    return QString::fromLatin1(sessionID.left(3).toHex()) + QStringLiteral("...");
}

QString accountPrefix(const QString& accountID)
{
    if (accountID.size() <= 2)
        return accountID;
    return accountID.left(2) + QStringLiteral("...");
}

} // namespace ServerLog
