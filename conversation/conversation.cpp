#include "conversation/conversation.h"

#include "conversation/conversation_p.h"
#include "conversation/messagecontent.h"
#include "crypto/encryptor.h"
#include "protocol/listformats.h"
#include "protocol/protocol.h"
#include "storage/peersession.h"

#include <QMetaObject>
#include <QRandomGenerator>

#include <algorithm>

namespace {

const int RecordServerKind = Protocol::RecordServer;
const int KeySize = Protocol::SessionKeySize;

QString loginPath()
{
    return QStringLiteral("/Record/log/login.php");
}
QString listPath()
{
    return QStringLiteral("/Record/query/get.php");
}
QString actionPath()
{
    return QStringLiteral("/Record/query/action.php");
}

Conversation::QueryError queryErrorFor(int result)
{
    switch (result) {
    case RequestManager::TransportError:
        return Conversation::QueryError::NetworkError;
    case RequestManager::VersionNotSupported:
        return Conversation::QueryError::VersionNotSupported;
    default:
        return Conversation::QueryError::UnknownError;
    }
}

Conversation::VerifyError verifyErrorFor(int result)
{
    switch (result) {
    case RequestManager::TransportError:
        return Conversation::NetworkError;
    case RequestManager::VersionNotSupported:
        return Conversation::VersionNotSupported;
    default:
        return Conversation::UnknownError;
    }
}

// The delivery header alone: what every record request carries.
ServerConnection::RequestOptions deliveryOptions()
{
    ServerConnection::RequestOptions options;
    options.headers.append({ RecordTransfer::deliveryHeader(), QByteArrayLiteral("1") });
    return options;
}

// A message list asks with 0x01 and one byte of noise.
QByteArray messageListBody()
{
    QByteArray body;
    body.append(char(0x01));
    body.append(char(QRandomGenerator::global()->generate() & 0xFF));
    return body;
}

void registerMetaTypes()
{
    static const bool registered = [] {
        qRegisterMetaType<Conversation::MessageListEntry>("Conversation::MessageListEntry");
        qRegisterMetaType<Conversation::MessageEntry>("Conversation::MessageEntry");
        qRegisterMetaType<QList<Conversation::MessageListEntry>>(
            "QList<Conversation::MessageListEntry>");
        qRegisterMetaType<QList<Conversation::MessageEntry>>("QList<Conversation::MessageEntry>");
        qRegisterMetaType<Conversation::VerifyError>("Conversation::VerifyError");
        qRegisterMetaType<Conversation::QueryError>("Conversation::QueryError");
        return true;
    }();
    Q_UNUSED(registered);
}

} // namespace

// ---------------------------------------------------------------------------------------
// ConversationPrivate

ConversationPrivate::ConversationPrivate(Conversation* q, ServerConnection* connection)
    : q(q)
    , channel(connection)
{
    connect(&channel, &RequestManager::requestFinished, this,
        &ConversationPrivate::onRequestFinished, Qt::DirectConnection);
    receiptTimer.setSingleShot(true);
    connect(&receiptTimer, &QTimer::timeout, this, &ConversationPrivate::onReceiptTimer);
}

ConversationPrivate::~ConversationPrivate() = default;

void ConversationPrivate::onRequestFinished(int requestID)
{
    emit privateEvent(RequestFinishedEvent, requestID);
}

bool ConversationPrivate::sendQuery(QueryKind kind, const QString& path, const QByteArray& body,
    int& requestID, const ServerConnection::HeaderList& extraHeaders, int heldMs)
{
    int id = 0;
    const int result = sendRecord(kind, path, body, nullptr, 0, id, extraHeaders, heldMs);
    requestID = id;
    if (result != RequestManager::Ok)
        return false;
    pendingQueries.append(PendingQuery { id, kind, {} });
    return true;
}

