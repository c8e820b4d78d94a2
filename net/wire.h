#pragma once

#include "protocol/protocol.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

// The byte-level rules of the transport, the discovery and the encrypted channel, kept free
// of any network object so that they can be tested and fuzzed on their own.
namespace NetWire {

constexpr int MagicSize = Protocol::MagicSize;
QByteArray clientMagic(); // "ParLoxCQ": in front of every request body
QByteArray serverMagic(); // "ParLoxSR": in front of every reply body

// ---- transport ------------------------------------------------------------------------

// URL of one exchange: scheme http, the port only when it is not 80, the path.
QUrl requestUrl(const QString& host, int port, const QString& path);

// Splits a server name from the root server into host and port: "host", "host:port",
// "[v6addr]" or "[v6addr]:port"; a bare IPv6 address (several colons, no brackets) is a
// host without port. Names without a port use 80. False when the name cannot form a valid
// URL host or carries a bad port; nothing from the name may leak into the URL's path.
bool splitServerName(const QString& name, QString& host, int& port);

// Whether a redirect from the URL that was sent to target is followed: same host, same
// path, and a different scheme that is still http or https (an upgrade to TLS, normally).
bool shouldFollowRedirect(const QUrl& sent, const QUrl& target);

// True for loopback addresses and names that always mean this machine.
bool isLocalHost(const QString& host);

// Checks an asynchronous reply body as read: 2 when it has 8 bytes or fewer (the body is
// kept), else 0 with the server magic removed when present (a longer body without the magic
// is handed over whole).
int checkAsyncReply(QByteArray& body);

// Checks a synchronous reply body as read: 0 with the magic removed when it is longer than
// 8 bytes and starts with the magic, else 1 (the body is kept).
int checkSyncReply(QByteArray& body);

// ---- discovery ------------------------------------------------------------------------

constexpr quint8 RootQueryByte = 0x0A;
constexpr quint8 RootQueryAccountServers = 0x01;
constexpr quint8 RootQueryRecordServers = 0x02;
QString rootQueryPath(); // "/Root/query/index.php"

// "ParLoxCQ", 0x0A, code.
QByteArray rootQuery(quint8 code);

// Parses a root-server reply body as read (magic position skipped, not compared): status 1,
// a positive count, then NUL-separated names. Appends the names to names and returns true;
// returns false and leaves names alone when the reply is refused.
bool parseRootReply(const QByteArray& body, QStringList& names);

// ---- encrypted channel ----------------------------------------------------------------

// Results of opening a reply; the same numbers as RequestManager::Result.
enum ChannelResult {
    ChannelOk = 0,
    ChannelTransportError = 1,
    ChannelReplyTooShort = 2,
    ChannelServerRefused = 3,
    ChannelVersionNotSupported = 4,
    ChannelEncryptedPartTooShort = 128,
    ChannelServerStatus3 = 129,
    ChannelChecksumMismatch = 130,
    ChannelUnknownError = 255,
};

// Session ID in clear, then the sealed payload (crypto/sealing.h). Empty when the cipher
// fails.
QByteArray buildEnvelope(
    const QByteArray& sessionID, const QByteArray& sessionKey, const QByteArray& payload);

// Server status byte to result: 1 -> 0, 2 and 8 -> 3, 4 -> 4, 3 -> 129, others -> 255.
int statusResult(quint8 status);

// Opens an encrypted reply (the bytes after the server magic) into payload, status byte
// first, and returns the result. The synchronous form reports an empty payload and status 3
// as 255.
int openReply(const QByteArray& body, const QByteArray& sessionKey, QByteArray& payload,
    bool synchronous = false);
// The asynchronous form, decrypting in the body's own buffer: the body becomes the payload.
int openReplyInPlace(QByteArray& body, const QByteArray& sessionKey);

} // namespace NetWire
