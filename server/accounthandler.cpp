/*
 * Answers the account service's two enveloped paths: changes to the caller's own account, and the
 * friend list with the operations on it. A payload's first byte picks the operation, and the
 * caller's identity comes from the session record, not from the payload. Both handlers work on the
 * store, sessions and live hub of one shared context. Changes are stored first and published to
 * the hub afterwards, so a friend list held open by a waiting client is rebuilt from the new data.
 * A held list is answered once its tag differs from the one the client named, when its deadline
 * passes, or when the store reports a fault.
 */
#include "server/accounthandler.h"

#include "account/friendnotices.h"
#include "crypto/encryptor.h"
#include "protocol/listformats.h"
#include "protocol/protocol.h"
#include "server/accountrules.h"
#include "server/listtext.h"
#include "server/loginhandler.h"
#include "server/loginthrottle.h"
#include "server/serverlog.h"
#include "server/sessionmanager.h"
#include "server/store.h"

#include <QtEndian>

#include <openssl/crypto.h>

namespace {

const QString AccountService = QStringLiteral("account");

using Reply = EnvelopedHandler::Reply;

// The header byte comes first and the data follows; with no data the reply is that single byte. It
// varies by operation: the password change uses it for its verdict, the state change to echo the
// new state.
Reply ok(char headerByte, const QByteArray& data = QByteArray())
{
    return Reply { Envelope::Ok, QByteArray(1, headerByte) + data };
}
// Status 1 alone: the client cannot strip its header and reports the operation as failed.
Reply failed()
{
    return Reply { Envelope::Ok, QByteArray() };
}
// For an empty payload or an unknown operation code, whereas failed() is for a known operation
// that could not be carried out.
Reply refused()
{
    return Reply { Envelope::Refused, QByteArray() };
}

// Skips the command byte and the byte after it, then reads an untyped "<IDList>" block. Order and
// duplicates are kept, and a payload without a complete block gives an empty list. The IDs are not
// validated here, so callers must do that.
QList<QString> requestedIDs(const QByteArray& payload)
{
    QList<QString> ids;
    const auto entries = ListFormats::parseIDList(payload.mid(2), QByteArray());
    ids.reserve(entries.size());
    for (const auto& e : entries)
        ids.append(e.ID);
    return ids;
}

// Used both to accept a state from a client and to decide whether a stored state may be shown to
// friends, so a new state has to be added here to work in either direction.
bool isKnownState(int state)
{
    switch (OnlineState(state)) {
    case OnlineState::Online:
    case OnlineState::Offline:
    case OnlineState::Busy:
    case OnlineState::Hide:
        return true;
    default:
        return false;
    }
}

} // namespace

// ---- action.php -----------------------------------------------------------------------

AccountActionHandler::AccountActionHandler(ServerContext& context)
    : EnvelopedHandler(context, AccountService)
{
}

// The empty check must come first because at(0) needs at least one byte. The cast to quint8 keeps
// codes of 0x80 and above from turning negative where char is signed.
EnvelopedHandler::Reply AccountActionHandler::handlePayload(
    const SessionRecord& session, const QByteArray& payload)
{
    if (payload.isEmpty())
        return refused();
    switch (quint8(payload.at(0))) {
    case Protocol::ActionResetSession:
        return resetSession(session);
    case Protocol::ActionSetPassword:
        return setPassword(session, payload);
    case Protocol::ActionSetState:
        return setState(session, payload);
    case Protocol::ActionSetOfflineMessage:
        return setOfflineMessage(session, payload);
    default:
        return refused();
    }
}

// The new session is created before the old one is removed, so when creation fails the client can
// go on with the session it has.
EnvelopedHandler::Reply AccountActionHandler::resetSession(const SessionRecord& session)
{
    std::optional<SessionRecord> fresh =
        context.sessions->create(AccountService, session.accountId);
    if (!fresh)
        return failed();
    // The reply still travels under the old key; after it only the new session works.
    context.sessions->remove(session.service, session.id);
    // The client reads the ID from bytes 0-15 and the key from bytes 16-31 of the data, so the two
    // must stay in this order.
    return ok('\0', fresh->id + fresh->key);
}

