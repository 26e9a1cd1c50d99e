// The whole furlo2ptc pipeline on a production-sized job: a generated mesh of
// about 100,000 faces, import -> scatter -> grow (16 vertices) -> width making
// 1,000,000 fibres, written as a point cloud. Reports each phase, points per
// second, peak memory, and a plain streamed write of as many point records.
//
//   furlo-bench-pipeline [fibres [quads per side [directory]]]
//   furlo-bench-pipeline --scale [directory]
//   furlo-bench-pipeline --scraggle [fibres [quads per side [directory]]]
//   furlo-bench-pipeline --density-map [fibres [quads per side [directory]]]
#include "FurCacheWriter.h"
#include "PointCloudEmitter.h"
#include "WavedSkin.h"
#include "zqFurloApplicationContext.h"
#include "zqFurloGraph.h"

#include <lodepng.h>
#include <sys/resource.h>
#include <unistd.h>

#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

using QZ::V3f;
using Clock = std::chrono::steady_clock;

namespace {

double secondsBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

/// The processor time the process has used so far, all threads together.
double processorSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

/// The process's peak resident memory so far, in MiB.
double peakMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

/// Whether the job ends with a scraggle node after the width node.
bool withScraggle = false;
/// A painted density map the scatter reads through a texture node; none when empty.
std::string densityMap;

/// Writes a 1024 x 1024 map of soft grey spots whose mean is about one half.
void writeDensityMap(const std::string& path)
{
    constexpr unsigned size = 1024;
    std::vector<unsigned char> pixels(size * size * 4);
    for (unsigned y = 0; y < size; ++y)
        for (unsigned x = 0; x < size; ++x) {
            const float value = 0.5f + 0.5f * std::sin(0.05f * float(x)) * std::cos(0.03f * float(y));
            unsigned char* pixel = &pixels[4 * (y * size + x)];
            pixel[0] = pixel[1] = pixel[2] = static_cast<unsigned char>(255.0f * value);
            pixel[3] = 255;
        }
    if (lodepng_encode32_file(path.c_str(), pixels.data(), size, size) != 0)
        std::exit(1);
}

std::string graphText(int fibres)
{
    const std::string scatterInput = densityMap.empty() ? "1" : "6";
    std::string text = std::string("<furlo root=\"") + (withScraggle ? "scraggle1" : "width1") + "\"/>" +
           "<import1 type=\"import\"><id type=\"1\" value=\"1\"/><geometry type=\"4\" value=\"skin\"/></import1>"
           "<scatter1 type=\"scatter\"><id type=\"1\" value=\"2\"/><input0 type=\"8\" value=\"" + scatterInput + "\"/>"
           "<densityMultiplier type=\"3\" value=\"" + std::to_string(fibres) + "\"/></scatter1>"
           "<grow1 type=\"grow\"><id type=\"1\" value=\"3\"/><input0 type=\"8\" value=\"2\"/>"
           "<segmentCount type=\"1\" value=\"15\"/><lengthMin type=\"3\" value=\"0.01\"/>"
           "<lengthMax type=\"3\" value=\"0.03\"/></grow1>"
           "<width1 type=\"width\"><id type=\"1\" value=\"4\"/><input0 type=\"8\" value=\"3\"/></width1>";
    if (!densityMap.empty())
        text += "<texture1 type=\"texture\"><id type=\"1\" value=\"6\"/><input0 type=\"8\" value=\"1\"/>"
                "<file_name type=\"4\" value=\"" + densityMap + "\"/><attribute type=\"4\" value=\"density\"/>"
                "</texture1>";
    if (withScraggle)
        text += "<scraggle1 type=\"scraggle\"><id type=\"1\" value=\"5\"/><input0 type=\"8\" value=\"4\"/>"
                "<scraggle type=\"3\" value=\"0.002\"/></scraggle1>";
    return text;
}

/// Times each node from the context's state notifications.
class TimingContext : public zqFurloApplicationContext
{
public:
    std::vector<std::string> names;
    boost::shared_ptr<zqFurloGraph> graph;
    std::map<std::string, Clock::time_point> started;
    std::map<std::string, double> seconds;
    std::map<std::string, double> peakAfter;
    std::map<std::string, double> processorAtStart, busyThreads;
    Clock::time_point firstStart{};

