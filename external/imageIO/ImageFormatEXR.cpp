#include "ImageFormats.h"

#include "GeoLog.h"
#include "Image.h"
#include "ImageLimits.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfStdIO.h>
#include <OpenEXR/ImfThreading.h>
#include <OpenEXR/ImfVersion.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

namespace QZ {

namespace {

std::int64_t windowWidth(const Imath::Box2i& window)
{
    return std::int64_t(window.max.x) - window.min.x + 1;
}

std::int64_t windowHeight(const Imath::Box2i& window)
{
    return std::int64_t(window.max.y) - window.min.y + 1;
}

// The bytes one pixel of the data window takes in the file before
// compression, subsampled channels counted by their share.
double storedBytesPerPixel(const Imf::Header& header)
{
    double bytes = 0.0;
    for (auto channel = header.channels().begin(); channel != header.channels().end(); ++channel) {
        const Imf::Channel& description = channel.channel();
        const double size = description.type == Imf::HALF ? 2.0 : 4.0;
        bytes += size / (std::max(description.xSampling, 1) * double(std::max(description.ySampling, 1)));
    }
    return bytes;
}

// Reads the first header of the file without opening it for its pixels,
// which allocates buffers after the windows the header claims. False when
// there is no header to read: opening the file then reports why.
bool readHeader(const std::string& path, Imf::Header& header)
{
    try {
        Imf::StdIFStream stream(path.c_str());
        char start[8];
        stream.read(start, sizeof(start));
        int version = int(std::uint32_t(std::uint8_t(start[4])) | std::uint32_t(std::uint8_t(start[5])) << 8 |
                                std::uint32_t(std::uint8_t(start[6])) << 16 | std::uint32_t(std::uint8_t(start[7])) << 24);
        if (!Imf::isImfMagic(start) || !Imf::supportsFlags(Imf::getFlags(version)))
            return false;
        header.readFrom(stream, version);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Whether the file's windows may be allocated, checked before the file is
// opened for its pixels.
bool hasPlausibleSize(const std::string& path)
{
    Imf::Header header;
    if (!readHeader(path, header))
        return true;
    const Imath::Box2i& data = header.dataWindow();
    const Imath::Box2i& display = header.displayWindow();
    return checkStoredImageSize(path, windowWidth(data), windowHeight(data), storedBytesPerPixel(header),
                                generousCompressionRatio) &&
           checkImageSize(path, windowWidth(display), windowHeight(display));
}

// Reads the data window into `pixels`, row after row from its top.
void readDataWindow(Imf::RgbaInputFile& file, std::vector<Imf::Rgba>& pixels)
{
    const Imath::Box2i& data = file.dataWindow();
    const std::int64_t width = windowWidth(data);
    pixels.assign(size_t(width * windowHeight(data)), Imf::Rgba(0.0f, 0.0f, 0.0f, 0.0f));
    // The library addresses pixel (x, y) at base + x + y * width, so the base
    // lies before the buffer by the window's origin; formed on integers, as
    // the pointer itself may point outside any object.
    const std::uintptr_t origin = std::uintptr_t(data.min.x + std::int64_t(data.min.y) * width);
    const std::uintptr_t base = std::uintptr_t(pixels.data()) - origin * sizeof(Imf::Rgba);
    file.setFrameBuffer(reinterpret_cast<Imf::Rgba*>(base), 1, size_t(width));
    file.readPixels(data.min.y, data.max.y);
}

// Copies the part of the data window that lies inside the display window;
// the rest of the image stays (0, 0, 0, 0).
void copyDataWindow(const std::vector<Imf::Rgba>& pixels, const Imath::Box2i& data, Image& image)
{
    const std::int64_t width = windowWidth(data);
    const int minX = std::max(data.min.x, image.box.min.x);
    const int maxX = std::min(data.max.x, image.box.max.x);
    const int minY = std::max(data.min.y, image.box.min.y);
    const int maxY = std::min(data.max.y, image.box.max.y);
    for (int y = minY; y <= maxY; ++y) {
        const Imf::Rgba* source = &pixels[size_t((std::int64_t(y) - data.min.y) * width)];
        std::vector<Pixel>& row = image.row(y);
        for (int x = minX; x <= maxX; ++x) {
            const Imf::Rgba& rgba = source[std::int64_t(x) - data.min.x];
            row[size_t(std::int64_t(x) - image.box.min.x)] = Pixel{rgba.r, rgba.g, rgba.b, rgba.a};
        }
    }
}

} // namespace

// Files open with OpenEXR's global thread count, which this library leaves at
// OpenEXR's default of no worker threads: decoding runs under the image
// cache's lock, one file at a time, and maps are small.
bool ImageFormatEXR::canRead(const std::string& path)
{
    if (!hasPlausibleSize(path))
        return false;
    try {
        Imf::RgbaInputFile file(path.c_str(), Imf::globalThreadCount());
        return file.isComplete();
    } catch (const std::exception& exception) {
        logError(exception.what());
        return false;
    }
}

bool ImageFormatEXR::read(const std::string& path, Image& image)
{
    if (!hasPlausibleSize(path))
        return false;
    try {
        Imf::RgbaInputFile file(path.c_str(), Imf::globalThreadCount());
        if (!file.isComplete())
            return false;
        std::vector<Imf::Rgba> pixels;
        readDataWindow(file, pixels);
        image.box = file.displayWindow();
        image.allocate();
        copyDataWindow(pixels, file.dataWindow(), image);
        return true;
    } catch (const std::exception& exception) {
        logError(exception.what());
        return false;
    }
}

} // namespace QZ
