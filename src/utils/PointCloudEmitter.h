// Writes the fibres of an evaluation result as a point cloud, one point per
// fibre vertex.
#pragma once

#include "GeoContainer.h"

#include <string>

namespace furlo {

struct EmitOptions
{
    bool writeArea = false;      ///< add the float channel "_area" (= the radius)
    bool constantRadius = false; ///< every point takes `radius`; widths are ignored
    float multiplier = 1.0f;     ///< scales widths into radii
};

/// What a write put into the file.
struct CloudCounts
{
    size_t points = 0;  ///< points written
    size_t objects = 0; ///< Fibres objects written (those skipped as unusable not counted)
};

/// Writes every Fibres object of `result`, in container order, to `path`.
/// `radius` is the radius in force: the constant radius, or the last
/// width-derived one, which carries over into objects without "width".
/// Problems are logged; returns false when the file could not be written
/// completely (no file is then left at `path`). `counts`, when given, is
/// filled in.
bool writePointCloud(QZ::GeoContainer& result, const std::string& path, const EmitOptions& options,
                     float& radius, CloudCounts* counts = nullptr);

} // namespace furlo
