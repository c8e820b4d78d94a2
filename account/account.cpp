#include "account/account.h"

#include "account/account_p.h"
#include "account/friendnotices.h"
#include "crypto/encryptor.h"
#include "protocol/accountrules.h"
#include "protocol/listformats.h"
#include "protocol/protocol.h"

namespace {

const int AccountServerKind = 1;
const int RequestFinishedEvent = 1;

QString loginPath()
{
    return QStringLiteral("/Account/log/login.php");
}
QString actionPath()
{
    return QStringLiteral("/Account/acc/action.php");
}
QString friendPath()
{
    return QStringLiteral("/Account/acc/friend.php");
}

QByteArray bytes(std::initializer_list<quint8> values)
{
    QByteArray out;
    out.reserve(int(values.size()));
    for (quint8 v : values)
        out.append(char(v));
    return out;
}

// A friend-server query about one account: the command bytes, then that ID as a one-entry
// IDList. IDs that do not fit the 8-byte field are refused before anything is sent.
bool sendOneIDQuery(AccountPrivate* d, int kind, std::initializer_list<quint8> command,
    const QString& ID, int& queryID)
{
    if (!Protocol::fitsIDField(ID))
        return false;
    QByteArray body = bytes(command);
    body += ListFormats::writeIDList({ ID });
    return d->sendQuery(kind, friendPath(), body, queryID);
}

// Maps the state code of the log-in reply; unknown codes mean "no state".
Account::OnlineState loginState(quint8 code)
{
    switch (code) {
    case 1:
        return Account::Online;
    case 2:
        return Account::Offline;
    case 4:
        return Account::Busy;
    case 5:
        return Account::Hide;
    default:
        return Account::NoState;
    }
}

// Splits a reply payload (status byte first) into what follows the status bytes of the
// given kind. Returns the strip flag; when it is false, rest is the data unchanged.
bool stripStatus(int kind, const QByteArray& data, QByteArray& rest)
{
    rest = data;
    if (data.size() <= 1)
        return false;
    switch (kind) {
    case AccountPrivate::SetPassword:
        if (quint8(data.at(1)) != 1)
            return false;
        rest = data.mid(1);
        return true;
    case AccountPrivate::SetState:
        rest = data.mid(1);
        return true;
    default:
        rest = data.mid(2);
        return true;
    }
}

// A server that cannot store answers either log-in step with its one-byte server-error
// status instead of a key or session reply.
bool isServerErrorReply(const QByteArray& reply)
{
    return reply.size() == 1 && quint8(reply.at(0)) == Protocol::StatusRefusedToo;
}

Account::QueryError queryErrorFor(int channelResult)
{
    switch (channelResult) {
    case RequestManager::TransportError:
        return Account::QueryError::NetworkError;
    case RequestManager::VersionNotSupported:
        return Account::QueryError::VersionNotSupported;
    default:
        return Account::QueryError::UnknownError;
    }
}

} // namespace

AccountPrivate::AccountPrivate(Account* q, ServerConnection* connection)
    : q(q)
    , channel(connection)
{
    connect(&channel, &RequestManager::requestFinished, this, &AccountPrivate::onRequestFinished,
        Qt::DirectConnection);
}

void AccountPrivate::onRequestFinished(int requestID)
{
    emit privateEvent(RequestFinishedEvent, requestID);
}

bool AccountPrivate::sendQuery(int kind, const QString& path, const QByteArray& body, int& queryID,
    const ServerConnection::HeaderList& headers, int heldMs)
{
    int requestID = 0;
    if (headers.isEmpty()) {
        QByteArray unused;
        if (channel.sendData(body, unused, AccountServerKind, path, false, requestID) != 0)
            return false;
    } else {
        ServerConnection::RequestOptions options;
        options.headers = headers;
        options.heldMs = heldMs;
        if (channel.sendDataParts(body, nullptr, 0, AccountServerKind, path, options, requestID)
            != 0)
            return false;
    }
    pendingQueries.append({ requestID, kind, {}, {} });
    queryID = requestID;
    return true;
}

