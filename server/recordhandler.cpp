#include "server/recordhandler.h"

#include "crypto/encryptor.h"
#include "crypto/sealing.h"
#include "protocol/listformats.h"
#include "protocol/protocol.h"
#include "server/accountrules.h"
#include "server/listtext.h"
#include "server/recorddelivery.h"
#include "server/replywatch.h"
#include "server/serverlog.h"
#include "server/sessionmanager.h"
#include "server/sqlitestore.h"
#include "server/store.h"
#include "server/storefactory.h"

#include <QDateTime>
#include <QFile>
#include <QtEndian>

#include <cstdio>
#include <limits>

namespace {

const QString AccountService = QStringLiteral("account");
// RecordLoginHandler creates its sessions under this name and the query and action handlers are
// constructed with it, so the two uses have to agree.
const QString RecordService = QStringLiteral("record");
const QString SystemAccount = Protocol::systemAccountID();
// Shared length in bytes of the log-in payload, the derived session key, the storage key and the
// upload handles.
const int KeySize = 16;

using Reply = EnvelopedHandler::Reply;

// Puts the state byte in front of the data, so a reply without data is still one byte long.
Reply ok(char headerByte, const QByteArray& data = QByteArray())
{
    return Reply { Envelope::Ok, QByteArray(1, headerByte) + data };
}
Reply refused()
{
    return Reply { Envelope::Refused, QByteArray() };
}

// Reads an 8-byte ID that may be padded: "10000" followed by three NULs gives "10000". mid() cuts
// at the end of the payload, so a short one yields a shorter text rather than a read past the end.
QString idField(const QByteArray& payload, int offset)
{
    return Protocol::textUpToNul(payload.mid(offset, 8)).trimmed();
}

// Reads straight from the buffer without a bounds check: the caller must have made sure that
// offset + 4 bytes exist, as chunk() does with its 32-byte minimum.
qint32 int32At(const QByteArray& payload, int offset)
{
    return qFromLittleEndian<qint32>(payload.constData() + offset);
}

RecordDelivery::Message deliveryMessage(const RecordMessage& message)
{
    return RecordDelivery::Message { message.id, message.sender, message.size, message.completed };
}

} // namespace

// ---- log-in -----------------------------------------------------------------------------

RecordLoginHandler::RecordLoginHandler(ServerContext& context)
    : EnvelopedHandler(context, AccountService)
{
}

EnvelopedHandler::Reply RecordLoginHandler::handlePayload(
    const SessionRecord& session, const QByteArray& payload)
{
    if (payload.size() != KeySize)
        return refused();
    const std::optional<AccountRecord> account = context.store->account(session.accountId);
    if (!account || account->storageKey.size() != KeySize)
        return refused();
    const QByteArray key = Encryptor::hmacSha256(session.key, payload).left(KeySize);
    // A new log-in with the same account session replaces the record session it made before.
    context.sessions->remove(RecordService, session.id);
    if (!context.sessions->create(RecordService, session.accountId, session.id, key))
        return refused();
    // A client that logs in anew has lost whatever it had not confirmed with a receipt.
    context.store->unmarkRecordMessagesAwaitingReceipt(session.accountId);
    return ok('\0', account->storageKey);
}

// ---- get.php ----------------------------------------------------------------------------

RecordQueryHandler::RecordQueryHandler(ServerContext& context, RecordActionHandler* deliveries)
    : EnvelopedHandler(context, RecordService)
    , m_deliveries(deliveries)
{
    if (context.live)
        m_polls = std::make_unique<HeldPolls>(context.live);
}

RecordQueryHandler::~RecordQueryHandler() = default;

EnvelopedHandler::Reply RecordQueryHandler::senderList(const QString& account)
{
    const QList<QString> senders = context.store->recordSenders(account, MaxListedSenders);
    return ok('\x01', ListFormats::writeIDListBlock(QByteArrayLiteral("v"), senders));
}

