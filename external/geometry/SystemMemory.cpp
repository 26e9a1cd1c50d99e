#include "SystemMemory.h"

#include <unistd.h>

#include <atomic>

namespace QZ {

namespace {

std::atomic<size_t> budgetOverride{0};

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

} // namespace QZ
