// Cost of the clumping node: a million fibres of 16 vertices each pulled
// towards the nearest of ten thousand clump fibres, on the default pool.
//
//   furlo-bench-clumping [fibres [vertices per fibre]]
//
// Each figure is the graph evaluation with the clumping node minus the same
// graph without it (the source nodes' copies of the inputs), best of several
// rounds, divided by the number of vertices.
#include "GraphTiming.h"
#include "TestNodeTypes.h"
#include "zqFurloApplicationContext.h"
#include "zqFurloGraph.h"

#include <Imath/ImathRandom.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

using QZ::V3f;

namespace {

// Each graph is evaluated this many times, and the fastest round is kept.
constexpr int rounds = 3;
// The clump count stays fixed whatever fibre count is given on the command line.
constexpr int clumpCount = 10000;

/// Fibres on a square of side 100 rooted at (x, 0, z), slightly wavy, 0.1
/// apart between vertices.
QZ::GeoObject::Ptr makeFibres(const std::string& name, int fibres, int vertices, unsigned salt)
{
    auto object = boost::make_shared<QZ::GeoObject>(name, QZ::KindFibres);
    const size_t n = size_t(fibres);
    // Every fibre has the same vertex count. Per-fibre attributes hold `fibres` values, and P and
    // strandu hold fibres * vertices values.
    object->createAttribute<int>(QZ::attr::numVertices, fibres, 0)->writableValues().assign(n, vertices);
    std::vector<int>& rootIds = object->createAttribute<int>(QZ::attr::rootID, fibres, 0)->writableValues();
    std::vector<float>& ids = object->createAttribute<float>(QZ::attr::id, fibres, 0)->writableValues();
    std::vector<V3f>& normals = object->createAttribute<V3f>(QZ::attr::N, fibres, 0)->writableValues();
    std::vector<V3f>& rest = object->createAttribute<V3f>(QZ::attr::Pref, fibres, 0)->writableValues();
    std::vector<float>& lengths = object->createAttribute<float>(QZ::attr::length, fibres, 0)->writableValues();
    std::vector<V3f>& p = object->createAttribute<V3f>(QZ::attr::P, fibres * vertices, 0)->writableValues();
    std::vector<float>& u = object->createAttribute<float>(QZ::attr::strandu, fibres * vertices, 0)->writableValues();
    // Seeding with `salt` makes the scatter repeatable, and the fur (1) and the clumps (2) get
    // different roots.
    Imath::Rand32 random(salt);
    for (size_t f = 0; f < n; ++f) {
        const V3f root(random.nextf(0.0f, 100.0f), 0.0f, random.nextf(0.0f, 100.0f));
        // rootID is the index of the fibre's first vertex in P, so fibre 3 of 16 vertices starts
        // at 48.
        rootIds[f] = int(f) * vertices;
        ids[f] = float(f);
        normals[f] = V3f(0, 1, 0);
        rest[f] = root;
        // The length follows the 0.1 rise per vertex: 16 vertices give 1.5.
        lengths[f] = 0.1f * float(vertices - 1);
        for (int v = 0; v < vertices; ++v) {
            const size_t k = f * size_t(vertices) + size_t(v);
            p[k] = root + V3f(0.02f * std::sin(float(v)), 0.1f * float(v), 0.02f * std::cos(float(v)));
            // strandu runs from 0 at the root to 1 at the tip. A single-vertex fibre gets 0, which
            // avoids dividing by zero.
            u[k] = vertices > 1 ? float(v) / float(vertices - 1) : 0.0f;
        }
    }
    return object;
}

zqFurloGraph::Ptr makeGraph(const std::string& root)
{
    auto graph = boost::make_shared<zqFurloGraph>();
    // The root attribute picks the node that is evaluated. With "source1" only the fur is copied,
    // and with "clump1" the clumping runs on top. input0 and input1 give the id values 1 and 2 of
    // the two sources.
    const std::string text = "<furlo root=\"" + root + "\"/>"
                             "<source1 type=\"clumpbench_fur\"><id type=\"1\" value=\"1\"/></source1>"
                             "<source2 type=\"clumpbench_clumps\"><id type=\"1\" value=\"2\"/></source2>"
                             "<clump1 type=\"clumping\"><id type=\"1\" value=\"3\"/><input0 type=\"8\" value=\"1\"/>"
                             "<input1 type=\"8\" value=\"2\"/><twist type=\"3\" value=\"0.3\"/>"
                             "<attractionBias type=\"3\" value=\"0.2\"/></clump1>";
    graph->document().load_string(text.c_str());
    return graph;
}

double bestSeconds(const std::string& root)
{
    // A fresh graph is built for every round, because each evaluation attaches its own new
    // context.
    return ::bestSeconds(rounds, [&] { return makeGraph(root); });
}

} // namespace

int main(int argc, char* argv[])
{
    const int fibres = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const int vertices = argc > 2 ? std::atoi(argv[2]) : 16;
    registerTestNodeTypes();
    TestSourceSettings furSource, clumpSource;
    furSource.graphObjects = clumpSource.graphObjects = false;
    furSource.objects = {makeFibres("fur", fibres, vertices, 1)};
    clumpSource.objects = {makeFibres("clumps", clumpCount, vertices, 2)};
    // These type names must match the type attributes of source1 and source2 in makeGraph's text.
    registerTestSource("clumpbench_fur", furSource);
    registerTestSource("clumpbench_clumps", clumpSource);
    // The product is taken in double so that large fibre and vertex counts cannot overflow int.
    const double total = double(fibres) * double(vertices);

    const double copy = bestSeconds("source1");
    // Subtracting the copy-only time leaves the clumping alone. For example, 2.0 s minus 0.4 s
    // over 16 million vertices is 100 ns per vertex.
    const double clumped = bestSeconds("clump1");
    std::printf("%d fibres x %d vertices = %.0f vertices, %d clumps, best of %d, source copy removed\n", fibres,
                vertices, total, clumpCount, rounds);
    std::printf("clumping (twist 0.3, bias 0.2)           %8.2f ns per vertex\n", (clumped - copy) / total * 1e9);
    return 0;
}