int ConversationPrivate::sendRecord(QueryKind kind, const QString& path, const QByteArray& head,
    const char* tail, int tailSize, int& requestID,
    const ServerConnection::HeaderList& extraHeaders, int heldMs)
{
    ServerConnection::RequestOptions options = deliveryOptions();
    options.headers.append(extraHeaders);
    options.heldMs = heldMs;
    // The chunks of an upload keep to one connection: another could reach another process.
    if (kind == MessageChunk)
        options.lane = ServerConnection::Lane::Upload;
    const QList<qint64> receipts = takeReceipts();
    if (!receipts.isEmpty())
        options.headers.append(
            { RecordTransfer::receiptHeader(), RecordTransfer::formatMessageIDs(receipts) });
    int id = 0;
    const int result =
        channel.sendDataParts(head, tail, tailSize, RecordServerKind, path, options, id);
    requestID = id;
    if (result != RequestManager::Ok) {
        returnReceipts(receipts);
        return result;
    }
    if (!receipts.isEmpty())
        receiptsInFlight.insert(id, receipts);
    return result;
}

QString ConversationPrivate::recordServer() const
{
    ServerConnection* connection = channel.connection();
    return connection ? connection->knownServer(RecordServerKind) : QString();
}

bool ConversationPrivate::persistReceived()
{
    if (!receivedUnsaved)
        return true;
    const QString path = receivedMemoryPath();
    // Without a data directory the memory lasts as long as the process; nothing to wait for.
    if (!path.isEmpty() && !received.save(path))
        return false;
    receivedUnsaved = false;
    return true;
}

void ConversationPrivate::queueReceipts(const QString& server, const QList<qint64>& ids)
{
    if (ids.isEmpty())
        return;
    if (server != receiptServer) {
        // Another server's IDs would name other messages there.
        pendingReceipts.clear();
        receiptServer = server;
    }
    pendingReceipts.append(ids);
    if (pendingReceipts.size() > MaxPendingReceipts)
        pendingReceipts.erase(pendingReceipts.begin(),
            pendingReceipts.begin() + (pendingReceipts.size() - MaxPendingReceipts));
    armReceiptTimer();
}

QList<qint64> ConversationPrivate::takeReceipts()
{
    if (pendingReceipts.isEmpty())
        return {};
    const QString server = recordServer();
    if (server.isEmpty())
        return {};
    if (server != receiptServer) {
        pendingReceipts.clear();
        receiptTimer.stop();
        return {};
    }
    // The memory first: a copy that comes after a restart must be recognised.
    if (!persistReceived())
        return {};
    const int count = qMin(pendingReceipts.size(), RecordTransfer::MaxReceiptIDs);
    const QList<qint64> taken = pendingReceipts.mid(0, count);
    pendingReceipts.erase(pendingReceipts.begin(), pendingReceipts.begin() + count);
    if (pendingReceipts.isEmpty())
        receiptTimer.stop();
    return taken;
}

void ConversationPrivate::returnReceipts(const QList<qint64>& ids)
{
    if (ids.isEmpty())
        return;
    pendingReceipts = ids + pendingReceipts;
    if (pendingReceipts.size() > MaxPendingReceipts)
        pendingReceipts.erase(pendingReceipts.begin(),
            pendingReceipts.begin() + (pendingReceipts.size() - MaxPendingReceipts));
    // A server that keeps failing is not asked again every few hundred milliseconds.
    receiptDelayMs = qMin(receiptDelayMs * 2, MaxReceiptDelayMs);
    armReceiptTimer();
}

void ConversationPrivate::settleReceipts(int requestID, int result)
{
    const auto it = receiptsInFlight.find(requestID);
    if (it == receiptsInFlight.end())
        return;
    const QList<qint64> ids = it.value();
    receiptsInFlight.erase(it);
    if (result == RequestManager::Ok)
        receiptDelayMs = ReceiptDelayMs;
    else
        returnReceipts(ids); // the server may not have read them
}

void ConversationPrivate::armReceiptTimer()
{
    if (!pendingReceipts.isEmpty() && !receiptTimer.isActive())
        receiptTimer.start(receiptDelayMs);
}

void ConversationPrivate::onReceiptTimer()
{
    if (pendingReceipts.isEmpty() || !verified)
        return;
    const QString server = recordServer();
    if (!server.isEmpty() && server != receiptServer) {
        pendingReceipts.clear(); // another server's IDs would name other messages there
        return;
    }
    if (server.isEmpty() || !persistReceived()) {
        receiptDelayMs = qMin(receiptDelayMs * 2, MaxReceiptDelayMs);
        armReceiptTimer();
        return;
    }
    int requestID = 0;
    sendQuery(ReceiptCarrier, listPath(), messageListBody(), requestID); // a refusal puts them back
    armReceiptTimer(); // more than one header's worth
}

