/*
 * Reads untiled TIFF files with three or four samples of 8 or 32 bits into Image through libtiff.
 * canRead checks only the signature. read opens the file with handlers that send libtiff's errors
 * to the log, then reads and vets the layout tags, including the size the file claims. It then
 * sizes the image and reads it scanline by scanline into one reused buffer, converting each row to
 * float pixels. Interleaved and separate-plane files share that buffer, laid out plane after
 * plane.
 */
#include "ImageFormats.h"

#include "GeoLog.h"
#include "Image.h"
#include "ImageLimits.h"

#include <boost/format.hpp>
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace QZ {

std::string tiffMessage(const char* format, va_list arguments)
{
    // One buffer per call: libtiff may report from several threads at once.
    char text[1024];
    std::vsnprintf(text, sizeof(text), format, arguments);
    return text;
}

namespace {

int reportTiffError(TIFF*, void*, const char*, const char* format, va_list arguments)
{
    logError(tiffMessage(format, arguments));
    // Returning 1 tells libtiff the message was handled here.
    return 1;
}

int ignoreTiffWarning(TIFF*, void*, const char*, const char*, va_list)
{
    return 1;
}

struct TiffCloser
{
    // unique_ptr skips the deleter for null, so TIFFClose runs only for a file that opened, on
    // every return path.
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffFile = std::unique_ptr<TIFF, TiffCloser>;

// Opens the file with this reader's handlers: errors go to the log, warnings
// are dropped.
TiffFile openTiff(const std::string& path)
{
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, &reportTiffError, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, &ignoreTiffWarning, nullptr);
    TiffFile tiff(TIFFOpenExt(path.c_str(), "r", options));
    TIFFOpenOptionsFree(options);
    return tiff;
}

struct TiffLayout
{
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t samples = 0;
    std::uint16_t bits = 0;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint16_t compression = COMPRESSION_NONE;
};

void reportTiff(const char* message, const std::string& path)
{
    logError(boost::str(boost::format(message) % path));
}

// Reads the tags the reader relies on and refuses what it cannot decode.
bool readLayout(TIFF* tiff, const std::string& path, TiffLayout& layout)
{
    // Tiles are refused because the pixels are read with scanline calls.
    if (TIFFIsTiled(tiff)) {
        reportTiff("%1% is tiled, this currently isn't supported.", path);
        return false;
    }
    if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &layout.width) ||
        !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &layout.height)) {
        reportTiff("Unable to read width and height tags from %1%.", path);
        return false;
    }
    // The defaulted getters give libtiff's tag defaults when a tag is absent, so only width and
    // height must be present.
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &layout.samples);
    if (layout.samples != 3 && layout.samples != 4) {
        reportTiff("%1% has an unsupported number channels, only RGB and RGBA are supported.", path);
        return false;
    }
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &layout.planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &layout.bits);
    if (layout.bits != 8 && layout.bits != 32) {
        reportTiff("%1% has an unsupported number of bits per sample, only 8 and 32 are supported.", path);
        return false;
    }
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &layout.compression);
    // Uncompressed data must be as large as the pixels it claims, while compressed data is allowed
    // a generous ratio; 8-bit RGBA, for example, claims 4 * 8 / 8 = 4.0 bytes per pixel.
    const double ratio = layout.compression == COMPRESSION_NONE ? 1.0 : generousCompressionRatio;
    return checkStoredImageSize(path, layout.width, layout.height, layout.samples * layout.bits / 8.0, ratio);
}

float sampleValue(const unsigned char* sample, std::uint16_t bits)
{
    // 8-bit samples are scaled to 0..1, and 32-bit ones are taken as float bits through memcpy, so
    // no byte pointer is cast to float.
    if (bits == 8)
        return float(*sample) / 255.0f;
    float value;
    std::memcpy(&value, sample, sizeof(value));
    return value;
}

