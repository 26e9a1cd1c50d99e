/*
 * Tests how the application context evaluates a graph and how the data an evaluation returns
 * behaves. The context tests build small graphs from XML, evaluate them, and check several
 * effects: the host settings written into the document's "furlo" element, the time each evaluation
 * sees, the input caches emptied afterwards, the owner and global names copied on attach, the
 * timing line printed on stdout, and the surfaces prepared from the graph's meshes. The data tests
 * cover groups, surfaces, named objects, per-kind annotations, and what mergeFrom carries from one
 * data set to another.
 */
#include "zqFurloApplicationContext.h"
#include "zqFurloGraph.h"
#include "GeoTriMeshFn.h"

#include "CapturedOutput.h"
#include "GeoTestUtil.h"
#include "GraphBuilding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

using QZ::V3f;

namespace {

// Returns the text of one attribute of the document's "furlo" element, so tests can compare
// settings as the context wrote them.
const char* settingText(const zqFurloGraph& graph, const char* key)
{
    return graph.document().child("furlo").attribute(key).value();
}

/// A graph that grows one fibre of length "$s" per particle of its input objects.
boost::shared_ptr<zqFurloGraph> growGraph()
{
    // The document's root is grow1; grow1's input0 value of 1 matches source1's id of 1, and its
    // length "$s" reads each particle's "s" attribute.
    registerTestNodeTypes();
    auto graph = boost::make_shared<zqFurloGraph>();
    graph->document().load_string(R"(<furlo root="grow1"/>
        <source1 type="testsource"><id type="1" value="1"/></source1>
        <grow1 type="testgrow"><id type="1" value="2"/><input0 type="8" value="1"/>
            <vertices type="1" value="2"/><length type="3" value="$s"/></grow1>)");
    return graph;
}

float tipHeight(const zqFurloData::Ptr& result)
{
    // Height of the last point of the fibres grown from the "dots" particles;
    // EachEvaluationReadsItsOwnTime compares it with the fibre length expected for the time.
    auto points = result->object("dots_fibres")->getAttribute<V3f>("P");
    return points->values().back().y;
}

zqFurloData::Group::Ptr makeGroup()
{
    auto group = boost::make_shared<zqFurloData::Group>();
    group->name = "picked";
    // The duplicate hair id 4 tests that membership ids collapse: memberIdsOf later yields {2, 4}.
    group->addMember("hair", 4);
    group->addMember("hair", 2);
    group->addMember("hair", 4);
    group->addMember("skin", 9);
    return group;
}

/// A strand system without guides: only its identity matters to the data merge.
boost::shared_ptr<zqFurloStrandSystem> emptyStrandSystem()
{
    // Silences whatever the strand system's construction prints on stderr.
    CapturedStderr quiet;
    return boost::make_shared<zqFurloStrandSystem>(QZ::GeoObject("groom", QZ::KindStrands), 0);
}

} // namespace

// ---------------------------------------------------------------------------
// Context

TEST(Context, EvaluateWritesTheHostSettings)
{
    struct Expected { const char* key; const char* text; };
    {
        auto graph = boost::make_shared<zqFurloGraph>();
        // The document starts with evaluation_mode 0 and density 7 so the checks below prove the
        // context overwrites them with its own values of 2 and 1.
        graph->document().load_string(R"(<furlo evaluation_mode="0" density="7" root=""/>)");
        zqFurloApplicationContext context;
        ASSERT_TRUE(context.evaluate(graph, 0.0f, true));
        const Expected defaults[] = {
            {"density", "1"}, {"width", "1"}, {"length", "1"}, {"repeatEnds", "0"}, {"varyingInterp", "0"},
            {"evaluation_mode", "2"}, {"supportsInstances", "false"}, {"imageSearchPath", ""},
        };
        for (const Expected& e : defaults)
            EXPECT_STREQ(settingText(*graph, e.key), e.text) << e.key;
        // imageSearchPath is expected to be empty, so this also checks that the attribute exists,
        // which the text comparison alone does not.
        EXPECT_TRUE(graph->document().child("furlo").attribute("imageSearchPath"));
    }
    {
        auto graph = boost::make_shared<zqFurloGraph>();
        // A host whose answers differ from the tool's.
        TestHostContext context;
        context.ends = 3;
        context.instances = true;
        context.varying = 1;
        context.mode = 1;
        context.density = 0.5f;
        // The expected texts follow default stream formatting with six significant digits: 1e-7 is
        // written "1e-07" and 1234567 is written "1.23457e+06".
        context.width = 1e-7f;
        context.length = 1234567.0f;
        context.imageSearchPath = "/maps;/textures";
        // The result is not checked here; only the settings written into the document are.
        context.evaluate(graph, 0.0f, true);
        const Expected host[] = {
            {"density", "0.5"}, {"width", "1e-07"}, {"length", "1.23457e+06"}, {"repeatEnds", "3"},
            {"varyingInterp", "1"}, {"evaluation_mode", "1"}, {"supportsInstances", "true"},
            {"imageSearchPath", "/maps;/textures"},
        };
        for (const Expected& e : host)
            EXPECT_STREQ(settingText(*graph, e.key), e.text) << e.key;
    }
}

