// furlo-cache: writes a fur cache made from OBJ files and a graph description.
#include "CacheCommandLine.h"
#include "ToolMain.h"

int main(int argc, char* argv[])
{
    return furlo::runTool(furlo::runFurloCache, argc, argv);
}
