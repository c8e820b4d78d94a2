/*
 * Encrypts and decrypts whole 8-byte blocks with Blowfish, using tables expanded from the key when
 * the object is built. The constructor folds the key into a copy of the initial tables, then
 * replaces them with the cipher's own output. After that the tables are read but not changed until
 * the destructor wipes them. Bulk calls take four blocks at a time through cipher4 and the rest
 * through cipher1, so the two must compute the same result for a block. Both directions share this
 * code and differ in the order in which they walk the P-array.
 */
#include "crypto/blowfish.h"

#include <openssl/crypto.h>

namespace {

// Building the value byte by byte works at any alignment and host byte order: 01 02 03 04 gives
// 0x01020304. The casts come before the shifts because a byte of 0x80 or more shifted by 24 would
// not fit a signed int.
inline uint32_t load32be(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void store32be(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Additions wrap modulo 2^32 and alternate with XOR, so the grouping must stay as written. For x =
// 0x01020304 the entries are s[0][1], s[1][2], s[2][3] and s[3][4].
inline uint32_t f(const BlowfishKey::Tables& t, uint32_t x)
{
    return ((t.s[0][x >> 24] + t.s[1][(x >> 16) & 0xFF]) ^ t.s[2][(x >> 8) & 0xFF])
        + t.s[3][x & 0xFF];
}

// Four blocks side by side: their S-box lookups overlap, while a single block is one long
// chain of dependent loads. Plain scalars (no arrays) keep all eight halves in registers.
struct Four {
    uint32_t a0, a1, a2, a3; // left halves
    uint32_t b0, b1, b2, b3; // right halves
};

// One round for four blocks: the x halves are read and the y halves changed. The caller swaps the
// roles through the argument order, so no data moves between rounds.
inline void round4(const BlowfishKey::Tables& t, uint32_t x0, uint32_t x1, uint32_t x2, uint32_t x3,
    uint32_t& y0, uint32_t& y1, uint32_t& y2, uint32_t& y3, uint32_t k)
{
    y0 ^= f(t, x0) ^ k;
    y1 ^= f(t, x1) ^ k;
    y2 ^= f(t, x2) ^ k;
    y3 ^= f(t, x3) ^ k;
}

// Rounds in the order given by the P-array entries p[First], p[First + Step], ...: Step +1
// encrypts, Step -1 decrypts.
template<int First, int Step>
inline void cipher4(const BlowfishKey::Tables& t, Four& v)
{
    const uint32_t* p = t.p;
    v.a0 ^= p[First];
    v.a1 ^= p[First];
    v.a2 ^= p[First];
    v.a3 ^= p[First];
// Two rounds, the second with the halves exchanged, so each pair ends with a and b back in their
// roles. The arguments 1, 3, ... 15 use up P-array steps 1 to 16; steps 0 and 17 are the plain
// XORs before and after.
#define PARLOX_BF_PAIR(i)                                                                          \
    round4(t, v.a0, v.a1, v.a2, v.a3, v.b0, v.b1, v.b2, v.b3, p[First + (i)*Step]);                \
    round4(t, v.b0, v.b1, v.b2, v.b3, v.a0, v.a1, v.a2, v.a3, p[First + ((i) + 1) * Step])
    PARLOX_BF_PAIR(1);
    PARLOX_BF_PAIR(3);
    PARLOX_BF_PAIR(5);
    PARLOX_BF_PAIR(7);
    PARLOX_BF_PAIR(9);
    PARLOX_BF_PAIR(11);
    PARLOX_BF_PAIR(13);
    PARLOX_BF_PAIR(15);
#undef PARLOX_BF_PAIR
    // Encrypting, this is p[17]; decrypting, 17 + 17 * -1 gives p[0].
    const uint32_t last = p[First + 17 * Step];
    v.b0 ^= last;
    v.b1 ^= last;
    v.b2 ^= last;
    v.b3 ^= last;
    // The halves leave swapped: b is the new left half.
}

// The same rounds as cipher4 for one block. Each line needs the half that the line before it
// produced, so the order is fixed; the closing swap is done by the last two assignments.
template<int First, int Step>
inline void cipher1(const BlowfishKey::Tables& t, uint32_t& left, uint32_t& right)
{
    const uint32_t* p = t.p;
    uint32_t a = left ^ p[First], b = right;
    b ^= f(t, a) ^ p[First + 1 * Step];
    a ^= f(t, b) ^ p[First + 2 * Step];
    b ^= f(t, a) ^ p[First + 3 * Step];
    a ^= f(t, b) ^ p[First + 4 * Step];
    b ^= f(t, a) ^ p[First + 5 * Step];
    a ^= f(t, b) ^ p[First + 6 * Step];
    b ^= f(t, a) ^ p[First + 7 * Step];
    a ^= f(t, b) ^ p[First + 8 * Step];
    b ^= f(t, a) ^ p[First + 9 * Step];
    a ^= f(t, b) ^ p[First + 10 * Step];
    b ^= f(t, a) ^ p[First + 11 * Step];
    a ^= f(t, b) ^ p[First + 12 * Step];
    b ^= f(t, a) ^ p[First + 13 * Step];
    a ^= f(t, b) ^ p[First + 14 * Step];
    b ^= f(t, a) ^ p[First + 15 * Step];
    a ^= f(t, b) ^ p[First + 16 * Step];
    left = b ^ p[First + 17 * Step];
    right = a;
}

template<int First, int Step>
void processBlocks(
    const BlowfishKey::Tables& t, const unsigned char* in, unsigned char* out, size_t blocks)
{
    for (; blocks >= 4; blocks -= 4, in += 32, out += 32) {
        // Left halves sit at offsets 0, 8, 16 and 24, right halves 4 bytes further on. All 32
        // bytes are loaded before the first store, which lets in and out be the same buffer.
        Four v { load32be(in), load32be(in + 8), load32be(in + 16), load32be(in + 24),
            load32be(in + 4), load32be(in + 12), load32be(in + 20), load32be(in + 28) };
        cipher4<First, Step>(t, v);
        // b goes out first because cipher4 leaves the halves swapped.
        store32be(out, v.b0);
        store32be(out + 4, v.a0);
        store32be(out + 8, v.b1);
        store32be(out + 12, v.a1);
        store32be(out + 16, v.b2);
        store32be(out + 20, v.a2);
        store32be(out + 24, v.b3);
        store32be(out + 28, v.a3);
    }
    // The remaining zero to three blocks: 7 blocks make one pass above and three here.
    for (; blocks > 0; --blocks, in += 8, out += 8) {
        uint32_t l = load32be(in), r = load32be(in + 4);
        cipher1<First, Step>(t, l, r);
        store32be(out, l);
        store32be(out + 4, r);
    }
}

// Decryption is the same network with the P-array walked from entry 17 down to 0.
constexpr int encryptFirst = 0, encryptStep = 1;
constexpr int decryptFirst = 17, decryptStep = -1;

} // namespace

BlowfishKey::BlowfishKey(const unsigned char* key, size_t keyLength)
    : t(initialTables)
{
    size_t k = 0;
    // The 18 words take 72 key bytes, starting over when the key runs out: a 16-byte key is used
    // four and a half times, so the last two words get key bytes 0 to 7 again.
    for (uint32_t& word : t.p) {
        uint32_t data = 0;
        for (int i = 0; i < 4; ++i) {
            data = (data << 8) | key[k];
            k = (k + 1) % keyLength;
        }
        word ^= data;
    }
    // One block, starting at zero, is encrypted over and over, and each result overwrites the next
    // two entries. Later encryptions already use the replaced entries, so the order (p, then s[0]
    // to s[3]) is part of the algorithm. That makes 9 + 4 * 128 = 521 encryptions.
    uint32_t l = 0, r = 0;
    for (int i = 0; i < 18; i += 2) {
        cipher1<encryptFirst, encryptStep>(t, l, r);
        t.p[i] = l;
        t.p[i + 1] = r;
    }
    for (auto& box : t.s) {
        for (int i = 0; i < 256; i += 2) {
            cipher1<encryptFirst, encryptStep>(t, l, r);
            box[i] = l;
            box[i + 1] = r;
        }
    }
}

BlowfishKey::~BlowfishKey()
{
    // A plain memset just before the object dies could be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(&t, sizeof t);
}

void BlowfishKey::encryptBlocks(const unsigned char* in, unsigned char* out, size_t blocks) const
{
    processBlocks<encryptFirst, encryptStep>(t, in, out, blocks);
}

void BlowfishKey::decryptBlocks(const unsigned char* in, unsigned char* out, size_t blocks) const
{
    processBlocks<decryptFirst, decryptStep>(t, in, out, blocks);
}

// The halves are already numbers here, so no byte order conversion takes place.
void BlowfishKey::encryptBlock(uint32_t& left, uint32_t& right) const
{
    cipher1<encryptFirst, encryptStep>(t, left, right);
}

void BlowfishKey::decryptBlock(uint32_t& left, uint32_t& right) const
{
    cipher1<decryptFirst, decryptStep>(t, left, right);
}