bool AccountPrivate::takePending(int requestID, PendingQuery& query)
{
    for (int i = 0; i < pendingQueries.size(); ++i) {
        if (pendingQueries.at(i).requestID == requestID) {
            query = pendingQueries.takeAt(i);
            return true;
        }
    }
    return false;
}

QByteArray AccountPrivate::passwordKey() const
{
    return Encryptor::hmacSha256(passwordHash, accountID.toLatin1()).left(16);
}

bool AccountPrivate::sendKeyRequest()
{
    const QByteArray kpw = passwordKey();
    const QByteArray r = Encryptor::randomBytes(16);
    handshakeKey = r;

    QByteArray c1;
    Encryptor::encrypt(Encryptor::AES, r, kpw, c1);

    QByteArray body = bytes({ Protocol::LoginCommand, 0x01 });
    body += Encryptor::shiftBytes(ListFormats::toIDField(accountID), c1, 0x80);
    body += c1;

    QByteArray unused;
    int requestID = 0;
    if (channel.sendRawData(body, unused, AccountServerKind, loginPath(), false, requestID) != 0)
        return false;
    pendingQueries.append({ requestID, Handshake, {}, {} });
    handshakeRequestID = requestID;
    handshakeState = WaitKey;
    return true;
}

bool AccountPrivate::collectHandshakeReply(int requestID, QByteArray& reply, int& result)
{
    handshakeState = Idle;
    result = channel.getReply(requestID, reply);
    if (result == RequestManager::TransportError) {
        emit q->verifyFinished(Account::NetworkError);
        return false;
    }
    return true;
}

void AccountPrivate::handleKeyReply(int requestID)
{
    QByteArray reply;
    int result = 0;
    if (!collectHandshakeReply(requestID, reply, result))
        return;
    if (result == RequestManager::VersionNotSupported) {
        emit q->verifyFinished(Account::VersionNotSupported);
        return;
    }
    if (result != 0) {
        // A reply that the transport could not deliver in usable form (too short, or not
        // found): the log-in cannot go on, and the log-in window must not wait for ever.
        emit q->verifyFinished(Account::UnknownError);
        return;
    }
    if (isServerErrorReply(reply)) {
        emit q->verifyFinished(Account::ServerError);
        return;
    }
    if (reply.size() <= 15) {
        emit q->verifyFinished(Account::AuthenticationFailed);
        return;
    }

    const QByteArray kpw = passwordKey();
    QByteArray x;
    Encryptor::decrypt(Encryptor::AES, reply.mid(1), kpw, x);
    // X has 16 bytes in a valid reply; otherwise Ks is empty and the server refuses the
    // session request, which ends the log-in as AuthenticationFailed.
    const QByteArray ks = Encryptor::xorBytes(handshakeKey, x);
    handshakeKey = ks;

    const QByteArray idField = ListFormats::toIDField(accountID);
    QByteArray proof;
    Encryptor::encrypt(Encryptor::AES, passwordHash.left(16) + bytes({ 0x01 }), ks, proof);

    QByteArray body = bytes({ Protocol::LoginCommand, 0x02 });
    body += Encryptor::hmacSha256(idField, ks).left(8);
    body += proof;

    QByteArray unused;
    int nextID = 0;
    if (channel.sendRawData(body, unused, AccountServerKind, loginPath(), false, nextID) != 0) {
        // The transport refused the second step (no server address, network down): the
        // same outcome as a failed exchange.
        emit q->verifyFinished(Account::NetworkError);
        return;
    }
    pendingQueries.append({ nextID, Handshake, {}, {} });
    handshakeRequestID = nextID;
    handshakeState = WaitSession;
}

