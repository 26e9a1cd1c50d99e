/*
 * Exercises zqFurloGraph, which keeps its settings as attributes of a furlo element and its nodes
 * as elements of one pugixml document. Settings, node naming, ids and type lookups are checked
 * first. Evaluation then pulls from the root named in the settings and cooks each node anew for
 * every path. Cycles, failures and oversized graphs are reported as lines in errorText, and a
 * final pass bakes pending motion and fills uvw. The GraphTest fixture rebuilds the graph per
 * case, and the test node types supply sources, moves, growth, pairing and failure.
 */
#include "zqFurloApplicationContext.h"
#include "zqFurloGraph.h"

#include "CapturedOutput.h"
#include "GeoTestUtil.h"
#include "GraphBuilding.h"
#include "TestNodeTypes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iomanip>
#include <limits>
#include <map>
#include <sstream>

using QZ::V3f;

namespace {

class GraphTest : public GraphBuildingTest
{
protected:
    void load(const std::string& text)
    {
        // A fresh graph per load drops the objects, settings and errors of the previous case.
        graph = boost::make_shared<zqFurloGraph>();
        // An ASSERT inside a helper returns only from the helper, so a failed load still lets the
        // calling test run on.
        ASSERT_TRUE(graph->document().load_string(text.c_str()));
    }

    /// Evaluates with the error lines the graph logs kept off the console.
    zqFurloData::Ptr evaluateQuietly()
    {
        CapturedStderr quiet;
        return graph->evaluate();
    }
};

// Node elements carry an id parameter, and inputs elsewhere name a node by that id value, here 1.
const char* const sourceElement = R"(<source1 type="testsource"><id type="1" value="1"/></source1>)";

} // namespace

// ---------------------------------------------------------------------------
// Settings

TEST(GraphSettings, WritesEachKindInItsFormat)
{
    zqFurloGraph graph;
    // Reads fall back to the default, and no furlo element exists until the first write.
    EXPECT_EQ(graph.getString("root", "none"), "none");
    EXPECT_FALSE(graph.document().child("furlo"));

    struct Case { std::function<void(zqFurloGraph&)> write; const char* key; const char* text; };
    // Each case writes one setting through its typed setter and gives the attribute text expected.
    // Floats keep six significant digits, so 1234567 becomes 1.23457e+06 and 3.0 becomes 3.
    const Case cases[] = {
        {[](zqFurloGraph& g) { g.setInt("seed", -3); }, "seed", "-3"},
        {[](zqFurloGraph& g) { g.setInt("big", 2147483647); }, "big", "2147483647"},
        {[](zqFurloGraph& g) { g.setFloat("density", 0.5f); }, "density", "0.5"},
        {[](zqFurloGraph& g) { g.setFloat("width", 3.0f); }, "width", "3"},
        {[](zqFurloGraph& g) { g.setFloat("tiny", 1e-7f); }, "tiny", "1e-07"},
        {[](zqFurloGraph& g) { g.setFloat("huge", 1234567.0f); }, "huge", "1.23457e+06"},
        {[](zqFurloGraph& g) { g.setBool("wants_uvw", true); }, "wants_uvw", "true"},
        {[](zqFurloGraph& g) { g.setBool("supportsInstances", false); }, "supportsInstances", "false"},
        {[](zqFurloGraph& g) { g.setString("root", "grow1"); }, "root", "grow1"},
        {[](zqFurloGraph& g) { g.setInt("seed", 12); }, "seed", "12"},
    };
    for (const Case& c : cases) {
        c.write(graph);
        EXPECT_STREQ(graph.document().child("furlo").attribute(c.key).value(), c.text) << c.key;
    }
    // One settings element, one attribute per key, rewritten in place.
    EXPECT_EQ(std::distance(graph.document().children("furlo").begin(), graph.document().children("furlo").end()), 1);
    const pugi::xml_node settings = graph.document().child("furlo");
    // There are ten writes but only nine attributes, because seed was written twice and the second
    // write replaced the first.
    EXPECT_EQ(std::distance(settings.attributes().begin(), settings.attributes().end()), 9);
    EXPECT_EQ(graph.getInt("seed", 0), 12);
    EXPECT_EQ(graph.getFloat("density", 0.0f), 0.5f);
    EXPECT_EQ(graph.getString("root", ""), "grow1");
}

TEST(GraphSettings, ReadsFollowTheParameterRules)
{
    zqFurloGraph graph;
    // Without a graph_owner attribute the owner reads as None, the name that error lines show.
    EXPECT_EQ(graph.ownerName(), "None");
    graph.document().load_string(R"(<furlo a="yes" b="True" c="1" d="no" e="" f="0" g="12" h="-4" i="abc"
                                          j="99999999999" k="0.25" graph_owner="Rig"/>)");
    struct BoolCase { const char* key; bool value; };
    for (const BoolCase& c : {BoolCase{"a", true}, {"b", true}, {"c", true}, {"d", false}, {"e", false},
                              {"f", false}}) {
        // Each key is read with the opposite default, so a fallback to the default would show:
        // yes, True and 1 read as true, and no, empty and 0 as false.
        EXPECT_EQ(graph.getBool(c.key, !c.value), c.value) << c.key;
    }
    EXPECT_TRUE(graph.getBool("absent", true));
    EXPECT_FALSE(graph.getBool("absent", false));

    struct IntCase { const char* key; int value; };
    // Text that is not a number, is empty or does not fit an int (99999999999) gives the default,
    // 7.
    for (const IntCase& c : {IntCase{"g", 12}, {"h", -4}, {"i", 7}, {"e", 7}, {"j", 7}, {"absent", 7}})
        EXPECT_EQ(graph.getInt(c.key, 7), c.value) << c.key;

    EXPECT_EQ(graph.getFloat("k", 1.0f), 0.25f);
    EXPECT_EQ(graph.getFloat("absent", 1.5f), 1.5f);
    EXPECT_EQ(graph.ownerName(), "Rig");
}

