/*
 * Tests the scraggle node, which pushes each fibre vertex sideways across its rest normal by 3D
 * noise sampled along a walk up the fibre. The helper expectedFibre rebuilds that push step by
 * step from KSeExpr's vnoise and an Imath quaternion. The main test compares the node's output
 * with it to within 2e-5. The other tests each pin one rule: the maintain-length step, frequency
 * zero, the index-based walk offset, the selection draw, per-vertex expressions, groups, thread
 * count, non-finite input and missing rest normals. Most runs go through the scraggle helper and
 * read positions back per fibre with fibrePoints.
 */
#include "nodes/zqFurloScraggle.h"

#include "ExprNoise.h"
#include "FibreSeed.h"

#include "ExpectNear.h"
#include "ShapedFibres.h"

#include <KSeExpr/ExprBuiltins.h>

#include <Imath/ImathQuat.h>
#include <Imath/ImathRandom.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using Imath::V3d;
using Imath::V3f;

namespace {

// These feed fibreSeed in drawOf, so the tests that compare against drawOf pass only while they
// match the seed and node id the node under test runs with.
constexpr int graphSeed = 11;
constexpr int nodeId = 2;

// Holds the parameter values with their defaults, so that a test sets fields once and both
// parameters() and expectedFibre read the same numbers.
struct ScraggleSettings
{
    float scraggle = 0.1f;
    float rootScraggle = 1.0f;
    float tipScraggle = 1.0f;
    float multiplier = 1.0f;
    float random = 0.0f;
    float frequency = 3.0f;
    float shift = 0.0f;
    bool maintainLength = true;

    /// The parameter elements; `overrides` replaces values by expression texts.
    std::string parameters(const std::map<std::string, std::string>& overrides = {}) const
    {
        std::map<std::string, std::string> values = {
            {"scraggle", text(scraggle)},       {"rootScraggle", text(rootScraggle)},
            {"tipScraggle", text(tipScraggle)}, {"scraggleMultiplier", text(multiplier)},
            {"scraggleRandom", text(random)},   {"scraggleFrequency", text(frequency)},
            {"scraggleShift", text(shift)},
        };
        // An override replaces a number with any expression text, such as {"scraggle", "($id - 99)
        // * 0.1"}; a key not already in the map is added, which is how "percent" or other extra
        // keys get in.
        for (const auto& entry : overrides)
            values[entry.first] = entry.second;
        // maintainLength comes first as a bool element; the float elements follow in the map's key
        // order, not the order they are listed above.
        std::string elements = boolParameter("maintainLength", maintainLength);
        for (const auto& entry : values)
            elements += floatParameter(entry.first, entry.second);
        return elements;
    }

