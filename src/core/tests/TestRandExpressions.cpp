// rand() in node parameters: a draw per element and vertex, the same on any
// number of threads and whatever the thread drew before, and different for
// another graph seed, node or object.
#include "GeoTestUtil.h"
#include "GraphBuilding.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <set>

namespace {

using QZ::V3f;

// Writes "value", evaluated once per fibre right after the fibre is loaded,
// to the fibre's "drawn"; with "load_vertices" on it then loads each of the
// fibre's vertices, as a node with per-vertex parameters does.
class ElementDrawNode : public zqFurloNode
{
public:
    void declareParameters() override
    {
        // Both parameters default off: value to 0 and load_vertices to false.
        declareFloat("value", 0.0f, "Value");
        declareBool("load_vertices", false, "Load Vertices");
    }

    bool beginObject() override
    {
        // One "drawn" value per work item of the current object; the vertex counts and root ids
        // are cached for evaluateRange.
        const size_t fibres = workCount(mCurrentObject);
        mDrawn = &mCurrentObject->createAttribute<float>("drawn", int(fibres), 0)->writableValues();
        mCounts = &mCurrentObject->getAttribute<int>("numVertices")->values();
        mRootIds = &mCurrentObject->getAttribute<int>("rootID")->values();
        return true;
    }

    void evaluateRange(const tbb::blocked_range<size_t>& range) override
    {
        // Each thread has its own block, so a draw depends only on what that thread loaded into
        // it.
        DataBlock& block = threadData();
        const ParameterEvaluator* value = block.evaluator("value");
        const bool loadVertices = block.evaluator("load_vertices")->boolValue;
        for (size_t i = range.begin(); i != range.end(); ++i) {
            // The element is loaded before evaluating, so the draw belongs to fibre i and no
            // vertex of it is loaded yet.
            block.setElement(int(i));
            (*mDrawn)[i] = float(value->evaluate().x);
            // Vertices are loaded only after the draw, starting at the fibre's rootID, so the next
            // fibre's draw runs with this fibre's last vertex still loaded.
            for (int v = 0; loadVertices && v < (*mCounts)[i]; ++v)
                block.setVertex((*mRootIds)[i] + v);
        }
    }

private:
    std::vector<float>* mDrawn = nullptr;
    const std::vector<int>* mCounts = nullptr;
    const std::vector<int>* mRootIds = nullptr;
};

// What one cook is made of; the defaults are the reference every case
// changes one thing of.
struct RandCook
{
    // Only y draws, so the move leaves x and z as the source laid them out.
    std::string parameter = "[0, rand(), 0]";
    size_t threads = 2;
    // 0 is the reference graph seed; the cases switch to 5 to show it changes the draws.
    int graphSeed = 0;
    int moveId = 2;
    std::string objectName = "hair";
};

class RandExpressions : public GraphBuildingTest
{
protected:
    static void SetUpTestSuite()
    {
        // Registers the node type once for the suite: one input, fibres only, otherwise the base
        // type's settings.
        GraphBuildingTest::SetUpTestSuite();
        zqFurloNodeType type = baseNodeType();
        type.typeName = "randelementdraw";
        type.create = [] { return zqFurloNode::Ptr(boost::make_shared<ElementDrawNode>()); };
        type.minInputs = type.maxInputs = 1;
        type.acceptedKinds = kindSet({QZ::KindFibres});
        registerTestNodeType(type);
    }

    static constexpr int fibreCount = 200;
    static constexpr int vertices = 4;

    // The y offsets a "testmove" gave every vertex of fibres(0 .. 199), four
    // vertices each; x and z must not move.
    std::vector<float> offsets(const RandCook& cook)
    {
        // Each call builds a fresh graph, so no state carries over between cooks.
        graph = boost::make_shared<zqFurloGraph>();
        std::vector<int> ids;
        for (int i = 0; i < fibreCount; ++i)
            ids.push_back(i);
        graph->addObject(fibres(cook.objectName, ids, vertices));
        graph->setInt("seed", cook.graphSeed);
        addNode("source1", "testsource", 1);
        setParameter(addNode("move1", "testmove", cook.moveId, {1}), "offset", ParameterVector, cook.parameter);

        const zqFurloData::Ptr result = evaluate("move1", cook.threads);
        EXPECT_EQ(graph->errorText(), "");
        const std::vector<V3f> points = valuesOf<V3f>(result ? result->object(cook.objectName) : nullptr, "P");
        EXPECT_EQ(points.size(), size_t(fibreCount * vertices));
        std::vector<float> moves;
        // Point p is vertex p % 4 of fibre p / 4, at x = p / 4 and y = p % 4 before the move;
        // point 9 is vertex 1 of fibre 2, so its offset is y - 1.
        for (size_t p = 0; p < points.size(); ++p) {
            EXPECT_EQ(points[p].x, float(p / vertices));
            EXPECT_EQ(points[p].z, 0.0f);
            moves.push_back(points[p].y - float(p % vertices));
        }
        return moves;
    }

    zqFurloData::Ptr evaluate(const std::string& root, size_t threads)
    {
        // The limit lasts only while this object is alive, so it covers just this evaluate.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        graph->setString("root", root);
        graph->attach(context);
        return context->evaluate(graph, 0.0f, true);
    }

