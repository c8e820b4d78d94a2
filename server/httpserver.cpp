/*
 * Accepts TCP connections, parses HTTP/1 requests with http_parser and writes the router's
 * replies. HttpServerPrivate owns the connections, admits or refuses newcomers by total and
 * per-address counts, and sweeps for missed deadlines. A connection feeds socket data to the
 * parser, whose callbacks collect one request and route it in onMessageComplete; the reply goes
 * out through ReplyWatch, or the parser is paused until a held reply arrives. The flags parsing,
 * held and closing decide what a socket event may do, and every connection ends in forget(), or in
 * the server's destructor.
 */
#include "server/httpserver.h"

#include "server/httpserver_p.h"
#include "server/router.h"
#include "server/serverlog.h"

#include <QScopedValueRollback>

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

HttpConnection* connectionOf(http_parser* parser)
{
    // Set in the HttpConnection constructor, before the parser is given any data.
    return static_cast<HttpConnection*>(parser->data);
}

const http_parser_settings& parserSettings()
{
    // One table serves every connection, as the lambdas capture nothing and find theirs through
    // the parser. A callback that returns -1 stops the parser with an error, which feed() turns
    // into a reply.
    static const http_parser_settings settings = [] {
        http_parser_settings s;
        http_parser_settings_init(&s);
        s.on_message_begin = [](http_parser* p) { return connectionOf(p)->onMessageBegin(); };
        s.on_url = [](http_parser* p, const char* at, size_t n) {
            return connectionOf(p)->onUrl(at, n);
        };
        s.on_header_field = [](http_parser* p, const char* at, size_t n) {
            return connectionOf(p)->onHeaderField(at, n);
        };
        s.on_header_value = [](http_parser* p, const char* at, size_t n) {
            return connectionOf(p)->onHeaderValue(at, n);
        };
        s.on_headers_complete = [](http_parser* p) { return connectionOf(p)->onHeadersComplete(); };
        s.on_body = [](http_parser* p, const char* at, size_t n) {
            return connectionOf(p)->onBody(at, n);
        };
        s.on_message_complete = [](http_parser* p) { return connectionOf(p)->onMessageComplete(); };
        return s;
    }();
    return settings;
}

// Also supplies the text body of the replies made by fail().
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 100:
        return QByteArrayLiteral("Continue");
    case 200:
        return QByteArrayLiteral("OK");
    case 400:
        return QByteArrayLiteral("Bad Request");
    case 404:
        return QByteArrayLiteral("Not Found");
    case 405:
        return QByteArrayLiteral("Method Not Allowed");
    case 408:
        return QByteArrayLiteral("Request Timeout");
    case 413:
        return QByteArrayLiteral("Payload Too Large");
    case 414:
        return QByteArrayLiteral("URI Too Long");
    case 431:
        return QByteArrayLiteral("Request Header Fields Too Large");
    case 503:
        return QByteArrayLiteral("Service Unavailable");
    default:
        return QByteArrayLiteral("Error");
    }
}

// Everything before '?' or '#'; an absolute-form target ("http://host/path") keeps its path.
QByteArray pathOf(const QByteArray& target)
{
    QByteArray path = target;
    const int schemeEnd = path.indexOf("://");
    if (schemeEnd > 0 && schemeEnd < path.indexOf('/')) {
        const int slash = path.indexOf('/', schemeEnd + 3);
        path = slash < 0 ? QByteArrayLiteral("/") : path.mid(slash);
    }
    const int cut = path.indexOf('?');
    if (cut >= 0)
        path.truncate(cut);
    const int fragment = path.indexOf('#');
    if (fragment >= 0)
        path.truncate(fragment);
    return path;
}

QHostAddress peerAddressOf(int fd)
{
    sockaddr_storage storage = {};
    socklen_t length = sizeof storage;
    // Fails when the peer has already gone, for instance; the address is then null.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return QHostAddress();
    return QHostAddress(reinterpret_cast<const sockaddr*>(&storage));
}

