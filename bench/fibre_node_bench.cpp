// Cost of a node that works per fibre (curl, scraggle, transform, shader) on a
// production-sized Fibres object: by default 1,000,000 fibres of 16
// vertices, 16 million vertices, with the default parameters and a few
// variants. The curl node's time includes building its strand system (a
// guide per fibre) on the cooking thread.
//
//   furlo-bench-fibre-node curl|scraggle|transform|shader [fibres [vertices per fibre]]
//
// Each figure is the median of five graph evaluations with the node minus
// the median of five without it (the source node's copy of the input), on
// one thread and on every thread of the pool.
#include "GraphTiming.h"
#include "TestNodeTypes.h"
#include "zqFurloApplicationContext.h"
#include "zqFurloGraph.h"

#include <tbb/global_control.h>
#include <tbb/info.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using QZ::V3f;

namespace {

constexpr int rounds = 5;

/// Slightly bent fibres rising from a grid, with their rest data.
QZ::GeoObject::Ptr makeFibres(int fibres, int vertices)
{
    auto object = boost::make_shared<QZ::GeoObject>("fur", QZ::KindFibres);
    const size_t total = size_t(fibres) * size_t(vertices);
    object->createAttribute<int>(QZ::attr::numVertices, fibres, 0)->writableValues().assign(size_t(fibres), vertices);
    std::vector<int>& roots = object->createAttribute<int>(QZ::attr::rootID, fibres, 0)->writableValues();
    std::vector<float>& ids = object->createAttribute<float>(QZ::attr::id, fibres, 0)->writableValues();
    std::vector<V3f>& pref = object->createAttribute<V3f>(QZ::attr::Pref, fibres, 0)->writableValues();
    object->createAttribute<V3f>(QZ::attr::Nref, fibres, 0)->writableValues().assign(size_t(fibres), V3f(0, 1, 0));
    object->createAttribute<V3f>(QZ::attr::N, fibres, 0)->writableValues().assign(size_t(fibres), V3f(0, 1, 0));
    object->createAttribute<float>(QZ::attr::length, fibres, 0)->writableValues().assign(size_t(fibres), 1.0f);
    std::vector<V3f>& p = object->createAttribute<V3f>(QZ::attr::P, int(total), 0)->writableValues();
    std::vector<float>& u = object->createAttribute<float>(QZ::attr::strandu, int(total), 0)->writableValues();
    const float step = 1.0f / float(std::max(vertices - 1, 1));
    for (int f = 0; f < fibres; ++f) {
        const V3f root(float(f % 1000) * 0.01f, 0.0f, float(f / 1000) * 0.01f);
        roots[size_t(f)] = f * vertices;
        ids[size_t(f)] = float(f);
        pref[size_t(f)] = root;
        for (int v = 0; v < vertices; ++v) {
            const float t = float(v) * step;
            p[size_t(f) * size_t(vertices) + size_t(v)] = root + V3f(0.1f * t * t, t, 0.0f);
            u[size_t(f) * size_t(vertices) + size_t(v)] = t;
        }
    }
    return object;
}

/// A way to run one node type: its parameters for each variant measured.
struct Variant
{
    const char* what;
    std::string parameters;
};

struct NodeBench
{
    const char* type;
    std::vector<Variant> variants;
};

const std::vector<NodeBench>& nodeBenches()
{
    static const std::vector<NodeBench> benches = {
        {"curl",
         {{"default parameters", ""},
          {"maintain length on", "<maintainLength type=\"2\" value=\"1\"/>"},
          {"curl read per vertex",
           "<curl type=\"3\" value=\"0.05 + $strandu * 0.1\"/><tipCurl type=\"3\" value=\"$P[1] + 1\"/>"}}},
        {"scraggle",
         {{"default parameters", ""},
          {"maintain length off", "<maintainLength type=\"2\" value=\"0\"/>"},
          {"strengths read per vertex", "<scraggle type=\"3\" value=\"0.05 + $strandu * 0.1\"/>"
                                        "<tipScraggle type=\"3\" value=\"$P[1] + 1\"/>"}}},
        {"transform",
         {{"element detail", "<detail type=\"1\" value=\"1\"/><rotate type=\"5\" value=\"[0, 0, 0.5]\"/>"
                             "<scale type=\"5\" value=\"[2, 2, 2]\"/>"},
          {"element detail, read per fibre", "<detail type=\"1\" value=\"1\"/>"
                                             "<rotate type=\"5\" value=\"[0, 0, $id * 0.001]\"/>"
                                             "<translate type=\"5\" value=\"[0, $P[1], 0]\"/>"}}},
        {"shader",
         {{"default parameters", ""},
          {"every group, colour per vertex",
           "<doHsv type=\"2\" value=\"1\"/><doShift type=\"2\" value=\"1\"/><doOcclusion type=\"2\" value=\"1\"/>"
           "<doOpacity type=\"2\" value=\"1\"/><doSpecular type=\"2\" value=\"1\"/>"
           "<diffuseColor type=\"6\" value=\"[$strandu, 0.5, 1]\"/>"}}},
    };
    return benches;
}

std::string nodeType = "curl";

zqFurloGraph::Ptr makeGraph(const QZ::GeoObject::Ptr& fur, const std::string& root, const std::string& parameters)
{
    auto graph = boost::make_shared<zqFurloGraph>();
    graph->addObject(fur);
    const std::string text = "<furlo root=\"" + root +
                             "\" seed=\"3\"/>"
                             "<source1 type=\"testsource\"><id type=\"1\" value=\"1\"/></source1>"
                             "<node1 type=\"" + nodeType +
                             "\"><id type=\"1\" value=\"2\"/><input0 type=\"8\" value=\"1\"/>" +
                             parameters + "</node1>";
    graph->document().load_string(text.c_str());
    return graph;
}

double medianSeconds(const QZ::GeoObject::Ptr& fur, const std::string& root, const std::string& parameters)
{
    return ::medianSeconds(rounds, [&] { return makeGraph(fur, root, parameters); });
}

void report(const char* what, double copy, double with, double vertices)
{
    std::printf("  %-34s %7.3f s   %6.2f ns per vertex\n", what, with - copy, (with - copy) / vertices * 1e9);
}

} // namespace

int main(int argc, char* argv[])
{
    const NodeBench* bench = nullptr;
    for (const NodeBench& candidate : nodeBenches())
        if (argc > 1 && candidate.type == std::string(argv[1]))
            bench = &candidate;
    if (!bench) {
        std::fprintf(stderr, "usage: furlo-bench-fibre-node curl|scraggle|transform|shader [fibres [vertices per fibre]]\n");
        return 2;
    }
    nodeType = bench->type;
    const int fibres = argc > 2 ? std::atoi(argv[2]) : 1000000;
    const int vertices = argc > 3 ? std::atoi(argv[3]) : 16;
    registerTestNodeTypes();
    const QZ::GeoObject::Ptr fur = makeFibres(fibres, vertices);
    const double total = double(fibres) * double(vertices);

    std::printf("%s: %d fibres x %d vertices = %.0f vertices, median of %d, the source's copy removed\n", bench->type,
                fibres, vertices, total, rounds);
    const int all = tbb::info::default_concurrency();
    for (int threads : {1, all}) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, size_t(threads));
        const double copy = medianSeconds(fur, "source1", "");
        std::printf("%d thread%s (source copy %.3f s):\n", threads, threads == 1 ? "" : "s", copy);
        for (const Variant& variant : bench->variants)
            report(variant.what, copy, medianSeconds(fur, "node1", variant.parameters), total);
        if (all == 1)
            break;
    }
    return 0;
}
