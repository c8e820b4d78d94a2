#pragma once

// Settings of the whole client process, made by the program that owns the process (its
// entry, once, before anything else runs) and by the benchmarks that measure what it does.
// No service changes them on its own.
namespace ProcessTuning {

// Transfers pass megabytes through short-lived buffers of a megabyte or so. By default
// glibc serves each of them with fresh pages from the kernel and gives them back on release,
// and touching fresh pages costs more here than the copying itself. This makes buffers up to
// 32 MiB (glibc's largest setting) come from the heap, and keeps up to 64 MiB of freed heap
// for the next reply (a large hostile list reply needs about 30 MiB at once; with less kept,
// reading it again faults it all in anew and takes ten times as long). Calling it again does
// nothing.
void tuneClientAllocator();

} // namespace ProcessTuning
