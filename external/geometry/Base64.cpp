/*
 * Encodes three bytes at a time into four alphabet characters, padding a short last group with
 * "=". Decodes by shifting six bits per character into an accumulator and taking a byte out
 * whenever eight bits are there. Decoding and validation both work only on the leading run of
 * alphabet characters that alphabetPrefix measures.
 */
#include "Base64.h"

#include <cstdint>

namespace QZ {

namespace {

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of an alphabet character, -1 for any other character.
int sextet(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool isFiller(char c)
{
    // NUL counts as filler, so text taken from zero-padded fixed-length strings still validates.
    return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Number of leading alphabet characters.
size_t alphabetPrefix(const std::string& text)
{
    size_t n = 0;
    while (n < text.size() && sextet(text[n]) >= 0)
        ++n;
    return n;
}

} // namespace

std::string base64Encode(const std::string& bytes)
{
    std::string text;
    // Every started group of three bytes yields four characters: 4 bytes reserve (4+2)/3*4 = 8.
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t available = bytes.size() - i;
        uint32_t group = uint32_t(uint8_t(bytes[i])) << 16;
        if (available > 1) group |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (available > 2) group |= uint32_t(uint8_t(bytes[i + 2]));
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += available > 1 ? alphabet[(group >> 6) & 63] : '=';
        text += available > 2 ? alphabet[group & 63] : '=';
    }
    return text;
}

std::string base64Decode(const std::string& text)
{
    const size_t length = alphabetPrefix(text);
    std::string bytes;
    bytes.reserve(length / 4 * 3 + 2);
    uint32_t group = 0;
    int bits = 0;
    for (size_t i = 0; i < length; ++i) {
        group = (group << 6) | uint32_t(sextet(text[i]));
        bits += 6;
        // Only the lowest bits+8 bits of group are read, so older bits shifted out of the 32-bit
        // value do no harm. Three characters give 18 bits: two bytes come out and the last two
        // bits are dropped.
        if (bits >= 8) {
            bits -= 8;
            bytes += char((group >> bits) & 0xff);
        }
    }
    return bytes;
}

bool isValidBase64(const std::string& text)
{
    const size_t length = alphabetPrefix(text);
    if (length % 4 == 1)
        return false; // a lone character cannot encode a byte
    size_t end = length;
    while (end < text.size() && text[end] == '=')
        ++end;
    const size_t padding = end - length;
    // Padding must be one or two "=" and must end exactly on a group boundary: 6 alphabet
    // characters plus 2 "=" pass, while 6 plus 1 fail.
    if (padding > 0 && (padding > 2 || (length + padding) % 4 != 0))
        return false;
    for (; end < text.size(); ++end)
        if (!isFiller(text[end]))
            return false;
    return true;
}

} // namespace QZ
