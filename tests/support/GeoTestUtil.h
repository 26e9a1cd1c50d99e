// Building geometry objects in tests and reading their attributes back.
#pragma once

#include "GeoObject.h"

#include <boost/make_shared.hpp>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

/// Sets (creating it when needed) the attribute `name` of `object` to `values`;
/// returns the stored values.
template <typename T>
std::vector<T>& setValues(QZ::GeoObject& object, const std::string& name, const std::vector<T>& values)
{
    std::vector<T>& stored = object.createAttribute<T>(name, 0, 0)->writableValues();
    stored = values;
    return stored;
}

template <typename T>
std::vector<T>& setValues(const QZ::GeoObject::Ptr& object, const std::string& name, const std::vector<T>& values)
{
    return setValues(*object, name, values);
}

/// A copy of the values of the attribute `name` of type T; empty when the
/// object or such an attribute is missing.
template <typename T>
std::vector<T> valuesOf(const QZ::GeoObject& object, const std::string& name)
{
    auto attribute = object.getAttribute<T>(name);
    return attribute ? attribute->values() : std::vector<T>();
}

template <typename T>
std::vector<T> valuesOf(const QZ::GeoObject::Ptr& object, const std::string& name)
{
    return object ? valuesOf<T>(*object, name) : std::vector<T>();
}

/// The values of the attribute `name` of type T; throws (failing the test)
/// when the object has no such attribute.
template <typename T>
const std::vector<T>& requiredValuesOf(const QZ::GeoObject& object, const std::string& name)
{
    auto attribute = object.getAttribute<T>(name);
    if (!attribute)
        throw std::runtime_error("no attribute " + name + " of the expected type on " + object.name());
    return attribute->values();
}

/// The names of the objects of a container or of graph data, in order.
template <typename Objects>
std::vector<std::string> objectNames(const Objects& objects)
{
    std::vector<std::string> names;
    for (size_t i = 0; i < objects.objectCount(); ++i)
        names.push_back(objects.object(i)->name());
    return names;
}

// ------------------------------------------------------------------ points and fibres

/// A Particles object with the positions "P".
inline QZ::GeoObject::Ptr particles(const std::string& name, const std::vector<QZ::V3f>& points)
{
    auto object = boost::make_shared<QZ::GeoObject>(name, QZ::KindParticles);
    setValues(*object, "P", points);
    return object;
}

/// A Fibres object of one fibre per id, `vertices` vertices each, with
/// "numVertices", "rootID", "id" and "P"; vertex v of fibre f sits at (f, v, 0).
inline QZ::GeoObject::Ptr fibres(const std::string& name, const std::vector<int>& ids, int vertices)
{
    auto object = boost::make_shared<QZ::GeoObject>(name, QZ::KindFibres);
    const int count = int(ids.size());
    std::vector<int> rootIds;
    std::vector<QZ::V3f> points;
    for (int f = 0; f < count; ++f) {
        rootIds.push_back(f * vertices);
        for (int v = 0; v < vertices; ++v)
            points.emplace_back(float(f), float(v), 0.0f);
    }
    setValues(*object, "numVertices", std::vector<int>(size_t(count), vertices));
    setValues(*object, "rootID", rootIds);
    setValues(*object, "id", ids);
    setValues(*object, "P", points);
    return object;
}

/// A Fibres object from the vertices of each fibre, with "numVertices",
/// "rootID", float "id" (fibre j has id 100 + j) and "P".
inline QZ::GeoObject::Ptr fibresFromCurves(const std::string& name, const std::vector<std::vector<QZ::V3f>>& curves)
{
    auto object = boost::make_shared<QZ::GeoObject>(name, QZ::KindFibres);
    std::vector<QZ::V3f> points;
    std::vector<int> counts, roots;
    std::vector<float> ids;
    for (const std::vector<QZ::V3f>& curve : curves) {
        roots.push_back(int(points.size()));
        counts.push_back(int(curve.size()));
        ids.push_back(100.0f + float(ids.size()));
        points.insert(points.end(), curve.begin(), curve.end());
    }
    setValues(*object, "P", points);
    setValues(*object, "numVertices", counts);
    setValues(*object, "rootID", roots);
    setValues(*object, "id", ids);
    return object;
}

/// A Strands object of one strand per curve, with "numVertices" and "P",
/// and "N" (one normal per strand) when normals are given.
inline QZ::GeoObject::Ptr strands(const std::string& name, const std::vector<std::vector<QZ::V3f>>& curves,
                                  const std::vector<QZ::V3f>& normals = {})
{
    auto object = boost::make_shared<QZ::GeoObject>(name, QZ::KindStrands);
    std::vector<int> counts;
    std::vector<QZ::V3f> points;
    for (const auto& curve : curves) {
        counts.push_back(int(curve.size()));
        points.insert(points.end(), curve.begin(), curve.end());
    }
    setValues(*object, "numVertices", counts);
    setValues(*object, "P", points);
    if (!normals.empty())
        setValues(*object, "N", normals);
    return object;
}

// ------------------------------------------------------------------ meshes

/// The arrays of a polygon mesh: points, vertex count per face, the point
/// of each face-vertex, and (optionally) u/v per face-vertex and N per point.
struct MeshData
{
    std::vector<QZ::V3f> p;
    std::vector<int> counts;
    std::vector<int> ids;
    std::vector<float> u;
    std::vector<float> v;
    std::vector<QZ::V3f> n;
};

