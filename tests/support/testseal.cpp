#include "testseal.h"

#include <QStringBuilder>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>
#include <zlib.h>

namespace {

// Key material shorter than 32 bytes is replaced by its SHA-256; longer material is cut.
QByteArray aesKey(const QByteArray& material)
{
    if (material.size() >= 32)
        return material.left(32);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(material.constData()), size_t(material.size()),
        digest);
    return QByteArray(reinterpret_cast<const char*>(digest), SHA256_DIGEST_LENGTH);
}

using Context = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

bool run(bool encrypt, const QByteArray& key, const unsigned char* iv, const QByteArray& in,
    QByteArray* out)
{
    Context ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    const QByteArray k = aesKey(key);
    if (!ctx
        || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
               reinterpret_cast<const unsigned char*>(k.constData()), iv, encrypt ? 1 : 0)
            != 1)
        return false;
    // Padding adds 1 to 16 bytes, so 20 bytes of input become 32 and the spare room is enough. The
    // resize must come before data() is taken, as it can move the buffer.
    out->resize(in.size() + 32);
    int n = 0;
    int tail = 0;
    auto* o = reinterpret_cast<unsigned char*>(out->data());
    // When decrypting, the final call checks the padding, so a wrong key usually fails here
    // already.
    if (EVP_CipherUpdate(
            ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.constData()), in.size())
            != 1
        || EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1)
        return false;
    out->resize(n + tail);
    return true;
}

} // namespace

namespace TestSeal {

QByteArray crc32(const QByteArray& data)
{
    const uLong crc = ::crc32(::crc32(0L, Z_NULL, 0),
        reinterpret_cast<const Bytef*>(data.constData()), uInt(data.size()));
    QByteArray out(4, '\0');
    // Least significant byte first: a CRC of 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i)
        out[i] = char((crc >> (8 * i)) & 0xFF);
    return out;
}

QByteArray seal(const QByteArray& key, const QByteArray& payload)
{
    return sealWithChecksum(key, crc32(payload), payload);
}

QByteArray sealWithChecksum(
    const QByteArray& key, const QByteArray& checksum, const QByteArray& payload)
{
    // A new IV for each message makes two seals of the same payload differ, so tests cannot
    // compare sealed bytes directly.
    unsigned char iv[16];
    if (RAND_bytes(iv, sizeof iv) != 1)
        return QByteArray();
    QByteArray cipher;
    if (!run(true, key, iv, checksum + payload, &cipher))
        return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(iv), sizeof iv) + cipher;
}

bool open(const QByteArray& key, const QByteArray& sealed, QByteArray* payload)
{
    // The shortest sealed message is the IV plus one cipher block, 16 + 16 bytes.
    if (sealed.size() < 32)
        return false;
    QByteArray plain;
    if (!run(false, key, reinterpret_cast<const unsigned char*>(sealed.constData()), sealed.mid(16),
            &plain)
        || plain.size() < 4)
        return false;
    *payload = plain.mid(4);
    // The payload is already written at this point, so a checksum mismatch returns false with
    // *payload filled, while the earlier failures leave it untouched.
    return plain.left(4) == crc32(*payload);
}

QByteArray hmacSha256(const QByteArray& key, const QByteArray& message)
{
    // Large enough for any digest; SHA-256 fills 32 bytes of it. The key goes in as given, without
    // the shortening or hashing of aesKey().
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.constData(), key.size(),
        reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size()), out,
        &size);
    return QByteArray(reinterpret_cast<const char*>(out), int(size));
}

QByteArray requestBody(
    const QByteArray& sessionID, const QByteArray& key, const QByteArray& payload)
{
    return QByteArrayLiteral("ParLoxCQ") + sessionID + seal(key, payload);
}

QByteArray replyBody(const QByteArray& key, const QByteArray& payload)
{
    return QByteArrayLiteral("ParLoxSR") + seal(key, payload);
}

} // namespace TestSeal