EnvelopedHandler::Reply RecordQueryHandler::handlePayload(
    const SessionRecord& session, const QByteArray& payload)
{
    if (m_deliveries)
        m_deliveries->sessionRequest(session, request());
    if (payload.isEmpty() || payload.at(0) != '\x01')
        return refused();
    const QString& me = session.accountId;
    const StoreFaultScope faults(context.store);
    const Reply reply = senderList(me);
    const int wait = LiveHub::requestedWait(request().header(LiveHub::PreferHeader));
    if (wait <= 0)
        return reply;
    const QByteArray applied = "wait=" + QByteArray::number(wait);
    addReplyHeader(LiveHub::PreferenceAppliedHeader, applied);
    // An empty block is the list of nobody: only then is there something to wait for.
    static const QByteArray nobody =
        ok('\x01', ListFormats::writeIDListBlock(QByteArrayLiteral("v"), QList<QString>())).data;
    if (!m_polls || faults.failed() || reply.data != nobody)
        return reply;
    std::shared_ptr<HeldReply> held = holdReply(session);
    if (!held)
        return reply;
    m_polls->hold(held, LiveHub::Topic::Messages, me, LiveHub::now() + qint64(wait) * 1000,
        [this, me, applied](HeldReply& out, bool final) {
            const StoreFaultScope faults(context.store);
            const Reply now = senderList(me);
            if (faults.failed()) {
                out.sendServerError();
                return true;
            }
            if (!final && now.data == nobody)
                return false; // woken for a message that is gone already
            out.send(now, { { LiveHub::PreferenceAppliedHeader, applied } });
            return true;
        });
    return reply;
}

// ---- action.php -------------------------------------------------------------------------

const char* const RecordActionHandler::DeliveryHeader = "parlox-delivery";
const char* const RecordActionHandler::ReceiptHeader = "parlox-receipt";
const QByteArray RecordActionHandler::MessageIdsHeader = QByteArrayLiteral("Parlox-Message-Ids");
const QByteArray RecordActionHandler::RedeliveredHeader = QByteArrayLiteral("Parlox-Redelivered");

RecordActionHandler::RecordActionHandler(ServerContext& context)
    : EnvelopedHandler(context, RecordService)
{
    // An upload lives in the database, and any process continues it. Only the chunk that
    // completes a message is synced before its reply; the others are committed without
    // waiting for the disk. An SQLite file belongs to this process alone, and a run of it
    // that ended in a power loss may have lost chunks it acknowledged, which a later chunk
    // would turn into a gap: its uploads go. On a shared database the other processes'
    // uploads in progress stay; only abandoned ones go. Parts of messages handed out just
    // before may still be there.
    const bool ownFile = dynamic_cast<SqliteStore*>(context.store) != nullptr;
    if (ownFile) {
        const int dropped =
            context.store->deleteRecordUploadsIdleSince(std::numeric_limits<qint64>::max());
        if (dropped > 0)
            ServerLog::info(QStringLiteral("dropped %1 unfinished upload(s)").arg(dropped));
    } else {
        dropAbandonedUploads(context);
    }
    context.store->purgeRecordParts();
    m_purgeTimer.setSingleShot(true);
    m_purgeTimer.setInterval(PurgeDelayMs);
    QObject::connect(&m_purgeTimer, &QTimer::timeout, [this] { purge(); });

    m_processToken = Encryptor::randomBytes(8);
    if (!context.store->registerMarkOwner(m_processToken))
        ServerLog::error(QStringLiteral("cannot register this process's delivery marks; other"
                                        " processes release them only once they are stale"));
    m_watcher = [](std::function<void(bool)> done, std::function<void()> acknowledged) {
        return ReplyWatch::watchCurrent(std::move(done), std::move(acknowledged));
    };
    // Likewise delivery marks: on our own file they belong to a run that ended without
    // settling them, and their messages wait again at once; on a shared database those of
    // processes that are gone, and stale ones.
    const int released = ownFile
        ? context.store->unmarkRecordMessagesSince(std::numeric_limits<qint64>::max())
        : context.store->unmarkRecordMessagesOfGoneOwners()
            + context.store->unmarkRecordMessagesSince(context.now() - MarkLifetimeMs);
    if (released > 0)
        ServerLog::info(
            QStringLiteral("%1 message(s) handed out without a known delivery wait again")
                .arg(released));
    m_markTimer.setInterval(MarkSweepMs);
    QObject::connect(&m_markTimer, &QTimer::timeout, [this] { releaseStaleMarks(); });
    m_markTimer.start();
}

RecordActionHandler::~RecordActionHandler()
{
    // Replies still unconfirmed (the HTTP layer normally settles them as it closes): their
    // messages wait again rather than stay marked until they go stale.
    const QList<QByteArray> pending = m_pending.keys();
    for (const QByteArray& token : pending)
        settle(token, false);
    purge();
}

void RecordActionHandler::publishMessageFor(const QString& recipient)
{
    // Inside the message's transaction: other processes hear of it when it commits.
    if (context.live)
        context.live->publish(LiveHub::Topic::Messages, recipient);
}