// Reads row `y` into `buffer`: one scanline, or one per sample plane, each
// plane `planeSize` bytes long.
bool readRow(TIFF* tiff, const TiffLayout& layout, std::uint32_t y, std::vector<unsigned char>& buffer,
             size_t planeSize)
{
    if (layout.planar != PLANARCONFIG_SEPARATE)
        return TIFFReadScanline(tiff, buffer.data(), y, 0) >= 0;
    for (std::uint16_t s = 0; s < layout.samples; ++s) {
        // Each separate plane lands in its own slot, with sample s starting at s * planeSize.
        if (TIFFReadScanline(tiff, buffer.data() + s * planeSize, y, s) < 0)
            return false;
    }
    return true;
}

void copyRow(const TiffLayout& layout, const std::vector<unsigned char>& buffer, size_t planeSize,
             std::vector<Pixel>& row)
{
    const size_t sampleSize = layout.bits / 8;
    const bool separate = layout.planar == PLANARCONFIG_SEPARATE;
    for (size_t x = 0; x < row.size(); ++x) {
        std::array<float, 4> values{};
        for (size_t s = 0; s < layout.samples; ++s) {
            // Take 8-bit RGBA: sample 1 of pixel 2 sits at (2 * 4 + 1) * 1 = 9 when interleaved,
            // and at 1 * 100 + 2 = 102 with separate planes of 100 bytes.
            const size_t offset = separate ? s * planeSize + x * sampleSize : (x * layout.samples + s) * sampleSize;
            values[s] = sampleValue(&buffer[offset], layout.bits);
        }
        row[x] = Pixel{values[0], values[1], values[2], values[3]};
    }
}

bool readPixels(TIFF* tiff, const std::string& path, const TiffLayout& layout, Image& image)
{
    const size_t sampleSize = layout.bits / 8;
    const size_t samplesInPlane = layout.planar == PLANARCONFIG_SEPARATE ? 1 : layout.samples;
    // Never shorter than the pixels copied out of it, whatever the scanline
    // size the file's other tags give.
    const size_t planeSize =
        std::max(size_t(TIFFScanlineSize64(tiff)), size_t(layout.width) * samplesInPlane * sampleSize);
    // One plane for interleaved data, one per sample otherwise; the buffer is reused for every
    // row.
    const size_t planes = layout.planar == PLANARCONFIG_SEPARATE ? layout.samples : 1;
    std::vector<unsigned char> buffer(planeSize * planes);
    // Rows go top to bottom, the order libtiff needs for scanlines of compressed strips.
    for (std::uint32_t y = 0; y < layout.height; ++y) {
        if (!readRow(tiff, layout, y, buffer, planeSize)) {
            // The image is left partly filled, but read answers false, so Image::read keeps it
            // invalid.
            logError(boost::str(boost::format("%1% could not be read at row %2%.") % path % y));
            return false;
        }
        copyRow(layout, buffer, planeSize, image.row(int(y)));
    }
    return true;
}

} // namespace

bool ImageFormatTiff::canRead(const std::string& path)
{
    std::ifstream file;
    if (!openRegularFile(path, file))
        return false;
    std::array<char, 4> magic{};
    file.read(magic.data(), magic.size());
    if (file.gcount() < 4) {
        reportTiff("%1% is too small to be valid.", path);
        return false;
    }
    const std::array<char, 4> bigEndian{'M', 'M', 0, '*'};
    const std::array<char, 4> littleEndian{'I', 'I', '*', 0};
    // Only the two byte-order signatures of classic TIFF pass here; read vets the layout later.
    return magic == bigEndian || magic == littleEndian;
}

bool ImageFormatTiff::read(const std::string& path, Image& image)
{
    const TiffFile tiff = openTiff(path);
    if (!tiff) {
        reportTiff("Unable to open %1%.", path);
        return false;
    }
    TiffLayout layout;
    if (!readLayout(tiff.get(), path, layout))
        return false;
    // The box starts at (0, 0), so image.row(y) is row y of the file.
    image.box = Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(int(layout.width) - 1, int(layout.height) - 1));
    image.allocate();
    return readPixels(tiff.get(), path, layout, image);
}

} // namespace QZ
