#pragma once

#include "protocol/protocol.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

// Account states as the protocol numbers them.
using OnlineState = Protocol::OnlineState;

struct AccountRecord {
    QString id;
    QByteArray verifier; // SHA-256 of the password: password-equivalent for this protocol
    int state = int(OnlineState::Offline);
    QString offlineMessage;
    QByteArray storageKey; // 16 bytes, handed to the record service's log-in
    qint64 created = 0; // ms since the epoch
};

// A session belongs to one service ("account", "record", ...): each service's log-in makes
// its own, and the same session ID may exist once per service.
struct SessionRecord {
    QString service;
    QByteArray id; // 16 bytes
    QString accountId;
    QByteArray key; // 16 bytes of key material
    qint64 created = 0;
    qint64 lastSeen = 0;
};

// A message of the record service, stored in parts as its chunks arrive. It waits for its
// recipient once complete and goes when it has been handed out completely.
struct RecordMessage {
    qint64 id = 0;
    QString sender;
    QString recipient;
    qint64 size = 0; // bytes stored so far
    qint64 created = 0; // ms since the epoch: its first part arrived
    qint64 completed = 0; // ms since the epoch; 0 while it is still being uploaded
    // Handed out whole before and released since: the next hand-out is a second one. Read
    // by waitingRecordMessages() only.
    bool handedOutBefore = false;
};

// What a chunk's checks read, in one look-up: whether the sender may send to the recipient,
// and the bytes queued for the recipient (waiting or being uploaded) in all and from sender.
struct RecordQueue {
    bool friends = false;
    qint64 recipientBytes = 0;
    qint64 senderBytes = 0;
};

// What ends a delivery mark besides the release rules every mark has (its lifetime, its
// process gone).
enum class RecordMark {
    UntilReplyArrives, // the server infers whether its reply arrived (HTTP layer)
    UntilReceipt, // the client names the message in a receipt; a new log-in releases it
};

// Failed log-ins counted under one key (an account ID, an address, or both).
struct ThrottleRecord {
    int failures = 0;
    qint64 lastFailure = 0; // ms since the epoch
    qint64 lockedUntil = 0; // ms since the epoch; 0 when not locked
};

// A log-in handshake between its two steps: the session request names no ID and is matched
// by its tag, on whichever process it arrives.
struct PendingLogin {
    QByteArray tag; // 8 bytes
    QString accountId;
    QByteArray ks; // the handshake's session secret
    QByteArray verifierPrefix;
    qint64 expires = 0;
};

struct FriendRecord {
    QString id;
    int state = int(OnlineState::Offline); // the friend's chosen state, as stored
    qint64 lastSeen = 0; // latest activity of any of the friend's sessions, 0 if none
};

// Everything the server keeps. One interface for every backend: the handlers use nothing
// else, so another database can be added as another subclass. Every method is a single
// statement or a transaction of its own unless the caller holds a Transaction.
class Store {
public:
    virtual ~Store();

    virtual bool isOpen() const = 0;
    virtual QString lastError() const = 0;
    virtual int schemaVersion() const = 0;

    // Failures of the storage itself, counted since the store was made: the disk is full, the
    // database cannot be reached, a commit did not take. A statement that the data refused (a
    // key that exists) is an answer, not a failure, and is not counted. Look-ups return
    // nothing both when there is nothing and when they failed; a caller that must tell the
    // two apart (an unknown session from a database that is down) watches this count across
    // the call (StoreFaultScope).
    quint64 storageFaults() const { return m_storageFaults; }

    // Several calls as one unit: begin() ... commit(), or rollback() on any failure.
    virtual bool begin() = 0;
    virtual bool commit() = 0;
    virtual void rollback() = 0;

    // Accounts
    virtual bool createAccount(const AccountRecord& account) = 0; // false if the ID exists
    virtual std::optional<AccountRecord> account(const QString& id) = 0;
    virtual bool accountExists(const QString& id) = 0;
    virtual bool setVerifier(const QString& id, const QByteArray& verifier) = 0;
    virtual bool setState(const QString& id, int state) = 0;
    virtual bool setOfflineMessage(const QString& id, const QString& message) = 0;

