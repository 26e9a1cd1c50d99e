/*
 * Tests the width node, which writes a float "width" attribute onto the "fur" fibres. One value is
 * written per vertex, or two fewer per fibre when varying interpolation is on. Each run builds a
 * small graph with seed 11, a registered test source, an import node for groom objects, and the
 * width node with id 2, then evaluates it under a host context that carries the varying flag and
 * the global width. The expected numbers blend from a base of 0.2 to a tip of 0.1 along a position
 * u, and are then changed by the multiplier, the minimum, the random factor, the global width and
 * the groom width. Further tests cover thread independence, the ordering given by rootID, errors
 * for inconsistent fibres, and fibres made by the grow node.
 */
#include "nodes/zqFurloWidth.h"

#include "FibreSeed.h"
#include "zqFurloApplicationContext.h"
#include "zqFurloGraph.h"

#include "ExpectNear.h"
#include "GeoTestUtil.h"
#include "GraphBuilding.h"

#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <functional>

using QZ::V3f;

namespace {

/// A Fibres object "fur" from the vertices of each fibre; fibre j has id 100 + j.
QZ::GeoObject::Ptr fibres(const std::vector<std::vector<V3f>>& curves)
{
    return fibresFromCurves("fur", curves);
}

/// `count` vertices one unit apart up the y axis, from x.
std::vector<V3f> straight(int count, float x = 0.0f)
{
    std::vector<V3f> curve;
    for (int k = 0; k < count; ++k)
        curve.push_back(V3f(x, float(k), 0));
    return curve;
}

// Builds one parameter element tagged type 3, which every scalar width setting uses. Its value may
// be an expression such as "$P[1]".
std::string parameter(const std::string& key, const std::string& value)
{
    return "<" + key + " type=\"3\" value=\"" + value + "\"/>";
}

// Wraps a graph run. widths() assumes that "fur" and its width attribute exist, so callers check
// hasWidths() first.
struct WidthRun : GraphRun
{

    const std::vector<float>& widths() const
    {
        return result->object("fur")->getAttribute<float>("width")->values();
    }
    // Checks the object before the attribute, so it returns false instead of dereferencing a
    // missing object.
    bool hasWidths() const { return result->object("fur") && result->object("fur")->hasAttribute("width"); }
};

/// Evaluates testsource → width over the graph objects (graph seed 11,
/// width Id 2); `groom`, when given, reaches input 1 through an import node.
WidthRun width(const std::string& parameters, const std::vector<QZ::GeoObject::Ptr>& objects, int varying = 0,
               float globalWidth = 1.0f, const std::vector<QZ::GeoObject::Ptr>& groom = {})
{
    TestSourceSettings source;
    source.kinds = {QZ::KindFibres};
    source.graphSurfaces = true;
    registerTestSource("widthtest_source", source);
    WidthRun run;
    std::string xml = R"(<furlo root="width1" seed="11"/>
        <source1 type="widthtest_source"><id type="1" value="1"/></source1>
        <groom1 type="import"><id type="1" value="3"/><geometry type="4" value="*"/><type type="1" value="1"/></groom1>
        <width1 type="width"><id type="1" value="2"/><input0 type="8" value="1"/>)";
    // Input 1 is wired to groom1 (id 3) only when groom objects are given. Otherwise the import
    // node sits unconnected.
    if (!groom.empty())
        xml += R"(<input1 type="8" value="3"/>)";
    run.graph->document().load_string((xml + parameters + "</width1>").c_str());
    addObjects(*run.graph, objects);
    addObjects(*run.graph, groom);
    TestHostContext context;
    // varying set to 1 selects the varying mode, with two fewer values per fibre.
    context.varying = varying;
    context.width = globalWidth;
    evaluateLogged(context, run);
    return run;
}

} // namespace

