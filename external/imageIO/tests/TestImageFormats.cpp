/*
 * Tests the built-in readers and their registry end to end. Files are written with the test
 * writers or patched byte by byte, then read through Image and checked for box, pixels and the
 * exact log messages. Helpers forge PNG, OpenEXR and TIFF headers that claim sizes the files
 * cannot hold, which exercises the ImageLimits checks without large files. Other tests cover
 * libtiff message formatting across threads, environment references in paths, and the PNG reader
 * reusing what canRead decoded.
 */
#include "Image.h"
#include "ImageFormat.h"
#include "ImageFormats.h"

#include "CapturedLog.h"
#include "ImageWriters.h"
#include "TestDirectory.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

namespace fs = std::filesystem;
using QZ::test::CapturedLog;

namespace {

std::vector<unsigned char> readBytes(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    // Reads the whole file as bytes; a file that cannot be opened gives an empty vector.
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writeBytes(const fs::path& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void writeOnePixelPng(const fs::path& path)
{
    // The pixel (255, 128, 0, 255) decodes to (1, 128/255, 0, 1).
    ASSERT_TRUE(QZ::test::writePng(path.string(), 1, 1, {255, 128, 0, 255}));
}

void writeRgbTiff(const fs::path& path)
{
    QZ::test::TiffLayout layout;
    layout.width = 2;
    // Two RGB pixels in the default 1-row, 3-sample, 8-bit layout: red, then blue. With no alpha
    // sample, the test expects alpha 0.
    ASSERT_TRUE(QZ::test::writeTiff(path.string(), layout, {255, 0, 0, 0, 0, 255}));
}

void writeSmallExr(const fs::path& path)
{
    const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(3, 3));
    // A 4 x 4 image whose data and display windows are the same.
    QZ::test::writeExr(path.string(), window, window, std::vector<Imf::Rgba>(16, Imf::Rgba(0.5f, 0.25f, 1.0f, 1.0f)));
}

void truncateToHalf(const fs::path& path)
{
    // Keeps the header but drops the second half of the file.
    fs::resize_file(path, fs::file_size(path) / 2);
}

// Sets the width and height of a PNG file's header, keeping its check sum right.
void claimPngSize(const fs::path& path, std::uint32_t width, std::uint32_t height)
{
    std::vector<unsigned char> bytes = readBytes(path);
    for (int i = 0; i < 4; ++i) {
        // After the 8-byte PNG signature, the IHDR chunk has 4 bytes of length and 4 of type.
        // Width is at bytes 16 to 19 and height at 20 to 23, both big-endian. For example, 15000
        // is written as 0, 0, 0x3A, 0x98.
        bytes[size_t(16 + i)] = (unsigned char)(width >> (24 - 8 * i));
        bytes[size_t(20 + i)] = (unsigned char)(height >> (24 - 8 * i));
    }
    // Recomputes the CRC of the IHDR chunk, whose length field starts at byte 8, so the edited
    // header still passes the checksum.
    lodepng_chunk_generate_crc(&bytes[8]);
    writeBytes(path, bytes);
}

// Overwrites little-endian integers in the header of an OpenEXR file, from
// `offset` bytes after the name and type of the attribute `attribute`.
void patchExrAttribute(const fs::path& path, const std::string& attribute, const std::string& type, size_t offset,
                       const std::vector<int>& values)
{
    std::vector<unsigned char> bytes = readBytes(path);
    // In an OpenEXR header the attribute's name and type are each NUL-terminated, so searching for
    // both finds that attribute. The value's 4-byte size follows them, and a box2i value is four
    // 32-bit ints: min.x, min.y, max.x, max.y.
    const std::string name = attribute + std::string(1, '\0') + type + std::string(1, '\0');
    const auto found = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
    ASSERT_NE(found, bytes.end());
    const size_t at = size_t(found - bytes.begin()) + name.size() + offset;
    for (size_t i = 0; i < values.size(); ++i) {
        // Little-endian: byte b holds bits 8b to 8b+7. Negative values are written in two's
        // complement through the unsigned cast.
        for (size_t b = 0; b < 4; ++b)
            bytes[at + 4 * i + b] = (unsigned char)(std::uint32_t(values[i]) >> (8 * b));
    }
    writeBytes(path, bytes);
}

// Sets a window attribute ("dataWindow" or "displayWindow") in the header of
// an OpenEXR file, leaving the pixels as written.
void claimExrWindow(const fs::path& path, const std::string& attribute, const Imath::Box2i& window)
{
    // The window's four integers follow the value's size.
    patchExrAttribute(path, attribute, "box2i", 4, {window.min.x, window.min.y, window.max.x, window.max.y});
}

// A TIFF file that claims `width` x `height` RGB pixels in one strip of 16 bytes.
void writeEmptyTiff(const fs::path& path, std::uint32_t width, std::uint32_t height, std::uint16_t compression)
{
    TIFF* tiff = TIFFOpen(path.string().c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
    // One strip covers every row, yet only 16 raw bytes are written, so the file is far smaller
    // than its pixel count claims.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    std::vector<unsigned char> strip(16, 0);
    // Raw writing stores the 16 bytes as given, whatever compression the header names.
    TIFFWriteRawStrip(tiff, 0, strip.data(), tmsize_t(strip.size()));
    TIFFClose(tiff);
}

// Packs its variable arguments into a va_list, the form tiffMessage takes.
std::string tiffMessageOf(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::string text = QZ::tiffMessage(format, arguments);
    va_end(arguments);
    return text;
}

// The three formats' registration, checked in a process of its own: the
// registry fills once per process.
void registerInFreshProcess()
{
    // Registering twice must log each of the three formats exactly once, in order. The exit code
    // tells the parent process whether the log matched.
    CapturedLog log;
    QZ::registerBuiltinFormats();
    QZ::registerBuiltinFormats();
    const std::vector<std::string> expected = {
        "Registered file format OpenEXR ... ",
        "Registered file format Tiff ... ",
        "Registered file format PNG ... ",
    };
    std::exit(log.infos() == expected ? 0 : 1);
}

class TestFormat : public QZ::ImageFormat
{
public:
    static std::unique_ptr<QZ::ImageFormat> create() { return std::make_unique<TestFormat>(); }
    // Claims png as well as its own extension, to show that the earlier PNG registration keeps
    // png.
    const char* extensions() const override { return "qzt,png"; }
    const char* formatName() const override { return "Test"; }
};

} // namespace

TEST(ImageFormats, TheBuiltinFormatsRegisterOnceAndReportIt)
{
    // The threadsafe style re-runs the test binary for the child, so the registry there starts
    // empty.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(registerInFreshProcess(), ::testing::ExitedWithCode(0), "");
}

TEST(ImageFormats, EachExtensionFindsItsFormatAndTheFirstRegistrationWins)
{
    QZ::registerBuiltinFormats();
    const std::pair<const char*, const char*> table[] = {
        {"exr", "OpenEXR"}, {"sxr", "OpenEXR"}, {"tiff", "Tiff"}, {"tif", "Tiff"},  {"tiff16", "Tiff"},
        {"tif16", "Tiff"},  {"ftif", "Tiff"},   {"ftiff", "Tiff"},  {"png", "PNG"},
    };
    for (const auto& [extension, name] : table) {
        const QZ::ImageFormatFactory factory = QZ::findImageFormat(extension);
        ASSERT_NE(factory, nullptr) << extension;
        EXPECT_STREQ(factory()->formatName(), name);
    }
    // Lookup is case-sensitive, and an empty extension finds nothing.
    EXPECT_EQ(QZ::findImageFormat("EXR"), nullptr);
    EXPECT_EQ(QZ::findImageFormat(""), nullptr);

    CapturedLog log;
    // Registering a new format logs it. qzt then maps to it, while png still maps to PNG.
    QZ::registerFormat(&TestFormat::create);
    EXPECT_EQ(log.infos(), std::vector<std::string>{"Registered file format Test ... "});
    EXPECT_EQ(QZ::findImageFormat("qzt"), &TestFormat::create);
    EXPECT_STREQ(QZ::findImageFormat("png")()->formatName(), "PNG");
}

TEST(ImageFormats, EachFormatDecodesToFloatRgba)
{
    const fs::path directory = freshTestDirectory("imageFormats");
    struct Case
    {
        const char* file;
        std::function<void(const fs::path&)> write;
        Imath::Box2i box;
        std::vector<QZ::Pixel> pixels;  // the first row
    };
    // 8-bit samples are divided by 255, so 51 becomes 0.2. 32-bit float samples pass through
    // unchanged, including negative values and values above one. Without an alpha sample, alpha
    // reads as 0.
    const Case cases[] = {
        {"rgb.tif", writeRgbTiff, Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(1, 0)), {{1, 0, 0, 0}, {0, 0, 1, 0}}},
        {"one.png", writeOnePixelPng, Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(0, 0)), {{1, 128 / 255.0f, 0, 1}}},
        {"float.tif",
         [](const fs::path& path) {
             QZ::test::TiffLayout layout;
             layout.samples = 4;
             layout.bits = 32;
             const float rgba[] = {0.25f, -2.0f, 8.5f, 1.0f};
             const auto* bytes = reinterpret_cast<const unsigned char*>(rgba);
             // The four floats are passed as their raw bytes in host order.
             ASSERT_TRUE(QZ::test::writeTiff(path.string(), layout, {bytes, bytes + sizeof(rgba)}));
         },
         Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(0, 0)),
         {{0.25f, -2.0f, 8.5f, 1.0f}}},
        {"deflate.tif",
         [](const fs::path& path) {
             QZ::test::TiffLayout layout;
             layout.width = 2;
             layout.compression = COMPRESSION_ADOBE_DEFLATE;
             ASSERT_TRUE(QZ::test::writeTiff(path.string(), layout, {0, 51, 255, 255, 255, 0}));
         },
         Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(1, 0)),
         {{0, 0.2f, 1, 0}, {1, 1, 0, 0}}},
        {"planes.tif",
         [](const fs::path& path) {
             QZ::test::TiffLayout layout;
             layout.width = 2;
             layout.samples = 4;
             layout.planar = PLANARCONFIG_SEPARATE;
             // Interleaved input: pixel 0 is (255, 0, 51, 255) and pixel 1 is (0, 255, 0, 0).
             // writeTiff splits them into four separate planes.
             ASSERT_TRUE(QZ::test::writeTiff(path.string(), layout, {255, 0, 51, 255, 0, 255, 0, 0}));
         },
         Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(1, 0)),
         {{1, 0, 0.2f, 1}, {0, 1, 0, 0}}},
        {"small.exr", writeSmallExr, Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(3, 3)),
         std::vector<QZ::Pixel>(4, {0.5f, 0.25f, 1.0f, 1.0f})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path path = directory / c.file;
        c.write(path);
        CapturedLog log;
        const QZ::Image image(path.string());
        ASSERT_TRUE(image.valid);
        EXPECT_TRUE(log.errors().empty());
        EXPECT_EQ(image.path, path.string());
        EXPECT_EQ(image.box, c.box);
        // The image records the file's modification time.
        EXPECT_EQ(image.modifiedTime, fs::last_write_time(path));
        ASSERT_EQ(image.row(0).size(), c.pixels.size());
        for (size_t x = 0; x < c.pixels.size(); ++x) {
            EXPECT_FLOAT_EQ(image.row(0)[x].r, c.pixels[x].r) << x;
            EXPECT_FLOAT_EQ(image.row(0)[x].g, c.pixels[x].g) << x;
            EXPECT_FLOAT_EQ(image.row(0)[x].b, c.pixels[x].b) << x;
            EXPECT_FLOAT_EQ(image.row(0)[x].a, c.pixels[x].a) << x;
        }
    }
}

