#pragma once

#include <QtGlobal>

// Large message buffers (a file attached to a message, a message being received) are
// written once from start to end right after they are allocated. Faulting them in 4 KiB
// at a time costs more than everything else done with their bytes; asking for huge pages
// instead makes that a few faults per megabyte range. Only the whole 2 MiB pages inside the
// range are advised; memory already touched stays as it is. Harmless where the kernel does
// not offer huge pages.
namespace LargeBuffer {

constexpr qint64 MinAdvisedSize = qint64(4) << 20;

void adviseHugePages(void* data, qint64 size);

} // namespace LargeBuffer
