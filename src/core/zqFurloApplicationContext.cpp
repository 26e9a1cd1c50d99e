/*
 * Prepares a graph for one evaluation and runs it. The host settings and the time are written into
 * the graph, each mesh object gets a surface function and each strand object a strand system, and
 * then the graph is evaluated. Refinements that were refused are reported as errors after the
 * evaluation, timing is logged when the verbosity calls for it, and the input caches are emptied
 * both before and after, so no surfaces outlive the call. The constructor does one-time
 * process-wide setup.
 */
#include "zqFurloApplicationContext.h"

#include "ImageCache.h"
#include "LogSystem.h"
#include "SurfacePreparation.h"
#include "zqFurloEvaluationObserver.h"
#include "zqFurloGraph.h"
#include "zqFurloStrandSystem.h"

#include <filesystem>
#include <mutex>
#include <sstream>

zqFurloApplicationContext::zqFurloApplicationContext()
{
    // The image cache is made before any evaluation can ask for a texture,
    // and the file system is touched once so that later path checks from
    // worker threads find it ready.
    static std::once_flag created;
    std::call_once(created, [] {
        QZ::ImageCache::instance();
        std::error_code ignored;
        (void)std::filesystem::exists("dummy", ignored);
    });
}

zqFurloData::Ptr zqFurloApplicationContext::evaluate(const boost::shared_ptr<zqFurloGraph>& graph, float time,
                                                     bool quiet)
{
    // A null graph returns a null result and changes nothing.
    if (!graph)
        return zqFurloData::Ptr();
    writeSettings(*graph);
    graph->setTime(time);
    // Emptying the caches first drops records from any earlier evaluation, so the positions stored
    // in meshIndex line up with meshFunctions.
    clearInputCaches(*graph);
    if (graph->observer())
        graph->observer()->preparingSurfaces();
    const std::vector<std::string> refused = prepareInputs(*graph);

    zqFurloData::Ptr result = graph->evaluate();
    // These problems come from mesh refinement. Evaluation has already gone on using the unrefined
    // meshes.
    for (const std::string& problem : refused)
        graph->reportError(problem);

    // Timing is logged only when verbosity is above 1 and the caller has not asked for quiet. The
    // owner's name, when set, is written in front as a possessive.
    if (verbosity > 1 && !quiet) {
        std::ostringstream line;
        if (!ownerName.empty())
            line << ownerName << "'s";
        line << " Graph Evaluation Took: " << graph->evaluationSeconds() << ".";
        furlo::logInfo(line.str());
    }
    // Clearing again afterwards means the graph holds no prepared surfaces between calls.
    clearInputCaches(*graph);
    return result;
}

void zqFurloApplicationContext::writeSettings(zqFurloGraph& graph) const
{
    graph.setFloat("density", density);
    graph.setFloat("width", width);
    graph.setFloat("length", length);
    graph.setInt("repeatEnds", repeatEnds());
    graph.setInt("varyingInterp", varyingInterp());
    graph.setInt("evaluation_mode", evaluationMode());
    graph.setBool("supportsInstances", supportsInstances());
    graph.setString("imageSearchPath", imageSearchPath);
}

std::vector<std::string> zqFurloApplicationContext::prepareInputs(zqFurloGraph& graph) const
{
    std::vector<std::string> refused;
    // Subdivision is allowed when its mode is 0 or when it matches the current evaluation mode.
    const bool subdivisionAllowed = subdivisionMode() == 0 || subdivisionMode() == evaluationMode();
    for (size_t i = 0; i < graph.objectCount(); ++i) {
        const QZ::GeoObject::Ptr object = graph.object(i);
        if (object->kind() != QZ::KindMesh)
            continue;
        // A refinement too large to hold fails the evaluation, which goes on
        // with the unrefined mesh.
        std::string tooLarge;
        QZ::GeoTriMeshFn::Ptr surface = QZ::buildSurface(object, subdivisionAllowed, &tooLarge);
        if (!tooLarge.empty())
            refused.push_back(tooLarge);
        if (!surface)
            continue;
        auto record = boost::make_shared<zqFurloObject>();
        record->meshFn = surface;
        record->name = object->name();
        record->object = object;
        // The index is taken before push_back, so it equals the new record's position. A later
        // mesh with the same name overwrites the entry.
        graph.meshIndex()[object->name()] = graph.meshFunctions().size();
        graph.meshFunctions().push_back(record);
    }
    // Strand systems are built in a separate pass, after all the mesh records have been built.
    for (size_t i = 0; i < graph.objectCount(); ++i) {
        const QZ::GeoObject::Ptr object = graph.object(i);
        if (object->kind() == QZ::KindStrands)
            graph.strandSystems().push_back(boost::make_shared<zqFurloStrandSystem>(*object, 0));
    }
    return refused;
}

void zqFurloApplicationContext::clearInputCaches(zqFurloGraph& graph)
{
    graph.meshFunctions().clear();
    graph.meshIndex().clear();
    graph.strandSystems().clear();
}
