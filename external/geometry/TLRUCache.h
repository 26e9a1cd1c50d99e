// TLRUCache: a least-recently-used cache bounded by the summed size of its
// values, which a derived class loads on demand.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace QZ {

/// Values are loaded by the derived class's `load` and kept, most recently
/// used first, while the sizes of the entries before them stay within the
/// capacity: the entry that crosses the capacity is kept too, the ones after
/// it are evicted. A value larger than the whole capacity is handed to the
/// caller that asked for it but not kept.
///
/// Safe to use from several threads: lookups, insertions and evictions take
/// one lock; loads run without it, so two first requests for one key may both
/// load, and the value stored first is the one both get.
template <typename Key, typename Value, typename Size>
class TLRUCache
{
public:
    struct Loaded
    {
        Value value{};
        bool loaded = false;
        Size size{};
    };

    explicit TLRUCache(Size capacity) : mCapacity(capacity) {}
    virtual ~TLRUCache() { clear(); }
    TLRUCache(const TLRUCache&) = delete;
    TLRUCache& operator=(const TLRUCache&) = delete;

    /// The cached value, or a freshly loaded one; a default value (null) when
    /// loading fails, in which case nothing is stored and the next request
    /// loads again.
    Value get(const Key& key)
    {
        {
            std::lock_guard<std::mutex> lock(mLock);
            auto found = mEntries.find(key);
            if (found != mEntries.end()) {
                touch(found->second);
                return found->second.value;
            }
        }
        Loaded fresh = load(key);
        if (!fresh.loaded)
            return Value{};
        std::lock_guard<std::mutex> lock(mLock);
        if (fresh.size > mCapacity && mEntries.find(key) == mEntries.end())
            return fresh.value;
        auto inserted = mEntries.emplace(key, Entry{fresh.value, fresh.size, mRecency.end()});
        Entry& entry = inserted.first->second;
        if (inserted.second)
            entry.place = mRecency.insert(mRecency.begin(), key);
        touch(entry);
        return entry.value;
    }

    /// Changes the capacity; entries beyond a smaller one are evicted at once.
    void setCapacity(Size capacity)
    {
        std::lock_guard<std::mutex> lock(mLock);
        mCapacity = capacity;
        evict();
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(mLock);
        mEntries.clear();
        mRecency.clear();
        mTotalSize = Size{};
    }

    Size capacity() const
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mCapacity;
    }

    /// The summed size of the kept entries.
    Size totalSize() const
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mTotalSize;
    }

    /// The kept keys, most recently used first.
    std::vector<Key> keys() const
    {
        std::lock_guard<std::mutex> lock(mLock);
        return std::vector<Key>(mRecency.begin(), mRecency.end());
    }

protected:
    /// Loads the value of `key`; `loaded` false when there is none.
    virtual Loaded load(const Key& key) = 0;

private:
    struct Entry
    {
        Value value;
        Size size;
        typename std::list<Key>::iterator place;
    };

    // Both run under mLock.
    void touch(Entry& entry)
    {
        mRecency.splice(mRecency.begin(), mRecency, entry.place);
        evict();
    }

    void evict()
    {
        Size sum{};
        auto kept = mRecency.begin();
        while (kept != mRecency.end() && !(sum > mCapacity)) {
            sum += mEntries.find(*kept)->second.size;
            ++kept;
        }
        while (kept != mRecency.end()) {
            mEntries.erase(*kept);
            kept = mRecency.erase(kept);
        }
        mTotalSize = sum;
    }

    std::unordered_map<Key, Entry> mEntries;
    std::list<Key> mRecency;
    Size mTotalSize{};
    Size mCapacity;
    mutable std::mutex mLock;
};

} // namespace QZ