    boost::shared_ptr<TestHostContext> context = boost::make_shared<TestHostContext>();
};

TEST_F(RandExpressions, EveryVertexDrawsItsOwnOffsetOnAnyNumberOfThreads)
{
    const std::vector<float> two = offsets(RandCook());
    ASSERT_EQ(two.size(), size_t(fibreCount * vertices));
    for (float offset : two) {
        EXPECT_GE(offset, 0.0f);
        EXPECT_LT(offset, 1.0f);
    }
    // vertex p sits at y = p % 4, exact in float: the offsets are the draws
    EXPECT_GT(std::set<float>(two.begin(), two.end()).size(), two.size() * 99 / 100);

    RandCook single;
    single.threads = 1;
    // One thread, and a second cook with the defaults, must give exactly the same offsets.
    EXPECT_EQ(offsets(single), two);
    EXPECT_EQ(offsets(RandCook()), two);
}

TEST_F(RandExpressions, GraphSeedNodeObjectAndParameterTextChooseTheDraws)
{
    struct Case {
        const char* name;
        RandCook cook;
        bool same;
    };
    // Starts from the reference cook and applies one change.
    auto with = [](auto change) {
        RandCook cook;
        change(cook);
        return cook;
    };
    // "second call" multiplies the first call by 0, so only the second call site's draw shows, and
    // it differs from the first.
    const Case cases[] = {
        {"seed 0 is no seed", with([](RandCook& c) { c.parameter = "[0, rand(0, 1, 0), 0]"; }), true},
        {"seed argument", with([](RandCook& c) { c.parameter = "[0, rand(0, 1, 5), 0]"; }), false},
        {"second call", with([](RandCook& c) { c.parameter = "[0, rand() * 0 + rand(), 0]"; }), false},
        {"graph seed", with([](RandCook& c) { c.graphSeed = 5; }), false},
        {"node id", with([](RandCook& c) { c.moveId = 3; }), false},
        {"object name", with([](RandCook& c) { c.objectName = "fur"; }), false},
    };
    const std::vector<float> reference = offsets(RandCook());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> values = offsets(c.cook);
        ASSERT_EQ(values.size(), reference.size());
        if (c.same) {
            EXPECT_EQ(values, reference);
            continue;
        }
        size_t equal = 0;
        for (size_t i = 0; i < values.size(); ++i)
            equal += values[i] == reference[i];
        // Under 1 percent, so fewer than 8 of the 800 offsets may match by chance.
        EXPECT_LT(equal, values.size() / 100);
    }
}

TEST_F(RandExpressions, GrowDrawsOneLengthPerParticleOnAnyNumberOfThreads)
{
    constexpr int count = 300;
    // Each particle grows a two-point fibre; the y of each second point is read as that particle's
    // length.
    auto tips = [&](size_t threads) {
        graph = boost::make_shared<zqFurloGraph>();
        std::vector<V3f> roots;
        for (int i = 0; i < count; ++i)
            roots.emplace_back(float(i), 0.0f, 0.0f);
        graph->addObject(particles("dots", roots));
        addNode("source1", "testsource", 1);
        pugi::xml_node grow = addNode("grow1", "testgrow", 2, {1});
        setParameter(grow, "length", ParameterFloat, "rand(1, 2)");
        setParameter(grow, "vertices", ParameterInt, "2");
        const zqFurloData::Ptr result = evaluate("grow1", threads);
        EXPECT_EQ(graph->errorText(), "");
        const std::vector<V3f> points = valuesOf<V3f>(result ? result->object("dots_fibres") : nullptr, "P");
        std::vector<float> lengths;
        for (size_t p = 1; p < points.size(); p += 2)
            lengths.push_back(points[p].y);
        return lengths;
    };
    const std::vector<float> two = tips(2);
    ASSERT_EQ(two.size(), size_t(count));
    for (float length : two) {
        EXPECT_GE(length, 1.0f);
        EXPECT_LT(length, 2.0f);
    }
    EXPECT_GT(std::set<float>(two.begin(), two.end()).size(), two.size() * 99 / 100);
    // One thread must reproduce the two-thread lengths exactly.
    EXPECT_EQ(tips(1), two);
}

// An element-level draw must not depend on the vertex the thread loaded for
// the element before.
TEST_F(RandExpressions, ElementDrawsIgnoreTheVerticesOfEarlierElements)
{
    // One thread, so the same block processes every fibre in order and, with load_vertices on,
    // still holds the previous fibre's vertex when the next fibre draws.
    auto drawn = [&](bool loadVertices) {
        graph = boost::make_shared<zqFurloGraph>();
        graph->addObject(fibres("hair", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, vertices));
        addNode("source1", "testsource", 1);
        pugi::xml_node node = addNode("draw1", "randelementdraw", 2, {1});
        setParameter(node, "value", ParameterFloat, "rand()");
        setParameter(node, "load_vertices", ParameterBool, loadVertices ? "true" : "false");
        const zqFurloData::Ptr result = evaluate("draw1", 1);
        EXPECT_EQ(graph->errorText(), "");
        return valuesOf<float>(result ? result->object("hair") : nullptr, "drawn");
    };
    const std::vector<float> alone = drawn(false);
    ASSERT_EQ(alone.size(), 10u);
    EXPECT_EQ(std::set<float>(alone.begin(), alone.end()).size(), alone.size());
    // Loading vertices between draws must leave every element's draw unchanged.
    EXPECT_EQ(drawn(true), alone);
}

} // namespace
