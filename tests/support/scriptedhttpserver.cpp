#include "scriptedhttpserver.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

// Largest request head accepted before the connection is treated as garbage.
constexpr int MaxHeadSize = 64 * 1024;
// An endless reply stops on its own after this much, should a client never give up.
constexpr qint64 EndlessLimit = qint64(1) << 30;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return QByteArrayLiteral("OK");
    case 301:
        return QByteArrayLiteral("Moved Permanently");
    case 302:
        return QByteArrayLiteral("Found");
    case 307:
        return QByteArrayLiteral("Temporary Redirect");
    case 308:
        return QByteArrayLiteral("Permanent Redirect");
    case 404:
        return QByteArrayLiteral("Not Found");
    case 500:
        return QByteArrayLiteral("Internal Server Error");
    default:
        return QByteArrayLiteral("Status");
    }
}

// Linux leaves quick-ACK mode after every segment it sends; without re-arming it before each
// read, the client's delayed ACK holds every request back by tens of milliseconds.
void rearmQuickAck(QTcpSocket* socket)
{
    const qintptr fd = socket->socketDescriptor();
    if (fd < 0)
        return;
    int one = 1;
    ::setsockopt(int(fd), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// A throw-away self-signed certificate for 127.0.0.1, ::1 and localhost, valid 2000-2199.
// It protects nothing: it only lets tests serve HTTPS on loopback.
const char TestCertificate[] = R"(-----BEGIN CERTIFICATE-----
MIIBbTCCAROgAwIBAgIUS5PSrWHWy5h7/epZR0MaF4XJtagwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJMTI3LjAuMC4xMCAXDTAwMDEwMTAwMDAwMFoYDzIxOTkxMjMx
MDAwMDAwWjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAAQF/gop7qjNScx2Kqv69Us0+HkQq5OjAWoXVZdRARbUpjSc2O0XG90x
AurxjKPQKwxLPq6R5ze0sMgctYBLgbtMo0EwPzAsBgNVHREEJTAjhwR/AAABhxAA
AAAAAAAAAAAAAAAAAAABgglsb2NhbGhvc3QwDwYDVR0TAQH/BAUwAwEB/zAKBggq
hkjOPQQDAgNIADBFAiAPDP7IRBnTKTebPMJdBxeEL2WXrseEMHT4dj+54uU1NwIh
APXB+oQnQadoYAU/twunhSMBgUL0aj56hJLA48eQ/4oS
-----END CERTIFICATE-----
)";
const char TestPrivateKey[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgbE0NUUTvzVN8MCOL
QOQy8rxAvJkPT9QQEugOSSwdo2yhRANCAAQF/gop7qjNScx2Kqv69Us0+HkQq5Oj
AWoXVZdRARbUpjSc2O0XG90xAurxjKPQKwxLPq6R5ze0sMgctYBLgbtM
-----END PRIVATE KEY-----
)";

class TlsServer : public QTcpServer {
public:
    using QTcpServer::QTcpServer;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setLocalCertificate(QSslCertificate(QByteArray(TestCertificate)));
        socket->setPrivateKey(QSslKey(QByteArray(TestPrivateKey), QSsl::Ec));
        socket->startServerEncryption();
        addPendingConnection(socket);
    }
};

bool isToken(const QByteArray& text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        if (c < 'A' || c > 'Z')
            return false;
    }
    return true;
}

} // namespace

struct ScriptedHttpServer::Connection {
    QPointer<QTcpSocket> socket;
    QByteArray buffer;
    int serial = 0;
    bool done = false; // stalled, closing or rejected: further input is ignored
    bool busy = false; // a delayed answer is pending: input is kept for later
    QByteArray endlessChunk;
    qint64 endlessSent = 0;
};

