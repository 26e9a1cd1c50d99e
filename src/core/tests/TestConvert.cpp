/*
 * Tests the convert node, run in a graph where a capture node takes convert's output and test
 * sources feed convert. The strand-system source serves input 0, and a surface source optionally
 * serves input 1. CaptureNode deep-copies what convert produced before the graph's final pass
 * applies motion, so tests can compare the rest pose (restFibres) with the final result. The tests
 * cover the fibre attributes made from guides, the rest pose given by a reference surface, the
 * refusal of a groom without one, building a strand system from fibres, messages for bad input,
 * and results that are the same for one or two threads.
 */
#include "nodes/zqFurloConvert.h"

#include "ExpectNear.h"
#include "GeoTestUtil.h"
#include "ShapedFibres.h"
#include "zqFurloStrandSystem.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using Imath::V3f;

namespace {

/// Keeps copies of the objects of its input: the convert node's output as it
/// was before the graph's final pass moved the fibres by their motion.
class CaptureNode : public zqFurloNode
{
public:
    static std::vector<QZ::GeoObject::Ptr>& captured()
    {
        // Shared across all tests in the process; convert clears it before each run, and
        // beginEvaluate clears it again before copying.
        static std::vector<QZ::GeoObject::Ptr> objects;
        return objects;
    }

    bool beginEvaluate(int) override
    {
        captured().clear();
        for (size_t i = 0; input(0) && i < input(0)->objectCount(); ++i)
            captured().push_back(input(0)->object(i)->deepCopy());
        return false;
    }
};

/// The converted guides before the final pass, or null.
QZ::GeoObject::Ptr restFibres()
{
    // "guides_fur" is the name the converted fibres of the "guides" object carry in these tests.
    for (const QZ::GeoObject::Ptr& object : CaptureNode::captured())
        if (object->name() == "guides_fur")
            return object;
    return QZ::GeoObject::Ptr();
}

/// A convert node fed by a source of the graph's strand system (input 0)
/// and, when `reference` is set, a source of the graph's surfaces (input 1).
struct ConvertSetup
{
    // Objects added to the graph itself, which the sources then serve.
    std::vector<QZ::GeoObject::Ptr> graphObjects; ///< meshes and strands the graph holds
    // Settings of source1, convert's input 0.
    TestSourceSettings input;
    // When set, convert's input1 is wired to source2, which serves only the graph's surfaces.
    bool reference = false;
    // XML appended inside convert's element, such as its conversion setting or its radius.
    std::string parameters;
    // Passed to the host context as its ends setting.
    int repeatEnds = 0;
    // Thread count handed to evaluateLogged.
    int threads = 0;
};

GraphRun convert(const ConvertSetup& setup)
{
    registerTestNodeTypes();
    registerTestSource("converttest_input", setup.input);
    TestSourceSettings reference;
    reference.graphObjects = false;
    reference.graphSurfaces = true;
    registerTestSource("converttest_reference", reference);
    registerTestNodeType({"converttest_capture", [] { return boost::make_shared<CaptureNode>(); },
                          zqFurloGraphType::Modifier, 1, 1, false, anyKind, "Input", "", false});
    // Clears earlier captures, so a run in which the capture node never copies anything leaves
    // restFibres returning null (AGroomNeedsAReference relies on this).
    CaptureNode::captured().clear();
    GraphRun run;
    // Wiring by id: capture1's input0 value of 2 is convert (node1), and convert's input0 value of
    // 1 is source1. The optional input1 value of 3 is source2.
    std::string xml = "<furlo root=\"capture1\"/>"
                      "<capture1 type=\"converttest_capture\"><id type=\"1\" value=\"4\"/>"
                      "<input0 type=\"8\" value=\"2\"/></capture1>"
                      "<source1 type=\"converttest_input\"><id type=\"1\" value=\"1\"/></source1>"
                      "<source2 type=\"converttest_reference\"><id type=\"1\" value=\"3\"/></source2>"
                      "<node1 type=\"convert\"><id type=\"1\" value=\"2\"/><input0 type=\"8\" value=\"1\"/>";
    if (setup.reference)
        xml += "<input1 type=\"8\" value=\"3\"/>";
    xml += setup.parameters + "</node1>";
    run.graph->document().load_string(xml.c_str());
    addObjects(*run.graph, setup.graphObjects);
    TestHostContext context;
    context.ends = setup.repeatEnds;
    evaluateLogged(context, run, setup.threads);
    return run;
}

/// Input 0 serves the graph's strand system and nothing else.
TestSourceSettings strandSystemOnly()
{
    TestSourceSettings input;
    input.graphObjects = false;
    input.graphStrandSystem = true;
    return input;
}

/// Guides rising from half a unit above the floor; a guide set with the
/// given settings when `guideSet`.
QZ::GeoObject::Ptr guideStrands(bool guideSet, int explicitReference = 0)
{
    // The first guide is a straight line of 4 points rising from y = 0.5. The second is a bent
    // line rooted at (0.75, 0.5, 0.25).
    const std::vector<std::vector<V3f>> curves = {straightLine(4, V3f(0.25f, 0.5f, 0.5f), V3f(0, 1, 0), 0.5f),
                                                  bentLine(V3f(0.75f, 0.5f, 0.25f))};
    QZ::GeoObject::Ptr object = strands("guides", curves, {V3f(0, 1, 0), V3f(0, 1, 0)});
    if (guideSet) {
        setValues<int>(*object, "system_type", {1});
        setValues<int>(*object, "hasExplicitGuideReference", {explicitReference});
        // Reference roots are the curves' first points; static lengths are 1.5 and 1.0.
        setValues<V3f>(*object, "Pref", {curves[0][0], curves[1][0]});
        setValues<V3f>(*object, "Nref", {V3f(0, 1, 0), V3f(0, 1, 0)});
        setValues<float>(*object, "staticLength", {1.5f, 1.0f});
    }
    return object;
}

/// The guides' points moved by `shift`, each written as it is.
std::vector<V3f> shiftedGuidePoints(const QZ::GeoObject::Ptr& guides, const V3f& shift)
{
    std::vector<V3f> points = valuesOf<V3f>(guides, "P");
    for (V3f& p : points)
        p += shift;
    return points;
}

} // namespace

