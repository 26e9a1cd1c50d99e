// Guide influences per second: a groom of 1,000 guides over a 100 x 100
// square weights 1,000,000 fibres (9 nearest guides each), without and with
// part selection.
//
//   furlo-bench-strands [fibres [guides]]
//
// Each figure is the best of several rounds; every round removes the
// influence attributes so that they are computed again.
#include "zqFurloStrandSystem.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using QZ::GeoObject;
using QZ::V3f;

namespace {

// Each figure keeps the fastest of these rounds.
constexpr int rounds = 3;
// Guides and fibres are all drawn on the square from 0 to side in x and y at z = 0, and the part
// attributes split this square at x = side / 2.
constexpr float side = 100.0f;

// Returns a uniformly distributed point on the square in the z = 0 plane; since each caller seeds
// its own generator, every run produces the same points.
V3f randomPoint(std::mt19937& random)
{
    std::uniform_real_distribution<float> along(0.0f, side);
    return V3f(along(random), along(random), 0.0f);
}

// Builds each guide as a two-vertex strand: a random root and a tip one unit above it along +z,
// with normal +z.
GeoObject::Ptr makeGroom(int guides, bool withParts)
{
    std::mt19937 random(7);
    auto groom = boost::make_shared<GeoObject>("groom", QZ::KindStrands);
    // Each guide has two vertices, so P holds 2 * guides points, and guide g uses entries 2g
    // (root) and 2g + 1 (tip).
    groom->createAttribute<int>(QZ::attr::numVertices, guides, 0)->writableValues().assign(size_t(guides), 2);
    std::vector<V3f>& p = groom->createAttribute<V3f>(QZ::attr::P, 2 * guides, 0)->writableValues();
    groom->createAttribute<V3f>(QZ::attr::N, guides, 0)->writableValues().assign(size_t(guides), V3f(0, 0, 1));
    for (int g = 0; g < guides; ++g) {
        p[size_t(2 * g)] = randomPoint(random);
        p[size_t(2 * g + 1)] = p[size_t(2 * g)] + V3f(0, 0, 1);
    }
    // With parts, every guide belongs to exactly one of two parts, chosen by which half of the
    // square its root lies in.
    if (withParts) {
        std::vector<float>& left = groom->createAttribute<float>("part_left", guides, 0)->writableValues();
        std::vector<float>& right = groom->createAttribute<float>("part_right", guides, 0)->writableValues();
        for (int g = 0; g < guides; ++g) {
            // For example, a root at x = 30 gives part_left 1 and part_right 0, and a root at x =
            // 70 gives the reverse.
            left[size_t(g)] = p[size_t(2 * g)].x < side / 2 ? 1.0f : 0.0f;
            right[size_t(g)] = 1.0f - left[size_t(g)];
        }
        groom->createAttribute<float>("partRandomness", 1, 0)->writableValues()[0] = 0.2f;
    }
    return groom;
}

// Fibres carry only a reference position and normal; seed 11 differs from the groom's 7, so the
// two point sets are drawn independently.
GeoObject::Ptr makeFibres(int fibres)
{
    std::mt19937 random(11);
    auto fur = boost::make_shared<GeoObject>("fur", QZ::KindFibres);
    std::vector<V3f>& pref = fur->createAttribute<V3f>(QZ::attr::Pref, fibres, 0)->writableValues();
    for (V3f& point : pref)
        point = randomPoint(random);
    fur->createAttribute<V3f>(QZ::attr::Nref, fibres, 0)->writableValues().assign(size_t(fibres), V3f(0, 0, 1));
    return fur;
}

double bestSeconds(zqFurloStrandSystem& system, GeoObject& fur, size_t fibres)
{
    double best = 1e30;
    for (int round = 0; round < rounds; ++round) {
        // The influence attributes are named after the strand system, so the removed names must
        // match that prefix plus these suffixes.
        for (const char* suffix : {"_indicies", "_weights", "_totalWeight"})
            fur.removeAttribute(system.name() + suffix);
        const auto start = std::chrono::steady_clock::now();
        const auto state = computeGuideWeights(system, fur, fibres, 0, 1);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A null state or a middle fibre whose total weight is not exactly 1 ends the program with
        // status 1 rather than printing a time.
        if (!state || state->totalWeight->values()[fibres / 2] != 1.0f) {
            std::fprintf(stderr, "the influences were not computed\n");
            std::exit(1);
        }
        best = std::min(best, seconds);
    }
    return best;
}

void report(const char* label, int guides, int fibres, bool withParts)
{
    const GeoObject::Ptr fur = makeFibres(fibres);
    // The trees are built before timing starts, so only the weighting itself is measured.
    zqFurloStrandSystem system(*makeGroom(guides, withParts), 0);
    system.buildTrees();
    const double seconds = bestSeconds(system, *fur, size_t(fibres));
    std::printf("%-28s %9d fibres  %6d guides  %8.3f s  %12.0f fibres/s\n", label, fibres, guides, seconds,
                double(fibres) / seconds);
}

} // namespace

int main(int argc, char* argv[])
{
    // atoi gives 0 for text that is not a number, and the check below rejects it.
    const int fibres = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const int guides = argc > 2 ? std::atoi(argv[2]) : 1000;
    if (fibres <= 0 || guides <= 0) {
        std::fprintf(stderr, "usage: furlo-bench-strands [fibres [guides]]\n");
        return 2;
    }
    report("groom weights", guides, fibres, false);
    report("groom weights, two parts", guides, fibres, true);
    return 0;
}
