#include "server/roothandler.h"

RootHandler::RootHandler(const ServerContext& context)
    : m_context(context)
{
}

QByteArray RootHandler::encodeList(const QStringList& names)
{
    // The count is read as a signed byte that must be positive; a list that does not fit
    // (or is empty) is refused like an unknown query rather than sent corrupt.
    if (names.isEmpty() || names.size() > 127)
        return QByteArray(1, '\x02');
    QByteArray out;
    out.append('\x01').append(char(names.size()));
    for (int i = 0; i < names.size(); ++i) {
        if (i > 0)
            out.append('\0');
        out.append(names.at(i).toLatin1());
    }
    return out;
}

QByteArray RootHandler::handle(const QByteArray& body)
{
    if (body.size() >= 2 && body.at(0) == '\x0A') {
        if (body.at(1) == '\x01')
            return encodeList(m_context.settings.accountServers);
        if (body.at(1) == '\x02')
            return encodeList(m_context.settings.recordServers);
    }
    return QByteArray(1, '\x02');
}
