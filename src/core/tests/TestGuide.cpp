/*
 * Tests the "guide" node, which moves fibres towards a set of guide curves passed in as an
 * imported second input. Helpers build the guide sets as strand objects, give them per-guide
 * controls and optional motion, and run the node through moveFibres. Most tests then rebuild the
 * expected points on their own, using StrandGuide (curve) and formulas written out here, and
 * compare them with the node's output. The tests cover full attraction, tangent combing by weight
 * and spread, twist, the base-to-tip attraction profile with random reduction, repeated ends,
 * fibres with no guide weight, missing controls, groups, thread count and degenerate input.
 */
#include "nodes/zqFurloGuide.h"

#include "FibreSeed.h"
#include "zqFurloGuideCurve.h"

#include "CapturedOutput.h"
#include "ExpectNear.h"
#include "GeoTestUtil.h"
#include "ShapedFibres.h"

#include <Imath/ImathQuat.h>
#include <Imath/ImathRandom.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

using Imath::M33f;
using Imath::V3f;

namespace {

// Kept as a double so the twist angle is formed in double precision before it is narrowed to
// float.
constexpr double pi = 3.14159265358979323846;

// Y is the normal of every guide and, in most tests, of every fibre.
const V3f X(1, 0, 0), Y(0, 1, 0), Z(0, 0, 1);

/// The bent guide of most tests: up from the origin, then over towards +x.
const std::vector<V3f> bent = {V3f(0, 0, 0), V3f(0, 1, 0), V3f(0.5f, 1.8f, 0), V3f(1.2f, 2.3f, 0)};

/// The per-guide controls, the same for every guide.
using Controls = std::map<std::string, float>;

// Full base and tip attraction with no bias, twist or random attraction. Its five keys are also
// the controls that the failing-node test removes one at a time and that the bad-control test
// corrupts.
Controls attractionOnly()
{
    return {{"baseAttraction", 1.0f},
            {"tipAttraction", 1.0f},
            {"attractionBias", 0.0f},
            {"twist", 0.0f},
            {"randomAttraction", 0.0f}};
}

Controls noControl()
{
    Controls controls = attractionOnly();
    // With both attractions at zero, only the tangent combing pass and the twist can move a fibre.
    controls["baseAttraction"] = controls["tipAttraction"] = 0.0f;
    return controls;
}

/// A guide set "guides" of the curves, normals +Y, rooted where they start,
/// each guide at full weight within 1 of its root and none beyond 2.
QZ::GeoObject::Ptr guideSet(const std::vector<std::vector<V3f>>& curves, const Controls& controls)
{
    const size_t n = curves.size();
    // Each curve becomes one strand of the object named "guides", and every strand gets normal Y.
    auto object = strands("guides", curves, std::vector<V3f>(n, Y));
    setValues(object, "system_type", std::vector<int>{1});
    setValues(object, "maxNumberOfGuideInfluences", std::vector<int>{4});
    std::vector<V3f> roots;
    for (const std::vector<V3f>& curve : curves)
        roots.push_back(curve[0]);
    // Each guide's rest root is its first point.
    setValues(object, "Pref", roots);
    setValues(object, "Nref", std::vector<V3f>(n, Y));
    setValues(object, "innerRadius", std::vector<float>(n, 1.0f));
    setValues(object, "outerRadius", std::vector<float>(n, 2.0f));
    setValues(object, "weight", std::vector<float>(n, 1.0f));
    // Every control becomes a per-guide float attribute holding the same value. A key left out of
    // the map is simply not written, which is how missing controls are produced.
    for (const auto& control : controls)
        setValues(object, control.first, std::vector<float>(n, control.second));
    return object;
}

/// Gives every guide of `guides` the motion (rotation about its root, then
/// offset) and sets "stickToSurface".
void moveGuides(const QZ::GeoObject::Ptr& guides, const M33f& rotation, const V3f& offset, bool stick)
{
    // The number of guides is taken from the length of "numVertices".
    const size_t n = guides->getAttribute<int>("numVertices")->values().size();
    std::vector<float> rotations;
    for (size_t g = 0; g < n; ++g)
        rotations.insert(rotations.end(), rotation.getValue(), rotation.getValue() + 9);
    setValues(guides, "motion_rotation", rotations);
    setValues(guides, "motion_offset", std::vector<V3f>(n, offset));
    // A single value for the whole set, not one per guide.
    setValues(guides, "stickToSurface", std::vector<int>{stick ? 1 : 0});
}

/// Input 1: an import of the guide set.
SecondInput importing(const QZ::GeoObject::Ptr& guides, int importType = 2)
{
    // The import description uses `importType`, which defaults to 2; the groom case of the
    // failing-node test passes 1 instead.
    return {"<guides1 type=\"import\"><id type=\"1\" value=\"3\"/><geometry type=\"4\" value=\"guides\"/>"
            "<type type=\"1\" value=\"" +
                std::to_string(importType) + "\"/></guides1>",
            {guides}};
}

MovedFibres guide(const std::string& parameters, const QZ::GeoObject::Ptr& fur, const QZ::GeoObject::Ptr& guides,
                  const MoveSettings& settings = MoveSettings())
{
    return moveFibres("guide", parameters, fur, settings, importing(guides));
}

// measure() must run before any arc-length query. The motion is stored so that movedPointAtLength
// and tangentAtLength see the turned guide.
StrandGuide curve(const std::vector<V3f>& points, const M33f& rotation = M33f(), const V3f& offset = V3f(0.0f))
{
    StrandGuide g;
    g.points = points;
    g.normal = Y;
    g.measure();
    g.setMotionRotation(rotation);
    g.motionOffset = offset;
    return g;
}

// In this file the matrix multiplies row vectors, as in p * M.
M33f rotationAbout(const V3f& axis, float angle)
{
    Imath::Quatf q;
    q.setAxisAngle(axis, angle);
    return q.toMatrix33();
}

/// Where full attraction puts the world points `world`: from the root
/// (and `ends` copies of it) each vertex onto the guide point at its arc
/// length, at most its own segment length from the vertex before.
std::vector<V3f> attracted(const StrandGuide& g, bool moved, const std::vector<V3f>& world, int ends = 0)
{
    // The root and the `ends` copies before it are kept unchanged.
    std::vector<V3f> result(world.begin(), world.begin() + ends + 1);
    float along = 0.0f;
    // `along` sums the fibre's own segment lengths, so the guide is sampled at the fibre's arc
    // length.
    for (size_t j = size_t(ends) + 1; j < world.size(); ++j) {
        const float l = (world[j] - world[j - 1]).length();
        along += l;
        V3f p = moved ? g.movedPointAtLength(along) : g.pointAtLength(along);
        // Clamps the step to the segment's length. For example, with the previous point at the
        // origin, l = 0.5 and the guide point at (0,1,0), the vertex lands at (0,0.5,0). A
        // zero-length segment gives l = 0 and repeats the previous point.
        if ((p - result.back()).length() > l)
            p = result.back() + (p - result.back()).normalized() * l;
        result.push_back(p);
    }
    return result;
}

void expectPointsNear(const std::vector<V3f>& actual, const std::vector<V3f>& expected, float tolerance,
                      const std::string& what)
{
    // ASSERT stops the helper on a size mismatch, before the loop indexes past the end.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t k = 0; k < expected.size(); ++k)
        expectNear(actual[k], expected[k], tolerance, what + " vertex " + std::to_string(k));
}

/// Fibres rising near the bent guide's root: unequal segments, a curve,
/// a zero-length segment.
std::vector<ShapedFibre> nearTheGuide()
{
    // Fibre 0 has six evenly spaced points 0.5 apart. Fibre 1 bends with unequal segments, and
    // fibre 2 repeats its second point.
    return {{straightLine(6, V3f(0.3f, 0, 0), Y, 0.5f), Y},
            {{V3f(-0.2f, 0, 0.2f), V3f(-0.2f, 0.2f, 0.3f), V3f(0, 0.9f, 0.4f), V3f(0.4f, 1.2f, 0.2f),
              V3f(0.4f, 2.5f, 0.1f)},
             Y},
            {{V3f(0.1f, 0, -0.1f), V3f(0.1f, 0.6f, -0.1f), V3f(0.1f, 0.6f, -0.1f), V3f(0.3f, 1.1f, 0)}, Y}};
}

} // namespace

