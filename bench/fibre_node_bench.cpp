// Cost of a node that moves fibre vertices (curl, scraggle, bend, blend,
// guide, direction, displacement, motion, the attribute node's tangents, transform,
// shader) on a production-sized Fibres object: by default 1,000,000 fibres of
// 16 vertices, 16 million vertices, with the default parameters and a few
// variants. The curl node's time includes building its strand system (a
// guide per fibre) on the cooking thread; the guide node's includes
// weighting the 900 guides of its guide set for every fibre.
//
//   furlo-bench-fibre-node TYPE[,TYPE...] [fibres [vertices per fibre]]
//
// with TYPE one of the types above; the types of one run are timed side by
// side.
//
// Each figure is the median of five graph evaluations with the node minus
// the median of five without it (the source node's copy of the input; two
// copies for the blend node, whose second input is another copy of the
// fibres), on one thread and on every thread of the pool.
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
    /// The elements of the nodes feeding input 1 (one of Id 3), if any.
    std::string secondInput;
    /// Copies of the fibres the graph makes besides the node's work.
    int sourceCopies = 1;
};

/// A guide set of 30 x 30 guides over the fibres' square, each reaching
/// the fibres within half a unit of its root.
QZ::GeoObject::Ptr makeGuideSet()
{
    auto object = boost::make_shared<QZ::GeoObject>("guides", QZ::KindStrands);
    const int side = 30, guides = side * side, points = 8;
    const size_t n = size_t(guides);
    object->createAttribute<int>(QZ::attr::numVertices, guides, 0)->writableValues().assign(n, points);
    object->createAttribute<V3f>(QZ::attr::N, guides, 0)->writableValues().assign(n, V3f(0, 1, 0));
    object->createAttribute<V3f>(QZ::attr::Nref, guides, 0)->writableValues().assign(n, V3f(0, 1, 0));
    std::vector<V3f>& pref = object->createAttribute<V3f>(QZ::attr::Pref, guides, 0)->writableValues();
    std::vector<V3f>& p = object->createAttribute<V3f>(QZ::attr::P, guides * points, 0)->writableValues();
    for (int g = 0; g < guides; ++g) {
        const V3f root(10.0f * float(g % side) / side, 0.0f, 10.0f * float(g / side) / side);
        pref[size_t(g)] = root;
        const float turn = 0.3f * float(g % 7);
        for (int k = 0; k < points; ++k)
            p[size_t(g * points + k)] =
                root + V3f(0.02f * float(k * k) * std::cos(turn), 0.15f * float(k), 0.02f * float(k * k) * std::sin(turn));
    }
    object->createAttribute<int>("system_type", 1, 0)->writableValues().assign(1, 1);
    object->createAttribute<int>("maxNumberOfGuideInfluences", 1, 0)->writableValues().assign(1, 4);
    const std::pair<const char*, float> perGuide[] = {
        {"innerRadius", 0.2f},    {"outerRadius", 0.5f}, {"weight", 1.0f},         {"baseAttraction", 0.3f},
        {"tipAttraction", 0.8f},  {"twist", 0.2f},       {"attractionBias", 0.0f}, {"randomAttraction", 0.3f}};
    for (const auto& value : perGuide)
        object->createAttribute<float>(value.first, guides, 0)->writableValues().assign(n, value.second);
    return object;
}

