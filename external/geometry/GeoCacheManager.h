// GeoCacheManager: the fur caches loaded by file name, kept process-wide
// while they fit in the geometry cache's memory.
#pragma once

#include "GeoContainer.h"
#include "TLRUCache.h"

#include <cstddef>
#include <mutex>
#include <string>

namespace QZ {

/// Capacity without FURLO_GEOCACHE_SIZE: 256 MiB.
constexpr size_t defaultGeoCacheBytes = size_t(256) << 20;
/// The largest FURLO_GEOCACHE_SIZE taken: 1 TiB, in MiB.
constexpr unsigned long long maxGeoCacheMiB = 1ull << 20;

/// The capacity that `text`, a FURLO_GEOCACHE_SIZE in MiB, asks for, in
/// bytes: decimal, hexadecimal with "0x" or octal with a leading "0". A null
/// text gives the default; text that is not such a whole number, is negative
/// or above maxGeoCacheMiB gives the default and sets `problem`.
size_t geoCacheBytes(const char* text, std::string& problem);

/// A cache's cost is the memory its attribute samples reserve. Callers that
/// change a container they get first copy it: the cached one stays as loaded.
class GeoCacheManager : public TLRUCache<std::string, GeoContainer::Ptr, size_t>
{
public:
    /// Capacity from FURLO_GEOCACHE_SIZE; a value it cannot use is warned
    /// about once and replaced by the default.
    GeoCacheManager();

    /// The process-wide instance, made on first use.
    static GeoCacheManager& instance();

protected:
    /// Reads the file with GeoContainer::load; loads are serialised because
    /// the HDF5 library is not used from two threads at once.
    Loaded load(const std::string& fileName) override;

private:
    std::mutex mLoadLock;
};

} // namespace QZ