TEST(Guide, FullAttractionPutsEveryVertexOnTheGuideWithinItsSegmentLength)
{
    // Base and tip attraction 1, no random attraction, weight 1: h = 1.
    const std::vector<ShapedFibre> fibres = nearTheGuide();
    const M33f turn = rotationAbout(Z, 0.4f);
    const V3f shift(0.2f, 0.1f, 0.5f);
    // With stick false, the guides still carry the motion, but the expectation samples the rest
    // shape of the guide.
    for (bool stick : {false, true}) {
        SCOPED_TRACE(stick ? "moved guides" : "rest guides");
        // A fresh guide set is built on each pass because moveGuides writes its attributes in
        // place.
        const QZ::GeoObject::Ptr guides = guideSet({bent}, attractionOnly());
        moveGuides(guides, turn, shift, stick);
        const MovedFibres run = guide("", shapedFibres(fibres), guides);
        ASSERT_TRUE(run.fur()) << run.errors;
        const StrandGuide expected = curve(bent, turn, shift);
        for (size_t i = 0; i < fibres.size(); ++i) {
            const std::vector<V3f> P = fibrePoints(run.P(), fibres, i);
            EXPECT_EQ(P[0], fibres[i].points[0]) << "the root stays";
            expectPointsNear(P, attracted(expected, stick, fibres[i].points), 2e-5f, "fibre " + std::to_string(i));
            // The output length of each fibre must be the length of its new polyline.
            EXPECT_NEAR(run.lengths()[i], polylineLength(P), 1e-5f) << "fibre " << i;
        }
    }
}