void AccountPrivate::handleSessionReply(int requestID)
{
    QByteArray reply;
    int result = 0;
    if (!collectHandshakeReply(requestID, reply, result))
        return;
    if (result == 0 && isServerErrorReply(reply)) {
        emit q->verifyFinished(Account::ServerError);
        return;
    }
    if (result != 0 || reply.size() <= 15) {
        emit q->verifyFinished(Account::AuthenticationFailed);
        return;
    }

    QByteArray p;
    Encryptor::decrypt(Encryptor::AES, reply.mid(17), handshakeKey, p);
    // The checksum also catches a failed decryption (empty P). A checked P must still hold
    // the state, the reserved field and a whole session key: a shorter one would give a
    // session that no later request could use.
    if (p.size() < 4 || p.left(4) != Encryptor::crc32(p.mid(4)) || p.size() < 4 + 20) {
        emit q->verifyFinished(Account::UnknownError);
        return;
    }
    p.remove(0, 4);

    sessionID = reply.mid(1, 16);
    state = loginState(quint8(p.at(1)));
    sessionKey = p.mid(4, 16);
    offlineMsg = ListFormats::valueText(p.mid(20)).trimmed();
    userID = accountID;
    channel.setSession(sessionID, sessionKey);
    handshakeState = Verified;
    emit q->verifyFinished(Account::Ok);
}

void AccountPrivate::handleReply(const PendingQuery& query, QByteArray data)
{
    const int queryID = query.requestID;
    QByteArray rest;
    const bool stripped = stripStatus(query.kind, data, rest);
    data.clear();

    switch (query.kind) {
    case ResetSession: {
        // A new session needs both its 16-byte ID and its 16-byte key; a shorter reply keeps
        // the session in use instead of replacing it with a truncated key.
        QByteArray newID, newKey;
        const bool successful = stripped && Protocol::readNewSession(rest, &newID, &newKey);
        if (successful) {
            sessionID = newID;
            sessionKey = newKey;
            channel.setSession(sessionID, sessionKey);
        }
        emit q->resetSessionFinished(queryID, successful);
        break;
    }
    case SetPassword:
        emit q->setPasswordFinished(queryID, stripped);
        break;
    case SetState:
        if (stripped)
            state = Account::OnlineState(qint8(rest.at(0)));
        emit q->setStateFinished(queryID, stripped, state);
        break;
    case SetOfflineMsg:
        emit q->setOfflineMsgFinished(queryID, stripped);
        break;
    case QueryFriendList: {
        // Read every block first: receivers may start requests (or nested event loops) from
        // inside the signals, and the reply must not depend on what they do.
        const QList<ListFormats::IDListEntry> removed =
            ListFormats::parseIDList(rest, QByteArrayLiteral("b"));
        const QList<ListFormats::IDListEntry> waiting =
            ListFormats::parseIDList(rest, QByteArrayLiteral("w"));
        const QList<ListFormats::IDListEntry> current =
            ListFormats::parseIDList(rest, QByteArrayLiteral("c"));
        QList<Account::AccountListEntry> friends;
        friends.reserve(current.size());
        for (const ListFormats::IDListEntry& e : current)
            friends.append({ e.ID, Account::OnlineState(e.state) });

        for (const ListFormats::IDListEntry& e : removed)
            emit q->friendRemoved(e.ID);
        for (const ListFormats::IDListEntry& e : waiting)
            emit q->friendRequest(e.ID);
        emit q->queryFriendListFinished(queryID, friends);
        break;
    }
    case AddFriend:
    case RemoveFriend: {
        const bool successful =
            stripped && ListFormats::parseIDList(rest, QByteArrayLiteral("f")).isEmpty();
        if (query.kind == AddFriend)
            emit q->addFriendFinished(queryID, successful);
        else
            emit q->removeFriendFinished(queryID, successful);
        break;
    }
    case QueryFriendRemarks: {
        QList<QString> remarks;
        const QList<QByteArray> items = ListFormats::parseMList(rest, QByteArrayLiteral("NOTE"));
        remarks.reserve(items.size());
        for (const QByteArray& item : items)
            remarks.append(ListFormats::valueText(item));
        emit q->queryFriendRemarksFinished(queryID, remarks);
        break;
    }
    case SetFriendRemarks:
        emit q->setFriendRemarksFinished(queryID, stripped);
        break;
    case QueryFriendInfo: {
        QList<Account::AccountInfoEntry> infos;
        const QList<QByteArray> ids = ListFormats::parseMList(rest, QByteArrayLiteral("ID"));
        infos.reserve(ids.size());
        for (const QByteArray& id : ids)
            infos.append({ ListFormats::valueText(id), QString() });
        const QList<QByteArray> msgs = ListFormats::parseMList(rest, QByteArrayLiteral("MSG"));
        for (int k = 0; k < msgs.size() && k < infos.size(); ++k)
            infos[k].offlineMsg = ListFormats::valueText(msgs.at(k));
        emit q->queryFriendInfoFinished(queryID, infos);
        break;
    }
    default:
        emit q->queryError(queryID, Account::QueryError::UnknownError);
        break;
    }
}