    // Sessions
    virtual bool createSession(const SessionRecord& session) = 0; // false if it exists
    virtual std::optional<SessionRecord> session(const QString& service, const QByteArray& id) = 0;
    virtual bool touchSession(const QString& service, const QByteArray& id, qint64 lastSeen) = 0;
    virtual bool deleteSession(const QString& service, const QByteArray& id) = 0;
    // Every session of the account, in every service, whose ID is not keepId (the services'
    // sessions of one log-in share the ID); returns how many went.
    virtual int deleteOtherSessions(const QString& accountId, const QByteArray& keepId) = 0;
    // Sessions idle since before the given time; returns how many went.
    virtual int deleteSessionsIdleSince(qint64 before) = 0;
    virtual qint64 lastSeen(const QString& accountId) = 0;
    // Keeps the `keep` most recently used sessions of the account in the service and deletes
    // the others; returns the IDs that went.
    virtual QList<QByteArray> trimSessions(
        const QString& service, const QString& accountId, int keep) = 0;

    // Replay memory: the IVs of a session's requests, kept as long as the session (they go
    // with it). 1 when the IV is new and now recorded; 0 when the session recorded it before
    // or is gone; -1 on a failure.
    virtual int recordSessionIv(
        const QString& service, const QByteArray& sessionId, const QByteArray& iv, qint64 now) = 0;

    // Log-in throttling, shared by every process on the database. One more failure under
    // the key (a count last touched before forgetBefore starts over); returns the new
    // count, or -1 on a failure.
    virtual int addThrottleFailure(const QString& key, qint64 now, qint64 forgetBefore) = 0;
    virtual bool setThrottleLock(const QString& key, qint64 lockedUntil) = 0;
    virtual std::optional<ThrottleRecord> throttleRecord(const QString& key) = 0;
    virtual bool deleteThrottleRecord(const QString& key) = 0;
    // Counts not locked at `now` whose last failure is before `before`; returns how many.
    virtual int deleteThrottleRecordsIdleSince(qint64 before, qint64 now) = 0;

    // Handshakes between their steps. Adding drops the expired ones, then the oldest while
    // `capacity` are kept; taking removes the handshake (one attempt each) and gives it back
    // unless it expired or another process took it first.
    virtual bool addPendingLogin(const PendingLogin& login, qint64 now, int capacity) = 0;
    virtual std::optional<PendingLogin> takePendingLogin(const QByteArray& tag, qint64 now) = 0;
    virtual int pendingLoginCount(qint64 now) = 0;

    // Friendships are symmetric; a request and a removal notice are directed.
    virtual bool addFriendship(const QString& a, const QString& b, qint64 now) = 0;
    virtual bool removeFriendship(const QString& a, const QString& b) = 0;
    virtual bool areFriends(const QString& a, const QString& b) = 0;
    virtual QList<FriendRecord> friends(const QString& id) = 0;

    virtual bool addRequest(const QString& from, const QString& to, qint64 now) = 0;
    virtual bool removeRequest(const QString& from, const QString& to) = 0;
    virtual bool hasRequest(const QString& from, const QString& to) = 0;
    virtual QList<QString> requestsTo(const QString& id) = 0; // oldest first

    // remover took removed off its friend list; removed is told until it answers.
    virtual bool addRemoval(const QString& remover, const QString& removed, qint64 now) = 0;
    virtual bool removeRemoval(const QString& remover, const QString& removed) = 0;
    virtual QList<QString> removalsShownTo(const QString& removed) = 0; // oldest first

    // decliner said no to requester's friend request; requester is told (if its client asks)
    // until its client says it has seen it. A second decline moves it to the end.
    virtual bool addDecline(const QString& decliner, const QString& requester, qint64 now) = 0;
    virtual bool removeDecline(const QString& decliner, const QString& requester) = 0;
    virtual QList<QString> declinesShownTo(const QString& requester) = 0; // oldest first

