/*
 * Finds, for each fibre of an object, up to nine guides of a strand system and their weights, and
 * stores them in three generated attributes named after the system. computeGuideWeights checks
 * "Pref" and "Nref", reuses attributes that already have the right sizes, and otherwise recreates
 * them zeroed. It then gathers per-object inputs in prepareInputs and runs the thread block over
 * ranges of fibres. Each fibre's nearest guides come from the system's root tree: groom systems
 * weight them by agreement of normals over distance and may narrow them to one part, while guide
 * sets use per-guide radii and weights. influenceSlots then exposes the filled arrays for reading.
 */
#include "zqFurloGuideWeights.h"

#include "Parallel.h"
#include "zqFurloStrandSystem.h"
#include "zqFurloStrandSystemSupport.h"

#include <Imath/ImathRandom.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <limits>

using Imath::V3f;
using QZ::Attribute;
using QZ::AttributeContainer;
using QZ::GeoObject;
using QZ::KDTree;
using strandsystem::isFinite;
using strandsystem::logError;

namespace {

// The k-nearest search never asks for more guides than a fibre has slots, so every fibre keeps a
// fixed stride of 9.
constexpr size_t maxInfluences = strandSystemState::slotsPerFibre;

/// What every fibre's weighting reads, gathered once per object.
struct WeightInputs
{
    const KDTree<float>* tree = nullptr;
    std::vector<V3f> guideNormals;
    size_t influenceCount = 0;
    bool guideSet = false;
    // Infinity means no cut-off unless the system sets a positive radius of influence.
    float cutOffSquared = std::numeric_limits<float>::infinity();
    const float* innerRadius = nullptr;
    const float* outerRadius = nullptr;
    const float* guideWeight = nullptr;
    // Holds one per-guide membership array per part attribute that had exactly one value per
    // guide.
    std::vector<const float*> parts;
    const float* partRandomnessValues = nullptr;
    float partRandomness = 0.0f;
    uint32_t seed = 0;
    const V3f* pref = nullptr;
    const V3f* nref = nullptr;
    // These point into the state's attributes. Each fibre j writes only entries 9j to 9j+8 and
    // totals[j], so parallel ranges do not overlap.
    int* indices = nullptr;
    float* weights = nullptr;
    float* totals = nullptr;
};

/// Computes the influences of a range of fibres; the part choice draws from
/// one generator seeded from the range's first fibre.
class StrandSystemWeightEvaluationThreadBlock
{
public:
    explicit StrandSystemWeightEvaluationThreadBlock(const WeightInputs& inputs) : mIn(inputs) {}

    void operator()(const tbb::blocked_range<size_t>& range) const
    {
        // Each range gets its own generator, so ranges share no generator state.
        Imath::Rand32 random(mIn.seed + uint32_t(range.begin()));
        size_t guides[maxInfluences];
        float distances[maxInfluences];
        for (size_t j = range.begin(); j != range.end(); ++j) {
            // A fibre with a non-finite reference point or normal is skipped, and its slots keep
            // the zeros of freshly created attributes.
            if (!isFinite(mIn.pref[j]) || !isFinite(mIn.nref[j]))
                continue;
            // The distances are compared with squared radii and with cutOffSquared below, so they
            // are used as squared distances.
            const size_t found = mIn.tree->knnSearch(mIn.pref[j], mIn.influenceCount, guides, distances);
            int* slotGuides = mIn.indices + maxInfluences * j;
            float* slotWeights = mIn.weights + maxInfluences * j;
            // Slots past `found` are left as they were.
            for (size_t i = 0; i < found; ++i)
                slotGuides[i] = int(guides[i]);
            float total = mIn.guideSet ? guideSetWeights(mIn.nref[j], guides, distances, found, slotWeights)
                                       : groomWeights(mIn.nref[j], guides, distances, found, slotWeights);
            // Part selection applies only to groom systems that have parts, and it replaces the
            // total.
            if (!mIn.guideSet && !mIn.parts.empty())
                total = selectPart(guides, found, slotWeights, random);
            mIn.totals[j] = total;
        }
    }

private:
    // Each weight is the dot product of the normals over (distance + FLT_EPSILON). For example, a
    // dot of 0.8 at distance 0.04 gives about 20. Guides facing away, or beyond the cut-off, get
    // 0. A positive sum is normalised to 1 and 1 is returned; otherwise the sum is returned, which
    // also catches NaN.
    float groomWeights(const V3f& normal, const size_t* guides, const float* distances, size_t found,
                       float* weights) const
    {
        float sum = 0.0f;
        for (size_t i = 0; i < found; ++i) {
            float w = (normal ^ mIn.guideNormals[guides[i]]) / (distances[i] + FLT_EPSILON);
            if (w < 0.0f || distances[i] > mIn.cutOffSquared)
                w = 0.0f;
            weights[i] = w;
            sum += w;
        }
        if (!(sum > 0.0f))
            return sum;
        for (size_t i = 0; i < found; ++i)
            weights[i] = weights[i] > 0.0f ? weights[i] / sum : 0.0f;
        return 1.0f;
    }

