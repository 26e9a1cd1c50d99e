// Ten frames of one cache: one furlo-frames run against ten furlo2ptc runs.
// The cache holds a skin of side x side quads whose points are sampled at
// every frame, and a graph growing a modest coat on it (import -> scatter ->
// grow -> width), so that loading the cache and preparing the surface weigh
// as much as in a production job with light fur.
//
// Measured twice. In this process, through the tools' own entry points:
// furlo2ptc's run loads the cache anew for every frame, furlo-frames' run
// loads it once and evaluates a copy per frame; process start-up is not
// counted. Then as real processes, ten furlo2ptc against one furlo-frames,
// start-up included. The clouds of both sides are compared byte for byte.
//
//   furlo-bench-frames [quads per side [fibres [directory]]]
#include "FurCacheWriter.h"
#include "Furlo2Ptc.h"
#include "FurloFrames.h"
#include "WavedSkin.h"
#include "zqFurloGraph.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int frames = 10;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// The processor time used so far by this process and the child processes
/// it waited for, all threads together: steadier than the wall clock on a
/// shared machine.
double processorSeconds()
{
    double seconds = 0.0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        getrusage(who, &usage);
        seconds += double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    }
    return seconds;
}

/// Wall and processor seconds of one side.
struct Timing
{
    double wall = 0.0;
    double processor = 0.0;
};

template <typename Work>
Timing timed(const Work& work)
{
    const Clock::time_point start = Clock::now();
    const double processorStart = processorSeconds();
    work();
    return {secondsSince(start), processorSeconds() - processorStart};
}

