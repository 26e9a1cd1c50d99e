/*
 * Checks that texture lookups pick the UDIM tile holding each (u, v), load that tile's file once,
 * and keep a failure sticky. The helper writes uniform 4 x 1 PNG tiles whose red value tells which
 * file a lookup reached. The tests cover the tile numbering, tile loading with and without a
 * shared image cache, a template without the token, and many concurrent requests for a missing
 * tile.
 */
#include "Texture.h"

#include "CapturedLog.h"
#include "ImageWriters.h"
#include "TestDirectory.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <vector>

namespace fs = std::filesystem;
using QZ::test::CapturedLog;

namespace {

// A tile of 4 x 1 pixels whose red channel holds `red` / 255.
void writeTile(const fs::path& path, unsigned char red)
{
    const std::vector<unsigned char> pixel = {red, 0, 0, 255};
    std::vector<unsigned char> rgba;
    for (int x = 0; x < 4; ++x)
        rgba.insert(rgba.end(), pixel.begin(), pixel.end());
    // ASSERT_TRUE in a void helper only returns from the helper, so the calling test goes on even
    // when the tile was not written.
    ASSERT_TRUE(QZ::test::writePng(path.string(), 4, 1, rgba));
}

} // namespace

TEST(Texture, TileNumbersFollowTheUdimGrid)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    const struct
    {
        float u, v;
        int tile;
    } cases[] = {
        {0.5f, 0.5f, 1001},  {1.5f, 0.2f, 1002},  {0.3f, 2.7f, 1021}, {9.99f, 0.0f, 1010},
        {0.0f, 1.0f, 1011},  {-0.25f, 0.5f, 1000}, {0.5f, -100.0f, 1},  {-1001.0f, 0.0f, 0},
        {-1002.0f, 0.0f, -1}, {15382.0f, 0.0f, 16383}, {15383.0f, 0.0f, -1}, {0.0f, 3e38f, -1},
        {-3e38f, 0.0f, -1},  {nan, 0.5f, -1},      {0.5f, infinity, -1}, {-infinity, 0.5f, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QZ::Texture::tileNumber(c.u, c.v), c.tile) << c.u << ", " << c.v;
}

TEST(Texture, EachTileLoadsItsOwnFile)
{
    const fs::path root = freshTestDirectory("texture");
    writeTile(root / "skin.1001.png", 10);
    writeTile(root / "skin.1002.png", 20);
    writeTile(root / "skin.1021.png", 30);
    // The same checks run once with a shared cache and once with a null cache pointer.
    for (const QZ::ImageCache::Ptr& cache : {boost::make_shared<QZ::ImageCache>(), QZ::ImageCache::Ptr()}) {
        QZ::Texture texture((root / "skin.<UDIM>.png").string(), cache);
        const QZ::Image::Ptr tile = texture.getTile(1.5f, 0.5f);
        ASSERT_TRUE(tile);
        EXPECT_EQ(tile->path, (root / "skin.1002.png").string());
        // (1.25, 0.75) lies in the same tile as (1.5, 0.5), so it must return the very image
        // getTile loaded.
        EXPECT_EQ(texture.findTile(1.25f, 0.75f), tile.get());
        const struct
        {
            float u, v;
            unsigned char red;
        } cases[] = {{0.5f, 0.5f, 10}, {1.5f, 0.5f, 20}, {0.3f, 2.7f, 30}};
        for (const auto& c : cases) {
            QZ::Pixel pixel;
            ASSERT_TRUE(texture.lookup(c.u, c.v, pixel)) << c.u << ", " << c.v;
            EXPECT_FLOAT_EQ(pixel.r, c.red / 255.0f);
        }
    }
}

TEST(Texture, ATemplateWithoutTheTokenNamesOneFileForEveryTile)
{
    const fs::path root = freshTestDirectory("texture");
    writeTile(root / "flat.png", 40);
    QZ::Texture texture((root / "flat.png").string(), boost::make_shared<QZ::ImageCache>());
    // Both coordinates fall in different UDIM tiles, yet must resolve to the same single file.
    EXPECT_EQ(texture.findTile(0.5f, 0.5f), texture.findTile(7.5f, 3.5f));
    QZ::Pixel pixel{-1, -1, -1, -1};
    // Tile 1000 exists, but a negative fraction picks no pixel.
    EXPECT_FALSE(texture.lookup(-0.25f, 0.5f, pixel));
    // A failed lookup must leave the output pixel untouched.
    EXPECT_EQ(pixel.r, -1.0f);
    EXPECT_FALSE(texture.lookup(0.5f, std::numeric_limits<float>::quiet_NaN(), pixel));
    // 1e30 has no tile number, so no tile is returned at all.
    EXPECT_FALSE(texture.getTile(1e30f, 0.5f));
}

TEST(Texture, AMissingTileIsReportedOnceHoweverManyLookupsAskForIt)
{
    const fs::path root = freshTestDirectory("texture");
    writeTile(root / "skin.1001.png", 10);
    const std::string name = (root / "skin.<UDIM>.png").string();
    QZ::Texture texture(name, boost::make_shared<QZ::ImageCache>());
    CapturedLog log;
    std::atomic<int> found{0};
    std::vector<const QZ::Image*> tiles(20000);
    // 20000 lookups race on a cold texture to show that loading and failing happen once per tile.
    tbb::parallel_for(tbb::blocked_range<size_t>(0, tiles.size()), [&](const tbb::blocked_range<size_t>& range) {
        for (size_t i = range.begin(); i != range.end(); ++i) {
            QZ::Pixel pixel;
            // Even lookups land in tile 1001, odd ones in the missing 1002.
            const float u = 0.5f + float(i % 2);
            if (texture.lookup(u, 0.5f, pixel))
                ++found;
            tiles[i] = texture.findTile(u, 0.5f);
        }
    });
    // Only the even half, in tile 1001, finds a pixel.
    EXPECT_EQ(found.load(), 10000);
    // Every thread saw the one image the first request loaded.
    const QZ::Image* first = texture.findTile(0.5f, 0.5f);
    ASSERT_NE(first, nullptr);
    for (size_t i = 0; i < tiles.size(); ++i)
        ASSERT_EQ(tiles[i], i % 2 ? nullptr : first) << i;
    const std::string missing = (root / "skin.1002.png").string();
    // Exactly two error lines, however many threads asked for tile 1002.
    EXPECT_EQ(log.errors(), (std::vector<std::string>{missing + " does not exist!",
                                                      "Ivalid texture request " + missing + " ..."}));

    // A failed tile stays failed, even once its file appears.
    writeTile(missing, 20);
    EXPECT_FALSE(texture.getTile(1.5f, 0.5f));
    // No further error is logged for the repeated request.
    EXPECT_EQ(log.countStartingWith("Ivalid texture request"), 1u);
}