    // The owner's own notes on other accounts; an empty text deletes the note.
    virtual bool setRemark(const QString& owner, const QString& target, const QString& text) = 0;
    virtual QHash<QString, QString> remarks(const QString& owner) = 0;

    // Record service. An upload is a message not yet complete, found by its handle.
    // A new message (upload handle may be empty); its ID, or 0 on failure.
    virtual qint64 createRecordMessage(const QString& sender, const QString& recipient,
        const QByteArray& uploadHandle, qint64 now) = 0;
    // A message of one piece, complete at once (createRecordMessage, appendRecordPart and
    // completeRecordMessage in one); its ID, or 0 on failure.
    virtual qint64 storeRecordMessage(
        const QString& sender, const QString& recipient, const QByteArray& data, qint64 now) = 0;
    // Appends bytes at the end of the message.
    virtual bool appendRecordPart(qint64 id, const QByteArray& data, qint64 now) = 0;
    // The message waits for its recipient from now on; its upload handle is gone.
    virtual bool completeRecordMessage(qint64 id, qint64 now) = 0;
    virtual std::optional<RecordMessage> recordMessage(qint64 id) = 0;
    // The unfinished upload of that handle. Inside a transaction it stays locked until the
    // transaction ends, so that two processes cannot apply chunks of one upload at once.
    virtual std::optional<RecordMessage> recordUpload(const QByteArray& uploadHandle) = 0;
    // Complete messages from sender to recipient, in the order they were completed.
    virtual QList<RecordMessage> waitingRecordMessages(
        const QString& recipient, const QString& sender, int limit) = 0;
    // Senders with complete messages for the recipient, the longest waiting first: those
    // waiting, and those handed out to a client that confirms with receipts and has not yet
    // (it fetches again when it lacks them).
    virtual QList<QString> recordSenders(const QString& recipient, int limit) = 0;
    // Bytes [offset, offset + length) of a message; shorter when they are not all there.
    virtual QByteArray readRecordMessage(qint64 id, qint64 offset, qint64 length) = 0;
    // Removes the message at once; its parts (which may be many megabytes, slow to free)
    // are left for purgeRecordParts().
    virtual bool deleteRecordMessage(qint64 id) = 0;
    // Frees the parts of messages that are gone; returns how many parts went.
    virtual int purgeRecordParts() = 0;
    // A quiet moment: the backend may do work it put off (SQLite: a WAL checkpoint, so that
    // large uploads do not pay for one in the middle).
    virtual void idle() = 0;

    // Changes that other processes sharing the database must hear of at once (to wake the
    // polls they hold). publishChange sends one when the transaction in progress commits
    // (at once outside one; never when it rolls back); the listener receives those of the
    // other processes. A database that belongs to one process has nobody to tell.
    virtual void publishChange(const QByteArray& change) { Q_UNUSED(change); }
    virtual void setChangeListener(std::function<void(const QByteArray& change)> listener)
    {
        Q_UNUSED(listener);
    }
    // Unfinished uploads from sender to recipient; returns how many went.
    virtual int deleteRecordUploads(const QString& sender, const QString& recipient) = 0;
    // Unfinished uploads without a new part since before the given time.
    virtual int deleteRecordUploadsIdleSince(qint64 before) = 0;
    virtual int recordUploadCount(const QString& sender) = 0;
    // Friendship and queued bytes, from counters that every change of a message keeps in its
    // own transaction: the same cost however full the queue. Nothing on a failure.
    virtual std::optional<RecordQueue> recordQueue(
        const QString& sender, const QString& recipient) = 0;
    // Bytes of all messages for the recipient, waiting or being uploaded, summed over the
    // messages themselves (what the counters of recordQueue() must agree with).
    virtual qint64 recordBytesFor(const QString& recipient) = 0;
    // The same for the messages of one sender: a sender may fill only a share of the queue.
    virtual qint64 recordBytesFromTo(const QString& sender, const QString& recipient) = 0;