void RecordActionHandler::setReplyWatcher(ReplyWatcher watcher)
{
    m_watcher = std::move(watcher);
}

void RecordActionHandler::purge()
{
    // purge() is also called directly, and a run still scheduled would then only repeat the work.
    m_purgeTimer.stop();
    context.store->purgeRecordParts();
    context.store->idle();
}

EnvelopedHandler::Reply RecordActionHandler::handlePayload(
    const SessionRecord& session, const QByteArray& payload)
{
    sessionRequest(session, request());
    if (payload.size() < 2)
        return refused();
    switch (quint8(payload.at(0))) {
    case Protocol::RecordSendChunk:
        return payload.at(1) == '\x02' ? chunk(session, payload) : refused();
    case Protocol::RecordReceive: {
        m_replyToken.clear();
        m_listed.clear();
        m_awaitReceipt = request().header(DeliveryHeader) == "1";
        const Reply reply = receive(session, payload);
        if (reply.status == Envelope::Ok && m_awaitReceipt && !m_listed.isEmpty()) {
            QList<qint64> ids;
            QList<qint64> again;
            for (const auto& listed : qAsConst(m_listed)) {
                ids.append(listed.first);
                if (listed.second)
                    again.append(listed.first);
            }
            addReplyHeader(MessageIdsHeader, RecordDelivery::formatIds(ids));
            if (!again.isEmpty())
                addReplyHeader(RedeliveredHeader, RecordDelivery::formatIds(again));
        }
        // The marks were made in the reply's transaction: committed with an Ok reply, rolled
        // back otherwise. Those awaiting a receipt need no watch.
        if (!m_replyToken.isEmpty() && reply.status == Envelope::Ok && !m_awaitReceipt)
            watchReply(m_replyToken, session.id);
        m_replyToken.clear();
        m_listed.clear();
        m_awaitReceipt = false;
        return reply;
    }
    case Protocol::RecordRepair:
        return repair(session, payload);
    default:
        return refused();
    }
}

EnvelopedHandler::Reply RecordActionHandler::chunk(
    const SessionRecord& session, const QByteArray& payload)
{
    if (payload.size() < 32)
        return refused();
    const QString recipient = idField(payload, 2);
    const qint32 length = int32At(payload, 10);
    const char last = payload.at(14);
    const char chunked = payload.at(15);
    const QByteArray handle = payload.mid(16, KeySize);
    if (length < 0 || length > MaxChunk || payload.size() != 32 + length
        || (last != '\0' && last != '\x01') || (chunked != '\0' && chunked != '\x01'))
        return refused();
    const QString& me = session.accountId;
    const qint64 now = context.now();
    dropIdle(now);
    Store* store = context.store;
    const QByteArray bytes = QByteArray::fromRawData(payload.constData() + 32, length);

    if (chunked == '\0') {
        // A whole message in one request.
        // Stored in one statement where the database allows it, committed at once; the
        // recipient's polls hear of it after that.
        if (!mayOpen(me, recipient, length)
            || store->storeRecordMessage(me, recipient, bytes, now) == 0)
            return refused();
        publishMessageFor(recipient);
        if (!syncAccepted())
            return refused();
        return ok('\x02', QByteArray(KeySize, '\0'));
    }

    // Every chunk is stored before its reply, in a transaction that holds the upload's row:
    // the next chunk may reach any process sharing the database, and two chunks of one upload
    // arriving at two processes at once are applied one after the other, each at the end.
    Transaction transaction(store);
    if (!transaction.isActive())
        return refused();
    QByteArray key = handle;
    qint64 id = 0;
    if (handle == QByteArray(KeySize, '\0')) {
        // The first chunk opens an upload; its handle names it from now on.
        if (store->recordUploadCount(me) >= MaxUploadsPerSender || !mayOpen(me, recipient, length))
            return refused();
        do
            key = Encryptor::randomBytes(KeySize);
        while (key == QByteArray(KeySize, '\0'));
        id = store->createRecordMessage(me, recipient, key, now);
        if (id == 0)
            return refused();
    } else {
        const std::optional<RecordMessage> upload = store->recordUpload(handle);
        if (!upload || upload->sender != me || upload->recipient != recipient)
            return refused();
        id = upload->id;
        if (upload->size + length > context.settings.maxMessageBytes) {
            ServerLog::error(QStringLiteral("message refused: larger than %1 bytes (account %2)")
                                 .arg(context.settings.maxMessageBytes)
                                 .arg(ServerLog::accountPrefix(me)));
            return dropUpload(transaction, id);
        }
        // The queue limits hold for every chunk, not only the first: an upload grows.
        const std::optional<RecordQueue> queue = store->recordQueue(me, recipient);
        if (!queue)
            return refused();
        if (!fitsQueue(*queue, me, recipient, length))
            return dropUpload(transaction, id);
    }
    if (!store->appendRecordPart(id, bytes, now))
        return refused();
    if (last == '\x01') {
        // The last chunk's reply tells the sender the message is accepted: that commit must
        // survive a power loss. Earlier ones need not (see the constructor).
        if (!store->completeRecordMessage(id, now))
            return refused();
        publishMessageFor(recipient);
        if (!commitAccepted(transaction))
            return refused();
    } else if (!transaction.commit()) {
        return refused();
    }
    return ok('\x02', key);
}