TEST(Convert, RepeatedEndsAndStranduOfAGuideSetWithoutReference)
{
    ConvertSetup setup;
    setup.graphObjects = {guideStrands(true)};
    setup.input = strandSystemOnly();
    setup.repeatEnds = 1;
    const GraphRun run = convert(setup);
    ASSERT_TRUE(run.result) << run.errors;
    const QZ::GeoObject::Ptr fur = restFibres();
    ASSERT_TRUE(fur);
    EXPECT_EQ(fur->kind(), QZ::KindFibres);
    EXPECT_EQ(run.result->objectCount(), 1u);
    // With one repeated vertex at each end, the 4-point guide gives 6 vertices, and the second
    // guide gives 8. rootID holds each fibre's first vertex index, so the second fibre starts at
    // 6.
    EXPECT_EQ(valuesOf<int>(fur, "numVertices"), std::vector<int>({6, 8}));
    EXPECT_EQ(valuesOf<int>(fur, "rootID"), std::vector<int>({0, 6}));
    const std::vector<float> strandu = valuesOf<float>(fur, "strandu");
    ASSERT_EQ(strandu.size(), 14u);
    // The first vertex carries 0, then k/(n-2) for k = 0 to n-2. The 6-vertex fibre gives steps of
    // 1/4; the 8-vertex one gives steps of 1/6, so its seventh value, strandu[12], is 5/6.
    EXPECT_EQ(std::vector<float>(strandu.begin(), strandu.begin() + 6),
              std::vector<float>({0.0f, 0.0f, 0.25f, 0.5f, 0.75f, 1.0f}));
    EXPECT_FLOAT_EQ(strandu[12], 5.0f / 6.0f) << "the last point of six carries 5/6";
    EXPECT_EQ(strandu[13], 1.0f);
    // Without a reference the fibres are the guides' own points (a guide
    // set is not offset), the ends written twice.
    const std::vector<V3f> P = valuesOf<V3f>(fur, "P");
    const std::vector<V3f> guide = straightLine(4, V3f(0.25f, 0.5f, 0.5f), V3f(0, 1, 0), 0.5f);
    EXPECT_EQ(std::vector<V3f>(P.begin(), P.begin() + 6),
              std::vector<V3f>({guide[0], guide[0], guide[1], guide[2], guide[3], guide[3]}));
    // Ids are the fibre indices; "s" is zero for both fibres since no reference gives surface
    // coordinates.
    EXPECT_EQ(valuesOf<float>(fur, "id"), std::vector<float>({0.0f, 1.0f}));
    // The length is the guide's staticLength of 1.5.
    EXPECT_FLOAT_EQ(valuesOf<float>(fur, "length")[0], 1.5f);
    EXPECT_EQ(valuesOf<V3f>(fur, "Pref"), std::vector<V3f>({guide[0], V3f(0.75f, 0.5f, 0.25f)}));
    EXPECT_EQ(valuesOf<float>(fur, "s"), std::vector<float>(2, 0.0f));
    // Neither sticking to the surface nor moved back: the fibres carry no motion.
    EXPECT_EQ(valuesOf<V3f>(fur, "motion_offset"), std::vector<V3f>(2, V3f(0.0f)));
    const std::vector<float> identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Two identity 3x3 matrices, 9 floats per fibre.
    std::vector<float> rotations = identity;
    rotations.insert(rotations.end(), identity.begin(), identity.end());
    EXPECT_EQ(valuesOf<float>(fur, "motion_rotation"), rotations);
    EXPECT_TRUE(fur->getAttribute("P")->isTemporal());
    EXPECT_TRUE(fur->getAttribute("N")->isTemporal());
    // Maps each fibre attribute to the annotation name the result records for the fibre kind.
    for (const auto& entry : std::vector<std::pair<std::string, std::string>>{
             {"P", "P"}, {"id", "fur_id"}, {"N", "surf_n"}, {"s", "surf_s"}, {"t", "surf_t"}, {"length", "length"}})
        EXPECT_EQ(run.result->annotation(QZ::KindFibres, entry.first), entry.second) << entry.first;
}

