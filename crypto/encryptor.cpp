/*
 * Offers encryption, hashing and small byte transforms on byte arrays, built on OpenSSL and the
 * project's own Blowfish and CRC-32 code. Encryption and decryption both pass through run(), which
 * picks the cipher and keeps the input alive while the output is written. AES data travels as a
 * 16-byte IV followed by the ciphertext, so aesDecrypt() reads back just what aesEncrypt() lays
 * out. The ciphers report failure through their bool result, while the hash, HMAC, XOR and random
 * functions return an empty array.
 */
#include "crypto/encryptor.h"

#include "crypto/blowfish.h"
#include "crypto/crc32.h"
#include "parlox/deployment.h"

#include <QtEndian>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <limits>
#include <memory>

namespace {

constexpr int aesKeySize = Encryptor::AesKeySize;
constexpr int aesBlockSize = 16;
// BlowfishKey would take up to 56 bytes; here exactly the first 16 bytes of a key are used.
constexpr int blowfishKeySize = 16;
constexpr int blowfishBlockSize = 8;

// sizeof counts the terminating zero, hence the -1. The length matters to shift(), where it
// decides how many data bytes are mixed with a key byte.
static_assert(sizeof(PARLOX_PRESHARED_KEY) - 1 == 42, "the pre-shared key has 42 characters");

const uchar* bytes(const QByteArray& a)
{
    return reinterpret_cast<const uchar*>(a.constData());
}
// The non-const overload goes through data(), which detaches a shared array, so writing through
// the pointer leaves other holders of the old buffer unaffected.
uchar* bytes(QByteArray& a)
{
    return reinterpret_cast<uchar*>(a.data());
}

// Lets the early returns below release the context without a call of their own.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Fetched once: the implicit fetch behind EVP_aes_256_cbc()/EVP_sha256() costs a provider
// look-up on every init, which dominates for the short messages of the protocol.
const EVP_CIPHER* aesCipher()
{
    // A static local is initialised once, even with several threads. If the fetch yields nothing,
    // the built-in cipher object stands in.
    static const EVP_CIPHER* cipher = [] {
        const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
        return c ? c : EVP_aes_256_cbc();
    }();
    return cipher;
}

const EVP_MD* sha256Digest()
{
    static const EVP_MD* md = [] {
        const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return m ? m : EVP_sha256();
    }();
    return md;
}

// Makes output exactly n bytes long, writable, without copying what it held before. Its
// buffer is kept when it is ours alone and big enough: fresh pages cost far more to touch
// than the cipher costs to fill them.
void prepareOutput(QByteArray& output, int n)
{
    // A shared buffer must be given up, not resized: run() relies on this to keep its input intact
    // when input and output are the same array.
    if (!output.isDetached() || output.capacity() < n)
        output = QByteArray(n, Qt::Uninitialized);
    else
        output.resize(n);
}

} // namespace

// Material of 32 bytes or more is used directly and cut to its first 32; anything shorter is
// hashed with SHA-256 to reach that length. So 40 bytes give bytes 0 to 31, and 16 bytes give
// their digest. Both sides must pass the same material to get the same key.
bool Encryptor::deriveAesKey(const QByteArray& material, uchar key[AesKeySize])
{
    if (material.size() >= aesKeySize) {
        std::memcpy(key, material.constData(), aesKeySize);
        return true;
    }
    // Digest straight into the caller's buffer: no copy of the key on the heap.
    unsigned int size = 0;
    return EVP_Digest(
               material.constData(), size_t(material.size()), key, &size, sha256Digest(), nullptr)
        == 1
        && size == aesKeySize;
}

