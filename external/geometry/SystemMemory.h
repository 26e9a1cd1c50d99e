// How much memory a run may plan to fill: the machine's physical memory.
// Nodes compare the bytes their output needs with it before allocating, so
// a request the machine cannot hold is refused with both figures.
#pragma once

#include <cstddef>
#include <vector>

namespace QZ {

/// The machine's physical memory in bytes, or the budget set with
/// setMemoryBudget.
size_t memoryBudget();

/// Replaces the budget for the whole process (0 restores the physical
/// memory); for tests that need a small machine.
void setMemoryBudget(size_t bytes);

/// Maps the pages of freshly allocated storage before anything is written
/// to it, on the pool's threads and in huge pages where the system allows:
/// the first write of a large array otherwise takes one page fault per
/// 4 KiB on the one thread that fills it.
void prefaultPages(void* data, size_t bytes);

/// Arrays of at least this many bytes are worth mapping ahead.
constexpr size_t prefaultBytes = size_t(4) << 20;

/// Gives `values` room for `count` values; when that takes a large new
/// array, the old values are dropped and the new array is mapped ahead.
/// For a vector about to be filled anew.
template <typename T>
void makeRoom(std::vector<T>& values, size_t count)
{
    if (count > values.capacity() && count * sizeof(T) >= prefaultBytes) {
        std::vector<T>().swap(values);
        values.reserve(count);
        prefaultPages(values.data(), count * sizeof(T));
    }
}

/// values.assign(count, value), with a large new array mapped ahead.
template <typename T>
void assignValues(std::vector<T>& values, size_t count, const T& value)
{
    makeRoom(values, count);
    values.assign(count, value);
}

} // namespace QZ
