/*
 * Guards the allocation of decoded pixels. checkImageSize refuses any claim that is not positive
 * or that exceeds the pixel limit. checkStoredImageSize also requires the file on disk to be large
 * enough to hold the claimed pixels at the codec's highest compression. Both log a refusal naming
 * the path and return false, so a reader calls one of them before allocating and stops on false.
 */
#include "ImageLimits.h"

#include "GeoLog.h"

#include <boost/format.hpp>

#include <filesystem>
#include <system_error>

#ifndef QZ_IMAGE_MAX_PIXELS
// The limit can be set at build time. The default is 268435456 pixels, the number the tests expect
// in their refusal messages.
#define QZ_IMAGE_MAX_PIXELS (std::int64_t(16384) * 16384)
#endif

namespace QZ {

std::int64_t maxImagePixels()
{
    return QZ_IMAGE_MAX_PIXELS;
}

bool checkImageSize(const std::string& path, std::int64_t width, std::int64_t height)
{
    // The limit is divided by the height rather than width being multiplied by height, so the test
    // cannot overflow. With the default limit, a 70000 x 70000 claim gives 268435456 / 70000 =
    // 3834, and 70000 > 3834 refuses it. The positivity checks come first, so the division never
    // sees zero.
    if (width > 0 && height > 0 && width <= maxImagePixels() / height)
        return true;
    logError(boost::str(boost::format("%1% claims %2% x %3% pixels, more than the %4% pixels an image may have.") %
                        path % width % height % maxImagePixels()));
    return false;
}

bool checkStoredImageSize(const std::string& path, std::int64_t width, std::int64_t height,
                          double bytesPerPixel, double maxCompressionRatio)
{
    if (!checkImageSize(path, width, height))
        return false;
    std::error_code error;
    // The error_code overload does not throw. A missing file, or one whose size cannot be read,
    // leaves `error` set and is refused below.
    const std::uintmax_t fileSize = std::filesystem::file_size(path, error);
    // The product is taken in doubles, so a large claim times bytes per pixel cannot overflow.
    // Example: 4000 x 4000 at 3 bytes is 48000000 bytes. A 300-byte file at a ratio of 8192 holds
    // at most 2457600 bytes, so it is refused.
    const double storedBytes = double(width) * double(height) * bytesPerPixel;
    if (!error && storedBytes <= double(fileSize) * maxCompressionRatio)
        return true;
    // When the size could not be read, the message reports 0 bytes.
    logError(boost::str(boost::format("%1% claims %2% x %3% pixels, more than its %4% bytes can hold.") % path %
                        width % height % (error ? 0 : fileSize)));
    return false;
}

} // namespace QZ