TEST(Guide, TheFibreIsGuidedInItsWorldPositionAndReturnedToItsOwn)
{
    // Fibres turned and moved into the world: attracted there, then turned
    // back about their roots.
    const std::vector<ShapedFibre> fibres = nearTheGuide();
    const QZ::GeoObject::Ptr fur = shapedFibres(fibres);
    const M33f turn = rotationAbout(X, -0.3f);
    const V3f offset(0.1f, 0.0f, -0.2f);
    std::vector<float> rotations;
    for (size_t i = 0; i < fibres.size(); ++i)
        rotations.insert(rotations.end(), turn.getValue(), turn.getValue() + 9);
    setValues(fur, "motion_rotation", rotations);
    setValues(fur, "motion_offset", std::vector<V3f>(fibres.size(), offset));
    const MovedFibres run = guide("", fur, guideSet({bent}, attractionOnly()));
    ASSERT_TRUE(run.fur()) << run.errors;
    for (size_t i = 0; i < fibres.size(); ++i) {
        const std::vector<V3f>& local = fibres[i].points;
        // Each world point is the local point turned about the fibre's root, then shifted by the
        // offset.
        std::vector<V3f> world;
        for (const V3f& p : local)
            world.push_back((p - local[0]) * turn + local[0] + offset);
        // The graph's final pass moves the fibres by their motion (about
        // "Pref", their root): back where the node attracted them.
        expectPointsNear(fibrePoints(run.P(), fibres, i), attracted(curve(bent), false, world), 2e-5f,
                         "fibre " + std::to_string(i));
    }
}

