/*
 * Tests the motion node, which sways fibres as wind and turbulence push them, against a reference
 * written out in expectedFibre. Fibres are built from shapes, given a placement that turns and
 * offsets them into world space, and run through moveFibres with parameters written as XML
 * elements. The reference copies each fibre to world space, samples KSeExpr's turbulence at its
 * root, and bends every segment toward its push while keeping its length, carrying the later
 * vertices along, then turns the result back. Other tests cover kept lengths, zero motion or wind,
 * shared roots, default time, group restriction, thread independence and finite output for bad
 * parameters.
 */
#include "ExpectNear.h"
#include "ShapedFibres.h"

#include <KSeExpr/ExprBuiltins.h>

#include <Imath/ImathMatrix.h>
#include <Imath/ImathQuat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using Imath::M33f;
using Imath::V3d;
using Imath::V3f;

namespace {

MovedFibres blow(const std::string& parameters, const QZ::GeoObject::Ptr& fur,
                 const MoveSettings& settings = MoveSettings())
{
    // Every test runs the node of type motion; the settings carry extra graph objects or a thread
    // count when a test sets them.
    return moveFibres("motion", parameters, fur, settings);
}

/// A fibre's turn and offset into its world position.
struct Placement
{
    // Applied as a row-vector product, p * rotation, the way expectedFibre uses it.
    M33f rotation;
    V3f offset{0.0f};
};

/// A turn of 0.7 radians about (1, 2, 2) and an offset.
Placement aPlacement()
{
    Placement placement;
    Imath::Quatf turn;
    turn.setAxisAngle(V3f(1, 2, 2).normalized(), 0.7f);
    placement.rotation = turn.toMatrix33();
    placement.offset = V3f(3.0f, -1.0f, 0.5f);
    return placement;
}

/// The fibres with their motion; without "Pref" the graph's final pass
/// leaves the motion pending, so the tests see the fibres the node wrote.
QZ::GeoObject::Ptr placedFibres(const std::vector<ShapedFibre>& fibres, const Placement& placement)
{
    QZ::GeoObject::Ptr fur = shapedFibres(fibres);
    addMotion(*fur, placement.offset, placement.rotation);
    fur->removeAttribute("Pref");
    return fur;
}

/// The node's settings, as the reference below takes them.
struct MotionSettings
{
    float motion = 0.1f;
    float time = 1.0f;
    float sceneScale = 0.01f;
    float wind = 1.0f;
    V3f direction{1.0f, 0.0f, 0.0f};
    float scale = 1.0f;
    float falloff = 2.0f;
    /// The spread at a vertex from its "strandu".
    std::function<float(float)> spreadAt = [](float) { return 0.0f; };

