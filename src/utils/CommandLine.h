// The command line of furlo2ptc.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace furlo {

/// What the command line asks for, with the driver's defaults applied.
struct RunOptions
{
    bool help = false;
    float time = 1.0f;
    float multiplier = 1.0f;
    float density = 1.0f;
    float radius = 1.0f;
    bool constantRadius = false;
    bool writeArea = false;
    std::vector<std::string> inputOutput;
};

/// Parses argv into `options`. On a malformed command line returns false
/// with the reason in `problem`.
bool parseCommandLine(int argc, const char* const argv[], RunOptions& options, std::string& problem);

/// The option table as --help prints it.
void printOptionTable(std::ostream& out);

} // namespace furlo
