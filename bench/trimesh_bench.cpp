// Cost of the triangle-mesh function set on a torus of about 100,000
// triangles: construction, the kd-tree, buildTransforms, and closest-point
// queries on one thread and through tbb::parallel_for.
//
//   furlo-bench-trimesh [rings [queries]]
//
// The torus has `rings` x (rings * 4 / 5) quads (default 250 x 200, 100,000
// triangles); its current pose is its reference pose rotated and moved, so
// buildTransforms does all its passes. Queries are random points within a
// tenth of the tube radius of the surface. Every figure is the best of
// several rounds.
#include "GeoTriMeshFn.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <Imath/ImathQuat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

using QZ::GeoObject;
using QZ::GeoTriMeshFn;
using QZ::V3f;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int rounds = 5;
// The tube's centre circle has radius 10 and the tube radius 3; because 3 < 10, the surface does
// not intersect itself.
constexpr float majorRadius = 10.0f;
constexpr float minorRadius = 3.0f;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

template <typename T>
void setValues(const GeoObject::Ptr& object, const char* name, const std::vector<T>& values)
{
    // Sizes the attribute to the vector and copies the whole vector into it.
    object->createAttribute<T>(name, int(values.size()), 0)->writableValues() = values;
}

// offset moves the point along the surface normal at (a, b); for example, a = 0, b = 0, offset 0
// gives r = 13 and the point (13, 0, 0).
V3f torusPoint(float a, float b, float offset)
{
    const float r = majorRadius + (minorRadius + offset) * std::cos(b);
    return V3f(r * std::cos(a), r * std::sin(a), (minorRadius + offset) * std::sin(b));
}

V3f torusNormal(float a, float b)
{
    // This is the unit direction in which torusPoint's offset moves a point.
    return V3f(std::cos(b) * std::cos(a), std::cos(b) * std::sin(a), std::sin(b));
}

// Vertex (i, j) has index j * rings + i.
GeoObject::Ptr makeTorus(int rings, int sides)
{
    const float pi2 = 6.2831853f;
    std::vector<V3f> pref, nref, p, n;
    for (int j = 0; j < sides; ++j) {
        for (int i = 0; i < rings; ++i) {
            const float a = pi2 * float(i) / float(rings), b = pi2 * float(j) / float(sides);
            pref.push_back(torusPoint(a, b, 0.0f));
            nref.push_back(torusNormal(a, b));
        }
    }
    // The current pose is the reference pose rotated by 0.7 radians about the normalized (1, 2, 3)
    // axis and then moved by (1, 2, 3), so P and N differ from Pref and Nref everywhere.
    Imath::Quatf q;
    q.setAxisAngle(V3f(1, 2, 3).normalized(), 0.7f);
    const QZ::M33f rotation = q.toMatrix33();
    for (size_t k = 0; k < pref.size(); ++k) {
        p.push_back(pref[k] * rotation + V3f(1, 2, 3));
        n.push_back(nref[k] * rotation);
    }
    std::vector<int> counts, ids;
    std::vector<float> u, v;
    for (int j = 0; j < sides; ++j) {
        for (int i = 0; i < rings; ++i) {
            counts.push_back(4);
            for (auto [ci, cj] : {std::pair(i, j), std::pair(i + 1, j), std::pair(i + 1, j + 1), std::pair(i, j + 1)}) {
                // The modulo closes the seams by reusing the first row and column of points, while
                // u and v use the unwrapped indices. For example, with rings = 250, corner ci =
                // 250 refers to point 0 but gets u = 1.
                ids.push_back((cj % sides) * rings + ci % rings);
                u.push_back(float(ci) / float(rings));
                v.push_back(float(cj) / float(sides));
            }
        }
    }
    auto mesh = boost::make_shared<GeoObject>("torus", QZ::KindMesh);
    setValues(mesh, QZ::attr::Pref, pref);
    setValues(mesh, QZ::attr::Nref, nref);
    setValues(mesh, QZ::attr::P, p);
    setValues(mesh, QZ::attr::N, n);
    setValues(mesh, QZ::attr::numFaceVertices, counts);
    setValues(mesh, QZ::attr::vertexId, ids);
    setValues(mesh, QZ::attr::u, u);
    setValues(mesh, QZ::attr::v, v);
    return mesh;
}

std::vector<V3f> makeQueries(size_t count)
{
    std::mt19937 generator(99);
    std::uniform_real_distribution<float> angle(0.0f, 6.2831853f);
    // Queries lie within ±0.3 of the surface of the unrotated reference torus.
    std::uniform_real_distribution<float> offset(-0.1f * minorRadius, 0.1f * minorRadius);
    std::vector<V3f> queries(count);
    for (V3f& query : queries) {
        const float a = angle(generator), b = angle(generator);
        query = torusPoint(a, b, offset(generator));
    }
    return queries;
}

