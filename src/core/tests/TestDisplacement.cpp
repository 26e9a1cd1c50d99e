/*
 * Checks the displacement node, which pushes each element by amount × weight along a direction:
 * the element's normal, or a given direction normalised. It also adds the root's push, turned by
 * motion_rotation, to the element's motion_offset. furWithMotion gives fibres a start offset and a
 * quarter-turn rotation about z, so the tests can read back offsets the node wrote. The tests also
 * check re-measured lengths, the no-push cases, particles, input without motion attributes,
 * groups, thread count and bad input.
 */
#include "ExpectNear.h"
#include "ShapedFibres.h"

#include <Imath/ImathMatrix.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Imath::M33f;
using Imath::V3f;

namespace {

MovedFibres displace(const std::string& parameters, const QZ::GeoObject::Ptr& fur,
                     const MoveSettings& settings = MoveSettings())
{
    return moveFibres("displacement", parameters, fur, settings);
}

/// A quarter turn about z, as a "motion_rotation".
M33f quarterAboutZ()
{
    // With Imath's row-vector product, v·M maps (x, y, z) to (-y, x, z); for example (1, 0, 0)
    // becomes (0, 1, 0).
    return M33f(0, 1, 0, -1, 0, 0, 0, 0, 1);
}

// The motion offset every element starts with.
const V3f startOffset(0.5f, -1.0f, 2.0f);

std::vector<ShapedFibre> someFibres()
{
    std::vector<ShapedFibre> fibres;
    fibres.push_back({bentLine(V3f(0.0f)), V3f(0, 1, 0)});
    fibres.push_back({straightLine(5, V3f(2, 0, 0), V3f(0, 1, 0), 0.25f), V3f(0.6f, 0.0f, 0.8f)});
    fibres.push_back({straightLine(3, V3f(0, 0, 3), V3f(1, 0, 0), 0.2f), V3f(0, 0, -1)});
    // A one-vertex fibre checks that a fibre made of its root alone is still pushed.
    fibres.push_back({{V3f(5, 0, 0)}, V3f(1, 0, 0)}); // one vertex: its root
    return fibres;
}

QZ::GeoObject::Ptr furWithMotion(const std::vector<ShapedFibre>& fibres)
{
    QZ::GeoObject::Ptr fur = shapedFibres(fibres);
    // Gives each fibre startOffset and the quarter-turn rotation as its motion attributes.
    addMotion(*fur, startOffset, quarterAboutZ());
    // Without "Pref" the graph's final pass leaves the motion pending: the
    // tests see the offsets the node wrote.
    fur->removeAttribute("Pref");
    return fur;
}

// One motion offset per fibre or particle, indexed like the elements.
std::vector<V3f> offsetsOf(const QZ::GeoObject::Ptr& object)
{
    return object->getAttribute<V3f>("motion_offset")->values();
}

} // namespace

// The normals are unit length, so amount 1 with the default weight pushes every vertex by exactly
// its fibre's normal. The offset gains that push turned by the rotation, and the length is
// unchanged because all vertices move alike.
TEST(Displacement, AlongTheNormalByOneMovesEveryVertexOneUnitAndTheMotionOffsetByTheTurnedPush)
{
    const std::vector<ShapedFibre> fibres = someFibres();
    const MovedFibres run = displace(floatParameter("amount", "1"), furWithMotion(fibres));
    ASSERT_TRUE(run.fur()) << run.errors;
    for (size_t i = 0; i < fibres.size(); ++i) {
        const std::string what = "fibre " + std::to_string(i);
        const V3f push = fibres[i].normal;
        std::vector<V3f> expected = fibres[i].points;
        for (V3f& p : expected)
            p += push;
        expectNear(fibrePoints(run.P(), fibres, i), expected, 1e-6f, what);
        // The offset gains the push after it is turned by the rotation.
        expectNear(offsetsOf(run.fur())[i], startOffset + push * quarterAboutZ(), 1e-6f, what);
        // Every vertex moves alike, so the re-measured length equals the original length.
        EXPECT_NEAR(run.lengths()[i], polylineLength(fibres[i].points), 1e-5f) << what;
    }
}

