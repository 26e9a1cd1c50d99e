/*
 * Tests GeoTriMeshFn, which reads a mesh object ("numFaceVertices", "vertexId", a named position
 * and normal attribute, "u"/"v", "faceIndex") and fans its faces into TriFace triangles with
 * TriVertex and TriEdge adjacency. Closest-point queries go through the free function
 * closestPointOnTriangle and a cached KD tree. Edge adjacency and the pose transforms (offsets and
 * per-corner rotations of "P"/"N" against the named position/normal) are made on first call,
 * possibly from several TBB threads at once. A refused mesh reports error(), leaves every list
 * empty, and makes queries return false. Meshes come from MeshData through meshObject, squareQuad
 * and quadGrid.
 */
#include "GeoTriMeshFn.h"

#include "ExpectNear.h"
#include "GeoTestUtil.h"

#include <gtest/gtest.h>

#include <Imath/ImathMatrix.h>
#include <Imath/ImathQuat.h>

#include <tbb/parallel_for.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace QZ;

namespace {

// Used to make positions and normals non-finite.
const float notANumber = std::numeric_limits<float>::quiet_NaN();

/// Texture coordinates that tell the face-vertices apart: u = i, v = 10 i.
void numberFaceVertices(MeshData& data)
{
    for (size_t i = 0; i < data.ids.size(); ++i) {
        data.u.push_back(float(i));
        data.v.push_back(10.0f * float(i));
    }
}

/// An n x n grid of quads over [0, n] x [0, n], z = height(x, y), u = x / n, v = y / n.
template <typename Height>
MeshData grid(int n, Height height)
{
    return quadGrid(n, GridWinding::IFirst, [&](int x, int y) {
        return V3f(float(x), float(y), height(float(x), float(y)));
    });
}

MeshData planeGrid(int n)
{
    // Flat in z = 0; the query tests rely on every face normal pointing along +z.
    return grid(n, [](float, float) { return 0.0f; });
}

// With the defaults "P"/"N", the positions are the current pose itself. Naming "Pref"/"Nref" makes
// them the pose that the transforms compare "P"/"N" against.
GeoTriMeshFn::Ptr makeFn(const GeoObject::Ptr& mesh, const std::string& position = "P",
                         const std::string& normal = "N")
{
    return boost::make_shared<GeoTriMeshFn>(mesh, position, normal);
}

std::vector<int> cornersOf(const TriFace& triangle)
{
    return {triangle.corners[0], triangle.corners[1], triangle.corners[2]};
}

// Fields start at -7 (and -1 for the triangle) so a test can see whether closestPoint wrote them.
// A failed query must leave them untouched.
struct Query
{
    V3f point{-7.0f};
    V3f normal{-7.0f};
    V3f barycentric{-7.0f};
    int64_t triangle = -1;
};

bool closest(const GeoTriMeshFn& fn, const V3f& at, Query& q)
{
    return fn.closestPoint(at, q.point, q.normal, q.barycentric, q.triangle);
}

// This overload only accepts triangles whose normal points along direction.
bool closestFacing(const GeoTriMeshFn& fn, const V3f& at, const V3f& direction, Query& q)
{
    return fn.closestPoint(at, direction, q.point, q.normal, q.barycentric, q.triangle);
}

} // namespace

// ------------------------------------------------------------ triangulation

TEST(GeoTriMeshFnTriangulation, FansEachFaceFromItsFirstVertex)
{
    struct Case
    {
        const char* name;
        std::vector<int> counts;
        std::vector<int> ids;
        std::vector<std::vector<int>> corners;
        std::vector<std::vector<float>> u; // per triangle, from the face-vertex positions
        std::vector<int64_t> faces;
    };
    // Worked: the pentagon fans from its first face-vertex into (0,1,2), (0,2,3), (0,3,4). In the
    // last row the 2-vertex face still consumes face-vertices 0 and 1, so face 1 reads u {2,3,4}.
    // The 1-vertex face consumes face-vertex 5 and the empty face consumes none, so face 4 reads
    // face-vertices 6 to 8, with ids {1,2,3}. Skipped faces give no triangle but keep their face
    // number, hence faces {1,4}.
    const std::vector<Case> cases{
        {"quad", {4}, {0, 1, 2, 3}, {{0, 1, 2}, {0, 2, 3}}, {{0, 1, 2}, {0, 2, 3}}, {0, 0}},
        {"quad with shuffled ids", {4}, {3, 1, 0, 2}, {{3, 1, 0}, {3, 0, 2}}, {{0, 1, 2}, {0, 2, 3}}, {0, 0}},
        {"pentagon", {5}, {0, 1, 2, 3, 4}, {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}}, {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}}, {0, 0, 0}},
        {"triangle then quad", {3, 4}, {4, 0, 1, 1, 2, 3, 4}, {{4, 0, 1}, {1, 2, 3}, {1, 3, 4}},
         {{0, 1, 2}, {3, 4, 5}, {3, 5, 6}}, {0, 1, 1}},
        {"faces of 2, 1 and 0 vertices are skipped", {2, 3, 1, 0, 3}, {0, 1, 2, 3, 4, 0, 1, 2, 3},
         {{2, 3, 4}, {1, 2, 3}}, {{2, 3, 4}, {6, 7, 8}}, {1, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshData data;
        data.p = {V3f(0, 0, 0), V3f(1, 0, 0), V3f(1, 1, 0), V3f(0, 1, 0), V3f(-1, 0.5f, 0)};
        data.counts = c.counts;
        data.ids = c.ids;
        numberFaceVertices(data);
        const GeoTriMeshFn::Ptr fn = makeFn(meshObject(data));
        ASSERT_TRUE(fn->valid()) << fn->error();
        ASSERT_EQ(fn->triangles().size(), c.corners.size());
        for (size_t i = 0; i < c.corners.size(); ++i) {
            const TriFace& triangle = fn->triangles()[i];
            EXPECT_EQ(cornersOf(triangle), c.corners[i]) << "triangle " << i;
            // triangleIndex is the position in triangles(), counted across all faces.
            EXPECT_EQ(triangle.triangleIndex, int64_t(i));
            EXPECT_EQ(triangle.faceIndex, c.faces[i]);
            float u[3], v[3];
            triangle.textureCoords(u, v);
            for (int j = 0; j < 3; ++j) {
                EXPECT_EQ(u[j], c.u[i][size_t(j)]) << "triangle " << i << " corner " << j;
                // numberFaceVertices set v to 10 u, so v checks the same face-vertex as u.
                EXPECT_EQ(v[j], 10.0f * c.u[i][size_t(j)]) << "triangle " << i << " corner " << j;
            }
        }
    }
}

