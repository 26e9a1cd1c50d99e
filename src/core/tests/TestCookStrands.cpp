// A cook binds the strand system its input carries to the first surface and
// weighs every fibre of the objects it processes.
#include "zqFurloApplicationContext.h"
#include "zqFurloGraph.h"
#include "zqFurloStrandSystem.h"

#include "GeoTriMeshFn.h"

#include "GeoTestUtil.h"
#include "TestNodeTypes.h"

#include <gtest/gtest.h>

using QZ::V3f;

namespace {

QZ::GeoObject::Ptr floorMesh()
{
    return squareFacingUp("floor");
}

/// Two fibres rooted on the floor, with their reference roots and normals.
QZ::GeoObject::Ptr fur()
{
    auto fur = boost::make_shared<QZ::GeoObject>("fur", QZ::KindFibres);
    setValues<int>(*fur, "numVertices", {2, 2});
    setValues<V3f>(*fur, "P", {{0.1f, 0, 0.1f}, {0.1f, 1, 0.1f}, {0.9f, 0, 0.9f}, {0.9f, 1, 0.9f}});
    setValues<V3f>(*fur, "Pref", {{0.1f, 0, 0.1f}, {0.9f, 0, 0.9f}});
    setValues<V3f>(*fur, "Nref", {{0, 1, 0}, {0, 1, 0}});
    return fur;
}

/// Two upright guides, near the two fibre roots.
QZ::GeoObject::Ptr guides()
{
    return strands("groom", {{{0.2f, 0, 0.2f}, {0.2f, 1, 0.2f}}, {{0.8f, 0, 0.8f}, {0.8f, 1, 0.8f}}},
                   {V3f(0, 1, 0), V3f(0, 1, 0)});
}

} // namespace

TEST(CookStrands, BindsTheStrandSystemAndWeighsEachFibre)
{
    // The source puts the graph's surface, its strand system and the fibres
    // into its output.
    registerTestNodeTypes();
    TestSourceSettings source;
    source.graphObjects = false;
    source.objects = {fur()};
    source.graphSurfaces = true;
    source.graphStrandSystem = true;
    registerTestSource("cooktest_source", source);
    testProbeRecord() = TestProbeRecord();
    auto graph = boost::make_shared<zqFurloGraph>();
    graph->document().load_string(R"(<furlo root="probe1"/>
        <source1 type="cooktest_source"><id type="1" value="1"/></source1>
        <probe1 type="testprobe"><id type="1" value="2"/><input0 type="8" value="1"/></probe1>)");
    graph->addObject(floorMesh());
    graph->addObject(guides());
    auto context = boost::make_shared<zqFurloApplicationContext>();
    context->evaluate(graph, 1.0f, true);

    ASSERT_TRUE(testProbeRecord().boundSurface);
    EXPECT_EQ(testProbeRecord().boundSurface->mesh()->name(), "floor");
    ASSERT_TRUE(testProbeRecord().weights);
    const std::vector<int>& indices = testProbeRecord().weights->indices->values();
    const std::vector<float>& weights = testProbeRecord().weights->weights->values();
    ASSERT_EQ(indices.size(), 18u);
    EXPECT_EQ(testProbeRecord().weights->totalWeight->values(), std::vector<float>(2, 1.0f));
    // Each fibre leans on its nearer guide; two guides leave slots 2..8 empty.
    EXPECT_EQ(indices[0], 0);
    EXPECT_EQ(indices[9], 1);
    EXPECT_GT(weights[0], weights[1]);
    EXPECT_FLOAT_EQ(weights[0] + weights[1], 1.0f);
    for (int slot = 2; slot < 9; ++slot)
        EXPECT_EQ(weights[size_t(slot)], 0.0f);
}
