// Cost of the instance node: a mesh of 100 triangles placed on 100,000
// points (by default), one copy per point, with the default parameters and
// with random scale, alignment and twist.
//
//   furlo-bench-instance [points]
//
// Each figure is the median of five graph evaluations with the node minus
// the median of five without it (the sources' copies of the inputs), on one
// thread and on every thread of the pool.
#include "GraphTiming.h"
#include "TestNodeTypes.h"
#include "zqFurloApplicationContext.h"
#include "zqFurloGraph.h"

#include <tbb/global_control.h>
#include <tbb/info.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using QZ::V3f;

namespace {

constexpr int rounds = 5;
constexpr int triangles = 100;

/// A strip of `triangles` triangles along +y, standing on the origin.
QZ::GeoObject::Ptr makeLeaf()
{
    auto leaf = boost::make_shared<QZ::GeoObject>("leaf", QZ::KindMesh);
    std::vector<V3f> p;
    // Each of the triangles / 2 + 1 rows adds a left and a right point, 0.02 apart along y, so the
    // default 100 triangles give 51 rows and 102 points.
    for (int k = 0; k <= triangles / 2; ++k) {
        p.emplace_back(-0.01f, 0.02f * float(k), 0.0f);
        p.emplace_back(0.01f, 0.02f * float(k), 0.0f);
    }
    std::vector<int> ids;
    // Each quad k between rows k and k + 1 becomes two triangles. For k = 0 the corners are 0, 1,
    // 3 and 0, 3, 2, so ids holds 3 * triangles entries.
    for (int k = 0; k < triangles / 2; ++k)
        for (int corner : {0, 1, 3, 0, 3, 2})
            ids.push_back(2 * k + corner);
    leaf->createAttribute<V3f>(QZ::attr::P, int(p.size()), 0)->writableValues() = p;
    leaf->createAttribute<V3f>(QZ::attr::N, int(p.size()), 0)->writableValues().assign(p.size(), V3f(0, 0, 1));
    // Every face has 3 vertices, so these counts sum to ids.size(), which the vertexId attribute
    // needs to match.
    leaf->createAttribute<int>(QZ::attr::numFaceVertices, triangles, 0)->writableValues().assign(triangles, 3);
    leaf->createAttribute<int>(QZ::attr::vertexId, int(ids.size()), 0)->writableValues() = ids;
    // u and v have one entry per face vertex, not per point, and are all zero.
    leaf->createAttribute<float>(QZ::attr::u, int(ids.size()), 0)->writableValues().assign(ids.size(), 0.0f);
    leaf->createAttribute<float>(QZ::attr::v, int(ids.size()), 0)->writableValues().assign(ids.size(), 0.0f);
    return leaf;
}

/// Particles on a grid with ids and varied normals.
QZ::GeoObject::Ptr makePoints(int count)
{
    auto points = boost::make_shared<QZ::GeoObject>("pts", QZ::KindParticles);
    std::vector<V3f>& p = points->createAttribute<V3f>(QZ::attr::P, count, 0)->writableValues();
    std::vector<V3f>& n = points->createAttribute<V3f>(QZ::attr::N, count, 0)->writableValues();
    std::vector<float>& ids = points->createAttribute<float>(QZ::attr::id, count, 0)->writableValues();
    for (int i = 0; i < count; ++i) {
        // The points form a grid 1000 wide along x and spaced 0.01, with each further thousand on
        // the next row along z. For example, i = 1234 lands at (0.34, 0, 0.01).
        p[size_t(i)] = V3f(float(i % 1000) * 0.01f, 0.0f, float(i / 1000) * 0.01f);
        // The tilt follows i % 7 and i % 5, so the normals repeat every 35 points. i = 0 gives (0,
        // 1, 0).
        n[size_t(i)] = V3f(0.1f * float(i % 7), 1.0f, 0.1f * float(i % 5)).normalized();
        ids[size_t(i)] = float(i);
    }
    return points;
}

zqFurloGraph::Ptr makeGraph(const QZ::GeoObject::Ptr& points, const QZ::GeoObject::Ptr& leaf,
                            const std::string& root, const std::string& parameters)
{
    auto graph = boost::make_shared<zqFurloGraph>();
    graph->addObject(points);
    graph->addObject(leaf);
    // root picks the node the graph evaluates. The instance node's input0 and input1 carry 1 and
    // 2, the id values of points1 and leaf1. merge1 is a source given both objects.
    const std::string text = "<furlo root=\"" + root +
                             "\" seed=\"3\"/>"
                             "<points1 type=\"bench_points\"><id type=\"1\" value=\"1\"/></points1>"
                             "<leaf1 type=\"bench_leaf\"><id type=\"1\" value=\"2\"/></leaf1>"
                             "<merge1 type=\"bench_both\"><id type=\"1\" value=\"4\"/></merge1>"
                             "<node1 type=\"instance\"><id type=\"1\" value=\"3\"/><input0 type=\"8\" value=\"1\"/>"
                             "<input1 type=\"8\" value=\"2\"/>" +
                             parameters + "</node1>";
    graph->document().load_string(text.c_str());
    return graph;
}

} // namespace

