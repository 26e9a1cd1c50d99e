// The node type table: every built-in row makes the node it names, and a node
// type added the way the README describes (a class, a row, a test) works end
// to end through a graph.
#include "TestNodeTypes.h"
#include "nodes/zqFurloNodeTypes.h"
#include "zqFurloGraph.h"

#include <gtest/gtest.h>

#include <set>

using QZ::V3f;

namespace {

/// The node type the README's walk-through adds, as written there: it lifts
/// every fibre vertex by "Lift" along y.
class zqFurloLift : public zqFurloNode
{
public:
    // Overrides the three hooks a node type needs: parameters, the per-object lookup of
    // attributes, and the per-fibre work.
    void declareParameters() override;
    bool beginObject() override;
    void evaluateRange(const tbb::blocked_range<size_t>& range) override;

private:
    // Points into the current object's attributes; beginObject sets all three and evaluateRange
    // reads them, so they are only valid for the object being cooked.
    std::vector<QZ::V3f>* mPositions = nullptr;
    const std::vector<int>* mCounts = nullptr;
    const std::vector<int>* mRoots = nullptr;
};

// Default 1.0; the graph in the last test stores "$id + 10" instead, so each fibre gets its own
// lift.
void zqFurloLift::declareParameters() { declareFloat("lift", 1.0f, "Lift"); }

bool zqFurloLift::beginObject()
{
    mCounts = mCurrentObject->findValues<int>(QZ::attr::numVertices);
    mRoots = mCurrentObject->findValues<int>(QZ::attr::rootID, mCounts ? mCounts->size() : 0);
    mPositions = mCurrentObject->findEditableValues<QZ::V3f>(QZ::attr::P);
    // Reports false unless all three attributes were found.
    return mCounts && mRoots && mPositions;
}

// Each fibre i moves vertices rootID[i] through rootID[i] + numVertices[i] - 1, so fibres in
// different ranges touch disjoint positions.
void zqFurloLift::evaluateRange(const tbb::blocked_range<size_t>& range)
{
    DataBlock& block = threadData();
    const ParameterEvaluator* lift = block.evaluator("lift");
    for (size_t fibre = range.begin(); fibre != range.end(); ++fibre) {
        // Sets the element before reading "lift" so an expression such as "$id + 10" is evaluated
        // for this fibre and not the previous one.
        block.setElement(int(fibre));
        const float y = lift->floatValue();
        for (int v = 0; v < (*mCounts)[fibre]; ++v)
            (*mPositions)[size_t((*mRoots)[fibre] + v)].y += y;
    }
}

// Fields in order: name, creator, Modifier graph type, exactly one input, no output of its own,
// fibres only, input name "Input", then two more fields.
const zqFurloNodeType liftType = {
    "lift", [] { return zqFurloNode::Ptr(boost::make_shared<zqFurloLift>()); },
    zqFurloGraphType::Modifier, 1, 1, false, kindSet({QZ::KindFibres}), "Input", "", false};

std::vector<const zqFurloNodeType*> builtinRows()
{
    std::vector<const zqFurloNodeType*> rows;
    forEachBuiltinNodeType([&](const zqFurloNodeType& type) { rows.push_back(&type); });
    return rows;
}

void expectAnswersFromRow(const zqFurloNode& node, const zqFurloNodeType& row)
{
    EXPECT_EQ(node.typeName(), row.typeName);
    EXPECT_EQ(node.graphType(), int(row.graphType));
    int minInputs = -1, maxInputs = -1;
    // Starts each out value at the opposite of the expected answer, so the checks only pass if
    // inputCounts really writes it; the -1 counts above serve the same purpose.
    bool createsOutput = !row.createsOutput;
    node.inputCounts(minInputs, maxInputs, createsOutput);
    EXPECT_EQ(minInputs, row.minInputs);
    EXPECT_EQ(maxInputs, row.maxInputs);
    EXPECT_EQ(createsOutput, row.createsOutput);
    // The range -1 to 10 also covers kinds outside any valid set, where node and row must agree
    // too.
    for (int kind = -1; kind <= 10; ++kind)
        EXPECT_EQ(node.acceptsKind(kind), row.accepts(kind)) << "kind " << kind;
    // Indexes 1 and 2 are checked as well, which covers inputs a single-input row does not name.
    for (int index = 0; index < 3; ++index)
        EXPECT_EQ(node.inputName(index), row.inputName(index)) << "input " << index;
}

} // namespace

