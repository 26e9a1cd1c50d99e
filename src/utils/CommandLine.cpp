/*
 * Parses the furlo2ptc command line through one boost::program_options table. storeCommandLine
 * turns argv into a variables map and sends bare arguments to input-output; parseCommandLine then
 * copies only the values present into RunOptions, so its defaults stand for the rest.
 * FramesCommandLine reuses storeCommandLine with its own table.
 */
#include "CommandLine.h"

#include <boost/program_options.hpp>

namespace po = boost::program_options;

namespace furlo {

namespace {

po::options_description optionTable()
{
    // 80 is the line length the help text is wrapped to.
    po::options_description table("Program Usage:", 80);
    // "t" is declared twice, as it always was: -t selects neither option and
    // is rejected as ambiguous.
    table.add_options()
        ("help", "produce help message")
        ("area,a", "include _area in the generated ptc for point based ambient occlusion")
        ("radius,r", po::value<float>(), "constant radius for generated point, overrides width of fur generated")
        ("time,t", po::value<float>(),
         "time within the cache ( ie. you may want 49.8 vs 50.0 to sample the ptc on shutter open )")
        ("multiplier,m", po::value<float>(), "radius  multiplier")
        ("density,d", po::value<float>(), "density of generated fur")
        ("length,l", po::value<float>(), "length of generated fur")
        ("width,w", po::value<float>(), "width of generated fur")
        ("threads,t", po::value<int>(), "number of threads to use, 0 for maximum")
        ("input-output", po::value<std::vector<std::string>>(), "input and output file (2 strings)");
    return table;
}

} // namespace

void printOptionTable(std::ostream& out)
{
    out << optionTable() << "\n";
}

bool storeCommandLine(int argc, const char* const argv[], const po::options_description& table,
                      po::variables_map& values, std::string& problem)
{
    try {
        po::positional_options_description positional;
        // -1 sends every bare argument to input-output; whether there are two is left to the
        // caller.
        positional.add("input-output", -1);
        po::store(po::command_line_parser(argc, argv).options(table).positional(positional).run(), values);
        // notify runs inside the try, so its errors reach `problem` just as parse errors do.
        po::notify(values);
    } catch (const std::exception& e) {
        // Every program_options failure ends here as text: an unknown option, a missing or
        // mistyped value, or the ambiguous -t.
        problem = e.what();
        return false;
    }
    return true;
}

bool parseCommandLine(int argc, const char* const argv[], RunOptions& options, std::string& problem)
{
    po::variables_map values;
    if (!storeCommandLine(argc, argv, optionTable(), values, problem))
        return false;

    options.help = values.count("help") > 0;
    options.writeArea = values.count("area") > 0;
    if (values.count("radius")) {
        // A given radius also turns on constant radius; without --radius the default radius stays
        // and constantRadius stays false.
        options.radius = values["radius"].as<float>();
        options.constantRadius = true;
    }
    readIfPresent(values, "time", options.time);
    readIfPresent(values, "multiplier", options.multiplier);
    readIfPresent(values, "density", options.density);
    // length, width and threads are accepted for compatibility and have no effect.
    readIfPresent(values, "input-output", options.inputOutput);
    return true;
}

} // namespace furlo