    // spread is passed as text so it can be an expression such as $strandu; the direction is
    // written as a three-value vector element.
    std::string parameters(const std::string& spread) const
    {
        return floatParameter("motion", std::to_string(motion)) + floatParameter("time", std::to_string(time)) +
               floatParameter("sceneScale", std::to_string(sceneScale)) + floatParameter("wind", std::to_string(wind)) +
               floatParameter("scale", std::to_string(scale)) + floatParameter("falloff", std::to_string(falloff)) +
               floatParameter("spread", spread) + "<direction type=\"5\" value=\"[" + std::to_string(direction.x) +
               ", " + std::to_string(direction.y) + ", " + std::to_string(direction.z) + "]\"/>";
    }
};

/// The wind on one fibre, written out step by step: the world copy,
/// KSeExpr's own turbulence, every later vertex moved by each segment's
/// turn, and the way back.
std::vector<V3f> expectedFibre(const ShapedFibre& fibre, const Placement& placement, const MotionSettings& s)
{
    const std::vector<V3f>& P = fibre.points;
    const size_t count = P.size();
    const M33f& M = placement.rotation;
    const V3f& o = placement.offset;
    std::vector<V3f> X(count), segments(count);
    // The root only shifts by the offset, while every other vertex turns about the root and then
    // shifts.
    X[0] = P[0] + o;
    for (size_t j = 1; j < count; ++j) {
        X[j] = (P[j] - P[0]) * M + P[0] + o;
        // World-space segments, whose lengths the bend must keep; segments[0] is never used.
        segments[j] = X[j] - X[j - 1];
    }
    // Time scaled by sceneScale shifts the noise sample, so the same root sways differently as
    // time goes on.
    const float T = s.time * s.sceneScale;
    // The root position is divided by scale, with a tiny term so that a zero scale does not divide
    // by zero, then shifted by T on all three axes.
    const V3f q = P[0] * (1.0f / (s.scale + 1.1920929e-7f)) + V3f(T);
    // vturbulence gives a direction and turbulence a scalar strength, both sampled from the same
    // four arguments at the root.
    const KSeExpr::Vec3d args[4] = {KSeExpr::Vec3d(q.x, q.y, q.z), KSeExpr::Vec3d(3), KSeExpr::Vec3d(2),
                                    KSeExpr::Vec3d(0.5)};
    const KSeExpr::Vec3d vt = KSeExpr::vturbulence(4, args);
    const V3f nd(V3d(vt[0], vt[1], vt[2]).normalized());
    // The strength f comes from the root alone, so every vertex of the fibre is pushed with the
    // same magnitude before falloff.
    const float f = float(KSeExpr::turbulence(4, args));
    const V3f dir = s.direction.normalized();
    for (size_t j = 1; j < count; ++j) {
        // strandu runs from 0 at the root to 1 at the tip: with 5 vertices, vertex 2 has 0.5.
        const float strandu = float(j) / float(count - 1);
        const float sp = s.spreadAt(strandu);
        // With falloff 2, vertex 2 of 5 gets 0.5 squared, 0.25 of the tip's push; falloff 0 gives
        // every vertex the full push.
        const float u = std::pow(strandu, s.falloff);
        // spread blends the wind direction, at 0, with the turbulence direction, at 1, and the
        // blend is scaled by the strength, motion, falloff factor and wind.
        const V3f p = (dir * (1.0f - sp) + nd * sp) * (f * s.motion * u * s.wind);
        const float b = segments[j].length();
        // The segment is pointed from the already moved previous vertex toward the pushed vertex
        // and given its old length b; the same shift then moves every later vertex so the fibre
        // stays joined.
        const V3f d = (X[j] + p - X[j - 1]).normalized();
        const V3f delta = X[j - 1] + d * b - X[j];
        for (size_t k = j; k < count; ++k)
            X[k] += delta;
    }
    std::vector<V3f> result(count);
    for (size_t j = 0; j < count; ++j)
        result[j] = (X[j] - X[0]) * M.transposed() + X[0] - o;
    return result;
}

std::vector<ShapedFibre> someFibres()
{
    std::vector<ShapedFibre> fibres;
    fibres.push_back({bentLine(V3f(0.0f)), V3f(0, 1, 0)});
    fibres.push_back({straightLine(5, V3f(2, 0.5f, -1), V3f(0, 1, 0), 0.25f), V3f(0, 1, 0)});
    fibres.push_back({straightLine(7, V3f(-3, 0, 3), V3f(0.6f, 0.0f, 0.8f), 0.2f), V3f(0.6f, 0.0f, 0.8f)});
    return fibres;
}

std::vector<float> segmentLengths(const std::vector<V3f>& points)
{
    std::vector<float> lengths;
    // One length per segment: n points give n - 1 values and a single point gives none.
    for (size_t k = 1; k < points.size(); ++k)
        lengths.push_back((points[k] - points[k - 1]).length());
    return lengths;
}

} // namespace

TEST(Motion, EveryFibreSwaysAsTheWindAndTheTurbulenceAtItsRootPushIt)
{
    const std::vector<ShapedFibre> fibres = someFibres();
    const Placement placement = aPlacement();
    MotionSettings s;
    s.motion = 0.7f;
    s.time = 37.0f;
    s.sceneScale = 0.05f;
    s.wind = 1.3f;
    s.direction = V3f(0.2f, 1.0f, -0.3f);
    s.scale = 0.8f;
    s.falloff = 1.5f;
    struct Case
    {
        const char* spread;
        std::function<float(float)> spreadAt;
    };
    // Constant spreads and one read per vertex, each paired with the same spread as a function of
    // strandu for the reference.
    const Case cases[] = {
        {"0", [](float) { return 0.0f; }},
        {"1", [](float) { return 1.0f; }},
        {"0.4", [](float) { return 0.4f; }},
        {"$strandu", [](float u) { return u; }}, // read per vertex
    };
    for (const Case& c : cases) {
        s.spreadAt = c.spreadAt;
        const MovedFibres run = blow(s.parameters(c.spread), placedFibres(fibres, placement));
        ASSERT_TRUE(run.fur()) << run.errors;
        for (size_t i = 0; i < fibres.size(); ++i) {
            const std::string what = std::string("spread ") + c.spread + ", fibre " + std::to_string(i);
            const std::vector<V3f> moved = fibrePoints(run.P(), fibres, i);
            // The tolerance of 2e-5 leaves room for float differences between the node and the
            // reference.
            expectNear(moved, expectedFibre(fibres[i], placement, s), 2e-5f, what);
            // Compared exactly, since the root is placed and turned back without any push.
            EXPECT_EQ(moved[0], fibres[i].points[0]) << what << ": the root never moves";
            // The tip must move, so a node that changes nothing fails here.
            EXPECT_NE(moved.back(), fibres[i].points.back()) << what;
        }
    }
}

