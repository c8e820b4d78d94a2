/*
 * Keeps a list of message records in memory, numbers them, and streams the whole list to and from
 * a QDataStream. IDs and records sit in two parallel vectors, so every insertion or removal has to
 * touch both at the same index. The first `written` records are those already on disk; edits to
 * them are also noted in a journal of changes, while later records need no entry. Loading replaces
 * the contents only after the whole input has been read.
 */
#include "storage/messagestore.h"

#include "storage/messagestore_p.h"

#include <QDataStream>
#include <QIODevice>
#include <QTimeZone>

#include <atomic>
#include <limits>
#include <unordered_set>

namespace {

const char MagicText[] = "ParloxMesgList";
const char FormatVersion = 0x02;

// Smallest encoding of one record: int32 ID, QDateTime (qint64 day, quint32 msecs, qint8
// timeSpec), int32 type, an empty QString and an empty QByteArray (4 bytes each).
constexpr qint64 MinRecordSize = 4 + 13 + 4 + 4 + 4;

// A time in a named zone that this system does not know cannot be written back (Qt
// crashes streaming the invalid zone), and it names no instant anyway: it counts as unknown.
QDateTime storableTime(const QDateTime& time)
{
    if (time.timeSpec() == Qt::TimeZone && !time.timeZone().isValid())
        return QDateTime();
    return time;
}

// The matches are copies in store order, so changing the returned list leaves the store as it was.
template<typename Pred>
QList<MessageRecord> select(const MessageStorePrivate& d, Pred pred)
{
    QList<MessageRecord> out;
    for (const MessageRecord& r : d.records) {
        if (pred(r))
            out.append(r);
    }
    return out;
}

} // namespace

quint64 MessageStorePrivate::nextSerial()
{
    // Atomic, so stores loaded on different threads get different numbers; the first one is 1.
    static std::atomic<quint64> serial { 0 };
    return ++serial;
}

bool MessageStorePrivate::idInUse(int id) const
{
    // The ceiling is at least as high as every ID held, which spares the scan for larger ones.
    if (id > idCeiling)
        return false;
    for (int used : ids) {
        if (used == id)
            return true;
    }
    return false;
}

int MessageStorePrivate::nextId() const
{
    // One more than the last record's ID, counting on past the largest int into the
    // negative numbers; 0 is never issued.
    auto after = [](int id) {
        // The largest int is handled apart because adding 1 to it would be undefined signed
        // overflow.
        return id == std::numeric_limits<int>::max() ? std::numeric_limits<int>::min() : id + 1;
    };
    // Counts from the last record, not from the ceiling: with IDs 1, 2, 3 and 3 removed, the
    // candidate is 3 again. It is not above the ceiling of 3, so the set below has to confirm that
    // it is free.
    int candidate = ids.empty() ? 1 : after(ids.back());
    if (candidate > 0 && candidate > idCeiling)
        return candidate;
    const std::unordered_set<int> used(ids.begin(), ids.end());
    // Climbs past IDs in use. From the negative numbers the walk ends at 0, which tells
    // addRecord() that no ID was found.
    while (candidate != 0 && used.count(candidate))
        candidate = after(candidate);
    return candidate;
}

void MessageStorePrivate::append(MessageRecord&& record, int id)
{
    record.ID = id;
    ids.push_back(id);
    records.push_back(std::move(record));
    // Removals do not lower the ceiling; it may be too high, which costs only a scan, but must not
    // be too low.
    if (id > idCeiling)
        idCeiling = id;
}

MessageStore::MessageStore()
    : d(std::make_unique<MessageStorePrivate>())
{
}

MessageStore::~MessageStore() = default;

// The other store receives the fresh private object, so it stays usable as an empty store and d is
// not left null.
MessageStore::MessageStore(MessageStore&& other) noexcept
    : d(std::make_unique<MessageStorePrivate>())
{
    d.swap(other.d);
}

MessageStore& MessageStore::operator=(MessageStore&& other) noexcept
{
    // A swap: the other store ends up with this one's former records, journal included.
    d.swap(other.d);
    return *this;
}

bool MessageStore::addRecord(MessageRecord& record)
{
    const int id = d->nextId();
    if (id == 0)
        return false;
    // The caller's own ID is ignored and overwritten only on success. The new record lies beyond
    // `written`, so the journal gets no entry.
    MessageRecord copy = record;
    d->append(std::move(copy), id);
    record.ID = id;
    return true;
}

int MessageStore::recordCount() const
{
    return int(d->records.size());
}

QList<MessageRecord> MessageStore::allRecords() const
{
    return select(*d, [](const MessageRecord&) { return true; });
}

MessageRecord MessageStore::recordAt(int position) const
{
    if (position < 0 || size_t(position) >= d->records.size())
        return MessageRecord();
    return d->records[size_t(position)];
}

MessageRecord MessageStore::getRecord(int ID) const
{
    for (size_t i = 0; i < d->ids.size(); ++i) {
        if (d->ids[i] == ID)
            return d->records[i];
    }
    return MessageRecord();
}

QList<MessageRecord> MessageStore::recordsBySender(const QString& sender) const
{
    return select(*d, [&](const MessageRecord& r) { return r.sender == sender; });
}

QList<MessageRecord> MessageStore::recordsByType(int type) const
{
    return select(*d, [&](const MessageRecord& r) { return r.type == type; });
}