void writeCache(const std::string& path, int side, int fibres)
{
    QZ::GeoContainer cache;
    cache.document().load_string(
        ("<furlo root=\"width1\"/>"
         "<import1 type=\"import\"><id type=\"1\" value=\"1\"/><geometry type=\"4\" value=\"skin\"/></import1>"
         "<scatter1 type=\"scatter\"><id type=\"1\" value=\"2\"/><input0 type=\"8\" value=\"1\"/>"
         "<densityMultiplier type=\"3\" value=\"" + std::to_string(fibres) + "\"/></scatter1>"
         "<grow1 type=\"grow\"><id type=\"1\" value=\"3\"/><input0 type=\"8\" value=\"2\"/>"
         "<segmentCount type=\"1\" value=\"4\"/><lengthMin type=\"3\" value=\"0.01\"/>"
         "<lengthMax type=\"3\" value=\"0.03\"/></grow1>"
         "<width1 type=\"width\"><id type=\"1\" value=\"4\"/><input0 type=\"8\" value=\"3\"/></width1>")
            .c_str());
    QZ::GeoObject::Ptr skin = makeSkin(side);
    const std::vector<QZ::V3f> rest = skin->getAttribute<QZ::V3f>(QZ::attr::P)->values();
    auto p = boost::make_shared<QZ::Attribute<QZ::V3f>>(QZ::TemporalVarying);
    for (int frame = 1; frame <= frames; ++frame) {
        std::vector<QZ::V3f>& points = p->writableValues(float(frame));
        points = rest;
        for (QZ::V3f& point : points)
            point.y += 0.01f * float(frame) * point.x;
    }
    skin->setAttribute(QZ::attr::P, p);
    cache.addObject(skin);
    if (!QZ::writeFurCache(cache, path)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

int run(int (*tool)(int, const char* const[]), const std::vector<std::string>& args)
{
    std::vector<const char*> argv{"tool"};
    for (const std::string& arg : args)
        argv.push_back(arg.c_str());
    return tool(int(argv.size()), argv.data());
}

std::string cloudName(const fs::path& directory, const char* side, int frame)
{
    char name[64];
    std::snprintf(name, sizeof name, "%s.%04d.ptc", side, frame);
    return (directory / name).string();
}

std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Runs `program` with `args` as a process; its status.
int runProcess(const char* program, const std::vector<std::string>& args)
{
    std::string command = std::string("'") + program + "'";
    for (const std::string& arg : args)
        command += " '" + arg + "'";
    return std::system(command.c_str());
}

void separateRuns(const std::string& cache, const fs::path& directory, bool processes)
{
    for (int frame = 1; frame <= frames; ++frame) {
        const std::vector<std::string> args{"--time", std::to_string(frame), cache, cloudName(directory, "single", frame)};
        if (processes ? runProcess(FURLO2PTC_PATH, args) : run(furlo::runFurlo2ptc, args))
            std::exit(1);
    }
}

void oneRun(const std::string& cache, const fs::path& directory, bool processes)
{
    const std::vector<std::string> args{"--frames", "1-" + std::to_string(frames), cache,
                                        (directory / "range.%04d.ptc").string()};
    if (processes ? runProcess(FURLO_FRAMES_PATH, args) : run(furlo::runFurloFrames, args))
        std::exit(1);
}

/// Compares the clouds of both ways; exits when a frame differs.
void compareClouds(const fs::path& directory)
{
    for (int frame = 1; frame <= frames; ++frame)
        if (contents(cloudName(directory, "single", frame)) != contents(cloudName(directory, "range", frame))) {
            std::fprintf(stderr, "frame %d differs between the two ways\n", frame);
            std::exit(1);
        }
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char* argv[])
{
    const int side = argc > 1 ? std::atoi(argv[1]) : 400;
    const int fibres = argc > 2 ? std::atoi(argv[2]) : 20000;
    const fs::path directory = fs::path(argc > 3 ? argv[3] : fs::temp_directory_path().string()) / "furlo-frames-bench";
    fs::create_directories(directory);
    const std::string cache = (directory / "skin.fur").string();
    writeCache(cache, side, fibres);

    // What loading costs, and what the copy each frame of the range costs instead.
    Clock::time_point start = Clock::now();
    auto loaded = boost::make_shared<zqFurloGraph>();
    loaded->load(cache);
    const double load = secondsSince(start);
    start = Clock::now();
    auto copy = boost::make_shared<zqFurloGraph>();
    QZ::GeoContainer::Ptr target = copy;
    loaded->deepCopy(target);
    const double copySeconds = secondsSince(start);
    loaded.reset();
    copy.reset();
    target.reset();

    std::printf("%d frames, skin of %d quads sampled at every frame, %d fibres of 5 vertices, cache %.1f MiB\n",
                frames, side * side, fibres, double(fs::file_size(cache)) / 1048576.0);
    std::printf("one load of the cache           %8.3f s; one copy of what it loaded %8.3f s\n", load, copySeconds);
    constexpr int rounds = 3;
    for (const bool processes : {false, true}) {
        std::vector<double> separateWall, separateProcessor, togetherWall, togetherProcessor;
        for (int round = 0; round < rounds; ++round) {
            const Timing separate = timed([&] { separateRuns(cache, directory, processes); });
            const Timing together = timed([&] { oneRun(cache, directory, processes); });
            separateWall.push_back(separate.wall);
            separateProcessor.push_back(separate.processor);
            togetherWall.push_back(together.wall);
            togetherProcessor.push_back(together.processor);
        }
        compareClouds(directory);
        const char* how = processes ? "as processes" : "in-process";
        const auto report = [how](const char* what, double apart, double once) {
            std::printf("%-13s %-15s %d furlo2ptc runs %8.3f s, one furlo-frames run %8.3f s, saving %6.3f s (%.0f %%)\n",
                        how, what, frames, apart, once, apart - once, 100.0 * (apart - once) / apart);
        };
        report("wall clock", median(separateWall), median(togetherWall));
        report("processor time", median(separateProcessor), median(togetherProcessor));
    }
    std::printf("medians of %d rounds; the clouds of both ways are byte-identical\n", rounds);
    fs::remove_all(directory);
    return 0;
}
