#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>

#include <memory>

class QDataStream;
class MessageStorePrivate;

// One message of a conversation's history.
struct MessageRecord {
    int ID = 0; // given by the store; 0 means "no record"
    QString sender; // account ID of the author
    QDateTime time; // when it was sent (local time; the server's time stamp when received)
    int type = 0; // every record the program makes has type 0
    QByteArray content; // the message in its local form, UTF-8

    bool operator==(const MessageRecord& other) const
    {
        return ID == other.ID && sender == other.sender && time == other.time && type == other.type
            && content == other.content;
    }
    bool operator!=(const MessageRecord& other) const { return !(*this == other); }
};
Q_DECLARE_METATYPE(MessageRecord)

// The message history of one conversation: records in insertion order, each with an ID that
// is unique within the store. The store has no file of its own; it is written as a block
// inside the conversation list file through the stream operators below.
class MessageStore {
public:
    MessageStore();
    ~MessageStore();
    MessageStore(MessageStore&& other) noexcept;
    MessageStore& operator=(MessageStore&& other) noexcept;
    MessageStore(const MessageStore&) = delete;
    MessageStore& operator=(const MessageStore&) = delete;

    // Gives the record the next free ID (one more than the last record's, skipping IDs in
    // use, never 0) and appends a copy. False, and nothing stored, when no ID is left.
    bool addRecord(MessageRecord& record);
    int recordCount() const;
    QList<MessageRecord> allRecords() const;
    // The record at this position (0 = the oldest), or an empty record when there is none.
    MessageRecord recordAt(int position) const;
    // The record with this ID, or an empty record (ID 0) when there is none.
    MessageRecord getRecord(int ID) const;
    QList<MessageRecord> recordsBySender(const QString& sender) const;
    QList<MessageRecord> recordsByType(int type) const;
    // Records whose valid time t satisfies from <= t <= to, in store order.
    QList<MessageRecord> recordsByTime(const QDateTime& from, const QDateTime& to) const;
    bool removeRecord(int ID);
    // Changes the type of the record with this ID in place (its ID and position stay).
    // False when there is no such record.
    bool setRecordType(int ID, int type);
    // Gives every record of type from the type to instead, in place; returns how many.
    int replaceRecordType(int from, int to);
    void clearRecords();

private:
    friend class MessageStorePrivate;
    friend QDataStream& operator<<(QDataStream& out, const MessageStore& store);
    friend QDataStream& operator>>(QDataStream& in, MessageStore& store);
    std::unique_ptr<MessageStorePrivate> d;
};

// The message-record block: QByteArray "ParloxMesgList", QByteArray "\x02", int32 count,
// then per record int32 ID, QDateTime time, int32 type, QString sender, QByteArray content.
QDataStream& operator<<(QDataStream& out, const MessageStore& store);
// Reads a block and replaces the store's records by its records, renumbered from 1. The
// read is all or nothing: on a wrong magic or version, a negative count, a count larger
// than the bytes left in the device, or a record that cannot be read, the store keeps its
// records and the stream's status is set to ReadCorruptData (or ReadPastEnd).
QDataStream& operator>>(QDataStream& in, MessageStore& store);
