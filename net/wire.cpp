#include "net/wire.h"

#include "crypto/encryptor.h"

#include <QHostAddress>
#include <QtEndian>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <limits>
#include <memory>

namespace NetWire {

QByteArray clientMagic()
{
    return QByteArrayLiteral("ParLoxCQ");
}
QByteArray serverMagic()
{
    return QByteArrayLiteral("ParLoxSR");
}

QUrl requestUrl(const QString& host, int port, const QString& path)
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(host, QUrl::StrictMode);
    if (port != 80)
        url.setPort(port);
    url.setPath(path, QUrl::DecodedMode);
    return url;
}

bool splitServerName(const QString& name, QString& host, int& port)
{
    QString h = name;
    int p = 80;
    QString portText;
    bool hasPort = false;
    if (h.startsWith(QLatin1Char('['))) {
        const int close = h.indexOf(QLatin1Char(']'));
        if (close < 0)
            return false;
        const QString rest = h.mid(close + 1);
        h = h.mid(1, close - 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':')))
                return false;
            portText = rest.mid(1);
            hasPort = true;
        }
        // Brackets are only for IPv6 literals.
        if (QHostAddress(h).protocol() != QAbstractSocket::IPv6Protocol)
            return false;
    } else if (h.count(QLatin1Char(':')) == 1) {
        const int colon = h.indexOf(QLatin1Char(':'));
        portText = h.mid(colon + 1);
        h = h.left(colon);
        hasPort = true;
    }
    if (hasPort) {
        if (portText.isEmpty() || portText.size() > 5)
            return false;
        for (const QChar c : qAsConst(portText)) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
        }
        p = portText.toInt();
        if (p < 1 || p > 65535)
            return false;
    }
    if (h.isEmpty())
        return false;
    // The name must be a host and nothing else: no user info, path, query or fragment.
    QUrl probe;
    probe.setScheme(QStringLiteral("http"));
    probe.setHost(h, QUrl::StrictMode);
    if (!probe.isValid() || probe.host().isEmpty())
        return false;
    host = h;
    port = p;
    return true;
}

bool shouldFollowRedirect(const QUrl& sent, const QUrl& target)
{
    if (!target.isValid() || target.isEmpty())
        return false;
    const QString targetHost = target.host(QUrl::FullyDecoded);
    if (targetHost.isEmpty())
        return false;
    if (targetHost.compare(sent.host(QUrl::FullyDecoded), Qt::CaseInsensitive) != 0)
        return false;
    if (target.path(QUrl::FullyDecoded) != sent.path(QUrl::FullyDecoded))
        return false;
    const QString scheme = target.scheme();
    if (scheme == sent.scheme())
        return false;
    // Another scheme could hand the body to a file or some other handler.
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

bool isLocalHost(const QString& host)
{
    QString h = host;
    if (h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']')))
        h = h.mid(1, h.size() - 2);
    const QHostAddress address(h);
    if (!address.isNull())
        return address.isLoopback();
    const QString lower = h.toLower();
    return lower == QLatin1String("localhost") || lower.endsWith(QLatin1String(".localhost"));
}

int checkAsyncReply(QByteArray& body)
{
    if (body.size() <= MagicSize)
        return 2;
    if (body.startsWith(serverMagic()))
        body.remove(0, MagicSize);
    return 0;
}

int checkSyncReply(QByteArray& body)
{
    if (body.size() > MagicSize && body.startsWith(serverMagic())) {
        body.remove(0, MagicSize);
        return 0;
    }
    return 1;
}

QString rootQueryPath()
{
    return QStringLiteral("/Root/query/index.php");
}

QByteArray rootQuery(quint8 code)
{
    QByteArray body = clientMagic();
    body.append(char(RootQueryByte));
    body.append(char(code));
    return body;
}

bool parseRootReply(const QByteArray& body, QStringList& names)
{
    if (body.size() <= MagicSize || quint8(body.at(8)) != 1)
        return false;
    if (body.size() <= MagicSize + 1 || qint8(body.at(9)) <= 0)
        return false;
    // split() of the part after offset 10 yields at least one piece, also when it is empty.
    const QList<QByteArray> pieces = body.mid(10).split('\0');
    for (const QByteArray& piece : pieces)
        names.append(QString::fromLatin1(piece));
    return true;
}