// Whether sender may start a message of at least `length` bytes to recipient.
bool RecordActionHandler::mayOpen(const QString& sender, const QString& recipient, qint64 length)
{
    if (recipient == SystemAccount || !AccountRules::isValidID(recipient))
        return false;
    // Friendship and both queue counters in one look-up.
    const std::optional<RecordQueue> queue = context.store->recordQueue(sender, recipient);
    if (!queue)
        return false;
    if (!queue->friends) {
        ServerLog::error(QStringLiteral("message refused: recipient is not a friend (account %1)")
                             .arg(ServerLog::accountPrefix(sender)));
        return false;
    }
    if (length > context.settings.maxMessageBytes) {
        ServerLog::error(QStringLiteral("message refused: larger than %1 bytes (account %2)")
                             .arg(context.settings.maxMessageBytes)
                             .arg(ServerLog::accountPrefix(sender)));
        return false;
    }
    return fitsQueue(*queue, sender, recipient, length);
}

// Whether `length` more bytes from sender fit the recipient's queue: all senders together
// within the recipient's quota, and this sender within its share of it.
bool RecordActionHandler::fitsQueue(
    const RecordQueue& queue, const QString& sender, const QString& recipient, qint64 length)
{
    const qint64 queued = queue.recipientBytes;
    const qint64 mine = queue.senderBytes;
    const qint64 quota = context.settings.maxQueuedBytesPerRecipient;
    if (queued + length > quota) {
        ServerLog::error(QStringLiteral("message refused: the recipient's queue is full "
                                        "(account %1)")
                             .arg(ServerLog::accountPrefix(recipient)));
        return false;
    }
    if (mine + length > quota / SenderShareDivisor) {
        ServerLog::error(
            QStringLiteral("message refused: the sender's share of the recipient's "
                           "queue is full (account %1 to %2)")
                .arg(ServerLog::accountPrefix(sender), ServerLog::accountPrefix(recipient)));
        return false;
    }
    return true;
}

// The reply to come acknowledges a message: it leaves only once the commit is on disk.
// Acknowledgements of one turn of the event loop share one sync.
bool RecordActionHandler::commitAccepted(Transaction& transaction)
{
    return transaction.commit() && syncAccepted();
}

// The same for what was committed already.
bool RecordActionHandler::syncAccepted()
{
    Store* store = context.store;
    if (ReplyWatch::holdCurrentUntil(store, [store] { return store->syncCommitted(); }))
        return true;
    return store->syncCommitted();
}

// An upload that broke a limit goes, and its chunk is refused.
EnvelopedHandler::Reply RecordActionHandler::dropUpload(Transaction& transaction, qint64 id)
{
    if (context.store->deleteRecordMessage(id) && transaction.commit())
        m_purgeTimer.start();
    return refused();
}

