#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// Friend notices that the friend-list reply itself has no room for, carried in HTTP headers
// of the friend-list request and its reply only; the bodies stay byte for byte what they are.
// A server that knows nothing of them sends none, and a client that does not ask gets none:
//
//   request: Parlox-Notices: declined          the client wants to hear of declined requests
//            Parlox-Notices-Seen: <IDs>        declines the client has told its user about
//   reply:   Parlox-Declined: <IDs>            accounts that declined the user's request
//
// <IDs> is the Base64 form of the sealed form (under the session's key, as every body is) of
// "PXN1:" followed by comma-separated account IDs: the headers travel in clear, who declined
// whom does not. A server reports a decline in every friend-list reply to a client that
// asks, until that client names it as seen.
namespace FriendNotices {

QByteArray noticesHeader(); // "Parlox-Notices"
QByteArray seenHeader(); // "Parlox-Notices-Seen"
QByteArray declinedHeader(); // "Parlox-Declined"
QByteArray declinedToken(); // "declined"

// At most this many IDs go into one header; the rest follow in later replies.
constexpr int MaxIDs = 64;

// Whether a Parlox-Notices value (a comma-separated list of tokens) asks for declines.
bool asksForDeclines(const QByteArray& noticesValue);

// The header value for the IDs (at most MaxIDs of them); empty for none or when the cipher
// fails.
QByteArray sealIDs(const QByteArray& sessionKey, const QList<QString>& IDs);
// The IDs of a header value, each a valid account ID; empty when the value does not open
// under the key or holds anything else.
QList<QString> openIDs(const QByteArray& sessionKey, const QByteArray& value);

} // namespace FriendNotices
