/*
 * Checks the direction node, which turns each vertex of a fibre about the fibre's root.
 * Inclination tilts the fibre towards the up side and roll towards the side normal × up, each by a
 * quarter turn per unit, scaled by a per-vertex weight and a per-fibre random factor. Expected
 * positions are built here with quaternions: turn makes axis–angle turns, drawOf replays the
 * fibre's one random draw, and uprightFibre gives a straight fibre whose turned tip is easy to
 * state. Other tests cover cases with nothing to turn, groups, thread count and bad input.
 */
#include "FibreSeed.h"

#include "ExpectNear.h"
#include "ShapedFibres.h"

#include <Imath/ImathQuat.h>
#include <Imath/ImathRandom.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using Imath::Quatf;
using Imath::V3f;

namespace {

// π/2, the angle an inclination or roll of 1 turns by.
constexpr float quarterTurn = 1.5707963f;

// Runs the node named "direction" with the given parameter markup.
MovedFibres direct(const std::string& parameters, const QZ::GeoObject::Ptr& fur,
                   const MoveSettings& settings = MoveSettings())
{
    return moveFibres("direction", parameters, fur, settings);
}

/// The fibre's one draw.
float drawOf(size_t index)
{
    // Seeds from the fibre's id 100 + index, graph seed 11 and node id 2, the same recipe the curl
    // tests use; this node takes a single draw per fibre.
    Imath::Rand32 random(fibreSeed(100.0f + float(index), 11, 2));
    return random.nextf();
}

/// A turn by `angle` radians about `axis`.
Quatf turn(const V3f& axis, float angle)
{
    Quatf q;
    q.setAxisAngle(axis, angle);
    return q;
}

/// A straight fibre of 5 vertices 0.5 apart along its normal (0, 0, 1),
/// rising from (1, 2, 3).
ShapedFibre uprightFibre()
{
    // The tip sits at (1, 2, 5); a turned fibre stays straight and 2 long.
    return {straightLine(5, V3f(1, 2, 3), V3f(0, 0, 1), 0.5f), V3f(0, 0, 1)};
}

// The last fibre's normal (0, 0, -1) points against its own direction.
std::vector<ShapedFibre> someFibres()
{
    std::vector<ShapedFibre> fibres;
    fibres.push_back({bentLine(V3f(0.0f)), V3f(0, 0, 1)});
    fibres.push_back({bentLine(V3f(2, 0, 0)), V3f(0.6f, 0.0f, 0.8f)});
    fibres.push_back({straightLine(4, V3f(0, 0, 3), V3f(1, 0, 0), 0.2f), V3f(1, 0, 0)});
    fibres.push_back({straightLine(3, V3f(4, 0, 0), V3f(0, 0, 1), 0.3f), V3f(0, 0, -1)});
    return fibres;
}

} // namespace

// Each case gives the unit direction the whole straight fibre points in afterwards. Example:
// inclination 0.5 turns it an eighth of a turn, to (0, h, h); inclination 2 turns it a half turn,
// to -z; weight 2 doubles 0.5 to a full quarter turn.
TEST(Direction, InclinationAndRollTurnTheFibreByQuartersAboutItsRoot)
{
    // Normal (0, 0, 1) and up (0, 1, 0): the up side is +y, the side
    // (normal x up) is -x.
    const ShapedFibre fibre = uprightFibre();
    struct Case
    {
        const char* parameters;
        V3f towards; ///< where the fibre points afterwards
    };
    const float h = std::sqrt(0.5f);
    const Case cases[] = {
        {"<inclination type=\"3\" value=\"1\"/>", V3f(0, 1, 0)},
        {"<inclination type=\"3\" value=\"-1\"/>", V3f(0, -1, 0)},
        {"<inclination type=\"3\" value=\"0.5\"/>", V3f(0, h, h)},
        {"<roll type=\"3\" value=\"1\"/>", V3f(-1, 0, 0)},
        {"<roll type=\"3\" value=\"-1\"/>", V3f(1, 0, 0)},
        {"<inclination type=\"3\" value=\"2\"/>", V3f(0, 0, -1)},
        {"<inclination type=\"3\" value=\"0.5\"/><weight type=\"3\" value=\"2\"/>", V3f(0, 1, 0)},
        {"<inclination type=\"3\" value=\"1\"/><up type=\"5\" value=\"[1, 0, 0]\"/>", V3f(1, 0, 0)},
        // The normal parameter, not the fibre, sets the turn: a quarter turn about x.
        {"<inclination type=\"3\" value=\"1\"/><normal type=\"5\" value=\"[0, 0, -1]\"/>", V3f(0, -1, 0)},
    };
    for (const Case& c : cases) {
        const MovedFibres run = direct(c.parameters, shapedFibres({fibre}));
        ASSERT_TRUE(run.fur()) << c.parameters << run.errors;
        std::vector<V3f> expected;
        for (int k = 0; k < 5; ++k)
            expected.push_back(fibre.points[0] + c.towards * (0.5f * float(k)));
        expectNear(run.P(), expected, 1e-5f, c.parameters);
        EXPECT_EQ(run.P()[0], fibre.points[0]) << c.parameters << ": the root never moves";
    }
}

