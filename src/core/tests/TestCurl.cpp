/*
 * Checks the curl node, which pushes each vertex of a fibre off the incoming fibre along a helix
 * wound around it, by running it through moveFibres on small hand-built fibres and comparing the
 * result with positions worked out here. helixPoint recomputes the push A·(uscale·cos θ·B +
 * vscale·sin θ·F) for a straight fibre along +X, whose frame is fixed. drawsOf replays each
 * fibre's three random draws, so the curlRandom, phaseRandom and lengthRandom cases can be
 * predicted exactly. Other tests cover bent fibres, maintainLength, repeated end copies, groups,
 * thread count, bad input, missing normals and the static helpers upDirection and frameNormalAt.
 */
#include "nodes/zqFurloCurl.h"

#include "FibreSeed.h"
#include "zqFurloGuideCurve.h"

#include "ExpectNear.h"
#include "ShapedFibres.h"

#include <Imath/ImathRandom.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using Imath::V3f;

namespace {

// drawsOf seeds its generator with these two numbers, so the draw tests only match the node when
// they are the graph seed and node id the run uses.
constexpr int graphSeed = 11;
constexpr int nodeId = 2;
// 2π is kept in double so that θ is formed in double before its one cast to float.
constexpr double twoPi = 6.283185307179586;

// World axes; for alongX they are the tangent (X), the frame normal F (Y) and the binormal B (Z).
const V3f X(1, 0, 0), Y(0, 1, 0), Z(0, 0, 1);

// Runs the node named "curl" with the given parameter markup; settings default to MoveSettings().
MovedFibres curl(const std::string& parameters, const QZ::GeoObject::Ptr& fur,
                 const MoveSettings& settings = MoveSettings())
{
    return moveFibres("curl", parameters, fur, settings);
}

/// The fibre's three draws r1, r2, r3.
std::vector<float> drawsOf(size_t index)
{
    // Fibre i carries the id 100 + i, so seeding from 100 + index reproduces that fibre's
    // generator; the draws must then be taken in the node's order r1, r2, r3.
    Imath::Rand32 random(fibreSeed(100.0f + float(index), graphSeed, nodeId));
    const float r1 = random.nextf();
    const float r2 = random.nextf();
    // r1 and r2 are held in named locals first, so the three draws cannot be taken in a different
    // order.
    return {r1, r2, random.nextf()};
}

/// 9 vertices 1/8 apart along +X from `start`, normal +X: the frame's up is
/// +Y, so the frame normal F is +Y and the binormal B = T × F is +Z.
ShapedFibre alongX(const V3f& start = V3f(0.0f))
{
    // 9 vertices with 0.125 spacing span arc length 0 to 1, so vertex k sits at s = k/8 and one
    // wavelength of 1 covers the whole fibre.
    return {straightLine(9, start, X, 0.125f), X};
}

/// Where the Part puts vertex k of such a fibre: pushed by
/// A·(uscale·cos θ·B + vscale·sin θ·F) with θ = (s/λ + φ)·2π at s = k/8.
V3f helixPoint(const V3f& base, int k, float amplitude, float wavelength, float phase = 0.0f, float uscale = 1.0f,
               float vscale = 1.0f, const V3f& B = Z, const V3f& F = Y)
{
    // The arc length of vertex k equals its distance from the root, because every segment of
    // alongX is 0.125 long.
    const float s = 0.125f * float(k);
    // Example: k = 2, λ = 1, φ = 0 gives s = 0.25 and θ = π/2, so the push is A·F = (0, 0.1, 0)
    // and P[2] = (0.25, 0.1, 0).
    const float theta = float((double(s) / double(wavelength) + double(phase)) * twoPi);
    // With k = 4 the angle is θ = π, so cos θ = -1 and the push is -A·B = (0, 0, -0.1).
    return base + (B * (uscale * std::cos(theta)) + F * (vscale * std::sin(theta))) * amplitude;
}

// Four fibres: alongX, two bent lines with different normals, and a straight 6-vertex line whose
// normal points along the line itself.
std::vector<ShapedFibre> someFibres()
{
    return {alongX(),
            {bentLine(V3f(2, 0, 0)), Y},
            {bentLine(V3f(4, 0, 0)), V3f(0.3f, 0.9f, 0.1f).normalized()},
            {straightLine(6, V3f(0, 0, 3), V3f(0.6f, 0.0f, 0.8f), 0.2f), V3f(0.6f, 0.0f, 0.8f)}};
}

} // namespace