    void nodeStateChanged() override
    {
        const Clock::time_point now = Clock::now();
        for (const std::string& name : names) {
            zqFurloNode::Ptr node = graph->node(name);
            if (!node)
                continue;
            if (node->state() == 1 && !started.count(name)) {
                started[name] = now;
                processorAtStart[name] = processorSeconds();
                if (firstStart == Clock::time_point{})
                    firstStart = now;
            } else if (node->state() == 0 && started.count(name) && !seconds.count(name)) {
                seconds[name] = secondsBetween(started[name], now);
                peakAfter[name] = peakMiB();
                busyThreads[name] = (processorSeconds() - processorAtStart[name]) / seconds[name];
            }
        }
    }
};

/// Writes `count` 20-byte point records through a 1 MiB stdio buffer.
double plainWrite(const std::string& path, size_t count)
{
    // Neither write waits for the pages an earlier one left to the disk.
    ::sync();
    const Clock::time_point start = Clock::now();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return -1.0;
    std::setvbuf(file, nullptr, _IOFBF, 1 << 20);
    unsigned char record[20] = {};
    for (size_t i = 0; i < count; ++i) {
        const float position[3] = {float(i % 1000), float(i % 7), float(i / 1000)};
        std::memcpy(record, position, sizeof(position));
        std::fwrite(record, sizeof(record), 1, file);
    }
    std::fclose(file);
    std::filesystem::remove(path);
    return secondsBetween(start, Clock::now());
}

/// One run of the job, start to written cloud, in this process.
struct RunFigures
{
    size_t points = 0;
    double load = 0, prepare = 0, evaluation = 0, write = 0, total = 0, peakMiB = 0, resultMiB = 0;
    struct Node
    {
        std::string name;
        double seconds, peakMiB, busyThreads;
    };
    std::vector<Node> nodes;
};

RunFigures runJob(int fibres, int side, const std::filesystem::path& directory, int threads)
{
    const std::string cachePath = (directory / "furlo-pipeline.fur").string();
    const std::string cloudPath = (directory / "furlo-pipeline.ptc").string();
    {
        QZ::GeoContainer cache;
        cache.document().load_string(graphText(fibres).c_str());
        cache.addObject(makeSkin(side));
        if (!QZ::writeFurCache(cache, cachePath))
            std::exit(1);
    }

    RunFigures figures;
    ::sync();
    const Clock::time_point start = Clock::now();
    auto graph = boost::make_shared<zqFurloGraph>();
    graph->load(cachePath);
    const Clock::time_point loaded = Clock::now();

    auto context = boost::make_shared<TimingContext>();
    context->names = {"import1", "scatter1", "grow1", "width1"};
    if (withScraggle)
        context->names.push_back("scraggle1");
    if (!densityMap.empty())
        context->names.insert(context->names.begin() + 1, "texture1");
    context->graph = graph;
    graph->attach(context);
    zqFurloData::Ptr result;
    tbb::task_arena arena(threads > 0 ? threads : tbb::task_arena::automatic);
    arena.execute([&] { result = context->evaluate(graph, 1.0f, true); });
    const Clock::time_point evaluated = Clock::now();
    figures.resultMiB = double(result->memorySize()) / 1048576.0;

    float radius = 1.0f;
    furlo::writePointCloud(*result, cloudPath, furlo::EmitOptions(), radius);
    const Clock::time_point written = Clock::now();

    for (size_t i = 0; i < result->objectCount(); ++i)
        if (auto p = result->object(i)->getAttribute(QZ::attr::P))
            figures.points += result->object(i)->kind() == QZ::KindFibres ? p->size() : 0;
    result.reset();
    std::filesystem::remove(cloudPath);
    std::filesystem::remove(cachePath);

    figures.load = secondsBetween(start, loaded);
    figures.prepare = secondsBetween(loaded, context->firstStart);
    figures.evaluation = secondsBetween(loaded, evaluated);
    figures.write = secondsBetween(evaluated, written);
    figures.total = secondsBetween(start, written);
    figures.peakMiB = peakMiB();
    for (const std::string& name : context->names)
        figures.nodes.push_back({name, context->seconds[name], context->peakAfter[name], context->busyThreads[name]});
    return figures;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

/// Each time's median over the runs; memory as the first run found it,
/// before later runs reused what it left.
RunFigures medianRun(const std::vector<RunFigures>& runs)
{
    RunFigures m = runs.front();
    auto of = [&runs](auto field) {
        std::vector<double> values;
        for (const RunFigures& run : runs)
            values.push_back(field(run));
        return median(values);
    };
    m.load = of([](const RunFigures& r) { return r.load; });
    m.prepare = of([](const RunFigures& r) { return r.prepare; });
    m.evaluation = of([](const RunFigures& r) { return r.evaluation; });
    m.write = of([](const RunFigures& r) { return r.write; });
    m.total = of([](const RunFigures& r) { return r.total; });
    for (size_t i = 0; i < m.nodes.size(); ++i) {
        m.nodes[i].seconds = of([i](const RunFigures& r) { return r.nodes[i].seconds; });
        m.nodes[i].busyThreads = of([i](const RunFigures& r) { return r.nodes[i].busyThreads; });
    }
    return m;
}

void printRun(const RunFigures& f, int side, double plain)
{
    std::printf("%d quads, %zu points written\n", side * side, f.points);
    std::printf("load                 %8.3f s\n", f.load);
    std::printf("prepare inputs       %8.3f s\n", f.prepare);
    for (const auto& node : f.nodes)
        std::printf("node %-15s %8.3f s (its inputs' pulls excluded), %.2f threads busy, peak memory then %.0f MiB\n",
                    node.name.c_str(), node.seconds, node.busyThreads, node.peakMiB);
    std::printf("evaluation in all    %8.3f s\n", f.evaluation);
    std::printf("result data          %8.0f MiB, %.1f bytes per point\n", f.resultMiB,
                f.resultMiB * 1048576.0 / double(f.points));
    std::printf("write point cloud    %8.3f s\n", f.write);
    std::printf("total                %8.3f s, %.2f M points/s, peak memory %.0f MiB, %.1f bytes per point\n",
                f.total, double(f.points) / f.total / 1e6, f.peakMiB, f.peakMiB * 1048576.0 / double(f.points));
    std::printf("plain streamed write %8.3f s of %zu 20-byte records; pipeline / plain = %.2f\n", plain, f.points,
                f.total / plain);
}

/// Runs this benchmark as a child process for one job and reads back its
/// one-line summary, so that each job's peak memory is its own.
bool runChild(const std::string& self, int fibres, int side, const std::string& directory, RunFigures& figures)
{
    const std::string command = "'" + self + "' --summary " + std::to_string(fibres) + " " + std::to_string(side) +
                                " '" + directory + "'";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return false;
    const int read = std::fscanf(pipe, "%zu %lf %lf %lf", &figures.points, &figures.evaluation, &figures.total,
                                 &figures.peakMiB);
    return pclose(pipe) == 0 && read == 4;
}

/// The scatter with and without the painted density map, in turns: medians
/// of its time and of its candidates per second.
int compareDensityMap(int fibres, int side, const std::filesystem::path& directory)
{
    const std::string map = (directory / "furlo-pipeline-density.png").string();
    writeDensityMap(map);
    constexpr int runs = 5;
    std::vector<double> plainSeconds, mappedSeconds;
    size_t plainPoints = 0, mappedPoints = 0;
    for (int r = 0; r < runs; ++r) {
        densityMap.clear();
        const RunFigures plain = runJob(fibres, side, directory, 0);
        densityMap = map;
        const RunFigures mapped = runJob(fibres, side, directory, 0);
        plainSeconds.push_back(plain.nodes[1].seconds);
        mappedSeconds.push_back(mapped.nodes[2].seconds);
        plainPoints = plain.points;
        mappedPoints = mapped.points;
    }
    std::filesystem::remove(map);
    const double plain = median(plainSeconds), mapped = median(mappedSeconds);
    std::printf("medians of %d runs, %d candidates on %d quads\n", runs, fibres, side * side);
    std::printf("scatter without a map  %8.3f s, %6.2f M candidates/s, %zu points written\n", plain,
                fibres / plain / 1e6, plainPoints);
    std::printf("scatter with a 1024^2 map %5.3f s, %6.2f M candidates/s, %zu points written; %.2f times the time "
                "without\n",
                mapped, fibres / mapped / 1e6, mappedPoints, mapped / plain);
    return 0;
}

} // namespace

// furlo-bench-pipeline [fibres [quads per side [directory]]]: the job, phase by
// phase, then the evaluation again on a one-thread arena.
// furlo-bench-pipeline --scale [directory]: 1, 4 and 10 million fibres, each in
// a process of its own.
// furlo-bench-pipeline --scraggle [...]: the same with a scraggle node after the
// width node.
// furlo-bench-pipeline --density-map [...]: the scatter with and without a
// painted density map.
int main(int argc, char* argv[])
{
    const bool compareMap = argc > 1 && std::string(argv[1]) == "--density-map";
    if (compareMap) {
        --argc;
        ++argv;
    }
    if (argc > 1 && std::string(argv[1]) == "--scraggle") {
        withScraggle = true;
        --argc;
        ++argv;
    }
    if (argc > 1 && std::string(argv[1]) == "--summary") {
        const RunFigures f = runJob(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], 0);
        std::printf("%zu %.6f %.6f %.3f\n", f.points, f.evaluation, f.total, f.peakMiB);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "--scale") {
        const std::string directory =
            argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::printf("%10s %12s %10s %10s %12s %10s %12s\n", "fibres", "points", "eval s", "total s", "M points/s",
                    "peak MiB", "bytes/point");
        for (int millions : {1, 4, 10}) {
            RunFigures f;
            if (!runChild(self, millions * 1000000, 317, directory, f)) {
                std::printf("%9dM failed\n", millions);
                return 1;
            }
            std::printf("%9dM %12zu %10.3f %10.3f %12.2f %10.0f %12.1f\n", millions, f.points, f.evaluation, f.total,
                        double(f.points) / f.total / 1e6, f.peakMiB, f.peakMiB * 1048576.0 / double(f.points));
        }
        return 0;
    }

