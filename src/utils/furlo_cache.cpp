// furlo-cache: writes a fur cache made from OBJ files and a graph description.
#include "CacheCommandLine.h"

#include "LogSystem.h"

#include <exception>

int main(int argc, char* argv[])
{
    try {
        return furlo::runFurloCache(argc, argv);
    } catch (const std::exception& e) {
        LogSystem::instance().error(std::string("Unexpected failure: ") + e.what(), "Furlo");
    } catch (...) {
        LogSystem::instance().error("Unexpected failure!", "Furlo");
    }
    return 3;
}