    // Only guides whose normal faces the fibre's normal count. The falloff is 1 inside the inner
    // radius and drops linearly in squared distance to 0 at the outer radius. For example, with
    // inner 1 and outer 2, d = 2.5 gives 1 - 1.5 / 3 = 0.5, which is then multiplied by the
    // guide's weight. Weights are normalised only when their sum exceeds 1, so a smaller sum keeps
    // its partial influence and is returned as the total.
    float guideSetWeights(const V3f& normal, const size_t* guides, const float* distances, size_t found,
                          float* weights) const
    {
        float sum = 0.0f;
        for (size_t i = 0; i < found; ++i) {
            const size_t g = guides[i];
            float w = 0.0f;
            if ((mIn.guideNormals[g] ^ normal) > 0.0f) {
                const float inner2 = mIn.innerRadius[g] * mIn.innerRadius[g];
                const float outer2 = mIn.outerRadius[g] * mIn.outerRadius[g];
                const float d = distances[i];
                // Linear in squared distance between the two radii.
                const float falloff = inner2 < d ? 1.0f - (d - inner2) / (outer2 - inner2) : 1.0f;
                if (outer2 > d)
                    w = falloff * mIn.guideWeight[g];
            }
            weights[i] = w;
            sum += w;
        }
        if (!(sum > 1.0f))
            return sum;
        for (size_t i = 0; i < found; ++i)
            weights[i] /= sum;
        return 1.0f;
    }

    // Randomness is the system constant, or the weighted mean of the per-guide values when they
    // exist. Each part scores the weighted membership of the fibre's guides, scaled by a factor in
    // (1 - randomness, 1]; for example, randomness 0.5 can scale a score down by up to half. Part
    // 0 is always taken first, and a later part replaces it only with a strictly higher score. The
    // weights are then multiplied by the chosen part's membership and renormalised.
    float selectPart(const size_t* guides, size_t found, float* weights, Imath::Rand32& random) const
    {
        float randomness = mIn.partRandomness;
        if (mIn.partRandomnessValues) {
            randomness = 0.0f;
            for (size_t i = 0; i < found; ++i)
                randomness += weights[i] * mIn.partRandomnessValues[guides[i]];
        }
        size_t best = 0;
        float bestScore = 0.0f;
        for (size_t p = 0; p < mIn.parts.size(); ++p) {
            float score = 0.0f;
            for (size_t i = 0; i < found; ++i)
                score += mIn.parts[p][guides[i]] * weights[i];
            score *= 1.0f - random.nextf() * randomness;
            if (p == 0 || score > bestScore) {
                best = p;
                bestScore = score;
            }
        }
        float sum = 0.0f;
        for (size_t i = 0; i < found; ++i) {
            weights[i] *= mIn.parts[best][guides[i]];
            sum += weights[i];
        }
        if (!(sum > 0.0f))
            return sum;
        for (size_t i = 0; i < found; ++i)
            weights[i] /= sum;
        return 1.0f;
    }

