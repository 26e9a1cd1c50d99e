// Preview pictures of a production-sized cloud: the furlo2ptc pipeline
// benchmark's 16.6 million points (1,037,500 fibres of 16 vertices), here
// grown straight out of a unit sphere with the project's writer. Reports
// points per second of reading the cloud, drawing it and encoding the PNG,
// on one thread and on two (the best of three rounds each, as the machine
// may be shared), and checks that all pictures are the same.
//
//   furlo-bench-preview [points [WxH [directory]]]
#include "PointCloudFile.h"
#include "PreviewCloud.h"
#include "PreviewPng.h"
#include "PreviewRender.h"

#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace furlo::preview;

constexpr int verticesPerFibre = 16;
constexpr int rounds = 3;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// Processor time of the whole process, all threads together: on a shared
/// machine it shows the work done when the wall clock also shows waiting.
double processorSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

/// Wall and processor seconds of one phase.
struct Phase
{
    double wall = 0, processor = 0;
};

Phase faster(const Phase& a, const Phase& b)
{
    return b.wall < a.wall ? b : a;
}

class PhaseClock
{
public:
    Phase lap()
    {
        const Phase phase{secondsSince(wall_), processorSeconds() - processor_};
        wall_ = Clock::now();
        processor_ = processorSeconds();
        return phase;
    }

private:
    Clock::time_point wall_ = Clock::now();
    double processor_ = processorSeconds();
};

// Fibres rooted evenly over the unit sphere (a Fibonacci spiral), 0.15 long,
// drooping a little and thinning towards the tip.
bool writeFurrySphere(const std::string& path, long points)
{
    PtcPointCloud out = PtcCreatePointCloudFile(path.c_str(), 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!out)
        return false;
    const long fibres = points / verticesPerFibre;
    const float golden = 2.39996323f;
    for (long f = 0; f < fibres; ++f) {
        const float y = 1.0f - 2.0f * (float(f) + 0.5f) / float(fibres);
        const float ring = std::sqrt(1.0f - y * y);
        float n[3] = {ring * std::cos(golden * float(f)), y, ring * std::sin(golden * float(f))};
        for (int k = 0; k < verticesPerFibre; ++k) {
            const float t = float(k) / float(verticesPerFibre - 1);
            float p[3] = {n[0] * (1 + 0.15f * t), n[1] * (1 + 0.15f * t) - 0.03f * t * t, n[2] * (1 + 0.15f * t)};
            if (!PtcWriteDataPoint(out, p, n, 0.003f * (1 - 0.8f * t), nullptr)) {
                PtcClosePointCloudFile(out);
                return false;
            }
        }
    }
    return PtcFinishPointCloudFile(out) == 1;
}

/// Reads every point and nothing more: the reader's share of `read`.
bool readOnly(const std::string& path, Phase& phase)
{
    PhaseClock clock;
    furlo::ptcinfo::Cloud cloud(path);
    std::vector<float> data(std::size_t(std::max(cloud.info("datasize"), 0)));
    float p[3], n[3], radius;
    for (int i = 0; i < cloud.info("npoints"); ++i)
        if (!PtcReadDataPoint(cloud.handle(), p, n, &radius, data.data()))
            return false;
    phase = clock.lap();
    return cloud.isOpen();
}

struct Timings
{
    Phase read, render, encode;
    std::vector<unsigned char> png;
};

bool previewOnce(const std::string& path, Size size, Timings& t)
{
    std::string error;
    PhaseClock clock;
    furlo::ptcinfo::Cloud cloud(path);
    Splats splats;
    if (!cloud.isOpen() || !readSplats(cloud, cameraFor(View::threeQuarter), "", splats, error)) {
        std::fprintf(stderr, "cannot read %s %s\n", path.c_str(), error.c_str());
        return false;
    }
    t.read = clock.lap();
    const Picture picture = render(splats, size);
    t.render = clock.lap();
    if (!encodePng(picture, t.png, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    t.encode = clock.lap();
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const long points = argc > 1 ? std::atol(argv[1]) : 16600000;
    Size size;
    if (argc > 2 && !parseSize(argv[2], size)) {
        std::fprintf(stderr, "usage: furlo-bench-preview [points [WxH [directory]]]\n");
        return 2;
    }
    const fs::path directory = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
    const std::string path = (directory / "furlo-preview-bench.ptc").string();

    const Clock::time_point start = Clock::now();
    if (!writeFurrySphere(path, points)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    const double pointsWritten = double(points / verticesPerFibre * verticesPerFibre);
    std::printf("cloud of %.0f points written in %.2f s; picture %dx%d\n", pointsWritten, secondsSince(start),
                size.width, size.height);
    std::printf("wall seconds and M points/s, then processor seconds (all threads)\n");
    std::printf("%7s %28s %28s %28s\n", "threads", "read", "render", "encode PNG");

    std::vector<unsigned char> firstPng;
    bool same = true;
    for (int threads : {1, 2}) {
        Timings t;
        for (int round = 0; round < rounds; ++round) {
            Timings once;
            bool ok = false;
            tbb::task_arena(threads).execute([&] { ok = previewOnce(path, size, once); });
            if (!ok)
                return 1;
            t.read = round == 0 ? once.read : faster(t.read, once.read);
            t.render = round == 0 ? once.render : faster(t.render, once.render);
            t.encode = round == 0 ? once.encode : faster(t.encode, once.encode);
            same = same && (firstPng.empty() || once.png == firstPng);
            if (firstPng.empty())
                firstPng = once.png;
        }
        auto column = [pointsWritten](Phase phase) {
            char text[64];
            std::snprintf(text, sizeof text, "%.3f s %6.1f M/s (%.3f s)", phase.wall, pointsWritten / phase.wall / 1e6,
                          phase.processor);
            return std::string(text);
        };
        std::printf("%7d %28s %28s %28s\n", threads, column(t.read).c_str(), column(t.render).c_str(),
                    column(t.encode).c_str());
    }
    Phase bare;
    for (int round = 0; round < rounds; ++round) {
        Phase once;
        if (!readOnly(path, once))
            return 1;
        bare = round == 0 ? once : faster(bare, once);
    }
    std::printf("of which the reader alone (PtcReadDataPoint for every point): %.3f s, %.1f M/s (%.3f s)\n", bare.wall,
                pointsWritten / bare.wall / 1e6, bare.processor);
    fs::remove(path);
    std::printf("pictures on 1 and 2 threads %s\n", same ? "are the same" : "DIFFER");
    return same ? 0 : 1;
}