/// A Mesh object with "P", "numFaceVertices", "vertexId", "u" and "v" from
/// `data`, and "N" when `data` has normals.
inline QZ::GeoObject::Ptr meshObject(const MeshData& data, const std::string& name = "skin")
{
    auto mesh = boost::make_shared<QZ::GeoObject>(name, QZ::KindMesh);
    setValues(*mesh, "P", data.p);
    if (!data.n.empty())
        setValues(*mesh, "N", data.n);
    setValues(*mesh, "numFaceVertices", data.counts);
    setValues(*mesh, "vertexId", data.ids);
    setValues(*mesh, "u", data.u);
    setValues(*mesh, "v", data.v);
    return mesh;
}

/// The order in which a grid quad lists its corners, from corner (i, j):
/// IFirst goes on to (i+1, j), (i+1, j+1), (i, j+1), so that the quad faces
/// along i × j (+z for a grid in x and y); JFirst goes on to (i, j+1),
/// (i+1, j+1), (i+1, j) and faces along j × i (+y for a grid in x and z).
enum class GridWinding { IFirst, JFirst };

/// The face-vertices of an n × n grid of quads over (n + 1)² points, point
/// (i, j) numbered j (n + 1) + i; face f is at column i = f % n, row j = f / n.
/// Each face-vertex is given as its (i, j).
inline std::vector<std::pair<int, int>> gridCorners(int n, GridWinding winding)
{
    const std::pair<int, int> iFirst[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    const std::pair<int, int> jFirst[4] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
    const auto& order = winding == GridWinding::IFirst ? iFirst : jFirst;
    std::vector<std::pair<int, int>> corners;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
            for (const auto& offset : order)
                corners.emplace_back(i + offset.first, j + offset.second);
    return corners;
}

/// The point ids of gridCorners(n, winding).
inline std::vector<int> gridFaceVertices(int n, GridWinding winding)
{
    std::vector<int> ids;
    for (const auto& corner : gridCorners(n, winding))
        ids.push_back(corner.second * (n + 1) + corner.first);
    return ids;
}

/// An n × n grid of quads over the points pointAt(i, j), i and j in 0 .. n,
/// wound `winding`, with u = i / n and v = j / n per face-vertex.
template <typename PointAt>
MeshData quadGrid(int n, GridWinding winding, PointAt pointAt)
{
    MeshData data;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i)
            data.p.push_back(pointAt(i, j));
    data.counts.assign(size_t(n * n), 4);
    for (const auto& corner : gridCorners(n, winding)) {
        data.ids.push_back(corner.second * (n + 1) + corner.first);
        data.u.push_back(float(corner.first) / float(n));
        data.v.push_back(float(corner.second) / float(n));
    }
    return data;
}

/// A flat n × n grid of quads covering [0, size]² in x and z in the y = 0
/// plane, facing up: N = +y per point, faces wound JFirst, u = x / size and
/// v = z / size per face-vertex.
inline MeshData flatGrid(int n, float size)
{
    MeshData data = quadGrid(n, GridWinding::JFirst, [=](int i, int j) {
        return QZ::V3f(size * float(i) / float(n), 0.0f, size * float(j) / float(n));
    });
    data.n.assign(data.p.size(), QZ::V3f(0, 1, 0));
    return data;
}

/// meshObject(flatGrid(n, size), name).
inline QZ::GeoObject::Ptr gridMesh(const std::string& name, int n, float size)
{
    return meshObject(flatGrid(n, size), name);
}

/// The square [0, size]² in x and z at y = 0, moved to start at `corner`,
/// as one quad facing up over the points (0, 0, 0) (size, 0, 0)
/// (size, 0, size) (0, 0, size): N = +y per point, face-vertices 0 3 2 1,
/// u = x / size and v = z / size per face-vertex.
inline QZ::GeoObject::Ptr squareFacingUp(const std::string& name, float size = 1.0f,
                                         const QZ::V3f& corner = QZ::V3f(0.0f))
{
    const QZ::V3f unit[4] = {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}};
    MeshData data;
    for (const QZ::V3f& p : unit)
        data.p.push_back(corner + size * p);
    data.n.assign(4, QZ::V3f(0, 1, 0));
    data.counts = {4};
    data.ids = {0, 3, 2, 1};
    for (int id : data.ids) {
        data.u.push_back(unit[id].x);
        data.v.push_back(unit[id].z);
    }
    return meshObject(data, name);
}

/// One quad over [0, size]² in x and y at z = 0, moved by `shift`, facing +z:
/// points (0, 0) (size, 0) (size, size) (0, size), u = x / size, v = y / size.
inline MeshData squareQuad(float size = 1.0f, const QZ::V3f& shift = QZ::V3f(0.0f))
{
    MeshData data;
    data.p = {QZ::V3f(0, 0, 0) + shift, QZ::V3f(size, 0, 0) + shift, QZ::V3f(size, size, 0) + shift,
              QZ::V3f(0, size, 0) + shift};
    data.counts = {4};
    data.ids = {0, 1, 2, 3};
    data.u = {0, 1, 1, 0};
    data.v = {0, 0, 1, 1};
    return data;
}
