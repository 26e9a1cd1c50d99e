// What every Furlo tool's main does around its work.
#pragma once

namespace furlo {

/// Routes the geometry library's reports into the log, then runs `run`. An
/// exception that nothing else caught is logged and ends the tool with
/// exitStatus::unexpectedException.
int runTool(int (*run)(int, const char* const[]), int argc, char* argv[]);

} // namespace furlo
