// ImageCache: the process-wide store of decoded images, found through a
// search path, decoded once and read again when the file changes on disk.
#pragma once

#include "Image.h"

#include <boost/shared_ptr.hpp>
#include <boost/unordered_map.hpp>
#include <tbb/concurrent_vector.h>

#include <mutex>
#include <string>

namespace QZ {

class ImageCache
{
public:
    using Ptr = boost::shared_ptr<ImageCache>;

    /// The cache of the process, made on the first call.
    static Ptr instance();

    /// An empty cache whose search path comes from QZ_IMAGE_PATH.
    ImageCache();

    /// Clears the search path and reads it again from QZ_IMAGE_PATH.
    void resetSearchPaths();
    /// Appends each existing directory of the ";"-separated `paths` that is
    /// not listed yet; other pieces are dropped silently.
    void addSearchPaths(const std::string& paths);
    std::vector<std::string> searchPaths() const;

    /// The path to open for `name`; false when nothing is found.
    bool resolvePath(const std::string& name, std::string& resolved) const;
    /// The decoded image of `name`, or null (the reason is logged).
    Image::Ptr getImage(const std::string& name);

private:
    boost::unordered_map<std::string, Image::Ptr> mImages;
    tbb::concurrent_vector<std::string> mSearchPaths;
    std::mutex mCacheLock;
    mutable std::mutex mSearchPathLock;
};

} // namespace QZ
