// The furlo2ptc run: command line, cache, evaluation, point cloud.
#pragma once

namespace furlo {

/// Runs furlo2ptc; returns the exit status (1 after --help, 2 for a
/// malformed command line, 0 otherwise, reported errors included).
int runFurlo2ptc(int argc, const char* const argv[]);

} // namespace furlo
