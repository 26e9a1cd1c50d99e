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

#include <boost/format.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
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

int littleEndianInt(const char* bytes)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | std::uint8_t(bytes[i]);
    return int(value);
}

// Reads a zero-terminated attribute name or type name, of at most 255
// characters; false at the end of the file or on a longer name.
bool readName(std::istream& in, std::string& name)
{
    name.clear();
    char c;
    while (in.get(c)) {
        if (c == '\0')
            return true;
        if (name.size() == 255)
            return false;
        name += c;
    }
    return false;
}

// Whether every header attribute claims no more bytes than follow it in the
// file: OpenEXR allocates what an attribute claims before reading it. A
// header that cannot be walked passes, and opening the file reports why.
bool hasPlausibleAttributes(const std::string& path, std::istream& in, bool multiPart)
{
    std::error_code error;
    const std::uint64_t fileSize = std::filesystem::file_size(path, error);
    std::string name, type;
    do {
        while (readName(in, name) && !name.empty()) {
            char size[4];
            if (!readName(in, type) || !in.read(size, sizeof(size)))
                return true;
            const int claimed = littleEndianInt(size);
            if (claimed < 0)
                return true;
            const std::uint64_t position = std::uint64_t(in.tellg());
            if (std::uint64_t(claimed) > fileSize - std::min(position, fileSize)) {
                logError(boost::str(boost::format("%1% has a header attribute \"%2%\" of %3% bytes, more than the "
                                                  "file holds.") %
                                    path % name % claimed));
                return false;
            }
            in.seekg(claimed, std::ios::cur);
        }
    } while (multiPart && in && in.peek() != 0 && in.peek() != std::char_traits<char>::eof());
    return true;
}

// Whether the file's header may be read and its windows allocated, checked
// before the file is opened for its pixels: opening it allocates buffers
// after the windows the header claims. A header that does not read passes,
// and opening the file reports why.
bool hasPlausibleSize(const std::string& path)
{
    try {
        std::ifstream file(path, std::ios::binary);
        char start[8];
        if (!file.read(start, sizeof(start)))
            return true;
        int version = littleEndianInt(start + 4);
        if (!Imf::isImfMagic(start) || !Imf::supportsFlags(Imf::getFlags(version)))
            return true;
        if (!hasPlausibleAttributes(path, file, Imf::isMultiPart(version)))
            return false;
        file.clear();
        file.seekg(sizeof(start));
        Imf::StdIFStream stream(file, path.c_str());
        Imf::Header header;
        header.readFrom(stream, version);
        const Imath::Box2i& data = header.dataWindow();
        const Imath::Box2i& display = header.displayWindow();
        return checkStoredImageSize(path, windowWidth(data), windowHeight(data), storedBytesPerPixel(header),
                                    generousCompressionRatio) &&
               checkImageSize(path, windowWidth(display), windowHeight(display));
    } catch (const std::exception&) {
        return true;
    }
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
