// furlo-cache: OBJ meshes and curves, the graph document and the frame
// variables as cache objects, its command line, and the tool run as a process.
#include "CacheAuthoring.h"
#include "CacheCommandLine.h"

#include "FurCacheWriter.h"
#include "MeshSubdivision.h"
#include "zqFurloAttrVar.h"
#include "zqFurloParameterExpr.h"
#include "zqFurloStrandSystem.h"

#include "ExpectNear.h"
#include "GeoTestUtil.h"
#include "RunProcess.h"
#include "TestDirectory.h"

#include <gtest/gtest.h>


#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

using furlo::CacheInputError;
using furlo::CacheRequest;
using furlo::CommandLineOutcome;
using QZ::V3f;

namespace {

// ---------------------------------------------------------------- the cube

/// A cube from -1 to 1 with its faces wound outwards: back, front, bottom,
/// top, left, right.
const V3f cubePoints[8] = {{-1, -1, -1}, {1, -1, -1}, {1, 1, -1}, {-1, 1, -1},
                           {-1, -1, 1},  {1, -1, 1},  {1, 1, 1},  {-1, 1, 1}};
// Each row holds one face's four point indices, counted from zero, in the corner order that
// cubeObj writes and the tests expect back as "vertexId". cubeObj adds 1 to each because OBJ
// counts vertices from 1.
const int cubeFaces[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4}, {3, 7, 6, 2}, {0, 4, 7, 3}, {1, 2, 6, 5}};

// None writes no "vn" lines. PerPoint writes one normal per point, and each corner refers to the
// normal of its own point. PerFace writes six axis normals and each face refers to its own, so a
// point's three corners disagree. AllButOneCorner is PerPoint except that the last corner of the
// last face carries no normal.
enum class CubeNormals { None, PerPoint, PerFace, AllButOneCorner };

/// The per-point normals a PerPoint cube stores, unnormalised.
V3f filePointNormal(int point)
{
    // Point 6 at (1, 1, 1) gives (3, 3, 6). This is neither unit length nor along the corner
    // direction, so a test can tell a normal read from the file from a computed one and can see
    // that it was normalised.
    const V3f& p = cubePoints[point];
    return 3.0f * V3f(p.x, p.y, 2.0f * p.z);
}

// Builds OBJ text for the cube. Points come first, then optional "vt" and "vn" lines, then one "f"
// line per face. The string beforeFace[f], when given, is written just before face f, which lets a
// test open a group such as "g caps\n" at that face.
std::string cubeObj(CubeNormals normals, bool uvs, const std::vector<std::string>& beforeFace = {})
{
    std::ostringstream obj;
    for (const V3f& p : cubePoints)
        obj << "v " << p.x << " " << p.y << " " << p.z << "\n";
    // Corner k of every face uses "vt" k+1, so each face reads u as 0, 1, 1, 0 and v as 0, 0, 1, 1
    // around its corners.
    if (uvs)
        obj << "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n";
    // Per-point normals are written in point order, so a normal's OBJ index equals its point's OBJ
    // index.
    if (normals == CubeNormals::PerPoint || normals == CubeNormals::AllButOneCorner)
        for (int i = 0; i < 8; ++i)
            obj << "vn " << filePointNormal(i).x << " " << filePointNormal(i).y << " " << filePointNormal(i).z << "\n";
    // These six normals follow the face order of cubeFaces (back, front, bottom, top, left,
    // right), so face f refers to "vn" f+1.
    if (normals == CubeNormals::PerFace)
        obj << "vn 0 0 -1\nvn 0 0 1\nvn 0 -1 0\nvn 0 1 0\nvn -1 0 0\nvn 1 0 0\n";
    for (int f = 0; f < 6; ++f) {
        if (f < int(beforeFace.size()))
            obj << beforeFace[size_t(f)];
        obj << "f";
        for (int k = 0; k < 4; ++k) {
            // OBJ indices count from 1, so point 0 is written as 1.
            const int point = cubeFaces[f][k] + 1;
            const int normal = normals == CubeNormals::PerFace ? f + 1 : point;
            // Only corner 3 of face 5, which is point 6 in OBJ counting, is marked;
            // AllButOneCorner leaves its normal out.
            const bool lastCorner = f == 5 && k == 3;
            const bool withNormal =
                normals != CubeNormals::None && !(normals == CubeNormals::AllButOneCorner && lastCorner);
            obj << " " << point;
            // This gives the usual OBJ corner forms: "p/t/n" with both, "p/t" with coordinates
            // only, and "p//n" with a normal only, because the coordinate slot is left empty. For
            // example, face 0 corner 0 of a PerPoint cube without coordinates is written "1//1".
            if (uvs || withNormal)
                obj << "/" << (uvs ? std::to_string(k + 1) : "");
            if (withNormal)
                obj << "/" << normal;
        }
        obj << "\n";
    }
    return obj.str();
}

// These are the expected computed normals. Each cube corner joins three faces of equal area 4
// along three axes. Point (1, 1, 1), for instance, sums to (4, 4, 4), and that normalised is the
// point's own direction.
std::vector<V3f> cornerDirections()
{
    std::vector<V3f> directions;
    for (const V3f& p : cubePoints)
        directions.push_back(p.normalized());
    return directions;
}

// Each test gets a fresh directory from freshTestDirectory, and every file a test writes lives
// there.
class CacheAuthoring : public ::testing::Test
{
protected:
    void SetUp() override { directory = freshTestDirectory("cache_authoring"); }

    // Binary mode writes the text byte for byte. The temporary stream is destroyed at the end of
    // the statement, so the file is flushed and closed before the returned path is read.
    std::string write(const std::string& name, const std::string& text) const
    {
        std::ofstream(directory / name, std::ios::binary) << text;
        return file(name);
    }

    std::string file(const std::string& name) const { return (directory / name).string(); }

    // Every call writes to "mesh.obj" and so replaces the previous mesh file. The mesh is always
    // named "skin", and levels 0 asks for no subdivision.
    QZ::GeoObject::Ptr mesh(const std::string& obj, int levels = 0) const
    {
        furlo::MeshSettings settings;
        settings.name = "skin";
        settings.subdivisionLevels = levels;
        return furlo::meshFromObj(write("mesh.obj", obj), settings);
    }

    fs::path directory;
};

} // namespace

// ---------------------------------------------------------------- meshes

TEST_F(CacheAuthoring, CubeTopologyPointsAndNameComeFromTheObj)
{
    const QZ::GeoObject::Ptr cube = mesh(cubeObj(CubeNormals::None, false));
    EXPECT_EQ(cube->name(), "skin");
    EXPECT_EQ(cube->kind(), QZ::KindMesh);
    // Points keep the file's order and values.
    expectNear(requiredValuesOf<V3f>(*cube, "P"), std::vector<V3f>(std::begin(cubePoints), std::end(cubePoints)), 1e-6f, "P");
    EXPECT_EQ(requiredValuesOf<int>(*cube, "numFaceVertices"), std::vector<int>(6, 4));
    std::vector<int> ids;
    for (const auto& face : cubeFaces)
        ids.insert(ids.end(), std::begin(face), std::end(face));
    // The corner list is the face table flattened in file order, so each face keeps its winding.
    EXPECT_EQ(requiredValuesOf<int>(*cube, "vertexId"), ids);
    // A mesh read from one file is a single sample, so none of its attributes vary over time.
    for (const auto& entry : cube->attributes())
        EXPECT_FALSE(entry.second->isTemporal()) << entry.first;
    // With zero subdivision levels, neither subdivision attribute is written.
    EXPECT_FALSE(cube->hasAttribute("subd"));
    EXPECT_FALSE(cube->hasAttribute("furloSubdivisionIterations"));
}

