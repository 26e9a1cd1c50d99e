/*
 * Expands a printf-like file name pattern with one frame number without ever handing the pattern
 * to printf. formatFrameFileName copies ordinary characters, turns "%%" into "%", and for the
 * single conversion calls readConversion to parse flags, width and type, then formatNumber to
 * build the digits and padding itself. A second conversion, an unknown type, a width above 16 or a
 * result longer than the limit ends with a message in `error`.
 */
#include "FrameFileName.h"

#include <cstdio>

namespace QZ {

namespace {

constexpr int maxWidth = 16;

struct Conversion
{
    bool leftAlign = false;
    bool zeroPad = false;
    int width = 0;
    char type = 0;
};

/// Reads the conversion that starts after the "%" at `at`; advances `at` past it.
bool readConversion(const std::string& pattern, size_t& at, Conversion& conversion)
{
    // Flags may come in any order and repeat; a leading '0' is taken as the zero flag, so "%016d"
    // means zero padding to width 16.
    for (; at < pattern.size() && (pattern[at] == '0' || pattern[at] == '-'); ++at)
        (pattern[at] == '-' ? conversion.leftAlign : conversion.zeroPad) = true;
    size_t digits = 0;
    for (; at < pattern.size() && pattern[at] >= '0' && pattern[at] <= '9'; ++at, ++digits) {
        conversion.width = conversion.width * 10 + (pattern[at] - '0');
        // Checked after every digit, so a long run of digits is refused before the width can
        // overflow: "%017d" reaches 17 and fails.
        if (conversion.width > maxWidth)
            return false;
    }
    // A pattern ending in "%", "%-" or "%5" has no type letter and is refused.
    if (at == pattern.size())
        return false;
    conversion.type = pattern[at++];
    return conversion.type == 'd' || conversion.type == 'i' || conversion.type == 'u';
}

std::string formatNumber(const Conversion& conversion, int frame)
{
    // The frame travels as an unsigned value: %d and %i show it signed again.
    const unsigned value = unsigned(frame);
    // Room for any int in decimal with its sign and terminator.
    char digits[32];
    if (conversion.type == 'u')
        std::snprintf(digits, sizeof digits, "%u", value);
    else
        std::snprintf(digits, sizeof digits, "%d", int(value));
    std::string text = digits;
    const size_t width = size_t(conversion.width);
    // The width is only a minimum: a longer number is never cut.
    if (text.size() >= width)
        return text;
    const size_t fill = width - text.size();
    // The '-' flag wins over '0': the text is padded with spaces on the right.
    if (conversion.leftAlign)
        return text + std::string(fill, ' ');
    if (!conversion.zeroPad)
        return std::string(fill, ' ') + text;
    const size_t sign = text[0] == '-' ? 1 : 0;
    // Zeros go after a minus sign, as printf places them: frame -5 with "%04d" gives "-5", a fill
    // of 2, and so "-005".
    return text.substr(0, sign) + std::string(fill, '0') + text.substr(sign);
}

} // namespace

bool formatFrameFileName(const std::string& pattern, int frame, std::string& name, std::string& error)
{
    name.clear();
    bool converted = false;
    for (size_t at = 0; at < pattern.size();) {
        const char c = pattern[at++];
        if (c != '%') {
            name += c;
            continue;
        }
        // "%%" is handled before any conversion, so it never counts as the one frame number.
        if (at < pattern.size() && pattern[at] == '%') {
            name += '%';
            ++at;
            continue;
        }
        Conversion conversion;
        // The converted flag is tested first, so a second conversion is refused without being
        // parsed.
        if (converted || !readConversion(pattern, at, conversion)) {
            error = "only one frame number (%d, %i or %u, with an optional 0 or - flag and a width up to " +
                    std::to_string(maxWidth) + ") and %% may appear in a file name";
            return false;
        }
        converted = true;
        name += formatNumber(conversion, frame);
    }
    // The length is checked on the expanded name, after every conversion and padding.
    if (name.size() > maxFrameFileNameLength) {
        error = "the file name is longer than " + std::to_string(maxFrameFileNameLength) + " characters";
        return false;
    }
    return true;
}

} // namespace QZ