    const WeightInputs& mIn;
};

/// The values of a per-guide float attribute when it has one per guide.
const float* perGuideValues(const boost::shared_ptr<Attribute<float>>& attribute, size_t guideCount,
                            const std::string& owner, const std::string& name)
{
    // An attribute with no samples counts as missing.
    if (!attribute || attribute->sampleCount() == 0) {
        logError(owner + " has no per-guide \"" + name + "\"");
        return nullptr;
    }
    try {
        const std::vector<float>& v = attribute->values();
        // Exactly one value per guide is required; any other size is logged and rejected.
        if (v.size() == guideCount)
            return v.data();
        logError(owner + ": \"" + name + "\" has " + std::to_string(v.size()) + " values for " +
                 std::to_string(guideCount) + " guides");
    } catch (const std::exception& error) {
        logError(owner + ": \"" + name + "\" cannot be read (" + error.what() + ")");
    }
    return nullptr;
}

size_t influenceCount(const zqFurloStrandSystem& system)
{
    // The guide count is clamped to INT_MAX for the int arithmetic. A guide set's own limit is
    // used only when it is at most 9. For example, 4 guides with limit 9 give 4, and a negative
    // limit gives 0.
    const int guideCount = int(std::min<size_t>(system.guides().size(), INT_MAX));
    int limit = int(maxInfluences);
    if (system.isGuideSet() && system.maxNumberOfGuideInfluences() <= int(maxInfluences))
        limit = system.maxNumberOfGuideInfluences();
    return size_t(std::max(0, std::min(guideCount, limit)));
}

/// Gathers what the weighting reads; false, after reporting, when the
/// system's data do not allow any influence.
bool prepareInputs(zqFurloStrandSystem& system, WeightInputs& in)
{
    const std::string owner = "Strand system \"" + system.name() + "\"";
    const std::vector<StrandGuide>& guides = system.guides();
    const boost::shared_ptr<KDTree<float>> tree = system.rootTree();
    // The tree's indices must refer to the same guides as guides(), or weights would go to the
    // wrong guides.
    if (system.rootPoints().size() != guides.size()) {
        logError(owner + ": its guides changed after its tree was built; no influences are computed");
        return false;
    }
    in.tree = tree.get();
    in.influenceCount = influenceCount(system);
    // Returning false here leaves the freshly created state zeroed.
    if (tree->empty() || in.influenceCount == 0)
        return false;
    in.guideNormals.resize(guides.size());
    for (size_t g = 0; g < guides.size(); ++g)
        in.guideNormals[g] = guides[g].normal;
    in.guideSet = system.isGuideSet();
    const AttributeContainer& attributes = system.guideAttributes();
    if (in.guideSet) {
        in.innerRadius = perGuideValues(attributes.getAttribute<float>("innerRadius"), guides.size(), owner,
                                        "innerRadius");
        in.outerRadius = perGuideValues(attributes.getAttribute<float>("outerRadius"), guides.size(), owner,
                                        "outerRadius");
        in.guideWeight = perGuideValues(attributes.getAttribute<float>("weight"), guides.size(), owner, "weight");
        // A guide set needs all three per-guide arrays; with any one missing, no influences are
        // computed.
        return in.innerRadius && in.outerRadius && in.guideWeight;
    }
    if (system.radiusOfInfluence() > 0.0f)
        in.cutOffSquared = system.radiusSquared();
    for (const auto& part : system.partAttributes())
        if (const float* values = perGuideValues(part, guides.size(), owner, "part_"))
            in.parts.push_back(values);
    if (!in.parts.empty()) {
        in.partRandomness = system.partRandomness();
        // When this attribute is unusable, perGuideValues returns null and the constant
        // partRandomness stays in use.
        if (system.partRandomnessAttribute())
            in.partRandomnessValues =
                perGuideValues(system.partRandomnessAttribute(), guides.size(), owner, "part_randomness");
    }
    return true;
}

/// The fibres' "Pref" or "Nref" when it has at least `count` values.
const std::vector<V3f>* fibreValues(const GeoObject& object, const std::string& name, size_t count)
{
    const std::string owner = "Object \"" + object.name() + "\"";
    const std::vector<V3f>* values = strandsystem::readValues<V3f>(object, name, owner);
    if (values && values->size() < count) {
        logError(owner + ": \"" + name + "\" has " + std::to_string(values->size()) + " values for " +
                 std::to_string(count) + " fibres; no guide influences are computed");
        return nullptr;
    }
    return values;
}

template <typename T>
boost::shared_ptr<Attribute<T>> createFlagged(GeoObject& object, const std::string& name, size_t count)
{
    // The "generated" flag is added to whatever flags the new attribute already has.
    boost::shared_ptr<Attribute<T>> attribute = object.createAttribute<T>(name, int(count), 0);
    attribute->setFlags(attribute->flags() | QZ::attrflag::generated);
    return attribute;
}

/// True when `object` holds the influence attributes of system `name` for
/// `workCount` fibres; `state` then points at them.
bool findState(const GeoObject& object, const std::string& name, size_t workCount, strandSystemState& state)
{
    state.indices = object.getAttribute<int>(name + "_indicies");
    state.weights = object.getAttribute<float>(name + "_weights");
    state.totalWeight = object.getAttribute<float>(name + "_totalWeight");
    // The sizes must match exactly. For example, 100 fibres need 900 index and weight slots and
    // 100 totals.
    const size_t slots = maxInfluences * workCount;
    return state.indices && state.weights && state.totalWeight && state.indices->size() == slots &&
           state.weights->size() == slots && state.totalWeight->size() == workCount;
}

/// Replaces the influence attributes of system `name` with zeroed ones for
/// `workCount` fibres.
void createState(GeoObject& object, const std::string& name, size_t workCount, strandSystemState& state)
{
    const size_t slots = maxInfluences * workCount;
    // The old attributes are removed first, so none of a stale size remain.
    for (const char* suffix : {"_indicies", "_weights", "_totalWeight"})
        object.removeAttribute(name + suffix);
    state.indices = createFlagged<int>(object, name + "_indicies", slots);
    state.weights = createFlagged<float>(object, name + "_weights", slots);
    state.totalWeight = createFlagged<float>(object, name + "_totalWeight", workCount);
}

} // namespace