bool ConversationPrivate::takePending(int requestID, PendingQuery& query)
{
    for (int i = 0; i < pendingQueries.size(); ++i) {
        if (pendingQueries.at(i).requestID == requestID) {
            query = pendingQueries.takeAt(i);
            return true;
        }
    }
    return false;
}

int ConversationPrivate::nextQueryID() const
{
    for (int candidate = 1;; ++candidate) {
        if (!findByQuery(sendQueue, candidate) && !findByQuery(receiveQueue, candidate))
            return candidate;
    }
}

TransferEntry* ConversationPrivate::head(const Queue& queue)
{
    for (const auto& entry : queue) {
        if (entry->stage != TransferEntry::Done)
            return entry.get();
    }
    return nullptr;
}

TransferEntry* ConversationPrivate::findByRequest(const Queue& queue, int requestID)
{
    for (const auto& entry : queue) {
        if (entry->stage == TransferEntry::InFlight && entry->requestID == requestID)
            return entry.get();
    }
    return nullptr;
}

TransferEntry* ConversationPrivate::findByQuery(const Queue& queue, int queryID)
{
    for (const auto& entry : queue) {
        if (entry->queryID == queryID)
            return entry.get();
    }
    return nullptr;
}

void ConversationPrivate::remove(Queue& queue, const TransferEntry* entry)
{
    queue.erase(std::remove_if(queue.begin(), queue.end(),
                    [entry](const std::unique_ptr<TransferEntry>& e) { return e.get() == entry; }),
        queue.end());
}

// Only the head of a queue is worked on. Finishing the head starts the next entry, and a call
// while the head's request is out sends nothing more: each chunk goes out exactly once.
void ConversationPrivate::advanceSendQueue()
{
    for (;;) {
        TransferEntry* entry = head(sendQueue);
        if (!entry || entry->stage != TransferEntry::Waiting)
            return;
        if (sendNextChunk(entry))
            return;
    }
}

void ConversationPrivate::advanceReceiveQueue()
{
    for (;;) {
        TransferEntry* entry = head(receiveQueue);
        if (!entry || entry->stage != TransferEntry::Waiting)
            return;
        if (requestNextReceive(entry))
            return;
    }
}

bool ConversationPrivate::sendNextChunk(TransferEntry* entry)
{
    if (entry->offset == 0)
        entry->handle = QByteArray(KeySize, '\0');
    // Marked before the hand-over: a discovery inside it runs a nested event loop, and
    // whatever runs there must not send this entry a second time.
    entry->stage = TransferEntry::Handing;
    int requestID = 0;
    // The chunk is encrypted straight out of the message: no copy of it per request.
    const int sent = sendRecord(MessageChunk, actionPath(), RecordTransfer::chunkHeader(*entry),
        entry->content.constData() + entry->offset, RecordTransfer::chunkLength(*entry), requestID);
    if (sent == RequestManager::Ok)
        pendingQueries.append(PendingQuery { requestID, MessageChunk, {} });
    if (sent != RequestManager::Ok) {
        entry->stage = TransferEntry::Done;
        emit privateEvent(ChunkRefusedEvent, entry->queryID);
        return false;
    }
    entry->requestID = requestID;
    entry->stage = TransferEntry::InFlight;
    // What the next chunk carries is fixed once the first reply has named the handle: it is
    // sealed while this one's reply is awaited, and goes out as soon as that reply is in.
    const qint64 next = RecordTransfer::nextChunkOffset(*entry);
    if (entry->offset > 0 && next > 0)
        channel.prepareDataParts(RecordTransfer::chunkHeaderAt(*entry, next),
            entry->content.constData() + next, RecordTransfer::chunkLengthAt(*entry, next));
    return true;
}

