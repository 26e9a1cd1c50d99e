#include "zqFurloApplicationContext.h"
#include "zqFurloGraph.h"
#include "nodes/zqFurloNodeTypes.h"

#include "CapturedOutput.h"
#include "GeoTestUtil.h"
#include "GraphBuilding.h"
#include "TestNodeTypes.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>

using QZ::V3f;

namespace {

// Function-local static, so each call returns the same pointer; the generator test compares the
// result's named object to it by pointer identity.
QZ::GeoObject::Ptr sideObject()
{
    static const QZ::GeoObject::Ptr object = boost::make_shared<QZ::GeoObject>("side", QZ::KindNone);
    return object;
}

// Same single shared instance as sideObject, so the result's surface can be compared by pointer.
boost::shared_ptr<zqFurloObject> surfaceRecord()
{
    static const auto record = boost::make_shared<zqFurloObject>();
    return record;
}

// Time the decorated source stamps on its output; the generator test expects its new container to
// carry this exact value.
constexpr float decoratedTime = 7.5f;

// Called from the fixture's SetUpTestSuite and again at the start of each plain TEST, since plain
// tests do not run that setup.
void registerNodeTestTypes()
{
    registerTestNodeTypes();
    registerTestMove("nodetest_move", 1, 1);
    registerTestMove("nodetest_move2", 1, 2);
    // In MissingRequiredInputStopsTheCook this type is wired to inputs {1, -1} and does not cook
    // while the second input is unset.
    registerTestMove("nodetest_needstwo", 2, 2);
    registerTestGrow("nodetest_grow", 1, 1);
    registerTestGrow("nodetest_grow2", 2, 2);

    // A source whose output also carries groups, a named object, a surface
    // and its own time.
    TestSourceSettings decorated;
    // The hair fibres in the group test carry ids 10 to 13, so listing 11 and 13 selects the
    // second and fourth fibres only.
    auto picked = boost::make_shared<zqFurloData::Group>();
    picked->name = "picked";
    picked->addMember("hair", 11);
    picked->addMember("hair", 13);
    // Lists only an object named "nothing", so using this group restricts none of the hair fibres.
    auto elsewhere = boost::make_shared<zqFurloData::Group>();
    elsewhere->name = "elsewhere";
    elsewhere->addMember("nothing", 11);
    decorated.groups = {picked, elsewhere};
    decorated.namedObjects = {sideObject()};
    decorated.surfaces = {surfaceRecord()};
    decorated.time = decoratedTime;
    registerTestSource("nodetest_source", decorated);
}

/// Counts the calls the nodes make to report their state.
class CountingContext : public zqFurloApplicationContext
{
public:
    // Increments once per report; with a source and one mover, two cooking nodes give 4 reports
    // and a skipped mover leaves 2.
    void nodeStateChanged() override { ++stateChanges; }
    int stateChanges = 0;
};

/// A graph built element by element, evaluated through a context.
class NodeCook : public GraphBuildingTest
{
protected:
    // Runs once for the whole suite, before any NodeCook test body.
    static void SetUpTestSuite() { registerNodeTestTypes(); }

    // Sets the root and reattaches the context on every call, because several tests replace graph
    // or context inside a loop and the new pair must be wired before evaluating.
    zqFurloData::Ptr evaluate(const std::string& root, float time = 0.0f)
    {
        graph->setString("root", root);
        graph->attach(context);
        return context->evaluate(graph, time, true);
    }

    // A new instance per test; EvaluationModeDecidesWhetherTheNodeCooks replaces it per case so
    // stateChanges starts from zero.
    boost::shared_ptr<CountingContext> context = boost::make_shared<CountingContext>();
};

// Sets up a directly constructed node by hand: the name first, then the graph's element of that
// name, and initialise last with the graph.
zqFurloNode::Ptr attach(const zqFurloNode::Ptr& node, const boost::shared_ptr<zqFurloGraph>& graph,
                        const std::string& name)
{
    node->setName(name);
    node->setElement(graph->elementFor(name));
    node->initialise(graph);
    return node;
}

// Reads the parameter child's value attribute; pugixml yields an empty string when the child or
// attribute is absent.
std::string childValue(const zqFurloNode& node, const char* key)
{
    return node.element().child(key).attribute("value").value();
}

} // namespace

// ---------------------------------------------------------------------------
// Initialisation

