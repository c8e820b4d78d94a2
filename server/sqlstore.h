/*
 * Puts the whole Store interface on one SQL connection. A backend subclass hands its dialect to
 * the protected constructor, lets it connect, and then calls finishOpen() before any other use.
 * Callers group calls between begin() and commit(), usually through Transaction; other calls stand
 * alone. Record messages take the longest path: uploaded in parts, completed, marked when handed
 * out, then deleted or released, with their parts freed later.
 */
#pragma once

#include "server/store.h"

#include <memory>

class SqlConnection;
class SqlDialect;
class SqlStorePrivate;

// The store on QtSql: every statement, the row mapping and the transactions, for every
// database. What one database does differently is its dialect's (sqldialect.h); the backends
// (SqliteStore, PgStore) only open their connection. Statements are prepared once per
// connection and kept.
class SqlStore : public Store {
public:
    static constexpr int LatestSchemaVersion = 8;

    // Defined in the source file, where SqlStorePrivate is complete: the unique_ptr below cannot
    // delete an incomplete type.
    ~SqlStore() override;

    void close();

    bool isOpen() const override;
    QString lastError() const override;
    int schemaVersion() const override;

    bool begin() override;
    // Transaction drops its active flag before it calls this, so a commit that returns false is
    // not followed by rollback().
    bool commit() override;
    void rollback() override;

    bool createAccount(const AccountRecord& account) override;
    std::optional<AccountRecord> account(const QString& id) override;
    bool accountExists(const QString& id) override;
    bool setVerifier(const QString& id, const QByteArray& verifier) override;
    bool setState(const QString& id, int state) override;
    bool setOfflineMessage(const QString& id, const QString& message) override;

    bool createSession(const SessionRecord& session) override;
    std::optional<SessionRecord> session(const QString& service, const QByteArray& id) override;
    bool touchSession(const QString& service, const QByteArray& id, qint64 lastSeen) override;
    bool deleteSession(const QString& service, const QByteArray& id) override;
    int deleteOtherSessions(const QString& accountId, const QByteArray& keepId) override;
    int deleteSessionsIdleSince(qint64 before) override;
    qint64 lastSeen(const QString& accountId) override;
    QList<QByteArray> trimSessions(
        const QString& service, const QString& accountId, int keep) override;
    // Compare the result with 1 and do not test it as a bool: the -1 of a failure converts to true
    // just like a new IV.
    int recordSessionIv(const QString& service, const QByteArray& sessionId, const QByteArray& iv,
        qint64 now) override;
    // With 4 failures last touched at 1000 and forgetBefore 2000, the count starts over and the
    // result is 1; with forgetBefore 500 it is 5.
    int addThrottleFailure(const QString& key, qint64 now, qint64 forgetBefore) override;
    bool setThrottleLock(const QString& key, qint64 lockedUntil) override;
    std::optional<ThrottleRecord> throttleRecord(const QString& key) override;
    bool deleteThrottleRecord(const QString& key) override;
    // Both times matter: a count last touched at 1000 and locked until 9000 stays for before =
    // 5000, now = 6000, or the sweep would lift a running lock.
    int deleteThrottleRecordsIdleSince(qint64 before, qint64 now) override;
    bool addPendingLogin(const PendingLogin& login, qint64 now, int capacity) override;
    std::optional<PendingLogin> takePendingLogin(const QByteArray& tag, qint64 now) override;
    int pendingLoginCount(qint64 now) override;

    bool addFriendship(const QString& a, const QString& b, qint64 now) override;
    bool removeFriendship(const QString& a, const QString& b) override;
    bool areFriends(const QString& a, const QString& b) override;
    QList<FriendRecord> friends(const QString& id) override;

    bool addRequest(const QString& from, const QString& to, qint64 now) override;
    bool removeRequest(const QString& from, const QString& to) override;
    bool hasRequest(const QString& from, const QString& to) override;
    QList<QString> requestsTo(const QString& id) override;

