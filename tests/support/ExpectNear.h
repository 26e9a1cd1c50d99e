// Comparing floating-point values, vectors and matrices within a tolerance,
// with the failing element named in the message.
#pragma once

#include <Imath/ImathMatrix.h>
#include <Imath/ImathVec.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Sizes must match first; the ASSERT returns from this function only, and the calling test goes
// on.
inline void expectNear(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance,
                       const std::string& what)
{
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t k = 0; k < expected.size(); ++k)
        EXPECT_NEAR(actual[k], expected[k], tolerance) << what << " at " << k;
}

/// Each component within `tolerance`.
inline void expectNear(const Imath::V3f& actual, const Imath::V3f& expected, float tolerance = 1e-5f,
                       const std::string& what = "")
{
    EXPECT_NEAR(actual.x, expected.x, tolerance) << what;
    EXPECT_NEAR(actual.y, expected.y, tolerance) << what;
    EXPECT_NEAR(actual.z, expected.z, tolerance) << what;
}

/// Each point closer than `tolerance` to the expected one.
inline void expectNear(const std::vector<Imath::V3f>& actual, const std::vector<Imath::V3f>& expected,
                       float tolerance, const std::string& what)
{
    // Compares the Euclidean distance, strictly less than `tolerance`, not each component.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < actual.size(); ++i)
        EXPECT_LT((actual[i] - expected[i]).length(), tolerance)
            << what << " " << i << ": (" << actual[i] << ") instead of (" << expected[i] << ")";
}

// Each of the nine elements within `tolerance`, the failing one named by row and column.
inline void expectNear(const Imath::M33f& actual, const Imath::M33f& expected, float tolerance = 1e-5f,
                       const std::string& what = "")
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(actual[r][c], expected[r][c], tolerance) << what << " row " << r << " column " << c;
}

// Each of the sixteen elements within `tolerance`, named as for the 3 × 3 case.
inline void expectNear(const Imath::M44f& actual, const Imath::M44f& expected, float tolerance = 1e-5f,
                       const std::string& what = "")
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(actual[r][c], expected[r][c], tolerance) << what << " row " << r << " column " << c;
}
