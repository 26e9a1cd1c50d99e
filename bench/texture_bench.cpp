// Lookups per second of Texture::lookup on one loaded 1024 x 1024 tile, from
// one thread and from two threads through tbb::parallel_for.
//
//   furlo-bench-texture [lookups]
//
// The tile is an OpenEXR file the benchmark writes to a temporary directory.
// The coordinates (default 4,000,000) lie within tile 1001, once at random
// (most lookups miss the processor's caches) and once in scan order (the cost
// of the lookup itself); the red channel of every lookup is stored, as a node
// stores its results. Every figure is the best of several rounds.
#include "Texture.h"

#include <OpenEXR/ImfRgbaFile.h>
#include <boost/make_shared.hpp>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int rounds = 5;
constexpr int tileSize = 1024;

void writeTile(const std::string& path)
{
    std::vector<Imf::Rgba> pixels(size_t(tileSize) * tileSize);
    for (int y = 0; y < tileSize; ++y) {
        for (int x = 0; x < tileSize; ++x)
            pixels[size_t(y) * tileSize + size_t(x)] = Imf::Rgba(float(x) / tileSize, float(y) / tileSize, 0.5f, 1.0f);
    }
    const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(tileSize - 1, tileSize - 1));
    Imf::RgbaOutputFile file(path.c_str(), window, window, Imf::WRITE_RGBA);
    file.setFrameBuffer(pixels.data(), 1, tileSize);
    file.writePixels(tileSize);
}

struct Coordinates
{
    std::vector<float> u, v;
};

Coordinates scanCoordinates(size_t count)
{
    Coordinates coordinates;
    const size_t rows = size_t(std::sqrt(double(count))) + 1;
    for (size_t i = 0; i < count; ++i) {
        coordinates.u.push_back(float(i % rows) / float(rows));
        coordinates.v.push_back(float(i / rows) / float(rows));
    }
    return coordinates;
}

Coordinates randomCoordinates(size_t count)
{
    std::mt19937 random(17);
    std::uniform_real_distribution<float> inTile(0.0f, 1.0f);
    Coordinates coordinates;
    for (size_t i = 0; i < count; ++i) {
        coordinates.u.push_back(inTile(random));
        coordinates.v.push_back(inTile(random));
    }
    return coordinates;
}

void lookupRange(QZ::Texture& texture, const Coordinates& coordinates, size_t begin, size_t end,
                 std::vector<float>& red)
{
    for (size_t i = begin; i != end; ++i) {
        QZ::Pixel pixel;
        texture.lookup(coordinates.u[i], coordinates.v[i], pixel);
        red[i] = pixel.r;
    }
}

// The best time of `rounds` lookups of every coordinate on `threads` threads.
double bestSeconds(QZ::Texture& texture, const Coordinates& coordinates, int threads, std::vector<float>& red)
{
    tbb::task_arena arena(threads);
    double best = 1e30;
    for (int round = 0; round < rounds; ++round) {
        const Clock::time_point start = Clock::now();
        arena.execute([&] {
            tbb::parallel_for(tbb::blocked_range<size_t>(0, red.size(), 4096),
                              [&](const tbb::blocked_range<size_t>& range) {
                                  lookupRange(texture, coordinates, range.begin(), range.end(), red);
                              });
        });
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    const size_t count = argc > 1 ? size_t(std::strtoull(argv[1], nullptr, 10)) : 4000000;
    const fs::path directory = fs::temp_directory_path() / "furlo-bench-texture";
    fs::create_directories(directory);
    const fs::path tile = directory / "tile.1001.exr";
    writeTile(tile.string());

    QZ::Texture texture((directory / "tile.<UDIM>.exr").string(), boost::make_shared<QZ::ImageCache>());
    if (!texture.findTile(0.5f, 0.5f)) {
        std::fprintf(stderr, "the tile %s was not loaded\n", tile.string().c_str());
        return 1;
    }
    std::printf("Texture::lookup on a %d x %d tile, %zu lookups, best of %d\n", tileSize, tileSize, count, rounds);
    const std::pair<const char*, Coordinates> orders[] = {
        {"random", randomCoordinates(count)},
        {"scan  ", scanCoordinates(count)},
    };
    std::vector<float> serialRed(count), parallelRed(count);
    for (const auto& [order, coordinates] : orders) {
        const double serial = bestSeconds(texture, coordinates, 1, serialRed);
        const double parallel = bestSeconds(texture, coordinates, 2, parallelRed);
        if (serialRed != parallelRed) {
            std::fprintf(stderr, "two threads found other pixels than one\n");
            return 1;
        }
        std::printf("%s  1 thread   %12.0f lookups/s\n", order, double(count) / serial);
        std::printf("%s  2 threads  %12.0f lookups/s\n", order, double(count) / parallel);
    }
    fs::remove_all(directory);
    return 0;
}
