// Writes a container as a fur cache, the file GeoContainer::load reads.
#pragma once

#include "GeoContainer.h"

#include <string>

namespace QZ {

/// The layout version a cache is written with by default.
constexpr int furCacheIoVersion = 2;

/// Writes `cache` (and `preview`, when given, as "/preview") to `fileName`.
/// The file is written under a temporary name in the same directory
/// ("." + name + ".tmp-" + process id + "-" + a number), synced, renamed at
/// the end and the rename synced, so an existing file is replaced only by a
/// complete one, even across a crash. Returns false, with a log error, on any
/// failure; never throws.
bool writeFurCache(const GeoContainer& cache, const std::string& fileName, const GeoContainer* preview = nullptr,
                   int ioVersion = furCacheIoVersion);

} // namespace QZ