// Curl zero must leave the points untouched whether it is set directly or as root and tip curls
// that are both zero.
TEST(Curl, CurlZeroLeavesTheFibreUnchanged)
{
    const std::vector<ShapedFibre> fibres = someFibres();
    const QZ::GeoObject::Ptr fur = shapedFibres(fibres);
    const std::vector<V3f> before = fur->getAttribute<V3f>("P")->values();
    const std::string cases[] = {
        floatParameter("curl", "0"),
        floatParameter("rootCurl", "0") + floatParameter("tipCurl", "0"),
    };
    for (const std::string& parameters : cases) {
        // curlRandom only scales the amplitude, so a zero curl stays zero and the points must
        // match bit for bit.
        const MovedFibres run = curl(parameters + floatParameter("curlRandom", "0.5"), fur);
        ASSERT_TRUE(run.fur()) << parameters << run.errors;
        EXPECT_EQ(run.P(), before) << parameters;
        const MovedFibres kept = curl(parameters + boolParameter("maintainLength", true), fur);
        // With maintainLength the points are only required to match within 1e-6, not exactly.
        expectNear(kept.P(), before, 1e-6f, parameters + " maintaining length");
    }
}

TEST(Curl, LengthOneTurnsOnceAroundTheFibrePerUnitOfArcLength)
{
    const MovedFibres run = curl(floatParameter("curl", "0.1"), shapedFibres({alongX()}));
    ASSERT_TRUE(run.fur()) << run.errors;
    const std::vector<V3f> P = run.P();
    const std::vector<V3f> base = alongX().points;
    // helixPoint would give the root a push of A·B; the node leaves the root alone instead.
    EXPECT_EQ(P[0], base[0]) << "the root never moves";
    for (int k = 1; k < 9; ++k) {
        expectNear(P[size_t(k)], helixPoint(base[size_t(k)], k, 0.1f, 1.0f), 1e-6f, "vertex " + std::to_string(k));
        // A circle of radius 0.1 around the incoming fibre.
        EXPECT_NEAR((P[size_t(k)] - base[size_t(k)]).length(), 0.1f, 1e-6f) << k;
    }
    // A quarter turn at s = 1/4, half at 1/2, the whole turn back at the tip.
    expectNear(P[2], V3f(0.25f, 0.1f, 0.0f), 1e-6f, "quarter turn");
    // At s = 1/2, θ = π, so the push is -0.1·B = (0, 0, -0.1).
    expectNear(P[4], V3f(0.5f, 0.0f, -0.1f), 1e-6f, "half turn");
    // At s = 1, θ = 2π, so the push is back to +0.1·B.
    expectNear(P[8], V3f(1.0f, 0.0f, 0.1f), 1e-6f, "full turn");

    // This run sets no curl, so its 0.1 amplitude is the default. A wavelength of 0.5 makes s/λ =
    // 1 at s = 1/2, a whole turn, so vertex 4 gets the push +0.1·B.
    const MovedFibres twice = curl(floatParameter("length", "0.5"), shapedFibres({alongX()}));
    expectNear(twice.P()[4], V3f(0.5f, 0.0f, 0.1f), 1e-6f, "length 0.5: a full turn at s = 1/2");
}