bool ConversationPrivate::requestNextReceive(TransferEntry* entry)
{
    entry->stage = TransferEntry::Handing;
    int requestID = 0;
    if (!sendQuery(ReceiveReply, actionPath(), RecordTransfer::receiveRequest(*entry), requestID)) {
        entry->stage = TransferEntry::Done;
        emit privateEvent(ReceiveRefusedEvent, entry->queryID);
        return false;
    }
    entry->requestID = requestID;
    entry->stage = TransferEntry::InFlight;
    return true;
}

void ConversationPrivate::handleReply(const PendingQuery& query, int result, const QByteArray& data,
    const ServerConnection::HeaderList& headers)
{
    switch (query.kind) {
    case Login:
        handleLoginReply(query.requestID, result, data);
        return;
    case MessageChunk:
        handleChunkReply(query.requestID, result, data.size() >= 2, data);
        return;
    case ReceiveReply:
        handleReceiveReply(query.requestID, result, data, headers);
        return;
    case ReceiptCarrier:
        return; // asked for by no caller
    default:
        break;
    }
    if (result != RequestManager::Ok) {
        emit q->queryError(query.requestID, queryErrorFor(result));
        return;
    }
    const bool stripped = data.size() >= 2;
    const QByteArray reply = stripped ? data.mid(2) : data;
    switch (query.kind) {
    case ResetSession: {
        // No operation sends a reset yet; a reply to one replaces the session.
        // Both halves whole: a key cut short would make every later request unreadable.
        QByteArray newID, newKey;
        const bool successful = stripped && Protocol::readNewSession(reply, &newID, &newKey);
        if (successful) {
            sessionID = newID;
            sessionKey = newKey;
            channel.setSession(sessionID, sessionKey);
        }
        emit q->resetSessionFinished(query.requestID, successful);
        return;
    }
    case MessageList: {
        QList<Conversation::MessageListEntry> list;
        const QList<QString> IDs = ListFormats::parseRecordIDList(reply, QByteArrayLiteral("v"));
        for (const QString& ID : IDs)
            list.append(Conversation::MessageListEntry { ID });
        emit q->getMessageListFinished(query.requestID, list);
        return;
    }
    case Repair:
        emit q->fixBrokenConnectionFinished(query.requestID, stripped);
        return;
    default:
        emit q->queryError(query.requestID, Conversation::QueryError::UnknownError);
        return;
    }
}

void ConversationPrivate::handleLoginReply(int requestID, int result, const QByteArray& data)
{
    if (requestID != loginRequestID)
        return; // superseded by a later log-in with other credentials
    loginRequestID = 0;
    if (result != RequestManager::Ok) {
        // The log-in's one completion signal carries the channel's failure.
        emit q->verifyFinished(requestID, verifyErrorFor(result));
        return;
    }
    const QByteArray reply = data.size() >= 2 ? data.mid(2) : data;
    storageKey = reply.left(KeySize);
    sessionKey = pendingKey;
    sessionID = pendingSessionID;
    channel.setSession(sessionID, sessionKey);
    verified = true;
    sessionLost = false;
    emit q->verifyFinished(requestID, Conversation::Ok);
}

// A reply whose transfer is gone: the channel's failure if there was one, else unknown.
void ConversationPrivate::reportUnmatchedReply(int requestID, int result)
{
    emit q->queryError(requestID,
        result != RequestManager::Ok ? queryErrorFor(result)
                                     : Conversation::QueryError::UnknownError);
}

void ConversationPrivate::handleChunkReply(
    int requestID, int result, bool stripped, const QByteArray& data)
{
    TransferEntry* entry = findByRequest(sendQueue, requestID);
    if (!entry) {
        reportUnmatchedReply(requestID, result);
        return;
    }
    if (result != RequestManager::Ok) {
        // The chunk may or may not have arrived; the transfer cannot go on, and its caller
        // learns so (through the transfer's one completion signal) instead of waiting for
        // ever with the queue blocked behind it.
        finishSend(entry, false);
        return;
    }
    const QByteArray reply = stripped ? data.mid(2) : data;
    if (entry->offset == 0)
        entry->handle = reply.left(KeySize);
    if (entry->offset + Conversation::MaxChunkSize < entry->content.size()) {
        if (entry->handle.size() != KeySize) {
            // Later chunks must name the transfer; without a handle they cannot.
            finishSend(entry, false);
            return;
        }
        entry->offset += Conversation::MaxChunkSize;
        entry->requestID = 0;
        entry->stage = TransferEntry::Waiting;
        advanceSendQueue();
        return;
    }
    finishSend(entry, stripped);
}

