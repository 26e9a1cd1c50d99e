// Walking a fibre's guide influence slots, as grow and width do.
#include "zqFurloGuideWeights.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <utility>
#include <vector>

namespace {

/// Influences of two fibres: fibre 0 fills every slot with guide 0, fibre 1
/// names guides 2, -1 (empty), 7 (no such guide), 1, then guide 0 in the rest.
boost::shared_ptr<strandSystemState> twoFibres()
{
    auto state = boost::make_shared<strandSystemState>();
    state->indices = boost::make_shared<QZ::Attribute<int>>(0);
    state->weights = boost::make_shared<QZ::Attribute<float>>(0);
    state->totalWeight = boost::make_shared<QZ::Attribute<float>>(0);
    std::vector<int>& indices = state->indices->writableValues();
    std::vector<float>& weights = state->weights->writableValues();
    indices.assign(18, 0);
    weights.assign(18, 0.5f);
    const int fibre1[] = {2, -1, 7, 1};
    for (int j = 0; j < 4; ++j) {
        indices[9 + size_t(j)] = fibre1[j];
        weights[9 + size_t(j)] = 0.1f * float(j + 1);
    }
    state->totalWeight->writableValues().assign(2, 1.0f);
    return state;
}

std::vector<std::pair<size_t, float>> walk(const InfluenceSlots& slots, size_t fibre)
{
    std::vector<std::pair<size_t, float>> visited;
    forEachInfluence(slots, fibre, [&](size_t guide, float weight) { visited.emplace_back(guide, weight); });
    return visited;
}

} // namespace

TEST(InfluenceSlots, VisitsTheSlotsThatNameAGuideInSlotOrder)
{
    const boost::shared_ptr<strandSystemState> state = twoFibres();
    const InfluenceSlots slots = influenceSlots(state, 2, 9);
    ASSERT_TRUE(slots);
    const std::vector<std::pair<size_t, float>> expected = {{2, 0.1f}, {7, 0.3f}, {1, 0.4f}, {0, 0.5f},
                                                            {0, 0.5f}, {0, 0.5f}, {0, 0.5f}, {0, 0.5f}};
    EXPECT_EQ(walk(slots, 1), expected) << "the empty slot is passed over";
    EXPECT_EQ(walk(slots, 0).size(), 9u);
}

TEST(InfluenceSlots, FewerGuidesThanSlotsLimitTheWalk)
{
    // With three guides only the first three slots can hold an influence,
    // and guide 7 does not exist.
    const boost::shared_ptr<strandSystemState> state = twoFibres();
    const InfluenceSlots slots = influenceSlots(state, 2, 3);
    EXPECT_EQ(walk(slots, 0).size(), 3u);
    EXPECT_EQ(walk(slots, 1), (std::vector<std::pair<size_t, float>>{{2, 0.1f}}));
}

TEST(InfluenceSlots, AreEmptyWithoutSlotsForEveryFibre)
{
    const boost::shared_ptr<strandSystemState> state = twoFibres();
    EXPECT_FALSE(influenceSlots(nullptr, 2, 3));
    EXPECT_FALSE(influenceSlots(state, 3, 3)) << "18 slots cannot serve three fibres";
    EXPECT_TRUE(influenceSlots(state, 1, 3));
}
