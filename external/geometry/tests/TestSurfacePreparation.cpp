/*
 * Tests buildSurface, which turns a mesh into a GeoTriMeshFn surface. The mesh is subdivided only
 * when it asks for it and the caller allows it. When the mesh has "Pref", the surface is built on
 * that instead of "P". A failed subdivision falls back to the input mesh, an unusable mesh gives
 * no surface, and a mismatched "Pref" is dropped while the subdivision still happens. Each
 * CapturedStderr is created before buildSurface so the messages it prints can be checked.
 */
#include "SurfacePreparation.h"

#include "CapturedOutput.h"
#include "GeoTestUtil.h"

#include <gtest/gtest.h>

using namespace QZ;

namespace {

/// A flat grid of `side` x `side` unit quads facing up, with u/v per face-vertex.
GeoObject::Ptr grid(int side)
{
    return gridMesh("skin", side, float(side));
}

void askForSubdivision(GeoObject& mesh, int levels)
{
    // A mesh counts as asking for subdivision only when both the "subd" flag and the iteration
    // count are set.
    mesh.createAttribute<int>("subd", 1, 0)->writableValues()[0] = 1;
    mesh.createAttribute<int>("furloSubdivisionIterations", 1, 0)->writableValues()[0] = levels;
}

size_t faceCount(const GeoTriMeshFn& surface)
{
    // Counts faces by the entries of "numFaceVertices", one per face.
    return surface.mesh()->getAttribute<int>("numFaceVertices")->values().size();
}

} // namespace

TEST(SurfacePreparation, SubdividesOnlyWhenAskedAndAllowed)
{
    auto plain = grid(2);
    auto asking = grid(2);
    askForSubdivision(*asking, 1);

    // grid(2) has 4 quads. Only the last case subdivides: one level splits each quad into 4,
    // giving 16 faces on a new mesh object.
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
    // Building the surface must not add attributes such as "faceIndex" to the caller's mesh.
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
    // "Pref" is a copy of "P", so all four points are expected to have zero offsets.
    EXPECT_EQ(surface->pointOffsets(), std::vector<V3f>(4, V3f(0.0f)));
}

TEST(SurfacePreparation, RefusedSubdivisionFallsBackToTheMesh)
{
    auto mesh = grid(1);
    askForSubdivision(*mesh, 1);
    // Two u values are too few for 4 face-vertices, so subdivision fails and the original object
    // must come back.
    mesh->getAttribute<float>("u")->writableValues().resize(2); // too short to subdivide
    CapturedStderr capturedErr;
    GeoTriMeshFn::Ptr surface = buildSurface(mesh, true);
    const std::string errors = capturedErr.text();
    ASSERT_TRUE(surface);
    EXPECT_EQ(surface->mesh(), mesh);
    EXPECT_NE(errors.find("skin is used without subdivision."), std::string::npos) << errors;
}

TEST(SurfacePreparation, UnusableMeshGivesNoSurface)
{
    auto mesh = grid(1);
    // A 1x1 grid has 4 points, so vertex id 99 is out of range.
    mesh->getAttribute<int>("vertexId")->writableValues()[2] = 99;
    CapturedStderr capturedErr;
    EXPECT_FALSE(buildSurface(mesh, true));
    EXPECT_NE(capturedErr.text().find("skin"), std::string::npos);
}

// A reference pose that cannot be refined is left out of the subdivided mesh,
// so the surface is still subdivided and is built on its refined "P".
TEST(SurfacePreparation, UnusableReferencePoseIsDroppedNotTheSubdivision)
{
    auto mesh = grid(2);
    askForSubdivision(*mesh, 1);
    // A 2x2 grid has 9 points, so 5 reference values cannot be refined.
    mesh->createAttribute<V3f>("Pref", 5, 0); // 9 points
    CapturedStderr capturedErr;
    GeoTriMeshFn::Ptr surface = buildSurface(mesh, true);
    const std::string errors = capturedErr.text();
    ASSERT_TRUE(surface);
    EXPECT_EQ(faceCount(*surface), 16u);
    EXPECT_FALSE(surface->mesh()->hasAttribute("Pref"));
    EXPECT_EQ(surface->positions(), surface->mesh()->getAttribute<V3f>("P"));
    EXPECT_NE(errors.find("skin: \"Pref\" has 5 values for 9 points"), std::string::npos) << errors;
    // The subdivision itself must not be reported as abandoned.
    EXPECT_EQ(errors.find("without subdivision"), std::string::npos) << errors;
}
