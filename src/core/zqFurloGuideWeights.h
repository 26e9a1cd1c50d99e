// The guide influences of a fibre object: which guides of a strand system
// act on each fibre and how strongly, computed once per object and walked
// by the nodes that follow the guides.
#pragma once

#include "GeoNames.h"
#include "GeoObject.h"

#include <boost/shared_ptr.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

class zqFurloStrandSystem;

/// The three attributes of a fibre object that carry its guide influences:
/// name + "_indicies" (9 guide indices per fibre), name + "_weights" (9
/// weights per fibre) and name + "_totalWeight" (one per fibre).
class strandSystemState
{
public:
    static constexpr size_t slotsPerFibre = 9;

    boost::shared_ptr<QZ::Attribute<int>> indices;
    boost::shared_ptr<QZ::Attribute<float>> weights;
    boost::shared_ptr<QZ::Attribute<float>> totalWeight;
};

/// Prepares the influence attributes of `system` on `object` ("Pref" and
/// "Nref" give each fibre's query point and normal) for `workCount` fibres
/// and fills them in parallel unless attributes of the right sizes exist
/// already. Returns null, without touching the object, when "Pref" or "Nref"
/// is missing or too short. The part choice is seeded with
/// graphSeed + nodeId + the first fibre of each parallel block.
boost::shared_ptr<strandSystemState> computeGuideWeights(zqFurloStrandSystem& system, QZ::GeoObject& object,
                                                         size_t workCount, int graphSeed, int nodeId);

/// The influence slots of one object's fibres as plain arrays, for reading
/// in the element loops. Empty (false) when there are none to read.
struct InfluenceSlots
{
    const int* indices = nullptr;
    const float* weights = nullptr;
    size_t guideCount = 0; ///< guide indices at or above it are skipped

    explicit operator bool() const { return indices != nullptr; }
};

/// The slots of `state` when it holds indices and weights for at least
/// `fibreCount` fibres; empty otherwise.
InfluenceSlots influenceSlots(const boost::shared_ptr<strandSystemState>& state, size_t fibreCount,
                              size_t guideCount);

/// Calls body(guideIndex, weight) for each slot of `fibre` that names one of
/// the guides, in slot order; `slots` must not be empty.
template <typename Body>
void forEachInfluence(const InfluenceSlots& slots, size_t fibre, Body&& body)
{
    constexpr size_t perFibre = strandSystemState::slotsPerFibre;
    const size_t used = std::min(perFibre, slots.guideCount);
    const int* indices = slots.indices + fibre * perFibre;
    const float* weights = slots.weights + fibre * perFibre;
    for (size_t j = 0; j < used; ++j)
        if (indices[j] >= 0 && size_t(indices[j]) < slots.guideCount)
            body(size_t(indices[j]), weights[j]);
}

/// Σ weight × values[guide] over the slots of `fibre` that name a guide,
/// without normalisation; `values` holds one value per guide.
inline float weightedSum(const InfluenceSlots& slots, size_t fibre, const std::vector<float>& values)
{
    float sum = 0.0f;
    forEachInfluence(slots, fibre, [&](size_t guide, float weight) { sum += weight * values[guide]; });
    return sum;
}