TEST(GeoTriMeshFnTriangulation, FaceIndexAttributeNamesTheSourceFace)
{
    MeshData data = squareQuad();
    // A fifth point at (2,0,0) lets face 0 be the triangle (1,4,2), followed by the quad.
    data.p.push_back(V3f(2, 0, 0));
    data.counts = {3, 4};
    data.ids = {1, 4, 2, 0, 1, 2, 3};
    numberFaceVertices(data);
    const GeoObject::Ptr mesh = meshObject(data);
    // One value per face replaces the face's own position: triangle 0 reads 7, and both triangles
    // of the quad read 3.
    setValues(mesh, "faceIndex", std::vector<int>{7, 3});
    const GeoTriMeshFn::Ptr fn = makeFn(mesh);
    ASSERT_EQ(fn->triangles().size(), 3u);
    EXPECT_EQ(fn->triangles()[0].faceIndex, 7);
    EXPECT_EQ(fn->triangles()[1].faceIndex, 3);
    EXPECT_EQ(fn->triangles()[2].faceIndex, 3);
}

TEST(GeoTriMeshFnTriangulation, VerticesCarryTheirIndexAndPosition)
{
    const MeshData data = squareQuad();
    const GeoTriMeshFn::Ptr fn = makeFn(meshObject(data));
    ASSERT_EQ(fn->vertices().size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        // There is one TriVertex per point, and its index is that point's position in the
        // attribute.
        EXPECT_EQ(fn->vertices()[i].index, int(i));
        EXPECT_EQ(fn->vertices()[i].position, data.p[i]);
    }
}

TEST(GeoTriMeshFnTriangulation, PositionsFallBackToP)
{
    MeshData data = squareQuad();
    const GeoObject::Ptr mesh = meshObject(data);
    std::vector<V3f> raised = data.p;
    for (V3f& p : raised)
        p.z = 5.0f;
    setValues(mesh, "Pref", raised);

    EXPECT_EQ(makeFn(mesh, "Pref", "Nref")->vertices()[2].position, V3f(1, 1, 5));
    // An absent position name falls back to "P", so z reads 0 rather than 5.
    EXPECT_EQ(makeFn(mesh, "Pmissing", "Nref")->vertices()[2].position, V3f(1, 1, 0));
}

// -------------------------------------------------------------- adjacency

TEST(GeoTriMeshFnAdjacency, TrianglesOfAQuadShareTheDiagonal)
{
    const GeoTriMeshFn::Ptr fn = makeFn(meshObject(squareQuad()));
    const TriFace& first = fn->triangles()[0];
    const TriFace& second = fn->triangles()[1];
    // Five edges: the four sides plus one shared diagonal.
    ASSERT_EQ(fn->edges().size(), 5u);

    // Edge 2 of (0,1,2) and edge 0 of (0,2,3) are both the diagonal 0-2.
    ASSERT_EQ(fn->triangleEdges(0)[2], fn->triangleEdges(1)[0]);
    const TriEdge& diagonal = *fn->triangleEdges(0)[2];
    // The diagonal keeps the order in which its first triangle's edge 2 runs (corner 2, then
    // corner 0), and firstTriangle is that triangle.
    EXPECT_EQ(diagonal.vertices[0]->index, 2);
    EXPECT_EQ(diagonal.vertices[1]->index, 0);
    EXPECT_EQ(diagonal.firstTriangle, &first);
    EXPECT_EQ(diagonal.secondTriangle, &second);

    int borders = 0;
    for (const TriEdge& edge : fn->edges()) {
        if (&edge == &diagonal)
            continue;
        ++borders;
        // A border edge is used by one triangle only, so secondTriangle stays null.
        EXPECT_EQ(edge.secondTriangle, nullptr);
        EXPECT_TRUE(edge.firstTriangle == &first || edge.firstTriangle == &second);
    }
    EXPECT_EQ(borders, 4);
}

TEST(GeoTriMeshFnAdjacency, EdgeJJoinsCornersJAndNext)
{
    const GeoTriMeshFn::Ptr fn = makeFn(meshObject(planeGrid(3)));
    for (const TriFace& triangle : fn->triangles()) {
        for (int j = 0; j < 3; ++j) {
            const TriEdge& edge = *fn->triangleEdges(size_t(triangle.triangleIndex))[size_t(j)];
            const int a = triangle.corners[size_t(j)], b = triangle.corners[size_t((j + 1) % 3)];
            // Stored vertex order depends on which triangle made the edge, so either order is
            // accepted for edge j between corner j and corner (j+1) mod 3.
            const bool joins = (edge.vertices[0]->index == a && edge.vertices[1]->index == b) ||
                               (edge.vertices[0]->index == b && edge.vertices[1]->index == a);
            EXPECT_TRUE(joins) << "triangle " << triangle.triangleIndex << " edge " << j;
            EXPECT_EQ(triangle.cornerVertex(j)->index, a);
            EXPECT_TRUE(edge.firstTriangle == &triangle || edge.secondTriangle == &triangle);
        }
    }
    // 3 x 3 quads: 16 points, 18 triangles, 12 + 12 grid edges and 9 diagonals.
    EXPECT_EQ(fn->edges().size(), 33u);
}

