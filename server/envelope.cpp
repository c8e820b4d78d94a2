#include "server/envelope.h"

#include "crypto/encryptor.h"
#include "server/serverlog.h"
#include "server/sessionmanager.h"

#include <QtEndian>

#include <cstring>

namespace Envelope {

QByteArray seal(const QByteArray& key, const QByteArray& plain)
{
    QByteArray framed;
    framed.reserve(4 + plain.size());
    framed.append(Encryptor::crc32(plain)).append(plain);
    QByteArray sealed;
    if (!Encryptor::encrypt(Encryptor::AES, framed, key, sealed))
        return QByteArray();
    return sealed;
}

bool unseal(const QByteArray& key, const QByteArray& sealed, QByteArray& plain)
{
    QByteArray framed;
    if (sealed.size() < 32 || sealed.size() % 16 != 0
        || !Encryptor::decrypt(Encryptor::AES, sealed, key, framed) || framed.size() < 4)
        return false;
    const quint32 expected = Encryptor::crc32Value(framed.constData() + 4, framed.size() - 4);
    const auto* crc = reinterpret_cast<const uchar*>(framed.constData());
    const quint32 received =
        quint32(crc[0]) | quint32(crc[1]) << 8 | quint32(crc[2]) << 16 | quint32(crc[3]) << 24;
    if (expected != received)
        return false;
    // In place: the decrypted buffer becomes the payload without another copy of it.
    framed.remove(0, 4);
    plain = std::move(framed);
    return true;
}

OpenError open(
    ServerContext& context, const QString& service, const QByteArray& body, Opened& opened)
{
    const int cipherSize = body.size() - SessionIdSize;
    if (cipherSize < 32 || cipherSize % 16 != 0)
        return OpenError::Malformed;
    const QByteArray id = body.left(SessionIdSize);
    std::optional<SessionRecord> session = context.sessions->find(service, id);
    if (!session)
        return OpenError::UnknownSession;
    // A view: the body outlives this call, and a request of a megabyte needs no copy of it.
    const QByteArray sealed = QByteArray::fromRawData(body.constData() + SessionIdSize, cipherSize);
    if (!unseal(session->key, sealed, opened.payload))
        return OpenError::BadCiphertext;
    // IVs are fresh for every request, so one seen before is a replay. Only checked after
    // the checksum: garbage cannot fill the window and push real IVs out.
    if (!context.sessions->acceptIv(*session, QByteArray(sealed.constData(), 16)))
        return OpenError::Replayed;
    context.sessions->touch(*session);
    opened.session = *session;
    return OpenError::None;
}

QByteArray errorReply(OpenError error)
{
    const char status = error == OpenError::UnknownSession ? char(SessionUnknown) : char(Refused);
    return QByteArray(1, status);
}

} // namespace Envelope

EnvelopedHandler::EnvelopedHandler(ServerContext& context, const QString& service)
    : context(context)
    , service(service)
{
}

QByteArray EnvelopedHandler::handle(const QByteArray& body)
{
    Envelope::Opened opened;
    const Envelope::OpenError error = Envelope::open(context, service, body, opened);
    if (error != Envelope::OpenError::None) {
        static const char* const names[] = { "", "malformed envelope", "unknown or expired session",
            "undecryptable request", "replayed request" };
        ServerLog::error(QStringLiteral("%1 request refused: %2 (session %3)")
                             .arg(service, QLatin1String(names[int(error)]),
                                 ServerLog::idPrefix(body.left(Envelope::SessionIdSize))));
        return Envelope::errorReply(error);
    }
    const Reply reply = handlePayload(opened.session, opened.payload);
    // CRC-32 || status || data framed in one buffer (seal() would copy the payload again).
    QByteArray framed(5 + reply.data.size(), Qt::Uninitialized);
    char* out = framed.data();
    out[4] = char(reply.status);
    std::memcpy(out + 5, reply.data.constData(), size_t(reply.data.size()));
    qToLittleEndian(Encryptor::crc32Value(out + 4, framed.size() - 4), out);
    QByteArray sealed;
    if (!Encryptor::encrypt(Encryptor::AES, framed, opened.session.key, sealed))
        return QByteArray();
    return sealed;
}
