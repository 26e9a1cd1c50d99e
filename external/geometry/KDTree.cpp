/*
 * Answers exact nearest-point queries over 3-d points with a nanoflann kd-tree, hiding the points
 * that have a non-finite coordinate. Impl::build points a Cloud view at the caller's array, or at
 * a filtered copy when some points are not finite, and builds the index over that view. Each
 * search hands the index a result set and then maps the filtered indices back through sourceIndex,
 * so callers always see positions in the array they passed. The shared_ptr overload of build keeps
 * that array alive through owner.
 */
#include "KDTree.h"

#include <nanoflann.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace QZ {

namespace {

// Used by build both to test the whole array and to filter it point by point.
template <typename T>
bool isFinite(const Imath::Vec3<T>& p)
{
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

/// nanoflann result set appending every point closer than a squared radius.
template <typename T>
class AppendWithin
{
public:
    AppendWithin(T radiusSquared, std::vector<KDTreeHit<T>>& hits) : mRadiusSquared(radiusSquared), mHits(hits) {}

    // Strict comparison: a point exactly at the radius is not appended, so a zero radius finds
    // nothing. Returning true lets nanoflann keep searching.
    bool addPoint(T distanceSquared, size_t index)
    {
        if (distanceSquared < mRadiusSquared)
            mHits.push_back({index, distanceSquared, T(1)});
        return true;
    }
    // Fixed at the squared radius, so nanoflann prunes every cell farther than the radius.
    T worstDist() const { return mRadiusSquared; }
    bool full() const { return true; }

private:
    T mRadiusSquared;
    std::vector<KDTreeHit<T>>& mHits;
};

/// nanoflann result set keeping the n nearest points closer than a squared
/// radius as a heap (farthest on top) at the end of the hit vector.
template <typename T>
class KeepNearest
{
public:
    // mFirst is where this search's hits begin; hits already in the vector are never touched.
    KeepNearest(T radiusSquared, size_t n, std::vector<KDTreeHit<T>>& hits)
        : mRadiusSquared(radiusSquared), mCount(n), mFirst(hits.size()), mHits(hits)
    {
    }

    // Used as the heap's less-than, so the farthest hit sits at mFirst. The index tie-break makes
    // the order total, so equal distances resolve the same way on every run.
    static bool closer(const KDTreeHit<T>& a, const KDTreeHit<T>& b)
    {
        return a.distanceSquared < b.distanceSquared || (a.distanceSquared == b.distanceSquared && a.index < b.index);
    }

    bool addPoint(T distanceSquared, size_t index)
    {
        const KDTreeHit<T> hit{index, distanceSquared, T(1)};
        // Written as a negation so that a NaN distance is also rejected.
        if (!(distanceSquared < mRadiusSquared))
            return true;
        if (kept() < mCount) {
            mHits.push_back(hit);
            std::push_heap(begin(), mHits.end(), closer);
        } else if (closer(hit, mHits[mFirst])) {
            std::pop_heap(begin(), mHits.end(), closer);
            mHits.back() = hit;
            std::push_heap(begin(), mHits.end(), closer);
        }
        return true;
    }

    // Just above the farthest kept distance, so that points at that same
    // distance are still offered and the index decides between them.
    T worstDist() const
    {
        if (kept() < mCount)
            return mRadiusSquared;
        return std::nextafter(mHits[mFirst].distanceSquared, std::numeric_limits<T>::infinity());
    }
    bool full() const { return true; }

    // sort_heap with the same comparison leaves the kept range ascending: nearest first, ties by
    // lower index.
    void sortKept() { std::sort_heap(begin(), mHits.end(), closer); }

private:
    size_t kept() const { return mHits.size() - mFirst; }
    typename std::vector<KDTreeHit<T>>::iterator begin() { return mHits.begin() + std::ptrdiff_t(mFirst); }

    T mRadiusSquared;
    size_t mCount;
    size_t mFirst;
    std::vector<KDTreeHit<T>>& mHits;
};

} // namespace

template <typename T>
struct KDTree<T>::Impl
{
    /// The nanoflann view of the indexed points.
    struct Cloud
    {
        const Point* points = nullptr;
        size_t count = 0;

        // nanoflann reads points only through these accessors, so cloud.points must stay valid for
        // as long as index exists.
        size_t kdtree_get_point_count() const { return count; }
        T kdtree_get_pt(size_t i, size_t dim) const { return points[i][int(dim)]; }
        // Returning false makes nanoflann compute the bounding box from the points.
        template <class Box>
        bool kdtree_get_bbox(Box&) const { return false; }
    };
    using Metric = nanoflann::L2_Simple_Adaptor<T, Cloud, T, size_t>;
    using Index = nanoflann::KDTreeSingleIndexAdaptor<Metric, Cloud, 3, size_t>;

    // Null unless the shared_ptr overload of build was used; it keeps the indexed array alive.
    boost::shared_ptr<const Points> owner;
    // Filled only when some given points are not finite: the finite ones and
    // their indices in the given array.
    Points finitePoints;
    std::vector<size_t> sourceIndex;
    Cloud cloud;
    // Null when no finite points exist; size() and the searches check this before touching it.
    std::unique_ptr<Index> index;