Account::Account(ServerConnection* connection)
    : d(std::make_unique<AccountPrivate>(this, connection))
{
    qRegisterMetaType<Account::OnlineState>("Account::OnlineState");
    qRegisterMetaType<Account::VerifyError>("Account::VerifyError");
    qRegisterMetaType<Account::QueryError>("Account::QueryError");
    qRegisterMetaType<Account::AccountListEntry>("Account::AccountListEntry");
    qRegisterMetaType<Account::AccountInfoEntry>("Account::AccountInfoEntry");
    qRegisterMetaType<QList<Account::AccountListEntry>>("QList<Account::AccountListEntry>");
    qRegisterMetaType<QList<Account::AccountInfoEntry>>("QList<Account::AccountInfoEntry>");
    qRegisterMetaType<QList<QString>>("QList<QString>");
    connect(d.get(), &AccountPrivate::privateEvent, this, &Account::onPrivateEvent,
        Qt::DirectConnection);
}

Account::~Account() = default;

bool Account::isValidID(const QString& ID)
{
    return AccountRules::isValidID(ID);
}

bool Account::isValidPassword(const QString& password)
{
    return AccountRules::isValidPassword(password);
}

bool Account::verify(const QString& ID, const QString& password)
{
    // A new log-in supersedes one still running, whatever its own outcome: the reply of the
    // old attempt is then collected and dropped without a signal (see onPrivateEvent).
    d->handshakeRequestID = 0;
    if (d->handshakeState == AccountPrivate::WaitKey
        || d->handshakeState == AccountPrivate::WaitSession)
        d->handshakeState = AccountPrivate::Idle;

    if (!isValidID(ID)) {
        emit verifyFinished(IncorrectIDFormat);
        return false;
    }
    if (!isValidPassword(password)) {
        emit verifyFinished(IncorrectPasswordFormat);
        return false;
    }
    d->accountID = ID;
    // Another log-in, maybe of another user: the last list's tag says nothing about it.
    d->friendListTag.clear();
    d->reportedDeclines.clear();
    d->unconfirmedDeclines.clear();
    d->passwordHash = Encryptor::sha256(password.toLatin1());
    // A refused hand-over returns false without a signal, like every other operation.
    return d->sendKeyRequest();
}

bool Account::resetSession(int& queryID)
{
    return d->sendQuery(AccountPrivate::ResetSession, actionPath(),
        bytes({ Protocol::ActionResetSession, 0x00 }), queryID);
}

bool Account::setPassword(const QString& oldPassword, const QString& newPassword, int& queryID)
{
    if (!isValidPassword(oldPassword) || !isValidPassword(newPassword))
        return false;
    QByteArray body = bytes({ Protocol::ActionSetPassword, 0x00 });
    body += oldPassword.toLatin1();
    body += '\0';
    body += newPassword.toLatin1();
    body += '\0';
    return d->sendQuery(AccountPrivate::SetPassword, actionPath(), body, queryID);
}

