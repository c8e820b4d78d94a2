#include "servicescript.h"

ServiceScript::ServiceScript()
{
    http.serveRootQueries();
    // Requests arrive only once the test runs the event loop, when the derived part exists.
    http.setHandler([this](const ScriptedHttpServer::Request& request) { return answer(request); });
}

ServiceScript::~ServiceScript() = default;

QList<ServiceScript::Call> ServiceScript::callsTo(const QByteArray& path) const
{
    QList<Call> out;
    for (const Call& call : calls) {
        if (call.path == path)
            out.append(call);
    }
    return out;
}
