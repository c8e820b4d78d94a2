/*
 * Sends requests over HTTP, waits for or tracks their replies, and finds the server for each kind
 * of request by asking the root server. Public calls resolve an address through serverAddress(),
 * which runs the discovery if needed, then hand the body to httpRequest(). A synchronous exchange
 * waits in a nested event loop and returns the body. An asynchronous one enters the two parallel
 * lists, is announced from onHttpRequestFinished() and leaves the lists in getReply(). Both paths
 * share the size guard and a single possible redirect.
 */
#include "net/serverconnection.h"

#include "net/serverconnection_p.h"
#include "net/wire.h"
#include "parlox/deployment.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRandomGenerator>

#include <limits>

namespace {

QString postMethod()
{
    return QStringLiteral("POST");
}

// Set on a reply whose body went past the size limit; it then counts as failed even when
// all of it arrived before the abort could take effect.
const char TooLargeProperty[] = "reply_too_large";

// The property matters because a body that arrived whole before the queued abort ran still has
// NoError as its network status.
bool replyFailed(const QNetworkReply* reply)
{
    return reply->error() != QNetworkReply::NoError || reply->property(TooLargeProperty).toBool();
}

} // namespace

// A child of the public object, so that tests can reach the network access manager with
// findChild(); the unique_ptr still deletes it first.
ServerConnectionPrivate::ServerConnectionPrivate(ServerConnection* q)
    : QObject(q)
    , q(q)
    , rootHost(QStringLiteral(PARLOX_DEFAULT_ROOT_HOST))
{
}

// Deleting the manager here, rather than leaving it to QObject's child cleanup, ends the replies
// while this object's lists still exist.
ServerConnectionPrivate::~ServerConnectionPrivate()
{
    // The pending replies go with the manager; none of them may report back any more.
    if (manager) {
        disconnect(manager, nullptr, this, nullptr);
        delete manager;
    }
}

// Creation and the finished connection happen together, so the slot is connected once however many
// requests follow.
QNetworkAccessManager* ServerConnectionPrivate::networkManager()
{
    if (!manager) {
        manager = new QNetworkAccessManager(this);
        connect(manager, &QNetworkAccessManager::finished, this,
            &ServerConnectionPrivate::onHttpRequestFinished);
    }
    return manager;
}

// Used for first requests and for redirect follow-ups, so both get the size guard. Any method
// other than POST goes out as a GET and its body is dropped.
QNetworkReply* ServerConnectionPrivate::send(
    const QNetworkRequest& request, const QString& method, const QByteArray& body)
{
    QNetworkReply* reply = nullptr;
    if (method == postMethod()) {
        // Servers have always received this content type: the network library adds it to a
        // POST that names none, with a warning on every request. Named here, it goes out
        // unchanged and nothing is printed.
        QNetworkRequest post = request;
        // A redirect follow-up is built from the first reply's request, which already carries the
        // type, so it passes through here unchanged.
        if (!post.header(QNetworkRequest::ContentTypeHeader).isValid())
            post.setHeader(QNetworkRequest::ContentTypeHeader,
                QByteArrayLiteral("application/x-www-form-urlencoded"));
        reply = networkManager()->post(post, body);
    } else {
        reply = networkManager()->get(request);
    }
    guardReply(reply);
    return reply;
}

// Checks the announced length as soon as headers arrive, then the bytes actually received, since a
// reply need not state its length. The limit is captured by value: changing it later affects only
// requests sent afterwards.
void ServerConnectionPrivate::guardReply(QNetworkReply* reply)
{
    const qint64 limit = maxReplySize;
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply, limit]() {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > limit)
            exceedsLimit(reply, limit);
    });
    connect(reply, &QNetworkReply::downloadProgress, this,
        [this, reply, limit](qint64 received, qint64 total) {
            // An unknown total is reported as -1, which never exceeds the limit, so received does
            // the work in that case.
            if (received > limit || total > limit)
                exceedsLimit(reply, limit);
        });
}

void ServerConnectionPrivate::exceedsLimit(QNetworkReply* reply, qint64)
{
    // Progress signals keep coming until the queued abort runs; the flag makes sure only one abort
    // is queued.
    if (reply->property(TooLargeProperty).toBool())
        return;
    reply->setProperty(TooLargeProperty, true);
    // Not from inside the reply's own signal: let it return first.
    QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
}