    // Nine significant digits parse back to the same float, so the node sees exactly the value
    // expectedFibre uses; 0.1f prints as 0.100000001.
    static std::string text(float value)
    {
        std::ostringstream stream;
        stream << std::setprecision(9) << value;
        return stream.str();
    }
};

// Runs the node named "scraggle" on the given fur; only the thread-count test passes its own
// settings.
MovedFibres scraggle(const std::string& parameters, const QZ::GeoObject::Ptr& fur,
                     const MoveSettings& settings = MoveSettings())
{
    return moveFibres("scraggle", parameters, fur, settings);
}

/// The fibre's selection draw.
float drawOf(size_t index)
{
    // The seed mixes 100 + index, the $id the tests assume for each fibre (see the ($id - 99)
    // override), with the graph seed and node id. nextf gives the draw that percent is compared
    // with and that scraggleRandom scales by.
    Imath::Rand32 random(fibreSeed(100.0f + float(index), graphSeed, nodeId));
    return random.nextf();
}

/// The scraggle of one fibre, written out on its own: KSeExpr's own vnoise and
/// Imath's shortest-arc quaternion.
std::vector<V3f> expectedFibre(const ShapedFibre& fibre, size_t index, const ScraggleSettings& s)
{
    // P is the moved copy, while segments and lengths are always read from the unmoved
    // fibre.points, so the noise walk never depends on earlier pushes.
    std::vector<V3f> P = fibre.points;
    const size_t count = P.size();
    const V3f nref = fibre.normal;
    // K shrinks the strength by the fibre's draw, with scraggleRandom capped at 1: random 0.6 and
    // draw 0.5 give K = 0.7, and random 4 acts as 1.
    const float K = 1.0f - drawOf(index) * std::min(s.random, 1.0f);
    // d is the rest normal nudged by 0.01 on each axis and renormalised; scraggleShift moves only
    // the noise sample along it.
    const V3f d = (nref + V3f(0.01f)).normalized();
    // The walk starts at the rest root, or at the first vertex when there is none, offset by 100
    // times (index % 1000) on every axis, in double. Fibre 3 starts 300 further on, and fibre 1003
    // starts at the same place.
    V3d p = V3d(fibre.hasPref ? fibre.pref : fibre.points[0]) + V3d(double(index % 1000) * 100.0);
    for (size_t j = 1; j < count; ++j) {
        const V3f segment = fibre.points[j] - fibre.points[j - 1];
        const float L = segment.length();
        // Each segment advances the walk along the rest normal by frequency times the segment's
        // length, so frequency 0 keeps every sample at the start.
        p += V3d(nref) * double(s.frequency) * double(L);
        // The shift offsets only this sample, by frequency * shift along d, and is never added to
        // p, so it does not build up along the fibre.
        const V3d q = p + V3d(d) * (double(s.frequency) * double(s.shift));
        const KSeExpr::Vec3d noise = KSeExpr::vnoise(KSeExpr::Vec3d(q.x, q.y, q.z));
        V3f n{float(noise[0]), float(noise[1]), float(noise[2])};
        // Imath's ^ is the dot product, so this removes the noise's component along the rest
        // normal and leaves a push across it.
        n -= nref * (n ^ nref);
        Imath::Quatf turn; // the identity
        // A zero-length segment has no direction to turn to, so it keeps the identity.
        if (L > 0.0f)
            turn.setRotation(nref, segment.normalized());
        // u runs from 0 at the root to 1 at the tip; j starts at 1, so a fibre with fewer than two
        // vertices never reaches this division.
        const float u = float(j) / float(count - 1);
        // Strength blends root and tip by u. For 5 vertices and j = 2, u = 0.5, and with the first
        // test's settings A = (0.5*0.5 + 0.5*2) * 0.3 * K * 1.5 = 0.5625 * K.
        const float A = ((1.0f - u) * s.rootScraggle + u * s.tipScraggle) * s.scraggle * K * s.multiplier;
        P[j] += turn.rotateVector(n) * A;
        if (s.maintainLength)
            P[j] = P[j - 1] + (P[j] - P[j - 1]).normalized() * L;
    }
    return P;
}

// Four fibres: a bent line; a straight line along its normal, which always gets the identity turn;
// a straight line along a tilted normal; and a zigzag.
std::vector<ShapedFibre> someFibres()
{
    std::vector<ShapedFibre> fibres;
    fibres.push_back({bentLine(V3f(0.0f)), V3f(0, 1, 0)});
    fibres.push_back({straightLine(5, V3f(2, 0, 0), V3f(0, 1, 0), 0.25f), V3f(0, 1, 0)});
    fibres.push_back({straightLine(7, V3f(0, 0, 3), V3f(0.6f, 0.0f, 0.8f), 0.2f), V3f(0.6f, 0.0f, 0.8f)});
    // Segments partly against the rest normal: the turn passes the quaternion path.
    fibres.push_back({{V3f(5, 0, 0), V3f(5, 0.3f, 0), V3f(5, 0.1f, 0.1f), V3f(5, -0.4f, 0.2f)}, V3f(0, 1, 0)});
    return fibres;
}

} // namespace