// ---------------------------------------------------------------------------
// Nodes and ids

TEST_F(GraphTest, UnnamedNodesTakeTheTypeAndTheFirstFreeNumber)
{
    // An unnamed node is named after its type plus the lowest number not yet taken for that name,
    // and its element is renamed to match.
    zqFurloNode::Ptr first = graph->getOrCreateNode("", "testmove");
    zqFurloNode::Ptr second = graph->getOrCreateNode("", "testmove");
    zqFurloNode::Ptr grow = graph->getOrCreateNode("", "testgrow");
    ASSERT_TRUE(first && second && grow);
    EXPECT_EQ(first->name(), "testmove0");
    EXPECT_EQ(second->name(), "testmove1");
    EXPECT_EQ(grow->name(), "testgrow0");
    EXPECT_STREQ(second->element().name(), "testmove1");
    EXPECT_EQ(graph->node("testmove1"), second);
    // A node that exists is returned whatever type is asked for.
    EXPECT_EQ(graph->getOrCreateNode("testmove0", "testgrow"), first);
    EXPECT_EQ(graph->typeOfNode("testmove0"), "testmove");
}

TEST_F(GraphTest, UnknownTypeGivesNoNode)
{
    load(R"(<odd type="nosuchtype"/><plain/>)");
    // An unknown type creates neither a node nor an element.
    EXPECT_FALSE(graph->getOrCreateNode("fresh", "nosuchtype"));
    EXPECT_FALSE(graph->document().child("fresh"));
    // Elements whose type is unknown or missing yield no node either, even when asked for by name
    // with no type.
    EXPECT_FALSE(graph->getOrCreateNode("odd", ""));
    EXPECT_FALSE(graph->getOrCreateNode("plain", ""));
    EXPECT_FALSE(graph->getOrCreateNode("", "nosuchtype"));
    EXPECT_FALSE(graph->node("odd"));
}