int main(int argc, char* argv[])
{
    // A non-numeric argument makes std::atoi return 0. That gives zero instances and divides zero
    // by the timed seconds.
    const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
    registerTestNodeTypes();
    // both keeps the default kinds, while the other two settings are limited to one kind each.
    TestSourceSettings pointsOnly, leafOnly, both;
    pointsOnly.kinds = {QZ::KindParticles};
    leafOnly.kinds = {QZ::KindMesh};
    registerTestSource("bench_points", pointsOnly);
    registerTestSource("bench_leaf", leafOnly);
    registerTestSource("bench_both", both);
    const QZ::GeoObject::Ptr points = makePoints(count);
    const QZ::GeoObject::Ptr leaf = makeLeaf();
    // This is 102 with the default triangle count, and it scales the output-points rate.
    const double leafPoints = double(leaf->findValues<V3f>(QZ::attr::P)->size());

    const std::vector<std::pair<const char*, std::string>> variants = {
        {"default parameters", ""},
        {"random scale, alignment and twist", "<scaleVariation type=\"3\" value=\"0.3\"/>"
                                              "<alignmentVariation type=\"3\" value=\"0.2\"/>"
                                              "<twistVariation type=\"3\" value=\"1\"/>"},
    };
    std::printf("instance: a mesh of %d triangles (%.0f points) on %d points, median of %d, the sources' copies "
                "removed\n",
                triangles, leafPoints, count, rounds);
    const int all = tbb::info::default_concurrency();
    for (int threads : {1, all}) {
        // The limit lasts for the rest of this iteration, so the baseline and both variants run
        // under the same thread cap.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, size_t(threads));
        // The baseline evaluates merge1 alone, so the sources' copies of both inputs are measured
        // without the instance node.
        const double copy =
            medianSeconds(rounds, [&] { return makeGraph(points, leaf, "merge1", ""); });
        std::printf("%d thread%s (source copies %.3f s):\n", threads, threads == 1 ? "" : "s", copy);
        for (const auto& variant : variants) {
            const double with = medianSeconds(rounds, [&] { return makeGraph(points, leaf, "node1", variant.second); });
            // This is the node's own cost. With 100,000 points and 102 leaf points, the last
            // figure divides 10.2 million output points by it.
            const double seconds = with - copy;
            std::printf("  %-36s %7.3f s   %10.0f instances/s   %12.0f output points/s\n", variant.first, seconds,
                        double(count) / seconds, double(count) * leafPoints / seconds);
        }
        // On a one-thread pool the second pass would only repeat the first.
        if (all == 1)
            break;
    }
    return 0;
}
