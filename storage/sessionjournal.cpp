/*
 * Turns the difference between a session store and its last written state into checksummed
 * records, and applies such records to a store again. changes() compares the entries with the
 * snapshot taken by markWritten() and appends records through RecordWriter; replay() checks the
 * header and each record, then hands the payload to apply(). Records name entries by ID and
 * messages by position, so they fit only the state the snapshot describes, in the order they were
 * written. markWritten() belongs after the output of changes() has been stored, since it drops the
 * pending changes.
 */
#include "crypto/encryptor.h"
#include "storage/messagestore_p.h"
#include "storage/sessionjournal_p.h"
#include "storage/usersession.h"
#include "storage/usersession_p.h"

#include <QBuffer>
#include <QDataStream>
#include <QSet>

#include <initializer_list>
#include <unordered_map>
#include <unordered_set>

namespace SessionJournal {

// Starts and ends with a NUL byte, so C string functions see it as empty; its length has to come
// from the array size, less one for the implicit terminator.
const char TokenMarker[] = "\x00parlox-journal\x00";

namespace {

const char Magic[] = "ParloxSesnJrnl";
constexpr int MagicSize = 14;
const char Version = 0x01;
// No record of ours comes near this; a larger length is damage, not a record to wait for.
constexpr quint32 MaxRecordSize = 256u * 1024 * 1024;

// These values are the first byte of each payload, so renumbering one would make existing journals
// replay as other operations.
enum Op : quint8 {
    AddEntry = 1,
    RemoveEntry = 2,
    SetOpen = 3,
    SetDraft = 4,
    AddRecord = 5,
    SetRecordType = 6,
    RemoveRecordAt = 7,
    ClearRecords = 8,
};

void putUint32(QByteArray& out, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        out.append(char((value >> (8 * i)) & 0xff));
}

// The cast through quint8 matters where char is signed: a byte such as FF would otherwise be
// sign-extended and set the higher bits too.
quint32 getUint32(const char* p)
{
    quint32 value = 0;
    for (int i = 0; i < 4; ++i)
        value |= quint32(quint8(p[i])) << (8 * i);
    return value;
}

// One record: length, CRC, payload.
class RecordWriter {
public:
    explicit RecordWriter(QByteArray* out)
        : m_out(out)
    {
    }

    // The fields go out in argument order, which the braced list guarantees. Their C++ types
    // decide how many bytes are written, so callers cast to exactly the types apply() reads.
    template<typename... Fields>
    void put(Op op, const QString& entry, const Fields&... fields)
    {
        QByteArray payload;
        {
            QDataStream s(&payload, QIODevice::WriteOnly);
            s.setByteOrder(QDataStream::LittleEndian);
            s << quint8(op) << entry;
            (void)std::initializer_list<int> { (s << fields, 0)... };
        }
        // The length counts the payload only, and so does the CRC. SetOpen for the entry "ab" has
        // 1 byte of op, 4 + 4 of ID and 1 of flag: length 10, 18 bytes in all.
        putUint32(*m_out, quint32(payload.size()));
        putUint32(*m_out, Encryptor::crc32Value(payload.constData(), payload.size()));
        m_out->append(payload);
    }