// Sets every value away from its default and runs once per maintainLength setting. The index given
// to expectedFibre must be the fibre's position, because both the walk offset and the draw depend
// on it.
TEST(Scraggle, EveryVertexMovesAsThePartDescribesWithKSeExprsOwnNoise)
{
    const std::vector<ShapedFibre> fibres = someFibres();
    ScraggleSettings settings;
    settings.scraggle = 0.3f;
    settings.rootScraggle = 0.5f;
    settings.tipScraggle = 2.0f;
    settings.multiplier = 1.5f;
    settings.random = 0.6f;
    settings.frequency = 2.5f;
    settings.shift = 0.7f;
    for (bool maintain : {false, true}) {
        settings.maintainLength = maintain;
        const MovedFibres run = scraggle(settings.parameters(), shapedFibres(fibres));
        ASSERT_TRUE(run.fur()) << run.errors;
        const std::vector<V3f> P = run.P();
        for (size_t i = 0; i < fibres.size(); ++i) {
            const std::string what = "fibre " + std::to_string(i) + (maintain ? " maintaining length" : "");
            const std::vector<V3f> moved = fibrePoints(P, fibres, i);
            expectNear(moved, expectedFibre(fibres[i], i, settings), 2e-5f, what);
            EXPECT_EQ(moved[0], fibres[i].points[0]) << what << ": the root never moves";
            // The length attribute must be rewritten to the moved polyline's length.
            EXPECT_NEAR(run.lengths()[i], polylineLength(moved), 1e-5f) << what;
        }
        EXPECT_EQ(run.errors, "");
    }
}

// With scraggle 2 each push is far longer than a segment, so only the rescale can keep the
// lengths; changed guards against a fibre that passed only because it never moved.
TEST(Scraggle, MaintainLengthKeepsEverySegmentsLength)
{
    const std::vector<ShapedFibre> fibres = someFibres();
    ScraggleSettings settings;
    settings.scraggle = 2.0f; // pushes far larger than the segments
    const MovedFibres run = scraggle(settings.parameters(), shapedFibres(fibres));
    ASSERT_TRUE(run.fur()) << run.errors;
    const std::vector<V3f> P = run.P();
    for (size_t i = 0; i < fibres.size(); ++i) {
        const std::vector<V3f> moved = fibrePoints(P, fibres, i);
        bool changed = false;
        for (size_t k = 1; k < moved.size(); ++k) {
            const float before = (fibres[i].points[k] - fibres[i].points[k - 1]).length();
            EXPECT_NEAR((moved[k] - moved[k - 1]).length(), before, 1e-5f * std::max(1.0f, before))
                << "fibre " << i << " segment " << k;
            changed = changed || moved[k] != fibres[i].points[k];
        }
        EXPECT_TRUE(changed) << "fibre " << i;
        // Since each segment keeps its length, the written length equals the rest polyline's
        // length.
        EXPECT_NEAR(run.lengths()[i], polylineLength(fibres[i].points), 1e-5f) << "fibre " << i;
    }
}

TEST(Scraggle, FrequencyZeroFreezesTheWalkAtTheRestRoot)
{
    // A straight fibre along its rest normal: every segment follows the
    // normal, so the turn is the identity and every vertex moves by the
    // same vector, the noise at the start of the walk across the normal.
    const V3f normal = V3f(1.0f, 2.0f, 2.0f) / 3.0f;
    const ShapedFibre fibre{straightLine(6, V3f(0.3f, 0.2f, 0.1f), normal, 0.2f), normal, true, V3f(4.3f, -1.7f, 2.2f)};
    ScraggleSettings settings;
    settings.frequency = 0.0f;
    settings.shift = 5.0f; // scaled by the frequency: no effect
    settings.maintainLength = false;
    const MovedFibres run = scraggle(settings.parameters(), shapedFibres({fibre}));
    ASSERT_TRUE(run.fur()) << run.errors;
    const std::vector<V3f> P = run.P();

    // Index 0 adds no walk offset and frequency 0 never advances, so the only sample is the rest
    // root itself, given here as floats like the pref above.
    const KSeExpr::Vec3d noise = KSeExpr::vnoise(KSeExpr::Vec3d(4.3f, -1.7f, 2.2f));
    V3f n{float(noise[0]), float(noise[1]), float(noise[2])};
    n -= normal * (n ^ normal);
    // A noise nearly along the normal would let the comparison below pass with almost no push.
    ASSERT_GT(n.length(), 0.01f) << "the test needs a noise that is not small there";
    EXPECT_EQ(P[0], fibre.points[0]);
    for (size_t k = 1; k < P.size(); ++k)
        expectNear(P[k] - fibre.points[k], n * 0.1f, 2e-6f, "vertex " + std::to_string(k));
}