// The verdict is in the header byte: 1 for a changed password, 0 for every refusal, whether the
// layout, the new password, the throttle, the old password or the store was the cause.
EnvelopedHandler::Reply AccountActionHandler::setPassword(
    const SessionRecord& session, const QByteArray& payload)
{
    // 09 00, old password, 00, new password, 00
    const QByteArray rest = payload.mid(2);
    // For 09 00 "old" 00 "new" 00, rest is 8 bytes long, firstNul is 3 and secondNul is 7, so the
    // new password is the 3 bytes from offset 4.
    const int firstNul = rest.indexOf('\0');
    if (firstNul < 0)
        return ok('\0');
    // The closing NUL is optional: without it the new password runs to the end of the payload.
    int secondNul = rest.indexOf('\0', firstNul + 1);
    if (secondNul < 0)
        secondNul = rest.size();
    // Latin-1 maps each byte to one character and back, so the toLatin1() calls below hash exactly
    // the bytes the client sent.
    const QString oldPassword = QString::fromLatin1(rest.left(firstNul));
    const QString newPassword =
        QString::fromLatin1(rest.mid(firstNul + 1, secondNul - firstNul - 1));
    const QString& id = session.accountId;
    // While the account is locked for this peer even the right old password is refused, and the
    // attempt is not counted as a further failure.
    if (!AccountRules::isValidPassword(newPassword) || context.throttle->isLocked(id, peer()))
        return ok('\0');
    std::optional<AccountRecord> account = context.store->account(id);
    if (!account)
        return ok('\0');
    const QByteArray oldVerifier = Encryptor::sha256(oldPassword.toLatin1());
    // The sizes are compared first because CRYPTO_memcmp reads the given length from both buffers.
    // Its running time does not depend on where the bytes differ, so it does not reveal how much
    // of the verifier matched.
    if (account->verifier.size() != oldVerifier.size()
        || CRYPTO_memcmp(
               account->verifier.constData(), oldVerifier.constData(), size_t(oldVerifier.size()))
            != 0) {
        // Counted under the same account and peer that isLocked was asked about above, so guessing
        // the old password here runs into that lock.
        context.throttle->recordFailure(id, peer());
        ServerLog::error(QStringLiteral("password change refused: wrong old password (account %1)")
                             .arg(ServerLog::accountPrefix(id)));
        return ok('\0');
    }
    // The new verifier must be stored before other sessions are dropped; if storing fails, the old
    // password stays in force and nobody is logged out.
    if (!context.store->setVerifier(id, Encryptor::sha256(newPassword.toLatin1())))
        return ok('\0');
    // Whoever logged in with the old password is logged out; this log-in stays.
    context.sessions->removeOthers(id, session.id);
    return ok('\x01');
}

EnvelopedHandler::Reply AccountActionHandler::setState(
    const SessionRecord& session, const QByteArray& payload)
{
    if (payload.size() < 2)
        return failed();
    const int state = quint8(payload.at(1));
    // An unknown state never reaches the store. Publishing has to wait until the state is stored,
    // because the woken polls read it from there.
    if (!isKnownState(state) || !context.store->setState(session.accountId, state))
        return failed();
    publishFriendListChanges(context, session.accountId);
    return ok(char(state));
}

EnvelopedHandler::Reply AccountActionHandler::setOfflineMessage(
    const SessionRecord& session, const QByteArray& payload)
{
    // 07 00 "<MSG>" text "</MSG>": the text runs to the last "</MSG>", so a message that
    // itself contains "</MSG>" is kept whole.
    bool wrapped = false;
    const QByteArray inner = ListFormats::unwrapMSG(payload.mid(2), &wrapped);
    if (!wrapped)
        return failed();
    // Only the text before the first NUL is kept, and the length limit below applies to that part.
    const QString message = Protocol::textUpToNul(inner);
    // The size is in UTF-16 units, so a character outside the basic plane counts as two. A message
    // that is too long is rejected as a whole, not cut, and the stored one stays.
    if (message.size() > MaxOfflineMessageLength
        || !context.store->setOfflineMessage(session.accountId, message))
        return failed();
    return ok('\0');
}