TEST(Context, NoGraphGivesNoResult)
{
    zqFurloApplicationContext context;
    // A null graph gives a null result rather than an evaluation.
    EXPECT_FALSE(context.evaluate(boost::shared_ptr<zqFurloGraph>(), 1.0f, false));
}

TEST(Context, EachEvaluationReadsItsOwnTime)
{
    auto graph = growGraph();
    auto dots = boost::make_shared<QZ::GeoObject>("dots", QZ::KindParticles);
    dots->createAttribute<V3f>("P", 1, 0);
    // "s" is 1 at time 0 and 3 at time 10. Interpolated linearly, that gives 2 at time 5 and 1.5
    // at time 2.5, the lengths the cases expect.
    auto s = dots->createAttribute<float>("s", 1, QZ::TemporalVarying);
    s->writableValues(0.0f) = {1.0f};
    s->writableValues(10.0f) = {3.0f};
    graph->addObject(dots);

    zqFurloApplicationContext context;
    struct Case { float time; float length; };
    // Times are out of order and 5 comes twice, so a result left over from an earlier time would
    // show as a wrong length.
    for (const Case& c : {Case{5.0f, 2.0f}, {10.0f, 3.0f}, {2.5f, 1.5f}, {5.0f, 2.0f}}) {
        SCOPED_TRACE(c.time);
        zqFurloData::Ptr result = context.evaluate(graph, c.time, true);
        EXPECT_EQ(graph->time(), c.time);
        EXPECT_EQ(result->time(), c.time);
        EXPECT_EQ(tipHeight(result), c.length);
        EXPECT_FALSE(graph->hasErrors()) << graph->errorText();
    }
}

TEST(Context, InputCachesAreEmptyAfterEvaluation)
{
    auto graph = growGraph();
    // Fills the mesh caches before evaluating so their emptiness afterwards shows that evaluate
    // clears them, along with the strand systems.
    graph->meshFunctions().push_back(boost::make_shared<zqFurloObject>());
    graph->meshIndex()["skin"] = 0;
    zqFurloApplicationContext context;
    context.evaluate(graph, 0.0f, true);
    EXPECT_TRUE(graph->meshFunctions().empty());
    EXPECT_TRUE(graph->meshIndex().empty());
    EXPECT_TRUE(graph->strandSystems().empty());
}

