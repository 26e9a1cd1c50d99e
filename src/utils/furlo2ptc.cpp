#include "Furlo2Ptc.h"

#include "LogSystem.h"

#include <exception>

int main(int argc, char* argv[])
{
    try {
        return furlo::runFurlo2ptc(argc, argv);
    } catch (const std::exception& e) {
        LogSystem::instance().error(std::string("Unexpected failure: ") + e.what(), "Furlo");
    } catch (...) {
        LogSystem::instance().error("Unexpected failure!", "Furlo");
    }
    return 3;
}
