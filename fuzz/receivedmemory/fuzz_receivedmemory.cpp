// Reads arbitrary bytes as the file of recently received message IDs ("received.dat"). What
// was read must stay within the bounds and survive a write and a second read unchanged.

#include "conversation/receivedmemory.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    const QByteArray data(reinterpret_cast<const char*>(bytes), int(size));
    ReceivedMemory memory;
    if (!memory.fromBytes(data)) {
        if (memory.peerCount() != 0) {
            std::fprintf(stderr, "a refused file left entries behind\n");
            std::abort();
        }
        return 0;
    }
    if (memory.peerCount() > ReceivedMemory::MaxPeers) {
        std::fprintf(stderr, "more peers than the bound\n");
        std::abort();
    }
    const QByteArray written = memory.toBytes();
    ReceivedMemory again;
    if (!again.fromBytes(written) || again.toBytes() != written
        || again.peerCount() != memory.peerCount()) {
        std::fprintf(stderr, "entries that were read do not survive a write\n");
        std::abort();
    }
    return 0;
}
