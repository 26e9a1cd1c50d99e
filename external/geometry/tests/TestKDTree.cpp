/*
 * Tests KDTree<float> over V3f points by comparing its k-nearest, radius and nearest-within
 * searches with an exhaustive list of squared distances to the finite points, sorted by distance
 * and then index. A fixture builds one tree over 3000 seeded random points and runs 102 queries
 * against it, one on an indexed point and one outside the cloud. The free tests cover empty and
 * rebuilt trees, non-finite points and queries, many equal points, tie order, the radius rules and
 * shared ownership of the point array. Results are compared index by index, so the tree must
 * return each rank's index exactly as the brute force orders it.
 */
#include "KDTree.h"

#include <gtest/gtest.h>

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

using namespace QZ;
using Imath::V3f;

namespace {

using Tree = KDTree<float>;
using Hit = Tree::Hit;

// A fixed seed gives every run the same cloud, with each coordinate in [-1, 1).
std::vector<V3f> randomPoints(size_t count, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
    std::vector<V3f> points(count);
    for (V3f& p : points)
        p = V3f(coordinate(generator), coordinate(generator), coordinate(generator));
    return points;
}

float distance2(const V3f& a, const V3f& b)
{
    float sum = 0.0f;
    for (int i = 0; i < 3; ++i) {
        const float d = a[i] - b[i];
        sum += d * d;
    }
    return sum;
}

/// Every finite point as (squared distance, index), nearest first.
std::vector<std::pair<float, size_t>> bruteForce(const std::vector<V3f>& points, const V3f& query)
{
    // Non-finite points are skipped because the tree must leave them out. Sorting the pairs orders
    // equal distances by index, which is the tie rule the searches must match.
    std::vector<std::pair<float, size_t>> all;
    for (size_t i = 0; i < points.size(); ++i)
        if (std::isfinite(points[i].x) && std::isfinite(points[i].y) && std::isfinite(points[i].z))
            all.emplace_back(distance2(points[i], query), i);
    std::sort(all.begin(), all.end());
    return all;
}

std::vector<std::pair<float, size_t>> bruteWithin(const std::vector<V3f>& points, const V3f& query, float radius)
{
    std::vector<std::pair<float, size_t>> all = bruteForce(points, query);
    // Keeps only squared distances strictly below radius * radius, because the radius is
    // exclusive. A negative radius therefore filters by its magnitude. The list is sorted, so
    // every entry after the first one that fails also fails.
    all.erase(std::find_if(all.begin(), all.end(), [&](const auto& hit) { return !(hit.first < radius * radius); }),
              all.end());
    return all;
}

void expectKnnMatches(const Tree& tree, const std::vector<V3f>& points, const V3f& query, size_t k)
{
    std::vector<size_t> indices;
    std::vector<float> distances;
    // The count must be min(k, finite points), so a k past the point count returns every point
    // rather than k entries. The output vectors must hold exactly that many.
    const size_t found = tree.knnSearch(query, k, indices, distances);
    const auto expected = bruteForce(points, query);
    ASSERT_EQ(found, std::min(k, expected.size()));
    ASSERT_EQ(indices.size(), found);
    ASSERT_EQ(distances.size(), found);
    for (size_t i = 0; i < found; ++i) {
        EXPECT_EQ(indices[i], expected[i].second) << "rank " << i;
        EXPECT_FLOAT_EQ(distances[i], expected[i].first) << "rank " << i;
    }
}

class KDTreeRandom : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The 3000 points and 100 queries come from different seeds. Two more queries follow: one
        // at zero distance from point 17 and one far outside the [-1, 1] cube, giving 102 queries.
        points = randomPoints(3000, 20240611);
        queries = randomPoints(100, 7);
        queries.push_back(points[17]); // a query on an indexed point
        queries.push_back(V3f(5.0f, 5.0f, 5.0f)); // outside the cloud
        tree.build(points);
    }

    std::vector<V3f> points;
    std::vector<V3f> queries;
    Tree tree;
};

} // namespace

TEST_F(KDTreeRandom, KnnSearchMatchesBruteForce)
{
    EXPECT_EQ(tree.size(), points.size());
    // SCOPED_TRACE tags any failure with its k. Each k runs over all 102 queries.
    for (size_t k : {size_t(1), size_t(5), size_t(12), size_t(13), size_t(100)}) {
        SCOPED_TRACE("k = " + std::to_string(k));
        for (const V3f& query : queries)
            expectKnnMatches(tree, points, query, k);
    }
}