void ConversationPrivate::handleReceiveReply(
    int requestID, int result, const QByteArray& data, const ServerConnection::HeaderList& headers)
{
    TransferEntry* entry = findByRequest(receiveQueue, requestID);
    if (!entry) {
        reportUnmatchedReply(requestID, result);
        return;
    }
    if (result != RequestManager::Ok) {
        finishReceive(entry, false);
        return;
    }
    // The status byte goes; a reply too short for that is read whole (and then fails on its
    // state byte).
    const int from = data.size() >= 2 ? 1 : 0;
    const int before = entry->messages.size();
    const RecordTransfer::ReceiveStep step =
        RecordTransfer::applyReceiveReply(*entry, data, from, maxReceiveSize);
    const int started = entry->messages.size() - before;
    if (started > 0) {
        // The server's IDs for the messages this reply started, in list order.
        while (entry->deliveries.size() < before)
            entry->deliveries.append(Delivery());
        entry->deliveries.append(RecordTransfer::readDeliveries(
            HeldPollHeaders::value(headers, RecordTransfer::messageIdsHeader()),
            HeldPollHeaders::value(headers, RecordTransfer::redeliveredHeader()), started));
    }
    switch (step) {
    case RecordTransfer::ReceiveStep::RequestNext:
        entry->requestID = 0;
        entry->stage = TransferEntry::Waiting;
        advanceReceiveQueue();
        return;
    case RecordTransfer::ReceiveStep::Finished:
        finishReceive(entry, true);
        return;
    case RecordTransfer::ReceiveStep::Failed:
        finishReceive(entry, false);
        return;
    }
}

void ConversationPrivate::finishSend(TransferEntry* entry, bool successful)
{
    entry->stage = TransferEntry::Done;
    entry->content.clear();
    // The entry keeps its query ID during the emission, so a transfer started from a receiver
    // gets another one.
    emit q->sendMessageFinished(entry->queryID, successful);
    remove(sendQueue, entry);
    advanceSendQueue();
}

void ConversationPrivate::finishReceive(TransferEntry* entry, bool successful)
{
    entry->stage = TransferEntry::Done;
    // A failed transfer still hands over the messages that arrived whole: the server may
    // have let go of them. Should it hand them out again, saying so, the copies are dropped.
    // A message cut off midway stays queued on the server and comes again.
    QList<Conversation::MessageEntry> messages;
    QList<Delivery> deliveries;
    if (successful) {
        messages = std::move(entry->messages);
        deliveries = std::move(entry->deliveries);
    } else {
        RecordTransfer::completeMessages(*entry, messages, deliveries);
    }
    entry->messages.clear();
    entry->deliveries.clear();
    dropUnwanted(entry->peerID, messages, deliveries);
    const QString cache = cacheDirectory();
    for (Conversation::MessageEntry& message : messages)
        message.content = MessageContent::toLocalForm(message.content, cache);
    emit q->receiveMessageFinished(entry->queryID, messages);
    remove(receiveQueue, entry);
    advanceReceiveQueue();
}

void ConversationPrivate::reportRefused(EventType type, int queryID)
{
    Queue& queue = type == ChunkRefusedEvent ? sendQueue : receiveQueue;
    TransferEntry* entry = findByQuery(queue, queryID);
    if (!entry || entry->stage != TransferEntry::Done)
        return;
    if (type == ChunkRefusedEvent)
        finishSend(entry, false);
    else
        finishReceive(entry, false);
}

QString ConversationPrivate::cacheDirectory() const
{
    if (userDirectory.isEmpty())
        return QString();
    return userDirectory + QStringLiteral("/cache");
}

QString ConversationPrivate::receivedMemoryPath() const
{
    if (userDirectory.isEmpty())
        return QString();
    return userDirectory + QStringLiteral("/received.dat");
}