// Each case should do no turning at all, so positions must match exactly, not merely within
// rounding.
TEST(Direction, NothingToTurnLeavesEveryVertexExactlyInPlace)
{
    const std::vector<ShapedFibre> fibres = someFibres();
    const QZ::GeoObject::Ptr fur = shapedFibres(fibres);
    const std::vector<V3f> before = fur->getAttribute<V3f>("P")->values();
    const std::string cases[] = {
        "",
        floatParameter("weight", "0") + floatParameter("inclination", "1") + floatParameter("roll", "1"),
        // a normal parallel to the up vector gives no direction to turn to
        floatParameter("inclination", "1") + floatParameter("roll", "1") + "<up type=\"5\" value=\"$N * 3\"/>",
        floatParameter("inclination", "1") + "<normal type=\"5\" value=\"0\"/>",
    };
    for (const std::string& parameters : cases) {
        const MovedFibres run = direct(parameters, fur);
        ASSERT_TRUE(run.fur()) << parameters << run.errors;
        EXPECT_EQ(run.P(), before) << parameters;
    }
}

// The turn angles are scaled by the factor random·r + (1 - random), so random 0.6 and r = 0.5 give
// 0.7. The weight 1.5·u also grows along the fibre, so vertices turn by different amounts.
TEST(Direction, EveryVertexTurnsByItsOwnWeightAndTheFibresRandomFactor)
{
    const std::vector<ShapedFibre> fibres = someFibres();
    const std::string parameters = floatParameter("roll", "0.4") + floatParameter("inclination", "-0.7") +
                                   floatParameter("random", "0.6") + floatParameter("weight", "$strandu * 1.5") +
                                   "<up type=\"5\" value=\"[0.3, 1, 0.2]\"/>";
    const MovedFibres run = direct(parameters, shapedFibres(fibres));
    ASSERT_TRUE(run.fur()) << run.errors;
    for (size_t i = 0; i < fibres.size(); ++i) {
        const ShapedFibre& fibre = fibres[i];
        const V3f n = fibre.normal;
        const V3f up = V3f(0.3f, 1.0f, 0.2f).normalized();
        const float factor = drawOf(i) * 0.6f + 0.4f;
        const V3f side = (n % up).normalized();
        const V3f tilt = -(side % n).normalized(); // inclination < 0 tilts away from the up side
        const std::vector<V3f> moved = fibrePoints(run.P(), fibres, i);
        for (size_t k = 1; k < fibre.points.size(); ++k) {
            // The weight here takes strandu for vertex k as k/(n - 1).
            const float w = 1.5f * float(k) / float(fibre.points.size() - 1);
            // The roll's turn applied after the inclination's, as Q = roll * inclination turns v to Q v Q̄.
            const Quatf q =
                turn(n % side, quarterTurn * 0.4f * factor * w) * turn(n % tilt, quarterTurn * 0.7f * factor * w);
            // Each vertex is turned about the root rather than about the vertex before it.
            const V3f expected = fibre.points[0] + q.rotateVector(fibre.points[k] - fibre.points[0]);
            expectNear(moved[k], expected, 2e-5f, "fibre " + std::to_string(i) + " vertex " + std::to_string(k));
        }
    }
}

