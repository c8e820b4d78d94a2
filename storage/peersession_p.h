#pragma once

#include "storage/peersession.h"
#include "storage/sessionentries_p.h"

#include <QString>

#include <memory>
#include <vector>

class PeerSessionPrivate {
public:
    SessionEntries::List<PeerSessionEntry> entries;
    mutable QString corruptFilePath;
    // A damaged file that could not be renamed aside: saves to it are refused until it is.
    mutable QString protectedFilePath;

    // Reads the whole plain form into out; false when any of it is damaged.
    static bool parsePlainForm(
        const QByteArray& plain, SessionEntries::List<PeerSessionEntry>& out);
};
