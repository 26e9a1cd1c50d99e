/*
 * Tests the encoding of a normal as two 16-bit codes, phi and z. Fixed inputs are checked against
 * exact codes, the poles and the zero code are decoded, and a seeded random round trip checks
 * directions to a precision that depends on how close they lie to a pole.
 */
#include "PtcNormal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace furlo::ptc {
namespace {

// The expected codes show several rules. Length is ignored, so (0,3,0) packs like +y. A zero,
// negative-zero or NaN vector packs to 65535 in both fields. For -y, the sign of a zero x decides
// which end of the phi range the normal lands on.
TEST(NormalPacking, KnownCodes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* what;
        float n[3];
        std::uint16_t phi, z;
    } cases[] = {
        {"+y", {0, 1, 0}, 32768, 32768},
        {"+x", {1, 0, 0}, 49151, 32768},
        {"-x", {-1, 0, 0}, 16384, 32768},
        {"-y (atan2 gives +pi)", {0, -1, 0}, 65535, 32768},
        {"-y with -0 x (atan2 gives -pi)", {-0.0f, -1, 0}, 0, 32768},
        {"+z", {0, 0, 1}, 32768, 65535},
        {"-z", {0, 0, -1}, 32768, 0},
        {"diagonal in xy", {1, 1, 0}, 40959, 32768},
        {"not unit length", {0, 3, 0}, 32768, 32768},
        {"long +z", {0, 0, 5}, 32768, 65535},
        {"zero", {0, 0, 0}, 65535, 65535},
        {"negative zero", {-0.0f, -0.0f, -0.0f}, 65535, 65535},
        {"phi and z both full moves phi to 0", {0, -1e-3f, 1}, 0, 65535},
        {"NaN component", {nan, 0, 1}, 65535, 65535},
    };
    for (const auto& c : cases) {
        // Tags every failure inside the loop with the case name.
        SCOPED_TRACE(c.what);
        const PackedNormal packed = packNormal(c.n);
        EXPECT_EQ(packed.phi, c.phi);
        EXPECT_EQ(packed.z, c.z);
    }
}

// The loop allows 1e-4 of error, so the final block separately demands exact zeros for the zero
// code.
TEST(NormalPacking, UnpacksPolesAndTheZeroCode) {
    const struct {
        const char* what;
        PackedNormal packed;
        float n[3];
    } cases[] = {
        {"zero code", {65535, 65535}, {0, 0, 0}},
        {"phi 0 at the +z pole", {0, 65535}, {0, 0, 1}},
        {"-z pole", {32768, 0}, {0, 0, -1}},
        {"phi 0 is -y", {0, 32768}, {0, -1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Filled with 9 so a component that unpackNormal leaves unwritten fails the check.
        float n[3] = {9, 9, 9};
        unpackNormal(c.packed, n);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(n[i], c.n[i], 1e-4f) << "component " << i;
    }
    float n[3] = {9, 9, 9};
    unpackNormal({65535, 65535}, n);
    EXPECT_EQ(n[0], 0.0f);
    EXPECT_EQ(n[1], 0.0f);
    EXPECT_EQ(n[2], 0.0f);
}

TEST(NormalPacking, ArbitraryNormalsRoundTripToTheirDirection) {
    // A fixed seed makes the 20000 samples the same on every run.
    std::mt19937 bits(12345);
    auto uniform = [&bits](float lo, float hi) {
        // Keeps the top 24 bits of each 32-bit draw, which a float holds exactly, and divides by
        // 2^24 to get a fraction below 1.
        return lo + (hi - lo) * static_cast<float>(bits() >> 8) / static_cast<float>(1u << 24);
    };
    for (int i = 0; i < 20000; ++i) {
        float n[3] = {uniform(-1, 1), uniform(-1, 1), uniform(-1, 1)};
        const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // Skips near-zero vectors, whose direction is ill defined.
        if (length < 1e-3f) continue;
        // A random scale from 0.1 to 10 checks that the codes depend only on direction.
        const float scale = uniform(0.1f, 10.0f);
        float scaled[3] = {n[0] * scale, n[1] * scale, n[2] * scale};

        float back[3];
        unpackNormal(packNormal(scaled), back);

        // The tolerance is chosen from the unit z, e.g. a normal with z 0.95 is checked to 6e-3
        // and one with z 0.5 to 1e-4.
        const float unitZ = n[2] / length;
        // 16-bit z steps leave up to ~0.0055 of sideways error at the poles;
        // away from them both codes resolve to ~5e-5.
        const float tolerance = std::fabs(unitZ) < 0.9f ? 1e-4f : 6e-3f;
        // ASSERT stops at the first bad sample instead of reporting thousands.
        for (int k = 0; k < 3; ++k)
            ASSERT_NEAR(back[k], n[k] / length, tolerance)
                << "normal (" << n[0] << ", " << n[1] << ", " << n[2] << ") component " << k;
    }
}

}  // namespace
}  // namespace furlo::ptc
