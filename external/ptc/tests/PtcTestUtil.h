// Helpers shared by the point cloud tests: per-test folders, raw file bytes
// and a scoped reader handle.
#pragma once

#include "pointcloud.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace furlo::ptc::test {

/// An empty folder private to the running test, under FURLO_TEST_TMP.
std::filesystem::path freshTestDirectory();

std::string readFileBytes(const std::filesystem::path& path);
void writeFileBytes(const std::filesystem::path& path, const std::string& bytes);

/// Names of the entries of a folder, sorted.
std::vector<std::string> directoryEntries(const std::filesystem::path& dir);

template <class T>
T valueAt(const std::string& bytes, std::size_t offset) {
    T value{};
    if (offset + sizeof value <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

template <class T>
void putAt(std::string& bytes, std::size_t offset, T value) {
    std::memcpy(&bytes[offset], &value, sizeof value);
}

template <class T>
void appendValue(std::string& bytes, T value) {
    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

/// A point cloud opened for reading, closed on scope exit.
class OpenedCloud {
public:
    explicit OpenedCloud(const std::filesystem::path& path);
    ~OpenedCloud();
    OpenedCloud(const OpenedCloud&) = delete;
    OpenedCloud& operator=(const OpenedCloud&) = delete;

    PtcPointCloud handle() const { return handle_; }
    int nvars() const { return nvars_; }
    std::string type(int i) const { return types_[i]; }
    std::string name(int i) const { return names_[i]; }
    int infoInt(const char* request) const;
    std::vector<float> infoFloats(const char* request, int count) const;

private:
    PtcPointCloud handle_ = nullptr;
    int nvars_ = -1;
    const char** types_ = nullptr;
    const char** names_ = nullptr;
};

}  // namespace furlo::ptc::test
