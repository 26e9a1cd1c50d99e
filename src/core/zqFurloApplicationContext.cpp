#include "zqFurloApplicationContext.h"

#include "LogSystem.h"
#include "zqFurloGraph.h"

#include <sstream>

zqFurloApplicationContext::zqFurloApplicationContext() = default;

zqFurloData::Ptr zqFurloApplicationContext::evaluate(const boost::shared_ptr<zqFurloGraph>& graph, float time,
                                                     bool quiet)
{
    if (!graph)
        return zqFurloData::Ptr();
    writeSettings(*graph);
    graph->setTime(time);
    clearInputCaches(*graph);
    prepareInputs(*graph);

    zqFurloData::Ptr result = graph->evaluate();

    if (verbosity > 1 && !quiet) {
        std::ostringstream line;
        if (!ownerName.empty())
            line << ownerName << "'s";
        line << " Graph Evaluation Took: " << graph->evaluationSeconds() << ".";
        LogSystem::instance().info(line.str(), "Furlo");
    }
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

void zqFurloApplicationContext::prepareInputs(zqFurloGraph& graph) const
{
    // No surface records or strand systems are built yet: Mesh and Strands
    // objects reach the nodes as plain objects.
    (void)graph;
}

void zqFurloApplicationContext::clearInputCaches(zqFurloGraph& graph)
{
    graph.meshFunctions().clear();
    graph.meshIndex().clear();
    graph.strandSystems().clear();
}