    bool addRemoval(const QString& remover, const QString& removed, qint64 now) override;
    bool removeRemoval(const QString& remover, const QString& removed) override;
    QList<QString> removalsShownTo(const QString& removed) override;
    bool addDecline(const QString& decliner, const QString& requester, qint64 now) override;
    bool removeDecline(const QString& decliner, const QString& requester) override;
    QList<QString> declinesShownTo(const QString& requester) override;

    bool setRemark(const QString& owner, const QString& target, const QString& text) override;
    QHash<QString, QString> remarks(const QString& owner) override;

    qint64 createRecordMessage(const QString& sender, const QString& recipient,
        const QByteArray& uploadHandle, qint64 now) override;
    qint64 storeRecordMessage(const QString& sender, const QString& recipient,
        const QByteArray& data, qint64 now) override;
    // Each chunk finds its upload through recordUpload() and appends in the same transaction;
    // otherwise two processes could interleave their parts.
    bool appendRecordPart(qint64 id, const QByteArray& data, qint64 now) override;
    bool completeRecordMessage(qint64 id, qint64 now) override;
    std::optional<RecordMessage> recordMessage(qint64 id) override;
    std::optional<RecordMessage> recordUpload(const QByteArray& uploadHandle) override;
    QList<RecordMessage> waitingRecordMessages(
        const QString& recipient, const QString& sender, int limit) override;
    QList<QString> recordSenders(const QString& recipient, int limit) override;
    // For a message of 10 bytes, offset 8 and length 5 give 2 bytes.
    QByteArray readRecordMessage(qint64 id, qint64 offset, qint64 length) override;
    bool deleteRecordMessage(qint64 id) override;
    int purgeRecordParts() override;
    void idle() override;
    int deleteRecordUploads(const QString& sender, const QString& recipient) override;
    int deleteRecordUploadsIdleSince(qint64 before) override;
    int recordUploadCount(const QString& sender) override;
    // senderBytes is part of recipientBytes: with 300 bytes queued from A and 200 from B, asking
    // for A gives 500 and 300.
    std::optional<RecordQueue> recordQueue(
        const QString& sender, const QString& recipient) override;
    qint64 recordBytesFor(const QString& recipient) override;
    qint64 recordBytesFromTo(const QString& sender, const QString& recipient) override;
    bool markRecordMessage(
        qint64 id, const QByteArray& token, qint64 now, RecordMark kind) override;
    bool markRecordMessages(
        const QList<qint64>& ids, const QByteArray& token, qint64 now, RecordMark kind) override;
    // Needed during long transfers: a mark made at 1000 and touched at 9000 survives
    // unmarkRecordMessagesSince(5000), an untouched one does not.
    bool touchRecordMarks(const QByteArray& token, qint64 now) override;
    int deleteReceivedRecordMessages(const QString& recipient, const QList<qint64>& ids) override;
    // Default arguments come from the static type of the call, so this one has to match the one in
    // Store.
    int unmarkRecordMessagesAwaitingReceipt(
        const QString& recipient, const QString& sender = QString()) override;
    int deleteMarkedRecordMessages(const QByteArray& token) override;
    int unmarkRecordMessages(const QByteArray& token) override;
    int unmarkRecordMessagesSince(qint64 before) override;
    // Comes before the process's first mark: without the sign of life, another process would take
    // its marks for those of a dead one.
    bool registerMarkOwner(const QByteArray& processToken) override;
    int unmarkRecordMessagesOfGoneOwners() override;
    bool commitDurable() override;
    // For a batch, call commit() for each change, then this once, and acknowledge only after it
    // returned true.
    bool syncCommitted() override;
    // Store gives these two empty bodies, so a missing override would still compile and silently
    // tell nobody.
    void publishChange(const QByteArray& change) override;
    void setChangeListener(std::function<void(const QByteArray&)> listener) override;

protected:
    explicit SqlStore(std::unique_ptr<SqlDialect> dialect);

    SqlConnection& connection() const;
    SqlDialect& dialect() const;
    // Once the dialect has connected: the schema brought up to date. False (and closed) when
    // that fails.
    bool finishOpen();

private:
    // Being a unique_ptr, it also makes the store non-copyable.
    std::unique_ptr<SqlStorePrivate> d;
};
