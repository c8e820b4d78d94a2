#pragma once

#include "storage/peersession.h"
#include "storage/sessionentries_p.h"

#include <memory>
#include <vector>

class PeerSessionPrivate
{
public:
    SessionEntries::List<PeerSessionEntry> entries;
};
