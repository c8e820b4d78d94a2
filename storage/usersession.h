#pragma once

#include "storage/abstractsession.h"
#include "storage/messagestore.h"

#include <QByteArray>
#include <QStringList>

#include <memory>

class QIODevice;
class UserSessionPrivate;

// One conversation of the user: whether it is open in a tab, the unsent draft and the
// message history.
struct UserSessionEntry : SessionEntry {
    bool open = false;
    MessageStore messages;
    QByteArray draft; // the composer's HTML as UTF-8
};

// The user's conversations, kept in "session.dat" in the user's data directory.
class UserSession : public AbstractSession {
public:
    UserSession();
    ~UserSession() override;
    UserSession(const UserSession&) = delete;
    UserSession& operator=(const UserSession&) = delete;

    int sessionCount() const override;
    bool existSession(const QString& ID) const override;
    void addSession(const QString& ID) override;
    void removeSession(const QString& ID) override;
    void clearSessions() override;
    UserSessionEntry& getSession(const QString& ID) override;

    QStringList sessionIDs() const;
    // The first entry marked open; the empty entry when there is none.
    UserSessionEntry& firstOpenSession();

    // Replaces the entries by those of "session.dat" in the directory, and replays the
    // journal beside it when it belongs to the file (see saveChanges). A missing directory,
    // a missing or an empty file give an empty store and true. A file that exists but cannot
    // be read back completely gives false, leaves the entries as they were, and is renamed to
    // "session.dat.corrupt-<yyyyMMdd-HHmmss>" first, so no later save can overwrite it
    // (corruptFilePath() tells where it went).
    bool loadSessions(const QString& directory);
    // Writes all entries to "session.dat" in the directory, atomically: the old file stays
    // untouched unless the new one was written completely. False on any failure, including a
    // missing directory.
    bool saveSessions(const QString& directory) const;

    // Saves what changed since the last save or load in constant time: appended to the
    // journal beside "session.dat" ("session.journal", see sessionjournal.h), which a load
    // replays after the file. With no journal of the file's own (the first save after
    // saveSessions, or after a load of a file without one), a journal grown past a quarter
    // of the file (at least 4 MiB), and changes a journal cannot say (conversations doubled
    // or reordered), "session.dat" is written whole instead, with a new journal (as
    // compactSessions). saveSessions writes the file whole in the format older versions
    // write and removes the journal. False on any failure.
    bool saveChanges(const QString& directory);
    // Writes "session.dat" whole (at exit, say) with an empty journal beside it, so the next
    // run's saves append from its start. Readers that know nothing of journals read the
    // file as any other (they skip the entry without ID that names the journal).
    bool compactSessions(const QString& directory);
    // Where the last load put a damaged journal (its readable records stay applied and in
    // place); empty when nothing was set aside.
    QString damagedJournalPath() const;

    // The same formats on an open device, without the file handling around them.
    bool loadSessions(QIODevice* device);
    bool saveSessions(QIODevice* device) const;

    // Where the last failed load put the unreadable file; empty when nothing was set aside.
    QString corruptFilePath() const;

private:
    std::unique_ptr<UserSessionPrivate> d;
};