boost::shared_ptr<strandSystemState> computeGuideWeights(zqFurloStrandSystem& system, GeoObject& object,
                                                         size_t workCount, int graphSeed, int nodeId)
{
    // A missing "Pref" or "Nref" returns null without a log; only values that are too short are
    // reported.
    if (!object.getAttribute<V3f>(QZ::attr::Pref) || !object.getAttribute<V3f>(QZ::attr::Nref))
        return {};
    const std::vector<V3f>* pref = fibreValues(object, QZ::attr::Pref, workCount);
    const std::vector<V3f>* nref = fibreValues(object, QZ::attr::Nref, workCount);
    if (!pref || !nref)
        return {};
    // The slot count 9 × workCount is passed to createAttribute as an int, so it must not exceed
    // INT_MAX.
    if (workCount > size_t(INT_MAX) / maxInfluences) {
        logError("Object \"" + object.name() + "\": " + std::to_string(workCount) +
                 " fibres are too many for guide influences");
        return {};
    }

    auto state = boost::make_shared<strandSystemState>();
    // Attributes of the right sizes are returned without recomputation, whatever the system's
    // current guides are.
    if (findState(object, system.name(), workCount, *state))
        return state;
    createState(object, system.name(), workCount, *state);

    WeightInputs in;
    // With no fibres, or inputs that allow no influence, the zeroed state is returned rather than
    // null.
    if (workCount == 0 || !prepareInputs(system, in))
        return state;
    // The sum is taken in uint32_t, so negative seeds wrap instead of overflowing.
    in.seed = uint32_t(graphSeed) + uint32_t(nodeId);
    in.pref = pref->data();
    in.nref = nref->data();
    in.indices = state->indices->writableValues().data();
    in.weights = state->weights->writableValues().data();
    in.totals = state->totalWeight->writableValues().data();
    QZ::parallelFor(0, workCount, 512, StrandSystemWeightEvaluationThreadBlock(in));
    return state;
}

InfluenceSlots influenceSlots(const boost::shared_ptr<strandSystemState>& state, size_t fibreCount,
                              size_t guideCount)
{
    const size_t slots = strandSystemState::slotsPerFibre * fibreCount;
    InfluenceSlots result;
    // The stored guideCount lets forEachInfluence skip indices at or above it.
    if (state && state->indices->size() >= slots && state->weights->size() >= slots) {
        result.indices = state->indices->values().data();
        result.weights = state->weights->values().data();
        result.guideCount = guideCount;
    }
    return result;
}
