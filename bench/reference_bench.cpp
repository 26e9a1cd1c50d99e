// What the geometry cache manager saves a graph that references fur caches:
// one graph with ten reference nodes, all to the same cache, against ten
// references to ten different caches (equal in size).
//
//   furlo-bench-reference [fibres]
//
// Each cache holds one fibre object (default 20,000 fibres of 10 vertices)
// and a graph serving it. "Cold" rounds empty the cache manager first, so the
// same cache is read from disk once and the different ones ten times; "warm"
// rounds find every cache loaded. Every figure is the median of several
// rounds and includes copying and evaluating each referenced graph.
#include "FurCacheWriter.h"
#include "GeoCacheManager.h"
#include "GraphTiming.h"
#include "TestNodeTypes.h"

#include <boost/make_shared.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int references = 10;
constexpr int rounds = 7;

/// Moves the objects of all its inputs into its output.
class GatherNode : public zqFurloNode
{
public:
    bool beginEvaluate(int) override
    {
        for (int i = 0; i < references; ++i)
            if (const zqFurloData::Ptr data = input(i))
                for (size_t o = 0; o < data->objectCount(); ++o)
                    mOutput->addObject(data->object(o));
        return false;
    }
};

void registerGather()
{
    zqFurloNodeType type;
    type.typeName = "benchgather";
    type.create = [] { return boost::make_shared<GatherNode>(); };
    type.graphType = zqFurloGraphType::Generator;
    type.minInputs = references;
    type.maxInputs = references;
    type.createsOutput = true;
    registerTestNodeType(type);
}

QZ::GeoObject::Ptr furObject(int fibres, int vertices)
{
    auto fur = boost::make_shared<QZ::GeoObject>("fur", QZ::KindFibres);
    std::vector<int>& counts = fur->createAttribute<int>("numVertices", fibres, 0)->writableValues();
    std::vector<int>& roots = fur->createAttribute<int>("rootID", fibres, 0)->writableValues();
    std::vector<QZ::V3f>& points = fur->createAttribute<QZ::V3f>("P", fibres * vertices, 0)->writableValues();
    std::vector<float>& widths = fur->createAttribute<float>("width", fibres * vertices, 0)->writableValues();
    for (int f = 0; f < fibres; ++f) {
        counts[size_t(f)] = vertices;
        roots[size_t(f)] = f * vertices;
        for (int v = 0; v < vertices; ++v) {
            points[size_t(f * vertices + v)] = QZ::V3f(float(f % 200), float(v), float(f / 200));
            widths[size_t(f * vertices + v)] = 0.01f;
        }
    }
    return fur;
}

std::string writeCache(const fs::path& path, int fibres)
{
    QZ::GeoContainer cache;
    cache.document().load_string(
        "<furlo root=\"source1\"/><source1 type=\"testsource\"><id type=\"1\" value=\"1\"/></source1>");
    cache.addObject(furObject(fibres, 10));
    if (!QZ::writeFurCache(cache, path.string())) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    return path.string();
}

/// A graph gathering ten reference nodes, the k-th reading files[k].
zqFurloGraph::Ptr referencingGraph(const std::vector<std::string>& files)
{
    std::string xml = "<furlo root=\"gather\"/>";
    std::string inputs;
    for (int k = 0; k < references; ++k) {
        const std::string id = std::to_string(k + 1);
        xml += "<ref" + id + " type=\"reference\"><id type=\"1\" value=\"" + id +
               "\"/><reference_file type=\"4\" value=\"" + files[size_t(k)] + "\"/></ref" + id + ">";
        inputs += "<input" + std::to_string(k) + " type=\"8\" value=\"" + id + "\"/>";
    }
    xml += "<gather type=\"benchgather\"><id type=\"1\" value=\"100\"/>" + inputs + "</gather>";
    auto graph = boost::make_shared<zqFurloGraph>();
    graph->document().load_string(xml.c_str());
    graph->internalVariables()->createAttribute<float>("F", 1, 0)->writableValues()[0] = 1.0f;
    return graph;
}

double medianMs(const std::vector<std::string>& files, bool cold)
{
    return medianSeconds(rounds,
                         [&] {
                             if (cold)
                                 QZ::GeoCacheManager::instance().clear();
                             return referencingGraph(files);
                         }) *
           1e3;
}

} // namespace

int main(int argc, char* argv[])
{
    const int fibres = argc > 1 ? std::atoi(argv[1]) : 20000;
    if (fibres <= 0) {
        std::fprintf(stderr, "usage: furlo-bench-reference [fibres]\n");
        return 2;
    }
    registerTestNodeTypes();
    registerGather();
    const fs::path directory = fs::temp_directory_path() / ("furlo-bench-reference-" + std::to_string(getpid()));
    fs::create_directories(directory);
    std::vector<std::string> different;
    for (int k = 0; k < references; ++k)
        different.push_back(writeCache(directory / ("fur" + std::to_string(k) + ".fur"), fibres));
    const std::vector<std::string> same(size_t(references), different.front());

    std::printf("%d references, each to a cache of %d fibres x 10 vertices (%.1f MiB of attributes), median of %d\n",
                references, fibres,
                double(QZ::GeoCacheManager::instance().get(same.front())->memorySize()) / double(1 << 20), rounds);
    std::printf("same cache, cold manager        %8.1f ms\n", medianMs(same, true));
    std::printf("different caches, cold manager  %8.1f ms\n", medianMs(different, true));
    std::printf("same cache, warm manager        %8.1f ms\n", medianMs(same, false));
    std::printf("different caches, warm manager  %8.1f ms\n", medianMs(different, false));
    fs::remove_all(directory);
    return 0;
}