QList<MessageRecord> MessageStore::recordsByTime(const QDateTime& from, const QDateTime& to) const
{
    // Both ends belong to the range; a record without a valid time is in none.
    return select(*d,
        [&](const MessageRecord& r) { return r.time.isValid() && from <= r.time && r.time <= to; });
}

bool MessageStore::removeRecord(int ID)
{
    for (size_t i = 0; i < d->ids.size(); ++i) {
        if (d->ids[i] == ID) {
            d->ids.erase(d->ids.begin() + qsizetype(i));
            d->records.erase(d->records.begin() + qsizetype(i));
            // Journal positions are those at the moment of the change, so entries must be replayed
            // in order. With 5 written, removing index 2 twice notes Remove 2 twice, drops the
            // original third and fourth records, and leaves 3 written.
            if (int(i) < d->written) {
                d->changes.push_back({ MessageStorePrivate::Change::Remove, int(i), 0 });
                --d->written;
            }
            return true;
        }
    }
    return false;
}

bool MessageStore::setRecordType(int ID, int type)
{
    for (size_t i = 0; i < d->ids.size(); ++i) {
        if (d->ids[i] == ID) {
            // Setting the type a record already has succeeds without a journal entry.
            if (int(i) < d->written && d->records[i].type != type)
                d->changes.push_back({ MessageStorePrivate::Change::SetType, int(i), type });
            d->records[i].type = type;
            return true;
        }
    }
    return false;
}

int MessageStore::replaceRecordType(int from, int to)
{
    int changed = 0;
    for (size_t i = 0; i < d->records.size(); ++i) {
        MessageRecord& record = d->records[i];
        // With from equal to to nothing changes, and the result is 0.
        if (record.type != from || from == to)
            continue;
        // Records already on disk change through the journal, like setRecordType.
        if (int(i) < d->written)
            d->changes.push_back({ MessageStorePrivate::Change::SetType, int(i), to });
        record.type = to;
        ++changed;
    }
    return changed;
}

void MessageStore::clearRecords()
{
    d->ids.clear();
    d->records.clear();
    d->idCeiling = 0;
    // Clear makes earlier entries pointless, so it replaces them. With nothing written the journal
    // stays: if the written records were removed one by one, their Remove entries are still
    // needed.
    if (d->written > 0) {
        d->changes.clear();
        d->changes.push_back({ MessageStorePrivate::Change::Clear, 0, 0 });
        d->written = 0;
    }
}

QDataStream& operator<<(QDataStream& out, const MessageStore& store)
{
    // sizeof counts the terminating NUL, which is left out of the file.
    out << QByteArray::fromRawData(MagicText, int(sizeof(MagicText) - 1))
        << QByteArray(1, FormatVersion) << qint32(store.d->records.size());
    // The field order and the qint32 casts must match operator>> exactly.
    for (const MessageRecord& r : store.d->records)
        out << qint32(r.ID) << storableTime(r.time) << qint32(r.type) << r.sender << r.content;
    return out;
}

QDataStream& operator>>(QDataStream& in, MessageStore& store)
{
    QByteArray magic;
    in >> magic;
    // Only the part before a NUL is compared, so a name stored with its terminator is accepted
    // too.
    const int nul = magic.indexOf('\0');
    if (nul >= 0)
        magic.truncate(nul);
    if (in.status() != QDataStream::Ok || magic != MagicText) {
        in.setStatus(QDataStream::ReadCorruptData);
        return in;
    }
    QByteArray version;
    in >> version;
    if (in.status() != QDataStream::Ok || version != QByteArray(1, FormatVersion)) {
        in.setStatus(QDataStream::ReadCorruptData);
        return in;
    }
    qint32 count = 0;
    in >> count;
    if (in.status() != QDataStream::Ok || count < 0) {
        in.setStatus(QDataStream::ReadCorruptData);
        return in;
    }
    // A count that cannot fit in the bytes left is corrupt; never trust it for a loop or
    // an allocation.
    QIODevice* device = in.device();
    // A record takes at least 29 bytes, so 290 bytes left allow a count of 10 at most. A
    // sequential device cannot tell its full length; there the status check in the loop stops a
    // false count.
    if (device && !device->isSequential() && count > device->bytesAvailable() / MinRecordSize) {
        in.setStatus(QDataStream::ReadCorruptData);
        return in;
    }

    // Filled apart from the store, so that input which breaks off midway leaves the old records
    // untouched.
    MessageStorePrivate fresh;
    for (qint32 i = 0; i < count; ++i) {
        MessageRecord r;
        qint32 id = 0;
        qint32 type = 0;
        in >> id >> r.time >> type >> r.sender >> r.content;
        if (in.status() != QDataStream::Ok)
            return in;
        r.type = type;
        r.time = storableTime(r.time);
        // Stored IDs are not kept: records are numbered afresh in file order.
        fresh.append(std::move(r), i + 1);
    }
    // Another store's records now: whoever keeps it in step with a file starts afresh.
    store.d->ids.swap(fresh.ids);
    store.d->records.swap(fresh.records);
    store.d->idCeiling = fresh.idCeiling;
    // The old journal's positions refer to the replaced list, so the count and the journal are
    // reset together.
    store.d->written = 0;
    store.d->changes.clear();
    store.d->serial = MessageStorePrivate::nextSerial();
    return in;
}
