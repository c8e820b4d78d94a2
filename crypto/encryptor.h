#pragma once

#include <QByteArray>
#include <QObject>

// Every digest, checksum and cipher the client and the servers use, with the exact byte
// forms the wire protocol and the stored files depend on. All operations are static and
// depend only on their arguments (and on the process-wide random generators).
class Encryptor : protected QObject {
    Q_OBJECT
public:
    enum Cipher { Blowfish = 2, AES = 3 };
    Q_ENUM(Cipher)

    static QByteArray sha256(const QByteArray& data);
    static QByteArray hmacSha256(const QByteArray& message, const QByteArray& key);

    // output[i] = data[i] + 3 * key[i] + offset (mod 256); key bytes past the data are
    // ignored, data past the key is shifted by the offset alone. Keys shorter than 8 bytes
    // are replaced by the deployment's pre-shared key.
    static QByteArray shiftBytes(const QByteArray& data, const QByteArray& key, quint8 offset);
    static QByteArray unshiftBytes(const QByteArray& data, const QByteArray& key, quint8 offset);

    // Byte-wise XOR of two arrays of the same non-zero length; empty otherwise.
    static QByteArray xorBytes(const QByteArray& a, const QByteArray& b);

    // CRC-32 (IEEE 802.3) of the data as 4 bytes, least significant byte first.
    static QByteArray crc32(const QByteArray& data);
    static quint32 crc32Value(const char* data, qsizetype size, quint32 crc = 0);

    // n bytes from the cryptographic generator (callers use 16; any n > 0 works). Empty
    // for n <= 0 and when the generator fails.
    static QByteArray randomBytes(int n);

    // AES: IV (16 bytes) in front of the CBC ciphertext with PKCS#7 padding; key material
    // shorter than 32 bytes is replaced by its SHA-256, longer material is cut to 32 bytes.
    // Blowfish: ECB over 8-byte blocks under the first 16 key bytes; no padding.
    // Selectors other than AES and Blowfish, and Blowfish input it refuses (key under 16
    // bytes, data not a multiple of 8), return false with the output untouched; any AES
    // failure returns false with the output emptied. On success the output is replaced;
    // it may be the same array as the data.
    static bool encrypt(
        int cipher, const QByteArray& data, const QByteArray& key, QByteArray& output);
    static bool decrypt(
        int cipher, const QByteArray& data, const QByteArray& key, QByteArray& output);

    // The 32-byte AES key that encrypt()/decrypt() derive from the key material, for callers
    // that drive the cipher themselves (streaming a message in pieces). The caller wipes it.
    static constexpr int AesKeySize = 32;
    static bool deriveAesKey(const QByteArray& material, unsigned char key[AesKeySize]);
};