TEST_F(CacheAuthoring, NormalsAreComputedUnlessEveryCornerHasOneThatAgreesPerPoint)
{
    // Each case expects the computed corner directions: the file's normals are dropped when there
    // are none, when a point's corners disagree, or when any corner lacks one.
    const struct
    {
        CubeNormals normals;
        const char* label;
    } cases[] = {
        {CubeNormals::None, "no normals"},
        {CubeNormals::PerFace, "a normal per face: a point's corners disagree"},
        {CubeNormals::AllButOneCorner, "one corner without a normal"},
    };
    for (const auto& c : cases)
        expectNear(requiredValuesOf<V3f>(*mesh(cubeObj(c.normals, false)), "N"), cornerDirections(), 1e-6f, c.label);
}

// Every corner here carries its point's normal, so the file normals are kept and only normalised.
// Point 0's (-3, -3, -6), for example, becomes that vector divided by its length √54.
TEST_F(CacheAuthoring, AgreeingFileNormalsAreUsedNormalised)
{
    std::vector<V3f> expected;
    for (int i = 0; i < 8; ++i)
        expected.push_back(filePointNormal(i).normalized());
    expectNear(requiredValuesOf<V3f>(*mesh(cubeObj(CubeNormals::PerPoint, true)), "N"), expected, 1e-6f, "N");
}

TEST_F(CacheAuthoring, ComputedNormalsWeighFacesByArea)
{
    // Point 2 (the first is unused) joins a triangle of area 2 facing +z and
    // one of area 0.5 facing -x.
    const QZ::GeoObject::Ptr pair = mesh("v 9 9 9\n"
                                         "v 0 0 0\nv 2 0 0\nv 0 2 0\nv 0 0 1\nv 0 1 0\n"
                                         "f 2 3 4\nf 2 5 6\n");
    // The triangle (0,0,0),(2,0,0),(0,2,0) has cross product (0,0,4); half of that is (0,0,2). The
    // triangle (0,0,0),(0,0,1),(0,1,0) gives (-0.5,0,0). Their area-weighted sum (-0.5,0,2),
    // normalised, is the shared point's normal.
    const std::vector<V3f> n = requiredValuesOf<V3f>(*pair, "N");
    // The unreferenced first point "v 9 9 9" is dropped, which leaves 5 points.
    ASSERT_EQ(n.size(), 5u) << "only the points faces use";
    expectNear(std::vector<V3f>{n[0]}, {V3f(-0.5f, 0.0f, 2.0f).normalized()}, 1e-6f, "shared point");
    expectNear({n[1], n[2], n[3], n[4]}, {V3f(0, 0, 1), V3f(0, 0, 1), V3f(-1, 0, 0), V3f(-1, 0, 0)}, 1e-6f, "other points");
    // File points 2 to 6 are renumbered 0 to 4 once the unused point is gone.
    EXPECT_EQ(requiredValuesOf<int>(*pair, "vertexId"), (std::vector<int>{0, 1, 2, 0, 3, 4}));
}

TEST_F(CacheAuthoring, TextureCoordinatesPerCornerAndZeroWithout)
{
    const QZ::GeoObject::Ptr withUvs = mesh(cubeObj(CubeNormals::None, true));
    std::vector<float> u, v;
    for (int f = 0; f < 6; ++f) {
        u.insert(u.end(), {0, 1, 1, 0});
        v.insert(v.end(), {0, 0, 1, 1});
    }
    // Six faces, each with the four-corner pattern from cubeObj, give 24 values per coordinate.
    EXPECT_EQ(requiredValuesOf<float>(*withUvs, "u"), u);
    EXPECT_EQ(requiredValuesOf<float>(*withUvs, "v"), v);

    // With no "vt" lines at all, every one of the 24 corners gets 0 for u and v.
    const QZ::GeoObject::Ptr without = mesh(cubeObj(CubeNormals::PerPoint, false));
    EXPECT_EQ(requiredValuesOf<float>(*without, "u"), std::vector<float>(24, 0.0f));
    EXPECT_EQ(requiredValuesOf<float>(*without, "v"), std::vector<float>(24, 0.0f));

    // The middle corner has no coordinate index, so it gets 0 while its neighbours read vt 1,
    // which is (0.25, 0.75).
    const QZ::GeoObject::Ptr partly = mesh("v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0.25 0.75\nf 1/1 2 3/1\n");
    EXPECT_EQ(requiredValuesOf<float>(*partly, "u"), (std::vector<float>{0.25f, 0.0f, 0.25f}));
    EXPECT_EQ(requiredValuesOf<float>(*partly, "v"), (std::vector<float>{0.75f, 0.0f, 0.75f}));
}

TEST_F(CacheAuthoring, GroupsBecomeFaceSets)
{
    // The groups are assigned as follows. Face 0 comes before any "g" line and joins no set. Face
    // 2 opens two groups at once. Face 5 has no "g" line of its own and stays in "walls".
    // Reopening "caps" at face 3 adds to the same set.
    const QZ::GeoObject::Ptr cube = mesh(
        cubeObj(CubeNormals::None, false, {"", "g caps\n", "g bottom floor\n", "g caps\n", "g walls\n", ""}));
    const std::map<std::string, std::vector<int>> expected{
        {"caps", {1, 3}}, {"bottom", {2}}, {"floor", {2}}, {"walls", {4, 5}}};
    std::map<std::string, std::vector<int>> sets;
    // Face sets are told apart from the mesh's other attributes by a nonzero flags value.
    for (const auto& entry : cube->attributes())
        if (entry.second->flags() != 0)
            sets[entry.first] = requiredValuesOf<int>(*cube, entry.first);
    EXPECT_EQ(sets, expected);
    // A face set on a coarse mesh carries flags 1.
    for (const auto& set : expected)
        EXPECT_EQ(cube->getAttribute(set.first)->flags(), 1u) << set.first;
}

TEST_F(CacheAuthoring, QuadAndPentagonKeepTheirCorners)
{
    const QZ::GeoObject::Ptr faces = mesh("v 0 0 0\nv 2 0 0\nv 2 2 0\nv 0 2 0\nv 4 0 0\nv 5 1.5 0\nv 4 3 0\n"
                                          "f 1 2 3 4\nf 2 5 6 7 3\n");
    // Faces are not triangulated: a quad and a pentagon keep 4 and 5 corners.
    EXPECT_EQ(requiredValuesOf<int>(*faces, "numFaceVertices"), (std::vector<int>{4, 5}));
    // The pentagon's OBJ corners 2 5 6 7 3 become 1 4 5 6 2.
    EXPECT_EQ(requiredValuesOf<int>(*faces, "vertexId"), (std::vector<int>{0, 1, 2, 3, 1, 4, 5, 6, 2}));
    // All points lie in the z = 0 plane, and both faces wind counter-clockwise seen from +z, so
    // every normal is +z.
    expectNear(requiredValuesOf<V3f>(*faces, "N"), std::vector<V3f>(7, V3f(0, 0, 1)), 1e-6f, "N");
}