TEST(GeoTriMeshFnAdjacency, ConcurrentFirstCallsMakeTheEdgesOnce)
{
    // The edges are made on first use, which may come from several threads.
    for (int round = 0; round < 20; ++round) {
        const GeoTriMeshFn::Ptr fn = makeFn(meshObject(planeGrid(3)));
        std::vector<const TriEdge*> seen(fn->triangles().size());
        // Pointers gathered during the race must equal those read afterwards. That holds only if
        // the edges were built once and their storage never moved.
        tbb::parallel_for(size_t(0), seen.size(), [&](size_t t) { seen[t] = fn->triangleEdges(t)[0]; });
        ASSERT_EQ(fn->edges().size(), 33u);
        for (size_t t = 0; t < seen.size(); ++t)
            EXPECT_EQ(seen[t], fn->triangleEdges(t)[0]) << "triangle " << t;
    }
}

TEST(GeoTriMeshFnAdjacency, VerticesListTheirTrianglesInOrderAndTheirEdges)
{
    const GeoTriMeshFn::Ptr fn = makeFn(meshObject(squareQuad()));
    const std::vector<TriFace>& t = fn->triangles();
    struct Expected
    {
        std::vector<const TriFace*> triangles;
        size_t edges;
    };
    // Worked: vertices 0 and 2 lie on the diagonal, so both triangles list them in triangle order,
    // and each has three edges (two sides plus the diagonal). Vertices 1 and 3 touch one triangle
    // and two sides.
    const std::vector<Expected> expected{{{&t[0], &t[1]}, 3}, {{&t[0]}, 2}, {{&t[0], &t[1]}, 3}, {{&t[1]}, 2}};
    for (size_t i = 0; i < 4; ++i) {
        const TriVertex& vertex = fn->vertices()[i];
        EXPECT_EQ(std::vector<const TriFace*>(vertex.triangles.begin(), vertex.triangles.end()),
                  expected[i].triangles)
            << "vertex " << i;
        ASSERT_EQ(fn->vertexEdges(i).size(), expected[i].edges) << "vertex " << i;
        for (const TriEdge* edge : fn->vertexEdges(i))
            EXPECT_TRUE(edge->vertices[0] == &vertex || edge->vertices[1] == &vertex);
    }
}

TEST(GeoTriMeshFnAdjacency, CornerVertexHoldsOnInconsistentlyOrientedMeshes)
{
    MeshData data = squareQuad();
    data.counts = {3, 3};
    data.ids = {0, 1, 2, 2, 0, 3}; // the second triangle runs 2 -> 0 as the first does
    numberFaceVertices(data);
    const GeoTriMeshFn::Ptr fn = makeFn(meshObject(data));
    // The shared edge runs 2 -> 0 in both triangles, yet it is found once, giving 5 edges.
    // cornerVertex still follows each triangle's own corners, and triangle 1 keeps area 0.5.
    ASSERT_EQ(fn->edges().size(), 5u);
    for (const TriFace& triangle : fn->triangles())
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(triangle.cornerVertex(j)->index, triangle.corners[size_t(j)]);
    EXPECT_FLOAT_EQ(fn->triangles()[1].area(), 0.5f);
}

TEST(GeoTriMeshFnAdjacency, AThirdTriangleOnAnEdgeReplacesTheSecond)
{
    MeshData data;
    // The three triangles fan around edge 0-1: one above it, one below it, and one rising in z.
    data.p = {V3f(0, 0, 0), V3f(1, 0, 0), V3f(0.5f, 1, 0), V3f(0.5f, -1, 0), V3f(0.5f, 0, 1)};
    data.counts = {3, 3, 3};
    data.ids = {0, 1, 2, 1, 0, 3, 0, 1, 4};
    numberFaceVertices(data);
    const GeoTriMeshFn::Ptr fn = makeFn(meshObject(data));
    ASSERT_TRUE(fn->valid());
    const TriEdge& shared = *fn->triangleEdges(0)[0];
    EXPECT_EQ(fn->triangleEdges(1)[0], &shared);
    EXPECT_EQ(fn->triangleEdges(2)[0], &shared);
    EXPECT_EQ(shared.firstTriangle, &fn->triangles()[0]);
    // The edge keeps the triangle that made it and takes the last user as secondTriangle. Triangle
    // 1 drops out of the edge but still lists it. Edge count: the shared 0-1 plus two more per
    // triangle = 7.
    EXPECT_EQ(shared.secondTriangle, &fn->triangles()[2]);
    EXPECT_EQ(fn->edges().size(), 7u);
    for (const TriFace& triangle : fn->triangles())
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(triangle.cornerVertex(j)->index, triangle.corners[size_t(j)]);
}

// ------------------------------------------------------ frames and areas

