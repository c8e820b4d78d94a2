#pragma once

#include <QByteArray>
#include <QString>

// Numbers and rules of the wire protocol that the client services and the server both use.
// Everything here exists once; neither side keeps a copy of its own.
namespace Protocol {

// In front of every request body and every reply body.
constexpr char ClientMagic[] = "ParLoxCQ";
constexpr char ServerMagic[] = "ParLoxSR";
constexpr int MagicSize = 8;

// Session ID (sent in clear in front of every envelope) and session key, in bytes.
constexpr int SessionIDSize = 16;
constexpr int SessionKeySize = 16;

// Content bytes of one message chunk, in both directions.
constexpr int MaxChunkSize = 51184;

// Server kinds of the transport.
enum ServerKind : int { AccountServer = 1, RecordServer = 2 };

// Online state codes, as the account server stores and lists them.
enum OnlineState : int { NoState = 0, Online = 1, Offline = 2, Busy = 4, Hide = 5 };

// Server status byte, the first byte of every sealed reply payload.
enum Status : quint8 {
    StatusOk = 1,
    StatusRefused = 2,
    StatusUnknownSession = 3,
    StatusVersionNotSupported = 4,
    StatusRefusedToo = 8,
};

// First byte of both log-in steps on the account server ("/Account/log/login.php"); the
// second byte is the step, 1 or 2.
constexpr quint8 LoginCommand = 0x0A;

// First byte of a request on the account server's action path ("/Account/acc/action.php").
enum AccountAction : quint8 {
    ActionResetSession = 0x05,
    ActionSetOfflineMessage = 0x07,
    ActionSetState = 0x08,
    ActionSetPassword = 0x09,
};

// First byte of a request on the account server's friend path ("/Account/acc/friend.php").
enum FriendCommand : quint8 {
    FriendList = 0x01,
    FriendAdd = 0x02,
    FriendRemove = 0x03,
    FriendInformation = 0x0A,
    FriendRemarks = 0x0B,
    FriendSetRemark = 0x0C,
};

// First byte of a request on the record server's action path ("/Record/query/action.php").
enum RecordAction : quint8 {
    RecordRepair = 0x00,
    RecordReceive = 0x01,
    RecordSendChunk = 0x02,
};

// The account whose messages are notices of the service; the record server's receive
// request names it with sub-code 0x01 instead of 0x02.
inline QString systemAccountID()
{
    return QStringLiteral("10000");
}

// An ID travels unchanged in the 8-byte ID field only when it has 1 to 8 characters, all in
// Latin-1: anything else would be cut or mangled into the ID of some other account (and the
// empty ID, eight NUL bytes, names nobody).
bool fitsIDField(const QString& ID);

// The text of a value on the wire: its bytes up to the first NUL (all of them when there is
// none), as UTF-8.
QString textUpToNul(const QByteArray& value);
QString textUpToNul(const char* data, int size);

// The new session of a session-reset reply (the bytes after the status bytes): ID in bytes
// 0-15, key in bytes 16-31. False, with nothing written, unless both are there whole.
bool readNewSession(const QByteArray& reply, QByteArray* sessionID, QByteArray* sessionKey);

} // namespace Protocol
