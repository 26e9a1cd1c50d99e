// File names that carry a frame number, such as "map.%04d.png".
#pragma once

#include <string>

namespace QZ {

/// Longest file name a pattern may produce.
constexpr size_t maxFrameFileNameLength = 2047;

/// Puts `frame` into `pattern` the way printf would with one unsigned
/// argument. The pattern comes from a cache, so it is never handed to printf:
/// it may hold "%%" and at most one conversion %d, %i or %u, with the flags
/// "0" and "-" and a width of at most 16. Anything else, or a name longer
/// than `maxFrameFileNameLength`, is refused: false, with `error` saying why.
bool formatFrameFileName(const std::string& pattern, int frame, std::string& name, std::string& error);

} // namespace QZ
