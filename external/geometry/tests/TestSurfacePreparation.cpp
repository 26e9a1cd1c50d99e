#include "SurfacePreparation.h"

#include <gtest/gtest.h>

using namespace QZ;

namespace {

/// A flat grid of `side` x `side` quads with u/v per face-vertex.
GeoObject::Ptr grid(int side)
{
    auto mesh = boost::make_shared<GeoObject>("skin", KindMesh);
    const int points = side + 1;
    std::vector<V3f>& p = mesh->createAttribute<V3f>("P", points * points, 0)->writableValues();
    std::vector<V3f>& n = mesh->createAttribute<V3f>("N", points * points, 0)->writableValues();
    for (int j = 0; j < points; ++j)
        for (int i = 0; i < points; ++i) {
            p[size_t(j * points + i)] = V3f(float(i), 0.0f, float(j));
            n[size_t(j * points + i)] = V3f(0, 1, 0);
        }
    mesh->createAttribute<int>("numFaceVertices", side * side, 0)->writableValues().assign(size_t(side * side), 4);
    std::vector<int>& ids = mesh->createAttribute<int>("vertexId", 4 * side * side, 0)->writableValues();
    std::vector<float>& u = mesh->createAttribute<float>("u", 4 * side * side, 0)->writableValues();
    std::vector<float>& v = mesh->createAttribute<float>("v", 4 * side * side, 0)->writableValues();
    size_t corner = 0;
    for (int j = 0; j < side; ++j)
        for (int i = 0; i < side; ++i)
            for (const auto& offset : {std::pair<int, int>{0, 0}, {1, 0}, {1, 1}, {0, 1}}) {
                ids[corner] = (j + offset.second) * points + i + offset.first;
                u[corner] = float(i + offset.first) / float(side);
                v[corner] = float(j + offset.second) / float(side);
                ++corner;
            }
    return mesh;
}

void askForSubdivision(GeoObject& mesh, int levels)
{
    mesh.createAttribute<int>("subd", 1, 0)->writableValues()[0] = 1;
    mesh.createAttribute<int>("furloSubdivisionIterations", 1, 0)->writableValues()[0] = levels;
}

size_t faceCount(const GeoTriMeshFn& surface)
{
    return surface.mesh()->getAttribute<int>("numFaceVertices")->values().size();
}

} // namespace

TEST(SurfacePreparation, SubdividesOnlyWhenAskedAndAllowed)
{
    auto plain = grid(2);
    auto asking = grid(2);
    askForSubdivision(*asking, 1);

    struct Case { GeoObject::Ptr mesh; bool allowed; size_t faces; bool sameObject; } cases[] = {
        {plain, true, 4, true}, {asking, false, 4, true}, {asking, true, 16, false}};
    for (const Case& c : cases) {
        GeoTriMeshFn::Ptr surface = buildSurface(c.mesh, c.allowed);
        ASSERT_TRUE(surface);
        EXPECT_EQ(faceCount(*surface), c.faces);
        EXPECT_EQ(surface->mesh() == c.mesh, c.sameObject);
        EXPECT_EQ(surface->mesh()->name(), "skin");
        EXPECT_TRUE(surface->transformsBuilt());
    }
    EXPECT_FALSE(plain->hasAttribute("faceIndex")) << "the input mesh is left as it was";
}

TEST(SurfacePreparation, BuildsOnTheReferencePoseWhenThereIsOne)
{
    auto mesh = grid(1);
    auto reference = mesh->createAttribute<V3f>("Pref", 4, 0);
    reference->writableValues() = mesh->getAttribute<V3f>("P")->values();
    GeoTriMeshFn::Ptr surface = buildSurface(mesh, true);
    ASSERT_TRUE(surface);
    EXPECT_EQ(surface->positions(), reference);
    EXPECT_EQ(surface->pointOffsets(), std::vector<V3f>(4, V3f(0.0f)));
}

TEST(SurfacePreparation, RefusedSubdivisionFallsBackToTheMesh)
{
    auto mesh = grid(1);
    askForSubdivision(*mesh, 1);
    mesh->getAttribute<float>("u")->writableValues().resize(2); // too short to subdivide
    ::testing::internal::CaptureStderr();
    GeoTriMeshFn::Ptr surface = buildSurface(mesh, true);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(surface);
    EXPECT_EQ(surface->mesh(), mesh);
    EXPECT_NE(errors.find("skin is used without subdivision."), std::string::npos) << errors;
}

TEST(SurfacePreparation, UnusableMeshGivesNoSurface)
{
    auto mesh = grid(1);
    mesh->getAttribute<int>("vertexId")->writableValues()[2] = 99;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(buildSurface(mesh, true));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("skin"), std::string::npos);
}