TEST_F(GraphTest, NextIdFollowsTheLargestId)
{
    struct Case { const char* description; int first; };
    // In the first case the largest id is 41, so nextId gives 42 then 43 and a new node takes 44.
    // Ids that are not numbers, are empty or are negative do not raise the count, which then
    // starts at 1.
    const Case cases[] = {
        {R"(<a><id value="7"/></a><b><id value="41"/></b><c><id value="3"/></c>)", 42},
        {R"(<a/><furlo root="a"/>)", 1},
        {R"(<a><id value="abc"/></a><b><id value=""/></b>)", 1},
        {R"(<a><id value="-5"/></a>)", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        load(c.description);
        EXPECT_EQ(graph->nextId(), c.first);
        EXPECT_EQ(graph->nextId(), c.first + 1);
        // A new node takes the next one as its id.
        zqFurloNode::Ptr node = graph->getOrCreateNode("", "testmove");
        // The two calls above used first and first + 1, so the new node takes first + 2.
        EXPECT_STREQ(node->element().child("id").attribute("value").value(), std::to_string(c.first + 2).c_str());
    }
}

TEST_F(GraphTest, NodeNameForIdTakesTheFirstElementInDocumentOrder)
{
    load(R"(<furlo root="b"/><a><id value="3"/></a><b><id value="3"/></b><c><id value="abc"/></c>
            <d><id value=""/></d><e/><f><id value="-2"/></f>)");
    struct Case { int id; const char* name; };
    // Id 3 is on both a and b, and a comes first. The ids abc and empty do not match 0, and ids
    // found on no element give an empty name.
    for (const Case& c : {Case{3, "a"}, {-2, "f"}, {0, ""}, {-1, ""}, {4, ""}})
        EXPECT_EQ(graph->nodeNameForId(c.id), c.name) << c.id;
}

TEST_F(GraphTest, TypeOfNodeReadsTheFirstTypedElementOfThatName)
{
    load(R"(<a/><a type="testmove"/><a type="testgrow"/><b type=""/>)");
    // The untyped first a is passed over, and of the two typed ones the earlier wins.
    EXPECT_EQ(graph->typeOfNode("a"), "testmove");
    EXPECT_EQ(graph->typeOfNode("b"), "");
    EXPECT_EQ(graph->typeOfNode("missing"), "");
}

// ---------------------------------------------------------------------------
// Evaluation

TEST_F(GraphTest, WithoutAUsableRootTheResultIsEmpty)
{
    // fail1 takes source1 (id 1) as its input, so it is reached and cooked, and its failure is
    // reported.
    const std::string failing = R"(<fail1 type="testfail"><id type="1" value="2"/><input0 type="8" value="1"/></fail1>)";
    struct Case { const char* name; std::string description; std::string errors; };
    // An error line has the form ( node in owner ) message, where owner comes from graph_owner, or
    // None when it is absent.
    const Case cases[] = {
        {"no root setting", sourceElement, "No root node set!\n"},
        {"empty root", R"(<furlo root=""/>)" + std::string(sourceElement), "No root node set!\n"},
        {"root names no element", R"(<furlo root="ghost"/>)" + std::string(sourceElement), "Root node not found: ghost\n"},
        {"root element without type", R"(<furlo root="plain"/><plain><id type="1" value="3"/></plain>)",
         "( plain in None ) Unknown node type \"\"\n"},
        {"type unknown to the factory", R"(<furlo root="odd"/><odd type="nosuchtype"/>)",
         "( odd in None ) Unknown node type \"nosuchtype\"\n"},
        {"root node fails", R"(<furlo root="fail1"/>)" + std::string(sourceElement) + failing,
         "( fail1 in None ) This node always fails.\n"},
        {"root node fails, owner named", R"(<furlo root="fail1" graph_owner="Rig"/>)" + std::string(sourceElement) + failing,
         "( fail1 in Rig ) This node always fails.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load(c.description);
        // An input object is present in every case, so an empty result shows that the root blocked
        // evaluation, not that data was missing.
        graph->addObject(fibres("hair", {0}, 2));
        zqFurloData::Ptr result = evaluateQuietly();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->objectCount(), 0u);
        EXPECT_EQ(graph->errorText(), c.errors);
        // hasErrors follows errorText exactly: it is true just when some line was collected.
        EXPECT_EQ(graph->hasErrors(), !c.errors.empty());
    }
}

TEST_F(GraphTest, ErrorsCollectOneLinePerReportAndLastOneEvaluation)
{
    load(R"(<furlo root="fail2"/>)" + std::string(sourceElement) +
         R"(<fail1 type="testfail"><id type="1" value="2"/><input0 type="8" value="1"/></fail1>
            <fail2 type="testfail"><id type="1" value="3"/><input0 type="8" value="2"/></fail2>)");
    graph->addObject(fibres("hair", {0}, 2));
    // fail1 fails, so fail2 has nothing to cook and stays quiet; a direct report adds its own line.
    evaluateQuietly();
    EXPECT_EQ(graph->errorText(), "( fail1 in None ) This node always fails.\n");
    CapturedStderr capturedErr;
    // reportError also writes the message to stderr with a prefix, and it appends the message as a
    // bare line.
    graph->reportError("extra");
    EXPECT_NE(capturedErr.text().find("Furlo 2.1.6: ERROR extra\n"), std::string::npos);
    EXPECT_EQ(graph->errorText(), "( fail1 in None ) This node always fails.\nextra\n");

    // Evaluating again from a working root clears the earlier lines, so errors describe only the
    // latest evaluation.
    graph->setString("root", "source1");
    zqFurloData::Ptr result = evaluateQuietly();
    EXPECT_EQ(result->objectCount(), 1u);
    EXPECT_EQ(graph->errorText(), "");
    EXPECT_FALSE(graph->hasErrors());
}

TEST_F(GraphTest, RootElementWithoutANodeIsCreatedWithDefaults)
{
    load(R"(<furlo root="grow1"/>)" + std::string(sourceElement) +
         R"(<grow1 type="testgrow"><input0 type="8" value="1"/></grow1>)");
    graph->addObject(particles("dots", {{0, 0, 0}, {1, 0, 0}}));
    // The grow1 element has no node yet, so evaluation creates one and writes its default
    // parameters back into the element.
    zqFurloData::Ptr result = graph->evaluate();
    EXPECT_FALSE(graph->hasErrors());
    ASSERT_TRUE(graph->node("grow1"));
    const pugi::xml_node grow = graph->document().child("grow1");
    EXPECT_STREQ(grow.child("vertices").attribute("value").value(), "3");
    EXPECT_STREQ(grow.child("length").attribute("value").value(), "1");
    // The id comes from nextId: the largest id in the document is 1, so grow1 takes 2.
    EXPECT_STREQ(grow.child("id").attribute("value").value(), "2");
    // Each particle grows a fibre of 3 vertices over length 1 along +y, so the vertices are 0.5
    // apart.
    EXPECT_EQ(valuesOf<V3f>(result->object("dots_fibres"), "P"),
              (std::vector<V3f>{{0, 0, 0}, {0, 0.5f, 0}, {0, 1, 0}, {1, 0, 0}, {1, 0.5f, 0}, {1, 1, 0}}));
}

namespace {

/// source -> grow -> shared (+x) -> top (+10 y); pair takes shared and top.
void buildDiamond(zqFurloGraph& graph)
{
    graph.addObject(particles("dots", {{0, 0, 0}}));
    graph.document().load_string(R"(<furlo root="pair"/>
        <source1 type="testsource"><id type="1" value="1"/></source1>
        <grow1 type="testgrow"><id type="1" value="2"/><input0 type="8" value="1"/><vertices type="1" value="2"/></grow1>
        <shared type="testmove"><id type="1" value="3"/><input0 type="8" value="2"/><offset type="5" value="[1, 0, 0]"/></shared>
        <top type="testmove"><id type="1" value="4"/><input0 type="8" value="3"/><offset type="5" value="[0, 10, 0]"/></top>
        <pair type="testpair"><id type="1" value="5"/><input0 type="8" value="3"/><input1 type="8" value="4"/></pair>)");
}

class ProgressContext : public zqFurloApplicationContext
{
public:
    void progress(int percent) override
    {
        percents.push_back(percent);
        // Records at each callback whether the graph reports itself mid-evaluation. graph stays
        // null until the test sets it.
        evaluating.push_back(graph && graph->evaluating());
    }
    zqFurloGraph* graph = nullptr;
    std::vector<int> percents;
    std::vector<bool> evaluating;
};

} // namespace

TEST_F(GraphTest, EachConsumerPullsItsOwnEvaluation)
{
    buildDiamond(*graph);
    zqFurloData::Ptr result = graph->evaluate();
    EXPECT_EQ(graph->errorText(), "");
    // shared is cooked once for pair directly and once more under top.
    EXPECT_EQ(testCookRecords()["shared"].cooks, 2);
    EXPECT_EQ(testCookRecords()["top"].cooks, 1);
    // Had the two consumers shared one evaluation, top's move would show in both.
    EXPECT_EQ(valuesOf<V3f>(result->object("dots_fibres_a"), "P"), (std::vector<V3f>{{1, 0, 0}, {1, 1, 0}}));
    EXPECT_EQ(valuesOf<V3f>(result->object("dots_fibres_b"), "P"), (std::vector<V3f>{{1, 10, 0}, {1, 11, 0}}));
}

TEST_F(GraphTest, ProgressCountsEveryVisitFromTheRoot)
{
    buildDiamond(*graph);
    auto context = boost::make_shared<ProgressContext>();
    context->graph = graph.get();
    graph->attach(context);
    context->evaluate(graph, 0.0f, true);
    // pair, shared, grow1, source1, top, shared, grow1, source1: eight visits.
    EXPECT_EQ(graph->nodesTotal(), 8);
    // nodesDone is back to 0 after evaluation, while nodesTotal keeps the last count.
    EXPECT_EQ(graph->nodesDone(), 0);
    // The percent is visits done over 8, rounded down, so 1/8 gives 12. It runs from 0 before the
    // first visit to 100 after the eighth, and one closing 100 follows.
    EXPECT_EQ(context->percents, (std::vector<int>{0, 12, 25, 37, 50, 62, 75, 87, 100, 100}));
    // Every callback, both 100s included, came while the graph reported itself as evaluating.
    EXPECT_EQ(context->evaluating, std::vector<bool>(10, true));
    EXPECT_FALSE(graph->evaluating());
    EXPECT_GE(graph->evaluationSeconds(), 0.0f);
}

TEST_F(GraphTest, InputCyclesAreReportedAsNodeErrors)
{
    struct Case { const char* name; const char* description; const char* error; int visits; };
    // The error is reported on the node whose input leads back into the current path. The path is
    // spelled from where the cycle starts, and visits counts the nodes reached before the cycle
    // was found.
    const Case cases[] = {
        {"own input", R"(<furlo root="a"/><a type="testmove"><id type="1" value="1"/><input0 type="8" value="1"/></a>)",
         "( a in None ) Input cycle: a -> a\n", 1},
        {"two nodes",
         R"(<furlo root="a"/><a type="testmove"><id type="1" value="1"/><input0 type="8" value="2"/></a>
            <b type="testmove"><id type="1" value="2"/><input0 type="8" value="1"/></b>)",
         "( b in None ) Input cycle: a -> b -> a\n", 2},
        {"below the root",
         R"(<furlo root="c"/><c type="testmove"><id type="1" value="3"/><input0 type="8" value="1"/></c>
            <a type="testmove"><id type="1" value="1"/><input0 type="8" value="2"/></a>
            <b type="testmove"><id type="1" value="2"/><input0 type="8" value="1"/></b>)",
         "( b in None ) Input cycle: a -> b -> a\n", 3},
        {"through a generator",
         R"(<furlo root="b"/><a type="testgrow"><id type="1" value="1"/><input0 type="8" value="2"/></a>
            <b type="testmove"><id type="1" value="2"/><input0 type="8" value="1"/></b>)",
         "( a in None ) Input cycle: b -> a -> b\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load(c.description);
        graph->addObject(fibres("hair", {0}, 2));
        // Evaluating twice checks that nothing from a failed run carries into the next: the same
        // line and count appear both times.
        for (int run = 0; run < 2; ++run) {
            zqFurloData::Ptr result = evaluateQuietly();
            ASSERT_TRUE(result);
            EXPECT_EQ(result->objectCount(), 0u);
            EXPECT_EQ(graph->errorText(), c.error) << "run " << run;
            EXPECT_EQ(graph->nodesTotal(), c.visits);
        }
    }
}