TEST(Convert, GuidesAreWrittenInTheRestPoseOfTheReference)
{
    // A groom is snapped onto the reference by its bind offsets; a guide
    // set with an explicit reference is moved back by its motion; one
    // without stays where it is.
    struct Case
    {
        const char* what;
        QZ::GeoObject::Ptr guides;
        // The groom's roots at y = 0.5 are moved down onto the floor at y = 0.
        V3f shift;        ///< of the rest pose
        // For the guide set moved back, the rest shift of +0.5 plus this -0.5 puts the final
        // points back at the guides' own positions.
        V3f motionOffset; ///< which the graph's final pass adds
    };
    const std::vector<Case> cases = {
        {"groom", guideStrands(false), V3f(0, -0.5f, 0), V3f(0.0f)},
        {"guide set moved back", guideStrands(true, 1), V3f(0, 0.5f, 0), V3f(0, -0.5f, 0)},
        {"guide set without explicit reference", guideStrands(true, 0), V3f(0.0f), V3f(0.0f)},
    };
    auto expectShifted = [](const std::vector<V3f>& P, const QZ::GeoObject::Ptr& guides, const V3f& shift,
                            const std::string& what) {
        const std::vector<V3f> expected = shiftedGuidePoints(guides, shift);
        ASSERT_EQ(P.size(), expected.size()) << what;
        for (size_t k = 0; k < P.size(); ++k)
            expectNear(P[k], expected[k], 1e-5f, what + ", vertex " + std::to_string(k));
    };
    for (const Case& c : cases) {
        ConvertSetup setup;
        setup.graphObjects = {squareFacingUp("floor"), c.guides};
        setup.input = strandSystemOnly();
        setup.reference = true;
        const GraphRun run = convert(setup);
        ASSERT_TRUE(run.result) << c.what << run.errors;
        const QZ::GeoObject::Ptr fur = restFibres();
        ASSERT_TRUE(fur) << c.what;
        expectShifted(valuesOf<V3f>(fur, "P"), c.guides, c.shift, c.what);
        // The final result is the rest pose plus the motion offset.
        expectShifted(valuesOf<V3f>(run.result->object("guides_fur"), "P"), c.guides, c.shift + c.motionOffset,
                      std::string(c.what) + " after the motion");
        for (const V3f& offset : valuesOf<V3f>(fur, "motion_offset"))
            expectNear(offset, c.motionOffset, 1e-5f, c.what);
        // The reference is the output's surface; "s" and "t" are the surface
        // coordinates of the guides' roots (u = x, v = z on the floor).
        ASSERT_EQ(run.result->surfaceCount(), 1u) << c.what;
        EXPECT_EQ(run.result->surface(0)->name, "floor") << c.what;
        const std::vector<float> s = valuesOf<float>(fur, "s"), t = valuesOf<float>(fur, "t");
        ASSERT_EQ(s.size(), 2u) << c.what;
        ASSERT_EQ(t.size(), 2u) << c.what;
        // The roots lie at x 0.25 and 0.75 and at z 0.5 and 0.25, which give the expected s and t.
        EXPECT_NEAR(s[0], 0.25f, 1e-6f) << c.what;
        EXPECT_NEAR(s[1], 0.75f, 1e-6f) << c.what;
        EXPECT_NEAR(t[0], 0.5f, 1e-6f) << c.what;
        EXPECT_NEAR(t[1], 0.25f, 1e-6f) << c.what;
    }
}

