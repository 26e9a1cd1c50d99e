/*
 * Tests the transform node by running it over small fibre sets and comparing the moved points and
 * world matrices with values worked out by hand. Without the element detail, the node leaves every
 * point in place and folds scale, then rotate, then translate into the object's world matrix in
 * front of the old one. With the detail set to 1, it moves each fibre's points about that fibre's
 * root and leaves the matrix at identity. Further tests cover per-fibre expressions, group
 * restriction, thread-count independence, values that are not finite, and objects that have no
 * fibres. The helpers build parameter XML strings, and the expected points come from a mapping of
 * point and root.
 */
#include "nodes/zqFurloTransform.h"

#include "ExpectNear.h"
#include "GeoTestUtil.h"
#include "ShapedFibres.h"

#include <Imath/ImathMatrix.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using Imath::V3f;

namespace {

// Builds one parameter element tagged type 5, the tag every translate, rotate and scale parameter
// uses here. Its value is a bracketed three-component expression string such as "[1, 0, 0]" or
// "[$id - 100, 0, 0]".
std::string vectorParameter(const std::string& key, const std::string& value)
{
    return "<" + key + " type=\"5\" value=\"" + value + "\"/>";
}

// Sets the detail parameter to 1, which selects per-fibre (element) transformation. When it is
// absent, the tests below show that the node changes only the world matrix.
std::string elementDetail()
{
    return "<detail type=\"1\" value=\"1\"/>";
}

// Forwards to moveFibres with node type "transform". Tests pass their own MoveSettings only when
// they need a different thread setting or a picked group.
MovedFibres transform(const std::string& parameters, const QZ::GeoObject::Ptr& fur,
                      const MoveSettings& settings = MoveSettings())
{
    return moveFibres("transform", parameters, fur, settings);
}

std::vector<ShapedFibre> someFibres()
{
    // Three fibres with different roots, so that transforms about each root can be told apart from
    // transforms about the origin.
    return {{bentLine(V3f(0, 0, 0))}, {bentLine(V3f(2, 1, -1))}, {straightLine(3, V3f(-1, 0, 4), V3f(1, 0, 0))}};
}

/// Each fibre's points mapped by `f`(point, root).
std::vector<V3f> expectedPoints(const std::vector<ShapedFibre>& fibres,
                                const std::function<V3f(const V3f&, const V3f&)>& f)
{
    // Every point is mapped with its own fibre's first vertex as the root. Points are concatenated
    // in fibre order, which is the order the moved P is compared in.
    std::vector<V3f> all;
    for (const ShapedFibre& fibre : fibres)
        for (const V3f& p : fibre.points)
            all.push_back(f(p, fibre.points[0]));
    return all;
}

void expectPoints(const std::vector<V3f>& actual, const std::vector<V3f>& expected, const std::string& what)
{
    // Asserts the size first, so that a mismatch stops the test before the loop can index past the
    // shorter vector.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t k = 0; k < actual.size(); ++k)
        expectNear(actual[k], expected[k], 1e-5f, what + ", vertex " + std::to_string(k));
}

} // namespace

TEST(Transform, ObjectDetailScalesThenRotatesThenTranslatesBeforeTheOldMatrix)
{
    const QZ::GeoObject::Ptr fur = shapedFibres(someFibres());
    // With only a translation and no detail, the node should write the translation into the matrix
    // and leave P untouched.
    const MovedFibres shifted = transform(vectorParameter("translate", "[1, 0, 0]"), fur);
    ASSERT_TRUE(shifted.fur()) << shifted.errors;
    Imath::M44f expected;
    // Imath multiplies points as row vectors, so a translation sits in row 3: element [3][0] is
    // the x offset.
    expected[3][0] = 1.0f;
    EXPECT_EQ(shifted.fur()->worldMatrix(), expected);
    EXPECT_EQ(shifted.P(), fur->getAttribute<V3f>("P")->values()) << "the points stay where they are";

    Imath::M44f old;
    old.setTranslation(V3f(10, 0, 0));
    // The old matrix is set on the shared fur, so the next run must compose its result in front of
    // the translation (10, 0, 0).
    fur->setWorldMatrix(old);
    const MovedFibres run = transform(vectorParameter("translate", "[1, 2, 3]") +
                                          vectorParameter("rotate", "[0, 0, 1.5707963]") +
                                          vectorParameter("scale", "[2, 1, 1]"),
                                      fur);
    ASSERT_TRUE(run.fur()) << run.errors;
    // (1, 0, 0) scaled to (2, 0, 0), turned to (0, 2, 0), moved to (1, 4, 3), then by the old matrix.
    expectNear(V3f(1, 0, 0) * run.fur()->worldMatrix(), V3f(11, 4, 3), 1e-5f, "x axis point");
    // (0, 0, 1) is unchanged by the x scale and the z rotation, becomes (1, 2, 4) after the
    // translation, and becomes (11, 2, 4) after the old matrix.
    expectNear(V3f(0, 0, 1) * run.fur()->worldMatrix(), V3f(11, 2, 4), 1e-5f, "z axis point");
}