TEST(GeoTriMeshFnFrames, TangentsFollowTheTextureCoordinates)
{
    struct Case
    {
        const char* name;
        std::vector<float> u, v;
        V3f dPdu, dPdv;
    };
    // Worked for "skewed": u (0,1,1) and v (0,0,1) at the corners give u = x + y and v = y. So x =
    // u - v and y = v, giving dP/du = (1,0,0) and dP/dv = (-1,1,0), expected normalised. When u is
    // equal at every corner dPdu is zero while dPdv stays defined, and likewise with u and v
    // swapped.
    const std::vector<Case> cases{
        {"u along x, v along y", {0, 1, 0}, {0, 0, 1}, V3f(1, 0, 0), V3f(0, 1, 0)},
        {"mirrored u", {1, 0, 1}, {0, 0, 1}, V3f(-1, 0, 0), V3f(0, 1, 0)},
        {"swapped", {0, 0, 1}, {0, 1, 0}, V3f(0, 1, 0), V3f(1, 0, 0)},
        {"one u on every corner", {0.5f, 0.5f, 0.5f}, {0, 0, 1}, V3f(1, 0, 0), V3f(0, 0, 0)},
        {"one v on every corner", {0, 1, 0}, {2, 2, 2}, V3f(0, 0, 0), V3f(0, 1, 0)},
        // u = x + y: the line of constant u runs along (1, -1), v grows along it towards -x.
        {"skewed", {0, 1, 1}, {0, 0, 1}, V3f(1, 0, 0), V3f(-1, 1, 0).normalized()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshData data;
        data.p = {V3f(0, 0, 0), V3f(1, 0, 0), V3f(0, 1, 0)};
        data.counts = {3};
        data.ids = {0, 1, 2};
        data.u = c.u;
        data.v = c.v;
        const GeoTriMeshFn::Ptr fn = makeFn(meshObject(data));
        const TriFace& triangle = fn->triangles()[0];
        expectNear(triangle.normal, V3f(0, 0, 1));
        expectNear(triangle.dPdu, c.dPdu);
        expectNear(triangle.dPdv, c.dPdv);
    }
}

TEST(GeoTriMeshFnFrames, DegenerateTrianglesHaveNoFrame)
{
    MeshData data;
    // Triangle 0 has collinear corners along x, and triangle 1 repeats point 3 three times; the
    // mesh must still be valid.
    data.p = {V3f(0, 0, 0), V3f(1, 0, 0), V3f(2, 0, 0), V3f(5, 5, 5)};
    data.counts = {3, 3};
    data.ids = {0, 1, 2, 3, 3, 3};
    data.u = {0, 1, 0, 0, 1, 0};
    data.v = {0, 0, 1, 0, 0, 1};
    const GeoTriMeshFn::Ptr fn = makeFn(meshObject(data));
    ASSERT_TRUE(fn->valid());
    for (const TriFace& triangle : fn->triangles()) {
        SCOPED_TRACE("triangle " + std::to_string(triangle.triangleIndex));
        // Both triangles get a zero normal, zero tangents and zero area rather than non-finite
        // values.
        EXPECT_EQ(triangle.normal, V3f(0.0f));
        EXPECT_EQ(triangle.dPdu, V3f(0.0f));
        EXPECT_EQ(triangle.dPdv, V3f(0.0f));
        EXPECT_EQ(triangle.area(), 0.0f);
    }
}

TEST(GeoTriMeshFnFrames, AreaIsHalfTheCrossProductEvenForTinyTriangles)
{
    for (float scale : {1.0f, 1e-3f, 1e-19f}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        MeshData data;
        data.p = {V3f(0, 0, 0), V3f(2 * scale, 0, 0), V3f(0.5f * scale, 3 * scale, 0)};
        data.counts = {3};
        data.ids = {0, 1, 2};
        const GeoTriMeshFn::Ptr fn = makeFn(meshObject(data));
        // The base is 2*scale and the height 3*scale, so the area is 3*scale^2. At 1e-19 the cross
        // product's length is 6e-38, whose square underflows to zero in float, so an area taken
        // from the squared length would read 0.
        const float expected = 3.0f * scale * scale;
        EXPECT_NEAR(fn->triangles()[0].area(), expected, expected * 1e-5f);
    }
}

// ---------------------------------------------------------- closest point

TEST(ClosestPointOnTriangle, RegionsOfTheParameterPlane)
{
    const V3f p0(0, 0, 0), p1(1, 0, 0), p2(0, 1, 0);
    struct Case
    {
        V3f point;
        float s, t;
    };
    // With p0 at the origin, p1 on x and p2 on y, s and t are the x and y of the closest point.
    // Worked: (0.8, 0.8) lies past the hypotenuse and projects to its middle (0.5, 0.5). (2, 0.5)
    // projects onto the line through 1 and 2 before corner 1 and is clamped to corner 1.
    const std::vector<Case> cases{
        {V3f(0.25f, 0.25f, 2), 0.25f, 0.25f}, // inside
        {V3f(0.8f, 0.8f, -1), 0.5f, 0.5f},     // beyond edge 1-2
        {V3f(-1, 0.5f, 0), 0, 0.5f},           // beyond edge 0-2
        {V3f(0.5f, -1, 0), 0.5f, 0},           // beyond edge 0-1
        {V3f(-1, -1, 0), 0, 0},                // beyond corner 0
        {V3f(3, -0.5f, 0), 1, 0},              // beyond corner 1
        {V3f(-0.5f, 3, 1), 0, 1},              // beyond corner 2
        {V3f(2, 0.5f, 0), 1, 0},               // past corner 1 on the side of edge 1-2
        {V3f(0.5f, 2, 0), 0, 1},               // past corner 2 on the side of edge 1-2
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        float s = -1, t = -1;
        const float distance2 = closestPointOnTriangle(c.point, p0, p1, p2, s, t);
        EXPECT_NEAR(s, c.s, 1e-6f);
        EXPECT_NEAR(t, c.t, 1e-6f);
        EXPECT_NEAR(distance2, (c.point - V3f(c.s, c.t, 0)).length2(), 1e-5f);
    }
}

TEST(ClosestPointOnTriangle, IsTheMinimumOverRandomAndDegenerateTriangles)
{
    // q is the closest point of the (convex) triangle exactly when no corner
    // lies on the far side of the plane through q facing the query point.
    std::mt19937 generator(4242);
    std::uniform_real_distribution<float> coordinate(-2.0f, 2.0f);
    auto random = [&] { return V3f(coordinate(generator), coordinate(generator), coordinate(generator)); };
    for (int round = 0; round < 3000; ++round) {
        V3f p[3] = {random(), random(), random()};
        // Rounds 1 mod 4 are collinear, 2 mod 4 have coincident corners, and 3 mod 8 collapse to a
        // point. Since 3 mod 8 is also 3 mod 4, the three cases never overlap.
        if (round % 4 == 1)
            p[2] = p[0] + (p[1] - p[0]) * 0.3f; // collinear
        if (round % 4 == 2)
            p[1] = p[0];                        // two corners coincide
        if (round % 8 == 3)
            p[1] = p[2] = p[0];                 // a point
        const V3f point = random();
        float s, t;
        const float distance2 = closestPointOnTriangle(point, p[0], p[1], p[2], s, t);
        SCOPED_TRACE("round " + std::to_string(round));
        // s and t must describe a point of the triangle, within 1e-6.
        ASSERT_TRUE(s >= -1e-6f && t >= -1e-6f && s + t <= 1.0f + 1e-6f) << s << " " << t;
        const V3f q = p[0] * (1 - s - t) + p[1] * s + p[2] * t;
        EXPECT_NEAR(distance2, (point - q).length2(), 1e-4f);
        for (const V3f& corner : p)
            EXPECT_LE((point - q) ^ (corner - q), 1e-4f);
    }
}

TEST(GeoTriMeshFnClosestPoint, AboveTheMiddleOfATriangle)
{
    const GeoTriMeshFn::Ptr fn = makeFn(meshObject(planeGrid(4)));
    // Triangle 11 is the second triangle of the quad at x = 1, y = 1.
    const TriFace& target = fn->triangles()[11];
    V3f centre(0.0f);
    for (int j = 0; j < 3; ++j)
        centre += target.cornerVertex(j)->position / 3.0f;

    for (bool facing : {false, true}) {
        SCOPED_TRACE(facing ? "with a direction" : "without a direction");
        Query q;
        const V3f above = centre + V3f(0, 0, 0.75f);
        // Both overloads must agree, since the direction +z points the same way as the grid's
        // normals.
        ASSERT_TRUE(facing ? closestFacing(*fn, above, V3f(0, 0, 1), q) : closest(*fn, above, q));
        EXPECT_EQ(q.triangle, 11);
        expectNear(q.barycentric, V3f(1.0f / 3.0f));
        expectNear(q.point, centre);
        expectNear(q.normal, V3f(0, 0, 1));
    }
}

TEST(GeoTriMeshFnClosestPoint, DirectionAgainstEveryNormalFindsNothing)
{
    const GeoTriMeshFn::Ptr fn = makeFn(meshObject(planeGrid(4)));
    Query q;
    // The direction -z opposes every face normal, so no triangle qualifies, and the outputs keep
    // their sentinels.
    EXPECT_FALSE(closestFacing(*fn, V3f(1.5f, 2.5f, 0.5f), V3f(0, 0, -1), q));
    EXPECT_EQ(q.triangle, -1);
    EXPECT_EQ(q.point, V3f(-7.0f));
    EXPECT_EQ(q.normal, V3f(-7.0f));
    EXPECT_EQ(q.barycentric, V3f(-7.0f));
}

TEST(GeoTriMeshFnClosestPoint, DirectionSkipsTrianglesFacingAway)
{
    // Two separate triangles: the lower one faces up, the upper one down.
    MeshData data;
    // The lower triangle (0,1,2) faces +z. The upper one is wound (0,0,1), (0,1,1), (1,0,1), so it
    // faces -z.
    data.p = {V3f(0, 0, 0), V3f(1, 0, 0), V3f(0, 1, 0), V3f(0, 0, 1), V3f(0, 1, 1), V3f(1, 0, 1)};
    data.counts = {3, 3};
    data.ids = {0, 1, 2, 3, 4, 5};
    const GeoTriMeshFn::Ptr fn = makeFn(meshObject(data));
    const V3f query(0.2f, 0.2f, 0.4f);
    Query q;
    // Without a direction, the lower triangle wins at distance 0.4 against 0.6. With -z only the
    // upper triangle faces that way, so the nearer one is skipped.
    ASSERT_TRUE(closest(*fn, query, q));
    EXPECT_EQ(q.triangle, 0);
    ASSERT_TRUE(closestFacing(*fn, query, V3f(0, 0, -1), q));
    EXPECT_EQ(q.triangle, 1);
    expectNear(q.point, V3f(0.2f, 0.2f, 1.0f));
    expectNear(q.normal, V3f(0, 0, -1));
}

TEST(GeoTriMeshFnClosestPoint, NormalBlendsTheVertexNormals)
{
    MeshData data;
    data.p = {V3f(0, 0, 0), V3f(1, 0, 0), V3f(0, 1, 0)};
    data.counts = {3};
    data.ids = {0, 1, 2};
    const GeoObject::Ptr mesh = meshObject(data);
    const std::vector<V3f> normals{V3f(0, 0, 1), V3f(1, 0, 1).normalized(), V3f(0, 1, 1).normalized()};
    setValues(mesh, "N", normals);
    Query q;
    // The query projects to (0.5, 0.25). Its barycentric weights for corners 0, 1 and 2 are 1 -
    // 0.5 - 0.25 = 0.25, then 0.5 and 0.25, and the normal is the vertex normals blended by those
    // weights and renormalised.
    ASSERT_TRUE(closest(*makeFn(mesh), V3f(0.5f, 0.25f, 3), q));
    expectNear(q.barycentric, V3f(0.25f, 0.5f, 0.25f));
    expectNear(q.normal, (normals[0] * 0.25f + normals[1] * 0.5f + normals[2] * 0.25f).normalized());
}

TEST(GeoTriMeshFnClosestPoint, UsesTheFaceNormalWithoutUsableVertexNormals)
{
    MeshData data;
    data.p = {V3f(0, 0, 0), V3f(1, 0, 0), V3f(0, 1, 0)};
    data.counts = {3};
    data.ids = {0, 1, 2};
    struct Case
    {
        const char* name;
        std::vector<V3f> normals;
    };
    // Two normals for three points, or a NaN among them, fall back to the face normal without
    // making the mesh invalid.
    const std::vector<Case> cases{
        {"no N", {}},
        {"N with the wrong count", {V3f(1, 0, 0), V3f(1, 0, 0)}},
        {"N not finite", {V3f(1, 0, 0), V3f(notANumber, 0, 0), V3f(1, 0, 0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GeoObject::Ptr mesh = meshObject(data);
        if (!c.normals.empty())
            setValues(mesh, "N", c.normals);
        const GeoTriMeshFn::Ptr fn = makeFn(mesh);
        ASSERT_TRUE(fn->valid());
        Query q;
        ASSERT_TRUE(closest(*fn, V3f(0.2f, 0.2f, 1), q));
        expectNear(q.normal, V3f(0, 0, 1));
    }
}

TEST(GeoTriMeshFnClosestPoint, OutsideTheMeshLandsOnItsBorder)
{
    const GeoTriMeshFn::Ptr fn = makeFn(meshObject(planeGrid(2)));
    Query q;
    // planeGrid(2) spans x from 0 to 2, so x = -3 lands on the border x = 0 at the same y, not on
    // a vertex.
    ASSERT_TRUE(closest(*fn, V3f(-3.0f, 0.5f, 1.0f), q));
    expectNear(q.point, V3f(0.0f, 0.5f, 0.0f));
}

TEST(GeoTriMeshFnClosestPoint, DegenerateTrianglesGiveFinitePoints)
{
    MeshData data;
    data.p = {V3f(0, 0, 0), V3f(1, 0, 0), V3f(2, 0, 0)};
    data.counts = {3};
    data.ids = {0, 1, 2};
    Query q;
    // The corners lie on the x axis. The nearest point to (1.5, 1, 0) is (1.5, 0, 0), and the
    // barycentric must stay finite although the triangle has no area.
    ASSERT_TRUE(closest(*makeFn(meshObject(data)), V3f(1.5f, 1.0f, 0.0f), q));
    expectNear(q.point, V3f(1.5f, 0.0f, 0.0f));
    EXPECT_TRUE(std::isfinite(q.barycentric.x + q.barycentric.y + q.barycentric.z));
}

TEST(GeoTriMeshFnClosestPoint, KdTreeIsBuiltOnceOverTheVertices)
{
    const GeoTriMeshFn::Ptr fn = makeFn(meshObject(planeGrid(3)));
    const boost::shared_ptr<KDTree<float>> tree = fn->getKdTree();
    ASSERT_TRUE(tree);
    // A second call returns the same shared pointer, and the tree holds one entry per vertex.
    EXPECT_EQ(fn->getKdTree(), tree);
    EXPECT_EQ(tree->size(), fn->vertices().size());
}

// -------------------------------------------------------------- transforms

namespace {

/// A bumpy grid whose "Pref"/"Nref" are the rest pose and whose "P"/"N"
/// are that pose rotated by `rotation` and moved by `offset`.
GeoObject::Ptr posedMesh(const M33f& rotation, const V3f& offset)
{
    // The height is 0.3 sin x cos 0.7y over a 4 x 4 grid of quads, which gives 25 points.
    MeshData data = grid(4, [](float x, float y) { return 0.3f * std::sin(x) * std::cos(0.7f * y); });
    const GeoObject::Ptr mesh = meshObject(data);
    std::vector<V3f> normals;
    // The normals come from the height's gradient: dz/dx = 0.3 cos x cos 0.7y and dz/dy = -0.21
    // sin x sin 0.7y, so each normal is (-dz/dx, -dz/dy, 1) normalised.
    for (const V3f& p : data.p)
        normals.push_back(V3f(-0.3f * std::cos(p.x) * std::cos(0.7f * p.y),
                              0.21f * std::sin(p.x) * std::sin(0.7f * p.y), 1.0f)
                              .normalized());
    std::vector<V3f> current = data.p, currentNormals = normals;
    // Imath uses row vectors: each point is rotated by p * rotation and then moved, while normals
    // are only rotated.
    for (V3f& p : current)
        p = p * rotation + offset;
    for (V3f& n : currentNormals)
        n = n * rotation;
    setValues(mesh, "Pref", data.p);
    setValues(mesh, "Nref", normals);
    setValues(mesh, "P", current);
    setValues(mesh, "N", currentNormals);
    return mesh;
}

M33f rotationAbout(const V3f& axis, float angle)
{
    Imath::Quatf q;
    q.setAxisAngle(axis.normalized(), angle);
    return q.toMatrix33();
}

} // namespace

TEST(GeoTriMeshFnTransforms, WithoutAReferencePoseOffsetsAreZeroAndRotationsIdentity)
{
    const GeoTriMeshFn::Ptr fn = makeFn(meshObject(planeGrid(2)));
    // Transforms are made lazily, so the flag stays false until buildTransforms is called.
    EXPECT_FALSE(fn->transformsBuilt());
    fn->buildTransforms();
    EXPECT_TRUE(fn->transformsBuilt());
    // planeGrid(2) has 9 points. Its offsets are zero, every rotation is identity, and vertex dPdu
    // stays zero.
    EXPECT_EQ(fn->pointOffsets(), std::vector<V3f>(9, V3f(0.0f)));
    for (size_t t = 0; t < fn->triangles().size(); ++t)
        for (const M33f& rotation : fn->cornerRotations(t))
            EXPECT_EQ(rotation, M33f());
    for (const TriVertex& vertex : fn->vertices())
        EXPECT_EQ(vertex.dPdu, V3f(0.0f));
}

TEST(GeoTriMeshFnTransforms, PoseEqualToTheReferenceGivesIdentities)
{
    // Passing the identity and no offset makes the reference equal to the current pose. Offsets
    // come out exactly zero, and rotations match identity within tolerance.
    const GeoTriMeshFn::Ptr fn = makeFn(posedMesh(M33f(), V3f(0.0f)), "Pref", "Nref");
    fn->buildTransforms();
    for (const V3f& offset : fn->pointOffsets())
        EXPECT_EQ(offset, V3f(0.0f));
    for (size_t t = 0; t < fn->triangles().size(); ++t)
        for (const M33f& rotation : fn->cornerRotations(t))
            expectNear(rotation, M33f());
}

TEST(GeoTriMeshFnTransforms, RotatedPoseGivesThatRotationAtEveryCorner)
{
    const M33f rotation = rotationAbout(V3f(1, 2, 3), 1.1f);
    const V3f move(0.5f, -2.0f, 3.0f);
    const GeoObject::Ptr mesh = posedMesh(rotation, move);
    const GeoTriMeshFn::Ptr fn = makeFn(mesh, "Pref", "Nref");
    fn->buildTransforms();

    const std::vector<V3f>& p = mesh->getAttribute<V3f>("P")->values();
    const std::vector<V3f>& pref = mesh->getAttribute<V3f>("Pref")->values();
    const std::vector<V3f>& n = mesh->getAttribute<V3f>("N")->values();
    const std::vector<V3f>& nref = mesh->getAttribute<V3f>("Nref")->values();
    ASSERT_EQ(fn->pointOffsets().size(), p.size());
    // Each offset is P minus Pref for its point.
    for (size_t i = 0; i < p.size(); ++i)
        expectNear(fn->pointOffsets()[i], p[i] - pref[i]);
    for (const TriFace& triangle : fn->triangles()) {
        SCOPED_TRACE("triangle " + std::to_string(triangle.triangleIndex));
        for (size_t k = 0; k < 3; ++k) {
            const M33f& corner = fn->cornerRotations(size_t(triangle.triangleIndex))[k];
            expectNear(corner, rotation, 1e-4f);
            const size_t i = size_t(triangle.corners[k]);
            // Each corner rotation matches the pose rotation and carries that point's Nref onto
            // its N, as a row vector.
            expectNear(nref[i] * corner, n[i], 1e-4f);
        }
    }
}

TEST(GeoTriMeshFnTransforms, ConcurrentFirstCallsBuildOnce)
{
    // The build runs parallel loops of its own while the other callers wait:
    // a waiting thread must never take up a caller's task inside the build
    // and wait on itself. Repeated, as that happened only now and then.
    const M33f rotation = rotationAbout(V3f(0, 0, 1), 0.5f);
    for (int round = 0; round < 20; ++round) {
        const GeoTriMeshFn::Ptr fn = makeFn(posedMesh(rotation, V3f(0.0f)), "Pref", "Nref");
        // Eight concurrent first calls, repeated over 20 rounds.
        tbb::parallel_for(0, 8, [&](int) { fn->buildTransforms(); });
        EXPECT_TRUE(fn->transformsBuilt());
        // Triangle 5, corner 1 must carry the z rotation of 0.5.
        expectNear(fn->cornerRotations(5)[1], rotation, 1e-4f);
    }
}

TEST(GeoTriMeshFnTransforms, VertexTangentsAlignTheIncidentTriangles)
{
    // The right quad's u runs backwards: its triangles' dPdu point along -x,
    // and are turned round before they are summed.
    MeshData data;
    data.p = {V3f(0, 0, 0), V3f(1, 0, 0), V3f(2, 0, 0), V3f(0, 1, 0), V3f(1, 1, 0), V3f(2, 1, 0)};
    data.counts = {4, 4};
    // The right quad has ids 1, 2, 5, 4 and u 1, 0, 0, 1, so u falls from 1 at x = 1 to 0 at x =
    // 2. triangles[2], its first triangle, therefore has dPdu along -x.
    data.ids = {0, 1, 4, 3, 1, 2, 5, 4};
    data.u = {0, 1, 1, 0, 1, 0, 0, 1};
    data.v = {0, 0, 1, 1, 0, 0, 1, 1};
    const GeoObject::Ptr mesh = meshObject(data);
    setValues(mesh, "N", std::vector<V3f>(6, V3f(0, 0, 1)));
    setValues(mesh, "Pref", data.p);
    setValues(mesh, "Nref", std::vector<V3f>(6, V3f(0, 0, 1)));
    const GeoTriMeshFn::Ptr fn = makeFn(mesh, "Pref", "Nref");
    EXPECT_EQ(fn->triangles()[2].dPdu, V3f(-1, 0, 0));
    fn->buildTransforms();
    for (const TriVertex& vertex : fn->vertices()) {
        SCOPED_TRACE("vertex " + std::to_string(vertex.index));
        // Each vertex tangent matches the dPdu of its first incident triangle. Shared vertex 1
        // lists a left-quad triangle first and reads (1,0,0), while vertex 2 only touches the
        // right quad.
        expectNear(vertex.dPdu, vertex.triangles.front()->dPdu);
        expectNear(vertex.dPdv, V3f(0, 1, 0));
    }
    expectNear(fn->vertices()[1].dPdu, V3f(1, 0, 0));
}

TEST(GeoTriMeshFnTransforms, UnusableReferencePoseKeepsIdentities)
{
    struct Case
    {
        const char* name;
        const char* attribute;
        std::vector<V3f> values;
        bool removed;
    };
    // Each row spoils one input: P with 3 values for 25 points, Nref with 100, P entirely NaN, or
    // N removed. Positions come from "Pref", so the mesh stays valid, but the transforms keep zero
    // offsets and identity rotations.
    const std::vector<Case> cases{
        {"short P", "P", std::vector<V3f>(3, V3f(0.0f)), false},
        {"long Nref", "Nref", std::vector<V3f>(100, V3f(0, 0, 1)), false},
        {"NaN in P", "P", std::vector<V3f>(25, V3f(notANumber)), false},
        {"no N", "N", {}, true},
    };
    const M33f rotation = rotationAbout(V3f(1, 0, 0), 0.4f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GeoObject::Ptr mesh = posedMesh(rotation, V3f(1.0f));
        if (c.removed)
            mesh->removeAttribute(c.attribute);
        else
            setValues(mesh, c.attribute, c.values);
        const GeoTriMeshFn::Ptr fn = makeFn(mesh, "Pref", "Nref");
        ASSERT_TRUE(fn->valid());
        fn->buildTransforms();
        EXPECT_EQ(fn->pointOffsets(), std::vector<V3f>(25, V3f(0.0f)));
        for (size_t t = 0; t < fn->triangles().size(); ++t)
            EXPECT_EQ(fn->cornerRotations(t)[0], M33f());
    }
}

// ------------------------------------------------------------- bad input

TEST(GeoTriMeshFnBadInput, RefusedMeshesHaveNoSurface)
{
    struct Case
    {
        const char* name;
        std::function<void(const GeoObject::Ptr&)> spoil;
        const char* errorMentions;
    };
    // Each row spoils squareQuad (4 points, one quad) in one way, and the error must mention the
    // bad value or attribute. Sizes 4 + 3 need 7 ids where 4 exist, and the INT_MAX size is
    // likewise reported against "vertexId". Float positions count as a wrong type, and "faceIndex"
    // lacks a value for its one face.
    const std::vector<Case> cases{
        {"vertexId beyond the points",
         [](const GeoObject::Ptr& m) { setValues(m, "vertexId", std::vector<int>{0, 1, 99, 3}); }, "99"},
        {"negative vertexId",
         [](const GeoObject::Ptr& m) { setValues(m, "vertexId", std::vector<int>{0, -1, 2, 3}); }, "-1"},
        {"face sizes beyond vertexId",
         [](const GeoObject::Ptr& m) { setValues(m, "numFaceVertices", std::vector<int>{4, 3}); }, "vertexId"},
        {"huge face size",
         [](const GeoObject::Ptr& m) { setValues(m, "numFaceVertices", std::vector<int>{2147483647}); }, "vertexId"},
        {"negative face size",
         [](const GeoObject::Ptr& m) { setValues(m, "numFaceVertices", std::vector<int>{-2, 4}); }, "-2"},
        {"no vertexId", [](const GeoObject::Ptr& m) { m->removeAttribute("vertexId"); }, "vertexId"},
        {"no numFaceVertices", [](const GeoObject::Ptr& m) { m->removeAttribute("numFaceVertices"); },
         "numFaceVertices"},
        {"no positions", [](const GeoObject::Ptr& m) { m->removeAttribute("P"); }, "\"P\""},
        {"positions of another type",
         [](const GeoObject::Ptr& m) { setValues(m, "P", std::vector<float>{0, 1, 2, 3}); }, "\"P\""},
        {"positions without a sample",
         [](const GeoObject::Ptr& m) { m->setAttribute("P", boost::make_shared<Attribute<V3f>>(0)); }, "read"},
        {"NaN position",
         [](const GeoObject::Ptr& m) { m->getAttribute<V3f>("P")->writableValues()[2].y = notANumber; }, "position 2"},
        {"infinite position",
         [](const GeoObject::Ptr& m) {
             // Point 3 gets an infinite z, and the error must name it as "position 3".
             m->getAttribute<V3f>("P")->writableValues()[3].z = std::numeric_limits<float>::infinity();
         },
         "position 3"},
        {"short faceIndex", [](const GeoObject::Ptr& m) { setValues(m, "faceIndex", std::vector<int>{}); },
         "faceIndex"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GeoObject::Ptr mesh = meshObject(squareQuad());
        c.spoil(mesh);
        const GeoTriMeshFn::Ptr fn = makeFn(mesh);
        EXPECT_FALSE(fn->valid());
        EXPECT_NE(fn->error().find(c.errorMentions), std::string::npos) << fn->error();
        // A refused mesh keeps no triangles, vertices or edges.
        EXPECT_TRUE(fn->triangles().empty());
        EXPECT_TRUE(fn->vertices().empty());
        EXPECT_TRUE(fn->edges().empty());
        Query q;
        // Queries return false without writing the query, as the triangle sentinel shows.
        EXPECT_FALSE(closest(*fn, V3f(0.5f, 0.5f, 0.0f), q));
        EXPECT_FALSE(closestFacing(*fn, V3f(0.5f, 0.5f, 0.0f), V3f(0, 0, 1), q));
        EXPECT_EQ(q.triangle, -1);
        // getKdTree still returns a tree, but it is empty.
        EXPECT_TRUE(fn->getKdTree()->empty());
        // buildTransforms may still be called and leaves the offsets empty.
        fn->buildTransforms();
        EXPECT_TRUE(fn->pointOffsets().empty());
    }
}

TEST(GeoTriMeshFnBadInput, NullMeshIsRefused)
{
    const GeoTriMeshFn::Ptr fn = makeFn(GeoObject::Ptr());
    EXPECT_FALSE(fn->valid());
    // A null object is refused with an error, and buildTransforms and closestPoint remain
    // callable.
    EXPECT_FALSE(fn->error().empty());
    EXPECT_FALSE(fn->mesh());
    fn->buildTransforms();
    Query q;
    EXPECT_FALSE(closest(*fn, V3f(0.0f), q));
}

TEST(GeoTriMeshFnBadInput, MissingTextureCoordinatesReadAsZero)
{
    struct Case
    {
        const char* name;
        std::vector<float> u, v;
        bool removed;
    };
    // The second triangle reads face-vertices 0, 2 and 3. In the short row only face-vertex 0
    // exists (u 0.5, v 0.75), and 2 and 3 read as 0. u[1] = 0.25 belongs to the first triangle
    // only. Empty or removed attributes read 0 everywhere.
    const std::vector<Case> cases{
        {"u and v short", {0.5f, 0.25f}, {0.75f}, false},
        {"u and v empty", {}, {}, false},
        {"u and v missing", {}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshData data = squareQuad();
        data.u = c.u;
        data.v = c.v;
        const GeoObject::Ptr mesh = meshObject(data);
        if (c.removed) {
            mesh->removeAttribute("u");
            mesh->removeAttribute("v");
        }
        const GeoTriMeshFn::Ptr fn = makeFn(mesh);
        ASSERT_TRUE(fn->valid()) << fn->error();
        ASSERT_EQ(fn->triangles().size(), 2u);
        const TriFace& second = fn->triangles()[1]; // face-vertices 0, 2, 3
        const std::array<float, 3> u{c.u.empty() ? 0.0f : c.u[0], 0.0f, 0.0f};
        const std::array<float, 3> v{c.v.empty() ? 0.0f : c.v[0], 0.0f, 0.0f};
        EXPECT_EQ(second.u, u);
        EXPECT_EQ(second.v, v);
    }
}

TEST(GeoTriMeshFnBadInput, MeshWithoutPointsFindsNothing)
{
    const GeoTriMeshFn::Ptr fn = makeFn(meshObject(MeshData()));
    // A mesh with no points is accepted rather than refused, yet it has no triangles to find.
    EXPECT_TRUE(fn->valid());
    EXPECT_TRUE(fn->triangles().empty());
    Query q;
    EXPECT_FALSE(closestFacing(*fn, V3f(0.0f), V3f(0, 0, 1), q));
    EXPECT_EQ(q.triangle, -1);
    fn->buildTransforms();
    // buildTransforms leaves the offsets empty for a mesh with no points.
    EXPECT_TRUE(fn->pointOffsets().empty());
}
