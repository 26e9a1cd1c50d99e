/*
 * Replaces the C library's fsync for the test program. While a SyncWatch lives, its observer sits
 * in a mutex-guarded global, and each fsync passes it the descriptor's /proc path. A true answer
 * fails the sync with EIO; otherwise the raw system call runs.
 */
#include "SyncWatch.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <string>

namespace {

std::mutex watchLock;
SyncWatch::Observer* activeObserver = nullptr;

std::string pathOf(int fd)
{
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    // readlink adds no terminator, so the returned length bounds the string, and a failed lookup
    // gives an empty path.
    return length < 0 ? std::string() : std::string(target, size_t(length));
}

} // namespace

SyncWatch::SyncWatch(Observer observe)
{
    std::lock_guard<std::mutex> guard(watchLock);
    activeObserver = new Observer(std::move(observe));
}

SyncWatch::~SyncWatch()
{
    std::lock_guard<std::mutex> guard(watchLock);
    delete activeObserver;
    activeObserver = nullptr;
}

extern "C" int fsync(int fd)
{
    {
        std::lock_guard<std::mutex> guard(watchLock);
        if (activeObserver && (*activeObserver)(pathOf(fd))) {
            errno = EIO;
            return -1;
        }
    }
    // This goes straight to the kernel, since calling fsync here would re-enter this function.
    return int(::syscall(SYS_fsync, fd));
}
