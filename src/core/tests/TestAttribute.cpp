/*
 * Tests of the attribute node. Each test builds fibres (through fourFibres or shapedFibres) or
 * particles, then runs them through addAttribute. addAttribute registers a test source, writes
 * graph XML that feeds the source into an attribute node of Id 2, and evaluates it, capturing
 * stdout. The checks read the resulting attribute values and the result's annotations; the tests
 * of bad input look for the node's reports in the captured stdout. The parameter helpers emit
 * elements of the form floatParameter uses, each with its own type code, and extra combines four
 * of them into the usual attribute settings.
 */
#include "nodes/zqFurloAttribute.h"

#include "ExpectNear.h"
#include "GeoTestUtil.h"
#include "ShapedFibres.h"

#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <functional>

using QZ::V3f;

namespace {

// Type code 4 is used for strings such as attribute names and mapping names.
std::string stringParameter(const std::string& key, const std::string& value)
{
    return "<" + key + " type=\"4\" value=\"" + value + "\"/>";
}

// Type code 1 is used for ints. The value stays a string, so tests can pass out-of-range text such
// as "1e30" or "-3".
std::string intParameter(const std::string& key, const std::string& value)
{
    return "<" + key + " type=\"1\" value=\"" + value + "\"/>";
}

// Type code 5 is used for the vector "default", whose value may be a literal such as "[0.5, 2, 3]"
// or an expression such as "$P * 2".
std::string vectorParameter(const std::string& key, const std::string& value)
{
    return "<" + key + " type=\"5\" value=\"" + value + "\"/>";
}

/// An attribute "extra" of type `type` ("0" float, "1" vector) and detail
/// `detail` whose value is `value`.
std::string extra(const std::string& type, const std::string& detail, const std::string& value)
{
    // The detail codes the tests rely on are 0 per fibre, 1 per vertex, 2 varying and 3 constant.
    // For example, extra("0", "3", "[7, 8, 9]") gives one float, 7.
    return stringParameter("attribute", "extra") + intParameter("type", type) + intParameter("detail", detail) +
           vectorParameter("default", value);
}

/// Fibres "fur" of 6, 3, 1 and 2 vertices up the y axis from x = 0, 1, 2, 3,
/// with "strandu" and ids 100 to 103.
QZ::GeoObject::Ptr fourFibres()
{
    // Each fibre j gets vertices (j, k, 0) for k = 0 … count-1, 12 vertices in all. So "$P[1] +
    // $P[0] * 10" at fibre 1, vertex 2 gives 2 + 10 = 12.
    std::vector<ShapedFibre> fibres;
    const int counts[] = {6, 3, 1, 2};
    for (int j = 0; j < 4; ++j)
        fibres.push_back({straightLine(counts[j], V3f(float(j), 0, 0), V3f(0, 1, 0))});
    return shapedFibres(fibres);
}

// Adds to GraphRun the stdout captured during evaluation. The accessors return a null object, or
// whatever valuesOf gives for one, when evaluation produced no result.
struct AttributeRun : GraphRun
{
    std::string information;