namespace {

bool aesEncrypt(const QByteArray& data, const QByteArray& keyMaterial, QByteArray& output)
{
    uchar key[aesKeySize];
    uchar iv[aesBlockSize];
    // The conditions run left to right, so the key may already be filled in when RAND_bytes fails;
    // that is why this path wipes it too.
    if (RAND_status() != 1 || !Encryptor::deriveAesKey(keyMaterial, key)
        || RAND_bytes(iv, aesBlockSize) != 1) {
        OPENSSL_cleanse(key, sizeof key);
        return false;
    }
    // One block for the IV, the whole blocks of data, and one more for padding, which is added
    // even when the data ends on a block boundary. 20 bytes give 16 * (1 + 2) = 48, and so do 16
    // bytes; empty data gives 32. The sum is 64-bit so that it can be compared with the int limit
    // before the cast below.
    const qint64 total = qint64(aesBlockSize) * (data.size() / aesBlockSize + 2);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    bool ok = ctx && total <= std::numeric_limits<int>::max()
        && EVP_EncryptInit_ex(ctx.get(), aesCipher(), nullptr, key, iv) == 1;
    // The context holds its own expanded key after the init, so the local copy can go before the
    // result is even looked at.
    OPENSSL_cleanse(key, sizeof key);
    if (!ok)
        return false;

    prepareOutput(output, int(total));
    uchar* out = bytes(output);
    std::memcpy(out, iv, aesBlockSize);
    int n = 0, tail = 0;
    // Update writes the complete blocks and Final the padded last one: for 20 bytes n and tail are
    // 16 each, and with the IV they make up the expected 48.
    ok = EVP_EncryptUpdate(ctx.get(), out + aesBlockSize, &n, bytes(data), data.size()) == 1
        && EVP_EncryptFinal_ex(ctx.get(), out + aesBlockSize + n, &tail) == 1
        && aesBlockSize + n + tail == total;
    return ok;
}

bool aesDecrypt(const QByteArray& data, const QByteArray& keyMaterial, QByteArray& output)
{
    // The smallest valid input is the IV plus one block, 32 bytes, since padding turns even an
    // empty message into a full block.
    if (data.size() < 2 * aesBlockSize || data.size() % aesBlockSize != 0)
        return false;
    uchar key[aesKeySize];
    if (RAND_status() != 1 || !Encryptor::deriveAesKey(keyMaterial, key)) {
        OPENSSL_cleanse(key, sizeof key);
        return false;
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // The IV is read from the first 16 bytes of data; the ciphertext starts right after it.
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), aesCipher(), nullptr, key, bytes(data)) == 1;
    OPENSSL_cleanse(key, sizeof key);
    if (!ok)
        return false;

    const int cipherSize = data.size() - aesBlockSize;
    // The padding check needs the last block, so the plaintext never exceeds the ciphertext.
    prepareOutput(output, cipherSize);
    int n = 0, tail = 0;
    ok =
        EVP_DecryptUpdate(ctx.get(), bytes(output), &n, bytes(data) + aesBlockSize, cipherSize) == 1
        && EVP_DecryptFinal_ex(ctx.get(), bytes(output) + n, &tail) == 1;
    // Drops the padding. A 48-byte input holds 32 bytes of ciphertext; for a 20-byte message n is
    // 16 and tail 4.
    if (ok)
        output.resize(n + tail);
    return ok;
}

// Blocks are processed independently, with no IV and no padding, so the output is as long as the
// input and the caller must bring a multiple of 8 bytes. Empty data succeeds with an empty output.
// A wrong key or data length returns before output is touched.
bool blowfish(bool encrypt, const QByteArray& data, const QByteArray& key, QByteArray& output)
{
    if (key.size() < blowfishKeySize || data.size() % blowfishBlockSize != 0)
        return false;
    // The key schedule is built for this one call and wiped by its destructor on return.
    const BlowfishKey schedule(bytes(key), blowfishKeySize);
    prepareOutput(output, data.size());
    const size_t blocks = size_t(data.size()) / blowfishBlockSize;
    if (encrypt)
        schedule.encryptBlocks(bytes(data), bytes(output), blocks);
    else
        schedule.decryptBlocks(bytes(data), bytes(output), blocks);
    return true;
}

bool run(
    bool encrypt, int cipher, const QByteArray& dataArg, const QByteArray& key, QByteArray& output)
{
    // With other values refused here, whatever is not Blowfish further down must be AES.
    if (cipher != Encryptor::AES && cipher != Encryptor::Blowfish)
        return false;
    // A second reference makes the input shared, so when the caller passes the same array
    // as data and output, prepareOutput() writes into a fresh buffer instead of the input.
    const QByteArray data = dataArg;
    if (cipher == Encryptor::Blowfish)
        return blowfish(encrypt, data, key, output);
    const bool ok = encrypt ? aesEncrypt(data, key, output) : aesDecrypt(data, key, output);
    // A failed AES call may already have written an IV or part of a plaintext; clearing keeps that
    // from the caller.
    if (!ok)
        output.clear();
    return ok;
}