TEST_F(KDTreeRandom, KnnSearchIntoArraysReturnsAtMostThePointCount)
{
    // Seven points and room for 20: the array form must stop at 7 and fill only those slots in
    // brute-force order. With k = 0 it finds nothing.
    std::vector<V3f> few(points.begin(), points.begin() + 7);
    Tree small;
    small.build(few);
    size_t indices[20];
    float distances[20];
    EXPECT_EQ(small.knnSearch(queries[0], 20, indices, distances), 7u);
    const auto expected = bruteForce(few, queries[0]);
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ(indices[i], expected[i].second);
    EXPECT_EQ(small.knnSearch(queries[0], 0, indices, distances), 0u);
}

TEST_F(KDTreeRandom, RadiusSearchAppendsExactlyThePointsInside)
{
    for (float radius : {0.05f, 0.2f, 0.6f}) {
        SCOPED_TRACE("radius = " + std::to_string(radius));
        for (const V3f& query : queries) {
            // The sentinel entry must stay first and unchanged, which shows that radiusSearch
            // appends to hits rather than clearing it.
            std::vector<Hit> hits{{999999, -1.0f, -1.0f}};
            const size_t found = tree.radiusSearch(query, radius, hits);
            auto expected = bruteWithin(points, query, radius);
            ASSERT_EQ(found, expected.size());
            ASSERT_EQ(hits.size(), expected.size() + 1);
            EXPECT_EQ(hits[0].index, 999999u);

            std::vector<std::pair<float, size_t>> got;
            // The radius search gives no order, so the hits are sorted by (distance, index) before
            // being compared. Each hit must carry weight 1 and the exact squared distance to its
            // point.
            for (size_t i = 1; i < hits.size(); ++i) {
                EXPECT_EQ(hits[i].weight, 1.0f);
                EXPECT_FLOAT_EQ(hits[i].distanceSquared, distance2(points[hits[i].index], query));
                got.emplace_back(hits[i].distanceSquared, hits[i].index);
            }
            std::sort(got.begin(), got.end());
            for (size_t i = 0; i < got.size(); ++i)
                EXPECT_EQ(got[i].second, expected[i].second);
        }
    }
}

TEST_F(KDTreeRandom, NearestWithinAppendsTheNearestFirst)
{
    for (size_t n : {size_t(1), size_t(4), size_t(1000)}) {
        for (float radius : {0.1f, 0.4f}) {
            SCOPED_TRACE("n = " + std::to_string(n) + ", radius = " + std::to_string(radius));
            for (const V3f& query : queries) {
                std::vector<Hit> hits{{999999, -1.0f, -1.0f}};
                // Unlike radiusSearch, nearestWithin must append hits nearest first and at most n
                // of them. No ball used here holds 1000 points, so with n = 1000 the radius alone
                // sets the count.
                const size_t found = tree.nearestWithin(query, radius, n, hits);
                const auto expected = bruteWithin(points, query, radius);
                ASSERT_EQ(found, std::min(n, expected.size()));
                ASSERT_EQ(hits.size(), found + 1);
                EXPECT_EQ(hits[0].index, 999999u);
                for (size_t i = 0; i < found; ++i) {
                    EXPECT_EQ(hits[i + 1].index, expected[i].second) << "rank " << i;
                    EXPECT_FLOAT_EQ(hits[i + 1].distanceSquared, expected[i].first);
                    EXPECT_EQ(hits[i + 1].weight, 1.0f);
                }
            }
        }
    }
}

TEST_F(KDTreeRandom, ParallelSearchesGiveTheSerialResults)
{
    // Each query owns a block of 5 slots, so each parallel task writes only its own block. The
    // parallel run puts distances in a local array, and only the indices are compared.
    std::vector<size_t> serial(queries.size() * 5), parallel(queries.size() * 5);
    std::vector<float> distances(queries.size() * 5);
    for (size_t q = 0; q < queries.size(); ++q)
        tree.knnSearch(queries[q], 5, &serial[5 * q], &distances[5 * q]);
    // Concurrent const searches on one tree must give exactly the serial indices.
    tbb::parallel_for(size_t(0), queries.size(), [&](size_t q) {
        float local[5];
        tree.knnSearch(queries[q], 5, &parallel[5 * q], local);
    });
    EXPECT_EQ(serial, parallel);
}