TEST(Context, AttachCopiesOwnerAndGlobalName)
{
    struct Case { const char* settings; const char* owner; const char* global; };
    // With no owner setting, attach gives "None" as the owner name and an empty global name.
    const Case cases[] = {
        {R"(<furlo/>)", "None", ""},
        {R"(<furlo graph_owner="furShape1" global_name="scene:fur"/>)", "furShape1", "scene:fur"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        zqFurloGraph graph;
        graph.document().load_string(c.settings);
        auto context = boost::make_shared<zqFurloApplicationContext>();
        // The stale values show that attach overwrites the names rather than keeping earlier ones.
        context->ownerName = "stale";
        context->globalName = "stale";
        graph.attach(context);
        EXPECT_EQ(graph.context(), context);
        EXPECT_EQ(context->ownerName, c.owner);
        EXPECT_EQ(context->globalName, c.global);
    }
    zqFurloGraph graph;
    // Attaching a null context leaves the graph without one.
    graph.attach(zqFurloApplicationContext::Ptr());
    EXPECT_FALSE(graph.context());
}

TEST(Context, TimingLineNeedsVerbosityAboveOneAndNoQuiet)
{
    struct Case { int verbosity; bool quiet; const char* owner; bool line; };
    // Only verbosity 2 or more without quiet prints the line. The verbosity 3 case has no owner
    // setting, so the line names "None".
    const Case cases[] = {
        {0, false, "furShape1", false},
        {1, false, "furShape1", false},
        {2, true, "furShape1", false},
        {2, false, "furShape1", true},
        {3, false, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verbosity);
        auto graph = growGraph();
        if (c.owner)
            graph->setString("graph_owner", c.owner);
        auto context = boost::make_shared<zqFurloApplicationContext>();
        graph->attach(context);
        context->verbosity = c.verbosity;

        CapturedStdout capturedOut;
        context->evaluate(graph, 0.0f, c.quiet);
        const std::string out = capturedOut.text();
        if (!c.line) {
            EXPECT_EQ(out, "");
            continue;
        }
        std::ostringstream seconds;
        // Formats the graph's own measured time the same way the context prints it, so the
        // expected line can be matched exactly.
        seconds << graph->evaluationSeconds();
        // attach gives "None" to a graph without an owner setting.
        const std::string owner = c.owner ? c.owner : "None";
        const std::string expected = "Furlo 2.1.6: " + owner + "'s Graph Evaluation Took: " + seconds.str() + ".\n";
        ASSERT_GE(out.size(), expected.size());
        // The expected line is compared as the output's suffix. The newline count of one means
        // nothing else ends a line on stdout.
        EXPECT_EQ(out.substr(out.size() - expected.size()), expected);
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    }
}

TEST(Context, TimingLineWithoutOwnerName)
{
    auto graph = growGraph();
    // This context is never attached, so its owner name stays empty and the line has two spaces
    // after the colon, unlike the "None" that attach gives.
    zqFurloApplicationContext context;
    context.verbosity = 2;
    CapturedStdout capturedOut;
    context.evaluate(graph, 0.0f, false);
    const std::string out = capturedOut.text();
    EXPECT_NE(out.find("Furlo 2.1.6:  Graph Evaluation Took: "), std::string::npos) << out;
}

// ---------------------------------------------------------------------------
// Data

TEST(FurloDataGroup, ListsItsObjectsAndTheirIds)
{
    const zqFurloData::Group::Ptr group = makeGroup();
    // A group's tag defaults to 0, and lists matches object names case-sensitively ("Hair" is not
    // listed).
    EXPECT_EQ(group->tag, 0);
    EXPECT_TRUE(group->lists("hair"));
    EXPECT_TRUE(group->lists("skin"));
    EXPECT_FALSE(group->lists("Hair"));
    std::vector<std::string> names = group->objectNames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"hair", "skin"}));

    std::set<int> target = {99, 100};
    // memberIdsOf replaces the target's contents: 99 and 100 are dropped, and the duplicate id 4
    // appears once.
    group->memberIdsOf("hair", target);
    EXPECT_EQ(target, (std::set<int>{2, 4}));
    // An unlisted object empties the target rather than leaving it unchanged.
    group->memberIdsOf("unlisted", target);
    EXPECT_TRUE(target.empty());
    EXPECT_FALSE(group->lists("unlisted"));
}

TEST(FurloData, GroupsAreKeptByName)
{
    zqFurloData data;
    EXPECT_FALSE(data.group("picked"));
    data.addGroup(makeGroup());
    auto replacement = boost::make_shared<zqFurloData::Group>();
    replacement->name = "picked";
    // A group of an existing name replaces the earlier one instead of being added beside it.
    data.addGroup(replacement);
    EXPECT_EQ(data.group("picked"), replacement);
    EXPECT_EQ(data.groups().size(), 1u);
}

TEST(FurloData, SurfacesAndNamedObjectsAreLookedUp)
{
    zqFurloData data;
    EXPECT_FALSE(data.surface(0));
    auto first = boost::make_shared<zqFurloObject>();
    auto second = boost::make_shared<zqFurloObject>();
    data.addSurface(first);
    data.addSurface(second);
    EXPECT_EQ(data.surface(0), first);
    EXPECT_EQ(data.surface(1), second);
    EXPECT_FALSE(data.surface(2));
    // size_t(-1) checks that a wrapped-around index gives null like any other out-of-range index.
    EXPECT_FALSE(data.surface(size_t(-1)));

    auto side = boost::make_shared<QZ::GeoObject>("side", QZ::KindMesh);
    data.addNamedObject(side);
    EXPECT_EQ(data.namedObject("side"), side);
    EXPECT_FALSE(data.namedObject("other"));
    // Named objects are kept apart from the data's objects and do not count in objectCount.
    EXPECT_EQ(data.objectCount(), 0u);
}

