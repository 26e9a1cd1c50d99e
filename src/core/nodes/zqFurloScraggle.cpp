#include "zqFurloScraggle.h"

#include "ExprNoise.h"
#include "FibreSeed.h"
#include "GeoNames.h"
#include "zqFurloGraph.h"

#include <Imath/ImathQuat.h>
#include <Imath/ImathRandom.h>

#include <algorithm>
#include <cmath>

using Imath::V3d;
using Imath::V3f;
namespace attr = QZ::attr;

namespace {

/// Whether the parameter has the same value at every element and vertex.
/// `n` turned by the shortest-arc rotation that takes the unit vector `from`
/// to the unit vector `to`.
V3f turned(const V3f& from, const V3f& to, const V3f& n)
{
    const float c = from ^ to;
    if (c >= 0.0f) {
        // Rodrigues' formula with sin·axis = from × to and cosine c, stable
        // while c is not near -1.
        const V3f v = from % to;
        return n * c + (v % n) + v * ((v ^ n) / (1.0f + c));
    }
    Imath::Quatf rotation;
    rotation.setRotation(from, to);
    return rotation.rotateVector(n);
}

} // namespace

void zqFurloScraggle::declareParameters()
{
    declareFloat("scraggle", 0.1f, "Scraggle");
    declareFloat("rootScraggle", 1.0f, "Root Scraggle");
    declareFloat("tipScraggle", 1.0f, "Tip Scraggle");
    declareFloat("scraggleMultiplier", 1.0f, "Scraggle Multiplier");
    declareFloat("scraggleRandom", 0.0f, "Scraggle Random");
    declareFloat("scraggleFrequency", 3.0f, "Scraggle Frequency");
    declareFloat("scraggleShift", 0.0f, "Scraggle Shift");
    mMaintainLengthParameter = declareBool("maintainLength", true, "Maintain Length");
    declareFloat("percent", 1.0f, "Percentage");
}

bool zqFurloScraggle::beginObject()
{
    QZ::GeoObject& object = *mCurrentObject;
    std::string problem = findFibreArrays(object, mFibres);
    const size_t fibres = mFibres.fibreCount();
    if (problem.empty()) {
        mPref = object.findValues<V3f>(attr::Pref, fibres);
        mNref = object.findValues<V3f>(attr::Nref, fibres);
        if (!mPref || !mNref)
            problem = "lacks \"Pref\" or \"Nref\" (V3f) for every fibre";
    }
    if (!problem.empty()) {
        reportWarning("Fibres object \"" + object.name() + "\" " + problem + "; it is not scraggled.");
        endObject();
        return false;
    }
    std::vector<float>* lengths = object.findEditableValues<float>(attr::length, fibres);
    mLengths = lengths ? lengths->data() : nullptr;
    mMaintainLength = mMaintainLengthParameter && mMaintainLengthParameter->boolValue();
    const boost::shared_ptr<zqFurloGraph> owner = graph();
    mGraphSeed = owner->getInt("seed", 0);
    mNodeId = nodeId();

    // "scraggleRandom" and "percent" are taken before any fibre is bound: as
    // a block that has bound nothing yet evaluates them (every variable at
    // element 0, rand() before any vertex). Every block of the pass would
    // get the same, so they are taken once here, where no other thread is
    // moving the vertices an expression might read.
    DataBlock& block = threadData();
    mRandom = std::min(block.evaluator("scraggleRandom")->floatValue(), 1.0f);
    mPercent = block.evaluator("percent")->floatValue();
    return true;
}

void zqFurloScraggle::endObject()
{
    mFibres = FibreArrays();
    mPref = nullptr;
    mNref = nullptr;
    mLengths = nullptr;
}

zqFurloScraggle::Evaluators::Evaluators(DataBlock& block)
    : frequency(block.evaluator("scraggleFrequency")), shift(block.evaluator("scraggleShift")),
      tip(block.evaluator("tipScraggle")), root(block.evaluator("rootScraggle")), scraggle(block.evaluator("scraggle")),
      multiplier(block.evaluator("scraggleMultiplier"))
{
}

bool zqFurloScraggle::Evaluators::walkConstant() const
{
    return frequency->isConstant() && shift->isConstant();
}

bool zqFurloScraggle::Evaluators::strengthConstant() const
{
    return tip->isConstant() && root->isConstant() && scraggle->isConstant() && multiplier->isConstant();
}

void zqFurloScraggle::evaluateRange(const tbb::blocked_range<size_t>& range)
{
    DataBlock& block = threadData();
    const Evaluators e(block);
    // Parameters that read nothing per element or vertex are read once.
    Walk constantWalk{};
    Strength constantStrength{};
    const Walk* walk = nullptr;
    const Strength* strength = nullptr;
    if (e.walkConstant()) {
        constantWalk = {e.frequency->floatValue(), e.shift->floatValue(), e.frequency->floatValue()};
        walk = &constantWalk;
    }
    if (e.strengthConstant()) {
        constantStrength = {e.tip->floatValue(), e.root->floatValue(), e.scraggle->floatValue(),
                            e.multiplier->floatValue()};
        strength = &constantStrength;
    }
    Scratch scratch;
    for (size_t i = range.begin(); i != range.end(); ++i) {
        const float id = (*mFibres.ids)[i];
        if (!elementSelected(clampedInt(double(id))))
            continue;
        Imath::Rand32 random(fibreSeed(id, mGraphSeed, mNodeId));
        const float draw = random.nextf();
        if (draw > mPercent)
            continue;
        scraggleFibre(block, e, walk, strength, i, draw, scratch);
    }
    scratch.pending.finish(mMaintainLength, mLengths);
}

