#pragma once

#include "scriptedhttpserver.h"

#include <QByteArray>
#include <QList>

#include <functional>

// Base of the scripts that play one of our services for a client test. The HTTP server
// names itself for both server kinds at the root; every request that the derived script
// can open is recorded as a Call (path and opened payload) and answered by handler. What
// "opening" means (handshake body, envelope and key) is up to the derived script.
class ServiceScript {
public:
    struct Call {
        QByteArray path;
        QByteArray payload;
    };
    using Handler = std::function<ScriptedHttpServer::Response(const Call&)>;

    ServiceScript();
    virtual ~ServiceScript();

    // The recorded calls to one path, in the order they came.
    QList<Call> callsTo(const QByteArray& path) const;

    ScriptedHttpServer http;
    QList<Call> calls;
    Handler handler;

protected:
    virtual ScriptedHttpServer::Response answer(const ScriptedHttpServer::Request& request) = 0;
};
