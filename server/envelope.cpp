/*
 * Opens sealed requests, hands their payload to a handler and seals what comes back. handleRequest
 * drives the path: Envelope::open finds the session, decrypts, then checks the IV; handlePayload
 * runs between setting and restoring the request pointers; sealReply encrypts the result. A
 * handler may instead take a HeldReply, which shares an HttpHold with the connection and seals its
 * answer later with its own copy of the key. Requests that cannot be opened and storage failures
 * are answered with one plain byte.
 */
#include "server/envelope.h"

#include "crypto/sealing.h"
#include "server/serverlog.h"
#include "server/sessionmanager.h"

#include <utility>

namespace Envelope {

QByteArray seal(const QByteArray& key, const QByteArray& plain)
{
    return Sealing::seal(key, plain);
}

// Sealing::open takes the ciphertext before the key, the reverse of the order here. Both are
// QByteArrays, so a swap would compile.
bool unseal(const QByteArray& key, const QByteArray& sealed, QByteArray& plain)
{
    return Sealing::open(sealed, key, plain);
}

OpenError open(ServerContext& context, const QString& service, const QByteArray& body,
    Opened& opened, const std::function<bool(const QByteArray& payload)>& durable)
{
    // Negative when the body is shorter than a session ID, which the lower bound below also
    // catches. With a 16-byte ID, a 48-byte body leaves 32 and passes, while a 56-byte one leaves
    // 40 and is malformed.
    const int cipherSize = body.size() - SessionIdSize;
    if (cipherSize < 32 || cipherSize % 16 != 0)
        return OpenError::Malformed;
    const QByteArray id = body.left(SessionIdSize);
    // Tells a look-up that failed from one that found nothing: the first is answered 08, the
    // second 03.
    bool storageFailed = false;
    std::optional<SessionRecord> session = context.sessions->find(service, id, &storageFailed);
    if (!session)
        return storageFailed ? OpenError::StorageFailed : OpenError::UnknownSession;
    // A view: the body outlives this call, and a request of a megabyte needs no copy of it.
    const QByteArray sealed = QByteArray::fromRawData(body.constData() + SessionIdSize, cipherSize);
    if (!unseal(session->key, sealed, opened.payload))
        return OpenError::BadCiphertext;
    // IVs are fresh for every request, so one seen before is a replay. Only checked after
    // the checksum: garbage cannot fill the window and push real IVs out.
    const bool remember = !durable || durable(opened.payload);
    if (!context.sessions->acceptIv(
            *session, QByteArray(sealed.constData(), 16), remember, &storageFailed))
        return storageFailed ? OpenError::StorageFailed : OpenError::Replayed;
    // Reached only past the replay check, so a refused request does not count as use of the
    // session.
    context.sessions->touch(*session);
    opened.session = *session;
    return OpenError::None;
}

QByteArray errorReply(OpenError error)
{
    switch (error) {
    case OpenError::UnknownSession:
        return QByteArray(1, char(SessionUnknown));
    case OpenError::StorageFailed:
        return serverErrorReply();
    // Malformed, undecryptable and replayed requests share one answer; just the log tells them
    // apart.
    default:
        return QByteArray(1, char(Refused));
    }
}

QByteArray serverErrorReply()
{
    return QByteArray(1, char(ServerError));
}

} // namespace Envelope

EnvelopedHandler::EnvelopedHandler(ServerContext& context, const QString& service)
    : context(context)
    , service(service)
{
}

QByteArray EnvelopedHandler::handle(const QByteArray& body)
{
    return handleFrom(body, QHostAddress());
}

namespace {

// The reply fields of a request that did not come through the router: nobody could take a
// held reply for it either.
HttpHeaders& ignoredHeaders()
{
    // Its address is also a marker: handleRequest compares against it to know that no reply can be
    // held.
    static HttpHeaders ignored;
    return ignored;
}

} // namespace

QByteArray EnvelopedHandler::handleFrom(const QByteArray& body, const QHostAddress& peer)
{
    HttpRequest request;
    request.peer = peer;
    HttpHeaders& ignored = ignoredHeaders();
    // The list is static, so fields left by an earlier call have to go first.
    ignored.clear();
    return handleRequest(body, request, ignored);
}

void EnvelopedHandler::addReplyHeader(const QByteArray& name, const QByteArray& value)
{
    // Null outside handlePayload; a field added then is dropped.
    if (m_replyHeaders)
        m_replyHeaders->append({ name, value });
}

