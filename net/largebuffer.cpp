/*
 * Shrinks a buffer to the whole 2 MiB pages inside it and passes those to madvise; without
 * MADV_HUGEPAGE it does nothing.
 */
#include "net/largebuffer.h"

#ifdef Q_OS_LINUX
#include <sys/mman.h>
#endif

#include <cstdint>

namespace LargeBuffer {

void adviseHugePages(void* data, qint64 size)
{
#if defined(Q_OS_LINUX) && defined(MADV_HUGEPAGE)
    if (!data || size < MinAdvisedSize)
        return;
    const std::uintptr_t huge = std::uintptr_t(2) << 20;
    // A 4 MiB buffer starting at 3 MiB: begin rounds up to 4, end down from 7 to 6, so one page is
    // advised.
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const std::uintptr_t end =
        (reinterpret_cast<std::uintptr_t>(data) + std::uintptr_t(size)) & ~(huge - 1);
    if (end > begin)
        (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    Q_UNUSED(data);
    Q_UNUSED(size);
#endif
}

} // namespace LargeBuffer