EnvelopedHandler::Reply RecordActionHandler::receive(
    const SessionRecord& session, const QByteArray& payload)
{
    if (payload.size() < 16)
        return refused();
    QString sender;
    if (payload.at(1) == '\x01')
        sender = SystemAccount;
    else if (payload.at(1) == '\x02')
        sender = idField(payload, 2);
    if (!AccountRules::isValidID(sender))
        return refused();
    const qint64 now = context.now();
    dropIdle(now);
    const TransferKey key(session.id, sender);
    const char mode = payload.at(14);
    if (mode == '\x01') {
        // A new transfer: whatever an earlier one left behind is forgotten. What an earlier
        // fetch handed out and no receipt (this request's included) confirmed is handed out
        // again, named as such: a client that confirms with receipts starts afresh only when
        // it lacks them (a cut reply), and would otherwise wait for the marks' lifetime.
        m_transfers.remove(key);
        context.store->unmarkRecordMessagesAwaitingReceipt(session.accountId, sender);
        return startReceive(session.accountId, sender, key);
    }
    if (mode != '\0')
        return refused();
    auto it = m_transfers.find(key);
    if (it == m_transfers.end())
        return refused();
    const quint8 number = quint8(payload.at(15));
    if (quint8((it->sent / MaxChunk) & 0xFF) != number) {
        m_transfers.erase(it);
        return refused();
    }
    it->lastUse = now;
    // A client that asks for the next reply at the right offset has read the earlier ones.
    const QList<QByteArray> confirmed = std::move(it->unconfirmed);
    it->unconfirmed.clear();
    for (const QByteArray& token : confirmed)
        settle(token, true);
    if (m_awaitReceipt) {
        // One token for the whole transfer; its marks must outlive a long transfer.
        m_replyToken = it->receiptToken;
        if (!m_replyToken.isEmpty() && now - it->marksTouched > MarkLifetimeMs / 4
            && context.store->touchRecordMarks(m_replyToken, now))
            it->marksTouched = now;
    }
    QByteArray data;
    const Reply reply = continueReceive(session.accountId, sender, session.key, *it, data);
    if (reply.status == Envelope::Ok && !m_replyToken.isEmpty()) {
        if (!m_awaitReceipt)
            it->unconfirmed.append(m_replyToken);
        else if (it->receiptToken.isEmpty()) {
            it->receiptToken = m_replyToken;
            it->marksTouched = now;
        }
    }
    if (reply.status != Envelope::Ok || data.at(0) == char(RecordDelivery::Last)) {
        m_transfers.erase(it);
    } else if (it->messageId != 0) {
        // Once this reply is out, the event loop is free while the client reads it.
        const std::weak_ptr<int> alive = m_alive;
        QTimer::singleShot(0, [this, alive, key, sessionKey = session.key] {
            if (!alive.expired())
                prepareNext(key, sessionKey);
        });
    }
    return reply;
}

EnvelopedHandler::Reply RecordActionHandler::startReceive(
    const QString& recipient, const QString& sender, const TransferKey& key)
{
    Store* store = context.store;
    const QList<RecordMessage> waiting =
        store->waitingRecordMessages(recipient, sender, MessagesPerReply + 1);
    if (waiting.isEmpty())
        return Reply { Envelope::Ok, QByteArray(1, RecordDelivery::More) };

    QList<RecordDelivery::Message> messages;
    for (int i = 0; i < waiting.size() && i < MessagesPerReply; ++i)
        messages.append(deliveryMessage(waiting.at(i)));
    RecordDelivery::Plan plan = RecordDelivery::plan(messages, context.settings.recordReplyBytes);
    if (waiting.size() <= MessagesPerReply && !plan.partial && plan.whole == messages.size()) {
        // Everything may fit in one reply: no chunked transfer needed, unless the messages'
        // bytes make the reply end early. No transaction: the reads change nothing, and the
        // marks are made in one step, all or none.
        QByteArray data(1, RecordDelivery::More);
        const auto read = [store](qint64 id, qint64 offset, qint64 length) {
            return store->readRecordMessage(id, offset, length);
        };
        if (!RecordDelivery::build(messages, plan, read, data))
            return refused();
        if (!plan.partial && plan.whole == messages.size()) {
            QList<qint64> ids;
            for (const RecordDelivery::Message& message : messages)
                ids.append(message.id);
            if (!handOutAll(ids))
                return refused();
            noteListed(waiting, messages.size());
            return Reply { Envelope::Ok, data };
        }
    }

    if (m_transfers.size() >= MaxTransfers) {
        auto oldest = m_transfers.begin();
        for (auto it = m_transfers.begin(); it != m_transfers.end(); ++it) {
            if (it->lastUse < oldest->lastUse)
                oldest = it;
        }
        m_transfers.erase(oldest);
    }
    Transfer transfer;
    transfer.lastUse = context.now();
    m_transfers.insert(key, transfer);
    return Reply { Envelope::Ok, QByteArray(1, RecordDelivery::SwitchToChunked) };
}

