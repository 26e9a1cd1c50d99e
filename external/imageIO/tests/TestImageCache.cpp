/*
 * Tests ImageCache against files made in a fresh directory. The areas covered are: how
 * QZ_IMAGE_PATH becomes the search path, how names resolve against it, that an image is decoded
 * once and read again when its modification time changes, and how failures are reported.
 * ScopedEnvironment sets variables for a scope and CapturedLog collects the log, so each test
 * checks both results and messages.
 */
#include "ImageCache.h"

#include "CapturedLog.h"
#include "ImageWriters.h"
#include "ScopedEnvironment.h"
#include "TestDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using QZ::test::CapturedLog;

namespace {

void writeColourPng(const fs::path& path, unsigned char red)
{
    // A 1 x 1 PNG whose red channel is `red`. The reload test's two files differ only there, so
    // the decoded value shows which file was read.
    ASSERT_TRUE(QZ::test::writePng(path.string(), 1, 1, {red, 0, 0, 255}));
}

} // namespace

TEST(ImageCache, SearchPathsKeepExistingDirectoriesOnceInOrder)
{
    const fs::path root = freshTestDirectory("imageCache");
    fs::create_directories(root / "a");
    fs::create_directories(root / "b");
    // An empty regular file, used to show that a file entry in the search path is dropped.
    std::ofstream{root / "file.tif"};
    const std::string a = (root / "a").string();
    const std::string b = (root / "b").string();
    // QZ_TEST_MAPS points at b, so the case with ${QZ_TEST_MAPS} shows the reference is expanded.
    ScopedEnvironment maps("QZ_TEST_MAPS", b);
    struct Case
    {
        const char* entries;
        std::string value;
        std::vector<std::string> expected;
    };
    // Only existing directories are kept, each at its first position. Empty entries, missing
    // directories and files are dropped, and "b;a;b" keeps b then a.
    const Case cases[] = {
        {"two directories", a + ";" + b, {a, b}},
        {"empty, missing and file entries", ";" + a + ";;" + (root / "missing").string() + ";" +
                                                (root / "file.tif").string() + ";",
         {a}},
        {"repeated entries", b + ";" + a + ";" + b, {b, a}},
        {"environment references", "${QZ_TEST_MAPS};" + a, {b, a}},
        {"nothing", "", {}},
    };
    for (const Case& c : cases) {
        ScopedEnvironment path("QZ_IMAGE_PATH", c.value);
        // A cache built inside each case's scope reads the QZ_IMAGE_PATH set for that case.
        QZ::ImageCache cache;
        EXPECT_EQ(cache.searchPaths(), c.expected) << c.entries;
    }

    ScopedEnvironment path("QZ_IMAGE_PATH", a);
    QZ::ImageCache cache;
    // Added paths go after those already present, and a repeat of a is skipped, giving a then b.
    cache.addSearchPaths(b + ";" + a);
    EXPECT_EQ(cache.searchPaths(), (std::vector<std::string>{a, b}));
    unsetenv("QZ_IMAGE_PATH");
    // With the variable unset, a reset rebuilds the search path from the environment and finds
    // nothing.
    cache.resetSearchPaths();
    EXPECT_TRUE(cache.searchPaths().empty());
}

TEST(ImageCache, NamesResolveAgainstTheSearchPathInOrder)
{
    const fs::path root = freshTestDirectory("imageCache");
    for (const char* directory : {"first", "second", "second/maps", "first/maps", "here"})
        fs::create_directories(root / directory);
    for (const char* file : {"second/only.png", "first/both.png", "second/both.png", "second/nested.png",
                             "first/maps/nested.png", "here/local.png"})
        std::ofstream{root / file};
    ScopedEnvironment path("QZ_IMAGE_PATH", (root / "first").string() + ";" + (root / "second").string());
    ScopedEnvironment here("QZ_TEST_HERE", (root / "here").string());
    QZ::ImageCache cache;
    // first is searched before second. maps/nested.png resolves to second/nested.png even though
    // first/maps/nested.png exists, because the bare name is tried in every directory first. A
    // missing directory prefix, a backslash separator, an environment reference and an absolute
    // path also resolve.
    const std::pair<std::string, std::string> cases[] = {
        {"only.png", "second/only.png"},
        {"both.png", "first/both.png"},
        // The bare name is tried in every directory before the whole path.
        {"maps/nested.png", "second/nested.png"},
        {"missing/only.png", "second/only.png"},
        {"maps\\nested.png", "second/nested.png"},
        {"${QZ_TEST_HERE}/local.png", "here/local.png"},
        {(root / "here/local.png").string(), "here/local.png"},
    };
    for (const auto& [name, expected] : cases) {
        std::string resolved;
        ASSERT_TRUE(cache.resolvePath(name, resolved)) << name;
        EXPECT_EQ(fs::path(resolved), root / expected) << name;
    }
    // With second/nested.png gone, the name falls back to the whole relative path under first.
    fs::remove(root / "second/nested.png");
    std::string resolved;
    ASSERT_TRUE(cache.resolvePath("maps/nested.png", resolved));
    EXPECT_EQ(fs::path(resolved), root / "first/maps/nested.png");
    EXPECT_FALSE(cache.resolvePath("nowhere.png", resolved));
}

