#pragma once

#include <QString>

// What every session list entry has: the peer's account ID.
struct SessionEntry {
    virtual ~SessionEntry();
    QString ID;
};

// A list of entries keyed by account ID, in the order they were added or loaded. IDs are
// compared exactly (case-sensitive).
class AbstractSession {
public:
    virtual ~AbstractSession();

    virtual int sessionCount() const = 0;
    virtual bool existSession(const QString& ID) const = 0;
    // Appends a new entry; an empty ID is ignored. Does not check for an existing entry.
    virtual void addSession(const QString& ID) = 0;
    // Removes every entry with this ID.
    virtual void removeSession(const QString& ID) = 0;
    virtual void clearSessions() = 0;
    // The first entry with this ID; when there is none, an empty entry that belongs to no
    // store (empty ID): writes to it are not kept, and it is reset whenever it is handed out.
    virtual SessionEntry& getSession(const QString& ID) = 0;
};
