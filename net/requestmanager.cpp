#include "net/requestmanager.h"

#include "net/requestmanager_p.h"
#include "net/serverconnection.h"
#include "net/wire.h"

RequestManagerPrivate::RequestManagerPrivate(RequestManager* q, ServerConnection* given)
    : q(q)
    , connection(given ? given : new ServerConnection)
    , ownsConnection(!given)
{
    connect(connection, &ServerConnection::requestFinished, this,
        &RequestManagerPrivate::onRequestFinished);
}

RequestManagerPrivate::~RequestManagerPrivate()
{
    if (ownsConnection)
        delete connection.data();
}

int RequestManagerPrivate::pendingIndex(int requestID) const
{
    for (int i = 0; i < pending.size(); ++i) {
        if (pending.at(i).requestID == requestID)
            return i;
    }
    return -1;
}

void RequestManagerPrivate::onRequestFinished(int requestID)
{
    emit q->requestFinished(requestID);
}

RequestManager::RequestManager(ServerConnection* connection)
    : d(std::make_unique<RequestManagerPrivate>(this, connection))
{
}

RequestManager::~RequestManager() = default;

void RequestManager::setSession(const QByteArray& sessionID, const QByteArray& sessionKey)
{
    d->sessionID = sessionID;
    d->sessionKey = sessionKey;
}

int RequestManager::sendRawData(const QByteArray& payload, QByteArray& reply, int serverKind,
    const QString& path, bool synchronous, int& requestID)
{
    if (!d->connection)
        return TransportError;
    if (synchronous)
        return d->connection->sendRequest(serverKind, path, payload, reply);

    int id = 0;
    if (!d->connection->sendRequestAsync(serverKind, path, payload, id))
        return TransportError;
    d->pending.append({ id, true });
    requestID = id;
    return Ok;
}

int RequestManager::sendData(const QByteArray& payload, QByteArray& reply, int serverKind,
    const QString& path, bool synchronous, int& requestID)
{
    reply.clear();
    const QByteArray envelope = NetWire::buildEnvelope(d->sessionID, d->sessionKey, payload);
    if (envelope.isEmpty())
        return TransportError; // the cipher failed: nothing is sent
    int id = 0;
    const int result = sendRawData(envelope, reply, serverKind, path, synchronous, id);
    if (result != Ok)
        return result;
    if (!synchronous) {
        d->pending[d->pendingIndex(id)].raw = false;
        requestID = id;
        return Ok;
    }
    QByteArray payloadOut;
    const int opened = NetWire::openReply(reply, d->sessionKey, payloadOut, true);
    reply = payloadOut;
    return opened;
}

int RequestManager::getReply(int requestID, QByteArray& data)
{
    // Only our own requests: collecting a foreign ID would take the reply from its owner.
    const int index = d->pendingIndex(requestID);
    if (index < 0 || !d->connection)
        return UnknownError;

    const int transport = d->connection->getReply(requestID, data);
    const RequestManagerPrivate::Pending entry = d->pending.takeAt(index);
    if (transport != ServerConnection::Ok)
        return transport;
    if (entry.raw)
        return Ok;
    QByteArray payload;
    const int result = NetWire::openReply(data, d->sessionKey, payload);
    data = payload;
    return result;
}

ServerConnection* RequestManager::connection() const
{
    return d->connection;
}