    // The record's ID is left out because addRecord() gives a new one on replay; this is why later
    // operations address messages by position.
    void putRecord(const QString& entry, const MessageRecord& r)
    {
        put(AddRecord, entry, r.time, qint32(r.type), r.sender, r.content);
    }

private:
    QByteArray* m_out;
};

// Applies one payload; false when it does not parse or does not fit the store.
bool apply(const QByteArray& payload, UserSession& store)
{
    QDataStream in(payload);
    in.setByteOrder(QDataStream::LittleEndian);
    quint8 op = 0;
    QString id;
    in >> op >> id;
    if (in.status() != QDataStream::Ok || id.isEmpty())
        return false;
    // Also refuses bytes left over after the last field. Each case calls it after reading its
    // fields and before touching the store, so a refused payload changes nothing.
    const auto done = [&in] { return in.status() == QDataStream::Ok && in.atEnd(); };
    if (op == AddEntry) {
        // Handled ahead of the lookup below, as this is the one operation whose entry must not
        // exist yet.
        if (!done() || store.existSession(id))
            return false;
        store.addSession(id);
        return true;
    }
    if (!store.existSession(id))
        return false;
    UserSessionEntry& entry = store.getSession(id);
    MessageStorePrivate& records = MessageStorePrivate::of(entry.messages);
    switch (op) {
    case RemoveEntry:
        if (!done())
            return false;
        // entry and records refer to the entry removed here, so they must not be used afterwards.
        store.removeSession(id);
        return true;
    case SetOpen: {
        quint8 open = 0;
        in >> open;
        if (!done() || open > 1)
            return false;
        entry.open = open == 1;
        return true;
    }
    case SetDraft: {
        QByteArray draft;
        in >> draft;
        if (!done())
            return false;
        entry.draft = draft;
        return true;
    }
    case AddRecord: {
        MessageRecord r;
        qint32 type = 0;
        in >> r.time >> type >> r.sender >> r.content;
        if (!done())
            return false;
        r.type = type;
        return entry.messages.addRecord(r);
    }
    case SetRecordType:
    case RemoveRecordAt: {
        qint32 position = -1;
        qint32 type = 0;
        in >> position;
        if (op == SetRecordType)
            in >> type;
        // Positions count in the list as the preceding records left it: with A, B, C, removing
        // position 0 twice removes A and then B.
        if (!done() || position < 0 || position >= qint32(records.records.size()))
            return false;
        if (op == SetRecordType)
            records.records[size_t(position)].type = type;
        else
            entry.messages.removeRecord(records.ids[size_t(position)]);
        return true;
    }
    case ClearRecords:
        if (!done())
            return false;
        entry.messages.clearRecords();
        return true;
    default:
        return false;
    }
}

} // namespace

QString fileName()
{
    return QStringLiteral("session.journal");
}

QByteArray header(const QByteArray& token)
{
    QByteArray out(Magic, MagicSize);
    out.append(Version);
    // A longer token is cut and a shorter one filled with NULs, which keeps the header length
    // fixed. replay() returns and compares this full-length form.
    out.append(token.left(TokenSize).leftJustified(TokenSize, '\0'));
    putUint32(out, Encryptor::crc32Value(out.constData(), out.size()));
    return out;
}

Replay replay(const QByteArray& journal, UserSession& store, const QByteArray& expectedToken)
{
    Replay result;
    // The size test has to come first, since the others read at fixed offsets.
    if (journal.size() < HeaderSize
        || !journal.startsWith(QByteArray::fromRawData(Magic, MagicSize))
        || journal.at(MagicSize) != Version
        || getUint32(journal.constData() + HeaderSize - 4)
            != Encryptor::crc32Value(journal.constData(), HeaderSize - 4)) {
        // An empty journal has no valid header but does not count as damaged.
        result.damaged = !journal.isEmpty();
        return result;
    }
    result.headerValid = true;
    result.token = journal.mid(MagicSize + 1, TokenSize);
    result.goodLength = HeaderSize;
    // With another token nothing is applied and damaged stays false; the caller can tell by
    // comparing result.token.
    if (!expectedToken.isEmpty() && result.token != expectedToken)
        return result;
    qint64 pos = HeaderSize;
    const qint64 size = journal.size();
    while (pos < size) {
        if (size - pos < 8) {
            result.damaged = true;
            break;
        }
        const quint32 length = getUint32(journal.constData() + pos);
        const quint32 crc = getUint32(journal.constData() + pos + 4);
        // With 20 bytes left, 12 can be payload, so a length of 13 is damage. Comparing in 64 bits
        // against the remainder avoids an overflowing sum.
        if (length > MaxRecordSize || qint64(length) > size - pos - 8) {
            result.damaged = true;
            break;
        }
        const QByteArray payload = journal.mid(int(pos + 8), int(length));
        // Replay stops at the first bad record because later ones depend on it. Those before it
        // stay applied, and goodLength marks where the last of them ends.
        if (Encryptor::crc32Value(payload.constData(), payload.size()) != crc
            || !apply(payload, store)) {
            result.damaged = true;
            break;
        }
        pos += 8 + length;
        result.goodLength = pos;
        ++result.applied;
    }
    return result;
}

// False means the difference cannot be expressed as records. Some may already have been appended
// to out by then, so its content must be discarded.
bool changes(const UserSessionPrivate& d, QByteArray* out)
{
    RecordWriter writer(out);
    // Which entries were written out, and where.
    std::unordered_map<const UserSessionEntry*, size_t> writtenAt;
    for (size_t i = 0; i < d.written.size(); ++i)
        writtenAt.emplace(d.written[i].entry, i);
    QSet<QString> ids;
    for (const auto& entry : d.entries) {
        if (ids.contains(entry->ID))
            return false; // doubled: a record could not say which one it means
        ids.insert(entry->ID);
    }
    // An entry written out is the same object with the same ID: a new entry can take the
    // memory of a removed one.
    const auto writtenIndex = [&](const UserSessionEntry* entry) -> qsizetype {
        const auto it = writtenAt.find(entry);
        return it != writtenAt.end() && d.written[it->second].ID == entry->ID
            ? qsizetype(it->second)
            : -1;
    };
    // Entries gone since.
    std::unordered_set<const UserSessionEntry*> present;
    for (const auto& entry : d.entries) {
        if (writtenIndex(entry.get()) >= 0)
            present.insert(entry.get());
    }
    for (const auto& w : d.written) {
        if (!present.count(w.entry)) {
            if (ids.contains(w.ID))
                return false; // removed and added again: the file says it more simply
            writer.put(RemoveEntry, w.ID);
        }
    }
    // The others in their order, new ones only after them.
    size_t lastWritten = 0;
    bool seenNew = false;
    for (const auto& entry : d.entries) {
        const qsizetype index = writtenIndex(entry.get());
        MessageStorePrivate& records = MessageStorePrivate::of(entry->messages);
        if (index < 0) {
            seenNew = true;
            writer.put(AddEntry, entry->ID);
            if (entry->open)
                writer.put(SetOpen, entry->ID, quint8(1));
            // A null draft needs no record, but an empty one does: the two are kept apart.
            if (!entry->draft.isNull())
                writer.put(SetDraft, entry->ID, entry->draft);
            for (const MessageRecord& r : records.records)
                writer.putRecord(entry->ID, r);
            continue;
        }
        const UserSessionPrivate::WrittenEntry& w = d.written[size_t(index)];
        // AddEntry appends and no operation moves an entry. After writing A, B, C, the order A, C,
        // D can be expressed, while C, A cannot: index 0 follows index 2.
        if (seenNew || size_t(index) < lastWritten)
            return false;
        lastWritten = size_t(index);
        if (w.open != entry->open)
            writer.put(SetOpen, entry->ID, quint8(entry->open ? 1 : 0));
        // QByteArray compares null and empty as equal, hence the separate isNull() test.
        if (w.draft != entry->draft || w.draft.isNull() != entry->draft.isNull())
            writer.put(SetDraft, entry->ID, entry->draft);
        size_t from = size_t(records.written);
        if (w.storeSerial != records.serial) {
            // Another store in this entry: its records replace the ones written.
            writer.put(ClearRecords, entry->ID);
            from = 0;
        } else {
            for (const MessageStorePrivate::Change& c : records.changes) {
                switch (c.kind) {
                case MessageStorePrivate::Change::SetType:
                    writer.put(SetRecordType, entry->ID, qint32(c.position), qint32(c.type));
                    break;
                case MessageStorePrivate::Change::Remove:
                    writer.put(RemoveRecordAt, entry->ID, qint32(c.position));
                    break;
                case MessageStorePrivate::Change::Clear:
                    writer.put(ClearRecords, entry->ID);
                    break;
                }
            }
        }
        // New records must follow the changes: a ClearRecords coming after them would wipe them on
        // replay.
        for (size_t i = from; i < records.records.size(); ++i)
            writer.putRecord(entry->ID, records.records[i]);
    }
    return true;
}

// The entry pointers kept here serve only as identities in changes(), which never dereferences
// them, so they may outlive their entries. ID, open and draft are copied to be compared later.
void markWritten(UserSessionPrivate& d)
{
    d.written.clear();
    d.written.reserve(d.entries.size());
    for (const auto& entry : d.entries) {
        MessageStorePrivate& records = MessageStorePrivate::of(entry->messages);
        records.markWritten();
        d.written.push_back({ entry.get(), entry->ID, entry->open, entry->draft, records.serial });
    }
}

} // namespace SessionJournal
