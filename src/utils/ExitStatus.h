// The exit statuses of the Furlo tools, all in one place. A status keeps its
// value once released: scripts test for them, and render farms take anything
// but success as a failed job.
#pragma once

namespace furlo::exitStatus {

/// Every tool: the run is over and nothing went wrong.
constexpr int success = 0;
/// Every tool: the command line cannot be used; the reason is reported.
constexpr int badCommandLine = 2;
/// furlo2ptc, furlo-frames and furlo-cache: an exception nothing else caught.
constexpr int unexpectedException = 3;
/// furlo2ptc and furlo-frames: the input is missing (nothing is written) or
/// is not a readable cache (empty clouds are written).
constexpr int inputUnreadable = 4;
/// furlo2ptc: the point cloud could not be written. furlo-frames: the cloud
/// of at least one frame could not be written.
constexpr int outputNotWritten = 5;
/// furlo2ptc: the graph reported errors or could not be evaluated at all;
/// the point cloud holds what did evaluate. furlo-frames: so did the graph
/// of at least one frame, and every cloud was written.
constexpr int nodeErrors = 6;

/// furlo2ptc: the option table was printed for --help.
constexpr int help = 1;

/// furlo-cache: the usage was printed for --help.
constexpr int cacheHelp = 0;
/// furlo-cache: an input could not be used or the cache
/// could not be written; the reason is reported.
constexpr int cacheFailed = 1;

/// furlo-ptcinfo: the usage was printed for --help.
constexpr int ptcinfoHelp = 0;
/// furlo-ptcinfo: the file is missing, not a point cloud, or cannot be read
/// to the end, or standard output cannot be written.
constexpr int ptcinfoUnreadable = 1;
/// furlo-ptcinfo: the preview cannot be made (a size or view it cannot use,
/// a channel the cloud lacks) or its picture cannot be written.
constexpr int ptcinfoPreviewFailed = 1;

} // namespace furlo::exitStatus
