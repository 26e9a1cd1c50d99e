// Texture: a file-name template, possibly a UDIM tile set ("<UDIM>"), whose
// tiles are loaded through an image cache on first use.
#pragma once

#include "Image.h"
#include "ImageCache.h"

#include <boost/shared_ptr.hpp>

#include <memory>
#include <string>

namespace QZ {

class Texture
{
public:
    using Ptr = boost::shared_ptr<Texture>;

    static constexpr int tileCount = 16384;

    /// `cache` may be null: tiles are then read directly.
    Texture(const std::string& fileName, const ImageCache::Ptr& cache);
    ~Texture();

    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    /// UDIM tile number of (u, v): 1001 + floor(u) + 10 floor(v); -1 when it
    /// lies outside 0..16383 or a coordinate is not finite.
    static int tileNumber(float u, float v);

    /// The image of the tile that holds (u, v), or null. The first request of
    /// a tile loads it; a tile that fails is reported once and never tried again.
    Image::Ptr getTile(float u, float v);
    /// The same as a plain pointer that lives as long as the texture; after a
    /// tile's first request this takes no lock and touches no reference count.
    const Image* findTile(float u, float v);
    /// The pixel at (u, v): `findTile` then `Image::sample`. False, leaving
    /// `pixel` as it was, when there is no tile or no pixel there.
    bool lookup(float u, float v, Pixel& pixel);

    const std::string& fileName() const { return mFileName; }

private:
    struct Tiles;

    /// Loads `tile` under the tiles' lock, once.
    const Image* loadTile(int tile);

    std::string mFileName;
    ImageCache::Ptr mImageCache;
    std::unique_ptr<Tiles> mTiles;
};

} // namespace QZ
