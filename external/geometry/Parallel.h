// The one way element loops run in parallel, and the one way something is
// built once on first use.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <cstddef>
#include <mutex>

namespace QZ {

/// Runs body(range) over [begin, end) in blocks of at least `grain` indices
/// on the TBB pool. Each call site keeps one affinity partitioner per calling
/// thread, so repeated loops over the same data stay on the same workers and
/// loops started from different threads never share partitioner state.
template <typename Body>
void parallelFor(size_t begin, size_t end, size_t grain, const Body& body)
{
    static thread_local tbb::affinity_partitioner partitioner;
    tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, grain), body, partitioner);
}

/// Element-wise form: body(i) for every i in [begin, end).
template <typename Body>
void parallelForEach(size_t begin, size_t end, size_t grain, const Body& body)
{
    parallelFor(begin, end, grain, [&body](const tbb::blocked_range<size_t>& range) {
        for (size_t i = range.begin(); i != range.end(); ++i)
            body(i);
    });
}

/// Lazily built state guarded by a double-checked flag: the first caller of
/// `run` builds, concurrent first callers wait for it, later calls cost one
/// atomic load. What `run` builds is read without a lock once it returns.
class BuildOnce
{
public:
    template <typename Build>
    void run(Build&& build)
    {
        if (mBuilt.load(std::memory_order_acquire))
            return;
        std::lock_guard<std::mutex> guard(mLock);
        if (mBuilt.load(std::memory_order_relaxed))
            return;
        // A build may run parallel loops. Isolated, this thread only helps
        // with those while it waits for them, and never takes up an outer
        // task that would come back here and wait for the lock it holds.
        tbb::this_task_arena::isolate([&build] { build(); });
        mBuilt.store(true, std::memory_order_release);
    }

    bool built() const { return mBuilt.load(std::memory_order_acquire); }

    /// Makes the next `run` build again. Not to be called while another
    /// thread may be in `run` or reading what it built.
    void reset()
    {
        std::lock_guard<std::mutex> guard(mLock);
        mBuilt.store(false, std::memory_order_release);
    }

private:
    std::atomic<bool> mBuilt{false};
    std::mutex mLock;
};

} // namespace QZ
