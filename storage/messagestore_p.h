#pragma once

#include "storage/messagestore.h"

#include <QtGlobal>

#include <vector>

class MessageStorePrivate {
public:
    // Two parallel lists in insertion order: position i of both belongs to one record.
    std::vector<int> ids;
    std::vector<MessageRecord> records;
    // Upper bound of the IDs in use (not lowered on removal): a candidate above it is
    // known to be free without scanning the list.
    qint64 idCeiling = 0;

    // What changed since the records were last written out (to "session.dat" or its
    // journal). Records at positions from `written` on are new; changes to the ones before
    // are kept as a list, in the order they happened. Nothing is kept while no record has
    // been written out, so a store that never is costs nothing.
    struct Change {
        enum Kind { SetType, Remove, Clear } kind;
        int position;
        int type;
    };
    int written = 0;
    std::vector<Change> changes;
    // Tells stores apart: a store moved into an entry, or whose records were read anew from
    // a stream, is another store.
    quint64 serial = nextSerial();

    static quint64 nextSerial();
    static MessageStorePrivate& of(const MessageStore& store) { return *store.d; }
    // The records are as written out: no change pending.
    void markWritten()
    {
        written = int(records.size());
        changes.clear();
    }

    bool idInUse(int id) const;
    // Next ID for a new record, or 0 when none can be issued.
    int nextId() const;
    void append(MessageRecord&& record, int id);
};
