#include "Furlo2Ptc.h"

#include "CommandLine.h"
#include "GeoContainer.h"
#include "LogSystem.h"
#include "PointCloudEmitter.h"

#include <boost/filesystem.hpp>

#include <iostream>

namespace furlo {

namespace {

const char* const module = "Furlo";

bool isExistingRegularFile(const std::string& path)
{
    boost::system::error_code error;
    return boost::filesystem::is_regular_file(path, error);
}

QZ::GeoContainer::Ptr evaluate(const QZ::GeoContainer::Ptr& cache, const RunOptions& options)
{
    (void)cache;
    (void)options;
    return boost::make_shared<QZ::GeoContainer>();
}

} // namespace

int runFurlo2ptc(int argc, const char* const argv[])
{
    RunOptions options;
    std::string problem;
    if (!parseCommandLine(argc, argv, options, problem)) {
        LogSystem::instance().error("Invalid command line: " + problem + " (see --help)", module);
        return 2;
    }
    if (options.help) {
        printOptionTable(std::cout);
        return 1;
    }

    if (options.inputOutput.size() < 2)
        LogSystem::instance().error("The input-output flag requires two parameters [input file.fur] [output "
                                    "file.ptc] - please correct the command line options passed.",
                                    module);
    if (options.inputOutput.size() != 2 || !isExistingRegularFile(options.inputOutput[0])) {
        LogSystem::instance().error("Input file does not exist, please check your input!", module);
        return 0;
    }

    auto cache = boost::make_shared<QZ::GeoContainer>();
    cache->load(options.inputOutput[0]);

    QZ::GeoContainer::Ptr result = evaluate(cache, options);
    if (result) {
        EmitOptions emit;
        emit.writeArea = options.writeArea;
        emit.constantRadius = options.constantRadius;
        emit.multiplier = options.multiplier;
        float radius = options.radius;
        writePointCloud(*result, options.inputOutput[1], emit, radius);
    }
    return 0;
}

} // namespace furlo
