#pragma once

#include <QByteArray>

// The encrypted envelope written out a second time, straight from the protocol description
// and OpenSSL, for fake servers and checks in tests. It shares no code with the client or
// the server: when both sides read a shared helper wrongly, tests built on this still fail.
//
//   sealed form:  IV (16 bytes) || AES-256-CBC, PKCS#7 padding, of
//                 CRC-32(payload) (4 bytes, least significant first) || payload
//   AES key:      SHA-256 of the key material when it is shorter than 32 bytes, else its
//                 first 32 bytes
namespace TestSeal {

// CRC-32 (IEEE 802.3) as the 4 bytes on the wire.
QByteArray crc32(const QByteArray& data);

// The sealed form of the payload under the session key (fresh random IV).
QByteArray seal(const QByteArray& key, const QByteArray& payload);
// The same with any 4 bytes in the checksum's place (to make a damaged reply).
QByteArray sealWithChecksum(
    const QByteArray& key, const QByteArray& checksum, const QByteArray& payload);
// The payload inside a sealed form; false when it does not decrypt or the checksum is wrong.
bool open(const QByteArray& key, const QByteArray& sealed, QByteArray* payload);

// HMAC-SHA256 of the message under the key.
QByteArray hmacSha256(const QByteArray& key, const QByteArray& message);

// HTTP bodies: the request as the client sends it, the reply as a server sends it.
QByteArray requestBody(
    const QByteArray& sessionID, const QByteArray& key, const QByteArray& payload);
QByteArray replyBody(const QByteArray& key, const QByteArray& payload);

} // namespace TestSeal
