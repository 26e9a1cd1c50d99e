// Cost of a modifier's per-vertex work through the node framework: the test
// modifier moves 10 million vertices by a constant parameter and by a
// per-vertex expression.
//
//   furlo-bench-node [fibres [vertices per fibre]]
//
// Each figure is the graph evaluation with the modifier minus the same graph
// without it (the source node's copy of the input), best of several rounds,
// divided by the number of vertices.
#include "GraphTiming.h"
#include "TestNodeTypes.h"
#include "zqFurloApplicationContext.h"
#include "zqFurloGraph.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

using QZ::V3f;

namespace {

constexpr int rounds = 3;

QZ::GeoObject::Ptr makeFibres(int fibres, int vertices)
{
    auto object = boost::make_shared<QZ::GeoObject>("fur", QZ::KindFibres);
    object->createAttribute<int>(QZ::attr::numVertices, fibres, 0)->writableValues().assign(size_t(fibres), vertices);
    std::vector<int>& rootIds = object->createAttribute<int>(QZ::attr::rootID, fibres, 0)->writableValues();
    std::vector<int>& ids = object->createAttribute<int>(QZ::attr::id, fibres, 0)->writableValues();
    object->createAttribute<V3f>(QZ::attr::N, fibres, 0);
    std::vector<V3f>& p = object->createAttribute<V3f>(QZ::attr::P, fibres * vertices, 0)->writableValues();
    for (int f = 0; f < fibres; ++f) {
        rootIds[size_t(f)] = f * vertices;
        ids[size_t(f)] = f;
        for (int v = 0; v < vertices; ++v)
            p[size_t(f * vertices + v)] = V3f(float(f % 1000), float(v), float(f / 1000));
    }
    return object;
}

zqFurloGraph::Ptr makeGraph(const QZ::GeoObject::Ptr& fur, const std::string& root, const std::string& offset)
{
    auto graph = boost::make_shared<zqFurloGraph>();
    graph->addObject(fur);
    const std::string text = "<furlo root=\"" + root + "\"/>"
                             "<source1 type=\"testsource\"><id type=\"1\" value=\"1\"/></source1>"
                             "<move1 type=\"testmove\"><id type=\"1\" value=\"2\"/><input0 type=\"8\" value=\"1\"/>"
                             "<offset type=\"5\" value=\"" + offset + "\"/></move1>";
    graph->document().load_string(text.c_str());
    return graph;
}

double bestSeconds(const QZ::GeoObject::Ptr& fur, const std::string& root, const std::string& offset)
{
    return ::bestSeconds(rounds, [&] { return makeGraph(fur, root, offset); });
}

} // namespace

int main(int argc, char* argv[])
{
    const int fibres = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const int vertices = argc > 2 ? std::atoi(argv[2]) : 10;
    registerTestNodeTypes();
    const QZ::GeoObject::Ptr fur = makeFibres(fibres, vertices);
    const double total = double(fibres) * double(vertices);

    const double copy = bestSeconds(fur, "source1", "[0, 0, 0]");
    const double constant = bestSeconds(fur, "move1", "[0, 0.001, 0]");
    const double perVertex = bestSeconds(fur, "move1", "[0, $P[1] * 0.001 + noise($P), 0]");
    const double plain = bestSeconds(fur, "move1", "[0, $P[1] * 0.001, 0]");

    std::printf("%d fibres x %d vertices = %.0f vertices, best of %d, framework overhead of the source removed\n",
                fibres, vertices, total, rounds);
    std::printf("constant offset                          %8.2f ns per vertex\n", (constant - copy) / total * 1e9);
    std::printf("per-vertex [0, $P[1] * 0.001, 0]         %8.2f ns per vertex\n", (plain - copy) / total * 1e9);
    std::printf("per-vertex [0, $P[1] * 0.001 + noise($P), 0] %4.2f ns per vertex\n",
                (perVertex - copy) / total * 1e9);
    return 0;
}
