#include "crypto/crc32.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define PARLOX_CRC_FOLDING 1
#endif

namespace {

constexpr uint32_t reflectedPoly = 0xEDB88320u;

using Table = std::array<uint32_t, 256>;

constexpr std::array<Table, 16> makeTables()
{
    std::array<Table, 16> t {};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t c = b;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ reflectedPoly : c >> 1;
        t[0][b] = c;
    }
    // t[k][b]: the byte b followed by k zero bytes.
    for (size_t k = 1; k < t.size(); ++k)
        for (uint32_t b = 0; b < 256; ++b)
            t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
    return t;
}

constexpr std::array<Table, 16> tables = makeTables();
static_assert(
    tables[0][1] == 0x77073096u && tables[0][255] == 0x2D02EF8Du, "standard CRC-32 table");

inline uint64_t load64le(const unsigned char* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// The running value is kept complemented between calls; these work on the raw register.
inline uint32_t bytewiseRaw(uint32_t c, const unsigned char* p, size_t n)
{
    const Table& t0 = tables[0];
    for (size_t i = 0; i < n; ++i)
        c = t0[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c;
}

uint32_t portableRaw(uint32_t c, const unsigned char* p, size_t n)
{
    const auto& t = tables;
    for (; n >= 16; n -= 16, p += 16) {
        const uint64_t a = load64le(p) ^ c;
        const uint64_t b = load64le(p + 8);
        // The second word does not depend on the running value: its lookups overlap with
        // the previous step. The first word's are combined as a tree to shorten the chain.
        const uint32_t high = (t[7][b & 0xFF] ^ t[6][(b >> 8) & 0xFF])
            ^ (t[5][(b >> 16) & 0xFF] ^ t[4][(b >> 24) & 0xFF])
            ^ ((t[3][(b >> 32) & 0xFF] ^ t[2][(b >> 40) & 0xFF])
                ^ (t[1][(b >> 48) & 0xFF] ^ t[0][b >> 56]));
        const uint32_t low = ((t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF])
                                 ^ (t[13][(a >> 16) & 0xFF] ^ t[12][(a >> 24) & 0xFF]))
            ^ ((t[11][(a >> 32) & 0xFF] ^ t[10][(a >> 40) & 0xFF])
                ^ (t[9][(a >> 48) & 0xFF] ^ t[8][a >> 56]));
        c = low ^ high;
    }
    return bytewiseRaw(c, p, n);
}

#ifdef PARLOX_CRC_FOLDING

// Folding constants. A 128-bit register holds 128 message bits, the first one in bit 0, so its
// bit i stands for x^(127 - i) of the block's polynomial; a 64-bit multiplier operand's bit i
// stands for x^(63 - i). The carry-less product of two such operands then is the register
// form of x * A * B, which is why every exponent below carries a -1.

constexpr uint64_t poly = 0x104C11DB7u; // x^32 + ... + 1, not reflected

constexpr uint64_t xPowModP(unsigned k)
{
    uint64_t r = 1;
    for (unsigned i = 0; i < k; ++i) {
        r <<= 1;
        if (r & (uint64_t(1) << 32))
            r ^= poly;
    }
    return r;
}

// floor(x^64 / P), the Barrett constant (degree 32).
constexpr uint64_t x64DivP()
{
    uint64_t q = 0;
    uint64_t r[2] = { 0, 1 }; // x^64 as a 128-bit value: r[1] is bits 64..127
    for (int d = 64; d >= 32; --d) {
        const bool set = d >= 64 ? (r[1] >> (d - 64)) & 1 : (r[0] >> d) & 1;
        if (set) {
            q |= uint64_t(1) << (d - 32);
            const int s = d - 32; // P << s, P has 33 bits
            r[0] ^= poly << s;
            if (s > 31)
                r[1] ^= poly >> (64 - s);
        }
    }
    return q;
}

// A polynomial of degree <= 63 as a multiplier operand.
constexpr uint64_t operand(uint64_t polynomial)
{
    uint64_t v = 0;
    for (int m = 0; m < 64; ++m)
        if ((polynomial >> m) & 1)
            v |= uint64_t(1) << (63 - m);
    return v;
}

// Moving a register forward by d bits: the low half (x^64 higher) is multiplied by
// x^(d+63) mod P, the high half by x^(d-1) mod P.
constexpr uint64_t foldLow(unsigned d)
{
    return operand(xPowModP(d + 63));
}
constexpr uint64_t foldHigh(unsigned d)
{
    return operand(xPowModP(d - 1));
}

constexpr uint64_t k512Low = foldLow(512), k512High = foldHigh(512);
constexpr uint64_t k128Low = foldLow(128), k128High = foldHigh(128);
constexpr uint64_t k96 = operand(xPowModP(95)); // times x^96: 128 -> 96 significant bits
constexpr uint64_t k64 = operand(xPowModP(63)); // times x^64: 96 -> 64 significant bits
constexpr uint64_t kMu = operand(x64DivP());
constexpr uint64_t kPoly = operand(poly);
static_assert(x64DivP() == 0x104D101DFu, "Barrett constant of the CRC-32 polynomial");

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i load(const unsigned char* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i scalar(uint64_t v)
{
    return _mm_cvtsi64_si128(static_cast<long long>(v));
}

// n >= 64. Returns the raw register after all whole 16-byte blocks; *consumed says how many.
__attribute__((target("pclmul,sse4.1"))) uint32_t foldingRaw(
    uint32_t c, const unsigned char* p, size_t n, size_t* consumed)
{
    const unsigned char* const start = p;
    const __m128i k512 =
        _mm_set_epi64x(static_cast<long long>(k512High), static_cast<long long>(k512Low));
    const __m128i k128 =
        _mm_set_epi64x(static_cast<long long>(k128High), static_cast<long long>(k128Low));

    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i x1 = load(p + 16);
    __m128i x2 = load(p + 32);
    __m128i x3 = load(p + 48);
    p += 64;
    n -= 64;
    // Four independent chains keep the multiplier busy despite its latency.
    for (; n >= 64; n -= 64, p += 64) {
        x0 = _mm_xor_si128(fold(x0, k512), load(p));
        x1 = _mm_xor_si128(fold(x1, k512), load(p + 16));
        x2 = _mm_xor_si128(fold(x2, k512), load(p + 32));
        x3 = _mm_xor_si128(fold(x3, k512), load(p + 48));
    }
    __m128i x = _mm_xor_si128(fold(x0, k128), x1);
    x = _mm_xor_si128(fold(x, k128), x2);
    x = _mm_xor_si128(fold(x, k128), x3);
    for (; n >= 16; n -= 16, p += 16)
        x = _mm_xor_si128(fold(x, k128), load(p));
    *consumed = static_cast<size_t>(p - start);

    // x * x^32 mod P. First to 96 significant bits (bits 32..127 of v), then to 64 (the high
    // half of w), then a Barrett reduction to 32.
    const __m128i v = _mm_xor_si128(
        _mm_clmulepi64_si128(x, scalar(k96), 0x00), _mm_slli_si128(_mm_srli_si128(x, 8), 4));
    const __m128i w = _mm_xor_si128(
        _mm_clmulepi64_si128(v, scalar(k64), 0x00), _mm_unpackhi_epi64(_mm_setzero_si128(), v));
    const uint64_t wHigh = static_cast<uint64_t>(_mm_extract_epi64(w, 1));
    const __m128i t1 = _mm_clmulepi64_si128(scalar(wHigh & 0xFFFFFFFFu), scalar(kMu), 0x00);
    const uint64_t quotient =
        (static_cast<uint64_t>(_mm_cvtsi128_si64(t1)) << 1) & 0xFFFFFFFF00000000u;
    const __m128i t2 = _mm_clmulepi64_si128(scalar(quotient), scalar(kPoly), 0x00);
    const uint64_t t2High = static_cast<uint64_t>(_mm_extract_epi64(t2, 1));
    return static_cast<uint32_t>(t2High >> 31) ^ static_cast<uint32_t>(wHigh >> 32);
}

bool detectFolding()
{
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

// Below this the set-up and the final reduction cost more than the tables.
constexpr size_t foldingThreshold = 64;

#endif

} // namespace

namespace Crc32 {

uint32_t updateBytewise(uint32_t crc, const unsigned char* data, size_t size)
{
    return ~bytewiseRaw(~crc, data, size);
}

uint32_t updatePortable(uint32_t crc, const unsigned char* data, size_t size)
{
    return ~portableRaw(~crc, data, size);
}

bool hasFoldingKernel()
{
#ifdef PARLOX_CRC_FOLDING
    static const bool supported = detectFolding();
    return supported;
#else
    return false;
#endif
}

uint32_t updateFolding(uint32_t crc, const unsigned char* data, size_t size)
{
#ifdef PARLOX_CRC_FOLDING
    if (size >= foldingThreshold) {
        size_t consumed = 0;
        const uint32_t c = foldingRaw(~crc, data, size, &consumed);
        return ~portableRaw(c, data + consumed, size - consumed);
    }
#endif
    return updatePortable(crc, data, size);
}

uint32_t update(uint32_t crc, const unsigned char* data, size_t size)
{
    if (hasFoldingKernel())
        return updateFolding(crc, data, size);
    return updatePortable(crc, data, size);
}

} // namespace Crc32