// [0, 0, 3] is normalised to (0, 0, 1) and scaled by 0.25·2, giving the push (0, 0, 0.5) for every
// fibre.
TEST(Displacement, AConstantDirectionIsNormalisedAndPushesEveryElementAlike)
{
    const std::vector<ShapedFibre> fibres = someFibres();
    const MovedFibres run = displace(floatParameter("amount", "0.25") + floatParameter("weight", "2") +
                                         "<direction type=\"5\" value=\"[0, 0, 3]\"/>",
                                     furWithMotion(fibres));
    ASSERT_TRUE(run.fur()) << run.errors;
    const V3f push(0.0f, 0.0f, 0.5f);
    for (size_t i = 0; i < fibres.size(); ++i) {
        std::vector<V3f> expected = fibres[i].points;
        for (V3f& p : expected)
            p += push;
        expectNear(fibrePoints(run.P(), fibres, i), expected, 1e-6f, "fibre " + std::to_string(i));
        expectNear(offsetsOf(run.fur())[i], startOffset + push * quarterAboutZ(), 1e-6f, "fibre " + std::to_string(i));
    }
}

// Empty parameters, a zero amount, a zero weight or a zero direction must leave both the points
// and the motion offsets exactly as they were.
TEST(Displacement, NoAmountOrNoWeightChangesNothing)
{
    const QZ::GeoObject::Ptr fur = furWithMotion(someFibres());
    const std::vector<V3f> before = fur->getAttribute<V3f>("P")->values();
    for (const std::string& parameters :
         {std::string(), floatParameter("amount", "0") + floatParameter("weight", "3"),
          floatParameter("amount", "5") + floatParameter("weight", "0"),
          floatParameter("amount", "1") + "<direction type=\"5\" value=\"[0, 0, 0]\"/>"}) {
        const MovedFibres run = displace(parameters, fur);
        ASSERT_TRUE(run.fur()) << parameters << run.errors;
        EXPECT_EQ(run.P(), before) << parameters;
        EXPECT_EQ(offsetsOf(run.fur()), offsetsOf(fur)) << parameters;
    }
}

// The weight is strandu, so vertex k of an n-vertex fibre moves by 2·k/(n - 1) along (i + 1, 0, 1)
// normalised; a one-vertex fibre gets 0. The root's push is zero, which is why the offset must
// stay exactly startOffset.
TEST(Displacement, ParametersReadPerVertexBendTheFibreAndItsLengthIsMeasuredAgain)
{
    // The push grows along the fibre, in a direction given per fibre: the
    // root stays, so the motion offset does too.
    const std::vector<ShapedFibre> fibres = someFibres();
    const MovedFibres run = displace(floatParameter("amount", "2") + floatParameter("weight", "$strandu") +
                                         "<direction type=\"5\" value=\"[$id - 99, 0, 1]\"/>",
                                     furWithMotion(fibres));
    ASSERT_TRUE(run.fur()) << run.errors;
    for (size_t i = 0; i < fibres.size(); ++i) {
        const std::string what = "fibre " + std::to_string(i);
        const V3f direction = V3f(float(i + 1), 0, 1).normalized();
        std::vector<V3f> expected = fibres[i].points;
        for (size_t k = 0; k < expected.size(); ++k)
            expected[k] += direction * (2.0f * (expected.size() > 1 ? float(k) / float(expected.size() - 1) : 0.0f));
        const std::vector<V3f> moved = fibrePoints(run.P(), fibres, i);
        expectNear(moved, expected, 1e-5f, what);
        EXPECT_EQ(offsetsOf(run.fur())[i], startOffset) << what;
        // The stored length must come from the bent, moved points rather than from the incoming
        // ones.
        EXPECT_NEAR(run.lengths()[i], polylineLength(moved), 1e-5f) << what;
    }
}

// Particles 100 to 102 get weight $id - 99 = i + 1, so particle i moves by N·0.5·(i + 1).
// motion_rotation holds 9 floats per particle.
TEST(Displacement, ParticlesMoveWithTheirMotionOffsets)
{
    auto dots = boost::make_shared<QZ::GeoObject>("dots", QZ::KindParticles);
    const std::vector<V3f> P = {V3f(0, 0, 0), V3f(1, 2, 3), V3f(-4, 0, 1)};
    const std::vector<V3f> N = {V3f(0, 1, 0), V3f(0.6f, 0.8f, 0), V3f(0, 0, -1)};
    dots->createAttribute<V3f>("P", 0, 0)->writableValues() = P;
    dots->createAttribute<V3f>("N", 0, 0)->writableValues() = N;
    dots->createAttribute<float>("id", 0, 0)->writableValues() = {100, 101, 102};
    dots->createAttribute<V3f>("motion_offset", 0, 0)->writableValues().assign(3, startOffset);
    std::vector<float>& rotations = dots->createAttribute<float>("motion_rotation", 0, 0)->writableValues();
    const M33f rotation = quarterAboutZ();
    for (int i = 0; i < 3; ++i)
        rotations.insert(rotations.end(), rotation.getValue(), rotation.getValue() + 9);
    MoveSettings settings;
    // Restricting the run to particles makes the node act on the particle object.
    settings.kinds = {QZ::KindParticles};
    const MovedFibres run =
        displace(floatParameter("amount", "0.5") + floatParameter("weight", "$id - 99"), dots, settings);
    ASSERT_TRUE(run.result && run.result->object("dots")) << run.errors;
    const QZ::GeoObject::Ptr moved = run.result->object("dots");
    for (size_t i = 0; i < P.size(); ++i) {
        const V3f push = N[i] * (0.5f * float(i + 1));
        expectNear(moved->getAttribute<V3f>("P")->values()[i], P[i] + push, 1e-6f, "particle " + std::to_string(i));
        expectNear(offsetsOf(moved)[i], startOffset + push * quarterAboutZ(), 1e-6f, "particle " + std::to_string(i));
    }
}

