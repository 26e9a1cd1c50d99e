/*
 * Carries one cache through the steps to a point cloud: loadCache reads it into a graph, freshCopy
 * gives one evaluation a graph of its own, evaluateCache runs a graph at a time in a new context,
 * and writeCloud writes the fibres and reports a summary. Every step reports to the same Progress,
 * which is the graph's observer only while evaluateCache runs.
 */
#include "CloudJob.h"

#include "zqFurloApplicationContext.h"

#include <boost/filesystem.hpp>

#include <filesystem>

namespace furlo {

bool isExistingRegularFile(const std::string& path)
{
    // The error_code overload reports a missing or unreadable path as false instead of throwing.
    boost::system::error_code error;
    return boost::filesystem::is_regular_file(path, error);
}

zqFurloGraph::Ptr loadCache(const std::string& path, Progress& progress)
{
    progress.loading(path);
    auto graph = boost::make_shared<zqFurloGraph>();
    // A cache that fails to load gives a null pointer, which callers test before evaluating.
    return graph->load(path) ? graph : zqFurloGraph::Ptr();
}

zqFurloGraph::Ptr freshCopy(const zqFurloGraph& loaded)
{
    auto copy = boost::make_shared<zqFurloGraph>();
    // deepCopy takes a container pointer, so the new graph is handed over through its base type.
    QZ::GeoContainer::Ptr target = copy;
    loaded.deepCopy(target);
    return copy;
}

zqFurloData::Ptr evaluateCache(const zqFurloGraph::Ptr& graph, float time, const CloudSettings& settings,
                               Progress& progress)
{
    auto context = boost::make_shared<zqFurloApplicationContext>();
    context->density = settings.density;
    graph->attach(context);
    graph->setObserver(&progress);
    zqFurloData::Ptr result = context->evaluate(graph, time, false);
    // Cleared after evaluation so the graph holds no pointer to `progress` once this returns.
    graph->setObserver(nullptr);
    return result;
}

bool writeCloud(zqFurloData& result, const std::string& path, const CloudSettings& settings, Progress& progress,
                Progress::Clock::time_point started)
{
    progress.writing(path);
    float radius = settings.radius;
    CloudCounts counts;
    if (!writePointCloud(result, path, settings.emit, radius, &counts))
        return false;
    CloudSummary summary;
    summary.path = path;
    summary.points = counts.points;
    summary.objects = counts.objects;
    std::error_code error;
    const std::uintmax_t bytes = std::filesystem::file_size(path, error);
    // A size that cannot be read shows as 0 bytes rather than failing a cloud that was written.
    summary.bytes = error ? 0 : bytes;
    // Measured from `started`, so the time includes whatever work the caller did before this
    // write.
    summary.seconds = std::chrono::duration<double>(Progress::Clock::now() - started).count();
    progress.summary(summary);
    return true;
}

} // namespace furlo