TEST_F(CacheAuthoring, SubdivisionLevelsAreStoredAndTheMeshSubdivides)
{
    const QZ::GeoObject::Ptr cube = mesh(cubeObj(CubeNormals::PerPoint, true, {"g caps\n"}), 2);
    // With levels 2, "subd" holds 1 as a marker and the level count is stored separately.
    EXPECT_EQ(requiredValuesOf<int>(*cube, "subd"), std::vector<int>{1});
    EXPECT_EQ(requiredValuesOf<int>(*cube, "furloSubdivisionIterations"), std::vector<int>{2});
    ASSERT_TRUE(QZ::meshAsksForSubdivision(*cube));
    const QZ::GeoObject::Ptr refined = QZ::subdivideMesh(*cube);
    ASSERT_TRUE(refined);
    // Each level splits each quad into four, so the 6 cube faces become 6 × 4 × 4 = 96.
    EXPECT_EQ(requiredValuesOf<int>(*refined, "numFaceVertices").size(), 6u * 16u);
    // A refined face set keeps the coarse faces, marked as such by flags 2.
    EXPECT_EQ(requiredValuesOf<int>(*refined, "caps"), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(refined->getAttribute("caps")->flags(), 2u);

    const QZ::GeoObject::Ptr pentagon =
        mesh("v 0 0 0\nv 2 0 0\nv 3 1.5 0\nv 2 3 0\nv 0 2 0\nvt 0 0\nf 1/1 2/1 3/1 4/1 5/1\n", 1);
    const QZ::GeoObject::Ptr refinedPentagon = QZ::subdivideMesh(*pentagon);
    ASSERT_TRUE(refinedPentagon);
    // One level turns the pentagon into 5 quads, one per corner, even with a single shared texture
    // coordinate.
    EXPECT_EQ(requiredValuesOf<int>(*refinedPentagon, "numFaceVertices"), std::vector<int>(5, 4));
}

// ---------------------------------------------------------------- guides

namespace {

/// Two curves in two groups: 3 vertices of length 2 rooted near the cube's
/// corner (1, 1, 1), then 2 vertices of length 5 rooted near (-1, -1, -1).
const char* const curvesObj = "v 1.1 1.2 1.1\nv 1.1 2.2 1.1\nv 1.1 3.2 1.1\nv -1 -1.5 -1\nv -1 -4.5 3\n"
                              "g one\nl 1 2 3\ng two\nl 4 5\n";

// The same five points as curvesObj, as floats in file order. The first curve has length 1 + 1 =
// 2. The second runs from (-1, -1.5, -1) to (-1, -4.5, 3), a step of (0, -3, 4) and so length 5.
const std::vector<V3f> curvePoints{
    {1.1f, 1.2f, 1.1f}, {1.1f, 2.2f, 1.1f}, {1.1f, 3.2f, 1.1f}, {-1, -1.5f, -1}, {-1, -4.5f, 3}};

} // namespace

TEST_F(CacheAuthoring, CurvesAsAGroomTakeTheNormalOfTheClosestMeshPoint)
{
    const QZ::GeoObject::Ptr cube = mesh(cubeObj(CubeNormals::None, false));
    furlo::GuideSettings settings;
    settings.name = "hair";
    settings.radiusOfInfluence = 0.75f;
    settings.maxInfluences = 3;
    // The roots (1.1, 1.2, 1.1) and (-1, -1.5, -1) are closest to cube points (1, 1, 1) and (-1,
    // -1, -1). Each curve takes the computed normal of that point, which is the corner direction.
    const QZ::GeoObject::Ptr guides = furlo::guidesFromObj(write("curves.obj", curvesObj), settings, cube.get());

    EXPECT_EQ(guides->name(), "hair");
    EXPECT_EQ(guides->kind(), QZ::KindStrands);
    EXPECT_EQ(requiredValuesOf<int>(*guides, "numVertices"), (std::vector<int>{3, 2}));
    expectNear(requiredValuesOf<V3f>(*guides, "P"), curvePoints, 1e-6f, "P");
    // "N" holds one value per curve, not per vertex.
    expectNear(requiredValuesOf<V3f>(*guides, "N"), {V3f(1, 1, 1).normalized(), V3f(-1, -1, -1).normalized()}, 1e-6f, "N");
    // A groom stores "system_type" 0 along with the given radius and influence count, each as a
    // single value.
    EXPECT_EQ(requiredValuesOf<int>(*guides, "system_type"), std::vector<int>{0});
    EXPECT_EQ(requiredValuesOf<float>(*guides, "radiusOfInfluence"), std::vector<float>{0.75f});
    EXPECT_EQ(requiredValuesOf<int>(*guides, "maxNumberOfGuideInfluences"), std::vector<int>{3});
    // None of the guide-set attributes appear on a groom.
    for (const char* name : {"Pref", "Nref", "staticLength", "innerRadius", "outerRadius", "weight"})
        EXPECT_FALSE(guides->hasAttribute(name)) << name;

    // This reuses the curves file already written. Without a mesh, every curve gets the +y normal.
    const QZ::GeoObject::Ptr alone = furlo::guidesFromObj(file("curves.obj"), settings, nullptr);
    expectNear(requiredValuesOf<V3f>(*alone, "N"), {V3f(0, 1, 0), V3f(0, 1, 0)}, 1e-6f, "N without a mesh");
}

TEST_F(CacheAuthoring, CurvesAsAGuideSetCarryTheirReferenceAndPerGuideValues)
{
    const QZ::GeoObject::Ptr cube = mesh(cubeObj(CubeNormals::None, false));
    furlo::GuideSettings settings;
    settings.name = "guides";
    settings.guideSet = true;
    settings.innerRadius = 0.25f;
    settings.outerRadius = 2.0f;
    settings.weight = 0.5f;
    const QZ::GeoObject::Ptr guides = furlo::guidesFromObj(write("curves.obj", curvesObj), settings, cube.get());

    // This guide set is built with radiusOfInfluence and maxInfluences left unset, and it stores
    // "system_type" 1 with 0 and 4 for those two values.
    EXPECT_EQ(requiredValuesOf<int>(*guides, "system_type"), std::vector<int>{1});
    EXPECT_EQ(requiredValuesOf<float>(*guides, "radiusOfInfluence"), std::vector<float>{0.0f});
    EXPECT_EQ(requiredValuesOf<int>(*guides, "maxNumberOfGuideInfluences"), std::vector<int>{4});
    // "Pref" holds each curve's root, its first vertex.
    expectNear(requiredValuesOf<V3f>(*guides, "Pref"), {curvePoints[0], curvePoints[3]}, 1e-6f, "Pref");
    expectNear(requiredValuesOf<V3f>(*guides, "Nref"), requiredValuesOf<V3f>(*guides, "N"), 1e-6f, "Nref");
    // The lengths are 2 and 5, traced beside curvePoints above.
    const std::vector<float> lengths = requiredValuesOf<float>(*guides, "staticLength");
    ASSERT_EQ(lengths.size(), 2u);
    EXPECT_NEAR(lengths[0], 2.0f, 1e-5f);
    EXPECT_NEAR(lengths[1], 5.0f, 1e-5f);
    // The guide-set settings are repeated once per curve.
    EXPECT_EQ(requiredValuesOf<float>(*guides, "innerRadius"), (std::vector<float>{0.25f, 0.25f}));
    EXPECT_EQ(requiredValuesOf<float>(*guides, "outerRadius"), (std::vector<float>{2.0f, 2.0f}));
    EXPECT_EQ(requiredValuesOf<float>(*guides, "weight"), (std::vector<float>{0.5f, 0.5f}));

    // The strand system reads the cache object back, so these checks show that the attributes
    // written are the ones it uses.
    const zqFurloStrandSystem system(*guides, 0);
    EXPECT_TRUE(system.isGuideSet());
    ASSERT_EQ(system.guides().size(), 2u);
    EXPECT_TRUE(system.guides()[0].usable && system.guides()[1].usable);
    EXPECT_EQ(system.guides()[0].points.size(), 3u);
    EXPECT_NEAR(system.guides()[1].staticLength, 5.0f, 1e-5f);
    // The second guide's rest root is its first file vertex.
    EXPECT_EQ(system.guides()[1].rootRef, curvePoints[3]);
    for (const char* name : {"innerRadius", "outerRadius", "weight"})
        EXPECT_TRUE(system.guideAttributes().getAttribute<float>(name)) << name;
}

TEST_F(CacheAuthoring, GuideAttributesHoldOneValuePerCurve)
{
    const std::string curves = write("curves.obj", curvesObj);
    // A single value is repeated for every curve. Spaces around the name and values are trimmed,
    // but a space inside the name is kept. Signs and exponents such as "+1e3" and "-2.5e-1" parse
    // as usual.
    const struct
    {
        const char* text;
        const char* name;
        std::vector<float> values;
    } cases[] = {
        {"density=0.5,2", "density", {0.5f, 2.0f}},
        {"density=3", "density", {3.0f, 3.0f}},
        {"length= 1.5 , -2.5e-1 ", "length", {1.5f, -0.25f}},
        {"clump=+1e3,0", "clump", {1000.0f, 0.0f}},
        {" spaced name =7", "spaced name", {7.0f, 7.0f}},
    };
    for (const auto& c : cases) {
        furlo::GuideSettings settings;
        settings.name = "hair";
        settings.attributes = {c.text};
        const QZ::GeoObject::Ptr guides = furlo::guidesFromObj(curves, settings, nullptr);
        EXPECT_EQ(requiredValuesOf<float>(*guides, c.name), c.values) << c.text;
    }

    // Several at once, in a guide set too, and the strand system offers them to the nodes.
    furlo::GuideSettings settings;
    settings.name = "hair";
    settings.guideSet = true;
    // Two different attributes may be given together. Each is checked on its own against the 2
    // curves.
    settings.attributes = {"density=1,0.2", "length=0.5"};
    const QZ::GeoObject::Ptr guides = furlo::guidesFromObj(curves, settings, nullptr);
    // With no weight set, a guide set stores 1 for each curve.
    EXPECT_EQ(requiredValuesOf<float>(*guides, "weight"), (std::vector<float>{1.0f, 1.0f}));
    const zqFurloStrandSystem system(*guides, 0);
    // Extra per-curve attributes appear in the strand system's guide attributes next to the
    // guide-set ones.
    const auto density = system.guideAttributes().getAttribute<float>("density");
    const auto length = system.guideAttributes().getAttribute<float>("length");
    ASSERT_TRUE(density && length);
    EXPECT_EQ(density->values(), (std::vector<float>{1.0f, 0.2f}));
    EXPECT_EQ(length->values(), (std::vector<float>{0.5f, 0.5f}));
}

TEST_F(CacheAuthoring, UnusableGuideAttributesAreRefusedWithTheReason)
{
    const std::string curves = write("curves.obj", curvesObj);
    // Each reason is a substring of the error message. The two cases with three values check both
    // that the guides file's path is named and that the counts are explained.
    const struct
    {
        std::vector<std::string> texts;
        const char* reason;
    } cases[] = {
        {{"density"}, "give NAME=V1,V2,... or NAME=V"},
        {{"=1,2"}, "the name is empty"},
        {{" =1"}, "the name is empty"},
        {{"density="}, "a value is missing"},
        {{"density=1,"}, "a value is missing"},
        {{"density=,1"}, "a value is missing"},
        {{"density=1,,2"}, "a value is missing"},
        {{"density=1,2,3"}, curves.c_str()},
        {{"density=1,2,3"}, "\"density\" has 3 values for 2 curves"},
        {{"density=1,nan"}, "\"nan\" is not a finite number"},
        {{"density=inf"}, "\"inf\" is not a finite number"},
        {{"density=1,-infinity"}, "is not a finite number"},
        {{"density=1,x"}, "\"x\" is not a number"},
        {{"density=1,2x"}, "\"2x\" is not a number"},
        {{"density=1e40,1"}, "out of the range of a float"},
        {{"P=1,2"}, "\"P\" is an attribute furlo-cache writes itself"},
        {{"numVertices=1"}, "writes itself"},
        {{"radiusOfInfluence=1"}, "writes itself"},
        {{"staticLength=1,2"}, "writes itself"},
        {{"weight=1"}, "writes itself"},
        {{"density=1", "density=2"}, "\"density\" is given more than once"},
    };
    for (const auto& c : cases) {
        furlo::GuideSettings settings;
        settings.name = "hair";
        settings.attributes = c.texts;
        try {
            // Returning normally means the input was accepted, which fails the case.
            furlo::guidesFromObj(curves, settings, nullptr);
            ADD_FAILURE() << c.texts[0] << " was accepted";
        } catch (const CacheInputError& error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos)
                << c.texts[0] << ": " << error.what();
        }
    }
}

