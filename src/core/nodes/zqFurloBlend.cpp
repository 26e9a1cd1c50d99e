/*
 * Moves each selected fibre of the first input's objects towards the fibre at the same index in
 * the object at the same place in the second input. beginObject finds the arrays and the match and
 * takes the random reduction once. evaluateRange then runs in parallel over the fibres, checks
 * each one and passes it to blendFibre, which mixes vertex by vertex and refreshes "length". Skip
 * reasons are noted along the way, and endObject turns them into warnings before clearing the
 * per-object pointers.
 */
#include "zqFurloBlend.h"

#include "FibreSeed.h"
#include "GeoNames.h"
#include "zqFurloGraph.h"

#include <Imath/ImathRandom.h>

#include <algorithm>
#include <cmath>

using Imath::V3d;
using Imath::V3f;
namespace attr = QZ::attr;

void zqFurloBlend::declareParameters()
{
    declareFloat("blend", 0.0f, "Blend");
    declareFloat("blendRandom", 0.0f, "Blend Random");
}

// Without both inputs there is nothing to blend towards, so the pass is refused.
bool zqFurloBlend::beginEvaluate(int)
{
    return input(0) && input(1);
}

bool zqFurloBlend::Fibres::holds(size_t i, int count) const
{
    const int64_t root = (*roots)[i];
    // The sum is taken in 64 bits so that a large root plus count cannot wrap; root 8 with count 4
    // fits a "P" of 12 values but not one of 11.
    return root >= 0 && count >= 0 && root + count <= int64_t(P->size());
}

bool zqFurloBlend::beginObject()
{
    mSkipped.clear();
    QZ::GeoObject& object = *mCurrentObject;
    mPositions = object.findEditableValues<V3f>(attr::P);
    mFibres.P = mPositions;
    mFibres.counts = object.findValues<int>(attr::numVertices);
    const size_t fibres = mFibres.fibreCount();
    mFibres.roots = object.findValues<int>(attr::rootID, fibres);
    mIds = object.findValues<float>(attr::id, fibres);
    std::string problem;
    if (!mFibres.P || !mFibres.counts || !mFibres.roots || !mIds)
        problem = "lacks one of \"P\", \"numVertices\", \"rootID\" (int) and \"id\" (float) for every fibre";
    else
        problem = findMatch();
    if (!problem.empty()) {
        reportWarning("Fibres object \"" + object.name() + "\" " + problem + "; it is not blended.");
        mMatch.reset(); // said already: nothing to add about how it differs
        endObject();
        return false;
    }
    // "length" is optional; without it blendFibre simply leaves lengths alone.
    mLengths = object.findEditableValues<float>(attr::length, fibres);
    const boost::shared_ptr<zqFurloGraph> owner = graph();
    mGraphSeed = owner->getInt("seed", 0);
    mNodeId = nodeId();

    // "blendRandom" is taken before any fibre is bound: as a block that has
    // bound nothing yet evaluates it (every variable at element 0, rand()
    // before any vertex). Every block of the pass would get the same, so it
    // is taken once here, where no other thread is moving the vertices an
    // expression might read.
    mBlendRandom = std::min(threadData().evaluator("blendRandom")->floatValue(), 1.0f);
    return true;
}

std::string zqFurloBlend::findMatch()
{
    // The object at the same place among the second input's objects as the
    // current one among the objects this cook has handled.
    const zqFurloData::Ptr second = input(1);
    // Matching is by position only: the third object handled is paired with the third object of
    // the second input, whatever their names.
    if (!second || size_t(mCurrentObjectIndex) >= second->objectCount())
        return "has no matching object in the second input (it has " +
               std::to_string(second ? second->objectCount() : 0) + " objects)";
    mMatch = second->object(size_t(mCurrentObjectIndex));
    const QZ::GeoObject& match = *mMatch;
    mMatchFibres.P = match.findValues<V3f>(attr::P);
    mMatchFibres.counts = match.findValues<int>(attr::numVertices);
    mMatchFibres.roots = match.findValues<int>(attr::rootID, mMatchFibres.fibreCount());
    if (match.kind() != QZ::KindFibres || !mMatchFibres.P || !mMatchFibres.counts || !mMatchFibres.roots)
        return "has no matching fibres in the second input: \"" + match.name() +
               "\" in its place is not a Fibres object with \"P\", \"numVertices\" and \"rootID\"";
    return std::string();
}

void zqFurloBlend::endObject()
{
    // mMatch is set only when findMatch succeeded, so an object rejected in beginObject gets no
    // second warning.
    if (mMatch)
        reportMismatch();
    if (mSkipped.noted(OutsidePositions) || mSkipped.noted(NotFinite))
        reportWarning("Some fibres of \"" + mCurrentObject->name() +
                      "\" lie outside its \"P\" values or have vertices whose blend is not finite or would move them "
                      "beyond the float range; they are left as they were.");
    mFibres = Fibres();
    mPositions = nullptr;
    mIds = nullptr;
    mLengths = nullptr;
    mMatch.reset();
    mMatchFibres = Fibres();
}

