#pragma once

#include "server/router.h"
#include "server/servercontext.h"

#include <QStringList>

// "/Root/query/index.php": 0x0A and a query code (1 account servers, 2 record servers) in;
// status 1, a count and the NUL-separated server names out. Unknown queries get status 2.
// The names are read from the settings on every query, so they can be filled in once the
// listener knows its port.
class RootHandler : public RequestHandler {
public:
    explicit RootHandler(const ServerContext& context);
    QByteArray handle(const QByteArray& body) override;

    static QByteArray encodeList(const QStringList& names);

private:
    const ServerContext& m_context;
};
