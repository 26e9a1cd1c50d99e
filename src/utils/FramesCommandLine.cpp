/*
 * Parses the furlo-frames command line: the option table goes through the shared storeCommandLine,
 * then come the cloud settings, the time offset, the frame range and exactly two paths.
 * parseFrameRange reads the range with readInt, which takes one integer at a time and moves a
 * shared position past it. It then checks order, step and size before anything reaches the
 * caller's range.
 */
#include "FramesCommandLine.h"

#include "CommandLine.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace po = boost::program_options;

namespace furlo {

namespace {

po::options_description optionTable()
{
    po::options_description table("Program Usage:", 80);
    table.add_options()
        ("help", "produce help message")
        ("frames,f", po::value<std::string>(), "frames to write: FIRST-LAST or FIRST-LASTxSTEP")
        ("offset,o", po::value<float>(),
         "added to each frame to give its time ( ie. -0.2 samples frame 50 at 49.8, on shutter open )")
        ("area,a", "include _area in the generated ptc for point based ambient occlusion")
        ("radius,r", po::value<float>(), "constant radius for generated point, overrides width of fur generated")
        ("multiplier,m", po::value<float>(), "radius  multiplier")
        ("density,d", po::value<float>(), "density of generated fur")
        ("input-output", po::value<std::vector<std::string>>(),
         "input cache and output name with one %d, e.g. out.%04d.ptc");
    return table;
}

/// Reads an optionally negative decimal int at `at`; advances past it.
bool readInt(const std::string& text, size_t& at, int& value)
{
    const char* begin = text.c_str() + at;
    // Only a sign or a digit may start a number; strtol alone would skip leading spaces and accept
    // '+'.
    if (*begin != '-' && (*begin < '0' || *begin > '9'))
        return false;
    char* end = nullptr;
    // errno is cleared first, because strtol sets it only on overflow and never clears it.
    errno = 0;
    const long parsed = std::strtol(begin, &end, 10);
    // Values that fit a long but not an int are rejected as well.
    if (end == begin || errno == ERANGE || parsed < std::numeric_limits<int>::min() ||
        parsed > std::numeric_limits<int>::max())
        return false;
    value = int(parsed);
    // Moves past exactly the characters strtol used, so the caller resumes at the separator.
    at += size_t(end - begin);
    return true;
}

} // namespace

bool parseFrameRange(const std::string& text, FrameRange& range, std::string& problem)
{
    // Parsing fills a local copy, so `range` is left unchanged on any failure.
    FrameRange read;
    size_t at = 0;
    bool wellFormed = readInt(text, at, read.first);
    // A lone frame such as "12" reads as 12-12 with step 1.
    read.last = read.first;
    if (wellFormed && at < text.size())
        wellFormed = text[at++] == '-' && readInt(text, at, read.last);
    if (wellFormed && at < text.size())
        wellFormed = text[at++] == 'x' && readInt(text, at, read.step);
    // The position test catches trailing text such as "1-10x2y", which stops after the step.
    if (!wellFormed || at != text.size()) {
        problem = "the frame range \"" + text + "\" is not FIRST-LAST or FIRST-LASTxSTEP";
        return false;
    }
    if (read.last < read.first) {
        problem = "the frame range \"" + text + "\" ends before it starts";
        return false;
    }
    if (read.step < 1) {
        problem = "the frame range \"" + text + "\" needs a step of at least 1";
        return false;
    }
    // count() subtracts in 64 bits, so even a range from the lowest to the highest int is counted
    // without overflow and rejected here.
    if (read.count() > maxFramesPerRun) {
        problem = "the frame range \"" + text + "\" holds more than " + std::to_string(maxFramesPerRun) + " frames";
        return false;
    }
    range = read;
    return true;
}

void printFramesUsage(std::ostream& out)
{
    out << "furlo-frames [options] --frames FIRST-LAST[xSTEP] input.fur out.%04d.ptc\n\n" << optionTable() << "\n";
}

bool parseFramesCommandLine(int argc, const char* const argv[], FramesOptions& options, std::string& problem)
{
    po::variables_map values;
    if (!storeCommandLine(argc, argv, optionTable(), values, problem))
        return false;
    options.help = values.count("help") > 0;
    // Returns before any other check, so --help works without --frames or paths.
    if (options.help)
        return true;
    options.cloud.emit.writeArea = values.count("area") > 0;
    if (values.count("radius")) {
        options.cloud.radius = values["radius"].as<float>();
        options.cloud.emit.constantRadius = true;
    }
    readIfPresent(values, "multiplier", options.cloud.emit.multiplier);
    readIfPresent(values, "density", options.cloud.density);
    readIfPresent(values, "offset", options.offset);

    // --frames is checked before the paths, so a command line lacking both reports the frames.
    if (!values.count("frames")) {
        problem = "--frames is required";
        return false;
    }
    if (!parseFrameRange(values["frames"].as<std::string>(), options.frames, problem))
        return false;
    std::vector<std::string> paths;
    readIfPresent(values, "input-output", paths);
    // The number of paths is checked only here; storeCommandLine accepts any number of bare
    // arguments.
    if (paths.size() != 2) {
        problem = "an input cache and an output name are required, " + std::to_string(paths.size()) + " given";
        return false;
    }
    options.input = paths[0];
    options.outputPattern = paths[1];
    return true;
}

} // namespace furlo