// Bent fibres have a frame that changes along them, so the exact push is not predicted here; only
// its length and its direction across the tangent are checked.
TEST(Curl, OnABentFibreEveryPushLiesAcrossTheTangentWithTheCurlsSize)
{
    // With equal scales the push A·(cos θ·B + sin θ·F) has length A and is
    // perpendicular to the incoming fibre's tangent at the vertex's arc length.
    const std::vector<ShapedFibre> fibres = someFibres();
    const MovedFibres run = curl(floatParameter("curl", "0.1"), shapedFibres(fibres));
    ASSERT_TRUE(run.fur()) << run.errors;
    for (size_t i = 0; i < fibres.size(); ++i) {
        // A StrandGuide over the incoming points supplies the segment lengths and the tangent at
        // any arc length.
        StrandGuide guide;
        guide.points = fibres[i].points;
        guide.measure();
        const std::vector<V3f> moved = fibrePoints(run.P(), fibres, i);
        float s = 0.0f;
        for (size_t k = 1; k < moved.size(); ++k) {
            // Summing from k = 1 assumes segmentLengths[k] is the length of the segment that ends
            // at vertex k, so s is vertex k's arc length.
            s += guide.segmentLengths[k];
            const V3f push = moved[k] - fibres[i].points[k];
            const std::string what = "fibre " + std::to_string(i) + " vertex " + std::to_string(k);
            EXPECT_NEAR(push.length(), 0.1f, 1e-6f) << what;
            // ^ is Imath's dot product; a value of zero means the push is perpendicular to the
            // tangent.
            EXPECT_NEAR(push ^ guide.tangentAtLength(s), 0.0f, 1e-6f) << what;
        }
    }
}

// uscale scales the B (Z) part of the push and vscale the F (Y) part. uscale 0 drops the Z part
// entirely, leaving a wave in the X–Y plane.
TEST(Curl, UAndVScaleShapeAnEllipseAndUScaleZeroAFlatWave)
{
    const std::vector<V3f> base = alongX().points;
    const MovedFibres ellipse =
        curl(floatParameter("uscale", "2") + floatParameter("vscale", "0.5"), shapedFibres({alongX()}));
    const MovedFibres flat = curl(floatParameter("uscale", "0"), shapedFibres({alongX()}));
    ASSERT_TRUE(ellipse.fur() && flat.fur()) << ellipse.errors << flat.errors;
    for (int k = 1; k < 9; ++k) {
        const size_t v = size_t(k);
        expectNear(ellipse.P()[v], helixPoint(base[v], k, 0.1f, 1.0f, 0.0f, 2.0f, 0.5f), 1e-6f,
                   "ellipse " + std::to_string(k));
        expectNear(flat.P()[v], helixPoint(base[v], k, 0.1f, 1.0f, 0.0f, 0.0f, 1.0f), 1e-6f,
                   "flat " + std::to_string(k));
        // Exact zero holds because B is scaled by zero and F = Y has no z part.
        EXPECT_EQ(flat.P()[v].z, 0.0f) << "a flat wave stays in the plane of the frame normal";
    }
}

// The frame takes its up from upDirection(N): Y, unless N is parallel to Y, in which case it is Z.
TEST(Curl, AFibreWhoseNormalIsTheWorldYAxisStillCurls)
{
    // Y made perpendicular to a normal along Y is nothing; the frame then
    // starts from Z made perpendicular to it: F = +Z, B = T × F = +X.
    const ShapedFibre up{straightLine(9, V3f(0.0f), Y, 0.125f), Y};
    const MovedFibres run = curl(floatParameter("curl", "0.1"), shapedFibres({up}));
    ASSERT_TRUE(run.fur()) << run.errors;
    for (int k = 1; k < 9; ++k)
        expectNear(run.P()[size_t(k)], helixPoint(up.points[size_t(k)], k, 0.1f, 1.0f, 0.0f, 1.0f, 1.0f, X, Z), 1e-6f,
                   "vertex " + std::to_string(k));
    EXPECT_EQ(zqFurloCurl::upDirection(Y), Z);
    EXPECT_EQ(zqFurloCurl::upDirection(-Y), Z);
    EXPECT_EQ(zqFurloCurl::upDirection(X), Y);
    // A zero normal is not treated as parallel to Y, so it gets the ordinary Y.
    EXPECT_EQ(zqFurloCurl::upDirection(V3f(0.0f)), Y);
}

