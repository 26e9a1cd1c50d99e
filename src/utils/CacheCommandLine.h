// The command line of furlo-cache: its options, its help and the run of the
// whole tool.
#pragma once

#include "CacheAuthoring.h"

#include <ostream>
#include <string>

namespace furlo {

enum class CommandLineOutcome { Run, Help, Invalid };

/// Fills `request` from argv, with default names taken from the files.
/// Invalid comes with the reason in `problem`.
CommandLineOutcome parseCacheCommandLine(int argc, const char* const argv[], CacheRequest& request,
                                         std::string& problem);

void printCacheUsage(std::ostream& out);

/// The whole tool; returns the exit status: 0 when the cache was written, 1
/// for unusable input or a failed write, 2 for a malformed command line.
int runFurloCache(int argc, const char* const argv[]);

} // namespace furlo
