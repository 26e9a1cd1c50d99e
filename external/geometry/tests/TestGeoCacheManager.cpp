/*
 * Tests a cache of geometry containers loaded from files. The cache is bounded by a size in MiB
 * read from FURLO_GEOCACHE_SIZE, defaulting to 256 MiB. A fixture writes three caches of about 0.6
 * MiB each, so a 1 MiB bound can hold at most two of them. RecordingManager logs every real file
 * load, which separates cache hits from reloads. The tests check eviction order, that a hit
 * returns the same object, that missing and oversized files are handled, that shrinking the
 * capacity evicts, how the variable is parsed, and that use from several threads stays consistent.
 */
#include "FurCacheWriter.h"
#include "GeoCacheManager.h"

#include "CapturedLog.h"
#include "GeoTestUtil.h"
#include "ScopedEnvironment.h"
#include "TestDirectory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

using namespace QZ;
using QZ::test::CapturedLog;
namespace fs = std::filesystem;

namespace {

// Bytes in one MiB, 1048576; the environment variable counts in these units.
constexpr size_t MiB = size_t(1) << 20;

/// Writes a cache holding one object named after the file, whose float
/// attribute takes `bytes` (rounded down to whole floats).
std::string writeCache(const fs::path& directory, const std::string& name, size_t bytes)
{
    GeoContainer cache;
    auto object = boost::make_shared<GeoObject>(name, KindParticles);
    // Fills the attribute with bytes / 4 floats of 1.0, e.g. 0.6 MiB = 629145 bytes gives 157286
    // floats.
    setValues(*object, "weight", std::vector<float>(bytes / sizeof(float), 1.0f));
    cache.addObject(object);
    const std::string path = (directory / (name + ".fur")).string();
    // A failed write only marks the test failed; the path is still returned so later requests
    // report the missing object.
    EXPECT_TRUE(writeFurCache(cache, path)) << path;
    return path;
}

/// Records which files it loaded, in order.
class RecordingManager : public GeoCacheManager
{
public:
    std::vector<std::string> loads;

protected:
    // Records the stem before delegating, so loads lists real reads only, never hits on kept
    // entries.
    Loaded load(const std::string& fileName) override
    {
        loads.push_back(fs::path(fileName).stem().string());
        return GeoCacheManager::load(fileName);
    }
};

// Reduces paths to bare names so lists compare against "A", "B", "C".
std::vector<std::string> stems(const std::vector<std::string>& paths)
{
    std::vector<std::string> names;
    for (const std::string& path : paths)
        names.push_back(fs::path(path).stem().string());
    return names;
}

class GeoCacheManagerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        directory = freshTestDirectory("GeoCacheManager");
        for (const char* name : {"A", "B", "C"})
            paths[name] = writeCache(directory, name, MiB * 6 / 10);
    }

    fs::path directory;
    std::map<std::string, std::string> paths;
};

} // namespace

// With a 1 MiB bound, entries stay from most recent back to and including the first that takes the
// total over 1 MiB. For A,B,C,A: A is evicted when C arrives, since C+B is 1.2 MiB, so the final A
// is a reload and B drops out.
TEST_F(GeoCacheManagerTest, KeepsTheMostRecentCachesUpToTheOneCrossingTheBound)
{
    struct Case
    {
        std::vector<std::string> requests;
        std::vector<std::string> loads;
        std::vector<std::string> kept; // most recent first
    };
    // clang-format off
    const Case cases[] = {
        {{"A", "B", "C"}, {"A", "B", "C"}, {"C", "B"}},
        {{"A", "B", "C", "A"}, {"A", "B", "C", "A"}, {"A", "C"}},
        {{"A", "B", "A", "C"}, {"A", "B", "C"}, {"C", "A"}},
        {{"A", "B", "B", "C"}, {"A", "B", "C"}, {"C", "B"}},
        {{"A", "B", "C", "B"}, {"A", "B", "C"}, {"B", "C"}},
    };
    // clang-format on
    ScopedEnvironment size("FURLO_GEOCACHE_SIZE", "1");
    for (const Case& c : cases) {
        RecordingManager manager;
        // "1" in the environment gives a capacity of exactly 1 MiB.
        ASSERT_EQ(manager.capacity(), MiB);
        for (const std::string& request : c.requests) {
            GeoContainer::Ptr cache = manager.get(paths[request]);
            ASSERT_TRUE(cache && cache->object(request)) << request;
        }
        const std::string text = testing::PrintToString(c.requests);
        EXPECT_EQ(manager.loads, c.loads) << text;
        EXPECT_EQ(stems(manager.keys()), c.kept) << text;
        // Keeping the entry that crosses the bound puts the total at about 1.2 MiB, above 1 MiB
        // but below two.
        EXPECT_GT(manager.totalSize(), MiB) << text;
        EXPECT_LT(manager.totalSize(), 2 * MiB) << text;
    }
}

TEST_F(GeoCacheManagerTest, ACachedContainerIsTheSameObjectEachTime)
{
    ScopedEnvironment size("FURLO_GEOCACHE_SIZE", "16");
    GeoCacheManager manager;
    GeoContainer::Ptr first = manager.get(paths["A"]);
    ASSERT_TRUE(first);
    EXPECT_GE(first->memorySize(), MiB * 6 / 10);
    // A hit hands back the stored pointer itself rather than a new load.
    EXPECT_EQ(manager.get(paths["A"]), first);
    EXPECT_EQ(manager.totalSize(), first->memorySize());
}