void ConversationPrivate::dropUnwanted(const QString& peer,
    QList<Conversation::MessageEntry>& messages, const QList<Delivery>& deliveries)
{
    const QString server = recordServer();
    QList<qint64> ids;
    QList<Conversation::MessageEntry> kept;
    kept.reserve(messages.size());
    for (int i = 0; i < messages.size(); ++i) {
        const Delivery delivery = deliveries.value(i);
        // Every message the server named is receipted, the dropped ones too: else it would
        // come again and again.
        if (delivery.id >= 0)
            ids.append(delivery.id);
        // The user's own conversation never leaves the machine: no server may deliver one.
        if (!userID.isEmpty() && messages.at(i).sourceID == userID)
            continue;
        // A copy only when the server says so and this side has it: where in doubt, a copy
        // shown is better than a message lost.
        if (delivery.id >= 0 && delivery.redelivered
            && received.contains(server, peer, delivery.id))
            continue;
        kept.append(std::move(messages[i]));
    }
    messages = std::move(kept);
    if (ids.isEmpty())
        return;
    received.remember(server, peer, ids);
    receivedUnsaved = true;
    persistReceived();
    queueReceipts(server, ids);
}

// ---------------------------------------------------------------------------------------
// Conversation

Conversation::Conversation(ServerConnection* connection)
    : d(new ConversationPrivate(this, connection))
{
    registerMetaTypes();
    connect(d.get(), &ConversationPrivate::privateEvent, this, &Conversation::onPrivateEvent,
        Qt::DirectConnection);
}

Conversation::~Conversation() = default;

bool Conversation::verify(const QByteArray& sessionID, const QByteArray& key)
{
    if (sessionID.size() != KeySize) {
        emit verifyFinished(-1, IncorrectIDFormat);
        return false;
    }
    if (key.size() != KeySize) {
        emit verifyFinished(-1, IncorrectPasswordFormat);
        return false;
    }
    if (d->verified && !d->sessionLost) {
        emit verifyFinished(-1, Ok);
        return true;
    }
    // A log-in with the same session is already on its way: its reply answers this call too.
    // A second one would race it, and the server and this side could end up with the keys of
    // different attempts.
    if (d->loginRequestID != 0 && d->pendingSessionID == sessionID && d->loginKey == key)
        return true;

    const QByteArray R = Encryptor::randomBytes(KeySize);
    int requestID = 0;
    // Sealed under the account session without making it the channel's yet: a refused
    // log-in leaves the session in use, and the replies still on their way, untouched.
    if (R.size() != KeySize
        || d->channel.sendDataAs(
               sessionID, key, R, RecordServerKind, loginPath(), requestID, deliveryOptions())
            != RequestManager::Ok)
        return false;
    d->pendingQueries.append(
        ConversationPrivate::PendingQuery { requestID, ConversationPrivate::Login, {} });
    // The log-in reply comes back under the account session.
    d->channel.setSession(sessionID, key);
    // The record session's key: the first 16 bytes of HMAC-SHA256 keyed with R over the
    // account session key, which the server derives the same way.
    d->pendingKey = Encryptor::hmacSha256(key, R).left(KeySize);
    d->pendingSessionID = sessionID;
    d->loginKey = key;
    d->loginRequestID = requestID;
    return true;
}

bool Conversation::getMessageList()
{
    if (!d->verified)
        return false;
    int requestID = 0;
    return d->sendQuery(ConversationPrivate::MessageList, listPath(), messageListBody(), requestID);
}

HeldPollJob* Conversation::pollMessageList(int waitSeconds)
{
    if (!d->verified)
        return nullptr;
    int requestID = 0;
    if (!d->sendQuery(ConversationPrivate::MessageList, listPath(), messageListBody(), requestID,
            { { HeldPollHeaders::prefer(), HeldPollHeaders::preferWait(waitSeconds) } },
            waitSeconds * 1000))
        return nullptr;
    auto* job = new HeldPollJob(requestID, waitSeconds, d.get());
    d->pendingQueries.last().job = job;
    return job;
}

bool Conversation::holdingGranted() const
{
    return d->holdingGranted;
}

