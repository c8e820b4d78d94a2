/*
 * Seals payloads into encrypted envelopes, hands them to a ServerConnection and opens the replies.
 * A sealed asynchronous send goes through sendSealedAs(), which takes the envelope prepared
 * earlier or seals a new one into a reused buffer, then records the ID in `pending`. When the
 * transport reports the ID finished, collect() fetches the reply and uses that record to decide
 * whether to decrypt it. Replies are opened with the session key held at that moment, so
 * setSession() must have installed the matching key before a reply is collected.
 */
#include "net/requestmanager.h"

#include "crypto/encryptor.h"
#include "crypto/sealing.h"
#include "net/requestmanager_p.h"
#include "net/serverconnection.h"
#include "net/serverconnection_p.h"
#include "net/wire.h"

#include <cstring>
#include <limits>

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
    // A transport passed in stays with its owner. The QPointer is null if our own was destroyed
    // earlier, and deleting null does nothing.
    if (ownsConnection)
        delete connection.data();
}

// Returns -1 for an ID that this manager did not send or that was collected already.
int RequestManagerPrivate::pendingIndex(int requestID) const
{
    for (int i = 0; i < pending.size(); ++i) {
        if (pending.at(i).requestID == requestID)
            return i;
    }
    return -1;
}

// Picks the first free buffer that is large enough, else replaces a free one that is too small.
// Free means that no other QByteArray shares the bytes: the transport keeps the body as a property
// of its reply, so a buffer stays taken until that reply is deleted.
QByteArray& RequestManagerPrivate::bodyBuffer(int size)
{
    QByteArray* spare = nullptr;
    for (QByteArray& body : bodies) {
        // A null array refers to no data of its own and does not count as detached, so it needs
        // the second test to be seen as free.
        if (!body.isDetached() && !body.isNull())
            continue; // still held by a request in flight
        if (body.capacity() >= size) {
            // The old bytes may still be in there; seal() overwrites the full size.
            body.resize(size);
            return body;
        }
        // Free but too small: remembered, while the search goes on for one that fits.
        if (!spare)
            spare = &body;
    }
    if (!spare)
        spare = &bodies[0]; // all in flight: replace one, its request keeps its own copy
    *spare = QByteArray(size, Qt::Uninitialized);
    return *spare;
}

int RequestManagerPrivate::sendSealed(const char* head, int headSize, const char* tail,
    int tailSize, int serverKind, const QString& path, int& requestID,
    const ServerConnection::RequestOptions& options)
{
    return sendSealedAs(sessionID, sessionKey, head, headSize, tail, tailSize, serverKind, path,
        requestID, options);
}

// Builds magic, session ID and sealed payload in one buffer, so nothing is copied afterwards.
// `body` points into bodies[]: the caller must share or send it before the next bodyBuffer() call,
// which may otherwise hand out the same buffer again.
bool RequestManagerPrivate::seal(const QByteArray& sessionID, const QByteArray& sessionKey,
    const char* head, int headSize, const char* tail, int tailSize, QByteArray*& body, quint32& crc)
{
    // Added as qint64, since two int sizes can exceed the int range together.
    const int sealed = Sealing::sealedSize(qint64(headSize) + qMax(0, tailSize));
    const int prefix = NetWire::MagicSize + sessionID.size();
    // Written as a subtraction because prefix + sealed could itself overflow. A negative size
    // means that the payload cannot be sealed.
    if (sealed < 0 || sealed > std::numeric_limits<int>::max() - prefix)
        return false;
    body = &bodyBuffer(prefix + sealed);
    char* out = body->data();
    std::memcpy(out, NetWire::clientMagic().constData(), NetWire::MagicSize);
    std::memcpy(out + NetWire::MagicSize, sessionID.constData(), size_t(sessionID.size()));
    const Sealing::Piece pieces[] = { { head, headSize }, { tail, tailSize } };
    if (!Sealing::sealPiecesInto(out + prefix, sessionKey, pieces, 2, &crc)) {
        // Drops the partly written envelope; the null buffer counts as free for the next call.
        body->clear();
        return false;
    }
    return true;
}

// Compares the cheap things first: tail address, sizes and head bytes. Only a match on those uses
// up the envelope; session and checksum are checked after that.
bool RequestManagerPrivate::takePrepared(const QByteArray& sessionID, const QByteArray& sessionKey,
    const char* head, int headSize, const char* tail, int tailSize, QByteArray& body)
{
    if (!prepared.isReady() || prepared.tail != tail || prepared.tailSize != qMax(0, tailSize)
        || prepared.head.size() != headSize
        || std::memcmp(prepared.head.constData(), head, size_t(headSize)) != 0)
        return false; // for other bytes: it may still be wanted
    // From here on the envelope is spent, whatever the remaining checks say. Moving it into a
    // local releases its hold on the buffer on return, so that a fresh seal can use it.
    Prepared taken = std::move(prepared);
    prepared = Prepared();
    if (taken.sessionID != sessionID || taken.sessionKey != sessionKey)
        return false;
    // The head's CRC is the start value for the tail, which gives the CRC of head || tail, the
    // same value seal() reported.
    quint32 crc = Encryptor::crc32Value(head, headSize);
    if (tailSize > 0)
        crc = Encryptor::crc32Value(tail, tailSize, crc);
    if (crc != taken.crc)
        return false; // the tail changed in place since
    body = std::move(taken.body);
    return true;
}