TEST(NodeInitialise, DeclaresTypeParametersInputsIdThenTheCommonOnes)
{
    registerNodeTestTypes();
    auto graph = boost::make_shared<zqFurloGraph>();
    zqFurloNode::Ptr grow = graph->getOrCreateNode("grow1", "testgrow");
    ASSERT_TRUE(grow);
    const pugi::xml_node element = grow->element();
    EXPECT_STREQ(element.name(), "grow1");
    EXPECT_STREQ(element.attribute("type").value(), "testgrow");
    // A graph_type of 3 is what every grow-typed node gets in these tests (see the table test
    // below).
    EXPECT_STREQ(element.attribute("graph_type").value(), "3");

    struct Expected { const char* key; int type; const char* label; const char* value; };
    // Order is the type's own parameters, then its inputs, then id, then the common block.
    const Expected expected[] = {
        {"vertices", ParameterInt, "Vertices", "3"},
        {"length", ParameterFloat, "Length", "1"},
        {"input0", ParameterInput, "", "-1"},
        {"id", ParameterInt, "Id", "1"},
        {"group", ParameterString, "Group", ""},
        {"node_color", ParameterColor, "Custom Node Color", "[85, 128, 85]"},
        {"ignore", ParameterBool, "Ignore", "false"},
        {"evaluation_mode", ParameterInt, "Evaluation", "0"},
    };
    // Equality with the table size proves no parameter beyond these eight is declared.
    ASSERT_EQ(grow->parameterCount(), int(std::size(expected)));
    for (int i = 0; i < grow->parameterCount(); ++i) {
        const Expected& e = expected[i];
        SCOPED_TRACE(e.key);
        EXPECT_EQ(grow->parameterKey(i), e.key);
        EXPECT_EQ(grow->parameterLabel(i), e.label);
        ASSERT_TRUE(grow->parameter(e.key));
        EXPECT_EQ(grow->parameter(e.key)->type(), e.type);
        EXPECT_EQ(childValue(*grow, e.key), e.value);
        const bool isInput = e.type == ParameterInput;
        // Input children carry neither a nice nor a ui attribute; every other parameter carries
        // both.
        EXPECT_EQ(bool(element.child(e.key).attribute("nice")), !isInput);
        EXPECT_EQ(bool(element.child(e.key).attribute("ui")), !isInput);
    }
    // Out-of-range indices on either side return an empty key or label instead of failing.
    EXPECT_EQ(grow->parameterKey(8), "");
    EXPECT_EQ(grow->parameterLabel(-1), "");
    // testgrow declares only input0, unlike the "grow" table type, which declares two inputs.
    EXPECT_FALSE(grow->parameter("input1"));

    // The menu is a null-terminated array of C strings, which is why the loop stops at the first
    // null pointer.
    const char* const* menu = grow->parameter("evaluation_mode")->menu();
    ASSERT_TRUE(menu);
    std::vector<std::string> entries;
    for (; *menu; ++menu)
        entries.push_back(*menu);
    EXPECT_EQ(entries, (std::vector<std::string>{"Always", "Display", "Render"}));

    using Sections = std::vector<std::pair<std::string, std::vector<std::string>>>;
    // Inputs belong to no section; id sits with the type's own parameters under the type name,
    // while the rest of the common block goes under "Common".
    EXPECT_EQ(grow->sections(), (Sections{{"testgrow", {"vertices", "length", "id"}},
                                          {"Common", {"group", "node_color", "ignore", "evaluation_mode"}}}));
}

TEST(NodeInitialise, NodeColorAndInputsFollowTheType)
{
    struct Case {
        const char* type;
        // -1 leaves graph_type to the type name; any other value replaces it.
        int graphTypeOverride;
        const char* graphType;
        const char* color;
        std::vector<std::string> inputs;
    };
    // Colour follows graph_type, not the name: "base" defaults to 4 and the teal of comb and curl,
    // but overriding to 7 or 0 gives grey.
    const Case cases[] = {
        {"import", -1, "2", "[62, 95, 132]", {}},
        {"grow", -1, "3", "[85, 128, 85]", {"input0", "input1"}},
        {"comb", -1, "4", "[62, 132, 132]", {"input0", "input1"}},
        {"curl", -1, "4", "[62, 132, 132]", {"input0"}},
        {"base", -1, "4", "[62, 132, 132]", {}},
        {"base", 7, "7", "[80, 80, 80]", {}},
        {"base", 0, "0", "[80, 80, 80]", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.graphType);
        auto graph = boost::make_shared<zqFurloGraph>();
        auto node = attach(boost::make_shared<TestTableNode>(c.type, c.graphTypeOverride), graph, "n");
        EXPECT_STREQ(node->element().attribute("graph_type").value(), c.graphType);
        EXPECT_EQ(childValue(*node, "node_color"), c.color);
        std::vector<std::string> inputs;
        // Walks children in document order, so the inputs list also checks that input0 comes
        // before input1.
        for (pugi::xml_node child : node->element().children())
            if (child.attribute("type").as_int() == ParameterInput)
                inputs.push_back(child.name());
        EXPECT_EQ(inputs, c.inputs);
    }
}

