/*
 * Checks that formatFrameFileName accepts only patterns with at most one plain integer conversion
 * and writes what printf would. Every other pattern, and any result that is too long, is refused
 * with an error rather than formatted or cut.
 */
#include "FrameFileName.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

struct Accepted
{
    const char* pattern;
    int frame;
};

TEST(FrameFileName, AcceptedPatternsGivePrintfsText)
{
    const Accepted cases[] = {
        {"map.png", 12},          {"map.%04d.png", 12},   {"map.%04d.png", -3},  {"map.%d.png", 2147483647},
        {"map.%i.png", -12},      {"map.%u.png", -1},     {"map.%5u.png", 42},   {"%-6d|", 7},
        {"%-06d|", 7},            {"%016d", 1},           {"100%%.%03d", 5},     {"%%d%%", 9},
        {"%%%d", 4},              {"%0-4d|", 3},          {"", 1},
    };
    for (const Accepted& c : cases) {
        char expected[256];
        // The frame is passed as unsigned so that one call also serves %u. For example, -1 under
        // %u prints 4294967295, and -3 under %04d prints -003.
        std::snprintf(expected, sizeof expected, c.pattern, unsigned(c.frame));
        std::string name, error;
        EXPECT_TRUE(QZ::formatFrameFileName(c.pattern, c.frame, name, error)) << c.pattern << ": " << error;
        EXPECT_EQ(name, expected) << c.pattern << " with " << c.frame;
    }
}

TEST(FrameFileName, EverythingElseIsRefusedNotFormatted)
{
    // These cover more than one conversion, widths from *, a width of 17, precision, + and space
    // flags, length modifiers, positional arguments, other conversions and a dangling %.
    for (const char* pattern : {"%s.png", "%n", "%x", "%p", "%d_%d", "%04d.%u", "%*d", "%017d", "%.3d", "%+d",
                                "% d", "%ld", "%lld", "%hd", "map.%", "map%04", "%1$d", "%c", "%f", "%e"}) {
        std::string name = "before", error;
        EXPECT_FALSE(QZ::formatFrameFileName(pattern, 12, name, error)) << pattern << " gave " << name;
        EXPECT_NE(error.find("only one frame number"), std::string::npos) << pattern;
    }
}

TEST(FrameFileName, NamesLongerThanTheLimitAreRefusedNotCut)
{
    std::string name, error;
    // The name is four characters short of the limit, so %04d fills it exactly and %05d overruns
    // it by one.
    const std::string longest(QZ::maxFrameFileNameLength - 4, 'a');
    EXPECT_TRUE(QZ::formatFrameFileName(longest + "%04d", 7, name, error));
    EXPECT_EQ(name, longest + "0007");
    EXPECT_FALSE(QZ::formatFrameFileName(longest + "%05d", 7, name, error));
    EXPECT_EQ(error, "the file name is longer than 2047 characters");
}

} // namespace
