/*
 * Tests the "bend" node, which turns each fibre's segments progressively from root to tip towards
 * a direction set by the fibre's normal and an up vector. Each test builds fibres with
 * shapedFibres and runs the node through moveFibres with XML parameters. It then compares the
 * output "P" with one of two models: the closed form bentPoint for straight upright fibres, or
 * turnedStepByStep, which replays the bend as a rotation at each vertex. Random scaling is checked
 * against draws from fibreSeed. The remaining tests feed degenerate fibres and bad values, and
 * check that "P" stays finite and that the node warns where it leaves a fibre alone.
 */
#include "nodes/zqFurloBend.h"

#include "FibreSeed.h"

#include "CapturedOutput.h"
#include "ExpectNear.h"
#include "ShapedFibres.h"

#include <Imath/ImathQuat.h>
#include <Imath/ImathRandom.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using Imath::V3f;

namespace {

// A quarter turn in radians. A bend of 1 turns the tip segment by this much.
constexpr double halfPi = 1.5707963267948966;

// Unit axes. With upright() fibres of normal Y, the expected bend directions are always one of ±Z
// or ±X.
const V3f X(1, 0, 0), Y(0, 1, 0), Z(0, 0, 1);

/// "up" along +Z: a fibre of normal +Y bends towards +Z, sideways towards +X.
const std::string upZ = "<up type=\"5\" value=\"[0, 0, 1]\"/>";

// Runs the node of type "bend" on `fur` and returns the moved object together with any errors.
MovedFibres bend(const std::string& parameters, const QZ::GeoObject::Ptr& fur,
                 const MoveSettings& settings = MoveSettings())
{
    return moveFibres("bend", parameters, fur, settings);
}

/// 9 vertices 1/8 apart up +Y from `start`, normal +Y.
ShapedFibre upright(const V3f& start = V3f(0.0f))
{
    // The total length is 8 · 0.125 = 1, so vertex k sits at strandu k/8 and each segment holds
    // one eighth of the length.
    return {straightLine(9, start, Y, 0.125f), Y};
}

/// Where vertex k of upright() goes when segment m is turned by
/// m / 8 · `total` radians towards `d` (the whole fibre bending).
V3f bentPoint(int k, float total, const V3f& d, const V3f& start = V3f(0.0f))
{
    // Sums the segment vectors. Each segment keeps length 1/8 but is tilted from Y towards `d` in
    // the Y–d plane. With k = 1 and total = π/2, p = (Y cos(π/16) + d sin(π/16)) · 0.125.
    V3f p = start;
    for (int m = 1; m <= k; ++m) {
        const float angle = float(m) / 8.0f * total;
        p += (Y * std::cos(angle) + d * std::sin(angle)) * 0.125f;
    }
    return p;
}

/// The bend as each segment turning the rest of the fibre about its start,
/// vertex by vertex, by its share of `amount` quarter turns about `axis`.
std::vector<V3f> turnedStepByStep(std::vector<V3f> P, const std::vector<float>& strandu, float length, float amount,
                                  const V3f& axis, float start = 0.0f, float end = 1.0f)
{
    // Vertex j ends segment j, so the range test uses the strandu at the segment's far end. A
    // segment ending exactly at `start` or `end` still turns.
    for (size_t j = 1; j < P.size(); ++j) {
        if (strandu[j] < start || strandu[j] > end)
            continue;
        // This segment's share of the bend is its length over `length`, times `amount`. For eight
        // segments of 0.125 with length 1 and amount 1, each share is 1/8.
        const float k = (P[j] - P[j - 1]).length() / length * amount;
        // A unit quaternion (cos(θ/2), axis · sin(θ/2)) rotates by θ. Here θ = halfPi · k, so a
        // share k turns by k quarter turns. `axis` must be unit length for the rotation to keep
        // segment lengths.
        const Imath::Quatf q(float(std::cos(halfPi / 2 * k)), axis * float(std::sin(halfPi / 2 * k)));
        // Every vertex past j rotates about P[j-1], so later segments carry the sum of all earlier
        // shares. The tip ends up turned by the total of all the shares that fell in range.
        for (size_t m = j; m < P.size(); ++m)
            P[m] = P[j - 1] + q.rotateVector(P[m] - P[j - 1]);
    }
    return P;
}

std::vector<float> uniformStrandu(size_t count)
{
    // Gives strandu evenly spaced by vertex index from 0 to 1. For a count of 5 this is 0, 0.25,
    // 0.5, 0.75, 1.
    std::vector<float> u;
    for (size_t k = 0; k < count; ++k)
        u.push_back(float(k) / float(count - 1));
    return u;
}

} // namespace