// Without motion attributes the run must raise no error and must not create motion_offset.
TEST(Displacement, WithoutMotionAttributesThePointsAreStillDisplaced)
{
    const std::vector<ShapedFibre> fibres = someFibres();
    const MovedFibres run = displace(floatParameter("amount", "1"), shapedFibres(fibres));
    ASSERT_TRUE(run.fur()) << run.errors;
    EXPECT_EQ(run.errors, "");
    expectNear(fibrePoints(run.P(), fibres, 0)[0], fibres[0].points[0] + fibres[0].normal, 1e-6f, "root");
    EXPECT_FALSE(run.fur()->hasAttribute("motion_offset"));
}

TEST(Displacement, TheGroupRestrictsTheElementsMoved)
{
    expectTheGroupRestrictsTheMoves("displacement", someFibres(), {1, 3}, floatParameter("amount", "0.3"));
}

// Beyond the points, the re-measured lengths and the motion offsets must also match between the
// one-thread and two-thread runs.
TEST(Displacement, ResultsDoNotDependOnThreadCount)
{
    const std::vector<ShapedFibre> fibres = manyFibres([](int i) { return V3f(0.1f * float(i % 3), 1.0f, 0.0f); });
    const std::string parameters = floatParameter("amount", "rand(-1, 1)") + floatParameter("weight", "$strandu");
    MoveSettings one, two;
    one.threads = 1;
    two.threads = 2;
    const MovedFibres a = displace(parameters, furWithMotion(fibres), one);
    const MovedFibres b = displace(parameters, furWithMotion(fibres), two);
    ASSERT_TRUE(a.fur() && b.fur()) << a.errors << b.errors;
    EXPECT_EQ(a.P(), b.P());
    EXPECT_EQ(a.lengths(), b.lengths());
    EXPECT_EQ(offsetsOf(a.fur()), offsetsOf(b.fur()));
}

TEST(Displacement, BadParametersGiveNoNaN)
{
    std::vector<ShapedFibre> fibres = someFibres();
    // A fibre near the float limit, which even a unit push carries past the float range.
    fibres.push_back({{V3f(3e38f, 0, 0), V3f(3e38f, 1, 0)}, V3f(1, 0, 0)}); // pushed beyond the float range
    const QZ::GeoObject::Ptr fur = furWithMotion(fibres);
    const std::vector<std::string> values = {"0/0", "1/0", "-1/0", "1e30", "-1e30", "-3", "1e-30"};
    for (const char* key : {"amount", "weight"}) {
        for (const std::string& value : values) {
            const MovedFibres run = displace(floatParameter("amount", "1") + floatParameter(key, value), fur);
            ASSERT_TRUE(run.fur()) << key << " = " << value << run.errors;
            EXPECT_TRUE(allFinite(run.P())) << key << " = " << value;
            EXPECT_TRUE(allFinite(offsetsOf(run.fur()))) << key << " = " << value;
        }
    }
    // Bad direction vectors: NaN, infinite, and one too large to normalise naively; the offsets
    // must stay finite as well.
    for (const char* vector : {"[0/0, 0, 1]", "[1/0, 1, 0]", "[1e30, 1e30, 0]"}) {
        const MovedFibres run =
            displace(floatParameter("amount", "1") + "<direction type=\"5\" value=\"" + vector + "\"/>", fur);
        ASSERT_TRUE(run.fur()) << vector << run.errors;
        EXPECT_TRUE(allFinite(run.P())) << vector;
        EXPECT_TRUE(allFinite(offsetsOf(run.fur()))) << vector;
    }
}