void zqFurloScraggle::scraggleFibre(DataBlock& block, const Evaluators& e, const Walk* walk, const Strength* strength,
                                    size_t fibre, float draw, Scratch& scratch)
{
    const V3f nref = (*mNref)[fibre];
    const V3f across = (nref + V3f(0.01f)).normalized();
    const int root = (*mFibres.roots)[fibre];
    const int count = (*mFibres.counts)[fibre];
    // Only parameters read per element or vertex need the variables bound.
    if (!walk || !strength) {
        block.setElement(int(fibre));
        block.setVertex(root);
    }
    V3f* P = mFibres.P->data() + root;
    const float* strandu = mFibres.strandu->data() + root;
    std::vector<float>& lengthRoom = scratch.pending.nextLengths();
    if (count > 1) {
        const float factor = 1.0f - draw * mRandom;
        if (scratch.directions.size() < size_t(count)) {
            scratch.directions.resize(size_t(count));
            scratch.samples.resize(size_t(count));
        }
        if (lengthRoom.size() < size_t(count))
            lengthRoom.resize(size_t(count));
        // Plain pointers: the compiler need not reload them after each store.
        V3f* directions = scratch.directions.data();
        V3d* samples = scratch.samples.data();
        float* lengths = lengthRoom.data();

        // The walk through the noise, along the fibre as it arrived: one
        // sample per vertex after the root.
        V3d p = V3d((*mPref)[fibre]) + V3d(double(fibre % 1000) * 100.0);
        const V3d step(nref);
        const V3d shiftAxis(across);
        for (int j = 1; j < count; ++j) {
            const V3f segment = P[j] - P[j - 1];
            const float L = segment.length();
            // The segment's direction; zero for a zero segment, which turns nothing.
            directions[j] = L > 0.0f ? segment * (1.0f / L) : V3f(0.0f);
            lengths[j] = L;
            Walk here;
            if (walk) {
                here = *walk;
            } else {
                block.setVertex(root + j);
                here.frequency = e.frequency->floatValue();
                here.shift = e.shift->floatValue();
                here.frequencyAgain = e.frequency->floatValue();
            }
            p += step * double(here.frequency) * double(L);
            samples[j] = p + shiftAxis * (double(here.frequencyAgain) * double(here.shift));
        }
        exprVnoise(samples + 1, samples + 1, size_t(count - 1));

        // Each vertex moves across the rest normal, turned by the rotation
        // that takes the direction of the rest normal to its segment's
        // (none for a zero rest normal or a zero segment)...
        const V3f from = nref.normalized();
        const bool turns = from != V3f(0.0f);
        for (int j = 1; j < count; ++j) {
            V3f n(float(samples[j].x), float(samples[j].y), float(samples[j].z));
            n -= nref * (n ^ nref);
            const V3f& to = directions[j];
            const V3f offsetDirection = turns && to != V3f(0.0f) ? turned(from, to, n) : n;
            Strength s;
            if (strength) {
                s = *strength;
            } else {
                block.setVertex(root + j);
                s.tip = e.tip->floatValue();
                s.root = e.root->floatValue();
                s.scraggle = e.scraggle->floatValue();
                s.multiplier = e.multiplier->floatValue();
            }
            const float u = strandu[j];
            const float amplitude = ((1.0f - u) * s.root + u * s.tip) * s.scraggle * factor * s.multiplier;
            const V3f moved = P[j] + offsetDirection * amplitude;
            // A parameter that is not finite, or a push beyond the float range, moves nothing.
            if (isFiniteVector(moved))
                P[j] = moved;
        }
    }
    // ...then, in order, each slides back to its incoming length from the
    // vertex before it, already moved.
    scratch.pending.add(P, count, fibre, mMaintainLength, mLengths);
}

void zqFurloScraggle::PendingFibres::add(V3f* P, int count, size_t index, bool maintainLength, float* lengths)
{
    Fibre& fibre = mFibres[mCount];
    fibre.P = P;
    fibre.count = count;
    fibre.index = index;
    if (++mCount == capacity)
        finish(maintainLength, lengths);
}

void zqFurloScraggle::PendingFibres::finish(bool maintainLength, float* lengths)
{
    if (maintainLength) {
        int longest = 0;
        for (int k = 0; k < mCount; ++k)
            longest = std::max(longest, mFibres[k].count);
        for (int j = 1; j < longest; ++j) {
            for (int k = 0; k < mCount; ++k) {
                Fibre& fibre = mFibres[k];
                if (j < fibre.count)
                    fibre.P[j] = atDistance(fibre.P[j - 1], fibre.P[j], fibre.lengths[size_t(j)]);
            }
        }
    }
    if (lengths) {
        for (int k = 0; k < mCount; ++k) {
            const Fibre& fibre = mFibres[k];
            double total = 0.0;
            for (int j = 1; j < fibre.count; ++j)
                total += double((fibre.P[j] - fibre.P[j - 1]).length());
            lengths[fibre.index] = float(total);
        }
    }
    mCount = 0;
}
