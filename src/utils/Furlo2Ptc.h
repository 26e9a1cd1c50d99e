// The furlo2ptc run: command line, cache, evaluation, point cloud.
#pragma once

namespace furlo {

/// Runs furlo2ptc; returns the exit status (ExitStatus.h): help after --help,
/// badCommandLine for a malformed command line, one status per class of
/// reported failure, success for a clean run.
int runFurlo2ptc(int argc, const char* const argv[]);

} // namespace furlo
