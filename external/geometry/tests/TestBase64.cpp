#include "Base64.h"

#include <gtest/gtest.h>

#include <string>

using namespace QZ;

namespace {

using namespace std::string_literals;

struct Base64Pair
{
    std::string bytes;
    std::string text;
};

// The test vectors of RFC 4648, section 10, plus bytes that are not text.
const Base64Pair knownPairs[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"\0\xff\xfe"s, "AP/+"},
    {"\xfb\xef\xbe"s, "++++"},
    {"\xff\xff\xff"s, "////"},
};

} // namespace

TEST(Base64, EncodesAndDecodesKnownPairs)
{
    for (const Base64Pair& pair : knownPairs) {
        EXPECT_EQ(base64Encode(pair.bytes), pair.text);
        EXPECT_EQ(base64Decode(pair.text), pair.bytes) << pair.text;
        EXPECT_TRUE(isValidBase64(pair.text)) << pair.text;
    }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryGroupRemainder)
{
    std::string bytes;
    for (int value = 0; value < 256; ++value)
        bytes += char(value);
    for (size_t length : {253u, 254u, 255u, 256u}) {
        const std::string part = bytes.substr(0, length);
        EXPECT_EQ(base64Decode(base64Encode(part)), part) << length;
    }
}

TEST(Base64, DecodingStopsAtPaddingOrAForeignCharacter)
{
    const Base64Pair cases[] = {
        {"f", "Zg==Zm9v"},       // "=" ends the text even when more follows
        {"foo", "Zm9v\nYmFy"},   // so does a line break
        {"foo", "Zm9v!YmFy"},
        {"foo", "Zm9v\0YmFy"s},
        {"foob", "Zm9vYg"},      // a final incomplete group yields its whole bytes
        {"fooba", "Zm9vYmE"},
        {"foo", "Zm9vY"},        // one character holds no whole byte
        {"", "-_-_"},            // the URL-safe alphabet is not this one
    };
    for (const Base64Pair& pair : cases)
        EXPECT_EQ(base64Decode(pair.text), pair.bytes) << pair.text;
}

TEST(Base64, ValidityCheckAcceptsOnlyTheAlphabetPaddingAndTrailingFiller)
{
    const std::string valid[] = {"", "Zm9v", "Zg==", "Zm8=", "Zm9vYg", "Zm9v\0\0\0"s, "Zg==\0"s, "Zm9v \n\r\t"};
    for (const std::string& text : valid)
        EXPECT_TRUE(isValidBase64(text)) << text;

    const std::string invalid[] = {"Zm9v!", "Zm 9v", "Zm9v\nYmFy", "Zg==Zg", "Zg===", "Z===", "Zm9v=",
                                   "Zg=",   "Zm9vY", "-_-_",       "Zm9v\0Zg"s, "\xc3\xa9"};
    for (const std::string& text : invalid)
        EXPECT_FALSE(isValidBase64(text)) << text;
}