TEST(KDTree, WithoutPointsFindsNothing)
{
    // A tree built from no points and a default-constructed one must both behave as empty.
    const std::vector<V3f> none;
    Tree built;
    built.build(none);
    const Tree neverBuilt;
    for (const Tree* tree : {static_cast<const Tree*>(&built), &neverBuilt}) {
        EXPECT_TRUE(tree->empty());
        // When nothing is found, the pointer form must leave its output untouched and the vector
        // form must clear its vectors.
        size_t index = 77;
        float distance = -1.0f;
        EXPECT_EQ(tree->knnSearch(V3f(0.0f), 3, &index, &distance), 0u);
        EXPECT_EQ(index, 77u);
        std::vector<size_t> indices{1, 2};
        std::vector<float> distances{1.0f, 2.0f};
        EXPECT_EQ(tree->knnSearch(V3f(0.0f), 3, indices, distances), 0u);
        EXPECT_TRUE(indices.empty());
        std::vector<Hit> hits;
        EXPECT_EQ(tree->radiusSearch(V3f(0.0f), 10.0f, hits), 0u);
        EXPECT_EQ(tree->nearestWithin(V3f(0.0f), 10.0f, 4, hits), 0u);
        EXPECT_TRUE(hits.empty());
    }
}

TEST(KDTree, RebuildingReplacesThePoints)
{
    const std::vector<V3f> first = randomPoints(50, 1);
    Tree tree;
    tree.build(first);
    const std::vector<V3f> second{V3f(1.0f, 0.0f, 0.0f), V3f(2.0f, 0.0f, 0.0f)};
    // The second build replaces all 50 earlier points: size becomes 2, and the search matches a
    // brute force over the second set only.
    tree.build(second);
    EXPECT_EQ(tree.size(), 2u);
    expectKnnMatches(tree, second, V3f(1.8f, 0.0f, 0.0f), 2);
    const std::vector<V3f> none;
    // An empty rebuild empties the tree instead of keeping the last points.
    tree.build(none);
    EXPECT_TRUE(tree.empty());
}

TEST(KDTree, NonFinitePointsAreNeverFound)
{
    std::vector<V3f> points = randomPoints(200, 3);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Every spoilt point gets a non-finite z: infinite when i is not a multiple of 3, NaN
    // otherwise. Odd i also get a NaN x. For example, i = 0 gives (0, 0, NaN) and i = 13 gives
    // (NaN, 0, inf). The tree keeps 195 points, but its indices still refer to the original 200.
    for (size_t i : {size_t(0), size_t(13), size_t(14), size_t(150), size_t(199)})
        points[i] = V3f(i % 2 ? nan : 0.0f, 0.0f, i % 3 ? inf : nan);
    Tree tree;
    tree.build(points);
    EXPECT_EQ(tree.size(), 195u);
    for (const V3f& query : randomPoints(20, 4)) {
        expectKnnMatches(tree, points, query, 8);
        std::vector<Hit> hits;
        tree.nearestWithin(query, 0.5f, 6, hits);
        const auto expected = bruteWithin(points, query, 0.5f);
        ASSERT_EQ(hits.size(), std::min<size_t>(6, expected.size()));
        for (size_t i = 0; i < hits.size(); ++i)
            EXPECT_EQ(hits[i].index, expected[i].second);
    }

    // A cloud made only of NaN points builds an empty tree.
    const std::vector<V3f> bad(20, V3f(nan));
    Tree allBad;
    allBad.build(bad);
    EXPECT_TRUE(allBad.empty());
}

TEST(KDTree, NonFiniteQueryFindsNothing)
{
    const std::vector<V3f> points = randomPoints(100, 5);
    Tree tree;
    tree.build(points);
    std::vector<size_t> indices;
    std::vector<float> distances;
    // A NaN query has no usable distance, so the search returns nothing.
    EXPECT_EQ(tree.knnSearch(V3f(std::numeric_limits<float>::quiet_NaN()), 3, indices, distances), 0u);
}

