#pragma once

#include <QByteArray>

// The sealed form that every encrypted request and reply carries, for the client and the
// server alike:
//   IV (16 bytes) || AES-256-CBC with PKCS#7 padding of  CRC-32(payload) || payload
// under the AES key that Encryptor derives from the session key material.
namespace Sealing {

// The sealed form of the payload; empty when the cipher fails (for example when the random
// generator is not seeded).
QByteArray seal(const QByteArray& key, const QByteArray& payload);

// Opens a sealed form and verifies the checksum. False when the form is malformed, does not
// decrypt, or the checksum does not match; payload then holds whatever followed the received
// checksum (empty when nothing decrypted).
bool open(const QByteArray& sealed, const QByteArray& key, QByteArray& payload);

// The same, decrypting where the bytes are: on success `sealed` becomes the payload, with no
// second buffer of its size (a receive reply is a megabyte). On failure it is cleared.
bool openInPlace(QByteArray& sealed, const QByteArray& key);

// A stretch of bytes read in place.
struct Piece {
    const char* data;
    int size;
};

// Size of the sealed form of a payload of the given size; -1 when it would not fit an int.
int sealedSize(qint64 payloadSize);

// Writes the sealed form of the concatenated pieces to out (sealedSize() bytes, which the
// caller provides). The pieces are read where they are: a chunk of a large message is
// encrypted straight from the message, not gathered into a payload first. False when the
// cipher fails.
// `crc`, when given, gets the CRC-32 of the concatenated pieces.
bool sealPiecesInto(
    char* out, const QByteArray& key, const Piece* pieces, int count, quint32* crc = nullptr);

} // namespace Sealing