    void build(const Points& points);
    void restoreIndices(size_t* first, size_t* last) const;
    void restoreIndices(Hit* first, Hit* last) const;
};

template <typename T>
void KDTree<T>::Impl::build(const Points& points)
{
    // The old index reads the old points, so it is dropped before they can be cleared or released.
    index.reset();
    finitePoints.clear();
    sourceIndex.clear();
    // When every point is finite, the array is read in place with no copy, and an empty
    // sourceIndex tells restoreIndices to leave indices unchanged.
    if (std::all_of(points.begin(), points.end(), isFinite<T>)) {
        cloud.points = points.data();
        cloud.count = points.size();
    } else {
        for (size_t i = 0; i < points.size(); ++i) {
            if (isFinite(points[i])) {
                finitePoints.push_back(points[i]);
                sourceIndex.push_back(i);
            }
        }
        cloud.points = finitePoints.data();
        cloud.count = finitePoints.size();
    }
    // No index is built for zero finite points, so the tree stays empty.
    if (cloud.count > 0)
        index = std::make_unique<Index>(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(leafSize));
}

template <typename T>
void KDTree<T>::Impl::restoreIndices(size_t* first, size_t* last) const
{
    // For points {a, NaN, b}, sourceIndex is {0, 2}, so a hit at cloud index 1 is reported as
    // index 2.
    if (!sourceIndex.empty())
        for (; first != last; ++first)
            *first = sourceIndex[*first];
}

template <typename T>
void KDTree<T>::Impl::restoreIndices(Hit* first, Hit* last) const
{
    if (!sourceIndex.empty())
        for (; first != last; ++first)
            first->index = sourceIndex[first->index];
}

template <typename T>
KDTree<T>::KDTree() : mImpl(std::make_unique<Impl>())
{
}

template <typename T>
KDTree<T>::~KDTree() = default;

template <typename T>
void KDTree<T>::build(const Points& points)
{
    mImpl->build(points);
    // The owner is kept only if it is the array being indexed now; otherwise it is released after
    // the rebuild.
    if (mImpl->owner.get() != &points)
        mImpl->owner.reset();
}

template <typename T>
void KDTree<T>::build(const boost::shared_ptr<const Points>& points)
{
    // A null pointer builds from this empty array and gives an empty tree.
    static const Points none;
    mImpl->build(points ? *points : none);
    // Assigned only after build, so the previous array lives until the index that read it is gone.
    mImpl->owner = points;
}

template <typename T>
size_t KDTree<T>::size() const
{
    return mImpl->index ? mImpl->cloud.count : 0;
}

template <typename T>
size_t KDTree<T>::knnSearch(const Point& query, size_t k, size_t* indices, T* distancesSquared) const
{
    // Clamping k to size() also guards the dereference of index, which is null when size() is 0.
    k = std::min(k, size());
    if (k == 0)
        return 0;
    // Writes directly into the caller's buffers. result.size() counts the neighbours actually
    // stored.
    nanoflann::KNNResultSet<T, size_t, size_t> result(k);
    result.init(indices, distancesSquared);
    mImpl->index->findNeighbors(result, query.getValue(), nanoflann::SearchParams());
    const size_t found = result.size();
    mImpl->restoreIndices(indices, indices + found);
    return found;
}

template <typename T>
size_t KDTree<T>::knnSearch(const Point& query, size_t k, std::vector<size_t>& indices,
                            std::vector<T>& distancesSquared) const
{
    k = std::min(k, size());
    indices.resize(k);
    distancesSquared.resize(k);
    const size_t found = knnSearch(query, k, indices.data(), distancesSquared.data());
    indices.resize(found);
    distancesSquared.resize(found);
    return found;
}

template <typename T>
size_t KDTree<T>::radiusSearch(const Point& query, T radius, std::vector<Hit>& hits) const
{
    if (empty())
        return 0;
    // Only the hits appended by this call are mapped and counted.
    const size_t first = hits.size();
    AppendWithin<T> result(radius * radius, hits);
    mImpl->index->findNeighbors(result, query.getValue(), nanoflann::SearchParams());
    mImpl->restoreIndices(hits.data() + first, hits.data() + hits.size());
    return hits.size() - first;
}

template <typename T>
size_t KDTree<T>::nearestWithin(const Point& query, T radius, size_t n, std::vector<Hit>& hits) const
{
    if (empty() || n == 0)
        return 0;
    const size_t first = hits.size();
    KeepNearest<T> result(radius * radius, n, hits);
    mImpl->index->findNeighbors(result, query.getValue(), nanoflann::SearchParams());
    // Sorting happens before the indices are mapped. sourceIndex is ascending, so ties broken on
    // filtered indices keep the same order after mapping.
    result.sortKept();
    mImpl->restoreIndices(hits.data() + first, hits.data() + hits.size());
    return hits.size() - first;
}

template class KDTree<float>;

} // namespace QZ
