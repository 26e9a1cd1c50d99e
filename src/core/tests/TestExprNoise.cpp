/*
 * Checks that the noise and turbulence routines declared in ExprNoise.h give the same bits as
 * KSeExpr's own vnoise, vturbulence and turbulence. A fixed-seed set of points pairs awkward
 * values with each other and adds 200000 random points of four kinds. Each form is compared
 * component by component with KSeExpr: the portable form, the AVX2 form, the in-place form, the
 * single-point form and the parsed expression language. The comparison is bitwise, so signed zeros
 * must match, while any NaN matches any NaN. Each check stops reporting after about ten
 * mismatches, so one broken form cannot flood the output.
 */
#include "ExprNoise.h"

#include <KSeExpr/ExprBuiltins.h>
#include <KSeExpr/Expression.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using Imath::V3d;

namespace {

/// Points of every kind the noise meets: ordinary, tiny, huge, on lattice
/// points, negative zero, at the edges of the int range, not finite.
std::vector<V3d> testPoints()
{
    // The fixed seed makes the point set, and so every failure, the same on each run.
    std::mt19937_64 engine(20240611);
    std::uniform_real_distribution<double> wide(-3000.0, 3000.0);
    std::uniform_int_distribution<int> exponent(-60, 70);
    const double inf = std::numeric_limits<double>::infinity();
    // clang-format off
    const double specials[] = {0.0, -0.0, 1.0, -1.0, 0.5, -0.5,
                               2147483647.0, 2147483647.5, 2147483648.0, -2147483648.0, -2147483648.5, -2147483649.0,
                               4503599627370496.0, -1e300, 1e300, inf, -inf, std::nan(""), 1e-320, -1e-320};
    // clang-format on
    std::vector<V3d> points;
    // Every ordered pair of the 20 specials is placed twice, once in x and y and once in y and z.
    // That gives 800 points ahead of the random ones, and the tests that keep only a prefix of the
    // list rely on this order.
    for (double a : specials) {
        for (double b : specials) {
            points.push_back(V3d(a, b, 0.375));
            points.push_back(V3d(-0.625, a, b));
        }
    }
    for (int i = 0; i < 200000; ++i) {
        double c[3];
        for (double& x : c) {
            // The kind cycles with i, so all three coordinates of one point share a kind. The
            // kinds are plain values, values rescaled by 2^-60 to 2^70, whole numbers on the
            // lattice, or values within plus or minus 3.
            switch (i % 4) {
            case 0:
                x = wide(engine);
                break;
            case 1:
                x = std::ldexp(wide(engine), exponent(engine));
                break;
            case 2:
                x = std::floor(wide(engine));
                break;
            default:
                x = wide(engine) * 1e-3;
                break;
            }
        }
        points.push_back(V3d(c[0], c[1], c[2]));
    }
    return points;
}

bool sameBits(double a, double b)
{
    // memcmp tells -0.0 from 0.0, which == would not. NaNs count as equal whatever their bits.
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

void expectKSeExprsVnoise(const std::vector<V3d>& points, const std::vector<V3d>& values, const char* form)
{
    int mismatches = 0;
    // The limit is checked once per point, so up to twelve component failures can be reported
    // before scanning stops.
    for (size_t i = 0; i < points.size() && mismatches < 10; ++i) {
        const KSeExpr::Vec3d expected = KSeExpr::vnoise(KSeExpr::Vec3d(points[i].x, points[i].y, points[i].z));
        for (int k = 0; k < 3; ++k) {
            if (sameBits(values[i][k], expected[k]))
                continue;
            ++mismatches;
            ADD_FAILURE() << form << ": at (" << points[i] << ") component " << k << " gives " << values[i][k]
                          << " instead of " << expected[k];
        }
    }
}

} // namespace

TEST(ExprNoise, PortableFormIsKSeExprsVnoiseBitForBit)
{
    const std::vector<V3d> points = testPoints();
    std::vector<V3d> values(points.size());
    exprnoise::vnoisePortable(points.data(), values.data(), points.size());
    expectKSeExprsVnoise(points, values, "portable");
}

TEST(ExprNoise, VectorisedFormIsKSeExprsVnoiseBitForBit)
{
    const std::vector<V3d> points = testPoints();
    std::vector<V3d> values(points.size());
    // A false return means no vectorised path ran on this machine, so there is nothing to compare.
    if (!exprnoise::vnoiseVectorised(points.data(), values.data(), points.size()))
        GTEST_SKIP() << "the processor has no AVX2";
    expectKSeExprsVnoise(points, values, "AVX2");
}

TEST(ExprNoise, TheSingleAndTheInPlaceBatchFormsAgree)
{
    std::vector<V3d> points = testPoints();
    // The first 1000 points are the 800 special pairings followed by the first 200 random points.
    points.resize(1000);
    std::vector<V3d> values = points;
    // Passing the same buffer as input and output checks that writing a result never spoils a
    // point still to be read.
    exprVnoise(values.data(), values.data(), values.size());
    expectKSeExprsVnoise(points, values, "in place");
    for (size_t i = 0; i < points.size(); ++i) {
        // The one-point overload must give the same bits as the batch call for each point.
        const V3d single = exprVnoise(points[i]);
        for (int k = 0; k < 3; ++k)
            EXPECT_TRUE(sameBits(single[k], values[i][k])) << i;
    }
}

namespace {

/// The octaves, lacunarity and gain the motion node uses, and others.
struct TurbulenceSettings
{
    int octaves;
    double lacunarity;
    double gain;
};

const TurbulenceSettings turbulenceSettings[] = {{3, 2.0, 0.5}, {1, 2.0, 0.5}, {6, 1.7, 0.8}};

} // namespace

TEST(ExprNoise, TurbulenceIsKSeExprsBitForBit)
{
    const std::vector<V3d> points = testPoints();
    for (const TurbulenceSettings& s : turbulenceSettings) {
        SCOPED_TRACE(std::to_string(s.octaves) + " octaves");
        std::vector<V3d> values(points.size());
        exprVturbulence(points.data(), values.data(), points.size(), s.octaves, s.lacunarity, s.gain);
        int mismatches = 0;
        for (size_t i = 0; i < points.size() && mismatches < 10; ++i) {
            // KSeExpr's builtins take their arguments as an array of Vec3d, so octaves, lacunarity
            // and gain are each broadcast to all three components.
            const KSeExpr::Vec3d args[4] = {KSeExpr::Vec3d(points[i].x, points[i].y, points[i].z),
                                            KSeExpr::Vec3d(double(s.octaves)), KSeExpr::Vec3d(s.lacunarity),
                                            KSeExpr::Vec3d(s.gain)};
            const KSeExpr::Vec3d expected = KSeExpr::vturbulence(4, args);
            for (int k = 0; k < 3; ++k) {
                if (!sameBits(values[i][k], expected[k])) {
                    ++mismatches;
                    ADD_FAILURE() << "vturbulence at (" << points[i] << ") component " << k << " gives "
                                  << values[i][k] << " instead of " << expected[k];
                }
            }
            // The scalar turbulence is checked as a function of the vector result: exprTurbulence
            // must turn the vector turbulence into KSeExpr's scalar value bit for bit.
            const double turbulence = KSeExpr::turbulence(4, args);
            if (!sameBits(exprTurbulence(values[i]), turbulence)) {
                ++mismatches;
                ADD_FAILURE() << "turbulence at (" << points[i] << ") gives " << exprTurbulence(values[i])
                              << " instead of " << turbulence;
            }
        }
    }
}

TEST(ExprNoise, TurbulenceMatchesTheExpressionLanguagesFunctions)
{
    std::vector<V3d> points = testPoints();
    // The first 600 points all come from the special pairings, so only those are parsed into
    // expressions.
    points.resize(600);
    for (const TurbulenceSettings& s : turbulenceSettings) {
        for (const V3d& p : points) {
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
                continue; // the language has no literal for them
            char arguments[256];
            // %.17g prints enough digits for each double to parse back to the same value, so the
            // expression sees exactly the tested point.
            std::snprintf(arguments, sizeof arguments, "[%.17g, %.17g, %.17g], %d, %.17g, %.17g", p.x, p.y, p.z,
                          s.octaves, s.lacunarity, s.gain);
            KSeExpr::Expression vector(std::string("vturbulence(") + arguments + ")");
            // The FP(1) type makes this expression evaluate to a single number rather than a
            // vector.
            KSeExpr::Expression scalar(std::string("turbulence(") + arguments + ")", KSeExpr::ExprType().FP(1));
            ASSERT_TRUE(vector.isValid() && scalar.isValid()) << arguments;
            const V3d value = exprVturbulence(p, s.octaves, s.lacunarity, s.gain);
            const double* expected = vector.evalFP();
            for (int k = 0; k < 3; ++k)
                EXPECT_TRUE(sameBits(value[k], expected[k])) << "vturbulence(" << arguments << ") component " << k;
            EXPECT_TRUE(sameBits(exprTurbulence(value), scalar.evalFP()[0])) << "turbulence(" << arguments << ")";
        }
    }
}