TEST(Width, ProfileBlendsFromBaseToTipAlongTheRunningSumOfSquaredSegmentLengths)
{
    const std::vector<V3f> unequal = {V3f(0, 0, 0), V3f(0, 2, 0), V3f(0, 3, 0), V3f(0, 4, 0), V3f(0, 5, 0)};
    // u at a vertex is the running sum of squared segment lengths divided by the total. With four
    // equal segments, u is 0, 0.25, 0.5, 0.75 and 1, giving widths from 0.2 to 0.1 in steps of
    // 0.025. A base parameter of 0.5 holds the base width up to u = 0.5. A tip parameter of 0.5
    // reaches the tip width there. Widths never go below the 1e-5 floor. When the total length is
    // zero, every u stays 0, so every vertex keeps the base width.
    struct Case { std::string name; std::vector<V3f> curve; std::string parameters; std::vector<float> expected; } cases[] = {
        {"defaults, 4 equal segments", straight(5), "", {0.2f, 0.175f, 0.15f, 0.125f, 0.1f}},
        {"defaults, 5 equal segments", straight(6), "", {0.2f, 0.18f, 0.16f, 0.14f, 0.12f, 0.1f}},
        // Squared lengths 4, 1, 1, 1: u = 0, 4/7, 5/7, 6/7, 1.
        {"first segment twice as long", unequal, "",
         {0.2f, 0.2f - 0.1f * 4 / 7, 0.2f - 0.1f * 5 / 7, 0.2f - 0.1f * 6 / 7, 0.1f}},
        {"base parameter 0.5", straight(5), parameter("baseParameter", "0.5"), {0.2f, 0.2f, 0.2f, 0.15f, 0.1f}},
        {"tip parameter 0.5", straight(5), parameter("tipParameter", "0.5"), {0.2f, 0.15f, 0.1f, 0.1f, 0.1f}},
        {"multiplier 3", straight(5), parameter("widthMultiplier", "3"), {0.6f, 0.525f, 0.45f, 0.375f, 0.3f}},
        {"multiplier 0 gives the minimum", straight(3), parameter("widthMultiplier", "0"), {1e-5f, 1e-5f, 1e-5f}},
        {"minimum above the profile", straight(3), parameter("minimumWidth", "0.17"), {0.2f, 0.17f, 0.17f}},
        {"per-vertex base width", straight(3), parameter("baseWidth", "$P[1]") + parameter("tipWidth", "$P[1]"),
         {1e-5f, 1.0f, 2.0f}},
        {"zero length keeps the base width", {V3f(1), V3f(1), V3f(1)}, "", {0.2f, 0.2f, 0.2f}},
    };
    for (const Case& c : cases) {
        // Each case evaluates a single fibre on its own.
        const WidthRun run = width(c.parameters, {fibres({c.curve})});
        ASSERT_TRUE(run.hasWidths()) << c.name << run.errors;
        expectNear(run.widths(), c.expected, 1e-6f, c.name);
    }
}

TEST(Width, VaryingInterpolationGivesTwoFewerValuesBlendedBetweenNeighbouringVertices)
{
    // 7 vertices, 5 samples at x = 0, 1.4, 2.8, 4.2, 5.6; the profile is linear in x here.
    const WidthRun run = width("", {fibres({straight(7), straight(4, 1), straight(2, 2), straight(7, 3)})}, 1);
    ASSERT_TRUE(run.hasWidths()) << run.errors;
    std::vector<float> expected;
    // Sample k sits at vertex position x = k·n/m for n vertices and m values, so the step is 7/5.
    // On these straight fibres u equals x/6.
    for (float x : {0.0f, 1.4f, 2.8f, 4.2f, 5.6f})
        expected.push_back(0.2f - 0.1f * x / 6.0f);
    // 4 vertices: step 2, x = 0, 2 -> u = 0 and the blend of u = 2/3 and 1 at fraction 0.
    std::vector<float> all = expected;
    all.push_back(0.2f);
    all.push_back(0.2f - 0.1f * 2.0f / 3.0f);
    // The two-vertex fibre adds no values, so the list runs 5 + 2 + 0 + 5.
    all.insert(all.end(), expected.begin(), expected.end());
    expectNear(run.widths(), all, 1e-6f, "varying");
}

TEST(Width, RandomFactorAndGlobalWidthScaleEachFibre)
{
    const WidthRun run = width(parameter("widthRandom", "1"), {fibres({straight(2), straight(2, 1), straight(2, 2)})},
                               0, 2.0f);
    ASSERT_TRUE(run.hasWidths()) << run.errors;
    const std::vector<float>& widths = run.widths();
    for (size_t j = 0; j < 3; ++j) {
        // Each fibre's generator is seeded from its id, the graph seed 11 and the node id 2. With
        // widthRandom r, the factor is (1 - r + r·nextf()) times the global width.
        Imath::Rand32 random(fibreSeed(100.0f + float(j), 11, 2));
        const float factor = random.nextf() * 2.0f;
        EXPECT_NEAR(widths[2 * j], 0.2f * factor, 1e-6f) << j;
        EXPECT_NEAR(widths[2 * j + 1], 0.1f * factor, 1e-6f) << j;
    }

    const WidthRun half = width(parameter("widthRandom", "0.5"), {fibres({straight(2)})});
    Imath::Rand32 random(fibreSeed(100.0f, 11, 2));
    // At r = 0.5 the factor lies between 0.5 and 1, with the global width at its default of 1.
    EXPECT_NEAR(half.widths()[0], 0.2f * (random.nextf() * 0.5f + 0.5f), 1e-6f);
}

