// A fresh, empty directory for the running test, under FURLO_TEST_TMP.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

inline std::filesystem::path freshTestDirectory(const std::string& group)
{
    const char* tmp = std::getenv("FURLO_TEST_TMP");
    const std::filesystem::path directory =
        std::filesystem::path(tmp ? tmp : std::filesystem::temp_directory_path().string()) / group /
        ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The directory is built from FURLO_TEST_TMP (or the system temp directory), then the group,
    // then the current gtest test's name. A previous run's leftovers are removed, so it starts
    // empty.
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    return directory;
}