void RecordActionHandler::prepareNext(const TransferKey& key, const QByteArray& sessionKey)
{
    const auto it = m_transfers.find(key);
    if (it == m_transfers.end() || it->messageId == 0)
        return;
    Transfer& transfer = *it;
    const qint64 length =
        qMin(transfer.messageSize - transfer.messageOffset, context.settings.recordReplyBytes);
    // Not the message's last piece: whether more follows it is known only when it is asked
    // for.
    if (length <= 0 || transfer.messageOffset + length >= transfer.messageSize)
        return;
    const QByteArray bytes =
        context.store->readRecordMessage(transfer.messageId, transfer.messageOffset, length);
    if (bytes.size() != length)
        return;
    const qint64 taken = RecordDelivery::continuationLength(bytes);
    const char head[2] = { char(Envelope::Ok), char(RecordDelivery::More) };
    const Sealing::Piece pieces[] = { { head, 2 }, { bytes.constData(), int(taken) } };
    const int size = Sealing::sealedSize(2 + taken);
    if (taken <= 0 || size < 0)
        return;
    QByteArray sealed(size, Qt::Uninitialized);
    if (!Sealing::sealPiecesInto(sealed.data(), sessionKey, pieces, 2))
        return;
    transfer.prepared = Transfer::Prepared { transfer.messageId, transfer.messageOffset, taken,
        sessionKey, std::move(sealed) };
}

EnvelopedHandler::Reply RecordActionHandler::continueReceive(const QString& recipient,
    const QString& sender, const QByteArray& sessionKey, Transfer& transfer, QByteArray& data)
{
    Store* store = context.store;
    const qint64 capacity = context.settings.recordReplyBytes;
    Transaction transaction(store);
    data = QByteArray(1, RecordDelivery::More);
    if (transfer.messageId != 0) {
        // The rest of a message cut off by the previous reply, and nothing else.
        const std::optional<RecordMessage> message = store->recordMessage(transfer.messageId);
        if (!message || message->completed == 0 || message->recipient != recipient
            || transfer.messageOffset >= message->size)
            return refused(); // gone meanwhile (fetched by another log-in of the same user)
        Transfer::Prepared ready = std::move(transfer.prepared);
        transfer.prepared = Transfer::Prepared();
        if (!ready.sealed.isEmpty() && ready.messageId == message->id
            && ready.offset == transfer.messageOffset && ready.key == sessionKey
            && ready.offset + ready.taken < message->size) {
            // Made ahead: the same bytes as below, with more to come.
            if (!transaction.commit())
                return refused();
            transfer.messageOffset += ready.taken;
            transfer.sent += ready.taken;
            return Reply { Envelope::Ok, data, std::move(ready.sealed) };
        }
        transfer.messageSize = message->size;
        const qint64 length = qMin(message->size - transfer.messageOffset, capacity);
        const QByteArray bytes =
            store->readRecordMessage(message->id, transfer.messageOffset, length);
        if (bytes.size() != length)
            return refused();
        const qint64 taken = RecordDelivery::continuationLength(bytes);
        data.append(bytes.constData(), int(taken));
        transfer.messageOffset += taken;
        if (transfer.messageOffset == message->size) {
            if (!handOut(message->id))
                return refused();
            transfer.messageId = 0;
            transfer.messageOffset = 0;
        }
    } else {
        const QList<RecordMessage> waiting =
            store->waitingRecordMessages(recipient, sender, MessagesPerReply);
        if (!waiting.isEmpty()) {
            QList<RecordDelivery::Message> messages;
            for (const RecordMessage& message : waiting)
                messages.append(deliveryMessage(message));
            RecordDelivery::Plan plan = RecordDelivery::plan(messages, capacity);
            const auto read = [store](qint64 id, qint64 offset, qint64 length) {
                return store->readRecordMessage(id, offset, length);
            };
            if (!RecordDelivery::build(messages, plan, read, data))
                return refused();
            for (int i = 0; i < plan.whole; ++i) {
                if (!handOut(messages.at(i).id))
                    return refused();
            }
            if (plan.partial) {
                transfer.messageId = messages.at(plan.whole).id;
                transfer.messageOffset = plan.partialBytes;
                transfer.messageSize = messages.at(plan.whole).size;
            }
            noteListed(waiting, plan.whole + (plan.partial ? 1 : 0));
        }
    }
    const bool more =
        transfer.messageId != 0 || !store->waitingRecordMessages(recipient, sender, 1).isEmpty();
    data[0] = more ? RecordDelivery::More : RecordDelivery::Last;
    if (!transaction.commit())
        return refused();
    transfer.sent += data.size() - 1;
    return Reply { Envelope::Ok, data };
}