bool Account::setState(OnlineState newState, int& queryID)
{
    if (d->state == NoState)
        return false;
    QByteArray body = bytes({ Protocol::ActionSetState });
    body += char(newState);
    return d->sendQuery(AccountPrivate::SetState, actionPath(), body, queryID);
}

bool Account::setOfflineMsg(const QString& message, int& queryID)
{
    // At most 62 UTF-16 units, never cutting a surrogate pair in half.
    int length = qMin(message.size(), 62);
    if (length < message.size() && length > 0 && message.at(length - 1).isHighSurrogate()
        && message.at(length).isLowSurrogate())
        --length;
    const QString cut = message.left(length);
    QByteArray body = bytes({ Protocol::ActionSetOfflineMessage, 0x00 });
    body += ListFormats::wrapMSG(cut);
    if (!d->sendQuery(AccountPrivate::SetOfflineMsg, actionPath(), body, queryID))
        return false;
    d->offlineMsg = cut;
    return true;
}

ServerConnection::HeaderList AccountPrivate::friendNoticeHeaders() const
{
    ServerConnection::HeaderList headers { { FriendNotices::noticesHeader(),
        FriendNotices::declinedToken() } };
    const QByteArray seen = FriendNotices::sealIDs(sessionKey, unconfirmedDeclines);
    if (!seen.isEmpty())
        headers.append({ FriendNotices::seenHeader(), seen });
    return headers;
}

void AccountPrivate::handleDeclines(
    const PendingQuery& query, const ServerConnection::HeaderList& headers)
{
    const QList<QString> declined = FriendNotices::openIDs(
        sessionKey, HeldPollHeaders::value(headers, FriendNotices::declinedHeader()));
    // Named as seen and not reported again: the server let them go. A later decline by the
    // same account is news again.
    for (const QString& ID : query.seenDeclines) {
        if (!declined.contains(ID)) {
            unconfirmedDeclines.removeAll(ID);
            reportedDeclines.removeAll(ID);
        }
    }
    for (const QString& ID : declined) {
        if (reportedDeclines.contains(ID))
            continue;
        reportedDeclines.append(ID);
        unconfirmedDeclines.append(ID);
        emit q->friendRequestDeclined(ID);
    }
}

bool Account::queryFriendList(int& queryID)
{
    if (!d->sendQuery(AccountPrivate::QueryFriendList, friendPath(),
            bytes({ Protocol::FriendList, 0x02 }), queryID, d->friendNoticeHeaders()))
        return false;
    d->pendingQueries.last().seenDeclines = d->unconfirmedDeclines;
    return true;
}

HeldPollJob* Account::pollFriendList(int waitSeconds)
{
    ServerConnection::HeaderList headers { { HeldPollHeaders::prefer(),
        HeldPollHeaders::preferWait(waitSeconds) } };
    if (!d->friendListTag.isEmpty())
        headers.append({ HeldPollHeaders::ifNoneMatch(), d->friendListTag });
    headers.append(d->friendNoticeHeaders());
    int requestID = 0;
    if (!d->sendQuery(AccountPrivate::QueryFriendList, friendPath(),
            bytes({ Protocol::FriendList, 0x02 }), requestID, headers, waitSeconds * 1000))
        return nullptr;
    auto* job = new HeldPollJob(requestID, waitSeconds, d.get());
    d->pendingQueries.last().job = job;
    d->pendingQueries.last().seenDeclines = d->unconfirmedDeclines;
    return job;
}

bool Account::holdingGranted() const
{
    return d->holdingGranted;
}

QByteArray Account::friendListTag() const
{
    return d->friendListTag;
}

bool Account::addFriend(const QString& ID, int& queryID)
{
    return sendOneIDQuery(
        d.get(), AccountPrivate::AddFriend, { Protocol::FriendAdd, 0x00 }, ID, queryID);
}

bool Account::removeFriend(const QString& ID, int& queryID)
{
    return sendOneIDQuery(
        d.get(), AccountPrivate::RemoveFriend, { Protocol::FriendRemove, 0x00 }, ID, queryID);
}