TEST(NodeInitialise, ValuesStoredInTheElementWin)
{
    registerNodeTestTypes();
    auto graph = boost::make_shared<zqFurloGraph>();
    // The stored element conflicts with the declaration on purpose. type and graph_type get
    // rewritten, values are kept, and the nice label "Old" is replaced by the declared label.
    graph->document().load_string(R"(<grow1 type="wrong" graph_type="9">
        <length type="3" value="$s * 4"/>
        <evaluation_mode value="2"/>
        <node_color type="6" value="[1, 2, 3]" nice="Old"/>
        <ignore type="2" value="yes"/>
        <id type="1" value="17"/>
        <input0 type="8" value="5"/>
    </grow1>)");
    zqFurloNode::Ptr grow = graph->getOrCreateNode("grow1", "testgrow");
    ASSERT_TRUE(grow);
    EXPECT_STREQ(grow->element().attribute("type").value(), "testgrow");
    EXPECT_STREQ(grow->element().attribute("graph_type").value(), "3");
    EXPECT_EQ(grow->parameter("length")->text(), "$s * 4");
    EXPECT_EQ(grow->parameter("evaluation_mode")->currentValue().x, 2.0);
    // evaluation_mode was stored without a type attribute and gains the declared int type.
    EXPECT_EQ(grow->element().child("evaluation_mode").attribute("type").as_int(), ParameterInt);
    EXPECT_EQ(grow->parameter("node_color")->currentValue(), Imath::V3d(1, 2, 3));
    EXPECT_EQ(grow->parameter("node_color")->label(), "Custom Node Color");
    // The stored value "yes" reads back as true.
    EXPECT_TRUE(grow->parameter("ignore")->boolValue());
    EXPECT_EQ(grow->parameter("id")->currentValue().x, 17.0);
    // The stored input0 value 5 becomes the input id; an index with no input child reports -1.
    EXPECT_EQ(grow->inputId(0), 5);
    EXPECT_EQ(grow->inputId(1), -1);
    // Stored children keep their place; declared ones missing from the element follow them.
    EXPECT_EQ(grow->parameterKey(0), "length");
    // The six stored children take keys 0 to 5, so vertices, the first declared parameter missing
    // from the element, lands at 6 and group at 7.
    EXPECT_EQ(grow->parameterKey(6), "vertices");
}

// ---------------------------------------------------------------------------
// Naming

TEST(NodeName, UnchangedOrEmptyNameDoesNothing)
{
    registerNodeTestTypes();
    auto graph = boost::make_shared<zqFurloGraph>();
    zqFurloNode::Ptr move = graph->getOrCreateNode("move1", "testmove");
    // Both streams are captured to show that neither call prints anything.
    CapturedStderr capturedErr;
    CapturedStdout capturedOut;
    move->setName("move1");
    move->setName("");
    EXPECT_EQ(capturedOut.text(), "");
    EXPECT_EQ(capturedErr.text(), "");
    EXPECT_EQ(move->name(), "move1");
    EXPECT_STREQ(move->element().name(), "move1");
    EXPECT_FALSE(move->failed());
    EXPECT_FALSE(graph->hasErrors());
}

TEST(NodeName, RenamesTheElement)
{
    registerNodeTestTypes();
    auto graph = boost::make_shared<zqFurloGraph>();
    zqFurloNode::Ptr move = graph->getOrCreateNode("move1", "testmove");
    move->setName("brush");
    EXPECT_EQ(move->name(), "brush");
    EXPECT_STREQ(move->element().name(), "brush");
    // The old element is gone from the document rather than copied under the new name.
    EXPECT_FALSE(graph->document().child("move1"));
    // The graph finds the node's type under the new name.
    EXPECT_EQ(graph->typeOfNode("brush"), "testmove");
    EXPECT_FALSE(graph->hasErrors());
}

TEST(NodeName, NameOfAnotherElementIsRefused)
{
    registerNodeTestTypes();
    struct Case { const char* taken; const char* owner; };
    // "move2" is another node's element, and "furlo" is the element the graph keeps its own
    // settings on; both are refused, with or without a graph_owner.
    const Case cases[] = {{"move2", nullptr}, {"furlo", nullptr}, {"move2", "Rig"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.taken);
        auto graph = boost::make_shared<zqFurloGraph>();
        // Any graph string makes the document hold the settings element, so "furlo" is already
        // taken even when no owner is set.
        graph->setString("unrelated", "1");
        if (c.owner)
            graph->setString("graph_owner", c.owner);
        zqFurloNode::Ptr move = graph->getOrCreateNode("move1", "testmove");
        graph->getOrCreateNode("move2", "testmove");

        CapturedStderr capturedErr;
        move->setName(c.taken);
        const std::string logged = capturedErr.text();

        // The prefix names the node and its graph's graph_owner, or "None" when no owner is set.
        const std::string expected = std::string("( move1 in ") + (c.owner ? c.owner : "None") +
                                     " ) zqFurloNode::setName : ERROR - a node named " + c.taken +
                                     " already exists.  Please try something else.";
        // errorText collects each message on its own line, so one refusal ends with a single
        // newline.
        EXPECT_EQ(graph->errorText(), expected + "\n");
        EXPECT_TRUE(graph->hasErrors());
        EXPECT_NE(logged.find("Furlo 2.1.6: ERROR " + expected + "\n"), std::string::npos) << logged;
        EXPECT_EQ(move->name(), "move1");
        EXPECT_STREQ(move->element().name(), "move1");
        // The refused rename keeps the old name and element but still marks the node failed.
        EXPECT_TRUE(move->failed());
    }
}