// The return value depends on the mode. A synchronous call gives the body size, so 0 means either
// an error or an empty body; an asynchronous call gives the new request ID. In both modes -1 means
// nothing was sent.
int ServerConnectionPrivate::httpRequest(const QString& host, int port, const QString& path,
    const QString& method, const QByteArray& body, QByteArray& response, bool synchronous)
{
    if (synchronous)
        response.clear();

    // Qt reports "not accessible" on a machine whose only interface is loopback, where a
    // local server is perfectly reachable; only refuse hosts that need a real network.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    const bool notAccessible =
        networkManager()->networkAccessible() == QNetworkAccessManager::NotAccessible;
    QT_WARNING_POP
    if (notAccessible && !NetWire::isLocalHost(host))
        return -1;

    QNetworkRequest request(NetWire::requestUrl(host, port, path));
    request.setRawHeader(QByteArrayLiteral("User-agent"), QByteArrayLiteral("Mozilla/4.0"));
    request.setTransferTimeout(transferTimeoutMs);
    QNetworkReply* reply = send(request, method, body);

    if (!synchronous) {
        // A redirect is noticed only when the reply finishes, long after this call has returned,
        // so what is needed to repeat the request travels on the reply itself.
        reply->setProperty("request_method", method);
        reply->setProperty("request_data", body);
        return trackReply(reply, false);
    }

    // A nonzero result means the reply was destroyed during the wait, so the pointer must not be
    // touched again, not even for deleteLater().
    if (trackReply(reply, true) != 0)
        return 0;
    if (replyFailed(reply)) {
        reply->deleteLater();
        return 0;
    }
    // Either the same reply comes back or a finished follow-up. In the second case the first reply
    // is released here, and the error check below applies to the follow-up.
    QNetworkReply* used = followRedirect(reply, method, body, true);
    if (used != reply) {
        reply->deleteLater();
        reply = used;
    }
    if (replyFailed(reply)) {
        reply->deleteLater();
        return 0;
    }
    for (QByteArray chunk = reply->readAll(); !chunk.isEmpty(); chunk = reply->readAll())
        response.append(chunk);
    reply->deleteLater();
    return response.size();
}

int ServerConnectionPrivate::trackReply(QNetworkReply* reply, bool synchronous)
{
    if (synchronous) {
        // A reply that has already finished will not emit finished again, so entering the loop for
        // it would wait forever.
        if (!reply->isFinished()) {
            QPointer<QNetworkReply> guard(reply);
            QEventLoop loop;
            connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            // Without this connection, a reply deleted by a handler running inside the loop would
            // leave the loop with nothing to end it.
            connect(reply, &QObject::destroyed, &loop, &QEventLoop::quit);
            loop.exec();
            if (!guard)
                return -1;
        }
        return 0;
    }

    // ID 1 is used whenever it is free; otherwise random positive values are drawn until one is
    // not pending. With 1 still uncollected, the next request gets a random ID. Zero is never
    // issued, because onHttpRequestFinished() reads it as "no ID".
    int id = 1;
    while (id <= 0 || requestIDs.contains(id))
        id = QRandomGenerator::global()->bounded(1, std::numeric_limits<int>::max());
    reply->setProperty("request_id", id);
    replies.append(reply);
    requestIDs.append(id);
    return id;
}

// Returns the reply it was given when there is nothing to follow, so callers compare pointers to
// learn whether a new request was made. The old reply stays theirs to release.
QNetworkReply* ServerConnectionPrivate::followRedirect(
    QNetworkReply* reply, const QString& method, const QByteArray& body, bool synchronous)
{
    // The mark set on a follow-up limits the chain to one hop: a second redirect is treated as an
    // ordinary reply.
    if (reply->property("request_redirected").toBool())
        return reply;
    const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (!NetWire::shouldFollowRedirect(reply->request().url(), target))
        return reply;

    // Copying the request keeps its headers and transfer time-out; only the URL changes.
    QNetworkRequest request = reply->request();
    request.setUrl(target);
    QNetworkReply* follow = send(request, method, body);
    follow->setProperty("request_redirected", true);
    if (synchronous)
        trackReply(follow, true);
    return follow;
}

int ServerConnectionPrivate::pendingIndex(const QNetworkReply* reply) const
{
    for (int i = 0; i < replies.size(); ++i) {
        if (replies.at(i) == reply)
            return i;
    }
    return -1;
}

// The manager reports every reply here, synchronous ones included. Those carry no ID, so the
// property reads as 0 and they are skipped.
void ServerConnectionPrivate::onHttpRequestFinished(QNetworkReply* reply)
{
    const int id = reply->property("request_id").toInt();
    if (id <= 0)
        return;
    const int index = pendingIndex(reply);
    if (index < 0)
        return; // collected (or given up) before it finished

    // A failed reply skips the redirect step but is still announced; getReply() then returns
    // TransportError for it.
    if (!replyFailed(reply)) {
        const QString method = reply->property("request_method").toString();
        const QByteArray body = reply->property("request_data").toByteArray();
        QNetworkReply* follow = followRedirect(reply, method, body, false);
        if (follow != reply) {
            // The follow-up takes over the ID; its completion is the one announced.
            follow->setProperty("request_method", method);
            follow->setProperty("request_data", body);
            follow->setProperty("request_id", id);
            // The slot is replaced in place, so the entry at the same index in requestIDs still
            // matches. No event loop runs between finding the index and using it.
            replies[index] = follow;
            reply->deleteLater();
            return;
        }
    }
    emit q->requestFinished(id);
}