bool Conversation::sendMessage(const QString& peerID, const QByteArray& content, int& queryID)
{
    if (!d->verified || !d->peerSession || !Protocol::fitsIDField(peerID))
        return false;
    if (!d->peerSession->existSession(peerID)) {
        d->peerSession->addSession(peerID);
        d->peerSession->getSession(peerID).key = Encryptor::randomBytes(KeySize);
    }
    auto entry = std::make_unique<TransferEntry>();
    entry->peerID = peerID;
    entry->content = MessageContent::toWireForm(content);
    entry->handle = QByteArray(KeySize, '\0');
    entry->queryID = d->nextQueryID();
    queryID = entry->queryID;
    d->sendQueue.push_back(std::move(entry));
    d->advanceSendQueue();
    return true;
}

bool Conversation::receiveMessage(const QString& peerID, int& queryID)
{
    if (!d->verified || !d->peerSession || !Protocol::fitsIDField(peerID))
        return false;
    auto entry = std::make_unique<TransferEntry>();
    entry->peerID = peerID;
    entry->queryID = d->nextQueryID();
    queryID = entry->queryID;
    d->receiveQueue.push_back(std::move(entry));
    d->advanceReceiveQueue();
    return true;
}

bool Conversation::fixBrokenConnection(const QString& peerID, int& requestID)
{
    if (!d->verified || !d->peerSession || !Protocol::fitsIDField(peerID))
        return false;
    return d->sendQuery(ConversationPrivate::Repair, actionPath(),
        RecordTransfer::repairRequest(peerID), requestID);
}

QByteArray Conversation::storageKey() const
{
    return d->storageKey;
}

void Conversation::setUserDirectory(const QString& directory)
{
    if (directory == d->userDirectory)
        return;
    d->userDirectory = directory;
    // Another user's directory: that user's memory (none yet for a new one).
    d->received.clear();
    const QString path = d->receivedMemoryPath();
    if (!path.isEmpty())
        d->received.load(path);
}

void Conversation::setUserID(const QString& id)
{
    d->userID = id;
}

void Conversation::setPeerSession(PeerSession* store)
{
    d->peerSession = store;
}

void Conversation::setMaxReceiveSize(qint64 bytes)
{
    d->maxReceiveSize = bytes;
}

void Conversation::onPrivateEvent(int eventType, int data)
{
    switch (eventType) {
    case ConversationPrivate::RequestFinishedEvent: {
        ConversationPrivate::PendingQuery query;
        if (!d->takePending(data, query))
            return; // another service's request on the shared transport
        QByteArray reply;
        ServerConnection::HeaderList headers;
        const int result = d->channel.getReply(data, reply, headers);
        d->settleReceipts(data, result);
        // A reply too short to be encrypted, or one that does not open under our key: the
        // server did not take the request as ours.
        if (query.kind != ConversationPrivate::Login
            && (result == RequestManager::EncryptedPartTooShort
                || result == RequestManager::ServerStatus3
                || result == RequestManager::ChecksumMismatch))
            d->sessionLost = true;
        if (query.job && result == RequestManager::Ok) {
            // Before the list signal, so that its receivers see what this reply said.
            const bool granted = HeldPollHeaders::grantedWait(headers) >= 0;
            if (granted != d->holdingGranted) {
                d->holdingGranted = granted;
                emit holdingGrantedChanged(granted);
            }
        }
        QPointer<HeldPollJob> job = query.job;
        if (job)
            job->setAnswerDigest(reply); // the list of who waits: the same list is no news
        d->handleReply(query, result, reply, headers);
        if (job) {
            if (result == RequestManager::Ok)
                job->finishAnswered(headers);
            else
                job->finishFailed(int(queryErrorFor(result)));
        }
        return;
    }
    case ConversationPrivate::ChunkRefusedEvent:
    case ConversationPrivate::ReceiveRefusedEvent: {
        // Reported from the event loop: the refusal can happen inside sendMessage() or
        // receiveMessage(), before the caller holds the query ID that the signal carries.
        const auto type = ConversationPrivate::EventType(eventType);
        ConversationPrivate* p = d.get();
        QMetaObject::invokeMethod(
            p, [p, type, data] { p->reportRefused(type, data); }, Qt::QueuedConnection);
        return;
    }
    default:
        return;
    }
}