// `requestID` is written only when the request is really out; on failure the caller's value stays.
int RequestManagerPrivate::sendSealedAs(const QByteArray& sessionID, const QByteArray& sessionKey,
    const char* head, int headSize, const char* tail, int tailSize, int serverKind,
    const QString& path, int& requestID, const ServerConnection::RequestOptions& options)
{
    if (!connection)
        return RequestManager::TransportError;
    QByteArray ready;
    const QByteArray* body = &ready;
    if (!takePrepared(sessionID, sessionKey, head, headSize, tail, tailSize, ready)) {
        QByteArray* made = nullptr;
        quint32 crc = 0;
        if (!seal(sessionID, sessionKey, head, headSize, tail, tailSize, made, crc))
            return RequestManager::TransportError; // the cipher failed: nothing is sent
        body = made;
    }
    int id = 0;
    // sendBodyAsync() sends the bytes as they are, so the magic must already be in front, as
    // seal() puts it.
    if (!ServerConnectionPrivate::of(connection)
             ->sendBodyAsync(serverKind, path, *body, id, options))
        return RequestManager::TransportError;
    pending.append({ id, false });
    requestID = id;
    return RequestManager::Ok;
}

// Uses up the ID in any case: the entry is removed even when the transport reports an error, so a
// second call returns UnknownError.
int RequestManagerPrivate::collect(
    int requestID, QByteArray& data, ServerConnection::HeaderList* headers)
{
    if (headers)
        headers->clear();
    // Only our own requests: collecting a foreign ID would take the reply from its owner.
    const int index = pendingIndex(requestID);
    if (index < 0 || !connection)
        return RequestManager::UnknownError;

    ServerConnection::HeaderList unused;
    const int transport = connection->getReply(requestID, data, headers ? *headers : unused);
    const Pending entry = pending.takeAt(index);
    if (transport != ServerConnection::Ok)
        return transport;
    if (entry.raw)
        return RequestManager::Ok;
    // Opened under the channel's current key. After sendDataAs() with another session,
    // setSession() has to come before this call.
    return NetWire::openReplyInPlace(data, sessionKey);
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

// Leaves a prepared envelope in place: takePrepared() compares the session and rejects it at the
// next send of those bytes if the session differs.
void RequestManager::setSession(const QByteArray& sessionID, const QByteArray& sessionKey)
{
    d->sessionID = sessionID;
    d->sessionKey = sessionKey;
}

// The synchronous form returns the transport's result and leaves `requestID` alone. The
// asynchronous one marks the request raw, which makes collect() skip decryption.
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
    if (!synchronous)
        return d->sendSealed(
            payload.constData(), payload.size(), nullptr, 0, serverKind, path, requestID);
    // No magic is written here, unlike in seal(): sendRequest() puts it in front on the way out.
    const QByteArray envelope = NetWire::buildEnvelope(d->sessionID, d->sessionKey, payload);
    if (envelope.isEmpty())
        return TransportError; // the cipher failed: nothing is sent
    int id = 0;
    const int result = sendRawData(envelope, reply, serverKind, path, synchronous, id);
    if (result != Ok)
        return result;
    QByteArray payloadOut;
    const int opened = NetWire::openReply(reply, d->sessionKey, payloadOut, true);
    // Replaced even when opening failed, so the caller does not get the encrypted bytes.
    reply = payloadOut;
    return opened;
}

// The tail is needed only during the call: its bytes are in the envelope before this returns.
int RequestManager::sendDataParts(const QByteArray& head, const char* tail, int tailSize,
    int serverKind, const QString& path, int& requestID)
{
    return d->sendSealed(
        head.constData(), head.size(), tail, tailSize, serverKind, path, requestID);
}

int RequestManager::sendDataParts(const QByteArray& head, const char* tail, int tailSize,
    int serverKind, const QString& path, const ServerConnection::RequestOptions& options,
    int& requestID)
{
    return d->sendSealed(
        head.constData(), head.size(), tail, tailSize, serverKind, path, requestID, options);
}

// If sealing fails, nothing is kept ready and the later send seals for itself.
void RequestManager::prepareDataParts(const QByteArray& head, const char* tail, int tailSize)
{
    RequestManagerPrivate::Prepared next;
    QByteArray* body = nullptr;
    d->prepared = RequestManagerPrivate::Prepared(); // its buffer may serve this one
    if (!d->seal(d->sessionID, d->sessionKey, head.constData(), head.size(), tail, tailSize, body,
            next.crc))
        return;
    next.sessionID = d->sessionID;
    next.sessionKey = d->sessionKey;
    next.head = head;
    // Kept only for comparison and never read through; the send passes the tail again.
    next.tail = tail;
    next.tailSize = qMax(0, tailSize);
    next.body = *body; // shared: the buffer is not handed out again while it waits
    d->prepared = std::move(next);
}

int RequestManager::sendDataAs(const QByteArray& sessionID, const QByteArray& sessionKey,
    const QByteArray& payload, int serverKind, const QString& path, int& requestID,
    const ServerConnection::RequestOptions& options)
{
    return d->sendSealedAs(sessionID, sessionKey, payload.constData(), payload.size(), nullptr, 0,
        serverKind, path, requestID, options);
}

int RequestManager::getReply(int requestID, QByteArray& data)
{
    return d->collect(requestID, data, nullptr);
}

int RequestManager::getReply(
    int requestID, QByteArray& data, ServerConnection::HeaderList& replyHeaders)
{
    return d->collect(requestID, data, &replyHeaders);
}

// Null once a shared transport has been destroyed by its owner.
ServerConnection* RequestManager::connection() const
{
    return d->connection;
}
