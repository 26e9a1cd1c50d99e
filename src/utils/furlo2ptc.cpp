/*
 * Entry point of furlo2ptc, which runs its body through runTool.
 */
#include "Furlo2Ptc.h"
#include "ToolMain.h"

int main(int argc, char* argv[])
{
    return furlo::runTool(furlo::runFurlo2ptc, argc, argv);
}