// ---------------------------------------------------------------- graph and frames

TEST_F(CacheAuthoring, GraphDocumentIsTheParsedXml)
{
    const std::string xml = "<furlo root=\"import1\" seed=\"7\"/>\n"
                            "<import1 type=\"import\"><id type=\"1\" value=\"1\"/></import1>\n";
    pugi::xml_document document, expected;
    // The loaded document serialises the same as pugixml's own parse of the text, so both
    // top-level elements survive.
    furlo::loadGraphDocument(write("graph.xml", xml), document);
    expected.load_string(xml.c_str());
    EXPECT_EQ(QZ::documentText(document), QZ::documentText(expected));
    EXPECT_EQ(document.child("import1").child("id").attribute("value").as_int(), 1);
}

TEST_F(CacheAuthoring, FrameVariablesHoldEachFrameAndInterpolate)
{
    // Frames 1 to 3 give one sample per frame for "F" and "time", each equal to its frame.
    const QZ::GeoObject::Ptr variables = furlo::frameVariables(1, 3);
    EXPECT_EQ(variables->name(), "furlo_variables_internal");
    EXPECT_EQ(variables->kind(), QZ::KindNone);
    for (const char* name : {"F", "time"}) {
        const auto attribute = variables->getAttribute<float>(name);
        ASSERT_TRUE(attribute) << name;
        EXPECT_TRUE(attribute->isTemporal()) << name;
        EXPECT_EQ(attribute->sampleTimes(), (std::vector<float>{1, 2, 3})) << name;
        // Between samples the value interpolates linearly, so 2.25 reads 2.25. Outside the range
        // it holds the nearest end: 0 reads 1 and 7 reads 3.
        const std::pair<float, float> readings[] = {{1, 1}, {2, 2}, {3, 3}, {2.25f, 2.25f}, {0, 1}, {7, 3}};
        for (const auto& reading : readings)
            EXPECT_EQ(attribute->values(reading.first), std::vector<float>{reading.second})
                << name << " at " << reading.first;
    }
    // A one-frame range has a single sample, which every time reads.
    const auto single = furlo::frameVariables(1, 1)->getAttribute<float>("F");
    EXPECT_EQ(single->sampleTimes(), std::vector<float>{1});
    EXPECT_EQ(single->values(40.0f), std::vector<float>{1});
}

