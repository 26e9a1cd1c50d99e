// Feeds each input to the graph as the description a fur cache holds (parsed
// as the cache reader parses it) and evaluates it, as furlo2ptc does, on a
// small cache: a mesh "sphere" of four triangles, a guide set
// "sphere-guides" moving between frames 1 and 2, and the frame variables.
// The fibres are written as a point cloud.
//
// The nodes do what a graph asks however much that is (a density of 1e9
// makes billions of fibres), so inputs whose work-driving parameters are not
// plain numbers within small limits are left out: the fuzzer should spend
// its time on what a graph says, not on how much it asks for.
#include "CacheAuthoring.h"
#include "FuzzInput.h"
#include "PointCloudEmitter.h"
#include "TinyObjs.h"
#include "zqFurloApplicationContext.h"
#include "zqFurloGraph.h"

#include <tbb/global_control.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string meshPath, guidesPath, cloudPath;

struct WorkLimit
{
    const char* parameter;
    double largest;
};

const WorkLimit workLimits[] = {
    {"densityMultiplier", 5000.0}, {"segmentCount", 100.0}, {"relaxIterations", 20.0},
    {"lengthMin", 0.5},            {"lengthMax", 0.5},      {"lengthMultiplier", 1.0},
};

bool withinLimit(const pugi::xml_node& parameter, double largest)
{
    const char* text = parameter.attribute("value").value();
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    return end != text && *end == '\0' && std::fabs(value) <= largest;
}

bool asksForTooMuch(const pugi::xml_document& description)
{
    for (const pugi::xml_node& node : description.children())
        for (const WorkLimit& limit : workLimits)
            for (const pugi::xml_node& parameter : node.children(limit.parameter))
                if (!withinLimit(parameter, limit.largest))
                    return true;
    return false;
}

std::string writeText(const std::string& name, const char* text)
{
    const std::string path = fuzzDirectory().file(name);
    std::ofstream(path) << text;
    return path;
}

// Made anew for every input rather than kept: the leak check between inputs
// cannot see pointers held in TBB's allocator (the attributes' sample maps),
// so anything such a map keeps alive across inputs would be reported.
void addInputObjects(zqFurloGraph& graph)
{
    furlo::MeshSettings mesh;
    mesh.name = "sphere";
    const QZ::GeoObject::Ptr sphere = graph.addObject(furlo::meshFromObj(meshPath, mesh));
    furlo::GuideSettings guides;
    guides.name = "sphere-guides";
    guides.guideSet = true;
    guides.radiusOfInfluence = 1.0f;
    const QZ::GeoObject::Ptr sphereGuides = furlo::guidesFromObj(guidesPath, guides, sphere.get());
    furlo::addGuideSamples(*sphereGuides, 1, {{2, guidesPath}});
    graph.addObject(sphereGuides);
    graph.addObject(furlo::frameVariables(1, 2));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    silenceStandardStreams();
    // One thread: the fuzzers share the machine, and each input is small.
    static tbb::global_control oneThread(tbb::global_control::max_allowed_parallelism, 1);
    meshPath = writeText("mesh.obj", furlo::fuzz::pyramidObj);
    guidesPath = writeText("guides.obj", furlo::fuzz::guidesObj);
    cloudPath = fuzzDirectory().file("output.ptc");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto graph = boost::make_shared<zqFurloGraph>();
    graph->document().load_buffer(data, size, pugi::parse_default, pugi::encoding_auto);
    if (asksForTooMuch(graph->document()))
        return -1;
    addInputObjects(*graph);

    auto context = boost::make_shared<zqFurloApplicationContext>();
    context->density = 0.02f;
    graph->attach(context);
    const zqFurloData::Ptr result = context->evaluate(graph, 1.0f, true);
    if (result) {
        float radius = 1.0f;
        furlo::writePointCloud(*result, cloudPath, furlo::EmitOptions(), radius);
    }
    return 0;
}