TEST(Width, ResultsDoNotDependOnThreadCount)
{
    std::vector<std::vector<V3f>> curves;
    for (int j = 0; j < 2000; ++j) {
        // Lengths cycle from 3 to 11 vertices, and raising the last vertex in z makes the final
        // segment unequal, so u varies across fibres.
        std::vector<V3f> curve = straight(3 + j % 9, float(j));
        curve.back().z = float(j % 5);
        curves.push_back(curve);
    }
    const std::string settings = parameter("widthRandom", "0.7") + parameter("baseParameter", "0.2");
    WidthRun one, two;
    {
        // global_control caps TBB parallelism only while it is in scope, so each run happens under
        // its own limit.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
        one = width(settings, {fibres(curves)}, 1);
    }
    {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
        two = width(settings, {fibres(curves)}, 1);
    }
    ASSERT_TRUE(one.hasWidths()) << one.errors;
    EXPECT_EQ(one.widths(), two.widths());
}

TEST(Width, GroomWidthScalesByTheStrandWeights)
{
    auto mesh = squareFacingUp("floor", 10.0f, V3f(-5, 0, -5));
    auto groom = [](bool withWidth) {
        auto object = strands("groom", {{{0, 0, 0}, {0, 1, 0}}}, {V3f(0, 1, 0)});
        if (withWidth)
            object->createAttribute<float>("width", 1, 0)->writableValues() = {3};
        return object;
    };
    auto fur = fibres({straight(3), straight(3, 1)});
    // One Pref and one Nref per fibre place both roots on the floor mesh, where the groom strand's
    // width can reach them.
    fur->createAttribute<V3f>("Pref", 2, 0)->writableValues() = {V3f(0), V3f(1, 0, 0)};
    fur->createAttribute<V3f>("Nref", 2, 0)->writableValues().assign(2, V3f(0, 1, 0));

    const WidthRun scaled = width("", {fur->deepCopy()}, 0, 1.0f, {mesh, groom(true)});
    ASSERT_TRUE(scaled.hasWidths()) << scaled.errors;
    // The groom width of 3 triples the default profile of 0.2, 0.15 and 0.1.
    expectNear(scaled.widths(), {0.6f, 0.45f, 0.3f, 0.6f, 0.45f, 0.3f}, 1e-6f, "groom width 3");
    const WidthRun ignored = width("", {fur->deepCopy()}, 0, 1.0f, {mesh, groom(false)});
    ASSERT_TRUE(ignored.hasWidths()) << ignored.errors;
    expectNear(ignored.widths(), {0.2f, 0.15f, 0.1f, 0.2f, 0.15f, 0.1f}, 1e-6f, "groom without width");
    // A groom without widths is no error: the profile is simply left unscaled.
    EXPECT_EQ(ignored.errors, "");
}

TEST(Width, ReplacesAnOldWidthAndAnnotatesIt)
{
    auto fur = fibres({straight(3)});
    // The old attribute holds 99 values, and the node must replace it with 3 per-vertex values.
    fur->createAttribute<float>("width", 99, 0);
    const WidthRun run = width("", {fur});
    ASSERT_TRUE(run.hasWidths()) << run.errors;
    EXPECT_EQ(run.widths().size(), 3u);
    EXPECT_EQ(run.result->annotation(QZ::KindFibres, "width"), "width");
}

TEST(Width, WidthsFollowFibreOrderWhereverTheFibresKeepTheirVertices)
{
    // Fibre 0 has a long first segment, fibre 1 is straight; their widths
    // come one fibre after the other whatever "rootID" says.
    const std::vector<V3f> unequal = {V3f(0, 0, 0), V3f(0, 2, 0), V3f(0, 3, 0)};
    // Fibre 0 has squared lengths 4 and 1, so its middle u is 4/5 and its width is 0.12. Fibre 1
    // has only its two ends.
    const std::vector<float> expected = {0.2f, 0.2f - 0.1f * 4 / 5, 0.1f, 0.2f, 0.1f};
    struct Case { const char* name; std::vector<V3f> points; std::vector<int> roots; } cases[] = {
        {"second fibre stored first", {V3f(5, 0, 0), V3f(5, 1, 0), unequal[0], unequal[1], unequal[2]}, {2, 0}},
        {"unused vertex between them", {unequal[0], unequal[1], unequal[2], V3f(9), V3f(5, 0, 0), V3f(5, 1, 0)},
         {0, 4}},
    };
    for (const Case& c : cases) {
        auto fur = fibres({unequal, straight(2, 5)});
        setValues(*fur, "P", c.points);
        setValues(*fur, "rootID", c.roots);
        const WidthRun run = width("", {fur});
        ASSERT_TRUE(run.hasWidths()) << c.name << run.errors;
        expectNear(run.widths(), expected, 1e-6f, c.name);
    }
}