QByteArray ScriptedHttpServer::Request::header(const QByteArray& name) const
{
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

QByteArray ScriptedHttpServer::Request::path() const
{
    QByteArray p = target;
    const int scheme = p.indexOf("://");
    if (scheme >= 0 && scheme < p.indexOf('/')) {
        const int slash = p.indexOf('/', scheme + 3);
        p = slash < 0 ? QByteArrayLiteral("/") : p.mid(slash);
    }
    const int query = p.indexOf('?');
    return query < 0 ? p : p.left(query);
}

bool ScriptedHttpServer::Request::hasHeader(const QByteArray& name) const
{
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

ScriptedHttpServer::Response ScriptedHttpServer::Response::ok(const QByteArray& body)
{
    return withStatus(200, body);
}

ScriptedHttpServer::Response ScriptedHttpServer::Response::withStatus(
    int status, const QByteArray& body)
{
    Response r;
    r.status = status;
    r.body = body;
    return r;
}

ScriptedHttpServer::Response ScriptedHttpServer::Response::redirect(
    const QByteArray& location, int status, const QByteArray& body)
{
    Response r = withStatus(status, body);
    r.headers.append({ QByteArrayLiteral("Location"), location });
    return r;
}

ScriptedHttpServer::Response ScriptedHttpServer::Response::closeConnection()
{
    Response r;
    r.kind = Close;
    return r;
}

ScriptedHttpServer::Response ScriptedHttpServer::Response::stall()
{
    Response r;
    r.kind = Stall;
    return r;
}

ScriptedHttpServer::Response ScriptedHttpServer::Response::truncated(
    const QByteArray& body, int cutAfter)
{
    Response r = ok(body);
    r.kind = CloseMidBody;
    r.cutAfter = cutAfter;
    return r;
}

ScriptedHttpServer::Response ScriptedHttpServer::Response::rawBytes(const QByteArray& bytes)
{
    Response r;
    r.kind = Raw;
    r.raw = bytes;
    return r;
}

ScriptedHttpServer::Response ScriptedHttpServer::Response::endless(const QByteArray& chunk)
{
    Response r = ok(chunk);
    r.kind = Endless;
    r.contentLength = false;
    return r;
}

ScriptedHttpServer::Response ScriptedHttpServer::Response::held()
{
    Response r;
    r.kind = Held;
    return r;
}

ScriptedHttpServer::ScriptedHttpServer(
    const QHostAddress& address, Transport transport, QObject* parent)
    : QObject(parent)
    , m_server(transport == Transport::Tls ? new TlsServer(this) : new QTcpServer(this))
    , m_default(Response::withStatus(404))
{
    connect(m_server, &QTcpServer::newConnection, this, &ScriptedHttpServer::onNewConnection);
    m_server->listen(address, 0);
}

ScriptedHttpServer::~ScriptedHttpServer()
{
    for (Connection* c : qAsConst(m_connections)) {
        if (c->socket) {
            c->socket->disconnect(this);
            c->socket->abort();
        }
        delete c;
    }
}

bool ScriptedHttpServer::isListening() const
{
    return m_server->isListening();
}
quint16 ScriptedHttpServer::port() const
{
    return m_server->serverPort();
}
QString ScriptedHttpServer::host() const
{
    return m_server->serverAddress().toString();
}

QString ScriptedHttpServer::hostPort() const
{
    const QHostAddress address = m_server->serverAddress();
    const QString h = address.protocol() == QAbstractSocket::IPv6Protocol
        ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
        : address.toString();
    return h + QLatin1Char(':') + QString::number(port());
}

void ScriptedHttpServer::enqueue(const Response& response)
{
    m_queue.append(response);
}
void ScriptedHttpServer::setHandler(Handler handler)
{
    m_handler = std::move(handler);
}
void ScriptedHttpServer::setDefaultResponse(const Response& response)
{
    m_default = response;
}

void ScriptedHttpServer::serveRootQueries(
    const QByteArray& accountName, const QByteArray& recordName)
{
    m_serveRoot = true;
    m_rootAccount = accountName;
    m_rootRecord = recordName;
}

void ScriptedHttpServer::stopServingRootQueries()
{
    m_serveRoot = false;
}

QByteArray ScriptedHttpServer::rootReply(
    const QList<QByteArray>& names, quint8 status, quint8 count)
{
    QByteArray body = QByteArrayLiteral("ParLoxSR");
    body.append(char(status));
    body.append(char(count));
    for (int i = 0; i < names.size(); ++i) {
        if (i > 0)
            body.append('\0');
        body.append(names.at(i));
    }
    return body;
}

QList<ScriptedHttpServer::Request> ScriptedHttpServer::requests() const
{
    return m_requests;
}

void ScriptedHttpServer::trustTestCertificate()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    const QSslCertificate certificate { QByteArray(TestCertificate) };
    if (!configuration.caCertificates().contains(certificate)) {
        configuration.addCaCertificate(certificate);
        QSslConfiguration::setDefaultConfiguration(configuration);
    }
}

QList<ScriptedHttpServer::Request> ScriptedHttpServer::requestsTo(const QByteArray& path) const
{
    QList<Request> matching;
    for (const Request& r : m_requests) {
        if (r.path() == path)
            matching.append(r);
    }
    return matching;
}

int ScriptedHttpServer::requestCount() const
{
    return m_requests.size();
}
void ScriptedHttpServer::clearRequests()
{
    m_requests.clear();
}

bool ScriptedHttpServer::waitForRequests(int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (m_requests.size() < count && !deadline.hasExpired())
        QTest::qWait(5);
    return m_requests.size() >= count;
}

int ScriptedHttpServer::connectionCount() const
{
    return m_connectionSerial;
}
QList<QByteArray> ScriptedHttpServer::rejectedInput() const
{
    return m_rejected;
}

void ScriptedHttpServer::onNewConnection()
{
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        auto* c = new Connection;
        c->socket = socket;
        c->serial = ++m_connectionSerial;
        m_connections.append(c);
        socket->setParent(this);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QTcpSocket::readyRead, this, [this, c]() { onReadyRead(c); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, c]() { feedEndless(c); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        rearmQuickAck(socket);
        if (socket->bytesAvailable() > 0)
            onReadyRead(c);
    }
}

void ScriptedHttpServer::onReadyRead(Connection* c)
{
    if (!c->socket)
        return;
    rearmQuickAck(c->socket);
    const QByteArray input = c->socket->readAll();
    if (c->done)
        return;
    c->buffer.append(input);
    parseBuffered(c);
}

void ScriptedHttpServer::parseBuffered(Connection* c)
{
    while (!c->done && !c->busy && !c->buffer.isEmpty()) {
        const int headEnd = c->buffer.indexOf("\r\n\r\n");
        const int lineEnd = c->buffer.indexOf("\r\n");
        // Reject early what cannot become a request line (a TLS hello, for instance).
        bool plausible;
        QList<QByteArray> parts;
        if (lineEnd < 0) {
            const int space = c->buffer.indexOf(' ');
            plausible = isToken(space < 0 ? c->buffer : c->buffer.left(space))
                && c->buffer.size() <= MaxHeadSize;
        } else {
            parts = c->buffer.left(lineEnd).split(' ');
            plausible = parts.size() == 3 && isToken(parts.at(0)) && parts.at(2).startsWith("HTTP/")
                && (headEnd >= 0 || c->buffer.size() <= MaxHeadSize);
        }
        if (!plausible) {
            m_rejected.append(c->buffer);
            c->done = true;
            c->socket->abort();
            return;
        }
        if (headEnd < 0)
            return;

        Request request;
        request.method = parts.at(0);
        request.target = parts.at(1);
        request.version = parts.at(2);
        request.connection = c->serial;
        const QList<QByteArray> lines =
            c->buffer.mid(lineEnd + 2, headEnd - lineEnd - 2).split('\n');
        qint64 length = 0;
        for (QByteArray line : lines) {
            if (line.endsWith('\r'))
                line.chop(1);
            if (line.isEmpty())
                continue;
            const int colon = line.indexOf(':');
            const QByteArray name = colon < 0 ? line : line.left(colon);
            const QByteArray value = colon < 0 ? QByteArray() : line.mid(colon + 1).trimmed();
            request.headers.append({ name, value });
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
                length = value.toLongLong();
        }
        const qint64 total = headEnd + 4 + length;
        if (c->buffer.size() < total)
            return;
        request.body = c->buffer.mid(headEnd + 4, int(length));
        c->buffer.remove(0, int(total));

        m_requests.append(request);
        emit requestReceived(request);
        respond(c, request);
    }
}

ScriptedHttpServer::Response ScriptedHttpServer::responseFor(const Request& request)
{
    if (m_serveRoot && request.path() == "/Root/query/index.php" && request.body.size() == 10
        && request.body.startsWith("ParLoxCQ") && quint8(request.body.at(8)) == 0x0A) {
        const quint8 code = quint8(request.body.at(9));
        if (code == 1 || code == 2) {
            QByteArray name = code == 1 ? m_rootAccount : m_rootRecord;
            if (name.isEmpty())
                name = hostPort().toLatin1();
            return Response::ok(rootReply({ name }));
        }
    }
    if (!m_queue.isEmpty())
        return m_queue.takeFirst();
    if (m_handler)
        return m_handler(request);
    return m_default;
}

int ScriptedHttpServer::heldCount()
{
    return heldRequests().size();
}

QList<ScriptedHttpServer::Request> ScriptedHttpServer::heldRequests()
{
    // A client that went away takes its held request with it.
    QList<Request> open;
    for (int i = 0; i < m_held.size();) {
        Connection* c = m_held.at(i).first;
        if (!c->socket || c->socket->state() != QAbstractSocket::ConnectedState) {
            m_held.removeAt(i);
            continue;
        }
        open.append(m_held.at(i).second);
        ++i;
    }
    return open;
}

bool ScriptedHttpServer::answerHeld(const Response& response)
{
    if (heldCount() == 0)
        return false;
    Connection* c = m_held.takeFirst().first;
    c->busy = false;
    send(c, response);
    parseBuffered(c);
    return true;
}

bool ScriptedHttpServer::waitForHeld(int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (heldCount() < count && !deadline.hasExpired())
        QTest::qWait(5);
    return heldCount() >= count;
}

void ScriptedHttpServer::respond(Connection* c, const Request& request)
{
    const Response response = responseFor(request);
    if (response.kind == Response::Held) {
        // Later requests on this connection wait behind it, as behind a server that holds.
        c->busy = true;
        m_held.append({ c, request });
        return;
    }
    if (response.delayMs <= 0) {
        send(c, response);
        return;
    }
    // Later requests on this connection wait behind the delayed answer, as they would
    // behind a slow server.
    c->busy = true;
    QTimer::singleShot(response.delayMs, this, [this, c, response]() {
        c->busy = false;
        if (!c->socket)
            return;
        send(c, response);
        parseBuffered(c);
    });
}

void ScriptedHttpServer::send(Connection* c, const Response& response)
{
    QTcpSocket* socket = c->socket;
    switch (response.kind) {
    case Response::Close:
        c->done = true;
        socket->disconnectFromHost();
        return;
    case Response::Stall:
        c->done = true;
        return;
    case Response::Raw:
        c->done = true;
        socket->write(response.raw);
        socket->disconnectFromHost();
        return;
    default:
        break;
    }

    const bool closeAfter = !response.contentLength || response.kind == Response::CloseMidBody;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' '
        + reasonPhrase(response.status) + "\r\n";
    if (response.contentLength)
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    if (closeAfter)
        head += "Connection: close\r\n";
    for (const auto& h : response.headers)
        head += h.first + ": " + h.second + "\r\n";
    head += "\r\n";

    switch (response.kind) {
    case Response::CloseMidBody:
        c->done = true;
        socket->write(head + response.body.left(response.cutAfter));
        socket->disconnectFromHost();
        return;
    case Response::Endless:
        c->done = true;
        c->endlessChunk = response.body.isEmpty() ? QByteArray(4096, 'x') : response.body;
        socket->write(head);
        feedEndless(c);
        return;
    default:
        socket->write(head + response.body);
        if (closeAfter) {
            c->done = true;
            socket->disconnectFromHost();
        }
        return;
    }
}

void ScriptedHttpServer::feedEndless(Connection* c)
{
    if (c->endlessChunk.isEmpty() || !c->socket
        || c->socket->state() != QAbstractSocket::ConnectedState)
        return;
    while (c->socket->bytesToWrite() < 256 * 1024 && c->endlessSent < EndlessLimit) {
        c->socket->write(c->endlessChunk);
        c->endlessSent += c->endlessChunk.size();
    }
    if (c->endlessSent >= EndlessLimit) {
        c->endlessChunk.clear();
        c->socket->disconnectFromHost();
    }
}
