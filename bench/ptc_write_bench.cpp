// Point cloud write throughput against a plain buffered fwrite of the same
// bytes.
//
//   furlo-bench-ptc [points [directory]]
//
// Writes `points` points (default 20 million) with one float variable, the
// normal changing every 10 points as along a fibre, through
// PtcWriteDataPoint and as pre-encoded 24-byte records through fwrite with a
// 1 MiB buffer. Runs several rounds, alternating which writer goes first so
// that neither always meets the other's dirty pages in writeback, and
// reports the best round of each. Checks that both files hold the same point
// bytes and removes them.
#include "pointcloud.h"
#include "PtcNormal.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int pointsPerFibre = 10;
constexpr std::size_t recordBytes = 24;
constexpr int rounds = 4;

struct Point {
    float p[3];
    float n[3];
    float radius;
    float area;
};

// The i-th point of the synthetic groom: fibres on a grid, each a line of
// segments with its own normal.
void makePoint(std::int64_t i, Point& out) {
    const std::int64_t fibre = i / pointsPerFibre;
    const int segment = static_cast<int>(i % pointsPerFibre);
    const float root = static_cast<float>(fibre % 4096);
    out.p[0] = root * 0.01f + segment * 0.001f;
    out.p[1] = static_cast<float>(fibre / 4096) * 0.01f;
    out.p[2] = segment * 0.1f;
    out.n[0] = static_cast<float>(fibre % 7) - 3.0f;
    out.n[1] = static_cast<float>(fibre % 5) - 2.0f;
    out.n[2] = 1.0f;
    out.radius = 0.002f;
    out.area = 1e-5f * static_cast<float>(segment + 1);
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool writeWithPtc(const std::string& path, std::int64_t points, double& seconds) {
    const char* types[] = {"float"};
    const char* names[] = {"_area"};
    const auto start = Clock::now();
    PtcPointCloud cloud = PtcCreatePointCloudFile(path.c_str(), 1, types, names, nullptr, nullptr, nullptr);
    if (!cloud) return false;
    Point pt;
    for (std::int64_t i = 0; i < points; ++i) {
        makePoint(i, pt);
        if (!PtcWriteDataPoint(cloud, pt.p, pt.n, pt.radius, &pt.area)) {
            PtcFinishPointCloudFile(cloud);
            return false;
        }
    }
    const bool ok = PtcFinishPointCloudFile(cloud) == 1;
    seconds = secondsSince(start);
    return ok;
}

void encodeRecord(const Point& pt, furlo::ptc::PackedNormal normal, char* out) {
    std::memcpy(out, pt.p, 12);
    std::memcpy(out + 12, &normal.phi, 2);
    std::memcpy(out + 14, &normal.z, 2);
    std::memcpy(out + 16, &pt.radius, 4);
    std::memcpy(out + 20, &pt.area, 4);
}

bool writeWithFwrite(const std::string& path, std::int64_t points, double& seconds) {
    std::vector<char> buffer(1 << 20);
    const auto start = Clock::now();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());
    Point pt;
    furlo::ptc::PackedNormal normal{};
    char record[recordBytes];
    bool ok = true;
    for (std::int64_t i = 0; i < points && ok; ++i) {
        makePoint(i, pt);
        if (i % pointsPerFibre == 0) normal = furlo::ptc::packNormal(pt.n);
        encodeRecord(pt, normal, record);
        ok = std::fwrite(record, recordBytes, 1, f) == 1;
    }
    ok = std::fclose(f) == 0 && ok;
    seconds = secondsSince(start);
    return ok;
}

// Whether the ptc file's points are byte for byte the raw file.
bool samePoints(const std::string& ptcPath, const std::string& rawPath) {
    const auto rawSize = fs::file_size(rawPath);
    const auto ptcSize = fs::file_size(ptcPath);
    if (ptcSize < rawSize) return false;
    std::FILE* a = std::fopen(ptcPath.c_str(), "rb");
    std::FILE* b = std::fopen(rawPath.c_str(), "rb");
    bool same = a && b && std::fseek(a, static_cast<long>(ptcSize - rawSize), SEEK_SET) == 0;
    std::vector<char> x(1 << 20), y(1 << 20);
    while (same) {
        const std::size_t n = std::fread(x.data(), 1, x.size(), a);
        same = std::fread(y.data(), 1, n, b) == n && std::memcmp(x.data(), y.data(), n) == 0;
        if (n < x.size()) break;
    }
    if (a) std::fclose(a);
    if (b) std::fclose(b);
    return same;
}

void report(const char* what, std::int64_t points, double seconds) {
    const double bytes = static_cast<double>(points) * recordBytes;
    std::printf("%-22s %8.3f s  %8.2f Mpoints/s  %8.1f MB/s\n", what, seconds, points / seconds / 1e6,
                bytes / seconds / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t points = argc > 1 ? std::atoll(argv[1]) : 20000000;
    const fs::path parent = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
    if (points <= 0) {
        std::fprintf(stderr, "usage: furlo-bench-ptc [points [directory]]\n");
        return 2;
    }
    std::error_code ec;
    const fs::path dir = parent / ("furlo-bench-ptc-" + std::to_string(Clock::now().time_since_epoch().count()));
    if (!fs::create_directories(dir, ec)) {
        std::fprintf(stderr, "furlo-bench-ptc: cannot create %s\n", dir.c_str());
        return 1;
    }
    const std::string ptcPath = (dir / "bench.ptc").string();
    const std::string rawPath = (dir / "bench.raw").string();

    double ptcSeconds = 1e30, rawSeconds = 1e30;
    bool ok = true;
    for (int round = 0; round < rounds && ok; ++round) {
        double ptc = 0, raw = 0;
        if (round % 2 == 0)
            ok = writeWithPtc(ptcPath, points, ptc) && writeWithFwrite(rawPath, points, raw);
        else
            ok = writeWithFwrite(rawPath, points, raw) && writeWithPtc(ptcPath, points, ptc);
        ok = ok && (round > 0 || samePoints(ptcPath, rawPath));
        ptcSeconds = std::min(ptcSeconds, ptc);
        rawSeconds = std::min(rawSeconds, raw);
        fs::remove(ptcPath, ec);
        fs::remove(rawPath, ec);
    }
    fs::remove_all(dir, ec);
    if (!ok) {
        std::fprintf(stderr, "furlo-bench-ptc: writing or comparing the files failed\n");
        return 1;
    }

    std::printf("%lld points of %zu bytes (one float variable, normal changing every %d points), best of %d\n",
                static_cast<long long>(points), recordBytes, pointsPerFibre, rounds);
    report("PtcWriteDataPoint", points, ptcSeconds);
    report("fwrite, 1 MiB buffer", points, rawSeconds);
    std::printf("ratio ptc / fwrite    %8.2f\n", rawSeconds / ptcSeconds);
    return 0;
}
