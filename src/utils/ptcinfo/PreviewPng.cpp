#include "PreviewPng.h"

#include <lodepng.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace furlo::preview {

namespace {

std::string systemError(const std::string& what, const std::string& path)
{
    return "cannot " + what + " " + path + ": " + std::strerror(errno);
}

// "<path>.tmp<pid>.<n>" beside path, created afresh (mode 0666 under the
// umask, as the final file would be).
int createTemporary(const std::string& path, std::string& temporary)
{
    static std::atomic<unsigned> sequence{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = path + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(sequence++);
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

bool writeAll(int fd, const unsigned char* bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        size -= std::size_t(written);
    }
    return true;
}

} // namespace

bool encodePng(const Picture& picture, std::vector<unsigned char>& png, std::string& error)
{
    unsigned char* out = nullptr;
    std::size_t size = 0;
    const unsigned code = lodepng_encode24(&out, &size, picture.rgb.data(), unsigned(picture.width),
                                           unsigned(picture.height));
    if (code == 0)
        png.assign(out, out + size);
    else
        error = std::string("cannot encode the picture: ") + lodepng_error_text(code);
    std::free(out);
    return code == 0;
}

bool writeWholeFile(const std::string& path, const std::vector<unsigned char>& bytes, std::string& error)
{
    std::string temporary;
    const int fd = createTemporary(path, temporary);
    if (fd < 0) {
        error = systemError("write", path);
        return false;
    }
    bool ok = writeAll(fd, bytes.data(), bytes.size());
    if (!ok)
        error = systemError("write", temporary);
    if (::close(fd) != 0 && ok) {
        error = systemError("write", temporary);
        ok = false;
    }
    if (ok && std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = systemError("rename the finished picture to", path);
        ok = false;
    }
    if (!ok)
        ::unlink(temporary.c_str());
    return ok;
}

} // namespace furlo::preview
