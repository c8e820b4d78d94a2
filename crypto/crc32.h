#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320). Every function continues a running
// value in the usual convention: start from 0 and pass the previous result back in to
// checksum data that arrives in pieces.
namespace Crc32 {

// The fastest kernel this CPU supports.
uint32_t update(uint32_t crc, const unsigned char* data, size_t size);

// One table lookup per byte: slow, simple, the reference for the others.
uint32_t updateBytewise(uint32_t crc, const unsigned char* data, size_t size);

// Sixteen bytes per step through sixteen tables; runs on any CPU.
uint32_t updatePortable(uint32_t crc, const unsigned char* data, size_t size);

// Carry-less multiplication folding. Call only when hasFoldingKernel() is true.
bool hasFoldingKernel();
uint32_t updateFolding(uint32_t crc, const unsigned char* data, size_t size);

} // namespace Crc32