// For every built-in row: its name is unique, a name lookup returns that very row, and createNode
// yields a node exactly when the row has a creator, whose answers then match the row.
TEST(NodeTypeTable, EveryRowThatCanBeMadeMakesTheNodeItNames)
{
    std::set<std::string> names;
    int made = 0;
    for (const zqFurloNodeType* row : builtinRows()) {
        SCOPED_TRACE(row->typeName);
        EXPECT_TRUE(names.insert(row->typeName).second) << "named twice";
        EXPECT_EQ(builtinNodeType(row->typeName), row);
        zqFurloNode::Ptr node = zqFurloGraph::createNode(row->typeName);
        EXPECT_EQ(bool(node), bool(row->create));
        if (!node)
            continue;
        ++made;
        expectAnswersFromRow(*node, *row);
    }
    // The table has 23 rows; adding or removing a built-in type changes this count.
    EXPECT_EQ(names.size(), 23u);
    EXPECT_GE(made, 4);
    EXPECT_EQ(builtinNodeType("Grow"), nullptr) << "type names are case-sensitive";
}

// A node built directly, not through createNode, answers as the base row: type "base", graph type
// 4, input 0 named "Input".
TEST(NodeTypeTable, ANodeMadeOutsideTheFactoryIsTheBaseType)
{
    zqFurloNode node;
    expectAnswersFromRow(node, baseNodeType());
    EXPECT_EQ(node.typeName(), "base");
    EXPECT_EQ(node.graphType(), 4);
    EXPECT_EQ(node.inputName(0), "Input");
}

TEST(NodeTypeTable, ABuiltinTypeWinsOverARegisteredOneOfTheSameName)
{
    // Copies the lift row under the built-in name "width"; createNode must still build the
    // built-in node, not a zqFurloLift.
    zqFurloNodeType impostor = liftType;
    impostor.typeName = "width";
    zqFurloGraph::registerNodeType(impostor);
    zqFurloNode::Ptr node = zqFurloGraph::createNode("width");
    ASSERT_TRUE(node);
    EXPECT_FALSE(boost::dynamic_pointer_cast<zqFurloLift>(node));
    expectAnswersFromRow(*node, *builtinNodeType("width"));
}

TEST(NodeTypeTable, ANewTypeFromOneClassAndOneRowCooksInAGraph)
{
    registerTestNodeTypes();
    // Registered after the test types, because the graph below uses testsource and testgrow as
    // well.
    zqFurloGraph::registerNodeType(liftType);

    auto graph = boost::make_shared<zqFurloGraph>();
    // Graph: source1 (id 1) feeds grow1 (id 2, two vertices per fibre), which feeds lift1 (id 3),
    // the root; type 8 marks an input holding the upstream id and type 3 a float, as in the
    // parameter tests.
    ASSERT_TRUE(graph->document().load_string(R"(<furlo root="lift1"/>
        <source1 type="testsource"><id type="1" value="1"/></source1>
        <grow1 type="testgrow"><id type="1" value="2"/><input0 type="8" value="1"/>
            <vertices type="1" value="2"/></grow1>
        <lift1 type="lift"><id type="1" value="3"/><input0 type="8" value="2"/>
            <lift type="3" value="$id + 10"/></lift1>)"));
    // Two particles become two fibres of two vertices each in "dots_fibres", so 4 positions are
    // expected.
    auto dots = boost::make_shared<QZ::GeoObject>("dots", QZ::KindParticles);
    dots->createAttribute<V3f>(QZ::attr::P, 2, 0)->writableValues() = {V3f(0, 0, 0), V3f(5, 0, 0)};
    graph->addObject(dots);

    zqFurloData::Ptr result = graph->evaluate();
    EXPECT_FALSE(graph->hasErrors()) << graph->errorText();
    ASSERT_TRUE(result);
    const QZ::GeoObject::Ptr fibres = result->object("dots_fibres");
    ASSERT_TRUE(fibres);
    const std::vector<V3f>* positions = fibres->findValues<V3f>(QZ::attr::P, 4);
    ASSERT_TRUE(positions);
    // testgrow's fibres run from y = 0 to y = 1; fibre i is lifted by its id + 10.
    EXPECT_EQ(*positions, (std::vector<V3f>{{0, 10, 0}, {0, 11, 0}, {5, 11, 0}, {5, 12, 0}}));

    const pugi::xml_node element = graph->document().child("lift1");
    EXPECT_STREQ(element.attribute("type").value(), "lift");
    // The graph writes the row's graph type into the element; a Modifier appears as "4".
    EXPECT_STREQ(element.attribute("graph_type").value(), "4");
}
