// ImageFormat: the plug-in layer through which `Image::read` decodes files.
// A format is chosen by the file's extension (exact, case-sensitive), then
// checks the file's content before decoding it.
#pragma once

#include <memory>
#include <string>

namespace QZ {

class Image;

class ImageFormat
{
public:
    virtual ~ImageFormat() = default;

    /// Comma-separated extensions without dots; null for the base.
    virtual const char* extensions() const { return nullptr; }
    virtual const char* formatName() const { return "null"; }
    /// True when the file at `path` is of this format and readable.
    virtual bool canRead(const std::string& path) { (void)path; return false; }
    /// Decodes the file into `image` (its box and rows); true on success.
    virtual bool read(const std::string& path, Image& image) { (void)path; (void)image; return false; }
};

using ImageFormatFactory = std::unique_ptr<ImageFormat> (*)();

/// Registers the OpenEXR, TIFF and PNG formats, once per process.
void registerBuiltinFormats();
/// Maps each extension of the factory's format that is not registered yet to
/// the factory, and reports the registration.
void registerFormat(ImageFormatFactory factory);
/// The factory registered for `extension`, or null.
ImageFormatFactory findImageFormat(const std::string& extension);

} // namespace QZ
