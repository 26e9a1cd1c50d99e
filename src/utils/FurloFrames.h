// The furlo-frames run: one cache, a range of frames, one point cloud each.
#pragma once

namespace furlo {

/// Runs furlo-frames; returns the exit status (ExitStatus.h): success after
/// --help or when every frame was written cleanly, badCommandLine for a
/// malformed command line, range or output name, inputUnreadable when the
/// input is missing or not a cache, outputNotWritten when a frame's cloud
/// could not be written, nodeErrors when a frame's graph reported errors.
int runFurloFrames(int argc, const char* const argv[]);

} // namespace furlo
