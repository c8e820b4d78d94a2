#pragma once

#include "server/httptypes.h"

#include <QByteArray>
#include <QHash>

#include <memory>
#include <vector>

// Handles the body of one service path. The body arrives without the client magic and the
// returned bytes go out after the server magic.
class RequestHandler {
public:
    virtual ~RequestHandler();
    virtual QByteArray handle(const QByteArray& body) = 0;
    // With the client's address, for handlers that count by it (log-in throttling); the
    // router calls this one.
    virtual QByteArray handleFrom(const QByteArray& body, const QHostAddress& peer)
    {
        Q_UNUSED(peer);
        return handle(body);
    }
    // With the whole request (its kept headers) and the reply's further header fields, for
    // handlers that speak out of band; the router calls this one.
    virtual QByteArray handleRequest(
        const QByteArray& body, const HttpRequest& request, HttpHeaders& replyHeaders)
    {
        Q_UNUSED(replyHeaders);
        return handleFrom(body, request.peer);
    }
    // After handleRequest: set when the reply comes later (the returned bytes are ignored).
    virtual std::shared_ptr<HttpHold> takeHold() { return nullptr; }
};

// Maps request paths to handlers. Every service registers its own paths, so adding a
// service means adding handlers, not editing the existing ones.
class Router {
public:
    static const QByteArray ClientMagic; // "ParLoxCQ"
    static const QByteArray ServerMagic; // "ParLoxSR"

    Router();
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Replaces any handler already registered for the path.
    void add(const QByteArray& path, std::unique_ptr<RequestHandler> handler);
    bool has(const QByteArray& path) const;
    RequestHandler* handler(const QByteArray& path) const { return m_handlers.value(path); }

    // Only POST with a body that starts with the client magic reaches a handler; anything
    // else gets a plain HTTP error.
    HttpResponse route(const HttpRequest& request);

private:
    QHash<QByteArray, RequestHandler*> m_handlers;
    std::vector<std::unique_ptr<RequestHandler>> m_owned;
};
