// Writing a preview picture as a PNG file.
#pragma once

#include "PreviewRender.h"

#include <string>
#include <vector>

namespace furlo::preview {

/// The picture as the bytes of an 8-bit RGB PNG file; false, with `error`
/// set, when the encoder fails.
bool encodePng(const Picture& picture, std::vector<unsigned char>& png, std::string& error);

/// Writes `bytes` to a temporary file beside `path` and renames it to `path`
/// once complete, so that `path` never holds part of a file. Returns false,
/// with `error` set, when that fails; the temporary file is then removed.
bool writeWholeFile(const std::string& path, const std::vector<unsigned char>& bytes, std::string& error);

} // namespace furlo::preview