TEST(Bend, BendOneTurnsAStraightFibreAQuarterTurnTowardsTheBendDirection)
{
    // Each case gives the turn over the whole fibre and the unit direction the fibre turns
    // towards. The cases show the rule: a bendDirection of 0.5 gives n × up = Y × Z = X, 1 gives
    // −Z, and −0.5 gives −X.
    struct Case {
        const char* name;
        std::string parameters;
        float turn; ///< radians over the whole fibre
        V3f towards;
    } cases[] = {
        {"bend 1 towards the up vector", floatParameter("bend", "1"), float(halfPi), Z},
        {"negative bend the other way", floatParameter("bend", "-1"), float(halfPi), -Z},
        {"bend 0.5 half as far", floatParameter("bend", "0.5"), float(halfPi / 2), Z},
        {"bend direction 0.5 sideways, towards n x up", floatParameter("bend", "1") + floatParameter("bendDirection", "0.5"),
         float(halfPi), X},
        {"bend direction 1 away from the up side", floatParameter("bend", "1") + floatParameter("bendDirection", "1"),
         float(halfPi), -Z},
        {"bend direction -0.5 to the other side", floatParameter("bend", "1") + floatParameter("bendDirection", "-0.5"),
         float(halfPi), -X},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MovedFibres run = bend(c.parameters + upZ, shapedFibres({upright()}));
        ASSERT_TRUE(run.fur()) << run.errors;
        const std::vector<V3f> P = run.P();
        // Compares exactly, not within a tolerance: the root is copied through unchanged.
        EXPECT_EQ(P[0], V3f(0.0f)) << "the root never moves";
        for (int k = 1; k < 9; ++k)
            expectNear(P[size_t(k)], bentPoint(k, c.turn, c.towards), 2e-6f, "vertex " + std::to_string(k));
        // The last segment carries the whole turn, so it points at angle `turn` from Y.
        expectNear((P[8] - P[7]).normalized(), Y * std::cos(c.turn) + c.towards * std::sin(c.turn), 2e-6f,
                   "the tip segment");
    }
}

TEST(Bend, OnlyTheStretchBetweenStartAndEndBends)
{
    // Start 0.5: the lower half keeps its points to the bit, the upper half
    // turns by half the bend; an end below the start bends nothing.
    const MovedFibres half =
        bend(floatParameter("bend", "1") + floatParameter("bendStart", "0.5") + upZ, shapedFibres({upright()}));
    // With bendStart 0.5, vertex 4 has strandu 4/8 = 0.5, so segment 4 is the first to turn.
    ASSERT_TRUE(half.fur()) << half.errors;
    const std::vector<V3f> P = half.P();
    const std::vector<V3f> straight = upright().points;
    for (size_t k = 0; k <= 3; ++k)
        EXPECT_EQ(P[k], straight[k]) << "vertex " << k;
    // Segments 4 … 8 end at strandu 0.5 … 1: segment 4 turns by 1/8 already.
    V3f expected = straight[3];
    for (int m = 4; m <= 8; ++m) {
        // Segment m has turned by (m − 3) eighths of a quarter turn: segment 4 by 1/8 and segment
        // 8 by 5/8. This matches the shares of segments 4 through 8 added up.
        const float angle = float(m - 3) / 8.0f * float(halfPi);
        expected += (Y * std::cos(angle) + Z * std::sin(angle)) * 0.125f;
        expectNear(P[size_t(m)], expected, 2e-6f, "vertex " + std::to_string(m));
    }
    expectNear((P[8] - P[7]).normalized(), Y * std::cos(float(halfPi) * 5 / 8) + Z * std::sin(float(halfPi) * 5 / 8),
               2e-6f, "the tip has turned by five eighths of a quarter turn");

    // Because bendStart is above bendEnd, no strandu lies in the range. The test therefore expects
    // the original points bit for bit.
    const MovedFibres none = bend(floatParameter("bend", "1") + floatParameter("bendStart", "0.8") +
                                      floatParameter("bendEnd", "0.2") + upZ,
                                  shapedFibres({upright()}));
    ASSERT_TRUE(none.fur()) << none.errors;
    EXPECT_EQ(none.P(), straight);
}

