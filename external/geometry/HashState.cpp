/*
 * Implements feed, which runs one complete MurmurHash3 x64 128 pass over a byte range starting
 * from h1 and h2, and text, which prints them. feed mixes whole 16-byte blocks, then the 1 to 15
 * leftover bytes, then the length, and finalizes, so each call ends a full hash whose result seeds
 * the next.
 */
#include "HashState.h"

#include <cstdio>
#include <cstring>

namespace QZ {

namespace {

// Callers pass only 27, 31 or 33; an r of 0 would shift by 64, which is undefined.
inline uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

inline uint64_t fmix64(uint64_t k)
{
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

inline uint64_t loadBlock(const uint8_t* p)
{
    uint64_t k;
    std::memcpy(&k, p, sizeof(k)); // little-endian hosts only, as the file formats
    return k;
}

constexpr uint64_t c1 = 0x87c37b91114253d5ULL;
constexpr uint64_t c2 = 0x4cf5ad432745937fULL;

inline uint64_t mixK1(uint64_t k1) { return rotl64(k1 * c1, 31) * c2; }
inline uint64_t mixK2(uint64_t k2) { return rotl64(k2 * c2, 33) * c1; }

} // namespace

void HashState::feed(const void* data, size_t length)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    const size_t blockCount = length / 16;
    uint64_t a = h1;
    uint64_t b = h2;

    for (size_t i = 0; i < blockCount; ++i) {
        a ^= mixK1(loadBlock(bytes + i * 16));
        a = rotl64(a, 27) + b;
        a = a * 5 + 0x52dce729;
        b ^= mixK2(loadBlock(bytes + i * 16 + 8));
        b = rotl64(b, 31) + a;
        b = b * 5 + 0x38495ab5;
    }

    const uint8_t* tail = bytes + blockCount * 16;
    const size_t rest = length & 15;
    uint64_t k1 = 0;
    uint64_t k2 = 0;
    // Leftover bytes 8 to 14 fill k2 little-endian: with rest 11, tail[10] lands in bits 16 to 23
    // and tail[8] in bits 0 to 7.
    for (size_t i = rest; i > 8; --i)
        k2 ^= uint64_t(tail[i - 1]) << (8 * (i - 9));
    if (rest > 8)
        b ^= mixK2(k2);
    for (size_t i = rest < 8 ? rest : 8; i > 0; --i)
        k1 ^= uint64_t(tail[i - 1]) << (8 * (i - 1));
    if (rest > 0)
        a ^= mixK1(k1);

    // Only this call's byte count is mixed in, not a running total.
    a ^= uint64_t(length);
    b ^= uint64_t(length);
    a += b;
    b += a;
    a = fmix64(a);
    b = fmix64(b);
    a += b;
    b += a;
    h1 = a;
    h2 = b;
}

std::string HashState::text() const
{
    // 32 hex digits plus the terminating null.
    char buffer[33];
    std::snprintf(buffer, sizeof(buffer), "%016llx%016llx",
                  static_cast<unsigned long long>(h1), static_cast<unsigned long long>(h2));
    return buffer;
}

} // namespace QZ