// With random 1 the factor is the draw itself, so the tip's angle from +z towards +y is
// quarterTurn·r while its distance stays 2.
TEST(Direction, RandomOneScalesTheTurnByTheFibresDraw)
{
    std::vector<ShapedFibre> fibres(8, uprightFibre());
    const MovedFibres run =
        direct(floatParameter("inclination", "1") + floatParameter("random", "1"), shapedFibres(fibres));
    ASSERT_TRUE(run.fur()) << run.errors;
    for (size_t i = 0; i < fibres.size(); ++i) {
        const V3f tip = fibrePoints(run.P(), fibres, i)[4] - fibres[i].points[0];
        const float angle = quarterTurn * drawOf(i);
        expectNear(tip, V3f(0.0f, std::sin(angle), std::cos(angle)) * 2.0f, 1e-5f, "fibre " + std::to_string(i));
    }
}

TEST(Direction, TheGroupRestrictsTheFibresTurned)
{
    // Only fibres 1 and 3 are in the group, with a non-zero inclination so that the moved fibres
    // do change.
    expectTheGroupRestrictsTheMoves("direction", someFibres(), {1, 3}, floatParameter("inclination", "0.6"));
}

// A per-vertex random roll and a strandu weight make every vertex's turn different, so thread
// splitting would show in the points.
TEST(Direction, ResultsDoNotDependOnThreadCount)
{
    const std::vector<ShapedFibre> fibres =
        manyFibres([](int i) { return V3f(0.1f * float(i % 3), 0.2f, 1.0f).normalized(); });
    const std::string parameters = floatParameter("random", "0.8") + floatParameter("inclination", "0.7") +
                                   floatParameter("roll", "rand(-1, 1)") + floatParameter("weight", "$strandu");
    const MovedFibres one = direct(parameters, shapedFibres(fibres), MoveSettings{1, 0, {}});
    const MovedFibres two = direct(parameters, shapedFibres(fibres), MoveSettings{2, 0, {}});
    ASSERT_TRUE(one.fur() && two.fur()) << one.errors << two.errors;
    EXPECT_EQ(one.P(), two.P());
    // Makes sure the parameters really move the fibres, so that the equality above is not
    // trivially met.
    EXPECT_NE(one.P(), shapedFibres(fibres)->getAttribute<V3f>("P")->values());
}

// Adds a one-vertex fibre and one spanning nearly the float range, then feeds each key NaN,
// infinities, huge, negative and tiny values.
TEST(Direction, BadParametersGiveNoNaN)
{
    std::vector<ShapedFibre> fibres = someFibres();
    fibres.push_back({{V3f(9, 0, 0)}, V3f(0, 0, 1)});                        // one vertex
    fibres.push_back({{V3f(-3e38f, 0, 0), V3f(3e38f, 0, 0)}, V3f(1, 0, 0)}); // turned beyond the float range
    const std::vector<std::string> values = {"0/0", "1/0", "-1/0", "1e30", "-1e30", "-3", "1e-30"};
    const std::vector<std::string> keys = {"weight", "random", "roll", "inclination"};
    const QZ::GeoObject::Ptr fur = shapedFibres(fibres);
    for (const std::string& key : keys) {
        for (const std::string& value : values) {
            const std::string parameters =
                floatParameter("inclination", "0.3") + floatParameter("roll", "0.2") + floatParameter(key, value);
            const MovedFibres run = direct(parameters, fur);
            ASSERT_TRUE(run.fur()) << key << " = " << value << run.errors;
            EXPECT_TRUE(allFinite(run.P())) << key << " = " << value;
        }
    }
    // Bad up and normal vectors are tried separately: NaN, infinite, and a direction too large to
    // normalise naively.
    for (const char* vector : {"[0/0, 0, 1]", "[1/0, 1, 0]", "[1e30, 1e30, 0]"}) {
        for (const char* key : {"up", "normal"}) {
            const MovedFibres run = direct(
                floatParameter("inclination", "0.5") + "<" + key + " type=\"5\" value=\"" + vector + "\"/>", fur);
            ASSERT_TRUE(run.fur()) << key << " = " << vector << run.errors;
            EXPECT_TRUE(allFinite(run.P())) << key << " = " << vector;
        }
    }
}