    // Delivery marks. A message handed out in a reply stays until the reply is known to have
    // reached the client: the mark names the reply (a token unique across processes) and its
    // time. A marked message is neither waiting nor listed; it goes when its reply arrived,
    // and waits again at its old place when the reply was lost or its process is gone.
    // A mark also records that the message was handed out whole (RecordMessage::
    // handedOutBefore once it waits again). False when the message is gone or already marked.
    virtual bool markRecordMessage(
        qint64 id, const QByteArray& token, qint64 now, RecordMark kind) = 0;
    // markRecordMessage() for several messages, all or none: false when one of them is gone
    // or marked already (another fetch took it meanwhile) or on a failure, and then none of
    // them is left marked, nor counts as handed out before. Needs no transaction of the
    // caller's.
    virtual bool markRecordMessages(
        const QList<qint64>& ids, const QByteArray& token, qint64 now, RecordMark kind) = 0;
    // Marks made with the token count from now on (a transfer still running): the lifetime
    // rule must not release them under it.
    virtual bool touchRecordMarks(const QByteArray& token, qint64 now) = 0;
    // A receipt: those of the IDs that are messages to the recipient handed out whole (marked
    // now, or marked once and released) go; returns how many. Others are left alone.
    virtual int deleteReceivedRecordMessages(
        const QString& recipient, const QList<qint64>& ids) = 0;
    // UntilReceipt marks of the recipient's messages (of one sender when given) wait again:
    // a client that logged in anew, or that starts a fetch afresh, has lost what it did not
    // confirm; returns how many.
    virtual int unmarkRecordMessagesAwaitingReceipt(
        const QString& recipient, const QString& sender = QString()) = 0;
    // The messages marked with the token go (their parts are left for purgeRecordParts());
    // returns how many.
    virtual int deleteMarkedRecordMessages(const QByteArray& token) = 0;
    // The messages marked with the token wait again; returns how many.
    virtual int unmarkRecordMessages(const QByteArray& token) = 0;
    // Marks made before the given time wait again (a process that died holding them).
    virtual int unmarkRecordMessagesSince(qint64 before) = 0;
    // The process's tokens all start with the given 8 bytes. On a database that several
    // processes share, the backend keeps a sign of life for it that ends with the process
    // (PostgreSQL: an advisory lock held by its connection), so that the others can tell the
    // marks of a process that died from those of a process still waiting for its replies.
    virtual bool registerMarkOwner(const QByteArray& processToken) = 0;
    // Marks of processes without that sign of life wait again at once; returns how many.
    virtual int unmarkRecordMessagesOfGoneOwners() = 0;

    // commit() whose changes are on disk before it returns (a power loss cannot roll them
    // back): for what the server acknowledges to a client as accepted.
    virtual bool commitDurable() = 0;
    // Makes every commit made so far durable, as if each had been commitDurable(): one sync
    // for a batch of acknowledgements. Outside a transaction only.
    virtual bool syncCommitted() = 0;

protected:
    // Backends call this for every failure of the storage itself (see storageFaults()).
    void noteStorageFault() { ++m_storageFaults; }

private:
    quint64 m_storageFaults = 0;
};

// Whether the storage failed while this lives: "nothing found" from a look-up made meanwhile
// then means "could not look".
class StoreFaultScope {
public:
    explicit StoreFaultScope(const Store* store)
        : m_store(store)
        , m_start(store->storageFaults())
    {
    }
    bool failed() const { return m_store->storageFaults() != m_start; }

private:
    const Store* m_store;
    quint64 m_start;
};

// Commits on commit(), rolls back when it goes out of scope without.
class Transaction {
public:
    explicit Transaction(Store* store)
        : m_store(store)
        , m_active(store->begin())
    {
    }
    ~Transaction()
    {
        if (m_active)
            m_store->rollback();
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    bool isActive() const { return m_active; }
    bool commit()
    {
        if (!m_active)
            return false;
        m_active = false;
        return m_store->commit();
    }
    bool commitDurable()
    {
        if (!m_active)
            return false;
        m_active = false;
        return m_store->commitDurable();
    }

private:
    Store* m_store;
    bool m_active;
};
