/*
 * Plays the client against a server reached through a transport function, which gets a path and a
 * body and returns the reply body. Logging in takes two exchanges: the first yields the handshake
 * key ks, the second uses it to fetch the session ID, session key, state and offline message.
 * Those members then feed every later envelope, so log in, or set them by hand, before sending
 * one.
 */
#include "servertestclient.h"

#include "crypto/encryptor.h"
#include "protocol/listformats.h"

namespace {
const QByteArray ClientMagic = QByteArrayLiteral("ParLoxCQ");
const QByteArray ServerMagic = QByteArrayLiteral("ParLoxSR");
} // namespace

ServerTestClient::ServerTestClient(Transport transport)
    : m_transport(std::move(transport))
{
}

QByteArray ServerTestClient::passwordKey(const QString& id, const QString& password)
{
    // The HMAC key is the password's SHA-256 and the message is the ID, so equal passwords give
    // different keys under different IDs.
    return Encryptor::hmacSha256(Encryptor::sha256(password.toLatin1()), id.toLatin1()).left(16);
}

QByteArray ServerTestClient::keyRequest(const QString& id, const QString& password, QByteArray* r)
{
    *r = Encryptor::randomBytes(16);
    QByteArray c1;
    Encryptor::encrypt(Encryptor::AES, *r, passwordKey(id, password), c1);
    // c1 must be ready first, because the ID field is shifted with it.
    return QByteArrayLiteral("\x0A\x01")
        + Encryptor::shiftBytes(ListFormats::toIDField(id), c1, 0x80) + c1;
}

QByteArray ServerTestClient::sessionRequest(
    const QString& id, const QString& password, const QByteArray& ks)
{
    QByteArray b = Encryptor::sha256(password.toLatin1()).left(16) + '\x01';
    QByteArray encrypted;
    Encryptor::encrypt(Encryptor::AES, b, ks, encrypted);
    return QByteArrayLiteral("\x0A\x02")
        + Encryptor::hmacSha256(ListFormats::toIDField(id), ks).left(8) + encrypted;
}

QByteArray ServerTestClient::raw(const QByteArray& path, const QByteArray& bodyAfterMagic)
{
    const QByteArray reply = m_transport(path, ClientMagic + bodyAfterMagic);
    if (!reply.startsWith(ServerMagic))
        return QByteArray();
    return reply.mid(ServerMagic.size());
}

bool ServerTestClient::login(const QString& id, const QString& password)
{
    QByteArray r;
    const QByteArray keyReply = raw("/Account/log/login.php", keyRequest(id, password, &r));
    if (keyReply.size() <= 15)
        return false;
    QByteArray x;
    Encryptor::decrypt(Encryptor::AES, keyReply.mid(1), passwordKey(id, password), x);
    // ks needs both r from this side and X from the reply; a wrong password does not yield the
    // right X, and the second step then fails.
    const QByteArray ks = Encryptor::xorBytes(r, x);
    const QByteArray sessionReply = raw("/Account/log/login.php", sessionRequest(id, password, ks));
    if (sessionReply.size() <= 15)
        return false;
    QByteArray p;
    Encryptor::decrypt(Encryptor::AES, sessionReply.mid(17), ks, p);
    // 24 is the 4-byte checksum plus 20 bytes of fixed fields, so the reads below stay in range.
    if (p.size() < 24 || p.left(4) != Encryptor::crc32(p.mid(4)))
        return false;
    p.remove(0, 4);
    sessionID = sessionReply.mid(1, 16);
    state = quint8(p.at(1));
    sessionKey = p.mid(4, 16);
    const QByteArray text = p.mid(20);
    const int nul = text.indexOf('\0');
    offlineMessage = QString::fromUtf8(nul < 0 ? text : text.left(nul)).trimmed();
    return true;
}

QByteArray ServerTestClient::envelope(const QByteArray& payload) const
{
    QByteArray encrypted;
    Encryptor::encrypt(Encryptor::AES, Encryptor::crc32(payload) + payload, sessionKey, encrypted);
    return sessionID + encrypted;
}

int ServerTestClient::open(const QByteArray& replyAfterMagic, QByteArray* payload) const
{
    if (replyAfterMagic.size() <= 4)
        return 128;
    QByteArray plain;
    Encryptor::decrypt(Encryptor::AES, replyAfterMagic, sessionKey, plain);
    // Exactly 4 bytes is an empty payload, whose checksum still has to match.
    if (plain.size() < 4 || plain.left(4) != Encryptor::crc32(plain.mid(4)))
        return 130;
    *payload = plain.mid(4);
    return 0;
}

int ServerTestClient::call(const QByteArray& path, const QByteArray& payload, QByteArray* reply)
{
    const QByteArray body = m_transport(path, ClientMagic + envelope(payload));
    // Eight bytes or fewer hold no more than the magic.
    if (body.size() <= 8)
        return 2;
    return open(body.mid(ServerMagic.size()), reply);
}