const std::vector<NodeBench>& nodeBenches()
{
    static const std::vector<NodeBench> benches = {
        {"curl",
         {{"default parameters", ""},
          {"maintain length on", "<maintainLength type=\"2\" value=\"1\"/>"},
          {"curl read per vertex",
           "<curl type=\"3\" value=\"0.05 + $strandu * 0.1\"/><tipCurl type=\"3\" value=\"$P[1] + 1\"/>"}},
         "",
         1},
        {"scraggle",
         {{"default parameters", ""},
          {"maintain length off", "<maintainLength type=\"2\" value=\"0\"/>"},
          {"strengths read per vertex", "<scraggle type=\"3\" value=\"0.05 + $strandu * 0.1\"/>"
                                        "<tipScraggle type=\"3\" value=\"$P[1] + 1\"/>"}},
         "",
         1},
        {"bend",
         {{"bend 0.5 towards +z", "<bend type=\"3\" value=\"0.5\"/><up type=\"5\" value=\"[0, 0, 1]\"/>"},
          {"bend random, upper half only", "<bend type=\"3\" value=\"0.5\"/><bendRandom type=\"3\" value=\"0.5\"/>"
                                           "<bendStart type=\"3\" value=\"0.5\"/><up type=\"5\" value=\"[0, 0, 1]\"/>"},
          {"bend read per fibre", "<bend type=\"3\" value=\"$id * 1e-6\"/><up type=\"5\" value=\"[0, 0, 1]\"/>"}},
         "",
         1},
        {"blend",
         {{"blend 0.5", "<blend type=\"3\" value=\"0.5\"/>"},
          {"blend random 0.5", "<blend type=\"3\" value=\"0.5\"/><blendRandom type=\"3\" value=\"0.5\"/>"},
          {"blend read per vertex", "<blend type=\"3\" value=\"$strandu\"/>"}},
         "<source2 type=\"testsource\"><id type=\"1\" value=\"3\"/></source2>",
         2},
        {"guide",
         {{"default parameters", ""},
          {"spread 0.3", "<spread type=\"3\" value=\"0.3\"/>"},
          {"weight read per vertex", "<weight type=\"3\" value=\"0.5 + $strandu * 0.5\"/>"}},
         "<guides1 type=\"import\"><id type=\"1\" value=\"3\"/><geometry type=\"4\" value=\"guides\"/>"
         "<type type=\"1\" value=\"2\"/></guides1>",
         1},
        // The fibres' normal is the default up vector: another up makes them turn.
        {"direction",
         {{"inclination 0.5", "<inclination type=\"3\" value=\"0.5\"/><up type=\"5\" value=\"[1, 0, 0]\"/>"},
          {"weight read per vertex", "<inclination type=\"3\" value=\"0.5\"/><up type=\"5\" value=\"[1, 0, 0]\"/>"
                                     "<weight type=\"3\" value=\"$strandu\"/>"}},
         "",
         1},
        {"displacement",
         {{"amount 0.1", "<amount type=\"3\" value=\"0.1\"/>"},
          {"weight read per vertex", "<amount type=\"3\" value=\"0.1\"/><weight type=\"3\" value=\"$strandu\"/>"}},
         "",
         1},
        // The bench graph has no "$time": the time is given.
        {"motion",
         {{"default parameters at time 1", "<time type=\"3\" value=\"1\"/>"},
          {"spread read per vertex", "<time type=\"3\" value=\"1\"/><spread type=\"3\" value=\"$strandu\"/>"}},
         "",
         1},
        {"attribute", {{"per-vertex tangent", "<addTangent type=\"2\" value=\"1\"/>"}}, "", 1},
        {"transform",
         {{"element detail", "<detail type=\"1\" value=\"1\"/><rotate type=\"5\" value=\"[0, 0, 0.5]\"/>"
                             "<scale type=\"5\" value=\"[2, 2, 2]\"/>"},
          {"element detail, read per fibre", "<detail type=\"1\" value=\"1\"/>"
                                             "<rotate type=\"5\" value=\"[0, 0, $id * 0.001]\"/>"
                                             "<translate type=\"5\" value=\"[0, $P[1], 0]\"/>"}},
         "",
         1},
        {"shader",
         {{"default parameters", ""},
          {"every group, colour per vertex",
           "<doHsv type=\"2\" value=\"1\"/><doShift type=\"2\" value=\"1\"/><doOcclusion type=\"2\" value=\"1\"/>"
           "<doOpacity type=\"2\" value=\"1\"/><doSpecular type=\"2\" value=\"1\"/>"
           "<diffuseColor type=\"6\" value=\"[$strandu, 0.5, 1]\"/>"}},
         "",
         1},
    };
    return benches;
}

