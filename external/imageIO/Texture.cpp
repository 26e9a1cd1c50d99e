/*
 * Maps (u, v) coordinates to UDIM tiles and loads each tile at most once, sharing the result
 * across threads. findTile computes the tile number and reads the published pointer without a
 * lock. Only on a miss does it call loadTile, which rechecks under the mutex, builds the tile's
 * file name from the template, gets the image from the cache or reads it directly, and then either
 * publishes it or marks the tile failed. getTile and lookup are both built on findTile, and Tiles
 * keeps the per-tile state for the texture's lifetime.
 */
#include "Texture.h"

#include "GeoLog.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>

namespace QZ {

// Each slot is written once, under `lock`: the owner first, then the plain
// pointer published with release order. Readers that see the pointer with
// acquire order see the owner too, and after that nothing changes the slot.
struct Texture::Tiles
{
    // Null until the tile loads. Readers test this first, without taking the lock.
    std::array<std::atomic<const Image*>, tileCount> published{};
    // Keeps each loaded image alive, so the published plain pointer stays valid for as long as the
    // texture lives.
    std::array<Image::Ptr, tileCount> owners;
    // One bit per tile, 32 tiles per word. Tile 1013 is bit 21 of word 31, since 1013 / 32 = 31
    // and 1013 % 32 = 21.
    std::array<std::atomic<std::uint32_t>, tileCount / 32> failed{};
    std::mutex lock;

    bool hasFailed(int tile) const
    {
        return failed[size_t(tile) / 32].load(std::memory_order_acquire) & (1u << (tile % 32));
    }
    // Bits are only ever set, never cleared, so a failed tile is not retried.
    void markFailed(int tile) { failed[size_t(tile) / 32].fetch_or(1u << (tile % 32), std::memory_order_release); }
};

namespace {

// Replaces every "<UDIM>" in the template with the tile number. A name without the token comes
// back unchanged, so every tile of a plain file name reads the same file.
std::string tileFileName(const std::string& fileName, int tile)
{
    static const std::string token = "<UDIM>";
    const std::string number = std::to_string(tile);
    std::string name = fileName;
    // The search resumes after the inserted digits, so they are never searched again. For example,
    // "skin.<UDIM>.tif" with tile 1002 becomes "skin.1002.tif".
    for (size_t at = name.find(token); at != std::string::npos; at = name.find(token, at + number.size()))
        name.replace(at, token.size(), number);
    return name;
}

} // namespace

Texture::Texture(const std::string& fileName, const ImageCache::Ptr& cache)
    : mFileName(fileName), mImageCache(cache), mTiles(std::make_unique<Tiles>())
{
}

// Defined here, where Tiles is a complete type, so the unique_ptr can destroy it.
Texture::~Texture() = default;

int Texture::tileNumber(float u, float v)
{
    if (!std::isfinite(u) || !std::isfinite(v))
        return -1;
    // Computed in double, so a large u or v cannot overflow int before the range test. Example: u
    // = 1.3, v = 2.7 gives 1001 + 1 + 20 = 1022; u = -0.5, v = 0 gives floor -1, so tile 1000.
    const double tile = 1001.0 + std::floor(double(u)) + 10.0 * std::floor(double(v));
    return tile >= 0.0 && tile < tileCount ? int(tile) : -1;
}

const Image* Texture::findTile(float u, float v)
{
    const int tile = tileNumber(u, v);
    if (tile < 0)
        return nullptr;
    // Fast path: this acquire load pairs with the release store in loadTile, so the image it
    // points to is fully built.
    if (const Image* image = mTiles->published[size_t(tile)].load(std::memory_order_acquire))
        return image;
    // A tile already marked failed returns null without taking the lock.
    if (mTiles->hasFailed(tile))
        return nullptr;
    return loadTile(tile);
}

const Image* Texture::loadTile(int tile)
{
    std::lock_guard<std::mutex> guard(mTiles->lock);
    // A relaxed load is enough here because the mutex orders this read after any store made under
    // it. The recheck stops two threads that both missed from loading the same tile twice.
    if (const Image* image = mTiles->published[size_t(tile)].load(std::memory_order_relaxed))
        return image;
    if (mTiles->hasFailed(tile))
        return nullptr;
    const std::string name = tileFileName(mFileName, tile);
    // Without a cache, the Image constructor reads the file directly.
    const Image::Ptr image = mImageCache ? mImageCache->getImage(name) : boost::make_shared<Image>(name);
    if (!image || !image->valid) {
        logError(boost::str(boost::format("Ivalid texture request %1% ...") % name));
        // The error is logged once per tile, since later requests stop at the failed bit.
        mTiles->markFailed(tile);
        return nullptr;
    }
    // The owner is stored before the pointer is published, so a reader that sees the pointer also
    // finds the owner set.
    mTiles->owners[size_t(tile)] = image;
    mTiles->published[size_t(tile)].store(image.get(), std::memory_order_release);
    return image.get();
}

Image::Ptr Texture::getTile(float u, float v)
{
    // A non-null result from findTile means the owner slot of that tile number is filled, so the
    // recomputed index is safe to read.
    return findTile(u, v) ? mTiles->owners[size_t(tileNumber(u, v))] : Image::Ptr();
}

bool Texture::lookup(float u, float v, Pixel& pixel)
{
    const Image* image = findTile(u, v);
    // sample is called only when a tile exists; otherwise `pixel` is left untouched.
    return image && image->sample(u, v, pixel);
}

} // namespace QZ
