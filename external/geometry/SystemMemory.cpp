#include "SystemMemory.h"

#include "Parallel.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace QZ {

namespace {

std::atomic<size_t> budgetOverride{0};

// Arrays of a megabyte or more are mapped on their own, so that freeing one
// gives its pages back at once. Left to itself, glibc raises this threshold
// to the size of every mapped block it frees; the arrays of later nodes, up
// to 32 MiB each, then come from the heap, whose freed pages stay resident
// beside the next node's arrays.
constexpr int ownMappingBytes = 1 << 20;
[[maybe_unused]] const int fixedMappingThreshold = mallopt(M_MMAP_THRESHOLD, ownMappingBytes);

size_t physicalMemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    // Unknown: no bound rather than a false refusal.
    return pages > 0 && pageSize > 0 ? size_t(pages) * size_t(pageSize) : size_t(-1);
}

} // namespace

size_t memoryBudget()
{
    const size_t set = budgetOverride.load(std::memory_order_relaxed);
    return set ? set : physicalMemory();
}

void setMemoryBudget(size_t bytes)
{
    budgetOverride.store(bytes, std::memory_order_relaxed);
}

void prefaultPages(void* data, size_t bytes)
{
    constexpr uintptr_t page = 4096;
    constexpr size_t chunk = size_t(8) << 20;
    const uintptr_t first = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    const uintptr_t last = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
    if (last <= first)
        return;
#ifdef MADV_HUGEPAGE
    madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
    const size_t chunks = (last - first + chunk - 1) / chunk;
    parallelForEach(0, chunks, 1, [&](size_t c) {
        const uintptr_t begin = first + c * chunk;
        const uintptr_t end = std::min<uintptr_t>(begin + chunk, last);
#ifdef MADV_POPULATE_WRITE
        if (madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0)
            return;
#endif
        // Older kernels: one write per page does the same, fault by fault.
        for (uintptr_t p = begin; p < end; p += page)
            *reinterpret_cast<volatile char*>(p) = 0;
    });
}

} // namespace QZ