// ---------------------------------------------------------------------------
// Pull and cook

TEST_F(NodeCook, ModifierChangesItsInputInPlace)
{
    // Two fibres of three vertices each.
    graph->addObject(fibres("hair", {0, 1}, 3));
    addNode("source1", "testsource", 1);
    setParameter(addNode("move1", "nodetest_move", 2, {1}), "offset", ParameterVector, "[1, 2, 3]");

    zqFurloData::Ptr result = evaluate("move1");
    const TestCookRecord& probe = testCookRecords()["move1"];
    EXPECT_EQ(probe.cooks, 1);
    // The node's state was 1 while it cooked and returns to 0 afterwards (checked two lines
    // below).
    EXPECT_EQ(probe.state, 1);
    // Same pointer for input and output: the modifier edits the container it received.
    EXPECT_EQ(probe.output, probe.input0);
    EXPECT_EQ(result.get(), probe.input0);
    EXPECT_EQ(graph->node("move1")->state(), 0);

    // The graph's own hair object still holds the unmoved positions after the cook, which is what
    // lets the expected values be built from it.
    std::vector<V3f> expected = valuesOf<V3f>(graph->object("hair"), "P");
    for (V3f& p : expected)
        p += V3f(1, 2, 3);
    EXPECT_EQ(valuesOf<V3f>(result->object("hair"), "P"), expected);
    EXPECT_FALSE(graph->hasErrors());
}

TEST_F(NodeCook, GeneratorFillsANewContainerThatTakesOnlyTheSideDataOfItsInput)
{
    graph->addObject(particles("dots", {{0, 0, 0}, {1, 0, 0}}));
    graph->addObject(fibres("hair", {11, 12}, 2));
    addNode("source1", "nodetest_source", 1);
    addNode("grow1", "nodetest_grow", 2, {1});

    zqFurloData::Ptr result = evaluate("grow1");
    const TestCookRecord& probe = testCookRecords()["grow1"];
    EXPECT_EQ(probe.cooks, 1);
    EXPECT_EQ(result.get(), probe.output);
    // Unlike the modifier, the generator returns a container distinct from its input.
    EXPECT_NE(probe.output, probe.input0);

    // Only the generated fibres are kept: the input's hair object and the particles themselves are
    // not carried over.
    ASSERT_EQ(result->objectCount(), 1u);
    EXPECT_EQ(result->object(0)->name(), "dots_fibres");
    EXPECT_EQ(result->object(0)->kind(), QZ::KindFibres);
    // Groups are dropped; named objects, surfaces and time are carried across.
    EXPECT_FALSE(result->group("picked"));
    EXPECT_EQ(result->namedObject("side"), sideObject());
    ASSERT_EQ(result->surfaceCount(), 1u);
    EXPECT_EQ(result->surface(0), surfaceRecord());
    EXPECT_EQ(result->time(), decoratedTime);
}

TEST_F(NodeCook, ExpressionsReadAttributesAndGraphVariablesPerElement)
{
    struct Case {
        const char* name;
        const char* length;
        std::function<void(QZ::GeoObject& dots, QZ::GeoObject& internal)> setup;
        std::vector<float> lengths;
    };
    // Graph variables come from the graph's internalVariables object and, with one value, apply
    // the same number to every element. A same-named graph variable wins over an attribute, and a
    // vector used as a float takes its x.
    const Case cases[] = {
        {"float attribute", "$s * 2",
         [](QZ::GeoObject& dots, QZ::GeoObject&) { setValues<float>(dots, "s", {0.5f, 1.0f, 1.5f}); },
         {1, 2, 3}},
        {"int attribute", "$n", [](QZ::GeoObject& dots, QZ::GeoObject&) { setValues<int>(dots, "n", {4, -2, 7}); },
         {4, -2, 7}},
        {"graph variable", "$F / 4",
         [](QZ::GeoObject&, QZ::GeoObject& internal) { setValues<float>(internal, "F", {12.0f}); },
         {3, 3, 3}},
        {"vector used as float", "$dir",
         [](QZ::GeoObject& dots, QZ::GeoObject&) {
             setValues<V3f>(dots, "dir", {{2, 9, 9}, {4, 9, 9}, {6, 9, 9}});
         },
         {2, 4, 6}},
        {"graph variable hides the attribute", "$F",
         [](QZ::GeoObject& dots, QZ::GeoObject& internal) {
             setValues<float>(dots, "F", {1, 2, 3});
             setValues<float>(internal, "F", {12.0f});
         },
         {12, 12, 12}},
        {"both", "$s + $F",
         [](QZ::GeoObject& dots, QZ::GeoObject& internal) {
             setValues<float>(dots, "s", {0.5f, 1.0f, 1.5f});
             setValues<float>(internal, "F", {10.0f});
         },
         {10.5f, 11, 11.5f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        graph = boost::make_shared<zqFurloGraph>();
        auto dots = particles("dots", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}});
        // Setup writes into the dots before they join the graph and into internalVariables before
        // the cook.
        c.setup(*dots, *graph->internalVariables());
        graph->addObject(dots);
        addNode("source1", "testsource", 1);
        setParameter(addNode("grow1", "testgrow", 2, {1}), "length", ParameterFloat, c.length);

        zqFurloData::Ptr result = evaluate("grow1");
        EXPECT_EQ(graph->errorText(), "");
        const std::vector<V3f> points = valuesOf<V3f>(result->object("dots_fibres"), "P");
        // 3 particles times the default 3 vertices per fibre gives 9 points.
        ASSERT_EQ(points.size(), 9u);
        std::vector<float> tips;
        for (size_t f = 0; f < 3; ++f)
            tips.push_back(points[f * 3 + 2].y);
        EXPECT_EQ(tips, c.lengths);
    }
}

