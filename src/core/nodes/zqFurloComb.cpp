/*
 * Bends each selected fibre of the current object towards the guides of a groom taken from the
 * second input. beginEvaluate holds the groom for the pass. beginObject binds the object's arrays
 * and its guide influence slots. evaluateRange then works through fibres on worker threads,
 * drawing a per-fibre weight and spread before combFibre rebuilds the vertices past the repeated
 * root ends. Fibres left alone are marked by reason in atomic flags; endObject reports each reason
 * and drops the object's pointers, so beginObject must succeed before any range of that object
 * runs.
 */
#include "zqFurloComb.h"

#include "FibreSeed.h"
#include "GeoNames.h"
#include "zqFurloGraph.h"
#include "zqFurloStrandSystem.h"

#include <Imath/ImathMatrix.h>
#include <Imath/ImathQuat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

using Imath::M33f;
using Imath::V3d;
using QZ::V3f;
namespace attr = QZ::attr;

namespace {

constexpr size_t slotsPerFibre = strandSystemState::slotsPerFibre;
constexpr double pi = 3.14159265358979323846;

bool isFinite(const V3f& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

} // namespace

void zqFurloComb::declareParameters()
{
    declareFloat("weight", 1.0f, "Weight");
    declareFloat("weightRandom", 0.0f, "Weight Random");
    declareFloat("spread", 0.0f, "Spread");
}

bool zqFurloComb::beginEvaluate(int)
{
    // Cleared first so that a failed pass keeps no groom from an earlier one; beginObject returns
    // false while it is empty.
    mGroom.reset();
    zqFurloData::Ptr groomData = input(1);
    if (!groomData)
        return false;
    boost::shared_ptr<zqFurloStrandSystem> system = groomData->strandSystem();
    if (!system)
        return false;
    if (system->systemType() != zqFurloStrandSystem::groomType) {
        reportError("A Groom is required as a second input");
        return false;
    }
    mGroom = system;
    return true;
}

void zqFurloComb::endEvaluate()
{
    mGroom.reset();
}

bool zqFurloComb::beginObject()
{
    // The skip flags belong to one object: cleared here so endObject reports only this object's
    // fibres.
    for (std::atomic<bool>& skipped : mSkipped)
        skipped = false;
    if (!mGroom || !readFibres())
        return false;
    const size_t fibres = mVertexCounts->size();
    // Either the slots come back empty or the total weights null when there are no guide weights,
    // and the object is then not combed.
    mInfluences = influenceSlots(mGuideWeights, fibres, mGroom->guides().size());
    mTotalWeights = mGuideWeights ? QZ::findValues(mGuideWeights->totalWeight, fibres) : nullptr;
    if (!mInfluences || !mTotalWeights) {
        // No "Pref" and "Nref" to weight the guides by: nothing to follow.
        reportWarning("Fibres object \"" + mCurrentObject->name() +
                      "\" has no guide influences (it needs \"Pref\" and \"Nref\"); it is not combed.");
        return false;
    }
    const boost::shared_ptr<zqFurloGraph> owner = graph();
    // A negative repeatEnds counts as 0; combFibre keeps the first repeatEnds + 1 vertices in
    // place.
    mRepeatEnds = std::max(0, owner->getInt("repeatEnds", 0));
    mGraphSeed = owner->getInt("seed", 0);
    mNodeId = nodeId();
    return true;
}

bool zqFurloComb::readFibres()
{
    QZ::GeoObject& object = *mCurrentObject;
    mVertexCounts = object.findValues<int>(attr::numVertices);
    // With no numVertices the count is 0 and the other lookups still run, so the single check
    // below covers all five arrays.
    const size_t fibres = mVertexCounts ? mVertexCounts->size() : 0;
    mRootIds = object.findValues<int>(attr::rootID, fibres);
    mIds = object.findValues<float>(attr::id, fibres);
    mRestNormals = object.findValues<V3f>(attr::Nref, fibres);
    mPositions = object.findEditableValues<V3f>(attr::P);
    if (mVertexCounts && mRootIds && mIds && mRestNormals && mPositions)
        return true;
    reportWarning("Fibres object \"" + object.name() +
                  "\" lacks one of \"P\", \"numVertices\", \"rootID\" (int), \"id\" (float) and \"Nref\" "
                  "for every fibre; it is not combed.");
    return false;
}

void zqFurloComb::endObject()
{
    static const char* const reasons[SkipReasons] = {
        "lie outside its \"P\" values",
        "have a segment or rest normal that is not finite, or would be moved beyond the float range",
        "have a weight that is not finite",
        "have a spread that is not finite",
    };
    // Each reason is reported at most once per object, however many fibres hit it.
    for (int reason = 0; reason < SkipReasons; ++reason)
        if (mSkipped[reason])
            reportWarning("Some fibres of \"" + mCurrentObject->name() + "\" " + reasons[reason] +
                          "; they are left as they were.");
    mInfluences = InfluenceSlots();
    mTotalWeights = nullptr;
    mPositions = nullptr;
    mVertexCounts = nullptr;
    mRootIds = nullptr;
    mIds = nullptr;
    mRestNormals = nullptr;
}

void zqFurloComb::evaluateRange(const tbb::blocked_range<size_t>& range)
{
    DataBlock& block = threadData();
    const ParameterEvaluator* weightRandom = block.evaluator("weightRandom");
    const ParameterEvaluator* weight = block.evaluator("weight");
    const ParameterEvaluator* spread = block.evaluator("spread");
    Scratch scratch;
    for (size_t j = range.begin(); j != range.end(); ++j) {
        const float id = (*mIds)[j];
        // Fibres are selected by their id rounded to an int, not by their index.
        if (!elementSelected(clampedInt(double(id))))
            continue;
        const int64_t count = (*mVertexCounts)[j], root = (*mRootIds)[j];
        // In 64 bits so root + count cannot wrap; a fibre whose vertices would run past P is
        // skipped rather than read out of range.
        if (root < 0 || count < 0 || root + count > int64_t(mPositions->size())) {
            noteSkip(OutsidePositions);
            continue;
        }
        // Seeded from the fibre's id, the graph seed and the node, so a fibre draws the same
        // number however the fibres are split into ranges.
        Imath::Rand32 generator(fibreSeed(id, mGraphSeed, mNodeId));
        // Bound before the parameters are read so that per-element and per-vertex expressions see
        // this fibre and its root vertex.
        block.setElement(int(j));
        block.setVertex((*mRootIds)[j]);
        const float wr = weightRandom->floatValue();
        const float w = weight->floatValue();
        // One draw serves both the weight and the spread.
        const float r = generator.nextf();
        const float sp = spread->floatValue();
        // The spread angle lies within [-sp * pi, sp * pi]; e.g. sp 0.5 and r 0.4 give (0.8 - 1) *
        // 0.5 * pi = -0.1 pi.
        const float angle = float((2.0 * double(r) - 1.0) * double(sp) * pi);

        // W is w * (1 - wr * r) scaled by the fibre's total guide weight; e.g. w 1, wr 0.5, r 0.4
        // and a total of 1 give 0.8.
        const float W = (w - w * wr * r) * (*mTotalWeights)[j];
        // A weight of zero or below leaves the fibre as it is without a warning; NaN fails this
        // test and is caught below.
        if (W <= 0.0f)
            continue;
        if (!std::isfinite(W)) {
            noteSkip(WeightNotFinite);
            continue;
        }
        if (!std::isfinite(angle)) {
            noteSkip(SpreadNotFinite);
            continue;
        }
        const V3f& restNormal = (*mRestNormals)[j];
        if (!isFinite(restNormal)) {
            noteSkip(NotFinite);
            continue;
        }
        const V3f n = restNormal.normalized();
        // Half-angle form of a turn by angle about the normalized rest normal; it is passed on
        // only when the angle is not zero.
        const Imath::Quatf turn(std::cos(angle / 2.0f), n * std::sin(angle / 2.0f));
        combFibre(j, W, angle != 0.0f ? &turn : nullptr, scratch);
    }
}

void zqFurloComb::combFibre(size_t fibre, float weight, const Imath::Quatf* spread, Scratch& scratch)
{
    const int64_t count = (*mVertexCounts)[fibre], root = (*mRootIds)[fibre];
    const int64_t first = int64_t(mRepeatEnds) + 1; // vertices before it keep their place
    // With repeatEnds 2 the root and its two copies stay put, and a fibre of three vertices or
    // fewer is left untouched.
    if (count <= first)
        return;

    V3f* P = mPositions->data() + root;
    scratch.segments.resize(size_t(count));
    scratch.moved.resize(size_t(count));
    // All segments are taken from the unmoved vertices first, so the rebuilt fibre keeps the
    // original segment lengths and a non-finite segment anywhere leaves the whole fibre unchanged.
    for (int64_t m = 1; m < count; ++m) {
        scratch.segments[size_t(m)] = P[m] - P[m - 1];
        if (!isFinite(scratch.segments[size_t(m)])) {
            noteSkip(NotFinite);
            return;
        }
    }

    // Each slot's guide tangents are turned from the guide's normal into the fibre's rest normal.
    const std::vector<StrandGuide>& guides = mGroom->guides();
    const V3f restNormal = (*mRestNormals)[fibre].normalized();
    size_t slotGuides[slotsPerFibre];
    float slotWeights[slotsPerFibre];
    M33f slotRotations[slotsPerFibre];
    size_t slots = 0;
    // Kept slots are packed at the front of the fixed arrays, and slots counts them.
    forEachInfluence(mInfluences, fibre, [&](size_t guide, float w) {
        // A slot of no weight adds nothing; an unusable guide is in no tree and has no tangents to trust.
        if (w == 0.0f || !guides[guide].usable)
            return;
        Imath::Quatf rotation;
        // Carries the guide's normal onto the fibre's rest normal, so the guide's tangents are
        // applied in the fibre's own orientation.
        rotation.setRotation(guides[guide].normal.normalized(), restNormal);
        slotGuides[slots] = guide;
        slotWeights[slots] = w;
        slotRotations[slots] = rotation.toMatrix33();
        ++slots;
    });

    V3f* moved = scratch.moved.data();
    // The kept vertices seed moved, so moved[first - 1] anchors the first rebuilt segment.
    std::copy(P, P + first, moved);
    const double W = double(weight);
    float along = 0.0f;
    for (int64_t m = first; m < count; ++m) {
        const V3f& segment = scratch.segments[size_t(m)];
        // In double: the squared length of a long finite segment can pass the float range.
        const float b = float(V3d(segment).length());
        // along is the arc length to the end of segment m on the unmoved fibre; middle below is
        // that segment's midpoint, where the guides are sampled.
        along += b;
        // A zero-length segment stays zero length: its vertex sits on the rebuilt previous one.
        if (b == 0.0f) {
            moved[m] = moved[m - 1];
            continue;
        }
        V3f D(0.0f);
        const float middle = along - b / 2.0f;
        for (size_t s = 0; s < slots; ++s)
            D += slotWeights[s] * (guides[slotGuides[s]].tangentAtLength(middle) * slotRotations[s]);
        // Only the direction of the weighted guide tangents is used.
        D.normalize();
        if (spread)
            D = spread->rotateVector(D);
        // In double: a weight far above 1 would overflow the blend in float.
        const V3d blend = V3d(D) * (W * double(b)) + V3d(segment) * (1.0 - W);
        // The blend is rescaled to the segment length b: W 1 follows the guides, W 0 keeps the
        // segment's direction. E.g. b 2, W 0.5, D (0,1,0) and segment (2,0,0) give blend (1,1,0)
        // and a new segment of about (1.414, 1.414, 0).
        moved[m] = moved[m - 1] + V3f(blend.normalized() * double(b));
        if (!isFinite(moved[m])) {
            noteSkip(NotFinite);
            return;
        }
    }
    // Written back only once every vertex came out finite, so a skipped fibre is left exactly as
    // it was.
    std::copy(moved + first, moved + count, P + first);
}
