// Watches, and on request fails, the fsync calls of the test program: the
// program links SyncWatch.cpp, whose fsync takes the place of the C library's.
#pragma once

#include <functional>
#include <string>

/// For its lifetime, `observe` is called before every fsync of the program
/// with the path of the descriptor being synced (as /proc names it); the sync
/// then fails with EIO when `observe` returns true. Not for nested use.
class SyncWatch
{
public:
    using Observer = std::function<bool(const std::string& path)>;

    explicit SyncWatch(Observer observe);
    ~SyncWatch();
    SyncWatch(const SyncWatch&) = delete;
    SyncWatch& operator=(const SyncWatch&) = delete;
};
