/*
 * Checks HashState, a hash state held in two 64-bit words h1 and h2, in three ways: against
 * published digests, over every tail length of its input loop, and for how successive feed calls
 * build on the current words. hashOf seeds both words with the case's one seed. digestBytes prints
 * the words in the reference byte order. The last test pins text() as 32 hex digits.
 */
#include "HashState.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using QZ::HashState;

namespace {

// The digest as the reference implementation lays it out in memory: h1 then
// h2, each little-endian.
std::string digestBytes(const HashState& state)
{
    // Copies each word's 8 bytes as they lie in memory, so these expected strings match only on a
    // little-endian host. Each snprintf writes two digits plus a terminator, which the next call
    // overwrites. The call at i = 15 leaves its terminator in text[32], the last of the 33 slots.
    unsigned char bytes[16];
    std::memcpy(bytes, &state.h1, 8);
    std::memcpy(bytes + 8, &state.h2, 8);
    char text[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return text;
}

HashState hashOf(const std::string& text, uint64_t seed)
{
    // Both words take the one seed, so a case's single seed sets the whole starting state.
    HashState state{seed, seed};
    state.feed(text.data(), text.size());
    return state;
}

} // namespace

TEST(HashState, MatchesPublishedMurmurHash3Vectors)
{
    struct Case { const char* text; uint64_t seed; const char* digest; } cases[] = {
        {"", 0, "00000000000000000000000000000000"},
        {"The quick brown fox jumps over the lazy dog", 0, "6c1b07bc7bbc4be347939ac4a93c437a"},
        {"", 2538058380u, "b3bbaa1d8a202b397a9502e38f60b093"},
        {"The quick brown fox jumps over the lazy dog", 2538058380u, "213163d23b7f8a73e516c07e727345f9"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(digestBytes(hashOf(c.text, c.seed)), c.digest) << '"' << c.text << "\" seed " << c.seed;
}

TEST(HashState, EveryTailLengthChangesTheDigest)
{
    // Lengths 0..33 walk every tail case of the block loop; no two agree.
    const std::string text = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::vector<std::string> digests;
    // Each digest is checked against all earlier lengths, so a tail case that ignored its bytes
    // would repeat an earlier digest and fail.
    for (size_t length = 0; length <= 33; ++length) {
        HashState state;
        state.feed(text.data(), length);
        for (const std::string& previous : digests)
            ASSERT_NE(state.text(), previous) << length;
        digests.push_back(state.text());
    }
}

TEST(HashState, FeedingChainsFromThePreviousState)
{
    HashState once;
    once.feed("ab", 2);
    HashState twice;
    twice.feed("a", 1);
    twice.feed("b", 1);
    // Splitting the input across two feed calls must change the state, so feed is not a plain
    // streaming update over concatenated bytes.
    EXPECT_NE(once, twice);

    // A state rebuilt from another's two words and fed the same bytes must agree with it, so h1
    // and h2 are all that a feed continues from.
    HashState seeded{once.h1, once.h2};
    seeded.feed("c", 1);
    once.feed("c", 1);
    EXPECT_EQ(once, seeded);
}

TEST(HashState, TextIsZeroPaddedHexOfBothWords)
{
    // text() prints h1 then h2 as zero-padded hex, most significant digit first, unlike the
    // little-endian byte order of digestBytes.
    HashState state{0x1, 0xabcdef0123456789ULL};
    EXPECT_EQ(state.text(), "0000000000000001abcdef0123456789");
}