TEST(FurloData, AnnotationsAreKeptPerKind)
{
    zqFurloData data;
    data.annotate(QZ::KindFibres, "N", "surf_n");
    data.annotate(QZ::KindFeather, "N", "feather_n");
    // Kinds outside 0 to kindCount-1 are ignored on write; the cases below show they read back as
    // empty text.
    data.annotate(-1, "N", "ignored");
    data.annotate(zqFurloData::kindCount, "N", "ignored");
    struct Case { int kind; const char* name; const char* text; };
    const Case cases[] = {
        {QZ::KindFibres, "N", "surf_n"}, {QZ::KindFeather, "N", "feather_n"}, {QZ::KindParticles, "N", ""},
        {QZ::KindFibres, "P", ""},       {-1, "N", ""},                       {10, "N", ""},
        {1000, "N", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(data.annotation(c.kind, c.name), c.text) << c.kind << " " << c.name;
    // Annotating the same kind and name again replaces the text.
    data.annotate(QZ::KindFibres, "N", "replaced");
    EXPECT_EQ(data.annotation(QZ::KindFibres, "N"), "replaced");
}

TEST(FurloData, MergeTakesSideDataAndTimeOnly)
{
    const boost::shared_ptr<zqFurloStrandSystem> systemA = emptyStrandSystem(), systemB = emptyStrandSystem();
    zqFurloData source;
    source.setTime(4.0f);
    source.addObject(boost::make_shared<QZ::GeoObject>("hair", QZ::KindFibres));
    source.addGroup(makeGroup());
    source.annotate(QZ::KindFibres, "N", "surf_n");
    auto sourceSurface = boost::make_shared<zqFurloObject>();
    source.addSurface(sourceSurface);
    auto newSide = boost::make_shared<QZ::GeoObject>("side", QZ::KindMesh);
    auto extra = boost::make_shared<QZ::GeoObject>("extra", QZ::KindMesh);
    source.addNamedObject(newSide);
    source.addNamedObject(extra);
    // Creates an empty "density" entry, so the source's texture attributes are not empty and the
    // target's emptiness after the merge means they are not copied.
    source.textureAttributes()["density"];

    zqFurloData target;
    auto targetSurface = boost::make_shared<zqFurloObject>();
    target.addSurface(targetSurface);
    target.addNamedObject(boost::make_shared<QZ::GeoObject>("side", QZ::KindMesh));
    target.setStrandSystem(systemA);

    // A source without a strand system keeps the target's.
    target.mergeFrom(source);
    EXPECT_EQ(target.strandSystem(), systemA);
    EXPECT_EQ(target.time(), 4.0f);
    ASSERT_EQ(target.surfaceCount(), 2u);
    EXPECT_EQ(target.surface(0), targetSurface);
    EXPECT_EQ(target.surface(1), sourceSurface);
    EXPECT_EQ(target.namedObject("side"), newSide);
    EXPECT_EQ(target.namedObject("extra"), extra);
    EXPECT_EQ(target.objectCount(), 0u);
    EXPECT_TRUE(target.groups().empty());
    EXPECT_EQ(target.annotation(QZ::KindFibres, "N"), "");
    EXPECT_TRUE(target.textureAttributes().empty());

    source.setStrandSystem(systemB);
    target.mergeFrom(source);
    EXPECT_EQ(target.strandSystem(), systemB);
    // Surfaces are appended again on every merge.
    EXPECT_EQ(target.surfaceCount(), 3u);
    // The source is left as it was.
    EXPECT_EQ(source.objectCount(), 1u);
    EXPECT_TRUE(source.group("picked"));
    EXPECT_EQ(source.surfaceCount(), 1u);
}

namespace {

/// The unit square with `firstId` as the point of its first face-vertex.
QZ::GeoObject::Ptr quad(const std::string& name, int firstId)
{
    auto mesh = squareFacingUp(name);
    std::vector<int> ids = valuesOf<int>(mesh, "vertexId");
    // Only the first face-vertex's point id is changed. An id past the mesh's points makes the
    // mesh unusable as a surface.
    ids[0] = firstId;
    setValues(*mesh, "vertexId", ids);
    return mesh;
}

} // namespace

TEST(Context, PreparesOneSurfacePerUsableMeshForTheEvaluation)
{
    // A probe of no inputs records the surfaces the graph holds while it evaluates.
    registerTestProbe("contexttest_probe", 0, 0, true);
    // Resets what the probe recorded, so earlier tests cannot leave surfaces in the record.
    testProbeRecord() = TestProbeRecord();
    auto graph = boost::make_shared<zqFurloGraph>();
    graph->document().load_string(R"(<furlo root="probe1"/><probe1 type="contexttest_probe"/>)");
    graph->addObject(quad("flat", 0));
    graph->addObject(quad("broken", 7)); // a vertex id past the points: no surface
    auto smooth = graph->addObject(quad("smooth", 0));
    smooth->createAttribute<int>("subd", 1, 0)->writableValues() = {1};
    // A particle object is not a mesh, so it gives no surface either.
    graph->addObject(boost::make_shared<QZ::GeoObject>("dots", QZ::KindParticles));

    auto context = boost::make_shared<zqFurloApplicationContext>();
    CapturedStderr capturedErr;
    context->evaluate(graph, 1.0f, true);
    const std::string errors = capturedErr.text();

    // Of the four objects, only "flat" and "smooth" become surfaces. Because "broken" is skipped,
    // "smooth" takes index 1.
    ASSERT_EQ(testProbeRecord().surfaces.size(), 2u) << errors;
    EXPECT_EQ(testProbeRecord().surfaces[0]->name, "flat");
    EXPECT_EQ(testProbeRecord().surfaces[0]->object, graph->object("flat"));
    EXPECT_EQ(testProbeRecord().surfaces[1]->name, "smooth");
    EXPECT_EQ(testProbeRecord().surfaceIndex.at("smooth"), 1u);
    EXPECT_EQ(testProbeRecord().surfaceIndex.count("broken"), 0u);
    // The tool's context renders, and render meshes that ask are subdivided (two levels by default).
    EXPECT_EQ(testProbeRecord().surfaces[1]->meshFn->triangles().size(), 2u * 16u);
    EXPECT_EQ(testProbeRecord().surfaces[0]->meshFn->triangles().size(), 2u);
    EXPECT_NE(errors.find("broken"), std::string::npos);
    EXPECT_TRUE(graph->meshFunctions().empty());
}

TEST(Context, ARefinementTooLargeToHoldFailsTheEvaluationWhichUsesTheMeshUnrefined)
{
    registerTestProbe("contexttest_probe", 0, 0, true);
    testProbeRecord() = TestProbeRecord();
    auto graph = boost::make_shared<zqFurloGraph>();
    graph->document().load_string(R"(<furlo root="probe1"/><probe1 type="contexttest_probe"/>)");
    auto smooth = graph->addObject(quad("smooth", 0));
    smooth->createAttribute<int>("subd", 1, 0)->writableValues() = {1};
    // Each level quadruples the faces: 4^30 quads of the one face.
    smooth->createAttribute<int>("furloSubdivisionIterations", 1, 0)->writableValues() = {30};

    auto context = boost::make_shared<zqFurloApplicationContext>();
    CapturedStderr capturedErr;
    context->evaluate(graph, 1.0f, true);
    const std::string errors = capturedErr.text();

    ASSERT_EQ(testProbeRecord().surfaces.size(), 1u) << errors;
    // The mesh is still offered as a surface, but unrefined: the quad's 2 triangles.
    EXPECT_EQ(testProbeRecord().surfaces[0]->meshFn->triangles().size(), 2u);
    EXPECT_TRUE(graph->hasErrors());
    const std::string text = graph->errorText();
    // rfind with a start of 0 can only match at the start, so this checks that the error text
    // begins with the message.
    EXPECT_EQ(text.rfind("smooth: subdivision level 30 would make 1152921504606846976 faces needing 1.33e+21 bytes; "
                         "the machine has ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find(" bytes of memory and one subdivided mesh holds at most 536870911 faces; smooth is used "
                        "without subdivision.\n"),
              std::string::npos)
        << text;
    // The refusal writes exactly one line to stderr.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << "one line on the log: " << errors;
}
