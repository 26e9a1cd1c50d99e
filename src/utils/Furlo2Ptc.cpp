/*
 * Runs furlo2ptc from argv to exit status. The command line becomes RunOptions, and those become
 * the CloudSettings that the shared cloud steps use. The single cache is then loaded, evaluated at
 * the requested time and written. Each class of failure returns its own status.
 */
#include "Furlo2Ptc.h"

#include "CloudJob.h"
#include "CommandLine.h"
#include "ExitStatus.h"
#include "LogSystem.h"

#include <iostream>

namespace furlo {

namespace {

// Maps the flat RunOptions onto the grouped settings; threads, length and width have no place in
// them.
CloudSettings cloudSettings(const RunOptions& options)
{
    CloudSettings settings;
    settings.density = options.density;
    settings.emit.writeArea = options.writeArea;
    settings.emit.constantRadius = options.constantRadius;
    settings.emit.multiplier = options.multiplier;
    settings.radius = options.radius;
    return settings;
}

} // namespace

int runFurlo2ptc(int argc, const char* const argv[])
{
    // Taken before parsing, so the summary written at the end times the whole run.
    const Progress::Clock::time_point started = Progress::Clock::now();
    RunOptions options;
    std::string problem;
    if (!parseCommandLine(argc, argv, options, problem)) {
        logError("Invalid command line: " + problem + " (see --help)");
        return exitStatus::badCommandLine;
    }
    if (options.help) {
        printOptionTable(std::cout);
        return exitStatus::help;
    }

    // Fewer than two paths get this message as well as the one below; more than two get only the
    // one below.
    if (options.inputOutput.size() < 2)
        logError("The input-output flag requires two parameters [input file.fur] [output file.ptc] - please "
                 "correct the command line options passed.");
    if (options.inputOutput.size() != 2 || !isExistingRegularFile(options.inputOutput[0])) {
        logError("Input file does not exist, please check your input!");
        return exitStatus::inputUnreadable;
    }

    const CloudSettings settings = cloudSettings(options);
    const std::string& output = options.inputOutput[1];
    Progress progress(Progress::standardErrorIsTerminal());
    const zqFurloGraph::Ptr graph = loadCache(options.inputOutput[0], progress);
    if (!graph) {
        // An empty cloud still replaces an older one, so no stale fur is rendered.
        zqFurloData empty;
        // The result of the write is ignored: the unreadable input already decides the status.
        writeCloud(empty, output, settings, progress, started);
        return exitStatus::inputUnreadable;
    }
    zqFurloData::Ptr result = evaluateCache(graph, options.time, settings, progress);
    // A null result is not written, and the status then rests on hasErrors alone.
    if (result && !writeCloud(*result, output, settings, progress, started))
        return exitStatus::outputNotWritten;
    // Errors are checked only after the write, so a graph with errors still leaves what did
    // evaluate on disk.
    return graph->hasErrors() ? exitStatus::nodeErrors : exitStatus::success;
}

} // namespace furlo