bool Account::queryFriendRemarks(const QList<QString>& IDs, int& queryID)
{
    for (const QString& ID : IDs) {
        if (!Protocol::fitsIDField(ID))
            return false;
    }
    QByteArray body = bytes({ Protocol::FriendRemarks, 0x00 });
    body += ListFormats::writeIDList(IDs);
    return d->sendQuery(AccountPrivate::QueryFriendRemarks, friendPath(), body, queryID);
}

bool Account::setFriendRemarks(const QString& ID, const QString& remarks, int& queryID)
{
    if (!Protocol::fitsIDField(ID))
        return false;
    const QByteArray text = remarks.toUtf8();
    // The length field has 16 bits and counts the closing NUL; longer remarks cannot be
    // described truthfully.
    if (text.size() + 1 > 0xFFFF)
        return false;
    const quint16 length = quint16(text.size() + 1);
    QByteArray body = bytes({ Protocol::FriendSetRemark, 0x00 });
    body += ListFormats::toIDField(ID);
    body += char(length & 0xFF);
    body += char(length >> 8);
    body += text;
    body += '\0';
    return d->sendQuery(AccountPrivate::SetFriendRemarks, friendPath(), body, queryID);
}

bool Account::queryFriendInfo(const QString& ID, int& queryID)
{
    return sendOneIDQuery(d.get(), AccountPrivate::QueryFriendInfo,
        { Protocol::FriendInformation, 0x01 }, ID, queryID);
}

QString Account::userID() const
{
    return d->userID;
}

QByteArray Account::sessionID() const
{
    return d->sessionID;
}

QByteArray Account::sessionKey() const
{
    return d->sessionKey;
}

Account::OnlineState Account::state() const
{
    return d->state;
}

QString Account::offlineMsg() const
{
    return d->offlineMsg;
}

void Account::onPrivateEvent(int eventType, int data)
{
    if (eventType != RequestFinishedEvent)
        return;
    // The entry leaves the list before anything else happens: signal receivers may send
    // new requests, and the transport may hand this very ID out again.
    AccountPrivate::PendingQuery query;
    if (!d->takePending(data, query))
        return; // another service's request on the shared transport

    if (query.kind == AccountPrivate::Handshake) {
        if (query.requestID != d->handshakeRequestID) {
            // Reply of a log-in that a newer verify() superseded: collect it so the
            // transport can let it go, and drop it.
            QByteArray stale;
            d->channel.getReply(query.requestID, stale);
            return;
        }
        d->handshakeRequestID = 0;
        if (d->handshakeState == AccountPrivate::WaitKey)
            d->handleKeyReply(query.requestID);
        else if (d->handshakeState == AccountPrivate::WaitSession)
            d->handleSessionReply(query.requestID);
        return;
    }

    QByteArray reply;
    ServerConnection::HeaderList headers;
    const int result = d->channel.getReply(query.requestID, reply, headers);
    const QPointer<HeldPollJob> job = query.job;
    if (result != 0) {
        const QueryError error = queryErrorFor(result);
        emit queryError(query.requestID, error);
        if (job)
            job->finishFailed(int(error));
        return;
    }
    if (query.kind == AccountPrivate::QueryFriendList) {
        // Every friend-list reply is the whole list: whichever came last is what we have.
        const QByteArray tag =
            HeldPollHeaders::entityTag(HeldPollHeaders::value(headers, HeldPollHeaders::etag()));
        if (!tag.isEmpty())
            d->friendListTag = tag;
        if (job) {
            const bool granted = HeldPollHeaders::grantedWait(headers) >= 0;
            if (granted != d->holdingGranted) {
                d->holdingGranted = granted;
                emit holdingGrantedChanged(granted);
            }
        }
    }
    if (job)
        job->setAnswerDigest(reply); // the whole list: the same list again is no news
    if (query.kind == AccountPrivate::QueryFriendList)
        d->handleDeclines(query, headers);
    d->handleReply(query, reply);
    if (job)
        job->finishAnswered(headers);
}