// ---- friend.php -----------------------------------------------------------------------

AccountFriendHandler::AccountFriendHandler(ServerContext& context)
    : EnvelopedHandler(context, AccountService)
{
    // Without a live hub m_polls stays null, and heldFriendList then answers at once even when the
    // client offers to wait.
    if (context.live)
        m_polls = std::make_unique<HeldPolls>(context.live);
}

AccountFriendHandler::~AccountFriendHandler() = default;

// The first 12 digest bytes become 24 hex digits, so with its quotes a tag is 26 bytes long.
QByteArray AccountFriendHandler::tagOf(const QByteArray& data)
{
    return '"' + Encryptor::sha256(data).left(12).toHex() + '"';
}

namespace {

constexpr qint64 PresenceRecheckMinMs = 100;

// An entity tag as "If-None-Match" carries it, without a weak marker: "abc" and W/"abc"
// name the same list here.
QByteArray strongTag(QByteArray tag)
{
    tag = tag.trimmed();
    if (tag.startsWith("W/"))
        tag = tag.mid(2);
    return tag;
}

} // namespace

// *asked is written on every path. Declines the client names as seen are deleted before the
// remaining ones are read, so a notice it has confirmed is not sent again.
QList<QString> AccountFriendHandler::takeFriendNotices(const SessionRecord& session, bool* asked)
{
    *asked = FriendNotices::asksForDeclines(
        request().header(FriendNotices::noticesHeader().toLower().constData()));
    if (!*asked)
        return {};
    const QString& me = session.accountId;
    // The list is opened with the session key, the same key sealIDs uses for the notices sent to
    // the client.
    const QList<QString> seen = FriendNotices::openIDs(
        session.key, request().header(FriendNotices::seenHeader().toLower().constData()));
    for (const QString& decliner : seen)
        context.store->removeDecline(decliner, me);
    return context.store->declinesShownTo(me);
}

QByteArray AccountFriendHandler::listTag(const QByteArray& data, const QList<QString>& declines)
{
    // A decline changes no byte of the list, but a held poll that asked for it must wake.
    if (declines.isEmpty())
        return tagOf(data);
    // QByteArrayLiteral takes its length from the array, so the leading NUL is kept; as a plain C
    // string this would end at once. The decline IDs become part of the digest, so a change in
    // them changes the tag.
    return tagOf(data + QByteArrayLiteral("\0declined:")
        + QStringList(declines).join(QLatin1Char(',')).toLatin1());
}

