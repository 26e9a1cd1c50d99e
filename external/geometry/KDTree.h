// KDTree: exact nearest-point searches over an array of 3-d points.
#pragma once

#include <Imath/ImathVec.h>

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <memory>
#include <vector>

namespace QZ {

/// One point found by a search: its index in the indexed array, its squared
/// distance to the query, and a weight that is always 1.
template <typename T>
struct KDTreeHit
{
    size_t index;
    T distanceSquared;
    T weight;
};

/// A kd-tree (nanoflann, leaf size 12, squared Euclidean distance) over an
/// array of points. Every distance a search reports is squared. Points with
/// a non-finite coordinate are left out and never found. Searches are
/// read-only and may run from many threads at once; a tree without points
/// finds nothing.
template <typename T>
class KDTree
{
public:
    using Point = Imath::Vec3<T>;
    using Points = std::vector<Point>;
    using Hit = KDTreeHit<T>;

    static constexpr size_t leafSize = 12;

    KDTree();
    ~KDTree();
    KDTree(const KDTree&) = delete;
    KDTree& operator=(const KDTree&) = delete;

    /// Indexes `points`. The tree reads them in place: they must outlive the
    /// tree and stay unchanged while it is searched.
    void build(const Points& points);
    void build(Points&&) = delete;
    /// Indexes `points` and keeps them alive as long as the tree.
    void build(const boost::shared_ptr<const Points>& points);

    /// Number of indexed (finite) points.
    size_t size() const;
    bool empty() const { return size() == 0; }

    /// The min(k, size()) nearest points, nearest first: their indices and
    /// squared distances go to the first entries of `indices` and
    /// `distancesSquared`, which have room for k each. Returns their number.
    size_t knnSearch(const Point& query, size_t k, size_t* indices, T* distancesSquared) const;
    /// The same into vectors, resized to the number found.
    size_t knnSearch(const Point& query, size_t k, std::vector<size_t>& indices,
                     std::vector<T>& distancesSquared) const;

    /// Appends every point whose squared distance is below radius², in tree
    /// order (so a negative radius searches as its magnitude, and a zero or
    /// NaN radius finds nothing). Returns the number appended.
    size_t radiusSearch(const Point& query, T radius, std::vector<Hit>& hits) const;

    /// Appends the at most n nearest points whose squared distance is below
    /// radius², nearest first (equal distances by index). Returns the number
    /// appended.
    size_t nearestWithin(const Point& query, T radius, size_t n, std::vector<Hit>& hits) const;

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

extern template class KDTree<float>;

} // namespace QZ