// checksum is the sum of the final round's distances, used to compare the serial run with the
// parallel one.
struct QueryRun
{
    double seconds;
    double checksum;
};

/// Runs every query, serially or in parallel, with or without the facing
/// direction (the outward normal of the torus there).
QueryRun runQueries(const GeoTriMeshFn& fn, const std::vector<V3f>& queries, bool parallel, bool facing)
{
    std::vector<float> distances(queries.size());
    auto body = [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i != r.end(); ++i) {
            V3f point, normal, barycentric;
            int64_t triangle = -1;
            const V3f& query = queries[i];
            // This subtracts the nearest point on the centre circle, giving the vector from the
            // tube's centre to the query, which points along the outward normal with length about
            // 3 plus the offset.
            const V3f direction = V3f(query.x, query.y, 0.0f).normalized() * -majorRadius + query;
            const bool found = facing ? fn.closestPoint(query, direction, point, normal, barycentric, triangle)
                                      : fn.closestPoint(query, point, normal, barycentric, triangle);
            // A miss stores -1, and that value still enters the checksum.
            distances[i] = found ? (point - query).length() : -1.0f;
        }
    };
    double best = 1e30;
    for (int round = 0; round < rounds; ++round) {
        const Clock::time_point start = Clock::now();
        const tbb::blocked_range<size_t> all(0, queries.size(), 256);
        // The serial case runs the same body over the whole range on the calling thread.
        if (parallel)
            tbb::parallel_for(all, body);
        else
            body(all);
        best = std::min(best, secondsSince(start));
    }
    // Every round overwrites all distances, so the checksum reflects the last round only.
    double checksum = 0.0;
    for (float d : distances)
        checksum += d;
    return {best, checksum};
}

} // namespace

int main(int argc, char* argv[])
{
    // With the default 250 rings, sides is 200, which gives 50,000 quads and the 100,000 triangles
    // of the header; both counts are at least 3.
    const int rings = argc > 1 ? std::max(3, std::atoi(argv[1])) : 250;
    const int sides = std::max(3, rings * 4 / 5);
    const size_t queryCount = argc > 2 ? size_t(std::max(1, std::atoi(argv[2]))) : 500000;
    const GeoObject::Ptr mesh = makeTorus(rings, sides);
    const std::vector<V3f> queries = makeQueries(queryCount);

    double construction = 1e30, tree = 1e30, transforms = 1e30;
    GeoTriMeshFn::Ptr fn;
    // Each round constructs a new function set, so every round times construction, the tree and
    // the transforms from scratch; fn keeps the last one for the queries.
    for (int round = 0; round < rounds; ++round) {
        Clock::time_point start = Clock::now();
        fn = boost::make_shared<GeoTriMeshFn>(mesh, QZ::attr::Pref, QZ::attr::Nref);
        construction = std::min(construction, secondsSince(start));
        start = Clock::now();
        fn->getKdTree();
        tree = std::min(tree, secondsSince(start));
        start = Clock::now();
        fn->buildTransforms();
        transforms = std::min(transforms, secondsSince(start));
    }
    // Validity is checked only after the timing loop, so a refused mesh is still timed before the
    // program exits with status 1.
    if (!fn->valid()) {
        std::fprintf(stderr, "the torus was refused: %s\n", fn->error().c_str());
        return 1;
    }

    std::printf("torus of %zu triangles, %zu points, %d threads, best of %d\n", fn->triangles().size(),
                fn->vertices().size(), tbb::this_task_arena::max_concurrency(), rounds);
    std::printf("construction                 %9.2f ms\n", construction * 1e3);
    std::printf("kd-tree (getKdTree)          %9.2f ms\n", tree * 1e3);
    std::printf("buildTransforms              %9.2f ms\n", transforms * 1e3);
    for (bool facing : {false, true}) {
        const QueryRun serial = runQueries(*fn, queries, false, facing);
        const QueryRun parallel = runQueries(*fn, queries, true, facing);
        // Both runs write each distance to its own index and sum the distances in index order, so
        // exact equality holds only if every query found the same point.
        if (serial.checksum != parallel.checksum) {
            std::fprintf(stderr, "parallel queries differ from serial ones\n");
            return 1;
        }
        const char* kind = facing ? "closestPoint, direction (k=5)" : "closestPoint (k=1)          ";
        std::printf("%s  1 thread  %9.0f queries/s\n", kind, double(queryCount) / serial.seconds);
        std::printf("%s  parallel  %9.0f queries/s\n", kind, double(queryCount) / parallel.seconds);
    }
    return 0;
}