TEST(ImageFormats, ExrPixelsOutsideTheDataWindowStayZero)
{
    const fs::path directory = freshTestDirectory("imageFormats");
    struct Case
    {
        const char* file;
        Imath::Box2i display;
        Imath::Box2i data;
    };
    const Case cases[] = {
        {"inside.exr", Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(3, 2)), Imath::Box2i(Imath::V2i(1, 1), Imath::V2i(2, 1))},
        {"overlapping.exr", Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(3, 2)),
         Imath::Box2i(Imath::V2i(-2, 2), Imath::V2i(1, 5))},
        {"outside.exr", Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(3, 2)),
         Imath::Box2i(Imath::V2i(10, 10), Imath::V2i(12, 11))},
        {"shifted.exr", Imath::Box2i(Imath::V2i(-5, 7), Imath::V2i(-3, 9)),
         Imath::Box2i(Imath::V2i(-4, 6), Imath::V2i(-4, 8))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path path = directory / c.file;
        // Each pixel holds its own coordinates, so a decoded pixel shows where it came from.
        const int width = c.data.max.x - c.data.min.x + 1;
        std::vector<Imf::Rgba> pixels;
        for (int y = c.data.min.y; y <= c.data.max.y; ++y) {
            for (int x = c.data.min.x; x <= c.data.max.x; ++x)
                pixels.emplace_back(float(x), float(y), 1.0f, 1.0f);
        }
        ASSERT_EQ(int(pixels.size()), width * (c.data.max.y - c.data.min.y + 1));
        QZ::test::writeExr(path.string(), c.display, c.data, pixels);

        const QZ::Image image(path.string());
        ASSERT_TRUE(image.valid);
        // The decoded box is the display window, whatever the data window is.
        EXPECT_EQ(image.box, c.display);
        ASSERT_EQ(image.rows.size(), size_t(c.display.max.y - c.display.min.y + 1));
        for (int y = c.display.min.y; y <= c.display.max.y; ++y) {
            ASSERT_EQ(image.row(y).size(), size_t(c.display.max.x - c.display.min.x + 1));
            for (int x = c.display.min.x; x <= c.display.max.x; ++x) {
                const QZ::Pixel& pixel = image.row(y)[size_t(x - c.display.min.x)];
                // Only display pixels inside the data window get data; the rest keep the zeros
                // from allocation. In the shifted case, the data window overlaps the display only
                // at column -4, rows 7 and 8.
                const bool inData = c.data.intersects(Imath::V2i(x, y));
                EXPECT_EQ(pixel.r, inData ? float(x) : 0.0f) << x << ", " << y;
                EXPECT_EQ(pixel.g, inData ? float(y) : 0.0f) << x << ", " << y;
                EXPECT_EQ(pixel.a, inData ? 1.0f : 0.0f) << x << ", " << y;
            }
        }
    }
}