EnvelopedHandler::Reply RecordActionHandler::repair(
    const SessionRecord& session, const QByteArray& payload)
{
    if (payload.size() < 10 || payload.at(1) != '\x02')
        return refused();
    const QString peer = idField(payload, 2);
    if (!AccountRules::isValidID(peer))
        return refused();
    if (context.store->deleteRecordUploads(session.accountId, peer) > 0)
        m_purgeTimer.start();
    m_transfers.remove(TransferKey(session.id, peer));
    return ok('\0');
}

// A message handed out completely is marked with the reply's token; it goes once the reply
// is known to have arrived (settle()).
bool RecordActionHandler::handOut(qint64 id)
{
    return context.store->markRecordMessage(id, replyToken(), context.now(),
        m_awaitReceipt ? RecordMark::UntilReceipt : RecordMark::UntilReplyArrives);
}

bool RecordActionHandler::handOutAll(const QList<qint64>& ids)
{
    return context.store->markRecordMessages(ids, replyToken(), context.now(),
        m_awaitReceipt ? RecordMark::UntilReceipt : RecordMark::UntilReplyArrives);
}

const QByteArray& RecordActionHandler::replyToken()
{
    if (m_replyToken.isEmpty()) {
        QByteArray counter(8, '\0');
        qToBigEndian<quint64>(++m_replyCounter, counter.data());
        m_replyToken = m_processToken + counter;
    }
    return m_replyToken;
}

void RecordActionHandler::noteListed(const QList<RecordMessage>& waiting, int count)
{
    for (int i = 0; i < count && i < waiting.size(); ++i)
        m_listed.append({ waiting.at(i).id, waiting.at(i).handedOutBefore });
}

void RecordActionHandler::watchReply(const QByteArray& token, const QByteArray& sessionId)
{
    m_pending.insert(token, sessionId);
    const std::weak_ptr<int> alive = m_alive;
    const auto done = [this, alive, token](bool delivered) {
        if (!alive.expired())
            settle(token, delivered);
    };
    const auto acknowledged = [this, alive, token, sessionId] {
        if (!alive.expired() && m_pending.contains(token))
            m_acknowledged[sessionId].append({ token, httpClockNs() });
    };
    const bool watched = m_watcher && m_watcher(done, acknowledged);
    if (!watched)
        settle(token, true); // nobody can tell: the reply is as good as handed over
}

void RecordActionHandler::sessionRequest(const SessionRecord& session, const HttpRequest& request)
{
    applyReceipts(session, request);
    // A request that began after the client's TCP stack acknowledged a whole reply of this
    // session: the client is alive and reading (a hung one sends nothing).
    auto it = m_acknowledged.find(session.id);
    if (it == m_acknowledged.end() || request.started == 0)
        return;
    QList<QByteArray> confirmed;
    for (const auto& entry : qAsConst(*it)) {
        if (entry.second < request.started)
            confirmed.append(entry.first);
    }
    for (const QByteArray& token : qAsConst(confirmed))
        settle(token, true);
}

void RecordActionHandler::applyReceipts(const SessionRecord& session, const HttpRequest& request)
{
    const QList<QByteArray> receipts = request.headerValues(ReceiptHeader);
    QList<qint64> ids;
    for (int i = 0; i < receipts.size() && i < MaxReceiptHeaders; ++i) {
        bool ok = false;
        const QList<qint64> named = RecordDelivery::parseIds(receipts.at(i), MaxReceiptIds, &ok);
        if (!ok) {
            ServerLog::error(QStringLiteral("malformed delivery receipt ignored (account %1)")
                                 .arg(ServerLog::accountPrefix(session.accountId)));
            continue;
        }
        ids.append(named);
    }
    if (ids.isEmpty())
        return;
    // Only the session's own messages that were handed out: a receipt cannot delete what
    // another account waits for, nor what its owner has not been given.
    if (context.store->deleteReceivedRecordMessages(session.accountId, ids) > 0)
        m_purgeTimer.start();
}

void RecordActionHandler::settle(const QByteArray& token, bool delivered)
{
    const auto pending = m_pending.find(token);
    if (pending == m_pending.end())
        return; // settled already (the next request and the watch both confirm)
    const QByteArray sessionId = pending.value();
    m_pending.erase(pending);
    auto acknowledged = m_acknowledged.find(sessionId);
    if (acknowledged != m_acknowledged.end()) {
        QList<QPair<QByteArray, qint64>>& list = acknowledged.value();
        for (int i = list.size() - 1; i >= 0; --i) {
            if (list.at(i).first == token)
                list.removeAt(i);
        }
        if (list.isEmpty())
            m_acknowledged.erase(acknowledged);
    }
    Store* store = context.store;
    if (delivered) {
        if (store->deleteMarkedRecordMessages(token) > 0)
            m_purgeTimer.start();
    } else {
        store->unmarkRecordMessages(token);
    }
}

