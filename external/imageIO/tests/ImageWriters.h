// Writers of small images in the three formats, with the libraries the
// readers use, so the tests and the fuzzers' seeds make their own files.
#pragma once

#include <OpenEXR/ImfRgbaFile.h>
#include <lodepng.h>
#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace QZ::test {

/// Writes an OpenEXR file whose data window holds `pixels`, row after row.
inline void writeExr(const std::string& path, const Imath::Box2i& displayWindow, const Imath::Box2i& dataWindow,
                     const std::vector<Imf::Rgba>& pixels, Imf::Compression compression = Imf::ZIP_COMPRESSION)
{
    Imf::RgbaOutputFile file(path.c_str(), displayWindow, dataWindow, Imf::WRITE_RGBA, 1.0f, Imath::V2f(0, 0), 1.0f,
                             Imf::INCREASING_Y, compression);
    const int width = dataWindow.max.x - dataWindow.min.x + 1;
    const Imf::Rgba* base = pixels.data() - dataWindow.min.x - dataWindow.min.y * width;
    file.setFrameBuffer(base, 1, size_t(width));
    file.writePixels(dataWindow.max.y - dataWindow.min.y + 1);
}

struct TiffLayout
{
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::uint16_t samples = 3;
    std::uint16_t bits = 8;
    bool tiled = false;
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
};

/// Writes row `y` of `samples` (interleaved), as it is or, for separate
/// planes, the samples of `plane` only.
inline bool writeTiffRow(TIFF* tiff, const TiffLayout& layout, std::uint32_t y, std::uint16_t plane,
                         const std::vector<unsigned char>& samples)
{
    const size_t sampleSize = layout.bits / 8;
    const size_t rowSize = size_t(layout.width) * layout.samples * sampleSize;
    const unsigned char* source = samples.data() + y * rowSize;
    std::vector<unsigned char> row(source, source + rowSize);
    if (layout.planar == PLANARCONFIG_SEPARATE) {
        for (size_t x = 0; x < layout.width; ++x) {
            for (size_t b = 0; b < sampleSize; ++b)
                row[x * sampleSize + b] = source[(x * layout.samples + plane) * sampleSize + b];
        }
    }
    return TIFFWriteScanline(tiff, row.data(), y, plane) >= 0;
}

/// Writes a TIFF file; `samples` holds the interleaved samples of every row,
/// back to back (a tiled file gets 16 x 16 tiles of zeros).
inline bool writeTiff(const std::string& path, const TiffLayout& layout, const std::vector<unsigned char>& samples)
{
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (!tiff)
        return false;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, layout.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, layout.height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, layout.samples);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, layout.bits);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, layout.planar);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, layout.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, layout.compression);
    if (layout.bits == 32)
        TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    if (layout.samples == 4 || layout.samples == 2) {
        const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    bool written = true;
    if (layout.tiled) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16u);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16u);
        std::vector<unsigned char> tile(size_t(TIFFTileSize(tiff)), 0);
        for (std::uint32_t t = 0; t < TIFFNumberOfTiles(tiff); ++t)
            written = written && TIFFWriteEncodedTile(tiff, t, tile.data(), tmsize_t(tile.size())) >= 0;
    } else {
        // Compressed planes are written one after the other, each from its first row.
        const std::uint16_t planes = layout.planar == PLANARCONFIG_SEPARATE ? layout.samples : 1;
        for (std::uint16_t plane = 0; plane < planes; ++plane) {
            for (std::uint32_t y = 0; y < layout.height; ++y)
                written = written && writeTiffRow(tiff, layout, y, plane, samples);
        }
    }
    TIFFClose(tiff);
    return written;
}

/// Writes an 8-bit RGBA PNG file; `rgba` holds four bytes per pixel.
inline bool writePng(const std::string& path, unsigned width, unsigned height, const std::vector<unsigned char>& rgba)
{
    return lodepng_encode32_file(path.c_str(), rgba.data(), width, height) == 0;
}

} // namespace QZ::test