TEST(ImageFormats, BadFilesAreRefusedWithMessagesNamingTheFile)
{
    const fs::path directory = freshTestDirectory("imageFormats");
    struct Case
    {
        const char* file;
        std::function<void(const fs::path&)> write;
        // Each report starts with the text, "%1%" (if there) standing for the path.
        std::vector<std::string> errors;
    };
    // Reports are checked as prefixes, after the first %1% is replaced with the path.
    const std::string unsupported = "%1% doesn't appear to be a supported file format.";
    const auto emptyFile = [](const fs::path& path) { std::ofstream{path}; };
    const auto tiffWith = [](QZ::test::TiffLayout layout) {
        return [layout](const fs::path& path) {
            // All-zero samples, sized width x height x samples x bits / 8.
            const std::vector<unsigned char> zeros(size_t(layout.width) * layout.height * layout.samples * layout.bits / 8);
            ASSERT_TRUE(QZ::test::writeTiff(path.string(), layout, zeros));
        };
    };
    QZ::test::TiffLayout sixteenBits, tiled, twoChannels;
    sixteenBits.bits = 16;
    // A 20 x 20 image in 16 x 16 tiles needs 4 tiles.
    tiled.width = tiled.height = 20;
    tiled.tiled = true;
    twoChannels.samples = 2;
    // When a reader refuses its file, the format lookup's "unsupported" report follows. An
    // upper-case extension finds no format at all, so only that report appears.
    const Case cases[] = {
        {"missing.png", nullptr, {"%1% does not exist!"}},
        {"noextension", writeOnePixelPng, {"%1% has no extension, this will make it hard to determine file type."}},
        {"capitals.EXR", writeSmallExr, {unsupported}},
        {"unknown.jpg", writeOnePixelPng, {unsupported}},
        {"png.tif", writeOnePixelPng, {"%1% doesn't appear to a Tiff.", unsupported}},
        {"tiff.png", writeRgbTiff, {"Error reading %1%, lodepng says: ", "%1% doesn't appear to a PNG.", unsupported}},
        {"directory.tif", [](const fs::path& path) { fs::create_directory(path); },
         {"%1% doesn't appear to a Tiff.", unsupported}},
        {"directory.png", [](const fs::path& path) { fs::create_directory(path); },
         {"Error reading %1%, lodepng says: ", "%1% doesn't appear to a PNG.", unsupported}},
        {"empty.tif", emptyFile, {"%1% is too small to be valid.", "%1% doesn't appear to a Tiff.", unsupported}},
        {"empty.exr", emptyFile, {"Cannot read image file \"%1%\".", "%1% doesn't appear to a OpenEXR.", unsupported}},
        {"empty.png", emptyFile, {"Error reading %1%, lodepng says: ", "%1% doesn't appear to a PNG.", unsupported}},
        {"truncated.png",
         [](const fs::path& path) {
             writeOnePixelPng(path);
             truncateToHalf(path);
         },
         {"Error reading %1%, lodepng says: ", "%1% doesn't appear to a PNG.", unsupported}},
        {"sixteen.tif", tiffWith(sixteenBits),
         {"%1% has an unsupported number of bits per sample, only 8 and 32 are supported."}},
        {"tiled.tif", tiffWith(tiled), {"%1% is tiled, this currently isn't supported."}},
        {"two.tif", tiffWith(twoChannels),
         {"%1% has an unsupported number channels, only RGB and RGBA are supported."}},
        {"bomb.png", [](const fs::path& path) {
             writeOnePixelPng(path);
             // A 1 x 1 file claiming 15000 x 15000. Its 225000000 pixels are under the 268435456
             // limit, so only the stored-size check refuses it.
             claimPngSize(path, 15000, 15000);
         },
         {"%1% claims 15000 x 15000 pixels, more than its ", "%1% doesn't appear to a PNG.", unsupported}},
        {"huge.png", [](const fs::path& path) {
             writeOnePixelPng(path);
             // 60000 x 60000 = 3600000000 pixels is over the 268435456 limit, so the pixel limit
             // refuses it.
             claimPngSize(path, 60000, 60000);
         },
         {"%1% claims 60000 x 60000 pixels, more than the 268435456 pixels an image may have.",
          "%1% doesn't appear to a PNG.", unsupported}},
        {"huge.tif", [](const fs::path& path) { writeEmptyTiff(path, 70000, 70000, COMPRESSION_ADOBE_DEFLATE); },
         {"%1% claims 70000 x 70000 pixels, more than the 268435456 pixels an image may have."}},
        {"hollow.tif", [](const fs::path& path) { writeEmptyTiff(path, 4000, 4000, COMPRESSION_NONE); },
         {"%1% claims 4000 x 4000 pixels, more than its "}},
        {"hollow-deflate.tif", [](const fs::path& path) { writeEmptyTiff(path, 16000, 16000, COMPRESSION_ADOBE_DEFLATE); },
         {"%1% claims 16000 x 16000 pixels, more than its "}},
        {"huge.exr",
         [](const fs::path& path) {
             // A 100000 x 100000 display window with a single data pixel. The refusal counts the
             // display window.
             const Imath::Box2i data(Imath::V2i(0, 0), Imath::V2i(0, 0));
             QZ::test::writeExr(path.string(), Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(99999, 99999)), data,
                                {Imf::Rgba(1, 1, 1, 1)});
         },
         {"%1% claims 100000 x 100000 pixels, more than the 268435456 pixels an image may have.",
          "%1% doesn't appear to a OpenEXR.", unsupported}},
        {"hollow.exr",
         [](const fs::path& path) {
             writeSmallExr(path);
             // 4000 x 4000 = 16000000 pixels is within the limit, but the small file cannot hold
             // them.
             claimExrWindow(path, "dataWindow", Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(3999, 3999)));
         },
         {"%1% claims 4000 x 4000 pixels, more than its ", "%1% doesn't appear to a OpenEXR.", unsupported}},
        {"overflowing.exr",
         [](const fs::path& path) {
             writeSmallExr(path);
             // From -2000000000 to 2000000000 is 4000000001 columns, more than an int holds. The
             // expected report shows that exact count.
             claimExrWindow(path, "displayWindow",
                            Imath::Box2i(Imath::V2i(-2000000000, 0), Imath::V2i(2000000000, 0)));
         },
         {"%1% claims 4000000001 x 1 pixels, more than the 268435456 pixels an image may have.",
          "%1% doesn't appear to a OpenEXR.", unsupported}},
        {"attribute.exr",
         [](const fs::path& path) {
             writeSmallExr(path);
             // Offset 0 lands on the attribute's size field, which then claims 1000000000 bytes of
             // value.
             patchExrAttribute(path, "pixelAspectRatio", "float", 0, {1000000000});
         },
         {"%1% has a header attribute \"pixelAspectRatio\" of 1000000000 bytes, more than the file holds.",
          "%1% doesn't appear to a OpenEXR.", unsupported}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path path = directory / c.file;
        // missing.png has no writer, so no file exists for it.
        if (c.write)
            c.write(path);
        CapturedLog log;
        QZ::Image image;
        EXPECT_FALSE(image.read(path.string()));
        EXPECT_FALSE(image.valid);
        const std::vector<std::string> errors = log.errors();
        // On a count mismatch, the first report is printed to help diagnosis.
        ASSERT_EQ(errors.size(), c.errors.size()) << (errors.empty() ? "" : errors.front());
        for (size_t i = 0; i < errors.size(); ++i) {
            std::string expected = c.errors[i];
            if (expected.find("%1%") != std::string::npos)
                expected.replace(expected.find("%1%"), 3, path.string());
            EXPECT_EQ(errors[i].substr(0, expected.size()), expected);
        }
    }
}