// Five fibres stacked along Z have ids 100 to 104, so each has its own draws. r1 shrinks the
// amplitude by r1·curlRandom, with curlRandom clamped to 1; r2·phaseRandom shifts the phase; r3
// stretches the wavelength.
TEST(Curl, TheDrawsScaleTheCurlShiftThePhaseAndStretchTheWavelength)
{
    std::vector<ShapedFibre> fibres;
    for (int i = 0; i < 5; ++i)
        fibres.push_back(alongX(V3f(0.0f, 0.0f, float(i))));
    struct Case
    {
        std::string parameters;
        // Maps a fibre's draws, an incoming vertex and its index to where that vertex should end
        // up.
        std::function<V3f(const std::vector<float>& r, const V3f& base, int k)> expected;
    } cases[] = {
        {floatParameter("curlRandom", "1"),
         [](const std::vector<float>& r, const V3f& base, int k) { return helixPoint(base, k, 0.1f * (1 - r[0]), 1); }},
        {floatParameter("curlRandom", "7"), // acts as 1
         [](const std::vector<float>& r, const V3f& base, int k) { return helixPoint(base, k, 0.1f * (1 - r[0]), 1); }},
        {floatParameter("curlRandom", "0.5"), [](const std::vector<float>& r, const V3f& base,
                                                 int k) { return helixPoint(base, k, 0.1f * (1 - r[0] * 0.5f), 1); }},
        {floatParameter("phaseRandom", "1"),
         [](const std::vector<float>& r, const V3f& base, int k) { return helixPoint(base, k, 0.1f, 1, r[1]); }},
        {floatParameter("lengthRandom", "0.5") + floatParameter("length", "2"),
         [](const std::vector<float>& r, const V3f& base, int k) {
             // The wavelength is length·(1 - (2·r3 - 1)·lengthRandom). Example: r3 = 0.75 gives
             // 2·(1 - 0.5·0.5) = 1.5.
             return helixPoint(base, k, 0.1f, 2.0f * (1.0f - (2.0f * r[2] - 1.0f) * 0.5f));
         }},
    };
    for (const Case& c : cases) {
        const MovedFibres run = curl(c.parameters, shapedFibres(fibres));
        ASSERT_TRUE(run.fur()) << c.parameters << run.errors;
        for (size_t i = 0; i < fibres.size(); ++i) {
            const std::vector<V3f> moved = fibrePoints(run.P(), fibres, i);
            for (int k = 1; k < 9; ++k)
                expectNear(moved[size_t(k)], c.expected(drawsOf(i), fibres[i].points[size_t(k)], k), 2e-6f,
                           c.parameters + " fibre " + std::to_string(i) + " vertex " + std::to_string(k));
        }
    }
}

// The curl expression gives fibre i a curl of 0.1·i through its id 100 + i. The tip curl x/u makes
// u·tipCurl = k/8 at vertex k, so the amplitude is curl·k/8.
TEST(Curl, ParametersAreEvaluatedPerFibreAndPerVertex)
{
    const std::vector<ShapedFibre> fibres = {alongX(), alongX(V3f(0, 0, 1)), alongX(V3f(0, 0, 2))};
    // The curl follows the fibre's id; the tip curl runs along the fibre
    // from the root curl 0: amplitude u · curl.
    const MovedFibres run = curl(floatParameter("curl", "($id - 100) * 0.1") + floatParameter("rootCurl", "0") +
                                     floatParameter("tipCurl", "$P[0] / $strandu"),
                                 shapedFibres(fibres));
    ASSERT_TRUE(run.fur()) << run.errors;
    for (size_t i = 0; i < fibres.size(); ++i) {
        const std::vector<V3f> moved = fibrePoints(run.P(), fibres, i);
        for (int k = 1; k < 9; ++k) {
            // u·tipCurl = u·(x/u) = x = k/8.
            const float amplitude = 0.125f * float(k) * 0.1f * float(i);
            expectNear(moved[size_t(k)], helixPoint(fibres[i].points[size_t(k)], k, amplitude, 1.0f), 2e-6f,
                       "fibre " + std::to_string(i) + " vertex " + std::to_string(k));
        }
    }
}

