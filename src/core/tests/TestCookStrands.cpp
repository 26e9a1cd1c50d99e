// A cook binds the strand system its input carries to the first surface and
// weighs every fibre of the objects it processes.
#include "zqFurloApplicationContext.h"
#include "zqFurloGraph.h"
#include "zqFurloStrandSystem.h"

#include "GeoTriMeshFn.h"

#include <gtest/gtest.h>

using QZ::V3f;

namespace {

/// Puts the graph's first surface, its first strand system and a fibre
/// object rooted on the surface into its output.
class GroomedSourceNode : public zqFurloNode
{
public:
    std::string typeName() const override { return "cooktest_source"; }
    void inputCounts(int& minInputs, int& maxInputs, bool& createsOutput) const override
    {
        minInputs = maxInputs = 0;
        createsOutput = true;
    }
    bool beginEvaluate(int) override
    {
        const boost::shared_ptr<zqFurloGraph> owner = graph();
        mOutput->addSurface(owner->meshFunctions().at(0));
        mOutput->setStrandSystem(owner->strandSystems().at(0));
        auto fur = boost::make_shared<QZ::GeoObject>("fur", QZ::KindFibres);
        fur->createAttribute<int>("numVertices", 2, 0)->writableValues() = {2, 2};
        fur->createAttribute<V3f>("P", 4, 0)->writableValues() = {{0.1f, 0, 0.1f}, {0.1f, 1, 0.1f},
                                                                  {0.9f, 0, 0.9f}, {0.9f, 1, 0.9f}};
        fur->createAttribute<V3f>("Pref", 2, 0)->writableValues() = {{0.1f, 0, 0.1f}, {0.9f, 0, 0.9f}};
        fur->createAttribute<V3f>("Nref", 2, 0)->writableValues() = {{0, 1, 0}, {0, 1, 0}};
        mOutput->addObject(fur);
        return false;
    }
};

/// Records what the cook prepared for its objects.
class WeightProbeNode : public zqFurloNode
{
public:
    static boost::shared_ptr<strandSystemState> weights;
    static QZ::GeoTriMeshFn::Ptr boundSurface;

    std::string typeName() const override { return "cooktest_probe"; }
    void inputCounts(int& minInputs, int& maxInputs, bool& createsOutput) const override
    {
        minInputs = maxInputs = 1;
        createsOutput = false;
    }
    bool beginObject() override
    {
        weights = mGuideWeights;
        boundSurface = mStrandSystem ? mStrandSystem->surface() : QZ::GeoTriMeshFn::Ptr();
        return false;
    }
};
boost::shared_ptr<strandSystemState> WeightProbeNode::weights;
QZ::GeoTriMeshFn::Ptr WeightProbeNode::boundSurface;

QZ::GeoObject::Ptr floorMesh()
{
    auto mesh = boost::make_shared<QZ::GeoObject>("floor", QZ::KindMesh);
    mesh->createAttribute<V3f>("P", 4, 0)->writableValues() = {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}};
    mesh->createAttribute<V3f>("N", 4, 0)->writableValues().assign(4, V3f(0, 1, 0));
    mesh->createAttribute<int>("numFaceVertices", 1, 0)->writableValues() = {4};
    mesh->createAttribute<int>("vertexId", 4, 0)->writableValues() = {0, 3, 2, 1};
    mesh->createAttribute<float>("u", 4, 0)->writableValues() = {0, 0, 1, 1};
    mesh->createAttribute<float>("v", 4, 0)->writableValues() = {0, 1, 1, 0};
    return mesh;
}

/// Two upright guides, near the two fibre roots.
QZ::GeoObject::Ptr guides()
{
    auto strands = boost::make_shared<QZ::GeoObject>("groom", QZ::KindStrands);
    strands->createAttribute<int>("numVertices", 2, 0)->writableValues() = {2, 2};
    strands->createAttribute<V3f>("P", 4, 0)->writableValues() = {{0.2f, 0, 0.2f}, {0.2f, 1, 0.2f},
                                                                  {0.8f, 0, 0.8f}, {0.8f, 1, 0.8f}};
    strands->createAttribute<V3f>("N", 2, 0)->writableValues().assign(2, V3f(0, 1, 0));
    return strands;
}

} // namespace

TEST(CookStrands, BindsTheStrandSystemAndWeighsEachFibre)
{
    zqFurloGraph::registerNodeType("cooktest_source", [] { return boost::make_shared<GroomedSourceNode>(); });
    zqFurloGraph::registerNodeType("cooktest_probe", [] { return boost::make_shared<WeightProbeNode>(); });
    auto graph = boost::make_shared<zqFurloGraph>();
    graph->document().load_string(R"(<furlo root="probe1"/>
        <source1 type="cooktest_source"><id type="1" value="1"/></source1>
        <probe1 type="cooktest_probe"><id type="1" value="2"/><input0 type="8" value="1"/></probe1>)");
    graph->addObject(floorMesh());
    graph->addObject(guides());
    auto context = boost::make_shared<zqFurloApplicationContext>();
    context->evaluate(graph, 1.0f, true);

    ASSERT_TRUE(WeightProbeNode::boundSurface);
    EXPECT_EQ(WeightProbeNode::boundSurface->mesh()->name(), "floor");
    ASSERT_TRUE(WeightProbeNode::weights);
    const std::vector<int>& indices = WeightProbeNode::weights->indices->values();
    const std::vector<float>& weights = WeightProbeNode::weights->weights->values();
    ASSERT_EQ(indices.size(), 18u);
    EXPECT_EQ(WeightProbeNode::weights->totalWeight->values(), std::vector<float>(2, 1.0f));
    // Each fibre leans on its nearer guide; two guides leave slots 2..8 empty.
    EXPECT_EQ(indices[0], 0);
    EXPECT_EQ(indices[9], 1);
    EXPECT_GT(weights[0], weights[1]);
    EXPECT_FLOAT_EQ(weights[0] + weights[1], 1.0f);
    for (int slot = 2; slot < 9; ++slot)
        EXPECT_EQ(weights[size_t(slot)], 0.0f);
}