TEST(ImageFormats, PathsExpandEnvironmentReferences)
{
    const fs::path directory = freshTestDirectory("imageFormats");
    writeOnePixelPng(directory / "one.png");
    setenv("QZ_TEST_IMAGES", directory.string().c_str(), 1);
    // The reference is expanded when the image is constructed, and the expanded path is stored.
    // That is why the variable can be unset right after.
    const QZ::Image image("${QZ_TEST_IMAGES}/one.png");
    unsetenv("QZ_TEST_IMAGES");
    EXPECT_TRUE(image.valid);
    EXPECT_EQ(image.path, (directory / "one.png").string());
}

TEST(ImageFormats, TruncatedTiffAndExrFilesAreRefused)
{
    const fs::path directory = freshTestDirectory("imageFormats");
    const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
        {"truncated.tif",
         [](const fs::path& path) {
             QZ::test::TiffLayout layout;
             layout.width = layout.height = 64;
             QZ::test::writeTiff(path.string(), layout, std::vector<unsigned char>(64 * 64 * 3, 7));
         }},
        {"truncated.exr",
         [](const fs::path& path) {
             const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(63, 63));
             QZ::test::writeExr(path.string(), window, window, std::vector<Imf::Rgba>(64 * 64, Imf::Rgba(1, 1, 1, 1)));
         }},
    };
    for (const auto& [file, write] : cases) {
        SCOPED_TRACE(file);
        const fs::path path = directory / file;
        write(path);
        // Halving keeps the header readable, so the failure comes while the pixels are decoded.
        truncateToHalf(path);
        CapturedLog log;
        QZ::Image image;
        EXPECT_FALSE(image.read(path.string()));
        // The libraries' own messages come first; the reader's last one names the file.
        const std::vector<std::string> errors = log.errors();
        ASSERT_FALSE(errors.empty());
        // Only the last report is checked, and it must contain the path.
        EXPECT_NE(errors.back().find(path.string()), std::string::npos) << errors.back();
    }
}