TEST(Transform, ElementDetailMovesEachFibreAboutItsOwnRoot)
{
    const std::vector<ShapedFibre> fibres = someFibres();
    struct Case
    {
        std::string parameters;
        std::function<V3f(const V3f&, const V3f&)> expected;
    };
    // Each case gives the expected position of point p for a fibre with root r. For example, a
    // quarter turn about z sends the offset (x, y) to (-y, x).
    const std::vector<Case> cases = {
        {vectorParameter("scale", "[2, 2, 2]"), [](const V3f& p, const V3f& r) { return r + (p - r) * 2.0f; }},
        {vectorParameter("rotate", "[0, 0, 1.5707963]"),
         [](const V3f& p, const V3f& r) { return r + V3f(-(p - r).y, (p - r).x, (p - r).z); }},
        {vectorParameter("translate", "[1, -2, 0.5]"), [](const V3f& p, const V3f&) { return p + V3f(1, -2, 0.5f); }},
        {vectorParameter("scale", "[1, 3, 1]") + vectorParameter("rotate", "[1.5707963, 0, 0]") +
             vectorParameter("translate", "[0, 0, 1]"),
         // y tripled, then turned about x (y to z), then moved up z.
         [](const V3f& p, const V3f& r) {
             // Tracing the offset d: scaling y by 3 gives (dx, 3dy, dz), and a quarter turn about
             // x sends (x, y, z) to (x, -z, y), giving (dx, -dz, 3dy) before the lift of 1 in z.
             const V3f d = p - r;
             return r + V3f(d.x, -d.z, 3.0f * d.y) + V3f(0, 0, 1);
         }},
        // A singular scale flattens every fibre onto its root.
        {vectorParameter("scale", "[0, 0, 0]"), [](const V3f&, const V3f& r) { return r; }},
    };
    for (const Case& c : cases) {
        const MovedFibres run = transform(elementDetail() + c.parameters, shapedFibres(fibres));
        ASSERT_TRUE(run.fur()) << run.errors;
        expectPoints(run.P(), expectedPoints(fibres, c.expected), c.parameters);
        // In element mode the object's matrix must stay at identity, because only the points move.
        EXPECT_EQ(run.fur()->worldMatrix(), Imath::M44f()) << c.parameters;
    }
}

// Element parameters are evaluated once per fibre with that fibre's variables, and these fibres
// have ids 100, 101 and 102.
TEST(Transform, ElementParametersAreEvaluatedPerFibreAtItsRoot)
{
    const std::vector<ShapedFibre> fibres = someFibres();
    // The translation follows the fibre's id, the scale its root's height.
    const MovedFibres run = transform(elementDetail() + vectorParameter("translate", "[$id - 100, 0, 0]") +
                                          vectorParameter("scale", "[1, $P[1] + 1, 1]"),
                                      shapedFibres(fibres));
    ASSERT_TRUE(run.fur()) << run.errors;
    for (size_t i = 0; i < fibres.size(); ++i) {
        const V3f r = fibres[i].points[0];
        std::vector<V3f> expected;
        for (const V3f& p : fibres[i].points)
            expected.push_back(r + (p - r) * V3f(1, r.y + 1, 1) + V3f(float(i), 0, 0));
        expectPoints(fibrePoints(run.P(), fibres, i), expected, "fibre " + std::to_string(i));
    }
}

TEST(Transform, TheGroupRestrictsTheFibresMoved)
{
    const std::vector<ShapedFibre> fibres = someFibres();
    // pickedGroup({101}) selects only the fibre with id 101, the one at index 1. The others must
    // come back exactly as they were.
    const MovedFibres run = transform(elementDetail() + vectorParameter("translate", "[0, 5, 0]") +
                                          pickedGroupParameter(),
                                      shapedFibres(fibres), pickedGroup({101}));
    ASSERT_TRUE(run.fur()) << run.errors;
    for (size_t i = 0; i < fibres.size(); ++i) {
        std::vector<V3f> expected = fibres[i].points;
        for (V3f& p : expected)
            p.y += i == 1 ? 5.0f : 0.0f;
        EXPECT_EQ(fibrePoints(run.P(), fibres, i), expected) << "fibre " << i;
    }
}

