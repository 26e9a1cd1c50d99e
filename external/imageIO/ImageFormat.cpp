/*
 * Maps file extensions to factories of ImageFormat readers and drives Image::read through them.
 * The built-in readers are registered lazily on the first read. Lookups share a reader lock, while
 * registration takes it exclusively. Each read builds a fresh reader, asks it to accept the file,
 * then lets that same instance decode it, so a reader may keep work from canRead for read.
 */
#include "ImageFormat.h"

#include "Environment.h"
#include "GeoLog.h"
#include "Image.h"
#include "ImageFormats.h"

#include <boost/format.hpp>
#include <boost/unordered_map.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

namespace QZ {

namespace {

struct FormatRegistry
{
    boost::unordered_map<std::string, ImageFormatFactory> factories;
    std::shared_mutex lock;
};

FormatRegistry& formatRegistry()
{
    static FormatRegistry registry;
    return registry;
}

// Double-checked: once set, the atomic lets every later read skip the mutex.
std::atomic<bool> builtinFormatsRegistered{false};
std::mutex builtinFormatsLock;

// The text after the last "." of the file name; false when it has none.
bool fileExtension(const std::string& path, std::string& extension)
{
    const std::string name = std::filesystem::path(path).filename().string();
    // Only the file name is searched, so a dot in a directory does not count: "maps.v2/wood" has
    // no extension, "a.tar.gz" gives "gz", and "wood." gives an empty one that no format matches.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return false;
    extension = name.substr(dot + 1);
    return true;
}

// The format of the file's extension when it accepts the file's content.
std::unique_ptr<ImageFormat> formatAccepting(const std::string& path, const std::string& extension)
{
    const ImageFormatFactory factory = findImageFormat(extension);
    if (!factory)
        return nullptr;
    std::unique_ptr<ImageFormat> format = factory();
    if (format->canRead(path))
        return format;
    logError(boost::str(boost::format("%1% doesn't appear to a %2%.") % path % format->formatName()));
    return nullptr;
}

} // namespace

bool openRegularFile(const std::string& path, std::ifstream& file)
{
    std::error_code error;
    // Directories and other non-regular entries are refused without trying to open them.
    if (!std::filesystem::is_regular_file(path, error))
        return false;
    file.open(path, std::ios::binary);
    return bool(file);
}

void registerBuiltinFormats()
{
    if (builtinFormatsRegistered.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> guard(builtinFormatsLock);
    // Rechecked under the lock, which orders it after a registration another thread finished.
    if (builtinFormatsRegistered.load(std::memory_order_relaxed))
        return;
    // This order decides any shared extension, since an extension keeps its first factory.
    registerFormat(&ImageFormatEXR::create);
    registerFormat(&ImageFormatTiff::create);
    registerFormat(&ImageFormatPNG::create);
    builtinFormatsRegistered.store(true, std::memory_order_release);
}

void registerFormat(ImageFormatFactory factory)
{
    // A throwaway instance supplies the extension list and the name; the registry stores only the
    // factory.
    std::unique_ptr<ImageFormat> format = factory();
    const std::string extensions = format->extensions() ? format->extensions() : "";
    {
        FormatRegistry& registry = formatRegistry();
        std::unique_lock<std::shared_mutex> guard(registry.lock);
        size_t start = 0;
        // Splits on commas: "tif,tiff" registers "tif" and "tiff", and the check comma > start
        // skips empty pieces from ",," or a trailing comma.
        while (start < extensions.size()) {
            const size_t comma = std::min(extensions.find(',', start), extensions.size());
            if (comma > start)
                registry.factories.emplace(extensions.substr(start, comma - start), factory);
            start = comma + 1;
        }
    }
    logInfo(boost::str(boost::format("Registered file format %1% ... ") % format->formatName()));
}

ImageFormatFactory findImageFormat(const std::string& extension)
{
    FormatRegistry& registry = formatRegistry();
    std::shared_lock<std::shared_mutex> guard(registry.lock);
    const auto found = registry.factories.find(extension);
    return found == registry.factories.end() ? nullptr : found->second;
}

bool Image::read(const std::string& filePath)
{
    // Clearing first means every early return leaves valid false.
    clear();
    registerBuiltinFormats();
    path = expandEnvironmentVariables(filePath);

    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        logError(boost::str(boost::format("%1% does not exist!") % path));
        return false;
    }
    std::string extension;
    if (!fileExtension(path, extension)) {
        logError(boost::str(boost::format("%1% has no extension, this will make it hard to determine file type.") %
                            path));
        clear();
        return false;
    }
    const std::unique_ptr<ImageFormat> format = formatAccepting(path, extension);
    if (!format) {
        logError(boost::str(boost::format("%1% doesn't appear to be a supported file format.") % path));
        rows.clear();
        path.clear();
        return false;
    }
    if (format->read(path, *this)) {
        // ImageCache compares this write time to decide whether the file changed.
        modifiedTime = std::filesystem::last_write_time(path, error);
        valid = true;
    }
    return valid;
}

} // namespace QZ
