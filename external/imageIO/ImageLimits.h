// ImageLimits: the size an image file may claim before its pixels are
// allocated, so that a small or damaged file cannot make the reader allocate
// gigabytes.
#pragma once

#include <cstdint>
#include <string>

namespace QZ {

/// The most pixels one image may have: 16384 x 16384, the largest real maps.
std::int64_t maxImagePixels();

/// Whether a window of `width` x `height` pixels may be allocated for the
/// file at `path`; reports the refusal (naming the file) otherwise.
bool checkImageSize(const std::string& path, std::int64_t width, std::int64_t height);

/// Whether the file at `path` can hold `width` x `height` pixels stored with
/// at least `bytesPerPixel` bytes each, when its codec packs at most
/// `maxCompressionRatio` bytes of pixels into one byte of file. Checks the
/// size limit as well; reports the refusal (naming the file) otherwise.
bool checkStoredImageSize(const std::string& path, std::int64_t width, std::int64_t height,
                          double bytesPerPixel, double maxCompressionRatio);

/// The ratio beyond which no codec of the readers is taken to compress
/// pixels: deflate stops at 1032:1; LZW, PIZ and the run-length codes of
/// the formats stay below this on anything but a constant image.
constexpr double generousCompressionRatio = 8192.0;

} // namespace QZ
