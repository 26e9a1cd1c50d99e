#include "ImageFormats.h"

#include "GeoLog.h"
#include "Image.h"
#include "ImageLimits.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfThreading.h>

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

bool hasPlausibleSize(const std::string& path, const Imf::RgbaInputFile& file)
{
    const Imath::Box2i& data = file.dataWindow();
    const Imath::Box2i& display = file.displayWindow();
    return checkStoredImageSize(path, windowWidth(data), windowHeight(data), storedBytesPerPixel(file.header()),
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

bool ImageFormatEXR::canRead(const std::string& path)
{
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
    try {
        Imf::RgbaInputFile file(path.c_str(), Imf::globalThreadCount());
        if (!file.isComplete() || !hasPlausibleSize(path, file))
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