TEST(Motion, SegmentLengthsAreKeptInWorldSpace)
{
    const std::vector<ShapedFibre> fibres = someFibres();
    const Placement placement = aPlacement();
    // Pushes far beyond the segments too, whose squares overflow.
    for (const char* motion : {"3", "1e30"}) {
        // Falloff 0 gives every vertex the full push.
        const MovedFibres run = blow(floatParameter("motion", motion) + floatParameter("falloff", "0") +
                                         floatParameter("spread", "0.5") + floatParameter("time", "2"),
                                     placedFibres(fibres, placement));
        ASSERT_TRUE(run.fur()) << run.errors;
        for (size_t i = 0; i < fibres.size(); ++i) {
            const std::string what = std::string("motion ") + motion + ", fibre " + std::to_string(i);
            const std::vector<V3f> moved = fibrePoints(run.P(), fibres, i);
            std::vector<V3f> world;
            for (const V3f& p : moved)
                world.push_back((p - moved[0]) * placement.rotation + moved[0] + placement.offset);
            expectNear(segmentLengths(world), segmentLengths(fibres[i].points), 1e-5f, what);
            // The fibre must also move, so equal lengths do not come from an untouched fibre.
            EXPECT_NE(moved, fibres[i].points) << what;
        }
    }
}

TEST(Motion, NoMotionOrNoWindChangesNothing)
{
    const std::vector<ShapedFibre> fibres = someFibres();
    const QZ::GeoObject::Ptr fur = placedFibres(fibres, aPlacement());
    const std::vector<V3f> before = fur->getAttribute<V3f>("P")->values();
    const std::string time = floatParameter("time", "4");
    // Motion 0 and wind 0 each zero the push factor; the third case checks that a per-vertex
    // spread does not bring motion back.
    for (const std::string& parameters : {floatParameter("motion", "0"), floatParameter("wind", "0"),
                                          floatParameter("motion", "0") + floatParameter("spread", "$strandu")}) {
        const MovedFibres run = blow(time + parameters, fur);
        ASSERT_TRUE(run.fur()) << parameters << run.errors;
        EXPECT_EQ(run.P(), before) << parameters;
    }
    // Read per fibre: only the fibre of id 100 has no motion.
    const MovedFibres run = blow(time + floatParameter("motion", "$id - 100"), fur);
    ASSERT_TRUE(run.fur()) << run.errors;
    // Fibre 0 is the one of id 100, so it comes back exactly unchanged, while fibre 1 moves.
    EXPECT_EQ(fibrePoints(run.P(), fibres, 0), fibres[0].points);
    EXPECT_NE(fibrePoints(run.P(), fibres, 1), fibres[1].points);
}

TEST(Motion, FibresRisingFromOneRootSwayAlike)
{
    // Fibres 0 and 2 share their root and shape; fibre 1 rises elsewhere.
    const ShapedFibre twin{bentLine(V3f(0.3f, 0.2f, 0.1f)), V3f(0, 1, 0)};
    const std::vector<ShapedFibre> fibres = {twin, {bentLine(V3f(0.8f, 0.2f, 0.1f)), V3f(0, 1, 0)}, twin};
    const MovedFibres run =
        blow(floatParameter("time", "3") + floatParameter("spread", "1") + floatParameter("motion", "0.5"),
             shapedFibres(fibres));
    ASSERT_TRUE(run.fur()) << run.errors;
    const std::vector<V3f> first = fibrePoints(run.P(), fibres, 0);
    // Equal exactly, because the push depends on the root, shape and settings, not on the fibre's
    // place in the list.
    EXPECT_EQ(fibrePoints(run.P(), fibres, 2), first);
    EXPECT_NE(first, twin.points);
    // The other root samples another turbulence: its fibre turns otherwise.
    const std::vector<V3f> other = fibrePoints(run.P(), fibres, 1);
    // The tips' offsets from their roots differ by more than 1e-4, which shows the turbulence was
    // sampled at each root separately.
    EXPECT_GT(((other.back() - other[0]) - (first.back() - first[0])).length(), 1e-4f);
}

