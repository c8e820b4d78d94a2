#pragma once

#include "storage/messagestore.h"

#include <vector>

class MessageStorePrivate {
public:
    // Two parallel lists in insertion order: position i of both belongs to one record.
    std::vector<int> ids;
    std::vector<MessageRecord> records;
    // Upper bound of the IDs in use (not lowered on removal): a candidate above it is
    // known to be free without scanning the list.
    qint64 idCeiling = 0;

    bool idInUse(int id) const;
    // Next ID for a new record, or 0 when none can be issued.
    int nextId() const;
    void append(MessageRecord&& record, int id);
};