TEST_F(GraphTest, InputsSharedAlongTooManyPathsAreRefusedBeforeAnyCook)
{
    // pair k takes pair k-1 on both inputs, pair0 moves a source: pulling pair
    // n cooks the pairs 2^(n+1) - 1 times and the source 2^n times.
    auto chain = [](int pairs) {
        // pair0 is a testmove with id 100 that reads the source. pair k has id 100 + k and reads
        // id 100 + k - 1 on both inputs.
        std::string xml = "<furlo root=\"pair" + std::to_string(pairs) + "\"/>" + std::string(sourceElement) +
                          "<pair0 type=\"testmove\"><id type=\"1\" value=\"100\"/>"
                          "<input0 type=\"8\" value=\"1\"/></pair0>";
        for (int k = 1; k <= pairs; ++k) {
            const std::string input = std::to_string(100 + k - 1);
            xml += "<pair" + std::to_string(k) + " type=\"testpair\"><id type=\"1\" value=\"" +
                   std::to_string(100 + k) + "\"/><input0 type=\"8\" value=\"" + input +
                   "\"/><input1 type=\"8\" value=\"" + input + "\"/></pair" + std::to_string(k) + ">";
        }
        return xml;
    };
    load(chain(5));
    graph->addObject(particles("dots", {{0, 0, 0}}));
    const zqFurloData::Ptr allowed = evaluateQuietly();
    EXPECT_EQ(graph->errorText(), "");
    // Five pairs give 2^6 - 1 = 63 cooks of pair0 to pair5 and 2^5 = 32 cooks of the source.
    EXPECT_EQ(graph->nodesTotal(), 63 + 32);
    EXPECT_EQ(testCookRecords()["pair0"].cooks, 32);

    // Just past the bound, and far past 64 bits of cooks.
    struct Case { int pairs; double cooks; } cases[] = {{19, 1048575.0 + 524288.0},
                                                      {70, 3.0 * std::ldexp(1.0, 70) - 1.0}};
    // 19 pairs give 2^20 - 1 + 2^19 = 1572863 cooks, over the 1000000 limit, while 18 would give
    // 786431, under it. 70 pairs give 3 * 2^70 - 1 cooks, more than 64 bits hold, so the expected
    // count is a double.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pairs);
        load(chain(c.pairs));
        graph->addObject(particles("dots", {{0, 0, 0}}));
        // Clearing the records first makes their emptiness prove that this run cooked nothing.
        testCookRecords().clear();
        const zqFurloData::Ptr result = evaluateQuietly();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->objectCount(), 0u);
        EXPECT_TRUE(testCookRecords().empty()) << "nothing was cooked";
        std::ostringstream expected;
        // The node count is pairs + 2, covering pair0 to pairN and the source.
        expected << std::fixed << std::setprecision(0) << "( pair" << c.pairs
                 << " in None ) Evaluating the graph would cook its " << c.pairs + 2 << " nodes " << c.cooks
                 << " times, more than the 1000000 allowed: each node is cooked anew for every path that leads to "
                    "it.\n";
        EXPECT_EQ(graph->errorText(), expected.str());
    }
}

