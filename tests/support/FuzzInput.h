// What every libFuzzer target of the readers shares: a directory of the
// fuzzing process's own, the file each input is written to before the reader
// opens it, and console output turned off.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

/// A directory under the system's temporary directory named after this
/// process, removed again when the fuzzer ends normally.
class FuzzDirectory
{
public:
    FuzzDirectory()
        : mPath(std::filesystem::temp_directory_path() / ("furlo-fuzz-" + std::to_string(getpid())))
    {
        std::filesystem::create_directories(mPath);
    }
    FuzzDirectory(const FuzzDirectory&) = delete;
    FuzzDirectory& operator=(const FuzzDirectory&) = delete;
    ~FuzzDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
    }

    std::string file(const std::string& name) const { return (mPath / name).string(); }

private:
    std::filesystem::path mPath;
};

/// The directory of this process; made on first use.
inline const FuzzDirectory& fuzzDirectory()
{
    static const FuzzDirectory directory;
    return directory;
}

/// Replaces the file at `path` with the input's bytes.
inline void writeFuzzInput(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

/// Drops whatever the code under test prints through the standard streams;
/// libFuzzer and the sanitizers report through their own channels.
inline void silenceStandardStreams()
{
    std::cout.rdbuf(nullptr);
    std::cerr.rdbuf(nullptr);
}
