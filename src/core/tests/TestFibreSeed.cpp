/*
 * Checks the small random generator and fibreSeed against step-by-step reference computations.
 * Rand32 is compared draw by draw with a reimplementation, and fibreSeed with a direct XXH64 call
 * over the truncated id and the widened seed sum.
 */
#include "FibreSeed.h"

#include <gtest/gtest.h>

#include <xxhash.h>

#include <cstring>

namespace {

// The generator written out step by step: seeding, then each draw.
struct ReferenceRand32
{
    uint32_t state;
    // Seeding scrambles the seed, so seed 0 starts from 0x5A5A5A5A rather than from 0.
    explicit ReferenceRand32(uint32_t seed) : state(seed * 0xA5A573A5u ^ 0x5A5A5A5Au) {}
    float next()
    {
        state = state * 1664525u + 1013904223u;
        // The low 23 bits become the mantissa of a float with the exponent of 1.0, giving a value
        // in [1, 2). Subtracting 1 leaves a multiple of 2^-23 in [0, 1).
        const uint32_t bits = 0x3F800000u | (state & 0x7FFFFFu);
        float value;
        std::memcpy(&value, &bits, sizeof(value));
        return value - 1.0f;
    }
};

} // namespace

TEST(FibreSeed, Rand32DrawsFollowTheGeneratorScheme)
{
    for (uint32_t seed : {0u, 1u, 42u, 0xFFFFFFFFu}) {
        Imath::Rand32 generator(seed);
        ReferenceRand32 reference(seed);
        for (int draw = 0; draw < 5; ++draw) {
            const float value = generator.nextf();
            EXPECT_EQ(value, reference.next()) << seed << " draw " << draw;
            EXPECT_GE(value, 0.0f);
            EXPECT_LT(value, 1.0f);
        }
    }
    // Seed 0: state 0x5A5A5A5A, then 0x5A5A5A5A * 1664525 + 1013904223.
    Imath::Rand32 zero(0);
    const uint32_t first = 0x5A5A5A5Au * 1664525u + 1013904223u;
    EXPECT_EQ(zero.nextf(), float(first & 0x7FFFFFu) / float(1u << 23));
}

TEST(FibreSeed, HashesTheTruncatedIdWithTheSignExtendedSeedSum)
{
    struct Case { float id; int graphSeed; int nodeId; } cases[] = {
        {0.0f, 0, 0}, {7.9f, 3, 4}, {-2.5f, 0, 1}, {12.0f, -10, 2}, {5.0f, 0x7FFFFFFF, 1},
    };
    for (const Case& c : cases) {
        const int32_t id = int32_t(c.id);
        // Adding as unsigned wraps instead of overflowing. For example, 0x7FFFFFFF + 1 becomes
        // INT32_MIN, which then sign-extends to 0xFFFFFFFF80000000 as the hash seed.
        const int32_t sum = int32_t(uint32_t(c.graphSeed) + uint32_t(c.nodeId));
        const uint64_t expected = XXH64(&id, 4, uint64_t(int64_t(sum)));
        EXPECT_EQ(fibreSeed(c.id, c.graphSeed, c.nodeId), uint32_t(expected)) << c.id;
    }
    // A negative sum is sign-extended, not zero-extended.
    const int32_t id = 3;
    EXPECT_EQ(fibreSeed(3.0f, -1, 0), uint32_t(XXH64(&id, 4, 0xFFFFFFFFFFFFFFFFull)));
    EXPECT_NE(fibreSeed(3.0f, -1, 0), uint32_t(XXH64(&id, 4, 0xFFFFFFFFull)));
    // Ids truncate toward zero.
    EXPECT_EQ(fibreSeed(7.9f, 1, 2), fibreSeed(7.0f, 1, 2));
    EXPECT_EQ(fibreSeed(-0.9f, 1, 2), fibreSeed(0.0f, 1, 2));
}