TEST(Scraggle, FibresWhoseIndicesDifferBy1000WalkTheSameNoise)
{
    // Fibres 0, 1 and 1000 have the same vertices and rest data; all others
    // are short straight fibres elsewhere.
    std::vector<ShapedFibre> fibres;
    const ShapedFibre twin{bentLine(V3f(0.5f, 0.0f, 0.5f)), V3f(0, 1, 0)};
    // Builds 1001 fibres so that index 1000 exists; 1000 % 1000 is 0, so fibres 0 and 1000 share
    // the walk start.
    for (int i = 0; i <= 1000; ++i)
        fibres.push_back(i == 0 || i == 1 || i == 1000
                             ? twin
                             : ShapedFibre{straightLine(3, V3f(float(i), 0, 0), V3f(0, 1, 0)), V3f(0, 1, 0)});
    // Only scraggle is given; every other parameter takes the node's default.
    const MovedFibres run = scraggle(floatParameter("scraggle", "0.5"), shapedFibres(fibres));
    ASSERT_TRUE(run.fur()) << run.errors;
    const std::vector<V3f> P = run.P();
    const std::vector<V3f> first = fibrePoints(P, fibres, 0);
    EXPECT_EQ(fibrePoints(P, fibres, 1000), first);
    EXPECT_NE(fibrePoints(P, fibres, 1), first) << "index 1 starts its walk 100 further on";
    // Guards against the equality above holding only because nothing moved.
    EXPECT_NE(first, twin.points);
}

TEST(Scraggle, NoStrengthMovesNothingButTheMaintainLengthStep)
{
    const std::vector<ShapedFibre> fibres = someFibres();
    const QZ::GeoObject::Ptr fur = shapedFibres(fibres);
    const std::vector<V3f> before = fur->getAttribute<V3f>("P")->values();
    const std::string off = boolParameter("maintainLength", false);
    // Each case zeroes the strength a different way: the base scraggle, both ends of the
    // root-to-tip blend, or the multiplier.
    const std::string cases[] = {
        floatParameter("scraggle", "0"),
        floatParameter("rootScraggle", "0") + floatParameter("tipScraggle", "0"),
        floatParameter("scraggleMultiplier", "0"),
    };
    for (const std::string& parameters : cases) {
        const MovedFibres run = scraggle(parameters + off, fur);
        ASSERT_TRUE(run.fur()) << parameters << run.errors;
        // With maintainLength off, a zero strength must leave positions bit-for-bit equal.
        EXPECT_EQ(run.P(), before) << parameters;
        const MovedFibres kept = scraggle(parameters, fur);
        // With it on, the rescale still runs and may change the last bits, hence the 1e-6
        // tolerance.
        expectNear(kept.P(), before, 1e-6f, parameters + " maintaining length");
    }
}

TEST(Scraggle, PercentageChoosesTheFibresWhoseDrawIsNotAbove)
{
    std::vector<ShapedFibre> fibres;
    for (int i = 0; i < 40; ++i)
        fibres.push_back({straightLine(4, V3f(float(i), 0, 0), V3f(0, 1, 0), 0.3f), V3f(0, 1, 0)});
    const QZ::GeoObject::Ptr fur = shapedFibres(fibres);
    fur->getAttribute<float>("length")->writableValues()[0] = 7.0f; // to see it kept or rewritten
    const MovedFibres none = scraggle(floatParameter("percent", "0"), fur);
    ASSERT_TRUE(none.fur()) << none.errors;
    EXPECT_EQ(none.P(), fur->getAttribute<V3f>("P")->values());
    // Percent 0 chooses no fibre, so neither P nor fibre 0's planted length of 7 is touched.
    EXPECT_EQ(none.lengths()[0], 7.0f);

    const MovedFibres half = scraggle(floatParameter("percent", "0.5"), fur);
    const MovedFibres all = scraggle(floatParameter("percent", "1"), fur);
    ASSERT_TRUE(half.fur() && all.fur()) << half.errors << all.errors;
    int chosen = 0;
    for (size_t i = 0; i < fibres.size(); ++i) {
        // A fibre is chosen when its draw is not above percent; a chosen fibre moves at 0.5
        // exactly as at 1, and an unchosen one not at all.
        const bool scraggled = drawOf(i) <= 0.5f;
        chosen += scraggled ? 1 : 0;
        const std::vector<V3f> moved = fibrePoints(half.P(), fibres, i);
        EXPECT_EQ(moved, scraggled ? fibrePoints(all.P(), fibres, i) : fibres[i].points) << "fibre " << i;
        EXPECT_NE(fibrePoints(all.P(), fibres, i), fibres[i].points) << "fibre " << i;
        if (i == 0) {
            EXPECT_EQ(half.lengths()[0], scraggled ? all.lengths()[0] : 7.0f);
        }
    }
    // Loose bounds around the expected 20 of 40, only to catch a percent that picks almost none or
    // almost all.
    EXPECT_GT(chosen, 5);
    EXPECT_LT(chosen, 35);
}