    QZ::GeoObject::Ptr object(const std::string& name = "fur") const
    {
        return result ? result->object(name) : QZ::GeoObject::Ptr();
    }
    std::vector<float> floats(const std::string& name = "extra", const std::string& objectName = "fur") const
    {
        return valuesOf<float>(object(objectName), name);
    }
    std::vector<V3f> vectors(const std::string& name = "extra", const std::string& objectName = "fur") const
    {
        return valuesOf<V3f>(object(objectName), name);
    }
};

// varyingInterp is copied into the host context's varying setting. groom objects are added to the
// graph and reach input 1 only through the import node.
struct AttributeSettings
{
    int varyingInterp = 0;
    std::vector<QZ::GeoObject::Ptr> groom; ///< reaches input 1 through an import of a groom
    int threads = 0;                       ///< > 0: evaluated in an arena of that many threads
};

/// Evaluates a test source serving copies of `objects` (points, fibres and
/// feathers) into an attribute node (Id 2) with `parameters`.
AttributeRun addAttribute(const std::string& parameters, const std::vector<QZ::GeoObject::Ptr>& objects,
                          const AttributeSettings& settings = AttributeSettings())
{
    // The source serves all three kinds, so the same helper can feed particles, fibres and
    // feathers.
    TestSourceSettings source;
    source.kinds = {QZ::KindParticles, QZ::KindFibres, QZ::KindFeather};
    registerTestSource("attributetest_source", source);
    AttributeRun run;
    // The import node groom1 (Id 3) is always declared, but it only matters once input1 points at
    // it.
    std::string xml = R"(<furlo root="attribute1" seed="3"/>
        <source1 type="attributetest_source"><id type="1" value="1"/></source1>
        <groom1 type="import"><id type="1" value="3"/><geometry type="4" value="*"/><type type="1" value="1"/></groom1>
        <attribute1 type="attribute"><id type="1" value="2"/><input0 type="8" value="1"/>)";
    // Without groom objects input 1 stays unconnected, so the node sees only the source.
    if (!settings.groom.empty())
        xml += R"(<input1 type="8" value="3"/>)";
    run.graph->document().load_string((xml + parameters + "</attribute1>").c_str());
    // Copies are added so that objects a test reuses across cases, such as fur in the loops below,
    // are not changed by earlier runs.
    for (const QZ::GeoObject::Ptr& object : objects)
        run.graph->addObject(object->deepCopy());
    addObjects(*run.graph, settings.groom);
    TestHostContext context;
    context.varying = settings.varyingInterp;
    // Capture starts before evaluation, because the node reports bad parameters and bad fibres on
    // stdout rather than in run.errors.
    CapturedStdout information;
    // A task_arena of the given size bounds how many threads the evaluation can use; otherwise
    // TBB's default applies.
    if (settings.threads > 0)
        tbb::task_arena(settings.threads).execute([&] { evaluateLogged(context, run); });
    else
        evaluateLogged(context, run);
    run.information = information.text();
    return run;
}

} // namespace

