/*
 * Tests the "blend" node, which moves each fibre's vertices part of the way towards the matching
 * fibre of an object served on input 1. servingCopiesOf registers a test source that serves the
 * target objects, and blend() runs the node while capturing stdout into BlendRun::warnings.
 * Expected positions are the per-vertex linear mix of the two inputs, with the factor reduced by
 * the fibre's random draw from fibreSeed. The other tests cover targets whose fibre counts, vertex
 * counts or attributes do not fit. In those cases fibres stay put and each object draws a single
 * warning; further tests cover groups, thread counts and NaN-free output.
 */
#include "nodes/zqFurloBlend.h"

#include "FibreSeed.h"

#include "CapturedOutput.h"
#include "ExpectNear.h"
#include "GeoTestUtil.h"
#include "ShapedFibres.h"

#include <Imath/ImathRandom.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using Imath::V3f;

namespace {

const V3f Y(0, 1, 0);

/// What the blend node's input 1 serves: copies of `objects`.
SecondInput servingCopiesOf(const std::vector<QZ::GeoObject::Ptr>& objects)
{
    // The source is registered under the fixed type name "blendtest_target". The returned XML
    // refers to it by that name and by id 3.
    TestSourceSettings target;
    target.graphObjects = false;
    target.objects = objects;
    registerTestSource("blendtest_target", target);
    return {"<target1 type=\"blendtest_target\"><id type=\"1\" value=\"3\"/></target1>", {}};
}

// The node's runtime output is printed to stdout rather than returned, so it is captured into this
// field.
struct BlendRun : MovedFibres
{
    std::string warnings;
};

BlendRun blend(const std::string& parameters, const QZ::GeoObject::Ptr& fur, const QZ::GeoObject::Ptr& target)
{
    // The capture is opened before the run so that everything the node prints lands in `warnings`.
    // The text is read before `out` goes out of scope.
    CapturedStdout out;
    BlendRun run;
    // Fills in only the MovedFibres part of the result. The warnings are added afterwards.
    static_cast<MovedFibres&>(run) = moveFibres("blend", parameters, fur, MoveSettings(), servingCopiesOf({target}));
    run.warnings = out.text();
    return run;
}

std::vector<ShapedFibre> someFibres()
{
    // The three fibres have different vertex counts and one has a tilted normal. A fibre paired
    // with the wrong partner would therefore fail the vertex-count check or give visibly wrong
    // points.
    return {{bentLine(V3f(0, 0, 0)), Y},
            {straightLine(4, V3f(2, 0, 0), Y, 0.5f), Y},
            {bentLine(V3f(4, 0, 0)), V3f(0.3f, 0.9f, 0.1f).normalized()}};
}

/// The same fibres moved and reshaped: the blend's other side.
std::vector<ShapedFibre> otherFibres()
{
    std::vector<ShapedFibre> fibres = someFibres();
    for (ShapedFibre& fibre : fibres)
        for (size_t k = 0; k < fibre.points.size(); ++k)
            fibre.points[k] += V3f(0.3f * float(k * k), 1.0f, -0.2f * float(k));
    return fibres;
}

std::vector<V3f> pointsOf(const std::vector<ShapedFibre>& fibres)
{
    std::vector<V3f> points;
    // Concatenates the fibres in order, which matches how the fibres' points are laid out in "P".
    for (const ShapedFibre& fibre : fibres)
        points.insert(points.end(), fibre.points.begin(), fibre.points.end());
    return points;
}

} // namespace

TEST(Blend, BlendOneTakesTheMatchingFibreAndBlendZeroChangesNothing)
{
    const std::vector<ShapedFibre> fibres = someFibres(), others = otherFibres();
    const BlendRun all = blend(floatParameter("blend", "1"), shapedFibres(fibres), shapedFibres(others));
    ASSERT_TRUE(all.fur()) << all.errors;
    // A blend of 1 must give the target's points exactly, including the roots. The lengths are
    // then recomputed from the new polylines.
    EXPECT_EQ(all.P(), pointsOf(others)) << "root included";
    for (size_t i = 0; i < fibres.size(); ++i)
        EXPECT_FLOAT_EQ(all.lengths()[i], polylineLength(others[i].points)) << "fibre " << i;
    EXPECT_EQ(all.warnings.find("match"), std::string::npos) << all.warnings;

    const QZ::GeoObject::Ptr fur = shapedFibres(fibres);
    const BlendRun none = blend(floatParameter("blend", "0") + floatParameter("blendRandom", "0.5"), fur,
                                shapedFibres(others));
    ASSERT_TRUE(none.fur()) << none.errors;
    EXPECT_EQ(none.P(), pointsOf(fibres));
    // A blend of 0 must leave both "P" and "length" unchanged, whatever blendRandom is.
    EXPECT_EQ(none.lengths(), fur->getAttribute<float>("length")->values());
}

