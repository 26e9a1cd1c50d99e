#include "Furlo2Ptc.h"

#include "CommandLine.h"
#include "ExitStatus.h"
#include "LogSystem.h"
#include "PointCloudEmitter.h"
#include "zqFurloApplicationContext.h"
#include "zqFurloGraph.h"

#include <boost/filesystem.hpp>

#include <iostream>

namespace furlo {

namespace {

bool isExistingRegularFile(const std::string& path)
{
    boost::system::error_code error;
    return boost::filesystem::is_regular_file(path, error);
}

bool writeCloud(zqFurloData& result, const RunOptions& options)
{
    EmitOptions emit;
    emit.writeArea = options.writeArea;
    emit.constantRadius = options.constantRadius;
    emit.multiplier = options.multiplier;
    float radius = options.radius;
    return writePointCloud(result, options.inputOutput[1], emit, radius);
}

} // namespace

int runFurlo2ptc(int argc, const char* const argv[])
{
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

    if (options.inputOutput.size() < 2)
        logError("The input-output flag requires two parameters [input file.fur] [output file.ptc] - please "
                 "correct the command line options passed.");
    if (options.inputOutput.size() != 2 || !isExistingRegularFile(options.inputOutput[0])) {
        logError("Input file does not exist, please check your input!");
        return exitStatus::inputUnreadable;
    }

    auto graph = boost::make_shared<zqFurloGraph>();
    if (!graph->load(options.inputOutput[0])) {
        // An empty cloud still replaces an older one, so no stale fur is rendered.
        zqFurloData empty;
        writeCloud(empty, options);
        return exitStatus::inputUnreadable;
    }
    auto context = boost::make_shared<zqFurloApplicationContext>();
    context->density = options.density;
    graph->attach(context);

    zqFurloData::Ptr result = context->evaluate(graph, options.time, false);
    if (result && !writeCloud(*result, options))
        return exitStatus::outputNotWritten;
    return graph->hasErrors() ? exitStatus::nodeErrors : exitStatus::success;
}

} // namespace furlo
