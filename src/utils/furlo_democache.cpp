// Writes the sample fur cache that `make demo` turns into a point cloud.
#include "DemoCache.h"
#include "ExitStatus.h"
#include "FurCacheWriter.h"

#include "LogSystem.h"

#include <iostream>

int main(int argc, char* argv[])
{
    LogSystem::installGeometryHandler();
    if (argc != 2) {
        std::cerr << "usage: furlo-democache output.fur" << std::endl;
        return furlo::exitStatus::badCommandLine;
    }
    return QZ::writeFurCache(*furlo::makeDemoCache(), argv[1]) ? furlo::exitStatus::success
                                                               : furlo::exitStatus::cacheFailed;
}