TEST(Width, InconsistentFibresAreReportedInsteadOfReadOutOfBounds)
{
    // Each spoiler breaks one assumption about the layout or the attributes, such as a root or
    // count past P, a negative value, a short rootID, or an id that is missing or stored as int.
    struct Case { const char* name; std::function<void(QZ::GeoObject&)> spoil; } cases[] = {
        {"root beyond P", [](QZ::GeoObject& o) { o.getAttribute<int>("rootID")->writableValues()[1] = 5; }},
        {"negative root", [](QZ::GeoObject& o) { o.getAttribute<int>("rootID")->writableValues()[0] = -1; }},
        {"negative count", [](QZ::GeoObject& o) { o.getAttribute<int>("numVertices")->writableValues()[0] = -3; }},
        {"count beyond P", [](QZ::GeoObject& o) { o.getAttribute<int>("numVertices")->writableValues()[1] = 9; }},
        {"short rootID", [](QZ::GeoObject& o) { o.createAttribute<int>("rootID", 1, 0); }},
        {"no id", [](QZ::GeoObject& o) { o.removeAttribute("id"); }},
        {"int id", [](QZ::GeoObject& o) { o.createAttribute<int>("id", 2, 0); }},
        {"no P", [](QZ::GeoObject& o) { o.removeAttribute("P"); }},
    };
    for (const Case& c : cases) {
        auto fur = fibres({straight(3), straight(3, 1)});
        c.spoil(*fur);
        const WidthRun run = width("", {fur});
        EXPECT_NE(run.errors.find("no widths are written"), std::string::npos) << c.name << run.errors;
        // Either the object is dropped or it comes back without widths. Both count as not writing
        // past its data.
        EXPECT_TRUE(run.result->objectCount() == 0u || !run.hasWidths()) << c.name;
    }
}

TEST(Width, WidensTheFibresTheGrowNodeMakes)
{
    auto dots = boost::make_shared<QZ::GeoObject>("dots", QZ::KindParticles);
    const int n = 2;
    dots->createAttribute<V3f>("P", n, 0)->writableValues() = {V3f(0), V3f(1, 0, 0)};
    dots->createAttribute<V3f>("N", n, 0)->writableValues().assign(2, V3f(0, 1, 0));
    dots->createAttribute<V3f>("Pref", n, 0)->writableValues() = {V3f(0), V3f(1, 0, 0)};
    dots->createAttribute<V3f>("Nref", n, 0)->writableValues().assign(2, V3f(0, 1, 0));
    dots->createAttribute<float>("id", n, 0)->writableValues() = {0, 1};
    for (const char* name : {"s", "t", "faceindex"})
        dots->createAttribute<float>(name, n, 0);
    dots->createAttribute<V3f>("motion_offset", n, 0);
    // Each particle carries nine rotation values, here an identity matrix.
    dots->createAttribute<float>("motion_rotation", 9 * n, 0)->writableValues() = {1, 0, 0, 0, 1, 0, 0, 0, 1,
                                                                                 1, 0, 0, 0, 1, 0, 0, 0, 1};
    registerTestNodeTypes();
    auto graph = boost::make_shared<zqFurloGraph>();
    graph->document().load_string(R"(<furlo root="width1"/>
        <source1 type="testsource"><id type="1" value="1"/></source1>
        <grow1 type="grow"><id type="1" value="2"/><input0 type="8" value="1"/><segmentCount type="1" value="4"/></grow1>
        <width1 type="width"><id type="1" value="3"/><input0 type="8" value="2"/></width1>)");
    graph->addObject(dots);
    TestHostContext context;
    context.varying = 1;
    // segmentCount 4 grows fibres of 5 vertices from the two particles, and the output object is
    // named "dots_grow1".
    const zqFurloData::Ptr result = context.evaluate(graph, 1.0f, true);
    const QZ::GeoObject::Ptr fur = result->object("dots_grow1");
    ASSERT_TRUE(fur);
    // 5 vertices, 3 varying values per fibre at x = 0, 5/3, 10/3.
    std::vector<float> profile;
    for (float x : {0.0f, 5.0f / 3.0f, 10.0f / 3.0f})
        profile.push_back(0.2f - 0.1f * x / 4.0f);
    std::vector<float> expected = profile;
    expected.insert(expected.end(), profile.begin(), profile.end());
    expectNear(fur->getAttribute<float>("width")->values(), expected, 1e-6f, "grown fibres");
}