// ---------------------------------------------------------------- the whole cache

namespace {

// Writes a full input set into the directory. The cube gets per-point normals and coordinates.
// Face 0 opens "caps", face 1 stays in it, and face 2 opens "walls" for the remaining faces. The
// graph's import node names the mesh "skin". The request is a guide set over frames 1 to 4 with
// one subdivision level.
CacheRequest fullRequest(const fs::path& directory)
{
    std::ofstream(directory / "skin.obj") << cubeObj(CubeNormals::PerPoint, true, {"g caps\n", "", "g walls\n"});
    std::ofstream(directory / "curves.obj") << curvesObj;
    std::ofstream(directory / "graph.xml")
        << "<furlo root=\"import1\" seed=\"7\"/>\n"
           "<import1 type=\"import\"><id type=\"1\" value=\"1\"/><geometry type=\"4\" value=\"skin\"/></import1>\n";
    CacheRequest request;
    request.meshPath = (directory / "skin.obj").string();
    request.mesh.name = "skin";
    request.mesh.subdivisionLevels = 1;
    request.guidesPath = (directory / "curves.obj").string();
    request.guides.name = "curves";
    request.guides.guideSet = true;
    request.graphPath = (directory / "graph.xml").string();
    request.firstFrame = 1;
    request.lastFrame = 4;
    return request;
}

// Hashes the whole container into one state, so comparing the text of two states compares all of
// their content.
QZ::HashState hashOf(const QZ::GeoContainer& container)
{
    QZ::HashState state;
    container.hash(state);
    return state;
}

} // namespace

TEST_F(CacheAuthoring, WrittenCacheLoadsBackWithTheSameHash)
{
    const QZ::GeoContainer::Ptr cache = furlo::makeCache(fullRequest(directory));
    // Objects are stored in the order mesh, guides, frame variables.
    ASSERT_EQ(cache->objectCount(), 3u);
    EXPECT_EQ(cache->object(0)->name(), "skin");
    EXPECT_EQ(cache->object(1)->name(), "curves");
    EXPECT_EQ(cache->object(2)->name(), "furlo_variables_internal");
    EXPECT_STREQ(cache->document().child("furlo").attribute("seed").value(), "7");

    ASSERT_TRUE(QZ::writeFurCache(*cache, file("out.fur")));
    auto loaded = boost::make_shared<QZ::GeoContainer>();
    ASSERT_TRUE(loaded->load(file("out.fur")));
    // Writing and loading back leave the content unchanged.
    EXPECT_EQ(hashOf(*loaded).text(), hashOf(*cache).text());
    // The summary counts the coarse mesh, 8 points and 6 faces, even though one subdivision level
    // was requested. The level is stored, not applied.
    EXPECT_EQ(furlo::cacheSummary(*loaded), "3 objects: mesh \"skin\" (8 points, 6 faces), "
                                            "guides \"curves\" (2 curves, 5 vertices), "
                                            "variables \"furlo_variables_internal\" (4 frames)");
}

TEST_F(CacheAuthoring, FrameAndTimeExpressionsFollowTheTimeOfALoadedCache)
{
    CacheRequest request = fullRequest(directory);
    // Without a graph the cache is still made and written.
    request.graphPath.clear();
    ASSERT_TRUE(QZ::writeFurCache(*furlo::makeCache(request), file("out.fur")));
    auto loaded = boost::make_shared<QZ::GeoContainer>();
    ASSERT_TRUE(loaded->load(file("out.fur")));

    // F and time both equal the frame, so "$F * 10 + $time" is 11 times it. At 2.5, for example,
    // that is 25 + 2.5 = 27.5.
    for (float time : {1.0f, 2.5f, 4.0f}) {
        // Setting the time before building the variables makes the expression read the values at
        // that time.
        loaded->setTime(time);
        zqFurloAttrVarTable variables;
        buildVariables(*loaded->object("furlo_variables_internal"), variables);
        zqFurloParameterExpr expression("$F * 10 + $time", &variables);
        ASSERT_TRUE(expression.compile()) << time;
        EXPECT_NEAR(expression.evaluate().x, 11.0 * time, 1e-5) << time;
    }
}

TEST_F(CacheAuthoring, GuidesAtLaterFramesAreSamplesOfTheirPointsWithTheRestPoseKept)
{
    // The same curves, every vertex 2 higher, at frame 3.
    const std::string later = write("later.obj", "v 1.1 3.2 1.1\nv 1.1 4.2 1.1\nv 1.1 5.2 1.1\nv -1 0.5 -1\n"
                                                 "v -1 -2.5 3\nl 1 2 3\nl 4 5\n");
    CacheRequest request = fullRequest(directory);
    // This adds a second sample of the guides at frame 3, taken from the moved curves.
    request.guideSamples = {{3, later}};
    ASSERT_TRUE(QZ::writeFurCache(*furlo::makeCache(request), file("out.fur")));
    auto loaded = boost::make_shared<QZ::GeoContainer>();
    ASSERT_TRUE(loaded->load(file("out.fur")));
    EXPECT_NE(furlo::cacheSummary(*loaded).find("guides \"curves\" (2 curves, 5 vertices, 2 frames)"),
              std::string::npos)
        << furlo::cacheSummary(*loaded);

    const QZ::GeoObject::Ptr guides = loaded->object("curves");
    const auto points = guides->getAttribute<V3f>("P");
    ASSERT_TRUE(points && points->isTemporal());
    // The first sample comes from --guides at the first frame, the second from the later file.
    EXPECT_EQ(points->sampleTimes(), (std::vector<float>{1, 3}));
    for (const float time : {0.0f, 1.0f, 2.0f, 3.0f, 9.0f}) {
        // P moves linearly from frame 1 to frame 3 and holds at either end. Time 2 rises by 1,
        // time 0 by 0, and time 9 by 2.
        const float rise = 2.0f * std::clamp((time - 1.0f) / 2.0f, 0.0f, 1.0f);
        std::vector<V3f> expected = curvePoints;
        for (V3f& p : expected)
            p.y += rise;
        loaded->setTime(time);
        expectNear(points->values(), expected, 1e-5f, "P at " + std::to_string(time));
        // The guide set's rest pose is the --guides file at every time.
        const zqFurloStrandSystem system(*guides, 0);
        ASSERT_EQ(system.guides().size(), 2u);
        EXPECT_EQ(system.guides()[1].rootRef, curvePoints[3]) << time;
        EXPECT_NEAR(system.guides()[1].staticLength, 5.0f, 1e-5f) << time;
        // The guides' current points follow the time, while the rest values above stay fixed.
        expectNear(system.guides()[0].points, {expected[0], expected[1], expected[2]}, 1e-5f,
                   "guide points at " + std::to_string(time));
    }
}

