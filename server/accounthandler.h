#pragma once

#include "server/envelope.h"
#include "server/livehub.h"

#include <memory>

class Router;

// The account service's enveloped paths. Reply layouts follow what the client reads:
// status byte 1, then for most operations one more header byte, then the operation's data.
// An operation that fails gives a reply too short for the client to strip (or, for the
// friend operations, the ID in the "f" block), so the client reports the operation as
// unsuccessful; an unknown operation code gets status 2.

// "/Account/acc/action.php": session reset, password, own state, offline message.
class AccountActionHandler : public EnvelopedHandler {
public:
    explicit AccountActionHandler(ServerContext& context);

    static constexpr int MaxOfflineMessageLength = 62; // UTF-16 units, as the client cuts

protected:
    Reply handlePayload(const SessionRecord& session, const QByteArray& payload) override;

private:
    Reply resetSession(const SessionRecord& session);
    Reply setPassword(const SessionRecord& session, const QByteArray& payload);
    Reply setState(const SessionRecord& session, const QByteArray& payload);
    Reply setOfflineMessage(const SessionRecord& session, const QByteArray& payload);
};

// "/Account/acc/friend.php": friend list, add and remove (which also answer requests and
// removals), remarks, and the information of an account.
// The friend list may be held: a request with "Prefer: wait=N" gets "ETag" (a digest of the
// reply's data, before sealing) and "Preference-Applied: wait=N" on its reply; when its
// "If-None-Match" names the current tag, the reply waits until the list would change (a
// request, a removal, a friend's state or presence) or N seconds pass, and is then the
// current list. The body is always the protocol's full reply.
// Friend notices ride on the same requests and replies, in headers only: a client that sends
// "Parlox-Notices: declined" hears of its declined requests (account/friendnotices.h).
class AccountFriendHandler : public EnvelopedHandler {
public:
    explicit AccountFriendHandler(ServerContext& context);
    ~AccountFriendHandler() override;

    // The tag of a friend-list reply's data, quoted as the field carries it.
    static QByteArray tagOf(const QByteArray& data);

    static constexpr int MaxRemarkLength = 256; // UTF-16 units

protected:
    Reply handlePayload(const SessionRecord& session, const QByteArray& payload) override;
    bool changesState(const QByteArray& payload) const override;

private:
    // The list; *nextChange (when given) is when a friend shown present runs out of
    // presence, as context time, or 0.
    Reply friendList(const QString& me, qint64* nextChange = nullptr);
    Reply heldFriendList(const SessionRecord& session);
    // Friend notices of the request (account/friendnotices.h): forgets the declines it names
    // as seen and gives those still to tell; none when it does not ask (*asked false).
    QList<QString> takeFriendNotices(const SessionRecord& session, bool* asked);
    static QByteArray listTag(const QByteArray& data, const QList<QString>& declines);
    Reply addOrRemove(const QString& me, const QByteArray& payload, bool add);
    Reply remarks(const QString& me, const QByteArray& payload);
    Reply setRemark(const QString& me, const QByteArray& payload);
    Reply information(const QString& me, const QByteArray& payload);

    bool addFriend(const QString& me, const QString& other);
    bool removeFriend(const QString& me, const QString& other);
    bool mayView(const QString& me, const QString& other);
    int reportedState(const FriendRecord& f, qint64* nextChange = nullptr);

    std::unique_ptr<HeldPolls> m_polls;
};

// Wakes the held friend lists that show the account (its friends'): its state or presence
// changed.
void publishFriendListChanges(ServerContext& context, const QString& account);

// Registers the log-in and both paths above.
void registerAccountService(Router& router, ServerContext& context);
