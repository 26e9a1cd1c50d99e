/*
 * Checks that each capture collects its stream, from C++ streams and C stdio alike, until text()
 * is first read. After that the text stays fixed and a new capture can take the stream.
 */
#include "CapturedOutput.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>

TEST(CapturedOutput, CollectsEachStreamUntilReadAndStopsThere)
{
    CapturedStderr err;
    CapturedStdout out;
    std::cerr << "to the error stream" << std::endl;
    std::fprintf(stderr, " and through C stdio\n");
    std::cout << "to the output stream" << std::endl;
    EXPECT_EQ(out.text(), "to the output stream\n");
    EXPECT_EQ(err.text(), "to the error stream\n and through C stdio\n");
    // Once read, the text stays as it was and the streams are released.
    EXPECT_EQ(err.text(), "to the error stream\n and through C stdio\n");
    // This capture works only because reading the first one released stderr.
    CapturedStderr again;
    std::cerr << "later" << std::endl;
    EXPECT_EQ(again.text(), "later\n");
}

TEST(CapturedOutput, StderrOfReturnsWhatTheActionWrote)
{
    EXPECT_EQ(stderrOf([] { std::cerr << "one\n"; }), "one\n");
    EXPECT_EQ(stderrOf([] {}), "");
}