TEST(Guide, SegmentsTurnTowardsTheGuideTangentByTheWeightAndSpread)
{
    // No attraction and no twist: only the first pass moves the fibre.
    const std::vector<V3f> points = {V3f(0.1f, 0, 0), V3f(0.1f, 0.4f, 0.1f), V3f(0.3f, 1.1f, 0.1f),
                                     V3f(0.2f, 1.9f, 0.4f), V3f(0.2f, 3.0f, 0.4f)};
    // The guide turn is used only in the stickToSurface case, where it also turns the tangents.
    const M33f guideTurn = rotationAbout(Y, 0.7f);
    struct Case {
        const char* name;
        std::string parameters;
        float weight;
        float spread;
        bool stick;
    } cases[] = {
        {"weight 1", "", 1.0f, 0.0f, false},
        {"weight 0.4", floatParameter("weight", "0.4"), 0.4f, 0.0f, false},
        {"weight above 1 acts as 1", floatParameter("weight", "3"), 1.0f, 0.0f, false},
        {"moved guides turn their tangents", "", 1.0f, 0.0f, true},
        {"spread 0.6", floatParameter("spread", "0.6"), 1.0f, 0.6f, false},
    };
    // Each case gets its own guide set with both attractions at zero.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QZ::GeoObject::Ptr guides = guideSet({bent}, noControl());
        moveGuides(guides, guideTurn, V3f(0.0f), c.stick);
        const MovedFibres run = guide(c.parameters, shapedFibres({{points, Y}}), guides);
        ASSERT_TRUE(run.fur()) << run.errors;

        // Rebuilds the fibre's random stream from the same seed. The first draw sets the spread
        // amount, and later draws pick the spread direction.
        Imath::Rand32 random(fibreSeed(100.0f, 11, 2));
        const float r = random.nextf();
        // Maps r from [0,1) to an amount in [-spread, spread). For example, spread 0.6 and r =
        // 0.25 give -0.3.
        const float amount = float((2.0 * double(r) - 1.0) * double(c.spread));
        Imath::Quatf spread;
        // With no spread, `spread` stays the identity quaternion and no further draws are made.
        if (amount != 0.0f) {
            V3f v;
            // Rejection sampling: triples are drawn until one falls inside the unit ball and away
            // from the origin.
            do {
                v.x = 2.0f * random.nextf() - 1.0f;
                v.y = 2.0f * random.nextf() - 1.0f;
                v.z = 2.0f * random.nextf() - 1.0f;
            } while (!(v.length() > 0.0f && v.length() <= 1.0f));
            v.normalize();
            // Mirrors the direction into the +Y hemisphere.
            v.y = std::abs(v.y);
            Imath::Quatf q;
            q.setRotation(Y, v);
            // Turns part of the way from no rotation towards the Y-to-v rotation. A negative
            // amount interpolates past the identity in the other direction.
            spread = Imath::slerp(Imath::Quatf(), q, amount).normalized();
        }
        const StrandGuide g = curve(bent, guideTurn);
        std::vector<V3f> expected = {points[0]};
        float along = 0.0f;
        for (size_t j = 1; j < points.size(); ++j) {
            const V3f s = points[j] - points[j - 1];
            const float l = s.length();
            along += l;
            // The tangent is taken at the middle of the segment's arc-length span.
            V3f D = g.tangentAtLength(along - l / 2);
            if (c.stick)
                D = D * guideTurn;
            D = spread.rotateVector(D);
            // Blends the guide direction, weighted by l·weight, with the original segment,
            // weighted by 1−weight, then rescales to l so that segment lengths are kept. With
            // weight 0.4 this is D·0.4l + s·0.6. The weight-3 case is expected to behave as weight
            // 1.
            expected.push_back(expected.back() + (D * (l * c.weight) + s * (1.0f - c.weight)).normalized() * l);
        }
        // The run holds this single fibre, so its points are the whole of run.P().
        expectPointsNear(run.P(), expected, 2e-5f, c.name);
    }
}

