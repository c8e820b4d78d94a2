#include "server/router.h"

#include "protocol/protocol.h"

RequestHandler::~RequestHandler() = default;

const QByteArray Router::ClientMagic(Protocol::ClientMagic, Protocol::MagicSize);
const QByteArray Router::ServerMagic(Protocol::ServerMagic, Protocol::MagicSize);

Router::Router() = default;
Router::~Router() = default;

void Router::add(const QByteArray& path, std::unique_ptr<RequestHandler> handler)
{
    m_handlers.insert(path, handler.get());
    m_owned.push_back(std::move(handler));
}

bool Router::has(const QByteArray& path) const
{
    return m_handlers.contains(path);
}

HttpResponse Router::route(const HttpRequest& request)
{
    // No Content-Type on any reply of a kept-alive connection, errors included: the client's
    // HTTP stack reads a reply header one byte per system call, so every header byte costs
    // each round trip a few microseconds. Protocol bodies are binary (the recipient's default
    // type) and error bodies a short ASCII word.
    HttpResponse response;
    RequestHandler* handler = m_handlers.value(request.path);
    if (!handler) {
        response.status = 404;
        response.body = QByteArrayLiteral("not found\n");
        return response;
    }
    if (request.method != "POST") {
        response.status = 405;
        response.allow = QByteArrayLiteral("POST");
        response.body = QByteArrayLiteral("method not allowed\n");
        return response;
    }
    if (!request.body.startsWith(ClientMagic)) {
        response.status = 400;
        response.body = QByteArrayLiteral("bad request\n");
        return response;
    }
    const QByteArray reply =
        handler->handleRequest(request.body.mid(ClientMagic.size()), request, response.headers);
    if (std::shared_ptr<HttpHold> hold = handler->takeHold()) {
        response.headers.clear();
        response.hold = std::move(hold);
        return response;
    }
    response.body.reserve(ServerMagic.size() + reply.size());
    response.body.append(ServerMagic).append(reply);
    return response;
}