// May block even for an asynchronous request, since the first call performs the discovery
// synchronously. An empty string means no address: discovery failed, the kind is unknown or its
// list is empty. Only the first listed server is used.
QString ServerConnectionPrivate::serverAddress(int serverKind)
{
    if (q->updateServerList(false) != 0)
        return {};
    const QStringList* list = nullptr;
    if (serverKind == ServerConnection::AccountServer)
        list = &accountServers;
    else if (serverKind == ServerConnection::RecordServer)
        list = &recordServers;
    if (!list || list->isEmpty())
        return {};
    return list->first().trimmed();
}

// Both queries must succeed. updateServerList() marks the servers as known only after that, so a
// failed discovery is tried again by the next request.
int ServerConnectionPrivate::queryRootServer()
{
    QByteArray response;
    int read = httpRequest(rootHost, rootPort, NetWire::rootQueryPath(), postMethod(),
        NetWire::rootQuery(NetWire::RootQueryAccountServers), response, true);
    if (read <= 0 || !NetWire::parseRootReply(response, accountServers))
        return 1;
    read = httpRequest(rootHost, rootPort, NetWire::rootQueryPath(), postMethod(),
        NetWire::rootQuery(NetWire::RootQueryRecordServers), response, true);
    if (read <= 0 || !NetWire::parseRootReply(response, recordServers))
        return 1;
    return 0;
}

bool ServerConnectionPrivate::sendBodyAsync(
    int serverKind, const QString& path, const QByteArray& body, int& requestID)
{
    const QString address = serverAddress(serverKind);
    QString host;
    int port = 80;
    if (address.isEmpty() || !NetWire::splitServerName(address, host, port))
        return false;
    QByteArray unused;
    // When nothing could be sent, this stores -1 in requestID and the call returns false.
    requestID = httpRequest(host, port, path, postMethod(), body, unused, false);
    return requestID > 0;
}

ServerConnectionPrivate* ServerConnectionPrivate::of(ServerConnection* connection)
{
    return connection ? connection->d.get() : nullptr;
}

ServerConnection::ServerConnection()
    : d(std::make_unique<ServerConnectionPrivate>(this))
{
}

ServerConnection::~ServerConnection() = default;

int ServerConnection::sendRequest(
    int serverKind, const QString& path, const QByteArray& data, QByteArray& response)
{
    const QString address = d->serverAddress(serverKind);
    QString host;
    int port = 80;
    if (address.isEmpty() || !NetWire::splitServerName(address, host, port))
        return TransportError;
    // The byte count is not needed: a failed exchange leaves the response empty, and
    // checkSyncReply() rejects that as too short.
    d->httpRequest(host, port, path, postMethod(), NetWire::clientMagic() + data, response, true);
    return NetWire::checkSyncReply(response) == 0 ? Ok : TransportError;
}

bool ServerConnection::sendRequestAsync(
    int serverKind, const QString& path, const QByteArray& data, int& requestID)
{
    return d->sendBodyAsync(serverKind, path, NetWire::clientMagic() + data, requestID);
}

int ServerConnection::getReply(int requestID, QByteArray& data)
{
    const int index = d->requestIDs.indexOf(requestID);
    if (index < 0)
        return UnknownRequest;
    // Both entries go before abort() below, because abort() emits finished at once and the slot
    // must no longer find the reply. This is also what makes a second collection return
    // UnknownRequest.
    QNetworkReply* reply = d->replies.takeAt(index);
    d->requestIDs.removeAt(index);

    if (!reply->isFinished()) {
        // Collected before it finished: give it up; it is out of the table, so no
        // requestFinished follows.
        reply->abort();
        reply->deleteLater();
        return TransportError;
    }
    if (replyFailed(reply)) {
        reply->deleteLater();
        return TransportError;
    }
    data = reply->readAll();
    // Receivers may collect from inside requestFinished(), while the reply's own signal is still
    // being delivered, so deletion has to be deferred.
    reply->deleteLater();
    return NetWire::checkAsyncReply(data);
}

bool ServerConnection::setRootServer(const QString& host, int port)
{
    if (host.isEmpty() || port < 0)
        return false;
    d->rootHost = host;
    d->rootPort = port;
    // Requests follow soon: the manager is made now rather than inside the first of them.
    d->networkManager();
    return true;
}

QString ServerConnection::rootServerHost() const
{
    return d->rootHost;
}
int ServerConnection::rootServerPort() const
{
    return d->rootPort;
}

// Without force, a successful discovery is kept for the life of this object.
int ServerConnection::updateServerList(bool force)
{
    if (d->serversKnown && !force)
        return 0;
    if (d->queryRootServer() != 0)
        return 255;
    d->serversKnown = true;
    return 0;
}

void ServerConnection::setTransferTimeout(int msec)
{
    // A negative value becomes 0, which switches the time-out off. Requests already sent keep
    // their old value.
    d->transferTimeoutMs = qMax(0, msec);
}
int ServerConnection::transferTimeout() const
{
    return d->transferTimeoutMs;
}
void ServerConnection::setMaxReplySize(qint64 bytes)
{
    // Unlike the time-out, 0 does not mean unlimited: the first body byte already exceeds it.
    d->maxReplySize = qMax<qint64>(0, bytes);
}
qint64 ServerConnection::maxReplySize() const
{
    return d->maxReplySize;
}
