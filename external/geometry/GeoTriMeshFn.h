// GeoTriMeshFn: a polygon mesh as triangles with adjacency, texture-space
// frames, closest-point queries and the transforms from its reference pose to
// its current pose.
#pragma once

#include "GeoNames.h"
#include "GeoObject.h"
#include "KDTree.h"
#include "Parallel.h"

#include <Imath/ImathMatrix.h>

#include <boost/shared_ptr.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace QZ {

using Imath::M33f;

struct TriEdge;
struct TriFace;

/// A read-only run of pointers held in one of the function set's arrays;
/// iterates like the vector it stands for.
template <typename T>
class PointerSpan
{
public:
    PointerSpan() = default;
    PointerSpan(T* const* first, size_t count) : mFirst(first), mCount(count) {}

    T* const* begin() const { return mFirst; }
    T* const* end() const { return mFirst + mCount; }
    size_t size() const { return mCount; }
    bool empty() const { return mCount == 0; }
    T* operator[](size_t i) const { return mFirst[i]; }
    T* front() const { return mFirst[0]; }

private:
    T* const* mFirst = nullptr;
    size_t mCount = 0;
};

/// One point of the mesh. Its edges are listed by the function set
/// (GeoTriMeshFn::vertexEdges).
struct TriVertex
{
    PointerSpan<TriFace> triangles; ///< incident triangles, in creation order (once per corner)
    int index = 0;                  ///< the point index
    V3f position{0.0f};             ///< construction-pose position
    V3f dPdu{0.0f};                 ///< averaged unit tangents, set by buildTransforms
    V3f dPdv{0.0f};
};

/// An edge shared by the triangles that run along it.
struct TriEdge
{
    std::array<TriVertex*, 2> vertices{}; ///< the ends, in the order the edge was first met
    TriFace* firstTriangle = nullptr;
    TriFace* secondTriangle = nullptr;    ///< null for a border edge
};

/// One triangle of the fan triangulation. A mesh holds one per triangle for
/// as long as fur is made on it, so the record stays small: its edges and the
/// corner rotations, which only a reference pose gives, are kept by the
/// function set (GeoTriMeshFn::triangleEdges, GeoTriMeshFn::cornerRotations).
struct TriFace
{
    std::array<int, 3> corners{};            ///< point indices
    std::array<float, 3> u{};                ///< texture coordinates per corner
    std::array<float, 3> v{};
    V3f normal{0.0f};                        ///< unit face normal; zero when degenerate
    V3f dPdu{0.0f};                          ///< unit direction of increasing u; zero when undefined
    V3f dPdv{0.0f};
    const TriVertex* meshVertices = nullptr; ///< the function set's vertices, which `corners` index
    int64_t triangleIndex = 0;
    int64_t faceIndex = 0;                   ///< the mesh face it came from

    /// Half the length of (p1 - p0) x (p2 - p0).
    float area() const;
    void textureCoords(float (&uOut)[3], float (&vOut)[3]) const;
    /// The vertex at corner 0, 1 or 2.
    const TriVertex* cornerVertex(int corner) const;
};

/// The closest point to `point` on triangle (p0, p1, p2): returns the
/// squared distance and sets s, t so that the point is
/// (1 - s - t) p0 + s p1 + t p2. Degenerate triangles are measured by their
/// edges.
float closestPointOnTriangle(const V3f& point, const V3f& p0, const V3f& p1, const V3f& p2, float& s, float& t);

/// The triangulated surface of a mesh object. Built once, then read from
/// many threads; only the kd-tree and the transforms are added later.
///
/// A mesh whose data cannot be triangulated safely (no positions, no
/// "vertexId" or "numFaceVertices", a negative face size, face sizes summing
/// beyond "vertexId", a point index out of range, a short "faceIndex", a
/// non-finite position) is refused: the error is logged, valid() is false,
/// and the function set has no vertices or triangles.
class GeoTriMeshFn
{
public:
    using Ptr = boost::shared_ptr<GeoTriMeshFn>;

    /// Positions from `positionName` (else "P") and normals from
    /// `normalName` (else "N") of `mesh`.
    GeoTriMeshFn(const GeoObject::Ptr& mesh, const std::string& positionName = attr::P,
                 const std::string& normalName = attr::N);
    virtual ~GeoTriMeshFn();
    GeoTriMeshFn(const GeoTriMeshFn&) = delete;
    GeoTriMeshFn& operator=(const GeoTriMeshFn&) = delete;

    bool valid() const { return mError.empty(); }
    /// Why the mesh was refused; empty when valid.
    const std::string& error() const { return mError; }