TEST(ImageCache, AnImageIsDecodedOnceAndReadAgainWhenItChanges)
{
    const fs::path root = freshTestDirectory("imageCache");
    const fs::path path = root / "skin.png";
    writeColourPng(path, 255);
    // Saved so the rewritten file's time can be set explicitly, making the change visible however
    // quickly the rewrite happens.
    const fs::file_time_type written = fs::last_write_time(path);
    QZ::ImageCache cache;

    CapturedLog log;
    const QZ::Image::Ptr first = cache.getImage(path.string());
    ASSERT_TRUE(first);
    // The same pointer comes back: the second request is served from the cache without a re-read.
    EXPECT_EQ(cache.getImage(path.string()), first);
    EXPECT_EQ(log.countStartingWith("Re-reading Image"), 0u);

    writeColourPng(path, 0);
    fs::last_write_time(path, written + std::chrono::seconds(10));
    const QZ::Image::Ptr second = cache.getImage(path.string());
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->row(0)[0].r, 0.0f);
    // A red of 255 decodes to 1.0. The older image keeps its pixels after the cache has moved on.
    EXPECT_EQ(first->row(0)[0].r, 1.0f) << "holders of the old image keep it";
    EXPECT_EQ(log.countStartingWith("Re-reading Image"), 1u);
    EXPECT_EQ(log.countStartingWith("Re-reading Image " + path.string() + " ..."), 1u);
    EXPECT_EQ(cache.getImage(path.string()), second);

    // An older time is a change as well.
    fs::last_write_time(path, written - std::chrono::seconds(10));
    // Any differing modification time counts as a change, not only a newer one.
    EXPECT_NE(cache.getImage(path.string()), second);

    fs::remove(path);
    // A removed file yields null, and the last error names the path.
    EXPECT_FALSE(cache.getImage(path.string()));
    EXPECT_EQ(log.errors().back(), path.string() + " does not exist!");
}

TEST(ImageCache, WhatCannotBeDecodedIsReportedUnderTheNameAsPassed)
{
    const fs::path root = freshTestDirectory("imageCache");
    // A directory named like a TIFF is found through the search path, and an empty PNG sits beside
    // it.
    fs::create_directories(root / "maps.tif");
    std::ofstream{root / "empty.png"};
    ScopedEnvironment path("QZ_IMAGE_PATH", root.string());
    QZ::ImageCache cache;
    struct Case
    {
        const char* name;
        std::vector<std::string> errors;
    };
    const std::string directory = (root / "maps.tif").string();
    // For maps.tif, the name resolves to the directory. The TIFF reader and the format lookup both
    // refuse it under the resolved path, and then the name as passed is reported missing.
    const Case cases[] = {
        {"nowhere/missing.png", {"nowhere/missing.png does not exist!"}},
        {"maps.tif",
         {directory + " doesn't appear to a Tiff.", directory + " doesn't appear to be a supported file format.",
          "maps.tif does not exist!"}},
    };
    for (const Case& c : cases) {
        CapturedLog log;
        EXPECT_FALSE(cache.getImage(c.name));
        EXPECT_EQ(log.errors(), c.errors);
    }
    CapturedLog log;
    // Only the last message is checked here; it reports the name as passed.
    EXPECT_FALSE(cache.getImage("empty.png"));
    EXPECT_EQ(log.errors().back(), "empty.png does not exist!");
}

TEST(ImageCache, InstanceIsOneCacheForTheProcess)
{
    // instance() returns the same shared cache on every call.
    const QZ::ImageCache::Ptr cache = QZ::ImageCache::instance();
    ASSERT_TRUE(cache);
    EXPECT_EQ(QZ::ImageCache::instance(), cache);
}
