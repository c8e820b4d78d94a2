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

    static bool readCurrentFormat(
        QIODevice& device, std::vector<std::unique_ptr<UserSessionEntry>>& out);
    // False when the bytes are not a file of the older format.
    static bool readOlderFormat(
        const QByteArray& data, std::vector<std::unique_ptr<UserSessionEntry>>& out);
    static bool read(QIODevice& device, std::vector<std::unique_ptr<UserSessionEntry>>& out);
    bool write(QIODevice& device) const;
};