// Builds the current list first and holds the request only if the client asked to wait and already
// has exactly this list. In all other cases the list just built is the answer.
EnvelopedHandler::Reply AccountFriendHandler::heldFriendList(const SessionRecord& session)
{
    const QString& me = session.accountId;
    const int wait = LiveHub::requestedWait(request().header(LiveHub::PreferHeader));
    bool notices = false;
    const QList<QString> declines = takeFriendNotices(session, &notices);
    if (!declines.isEmpty())
        addReplyHeader(
            FriendNotices::declinedHeader(), FriendNotices::sealIDs(session.key, declines));
    // Stays 0 when no friend is shown present; then there is no presence to run out and no recheck
    // is scheduled.
    qint64 nextChange = 0;
    Reply reply = friendList(me, &nextChange);
    if (wait <= 0)
        return reply;
    const QByteArray tag = listTag(reply.data, declines);
    const QByteArray applied = "wait=" + QByteArray::number(wait);
    addReplyHeader(LiveHub::ETagHeader, tag);
    addReplyHeader(LiveHub::PreferenceAppliedHeader, applied);
    const QByteArray known = request().header(LiveHub::IfNoneMatchHeader);
    // A missing or different tag means the client's copy is absent or outdated, so waiting would
    // only delay the news.
    if (!m_polls || known.isNull() || strongTag(known) != tag)
        return reply;
    std::shared_ptr<HeldReply> held = holdReply(session);
    if (!held)
        return reply;
    // Presence runs out without anybody saying so: look again when the first friend shown
    // present would be shown Offline.
    auto recheckAt = std::make_shared<qint64>(nextChange);
    // Deadlines are in the hub's time, while recheckAt is in context time. The cast comes before
    // the multiplication so that a large wait cannot overflow int.
    const qint64 deadline = LiveHub::now() + qint64(wait) * 1000;
    const QByteArray key = session.key;
    // Waits on the topic of the caller's own ID, the one publishFriendListChanges and addOrRemove
    // publish to. The callbacks can run after this method has returned, so they capture copies,
    // not references to the session. The first returns true once it has answered and false to go
    // on waiting.
    m_polls->hold(
        held, LiveHub::Topic::Friends, me, deadline,
        [this, me, key, notices, tag, applied, recheckAt](HeldReply& out, bool final) {
            // Has to be in place before both reads and be checked after them, so that a list read
            // during a store fault is not taken for a change and sent.
            const StoreFaultScope faults(context.store);
            qint64 next = 0;
            const Reply now = friendList(me, &next);
            const QList<QString> declinesNow =
                notices ? context.store->declinesShownTo(me) : QList<QString>();
            if (faults.failed()) {
                out.sendServerError();
                return true;
            }
            const QByteArray current = listTag(now.data, declinesNow);
            // On the final call the list is sent even if unchanged. Otherwise an equal tag keeps
            // the poll held, and only the time of the next presence check moves.
            if (!final && current == tag) {
                *recheckAt = next;
                return false;
            }
            HttpHeaders headers { { LiveHub::ETagHeader, current },
                { LiveHub::PreferenceAppliedHeader, applied } };
            if (!declinesNow.isEmpty())
                headers.append(
                    { FriendNotices::declinedHeader(), FriendNotices::sealIDs(key, declinesNow) });
            out.send(now, headers);
            return true;
        },
        [this, recheckAt]() -> qint64 {
            if (*recheckAt <= 0)
                return 0;
            // Not sooner than that: a clock that stands still must not make this spin.
            return LiveHub::now() + qMax<qint64>(PresenceRecheckMinMs, *recheckAt - context.now());
        });
    return reply;
}

void publishFriendListChanges(ServerContext& context, const QString& account)
{
    if (!context.live)
        return;
    // Publishes to each friend's topic and not to the account's own, since its state appears in
    // their lists and not in its own.
    for (const FriendRecord& f : context.store->friends(account))
        context.live->publish(LiveHub::Topic::Friends, f.id);
}

// Only the friend list needs the whole session, because its notices are opened and sealed with the
// session key; the other operations need just the account ID.
EnvelopedHandler::Reply AccountFriendHandler::handlePayload(
    const SessionRecord& session, const QByteArray& payload)
{
    if (payload.isEmpty())
        return refused();
    const QString& me = session.accountId;
    switch (quint8(payload.at(0))) {
    case Protocol::FriendList:
        return heldFriendList(session);
    case Protocol::FriendAdd:
        return addOrRemove(me, payload, true);
    case Protocol::FriendRemove:
        return addOrRemove(me, payload, false);
    case Protocol::FriendRemarks:
        return remarks(me, payload);
    case Protocol::FriendSetRemark:
        return setRemark(me, payload);
    case Protocol::FriendInformation:
        return information(me, payload);
    default:
        return refused();
    }
}

// Has to be kept in step with the switch in handlePayload: a new read-only command must be listed
// here, or it counts as a change, as unknown codes do.
bool AccountFriendHandler::changesState(const QByteArray& payload) const
{
    // Polls (the list, remarks, information) only read.
    if (payload.isEmpty())
        return false;
    switch (quint8(payload.at(0))) {
    case Protocol::FriendList:
    case Protocol::FriendRemarks:
    case Protocol::FriendInformation:
        return false;
    default:
        return true;
    }
}

