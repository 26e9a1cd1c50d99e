/*
 * Keeps one process-wide map from resolved file path to decoded image, and a list of search
 * directories seeded from QZ_IMAGE_PATH. getImage resolves a name to a path, serves the cached
 * image while the file's write time matches the one recorded when it was decoded, and otherwise
 * decodes it again through Image's constructor. getImage takes the map lock first and the
 * directory lock inside resolvePath, never the other way round.
 */
#include "ImageCache.h"

#include "Environment.h"
#include "GeoLog.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace QZ {

namespace {

bool existsAt(const fs::path& path)
{
    std::error_code error;
    return fs::exists(path, error);
}

// The image at `path` is the one cached: still there, not written since.
bool isUnchanged(const std::string& path, const Image& image)
{
    std::error_code error;
    // A file that can no longer be stated counts as changed, so its entry is dropped and the read
    // after it fails.
    const fs::file_time_type modified = fs::last_write_time(path, error);
    return !error && modified == image.modifiedTime;
}

} // namespace

ImageCache::Ptr ImageCache::instance()
{
    static const Ptr cache = boost::make_shared<ImageCache>();
    return cache;
}

ImageCache::ImageCache()
{
    resetSearchPaths();
}

void ImageCache::resetSearchPaths()
{
    {
        std::lock_guard<std::mutex> guard(mSearchPathLock);
        mSearchPaths.clear();
    }
    if (const char* paths = std::getenv("QZ_IMAGE_PATH"))
        addSearchPaths(paths);
}

void ImageCache::addSearchPaths(const std::string& paths)
{
    std::lock_guard<std::mutex> guard(mSearchPathLock);
    size_t start = 0;
    // Using <= reads the piece after the last ';' too: "a;b" gives "a" then "b", while "a;" gives
    // "a" and an empty piece that is skipped.
    while (start <= paths.size()) {
        const size_t end = std::min(paths.find(';', start), paths.size());
        const std::string directory = expandEnvironmentVariables(paths.substr(start, end - start));
        start = end + 1;
        std::error_code error;
        if (directory.empty() || !fs::is_directory(directory, error))
            continue;
        // Paths compare element by element, not by what they name on disk, so two spellings of one
        // directory are both kept.
        const bool listed = std::any_of(mSearchPaths.begin(), mSearchPaths.end(), [&](const std::string& known) {
            return fs::path(known) == fs::path(directory);
        });
        if (!listed)
            mSearchPaths.push_back(directory);
    }
}

std::vector<std::string> ImageCache::searchPaths() const
{
    std::lock_guard<std::mutex> guard(mSearchPathLock);
    return std::vector<std::string>(mSearchPaths.begin(), mSearchPaths.end());
}

bool ImageCache::resolvePath(const std::string& name, std::string& resolved) const
{
    std::string slashed = name;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    const fs::path path = expandEnvironmentVariables(slashed);
    if (existsAt(path)) {
        resolved = path.string();
        return true;
    }
    const std::vector<std::string> directories = searchPaths();
    // The bare file name is tried in every directory before the whole relative path: for
    // "tex\wood.png", each dir/wood.png comes before any dir/tex/wood.png, and earlier directories
    // win.
    for (const fs::path& candidate : {path.filename(), path}) {
        for (const std::string& directory : directories) {
            const fs::path joined = fs::path(directory) / candidate;
            if (existsAt(joined)) {
                resolved = joined.string();
                return true;
            }
        }
    }
    return false;
}

Image::Ptr ImageCache::getImage(const std::string& name)
{
    // The lock is held through decoding, so images load one at a time and a second caller for the
    // same file finds the first one's result.
    std::lock_guard<std::mutex> guard(mCacheLock);
    std::string resolved;
    const bool found = resolvePath(name, resolved);
    const auto cached = mImages.find(resolved);
    if (cached != mImages.end()) {
        if (isUnchanged(resolved, *cached->second))
            return cached->second;
        logInfo(boost::str(boost::format("Re-reading Image %1% ...") % resolved));
        // The stale entry goes before the new read; if that read fails, the name is left uncached
        // and null is returned.
        mImages.erase(cached);
    }
    if (found) {
        const Image::Ptr image = boost::make_shared<Image>(resolved);
        if (image->valid) {
            mImages[resolved] = image;
            return image;
        }
    }
    logError(boost::str(boost::format("%1% does not exist!") % name));
    return Image::Ptr();
}

} // namespace QZ