// Curl 0.5 pushes much further than the 0.125 segments are long, so keeping every segment's length
// exact requires maintainLength to reshape the fibre.
TEST(Curl, MaintainLengthKeepsEverySegmentsLength)
{
    const std::vector<ShapedFibre> fibres = someFibres();
    const MovedFibres run =
        curl(floatParameter("curl", "0.5") + boolParameter("maintainLength", true), shapedFibres(fibres));
    ASSERT_TRUE(run.fur()) << run.errors;
    for (size_t i = 0; i < fibres.size(); ++i) {
        const std::vector<V3f> moved = fibrePoints(run.P(), fibres, i);
        bool changed = false;
        for (size_t k = 1; k < moved.size(); ++k) {
            const float before = (fibres[i].points[k] - fibres[i].points[k - 1]).length();
            EXPECT_NEAR((moved[k] - moved[k - 1]).length(), before, 1e-6f) << "fibre " << i << " segment " << k;
            // Guards against the lengths being kept only because nothing moved.
            changed = changed || moved[k] != fibres[i].points[k];
        }
        EXPECT_TRUE(changed) << "fibre " << i;
    }
}

// The added copies make 11 points. The root copy at index 1 gets the push at s = 0, and the tip
// copy at index 10 gets the same full-turn push as the tip.
TEST(Curl, CopiesOfTheRootMoveLikeEveryOtherVertex)
{
    // With one repeated end vertex the guide drops the copies; the copy of
    // the root sits at arc length 0 and is pushed by A·B.
    ShapedFibre fibre = alongX();
    // Duplicates the root at the front, shifting every original vertex up by one index.
    fibre.points.insert(fibre.points.begin(), fibre.points.front());
    fibre.points.push_back(fibre.points.back());
    MoveSettings settings;
    settings.repeatEnds = 1;
    // Empty parameters give the default curl of 0.1 and the default wavelength of 1.
    const MovedFibres run = curl("", shapedFibres({fibre}), settings);
    ASSERT_TRUE(run.fur()) << run.errors;
    const std::vector<V3f> P = run.P();
    // The first point is the root itself and never moves.
    EXPECT_EQ(P[0], V3f(0.0f));
    expectNear(P[1], V3f(0.0f, 0.0f, 0.1f), 1e-6f, "copy of the root");
    for (int k = 1; k < 9; ++k)
        expectNear(P[size_t(k + 1)], helixPoint(alongX().points[size_t(k)], k, 0.1f, 1.0f), 1e-6f,
                   "vertex " + std::to_string(k));
    expectNear(P[10], V3f(1.0f, 0.0f, 0.1f), 1e-6f, "copy of the tip");
}

TEST(Curl, TheGroupRestrictsTheFibresMoved)
{
    // Only fibres 0 and 2 are in the group; the shared helper checks that the other fibres stay
    // put.
    expectTheGroupRestrictsTheMoves("curl", someFibres(), {0, 2});
}

// Every random source and per-vertex expression is used together with maintainLength, so any
// dependence on how fibres are split across threads would change some point.
TEST(Curl, ResultsDoNotDependOnThreadCount)
{
    const std::vector<ShapedFibre> fibres =
        manyFibres([](int i) { return V3f(0.1f * float(i % 3), 1.0f, 0.2f).normalized(); });
    const std::string parameters = floatParameter("curlRandom", "0.8") + floatParameter("phaseRandom", "0.7") +
                                   floatParameter("lengthRandom", "0.3") + floatParameter("tipCurl", "rand(0, 2)") +
                                   floatParameter("length", "0.2 + $strandu") + boolParameter("maintainLength", true);
    // The two runs differ only in thread count.
    const MovedFibres one = curl(parameters, shapedFibres(fibres), MoveSettings{1, 0, {}});
    const MovedFibres two = curl(parameters, shapedFibres(fibres), MoveSettings{2, 0, {}});
    ASSERT_TRUE(one.fur() && two.fur()) << one.errors << two.errors;
    EXPECT_EQ(one.P(), two.P());
    // Makes sure the parameters really move the fibres, so that the equality above is not
    // trivially met.
    EXPECT_NE(one.P(), shapedFibres(fibres)->getAttribute<V3f>("P")->values());
}

