// The command line of furlo2ptc.
#pragma once

#include <boost/program_options.hpp>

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

/// Parses argv through `table` into `values`, every bare argument going to
/// "input-output". On a malformed command line returns false with the
/// reason in `problem`.
bool storeCommandLine(int argc, const char* const argv[], const boost::program_options::options_description& table,
                      boost::program_options::variables_map& values, std::string& problem);

/// `target` = the value of option `name` when the command line has it.
template <typename T>
void readIfPresent(const boost::program_options::variables_map& values, const char* name, T& target)
{
    if (values.count(name))
        target = values[name].template as<T>();
}

} // namespace furlo