void RecordActionHandler::releaseStaleMarks()
{
    // Marks of vanished processes are released right away, whatever their age. The time limit
    // catches the rest, such as marks whose process still runs but lost track of them.
    const int released = context.store->unmarkRecordMessagesOfGoneOwners()
        + context.store->unmarkRecordMessagesSince(context.now() - MarkLifetimeMs);
    if (released > 0)
        ServerLog::info(
            QStringLiteral("%1 message(s) handed out without a known delivery wait again")
                .arg(released));
}

void RecordActionHandler::dropIdle(qint64 now)
{
    for (auto it = m_transfers.begin(); it != m_transfers.end();) {
        if (now - it->lastUse > TransferIdleMs)
            it = m_transfers.erase(it);
        else
            ++it;
    }
}

int dropAbandonedUploads(ServerContext& context)
{
    Store* store = context.store;
    const int dropped =
        store->deleteRecordUploadsIdleSince(context.now() - RecordActionHandler::UploadIdleMs);
    if (dropped > 0) {
        ServerLog::info(QStringLiteral("dropped %1 abandoned upload(s)").arg(dropped));
        store->purgeRecordParts();
    }
    return qMax(0, dropped);
}

void registerRecordService(Router& router, ServerContext& context)
{
    auto action = std::make_unique<RecordActionHandler>(context);
    RecordActionHandler* deliveries = action.get();
    router.add("/Record/log/login.php", std::make_unique<RecordLoginHandler>(context));
    router.add("/Record/query/get.php", std::make_unique<RecordQueryHandler>(context, deliveries));
    router.add("/Record/query/action.php", std::move(action));
}

bool queueNotice(Store* store, const QString& recipient, const QByteArray& text, qint64 now)
{
    if (!store->accountExists(recipient))
        return false;
    Transaction transaction(store);
    const qint64 id = store->createRecordMessage(SystemAccount, recipient, QByteArray(), now);
    if (id == 0)
        return false;
    for (int offset = 0; offset < text.size(); offset += RecordActionHandler::MaxChunk) {
        if (!store->appendRecordPart(id, text.mid(offset, RecordActionHandler::MaxChunk), now))
            return false;
    }
    if (!store->completeRecordMessage(id, now))
        return false;
    // A server process on the same database wakes the recipient's held poll.
    store->publishChange(LiveHub::keyOf(LiveHub::Topic::Messages, recipient));
    return transaction.commitDurable();
}

// Returns 2 for wrong usage, 1 when reading, opening or queueing fails, and 0 once the notice is
// stored. It opens the database itself and needs no running handler.
int noticeCommand(const QStringList& positional, const QString& dbPath)
{
    if (positional.size() != 2 || dbPath.isEmpty()) {
        std::fprintf(
            stderr, "usage: parlox-server notice ID --db PATH  (text on standard input)\n");
        return 2;
    }
    const QString& recipient = positional.at(1);
    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly)) {
        std::fprintf(stderr, "parlox-server: cannot read standard input\n");
        return 1;
    }
    // Taken from default settings, not from those of a server that may be running with other
    // values.
    const qint64 limit = ServerSettings().maxMessageBytes;
    // Reading one byte past the limit is enough to recognise a text that is too long, without
    // taking in all of it.
    const QByteArray text = input.read(limit + 1);
    if (text.size() > limit) {
        std::fprintf(stderr, "parlox-server: a notice holds at most %lld bytes\n",
            static_cast<long long>(limit));
        return 1;
    }
    QString error;
    const std::unique_ptr<Store> store = openStore(dbPath, &error);
    if (!store) {
        std::fprintf(stderr, "parlox-server: cannot open the database: %s\n", qPrintable(error));
        return 1;
    }
    if (!queueNotice(store.get(), recipient, text, QDateTime::currentMSecsSinceEpoch())) {
        std::fprintf(
            stderr, "parlox-server: cannot queue a notice for account %s\n", qPrintable(recipient));
        return 1;
    }
    std::printf("queued a notice for account %s\n", qPrintable(recipient));
    return 0;
}
