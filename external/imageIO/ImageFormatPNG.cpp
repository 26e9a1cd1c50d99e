/*
 * Decodes PNG files with lodepng into Image's float RGBA pixels. The file is loaded through a path
 * that answers lodepng's error codes. The header is inspected and its claimed size checked before
 * the full decode. canRead already decodes and keeps the result, so read on the same instance and
 * path only converts it.
 */
#include "ImageFormats.h"

#include "GeoLog.h"
#include "Image.h"
#include "ImageLimits.h"

#include <boost/format.hpp>
#include <lodepng.h>

#include <iterator>
#include <vector>

namespace QZ {

namespace {

// Deflate packs at most 1032 bytes into one; the rest of the file only adds.
constexpr double deflateCompressionRatio = 1100.0;

// lodepng's code for a file it cannot open.
constexpr unsigned cannotOpenFile = 78;

unsigned loadFile(const std::string& path, std::vector<unsigned char>& bytes)
{
    std::ifstream file;
    if (!openRegularFile(path, file))
        return cannotOpenFile;
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // A stream error while reading is reported as lodepng's cannot-open code, so decode logs it
    // like any lodepng error.
    return file.bad() ? cannotOpenFile : 0;
}

// Inspects the header: 0 when it reads and claims a size the file can hold,
// lodepng's error code otherwise; a refused size is reported here.
unsigned checkHeader(const std::string& path, const std::vector<unsigned char>& bytes, bool& plausible)
{
    LodePNGState state;
    lodepng_state_init(&state);
    unsigned width = 0;
    unsigned height = 0;
    const unsigned code = lodepng_inspect(&width, &height, &state, bytes.data(), bytes.size());
    const double bytesPerPixel = lodepng_get_bpp(&state.info_png.color) / 8.0;
    lodepng_state_cleanup(&state);
    // A header lodepng cannot parse counts as plausible here, so that decode logs lodepng's own
    // error instead.
    plausible = code != 0 || checkStoredImageSize(path, width, height, bytesPerPixel, deflateCompressionRatio);
    return code;
}

} // namespace

bool ImageFormatPNG::decode(const std::string& path)
{
    mDecodedPath.clear();
    mRgba.reset();
    std::vector<unsigned char> bytes;
    unsigned code = loadFile(path, bytes);
    bool plausible = true;
    if (code == 0)
        code = checkHeader(path, bytes, plausible);
    if (!plausible)
        return false;
    unsigned char* rgba = nullptr;
    if (code == 0)
        code = lodepng_decode32(&rgba, &mWidth, &mHeight, bytes.data(), bytes.size());
    mRgba.reset(rgba);
    if (code != 0) {
        logError(boost::str(boost::format("Error reading %1%, lodepng says: %2%.") % path % lodepng_error_text(code)));
        mRgba.reset();
        return false;
    }
    mDecodedPath = path;
    return true;
}

bool ImageFormatPNG::canRead(const std::string& path)
{
    return decode(path);
}

bool ImageFormatPNG::read(const std::string& path, Image& image)
{
    // Decodes again only when this instance holds no result for this path.
    if ((mDecodedPath != path || !mRgba) && !decode(path))
        return false;
    image.box = Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(int(mWidth) - 1, int(mHeight) - 1));
    image.allocate();
    const unsigned char* source = mRgba.get();
    for (unsigned y = 0; y < mHeight; ++y) {
        for (Pixel& pixel : image.row(int(y))) {
            // Each 8-bit channel maps to 0..1, so 255 gives 1.0 and 128 gives about 0.502. The
            // source advances four bytes per pixel, with rows back to back.
            pixel = Pixel{source[0] / 255.0f, source[1] / 255.0f, source[2] / 255.0f, source[3] / 255.0f};
            source += 4;
        }
    }
    // The buffer is released once copied, so the instance holds no pixels after a read.
    mDecodedPath.clear();
    mRgba.reset();
    return true;
}

} // namespace QZ
