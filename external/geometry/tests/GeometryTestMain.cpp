// The geometry tests report through a handler that marks errors the way the
// tools' log does ("ERROR " before the message, on standard error), so the
// tests can tell errors from information without the engine's log system.
// This main takes the place of gtest_main's: the linker only pulls gtest_main's
// from its static library when no other main is defined.
#include "GeoLog.h"

#include <gtest/gtest.h>

#include <iostream>

namespace {

void reportLikeTheLog(QZ::LogLevel level, const std::string& message)
{
    if (level == QZ::LogLevel::error)
        std::cerr << "ERROR " << message << std::endl;
    else
        std::cout << message << std::endl;
}

} // namespace

int main(int argc, char** argv)
{
    QZ::setLogHandler(&reportLikeTheLog);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