const NodeBench* bench = nullptr;
QZ::GeoObject::Ptr guideSet;

zqFurloGraph::Ptr makeGraph(const QZ::GeoObject::Ptr& fur, const std::string& root, const std::string& parameters)
{
    auto graph = boost::make_shared<zqFurloGraph>();
    graph->addObject(fur);
    if (guideSet)
        graph->addObject(guideSet);
    const std::string input1 = bench->secondInput.empty() ? "" : "<input1 type=\"8\" value=\"3\"/>";
    const std::string text = "<furlo root=\"" + root +
                             "\" seed=\"3\"/>"
                             "<source1 type=\"testsource\"><id type=\"1\" value=\"1\"/></source1>"
                             "<node1 type=\"" + bench->type +
                             "\"><id type=\"1\" value=\"2\"/><input0 type=\"8\" value=\"1\"/>" + input1 +
                             parameters + "</node1>" + bench->secondInput;
    graph->document().load_string(text.c_str());
    return graph;
}

double medianSeconds(const QZ::GeoObject::Ptr& fur, const std::string& root, const std::string& parameters)
{
    return ::medianSeconds(rounds, [&] { return makeGraph(fur, root, parameters); });
}

void report(const std::string& what, double copy, double with, double vertices)
{
    std::printf("  %-46s %7.3f s   %6.2f ns per vertex\n", what.c_str(), with - copy,
                (with - copy) / vertices * 1e9);
}

/// The benches of the comma-separated node types in `list`; empty when one is unknown.
std::vector<const NodeBench*> benchesOf(const std::string& list)
{
    std::vector<const NodeBench*> chosen;
    size_t start = 0;
    while (start <= list.size()) {
        const size_t end = std::min(list.find(',', start), list.size());
        const std::string type = list.substr(start, end - start);
        const NodeBench* found = nullptr;
        for (const NodeBench& candidate : nodeBenches())
            if (candidate.type == type)
                found = &candidate;
        if (!found)
            return {};
        chosen.push_back(found);
        start = end + 1;
    }
    return chosen;
}

} // namespace

int main(int argc, char* argv[])
{
    const std::vector<const NodeBench*> benches = benchesOf(argc > 1 ? argv[1] : "");
    if (benches.empty()) {
        std::fprintf(stderr, "usage: furlo-bench-fibre-node TYPE[,TYPE...] [fibres [vertices per fibre]]\nTYPE:");
        for (const NodeBench& candidate : nodeBenches())
            std::fprintf(stderr, " %s", candidate.type);
        std::fprintf(stderr, "\n");
        return 2;
    }
    for (const NodeBench* chosen : benches)
        if (chosen->type == std::string("guide"))
            guideSet = makeGuideSet();
    const int fibres = argc > 2 ? std::atoi(argv[2]) : 1000000;
    const int vertices = argc > 3 ? std::atoi(argv[3]) : 16;
    registerTestNodeTypes();
    const QZ::GeoObject::Ptr fur = makeFibres(fibres, vertices);
    const double total = double(fibres) * double(vertices);

    std::printf("%s: %d fibres x %d vertices = %.0f vertices, median of %d, the source's copy removed\n", argv[1],
                fibres, vertices, total, rounds);
    const int all = tbb::info::default_concurrency();
    for (int threads : {1, all}) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, size_t(threads));
        bench = benches.front();
        const double copy = medianSeconds(fur, "source1", "");
        std::printf("%d thread%s (source copy %.3f s):\n", threads, threads == 1 ? "" : "s", copy);
        for (const NodeBench* chosen : benches) {
            bench = chosen;
            for (const Variant& variant : bench->variants)
                report(std::string(bench->type) + ", " + variant.what, copy * bench->sourceCopies,
                       medianSeconds(fur, "node1", variant.parameters), total);
        }
        if (all == 1)
            break;
    }
    return 0;
}
