/*
 * Turns a payload into a sealed block and back: a random 16-byte IV, then AES-256-CBC over a
 * little-endian CRC-32 followed by the payload. Sealing runs through sealPiecesInto(), which
 * gathers scattered pieces into a buffer that the caller sizes with sealedSize(); seal() wraps it
 * for one array. Opening decrypts, strips the checksum and compares it, either into a separate
 * array or within the sealed one.
 */
#include "crypto/sealing.h"

#include "crypto/encryptor.h"

#include <QtEndian>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <limits>
#include <memory>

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
        // Falls back to the built-in cipher object when the fetch yields nothing.
        return c ? c : EVP_aes_256_cbc();
    }();
    return cipher;
}

} // namespace

namespace Sealing {

QByteArray seal(const QByteArray& key, const QByteArray& payload)
{
    const int size = sealedSize(payload.size());
    if (size < 0)
        return QByteArray();
    // Uninitialized is enough: a successful seal writes each byte, and a failed one discards the
    // array.
    QByteArray sealed(size, Qt::Uninitialized);
    const Piece piece { payload.constData(), payload.size() };
    if (!sealPiecesInto(sealed.data(), key, &piece, 1))
        return QByteArray();
    return sealed;
}

// A failed decryption empties payload, but a checksum mismatch leaves the decrypted bytes in it,
// so callers must test the result and not the array.
bool open(const QByteArray& sealed, const QByteArray& key, QByteArray& payload)
{
    QByteArray plain;
    if (sealed.size() < 2 * AesBlock || sealed.size() % AesBlock != 0
        || !Encryptor::decrypt(Encryptor::AES, sealed, key, plain) || plain.size() < 4) {
        payload.clear();
        return false;
    }
    const quint32 received = qFromLittleEndian<quint32>(plain.constData());
    // In place: the decrypted buffer becomes the payload (a megabyte per receive reply).
    plain.remove(0, 4);
    payload = std::move(plain);
    return received == Encryptor::crc32Value(payload.constData(), payload.size());
}

bool openInPlace(QByteArray& sealed, const QByteArray& key)
{
    const int size = sealed.size();
    uchar aes[AesKey];
    // The shortest valid input is the IV plus one cipher block, as padding makes even an empty
    // payload fill a block.
    if (size < 2 * AesBlock || size % AesBlock != 0 || !Encryptor::deriveAesKey(key, aes)) {
        sealed.clear();
        return false;
    }
    uchar* const iv = reinterpret_cast<uchar*>(sealed.data());
    uchar* const text = iv + AesBlock;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    // The cipher takes the IV at initialisation, so the plaintext may overwrite the
    // ciphertext behind it (exactly in place, as CBC decryption allows).
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), aesCipher(), nullptr, aes, iv) == 1;
    OPENSSL_cleanse(aes, sizeof aes);
    int n = 0, last = 0;
    // The update holds back the last block until the final call has checked its padding, so the
    // plaintext length is n + last; at least 4 bytes are needed to read the checksum.
    ok = ok && EVP_DecryptUpdate(ctx.get(), text, &n, text, size - AesBlock) == 1
        && EVP_DecryptFinal_ex(ctx.get(), text + n, &last) == 1 && n + last >= 4;
    if (!ok) {
        sealed.clear();
        return false;
    }
    const int plain = n + last;
    const quint32 received = qFromLittleEndian<quint32>(text);
    const bool match =
        received == Encryptor::crc32Value(reinterpret_cast<const char*>(text) + 4, plain - 4);
    // Cuts the padding remains off the end first, while the offsets still count from the IV, then
    // drops IV and checksum from the front.
    sealed.truncate(AesBlock + plain);
    sealed.remove(0, AesBlock + 4);
    return match;
}

int sealedSize(qint64 payloadSize)
{
    // Counts the IV and the padding, which adds a whole block when the text already fills its last
    // one: 11 bytes give 16 * (0 + 2) = 32, 12 bytes give 16 * (1 + 2) = 48.
    const qint64 size = AesBlock * ((payloadSize + 4) / AesBlock + 2);
    return payloadSize < 0 || size > std::numeric_limits<int>::max() ? -1 : int(size);
}

bool sealPiecesInto(
    char* out, const QByteArray& key, const Piece* pieces, int count, quint32* crcOut)
{
    qint64 payloadSize = 0;
    quint32 crc = 0;
    // The checksum is encrypted ahead of the payload, so all pieces are read once here before any
    // encryption starts.
    for (int i = 0; i < count; ++i) {
        payloadSize += qMax(0, pieces[i].size);
        if (pieces[i].size > 0)
            crc = Encryptor::crc32Value(pieces[i].data, pieces[i].size, crc);
    }
    if (crcOut)
        *crcOut = crc;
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
    // Advances by what was written, not by what was fed in: the 4 checksum bytes fill no block, so
    // n is 0 here and they come out with later data.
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

} // namespace Sealing