TEST(Transform, ResultsDoNotDependOnThreadCount)
{
    const std::vector<ShapedFibre> fibres = manyFibres([](int) { return V3f(0, 1, 0); });
    // The rand and $id terms make each fibre's transform different, so the results match only if
    // each fibre's values do not depend on how the work is split.
    const std::string parameters = elementDetail() + vectorParameter("rotate", "[rand(0, 1), $id * 0.01, 0]") +
                                   vectorParameter("scale", "[1, rand(1, 2), 1]") +
                                   vectorParameter("translate", "[$P[0], 0, 0]");
    const MovedFibres one = transform(parameters, shapedFibres(fibres), MoveSettings{1, 0, {}});
    const MovedFibres two = transform(parameters, shapedFibres(fibres), MoveSettings{2, 0, {}});
    ASSERT_TRUE(one.fur() && two.fur()) << one.errors << two.errors;
    EXPECT_EQ(one.P(), two.P());
    // Confirms that the transform changed something, so that the equality above is not met
    // trivially.
    EXPECT_NE(one.P(), shapedFibres(fibres)->getAttribute<V3f>("P")->values());
}

TEST(Transform, ValuesThatAreNotFiniteLeaveFibresAndMatricesAsTheyWereWithAWarning)
{
    const QZ::GeoObject::Ptr fur = shapedFibres(someFibres());
    const std::vector<V3f> before = fur->getAttribute<V3f>("P")->values();
    for (const std::string key : {"translate", "rotate", "scale"}) {
        // The values give NaN, +infinity, -infinity, and a finite 3e38 that overflows once it
        // multiplies an offset.
        for (const std::string value : {"[0/0, 0, 0]", "[1/0, 0, 0]", "[0, -1/0, 0]", "[3e38, 3e38, 3e38]"}) {
            for (bool element : {false, true}) {
                const std::string what = key + " = " + value + (element ? " per fibre" : " on the matrix");
                // Captures stdout so that the warning naming the object can be checked below.
                CapturedStdout out;
                const MovedFibres run =
                    transform((element ? elementDetail() : std::string()) + vectorParameter(key, value), fur);
                ASSERT_TRUE(run.fur()) << what << run.errors;
                EXPECT_TRUE(allFinite(run.P())) << what;
                const Imath::M44f matrix = run.fur()->worldMatrix();
                for (int r = 0; r < 4; ++r)
                    for (int c = 0; c < 4; ++c)
                        EXPECT_TRUE(std::isfinite(matrix[r][c])) << what;
                // A huge translation, angle or matrix scale is still finite;
                // fibres scaled by it are not.
                if (value[1] == '3' && (key != "scale" || !element))
                    continue;
                // A rejected value must be a full no-op: P unchanged, an identity matrix, and a
                // warning that names "fur".
                EXPECT_EQ(run.P(), before) << what;
                EXPECT_EQ(matrix, Imath::M44f()) << what;
                EXPECT_NE(out.text().find("\"fur\""), std::string::npos) << what << ": " << out.text();
            }
        }
    }
}

TEST(Transform, ElementDetailSkipsObjectsWithoutFibresWhichObjectDetailMoves)
{
    const QZ::GeoObject::Ptr mesh = squareFacingUp("floor");
    const QZ::GeoObject::Ptr points = particles("dots", {V3f(1, 2, 3), V3f(4, 5, 6)});
    QZ::GeoObject::Ptr broken = shapedFibres(someFibres());
    // Points fibre 2's root far past the end of P, so that the element path has to refuse this
    // object.
    broken->getAttribute<int>("rootID")->writableValues()[2] = 1000;
    TestSourceSettings source;
    source.graphObjects = false;
    source.objects = {mesh, points, broken};
    registerTestSource("transformtest_source", source);
    for (bool element : {true, false}) {
        GraphRun run;
        // source1 has id 1, and node1's input0 refers to that id. The detail element is added only
        // in the element pass.
        run.graph->document().load_string(
            ("<furlo root=\"node1\"/>"
             "<source1 type=\"transformtest_source\"><id type=\"1\" value=\"1\"/></source1>"
             "<node1 type=\"transform\"><id type=\"1\" value=\"2\"/><input0 type=\"8\" value=\"1\"/>" +
             (element ? elementDetail() : std::string()) + vectorParameter("translate", "[1, 1, 1]") + "</node1>")
                .c_str());
        TestHostContext context;
        CapturedStdout out;
        evaluateLogged(context, run);
        ASSERT_TRUE(run.result) << run.errors;
        for (const QZ::GeoObject::Ptr& object : {mesh, points, broken}) {
            const QZ::GeoObject::Ptr result = run.result->object(object->name());
            ASSERT_TRUE(result) << object->name();
            // P is unchanged in both passes. The element pass skips objects without valid fibres,
            // and the object pass changes only the matrix.
            EXPECT_EQ(valuesOf<V3f>(result, "P"), valuesOf<V3f>(object, "P")) << object->name();
            // Only the object pass sets a translation, and it sets it on every object, the mesh
            // and particles included.
            EXPECT_EQ(result->worldMatrix().translation(), element ? V3f(0.0f) : V3f(1.0f)) << object->name();
        }
        if (element) {
            EXPECT_NE(out.text().find("Fibres object \"fur\" has fibre 2 outside"), std::string::npos) << out.text();
        }
    }
}
