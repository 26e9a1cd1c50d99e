/*
 * Installs the geometry log handler, runs a tool's body and turns any exception escaping it into a
 * logged error and the unexpected-exception exit status.
 */
#include "ToolMain.h"

#include "ExitStatus.h"
#include "LogSystem.h"

#include <exception>
#include <string>

namespace furlo {

int runTool(int (*run)(int, const char* const[]), int argc, char* argv[])
{
    LogSystem::installGeometryHandler();
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        logError(std::string("Unexpected failure: ") + e.what());
    } catch (...) {
        logError("Unexpected failure!");
    }
    return exitStatus::unexpectedException;
}

} // namespace furlo