void zqFurloBlend::reportMismatch()
{
    std::vector<std::string> differences;
    // A count difference is reported even when every fibre here found a partner, as with 10 fibres
    // here against 12 there.
    if (mMatchFibres.fibreCount() != mFibres.fibreCount())
        differences.push_back("it has " + std::to_string(mFibres.fibreCount()) + " fibres, that one " +
                              std::to_string(mMatchFibres.fibreCount()));
    if (mSkipped.noted(OtherVertexCount))
        differences.push_back("some fibres have another vertex count");
    if (mSkipped.noted(MatchOutsidePositions))
        differences.push_back("some matching fibres lie outside that one's \"P\" values");
    if (differences.empty())
        return;
    std::string text;
    for (const std::string& difference : differences)
        text += (text.empty() ? "" : ", ") + difference;
    // Only reasons that leave whole fibres untouched choose the ending: 12 fibres against 10 makes
    // fibres 10 and 11 note NoMatchingFibre, so the warning says they were left; 10 against 12
    // gives every fibre a partner, so it says they were blended.
    const bool unmatched = mSkipped.noted(NoMatchingFibre) || mSkipped.noted(OtherVertexCount) ||
                           mSkipped.noted(MatchOutsidePositions);
    reportWarning("Fibres object \"" + mCurrentObject->name() + "\" does not match \"" + mMatch->name() +
                  "\" of the second input: " + text +
                  (unmatched ? "; the fibres without a match are left as they were."
                             : "; its fibres are blended with those in their places."));
}

int64_t zqFurloBlend::matchingRoot(size_t i, int count)
{
    // Fibres are paired by index alone, not by id.
    if (i >= mMatchFibres.fibreCount()) {
        noteSkip(NoMatchingFibre);
        return -1;
    }
    if ((*mMatchFibres.counts)[i] != count) {
        noteSkip(OtherVertexCount);
        return -1;
    }
    if (!mMatchFibres.holds(i, count)) {
        noteSkip(MatchOutsidePositions);
        return -1;
    }
    return (*mMatchFibres.roots)[i];
}

void zqFurloBlend::evaluateRange(const tbb::blocked_range<size_t>& range)
{
    DataBlock& block = threadData();
    const ParameterEvaluator* blend = block.evaluator("blend");
    for (size_t i = range.begin(); i != range.end(); ++i) {
        const float id = (*mIds)[i];
        if (!elementSelected(clampedInt(double(id))))
            continue;
        const int count = (*mFibres.counts)[i];
        // This object's own fibre is checked before anything is evaluated for it.
        if (!mFibres.holds(i, count)) {
            noteSkip(OutsidePositions);
            continue;
        }
        block.setElement(int(i));
        // Seeded per fibre from its id, the graph seed and this node's id, rather than drawing
        // from one generator shared across the range.
        Imath::Rand32 random(fibreSeed(id, mGraphSeed, mNodeId));
        const float W = random.nextf();
        // The reduction scales the blend: mBlendRandom 0.5 and a draw of 0.4 give 0.8 of "blend".
        // mBlendRandom was capped at 1 in beginObject, so for draws below 1 the reduction stays
        // above 0.
        blendFibre(block, blend, i, 1.0f - W * mBlendRandom);
    }
}

void zqFurloBlend::blendFibre(DataBlock& block, const ParameterEvaluator* blend, size_t fibre, float reduction)
{
    const int count = (*mFibres.counts)[fibre];
    // The match is checked per fibre, so each kind of mismatch is noted for reportMismatch.
    const int64_t matchRoot = matchingRoot(fibre, count);
    if (matchRoot < 0)
        return;
    const int root = (*mFibres.roots)[fibre];
    V3f* P = mPositions->data() + root;
    const V3f* target = mMatchFibres.P->data() + matchRoot;
    bool moved = false;
    for (int j = 0; j < count; ++j) {
        // Binding each vertex before evaluating lets "blend" vary along the fibre.
        block.setVertex(root + j);
        const float f = blend->floatValue() * reduction;
        // Blend 0 keeps the vertex to the bit, whatever the matching one holds.
        if (f == 0.0f)
            continue;
        // f = 1 lands on the matching vertex and 0.25 goes a quarter of the way. f is not clamped,
        // so values above 1 or below 0 carry the vertex past either end.
        const V3f mixed = target[j] * f + P[j] * (1.0f - f);
        if (isFiniteVector(mixed)) {
            P[j] = mixed;
            moved = true;
        } else if (isFiniteVector(P[j])) {
            noteSkip(NotFinite);
        }
    }
    // The length is summed in double from the blended vertices so that it follows the new shape. A
    // fibre with no moved vertex keeps its stored length.
    if (moved && mLengths) {
        double length = 0.0;
        for (int j = 1; j < count; ++j)
            length += (V3d(P[j]) - V3d(P[j - 1])).length();
        (*mLengths)[fibre] = float(length);
    }
}