TEST(Convert, AGroomNeedsAReference)
{
    ConvertSetup setup;
    setup.graphObjects = {squareFacingUp("floor"), guideStrands(false)};
    setup.input = strandSystemOnly();
    const GraphRun run = convert(setup);
    // Without input 1, a groom gives no fibres, no output objects and an error asking for the
    // second input.
    EXPECT_FALSE(restFibres());
    EXPECT_EQ(run.result->objectCount(), 0u);
    EXPECT_NE(run.errors.find("Please make sure an object is connected to the second input."), std::string::npos)
        << run.errors;
}

TEST(Convert, FibresToStrandsBuildsANamedSystemFromTheFirstFibresBoundToTheFirstSurface)
{
    QZ::GeoObject::Ptr first = fibresFromCurves("furA", {straightLine(3, V3f(0.2f, 0, 0.2f), V3f(0, 1, 0)),
                                                         straightLine(5, V3f(0.6f, 0, 0.6f), V3f(0, 1, 0))});
    setValues<V3f>(*first, "N", {V3f(0, 1, 0), V3f(0, 1, 0)});
    QZ::GeoObject::Ptr second = fibresFromCurves("furB", {straightLine(2, V3f(0.5f, 0, 0.5f), V3f(0, 1, 0))});
    setValues<V3f>(*second, "N", {V3f(0, 1, 0)});
    ConvertSetup setup;
    setup.graphObjects = {squareFacingUp("floor")};
    setup.input.graphObjects = false;
    setup.input.graphSurfaces = true;
    setup.input.objects = {particles("dots", {V3f(0.0f)}), first, second};
    // Here the node builds a strand system from fibres, with a radius of influence of 0.5.
    setup.parameters = "<conversion type=\"1\" value=\"1\"/>" + floatParameter("radiusOfInfluence", "0.5");
    setup.repeatEnds = 1;
    const GraphRun run = convert(setup);
    ASSERT_TRUE(run.result) << run.errors;
    EXPECT_EQ(run.result->objectCount(), 0u);
    // Only the first fibre object, "furA", is used: the "dots" particles and the later "furB" add
    // no guides, and the system is named after "furA".
    const zqFurloStrandSystem::Ptr system = run.result->strandSystem();
    ASSERT_TRUE(system);
    EXPECT_EQ(system->name(), "furA_strands");
    ASSERT_EQ(system->guides().size(), 2u);
    // One repeated vertex dropped at each end.
    EXPECT_EQ(system->guides()[0].points.size(), 1u);
    EXPECT_EQ(system->guides()[1].points.size(), 3u);
    ASSERT_TRUE(system->surface());
    EXPECT_EQ(system->surface()->mesh()->name(), "floor");
    EXPECT_EQ(system->radiusOfInfluence(), 0.5f);
    // The squared radius is 0.5 * 0.5 = 0.25.
    EXPECT_EQ(system->radiusSquared(), 0.25f);

    // Without a surface on its input there is nothing to bind to.
    setup.input.graphSurfaces = false;
    const GraphRun bare = convert(setup);
    EXPECT_FALSE(bare.result->strandSystem());
    EXPECT_NE(bare.errors.find("No input mesh objects."), std::string::npos) << bare.errors;
}

