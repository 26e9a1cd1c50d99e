/*
 * Encodes a Picture as PNG bytes in memory with lodepng, then puts them on disk through a uniquely
 * named temporary file that is renamed to the target only once it has been written and closed.
 */
#include "PreviewPng.h"

#include <lodepng.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace furlo::preview {

namespace {

std::string systemError(const std::string& what, const std::string& path)
{
    return "cannot " + what + " " + path + ": " + std::strerror(errno);
}

// "<path>.tmp<pid>.<n>" beside path, created afresh ("x": never an existing
// file) with the permissions the final file would get.
std::FILE* createTemporary(const std::string& path, std::string& temporary)
{
    // The counter is atomic and shared by every call, so calls in one process never build the same
    // name, while the pid keeps processes apart.
    static std::atomic<unsigned> sequence{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = path + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(sequence++);
        std::FILE* file = std::fopen(temporary.c_str(), "wbx");
        // Any failure other than an existing name ends the attempts. After 100 names that are all
        // taken, it returns null with errno still set to EEXIST.
        if (file || errno != EEXIST)
            return file;
    }
    return nullptr;
}

} // namespace

bool encodePng(const Picture& picture, std::vector<unsigned char>& png, std::string& error)
{
    unsigned char* out = nullptr;
    std::size_t size = 0;
    const unsigned code =
        lodepng_encode24(&out, &size, picture.rgb.data(), unsigned(picture.width), unsigned(picture.height));
    if (code == 0)
        png.assign(out, out + size);
    else
        error = std::string("cannot encode the picture: ") + lodepng_error_text(code);
    // The encoder's buffer is freed whether or not encoding succeeded.
    std::free(out);
    return code == 0;
}

bool writeWholeFile(const std::string& path, const std::vector<unsigned char>& bytes, std::string& error)
{
    std::string temporary;
    std::FILE* file = createTemporary(path, temporary);
    if (!file) {
        error = systemError("write", path);
        return false;
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose runs even when fwrite fell short, and its own failure counts too, since buffered
    // bytes are flushed there.
    ok = std::fclose(file) == 0 && ok;
    if (!ok)
        error = systemError("write", temporary);
    if (ok && std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = systemError("rename the finished picture to", path);
        ok = false;
    }
    if (!ok)
        std::remove(temporary.c_str());
    return ok;
}

} // namespace furlo::preview
