// Writes the fuzzers' seed images into <directory>/exr, tif and png: small
// valid files of the kinds the readers decode.
#include "FuzzSeeds.h"
#include "ImageWriters.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// A repeating byte pattern: byte i is i * 37 cut to 8 bits, so byte 7 is 259 mod 256 = 3. This
// gives the seeds varied, non-constant samples.
std::vector<unsigned char> ramp(size_t count)
{
    std::vector<unsigned char> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = (unsigned char)(i * 37);
    return bytes;
}

void writeExrSeeds(const fs::path& directory)
{
    // The 8 x 6 display window and the 8 x 5 data window from (2,-1) to (9,3) only partly overlap.
    // The seeds therefore carry pixels on both sides of the display edges.
    const Imath::Box2i display(Imath::V2i(0, 0), Imath::V2i(7, 5));
    const Imath::Box2i data(Imath::V2i(2, -1), Imath::V2i(9, 3));
    const std::vector<Imf::Rgba> pixels(8 * 5, Imf::Rgba(0.5f, 0.25f, 2.0f, 1.0f));
    const std::pair<const char*, Imf::Compression> compressions[] = {
        {"none", Imf::NO_COMPRESSION}, {"rle", Imf::RLE_COMPRESSION}, {"zip", Imf::ZIP_COMPRESSION},
        {"piz", Imf::PIZ_COMPRESSION}, {"b44", Imf::B44_COMPRESSION},
    };
    for (const auto& [name, compression] : compressions)
        QZ::test::writeExr((directory / (std::string(name) + ".exr")).string(), display, data, pixels, compression);
}

bool writeTiffSeeds(const fs::path& directory)
{
    QZ::test::TiffLayout rgb;
    rgb.width = 5;
    rgb.height = 3;
    QZ::test::TiffLayout deflate = rgb;
    deflate.compression = COMPRESSION_ADOBE_DEFLATE;
    QZ::test::TiffLayout lzw = rgb;
    lzw.samples = 4;
    lzw.compression = COMPRESSION_LZW;
    QZ::test::TiffLayout planes = lzw;
    planes.planar = PLANARCONFIG_SEPARATE;
    planes.compression = COMPRESSION_PACKBITS;
    QZ::test::TiffLayout floats = rgb;
    floats.bits = 32;
    const std::pair<const char*, QZ::test::TiffLayout> layouts[] = {
        {"rgb", rgb}, {"deflate", deflate}, {"lzw", lzw}, {"planes", planes}, {"floats", floats},
    };
    bool written = true;
    for (const auto& [name, layout] : layouts) {
        // The byte count is width x height x samples x bits / 8. For "floats" that is 5 x 3 x 3 x
        // 32 / 8 = 180.
        const size_t bytes = size_t(layout.width) * layout.height * layout.samples * layout.bits / 8;
        // `written` sits on the right of &&, so each layout is still written after an earlier one
        // fails.
        written = QZ::test::writeTiff((directory / (std::string(name) + ".tif")).string(), layout, ramp(bytes)) &&
                  written;
    }
    return written;
}

bool writePngSeeds(const fs::path& directory)
{
    // ramp(6 * 4 * 4) supplies the four RGBA bytes for each of the 24 pixels.
    return QZ::test::writePng((directory / "one.png").string(), 1, 1, {255, 128, 0, 255}) &&
           QZ::test::writePng((directory / "ramp.png").string(), 6, 4, ramp(6 * 4 * 4));
}

bool writeAllSeeds(const fs::path& root)
{
    for (const char* format : {"exr", "tif", "png"})
        fs::create_directories(root / format);
    writeExrSeeds(root / "exr");
    // writeExrSeeds returns nothing, so only TIFF and PNG decide the result. The && skips the PNG
    // seeds when a TIFF fails.
    return writeTiffSeeds(root / "tif") && writePngSeeds(root / "png");
}

} // namespace

int main(int argc, char** argv)
{
    return writeSeedsMain(argc, argv, &writeAllSeeds);
}
