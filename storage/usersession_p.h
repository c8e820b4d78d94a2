#pragma once

#include "storage/sessionentries_p.h"
#include "storage/usersession.h"

#include <memory>
#include <vector>

class UserSessionPrivate {
public:
    // Entries live on the heap so that references handed out stay valid while others are
    // added.
    SessionEntries::List<UserSessionEntry> entries;
    mutable QString corruptFilePath;
    // A damaged file that could not be renamed aside: saves to it are refused until it is.
    mutable QString protectedFilePath;
    QString damagedJournalPath;

    // Sets a damaged file at path aside first when that is still to be done; false when it
    // cannot be, and nothing may be written there.
    bool mayWrite(const QString& path) const;

    // The entries as last written out (to "session.dat" with a token, or to its journal).
    struct WrittenEntry {
        const UserSessionEntry* entry;
        QString ID;
        bool open;
        QByteArray draft;
        quint64 storeSerial;
    };
    std::vector<WrittenEntry> written;
    // The journal that changes are appended to; empty while there is none, and the next
    // save of changes writes "session.dat" whole first.
    QString journalPath;
    qint64 journalSize = 0;
    // The journal is folded into "session.dat" once it is this long.
    qint64 foldSize = 0;

    // Reads the file; journalToken (when given) gets the token of the journal it belongs
    // to, empty when it has none.
    static bool readCurrentFormat(QIODevice& device,
        std::vector<std::unique_ptr<UserSessionEntry>>& out, QByteArray* journalToken = nullptr);
    // False when the bytes are not a file of the older format.
    static bool readOlderFormat(
        const QByteArray& data, std::vector<std::unique_ptr<UserSessionEntry>>& out);
    static bool read(QIODevice& device, std::vector<std::unique_ptr<UserSessionEntry>>& out,
        QByteArray* journalToken = nullptr);
    // Writes the file; with a journal token, one more entry without ID carries it.
    bool write(QIODevice& device, const QByteArray& journalToken = QByteArray()) const;
    // Writes "session.dat" whole with a new token and starts an empty journal for it.
    bool fold(const QString& directory);
};
