// Base64 with the standard alphabet and "=" padding, as the fur cache stores
// its XML documents.
#pragma once

#include <string>

namespace QZ {

std::string base64Encode(const std::string& bytes);

/// Decodes groups of four characters to three bytes. Decoding stops at the
/// first "=" or at the first character outside the alphabet; a final
/// incomplete group yields its whole bytes.
std::string base64Decode(const std::string& text);

/// True when `text` is alphabet characters, then at most the padding that
/// completes the last group, then nothing but NUL or whitespace characters
/// (the filler of fixed-length strings). Interior whitespace is not valid.
/// Otherwise base64Decode leaves out more than padding and filler: text
/// after the point where it stopped, a misplaced "=", or a lone last
/// character that holds no whole byte.
bool isValidBase64(const std::string& text);

} // namespace QZ