int AccountFriendHandler::reportedState(const FriendRecord& f, qint64* nextChange)
{
    // Hidden friends and friends whose client stopped polling show as Offline.
    const int offline = int(OnlineState::Offline);
    if (f.state == int(OnlineState::Hide) || !isKnownState(f.state))
        return offline;
    if (!context.sessions->isPresent(f.id, f.lastSeen))
        return offline;
    // The friend turns Offline once the presence timeout has passed since the last activity:
    // activity at 1000 with a timeout of 30000 gives 31001. friendList passes the same pointer for
    // each friend, so the earliest such time remains, with 0 meaning none yet.
    if (nextChange) {
        const qint64 until = context.sessions->lastActivity(f.id, f.lastSeen)
            + context.settings.presenceTimeoutMs + 1;
        if (*nextChange <= 0 || until < *nextChange)
            *nextChange = until;
    }
    return f.state;
}

// Writes three blocks, also when they are empty: "b" for accounts that removed me, "w" for those
// asking me, "c" for friends with their state, as in "<ID s=4>12345</ID>". The tag is a digest of
// these bytes, so a change in order counts as a change too.
EnvelopedHandler::Reply AccountFriendHandler::friendList(const QString& me, qint64* nextChange)
{
    QList<ListFormats::IDListEntry> friends;
    for (const FriendRecord& f : context.store->friends(me))
        friends.append(ListFormats::IDListEntry { f.id, reportedState(f, nextChange) });
    QByteArray data;
    data.append(ListFormats::writeIDListBlock("b", context.store->removalsShownTo(me)))
        .append(ListFormats::writeIDListBlock("w", context.store->requestsTo(me)))
        .append(ListFormats::writeIDListBlock("c", friends));
    return ok('\0', data);
}

// Each ID is handled in its own transaction, so one failure does not undo or stop the others. The
// "f" block names the IDs that failed; an empty block means all succeeded.
EnvelopedHandler::Reply AccountFriendHandler::addOrRemove(
    const QString& me, const QByteArray& payload, bool add)
{
    QList<QString> ids = requestedIDs(payload);
    if (ids.isEmpty())
        ids.append(QString()); // nothing readable was asked for: report it as a failure
    QList<QString> failedIDs;
    for (const QString& id : qAsConst(ids)) {
        // The events go out only after the commit, so woken polls see the result. Where nothing
        // visible changed, they find the same tag and go on waiting.
        if (!(add ? addFriend(me, id) : removeFriend(me, id))) {
            failedIDs.append(id);
        } else if (context.live) {
            // Both lists show it: a request, a friendship, a removal notice.
            context.live->publish(LiveHub::Topic::Friends, me);
            context.live->publish(LiveHub::Topic::Friends, id);
        }
    }
    return ok('\0', ListFormats::writeIDListBlock("f", failedIDs));
}

// The first argument of the request, decline and removal calls is the side that acted. If A adds
// B, a request from A is stored; when B then adds A, hasRequest(A, B) holds and they become
// friends.
bool AccountFriendHandler::addFriend(const QString& me, const QString& other)
{
    Store* store = context.store;
    if (!AccountRules::isValidID(other) || other == me || !store->accountExists(other))
        return false;
    const qint64 now = context.now();
    Transaction t(store);
    bool ok = t.isActive();
    // Asking again (or answering) makes an old decline between the two stale.
    store->removeDecline(other, me);
    store->removeDecline(me, other);
    if (store->areFriends(me, other)) {
        // Already friends: nothing to ask.
    } else if (store->hasRequest(other, me)) {
        // The other side asked first: this answers it and both become friends.
        ok = ok && store->addFriendship(me, other, now);
        // Requests in both directions go once the friendship exists, so neither side still sees an
        // open request from a friend.
        store->removeRequest(other, me);
        store->removeRequest(me, other);
    } else {
        ok = ok && store->addRequest(me, other, now);
    }
    // Re-adding answers a removal notice the other side left for me, and a new request
    // supersedes a notice I left for the other side.
    store->removeRemoval(other, me);
    store->removeRemoval(me, other);
    return ok && t.commit();
}

