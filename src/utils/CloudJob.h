// The steps from a fur cache to a point cloud, shared by furlo2ptc and
// furlo-frames: load the cache, evaluate its graph at a time, write the cloud.
#pragma once

#include "PointCloudEmitter.h"
#include "Progress.h"
#include "zqFurloGraph.h"

#include <string>

namespace furlo {

/// How the clouds of a run are made, whatever the time.
struct CloudSettings
{
    float density = 1.0f;
    EmitOptions emit;
    float radius = 1.0f; ///< the radius in force before the first point
};

bool isExistingRegularFile(const std::string& path);

/// A graph holding the cache at `path`, or null when it is not a readable
/// cache (the loader reports why).
zqFurloGraph::Ptr loadCache(const std::string& path, Progress& progress);

/// A graph of its own for one evaluation, holding copies of `loaded`'s
/// objects and description. Nodes, settings and errors of one evaluation
/// never reach the next, and neither do the samples an evaluation
/// interpolates and keeps in the objects' attributes, which would change how
/// a later time in the same interval is interpolated.
zqFurloGraph::Ptr freshCopy(const zqFurloGraph& loaded);

/// Evaluates `graph` at `time` in a fresh context carrying `settings`.
zqFurloData::Ptr evaluateCache(const zqFurloGraph::Ptr& graph, float time, const CloudSettings& settings,
                               Progress& progress);

/// Writes the fibres of `result` to `path`; false when the cloud could not
/// be written completely (reported). On success the summary line is shown;
/// `started` is when the work on this cloud began.
bool writeCloud(zqFurloData& result, const std::string& path, const CloudSettings& settings, Progress& progress,
                Progress::Clock::time_point started);

} // namespace furlo
