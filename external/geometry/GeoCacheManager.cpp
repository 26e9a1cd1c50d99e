/*
 * Turns FURLO_GEOCACHE_SIZE into the capacity of the process-wide cache of loaded fur caches, and
 * reads each missing cache from disk one load at a time, giving its memory size as its cost.
 */
#include "GeoCacheManager.h"

#include "GeoLog.h"

#include <boost/make_shared.hpp>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace QZ {

size_t geoCacheBytes(const char* text, std::string& problem)
{
    problem.clear();
    if (!text)
        return defaultGeoCacheBytes;
    const char* start = text;
    while (std::isspace(static_cast<unsigned char>(*start)))
        ++start;
    // strtoull would take "-1" as the largest value.
    const bool digits = std::isdigit(static_cast<unsigned char>(*start));
    char* end = nullptr;
    errno = 0;
    // Base 0 accepts "0x" hexadecimal and leading-zero octal. For example, "512" gives 512, which
    // is returned as 512 << 20 = 536870912 bytes, while "08" stops at the "8" and is refused as
    // not a whole number.
    const unsigned long long mebibytes = digits ? std::strtoull(start, &end, 0) : 0;
    const bool overflow = errno == ERANGE;
    // Trailing white space is allowed; any other character after the number makes the text
    // invalid.
    while (end && std::isspace(static_cast<unsigned char>(*end)))
        ++end;
    // The sign is tested first, so "-5" is reported as negative rather than as a malformed number.
    if (*start == '-')
        problem = "is negative";
    else if (!digits || *end != '\0')
        problem = "is not a whole number of MiB";
    else if (overflow || mebibytes > maxGeoCacheMiB)
        problem = "is more than " + std::to_string(maxGeoCacheMiB) + " MiB";
    if (!problem.empty())
        return defaultGeoCacheBytes;
    return size_t(mebibytes) << 20;
}

GeoCacheManager::GeoCacheManager() : TLRUCache(defaultGeoCacheBytes)
{
    const char* text = std::getenv("FURLO_GEOCACHE_SIZE");
    std::string problem;
    const size_t bytes = geoCacheBytes(text, problem);
    // A null text never sets a problem, so the text built into this message is never null.
    if (!problem.empty())
        logError("FURLO_GEOCACHE_SIZE \"" + std::string(text) + "\" " + problem + ": the geometry cache keeps " +
                 std::to_string(defaultGeoCacheBytes >> 20) + " MiB.");
    setCapacity(bytes);
}

GeoCacheManager& GeoCacheManager::instance()
{
    static GeoCacheManager manager;
    return manager;
}

GeoCacheManager::Loaded GeoCacheManager::load(const std::string& fileName)
{
    Loaded result;
    auto container = boost::make_shared<GeoContainer>();
    // Only the read itself is serialised; a failed read returns the result without a value or a
    // size.
    std::lock_guard<std::mutex> lock(mLoadLock);
    if (!container->load(fileName))
        return result;
    result.value = container;
    result.loaded = true;
    result.size = container->memorySize();
    return result;
}

} // namespace QZ
