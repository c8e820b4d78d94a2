/*
 * Raises two glibc malloc thresholds; with another C library it does nothing.
 */
#include "net/processtuning.h"

#include <QtGlobal>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace ProcessTuning {

void tuneClientAllocator()
{
#ifdef __GLIBC__
    // The static's initialiser runs once, even with concurrent callers.
    static const bool tuned = [] {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 64 << 20);
        return true;
    }();
    Q_UNUSED(tuned);
#endif
}

} // namespace ProcessTuning