TEST(ImageFormats, TiffMessagesAreCutTo1023CharactersOnEveryThread)
{
    // Four threads each format a 3000-character text at the same time. Each must get its own text
    // cut to 1023 characters, which a buffer shared across threads would mix up.
    const std::string longText(3000, 'x');
    std::vector<std::string> texts(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < texts.size(); ++i)
        threads.emplace_back([&texts, &longText, i] { texts[i] = tiffMessageOf("%zu: %s", i, longText.c_str()); });
    for (std::thread& thread : threads)
        thread.join();
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(texts[i], (std::to_string(i) + ": " + longText).substr(0, 1023));
    // Integer and hex conversions also work: 1234 is 0x4d2.
    EXPECT_EQ(tiffMessageOf("Not a TIFF file, bad magic number %d (0x%x)", 1234, 1234),
              "Not a TIFF file, bad magic number 1234 (0x4d2)");
}

TEST(ImageFormats, APngIsDecodedOnceForTheCheckAndTheRead)
{
    const fs::path directory = freshTestDirectory("imageFormats");
    const fs::path path = directory / "once.png";
    writeOnePixelPng(path);
    QZ::ImageFormatPNG format;
    // canRead decodes the file and keeps the pixels. Removing the file afterwards shows that read
    // uses the kept pixels, not the file.
    ASSERT_TRUE(format.canRead(path.string()));
    // The read uses what the check decoded, not the file.
    fs::remove(path);
    QZ::Image image;
    ASSERT_TRUE(format.read(path.string(), image));
    EXPECT_FLOAT_EQ(image.row(0)[0].g, 128 / 255.0f);
    // A read of another file decodes that one.
    QZ::Image other;
    CapturedLog log;
    // A different path does not match the kept decode, so read tries other.png, which does not
    // exist, and logs one error.
    EXPECT_FALSE(format.read((directory / "other.png").string(), other));
    EXPECT_EQ(log.errors().size(), 1u);
}