// Each key is tried with each bad value, with and without maintainLength, and with 0 or 1 repeated
// end vertices, on ordinary and degenerate fibres.
TEST(Curl, BadParametersAndDegenerateFibresGiveNoNaN)
{
    std::vector<ShapedFibre> fibres = someFibres();
    for (const ShapedFibre& fibre : degenerateFibres())
        fibres.push_back(fibre);
    const std::vector<std::string> values = badFloatValues();
    const std::vector<std::string> keys = {"curl",   "curlRandom",   "phaseRandom", "rootCurl", "tipCurl",
                                           "length", "lengthRandom", "uscale",      "vscale"};
    for (int repeatEnds : {0, 1}) {
        MoveSettings settings;
        settings.repeatEnds = repeatEnds;
        const QZ::GeoObject::Ptr fur = shapedFibres(fibres);
        for (const std::string& key : keys) {
            for (const std::string& value : values) {
                for (bool maintain : {false, true}) {
                    std::string parameters = floatParameter(key, value) + boolParameter("maintainLength", maintain);
                    // Adding curl 2 for every other key keeps the pushes non-zero, so a bad value
                    // cannot hide behind a zero curl.
                    if (key != "curl")
                        parameters += floatParameter("curl", "2");
                    const MovedFibres run = curl(parameters, fur, settings);
                    ASSERT_TRUE(run.fur()) << key << " = " << value << run.errors;
                    EXPECT_TRUE(allFinite(run.P())) << key << " = " << value << (maintain ? ", maintaining length" : "")
                                                    << ", repeated ends " << repeatEnds;
                }
            }
        }
    }
}

// Removing N leaves the node no frame; the run must still succeed, leave P as it was and print a
// warning.
TEST(Curl, FibresWithoutNormalsAreLeftAsTheyAreWithAWarning)
{
    const QZ::GeoObject::Ptr fur = shapedFibres(someFibres());
    fur->removeAttribute("N");
    // Capture starts before the run so the warning lands in out.
    CapturedStdout out;
    const MovedFibres run = curl("", fur);
    ASSERT_TRUE(run.fur()) << run.errors;
    EXPECT_EQ(run.P(), fur->getAttribute<V3f>("P")->values());
    EXPECT_NE(out.text().find("it is not curled"), std::string::npos) << out.text();
}

// The guide's arc lengths are 0, 1 and 3. frameNormalAt mixes the normals at both ends of the
// segment by the fraction along it, normalises the mix and clamps s to [0, 3].
TEST(Curl, TheFrameNormalBetweenTwoPointsIsTheirMixByArcLength)
{
    StrandGuide guide;
    guide.points = {V3f(0.0f), V3f(0, 1, 0), V3f(0, 3, 0)};
    guide.measure();
    // The frame normals are set by hand after measure so that each mix can be predicted.
    guide.frameNormals = {X, Z, -X};
    EXPECT_EQ(zqFurloCurl::frameNormalAt(guide, -1.0f), X);
    EXPECT_EQ(zqFurloCurl::frameNormalAt(guide, 0.0f), X);
    expectNear(zqFurloCurl::frameNormalAt(guide, 0.5f), (X + Z).normalized(), 1e-6f, "halfway along segment 1");
    expectNear(zqFurloCurl::frameNormalAt(guide, 1.0f), Z, 1e-6f, "at point 1");
    // s = 1.5 is a quarter of the way along the 2-long second segment, so the mix is 0.75·Z +
    // 0.25·(-X).
    expectNear(zqFurloCurl::frameNormalAt(guide, 1.5f), (Z * 0.75f - X * 0.25f).normalized(), 1e-6f,
               "a quarter along segment 2");
    // At and beyond the last arc length the result is exactly the last normal.
    EXPECT_EQ(zqFurloCurl::frameNormalAt(guide, 3.0f), -X);
    EXPECT_EQ(zqFurloCurl::frameNormalAt(guide, 9.0f), -X);
}