TEST(Blend, EachVertexMixesByTheBlendReducedByTheFibresDraw)
{
    // f = blend · (1 - W · blendRandom), blend evaluated per vertex.
    const std::vector<ShapedFibre> fibres = someFibres(), others = otherFibres();
    struct Case {
        const char* name;
        std::string parameters;
        float random;
        float (*blendAt)(float strandu);
    } cases[] = {
        {"blend 0.25", floatParameter("blend", "0.25"), 0.0f, [](float) { return 0.25f; }},
        {"blend random 1", floatParameter("blend", "0.8") + floatParameter("blendRandom", "1"), 1.0f,
         [](float) { return 0.8f; }},
        {"blend random above 1 acts as 1", floatParameter("blend", "0.8") + floatParameter("blendRandom", "7"), 1.0f,
         [](float) { return 0.8f; }},
        {"a blend along the fibre", floatParameter("blend", "$strandu"), 0.0f, [](float u) { return u; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BlendRun run = blend(c.parameters, shapedFibres(fibres), shapedFibres(others));
        ASSERT_TRUE(run.fur()) << run.errors;
        for (size_t i = 0; i < fibres.size(); ++i) {
            Imath::Rand32 random(fibreSeed(100.0f + float(i), 11, 2));
            // W is the first nextf() from the seed for fibre id 100 + i. The `random` column is
            // blendRandom clamped to at most 1, as the case for 7 shows.
            const float reduction = 1.0f - random.nextf() * c.random;
            const std::vector<V3f> P = fibrePoints(run.P(), fibres, i);
            const size_t count = fibres[i].points.size();
            for (size_t k = 0; k < count; ++k) {
                // The expected strandu is k/(count − 1). For the $strandu case with count 4 and k
                // = 2, f = 2/3, so P = other · 2/3 + own · 1/3.
                const float f = c.blendAt(float(k) / float(count - 1)) * reduction;
                expectNear(P[k], others[i].points[k] * f + fibres[i].points[k] * (1.0f - f), 1e-6f,
                           "fibre " + std::to_string(i) + " vertex " + std::to_string(k));
            }
            // After blending, "length" must follow the new polyline rather than keep the old
            // value.
            EXPECT_NEAR(run.lengths()[i], polylineLength(P), 1e-5f) << "fibre " << i;
        }
    }
}

TEST(Blend, FibresWithoutAMatchStayAsTheyCameWithOneWarningPerObject)
{
    const std::vector<ShapedFibre> fibres = someFibres(), others = otherFibres();
    struct Case {
        const char* name;
        std::vector<ShapedFibre> target;
        std::vector<bool> blended;
        const char* warning;
    } cases[] = {
        {"fewer fibres", {others[0], others[1]}, {true, true, false}, "it has 3 fibres, that one 2"},
        {"more fibres", {others[0], others[1], others[2], others[0]}, {true, true, true}, "it has 3 fibres, that one 4"},
        {"another vertex count", {others[0], {{V3f(0), V3f(1)}, Y}, others[2]}, {true, false, true},
         "another vertex count"},
        {"no vertices where the others have some", {{{}, Y}, others[1], {{}, Y}}, {false, true, false},
         "another vertex count"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BlendRun run = blend(floatParameter("blend", "1"), shapedFibres(fibres), shapedFibres(c.target));
        ASSERT_TRUE(run.fur()) << run.errors;
        for (size_t i = 0; i < fibres.size(); ++i)
            EXPECT_EQ(fibrePoints(run.P(), fibres, i), c.blended[i] ? others[i].points : fibres[i].points)
                << "fibre " << i;
        // There must be exactly one "does not match" line per object, even when several of its
        // fibres fail, as in the last case.
        EXPECT_EQ(countOccurrences(run.warnings, "does not match"), 1u) << run.warnings;
        EXPECT_NE(run.warnings.find(c.warning), std::string::npos) << run.warnings;
    }
}

TEST(Blend, AMatchingObjectThatCannotBeReadIsNeverReadOutOfBounds)
{
    const std::vector<ShapedFibre> fibres = someFibres(), others = otherFibres();
    // Fibre 1's root points past the end of "P"; fibre 2's count runs past it.
    QZ::GeoObject::Ptr outside = shapedFibres(others);
    // Fibre 1's root index points far past "P", and dropping the last point leaves fibre 2 running
    // one vertex past the end.
    outside->getAttribute<int>("rootID")->writableValues()[1] = 1000;
    outside->getAttribute<V3f>("P")->writableValues().resize(pointsOf(others).size() - 1);
    {
        const BlendRun run = blend(floatParameter("blend", "1"), shapedFibres(fibres), outside);
        ASSERT_TRUE(run.fur()) << run.errors;
        // Fibre 0 still lies fully inside the shortened "P", so it blends normally while the other
        // two are kept.
        EXPECT_EQ(fibrePoints(run.P(), fibres, 0), others[0].points);
        EXPECT_EQ(fibrePoints(run.P(), fibres, 1), fibres[1].points);
        EXPECT_EQ(fibrePoints(run.P(), fibres, 2), fibres[2].points);
        EXPECT_EQ(countOccurrences(run.warnings, "does not match"), 1u) << run.warnings;
    }
    QZ::GeoObject::Ptr noPositions = shapedFibres(others);
    noPositions->removeAttribute("P");
    const QZ::GeoObject::Ptr particles = ::particles("fur", pointsOf(others));
    // Neither a fibre object without "P" nor a particle object can supply fibres. Nothing is
    // blended, and the warning must be a single line.
    for (const QZ::GeoObject::Ptr& target : {noPositions, particles}) {
        const BlendRun run = blend(floatParameter("blend", "1"), shapedFibres(fibres), target);
        ASSERT_TRUE(run.fur()) << run.errors;
        EXPECT_EQ(run.P(), pointsOf(fibres));
        EXPECT_EQ(countOccurrences(run.warnings, "it is not blended"), 1u) << run.warnings;
        EXPECT_EQ(countOccurrences(run.warnings, "\n"), 1u) << "one line: " << run.warnings;
    }
}

TEST(Blend, AnObjectWithoutAMatchingObjectIsLeftAlone)
{
    // Input 0 holds two Fibres objects, input 1 one: the second has no match.
    const std::vector<ShapedFibre> fibres = someFibres(), others = otherFibres();
    std::vector<std::vector<V3f>> curves;
    for (const ShapedFibre& fibre : fibres)
        curves.push_back(fibre.points);
    const QZ::GeoObject::Ptr second = fibresFromCurves("fur2", curves);
    SecondInput input = servingCopiesOf({shapedFibres(others)});
    // This places a second Fibres object, "fur2", on input 0 beside "fur", while input 1 still
    // serves only one target.
    input.graphObjects = {second};
    CapturedStdout out;
    const MovedFibres run = moveFibres("blend", floatParameter("blend", "1"), shapedFibres(fibres), MoveSettings(),
                                       input);
    ASSERT_TRUE(run.fur() && run.result->object("fur2")) << run.errors;
    // "fur" takes the sole target's fibres. "fur2" must keep its own points and produce exactly
    // one "has no matching object" line.
    EXPECT_EQ(run.P(), pointsOf(others));
    EXPECT_EQ(run.result->object("fur2")->getAttribute<V3f>("P")->values(), pointsOf(fibres));
    EXPECT_EQ(countOccurrences(out.text(), "has no matching object"), 1u) << out.text();
}

TEST(Blend, TheGroupRestrictsTheFibresMoved)
{
    // Only fibres 0 and 2 are in the group, and the helper checks that fibre 1 is left alone.
    expectTheGroupRestrictsTheMoves("blend", someFibres(), {0, 2}, floatParameter("blend", "0.6"),
                                    servingCopiesOf({shapedFibres(otherFibres())}));
}

TEST(Blend, ResultsDoNotDependOnThreadCount)
{
    const std::vector<ShapedFibre> fibres = manyFibres([](int) { return Y; });
    std::vector<ShapedFibre> others = fibres;
    for (ShapedFibre& fibre : others)
        for (V3f& p : fibre.points)
            p += V3f(0.5f, p.y, 0.1f);
    const std::string parameters =
        floatParameter("blend", "rand() * $strandu") + floatParameter("blendRandom", "0.7");
    expectTheSameOnOneAndTwoThreads("blend", parameters, fibres, servingCopiesOf({shapedFibres(others)}));
}

TEST(Blend, BadParametersAndFarTargetsGiveNoNaN)
{
    const std::vector<ShapedFibre> fibres = someFibres();
    std::vector<ShapedFibre> others = otherFibres();
    // With a blend of 2 the mix becomes 2 · other − own, which pushes 3e38 past the float maximum.
    others[1].points[2] = V3f(3e38f, 0, 0); // a blend above 1 throws it beyond the float range
    others[2].points[1] = V3f(std::nanf(""), 0, 0);
    const std::vector<std::string> values = {"0/0", "1/0", "-1/0", "1e30", "-1e30", "-3", "1e-30", "2"};
    for (const char* key : {"blend", "blendRandom"}) {
        for (const std::string& value : values) {
            std::string parameters = floatParameter(key, value);
            // When blendRandom carries the bad value, the blend is set to 0.5 so that the
            // reduction actually takes effect.
            if (std::string(key) != "blend")
                parameters += floatParameter("blend", "0.5");
            const BlendRun run = blend(parameters, shapedFibres(fibres), shapedFibres(others));
            ASSERT_TRUE(run.fur()) << key << " = " << value << run.errors;
            EXPECT_TRUE(allFinite(run.P())) << key << " = " << value;
        }
    }
}