TEST(Attribute, DetailTypesGiveOneValuePerFibreVertexOrVaryingPosition)
{
    // Value counts follow the detail: 4 per fibre, 12 per vertex, 1 constant. For varying with
    // interpolation the fibres of 6 and 3 vertices give 6-2=4 and 3-2=1 values, 0 1 2 3 and 10,
    // five in all.
    struct Case { const char* name; std::string parameters; int varyingInterp; std::vector<float> expected; } cases[] = {
        {"float uniform takes the first component", extra("0", "0", "[0.5, 2, 3]"), 0, {0.5f, 0.5f, 0.5f, 0.5f}},
        {"uniform reads the element", extra("0", "0", "$id - 100"), 0, {0, 1, 2, 3}},
        {"vertex reads each vertex", extra("0", "1", "$P[1] + $P[0] * 10"), 0,
         {0, 1, 2, 3, 4, 5, 10, 11, 12, 20, 30, 31}},
        {"varying without interpolation is per vertex", extra("0", "2", "$P[1]"), 0,
         {0, 1, 2, 3, 4, 5, 0, 1, 2, 0, 0, 1}},
        // Two fewer per fibre, from the first vertices; none for fibres of 1 and 2 vertices.
        {"varying with interpolation", extra("0", "2", "$P[1] + $P[0] * 10"), 1, {0, 1, 2, 3, 10}},
        {"constant", extra("0", "3", "[7, 8, 9]"), 0, {7}},
        {"vertex interpolation leaves the vertex detail alone", extra("0", "1", "$P[1]"), 1,
         {0, 1, 2, 3, 4, 5, 0, 1, 2, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        AttributeSettings settings;
        settings.varyingInterp = c.varyingInterp;
        const AttributeRun run = addAttribute(c.parameters, {fourFibres()}, settings);
        ASSERT_TRUE(run.object()) << c.name << run.errors;
        expectNear(run.floats(), c.expected, 1e-6f, c.name);
    }

    // With a uniform vector detail, $id is read per fibre, so the z components run 100 to 103.
    const AttributeRun vectors = addAttribute(extra("1", "0", "[0.5, 2, $id]"), {fourFibres()});
    EXPECT_EQ(vectors.vectors(), (std::vector<V3f>{V3f(0.5f, 2, 100), V3f(0.5f, 2, 101), V3f(0.5f, 2, 102),
                                                   V3f(0.5f, 2, 103)}));
}

TEST(Attribute, PointsGetOneValuePerPoint)
{
    // For particles every detail code (0, 1, 2) gives one value per point, here each point
    // doubled.
    auto dots = particles("dots", {V3f(1, 0, 0), V3f(2, 0, 0), V3f(3, 0, 0)});
    for (const std::string detail : {"0", "1", "2"}) {
        const AttributeRun run = addAttribute(extra("1", detail, "$P * 2"), {dots});
        EXPECT_EQ(run.vectors("extra", "dots"), (std::vector<V3f>{V3f(2, 0, 0), V3f(4, 0, 0), V3f(6, 0, 0)}))
            << detail << run.errors;
    }
}

TEST(Attribute, ReplacesAnExistingAttributeOfAnotherType)
{
    auto fur = fourFibres();
    // Seven ints under the same name must be dropped, not converted. The result is four vectors,
    // one per fibre.
    setValues(*fur, "extra", std::vector<int>{1, 2, 3, 4, 5, 6, 7});
    const AttributeRun run = addAttribute(extra("1", "0", "[1, 2, 3]"), {fur});
    ASSERT_TRUE(run.object()) << run.errors;
    EXPECT_FALSE(run.object()->getAttribute<int>("extra"));
    EXPECT_EQ(run.vectors(), std::vector<V3f>(4, V3f(1, 2, 3)));
}

TEST(Attribute, GroomAttributeScalesTheValueByTheGuideWeights)
{
    // A single groom strand, with or without a "thickness" of 3. With the attribute, each of the 5
    // fur vertices gets 0.5 * 3 = 1.5; without it, the value stays at 0.5 and no error is logged.
    auto groom = [](bool withAttribute) {
        auto object = strands("groom", {{{0, 0, 0}, {0, 1, 0}}}, {V3f(0, 1, 0)});
        if (withAttribute)
            setValues(*object, "thickness", std::vector<float>{3});
        return object;
    };
    auto fur = fibresFromCurves("fur", {straightLine(3, V3f(0), V3f(0, 1, 0)), straightLine(2, V3f(1, 0, 0), V3f(0, 1, 0))});
    setValues(*fur, "Pref", std::vector<V3f>{V3f(0), V3f(1, 0, 0)});
    setValues(*fur, "Nref", std::vector<V3f>(2, V3f(0, 1, 0)));
    const std::string parameters = extra("0", "1", "0.5") + boolParameter("sampleGroom", true) +
                                   stringParameter("groomAttribute", "thickness");
    for (bool withAttribute : {true, false}) {
        AttributeSettings settings;
        // The groom objects reach input 1 only through the import node, and both the floor and the
        // strand are handed to it.
        settings.groom = {squareFacingUp("floor", 10.0f, V3f(-5, 0, -5)), groom(withAttribute)};
        const AttributeRun run = addAttribute(parameters, {fur}, settings);
        ASSERT_TRUE(run.object()) << run.errors;
        expectNear(run.floats(), std::vector<float>(5, withAttribute ? 1.5f : 0.5f), 1e-6f,
                   withAttribute ? "groom attribute 3" : "groom without the attribute");
        EXPECT_EQ(run.errors, "");
    }
}

TEST(Attribute, RootPositionFaceIndexAndCurveBasis)
{
    auto fur = fourFibres();
    auto& faceIndex = setValues(*fur, "faceindex", std::vector<float>{1, 2, 3, 4});
    (void)faceIndex;
    // Of the two flag bits set here, the test expects only 0x1 to survive the node.
    fur->getAttribute("faceindex")->setFlags(0x8 | 0x1);
    auto dots = particles("dots", {V3f(1, 2, 3), V3f(4, 5, 6)});
    const std::string geometric = boolParameter("addRootPosition", true) + boolParameter("addFaceIndex", true);
    // As expected here, "1" stores 0 and "2" stores 1 under "curveBasis", while "0" and the
    // out-of-range "-3" store nothing.
    struct Case { const char* basis; std::vector<int> expected; } cases[] = {{"0", {}}, {"1", {0}}, {"2", {1}}, {"-3", {}}};
    for (const Case& c : cases) {
        const AttributeRun run = addAttribute(geometric + intParameter("curveBasis", c.basis), {fur, dots});
        ASSERT_TRUE(run.object()) << run.errors;
        EXPECT_EQ(valuesOf<int>(run.object(), "curveBasis"), c.expected) << c.basis;
        EXPECT_EQ(run.vectors("root"), (std::vector<V3f>{V3f(0, 0, 0), V3f(1, 0, 0), V3f(2, 0, 0), V3f(3, 0, 0)}));
        // The particles get a "root" attribute too, but it stays zero. The "surf_P" annotation is
        // still recorded for both kinds.
        EXPECT_EQ(run.vectors("root", "dots"), std::vector<V3f>(2, V3f(0))); // filled for fibres only
        EXPECT_EQ(run.result->annotation(QZ::KindFibres, "root"), "surf_P");
        EXPECT_EQ(run.result->annotation(QZ::KindParticles, "root"), "surf_P");
        EXPECT_EQ(run.object()->getAttribute("faceindex")->flags(), 0x1u);
        EXPECT_EQ(run.result->annotation(QZ::KindFibres, "faceindex"), "faceindex");
        EXPECT_EQ(run.result->annotation(QZ::KindParticles, "faceindex"), ""); // the points have none
    }
}

TEST(Attribute, TangentsFollowTheFibreWithClampedParametersAtRootAndTip)
{
    // Vertex ranges in the 12 tangents: 0–4 up y, 5–7 along x with spacing 0.5, 8 the single
    // vertex, 9–11 the corner fibre.
    std::vector<ShapedFibre> fibres = {{straightLine(5, V3f(0), V3f(0, 1, 0))},
                                       {straightLine(3, V3f(2, 0, 0), V3f(1, 0, 0), 0.5f)},
                                       {{V3f(5, 5, 5)}},
                                       {{V3f(0), V3f(0, 1, 0), V3f(1, 1, 0)}}};
    const AttributeRun run = addAttribute(boolParameter("addTangent", true), {shapedFibres(fibres)});
    ASSERT_TRUE(run.object()) << run.errors;
    const std::vector<V3f> tangents = run.vectors("tangent");
    ASSERT_EQ(tangents.size(), 12u);
    for (size_t k = 0; k < 5; ++k)
        expectNear(tangents[k], V3f(0, 1, 0), 1e-6f, "up the y axis");
    for (size_t k = 5; k < 8; ++k)
        expectNear(tangents[k], V3f(1, 0, 0), 1e-6f, "along x");
    EXPECT_EQ(tangents[8], V3f(0)); // one vertex: no direction
    // Round a corner the tangent turns from up the first segment to along the last.
    EXPECT_GT(tangents[9].y, 0.99f);
    EXPECT_GT(tangents[11].x, 0.99f);
    // The middle vertex of the corner lies between an up segment and an x segment, so its tangent
    // has equal x and y parts.
    EXPECT_NEAR(tangents[10].x, tangents[10].y, 1e-6f);
    for (size_t k = 9; k < 12; ++k)
        EXPECT_NEAR(tangents[k].length(), 1.0f, 1e-6f) << k;
}

TEST(Attribute, TangentsAreTakenThroughTheFibrePointsEitherSide)
{
    // Uneven parameters, and parameters that go back: every tangent is the
    // direction between the points 0.05 before and after, or zero.
    const std::vector<V3f> P = {V3f(0), V3f(0, 1, 0), V3f(1, 2, 0), V3f(1, 3, 1), V3f(0, 3, 2)};
    // Three "strandu" sets: uneven steps, a parameter that goes back (0.6 then 0.3), and three
    // repeats of 0.5.
    for (const std::vector<float>& u : {std::vector<float>{0, 0.1f, 0.5f, 0.55f, 1}, std::vector<float>{0, 0.6f, 0.3f, 0.9f, 1},
                                        std::vector<float>{0, 0.5f, 0.5f, 0.5f, 1}}) {
        auto fur = shapedFibres({{P}});
        setValues(*fur, "strandu", u);
        const AttributeRun run = addAttribute(boolParameter("addTangent", true), {fur});
        const std::vector<V3f> tangents = run.vectors("tangent");
        ASSERT_EQ(tangents.size(), P.size()) << run.errors;
        for (size_t k = 0; k < P.size(); ++k) {
            // The expected tangent is the normalized difference between fibrePointAt at u - 0.05
            // and at u + 0.05, using the same P and u the node reads.
            const V3f a = zqFurloAttribute::fibrePointAt(P.data(), u.data(), 5, u[k] - 0.05f);
            const V3f b = zqFurloAttribute::fibrePointAt(P.data(), u.data(), 5, u[k] + 0.05f);
            expectNear(tangents[k], (b - a).normalized(), 1e-6f, "vertex " + std::to_string(k));
        }
    }
}

TEST(Attribute, FibrePointAtParameter)
{
    // Worked case at x = 0.125: 0*(-1/16) + 0*9/16 + 1*9/16 + 2*(-1/16) = 7/16 = 0.4375. At x =
    // 0.75: -0.0625 + 1.125 + 2.25 - 0.25 = 3.0625. Outside [0, 1], x clamps to the end points.
    const V3f P[] = {V3f(0, 0, 0), V3f(0, 1, 0), V3f(0, 2, 0), V3f(0, 4, 0)};
    const float u[] = {0.0f, 0.25f, 0.5f, 1.0f};
    struct Case { float x; V3f expected; } cases[] = {
        {0.0f, P[0]}, {0.25f, P[1]}, {0.5f, P[2]}, {1.0f, P[3]}, {-3.0f, P[0]}, {7.0f, P[3]},
        // Half way along the first segment: P0, P0, P1, P2 weighted -1/16, 9/16, 9/16, -1/16.
        {0.125f, V3f(0, 0.4375f, 0)},
        // Half way along the last: P1, P2, P3, P3.
        {0.75f, V3f(0, 1 * -0.0625f + 2 * 0.5625f + 4 * 0.5625f - 4 * 0.0625f, 0)},
    };
    for (const Case& c : cases)
        expectNear(zqFurloAttribute::fibrePointAt(P, u, 4, c.x), c.expected, 1e-6f, std::to_string(c.x));

    // Parameters that start above 0 or repeat give points on the fibre, never NaN.
    const float late[] = {0.5f, 0.5f, 0.5f, 2.0f};
    // A parameter below the first u, which here is 0.5, gives P[0]. With a count of 1, any x gives
    // P[0].
    EXPECT_EQ(zqFurloAttribute::fibrePointAt(P, late, 4, 0.1f), P[0]);
    EXPECT_TRUE(allFinite({zqFurloAttribute::fibrePointAt(P, late, 4, 0.7f)}));
    EXPECT_EQ(zqFurloAttribute::fibrePointAt(P, u, 1, 0.7f), P[0]);
}

TEST(Attribute, MappingRecordsARenderName)
{
    // The annotation is looked up under the mapped attribute's name. An empty mapping falls back
    // to the attribute's own name, and attributeformap picks another attribute to map.
    struct Case { const char* name; std::string parameters; std::string mapped, renderName; } cases[] = {
        {"both empty: the attribute under its own name", "", "extra", "extra"},
        {"a render name", stringParameter("mapping", "Cs"), "extra", "Cs"},
        {"another attribute", stringParameter("attributeformap", "strandu") + stringParameter("mapping", "v"),
         "strandu", "v"},
    };
    for (const Case& c : cases) {
        const AttributeRun run = addAttribute(extra("0", "0", "1") + boolParameter("addMapping", true) + c.parameters,
                                              {fourFibres()});
        ASSERT_TRUE(run.object()) << c.name << run.errors;
        EXPECT_EQ(run.result->annotation(QZ::KindFibres, c.mapped), c.renderName) << c.name;
    }

    // Mapping an attribute the fur lacks is a node error, not an stdout report, and the result has
    // no object at all.
    const AttributeRun missing =
        addAttribute(boolParameter("addMapping", true) + stringParameter("attributeformap", "Cd"), {fourFibres()});
    EXPECT_NE(missing.errors.find("( attribute1 in None ) Cd is missing for mapping. Object \"fur\" has no attribute "
                                  "of that name."),
              std::string::npos)
        << missing.errors;
    EXPECT_FALSE(missing.object()); // the node failed
}

TEST(Attribute, BadParametersAndFibresAreReportedNotReadOutOfBounds)
{
    // Each case either gives a parameter the node cannot use or spoils the fur. The node must
    // report it on stdout, still pass the object on, and add none of extra, root or tangent. The
    // "1e30" detail shows up in the report as 2147483647.
    struct Case { const char* name; std::string parameters; std::function<void(QZ::GeoObject&)> spoil; std::string says; } cases[] = {
        {"detail beyond the menu", extra("0", "1e30", "1"), nullptr,
         "Object \"fur\" gets no \"extra\": detail type 2147483647 is none of"},
        {"negative detail", extra("0", "-1", "1"), nullptr, "detail type -1 is none of"},
        {"root beyond P", extra("0", "1", "1"), [](QZ::GeoObject& o) { o.getAttribute<int>("rootID")->writableValues()[1] = 40; },
         "Fibres object \"fur\" has fibre 1 outside its place in \"P\"; no attributes are added to it."},
        {"negative count", boolParameter("addRootPosition", true),
         [](QZ::GeoObject& o) { o.getAttribute<int>("numVertices")->writableValues()[0] = -6; },
         "Fibres object \"fur\" has fibre 0 outside its place in \"P\""},
        {"short strandu", boolParameter("addTangent", true), [](QZ::GeoObject& o) { setValues(o, "strandu", std::vector<float>{0, 1}); },
         "Fibres object \"fur\" has no \"strandu\" (float) for every vertex"},
        {"no rootID", extra("0", "0", "1"), [](QZ::GeoObject& o) { o.removeAttribute("rootID"); },
         "Fibres object \"fur\" lacks one of"},
    };
    for (const Case& c : cases) {
        auto fur = fourFibres();
        if (c.spoil)
            c.spoil(*fur);
        const AttributeRun run = addAttribute(c.parameters, {fur});
        EXPECT_NE(run.information.find(c.says), std::string::npos) << c.name << run.information;
        ASSERT_TRUE(run.object()) << c.name << run.errors;
        EXPECT_FALSE(run.object()->hasAttribute("extra") || run.object()->hasAttribute("root") ||
                     run.object()->hasAttribute("tangent"))
            << c.name;
    }

    // Values the expression gives are stored as given, however large.
    const AttributeRun huge = addAttribute(extra("0", "3", "-1e30") + intParameter("type", "1e30"), {fourFibres()});
    EXPECT_EQ(huge.floats(), std::vector<float>{-1e30f}) << huge.errors;
}

TEST(Attribute, ResultsDoNotDependOnThreadCount)
{
    // The 3000 fibres give every thread work. The expression mixes rand() with $id, so equal
    // results on one and two threads mean the random values do not depend on how the work is
    // split.
    std::vector<ShapedFibre> fibres = manyFibres([](int i) { return V3f(0, 1, float(i % 3)); });
    const std::string parameters = extra("1", "1", "$P * rand() + $id") + boolParameter("addTangent", true) +
                                   boolParameter("addRootPosition", true);
    AttributeSettings one, two;
    one.threads = 1;
    two.threads = 2;
    const AttributeRun first = addAttribute(parameters, {shapedFibres(fibres)}, one);
    const AttributeRun second = addAttribute(parameters, {shapedFibres(fibres)}, two);
    ASSERT_TRUE(first.object() && second.object()) << first.errors << second.errors;
    // Each attribute must be present, so that an empty-equals-empty comparison cannot pass, and
    // must match exactly across thread counts.
    for (const char* name : {"extra", "tangent", "root"}) {
        EXPECT_FALSE(first.vectors(name).empty()) << name;
        EXPECT_EQ(first.vectors(name), second.vectors(name)) << name;
    }
}
