/*
 * Turns a polygon mesh object into a triangle surface that can be queried for closest points and
 * surface frames. Construction checks the attributes, fan-triangulates each face in parallel,
 * links each vertex to the triangles around it through flat offset arrays, and gives each triangle
 * a normal and texture tangents. A mesh it cannot use is refused, which logs the reason and leaves
 * an empty surface. Edges, the kd tree over the points and the pose transforms are each built on
 * first request, and they rely on the vertex and triangle arrays not moving, since they hold raw
 * pointers into them.
 */
#include "GeoTriMeshFn.h"

#include "GeoLog.h"
#include "GeoNames.h"
#include "SystemMemory.h"

#include <Imath/ImathQuat.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <cmath>
#include <utility>

namespace QZ {

namespace {

bool isFinite(const V3f& p)
{
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

float coordAt(const std::vector<float>* coords, size_t i)
{
    // Missing or short u/v arrays give 0 for that corner instead of failing the mesh.
    return coords && i < coords->size() ? (*coords)[i] : 0.0f;
}

/// The unit direction within the triangle along which `along` grows while
/// `across` stays constant; zero when `across` does not vary.
V3f tangentAlong(const std::array<V3f, 3>& p, const std::array<float, 3>& across, const std::array<float, 3>& along)
{
    // Any non-finite coordinate makes the tangent zero rather than NaN.
    for (int k = 0; k < 3; ++k)
        if (!std::isfinite(across[k]) || !std::isfinite(along[k]))
            return V3f(0.0f);
    // Three compares sort the corner indices by `across`, so lo, mid and hi hold its smallest,
    // middle and largest values.
    std::array<int, 3> o{0, 1, 2};
    if (across[o[1]] < across[o[0]])
        std::swap(o[0], o[1]);
    if (across[o[2]] < across[o[1]]) {
        std::swap(o[1], o[2]);
        if (across[o[1]] < across[o[0]])
            std::swap(o[0], o[1]);
    }
    const int lo = o[0], mid = o[1], hi = o[2];
    const float range = across[hi] - across[lo];
    // A range below FLT_EPSILON means `across` is flat over the triangle, so there is no direction
    // to return.
    if (!(range >= FLT_EPSILON))
        return V3f(0.0f);
    // q is the point on edge lo-hi with the same `across` as corner mid, so q-mid lies on a line
    // of constant `across`. For example, across {0, 0.5, 1} and along {0, 1, 0} give h = 0.5 and q
    // at the midpoint of p0-p2, where along is 0. Since along is 1 at mid, the direction is p1 -
    // q.
    const float h = (across[mid] - across[lo]) / range;
    const V3f q = p[lo] * (1.0f - h) + p[hi] * h;
    const float alongAtQ = (1.0f - h) * along[lo] + h * along[hi];
    const V3f direction = along[mid] < alongAtQ ? q - p[mid] : p[mid] - q;
    return direction.normalized();
}

/// Texture-space tangents of a triangle at positions p; zero for a triangle
/// without area, whose texture frame is undefined.
void triangleTangents(const std::array<V3f, 3>& p, const TriFace& triangle, V3f& dPdu, V3f& dPdv)
{
    // A zero cross product normalizes to zero, which marks a triangle without area.
    if (((p[1] - p[0]) % (p[2] - p[0])).normalized() == V3f(0.0f)) {
        dPdu = dPdv = V3f(0.0f);
        return;
    }
    // dPdu follows u while v is held constant; dPdv is the other way round.
    dPdu = tangentAlong(p, triangle.v, triangle.u);
    dPdv = tangentAlong(p, triangle.u, triangle.v);
}

std::array<V3f, 3> cornerPositions(const std::vector<V3f>& points, const TriFace& triangle)
{
    // There is no bounds check: corners were checked against the point count in checkFaces, and
    // the pose arrays are checked to hold one value per point.
    return {points[size_t(triangle.corners[0])], points[size_t(triangle.corners[1])],
            points[size_t(triangle.corners[2])]};
}

Imath::V3d toDouble(const V3f& p)
{
    return Imath::V3d(p.x, p.y, p.z);
}

/// Parameter in [0, 1] of the point of segment a-b closest to `point`.
double closestOnSegment(const Imath::V3d& point, const Imath::V3d& a, const Imath::V3d& b)
{
    const Imath::V3d ab = b - a;
    const double length2 = ab ^ ab;
    // A zero-length segment gives parameter 0, its start point.
    if (!(length2 > 0.0))
        return 0.0;
    return std::clamp(((point - a) ^ ab) / length2, 0.0, 1.0);
}

/// Closest point of a triangle without area: the best point on its edges.
void closestOnEdges(const Imath::V3d& point, const Imath::V3d& p0, const Imath::V3d& p1, const Imath::V3d& p2,
                    double& s, double& t)
{
    const double l01 = closestOnSegment(point, p0, p1);
    const double l02 = closestOnSegment(point, p0, p2);
    const double l12 = closestOnSegment(point, p1, p2);
    // Each edge's best point is written as (s, t) in p0 + s e0 + t e1. Edge p0-p1 has t = 0, edge
    // p0-p2 has s = 0, and edge p1-p2 has s + t = 1.
    const std::array<std::pair<double, double>, 3> candidates{
        std::make_pair(l01, 0.0), std::make_pair(0.0, l02), std::make_pair(1.0 - l12, l12)};
    double best = INFINITY;
    for (const auto& [cs, ct] : candidates) {
        const Imath::V3d q = p0 + (p1 - p0) * cs + (p2 - p0) * ct;
        const double distance2 = (point - q).length2();
        // The compare is strict, so on a tie the earlier edge wins. If every distance is NaN, s
        // and t keep the caller's values.
        if (distance2 < best) {
            best = distance2;
            s = cs;
            t = ct;
        }
    }
}

/// The parameters (s, t) of the closest point by the seven regions of the
/// triangle's parameter plane, with e0 = p1 - p0, e1 = p2 - p0 and
/// diff = p0 - point.
void closestByRegion(double a, double b, double c, double d, double e, double det, double& s, double& t)
{
    // s and t start scaled by det. s + t <= det is the side of the line s + t = 1 that holds the
    // triangle, and region 0 divides by det to get the unclamped parameters.
    s = b * e - c * d;
    t = b * d - a * e;
    if (s + t <= det) {
        if (s < 0.0) {
            if (t < 0.0) { // region 4
                if (d < 0.0) {
                    t = 0.0;
                    // Each clamp takes the one-dimensional minimum along an edge and pins it to
                    // that edge's ends: -d / a on t = 0, or -e / c on s = 0.
                    s = -d >= a ? 1.0 : -d / a;
                } else {
                    s = 0.0;
                    t = e >= 0.0 ? 0.0 : (-e >= c ? 1.0 : -e / c);
                }
            } else { // region 3
                s = 0.0;
                t = e >= 0.0 ? 0.0 : (-e >= c ? 1.0 : -e / c);
            }
        } else if (t < 0.0) { // region 5
            t = 0.0;
            s = d >= 0.0 ? 0.0 : (-d >= a ? 1.0 : -d / a);
        } else { // region 0
            s /= det;
            t /= det;
        }
        return;
    }
    if (s < 0.0) { // region 2
        const double tmp0 = b + d;
        const double tmp1 = c + e;
        // Regions 2 and 6 lie beyond a vertex; comparing the edge derivatives picks between the
        // edge s + t = 1 and the neighbouring edge.
        if (tmp1 > tmp0) {
            const double numer = tmp1 - tmp0;
            const double denom = a - 2.0 * b + c;
            s = numer >= denom ? 1.0 : numer / denom;
            t = 1.0 - s;
        } else {
            s = 0.0;
            t = tmp1 <= 0.0 ? 1.0 : (e >= 0.0 ? 0.0 : -e / c);
        }
    } else if (t < 0.0) { // region 6
        const double tmp0 = b + e;
        const double tmp1 = a + d;
        if (tmp1 > tmp0) {
            const double numer = tmp1 - tmp0;
            const double denom = a - 2.0 * b + c;
            t = numer >= denom ? 1.0 : numer / denom;
            s = 1.0 - t;
        } else {
            t = 0.0;
            s = tmp1 <= 0.0 ? 1.0 : (d >= 0.0 ? 0.0 : -d / a);
        }
    } else { // region 1
        // Region 1 lies beyond s + t = 1 only, so the answer is the quadratic's minimum along that
        // edge, clamped to [0, 1].
        const double numer = c + e - b - d;
        if (numer <= 0.0) {
            s = 0.0;
        } else {
            const double denom = a - 2.0 * b + c;
            s = numer >= denom ? 1.0 : numer / denom;
        }
        t = 1.0 - s;
    }
}

/// The rotation taking `from` to `to`; identity when either has no direction.
Imath::Quatf rotationBetween(const V3f& from, const V3f& to)
{
    Imath::Quatf q;
    // A default-built quaternion is the identity, which is returned when either vector is zero.
    if (from.length2() > 0.0f && to.length2() > 0.0f)
        q.setRotation(from, to);
    return q;
}

/// Rotation of a corner's frame (normal, tangent, bitangent) from the
/// reference pose to the current pose.
M33f cornerRotation(const V3f& tangentCur, const V3f& normalCur, const V3f& tangentRef, const V3f& normalRef)
{
    // Both frames are made orthonormal around their normals: bitangent = tangent x normal, and
    // then the tangent is rebuilt as bitangent x normal.
    const V3f bitangentCur = (tangentCur % normalCur).normalized();
    const V3f frameTangentCur = (bitangentCur % normalCur).normalized();
    const V3f bitangentRef = (tangentRef % normalRef).normalized();
    const V3f frameTangentRef = (bitangentRef % normalRef).normalized();

    // The normals are aligned first. Then the reference tangent, carried by that rotation, is
    // turned onto the current tangent, and finally the bitangent carried by both. The product is
    // the whole corner rotation.
    const Imath::Quatf q1 = rotationBetween(normalRef, normalCur);
    const Imath::Quatf q2 = rotationBetween(frameTangentRef * q1, frameTangentCur);
    const Imath::Quatf q21 = q2 * q1;
    const Imath::Quatf q3 = rotationBetween(bitangentRef * q21, bitangentCur);
    return (q3 * q21).toMatrix33();
}

bool allFinite(const std::vector<V3f>& values)
{
    // An empty vector counts as finite.
    return std::all_of(values.begin(), values.end(), isFinite);
}

} // namespace

float closestPointOnTriangle(const V3f& point, const V3f& p0, const V3f& p1, const V3f& p2, float& s, float& t)
{
    // Returns the squared distance and the parameters of the closest point p0 + s (p1 - p0) + t
    // (p2 - p0). For example, triangle (0,0,0), (1,0,0), (0,1,0) with query (0.25, 0.25, 1) gives
    // a = c = det = 1, b = 0 and d = e = -0.25. That is region 0, with s = t = 0.25 and a squared
    // distance of 1.
    const Imath::V3d q = toDouble(point), a0 = toDouble(p0), a1 = toDouble(p1), a2 = toDouble(p2);
    const Imath::V3d e0 = a1 - a0, e1 = a2 - a0, diff = a0 - q;
    const double a = e0 ^ e0, b = e0 ^ e1, c = e1 ^ e1, d = e0 ^ diff, e = e1 ^ diff;
    // det equals |e0 x e1|^2, so the test below compares the squared sine of the corner angle at
    // p0 with 1e-12.
    const double det = a * c - b * b;
    double ds = 0.0, dt = 0.0;
    // Below this the triangle is a sliver whose parameter plane is noise.
    if (det > 1e-12 * a * c)
        closestByRegion(a, b, c, d, e, det, ds, dt);
    else
        closestOnEdges(q, a0, a1, a2, ds, dt);
    s = float(ds);
    t = float(dt);
    return float((q - (a0 + e0 * ds + e1 * dt)).length2());
}

// ---------------------------------------------------------------- TriFace

float TriFace::area() const
{
    const V3f& p0 = cornerVertex(0)->position;
    const V3f& p1 = cornerVertex(1)->position;
    const V3f& p2 = cornerVertex(2)->position;
    return 0.5f * ((p1 - p0) % (p2 - p0)).length();
}

void TriFace::textureCoords(float (&uOut)[3], float (&vOut)[3]) const
{
    std::copy(u.begin(), u.end(), uOut);
    std::copy(v.begin(), v.end(), vOut);
}

const TriVertex* TriFace::cornerVertex(int corner) const
{
    // Returns a pointer into the mesh's vertex array, which stays valid only while that array is
    // not resized.
    return meshVertices + corners[size_t(corner)];
}

// ---------------------------------------------------------- construction

struct GeoTriMeshFn::FaceInput
{
    // References and pointers into the mesh's attribute values; the optional ones are null when
    // their attribute is missing.
    const std::vector<int>& counts;
    const std::vector<int>& ids;
    const std::vector<int>* faceIds;
    const std::vector<float>* u;
    const std::vector<float>* v;
};

struct GeoTriMeshFn::ReferencePose
{
    // Pointers into the mesh's attribute values, filled only when readReferencePose succeeds.
    const std::vector<V3f>* p = nullptr;
    const std::vector<V3f>* pref = nullptr;
    const std::vector<V3f>* n = nullptr;
    const std::vector<V3f>* nref = nullptr;
};

// The shared position vector is made before build runs, because refuse clears it through the
// pointer.
GeoTriMeshFn::GeoTriMeshFn(const GeoObject::Ptr& mesh, const std::string& positionName,
                           const std::string& normalName)
    : mMesh(mesh), mPointPositions(boost::make_shared<std::vector<V3f>>())
{
    // Reading attribute values can throw; the exception is turned into a refusal, so nothing
    // escapes from build.
    try {
        build(positionName, normalName);
    } catch (const std::exception& e) {
        refuse(std::string("its attributes cannot be read (") + e.what() + ")");
    }
}

GeoTriMeshFn::~GeoTriMeshFn() = default;

void GeoTriMeshFn::build(const std::string& positionName, const std::string& normalName)
{
    if (!readAttributes(positionName, normalName))
        return;
    const std::vector<V3f>& points = mPositions->values();
    const boost::shared_ptr<Attribute<int>> faceIds = mMesh->getAttribute<int>(attr::faceIndex);
    const FaceInput faces{mFaceVertexCounts->values(), mVertexIds->values(),
                          faceIds ? &faceIds->values() : nullptr, mUCoords ? &mUCoords->values() : nullptr,
                          mVCoords ? &mVCoords->values() : nullptr};
    size_t triangleCount = 0;
    // Both checks run before anything is allocated, so a refused mesh builds nothing.
    if (!checkPositions(points) || !checkFaces(faces, points.size(), triangleCount))
        return;
    readNormals(points.size());
    // Vertices are made before triangles because each triangle keeps a pointer to the vertex
    // array; the links and frames come last because they read the triangles.
    makeVertices(points);
    triangulate(faces, triangleCount);
    linkTriangles();
    computeTriangleFrames();
}

bool GeoTriMeshFn::readAttributes(const std::string& positionName, const std::string& normalName)
{
    if (!mMesh) {
        refuse("no mesh object was given");
        return false;
    }
    mPositions = mMesh->getAttribute<V3f>(positionName);
    // A missing named attribute falls back to "P", and likewise to "N" for normals.
    if (!mPositions)
        mPositions = mMesh->getAttribute<V3f>(attr::P);
    mNormals = mMesh->getAttribute<V3f>(normalName);
    if (!mNormals)
        mNormals = mMesh->getAttribute<V3f>(attr::N);
    mVertexIds = mMesh->getAttribute<int>(attr::vertexId);
    mFaceVertexCounts = mMesh->getAttribute<int>(attr::numFaceVertices);
    mUCoords = mMesh->getAttribute<float>(attr::u);
    mVCoords = mMesh->getAttribute<float>(attr::v);
    // u and v are optional; of the three required attributes, only the first one missing is
    // reported.
    if (!mPositions)
        refuse("it has no V3f position attribute \"" + positionName + "\"" +
               (positionName == attr::P ? std::string() : " or \"P\""));
    else if (!mVertexIds)
        refuse("it has no int attribute \"vertexId\"");
    else if (!mFaceVertexCounts)
        refuse("it has no int attribute \"numFaceVertices\"");
    return valid();
}

bool GeoTriMeshFn::checkPositions(const std::vector<V3f>& points)
{
    // Corners and vertices index points with int, so more than INT_MAX points cannot be addressed.
    if (points.size() > size_t(INT_MAX)) {
        refuse("it has more points than an int can index");
        return false;
    }
    const auto bad = std::find_if_not(points.begin(), points.end(), isFinite);
    if (bad != points.end()) {
        refuse("position " + std::to_string(bad - points.begin()) + " is not finite");
        return false;
    }
    return true;
}

bool GeoTriMeshFn::checkFaces(const FaceInput& faces, size_t pointCount, size_t& triangleCount)
{
    const std::vector<int>& counts = faces.counts;
    const std::vector<int>& ids = faces.ids;
    size_t faceVertices = 0;
    triangleCount = 0;
    for (size_t face = 0; face < counts.size(); ++face) {
        if (counts[face] < 0) {
            refuse("face " + std::to_string(face) + " has " + std::to_string(counts[face]) + " vertices");
            return false;
        }
        faceVertices += size_t(counts[face]);
        // The running total is checked after each face, so the index loop below never reads past
        // vertexId; entries beyond the total are ignored.
        if (faceVertices > ids.size()) {
            refuse("\"numFaceVertices\" asks for more face-vertices than the " + std::to_string(ids.size()) +
                   " of \"vertexId\"");
            return false;
        }
        // Fan triangulation gives n - 2 triangles per face and none for faces of 0 to 2 vertices.
        // Counts {4, 3} give 3 triangles over 7 face-vertices.
        triangleCount += size_t(std::max(counts[face] - 2, 0));
    }
    for (size_t i = 0; i < faceVertices; ++i) {
        if (ids[i] < 0 || size_t(ids[i]) >= pointCount) {
            refuse("\"vertexId\" entry " + std::to_string(i) + " is " + std::to_string(ids[i]) + ", outside the " +
                   std::to_string(pointCount) + " points");
            return false;
        }
    }
    // A longer faceIndex is accepted; only a shorter one is refused.
    if (faces.faceIds && faces.faceIds->size() < counts.size()) {
        refuse("\"faceIndex\" has " + std::to_string(faces.faceIds->size()) + " entries for " +
               std::to_string(counts.size()) + " faces");
        return false;
    }
    return true;
}

void GeoTriMeshFn::readNormals(size_t pointCount)
{
    if (!mNormals)
        return;
    const std::vector<V3f>& normals = mNormals->values();
    // Normals are used only when there is one per point. Any other count is dropped without a
    // message, and face normals are used instead.
    if (normals.size() != pointCount)
        return;
    if (!allFinite(normals)) {
        logError("its normals are not all finite; face normals are used instead");
        return;
    }
    mPointNormals = normals;
}

void GeoTriMeshFn::makeVertices(const std::vector<V3f>& points)
{
    *mPointPositions = points;
    mVertices.resize(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        mVertices[i].index = int(i);
        mVertices[i].position = points[i];
    }
}

void GeoTriMeshFn::triangulate(const FaceInput& faces, size_t triangleCount)
{
    // Where each face's corners and triangles start, so that faces fill in parallel.
    const size_t faceCount = faces.counts.size();
    std::vector<size_t> firstCorner(faceCount + 1, 0), firstTriangle(faceCount + 1, 0);
    for (size_t face = 0; face < faceCount; ++face) {
        const size_t n = size_t(faces.counts[face]);
        firstCorner[face + 1] = firstCorner[face] + n;
        // Prefix sums give each face its own range of face-vertices and triangles, so the parallel
        // fill below writes disjoint triangles.
        firstTriangle[face + 1] = firstTriangle[face] + (n > 2 ? n - 2 : 0);
    }
    makeRoom(mTriangles, triangleCount);
    mTriangles.resize(triangleCount);
    parallelForEach(0, faceCount, 256, [&](size_t face) {
        const size_t offset = firstCorner[face];
        size_t next = firstTriangle[face];
        for (size_t k = 0; next < firstTriangle[face + 1]; ++k, ++next) {
            TriFace& triangle = mTriangles[next];
            // The fan starts at the face's first corner: triangle k uses corners 0, k + 1 and k +
            // 2. A quad at offset 4 gives (4, 5, 6) and (4, 6, 7).
            const std::array<size_t, 3> faceVertex{offset, offset + 1 + k, offset + 2 + k};
            for (size_t j = 0; j < 3; ++j) {
                triangle.corners[j] = faces.ids[faceVertex[j]];
                triangle.u[j] = coordAt(faces.u, faceVertex[j]);
                triangle.v[j] = coordAt(faces.v, faceVertex[j]);
            }
            triangle.meshVertices = mVertices.data();
            triangle.triangleIndex = int64_t(next);
            // The source face is the faceIndex entry when there is one, otherwise the face's own
            // position.
            triangle.faceIndex = faces.faceIds ? int64_t((*faces.faceIds)[face]) : int64_t(face);
        }
    });
}

void GeoTriMeshFn::linkTriangles()
{
    const size_t pointCount = mVertices.size();
    // Each corner puts its triangle on its vertex once.
    std::vector<size_t>& firstSlot = mTriangleOffsets;
    firstSlot.assign(pointCount + 1, 0);
    for (const TriFace& triangle : mTriangles)
        for (int corner : triangle.corners)
            ++firstSlot[size_t(corner) + 1];
    for (size_t i = 0; i < pointCount; ++i)
        firstSlot[i + 1] += firstSlot[i];

    assignValues(mVertexTriangles, 3 * mTriangles.size(), static_cast<TriFace*>(nullptr));
    std::vector<size_t> triangleCounts(pointCount, 0);
    for (TriFace& triangle : mTriangles)
        for (int corner : triangle.corners) {
            const size_t a = size_t(corner);
            // A triangle with a repeated corner is listed twice on that vertex. These pointers
            // into mTriangles stay valid only while that vector is not resized.
            mVertexTriangles[firstSlot[a] + triangleCounts[a]++] = &triangle;
        }
    for (size_t i = 0; i < pointCount; ++i)
        mVertices[i].triangles = PointerSpan<TriFace>(mVertexTriangles.data() + firstSlot[i], triangleCounts[i]);
}

void GeoTriMeshFn::linkEdges()
{
    const size_t pointCount = mVertices.size();
    // Each corner gives its vertex at most two edges (towards the next
    // corner and from the previous one): vertex i has the slots from
    // 2 * (its first triangle slot) on.
    const std::vector<size_t>& firstSlot = mTriangleOffsets;
    // The room is twice the triangle slots: vertex i owns the slots from 2 * firstSlot[i], and
    // they cannot overflow because each corner adds at most two edges to its vertex.
    std::vector<TriEdge*> slots(6 * mTriangles.size(), nullptr);
    makeRoom(mEdges, 3 * mTriangles.size());
    mEdges.resize(3 * mTriangles.size());
    mTriangleEdges.assign(mTriangles.size(), std::array<TriEdge*, 3>{});
    std::vector<size_t> edgeCounts(pointCount, 0);
    // Beside each vertex's edge slots, the point at each edge's other end:
    // an edge is found again without reading the edges themselves.
    std::vector<int> otherEnds(slots.size(), -1);
    size_t usedEdges = 0;
    size_t overShared = 0;

    for (size_t t = 0; t < mTriangles.size(); ++t) {
        TriFace& triangle = mTriangles[t];
        for (size_t j = 0; j < 3; ++j) {
            const size_t a = size_t(triangle.corners[j]);
            const size_t b = size_t(triangle.corners[(j + 1) % 3]);
            const size_t aSlots = 2 * firstSlot[a];
            TriEdge* edge = nullptr;
            // Each edge is stored in the slots of both its end points, so it is found whichever
            // direction the triangle that made it walked it.
            for (size_t e = 0; e < edgeCounts[a] && !edge; ++e)
                if (size_t(otherEnds[aSlots + e]) == b)
                    edge = slots[aSlots + e];
            if (edge) {
                // A third or later triangle overwrites secondTriangle and is counted. For example,
                // triangles (0, 1, 2) and (0, 2, 3) make edges 01, 12, 20, 23 and 30, with 02
                // found again and shared, so 5 of the 6 slots are used.
                overShared += edge->secondTriangle ? 1 : 0;
                edge->secondTriangle = &triangle;
            } else {
                edge = &mEdges[usedEdges++];
                edge->vertices = {&mVertices[a], &mVertices[b]};
                edge->firstTriangle = &triangle;
                const size_t aSlot = aSlots + edgeCounts[a]++;
                slots[aSlot] = edge;
                otherEnds[aSlot] = int(b);
                const size_t bSlot = 2 * firstSlot[b] + edgeCounts[b]++;
                slots[bSlot] = edge;
                otherEnds[bSlot] = int(a);
            }
            mTriangleEdges[t][j] = edge;
        }
    }
    // The used slots of each vertex are then packed into flat offset-indexed arrays.
    mEdgeOffsets.assign(pointCount + 1, 0);
    for (size_t i = 0; i < pointCount; ++i)
        mEdgeOffsets[i + 1] = mEdgeOffsets[i] + edgeCounts[i];
    mVertexEdges.resize(mEdgeOffsets[pointCount]);
    for (size_t i = 0; i < pointCount; ++i)
        std::copy_n(slots.begin() + std::ptrdiff_t(2 * firstSlot[i]), edgeCounts[i],
                    mVertexEdges.begin() + std::ptrdiff_t(mEdgeOffsets[i]));
    // Most edges are shared by two triangles: about half the room made
    // for them is in use.
    packEdges(usedEdges);

    if (overShared > 0)
        logInfo("Mesh '" + mMesh->name() + "' has " + std::to_string(overShared) +
                " edges used by more than two triangles; each keeps its first and its last");
}

void GeoTriMeshFn::packEdges(size_t count)
{
    // Each pointer is rebased by its offset from the old array start. The old storage is freed
    // when `packed`, which holds it after the swap, goes out of scope.
    std::vector<TriEdge> packed(mEdges.begin(), mEdges.begin() + std::ptrdiff_t(count));
    const TriEdge* const oldFirst = mEdges.data();
    auto moved = [&](TriEdge*& edge) {
        if (edge)
            edge = packed.data() + (edge - oldFirst);
    };
    parallelForEach(0, mTriangleEdges.size(), 1024, [&](size_t i) {
        for (TriEdge*& edge : mTriangleEdges[i])
            moved(edge);
    });
    for (TriEdge*& edge : mVertexEdges)
        moved(edge);
    mEdges.swap(packed);
}

const std::vector<TriEdge>& GeoTriMeshFn::edges() const
{
    // Made on first use from the triangles, which are set at construction;
    // the edges point back at them and at the vertices as any edge does.
    mEdgesOnce.run([this] { const_cast<GeoTriMeshFn*>(this)->linkEdges(); });
    return mEdges;
}

const std::array<TriEdge*, 3>& GeoTriMeshFn::triangleEdges(size_t index) const
{
    edges();
    // There is no bounds check: index must be below the triangle count.
    return mTriangleEdges[index];
}

PointerSpan<TriEdge> GeoTriMeshFn::vertexEdges(size_t index) const
{
    edges();
    const size_t first = mEdgeOffsets[index];
    // Vertex i's edges run from mEdgeOffsets[i] up to mEdgeOffsets[i + 1].
    return PointerSpan<TriEdge>(mVertexEdges.data() + first, mEdgeOffsets[index + 1] - first);
}

void GeoTriMeshFn::computeTriangleFrames()
{
    const std::vector<V3f>& points = *mPointPositions;
    mQueryTriangles.resize(mTriangles.size());
    parallelForEach(0, mTriangles.size(), 1, [&](size_t i) {
        TriFace& triangle = mTriangles[i];
        const std::array<V3f, 3> p = cornerPositions(points, triangle);
        // A triangle without area gets a zero normal and zero tangents.
        triangle.normal = ((p[1] - p[0]) % (p[2] - p[0])).normalized();
        triangleTangents(p, triangle, triangle.dPdu, triangle.dPdv);
        // The query copy keeps only the corners and the normal, which is all the closest-point
        // search reads.
        mQueryTriangles[i] = {triangle.corners, triangle.normal};
    });
}

void GeoTriMeshFn::refuse(const std::string& reason)
{
    logError("it cannot be used as a surface: " + reason);
    // Everything that was built is emptied, so a refused mesh behaves as one with no points or
    // triangles. The positions are cleared in place because the vector is shared.
    mError = reason;
    mTriangles.clear();
    mVertices.clear();
    mVertexTriangles.clear();
    mTriangleOffsets.clear();
    mQueryTriangles.clear();
    mPointPositions->clear();
    mPointNormals.clear();
}

void GeoTriMeshFn::logError(const std::string& message) const
{
    const std::string name = mMesh ? mMesh->name() : std::string();
    QZ::logError("Mesh '" + name + "': " + message);
}

// ----------------------------------------------------------------- queries

const KDTree<float>& GeoTriMeshFn::kdTree() const
{
    mKdTreeOnce.run([this] {
        auto tree = boost::make_shared<KDTree<float>>();
        // The tree shares ownership of the position vector instead of copying it.
        tree->build(boost::shared_ptr<const std::vector<V3f>>(mPointPositions));
        mKdTree = tree;
    });
    return *mKdTree;
}

boost::shared_ptr<KDTree<float>> GeoTriMeshFn::getKdTree() const
{
    kdTree();
    return mKdTree;
}

bool GeoTriMeshFn::closestPoint(const V3f& query, V3f& point, V3f& normal, V3f& barycentric,
                                int64_t& triangleIndex) const
{
    return findClosest(query, nullptr, point, normal, barycentric, triangleIndex);
}

bool GeoTriMeshFn::closestPoint(const V3f& query, const V3f& direction, V3f& point, V3f& normal,
                                V3f& barycentric, int64_t& triangleIndex) const
{
    return findClosest(query, &direction, point, normal, barycentric, triangleIndex);
}

bool GeoTriMeshFn::findClosest(const V3f& query, const V3f* direction, V3f& point, V3f& normal, V3f& barycentric,
                               int64_t& triangleIndex) const
{
    constexpr size_t maxNearest = 5;
    size_t nearest[maxNearest];
    float distances[maxNearest];
    // The search asks for one nearest point for a plain query. With a direction it asks for five,
    // because the direction filter can skip every triangle of the nearest point.
    const size_t found = kdTree().knnSearch(query, direction ? maxNearest : 1, nearest, distances);

    const std::vector<V3f>& points = *mPointPositions;
    float best = FLT_MAX;
    size_t bestTriangle = SIZE_MAX;
    float bestS = 0.0f, bestT = 0.0f;
    for (size_t rank = 0; rank < found; ++rank) {
        const size_t vertex = nearest[rank];
        // Only triangles touching the found points are candidates, so the result is the closest
        // point on those triangles.
        for (size_t slot = mTriangleOffsets[vertex]; slot < mTriangleOffsets[vertex + 1]; ++slot) {
            const size_t index = size_t(mVertexTriangles[slot] - mTriangles.data());
            const QueryTriangle& triangle = mQueryTriangles[index];
            // With a direction, triangles whose normal points against it are skipped.
            if (direction && (triangle.normal ^ *direction) < 0.0f)
                continue;
            // A triangle touching a nearer found point was already measured at that point's rank.
            if (examinedBefore(triangle, nearest, rank))
                continue;
            float s, t;
            const float distance2 = closestPointOnTriangle(query, points[size_t(triangle.corners[0])],
                                                           points[size_t(triangle.corners[1])],
                                                           points[size_t(triangle.corners[2])], s, t);
            if (distance2 < best) {
                best = distance2;
                bestTriangle = index;
                bestS = s;
                bestT = t;
            }
        }
    }
    // If there is no candidate, the method returns false and leaves the outputs untouched.
    if (bestTriangle == SIZE_MAX)
        return false;
    const QueryTriangle& triangle = mQueryTriangles[bestTriangle];
    // The weights follow corners 0, 1 and 2: s belongs to corner 1 and t to corner 2.
    barycentric = V3f(1.0f - bestS - bestT, bestS, bestT);
    point = points[size_t(triangle.corners[0])] * barycentric.x + points[size_t(triangle.corners[1])] * barycentric.y +
            points[size_t(triangle.corners[2])] * barycentric.z;
    normal = normalAt(triangle, barycentric);
    // triangleIndex is the number stored on the triangle, which is its position after
    // triangulation.
    triangleIndex = mTriangles[bestTriangle].triangleIndex;
    return true;
}

/// Whether the triangle has a corner at one of the nearer vertices, whose
/// triangles were all looked at already.
bool GeoTriMeshFn::examinedBefore(const QueryTriangle& triangle, const size_t* nearest, size_t rank)
{
    for (size_t earlier = 0; earlier < rank; ++earlier)
        for (int corner : triangle.corners)
            if (size_t(corner) == nearest[earlier])
                return true;
    return false;
}

V3f GeoTriMeshFn::normalAt(const QueryTriangle& triangle, const V3f& barycentric) const
{
    if (mPointNormals.empty())
        return triangle.normal;
    const V3f& n0 = mPointNormals[size_t(triangle.corners[0])];
    const V3f& n1 = mPointNormals[size_t(triangle.corners[1])];
    const V3f& n2 = mPointNormals[size_t(triangle.corners[2])];
    return (n0 * barycentric.x + n1 * barycentric.y + n2 * barycentric.z).normalized();
}

// -------------------------------------------------------------- transforms

void GeoTriMeshFn::buildTransforms()
{
    mTransformsOnce.run([this] {
        // Offsets start at zero, so a mesh without a usable pose keeps zero offsets and no
        // rotations, and cornerRotations then answers with identities.
        mPointOffsets.assign(mVertices.size(), V3f(0.0f));
        ReferencePose pose;
        if (!readReferencePose(pose))
            return;
        // Each point's offset is its current position minus its reference position.
        parallelForEach(0, mVertices.size(), 1, [&](size_t i) { mPointOffsets[i] = (*pose.p)[i] - (*pose.pref)[i]; });
        mCornerRotations.resize(mTriangles.size());
        parallelForEach(0, mTriangles.size(), 1,
                        [&](size_t i) { buildCornerRotations(mTriangles[i], pose, mCornerRotations[i]); });
        parallelForEach(0, mVertices.size(), 1, [&](size_t i) { buildVertexTangents(mVertices[i]); });
    });
}

bool GeoTriMeshFn::readReferencePose(ReferencePose& pose) const
{
    if (!valid())
        return false;
    const auto p = mMesh->getAttribute<V3f>(attr::P);
    const auto pref = mMesh->getAttribute<V3f>(attr::Pref);
    const auto n = mMesh->getAttribute<V3f>(attr::N);
    const auto nref = mMesh->getAttribute<V3f>(attr::Nref);
    // Without Pref or Nref there is no pose, and nothing is logged; the failures below are logged.
    if (!pref || !nref)
        return false;
    if (!p || !n) {
        logError("it has \"Pref\" and \"Nref\" but no \"P\" or \"N\"; its pose transforms stay identities");
        return false;
    }
    try {
        pose = {&p->values(), &pref->values(), &n->values(), &nref->values()};
    } catch (const std::exception& e) {
        logError(std::string("its pose cannot be read (") + e.what() + "); its pose transforms stay identities");
        return false;
    }
    const size_t count = mVertices.size();
    // All four arrays must hold one finite value per point, because corner rotations index them by
    // point.
    for (const std::vector<V3f>* values : {pose.p, pose.pref, pose.n, pose.nref}) {
        if (values->size() != count) {
            logError("\"P\", \"Pref\", \"N\" and \"Nref\" do not all have one value for each of its " +
                     std::to_string(count) + " points; its pose transforms stay identities");
            return false;
        }
        if (!allFinite(*values)) {
            logError("its pose holds values that are not finite; its pose transforms stay identities");
            return false;
        }
    }
    return true;
}

const std::array<M33f, 3>& GeoTriMeshFn::cornerRotations(size_t index) const
{
    static const std::array<M33f, 3> identities;
    // An index out of range, including before or without built transforms, gives three identity
    // matrices.
    return index < mCornerRotations.size() ? mCornerRotations[index] : identities;
}

void GeoTriMeshFn::buildCornerRotations(const TriFace& triangle, const ReferencePose& pose,
                                        std::array<M33f, 3>& rotations) const
{
    V3f dPdu, dPdv;
    triangleTangents(cornerPositions(*pose.p, triangle), triangle, dPdu, dPdv);
    // Each pose gets one tangent per triangle, the normalized sum of its u and v tangents. That
    // tangent is paired with each corner's own point normal.
    const V3f tangentCur = (dPdu + dPdv).normalized();
    triangleTangents(cornerPositions(*pose.pref, triangle), triangle, dPdu, dPdv);
    const V3f tangentRef = (dPdu + dPdv).normalized();
    for (size_t k = 0; k < 3; ++k) {
        const size_t i = size_t(triangle.corners[k]);
        rotations[k] = cornerRotation(tangentCur, (*pose.n)[i], tangentRef, (*pose.nref)[i]);
    }
}

void GeoTriMeshFn::buildVertexTangents(TriVertex& vertex) const
{
    // Triangle tangents were computed from the construction positions at
    // construction; they are reused as they are.
    V3f sumU(0.0f), sumV(0.0f);
    // Tangents facing against the first triangle's are flipped before summing, so triangles whose
    // texture runs the other way do not cancel. A vertex with no triangles gets zero tangents.
    const TriFace* first = vertex.triangles.empty() ? nullptr : vertex.triangles.front();
    for (const TriFace* triangle : vertex.triangles) {
        const bool flipU = triangle != first && (triangle->dPdu ^ first->dPdu) < 0.0f;
        const bool flipV = triangle != first && (triangle->dPdv ^ first->dPdv) < 0.0f;
        sumU += flipU ? -triangle->dPdu : triangle->dPdu;
        sumV += flipV ? -triangle->dPdv : triangle->dPdv;
    }
    vertex.dPdu = sumU.normalized();
    vertex.dPdv = sumV.normalized();
}

} // namespace QZ