TEST(Guide, TwistTurnsEachVertexAboutTheMainGuideByItsShareOfTheTwist)
{
    // A straight guide of two points up +Y (its points lie on the line at
    // their arc length); a fibre beside it, not combed (weight 0).
    const std::vector<V3f> axis = {V3f(0.0f), V3f(0, 2, 0)};
    // Five points 0.25 apart, starting at (0.3,0,0.1), so each offset from the axis is
    // perpendicular to Y.
    const std::vector<V3f> points = straightLine(5, V3f(0.3f, 0, 0.1f), Y, 0.25f);
    for (float twist : {0.5f, 0.0f, -0.5f}) {
        SCOPED_TRACE("twist " + std::to_string(twist));
        Controls controls = noControl();
        controls["twist"] = twist;
        const MovedFibres run = guide(floatParameter("weight", "0"), shapedFibres({{points, Y}}),
                                      guideSet({axis}, controls));
        ASSERT_TRUE(run.fur()) << run.errors;
        const StrandGuide g = curve(axis);
        for (size_t j = 0; j < points.size(); ++j) {
            // φ = twist · min(t / 2, 1): the vertex turns by φπ about +Y
            // through the guide point at its arc length.
            const float t = 0.25f * float(j);
            // Example: twist 0.5 at j = 4 gives t = 1 and an angle of 0.5·0.5·π = π/4. On this
            // guide of length 2, t/2 never exceeds 0.5, so the min in the comment above never
            // clips. A negative twist is expected to turn nothing.
            const float angle = twist > 0.0f ? float(double(twist * t / 2.0f) * pi) : 0.0f;
            const V3f p(0, t, 0);
            // Checks that the guide point at arc length t really is (0,t,0), which the formula
            // below depends on.
            expectNear(g.pointAtLength(t), p, 1e-6f);
            const V3f d = points[j] - p;
            // A rotation about Y through p. Since d is perpendicular to Y, the cosine and
            // cross-product terms are enough.
            const V3f expected = p + d * std::cos(angle) + (Y % d) * std::sin(angle);
            expectNear(run.P()[j], expected, 2e-5f, "vertex " + std::to_string(j));
        }
    }
}

TEST(Guide, AttractionRunsFromBaseToTipAndIsReducedByTheRandomAttraction)
{
    // Unit segments along +Y beside a straight guide of unit segments:
    // vertex j is pulled by h² of its way to the guide vertex j (at most a
    // unit from the vertex before), where h follows u = t / Lw.
    const std::vector<V3f> axis = straightLine(5, V3f(0.0f), Y, 1.0f);
    // The fibre runs parallel to the guide, 0.5 away in x.
    const std::vector<V3f> points = straightLine(5, V3f(0.5f, 0, 0), Y, 1.0f);
    Controls controls = noControl();
    controls["baseAttraction"] = 0.2f;
    controls["tipAttraction"] = 0.9f;
    controls["randomAttraction"] = 0.5f;
    for (float bias : {0.0f, 0.4f}) {
        SCOPED_TRACE("bias " + std::to_string(bias));
        controls["attractionBias"] = bias;
        const MovedFibres run = guide(floatParameter("weight", "0.8"), shapedFibres({{points, Y}}),
                                      guideSet({axis}, controls));
        ASSERT_TRUE(run.fur()) << run.errors;
        // The same seed and first draw as the fibre's random attraction.
        Imath::Rand32 random(fibreSeed(100.0f, 11, 2));
        const float r = random.nextf();
        // The first pass keeps this fibre's segments, parallel to the guide.
        std::vector<V3f> expected = points;
        for (size_t j = 1; j < points.size(); ++j) {
            // For j = 4, u is 4/4 = 1 but is capped at 0.98.
            float u = std::min(float(j) / 4.0f, 0.98f);
            if (bias != 0.0f)
                u = std::pow((bias + 1.0f) / 2.0f, std::log(u) / -0.693147180559945f);
            float h = (1.0f - u) * 0.2f + u * 0.9f;
            // Random attraction 0.5 removes up to half of h (0.5·r), and the weight 0.8 then
            // scales the result.
            h = (h - h * 0.5f * r) * 0.8f;
            V3f p(0, float(j), 0);
            if ((p - expected[j - 1]).length() > 1.0f)
                p = expected[j - 1] + (p - expected[j - 1]).normalized();
            // Pulls vertex j by h² of its gap to the clamped guide point.
            const V3f step = (p - expected[j]) * (h * h);
            // The step is applied to every later vertex too, so the rest of the fibre moves with
            // it.
            for (size_t m = j; m < points.size(); ++m)
                expected[m] += step;
        }
        expectPointsNear(run.P(), expected, 2e-5f, "bias " + std::to_string(bias));
    }
}

