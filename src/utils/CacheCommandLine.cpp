/*
 * Parses the furlo-cache command line into a CacheRequest with boost::program_options, checks
 * values and dependencies, then builds and writes the cache. parseCacheCommandLine turns any
 * exception into an Invalid outcome with its message. readRequest runs in an order the checks
 * need: required mesh and single output, names taken from file stems, option dependencies, guide
 * values, frames before guide samples (which are checked against the first frame), and names last.
 * runFurloCache maps the parse outcome, cache errors and the write result to exit statuses.
 */
#include "CacheCommandLine.h"

#include "ExitStatus.h"

#include "FurCacheWriter.h"
#include "LogSystem.h"
#include "zqFurloGraph.h"

#include <boost/program_options.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>

namespace po = boost::program_options;

namespace furlo {

namespace {

/// Takes exactly two tokens, so that `--frames 1 24 out.fur` leaves the
/// output as a positional argument.
class TwoInts : public po::typed_value<std::vector<int>>
{
public:
    // No storage pointer is given, so the two numbers are kept only in the variables map.
    TwoInts() : po::typed_value<std::vector<int>>(nullptr) {}
    unsigned min_tokens() const override { return 2; }
    unsigned max_tokens() const override { return 2; }
};

// readFrames compares END minus START with this, so 1 to 10000 is accepted and 1 to 10001 refused.
constexpr int maxFrames = 10000;
// Frames beyond this are not all distinct as float sample times.
constexpr int maxFrameMagnitude = 1 << 24;

po::options_description cacheOptions()
{
    // The options listed by --help, wrapped at 100 columns; the positional output is left out here
    // so it does not appear in the help.
    po::options_description table("Options", 100);
    table.add_options()
        ("help", "print this help and stop")
        ("mesh", po::value<std::string>()->value_name("OBJ"), "the mesh: the faces of an OBJ file (required)")
        ("name", po::value<std::string>()->value_name("NAME"),
         "the mesh object's name (default: the OBJ file's base name)")
        ("subdivide", po::value<int>()->value_name("LEVELS"),
         "ask for Catmull-Clark subdivision of the mesh, LEVELS >= 1")
        ("guides", po::value<std::string>()->value_name("OBJ"),
         "guide curves: the line elements (\"l\") of an OBJ file")
        ("guides-at", po::value<std::vector<std::string>>()->value_name("FRAME=OBJ"),
         "the guide curves at FRAME: the same curves in another OBJ file; the --guides file holds them at the "
         "first frame (repeatable)")
        ("guide-set", "store the curves as a guide set instead of a groom")
        ("radius-of-influence", po::value<float>()->value_name("R"), "the guides' radius of influence (default 0)")
        ("max-influences", po::value<int>()->value_name("N"), "the most guides influencing a fibre (default 4)")
        ("inner-radius", po::value<float>()->value_name("R"), "guide set: each guide's inner radius (default 0.5)")
        ("outer-radius", po::value<float>()->value_name("R"), "guide set: each guide's outer radius (default 1)")
        ("guide-weight", po::value<float>()->value_name("W"), "guide set: each guide's weight (default 1)")
        ("guide-attribute", po::value<std::vector<std::string>>()->value_name("NAME=V1,V2,..."),
         "a float attribute NAME on the guides: one value per curve, or one value for all (repeatable)")
        ("graph", po::value<std::string>()->value_name("XML"), "the graph description")
        ("frames", (new TwoInts())->value_name("START END"), "the frames $F and $time are stored at (default 1 1)");
    return table;
}

po::options_description allOptions()
{
    po::options_description table;
    // A hidden vector option so that every positional argument is collected and readRequest can
    // report how many were given.
    table.add(cacheOptions()).add_options()("output", po::value<std::vector<std::string>>(), "");
    return table;
}

template <typename T>
bool readOption(const po::variables_map& values, const char* name, T& target)
{
    // An absent option leaves `target` as it was, so the defaults in the settings stay.
    if (!values.count(name))
        return false;
    target = values[name].as<T>();
    return true;
}

/// Reads the option into `target`; throws std::invalid_argument when it is negative or not finite.
void checkNonNegative(const po::variables_map& values, const char* name, float& target)
{
    // The negated test also catches NaN, for which every comparison is false.
    if (readOption(values, name, target) && !(target >= 0.0f && std::isfinite(target)))
        throw std::invalid_argument(std::string("--") + name + " must be a finite number of 0 or more");
}

void readGuideOptions(const po::variables_map& values, GuideSettings& guides)
{
    // The --guide-attribute texts are only copied here; guidesFromObj parses and checks them.
    guides.guideSet = values.count("guide-set") > 0;
    checkNonNegative(values, "radius-of-influence", guides.radiusOfInfluence);
    if (readOption(values, "max-influences", guides.maxInfluences) && guides.maxInfluences < 1)
        throw std::invalid_argument("--max-influences must be 1 or more");
    checkNonNegative(values, "inner-radius", guides.innerRadius);
    checkNonNegative(values, "outer-radius", guides.outerRadius);
    checkNonNegative(values, "guide-weight", guides.weight);
    readOption(values, "guide-attribute", guides.attributes);
    // Compares with the default when one radius is not given. Example: --inner-radius 2 alone
    // fails against the default outer radius 1.
    if (guides.innerRadius > guides.outerRadius)
        throw std::invalid_argument("--inner-radius must not exceed --outer-radius");
}

void checkOptionDependencies(const po::variables_map& values)
{
    // These need --guides; the second group needs --guide-set, which itself needs --guides.
    for (const char* name : {"guides-at", "guide-set", "radius-of-influence", "max-influences", "guide-attribute"})
        if (values.count(name) && !values.count("guides"))
            throw std::invalid_argument(std::string("--") + name + " needs --guides");
    for (const char* name : {"inner-radius", "outer-radius", "guide-weight"})
        if (values.count(name) && !values.count("guide-set"))
            throw std::invalid_argument(std::string("--") + name + " applies to a guide set (--guide-set)");
}

bool frameInRange(int64_t frame)
{
    // Widened to 64 bits so std::abs stays defined for the most negative int. Example: 16777217
    // would round to 16777216 as a float time.
    return std::abs(frame) <= maxFrameMagnitude;
}

void readFrames(const po::variables_map& values, CacheRequest& request)
{
    std::vector<int> frames;
    // Without --frames the request keeps frames 1 to 1.
    if (!readOption(values, "frames", frames))
        return;
    request.firstFrame = frames[0];
    request.lastFrame = frames[1];
    if (request.lastFrame < request.firstFrame)
        throw std::invalid_argument("--frames: END must not come before START");
    if (!frameInRange(request.firstFrame) || !frameInRange(request.lastFrame))
        throw std::invalid_argument("--frames: frames must lie within -" + std::to_string(maxFrameMagnitude) + " and " +
                                    std::to_string(maxFrameMagnitude));
    // The 64-bit difference cannot overflow even for frames far apart.
    if (int64_t(request.lastFrame) - request.firstFrame >= maxFrames)
        throw std::invalid_argument("--frames: at most " + std::to_string(maxFrames) + " frames");
}

/// The --guides-at options, after the frames: "FRAME=OBJ" each, at distinct
/// frames other than the first.
void readGuideSamples(const po::variables_map& values, CacheRequest& request)
{
    std::vector<std::string> texts;
    readOption(values, "guides-at", texts);
    // Seeded with the first frame, so a sample there counts as a duplicate.
    std::set<int> frames{request.firstFrame};
    for (const std::string& text : texts) {
        const std::string where = "--guides-at \"" + text + "\"";
        const size_t equals = text.find('=');
        GuideSample sample;
        // Without '=' the number's range is empty, so the check below fails on the missing '='
        // before anything else is used.
        const char* end = text.data() + (equals == std::string::npos ? 0 : equals);
        // Refused: no '=', an empty frame, a number that does not parse, trailing characters
        // before '=' (such as "12a=x"), a leading '+' and an empty path. Example: "12=pose.obj"
        // gives frame 12 and path "pose.obj".
        const auto parsed = std::from_chars(text.data(), end, sample.frame);
        if (equals == std::string::npos || equals == 0 || parsed.ec != std::errc() || parsed.ptr != end ||
            equals + 1 == text.size())
            throw std::invalid_argument(where + ": give FRAME=OBJ with a whole frame number");
        if (!frameInRange(sample.frame))
            throw std::invalid_argument(where + ": frames must lie within -" + std::to_string(maxFrameMagnitude) +
                                        " and " + std::to_string(maxFrameMagnitude));
        if (!frames.insert(sample.frame).second)
            throw std::invalid_argument(where + ": frame " + std::to_string(sample.frame) +
                                        " already has guides (the --guides file is at the first frame)");
        sample.path = text.substr(equals + 1);
        request.guideSamples.push_back(sample);
    }
}

void checkObjectName(const std::string& name, const char* what)
{
    if (name.empty() || name == "." || name.find('/') != std::string::npos)
        throw std::invalid_argument(std::string(what) + " \"" + name + "\" cannot be stored as an object name");
}

void checkNames(const CacheRequest& request)
{
    checkObjectName(request.mesh.name, "the mesh name");
    // The mesh may not take the variables object's name, since both live in one cache.
    if (request.mesh.name == zqFurloGraph::internalVariablesName)
        throw std::invalid_argument("the mesh name \"" + request.mesh.name + "\" is reserved");
    // Without guides there is no guides' name to check.
    if (request.guidesPath.empty())
        return;
    checkObjectName(request.guides.name, "the guides' name (their file's base name)");
    if (request.guides.name == request.mesh.name || request.guides.name == zqFurloGraph::internalVariablesName)
        throw std::invalid_argument("the guides would be named \"" + request.guides.name +
                                    "\" after their file, which is taken; give the mesh another --name or "
                                    "rename the guides' file");
}

void readRequest(const po::variables_map& values, CacheRequest& request)
{
    if (!readOption(values, "mesh", request.meshPath))
        throw std::invalid_argument("--mesh is required");
    std::vector<std::string> outputs;
    readOption(values, "output", outputs);
    if (outputs.size() != 1)
        throw std::invalid_argument("give exactly one output file, not " + std::to_string(outputs.size()));
    request.outputPath = outputs[0];
    // The default name is the file's stem. Example: "/data/skin.obj" gives "skin"; --name then
    // overrides it.
    request.mesh.name = std::filesystem::path(request.meshPath).stem().string();
    readOption(values, "name", request.mesh.name);
    // Without --subdivide the level stays 0, which asks for no subdivision.
    if (readOption(values, "subdivide", request.mesh.subdivisionLevels) && request.mesh.subdivisionLevels < 1)
        throw std::invalid_argument("--subdivide must be 1 or more");
    if (readOption(values, "guides", request.guidesPath))
        request.guides.name = std::filesystem::path(request.guidesPath).stem().string();
    checkOptionDependencies(values);
    readGuideOptions(values, request.guides);
    readOption(values, "graph", request.graphPath);
    readFrames(values, request);
    readGuideSamples(values, request);
    checkNames(request);
}

} // namespace

CommandLineOutcome parseCacheCommandLine(int argc, const char* const argv[], CacheRequest& request,
                                         std::string& problem)
{
    try {
        po::positional_options_description positional;
        // A count of -1 sends every positional argument to "output".
        positional.add("output", -1);
        po::variables_map values;
        po::store(po::command_line_parser(argc, argv).options(allOptions()).positional(positional).run(), values);
        po::notify(values);
        // Help is answered before readRequest, so --help works without --mesh.
        if (values.count("help"))
            return CommandLineOutcome::Help;
        readRequest(values, request);
        return CommandLineOutcome::Run;
    } catch (const std::exception& error) {
        problem = error.what();
        return CommandLineOutcome::Invalid;
    }
}

void printCacheUsage(std::ostream& out)
{
    out << "Usage: furlo-cache --mesh skin.obj [--name skin] [--subdivide LEVELS]\n"
           "                   [--guides curves.obj] [--guides-at FRAME=curves2.obj]...\n"
           "                   [--guide-set] [--radius-of-influence R] [--max-influences N]\n"
           "                   [--inner-radius R] [--outer-radius R] [--guide-weight W]\n"
           "                   [--guide-attribute NAME=V1,V2,...]...\n"
           "                   [--graph graph.xml] [--frames START END] output.fur\n\n"
        << cacheOptions() << "\n";
}

int runFurloCache(int argc, const char* const argv[])
{
    CacheRequest request;
    std::string problem;
    switch (parseCacheCommandLine(argc, argv, request, problem)) {
    case CommandLineOutcome::Help:
        printCacheUsage(std::cout);
        return furlo::exitStatus::cacheHelp;
    case CommandLineOutcome::Invalid:
        furlo::logError("Invalid command line: " + problem + " (see --help)");
        return furlo::exitStatus::badCommandLine;
    case CommandLineOutcome::Run:
        break;
    }
    QZ::GeoContainer::Ptr cache;
    try {
        // Only CacheInputError is caught; it is logged with its message before the exit status.
        cache = makeCache(request);
    } catch (const CacheInputError& error) {
        furlo::logError(error.what());
        return furlo::exitStatus::cacheFailed;
    }
    // A failed write returns here with no message of its own from this function.
    if (!QZ::writeFurCache(*cache, request.outputPath))
        return furlo::exitStatus::cacheFailed;
    // The summary is printed only after the file was written.
    furlo::logInfo("Wrote " + request.outputPath + ": " + cacheSummary(*cache));
    return furlo::exitStatus::success;
}

} // namespace furlo
