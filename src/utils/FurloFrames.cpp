/*
 * Runs furlo-frames: the command line and the output name are checked first, and the cache is
 * loaded once. Each frame of the range is evaluated on a fresh copy of the loaded graph and
 * written to its own file, named from the pattern. runFrame classifies each frame, and runFrames
 * folds these classes into one exit status and lists every failed frame in one message. A cache
 * that fails to load still gives every frame an empty cloud.
 */
#include "FurloFrames.h"

#include "ExitStatus.h"
#include "FrameFileName.h"
#include "FramesCommandLine.h"
#include "LogSystem.h"

#include <iostream>

namespace furlo {

namespace {

// The result of one frame; runFrames ranks notWritten above nodeErrors.
enum class FrameOutcome
{
    written,
    nodeErrors,
    notWritten
};

/// The name must be usable, and must give each frame a file of its own.
bool checkOutputPattern(const FramesOptions& options, std::string& problem)
{
    const std::string& pattern = options.outputPattern;
    std::string first, second, reason;
    // Formatting the first frame's name tests that the pattern can be used at all.
    if (!QZ::formatFrameFileName(pattern, options.frames.first, first, reason)) {
        problem = "the output name \"" + pattern + "\" cannot be used: " + reason;
        return false;
    }
    // Equal names for the first two frames mean the pattern has no frame number. A single frame
    // has nothing to overwrite, so any name passes. A failure to format the second name is left to
    // runFrame.
    if (options.frames.count() > 1 && QZ::formatFrameFileName(pattern, options.frames.frame(1), second, reason) &&
        first == second) {
        problem = "the output name \"" + pattern +
                  "\" holds no frame number (such as %04d): every frame would overwrite the same file";
        return false;
    }
    return true;
}

std::string frameText(int frame)
{
    return "Frame " + std::to_string(frame);
}

/// Evaluates and writes one frame; `loaded` is null when the input is not a
/// cache, and the frame then gets an empty cloud.
FrameOutcome runFrame(const zqFurloGraph::Ptr& loaded, int frame, const FramesOptions& options, Progress& progress)
{
    const Progress::Clock::time_point started = Progress::Clock::now();
    std::string path, problem;
    // Each frame formats its own name, so a failure here marks only this frame.
    if (!QZ::formatFrameFileName(options.outputPattern, frame, path, problem)) {
        logError(frameText(frame) + ": no output name: " + problem + "!");
        return FrameOutcome::notWritten;
    }
    zqFurloGraph::Ptr graph;
    zqFurloData::Ptr result;
    if (loaded) {
        // A fresh copy for each frame keeps samples and errors from earlier frames out of this
        // one.
        graph = freshCopy(*loaded);
        // The time is the frame plus the offset: frame 50 with offset -0.2 is evaluated at 49.8.
        result = evaluateCache(graph, float(frame) + options.offset, options.cloud, progress);
    }
    // A missing input or a failed evaluation still writes an empty cloud, so no older cloud for
    // this frame remains.
    if (!result)
        result = boost::make_shared<zqFurloData>();
    if (!writeCloud(*result, path, options.cloud, progress, started)) {
        logError(frameText(frame) + ": " + path + " could not be written!");
        return FrameOutcome::notWritten;
    }
    // graph is null when the input was not a cache; runFrames reports that case through the exit
    // status instead.
    if (graph && graph->hasErrors()) {
        logError(frameText(frame) + ": the graph reported errors; " + path + " holds what evaluated.");
        return FrameOutcome::nodeErrors;
    }
    return FrameOutcome::written;
}

/// The status of the run: a cloud that is missing outranks one with errors.
int runFrames(const zqFurloGraph::Ptr& loaded, const FramesOptions& options, Progress& progress)
{
    const size_t count = options.frames.count();
    bool notWritten = false, nodeErrors = false;
    std::string failedFrames;
    size_t failures = 0;
    for (size_t i = 0; i < count; ++i) {
        const int frame = options.frames.frame(i);
        // Set before each frame, so that frame's messages carry a prefix such as "frame 12 (3/10)
        // ".
        progress.setPrefix("frame " + std::to_string(frame) + " (" + std::to_string(i + 1) + "/" +
                           std::to_string(count) + ") ");
        const FrameOutcome outcome = runFrame(loaded, frame, options, progress);
        if (outcome == FrameOutcome::written)
            continue;
        (outcome == FrameOutcome::notWritten ? notWritten : nodeErrors) = true;
        // failures++ yields 0 for the first failure, so no comma comes before it: frames 3 and 7
        // give "3, 7".
        failedFrames += (failures++ ? ", " : "") + std::to_string(frame);
    }
    if (failures)
        logError(std::to_string(failures) + " of " + std::to_string(count) + " frames failed: " + failedFrames + ".");
    // An unreadable input outranks the rest, since every frame then got an empty cloud.
    if (!loaded)
        return exitStatus::inputUnreadable;
    if (notWritten)
        return exitStatus::outputNotWritten;
    return nodeErrors ? exitStatus::nodeErrors : exitStatus::success;
}

} // namespace

int runFurloFrames(int argc, const char* const argv[])
{
    FramesOptions options;
    std::string problem;
    if (!parseFramesCommandLine(argc, argv, options, problem) ||
        (!options.help && !checkOutputPattern(options, problem))) {
        logError("Invalid command line: " + problem + " (see --help)");
        return exitStatus::badCommandLine;
    }
    if (options.help) {
        printFramesUsage(std::cout);
        // Help exits here with success, unlike furlo2ptc.
        return exitStatus::success;
    }
    if (!isExistingRegularFile(options.input)) {
        logError("Input file does not exist, please check your input!");
        return exitStatus::inputUnreadable;
    }

    Progress progress(Progress::standardErrorIsTerminal());
    // Loaded once; every frame evaluates a copy.
    const zqFurloGraph::Ptr loaded = loadCache(options.input, progress);
    return runFrames(loaded, options, progress);
}

} // namespace furlo