TEST(Guide, RepeatedEndsAreNeverMovedAndTheArcLengthStartsAtTheRealRoot)
{
    // With two repeated ends, index 2 is the real root. The last two points coincide, so their
    // zero-length segment ends up repeating the previous attracted point.
    const std::vector<V3f> points = {V3f(0.3f, -1, 0), V3f(0.3f, -0.5f, 0), V3f(0.3f, 0, 0), V3f(0.3f, 0.5f, 0),
                                     V3f(0.5f, 1.1f, 0.2f), V3f(0.5f, 1.1f, 0.2f)};
    Controls controls = attractionOnly();
    controls["twist"] = 0.3f;
    MoveSettings settings;
    settings.repeatEnds = 2;
    const MovedFibres run =
        guide(floatParameter("spread", "0.5"), shapedFibres({{points, Y}}), guideSet({bent}, controls), settings);
    ASSERT_TRUE(run.fur()) << run.errors;
    // The two leading ends and the real root must come out bit-identical.
    for (size_t m = 0; m < 3; ++m)
        EXPECT_EQ(run.P()[m], points[m]) << m;
    // Full attraction decides where the others end, from the real root on.
    expectPointsNear(run.P(), attracted(curve(bent), false, points, 2), 2e-5f, "");
}

TEST(Guide, FibresWithoutGuideWeightKeepTheirPointsAndLength)
{
    // Fibre 1 is beyond every guide's outer radius, fibre 2 faces away.
    const std::vector<ShapedFibre> fibres = {{straightLine(4, V3f(0.3f, 0, 0), Y, 0.5f), Y},
                                             {straightLine(4, V3f(5, 0, 0), Y, 0.5f), Y},
                                             {straightLine(4, V3f(0, 0, 0.3f), Y, 0.5f), -Y}};
    const QZ::GeoObject::Ptr fur = shapedFibres(fibres);
    // Distinct input lengths, so a length left untouched shows up exactly.
    setValues(fur, "length", std::vector<float>{7.0f, 8.0f, 9.0f});
    const MovedFibres run = guide("", fur, guideSet({bent}, attractionOnly()));
    ASSERT_TRUE(run.fur()) << run.errors;
    // Fibre 0 lies within a guide's radius and must move.
    EXPECT_NE(fibrePoints(run.P(), fibres, 0), fibres[0].points);
    EXPECT_EQ(fibrePoints(run.P(), fibres, 1), fibres[1].points);
    EXPECT_EQ(fibrePoints(run.P(), fibres, 2), fibres[2].points);
    EXPECT_NE(run.lengths()[0], 7.0f);
    EXPECT_EQ(run.lengths()[1], 8.0f);
    EXPECT_EQ(run.lengths()[2], 9.0f);
}

TEST(Guide, WithoutAGuideSetCarryingTheFiveControlsTheNodeFails)
{
    struct Case {
        std::string name;
        QZ::GeoObject::Ptr guides;
        int importType;
    };
    std::vector<Case> cases;
    // One case for each of the five controls, each leaving that one attribute off.
    for (const auto& control : attractionOnly()) {
        QZ::GeoObject::Ptr guides = guideSet({bent}, attractionOnly());
        guides->removeAttribute(control.first);
        cases.push_back({"without " + control.first, guides, 2});
    }
    // Plain strands without the guide attributes, imported with type 1.
    cases.push_back({"a groom", strands("guides", {bent}, {Y}), 1});
    // Strands under a name other than "guides".
    cases.push_back({"no strand system", strands("other", {bent}, {Y}), 2});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MovedFibres run =
            moveFibres("guide", "", shapedFibres(nearTheGuide()), MoveSettings(), importing(c.guides, c.importType));
        // The error must appear exactly once per failed run.
        EXPECT_EQ(countOccurrences(run.errors, "A Guide Set is required as a second input"), 1u) << run.errors;
        EXPECT_FALSE(run.fur()) << "the failed node gives nothing";
    }
}

