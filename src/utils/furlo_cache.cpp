// furlo-cache: writes a fur cache made from OBJ files and a graph description.
#include "CacheCommandLine.h"
#include "ExitStatus.h"

#include "LogSystem.h"

#include <exception>

int main(int argc, char* argv[])
{
    LogSystem::installGeometryHandler();
    try {
        return furlo::runFurloCache(argc, argv);
    } catch (const std::exception& e) {
        furlo::logError(std::string("Unexpected failure: ") + e.what());
    } catch (...) {
        furlo::logError("Unexpected failure!");
    }
    return furlo::exitStatus::unexpectedException;
}