// Adds (sign 1) or subtracts (sign -1) 3 * key byte + offset, modulo 256. With data 0x10, key byte
// 0x20 and offset 5 the amount is 101 (0x65), giving 0x75; subtracting the same amount restores
// 0x10.
QByteArray shift(const QByteArray& data, const QByteArray& keyArg, quint8 offset, int sign)
{
    static const QByteArray presharedKey = QByteArrayLiteral(PARLOX_PRESHARED_KEY);
    // A key under 8 bytes is replaced as a whole, not extended. Both directions come through here,
    // so they agree on the choice.
    const QByteArray& key = keyArg.size() < 8 ? presharedKey : keyArg;
    QByteArray out(data.size(), Qt::Uninitialized);
    const uchar* in = bytes(data);
    const uchar* k = bytes(key);
    uchar* o = bytes(out);
    // The key is not repeated: data bytes beyond its length are shifted by the offset alone.
    const int keyed = qMin(data.size(), key.size());
    for (int i = 0; i < data.size(); ++i) {
        const uint keyByte = i < keyed ? k[i] : 0;
        // The amount is at most 3 * 255 + 255 = 1020, so it fits an int, and the cast lets the
        // signed product go below zero before uchar wraps the result.
        o[i] = uchar(in[i] + sign * int(3 * keyByte + offset));
    }
    return out;
}

} // namespace

QByteArray Encryptor::sha256(const QByteArray& data)
{
    QByteArray digest(aesKeySize, Qt::Uninitialized);
    unsigned int size = 0;
    if (EVP_Digest(
            data.constData(), size_t(data.size()), bytes(digest), &size, sha256Digest(), nullptr)
            != 1
        || size != unsigned(digest.size()))
        return QByteArray();
    return digest;
}

QByteArray Encryptor::hmacSha256(const QByteArray& message, const QByteArray& key)
{
    // Room for the largest digest OpenSSL supports; the array is cut to the real size afterwards.
    QByteArray mac(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int size = 0;
    if (!HMAC(sha256Digest(), key.constData(), key.size(), bytes(message), size_t(message.size()),
            bytes(mac), &size))
        return QByteArray();
    mac.resize(int(size));
    return mac;
}

QByteArray Encryptor::shiftBytes(const QByteArray& data, const QByteArray& key, quint8 offset)
{
    return shift(data, key, offset, 1);
}

QByteArray Encryptor::unshiftBytes(const QByteArray& data, const QByteArray& key, quint8 offset)
{
    return shift(data, key, offset, -1);
}

// Arrays of different lengths, or empty ones, give an empty result, so a non-empty result is as
// long as both inputs.
QByteArray Encryptor::xorBytes(const QByteArray& a, const QByteArray& b)
{
    if (a.isEmpty() || a.size() != b.size())
        return QByteArray();
    QByteArray out(a.size(), Qt::Uninitialized);
    for (int i = 0; i < a.size(); ++i)
        out[i] = char(a[i] ^ b[i]);
    return out;
}

// The byte order is fixed whatever the host: the checksum 0xCBF43926 of "123456789" comes out as
// 26 39 F4 CB.
QByteArray Encryptor::crc32(const QByteArray& data)
{
    QByteArray out(4, Qt::Uninitialized);
    qToLittleEndian(crc32Value(data.constData(), data.size()), out.data());
    return out;
}

quint32 Encryptor::crc32Value(const char* data, qsizetype size, quint32 crc)
{
    // Nothing to add leaves the running value as it was. The test also stops a negative size from
    // turning into a huge size_t.
    if (size <= 0)
        return crc;
    return Crc32::update(crc, reinterpret_cast<const uchar*>(data), size_t(size));
}

// The bytes come straight from the library's generator. Sizes beyond 127 are served too;
// n <= 0 and a failing generator give an empty array, which no caller can mistake for n
// random bytes.
QByteArray Encryptor::randomBytes(int n)
{
    if (n <= 0)
        return QByteArray();
    QByteArray out(n, Qt::Uninitialized);
    if (RAND_bytes(bytes(out), n) != 1)
        return QByteArray();
    return out;
}

bool Encryptor::encrypt(
    int cipher, const QByteArray& data, const QByteArray& key, QByteArray& output)
{
    return run(true, cipher, data, key, output);
}

// Needs the cipher and key given to encrypt(). For Blowfish, filler bytes that the caller added to
// complete a block are still in the output.
bool Encryptor::decrypt(
    int cipher, const QByteArray& data, const QByteArray& key, QByteArray& output)
{
    return run(false, cipher, data, key, output);
}