TEST_F(CacheAuthoring, GuidesAtAFrameMustBeTheSameCurves)
{
    const struct
    {
        const char* label;
        const char* obj;
    } cases[] = {
        {"a vertex fewer", "v 0 0 0\nv 0 1 0\nv 0 2 0\nv 1 1 1\nl 1 2\nl 3 4\n"},
        {"a curve more", "v 0 0 0\nv 0 1 0\nv 0 2 0\nv 1 1 1\nv 2 2 2\nl 1 2 3\nl 4 5\nl 1 5\n"},
        {"curves in another order", "v 0 0 0\nv 0 1 0\nv 0 2 0\nv 1 1 1\nv 2 2 2\nl 4 5\nl 1 2 3\n"},
    };
    for (const auto& c : cases) {
        CacheRequest request = fullRequest(directory);
        request.guideSamples = {{2, write("moved.obj", c.obj)}};
        try {
            furlo::makeCache(request);
            ADD_FAILURE() << c.label << ": accepted";
        } catch (const CacheInputError& error) {
            const std::string message = error.what();
            // The message names the later file and the frame it was given for.
            EXPECT_NE(message.find(file("moved.obj") + ": the guides at frame 2 must be the curves of --guides"),
                      std::string::npos)
                << c.label << ": " << message;
        }
    }
    CacheRequest request = fullRequest(directory);
    // A later-frame file that does not exist is refused as well.
    request.guideSamples = {{2, file("none.obj")}};
    EXPECT_THROW(furlo::makeCache(request), CacheInputError);
}

// ---------------------------------------------------------------- unusable input

