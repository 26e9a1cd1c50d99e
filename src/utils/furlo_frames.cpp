/*
 * Entry point of furlo_frames, which runs its body through runTool.
 */
#include "FurloFrames.h"
#include "ToolMain.h"

int main(int argc, char* argv[])
{
    return furlo::runTool(furlo::runFurloFrames, argc, argv);
}