// ---------------------------------------------------------------------------
// Final pass

namespace {

// No fibre has this root value, so a surviving stale root shows where the final pass left roots
// alone.
const V3f stale(9, 9, 9);

/// Two fibres: fibre 0 of 2 vertices, rotated a quarter turn about z and
/// offset by (10, 0, 0); fibre 1 of 3 vertices with no motion.
QZ::GeoObject::Ptr movingFibres()
{
    auto object = boost::make_shared<QZ::GeoObject>("hair", QZ::KindFibres);
    setValues<int>(*object, "numVertices", {2, 3});
    setValues<int>(*object, "rootID", {0, 2});
    setValues<V3f>(*object, "P", {{1, 0, 0}, {1, 1, 0}, {2, 0, 0}, {2, 1, 0}, {2, 2, 0}});
    setValues<V3f>(*object, "Pref", {{1, 0, 0}, {2, 0, 0}});
    setValues<V3f>(*object, "N", {{1, 0, 0}, {0, 0, 1}});
    setValues<V3f>(*object, "root", {stale, stale});
    setValues<V3f>(*object, "motion_offset", {{10, 0, 0}, {0, 0, 0}});
    // Two row-major 3x3 matrices, one per fibre. Fibre 0's matrix sends x to y and y to -x, and
    // fibre 1's is the identity.
    setValues<float>(*object, "motion_rotation", {0, 1, 0, -1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 1});
    return object;
}

// Two identity matrices, which is what the final pass leaves once the motion is applied.
const std::vector<float> identities = {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 1};

} // namespace

TEST_F(GraphTest, FinalPassAppliesThePendingMotion)
{
    load(R"(<furlo root="source1"/>)" + std::string(sourceElement));
    graph->addObject(movingFibres());
    zqFurloData::Ptr result = graph->evaluate();
    const QZ::GeoObject::Ptr hair = result->object("hair");
    // Fibre 0: c + (p - c) M + o with the row vector (p - c); (0, 1, 0) M = (-1, 0, 0).
    EXPECT_EQ(valuesOf<V3f>(hair, "P"), (std::vector<V3f>{{11, 0, 0}, {10, 0, 0}, {2, 0, 0}, {2, 1, 0}, {2, 2, 0}}));
    // N of fibre 0 is rotated too, (1, 0, 0) M = (0, 1, 0), but it is not offset.
    EXPECT_EQ(valuesOf<V3f>(hair, "N"), (std::vector<V3f>{{0, 1, 0}, {0, 0, 1}}));
    EXPECT_EQ(valuesOf<V3f>(hair, "motion_offset"), (std::vector<V3f>{{0, 0, 0}, {0, 0, 0}}));
    EXPECT_EQ(valuesOf<float>(hair, "motion_rotation"), identities);
    // Roots are rewritten from the moved vertex at each rootID: vertex 0 for fibre 0 and vertex 2
    // for fibre 1.
    EXPECT_EQ(valuesOf<V3f>(hair, "root"), (std::vector<V3f>{{11, 0, 0}, {2, 0, 0}}));
    // The graph's own input stays as it was.
    EXPECT_EQ(valuesOf<V3f>(graph->object("hair"), "root"), (std::vector<V3f>{stale, stale}));
}

