/*
 * Tests subdivideMesh, which turns a GeoObject polygon mesh into a Catmull-Clark-refined mesh of
 * quads, and meshAsksForSubdivision, which reads the mesh's "subd" attribute. Helpers build a cube
 * whose faces each own a u/v square, or a small mesh from points, face sizes and vertex ids.
 * subdivideLogged captures stderr during one refinement so tests can require an exact number of
 * log lines and their text. The tests cover level and counts, hand-worked positions, boundaries,
 * face sets and faceIndex, texture seams, carried and dropped per-point attributes, time sampling,
 * irregular topology, and limits on face count and memory.
 */
#include "MeshSubdivision.h"
#include "SystemMemory.h"

#include "CapturedOutput.h"
#include "GeoTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

using namespace QZ;

namespace {

// Corner i of the cube [-1, 1]^3 has x, y, z positive where bits 0, 1, 2 of i are set.
const int cubeFaces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
// The corners of a unit u/v square, in the same order as each face's four entries in cubeFaces.
const float squareU[4] = {0, 1, 1, 0};
const float squareV[4] = {0, 0, 1, 1};

std::vector<V3f> cubeCorners(float scale)
{
    std::vector<V3f> corners;
    // Bit 0 sets the sign of x, bit 1 of y and bit 2 of z. For example, i = 6 gives scale * (-1,
    // 1, 1).
    for (int i = 0; i < 8; ++i)
        corners.push_back(scale * V3f(i & 1 ? 1.0f : -1.0f, i & 2 ? 1.0f : -1.0f, i & 4 ? 1.0f : -1.0f));
    return corners;
}

/// The cube asking for subdivision; face f has the u/v square [2f, 2f + 1] x [0, 1],
/// so every edge is a texture seam.
GeoObject::Ptr makeCube()
{
    auto mesh = boost::make_shared<GeoObject>("box", KindMesh);
    setValues(*mesh, "P", cubeCorners(1.0f));
    setValues(*mesh, "numFaceVertices", std::vector<int>(6, 4));
    std::vector<int> ids;
    std::vector<float> u, v;
    for (int face = 0; face < 6; ++face)
        for (int corner = 0; corner < 4; ++corner) {
            ids.push_back(cubeFaces[face][corner]);
            // The face-vertex data has 24 entries, four per face in cubeFaces order. For example,
            // face 2, corner 1 gets id 1 and u/v (5, 0).
            u.push_back(2.0f * float(face) + squareU[corner]);
            v.push_back(squareV[corner]);
        }
    setValues(*mesh, "vertexId", ids);
    setValues(*mesh, "u", u);
    setValues(*mesh, "v", v);
    // subd = 1 makes the mesh ask for subdivision. No level attribute is set, so the default of
    // two levels applies.
    setValues(*mesh, "subd", std::vector<int>{1});
    return mesh;
}

/// A mesh with u running 0.1 per face-vertex and v 0.5.
GeoObject::Ptr makeMesh(const std::string& name, const std::vector<V3f>& points, const std::vector<int>& sizes,
                        const std::vector<int>& ids)
{
    MeshData data;
    data.p = points;
    data.counts = sizes;
    data.ids = ids;
    for (size_t i = 0; i < ids.size(); ++i)
        data.u.push_back(0.1f * float(i));
    data.v.assign(ids.size(), 0.5f);
    return meshObject(data, name);
}

// Stores the level as a single int value under the name subdivideMesh reads.
void setLevels(GeoObject& mesh, int levels) { setValues(mesh, "furloSubdivisionIterations", std::vector<int>{levels}); }

void addFaceSet(GeoObject& mesh, const std::string& name, const std::vector<int>& faces, uint32_t flags)
{
    // Stores the face numbers as an int attribute and tags it with flags. The tests show that
    // flags within 0x3 make it a face set and other bits alone do not.
    mesh.createAttribute<int>(name, 0, 0)->writableValues() = faces;
    mesh.getAttribute(name)->setFlags(flags);
}

std::set<std::string> attributeNames(const GeoObject& mesh)
{
    std::set<std::string> names;
    for (const auto& entry : mesh.attributes())
        names.insert(entry.first);
    return names;
}

struct Outcome
{
    GeoObject::Ptr mesh;
    std::string log;
};

// stderr is captured only while subdivideMesh runs, so the log holds that call's messages alone.
// maxFaces defaults to the library's own limit.
Outcome subdivideLogged(const GeoObject& mesh, size_t maxFaces = maxSubdividedFaces)
{
    CapturedStderr capturedErr;
    GeoObject::Ptr result = subdivideMesh(mesh, maxFaces);
    return {result, capturedErr.text()};
}

// Counts newline characters, so each logged message must end its own line.
size_t lineCount(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

bool near(const V3f& a, const V3f& b) { return (a - b).length() < 1e-5f; }

/// Sorted on coordinates rounded to 1e-4, so that rounding noise cannot reorder points.
std::vector<V3f> sortedPoints(std::vector<V3f> points)
{
    // Rounding to 1e-4 steps gives nearby values one key; for example, 0.12341 and 0.12344 both
    // key to 1234.
    auto key = [](const V3f& p) {
        return std::make_tuple(std::lround(p.x * 1e4f), std::lround(p.y * 1e4f), std::lround(p.z * 1e4f));
    };
    std::sort(points.begin(), points.end(), [&](const V3f& a, const V3f& b) { return key(a) < key(b); });
    return points;
}

void expectSamePointSet(const std::vector<V3f>& actual, const std::vector<V3f>& expected)
{
    // Both lists are sorted with the same key and matched pairwise within 1e-5, so the output's
    // point order does not matter.
    ASSERT_EQ(actual.size(), expected.size());
    const std::vector<V3f> a = sortedPoints(actual), b = sortedPoints(expected);
    for (size_t i = 0; i < a.size(); ++i)
        EXPECT_TRUE(near(a[i], b[i])) << "point " << i << ": " << a[i] << " expected " << b[i];
}

/// Checks what every refined mesh must hold: quads only, consistent counts, indices in range.
void expectWellFormedQuads(const GeoObject& mesh, size_t faces)
{
    const std::vector<int>& sizes = requiredValuesOf<int>(mesh, "numFaceVertices");
    const std::vector<int>& ids = requiredValuesOf<int>(mesh, "vertexId");
    const std::vector<V3f>& points = requiredValuesOf<V3f>(mesh, "P");
    EXPECT_EQ(sizes.size(), faces);
    EXPECT_TRUE(std::all_of(sizes.begin(), sizes.end(), [](int size) { return size == 4; }));
    EXPECT_EQ(ids.size(), 4 * faces);
    EXPECT_TRUE(std::all_of(ids.begin(), ids.end(), [&](int id) { return id >= 0 && size_t(id) < points.size(); }));
    EXPECT_EQ(requiredValuesOf<float>(mesh, "u").size(), 4 * faces);
    EXPECT_EQ(requiredValuesOf<float>(mesh, "v").size(), 4 * faces);
    // Every refined attribute holds a single sample, even when its input was temporal.
    for (const auto& entry : mesh.attributes())
        EXPECT_FALSE(entry.second->isTemporal()) << entry.first;
}

} // namespace

TEST(MeshSubdivision, CubeRefinesTwiceByDefault)
{
    const Outcome outcome = subdivideLogged(*makeCube());
    ASSERT_TRUE(outcome.mesh);
    EXPECT_EQ(outcome.log, "");
    EXPECT_EQ(outcome.mesh->name(), "box");
    EXPECT_EQ(outcome.mesh->kind(), KindMesh);
    // Two levels turn 6 quads into 24 and then 96. Points go from 8 to 26 to 98, and the closed
    // cube keeps V - E + F = 2: 98 - 192 + 96 = 2.
    expectWellFormedQuads(*outcome.mesh, 96);
    EXPECT_EQ(requiredValuesOf<V3f>(*outcome.mesh, "P").size(), 98u);
    // "subd" and the level are inputs, not carried; "objectId" comes with every GeoObject.
    EXPECT_EQ(attributeNames(*outcome.mesh),
              (std::set<std::string>{"numFaceVertices", "vertexId", "u", "v", "P", "objectId"}));
}

TEST(MeshSubdivision, LevelSetsFaceAndPointCounts)
{
    struct Case
    {
        int levels;
        size_t faces, points;
    };
    // Faces are 6 * 4^L. On this closed surface, quads give E = 2F, so V = F + 2: 26, 98 and 386.
    for (const Case& c : {Case{1, 24, 26}, Case{2, 96, 98}, Case{3, 384, 386}}) {
        SCOPED_TRACE(c.levels);
        GeoObject::Ptr cube = makeCube();
        setLevels(*cube, c.levels);
        GeoObject::Ptr refined = subdivideMesh(*cube);
        ASSERT_TRUE(refined);
        expectWellFormedQuads(*refined, c.faces);
        EXPECT_EQ(requiredValuesOf<V3f>(*refined, "P").size(), c.points);
    }
}

// Level 1 by hand: face points are the face centroids; an edge point averages
// the edge's ends and its two face points, (1,1,1),(1,1,-1),(1,0,0),(0,1,0)
// giving (3/4, 3/4, 0); a corner of valence n = 3 moves to (Q + 2R + (n-3)S)/n
// with Q = (1/3,1/3,1/3) the mean face point and R = (2/3,2/3,2/3) the mean
// edge midpoint, giving 5/9 in each coordinate.
TEST(MeshSubdivision, CubeLevelOneFollowsCatmullClarkRules)
{
    GeoObject::Ptr cube = makeCube();
    setLevels(*cube, 1);
    GeoObject::Ptr refined = subdivideMesh(*cube);
    ASSERT_TRUE(refined);

    // The expected points are the 8 moved corners at 5/9, then, for each axis and side, the face
    // point at distance 1 and two edge points at 0.75 on that axis, one for each sign of the next
    // axis. That makes 8 + 6 + 12 = 26 points, covering each cube edge once.
    std::vector<V3f> expected = cubeCorners(5.0f / 9.0f);
    for (int axis = 0; axis < 3; ++axis)
        for (float side : {-1.0f, 1.0f}) {
            V3f facePoint(0.0f);
            facePoint[axis] = side;
            expected.push_back(facePoint);
            for (float other : {-0.75f, 0.75f}) {
                V3f edgePoint(0.0f);
                edgePoint[axis] = 0.75f * side;
                edgePoint[(axis + 1) % 3] = other;
                expected.push_back(edgePoint);
            }
        }
    const std::vector<V3f>& points = requiredValuesOf<V3f>(*refined, "P");
    expectSamePointSet(points, expected);

    // Each quad joins a moved corner and a face point at opposite corners.
    const std::vector<int>& ids = requiredValuesOf<int>(*refined, "vertexId");
    // Face points are the only refined points at distance 1 from the centre; corners lie at about
    // 0.962 and edge points at about 1.061. Corners are the only points with |x| = 5/9.
    auto isFacePoint = [](const V3f& p) { return std::fabs(p.length() - 1.0f) < 1e-5f; };
    auto isCorner = [](const V3f& p) { return std::fabs(std::fabs(p.x) - 5.0f / 9.0f) < 1e-5f; };
    for (size_t quad = 0; quad < 24; ++quad) {
        int corner = -1, facePoint = -1;
        for (int k = 0; k < 4; ++k) {
            const V3f& p = points[size_t(ids[4 * quad + size_t(k)])];
            if (isCorner(p))
                corner = k;
            if (isFacePoint(p))
                facePoint = k;
        }
        ASSERT_GE(corner, 0) << "quad " << quad;
        ASSERT_GE(facePoint, 0) << "quad " << quad;
        // A corner and a face point two places apart in a quad's vertex order are diagonally
        // opposite.
        EXPECT_EQ((corner + 2) % 4, facePoint) << "quad " << quad;
    }
}

// Edge-only boundary rules: the boundary stays a sharp curve, so a corner
// moves along it to 3/4 of itself plus 1/8 of each boundary neighbour. The
// texture coordinates are refined bilinearly and keep the corner at (0, 0).
TEST(MeshSubdivision, OpenBoundaryIsSharpExceptAtCorners)
{
    GeoObject::Ptr quad =
        makeMesh("patch", {V3f(0, 0, 0), V3f(1, 0, 0), V3f(1, 1, 0), V3f(0, 1, 0)}, {4}, {0, 1, 2, 3});
    setValues(*quad, "u", std::vector<float>{0, 1, 1, 0});
    setValues(*quad, "v", std::vector<float>{0, 0, 1, 1});
    setLevels(*quad, 1);
    GeoObject::Ptr refined = subdivideMesh(*quad);
    ASSERT_TRUE(refined);

    // The corner (0, 0) becomes 3/4 * (0, 0) + 1/8 * (1, 0) + 1/8 * (0, 1) = (1/8, 1/8). The
    // boundary edge points are the plain midpoints, and the face point is the centre.
    expectSamePointSet(requiredValuesOf<V3f>(*refined, "P"),
                       {V3f(0.125f, 0.125f, 0), V3f(0.875f, 0.125f, 0), V3f(0.875f, 0.875f, 0),
                        V3f(0.125f, 0.875f, 0), V3f(0.5f, 0, 0), V3f(1, 0.5f, 0), V3f(0.5f, 1, 0), V3f(0, 0.5f, 0),
                        V3f(0.5f, 0.5f, 0)});
    std::set<std::pair<float, float>> uv;
    // The 4 quads give 16 face-vertices. Their u/v pairs must form exactly the 3 x 3 grid in steps
    // of 0.5, so texture corners stay fixed while position corners move.
    for (size_t i = 0; i < 16; ++i)
        uv.insert({requiredValuesOf<float>(*refined, "u")[i], requiredValuesOf<float>(*refined, "v")[i]});
    std::set<std::pair<float, float>> grid;
    for (float a : {0.0f, 0.5f, 1.0f})
        for (float b : {0.0f, 0.5f, 1.0f})
            grid.insert({a, b});
    EXPECT_EQ(uv, grid);
}

TEST(MeshSubdivision, FaceSetsKeepTheirMembersWithFlagBitsTwo)
{
    struct Case
    {
        uint32_t flags, expected;
    };
    // Bits 0x3 are replaced by 0x2 and other bits are kept; for example, 0x11 becomes 0x12 and 0x7
    // becomes 0x6. Face numbers stay coarse-face numbers instead of growing to the refined quads.
    for (const Case& c : {Case{0x1, 0x2}, Case{0x2, 0x2}, Case{0x3, 0x2}, Case{0x11, 0x12}, Case{0x7, 0x6}}) {
        SCOPED_TRACE(c.flags);
        GeoObject::Ptr cube = makeCube();
        addFaceSet(*cube, "lid", {0}, c.flags);
        addFaceSet(*cube, "sides", {2, 3, 4}, 0x1);
        GeoObject::Ptr refined = subdivideMesh(*cube);
        ASSERT_TRUE(refined);
        EXPECT_EQ(requiredValuesOf<int>(*refined, "lid"), std::vector<int>{0});
        EXPECT_EQ(refined->getAttribute("lid")->flags(), c.expected);
        EXPECT_EQ(requiredValuesOf<int>(*refined, "sides"), (std::vector<int>{2, 3, 4}));
        EXPECT_EQ(refined->getAttribute("sides")->flags(), 0x2u);
    }
}

// Each output quad's u/v must stay inside the square of the face "faceIndex"
// names, as a quarter-by-quarter cell at level 2: this holds only when both
// the face ancestry and the texture seams are right.
TEST(MeshSubdivision, FaceIndexAndTextureCoordinatesFollowTheCoarseFace)
{
    GeoObject::Ptr cube = makeCube();
    addFaceSet(*cube, "lid", {0}, 0x1);
    GeoObject::Ptr refined = subdivideMesh(*cube);
    ASSERT_TRUE(refined);

    const std::vector<int>& faceIndex = requiredValuesOf<int>(*refined, "faceIndex");
    ASSERT_EQ(faceIndex.size(), 96u);
    EXPECT_FALSE(refined->getAttribute("faceIndex")->isTemporal());
    std::map<int, int> quadsPerFace;
    for (int face : faceIndex)
        ++quadsPerFace[face];
    // Two levels give each coarse face 4 x 4 = 16 quads, and faceIndex names that coarse face for
    // each refined quad.
    EXPECT_EQ(quadsPerFace, (std::map<int, int>{{0, 16}, {1, 16}, {2, 16}, {3, 16}, {4, 16}, {5, 16}}));

    const std::vector<float>& u = requiredValuesOf<float>(*refined, "u");
    const std::vector<float>& v = requiredValuesOf<float>(*refined, "v");
    for (size_t quad = 0; quad < 96; ++quad) {
        // Face f's texture square starts at u = 2f. A level-2 quad spans one quarter of it in both
        // u and v.
        const float left = 2.0f * float(faceIndex[quad]);
        const auto us = std::minmax({u[4 * quad], u[4 * quad + 1], u[4 * quad + 2], u[4 * quad + 3]});
        const auto vs = std::minmax({v[4 * quad], v[4 * quad + 1], v[4 * quad + 2], v[4 * quad + 3]});
        EXPECT_GE(us.first, left) << "quad " << quad;
        EXPECT_LE(us.second, left + 1.0f) << "quad " << quad;
        EXPECT_GE(vs.first, 0.0f) << "quad " << quad;
        EXPECT_LE(vs.second, 1.0f) << "quad " << quad;
        EXPECT_FLOAT_EQ(us.second - us.first, 0.25f) << "quad " << quad;
        EXPECT_FLOAT_EQ(vs.second - vs.first, 0.25f) << "quad " << quad;
    }
}

TEST(MeshSubdivision, NoFaceIndexWithoutFaceSets)
{
    GeoObject::Ptr cube = makeCube();
    addFaceSet(*cube, "tagged", {1}, 0x4); // flag bits outside 0x3: not a face set
    GeoObject::Ptr refined = subdivideMesh(*cube);
    ASSERT_TRUE(refined);
    // With no face set present, no faceIndex is added, and the attribute with other flag bits is
    // not carried.
    EXPECT_FALSE(refined->hasAttribute("faceIndex"));
    EXPECT_FALSE(refined->hasAttribute("tagged"));
}

// Two quads side by side: u/v continuous across their shared edge stay one
// value per refined point; u/v shifted by 10 on the right quad make a seam,
// two values on each of the 5 refined points of that edge.
TEST(MeshSubdivision, TextureSeamsStayWhereFaceVerticesDisagree)
{
    for (float shift : {0.0f, 10.0f}) {
        SCOPED_TRACE(shift);
        // The two quads share points 1 and 4, which appear in both faces' vertexId lists.
        GeoObject::Ptr strip =
            makeMesh("strip", {V3f(0, 0, 0), V3f(1, 0, 0), V3f(2, 0, 0), V3f(0, 1, 0), V3f(1, 1, 0), V3f(2, 1, 0)},
                     {4, 4}, {0, 1, 4, 3, 1, 2, 5, 4});
        setValues(*strip, "u", std::vector<float>{0, 1, 1, 0, 1 + shift, 2 + shift, 2 + shift, 1 + shift});
        setValues(*strip, "v", std::vector<float>{0, 0, 1, 1, 0, 0, 1, 1});
        GeoObject::Ptr refined = subdivideMesh(*strip);
        ASSERT_TRUE(refined);

        const std::vector<int>& ids = requiredValuesOf<int>(*refined, "vertexId");
        const std::vector<float>& u = requiredValuesOf<float>(*refined, "u");
        const std::vector<float>& v = requiredValuesOf<float>(*refined, "v");
        std::map<int, std::set<std::pair<float, float>>> valuesAtPoint;
        for (size_t i = 0; i < ids.size(); ++i)
            valuesAtPoint[ids[i]].insert({u[i], v[i]});
        int seamPoints = 0;
        for (const auto& entry : valuesAtPoint) {
            const auto& values = entry.second;
            ASSERT_LE(values.size(), 2u);
            if (values.size() == 2) {
                ++seamPoints;
                // At a seam point, the two u values differ by the shift and the v values agree.
                EXPECT_FLOAT_EQ(values.rbegin()->first - values.begin()->first, shift);
                EXPECT_FLOAT_EQ(values.rbegin()->second, values.begin()->second);
            }
        }
        // The default two levels split the shared edge into 4 segments, which puts 5 refined
        // points on it.
        EXPECT_EQ(seamPoints, shift == 0.0f ? 0 : 5);
    }
}

// Carried attributes go through the same weights as "P", so data made from
// the positions must still match the refined positions.
TEST(MeshSubdivision, CarriesPerPointAttributesAndDropsOthers)
{
    GeoObject::Ptr cube = makeCube();
    setLevels(*cube, 1);
    const std::vector<V3f> corners = cubeCorners(1.0f);
    std::vector<float> xs;
    std::vector<V3f> doubled, negated;
    for (const V3f& p : corners) {
        xs.push_back(p.x);
        doubled.push_back(2.0f * p);
        negated.push_back(-p);
    }
    // The inputs include float and V3f user data, a reference pose, normals and reference normals,
    // all to be carried. They also include user data of the wrong type or length, to be dropped
    // with a line each, and the bare prefix and "weight", to be dropped silently.
    setValues(*cube, "furloAttribute_temp", xs);
    setValues(*cube, "furloAttribute_rest", corners);
    setValues(*cube, "Pref", doubled);
    setValues(*cube, "N", corners);
    setValues(*cube, "Nref", negated);
    setValues(*cube, "furloAttribute", xs);
    setValues(*cube, "furloAttribute_id", std::vector<int>(8, 1));
    setValues(*cube, "furloAttribute_tint", std::vector<Color3f>(8, Color3f(1, 0, 0)));
    setValues(*cube, "furloAttribute_short", std::vector<float>(7, 1.0f));
    setValues(*cube, "weight", xs);

    const Outcome outcome = subdivideLogged(*cube);
    ASSERT_TRUE(outcome.mesh);
    const GeoObject& refined = *outcome.mesh;
    EXPECT_EQ(attributeNames(refined),
              (std::set<std::string>{"numFaceVertices", "vertexId", "u", "v", "P", "Pref", "N", "Nref",
                                     "furloAttribute_temp", "furloAttribute_rest", "objectId"}));
    // Named as user data but unusable: each left out with its own line. The
    // bare prefix and "weight" are not user data and pass unremarked.
    EXPECT_EQ(lineCount(outcome.log), 3u) << outcome.log;
    for (const char* line : {"box: \"furloAttribute_short\" has 7 values for 8 points",
                             "box: \"furloAttribute_id\" is of type int, not float or V3f",
                             "box: \"furloAttribute_tint\" is of type Color3f, not float or V3f"})
        EXPECT_NE(outcome.log.find(line), std::string::npos) << line << "\n" << outcome.log;

    const std::vector<V3f>& p = requiredValuesOf<V3f>(refined, "P");
    // Level 1 gives 26 points, and each carried attribute has one value per refined point.
    ASSERT_EQ(p.size(), 26u);
    for (const char* name : {"Pref", "N", "Nref", "furloAttribute_rest"})
        ASSERT_EQ(requiredValuesOf<V3f>(refined, name).size(), 26u) << name;
    ASSERT_EQ(requiredValuesOf<float>(refined, "furloAttribute_temp").size(), 26u);
    for (size_t i = 0; i < p.size(); ++i) {
        // xs held each corner's x, so after the same weights furloAttribute_temp must equal each
        // refined point's x.
        EXPECT_NEAR(requiredValuesOf<float>(refined, "furloAttribute_temp")[i], p[i].x, 1e-6f) << i;
        EXPECT_TRUE(near(requiredValuesOf<V3f>(refined, "furloAttribute_rest")[i], p[i])) << i;
        EXPECT_TRUE(near(requiredValuesOf<V3f>(refined, "Pref")[i], 2.0f * p[i])) << i;
        EXPECT_TRUE(near(requiredValuesOf<V3f>(refined, "Nref")[i], -p[i])) << i;
        // Normals are interpolated, not renormalised.
        EXPECT_TRUE(near(requiredValuesOf<V3f>(refined, "N")[i], p[i])) << i;
    }
}

// An unusable reference pose or normal costs only itself: the mesh is still
// refined with every other per-point attribute, and one line says which
// attribute was left out and why. A float "N" with a value per point must
// not pass for a normal either.
TEST(MeshSubdivision, UnusablePoseOrNormalIsLeftOutAndTheRestRefined)
{
    struct Case
    {
        const char* name;
        std::function<void(GeoObject&, const std::string&)> spoil;
        const char* why;
    };
    // Each case spoils the attribute in one way: wrong element type, one value too few or too
    // many, an empty vector, or an attribute with no samples. The last two give the same message.
    // setValues returns the stored vector, so pop_back and push_back change the attribute itself.
    const std::vector<Case> cases = {
        {"floats", [](GeoObject& m, const std::string& n) { setValues(m, n, std::vector<float>(8, 1.0f)); },
         "is of type float, not V3f"},
        {"ints", [](GeoObject& m, const std::string& n) { setValues(m, n, std::vector<int>(8, 1)); },
         "is of type int, not V3f"},
        {"colours", [](GeoObject& m, const std::string& n) { setValues(m, n, std::vector<Color3f>(8)); },
         "is of type Color3f, not V3f"},
        {"one value short", [](GeoObject& m, const std::string& n) { setValues(m, n, cubeCorners(1.0f)).pop_back(); },
         "has 7 values for 8 points"},
        {"one value over", [](GeoObject& m, const std::string& n) { setValues(m, n, cubeCorners(1.0f)).push_back(V3f(0)); },
         "has 9 values for 8 points"},
        {"no values", [](GeoObject& m, const std::string& n) { setValues(m, n, std::vector<V3f>{}); },
         "has 0 values for 8 points"},
        {"no samples",
         [](GeoObject& m, const std::string& n) { m.setAttribute(n, boost::make_shared<Attribute<V3f>>(0)); },
         "has 0 values for 8 points"},
    };
    // Each usable attribute is a multiple of the positions, so its refined
    // values must be the same multiple of the refined positions.
    const std::map<std::string, float> scales = {{"Pref", 2.0f}, {"N", 1.0f}, {"Nref", -1.0f}};
    // 3 attributes x 7 cases = 21 runs. Each run sets all three scaled attributes and then spoils
    // one of them.
    for (const auto& spoilt : scales)
        for (const Case& c : cases) {
            SCOPED_TRACE(spoilt.first + " of " + c.name);
            GeoObject::Ptr cube = makeCube();
            setLevels(*cube, 1);
            for (const auto& entry : scales) {
                std::vector<V3f> values;
                for (const V3f& p : cubeCorners(1.0f))
                    values.push_back(entry.second * p);
                setValues(*cube, entry.first, values);
            }
            std::vector<float> xs;
            for (const V3f& p : cubeCorners(1.0f))
                xs.push_back(p.x);
            setValues(*cube, "furloAttribute_temp", xs);
            // The spoiling comes after every attribute is set, so the other two stay intact and
            // must still refine correctly.
            c.spoil(*cube, spoilt.first);

            const Outcome outcome = subdivideLogged(*cube);
            ASSERT_TRUE(outcome.mesh) << outcome.log;
            const GeoObject& refined = *outcome.mesh;
            expectWellFormedQuads(refined, 24);
            EXPECT_FALSE(refined.hasAttribute(spoilt.first));
            EXPECT_EQ(lineCount(outcome.log), 1u) << outcome.log;
            // The message starts with ERROR, then the mesh name and the quoted attribute name.
            const std::string line = "ERROR box: \"" + spoilt.first + "\" " + c.why;
            EXPECT_NE(outcome.log.find(line), std::string::npos) << line << "\n" << outcome.log;

            const std::vector<V3f>& p = requiredValuesOf<V3f>(refined, "P");
            ASSERT_EQ(p.size(), 26u);
            const std::vector<float>& temp = requiredValuesOf<float>(refined, "furloAttribute_temp");
            ASSERT_EQ(temp.size(), 26u);
            for (size_t i = 0; i < p.size(); ++i)
                EXPECT_NEAR(temp[i], p[i].x, 1e-6f) << i;
            for (const auto& entry : scales) {
                if (entry.first == spoilt.first)
                    continue;
                const std::vector<V3f>& values = requiredValuesOf<V3f>(refined, entry.first);
                ASSERT_EQ(values.size(), 26u) << entry.first;
                for (size_t i = 0; i < p.size(); ++i)
                    EXPECT_TRUE(near(values[i], entry.second * p[i])) << entry.first << " " << i;
            }
        }
}

TEST(MeshSubdivision, ReadsValuesAtTheCurrentTime)
{
    GeoObject::Ptr cube = makeCube();
    setLevels(*cube, 1);
    cube->removeAttribute("P");
    // P has a sample at time 0 (the unit cube) and one at time 1 (the cube scaled by 3). Reading
    // at 0.5 must give the cube scaled by 2, so the moved (+, +, +) corner lands at 2 * 5/9 on
    // each axis.
    cube->setTime(0.0f);
    cube->createAttribute<V3f>("P", 0, TemporalVarying)->writableValues() = cubeCorners(1.0f);
    cube->setTime(1.0f);
    cube->createAttribute<V3f>("P", 0, TemporalVarying)->writableValues() = cubeCorners(3.0f);
    cube->setTime(0.5f);

    GeoObject::Ptr refined = subdivideMesh(*cube);
    ASSERT_TRUE(refined);
    EXPECT_FALSE(refined->getAttribute("P")->isTemporal());
    const std::vector<V3f>& p = requiredValuesOf<V3f>(*refined, "P");
    const V3f movedCorner = 2.0f * V3f(5.0f / 9.0f);
    // Exactly one refined point matches that corner, which neither the unit cube nor the tripled
    // one would give.
    EXPECT_EQ(std::count_if(p.begin(), p.end(), [&](const V3f& q) { return near(q, movedCorner); }), 1);
}

TEST(MeshSubdivision, LevelsBelowOneLeaveTheMeshUnrefined)
{
    // For levels 0 and -3, the result keeps the input topology, u/v, P and Nref. It still adds
    // faceIndex numbering each face as itself, still rewrites the face-set flags to 0x2, and drops
    // the level attribute.
    for (int levels : {0, -3}) {
        SCOPED_TRACE(levels);
        GeoObject::Ptr cube = makeCube();
        setLevels(*cube, levels);
        addFaceSet(*cube, "lid", {0}, 0x1);
        setValues(*cube, "Nref", cubeCorners(1.0f));
        GeoObject::Ptr result = subdivideMesh(*cube);
        ASSERT_TRUE(result);
        expectWellFormedQuads(*result, 6);
        for (const char* name : {"vertexId", "numFaceVertices"})
            EXPECT_EQ(requiredValuesOf<int>(*result, name), requiredValuesOf<int>(*cube, name)) << name;
        for (const char* name : {"u", "v"})
            EXPECT_EQ(requiredValuesOf<float>(*result, name), requiredValuesOf<float>(*cube, name)) << name;
        EXPECT_EQ(requiredValuesOf<V3f>(*result, "P"), cubeCorners(1.0f));
        EXPECT_EQ(requiredValuesOf<V3f>(*result, "Nref"), cubeCorners(1.0f));
        EXPECT_EQ(requiredValuesOf<int>(*result, "faceIndex"), (std::vector<int>{0, 1, 2, 3, 4, 5}));
        EXPECT_EQ(result->getAttribute("lid")->flags(), 0x2u);
        EXPECT_FALSE(result->hasAttribute("furloSubdivisionIterations"));
    }
}

// OpenSubdiv 3 refines non-manifold and irregular topology; each n-sided face
// gives n quads at the first level and four times as many at each further one.
TEST(MeshSubdivision, IrregularAndNonManifoldMeshesRefine)
{
    struct Case
    {
        const char* name;
        int points;
        std::vector<int> sizes, ids;
    };
    // With two levels, each n-sided face gives 4n quads, so 4 * ids.size() in all. For example,
    // the 3 + 5 face-vertices of the first case give 32 quads.
    const std::vector<Case> cases = {
        {"triangle beside a pentagon", 6, {3, 5}, {0, 1, 2, 1, 3, 4, 5, 2}},
        {"three faces on one edge", 5, {3, 3, 3}, {0, 1, 2, 1, 0, 3, 0, 1, 4}},
        {"neighbours wound oppositely", 4, {3, 3}, {0, 1, 2, 0, 1, 3}},
        {"a face using a point twice", 3, {4}, {0, 0, 1, 2}},
        {"two faces on the same points", 3, {3, 3}, {0, 1, 2, 0, 1, 2}},
        {"points used by no face", 10, {3}, {7, 2, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<V3f> points;
        // Positions are finite and distinct; for example, i = 3 gives (3, 2, 1).
        for (int i = 0; i < c.points; ++i)
            points.emplace_back(float(i), float(i * i % 7), float(i % 2));
        const Outcome outcome = subdivideLogged(*makeMesh("odd", points, c.sizes, c.ids));
        ASSERT_TRUE(outcome.mesh) << outcome.log;
        expectWellFormedQuads(*outcome.mesh, 4 * c.ids.size());
        for (const V3f& p : requiredValuesOf<V3f>(*outcome.mesh, "P"))
            EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) << p;
        // makeMesh gives u = 0.1 per face-vertex, so refined u, a blend of input values, must stay
        // between 0 and that bound.
        for (float value : requiredValuesOf<float>(*outcome.mesh, "u"))
            EXPECT_TRUE(value >= 0.0f && value <= 0.1f * float(c.ids.size())) << value;
    }
}

TEST(MeshSubdivision, MeshAsksForSubdivisionWhenSubdIsOne)
{
    struct Case
    {
        const char* name;
        std::function<void(GeoObject&)> set;
        bool asks;
    };
    // Only an int subd whose first value is 1 asks for subdivision, and later values are ignored.
    // A subd of 0 or 2, an empty one, a float one or one without samples does not ask.
    const std::vector<Case> cases = {
        {"no subd", [](GeoObject&) {}, false},
        {"subd 1", [](GeoObject& m) { setValues(m, "subd", std::vector<int>{1}); }, true},
        {"subd 1 then 0", [](GeoObject& m) { setValues(m, "subd", std::vector<int>{1, 0}); }, true},
        {"subd 0", [](GeoObject& m) { setValues(m, "subd", std::vector<int>{0}); }, false},
        {"subd 2", [](GeoObject& m) { setValues(m, "subd", std::vector<int>{2}); }, false},
        {"empty subd", [](GeoObject& m) { setValues(m, "subd", std::vector<int>{}); }, false},
        {"float subd", [](GeoObject& m) { setValues(m, "subd", std::vector<float>{1.0f}); }, false},
        {"subd without samples",
         [](GeoObject& m) { m.setAttribute("subd", boost::make_shared<Attribute<int>>(0)); }, false},
    };
    for (const Case& c : cases) {
        GeoObject mesh("skin", KindMesh);
        c.set(mesh);
        EXPECT_EQ(meshAsksForSubdivision(mesh), c.asks) << c.name;
    }
}

TEST(MeshSubdivision, MeshAsksAtItsCurrentTimeAndReportsUnreadableSubd)
{
    GeoObject mesh("skin", KindMesh);
    mesh.createAttribute<int>("subd", 0, TemporalVarying)->writableValues() = {0};
    mesh.setTime(1.0f);
    mesh.createAttribute<int>("subd", 0, TemporalVarying)->writableValues() = {1};
    // subd is 0 at time 0 and 1 at time 1, and the mesh's current time picks which value is read.
    EXPECT_TRUE(meshAsksForSubdivision(mesh));
    mesh.setTime(0.0f);
    EXPECT_FALSE(meshAsksForSubdivision(mesh));

    mesh.setTime(2.0f);
    // A two-value sample at time 2 and a one-value sample at time 1 surround time 1.5, so subd
    // cannot be read there. The mesh does not ask, and one ERROR line names subd.
    mesh.createAttribute<int>("subd", 0, TemporalVarying)->writableValues() = {1, 1};
    mesh.setTime(1.5f);
    CapturedStderr capturedErr;
    EXPECT_FALSE(meshAsksForSubdivision(mesh));
    const std::string log = capturedErr.text();
    EXPECT_EQ(lineCount(log), 1u) << log;
    EXPECT_NE(log.find("ERROR skin: \"subd\" cannot be read"), std::string::npos) << log;
}

TEST(MeshSubdivision, RefusesMalformedMeshesWithOneLogLine)
{
    struct Case
    {
        const char* name;
        std::function<void(GeoObject&)> spoil;
        const char* message;
    };
    // These accessors return the cube's own vectors, so a case can edit them in place.
    auto ids = [](GeoObject& m) -> std::vector<int>& { return m.getAttribute<int>("vertexId")->writableValues(); };
    auto points = [](GeoObject& m) -> std::vector<V3f>& { return m.getAttribute<V3f>("P")->writableValues(); };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each case spoils one thing and names text the single log line must contain. The sizes
    // {4,4,4,4,4,2,2} and {4,4,4,4,-4,12} both sum to 24, so only the face size itself is refused.
    // At the default 1152 bytes per face, level 20 gives 24 x 4^19 = 6597069766656 faces. Level 30
    // still counts its faces exactly, but its bytes exceed 64 bits and print as 7.97e+21. Level 31
    // also prints its faces as 24 x 4^30.
    const std::vector<Case> cases = {
        {"no P", [](GeoObject& m) { m.removeAttribute("P"); }, "V3f attribute \"P\""},
        {"P of floats", [](GeoObject& m) { setValues(m, "P", std::vector<float>(8)); }, "V3f attribute \"P\""},
        {"no numFaceVertices", [](GeoObject& m) { m.removeAttribute("numFaceVertices"); }, "\"numFaceVertices\""},
        {"no vertexId", [](GeoObject& m) { m.removeAttribute("vertexId"); }, "\"vertexId\""},
        {"no u", [](GeoObject& m) { m.removeAttribute("u"); }, "float attribute \"u\""},
        {"no v", [](GeoObject& m) { m.removeAttribute("v"); }, "float attribute \"v\""},
        {"no faces",
         [](GeoObject& m) {
             setValues(m, "numFaceVertices", std::vector<int>{});
             setValues(m, "vertexId", std::vector<int>{});
         },
         "without faces"},
        {"a two-sided face", [](GeoObject& m) { setValues(m, "numFaceVertices", std::vector<int>{4, 4, 4, 4, 4, 2, 2}); },
         "face 5 has 2 vertices, at least 3"},
        {"a negative face size",
         [](GeoObject& m) { setValues(m, "numFaceVertices", std::vector<int>{4, 4, 4, 4, -4, 12}); },
         "face 4 has -4 vertices"},
        {"too few vertexId entries", [&](GeoObject& m) { ids(m).pop_back(); },
         "adds up to 24 face-vertices but \"vertexId\" has 23"},
        {"too many vertexId entries", [&](GeoObject& m) { ids(m).push_back(0); },
         "adds up to 24 face-vertices but \"vertexId\" has 25"},
        {"a vertexId past the points", [&](GeoObject& m) { ids(m)[7] = 8; }, "entry 7 is 8, outside the 8 points"},
        {"a negative vertexId", [&](GeoObject& m) { ids(m)[3] = -1; }, "entry 3 is -1"},
        {"P without samples", [](GeoObject& m) { m.setAttribute("P", boost::make_shared<Attribute<V3f>>(0)); },
         "outside the 0 points"},
        {"short u", [](GeoObject& m) { m.getAttribute<float>("u")->writableValues().resize(20); },
         "\"u\" has 20 values for 24 face-vertices"},
        {"short v", [](GeoObject& m) { m.getAttribute<float>("v")->writableValues().clear(); },
         "\"v\" has 0 values for 24 face-vertices"},
        {"u samples of unequal length",
         [](GeoObject& m) {
             m.removeAttribute("u");
             m.setTime(0.0f);
             m.createAttribute<float>("u", 24, TemporalVarying);
             m.setTime(1.0f);
             m.createAttribute<float>("u", 20, TemporalVarying);
             m.setTime(0.5f);
         },
         "\"u\" cannot be read"},
        {"a NaN position", [&](GeoObject& m) { points(m)[3].y = nan; }, "\"P\" has a non-finite value at point 3"},
        {"an infinite position", [&](GeoObject& m) { points(m)[5].x = std::numeric_limits<float>::infinity(); },
         "\"P\" has a non-finite value at point 5"},
        {"a NaN reference position",
         [&](GeoObject& m) { setValues(m, "Pref", cubeCorners(1.0f))[6].z = nan; },
         "\"Pref\" has a non-finite value at point 6"},
        {"level 20", [](GeoObject& m) { setLevels(m, 20); },
         "level 20 would make 6597069766656 faces needing 7599824371187712 bytes; the machine has "},
        {"level 30", [](GeoObject& m) { setLevels(m, 30); },
         "level 30 would make 6917529027641081856 faces needing 7.97e+21 bytes; the machine has "},
        {"level 31, beyond 64 bits", [](GeoObject& m) { setLevels(m, 31); },
         "level 31 would make 24 x 4^30 faces needing 3.19e+22 bytes"},
        {"the largest level", [](GeoObject& m) { setLevels(m, INT_MAX); },
         "level 2147483647 would make 24 x 4^2147483646 faces needing 24 x 4^2147483646 x 1152 bytes; "
         "the machine has "},
    };
    // Every case runs on a fresh cube and must return no mesh and exactly one line beginning
    // "ERROR box: ".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GeoObject::Ptr cube = makeCube();
        c.spoil(*cube);
        const Outcome outcome = subdivideLogged(*cube);
        EXPECT_FALSE(outcome.mesh);
        EXPECT_EQ(lineCount(outcome.log), 1u) << outcome.log;
        EXPECT_NE(outcome.log.find("ERROR box: "), std::string::npos) << outcome.log;
        EXPECT_NE(outcome.log.find(c.message), std::string::npos) << outcome.log;
    }
}

TEST(MeshSubdivision, FaceLimitCountsTheOutputFaces)
{
    GeoObject::Ptr cube = makeCube();
    // The default two levels make 96 output faces, so a limit of 96 admits them and 95 refuses.
    // The refusal shows 96 * 1152 = 110592 bytes and names the limit.
    EXPECT_TRUE(subdivideMesh(*cube, 96));
    const Outcome refused = subdivideLogged(*cube, 95);
    EXPECT_FALSE(refused.mesh);
    EXPECT_NE(refused.log.find("level 2 would make 96 faces needing 110592 bytes; the machine has "),
              std::string::npos)
        << refused.log;
    EXPECT_NE(refused.log.find(" bytes of memory and one subdivided mesh holds at most 95 faces"), std::string::npos)
        << refused.log;
}

TEST(MeshSubdivision, FacesTheMemoryCannotHoldAreRefusedBeforeRefining)
{
    // The cube's two levels make 96 faces.
    const size_t needed = 96 * bytesPerSubdividedFace;
    // One byte short is refused and the exact need is accepted, so a budget equal to the need
    // passes.
    for (size_t budget : {needed - 1, needed}) {
        GeoObject::Ptr cube = makeCube();
        setMemoryBudget(budget);
        const Outcome outcome = subdivideLogged(*cube);
        // Sets the budget back to 0 before any expectation runs, so the tests that follow run with
        // it at 0.
        setMemoryBudget(0);
        EXPECT_EQ(bool(outcome.mesh), budget == needed) << outcome.log;
        if (budget < needed) {
            EXPECT_NE(outcome.log.find("ERROR box: subdivision level 2 would make 96 faces needing " +
                                       std::to_string(needed) + " bytes; the machine has " + std::to_string(budget) +
                                       " bytes of memory"),
                      std::string::npos)
                << outcome.log;
        }
    }
}

// Sizes OpenSubdiv cannot hold are refused, by the checks before it or by
// its own refusal, with one log line and no crash.
TEST(MeshSubdivision, RefusesTopologyBeyondOpenSubdivLimits)
{
    // n = 70000 is above the 65535 limit. Points lie on the unit circle, and point 0, at (1, 0,
    // 0), is the apex of both fans.
    const int n = 70000;
    std::vector<V3f> points;
    for (int i = 0; i <= n + 1; ++i)
        points.emplace_back(std::cos(float(i)), std::sin(float(i)), 0.0f);
    std::vector<int> polygon, closedFan, openFan;
    // The polygon uses points 1 to n as one face. closedFan makes n triangles around point 0, with
    // the last one wrapping back to point 1, so point 0 has 70000 corners.
    for (int i = 0; i < n; ++i) {
        polygon.push_back(i + 1);
        closedFan.insert(closedFan.end(), {0, 1 + i, 1 + (i + 1) % n});
    }
    // 65535 triangles, the most faces a point may have, but one more edge.
    for (int i = 0; i < 65535; ++i)
        openFan.insert(openFan.end(), {0, 1 + i, 2 + i});

    struct Case
    {
        const char* name;
        std::vector<int> sizes;
        // References the vectors built above, which outlive the cases.
        const std::vector<int>& ids;
        const char* message;
    };
    // The polygon breaks the face-size limit and the closed fan the corners-per-point limit, and
    // the checks before refinement refuse both. The open fan stays within both counts, so its
    // refusal comes from OpenSubdiv itself.
    const std::vector<Case> cases = {
        {"polygon", {n}, polygon, "polygon: face 0 has 70000 vertices, more than OpenSubdiv's limit of 65535"},
        {"closed fan", std::vector<int>(size_t(n), 3), closedFan,
         "closed fan: point 0 is used by more than OpenSubdiv's limit of 65535 face corners"},
        {"open fan", std::vector<int>(65535, 3), openFan, "open fan: OpenSubdiv refused the topology: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GeoObject::Ptr mesh = makeMesh(c.name, points, c.sizes, c.ids);
        // One level is enough here, since each case is refused for the input topology itself.
        setLevels(*mesh, 1);
        const Outcome outcome = subdivideLogged(*mesh);
        EXPECT_FALSE(outcome.mesh);
        EXPECT_EQ(lineCount(outcome.log), 1u) << outcome.log;
        EXPECT_NE(outcome.log.find(c.message), std::string::npos) << outcome.log;
    }
}
