// Reading a point cloud for its preview: where the camera sees each point,
// how bright its normal makes it and which colour it takes.
#pragma once

#include "PointCloudFile.h"
#include "PreviewRender.h"

#include <string>

namespace furlo::preview {

/// Fills `splats` with every point of `cloud`, not read from before, as
/// `camera` sees it. Points are lit by a light above, left of and in front
/// of the camera, from either side of the surface. Without a `channel` they
/// are a warm white; a "float" channel runs from its smallest to its largest
/// value through a blue-green-yellow ramp; a "color" channel is used as it
/// is. Points whose position is not finite cannot be placed and are left
/// out. Returns false, with `error` set, for a channel the cloud does not
/// have or of another type, or a file that cannot be read to the end.
bool readSplats(const ptcinfo::Cloud& cloud, const Camera& camera, const std::string& channel, Splats& splats,
                std::string& error);

} // namespace furlo::preview
