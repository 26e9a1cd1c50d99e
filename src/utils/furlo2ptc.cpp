#include "ExitStatus.h"
#include "Furlo2Ptc.h"

#include "LogSystem.h"

#include <exception>

int main(int argc, char* argv[])
{
    LogSystem::installGeometryHandler();
    try {
        return furlo::runFurlo2ptc(argc, argv);
    } catch (const std::exception& e) {
        furlo::logError(std::string("Unexpected failure: ") + e.what());
    } catch (...) {
        furlo::logError("Unexpected failure!");
    }
    return furlo::exitStatus::unexpectedException;
}
