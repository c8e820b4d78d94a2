#pragma once

#include "storage/peersession.h"

#include <memory>
#include <vector>

class PeerSessionPrivate
{
public:
    std::vector<std::unique_ptr<PeerSessionEntry>> entries;
};
