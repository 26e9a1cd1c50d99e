// The built-in image formats: OpenEXR, TIFF and PNG.
#pragma once

#include "ImageFormat.h"

#include <cstdarg>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace QZ {

/// Opens the file at `path` for reading bytes; false for anything but a
/// regular file (a directory opens as a stream that reads nothing).
bool openRegularFile(const std::string& path, std::ifstream& file);

class ImageFormatEXR : public ImageFormat
{
public:
    static std::unique_ptr<ImageFormat> create() { return std::make_unique<ImageFormatEXR>(); }

    const char* extensions() const override { return "exr,sxr"; }
    const char* formatName() const override { return "OpenEXR"; }
    bool canRead(const std::string& path) override;
    bool read(const std::string& path, Image& image) override;
};

class ImageFormatTiff : public ImageFormat
{
public:
    static std::unique_ptr<ImageFormat> create() { return std::make_unique<ImageFormatTiff>(); }

    const char* extensions() const override { return "tiff,tif,tiff16,tif16,ftif,ftiff"; }
    const char* formatName() const override { return "Tiff"; }
    bool canRead(const std::string& path) override;
    bool read(const std::string& path, Image& image) override;
};

/// The text of a libtiff message: `format` filled with `arguments`, cut to
/// 1023 characters.
std::string tiffMessage(const char* format, va_list arguments);

/// Decodes the file once: `canRead` keeps the decoded pixels for the `read`
/// of the same file that follows it.
class ImageFormatPNG : public ImageFormat
{
public:
    static std::unique_ptr<ImageFormat> create() { return std::make_unique<ImageFormatPNG>(); }

    const char* extensions() const override { return "png"; }
    const char* formatName() const override { return "PNG"; }
    bool canRead(const std::string& path) override;
    bool read(const std::string& path, Image& image) override;

private:
    bool decode(const std::string& path);

    std::string mDecodedPath;
    std::unique_ptr<unsigned char, void (*)(void*)> mRgba{nullptr, &std::free};
    unsigned mWidth = 0;
    unsigned mHeight = 0;
};

} // namespace QZ