TEST(Motion, TimeIsTheGraphsTimeUnlessGiven)
{
    // An object under the graph's internal variables name carries a time of 12.5; without a time
    // parameter the node reads it, so its result must match an explicit 12.5.
    auto variables = boost::make_shared<QZ::GeoObject>(zqFurloGraph::internalVariablesName, QZ::KindNone);
    variables->createAttribute<float>("time", 1, 0)->writableValues() = {12.5f};
    MoveSettings settings;
    settings.objects = {variables};
    const std::vector<ShapedFibre> fibres = someFibres();
    const MovedFibres byDefault = blow(floatParameter("sceneScale", "0.3"), shapedFibres(fibres), settings);
    const MovedFibres given =
        blow(floatParameter("sceneScale", "0.3") + floatParameter("time", "12.5"), shapedFibres(fibres));
    const MovedFibres later =
        blow(floatParameter("sceneScale", "0.3") + floatParameter("time", "13.5"), shapedFibres(fibres));
    ASSERT_TRUE(byDefault.fur() && given.fur() && later.fur()) << byDefault.errors << given.errors << later.errors;
    EXPECT_EQ(byDefault.P(), given.P());
    // A time one unit later changes the result, so the time really reaches the sway.
    EXPECT_NE(later.P(), given.P());
}

TEST(Motion, TheGroupRestrictsTheFibresMoved)
{
    std::vector<ShapedFibre> fibres = someFibres();
    fibres.push_back({straightLine(4, V3f(5, 0, 0), V3f(0, 1, 0), 0.3f), V3f(0, 1, 0)});
    expectTheGroupRestrictsTheMoves("motion", fibres, {1, 3}, floatParameter("time", "1"));
}

TEST(Motion, ResultsDoNotDependOnThreadCount)
{
    const std::vector<ShapedFibre> fibres = manyFibres([](int) { return V3f(0.0f, 1.0f, 0.0f); });
    const std::string parameters = floatParameter("time", "5") + floatParameter("spread", "$strandu") +
                                   floatParameter("wind", "rand(0, 2)") + floatParameter("motion", "0.4");
    MoveSettings one, two;
    one.threads = 1;
    two.threads = 2;
    const MovedFibres a = blow(parameters, placedFibres(fibres, aPlacement()), one);
    const MovedFibres b = blow(parameters, placedFibres(fibres, aPlacement()), two);
    ASSERT_TRUE(a.fur() && b.fur()) << a.errors << b.errors;
    EXPECT_EQ(a.P(), b.P());
}

TEST(Motion, BadParametersGiveNoNaN)
{
    std::vector<ShapedFibre> fibres = someFibres();
    fibres.push_back({{V3f(9, 0, 0)}, V3f(0, 1, 0)});                                           // one vertex
    fibres.push_back({{V3f(8, 0, 0), V3f(8, 0, 0), V3f(8, 1, 0), V3f(8, 1, 0)}, V3f(0, 1, 0)}); // zero-length segments
    fibres.push_back({{V3f(3e38f, 0, 0), V3f(3e38f, 1, 0), V3f(3e38f, 2, 0)}, V3f(0, 1, 0)});   // near the float range
    const QZ::GeoObject::Ptr fur = placedFibres(fibres, aPlacement());
    // Not-a-number, infinities, huge, negative, tiny and zero values, each tried for every setting
    // in turn after time 2 and motion 2.
    const std::vector<std::string> values = {"0/0", "1/0", "-1/0", "1e30", "-1e30", "-3", "1e-30", "0"};
    const std::vector<std::string> keys = {"motion", "time", "sceneScale", "wind", "scale", "spread", "falloff"};
    for (const std::string& key : keys) {
        for (const std::string& value : values) {
            const MovedFibres run =
                blow(floatParameter("time", "2") + floatParameter("motion", "2") + floatParameter(key, value), fur);
            ASSERT_TRUE(run.fur()) << key << " = " << value << run.errors;
            // Only finiteness is required here, not any particular shape.
            EXPECT_TRUE(allFinite(run.P())) << key << " = " << value;
        }
    }
    // Directions with a not-a-number or infinite component, a huge one and the zero vector, each
    // of which makes normalizing the direction degenerate.
    for (const char* vector : {"[0/0, 0, 1]", "[1/0, 1, 0]", "[1e30, 1e30, 0]", "[0, 0, 0]"}) {
        const MovedFibres run =
            blow(floatParameter("time", "2") + "<direction type=\"5\" value=\"" + vector + "\"/>", fur);
        ASSERT_TRUE(run.fur()) << vector << run.errors;
        EXPECT_TRUE(allFinite(run.P())) << vector;
    }
}
