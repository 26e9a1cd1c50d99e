// The geometry tests run with the log system reporting for the library, as it
// does in the tools, so the lines they check are the lines users see. This
// main takes the place of gtest_main's: the linker only pulls gtest_main's
// from its static library when no other main is defined.
#include "LogSystem.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    LogSystem::installGeometryHandler();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