TEST(Scraggle, ScraggleRandomScalesTheStrengthByOneMinusTheSelectionDraw)
{
    const V3f normal(0, 1, 0);
    std::vector<ShapedFibre> fibres;
    for (int i = 0; i < 6; ++i)
        fibres.push_back({straightLine(3, V3f(0, 0, 0), normal, 0.5f), normal});
    // Frequency 0 and no maintain step make the push a plain multiple of the strength, so the
    // scaling shows exactly.
    const std::string frozen = floatParameter("scraggleFrequency", "0") + boolParameter("maintainLength", false);
    const MovedFibres full = scraggle(frozen, shapedFibres(fibres));
    for (const char* random : {"1", "4"}) { // above 1 acts as 1
        const MovedFibres scaled = scraggle(frozen + floatParameter("scraggleRandom", random), shapedFibres(fibres));
        ASSERT_TRUE(full.fur() && scaled.fur()) << full.errors << scaled.errors;
        for (size_t i = 0; i < fibres.size(); ++i) {
            const V3f push = fibrePoints(full.P(), fibres, i)[2] - fibres[i].points[2];
            const V3f scaledPush = fibrePoints(scaled.P(), fibres, i)[2] - fibres[i].points[2];
            // The full run leaves scraggleRandom unset and is taken as unscaled, so vertex 2's
            // scaled push must be the full push times 1 - draw.
            expectNear(scaledPush, push * (1.0f - drawOf(i)), 1e-6f, "fibre " + std::to_string(i));
        }
    }
}

TEST(Scraggle, ParametersAreEvaluatedPerFibreAndPerVertex)
{
    const std::vector<ShapedFibre> fibres = someFibres();
    ScraggleSettings settings;
    settings.maintainLength = false;
    // "scraggle" follows the fibre's id and the tip strength its vertex's height.
    const MovedFibres run =
        scraggle(settings.parameters(
                     {{"scraggle", "($id - 99) * 0.1"}, {"tipScraggle", "$P[1] + 1"}, {"rootScraggle", "$P[1] + 1"}}),
                 shapedFibres(fibres));
    ASSERT_TRUE(run.fur()) << run.errors;
    for (size_t i = 0; i < fibres.size(); ++i) {
        const std::vector<V3f> moved = fibrePoints(run.P(), fibres, i);
        for (size_t k = 1; k < moved.size(); ++k) {
            ScraggleSettings here = settings;
            // $id is 100 + index, so ($id - 99) * 0.1 gives 0.1 for fibre 0 and 0.4 for fibre 3.
            here.scraggle = 0.1f * float(i + 1);
            // Root and tip both follow the unmoved vertex's height, so the blend is that height
            // plus 1 whatever u is. Only vertex k of the expected fibre is compared, because these
            // settings hold for that vertex alone. This works because without maintainLength each
            // push depends on no other vertex.
            here.rootScraggle = here.tipScraggle = fibres[i].points[k].y + 1.0f;
            expectNear(moved[k], expectedFibre(fibres[i], i, here)[k], 2e-5f,
                       "fibre " + std::to_string(i) + " vertex " + std::to_string(k));
        }
    }
}

TEST(Scraggle, TheGroupRestrictsTheFibresMoved)
{
    expectTheGroupRestrictsTheMoves("scraggle", someFibres(), {1, 3});
}