TEST_F(CacheAuthoring, UnusableMeshFilesAreRefusedWithTheReason)
{
    const struct
    {
        const char* label;
        const char* obj;
        const char* reason;
    } cases[] = {
        {"parse error", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n", "zero value for face index"},
        {"no faces", "v 0 0 0\nv 1 0 0\nv 0 1 0\nl 1 2\n", ": the file has no faces"},
        {"empty file", "", ": the file has no faces"},
        {"vertex out of range", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nf 1 2 7\n",
         ": face 2 refers to vertex 7, but the file has 3 vertices"},
        {"relative vertex out of range", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf -1 -2 -5\n",
         ": face 1 refers to a vertex before the first one"},
        {"texture coordinate out of range", "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nf 1/1 2/2 3/1\n",
         ": face 1 refers to texture coordinate 2, but the file has 1 texture coordinate"},
        {"normal out of range", "v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nf 1//1 2//1 3//4\n",
         ": face 1 refers to normal 4, but the file has 1 normal"},
        {"nan coordinate", "v 0 0 0\nv 1 nan 0\nv 0 1 0\nf 1 2 3\n", ":2: \"nan\" is not a finite number"},
        {"infinite coordinate", "v 0 0 0\nv 1 0 0\nv 0 -inf 0\nf 1 2 3\n", ":3: \"-inf\" is not a finite number"},
        {"overflowing coordinate", "v 0 0 1e60\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", ":1: \"1e60\" is out of the range"},
        {"word for a coordinate", "v 0 0 0\nv 1 0 0\nv 0 one 0\nf 1 2 3\n", ":3: \"one\" is not a number"},
        {"nan normal", "v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 nan\nf 1//1 2//1 3//1\n", ":4: \"nan\" is not a finite"},
        {"too few coordinates", "v 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", ":1: \"v\" needs at least 3 numbers"},
        {"group named like an attribute", "v 0 0 0\nv 1 0 0\nv 0 1 0\ng P\nf 1 2 3\n",
         ": the group \"P\" has the name of a mesh attribute"},
    };
    for (const auto& c : cases) {
        const std::string path = write("bad.obj", c.obj);
        try {
            // The settings are the mesh name "skin" and zero subdivision levels.
            furlo::meshFromObj(path, furlo::MeshSettings{"skin", 0});
            ADD_FAILURE() << c.label << ": accepted";
        } catch (const CacheInputError& error) {
            const std::string message = error.what();
            // Every message must begin with the file's path.
            EXPECT_EQ(message.rfind(path, 0), 0u) << c.label << ": " << message;
            EXPECT_NE(message.find(c.reason), std::string::npos) << c.label << ": " << message;
        }
    }
}

TEST_F(CacheAuthoring, UnusableCurveFilesAreRefusedWithTheReason)
{
    const struct
    {
        const char* label;
        const char* obj;
        const char* reason;
    } cases[] = {
        {"line of one vertex", "v 0 0 0\nv 0 1 0\nl 1 2\nl 2\n",
         ": line element 2 has 1 vertex; a curve needs two or more"},
        {"no lines", "v 0 0 0\nv 0 1 0\nv 1 1 0\nf 1 2 3\n", ": the file has no line elements"},
        {"vertex out of range", "v 0 0 0\nv 0 1 0\nl 1 9\n",
         ": line element 1 refers to vertex 9, but the file has 2 vertices"},
        {"nan coordinate", "v 0 0 0\nv 0 NaN 0\nl 1 2\n", ":2: \"NaN\" is not a finite number"},
    };
    for (const auto& c : cases) {
        const std::string path = write("bad.obj", c.obj);
        try {
            furlo::guidesFromObj(path, furlo::GuideSettings(), nullptr);
            ADD_FAILURE() << c.label << ": accepted";
        } catch (const CacheInputError& error) {
            const std::string message = error.what();
            // Here the reason must follow the path directly.
            EXPECT_NE(message.find(path + c.reason), std::string::npos) << c.label << ": " << message;
        }
    }
}

TEST_F(CacheAuthoring, MissingFilesAndMalformedXmlAreRefused)
{
    pugi::xml_document document;
    EXPECT_THROW(furlo::meshFromObj(file("none.obj"), furlo::MeshSettings{"skin", 0}), CacheInputError);
    EXPECT_THROW(furlo::guidesFromObj(file("none.obj"), furlo::GuideSettings(), nullptr), CacheInputError);
    // A directory given as a mesh path is refused too.
    EXPECT_THROW(furlo::meshFromObj(directory.string(), furlo::MeshSettings{"skin", 0}), CacheInputError);
    try {
        furlo::loadGraphDocument(file("none.xml"), document);
        ADD_FAILURE() << "a missing graph was accepted";
    } catch (const CacheInputError& error) {
        EXPECT_EQ(std::string(error.what()), file("none.xml") + ": no such file");
    }
    const std::string xml = write("graph.xml", "<furlo root=\"a\"><a></furlo>");
    try {
        furlo::loadGraphDocument(xml, document);
        ADD_FAILURE() << "malformed XML was accepted";
    } catch (const CacheInputError& error) {
        // The message includes pugixml's description of the error and its offset in the text.
        EXPECT_EQ(std::string(error.what()), xml + ": not valid XML (Start-end tags mismatch at offset 21)");
    }
}

// ---------------------------------------------------------------- command line

namespace {

// Puts the program name in front as argv[0], so each test lists only the arguments. The vector is
// taken by value, so the caller's list is left unchanged.
CommandLineOutcome parse(std::vector<const char*> args, CacheRequest& request, std::string& problem)
{
    args.insert(args.begin(), "furlo-cache");
    return furlo::parseCacheCommandLine(int(args.size()), args.data(), request, problem);
}

// Runs the whole tool in this process and returns the exit status it would give.
int run(std::vector<const char*> args)
{
    args.insert(args.begin(), "furlo-cache");
    return furlo::runFurloCache(int(args.size()), args.data());
}

} // namespace

TEST(CacheCommandLine, DefaultsAndNamesFromTheFiles)
{
    CacheRequest request;
    std::string problem;
    // The mesh name comes from the file's stem, so "dir/skin.obj" gives "skin". The frame range
    // defaults to the single frame 1.
    ASSERT_EQ(parse({"--mesh", "dir/skin.obj", "out.fur"}, request, problem), CommandLineOutcome::Run) << problem;
    EXPECT_EQ(request.meshPath, "dir/skin.obj");
    EXPECT_EQ(request.mesh.name, "skin");
    EXPECT_EQ(request.mesh.subdivisionLevels, 0);
    EXPECT_EQ(request.guidesPath, "");
    EXPECT_TRUE(request.guides.attributes.empty());
    EXPECT_EQ(request.graphPath, "");
    EXPECT_EQ(request.firstFrame, 1);
    EXPECT_EQ(request.lastFrame, 1);
    EXPECT_EQ(request.outputPath, "out.fur");
}

TEST(CacheCommandLine, EveryOption)
{
    CacheRequest request;
    std::string problem;
    ASSERT_EQ(parse({"--mesh", "skin.obj", "--name", "body", "--subdivide", "2", "--guides", "g/curves.obj",
                     "--guide-set", "--radius-of-influence", "1.5", "--max-influences", "6", "--inner-radius", "0.1",
                     "--outer-radius", "3", "--guide-weight", "0.75", "--guide-attribute", "density=1,2",
                     "--guide-attribute", "length=0.5", "--graph", "graph.xml", "--frames", "-3", "12", "out.fur"},
                    request, problem),
              CommandLineOutcome::Run)
        << problem;
    EXPECT_EQ(request.mesh.name, "body");
    EXPECT_EQ(request.mesh.subdivisionLevels, 2);
    EXPECT_EQ(request.guidesPath, "g/curves.obj");
    // The guides' name is the stem of their file, "curves".
    EXPECT_EQ(request.guides.name, "curves");
    EXPECT_TRUE(request.guides.guideSet);
    EXPECT_EQ(request.guides.radiusOfInfluence, 1.5f);
    EXPECT_EQ(request.guides.maxInfluences, 6);
    EXPECT_EQ(request.guides.innerRadius, 0.1f);
    EXPECT_EQ(request.guides.outerRadius, 3.0f);
    EXPECT_EQ(request.guides.weight, 0.75f);
    EXPECT_EQ(request.guides.attributes, (std::vector<std::string>{"density=1,2", "length=0.5"}));
    EXPECT_EQ(request.graphPath, "graph.xml");
    // Negative frames are allowed.
    EXPECT_EQ(request.firstFrame, -3);
    EXPECT_EQ(request.lastFrame, 12);
    EXPECT_EQ(request.outputPath, "out.fur");
    EXPECT_TRUE(request.guideSamples.empty());
}

TEST(CacheCommandLine, GuidesAtFramesAfterTheFirst)
{
    CacheRequest request;
    std::string problem;
    // "--guides-at" splits at the first '=' only, so "-2=a=b.obj" gives frame -2 and the path
    // "a=b.obj". Both frames lie within --frames -3 to 5, and neither is the first frame.
    ASSERT_EQ(parse({"--mesh", "skin.obj", "--guides", "curves.obj", "--guides-at", "4=later/curves.obj",
                     "--guides-at", "-2=a=b.obj", "--frames", "-3", "5", "out.fur"},
                    request, problem),
              CommandLineOutcome::Run)
        << problem;
    ASSERT_EQ(request.guideSamples.size(), 2u);
    EXPECT_EQ(request.guideSamples[0].frame, 4);
    EXPECT_EQ(request.guideSamples[0].path, "later/curves.obj");
    EXPECT_EQ(request.guideSamples[1].frame, -2);
    EXPECT_EQ(request.guideSamples[1].path, "a=b.obj");
}

TEST(CacheCommandLine, LimitValuesAreAccepted)
{
    // Each case sits at an edge that is still accepted: 10000 frames, a one-frame range, frames
    // near the lower bound, one subdivision level, a zero radius with one influence, and equal
    // inner and outer radii with a zero weight.
    const std::vector<std::vector<const char*>> cases{
        {"--mesh", "skin.obj", "--frames", "1", "10000", "out.fur"},
        {"--mesh", "skin.obj", "--frames", "3", "3", "out.fur"},
        {"--mesh", "skin.obj", "--frames", "-16777216", "-16777000", "out.fur"},
        {"--mesh", "skin.obj", "--subdivide", "1", "out.fur"},
        {"--mesh", "skin.obj", "--guides", "c.obj", "--radius-of-influence", "0", "--max-influences", "1", "out.fur"},
        {"--mesh", "skin.obj", "--guides", "c.obj", "--guide-set", "--inner-radius", "1", "--outer-radius", "1",
         "--guide-weight", "0", "out.fur"},
    };
    for (const auto& args : cases) {
        CacheRequest request;
        std::string problem;
        // args[2] is the third argument, which is enough to tell the cases apart in a failure
        // message.
        EXPECT_EQ(parse(args, request, problem), CommandLineOutcome::Run) << args[2] << ": " << problem;
    }
}

TEST(CacheCommandLine, MalformedCommandLinesAreRefusedWithTheReason)
{
    const struct
    {
        std::vector<const char*> args;
        const char* reason;
    } cases[] = {
        {{"out.fur"}, "--mesh is required"},
        {{"--mesh", "skin.obj"}, "exactly one output file, not 0"},
        {{"--mesh", "skin.obj", "a.fur", "b.fur"}, "exactly one output file, not 2"},
        {{"--mesh", "skin.obj", "--colour", "out.fur"}, "unrecognised option '--colour'"},
        {{"--mesh", "skin.obj", "--subdivide", "0", "out.fur"}, "--subdivide must be 1 or more"},
        {{"--mesh", "skin.obj", "--subdivide", "two", "out.fur"}, "subdivide"},
        {{"--mesh", "skin.obj", "--frames", "5", "out.fur"}, "frames"},
        {{"--mesh", "skin.obj", "--frames", "5", "1", "out.fur"}, "END must not come before START"},
        {{"--mesh", "skin.obj", "--frames", "1", "10001", "out.fur"}, "at most 10000 frames"},
        {{"--mesh", "skin.obj", "--frames", "16777216", "16777217", "out.fur"}, "within -16777216 and 16777216"},
        {{"--mesh", "skin.obj", "--guide-set", "out.fur"}, "--guide-set needs --guides"},
        {{"--mesh", "skin.obj", "--max-influences", "2", "out.fur"}, "--max-influences needs --guides"},
        {{"--mesh", "skin.obj", "--guide-attribute", "density=1", "out.fur"}, "--guide-attribute needs --guides"},
        {{"--mesh", "skin.obj", "--guides-at", "2=c.obj", "out.fur"}, "--guides-at needs --guides"},
        {{"--mesh", "skin.obj", "--guides", "c.obj", "--guides-at", "c2.obj", "out.fur"}, "give FRAME=OBJ"},
        {{"--mesh", "skin.obj", "--guides", "c.obj", "--guides-at", "x=c2.obj", "out.fur"}, "give FRAME=OBJ"},
        {{"--mesh", "skin.obj", "--guides", "c.obj", "--guides-at", "2.5=c2.obj", "out.fur"}, "give FRAME=OBJ"},
        {{"--mesh", "skin.obj", "--guides", "c.obj", "--guides-at", "2=", "out.fur"}, "give FRAME=OBJ"},
        {{"--mesh", "skin.obj", "--guides", "c.obj", "--guides-at", "1=c2.obj", "out.fur"}, "frame 1 already has"},
        {{"--mesh", "skin.obj", "--guides", "c.obj", "--guides-at", "2=c2.obj", "--guides-at", "2=c3.obj", "out.fur"},
         "frame 2 already has"},
        {{"--mesh", "skin.obj", "--guides", "c.obj", "--guides-at", "16777217=c2.obj", "out.fur"},
         "within -16777216 and 16777216"},
        {{"--mesh", "skin.obj", "--guides", "c.obj", "--max-influences", "0", "out.fur"}, "1 or more"},
        {{"--mesh", "skin.obj", "--guides", "c.obj", "--radius-of-influence", "-1", "out.fur"}, "of 0 or more"},
        {{"--mesh", "skin.obj", "--guides", "c.obj", "--radius-of-influence", "nan", "out.fur"}, "of 0 or more"},
        {{"--mesh", "skin.obj", "--guides", "c.obj", "--inner-radius", "1", "out.fur"}, "applies to a guide set"},
        {{"--mesh", "skin.obj", "--guides", "c.obj", "--guide-set", "--inner-radius", "2", "out.fur"},
         "--inner-radius must not exceed --outer-radius"},
        {{"--mesh", "skin.obj", "--guides", "other/skin.obj", "out.fur"}, "give the mesh another --name"},
        {{"--mesh", "skin.obj", "--name", "a/b", "out.fur"}, "\"a/b\" cannot be stored"},
        {{"--mesh", "skin.obj", "--name", "furlo_variables_internal", "out.fur"}, "is reserved"},
    };
    for (const auto& c : cases) {
        CacheRequest request;
        std::string problem;
        // Every case must give Invalid, not Run, and explain why.
        EXPECT_EQ(parse(c.args, request, problem), CommandLineOutcome::Invalid) << c.reason;
        EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
    }
}

TEST_F(CacheAuthoring, ExitStatusTellsSuccessUnusableInputAndMalformedCommandLine)
{
    const std::string skin = write("skin.obj", cubeObj(CubeNormals::None, false));
    // Two vertices with neither faces nor lines are refused both as a mesh and as guides.
    const std::string flat = write("flat.obj", "v 0 0 0\nv 1 0 0\n");
    const std::string output = file("out.fur");
    EXPECT_EQ(run({"--help"}), 0);
    // A command line without an output file exits with 2, unusable input exits with 1, and --help
    // exits with 0.
    EXPECT_EQ(run({"--mesh", skin.c_str(), "--frames", "1"}), 2);
    EXPECT_EQ(run({"--mesh", flat.c_str(), output.c_str()}), 1);
    EXPECT_EQ(run({"--mesh", skin.c_str(), "--guides", flat.c_str(), output.c_str()}), 1);
    const std::string curves = write("curves.obj", curvesObj);
    // Every unusable guide attribute, including one named after an attribute the tool writes
    // itself, exits with 1.
    for (const char* attribute : {"density=1,2,3", "density=nan", "=1", "N=1"})
        EXPECT_EQ(run({"--mesh", skin.c_str(), "--guides", curves.c_str(), "--guide-attribute", attribute,
                       output.c_str()}),
                  1)
            << attribute;
    // None of the failed runs left an output file behind.
    EXPECT_FALSE(fs::exists(output));
    const std::string unwritable = file("missing/out.fur");
    // Output into a directory that does not exist also exits with 1.
    EXPECT_EQ(run({"--mesh", skin.c_str(), unwritable.c_str()}), 1);
    EXPECT_EQ(run({"--mesh", skin.c_str(), output.c_str()}), 0);
    EXPECT_TRUE(fs::exists(output));
}

// ---------------------------------------------------------------- the tools as processes

namespace {

// Counts newline characters; text ending in a newline counts each line once.
size_t lineCount(const std::string& text)
{
    return size_t(std::count(text.begin(), text.end(), '\n'));
}

} // namespace

TEST_F(CacheAuthoring, ToolWritesACacheThatFurlo2ptcReads)
{
    const CacheRequest request = fullRequest(directory);
    // These options match fullRequest. The names "skin" and "curves" come from the file stems, so
    // the process should write the same cache that makeCache builds in this process.
    const RunResult made = runProcess(FURLO_CACHE_PATH,
                                      {"--mesh", request.meshPath, "--subdivide", "1", "--guides", request.guidesPath,
                                       "--guide-set", "--graph", request.graphPath, "--frames", "1", "4",
                                       file("out.fur")},
                                      directory);
    EXPECT_EQ(made.status, 0);
    EXPECT_EQ(made.err, "");
    // On success the tool prints exactly one line to standard output.
    EXPECT_EQ(lineCount(made.out), 1u) << made.out;
    EXPECT_NE(made.out.find("Wrote " + file("out.fur") + ": 3 objects: mesh \"skin\" (8 points, 6 faces), guides "
                                                         "\"curves\" (2 curves, 5 vertices), variables "
                                                         "\"furlo_variables_internal\" (4 frames)\n"),
              std::string::npos)
        << made.out;

    auto loaded = boost::make_shared<QZ::GeoContainer>();
    ASSERT_TRUE(loaded->load(file("out.fur")));
    // The cache written by the process hashes the same as one built in this process from the same
    // request.
    EXPECT_EQ(hashOf(*loaded).text(), hashOf(*furlo::makeCache(request)).text());

    // The second tool must read the cache at a time between frames.
    const RunResult converted =
        runProcess(FURLO2PTC_PATH, {"--time", "2.5", file("out.fur"), file("out.ptc")}, directory);
    EXPECT_EQ(converted.status, 0);
    EXPECT_EQ(converted.err, "");
    EXPECT_TRUE(fs::exists(file("out.ptc")));
}

TEST_F(CacheAuthoring, ToolReportsUnusableInputOnOneErrorLine)
{
    const std::string missing = file("missing.obj");
    const RunResult result = runProcess(FURLO_CACHE_PATH, {"--mesh", missing, file("out.fur")}, directory);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(lineCount(result.err), 1u) << result.err;
    // The failure prints one line, beginning with "ERROR" and the path, and writes no output file.
    EXPECT_NE(result.err.find("ERROR " + missing + ": no such file\n"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(file("out.fur")));

    // Without an output file the tool exits with 2 and points to --help.
    const RunResult malformed = runProcess(FURLO_CACHE_PATH, {"--mesh", missing}, directory);
    EXPECT_EQ(malformed.status, 2);
    EXPECT_NE(malformed.err.find("ERROR Invalid command line: give exactly one output file, not 0 (see --help)\n"),
              std::string::npos)
        << malformed.err;
}