TEST(Bend, ABentFibreTurnsAsEverySegmentTurningTheRestOfTheFibre)
{
    // The test uses a bent polyline, a tilted normal and a non-unit up. This exercises the general
    // direction and axis rather than the axis-aligned cases above.
    const std::vector<V3f> points = bentLine(V3f(1, 0, 2));
    const V3f normal = V3f(0.2f, 1.0f, -0.1f).normalized();
    const V3f up = V3f(0.3f, 0.2f, 1.0f);
    const QZ::GeoObject::Ptr fur = shapedFibres({{points, normal}});
    // A "length" other than the polyline's: the shares do not add up to 1.
    fur->getAttribute<float>("length")->writableValues()[0] = 1.7f;
    const MovedFibres run = bend(floatParameter("bend", "0.8") + floatParameter("bendStart", "0.3") +
                                     "<up type=\"5\" value=\"[0.3, 0.2, 1]\"/>",
                                 fur);
    ASSERT_TRUE(run.fur()) << run.errors;
    // `side` is normal × up. Crossing it back with the normal gives `d`, the part of up that is
    // perpendicular to the normal. That is the direction the fibre should bend towards.
    const V3f side = (normal % up.normalized()).normalized();
    const V3f d = (side % normal).normalized();
    Imath::Quatf q;
    // setRotation(normal, d) builds the rotation that takes the normal onto d. Its vector part
    // lies along normal × d, which is the axis the bend turns about.
    q.setRotation(normal, d);
    const std::vector<V3f> expected =
        turnedStepByStep(points, uniformStrandu(points.size()), 1.7f, 0.8f, q.v.normalized(), 0.3f);
    for (size_t k = 0; k < points.size(); ++k)
        expectNear(run.P()[k], expected[k], 2e-6f, "vertex " + std::to_string(k));
    EXPECT_EQ(run.P()[0], points[0]);
    // Every step rotates rigidly about the previous vertex, so the polyline length must survive
    // the bend.
    EXPECT_NEAR(polylineLength(run.P()), polylineLength(points), 1e-5f) << "segments keep their lengths";
}

TEST(Bend, BendRandomScalesEachFibresBendByItsDraw)
{
    // A = |b (r br + 1 - br)|, with r the fibre's first draw.
    const std::vector<ShapedFibre> fibres = {upright(), upright(V3f(1, 0, 0)), upright(V3f(2, 0, 0))};
    const MovedFibres run =
        bend(floatParameter("bend", "1") + floatParameter("bendRandom", "0.6") + upZ, shapedFibres(fibres));
    ASSERT_TRUE(run.fur()) << run.errors;
    for (size_t i = 0; i < fibres.size(); ++i) {
        Imath::Rand32 random(fibreSeed(100.0f + float(i), 11, 2));
        // The expected amount is r · 0.6 + 0.4, with r the first nextf() from the fibre's seed.
        // For example, r = 0.5 gives 0.7 of a quarter turn.
        const float amount = random.nextf() * 0.6f + 1.0f - 0.6f;
        // The fibres are rooted at x = 0, 1 and 2, so the expected points use the matching start.
        const std::vector<V3f> P = fibrePoints(run.P(), fibres, i);
        for (int k = 0; k < 9; ++k)
            expectNear(P[size_t(k)], bentPoint(k, amount * float(halfPi), Z, V3f(float(i), 0, 0)), 2e-6f,
                       "fibre " + std::to_string(i) + " vertex " + std::to_string(k));
    }
}

TEST(Bend, ParametersAreEvaluatedOncePerFibreAtItsRoot)
{
    // Fibre 0 (id 100) does not bend, fibre 1 (id 101) bends by 1. The
    // normal "[0, 1, $P[1]]" is +Y only where the root of fibre 1 is read:
    // fibre 0's root is higher, and so are fibre 1's other vertices.
    const std::vector<ShapedFibre> fibres = {upright(V3f(0, 5, 0)), upright(V3f(0, 0, 3))};
    const MovedFibres run = bend(floatParameter("bend", "$id - 100") +
                                     "<normal type=\"5\" value=\"[0, 1, $P[1]]\"/>" + upZ,
                                 shapedFibres(fibres));
    ASSERT_TRUE(run.fur()) << run.errors;
    // Fibre 0 gets a bend of $id − 100 = 0, so its points must come back unchanged.
    EXPECT_EQ(fibrePoints(run.P(), fibres, 0), fibres[0].points);
    const std::vector<V3f> P = fibrePoints(run.P(), fibres, 1);
    // Fibre 1's root has y = 0, which makes its normal exactly +Y. It therefore bends like an
    // upright fibre towards Z. Any per-vertex read of $P[1] would tilt the normal and move these
    // points.
    for (int k = 0; k < 9; ++k)
        expectNear(P[size_t(k)], bentPoint(k, float(halfPi), Z, V3f(0, 0, 3)), 2e-6f, "vertex " + std::to_string(k));
}