QByteArray EnvelopedHandler::handleRequest(
    const QByteArray& body, const HttpRequest& request, HttpHeaders& replyHeaders)
{
    m_peer = request.peer;
    Envelope::Opened opened;
    const Envelope::OpenError error = Envelope::open(context, service, body, opened,
        [this](const QByteArray& payload) { return changesState(payload); });
    if (error == Envelope::OpenError::StorageFailed)
        return Envelope::serverErrorReply(); // the store has logged why, once
    if (error != Envelope::OpenError::None) {
        // Indexed by OpenError, so the order must follow the enum. StorageFailed, its last value,
        // has returned above and needs no entry.
        static const char* const names[] = { "", "malformed envelope", "unknown or expired session",
            "undecryptable request", "replayed request" };
        ServerLog::error(QStringLiteral("%1 request refused: %2 (session %3)")
                             .arg(service, QLatin1String(names[int(error)]),
                                 ServerLog::idPrefix(body.left(Envelope::SessionIdSize))));
        return Envelope::errorReply(error);
    }
    // Only while handlePayload runs: the request and its reply fields do not outlive it.
    const HttpRequest* outerRequest = std::exchange(m_request, &request);
    HttpHeaders* outerHeaders = std::exchange(m_replyHeaders, &replyHeaders);
    const StoreFaultScope faults(context.store);
    m_hold.reset();
    m_mayHold = &replyHeaders != &ignoredHeaders();
    const Reply reply = handlePayload(opened.session, opened.payload);
    m_mayHold = false;
    m_request = outerRequest;
    m_replyHeaders = outerHeaders;
    // A ServerError status is caught even without a storage fault, because that status must leave
    // as a plain byte and never sealed.
    if (reply.status == Envelope::ServerError
        || (faults.failed() && (reply.isFailure() || !changesState(opened.payload)))) {
        replyHeaders.clear();
        // Moving the hold out leaves m_hold null, so takeHold has nothing to give and the plain
        // reply stands.
        if (std::shared_ptr<HttpHold> hold = std::move(m_hold))
            hold->detach(); // the handler lets go of it
        return Envelope::serverErrorReply();
    }
    if (m_hold) {
        // The held reply brings its own header fields in HeldReply::send; those collected so far
        // are dropped with the returned reply.
        replyHeaders.clear();
        return QByteArray();
    }
    return sealReply(opened.session.key, reply);
}

std::shared_ptr<HttpHold> EnvelopedHandler::takeHold()
{
    return std::move(m_hold);
}

std::shared_ptr<HeldReply> EnvelopedHandler::holdReply(const SessionRecord& session)
{
    if (!m_mayHold)
        return nullptr;
    // Shared by two owners: takeHold passes this end on, the HeldReply keeps the other. Call this
    // once per request, since a second call replaces m_hold.
    m_hold = std::make_shared<HttpHold>();
    return std::make_shared<HeldReply>(m_hold, session.key);
}

QByteArray EnvelopedHandler::sealReply(const QByteArray& key, const Reply& reply)
{
    if (!reply.sealed.isEmpty())
        return reply.sealed; // made ahead, already sealed
    // Status byte and data sealed where they are, without framing them in another buffer.
    const char status = char(reply.status);
    const Sealing::Piece pieces[] = { { &status, 1 },
        { reply.data.constData(), reply.data.size() } };
    // The sum is made in 64 bits so that the status byte cannot overflow an int. A negative result
    // means there is no valid size, and the reply is empty.
    const int size = Sealing::sealedSize(1 + qint64(reply.data.size()));
    if (size < 0)
        return QByteArray();
    // Left unfilled because sealPiecesInto writes into it; it is returned only when that reports
    // success.
    QByteArray sealed(size, Qt::Uninitialized);
    if (!Sealing::sealPiecesInto(sealed.data(), key, pieces, 2))
        return QByteArray();
    return sealed;
}

// ---- held replies -----------------------------------------------------------------------

HeldReply::HeldReply(std::shared_ptr<HttpHold> http, const QByteArray& key)
    : m_http(std::move(http))
    , m_key(key)
{
}

HeldReply::~HeldReply() = default;

void HeldReply::send(const EnvelopedHandler::Reply& reply, const HttpHeaders& headers)
{
    if (!isOpen())
        return;
    HttpResponse response;
    const QByteArray sealed = EnvelopedHandler::sealReply(m_key, reply);
    // The magic is put in front here, as sealReply gives just the part after it.
    response.body.reserve(Router::ServerMagic.size() + sealed.size());
    response.body.append(Router::ServerMagic).append(sealed);
    response.headers = headers;
    m_http->answer(response);
}

void HeldReply::sendServerError()
{
    if (!isOpen())
        return;
    HttpResponse response;
    response.body = Router::ServerMagic + Envelope::serverErrorReply();
    m_http->answer(response);
}

void HeldReply::setAbandoned(std::function<void()> gone)
{
    // Replaces a callback set earlier; without a hold the callback is dropped.
    if (m_http)
        m_http->abandoned = std::move(gone);
}