TEST(Scraggle, ResultsDoNotDependOnThreadCount)
{
    const std::vector<ShapedFibre> fibres =
        manyFibres([](int i) { return V3f(0.0f, 1.0f, 0.1f * float(i % 3)).normalized(); });
    // Mixes the per-fibre draw, percent, rand() and a per-vertex shift: the values that could
    // change if evaluation depended on which thread handles a fibre.
    const std::string parameters = floatParameter("scraggleRandom", "0.8") + floatParameter("percent", "0.7") +
                                   floatParameter("tipScraggle", "rand(0, 2)") +
                                   floatParameter("scraggleShift", "$strandu");
    // The same fur and parameters, run with one and with two threads, must give identical
    // positions and lengths, not merely close ones.
    const MovedFibres one = scraggle(parameters, shapedFibres(fibres), MoveSettings{1, 0, {}});
    const MovedFibres two = scraggle(parameters, shapedFibres(fibres), MoveSettings{2, 0, {}});
    ASSERT_TRUE(one.fur() && two.fur()) << one.errors << two.errors;
    EXPECT_EQ(one.P(), two.P());
    EXPECT_EQ(one.lengths(), two.lengths());
}

TEST(Scraggle, BadParametersAndDegenerateFibresGiveNoNaN)
{
    std::vector<ShapedFibre> fibres = someFibres();
    fibres.push_back({{V3f(9, 0, 0)}, V3f(0, 1, 0)});                                           // one vertex
    fibres.push_back({{V3f(8, 0, 0), V3f(8, 0, 0), V3f(8, 1, 0), V3f(8, 1, 0)}, V3f(0, 1, 0)}); // zero-length segments
    fibres.push_back({bentLine(V3f(7, 0, 0)), V3f(0.0f)});                                      // zero rest normal
    fibres.push_back({bentLine(V3f(6, 0, 0)), V3f(0, 1, 0), true, V3f(1e30f, -1e30f, 3e9f)});   // far rest root
    fibres.push_back({bentLine(V3f(6, 0, 0)), V3f(0, 1, 0), true, V3f(std::nanf(""), 0, 0)}); // rest root not a number
    // Each text is evaluated as an expression: 0/0 and ±1/0 give non-finite values, ±1e30 huge
    // ones, -3 a negative one and 1e-30 a tiny one.
    const std::vector<std::string> values = {"0/0", "1/0", "-1/0", "1e30", "-1e30", "-3", "1e-30"};
    const std::vector<std::string> keys = {"scraggle",       "rootScraggle",      "tipScraggle",   "scraggleMultiplier",
                                           "scraggleRandom", "scraggleFrequency", "scraggleShift", "percent"};
    const QZ::GeoObject::Ptr fur = shapedFibres(fibres);
    // Every key gets every value, with and without the maintain step: 8 keys times 7 values times
    // 2 makes 112 runs.
    for (const std::string& key : keys) {
        for (const std::string& value : values) {
            for (bool maintain : {false, true}) {
                ScraggleSettings settings;
                settings.scraggle = 2.0f;
                settings.maintainLength = maintain;
                const std::string parameters = settings.parameters({{key, value}});
                const MovedFibres run = scraggle(parameters, fur);
                ASSERT_TRUE(run.fur()) << key << " = " << value << run.errors;
                EXPECT_TRUE(allFinite(run.P())) << key << " = " << value << (maintain ? ", maintaining length" : "");
                // Lengths are checked only for NaN.
                for (float length : run.lengths())
                    EXPECT_FALSE(std::isnan(length)) << key << " = " << value;
            }
        }
    }
    // A one-vertex fibre that is scraggled gets length 0.
    const MovedFibres run = scraggle("", fur);
    // The one-vertex fibre was appended straight after the someFibres() fibres, so its index is
    // their count.
    const size_t single = someFibres().size();
    EXPECT_EQ(run.lengths()[single], 0.0f);
    EXPECT_TRUE(allFinite(run.P()));
}

TEST(Scraggle, FibresWithoutRestDataAreLeftAsTheyAreWithAWarning)
{
    const QZ::GeoObject::Ptr fur = shapedFibres(someFibres());
    // Without Nref no fibre has a rest normal; positions must come back unchanged, with a warning
    // on stdout.
    fur->removeAttribute("Nref");
    CapturedStdout out;
    const MovedFibres run = scraggle("", fur);
    ASSERT_TRUE(run.fur()) << run.errors;
    EXPECT_EQ(run.P(), fur->getAttribute<V3f>("P")->values());
    EXPECT_NE(out.text().find("it is not scraggled"), std::string::npos) << out.text();
}