QByteArray sealPayload(const QByteArray& key, const QByteArray& payload)
{
    QByteArray plain = Encryptor::crc32(payload);
    plain.append(payload);
    QByteArray sealed;
    if (!Encryptor::encrypt(Encryptor::AES, plain, key, sealed))
        return {};
    return sealed;
}

bool openPayload(const QByteArray& sealed, const QByteArray& key, QByteArray& payload)
{
    QByteArray plain;
    if (!Encryptor::decrypt(Encryptor::AES, sealed, key, plain))
        plain.clear();
    const QByteArray received = plain.left(4);
    // In place: the decrypted buffer becomes the payload (a megabyte per receive reply).
    plain.remove(0, qMin(4, plain.size()));
    payload = std::move(plain);
    return received == Encryptor::crc32(payload);
}

namespace {

constexpr int AesBlock = 16;
constexpr int AesKey = Encryptor::AesKeySize;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

const EVP_CIPHER* aesCipher()
{
    // Fetched once: an implicit fetch on every init costs a provider look-up.
    static const EVP_CIPHER* cipher = [] {
        const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
        return c ? c : EVP_aes_256_cbc();
    }();
    return cipher;
}

} // namespace

int sealedSize(qint64 payloadSize)
{
    const qint64 size = AesBlock * ((payloadSize + 4) / AesBlock + 2);
    return size > std::numeric_limits<int>::max() ? -1 : int(size);
}

bool sealPiecesInto(char* out, const QByteArray& key, const Piece* pieces, int count)
{
    qint64 payloadSize = 0;
    quint32 crc = 0;
    for (int i = 0; i < count; ++i) {
        payloadSize += pieces[i].size;
        crc = Encryptor::crc32Value(pieces[i].data, pieces[i].size, crc);
    }
    if (sealedSize(payloadSize) < 0)
        return false;
    uchar aes[AesKey];
    uchar* const iv = reinterpret_cast<uchar*>(out);
    if (RAND_status() != 1 || !Encryptor::deriveAesKey(key, aes) || RAND_bytes(iv, AesBlock) != 1)
        return false;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), aesCipher(), nullptr, aes, iv) == 1;
    OPENSSL_cleanse(aes, sizeof aes);
    uchar checksum[4];
    qToLittleEndian(crc, checksum);
    uchar* cipher = iv + AesBlock;
    int n = 0;
    ok = ok && EVP_EncryptUpdate(ctx.get(), cipher, &n, checksum, 4) == 1;
    cipher += n;
    for (int i = 0; ok && i < count; ++i) {
        if (pieces[i].size <= 0)
            continue;
        ok = EVP_EncryptUpdate(ctx.get(), cipher, &n,
                 reinterpret_cast<const uchar*>(pieces[i].data), pieces[i].size)
            == 1;
        cipher += n;
    }
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), cipher, &n) == 1;
    cipher += n;
    return ok && cipher - iv == sealedSize(payloadSize);
}

QByteArray buildEnvelope(
    const QByteArray& sessionID, const QByteArray& sessionKey, const QByteArray& payload)
{
    const QByteArray sealed = sealPayload(sessionKey, payload);
    if (sealed.isEmpty())
        return {};
    return sessionID + sealed;
}

int statusResult(quint8 status)
{
    switch (status) {
    case 1:
        return ChannelOk;
    case 2:
    case 8:
        return ChannelServerRefused;
    case 4:
        return ChannelVersionNotSupported;
    case 3:
        return ChannelServerStatus3;
    default:
        return ChannelUnknownError;
    }
}

int openReply(
    const QByteArray& body, const QByteArray& sessionKey, QByteArray& payload, bool synchronous)
{
    if (body.size() <= 4)
        return ChannelEncryptedPartTooShort;
    if (!openPayload(body, sessionKey, payload))
        return ChannelChecksumMismatch;
    if (payload.isEmpty())
        return synchronous ? ChannelUnknownError : ChannelOk;
    const int result = statusResult(quint8(payload.at(0)));
    if (synchronous && result == ChannelServerStatus3)
        return ChannelUnknownError;
    return result;
}

} // namespace NetWire