TEST(Guide, TheGroupRestrictsTheFibresMoved)
{
    Controls controls = attractionOnly();
    controls["twist"] = 0.4f;
    // Only fibres 0 and 2 are in the group.
    expectTheGroupRestrictsTheMoves("guide", nearTheGuide(), {0, 2}, floatParameter("spread", "0.3"),
                                    importing(guideSet({bent}, controls)));
}

TEST(Guide, ResultsDoNotDependOnThreadCount)
{
    const std::vector<ShapedFibre> fibres =
        manyFibres([](int i) { return V3f(0.1f * float(i % 3), 1.0f, 0.2f).normalized(); });
    std::vector<std::vector<V3f>> curves;
    // Sixty guides on a 10 by 6 grid, spaced 5 apart in x and 10 apart in z.
    for (int g = 0; g < 60; ++g) {
        const V3f root(float(g % 10) * 5.0f, 0.0f, float(g / 10) * 10.0f);
        curves.push_back({root, root + V3f(0, 1, 0), root + V3f(0.4f, 1.7f, 0.1f * float(g % 3))});
    }
    Controls controls = {{"baseAttraction", 0.3f},
                         {"tipAttraction", 0.8f},
                         {"attractionBias", 0.2f},
                         {"twist", 0.3f},
                         {"randomAttraction", 0.5f}};
    QZ::GeoObject::Ptr guides = guideSet(curves, controls);
    // The wider radii let a fibre fall within reach of several guides.
    setValues(guides, "outerRadius", std::vector<float>(curves.size(), 6.0f));
    setValues(guides, "innerRadius", std::vector<float>(curves.size(), 2.0f));
    // The weight is an expression that varies per fibre through rand().
    const std::string parameters = floatParameter("weight", "0.5 + rand() * 0.5") + floatParameter("spread", "0.4");
    expectTheSameOnOneAndTwoThreads("guide", parameters, fibres, importing(guides));
}

TEST(Guide, BadParametersAndGuideControlsGiveNoNaN)
{
    std::vector<ShapedFibre> fibres = nearTheGuide();
    // The three extra fibres have one vertex, only coincident points, and segments of 1e30.
    fibres.push_back({{V3f(0.2f, 0, 0)}, Y});                                            // one vertex
    fibres.push_back({{V3f(0.1f, 0, 0), V3f(0.1f, 0, 0), V3f(0.1f, 0, 0)}, Y});          // no length at all
    fibres.push_back({straightLine(4, V3f(0.2f, 0, 0.1f), Y, 1e30f), Y});                // huge segments
    const std::vector<std::string> values = badFloatValues();
    Controls controls = attractionOnly();
    controls["twist"] = 0.3f;
    // Each bad value from badFloatValues is tried for weight and for spread in turn.
    for (const char* key : {"weight", "spread"}) {
        for (const std::string& value : values) {
            const MovedFibres run =
                guide(floatParameter(key, value), shapedFibres(fibres), guideSet({bent}, controls));
            ASSERT_TRUE(run.fur()) << key << " = " << value << run.errors;
            EXPECT_TRUE(allFinite(run.P())) << key << " = " << value;
        }
    }
    // Non-finite, huge, negative and tiny values for each guide control.
    const std::vector<float> numbers = {std::nanf(""), INFINITY, -INFINITY, 1e30f, -1e30f, -3.0f, 1e-30f};
    for (const auto& control : attractionOnly()) {
        for (float number : numbers) {
            Controls bad = controls;
            bad[control.first] = number;
            const MovedFibres run =
                guide(floatParameter("spread", "0.2"), shapedFibres(fibres), guideSet({bent}, bad));
            // Even with a corrupt control the node must still produce fur, and every point must
            // stay finite.
            ASSERT_TRUE(run.fur()) << control.first << " = " << number << run.errors;
            EXPECT_TRUE(allFinite(run.P())) << control.first << " = " << number;
        }
    }
}
