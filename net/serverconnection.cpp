/*
 * Sends HTTP requests to the account and record servers, whose addresses are first asked from a
 * root server. Requests go through httpRequest() and send(), which pick one of two network access
 * managers and attach a deadline and a size limit. A synchronous request waits in a local event
 * loop; an asynchronous one gets an ID, is announced by requestFinished() and is then fetched with
 * getReply(). `replies` and `requestIDs` are parallel lists: an index must mean the same request
 * in both, so they have to change together.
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
#include <QTimer>

#include <limits>

namespace {

QString postMethod()
{
    return QStringLiteral("POST");
}

// Set on a reply whose body went past the size limit; it then counts as failed even when
// all of it arrived before the abort could take effect.
const char TooLargeProperty[] = "reply_too_large";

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

ServerConnectionPrivate::~ServerConnectionPrivate()
{
    // The pending replies go with the managers; none of them may report back any more.
    for (QNetworkAccessManager* m : { manager, uploads }) {
        // A lane that was never used has no manager.
        if (m) {
            disconnect(m, nullptr, this, nullptr);
            delete m;
        }
    }
}

// Both lanes report to the same slot, which tells requests apart by the properties set on the
// reply, not by the manager.
QNetworkAccessManager* ServerConnectionPrivate::makeManager(const QString& name)
{
    auto* made = new QNetworkAccessManager(this);
    made->setObjectName(name);
    connect(made, &QNetworkAccessManager::finished, this,
        &ServerConnectionPrivate::onHttpRequestFinished);
    return made;
}

QNetworkAccessManager* ServerConnectionPrivate::networkManager()
{
    if (!manager)
        manager = makeManager(QStringLiteral("sharedLane"));
    return manager;
}

// Qt limits the parallel connections to one host per manager. With a manager of their own, long
// uploads do not take up those of the shared lane.
QNetworkAccessManager* ServerConnectionPrivate::uploadManager()
{
    if (!uploads)
        uploads = makeManager(QStringLiteral("uploadLane"));
    return uploads;
}

// An explicit deadline wins over a held time, and that over the default. With heldMs 30000 and no
// deadline the result is 30000 plus the margin; with deadlineMs 5000 as well it is 5000.
int ServerConnectionPrivate::deadlineFor(const ServerConnection::RequestOptions& options) const
{
    if (options.deadlineMs > 0)
        return options.deadlineMs;
    if (options.heldMs > 0)
        return options.heldMs + ServerConnection::HeldPollMarginMs;
    return requestDeadlineMs;
}

// Limits the whole duration of a request, however steadily it progresses, while the transfer
// timeout only limits silence. Zero or less sets no limit.
void ServerConnectionPrivate::armDeadline(QNetworkReply* reply, int deadlineMs)
{
    if (deadlineMs <= 0)
        return;
    // A child of the reply: it goes with it, and never fires for a reply that is gone.
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, reply, [reply] {
        // An abort finishes the reply with an error, so an expired request takes the same path as
        // a network failure.
        if (!reply->isFinished())
            reply->abort();
    });
    // A finished reply can wait a long time to be collected; its timer has no more work then.
    connect(reply, &QNetworkReply::finished, timer, &QTimer::stop);
    timer->start(deadlineMs);
}

QNetworkReply* ServerConnectionPrivate::send(const QNetworkRequest& request, const QString& method,
    const QByteArray& body, ServerConnection::Lane lane, int deadlineMs)
{
    QNetworkAccessManager* through =
        lane == ServerConnection::Lane::Upload ? uploadManager() : networkManager();
    QNetworkReply* reply = nullptr;
    if (method == postMethod()) {
        // Servers have always received this content type: the network library adds it to a
        // POST that names none, with a warning on every request. Named here, it goes out
        // unchanged and nothing is printed.
        QNetworkRequest post = request;
        if (!post.header(QNetworkRequest::ContentTypeHeader).isValid())
            post.setHeader(QNetworkRequest::ContentTypeHeader,
                QByteArrayLiteral("application/x-www-form-urlencoded"));
        reply = through->post(post, body);
    } else {
        // Any method other than POST goes out as GET, and the body is ignored.
        reply = through->get(request);
    }
    // A redirect's follow-up keeps to the lane and the deadline of the request it follows.
    reply->setProperty("request_lane", int(lane));
    // Negative asks for the default, while 0 stays 0 and means no deadline.
    if (deadlineMs < 0)
        deadlineMs = requestDeadlineMs;
    // The full value is stored, not the time left. With a deadline of 20000 ms and a redirect
    // after 15000 ms, the follow-up gets another 20000 ms.
    reply->setProperty("request_deadline", deadlineMs);
    armDeadline(reply, deadlineMs);
    guardReply(reply);
    return reply;
}

// Checks the declared length as soon as the headers arrive, and the bytes received for replies
// that declare none.
void ServerConnectionPrivate::guardReply(QNetworkReply* reply)
{
    // Copied for this reply: a later setMaxReplySize() affects only requests sent after it.
    const qint64 limit = maxReplySize;
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply, limit]() {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > limit)
            exceedsLimit(reply, limit);
    });
    connect(reply, &QNetworkReply::downloadProgress, this,
        [this, reply, limit](qint64 received, qint64 total) {
            // `total` is -1 while the length is unknown and then never exceeds the limit.
            if (received > limit || total > limit)
                exceedsLimit(reply, limit);
        });
}

void ServerConnectionPrivate::exceedsLimit(QNetworkReply* reply, qint64)
{
    // Progress signals may keep coming until the abort runs; only the first one over the limit
    // queues it.
    if (reply->property(TooLargeProperty).toBool())
        return;
    reply->setProperty(TooLargeProperty, true);
    // Not from inside the reply's own signal: let it return first.
    QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
}

// The result depends on the mode. Synchronous: the number of bytes in `response`, 0 on failure.
// Asynchronous: the positive request ID, with `response` untouched. Both return -1 when there is
// no network for a host that is not local.
int ServerConnectionPrivate::httpRequest(const QString& host, int port, const QString& path,
    const QString& method, const QByteArray& body, QByteArray& response, bool synchronous,
    const ServerConnection::RequestOptions& options)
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
    // Set after the default User-agent, so a caller's header of that name replaces it.
    for (const auto& header : options.headers)
        request.setRawHeader(header.first, header.second);
    // A held reply is silent until the server answers: the no-progress limit starts after it.
    request.setTransferTimeout(
        transferTimeoutMs > 0 ? transferTimeoutMs + qMax(0, options.heldMs) : 0);
    // A synchronous request uses the shared lane whatever the options say.
    QNetworkReply* reply = send(request, method, body,
        synchronous ? ServerConnection::Lane::Shared : options.lane, deadlineFor(options));

    if (!synchronous) {
        reply->setProperty("request_method", method);
        // Needed to repeat the request after a redirect. It also shares the body's bytes for the
        // life of the reply, which is how RequestManagerPrivate::bodyBuffer() sees that a buffer
        // is still in use.
        reply->setProperty("request_data", body);
        return trackReply(reply, false);
    }

    // Nonzero means that the reply was destroyed during the wait, so the pointer must not be
    // touched, not even to delete it.
    if (trackReply(reply, true) != 0)
        return 0;
    if (replyFailed(reply)) {
        reply->deleteLater();
        return 0;
    }
    QNetworkReply* used = followRedirect(reply, method, body, true);
    if (used != reply) {
        reply->deleteLater();
        reply = used;
    }
    // The follow-up can fail on its own, so it is checked like the first reply.
    if (replyFailed(reply)) {
        reply->deleteLater();
        return 0;
    }
    for (QByteArray chunk = reply->readAll(); !chunk.isEmpty(); chunk = reply->readAll())
        response.append(chunk);
    reply->deleteLater();
    return response.size();
}

// Synchronous: waits for the reply and returns 0, or -1 if it was destroyed meanwhile. Other
// events are handled during the wait, so slots of the program can run before this returns.
// Asynchronous: enters the reply in the table and returns its new ID.
int ServerConnectionPrivate::trackReply(QNetworkReply* reply, bool synchronous)
{
    if (synchronous) {
        // A finished reply does not emit finished() again, so the loop would have nothing to end
        // it.
        if (!reply->isFinished()) {
            QPointer<QNetworkReply> guard(reply);
            QEventLoop loop;
            connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            // Ends the wait as well when the reply is deleted; `guard` then tells the two cases
            // apart.
            connect(reply, &QObject::destroyed, &loop, &QEventLoop::quit);
            loop.exec();
            if (!guard)
                return -1;
        }
        return 0;
    }

    // Tries 1 first and draws random numbers only while the ID is taken. With an empty table the
    // request gets 1, and the next one a random ID if 1 is still uncollected. IDs are therefore
    // unique only among uncollected requests and can come back later.
    int id = 1;
    while (id <= 0 || requestIDs.contains(id))
        id = QRandomGenerator::global()->bounded(1, std::numeric_limits<int>::max());
    reply->setProperty("request_id", id);
    replies.append(reply);
    requestIDs.append(id);
    return id;
}

// Returns `reply` itself when there is nothing to follow, which callers test by comparing
// pointers. Otherwise the old reply is still the caller's to delete.
QNetworkReply* ServerConnectionPrivate::followRedirect(
    QNetworkReply* reply, const QString& method, const QByteArray& body, bool synchronous)
{
    // One hop at most: a reply that is itself a follow-up is taken as it is, even if it redirects
    // again.
    if (reply->property("request_redirected").toBool())
        return reply;
    const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (!NetWire::shouldFollowRedirect(reply->request().url(), target))
        return reply;

    // Starting from the original request keeps its headers and transfer timeout; only the address
    // changes.
    QNetworkRequest request = reply->request();
    request.setUrl(target);
    QNetworkReply* follow =
        send(request, method, body, ServerConnection::Lane(reply->property("request_lane").toInt()),
            reply->property("request_deadline").toInt());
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

void ServerConnectionPrivate::onHttpRequestFinished(QNetworkReply* reply)
{
    const int id = reply->property("request_id").toInt();
    // Synchronous replies carry no ID and read as 0 here; their caller is waiting in trackReply().
    if (id <= 0)
        return;
    const int index = pendingIndex(reply);
    if (index < 0)
        return; // collected (or given up) before it finished

    // A failed reply is not redirected but announced like a good one, so that its owner collects
    // it and learns of the error.
    if (!replyFailed(reply)) {
        const QString method = reply->property("request_method").toString();
        const QByteArray body = reply->property("request_data").toByteArray();
        QNetworkReply* follow = followRedirect(reply, method, body, false);
        if (follow != reply) {
            // The follow-up takes over the ID; its completion is the one announced.
            follow->setProperty("request_method", method);
            follow->setProperty("request_data", body);
            follow->setProperty("request_id", id);
            // Replaced at the same index, which keeps it paired with its entry in `requestIDs`.
            replies[index] = follow;
            reply->deleteLater();
            return;
        }
    }
    emit q->requestFinished(id);
}

// The first call asks the root server synchronously, so even an asynchronous send can wait here
// and handle other events meanwhile. Later calls use the stored lists. Empty when the lookup
// fails, the kind is unknown or its list is empty.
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
    // Only the first server of a list is used; the others are not tried.
    return list->first().trimmed();
}

// Needs both lists to succeed; updateServerList() marks them as known only after that.
int ServerConnectionPrivate::queryRootServer()
{
    QByteArray response;
    int read = httpRequest(rootHost, rootPort, NetWire::rootQueryPath(), postMethod(),
        NetWire::rootQuery(NetWire::RootQueryAccountServers), response, true);
    // Covers both failures of httpRequest(), 0 and -1, as well as an empty reply.
    if (read <= 0 || !NetWire::parseRootReply(response, accountServers))
        return 1;
    read = httpRequest(rootHost, rootPort, NetWire::rootQueryPath(), postMethod(),
        NetWire::rootQuery(NetWire::RootQueryRecordServers), response, true);
    if (read <= 0 || !NetWire::parseRootReply(response, recordServers))
        return 1;
    return 0;
}

// Sends the body unchanged, so it must already begin with the client magic: sendRequestAsync()
// adds it, RequestManagerPrivate::seal() writes it itself.
bool ServerConnectionPrivate::sendBodyAsync(int serverKind, const QString& path,
    const QByteArray& body, int& requestID, const ServerConnection::RequestOptions& options)
{
    const QString address = serverAddress(serverKind);
    QString host;
    // Stands unless splitServerName() stores another port.
    int port = 80;
    if (address.isEmpty() || !NetWire::splitServerName(address, host, port))
        return false;
    QByteArray unused;
    requestID = httpRequest(host, port, path, postMethod(), body, unused, false, options);
    // A refused request comes back as -1, which is also left in `requestID`.
    return requestID > 0;
}

// An ID works once: the request leaves the table before its result is looked at, so a failed one
// cannot be collected again either.
int ServerConnectionPrivate::collect(
    int requestID, QByteArray& data, ServerConnection::HeaderList* headers)
{
    if (headers)
        headers->clear();
    const int index = requestIDs.indexOf(requestID);
    if (index < 0)
        return ServerConnection::UnknownRequest;
    QNetworkReply* reply = replies.takeAt(index);
    requestIDs.removeAt(index);

    if (!reply->isFinished()) {
        // Collected before it finished: give it up; it is out of the table, so no
        // requestFinished follows.
        reply->abort();
        reply->deleteLater();
        return ServerConnection::TransportError;
    }
    // Handed over before the error check, so the caller also sees the headers of a failed reply.
    if (headers)
        *headers = reply->rawHeaderPairs();
    if (replyFailed(reply)) {
        reply->deleteLater();
        return ServerConnection::TransportError;
    }
    // `data` is written only here; after the earlier returns it still holds what the caller passed
    // in.
    data = reply->readAll();
    reply->deleteLater();
    return NetWire::checkAsyncReply(data);
}

// Gives RequestManagerPrivate access to sendBodyAsync(), which takes a body that already has the
// magic and spares the copy made by sendRequestAsync().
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
    // The count returned is not needed: `response` is cleared first and stays empty on failure,
    // and the check below judges its content.
    d->httpRequest(host, port, path, postMethod(), NetWire::clientMagic() + data, response, true);
    return NetWire::checkSyncReply(response) == 0 ? Ok : TransportError;
}

bool ServerConnection::sendRequestAsync(
    int serverKind, const QString& path, const QByteArray& data, int& requestID)
{
    return d->sendBodyAsync(serverKind, path, NetWire::clientMagic() + data, requestID);
}

bool ServerConnection::sendRequestAsync(int serverKind, const QString& path, const QByteArray& data,
    const RequestOptions& options, int& requestID)
{
    return d->sendBodyAsync(serverKind, path, NetWire::clientMagic() + data, requestID, options);
}

int ServerConnection::getReply(int requestID, QByteArray& data)
{
    return d->collect(requestID, data, nullptr);
}

int ServerConnection::getReply(int requestID, QByteArray& data, HeaderList& replyHeaders)
{
    return d->collect(requestID, data, &replyHeaders);
}

// Reports only what is already stored and never asks the root server, so it does not wait.
QString ServerConnection::knownServer(int serverKind) const
{
    if (!d->serversKnown)
        return {};
    // Any kind other than AccountServer selects the record list here; the next test turns unknown
    // kinds away.
    const QStringList& list = serverKind == AccountServer ? d->accountServers : d->recordServers;
    if ((serverKind != AccountServer && serverKind != RecordServer) || list.isEmpty())
        return {};
    QString host;
    int port = 80;
    if (!NetWire::splitServerName(list.first().trimmed(), host, port))
        return {};
    // An IPv6 address needs brackets to keep its colons apart from the port: "::1" with port 80
    // becomes "[::1]:80".
    if (host.contains(QLatin1Char(':')))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    return host + QLatin1Char(':') + QString::number(port);
}

// Server lists already fetched stay in use; updateServerList(true) is needed to ask the new root
// server.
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

// Returns 0 or 255. If the first query fails, the lists stay unknown and the next request asks
// again.
int ServerConnection::updateServerList(bool force)
{
    if (d->serversKnown && !force)
        return 0;
    if (d->queryRootServer() != 0)
        return 255;
    d->serversKnown = true;
    return 0;
}

// Zero or a negative value turns the default deadline off. Requests already sent keep their
// timers.
void ServerConnection::setRequestDeadline(int msec)
{
    d->requestDeadlineMs = qMax(0, msec);
}

int ServerConnection::requestDeadline() const
{
    return d->requestDeadlineMs;
}

void ServerConnection::setTransferTimeout(int msec)
{
    // With 0, httpRequest() sets no transfer timeout at all, not even for a held request.
    d->transferTimeoutMs = qMax(0, msec);
}
int ServerConnection::transferTimeout() const
{
    return d->transferTimeoutMs;
}
void ServerConnection::setMaxReplySize(qint64 bytes)
{
    // Unlike with the two timeouts, 0 does not mean unlimited: it makes every reply with a body
    // fail.
    d->maxReplySize = qMax<qint64>(0, bytes);
}
qint64 ServerConnection::maxReplySize() const
{
    return d->maxReplySize;
}