// A listening TCP socket made here rather than by QTcpServer, which has no way to set the
// backlog (it always asks for 50). Returns the descriptor, or -1 with the reason.
int openListeningSocket(
    const QHostAddress& address, quint16 port, int backlog, bool reusePort, QString* error)
{
    sockaddr_storage storage = {};
    socklen_t length = 0;
    // "Any" is opened as an IPv6 socket on the all-zero address, which with IPV6_V6ONLY off takes
    // both families.
    const bool anyAddress = address == QHostAddress::Any;
    const bool v6 = anyAddress || address.protocol() == QAbstractSocket::IPv6Protocol;
    if (v6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = anyAddress ? Q_IPV6ADDR() : address.toIPv6Address();
        memcpy(&sa->sin6_addr, &bytes, sizeof bytes);
        sa->sin6_scope_id = address.scopeId().toUInt();
        length = sizeof *sa;
    } else if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(port);
        sa->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof *sa;
    } else {
        *error = QStringLiteral("not an IP address");
        return -1;
    }
    // Non-blocking because the event loop must never wait in accept, and closed on exec so that
    // child programs do not inherit the port.
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(strerror(errno));
        return -1;
    }
    const int one = 1;
    const int zero = 0;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Unlike the other options this one must succeed when asked for: without it another socket
    // could not share the port. It has to be set before bind.
    if (reusePort && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        *error = QStringLiteral("SO_REUSEPORT: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        ::close(fd);
        return -1;
    }
    // "Any" takes IPv4 clients as well, as QTcpServer's would.
    if (anyAddress)
        (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    else if (v6)
        (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // The error text is taken before close(), which may change errno. A backlog of 0 or less is
    // raised to 1.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0
        || ::listen(fd, qMax(1, backlog)) != 0) {
        *error = QString::fromLocal8Bit(strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

constexpr int LingerMs = 1000; // after an error reply: time the peer gets to read it
// A held reply is the handler's to end; this only catches one that forgot.
constexpr qint64 HeldLimitMs = 5 * 60 * 1000;
// The most read from a socket in one step, and thus the most the parser gets at once from it.
constexpr qint64 ReadChunk = 64 * 1024;

} // namespace

// ---- listener -------------------------------------------------------------------------

void HttpListener::incomingConnection(qintptr socketDescriptor)
{
    // Overridden to get the bare descriptor, so a refused client costs no QTcpSocket.
    d->accept(socketDescriptor);
}

// ---- server ---------------------------------------------------------------------------

HttpServerPrivate::HttpServerPrivate(HttpServer* q, Router* router, const HttpLimits& limits)
    : q(q)
    , router(router)
    , limits(limits)
    , listener(this)
{
    clock.start();
    const int shortest = qMin(limits.idleTimeoutMs, limits.requestTimeoutMs);
    // A quarter of the shorter timeout, kept within 20 to 1000 ms: 200 gives 50, 10000 gives 1000
    // and 40 gives 20. A deadline is noticed about one interval late at worst, unless the loop is
    // busy.
    sweepTimer.setInterval(qBound(20, shortest / 4, 1000));
    connect(&sweepTimer, &QTimer::timeout, this, &HttpServerPrivate::onSweep);
    refusalLogTimer.setInterval(qMax(1, limits.refusalLogIntervalMs));
    connect(&refusalLogTimer, &QTimer::timeout, this, &HttpServerPrivate::logRefusals);
}

HttpServerPrivate::~HttpServerPrivate()
{
    // Writes the counts of the interval that has not ended yet.
    logRefusals();
    const QSet<HttpConnection*> all = connections;
    // Emptied before the deletes, so a connection that reaches forget() while dying is not found
    // and not queued for a second delete.
    connections.clear();
    qDeleteAll(all);
}

void HttpServerPrivate::accept(qintptr socketDescriptor)
{
    const QHostAddress peer = HttpServer::clientKey(peerAddressOf(int(socketDescriptor)));
    const int fromPeer = perAddress.value(peer);
    // Checked before the total, so an address at its own limit is refused without costing another
    // address a connection.
    if (fromPeer >= limits.maxConnectionsPerAddress) {
        refuse(socketDescriptor, peer, true);
        return;
    }
    if (connections.size() >= limits.maxConnections && !evictForNewcomer(peer)) {
        refuse(socketDescriptor, peer, false);
        return;
    }
    auto* socket = new QTcpSocket;
    // On failure the descriptor is still ours and is closed here; on success the socket owns it.
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        ServerLog::error(QStringLiteral("cannot take a connection: %1").arg(socket->errorString()));
        delete socket;
        ::close(int(socketDescriptor));
        return;
    }
    connections.insert(new HttpConnection(this, socket, peer));
    // Kept equal to the number of this address's connections in the set; forget() counts it down
    // again.
    ++perAddress[peer];
}

bool HttpServerPrivate::evictForNewcomer(const QHostAddress& peer)
{
    // Fair admission: the address holding the most connections gives one up, as long as it
    // would still hold more than the newcomer's address. Its longest-quiet connection goes
    // (a slow request that trickles bytes counts by its last byte).
    const int newcomer = perAddress.value(peer) + 1;
    QHostAddress heaviest;
    int most = 0;
    for (auto it = perAddress.cbegin(); it != perAddress.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            heaviest = it.key();
        }
    }
    // The newcomer is counted as if admitted. If it holds 4 it counts as 5: an address holding 5
    // gives up nothing, one holding 6 gives one up and both end with 5.
    if (most <= newcomer)
        return false;
    HttpConnection* victim = nullptr;
    // Walks all connections, but only when the server is full and some address holds enough to
    // give one up.
    for (HttpConnection* c : qAsConst(connections)) {
        if (c->peerKey() == heaviest && (!victim || c->lastActive() < victim->lastActive()))
            victim = c;
    }
    if (!victim)
        return false;
    // Leaves the set at once through forget(), so the caller can add the newcomer without passing
    // the limit; the object itself is deleted later.
    victim->abortConnection();
    ++evictedSinceLog;
    if (!refusalLogTimer.isActive()) {
        logRefusals();
        refusalLogTimer.start();
    }
    return true;
}

void HttpServerPrivate::refuse(qintptr socketDescriptor, const QHostAddress& peer, bool byAddress)
{
    static const char reply[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                                "Connection: close\r\n\r\n";
    // MSG_DONTWAIT keeps a refusal from blocking the loop and MSG_NOSIGNAL prevents SIGPIPE if the
    // peer has gone. The reply is a courtesy, so its result is ignored. The size less 1 leaves out
    // the terminating zero.
    const int fd = int(socketDescriptor);
    (void)::send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
    ++(byAddress ? refusedPerAddressSinceLog : refusedSinceLog);
    lastRefusedPeer = peer;
    // The first of a quiet spell is written at once; the rest are counted and written when
    // the interval ends: one line per interval however many come, and each of them counted.
    if (!refusalLogTimer.isActive()) {
        logRefusals();
        refusalLogTimer.start();
    }
}

void HttpServerPrivate::logRefusals()
{
    // An interval without refusals or evictions stops the timer, which makes the next one be
    // logged at once again.
    if (refusedSinceLog == 0 && refusedPerAddressSinceLog == 0 && evictedSinceLog == 0) {
        refusalLogTimer.stop();
        return;
    }
    ServerLog::error(QStringLiteral("connections refused: %1 at the limit of %2, %3 over %4 per"
                                    " address (last from %5); %6 made room for other addresses")
                         .arg(refusedSinceLog)
                         .arg(limits.maxConnections)
                         .arg(refusedPerAddressSinceLog)
                         .arg(limits.maxConnectionsPerAddress)
                         .arg(lastRefusedPeer.toString())
                         .arg(evictedSinceLog));
    refusedSinceLog = refusedPerAddressSinceLog = evictedSinceLog = 0;
}

void HttpServerPrivate::forget(HttpConnection* connection)
{
    // May be called twice for one connection: abortConnection() aborts the socket, whose
    // disconnected signal gets here first, and then calls it itself. The second call must not
    // count the address down again.
    if (!connections.remove(connection))
        return;
    auto it = perAddress.find(connection->peerKey());
    // Entries at zero are removed, so the table holds no more addresses than are connected.
    if (it != perAddress.end() && --it.value() <= 0)
        perAddress.erase(it);
    // Deleted from the event loop, because the caller is often a method of this same connection.
    connection->deleteLater();
}

void HttpServerPrivate::onSweep()
{
    const qint64 t = now();
    // Works on a copy, as checkDeadline may remove connections from the set. The contains() test
    // skips those that went during this sweep.
    const QSet<HttpConnection*> all = connections;
    for (HttpConnection* c : all) {
        if (connections.contains(c))
            c->checkDeadline(t);
    }
}

HttpServer::HttpServer(Router* router, const HttpLimits& limits, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<HttpServerPrivate>(this, router, limits))
{
}

HttpServer::~HttpServer() = default;

bool HttpServer::listen(const QHostAddress& address, quint16 port)
{
    d->listenError.clear();
    const int fd = openListeningSocket(
        address, port, d->limits.listenBacklog, d->limits.reusePort, &d->listenError);
    if (fd < 0)
        return false;
    // The listener takes the descriptor over only on success; otherwise it is closed here.
    if (!d->listener.setSocketDescriptor(fd)) {
        d->listenError = d->listener.errorString();
        ::close(fd);
        return false;
    }
    d->backlog = d->limits.listenBacklog;
    d->sweepTimer.start();
    return true;
}

void HttpServer::close()
{
    // Stops taking new connections; those already open stay until they end or the server is
    // destroyed.
    d->listener.close();
    d->sweepTimer.stop();
}

bool HttpServer::isListening() const
{
    return d->listener.isListening();
}
QHostAddress HttpServer::serverAddress() const
{
    return d->listener.serverAddress();
}
quint16 HttpServer::serverPort() const
{
    return d->listener.serverPort();
}
QString HttpServer::errorString() const
{
    // The listener knows nothing of a failure in openListeningSocket, so that reason is kept apart
    // and comes first.
    return d->listenError.isEmpty() ? d->listener.errorString() : d->listenError;
}
QHostAddress HttpServer::clientKey(const QHostAddress& address)
{
    bool mapped = false;
    // IPv4 clients of an IPv6 socket show up as mapped addresses. Reduced to plain IPv4, a client
    // has the same key whichever way it came in.
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped)
        return QHostAddress(v4);
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return address;
    // One host usually holds a whole /64 and can use any address in it.
    Q_IPV6ADDR bytes = address.toIPv6Address();
    for (int i = 8; i < 16; ++i)
        bytes[i] = 0;
    return QHostAddress(bytes);
}

int HttpServer::connectionCount() const
{
    return d->connections.size();
}
const HttpLimits& HttpServer::limits() const
{
    return d->limits;
}

// ---- connection -----------------------------------------------------------------------

HttpConnection::HttpConnection(
    HttpServerPrivate* server, QTcpSocket* socket, const QHostAddress& peer)
    : server(server)
    , socket(socket)
    , peer(peer)
{
    http_parser_init(&parser, HTTP_REQUEST);
    parser.data = this;
    replies = std::make_unique<ReplyWatch>(socket);
    // Replies leave in one write anyway; without Nagle a reply never waits for the peer's
    // delayed ACK of the previous one.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // Bounded: while output is blocked the kernel's window, not our memory, holds the rest.
    socket->setReadBufferSize(ReadChunk * 4);
    // Both clocks start now, so a new connection that has sent nothing gets the full idle time.
    lastActivity = lastWriteProgress = server->now();
    connect(socket, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
    connect(socket, &QTcpSocket::bytesWritten, this, &HttpConnection::onBytesWritten);
    connect(socket, &QTcpSocket::disconnected, this, &HttpConnection::onDisconnected);
    armQuickAck();
    // Data that arrived before the signals were connected may not be announced again. The call is
    // queued so that it runs after accept() has put this connection in the set.
    if (socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &HttpConnection::onReadyRead, Qt::QueuedConnection);
}

HttpConnection::~HttpConnection()
{
    // Cut loose first, as the hold's callback points at this object.
    dropHeld();
    // Disconnected before the abort, whose signals would otherwise call into an object being
    // destroyed.
    socket->disconnect(this);
    socket->abort();
    delete socket;
}

void HttpConnection::armQuickAck()
{
    if (!server->limits.quickAck)
        return;
    // Linux leaves quick-ACK mode after each segment it sends. Re-arming it before every read
    // keeps the client's body segments from waiting for our delayed ACK (~40 ms each time
    // with a client that writes header and body separately).
    const int fd = int(socket->socketDescriptor());
    if (fd < 0)
        return;
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

bool HttpConnection::outputBlocked() const
{
    // Once true, reading stops until the client has taken enough of its replies; onBytesWritten
    // starts it again.
    return socket->bytesToWrite() > server->limits.maxPendingOutputBytes;
}

void HttpConnection::abortConnection()
{
    dropHeld();
    socket->abort();
    server->forget(this);
}

void HttpConnection::resumeLater()
{
    // One queued call is enough however many ask for it. With this object as its context, the call
    // is dropped if the connection is deleted first.
    if (resumeQueued)
        return;
    resumeQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            resumeQueued = false;
            onReadyRead();
        },
        Qt::QueuedConnection);
}

void HttpConnection::onReadyRead()
{
    if (parsing) {
        // Entered from inside the parser (a reply's write reported progress): reading now
        // would overwrite the buffer the parser is still working on. Continue afterwards.
        resumeLater();
        return;
    }
    if (held)
        return; // the rest waits in the socket until the held reply has gone
    const QScopedValueRollback<bool> guard(parsing, true);
    armQuickAck();
    if (closing) {
        // Draining a client that keeps sending after our final reply.
        while (socket->bytesAvailable() > 0) {
            readBuffer.resize(int(qMin(socket->bytesAvailable(), ReadChunk)));
            if (socket->read(readBuffer.data(), readBuffer.size()) <= 0)
                break;
        }
        return;
    }
    if (!heldInput.isEmpty()) {
        // What came behind a held request, in the same read.
        const QByteArray input = std::move(heldInput);
        // Emptied before feeding, because the next request in it may be held too and feed() then
        // stores a new remainder. It goes before anything in the socket, which arrived later.
        heldInput = QByteArray();
        if (!feed(input.constData(), input.size()))
            return;
    }
    // Checked anew after each piece, since feeding it may close the connection, hold a request or
    // fill the output.
    while (!closing && !held && !outputBlocked() && socket->bytesAvailable() > 0) {
        readBuffer.resize(int(qMin(socket->bytesAvailable(), ReadChunk)));
        const qint64 got = socket->read(readBuffer.data(), readBuffer.size());
        if (got <= 0)
            break;
        if (!feed(readBuffer.constData(), got))
            break;
    }
    if (held) {
        // A held connection may wait long: it keeps no buffers of a request's size meanwhile.
        readBuffer = QByteArray();
        body = QByteArray();
    }
}

bool HttpConnection::feed(const char* data, qint64 size)
{
    // The result tells the caller whether it may go on reading. Routing and replying happen inside
    // this call, so the flags below may have changed when it returns.
    const size_t parsed = http_parser_execute(&parser, &parserSettings(), data, size_t(size));
    // Comes before the error check: a parser paused for closing reports an error too, and that
    // must not be answered with a 400.
    if (closing)
        return false;
    if (held) {
        // If 500 bytes were read and the held request ended after 200, the other 300 are kept.
        // They are copied because data points into a buffer that onReadyRead releases.
        if (parsed < size_t(size))
            heldInput = QByteArray(data + parsed, int(size - qint64(parsed)));
        return false;
    }
    const auto error = HTTP_PARSER_ERRNO(&parser);
    if (error != HPE_OK) {
        // A callback that stopped the parser has left its own status, such as 413; otherwise the
        // input was not valid HTTP.
        fail(pendingError ? pendingError : 400);
        return false;
    }
    if (parser.upgrade) {
        closeAfterWrite();
        return false;
    }
    return true;
}

void HttpConnection::answerHeld(const HttpResponse& response)
{
    if (!held || closing)
        return;
    // Cleared and unpaused before the reply is written, so that reading may go on as soon as it is
    // out.
    held.reset();
    http_parser_pause(&parser, 0);
    respond(response, heldKeepAlive);
    if (!heldKeepAlive) {
        closeAfterWrite();
        return;
    }
    // Input that came in meanwhile gives no new readyRead, so reading is started here. It is
    // queued because this runs inside the handler's call.
    if (!heldInput.isEmpty() || socket->bytesAvailable() > 0)
        resumeLater();
}

void HttpConnection::dropHeld()
{
    // Moved out first, so held is already null should detach() lead back here.
    if (std::shared_ptr<HttpHold> hold = std::move(held))
        hold->detach();
}

void HttpConnection::onBytesWritten()
{
    lastWriteProgress = server->now();
    if (closing) {
        // With the last byte out, this second call of closeAfterWrite gets past its early return
        // and shuts down the sending side.
        if (socket->bytesToWrite() == 0)
            closeAfterWrite();
        return;
    }
    // Output drained below the limit: resume what the blocked reader left in the socket.
    if (!outputBlocked() && socket->bytesAvailable() > 0)
        onReadyRead();
}

void HttpConnection::onDisconnected()
{
    dropHeld();
    server->forget(this);
}

void HttpConnection::checkDeadline(qint64 now)
{
    const HttpLimits& limits = server->limits;
    // The cases exclude each other in this order. A held request is the handler's delay, so the
    // client's timeouts do not apply; lastActivity was set when the hold began.
    if (held) {
        if (now - lastActivity > HeldLimitMs) {
            dropHeld();
            socket->abort();
            server->forget(this);
        }
        return;
    }
    if (closing) {
        // Two ways to end: a final reply that makes no progress, with a request timeout of 10000
        // after 11 s, or one fully written whose peer has been quiet for the linger time.
        if (now - lastWriteProgress > LingerMs + limits.requestTimeoutMs
            || (socket->bytesToWrite() == 0 && now - lastActivity > LingerMs)) {
            socket->abort();
            server->forget(this);
        }
        return;
    }
    if (socket->bytesToWrite() > 0 && now - lastWriteProgress > limits.requestTimeoutMs) {
        ServerLog::error(QStringLiteral("%1: client stopped reading replies; closing")
                             .arg(socket->peerAddress().toString()));
        socket->abort();
        server->forget(this);
        return;
    }
    // Measured from the start of the request and not from its last byte, so a client that trickles
    // bytes gains no time.
    if (inRequest && now - requestStarted > limits.requestTimeoutMs) {
        ServerLog::error(QStringLiteral("%1: request not complete within %2 ms; closing")
                             .arg(socket->peerAddress().toString())
                             .arg(limits.requestTimeoutMs));
        fail(408);
        return;
    }
    if (!inRequest && socket->bytesToWrite() == 0 && now - lastActivity > limits.idleTimeoutMs) {
        closing = true;
        // From here the closing case above measures the linger time. If the socket closes at once
        // it is forgotten below, otherwise when it disconnects.
        lastActivity = now;
        socket->disconnectFromHost();
        if (socket->state() == QAbstractSocket::UnconnectedState)
            server->forget(this);
    }
}

int HttpConnection::onMessageBegin()
{
    inRequest = true;
    requestStarted = server->now();
    requestStartedNs = httpClockNs();
    url.clear();
    // Emptied by resize rather than clear, so that a buffer reserved for an earlier body can be
    // used again.
    body.resize(0);
    headerField.clear();
    headerValue.clear();
    keptHeaders.clear();
    inHeaderValue = false;
    valueIsReceipt = false;
    expectContinue = false;
    headerBytes = 0;
    receiptBytes = 0;
    pendingError = 0;
    return 0;
}

int HttpConnection::onUrl(const char* at, size_t length)
{
    // The parser may deliver the target and the header fields in several pieces, so each piece is
    // counted and appended. The target and the headers share one count, and the status tells which
    // of them passed the limit.
    headerBytes += int(length);
    if (headerBytes > server->limits.maxHeaderBytes) {
        pendingError = 414;
        return -1;
    }
    url.append(at, int(length));
    return 0;
}

int HttpConnection::onHeaderField(const char* at, size_t length)
{
    // A name after a value means that the previous header is complete; the parser gives no other
    // sign between two headers.
    if (inHeaderValue) {
        finishHeader();
        inHeaderValue = false;
    }
    headerBytes += int(length) + 4; // ": " and CRLF
    if (headerBytes > server->limits.maxHeaderBytes) {
        pendingError = 431;
        return -1;
    }
    headerField.append(at, int(length));
    return 0;
}

int HttpConnection::onHeaderValue(const char* at, size_t length)
{
    // Decided at the first piece of a value, when the name is known to be complete. This field's
    // value has a count and a limit of its own, so a long one uses up nothing of the other
    // headers' allowance.
    if (!inHeaderValue)
        valueIsReceipt = headerField.compare("parlox-receipt", Qt::CaseInsensitive) == 0;
    inHeaderValue = true;
    int& counted = valueIsReceipt ? receiptBytes : headerBytes;
    counted += int(length);
    if (counted
        > (valueIsReceipt ? server->limits.maxReceiptBytes : server->limits.maxHeaderBytes)) {
        pendingError = 431;
        return -1;
    }
    headerValue.append(at, int(length));
    return 0;
}

void HttpConnection::finishHeader()
{
    if (headerField.compare("expect", Qt::CaseInsensitive) == 0
        && headerValue.trimmed().compare("100-continue", Qt::CaseInsensitive) == 0)
        expectContinue = true;
    else if (HttpRequest::isKeptHeader(headerField)
        && keptHeaders.size() < HttpRequest::MaxKeptHeaders)
        keptHeaders.append({ headerField.toLower(), headerValue.trimmed() });
    // Both are filled by appending, so they must be empty before the next header.
    headerField.clear();
    headerValue.clear();
}

int HttpConnection::onHeadersComplete()
{
    // The last header has no name after it to finish it.
    if (inHeaderValue) {
        finishHeader();
        inHeaderValue = false;
    }
    const qint64 maxBody = server->limits.maxBodyBytes;
    // ULLONG_MAX is the parser's value for a request without Content-Length, such as a chunked
    // one; onBody checks those as they come.
    if (parser.content_length != ULLONG_MAX) {
        if (parser.content_length > quint64(maxBody)) {
            pendingError = 413;
            return -1;
        }
        if (body.capacity() < int(parser.content_length))
            body.reserve(int(parser.content_length));
    }
    // Sent only once the announced length has passed, so a client that waits for it learns of a
    // 413 before sending the body.
    if (expectContinue)
        socket->write(QByteArrayLiteral("HTTP/1.1 100 Continue\r\n\r\n"));
    return 0;
}

int HttpConnection::onBody(const char* at, size_t length)
{
    // Counts what really arrives, which also covers bodies that announced no length.
    if (body.size() + qint64(length) > server->limits.maxBodyBytes) {
        pendingError = 413;
        return -1;
    }
    body.append(at, int(length));
    return 0;
}

int HttpConnection::onMessageComplete()
{
    // The request is complete, so its timeout no longer runs while the handler works.
    inRequest = false;
    HttpRequest request;
    request.method = http_method_str(http_method(parser.method));
    request.path = pathOf(url);
    request.body = body;
    request.peer = socket->peerAddress();
    request.headers = std::move(keptHeaders);
    keptHeaders.clear();
    request.started = requestStartedNs;
    ReplyWatch::Scope watching(replies.get());
    const HttpResponse response = server->router->route(request);
    request.body.clear(); // hand the buffer back to this connection unshared
    const bool keepAlive = http_should_keep_alive(&parser) && !parser.upgrade && !response.close;
    // A hold that is no longer open is not waited for; the response is then sent like any other.
    if (response.hold && response.hold->isOpen()) {
        // Answered later: nothing more is parsed (pipelined requests keep their order) until
        // the handler answers or the connection ends.
        held = response.hold;
        heldKeepAlive = keepAlive;
        lastActivity = server->now();
        held->attach([this](const HttpResponse& later) { answerHeld(later); });
        replies->replyWritten();
        // Makes http_parser_execute return right behind this request, so that feed() can keep the
        // rest.
        http_parser_pause(&parser, 1);
        return 0;
    }
    respond(response, keepAlive);
    replies->replyWritten();
    if (!keepAlive) {
        closeAfterWrite();
        // Requests pipelined behind the last one answered are not to be run.
        http_parser_pause(&parser, 1);
    }
    return 0;
}

void HttpConnection::respond(const HttpResponse& response, bool keepAlive)
{
    QByteArray out;
    out.reserve(192 + response.body.size());
    out.append("HTTP/1.1 ")
        .append(QByteArray::number(response.status))
        .append(' ')
        .append(reasonPhrase(response.status))
        .append("\r\n");
    if (!response.contentType.isEmpty())
        out.append("Content-Type: ").append(response.contentType).append("\r\n");
    // Sent even for an empty body: on a connection kept open, the client finds the end of the
    // reply by it.
    out.append("Content-Length: ").append(QByteArray::number(response.body.size())).append("\r\n");
    if (!response.allow.isEmpty())
        out.append("Allow: ").append(response.allow).append("\r\n");
    for (const auto& header : response.headers)
        out.append(header.first).append(": ").append(header.second).append("\r\n");
    // HTTP/1.1 keeps connections open by default and must be told of a close; HTTP/1.0 is the
    // reverse and must be told that this one stays.
    if (!keepAlive)
        out.append("Connection: close\r\n");
    else if (parser.http_major == 1 && parser.http_minor == 0)
        out.append("Connection: keep-alive\r\n");
    out.append("\r\n").append(response.body);
    // One write: header and body in separate segments would make the body wait for the
    // client's delayed ACK. Through the reply watch: an acknowledgement may have to wait for
    // its disk sync.
    replies->write(out);
    lastActivity = lastWriteProgress = server->now();
}

void HttpConnection::fail(int status)
{
    HttpResponse response;
    response.status = status;
    response.contentType = QByteArrayLiteral("text/plain; charset=utf-8");
    response.body = reasonPhrase(status).toLower() + '\n';
    // Cleared so that the sweep does not time out the same request as well.
    inRequest = false;
    respond(response, false);
    closeAfterWrite();
}

void HttpConnection::closeAfterWrite()
{
    closing = true;
    inRequest = false;
    // A reply still held back by the watch does not show in bytesToWrite, so both are asked.
    if (socket->bytesToWrite() > 0 || replies->isHolding())
        return; // onBytesWritten comes back here once the reply is out
    // Starts the linger time. Closing outright with input unread could make the kernel send a
    // reset, and the peer might lose the reply.
    lastActivity = server->now();
    // Half-close: the peer reads the reply to its end; whatever it still sends is drained
    // until it closes too or the linger time runs out.
    const int fd = int(socket->socketDescriptor());
    if (fd >= 0)
        ::shutdown(fd, SHUT_WR);
}
