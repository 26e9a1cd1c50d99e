// HashState: a running 128-bit content hash built on MurmurHash3 x64 128.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace QZ {

/// Two 64-bit words. Feeding a byte range runs one complete MurmurHash3
/// x64 128 computation over it, started from the two words instead of a
/// seed, and keeps the two results as the new state.
struct HashState
{
    uint64_t h1 = 0;
    uint64_t h2 = 0;

    void feed(const void* data, size_t length);

    /// Both words as 16 lower-case hexadecimal digits each, h1 first.
    std::string text() const;

    bool operator==(const HashState& other) const { return h1 == other.h1 && h2 == other.h2; }
    bool operator!=(const HashState& other) const { return !(*this == other); }
};

} // namespace QZ