    const std::vector<TriFace>& triangles() const { return mTriangles; }
    const std::vector<TriVertex>& vertices() const { return mVertices; }
    /// The vertices' positions alone, packed: vertices()[i].position is
    /// pointPositions()[i].
    const std::vector<V3f>& pointPositions() const { return *mPointPositions; }
    /// The edges, one per pair of points that a triangle joins. They are
    /// made on the first call of edges(), triangleEdges() or vertexEdges():
    /// no node reads them, and for a large mesh they weigh as much as its
    /// triangles.
    const std::vector<TriEdge>& edges() const;
    /// Edge j of triangle `index` joins its corner j and corner (j+1) mod 3.
    const std::array<TriEdge*, 3>& triangleEdges(size_t index) const;
    /// The edges incident to vertex `index`.
    PointerSpan<TriEdge> vertexEdges(size_t index) const;
    const GeoObject::Ptr& mesh() const { return mMesh; }
    const boost::shared_ptr<Attribute<V3f>>& positions() const { return mPositions; }
    const boost::shared_ptr<Attribute<V3f>>& normals() const { return mNormals; }
    /// Current "P" minus the reference position, one per vertex once
    /// buildTransforms has run; zeros without a reference pose.
    const std::vector<V3f>& pointOffsets() const { return mPointOffsets; }
    /// The reference-to-current rotation of each corner of triangle `index`;
    /// identities until buildTransforms has found a reference pose.
    const std::array<M33f, 3>& cornerRotations(size_t index) const;

    /// The kd-tree over the vertex positions, built on first call.
    boost::shared_ptr<KDTree<float>> getKdTree() const;

    /// The closest surface point to `query` among the triangles around its
    /// nearest vertex: the point, the normal there, the barycentric
    /// coordinates of the triangle's corners and the triangle's index.
    /// Returns false, leaving every output untouched, when nothing is found.
    bool closestPoint(const V3f& query, V3f& point, V3f& normal, V3f& barycentric, int64_t& triangleIndex) const;
    /// The same among the triangles around the 5 nearest vertices, skipping
    /// triangles whose normal points against `direction`.
    bool closestPoint(const V3f& query, const V3f& direction, V3f& point, V3f& normal, V3f& barycentric,
                      int64_t& triangleIndex) const;

    /// Computes pointOffsets, the corner rotations and the vertex tangents,
    /// once; concurrent first calls build once.
    void buildTransforms();
    bool transformsBuilt() const { return mTransformsOnce.built(); }

private:
    struct FaceInput;
    struct ReferencePose;
    /// What a closest-point query reads of a triangle, packed apart from
    /// the large TriFace records.
    struct QueryTriangle
    {
        std::array<int, 3> corners;
        V3f normal;
    };

    void build(const std::string& positionName, const std::string& normalName);
    bool readAttributes(const std::string& positionName, const std::string& normalName);
    bool checkPositions(const std::vector<V3f>& points);
    bool checkFaces(const FaceInput& faces, size_t pointCount, size_t& triangleCount);
    void readNormals(size_t pointCount);
    void makeVertices(const std::vector<V3f>& points);
    void triangulate(const FaceInput& faces, size_t triangleCount);
    void linkTriangles();
    void linkEdges();
    /// Moves the first `count` edges to storage of their size; every
    /// pointer to an edge follows.
    void packEdges(size_t count);
    void computeTriangleFrames();
    void refuse(const std::string& reason);
    void logError(const std::string& message) const;

    const KDTree<float>& kdTree() const;
    bool findClosest(const V3f& query, const V3f* direction, V3f& point, V3f& normal, V3f& barycentric,
                     int64_t& triangleIndex) const;
    static bool examinedBefore(const QueryTriangle& triangle, const size_t* nearest, size_t rank);
    V3f normalAt(const QueryTriangle& triangle, const V3f& barycentric) const;

    bool readReferencePose(ReferencePose& pose) const;
    void buildCornerRotations(const TriFace& triangle, const ReferencePose& pose, std::array<M33f, 3>& rotations) const;
    void buildVertexTangents(TriVertex& vertex) const;

    boost::shared_ptr<Attribute<V3f>> mPositions;
    boost::shared_ptr<Attribute<V3f>> mNormals;
    boost::shared_ptr<Attribute<int>> mVertexIds;
    boost::shared_ptr<Attribute<int>> mFaceVertexCounts;
    boost::shared_ptr<Attribute<float>> mUCoords;
    boost::shared_ptr<Attribute<float>> mVCoords;
    std::vector<TriVertex> mVertices;
    std::vector<TriFace> mTriangles;
    GeoObject::Ptr mMesh;
    mutable boost::shared_ptr<KDTree<float>> mKdTree;
    BuildOnce mTransformsOnce;
    std::vector<V3f> mPointOffsets;
    std::vector<std::array<M33f, 3>> mCornerRotations; ///< per triangle; empty without a reference pose

    std::string mError;
    // The vertex positions as one array (what the kd-tree indexes), and the
    // normals when they can be blended per vertex.
    boost::shared_ptr<std::vector<V3f>> mPointPositions;
    std::vector<V3f> mPointNormals;
    // Storage of every vertex's triangle and edge lists; the triangles of
    // vertex i are at [mTriangleOffsets[i], mTriangleOffsets[i + 1]).
    std::vector<TriFace*> mVertexTriangles;
    std::vector<size_t> mTriangleOffsets;
    std::vector<QueryTriangle> mQueryTriangles;
    mutable BuildOnce mKdTreeOnce;
    // The edges and the lists that point at them, made on first use; the
    // edges of vertex i are at [mEdgeOffsets[i], mEdgeOffsets[i + 1]).
    std::vector<TriEdge> mEdges;
    std::vector<std::array<TriEdge*, 3>> mTriangleEdges;
    std::vector<TriEdge*> mVertexEdges;
    std::vector<size_t> mEdgeOffsets;
    mutable BuildOnce mEdgesOnce;
};

} // namespace QZ
