// Files that survive a crash or a power loss whole: written under a temporary
// name, synced, then renamed over the final name, and the rename synced too.
#pragma once

#include <cstddef>
#include <string>

namespace QZ {

/// Writes all `size` bytes of `data` to `fd`, going on after interruptions
/// and short writes. False, with errno set, when the file refuses them.
bool writeFully(int fd, const char* data, size_t size);

/// Waits until the data and size of the open file `fd` are on the disk.
/// False, with errno set, when the storage reports a failure.
bool syncFile(int fd);

/// Renames `from` to `to` and syncs the directory of `to`, so that the new
/// name survives a crash. When the directory cannot be synced, `to` is
/// removed again: a failure never leaves a file under the final name. False,
/// with errno set, on any failure; when the rename itself failed, `from` is
/// left for the caller to remove.
bool renameDurably(const std::string& from, const std::string& to);

} // namespace QZ