    const int fibres = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const int side = argc > 2 ? std::atoi(argv[2]) : 317;
    const std::filesystem::path directory = argc > 3 ? argv[3] : std::filesystem::temp_directory_path();
    if (compareMap)
        return compareDensityMap(fibres, side, directory);

    // The machine is shared: every figure is the median of several runs,
    // taken in turns so that a slow spell touches each kind alike.
    constexpr int runs = 5;
    std::vector<RunFigures> allRuns, oneRuns;
    std::vector<double> plainRuns;
    for (int r = 0; r < runs; ++r) {
        allRuns.push_back(runJob(fibres, side, directory, 0));
        plainRuns.push_back(plainWrite((directory / "furlo-pipeline-plain.bin").string(), allRuns.back().points));
        oneRuns.push_back(runJob(fibres, side, directory, 1));
    }
    const RunFigures all = medianRun(allRuns), one = medianRun(oneRuns);
    std::printf("medians of %d runs\n", runs);
    printRun(all, side, median(plainRuns));

    std::printf("evaluation on 1 thread %6.3f s; all threads give %.2f times one thread\n", one.evaluation,
                one.evaluation / all.evaluation);
    std::printf("  prepare inputs %.3f s (%.2f times)", one.prepare, one.prepare / all.prepare);
    for (size_t i = 0; i < one.nodes.size() && i < all.nodes.size(); ++i)
        std::printf(", %s %.3f s (%.2f times)", one.nodes[i].name.c_str(), one.nodes[i].seconds,
                    one.nodes[i].seconds / all.nodes[i].seconds);
    std::printf("\n");
    return 0;
}