TEST_F(GraphTest, FinalPassSkipsWhatItCannotReadSafely)
{
    const std::vector<V3f> unmoved = {{1, 0, 0}, {1, 1, 0}, {2, 0, 0}, {2, 1, 0}, {2, 2, 0}};
    const std::vector<V3f> firstMoved = {{11, 0, 0}, {10, 0, 0}, {2, 0, 0}, {2, 1, 0}, {2, 2, 0}};
    struct Case {
        const char* name;
        std::function<void(QZ::GeoObject&)> damage;
        std::vector<V3f> points;
        std::vector<V3f> roots;
    };
    // Each case damages one array and gives the P and root expected. A fault in the whole object
    // leaves all motion pending, while a bad entry for one fibre skips only that fibre's root or
    // motion.
    const Case cases[] = {
        {"rootID shorter than numVertices", [](QZ::GeoObject& o) { setValues<int>(o, "rootID", {0}); }, unmoved,
         {stale, stale}},
        {"rootID past the end of P", [](QZ::GeoObject& o) { setValues<int>(o, "rootID", {0, 100}); }, firstMoved,
         {{11, 0, 0}, stale}},
        {"negative rootID", [](QZ::GeoObject& o) { setValues<int>(o, "rootID", {0, -3}); }, firstMoved,
         {{11, 0, 0}, stale}},
        {"numVertices running past P", [](QZ::GeoObject& o) { setValues<int>(o, "numVertices", {2, 50}); },
         firstMoved, {{11, 0, 0}, {2, 0, 0}}},
        {"negative numVertices", [](QZ::GeoObject& o) { setValues<int>(o, "numVertices", {2, -1}); }, firstMoved,
         {{11, 0, 0}, {2, 0, 0}}},
        {"one rotation for two fibres",
         [](QZ::GeoObject& o) { setValues<float>(o, "motion_rotation", {0, 1, 0, -1, 0, 0, 0, 0, 1}); }, unmoved,
         {{1, 0, 0}, {2, 0, 0}}},
        {"no Pref", [](QZ::GeoObject& o) { o.removeAttribute("Pref"); }, unmoved, {{1, 0, 0}, {2, 0, 0}}},
        {"no N", [](QZ::GeoObject& o) { o.removeAttribute("N"); }, unmoved, {{1, 0, 0}, {2, 0, 0}}},
        // Counted by "P" instead, the fibre arrays are all too short.
        {"no numVertices", [](QZ::GeoObject& o) { o.removeAttribute("numVertices"); }, unmoved, {stale, stale}},
        {"root of the wrong type", [](QZ::GeoObject& o) { setValues<float>(o, "root", {1, 2}); }, firstMoved, {}},
        {"no P", [](QZ::GeoObject& o) { o.removeAttribute("P"); }, {}, {stale, stale}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load(R"(<furlo root="source1"/>)" + std::string(sourceElement));
        auto hair = movingFibres();
        c.damage(*hair);
        graph->addObject(hair);
        zqFurloData::Ptr result = graph->evaluate();
        // The no P and wrong-type root cases expect an empty list when the attribute is missing or
        // has another type.
        EXPECT_EQ(valuesOf<V3f>(result->object("hair"), "P"), c.points);
        EXPECT_EQ(valuesOf<V3f>(result->object("hair"), "root"), c.roots);
    }
}

TEST_F(GraphTest, FinalPassLeavesParticlesWithoutFibreArraysUnread)
{
    load(R"(<furlo root="source1"/>)" + std::string(sourceElement));
    // These particles carry N, Pref and motion but no numVertices or rootID, so the final pass
    // applies none of it.
    auto dots = particles("dots", {{1, 1, 1}, {2, 2, 2}});
    setValues<V3f>(*dots, "N", {{1, 0, 0}, {1, 0, 0}});
    setValues<V3f>(*dots, "Pref", {{0, 0, 0}, {0, 0, 0}});
    setValues<V3f>(*dots, "motion_offset", {{10, 0, 0}, {10, 0, 0}});
    setValues<float>(*dots, "motion_rotation", {0, 1, 0, -1, 0, 0, 0, 0, 1, 0, 1, 0, -1, 0, 0, 0, 0, 1});
    graph->addObject(dots);
    zqFurloData::Ptr result = graph->evaluate();
    EXPECT_EQ(valuesOf<V3f>(result->object("dots"), "P"), (std::vector<V3f>{{1, 1, 1}, {2, 2, 2}}));
    EXPECT_EQ(valuesOf<V3f>(result->object("dots"), "motion_offset"), (std::vector<V3f>{{10, 0, 0}, {10, 0, 0}}));
    EXPECT_EQ(valuesOf<V3f>(result->object("dots"), "N"), (std::vector<V3f>{{1, 0, 0}, {1, 0, 0}}));
}

TEST_F(GraphTest, FinalPassFillsUvwFromSAndT)
{
    struct Case {
        const char* name;
        bool wantsUvw;
        bool hasST;
        bool hasUvw;
        bool expectUvw;
        std::vector<V3f> uvw;
    };
    // uvw is (s, t, 0) per fibre, or zeros without s and t. It is also filled whenever the object
    // already has uvw, even with wants_uvw off, and particles never get one.
    const Case cases[] = {
        {"wanted", true, true, false, true, {{0.25f, 0.5f, 0}, {0.75f, 1, 0}}},
        {"wanted without s and t", true, false, false, true, {{0, 0, 0}, {0, 0, 0}}},
        {"not wanted", false, true, false, false, {}},
        {"not wanted but present", false, true, true, true, {{0.25f, 0.5f, 0}, {0.75f, 1, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load(R"(<furlo root="source1"/>)" + std::string(sourceElement));
        graph->setBool("wants_uvw", c.wantsUvw);
        auto hair = fibres("hair", {0, 1}, 2);
        auto dots = particles("dots", {{0, 0, 0}, {1, 0, 0}});
        for (const auto& object : {hair, dots}) {
            if (c.hasST) {
                setValues<float>(*object, "s", {0.25f, 0.75f});
                setValues<float>(*object, "t", {0.5f, 1.0f});
            }
        }
        if (c.hasUvw)
            setValues<V3f>(*hair, "uvw", {stale, stale});
        graph->addObject(hair);
        graph->addObject(dots);
        zqFurloData::Ptr result = graph->evaluate();
        EXPECT_EQ(result->object("hair")->hasAttribute("uvw"), c.expectUvw);
        EXPECT_EQ(valuesOf<V3f>(result->object("hair"), "uvw"), c.uvw);
        EXPECT_FALSE(result->object("dots")->hasAttribute("uvw"));
    }
}

// ---------------------------------------------------------------------------
// Bad descriptions

TEST_F(GraphTest, MalformedDescriptionEvaluatesWhatWasReadBeforeTheError)
{
    // pugixml keeps the elements read before a parse error; the graph
    // evaluates what the document holds and never fails harder than that;
    // a root lost to the error is reported.
    struct Case { const char* text; size_t objects; bool rootLost; };
    // A parse error keeps the elements read before it. An unterminated source still evaluates. A
    // move whose input lost its value has nothing connected and gives no objects without an error.
    // A lost furlo element leaves no root, which is reported.
    const Case cases[] = {
        {R"(<furlo root="source1"/><source1 type="testsource"><id type="1" value="1"/>)", 1, false},
        {R"(<furlo root="source1"/><source1 type="testsource" <id/></source1>)", 1, false},
        {R"(<furlo root="move1"/><source1 type="testsource"><id type="1" value="1"/></source1>)"
         R"(<move1 type="testmove"><id type="1" value="2"/><input0 type="8" value=)", 0, false},
        {R"(<furlo root="source1)", 0, true},
        {R"(<source1 type="testsource"></furlo>)", 0, true},
        {"\x01\x02 not xml", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        graph = boost::make_shared<zqFurloGraph>();
        // load_string returns false in every case, yet evaluation still runs on what was kept.
        EXPECT_FALSE(graph->document().load_string(c.text));
        graph->addObject(fibres("hair", {0}, 2));
        zqFurloData::Ptr result = evaluateQuietly();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->objectCount(), c.objects);
        EXPECT_EQ(graph->hasErrors(), c.rootLost) << graph->errorText();
    }
}

TEST_F(GraphTest, InputsThatNameNoNodeAreNotConnected)
{
    struct Case { const char* input; bool connected; };
    // Only an id that names an element connects. 99, -1, abc and empty leave the move without an
    // input, which yields no objects and no error.
    for (const Case& c : {Case{"1", true}, {"99", false}, {"-1", false}, {"abc", false}, {"", false}}) {
        SCOPED_TRACE(c.input);
        graph = boost::make_shared<zqFurloGraph>();
        graph->addObject(fibres("hair", {0}, 2));
        addNode("source1", "testsource", 1);
        pugi::xml_node move = addNode("move1", "testmove", 2);
        setParameter(move, "input0", ParameterInput, c.input);
        setParameter(move, "offset", ParameterVector, "[1, 0, 0]");
        graph->setString("root", "move1");
        zqFurloData::Ptr result = evaluateQuietly();
        EXPECT_FALSE(graph->hasErrors());
        EXPECT_EQ(result->objectCount(), c.connected ? 1u : 0u);
    }
}

TEST_F(GraphTest, DuplicateIdsConnectTheFirstElement)
{
    graph->addObject(particles("dots", {{0, 0, 0}}));
    addNode("source1", "testsource", 1);
    // short and long both carry id 2, and move1's input 2 connects short. So the last vertex sits
    // at length 1 and long is never built.
    setParameter(addNode("short", "testgrow", 2, {1}), "length", ParameterFloat, "1");
    setParameter(addNode("long", "testgrow", 2, {1}), "length", ParameterFloat, "5");
    addNode("move1", "testmove", 3, {2});
    graph->setString("root", "move1");
    zqFurloData::Ptr result = graph->evaluate();
    EXPECT_EQ(valuesOf<V3f>(result->object("dots_fibres"), "P").back(), V3f(0, 1, 0));
    EXPECT_FALSE(graph->node("long"));
}

TEST_F(GraphTest, ParameterTypeCodesAreRewrittenOrCarried)
{
    graph->addObject(particles("dots", {{0, 0, 0}}));
    addNode("source1", "testsource", 1);
    pugi::xml_node grow = addNode("grow1", "testgrow", 2, {1});
    // Type 99 is rewritten to the float code. Type 42 with text that does not parse is left as
    // written and never becomes a parameter.
    setParameter(grow, "length", 99, "3");
    setParameter(grow, "extra", 42, "1 +* 2");
    graph->setString("root", "grow1");
    zqFurloData::Ptr result = evaluateQuietly();
    EXPECT_EQ(graph->errorText(), "");
    EXPECT_EQ(grow.child("length").attribute("type").as_int(), ParameterFloat);
    EXPECT_EQ(grow.child("extra").attribute("type").as_int(), 42);
    EXPECT_STREQ(grow.child("extra").attribute("value").value(), "1 +* 2");
    EXPECT_FALSE(graph->node("grow1")->parameter("extra"));
    // The length of 3 reaches the output, so the rewritten parameter was read.
    EXPECT_EQ(valuesOf<V3f>(result->object("dots_fibres"), "P").back(), V3f(0, 3, 0));
}

TEST_F(GraphTest, DivisionByZeroFlowsIntoThePositions)
{
    // Evaluation never fails: the infinities and NaNs of the expression reach P as they are.
    struct Case { const char* offset; float x; };
    const float inf = std::numeric_limits<float>::infinity();
    for (const Case& c : {Case{"[1 / 0, 0, 0]", inf}, {"[-1 / 0, 0, 0]", -inf}, {"[0 / 0, 0, 0]", NAN}}) {
        SCOPED_TRACE(c.offset);
        graph = boost::make_shared<zqFurloGraph>();
        auto hair = fibres("hair", {0}, 2);
        setValues<V3f>(*hair, "root", {stale});
        graph->addObject(hair);
        addNode("source1", "testsource", 1);
        setParameter(addNode("move1", "testmove", 2, {1}), "offset", ParameterVector, c.offset);
        graph->setString("root", "move1");
        zqFurloData::Ptr result = graph->evaluate();
        EXPECT_FALSE(graph->hasErrors());
        const std::vector<V3f> points = valuesOf<V3f>(result->object("hair"), "P");
        ASSERT_EQ(points.size(), 2u);
        for (const V3f& p : points) {
            // NaN never equals itself, so only whether x is NaN can be compared.
            if (std::isnan(c.x))
                EXPECT_TRUE(std::isnan(p.x));
            else
                EXPECT_EQ(p.x, c.x);
            EXPECT_EQ(p.z, 0.0f);
        }
        // The offset touches only x, so the second vertex keeps y = 1 even when x is infinite or
        // NaN.
        EXPECT_EQ(valuesOf<V3f>(result->object("hair"), "P")[1].y, 1.0f);
        // The final pass copies the root vertex, infinities included.
        const V3f root = valuesOf<V3f>(result->object("hair"), "root").at(0);
        EXPECT_EQ(std::isnan(root.x), std::isnan(c.x));
    }
}

TEST_F(GraphTest, VeryLongNodeNamesWork)
{
    // Names of 10000 characters check that nothing cuts node names in lookups or error lines.
    const std::string source(10000, 's');
    const std::string fail(10000, 'f');
    graph->addObject(fibres("hair", {0}, 2));
    addNode(source, "testsource", 1);
    addNode(fail, "testfail", 2, {1});
    graph->setString("root", source);
    EXPECT_EQ(graph->evaluate()->objectCount(), 1u);
    EXPECT_EQ(graph->nodeNameForId(1), source);

    graph->setString("root", fail);
    EXPECT_EQ(evaluateQuietly()->objectCount(), 0u);
    EXPECT_EQ(graph->errorText(), "( " + fail + " in None ) This node always fails.\n");

    zqFurloNode::Ptr move = graph->getOrCreateNode("move1", "testmove");
    const std::string longer(10000, 'm');
    // Renaming also renames the element, so typeOfNode finds the node under its new name.
    move->setName(longer);
    EXPECT_EQ(move->name(), longer);
    EXPECT_EQ(graph->typeOfNode(longer), "testmove");
}

TEST_F(GraphTest, FinalPassReportsAnObjectItCannotReadAndGoesOn)
{
    load(R"(<furlo root="source1"/>)" + std::string(sourceElement));
    auto hair = movingFibres();
    // "s" blends two samples of unequal length at time 1: reading it throws.
    auto s = boost::make_shared<QZ::Attribute<float>>(QZ::TemporalVarying);
    s->writableValues(0.0f).assign(2, 0.0f);
    s->writableValues(2.0f).assign(3, 1.0f);
    hair->setAttribute("s", s);
    hair->createAttribute<float>("t", 2, 0);
    hair->createAttribute<V3f>("uvw", 2, 0);
    graph->addObject(hair);
    // Time 1 falls between the samples at 0 and 2, which forces the blended read.
    graph->setTime(1.0f);

    CapturedStderr capturedErr;
    zqFurloData::Ptr result = graph->evaluate();
    const std::string errors = capturedErr.text();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->object("hair"));
    // The failure becomes an error line naming the object. The result still holds hair, and the
    // evaluating flag is cleared afterwards.
    EXPECT_NE(graph->errorText().find("Final pass skipped hair: "), std::string::npos) << errors;
    EXPECT_FALSE(graph->evaluating());
}
