#pragma once

#include "server/httptypes.h"

#include <QHostAddress>
#include <QObject>

#include <memory>

class HttpServerPrivate;
class Router;

// HTTP/1.1 server on the event loop: keep-alive, pipelining, and the limits of HttpLimits.
// Requests are parsed by http_parser and answered synchronously by the router; every reply
// (status line, headers and body) leaves in one write.
class HttpServer : public QObject {
    Q_OBJECT
public:
    HttpServer(Router* router, const HttpLimits& limits, QObject* parent = nullptr);
    ~HttpServer() override;

    bool listen(const QHostAddress& address, quint16 port);
    void close();
    bool isListening() const;
    QHostAddress serverAddress() const;
    quint16 serverPort() const;
    QString errorString() const;

    int connectionCount() const;
    // What connections are counted by per client: the address, IPv4-mapped IPv6 as IPv4,
    // other IPv6 addresses by their /64 network.
    static QHostAddress clientKey(const QHostAddress& address);
    const HttpLimits& limits() const;

private:
    friend class HttpServerPrivate;
    friend class HttpConnection;
    std::unique_ptr<HttpServerPrivate> d;
};