TEST(KDTree, ManyEqualPointsAreAllFound)
{
    // More equal points than a leaf holds cannot be split by position.
    const std::vector<V3f> points(100, V3f(0.5f, -0.25f, 2.0f));
    Tree tree;
    tree.build(points);
    std::vector<size_t> indices;
    std::vector<float> distances;
    // All 100 points share one position, so any 30 of them are valid nearest neighbours, and only
    // the indices' distinctness is checked.
    ASSERT_EQ(tree.knnSearch(V3f(0.0f), 30, indices, distances), 30u);
    std::sort(indices.begin(), indices.end());
    EXPECT_EQ(std::unique(indices.begin(), indices.end()), indices.end());
    std::vector<Hit> hits;
    // The radius search must reach all 100 points, even though more points share the position than
    // one leaf holds.
    EXPECT_EQ(tree.radiusSearch(V3f(0.5f, -0.25f, 2.0f), 0.01f, hits), 100u);
}

TEST(KDTree, NearestWithinBreaksDistanceTiesByIndex)
{
    // The 26 neighbours of the origin in a unit lattice, in shuffled order:
    // 6 at squared distance 1, 12 at 2 and 8 at 3.
    std::vector<V3f> points;
    for (int x = -1; x <= 1; ++x)
        for (int y = -1; y <= 1; ++y)
            for (int z = -1; z <= 1; ++z)
                if (x || y || z)
                    points.push_back(V3f(float(x), float(y), float(z)));
    // Shuffling separates index order from lattice order. Radius 2 squares to 4, above every
    // squared distance here (at most 3), so n alone cuts the list. n = 3 cuts inside the six at
    // distance 1, n = 9 inside the twelve at 2, and n = 20 inside the eight at 3. Each cut must
    // fall by index.
    std::shuffle(points.begin(), points.end(), std::mt19937(11));
    Tree tree;
    tree.build(points);
    for (size_t n : {size_t(3), size_t(9), size_t(20)}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        std::vector<Hit> hits;
        ASSERT_EQ(tree.nearestWithin(V3f(0.0f), 2.0f, n, hits), n);
        const auto expected = bruteForce(points, V3f(0.0f));
        for (size_t i = 0; i < n; ++i)
            EXPECT_EQ(hits[i].index, expected[i].second) << "rank " << i;
    }
}

TEST(KDTree, RadiusIsExclusiveAndSearchesByItsSquare)
{
    const std::vector<V3f> points{V3f(0.0f), V3f(1.0f, 0.0f, 0.0f), V3f(0.0f, 2.0f, 0.0f)};
    Tree tree;
    tree.build(points);
    std::vector<Hit> hits;
    EXPECT_EQ(tree.radiusSearch(V3f(0.0f), 1.0f, hits), 1u) << "the point at exactly the radius is outside";
    // Radius 0, a NaN radius, n = 0 and a NaN radius with n = 2 all add nothing, so hits keeps
    // only the one point found by the radius-1 search.
    EXPECT_EQ(tree.radiusSearch(V3f(0.0f), 0.0f, hits), 0u);
    EXPECT_EQ(tree.radiusSearch(V3f(0.0f), std::nanf(""), hits), 0u);
    EXPECT_EQ(tree.nearestWithin(V3f(0.0f), 5.0f, 0, hits), 0u);
    EXPECT_EQ(tree.nearestWithin(V3f(0.0f), std::nanf(""), 2, hits), 0u);
    EXPECT_EQ(hits.size(), 1u);

    // A negative radius searches as its magnitude.
    hits.clear();
    // -1.5 squares to 2.25, which takes the points at squared distance 0 and 1 but not the one at
    // 4. -3 takes all three, and n = 2 keeps the two nearest in order. Negative infinity squares
    // to infinity and takes every point.
    EXPECT_EQ(tree.radiusSearch(V3f(0.0f), -1.5f, hits), 2u);
    hits.clear();
    ASSERT_EQ(tree.nearestWithin(V3f(0.0f), -3.0f, 2, hits), 2u);
    EXPECT_EQ(hits[0].index, 0u);
    EXPECT_EQ(hits[1].index, 1u);
    EXPECT_EQ(hits[1].distanceSquared, 1.0f);
    hits.clear();
    EXPECT_EQ(tree.radiusSearch(V3f(0.0f), -std::numeric_limits<float>::infinity(), hits), 3u);
}

TEST(KDTree, SharedPointsStayAliveWithTheTree)
{
    auto points = boost::shared_ptr<std::vector<V3f>>(new std::vector<V3f>(randomPoints(64, 9)));
    const std::vector<V3f> copy = *points;
    Tree tree;
    tree.build(boost::shared_ptr<const std::vector<V3f>>(points));
    points.reset();
    expectKnnMatches(tree, copy, V3f(0.1f, 0.2f, 0.3f), 10);
}