// A failed lookup is not remembered, so the file is searched for and logged every time and loads
// once it appears.
TEST_F(GeoCacheManagerTest, AMissingFileIsLookedForAgainOnEveryRequest)
{
    GeoCacheManager manager;
    const std::string late = (directory / "late.fur").string();
    {
        CapturedLog log;
        EXPECT_FALSE(manager.get(late));
        EXPECT_FALSE(manager.get(late));
        EXPECT_EQ(log.countStartingWith(late + " doesn't exist!"), 2u);
    }
    // Neither failed request left a key behind.
    EXPECT_TRUE(manager.keys().empty());
    writeCache(directory, "late", 64);
    GeoContainer::Ptr cache = manager.get(late);
    ASSERT_TRUE(cache);
    EXPECT_TRUE(cache->object("late"));
}

// A 2 MiB file under a 1 MiB bound is loaded on every request and never stored, and it does not
// push out A.
TEST_F(GeoCacheManagerTest, ACacheLargerThanTheBoundIsServedButNotKept)
{
    const std::string big = writeCache(directory, "big", 2 * MiB);
    ScopedEnvironment size("FURLO_GEOCACHE_SIZE", "1");
    RecordingManager manager;
    GeoContainer::Ptr a = manager.get(paths["A"]);
    for (int request = 0; request < 2; ++request) {
        GeoContainer::Ptr cache = manager.get(big);
        ASSERT_TRUE(cache);
        EXPECT_EQ(valuesOf<float>(cache->object("big"), "weight").size(), 2 * MiB / sizeof(float));
    }
    EXPECT_EQ(manager.loads, (std::vector<std::string>{"A", "big", "big"}));
    EXPECT_EQ(stems(manager.keys()), std::vector<std::string>{"A"});
    // A stayed kept through both big requests.
    EXPECT_EQ(manager.get(paths["A"]), a);
}

TEST_F(GeoCacheManagerTest, ASmallerCapacityEvictsAtOnce)
{
    GeoCacheManager manager;
    for (const char* name : {"A", "B", "C"})
        ASSERT_TRUE(manager.get(paths[name]));
    EXPECT_EQ(stems(manager.keys()), (std::vector<std::string>{"C", "B", "A"}));
    // At the 256 MiB default all three fit; shrinking to 1 MiB drops the least recent at once,
    // leaving C and B at 1.2 MiB.
    manager.setCapacity(MiB);
    EXPECT_EQ(stems(manager.keys()), (std::vector<std::string>{"C", "B"}));
}

TEST(GeoCacheSize, ReadsMebibytesInTheFormsOfCIntegers)
{
    // Accepts hex, octal, surrounding spaces and zero; the upper limit is 1048576 MiB, which is
    // MiB * MiB bytes.
    const std::pair<const char*, size_t> cases[] = {
        {"1", MiB}, {"0x10", 16 * MiB},     {"010", 8 * MiB},     {" 64 ", 64 * MiB},
        {"0", 0},   {"1048576", MiB * MiB}, {"4096", 4096 * MiB},
    };
    for (const auto& c : cases) {
        ScopedEnvironment size("FURLO_GEOCACHE_SIZE", c.first);
        CapturedLog log;
        GeoCacheManager manager;
        EXPECT_EQ(manager.capacity(), c.second) << c.first;
        EXPECT_TRUE(log.errors().empty()) << c.first;
    }
    unsetenv("FURLO_GEOCACHE_SIZE");
    GeoCacheManager unset;
    EXPECT_EQ(unset.capacity(), 256 * MiB);
}

TEST(GeoCacheSize, WhatIsNotAPlausibleSizeIsWarnedAboutOnceAndGivesTheDefault)
{
    // "08" fails because a leading zero makes it octal. Each bad value logs exactly one error
    // naming the value and the fallback.
    const std::pair<const char*, const char*> cases[] = {
        {"abc", "is not a whole number of MiB"},
        {"", "is not a whole number of MiB"},
        {"12abc", "is not a whole number of MiB"},
        {"08", "is not a whole number of MiB"},
        {"-1", "is negative"},
        {"1048577", "is more than 1048576 MiB"},
        {"99999999999999999999999", "is more than 1048576 MiB"},
    };
    for (const auto& c : cases) {
        ScopedEnvironment size("FURLO_GEOCACHE_SIZE", c.first);
        CapturedLog log;
        GeoCacheManager manager;
        EXPECT_EQ(manager.capacity(), 256 * MiB) << c.first;
        const std::vector<std::string> expected = {"FURLO_GEOCACHE_SIZE \"" + std::string(c.first) + "\" " + c.second +
                                                   ": the geometry cache keeps 256 MiB."};
        EXPECT_EQ(log.errors(), expected);
    }
}

TEST_F(GeoCacheManagerTest, ManyThreadsShareTheCacheConsistently)
{
    ScopedEnvironment size("FURLO_GEOCACHE_SIZE", "1");
    GeoCacheManager manager;
    const std::vector<std::string> names = {"A", "B", "C"};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int request = 0; request < 30; ++request) {
                // Each thread starts at a different name and rotates, so threads 0 and 3 request
                // the same sequence.
                const std::string& name = names[size_t(t + request) % names.size()];
                GeoContainer::Ptr cache = manager.get(paths[name]);
                if (!cache || !cache->object(name))
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // Even with concurrent requests, the 1 MiB bound allows only two of the 0.6 MiB caches to be
    // kept.
    EXPECT_LE(manager.keys().size(), 2u);
    EXPECT_LT(manager.totalSize(), 2 * MiB);
}
