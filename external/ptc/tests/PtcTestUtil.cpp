/*
 * Implements the shared test helpers. Each test gets its own emptied folder, files are read and
 * written as raw bytes, and OpenedCloud owns one reader handle: it opens it in the constructor,
 * closes it in the destructor, and checks each info query while answering it.
 */
#include "PtcTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace furlo::ptc::test {

namespace fs = std::filesystem;

// Uses FURLO_TEST_TMP when it is set and non-empty, otherwise a folder under the system temp
// directory. The subfolder is named suite.test, e.g. PtcReader.RejectsDamagedFiles, and is wiped
// first so files from an earlier run cannot change what a test sees. It must be called while a
// test is running, since it reads the current test's info.
fs::path freshTestDirectory() {
    const char* root = std::getenv("FURLO_TEST_TMP");
    const fs::path base = root && *root ? fs::path(root) : fs::temp_directory_path() / "furlo_ptc_tests";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const fs::path dir = base / (std::string(info->test_suite_name()) + "." + info->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// A file that cannot be opened yields an empty string, because the iterator range over an unopened
// stream is empty.
std::string readFileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFileBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> directoryEntries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// On failure handle_ stays null; tests check handle() before relying on the other accessors.
OpenedCloud::OpenedCloud(const fs::path& path) {
    handle_ = PtcOpenPointCloudFile(path.c_str(), &nvars_, &types_, &names_);
}

OpenedCloud::~OpenedCloud() {
    if (handle_) PtcClosePointCloudFile(handle_);
}

int OpenedCloud::infoInt(const char* request) const {
    // Starts at -1 so an unanswered request also shows up as a wrong value, next to the reported
    // failure tagged with the request name.
    int value = -1;
    EXPECT_EQ(PtcGetPointCloudInfo(handle_, request, &value), 1) << request;
    return value;
}

std::vector<float> OpenedCloud::infoFloats(const char* request, int count) const {
    // count must be at least the number of floats the request writes, e.g. 16 for "world2eye" or 6
    // for "bbox", or the vector is overrun.
    std::vector<float> values(static_cast<std::size_t>(count), -1.0f);
    EXPECT_EQ(PtcGetPointCloudInfo(handle_, request, values.data()), 1) << request;
    return values;
}

}  // namespace furlo::ptc::test