TEST(Convert, BadInputIsRefusedWithTheObjectAndTheReason)
{
    // Guides of points that are not numbers give no fibres.
    QZ::GeoObject::Ptr broken = strands("broken", {{V3f(std::nanf(""), 0, 0), V3f(0, 1, 0)}}, {V3f(0, 1, 0)});
    setValues<int>(*broken, "system_type", {1});
    ConvertSetup setup;
    setup.graphObjects = {broken};
    setup.input = strandSystemOnly();
    {
        CapturedStdout out;
        const GraphRun run = convert(setup);
        ASSERT_TRUE(run.result) << run.errors;
        EXPECT_EQ(run.result->objectCount(), 0u);
        EXPECT_NE(out.text().find("Strand system \"broken\" has no guide with usable points"), std::string::npos)
            << out.text();
    }
    // More repeated ends than vertex indices can hold.
    setup.graphObjects = {guideStrands(true)};
    // Two times INT_MAX/2 repeated vertices, plus the guides' own points, exceed what int vertex
    // counts can hold, so the conversion is refused with a message naming the system and
    // "repeatEnds".
    setup.repeatEnds = std::numeric_limits<int>::max() / 2;
    {
        const GraphRun run = convert(setup);
        EXPECT_FALSE(restFibres());
        EXPECT_NE(run.errors.find("Strand system \"guides\" with \"repeatEnds\""), std::string::npos) << run.errors;
    }
    // A radius that is not a finite non-negative number means no cut-off.
    QZ::GeoObject::Ptr fibres = fibresFromCurves("fur", {straightLine(3, V3f(0.2f, 0, 0.2f), V3f(0, 1, 0))});
    setValues<V3f>(*fibres, "N", {V3f(0, 1, 0)});
    // Each radius text is refused: the system is still built with a radius of 0, and the message
    // names the "Radius Of Influence" parameter.
    for (const char* radius : {"0/0", "1/0", "-2"}) {
        ConvertSetup toStrands;
        toStrands.graphObjects = {squareFacingUp("floor")};
        toStrands.input.graphObjects = false;
        toStrands.input.graphSurfaces = true;
        toStrands.input.objects = {fibres};
        toStrands.parameters = "<conversion type=\"1\" value=\"1\"/>" + floatParameter("radiusOfInfluence", radius);
        CapturedStdout out;
        const GraphRun run = convert(toStrands);
        ASSERT_TRUE(run.result && run.result->strandSystem()) << radius << run.errors;
        EXPECT_EQ(run.result->strandSystem()->radiusOfInfluence(), 0.0f) << radius;
        EXPECT_NE(out.text().find("\"Radius Of Influence\""), std::string::npos) << radius << out.text();
    }
}

TEST(Convert, ResultsDoNotDependOnThreadCount)
{
    std::vector<std::vector<V3f>> curves;
    std::vector<V3f> normals;
    for (int i = 0; i < 2000; ++i) {
        // 2000 guides laid out in 40 columns along x (steps of 1/40) and 50 rows along z (steps of
        // 1/50), cut to 2 to 6 points each, so the fibres vary in length.
        std::vector<V3f> points = bentLine(V3f(float(i % 40) / 40.0f, 0.3f, float(i / 40) / 50.0f));
        points.resize(size_t(2 + i % 5));
        curves.push_back(points);
        normals.push_back(V3f(0, 1, 0));
    }
    ConvertSetup setup;
    setup.graphObjects = {squareFacingUp("floor"), strands("guides", curves, normals)};
    setup.input = strandSystemOnly();
    setup.reference = true;
    setup.repeatEnds = 2;
    setup.threads = 1;
    const GraphRun one = convert(setup);
    setup.threads = 2;
    const GraphRun two = convert(setup);
    ASSERT_TRUE(one.result && two.result) << one.errors << two.errors;
    const QZ::GeoObject::Ptr a = one.result->object("guides_fur"), b = two.result->object("guides_fur");
    // P after the final pass: the rest pose moved by the motion.
    ASSERT_TRUE(a && b);
    // The exact equality of points, coordinates and offsets between the one- and two-thread runs
    // shows that splitting the work does not change any value.
    EXPECT_EQ(valuesOf<V3f>(a, "P"), valuesOf<V3f>(b, "P"));
    EXPECT_EQ(valuesOf<float>(a, "s"), valuesOf<float>(b, "s"));
    EXPECT_EQ(valuesOf<V3f>(a, "motion_offset"), valuesOf<V3f>(b, "motion_offset"));
}