TEST(Bend, BendZeroOrANormalAlongTheUpVectorLeavesTheFibre)
{
    const std::vector<ShapedFibre> fibres = {upright(), {bentLine(V3f(2, 0, 0)), Y}};
    const QZ::GeoObject::Ptr fur = shapedFibres(fibres);
    const std::vector<V3f> before = fur->getAttribute<V3f>("P")->values();
    {
        // A bend of 0 must leave the positions equal to the input bit for bit, not just close.
        const MovedFibres run = bend(floatParameter("bend", "0") + upZ, fur);
        ASSERT_TRUE(run.fur()) << run.errors;
        EXPECT_EQ(run.P(), before);
    }
    {
        // The default up vector is the fibres' normal: no bend direction.
        CapturedStdout out;
        const MovedFibres run = bend(floatParameter("bend", "1"), fur);
        ASSERT_TRUE(run.fur()) << run.errors;
        EXPECT_EQ(run.P(), before);
        // With no up given, normal × up is zero. The node prints a warning and leaves every fibre
        // unmoved.
        EXPECT_NE(out.text().find("parallel to the up vector"), std::string::npos) << out.text();
    }
}

TEST(Bend, TheGroupRestrictsTheFibresMoved)
{
    const std::vector<ShapedFibre> fibres = {upright(), {bentLine(V3f(2, 0, 0)), Y}, upright(V3f(4, 0, 0)),
                                             {bentLine(V3f(6, 0, 0)), V3f(0.3f, 0.9f, 0.1f).normalized()}};
    // Only fibres 1 and 2 are in the group. The helper checks that the other fibres are not moved.
    expectTheGroupRestrictsTheMoves("bend", fibres, {1, 2}, floatParameter("bend", "0.7") + upZ);
}

TEST(Bend, ResultsDoNotDependOnThreadCount)
{
    const std::vector<ShapedFibre> fibres =
        manyFibres([](int i) { return V3f(0.1f * float(i % 3), 1.0f, 0.2f).normalized(); });
    // Every parameter varies per fibre through rand() or $id. Any difference between thread counts
    // would therefore show up in the compared positions.
    const std::string parameters = floatParameter("bend", "rand(-1, 1)") + floatParameter("bendRandom", "0.8") +
                                   floatParameter("bendDirection", "$id * 0.01") + floatParameter("bendStart", "0.2") +
                                   upZ;
    expectTheSameOnOneAndTwoThreads("bend", parameters, fibres);
}

TEST(Bend, BadParametersAndDegenerateFibresGiveNoNaN)
{
    // The list mixes healthy fibres with degenerateFibres(), so that bad values meet both kinds.
    std::vector<ShapedFibre> fibres = {upright(), {bentLine(V3f(2, 0, 0)), Y}};
    for (const ShapedFibre& fibre : degenerateFibres())
        fibres.push_back(fibre);
    const std::vector<std::string> values = badFloatValues();
    const std::vector<std::string> keys = {"bend", "bendRandom", "bendDirection", "bendStart", "bendEnd"};
    const QZ::GeoObject::Ptr fur = shapedFibres(fibres);
    // Fibre 2's "length" 0 and fibre 3's not a number.
    fur->getAttribute<float>("length")->writableValues()[1] = 0.0f;
    fur->getAttribute<float>("length")->writableValues()[3] = std::nanf("");
    for (const std::string& key : keys) {
        for (const std::string& value : values) {
            std::string parameters = floatParameter(key, value) + upZ;
            // When another key gets the bad value, the bend is set to 2. This makes that key
            // actually affect a real bend instead of being multiplied away by a zero amount.
            if (key != "bend")
                parameters += floatParameter("bend", "2");
            const MovedFibres run = bend(parameters, fur);
            ASSERT_TRUE(run.fur()) << key << " = " << value << run.errors;
            EXPECT_TRUE(allFinite(run.P())) << key << " = " << value;
        }
    }
    // These normal and up values cover a NaN, an infinity, a vector whose squared length
    // overflows, and a zero vector. None of them gives a usable direction.
    for (const char* value : {"[0/0, 1, 0]", "[1/0, 0, 0]", "[1e30, 1e30, 0]", "[0, 0, 0]"}) {
        for (const char* key : {"normal", "up"}) {
            const MovedFibres run = bend(floatParameter("bend", "1") + upZ + "<" + key + " type=\"5\" value=\"" +
                                             std::string(value) + "\"/>",
                                         fur);
            ASSERT_TRUE(run.fur()) << key << " = " << value << run.errors;
            EXPECT_TRUE(allFinite(run.P())) << key << " = " << value;
        }
    }
}

TEST(Bend, FibresWithoutLengthsAreLeftAsTheyAreWithAWarning)
{
    const QZ::GeoObject::Ptr fur = shapedFibres({upright()});
    fur->removeAttribute("length");
    CapturedStdout out;
    const MovedFibres run = bend(floatParameter("bend", "1") + upZ, fur);
    ASSERT_TRUE(run.fur()) << run.errors;
    // Without "length" no segment share can be formed. The positions must come back as they went
    // in, and the node must print the warning.
    EXPECT_EQ(run.P(), fur->getAttribute<V3f>("P")->values());
    EXPECT_NE(out.text().find("it is not bent"), std::string::npos) << out.text();
}
