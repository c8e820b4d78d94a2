#pragma once

#include <cstddef>
#include <cstdint>

// Blowfish with a fully expanded key: P-array and S-boxes after the key schedule. Build one
// per key and reuse it for every block; the schedule costs as much as ~520 block encryptions.
// Blocks are two big-endian 32-bit halves; only ECB over whole blocks is offered.
class BlowfishKey {
public:
    static constexpr int maxKeyBytes = 56;

    struct Tables {
        uint32_t p[18];
        uint32_t s[4][256];
    };

    // keyLength must be 1..maxKeyBytes.
    BlowfishKey(const unsigned char* key, size_t keyLength);
    ~BlowfishKey(); // wipes the expanded key
    BlowfishKey(const BlowfishKey&) = delete;
    BlowfishKey& operator=(const BlowfishKey&) = delete;

    // blocks * 8 bytes from in to out; in and out may be the same buffer.
    void encryptBlocks(const unsigned char* in, unsigned char* out, size_t blocks) const;
    void decryptBlocks(const unsigned char* in, unsigned char* out, size_t blocks) const;

    void encryptBlock(uint32_t& left, uint32_t& right) const;
    void decryptBlock(uint32_t& left, uint32_t& right) const;

private:
    static const Tables initialTables;
    Tables t;
};