TEST_F(NodeCook, PerVertexExpressionsFollowTheVertex)
{
    graph->addObject(fibres("hair", {5, 7}, 3));
    addNode("source1", "testsource", 1);
    // $id is the fibre's id, 5 or 7, and $P[1] is the vertex's own y, so each vertex gets its own
    // offset.
    setParameter(addNode("move1", "testmove", 2, {1}), "offset", ParameterVector, "[$id, $P[1], 0]");

    zqFurloData::Ptr result = evaluate("move1");
    EXPECT_EQ(graph->errorText(), "");
    // Vertex v of fibre f starts at (f, v, 0): x gains the fibre's id, y doubles.
    EXPECT_EQ(valuesOf<V3f>(result->object("hair"), "P"),
              (std::vector<V3f>{{5, 0, 0}, {5, 2, 0}, {5, 4, 0}, {8, 0, 0}, {8, 2, 0}, {8, 4, 0}}));
}

TEST_F(NodeCook, ExpressionErrorFailsTheNodeAndEmptiesItsConsumersInput)
{
    struct Case { const char* length; std::vector<std::string> messages; };
    // With two unknown variables, both messages are reported, in the order they occur in the
    // expression.
    const Case cases[] = {
        {"1 +* 2", {"Syntax error near \"*\" at character 4"}},
        {"$foo * 2", {"No variable named $foo"}},
        {"nosuch($s)", {"Function nosuch has no definition"}},
        {"$foo + $bar", {"No variable named $foo", "No variable named $bar"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // The cook records are global and would otherwise keep counts from the previous case.
        testCookRecords().clear();
        graph = boost::make_shared<zqFurloGraph>();
        auto dots = particles("dots", {{0, 0, 0}});
        setValues<float>(*dots, "s", {1.0f});
        graph->addObject(dots);
        addNode("source1", "testsource", 1);
        setParameter(addNode("grow1", "testgrow", 2, {1}), "length", ParameterFloat, c.length);
        // move1 consumes grow1 and is the evaluated root.
        addNode("move1", "nodetest_move", 3, {2});

        CapturedStderr capturedErr;
        zqFurloData::Ptr result = evaluate("move1");
        const std::string logged = capturedErr.text();

        std::string expected;
        for (const std::string& message : c.messages)
            expected += "( grow1 in None ) Error evaluating Length parameter - " + message + "\n";
        EXPECT_EQ(graph->errorText(), expected);
        for (const std::string& message : c.messages)
            EXPECT_NE(logged.find("ERROR ( grow1 in None ) Error evaluating Length parameter - " + message),
                      std::string::npos);
        ASSERT_TRUE(result);
        // The result is an empty container, not null, and the consumer never cooked.
        EXPECT_EQ(result->objectCount(), 0u);
        EXPECT_EQ(testCookRecords()["move1"].cooks, 0);

        // Pulled directly, the consumer gets nothing from the failed node and does not fail itself.
        CapturedStderr pullErrors;
        zqFurloNode::Ptr consumer = graph->node("move1");
        EXPECT_FALSE(consumer->pull());
        // Reads and discards whatever the pulls printed.
        pullErrors.text();
        EXPECT_FALSE(consumer->input(0));
        EXPECT_FALSE(consumer->failed());
        EXPECT_TRUE(graph->node("grow1")->failed());
        // A failed node keeps yielding nothing on later pulls.
        EXPECT_FALSE(graph->node("grow1")->pull());
    }
}

TEST_F(NodeCook, IgnoredModifierPassesInputZeroThroughWithoutPullingTheOthers)
{
    for (bool ignore : {false, true}) {
        SCOPED_TRACE(ignore);
        testCookRecords().clear();
        graph = boost::make_shared<zqFurloGraph>();
        graph->addObject(fibres("hair", {0}, 2));
        addNode("source1", "testsource", 1);
        // fail1 feeds input 1 of the two-input mover, so pulling the mover's other inputs brings
        // in its error.
        addNode("fail1", "testfail", 2, {1});
        pugi::xml_node move = addNode("move1", "nodetest_move2", 3, {1, 2});
        setParameter(move, "offset", ParameterVector, "[1, 0, 0]");
        setParameter(move, "ignore", ParameterBool, ignore ? "true" : "false");

        CapturedStderr capturedErr;
        zqFurloData::Ptr result = evaluate("move1");
        capturedErr.text();

        // Ignored, the mover neither cooks nor pulls input 1, so no error appears and input 0's
        // hair arrives unmoved at x = 0. Not ignored, fail1's error is recorded but the mover
        // still cooks and moves x to 1.
        EXPECT_EQ(testCookRecords()["move1"].cooks, ignore ? 0 : 1);
        EXPECT_EQ(graph->hasErrors(), !ignore) << graph->errorText();
        const float x = ignore ? 0.0f : 1.0f;
        EXPECT_EQ(valuesOf<V3f>(result->object("hair"), "P"), (std::vector<V3f>{{x, 0, 0}, {x, 1, 0}}));
    }
}

TEST_F(NodeCook, IgnoredGeneratorStillCooks)
{
    graph->addObject(particles("dots", {{0, 0, 0}}));
    addNode("source1", "testsource", 1);
    setParameter(addNode("grow1", "nodetest_grow", 2, {1}), "ignore", ParameterBool, "true");
    zqFurloData::Ptr result = evaluate("grow1");
    // The ignore flag does not skip a generator's cook; it still builds dots_fibres.
    EXPECT_EQ(testCookRecords()["grow1"].cooks, 1);
    EXPECT_TRUE(result->object("dots_fibres"));
}

TEST_F(NodeCook, EvaluationModeDecidesWhetherTheNodeCooks)
{
    struct Case { const char* mode; bool cooksUnderContext; bool cooksWithoutSetting; };
    // Modes 1 and 2 match the "Display" and "Render" menu entries. Under the context, 2 cooks and
    // 1 does not; with no graph setting, neither does. 1e30 never cooks, while -5 and the NaN from
    // "0 / 0" always cook.
    const Case cases[] = {
        {"0", true, true}, {"1", false, false}, {"2", true, false},
        {"1e30", false, false}, {"-5", true, true}, {"0 / 0", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        graph = boost::make_shared<zqFurloGraph>();
        // A fresh context per case so stateChanges counts only this evaluation.
        context = boost::make_shared<CountingContext>();
        graph->addObject(fibres("hair", {0}, 2));
        addNode("source1", "testsource", 1);
        pugi::xml_node move = addNode("move1", "nodetest_move", 2, {1});
        setParameter(move, "offset", ParameterVector, "[1, 0, 0]");
        setParameter(move, "evaluation_mode", ParameterInt, c.mode);

        testCookRecords().clear();
        zqFurloData::Ptr result = evaluate("move1");
        // The context has left evaluation_mode 2 on the graph.
        EXPECT_EQ(graph->getInt("evaluation_mode", -1), 2);
        EXPECT_EQ(testCookRecords()["move1"].cooks, c.cooksUnderContext ? 1 : 0);
        // Two reports per node allowed to cook: the source's and the mover's.
        EXPECT_EQ(context->stateChanges, c.cooksUnderContext ? 4 : 2);
        const float x = c.cooksUnderContext ? 1.0f : 0.0f;
        ASSERT_TRUE(result->object("hair"));
        EXPECT_EQ(valuesOf<V3f>(result->object("hair"), "P"), (std::vector<V3f>{{x, 0, 0}, {x, 1, 0}}));

        // Removing the attribute the context set lets the following graph->evaluate run with no
        // evaluation mode setting at all.
        graph->document().child("furlo").remove_attribute("evaluation_mode");
        testCookRecords().clear();
        // Evaluates without going through the context.
        result = graph->evaluate();
        EXPECT_EQ(testCookRecords()["move1"].cooks, c.cooksWithoutSetting ? 1 : 0);
        EXPECT_TRUE(result->object("hair"));
        EXPECT_FALSE(graph->hasErrors());
    }
}

TEST_F(NodeCook, MissingRequiredInputStopsTheCook)
{
    struct Case {
        const char* type;
        std::vector<int> inputs;
        bool nullResult;
        size_t objects;
    };
    const Case cases[] = {
        // A modifier passes its input 0 on untouched.
        {"nodetest_needstwo", {1, -1}, false, 2},
        // With nothing on input 0 there is nothing to pass on.
        {"nodetest_move", {-1}, true, 0},
        // A generator returns its new container without objects.
        {"nodetest_grow", {-1}, false, 0},
        {"nodetest_grow2", {1, -1}, false, 0},
        {"nodetest_grow2", {1, 42}, false, 0},
    };
    for (const Case& c : cases) {
        // The trace names the type and the last input id, which tells apart the two nodetest_grow2
        // cases.
        SCOPED_TRACE(c.type + std::string(" ") + std::to_string(c.inputs.back()));
        graph = boost::make_shared<zqFurloGraph>();
        graph->addObject(fibres("hair", {0}, 2));
        graph->addObject(particles("dots", {{0, 0, 0}}));
        addNode("source1", "testsource", 1);
        setParameter(addNode("node1", c.type, 2, c.inputs), "offset", ParameterVector, "[1, 0, 0]");

        testCookRecords().clear();
        // An empty type fetches the node that addNode already made.
        zqFurloData::Ptr pulled = graph->getOrCreateNode("node1", "")->pull();
        EXPECT_EQ(!pulled, c.nullResult);
        // In every case the pull returns before cooking: input id 42 matches no node and counts as
        // missing, just like -1.
        EXPECT_EQ(testCookRecords()["node1"].cooks, 0);
        if (pulled) {
            EXPECT_EQ(pulled->objectCount(), c.objects);
            if (c.objects) {
                EXPECT_EQ(valuesOf<V3f>(pulled->object("hair"), "P"), (std::vector<V3f>{{0, 0, 0}, {0, 1, 0}}));
            }
        }
        // Through the context, even the mover whose pull gave null comes back as a non-null
        // container with no objects, and no error is recorded.
        zqFurloData::Ptr result = evaluate("node1");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->objectCount(), c.objects);
        EXPECT_FALSE(graph->hasErrors());
    }
}

TEST_F(NodeCook, GroupRestrictsTheElementsOfTheObjectsItLists)
{
    // The second case's group names this variable, so it must be set before the cook expands it.
    ASSERT_EQ(setenv("FURLO_TEST_GROUP_NAME", "picked", 1), 0);
    struct Case { const char* group; std::vector<bool> moved; };
    // An empty group, a group that does not exist and a group that does not list hair all leave
    // every fibre free to move.
    const Case cases[] = {
        {"picked", {false, true, false, true}},
        {"${FURLO_TEST_GROUP_NAME}", {false, true, false, true}},
        {"", {true, true, true, true}},
        {"missing", {true, true, true, true}},
        // A group that does not list the object does not restrict it.
        {"elsewhere", {true, true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.group);
        graph = boost::make_shared<zqFurloGraph>();
        graph->addObject(fibres("hair", {10, 11, 12, 13}, 2));
        addNode("source1", "nodetest_source", 1);
        pugi::xml_node move = addNode("move1", "testmove", 2, {1});
        setParameter(move, "offset", ParameterVector, "[0, 0, 1]");
        setParameter(move, "group", ParameterString, c.group);

        zqFurloData::Ptr result = evaluate("move1");
        const std::vector<V3f> points = valuesOf<V3f>(result->object("hair"), "P");
        ASSERT_EQ(points.size(), 8u);
        for (size_t f = 0; f < 4; ++f) {
            // Each fibre has two points; both must move together or stay at z = 0.
            EXPECT_EQ(points[2 * f].z, c.moved[f] ? 1.0f : 0.0f) << "fibre " << f;
            EXPECT_EQ(points[2 * f + 1].z, c.moved[f] ? 1.0f : 0.0f) << "fibre " << f;
        }
    }
    unsetenv("FURLO_TEST_GROUP_NAME");
}

TEST_F(NodeCook, ObjectsOfOtherKindsPassThroughUntouched)
{
    graph->addObject(particles("dots", {{0, 0, 0}, {1, 1, 1}}));
    graph->addObject(fibres("hair", {0}, 2));
    // A mesh with one point and the particles are kinds testmove does not act on.
    auto ground = boost::make_shared<QZ::GeoObject>("ground", QZ::KindMesh);
    setValues<V3f>(*ground, "P", {{5, 5, 5}});
    graph->addObject(ground);
    addNode("source1", "testsource", 1);
    setParameter(addNode("move1", "testmove", 2, {1}), "offset", ParameterVector, "[1, 0, 0]");

    zqFurloData::Ptr result = evaluate("move1");
    ASSERT_EQ(result->objectCount(), 3u);
    EXPECT_EQ(valuesOf<V3f>(result->object("dots"), "P"), (std::vector<V3f>{{0, 0, 0}, {1, 1, 1}}));
    EXPECT_EQ(valuesOf<V3f>(result->object("ground"), "P"), (std::vector<V3f>{{5, 5, 5}}));
    // Only the fibres gain the x offset.
    EXPECT_EQ(valuesOf<V3f>(result->object("hair"), "P"), (std::vector<V3f>{{1, 0, 0}, {1, 1, 0}}));
}

TEST_F(NodeCook, ExceptionDuringTheCookFailsTheNodeOnly)
{
    struct Case {
        const char* name;
        std::function<void(zqFurloGraph&)> setup;
        const char* node;
        const char* type;
        std::string error;
    };
    const Case cases[] = {
        {"thrown by the element pass",
         [](zqFurloGraph& g) { g.addObject(fibres("hair", {0}, 2)); },
         "throw1", "testthrow", "( throw1 in None ) Evaluation failed on hair: bad data\n"},
        {"samples of unequal length",
         [](zqFurloGraph& g) {
             auto dots = particles("dots", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}});
             // The sample written at time 10 holds two values for three points, so reading $s
             // while evaluating at time 5 makes the grow fail with the message below.
             auto s = dots->createAttribute<float>("s", 3, QZ::TemporalVarying);
             s->writableValues(10.0f) = {1.0f, 2.0f};
             g.addObject(dots);
         },
         "grow1", "testgrow",
         "( grow1 in None ) Evaluation failed on dots: attribute samples of unequal length cannot be "
         "interpolated\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        graph = boost::make_shared<zqFurloGraph>();
        c.setup(*graph);
        addNode("source1", "testsource", 1);
        setParameter(addNode(c.node, c.type, 2, {1}), "length", ParameterFloat, "$s");
        // move1 consumes the failing node; its result is empty and it adds no error of its own.
        addNode("move1", "testmove", 3, {2});

        // The second run shows the same single message, so errors from one evaluation are not
        // carried into the next.
        for (int run = 0; run < 2; ++run) {
            CapturedStderr capturedErr;
            zqFurloData::Ptr result = evaluate("move1", 5.0f);
            capturedErr.text();
            EXPECT_EQ(graph->errorText(), c.error) << "run " << run;
            ASSERT_TRUE(result);
            EXPECT_EQ(result->objectCount(), 0u);
        }
    }
}

TEST_F(NodeCook, ThreadDataCountsElementsAndVerticesByKind)
{
    // Four particles, then two fibres of three vertices, a mesh with eight points and an object
    // with no attributes, added in that order.
    graph->addObject(particles("dots", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}));
    graph->addObject(fibres("hair", {0, 1}, 3));
    auto ground = boost::make_shared<QZ::GeoObject>("ground", QZ::KindMesh);
    setValues<V3f>(*ground, "P", std::vector<V3f>(8));
    graph->addObject(ground);
    graph->addObject(boost::make_shared<QZ::GeoObject>("bare", QZ::KindNone));
    addNode("source1", "testsource", 1);
    addNode("blocks1", "testblocks", 2, {1});

    // The block records are global, so they are cleared before the cook that fills them.
    testBlockRecords().clear();
    evaluate("blocks1");
    EXPECT_EQ(graph->errorText(), "");
    struct Case { const char* object; int elements, vertices, index; };
    // Particles count one element per point and fibres one per fibre. A mesh counts as one element
    // holding all its points, and the bare object as one element with one vertex. The index
    // follows the order in which objects were added.
    const Case cases[] = {{"dots", 4, 4, 0}, {"hair", 2, 6, 1}, {"ground", 1, 8, 2}, {"bare", 1, 1, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object);
        ASSERT_EQ(testBlockRecords().count(c.object), 1u);
        const TestBlockRecord& record = testBlockRecords()[c.object];
        EXPECT_EQ(record.elementCount, c.elements);
        EXPECT_EQ(record.vertexCount, c.vertices);
        EXPECT_EQ(record.objectIndex, c.index);
    }
}

TEST_F(NodeCook, ResultDoesNotDependOnTheNumberOfThreads)
{
    std::vector<V3f> roots;
    // 3000 roots on a grid 60 wide and 50 deep with 0.1 spacing, e.g. i = 61 gives (0.1, 0, 0.1).
    for (int i = 0; i < 3000; ++i)
        roots.emplace_back(float(i % 60) * 0.1f, 0.0f, float(i / 60) * 0.1f);
    auto dots = particles("dots", roots);
    std::vector<float> s;
    for (int i = 0; i < 3000; ++i)
        s.push_back(float(i) / 3000.0f);
    setValues(*dots, "s", s);
    graph->addObject(dots);
    addNode("source1", "testsource", 1);
    pugi::xml_node grow = addNode("grow1", "testgrow", 2, {1});
    setParameter(grow, "vertices", ParameterInt, "8");
    setParameter(grow, "length", ParameterFloat, "0.5 + $s");
    setParameter(addNode("move1", "testmove", 3, {2}), "offset", ParameterVector,
                 "vnoise($P * 3.7 + [$id * 0.013, 0, 0]) * 0.25");

    auto positions = [&](int threads) {
        // Caps TBB parallelism for the duration of this call only; the cap is lifted when the
        // lambda returns.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, size_t(threads));
        zqFurloData::Ptr result = evaluate("move1");
        EXPECT_EQ(graph->errorText(), "");
        return valuesOf<V3f>(result->object("dots_fibres"), "P");
    };
    const std::vector<V3f> one = positions(1);
    const std::vector<V3f> two = positions(2);
    // 3000 fibres of 8 vertices each give 24000 points.
    ASSERT_EQ(one.size(), 3000u * 8u);
    ASSERT_EQ(two.size(), one.size());
    // memcmp demands identical bits, stricter than comparing the floats with ==.
    EXPECT_EQ(std::memcmp(one.data(), two.data(), one.size() * sizeof(V3f)), 0);

    // Evaluating grow1 as the root gives the positions before the noise offset.
    const std::vector<V3f> unmoved = valuesOf<V3f>(evaluate("grow1")->object("dots_fibres"), "P");
    ASSERT_EQ(unmoved.size(), one.size());
    size_t moved = 0;
    for (size_t i = 0; i < one.size(); ++i)
        moved += one[i] != unmoved[i];
    // More than 90% of points must differ from the unmoved ones, so the thread comparison is not
    // passing on a zero offset.
    EXPECT_GT(moved, one.size() * 9 / 10);
}