// One command ends a friendship, declines a request, withdraws my own or dismisses a removal
// notice, depending on what exists between the two. If nothing does, it still succeeds.
bool AccountFriendHandler::removeFriend(const QString& me, const QString& other)
{
    Store* store = context.store;
    if (!AccountRules::isValidID(other) || other == me || !store->accountExists(other))
        return false;
    const qint64 now = context.now();
    Transaction t(store);
    bool ok = t.isActive();
    if (store->areFriends(me, other)) {
        // The other side is told in its "b" block until it answers.
        ok = ok && store->removeFriendship(me, other) && store->addRemoval(me, other, now);
    } else if (store->hasRequest(other, me)) {
        // A decline: the other side's client hears of it if it asks (friend notices).
        ok = ok && store->addDecline(me, other, now);
    }
    // Must stay after the hasRequest check above; with the request already gone, the decline would
    // not be recorded.
    store->removeRequest(other, me); // declines a request from the other side
    store->removeRequest(me, other); // withdraws my own request
    store->removeRemoval(other, me); // answers the other side's removal of me
    return ok && t.commit();
}

EnvelopedHandler::Reply AccountFriendHandler::remarks(const QString& me, const QByteArray& payload)
{
    const QHash<QString, QString> notes = context.store->remarks(me);
    QList<ListFormats::MListItem> items;
    // Each requested ID gets one item, an empty one if it has no remark, because the items carry
    // no ID and the client can match them only by position.
    for (const QString& id : requestedIDs(payload))
        items.append(ListFormats::MListItem { "NOTE", ListText::forList(notes.value(id)) });
    return ok('\0', ListFormats::writeMList(items));
}

EnvelopedHandler::Reply AccountFriendHandler::setRemark(
    const QString& me, const QByteArray& payload)
{
    // 0C 00, ID field (8), length (16-bit LE, text bytes + 1), UTF-8 text, 00
    if (payload.size() < 12)
        return failed();
    const QByteArray field = payload.mid(2, 8);
    const int nul = field.indexOf('\0');
    const QString other = QString::fromLatin1(nul < 0 ? field : field.left(nul));
    // For the text "hi" the length is 3: two text bytes and the NUL. Only length - 1 bytes must be
    // present, so the closing NUL may be missing. Length 1 is an empty remark, and 0 is rejected.
    const int length = qFromLittleEndian<quint16>(payload.constData() + 10);
    const int available = payload.size() - 12;
    if (length < 1 || length - 1 > available)
        return failed();
    const QString remark = Protocol::textUpToNul(payload.mid(12, length - 1));
    // setRemark comes last in the chain, so nothing is written unless every check before it has
    // passed.
    if (remark.size() > MaxRemarkLength || !AccountRules::isValidID(other)
        || !context.store->accountExists(other) || !context.store->setRemark(me, other, remark))
        return failed();
    return ok('\0');
}

// An account that removed me stays viewable while its notice is in my "b" block. Having removed
// somebody myself does not count.
bool AccountFriendHandler::mayView(const QString& me, const QString& other)
{
    Store* store = context.store;
    return other == me || store->areFriends(me, other) || store->hasRequest(other, me)
        || store->hasRequest(me, other) || store->removalsShownTo(me).contains(other);
}

EnvelopedHandler::Reply AccountFriendHandler::information(
    const QString& me, const QByteArray& payload)
{
    QList<ListFormats::MListItem> items;
    for (const QString& id : requestedIDs(payload)) {
        // Invalid, unrelated and nonexistent IDs are left out alike, so the reply does not tell a
        // stranger whether an account exists. Positions therefore shift, which is why each "MSG"
        // follows an "ID" item.
        if (!AccountRules::isValidID(id) || !mayView(me, id))
            continue;
        const std::optional<AccountRecord> account = context.store->account(id);
        if (!account)
            continue;
        items.append(ListFormats::MListItem { "ID", id.toLatin1() });
        items.append(ListFormats::MListItem { "MSG", ListText::forList(account->offlineMessage) });
    }
    return ok('\0', ListFormats::writeMList(items));
}

// The router takes ownership of the handlers. All are built on the same context, which is how a
// state set on the action path reaches lists held on the friend path.
void registerAccountService(Router& router, ServerContext& context)
{
    router.add("/Account/log/login.php", std::make_unique<LoginHandler>(context));
    router.add("/Account/acc/action.php", std::make_unique<AccountActionHandler>(context));
    router.add("/Account/acc/friend.php", std::make_unique<AccountFriendHandler>(context));
}
