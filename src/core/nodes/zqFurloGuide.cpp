/*
 * Bends the fibres of the first input towards the strands of a Guide Set given as the second
 * input, using each fibre's guide influence slots and total weight. beginEvaluate checks the guide
 * set and its five per-guide controls, beginObject reads the fibre arrays and influences,
 * evaluateRange handles blocks of fibres, and endObject reports the skip counts and clears every
 * per-object pointer. Each fibre is taken to its world position by its motion rotation and offset,
 * then turned towards the guide tangents, twisted about its main guide and attracted to it, in
 * that order, before it is brought back and written over "P". The root and its repeatEnds copies
 * never move, and a fibre whose result is not finite keeps its old points.
 */
#include "zqFurloGuide.h"

#include "FibreSeed.h"
#include "GeoNames.h"
#include "zqFurloGraph.h"
#include "zqFurloStrandSystem.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

using Imath::M33f;
using Imath::V3d;
using Imath::V3f;
namespace attr = QZ::attr;

namespace {

constexpr double pi = 3.14159265358979323846;
// Influence arrays hold this many slots per fibre, at maxInfluences * fibre; slot 0 is taken as
// the fibre's main guide.
constexpr int maxInfluences = int(strandSystemState::slotsPerFibre);

/// normalise(v) · length, with v in double: a weight far from 1 would
/// overflow the mix in float.
V3f withLength(const V3d& v, float length)
{
    return V3f(v.normalized() * double(length));
}

/// Walks the vertices the passes move, from the first after the root and
/// its copies: a vertex after a segment of no length joins the one before
/// it; for the others body(j, l, along) is called with the segment's
/// length l and the arc length `along` at its end.
template <typename Body>
void forEachSegment(int first, int count, const float* lengths, V3f* X, Body&& body)
{
    // Arc length is counted from vertex first - 1, so segments among the root copies add nothing;
    // with first = 1 and lengths 2, 0, 3 the body runs for j = 1 (along 2) and j = 3 (along 5),
    // and X[2] takes X[1].
    float along = 0.0f;
    for (int j = first; j < count; ++j) {
        const float l = lengths[j];
        along += l;
        if (l > 0.0f)
            body(j, l, along);
        else
            X[j] = X[j - 1];
    }
}

} // namespace

void zqFurloGuide::declareParameters()
{
    declareFloat("weight", 1.0f, "Weight");
    declareFloat("spread", 0.0f, "Spread");
}

bool zqFurloGuide::findControls(const zqFurloStrandSystem& guideSet, Controls& controls)
{
    const QZ::AttributeContainer& attributes = guideSet.guideAttributes();
    const size_t guides = guideSet.guides().size();
    controls.baseAttraction = attributes.findValues<float>("baseAttraction", guides);
    controls.tipAttraction = attributes.findValues<float>("tipAttraction", guides);
    controls.attractionBias = attributes.findValues<float>("attractionBias", guides);
    controls.twist = attributes.findValues<float>("twist", guides);
    controls.randomAttraction = attributes.findValues<float>("randomAttraction", guides);
    // All five controls must be found with one value per guide, or the node refuses the guide set.
    return controls.baseAttraction && controls.tipAttraction && controls.attractionBias && controls.twist &&
           controls.randomAttraction;
}

bool zqFurloGuide::beginEvaluate(int)
{
    // Cleared first so that a failed evaluation leaves no guide set, and beginObject then returns
    // false for every object.
    mGuideSet.reset();
    const zqFurloData::Ptr fibres = input(0), guides = input(1);
    const boost::shared_ptr<zqFurloObject> surface = fibres ? fibres->surface(0) : boost::shared_ptr<zqFurloObject>();
    const boost::shared_ptr<zqFurloStrandSystem> guideSet =
        guides ? guides->strandSystem() : boost::shared_ptr<zqFurloStrandSystem>();
    if (!guideSet || !guideSet->isGuideSet() || !findControls(*guideSet, mControls)) {
        reportError("A Guide Set is required as a second input");
        return false;
    }
    if (surface)
        guideSet->setSurface(surface->meshFn);
    mGuideSet = guideSet;
    // Chooses moved points and motion-rotated tangents in guidePoint and guideTangent.
    mStickToSurface = guideSet->stickToSurface();
    return true;
}

void zqFurloGuide::endEvaluate()
{
    mGuideSet.reset();
    mControls = Controls();
}

bool zqFurloGuide::beginObject()
{
    // Skip counts are per object: endObject reports and this clears them.
    mSkipped.clear();
    if (!mGuideSet || !readFibres())
        return false;
    const size_t fibres = mVertexCounts->size();
    mInfluences = influenceSlots(mGuideWeights, fibres, mGuideSet->guides().size());
    // A null result for either array makes the object unguided.
    mTotalWeights = mGuideWeights ? QZ::findValues(mGuideWeights->totalWeight, fibres) : nullptr;
    if (!mInfluences || !mTotalWeights) {
        reportWarning("Fibres object \"" + mCurrentObject->name() +
                      "\" has no guide influences (it needs \"Pref\" and \"Nref\"); it is not guided.");
        return false;
    }
    const boost::shared_ptr<zqFurloGraph> owner = graph();
    // A negative repeatEnds counts as 0; the fibre's first movable vertex is repeatEnds + 1.
    mRepeatEnds = std::max(0, owner->getInt("repeatEnds", 0));
    mGraphSeed = owner->getInt("seed", 0);
    mNodeId = nodeId();
    return true;
}

bool zqFurloGuide::readFibres()
{
    QZ::GeoObject& object = *mCurrentObject;
    mVertexCounts = object.findValues<int>(attr::numVertices);
    const size_t fibres = mVertexCounts ? mVertexCounts->size() : 0;
    // Only these per-fibre arrays are sized here; each fibre's range in "P" is checked in
    // evaluateRange.
    mRootIds = object.findValues<int>(attr::rootID, fibres);
    mIds = object.findValues<float>(attr::id, fibres);
    mPositions = object.findEditableValues<V3f>(attr::P);
    if (!mVertexCounts || !mRootIds || !mIds || !mPositions) {
        reportWarning("Fibres object \"" + object.name() +
                      "\" lacks one of \"P\", \"numVertices\", \"rootID\" (int) and \"id\" (float) for every fibre; "
                      "it is not guided.");
        return false;
    }
    // Without both motion attributes the fibres are taken as in their world position.
    mMotionOffsets = object.findValues<V3f>(attr::motionOffset, fibres);
    // Nine floats per fibre, read as a 3x3 matrix in motionRotation.
    mMotionRotations = object.findValues<float>(attr::motionRotation, 9 * fibres);
    // One of the two alone is ignored: both motion attributes are used or neither.
    if (!mMotionOffsets || !mMotionRotations) {
        mMotionOffsets = nullptr;
        mMotionRotations = nullptr;
    }
    // Optional: when null, no fibre length is updated.
    mLengths = object.findEditableValues<float>(attr::length, fibres);
    return true;
}

void zqFurloGuide::endObject()
{
    static const char* const reasons[SkipReasons] = {
        "lie outside its \"P\" values",
        "have no usable nearest guide",
        "have a spread that is not finite",
        "have a point, weight or guide control that is not finite, or would be moved beyond the float range",
    };
    mSkipped.reportEach(mCurrentObject->name(), reasons, [this](const std::string& text) { reportWarning(text); });
    // Dropping the object's arrays keeps the next object from reading this one's.
    mInfluences = InfluenceSlots();
    mTotalWeights = nullptr;
    mPositions = nullptr;
    mVertexCounts = nullptr;
    mRootIds = nullptr;
    mIds = nullptr;
    mMotionOffsets = nullptr;
    mMotionRotations = nullptr;
    mLengths = nullptr;
}

M33f zqFurloGuide::motionRotation(size_t fibre) const
{
    // Without motion rotations every fibre uses the identity.
    if (!mMotionRotations)
        return M33f();
    const float* m = mMotionRotations->data() + 9 * fibre;
    return M33f(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
}

Imath::Quatf zqFurloGuide::spreadRotation(Imath::Rand32& random, float amount, const M33f& M) const
{
    // A random direction of the upper half space, in the fibre's world frame.
    V3f v;
    float length;
    // Rejection sampling in the unit ball gives a uniform direction; zero and NaN lengths are
    // drawn again, so the division below is never by zero.
    do {
        v.x = 2.0f * random.nextf() - 1.0f;
        v.y = 2.0f * random.nextf() - 1.0f;
        v.z = 2.0f * random.nextf() - 1.0f;
        length = v.length();
    } while (!(length > 0.0f && length <= 1.0f));
    v /= length;
    // Folding y makes the direction lie on the side of the local up axis.
    v.y = std::abs(v.y);
    Imath::Quatf toDirection;
    // v * M maps the direction by the same row-vector rotation that guideFibre applies to the
    // fibre's points.
    toDirection.setRotation(V3f(0.0f, 1.0f, 0.0f), v * M);
    // amount lies in [-spread, spread]: 0 gives no turn, 1 the full turn, and a negative amount
    // turns the opposite way.
    return Imath::slerp(Imath::Quatf(), toDirection, amount).normalized();
}

V3f zqFurloGuide::guidePoint(const StrandGuide& guide, float at) const
{
    return mStickToSurface ? guide.movedPointAtLength(at) : guide.pointAtLength(at);
}

V3f zqFurloGuide::guideTangent(const StrandGuide& guide, float at) const
{
    return mStickToSurface ? guide.tangentAtLength(at) * guide.motionRotation : guide.tangentAtLength(at);
}

const V3f& zqFurloGuide::mainPoint(const Fibre& fibre, Scratch& scratch, int j, float along) const
{
    // Twist and attraction ask for the same vertex at the same arc length, so each main guide
    // point is found once per fibre; guideFibre resets the flags.
    if (!scratch.hasMainPoint[size_t(j)]) {
        scratch.mainPoints[size_t(j)] = guidePoint(*fibre.main, along);
        scratch.hasMainPoint[size_t(j)] = 1;
    }
    return scratch.mainPoints[size_t(j)];
}

void zqFurloGuide::evaluateRange(const tbb::blocked_range<size_t>& range)
{
    DataBlock& block = threadData();
    const ParameterEvaluator* weight = block.evaluator("weight");
    const ParameterEvaluator* spread = block.evaluator("spread");
    const std::vector<StrandGuide>& guides = mGuideSet->guides();
    // One scratch per block, reused by every fibre in it so its buffers are only resized.
    Scratch scratch;
    for (size_t i = range.begin(); i != range.end(); ++i) {
        const float id = (*mIds)[i];
        if (!elementSelected(clampedInt(double(id))))
            continue;
        Fibre fibre;
        fibre.index = i;
        fibre.totalWeight = (*mTotalWeights)[i];
        // A total weight of zero, below zero or NaN leaves the fibre as it is, without a warning.
        if (!(fibre.totalWeight > 0.0f))
            continue;
        const int64_t count = (*mVertexCounts)[i], root = (*mRootIds)[i];
        // Checked in 64 bits so root + count cannot overflow.
        if (root < 0 || count < 0 || root + count > int64_t(mPositions->size())) {
            noteSkip(OutsidePositions);
            continue;
        }
        fibre.count = int(count);
        fibre.first = mRepeatEnds + 1;
        // With repeatEnds 2, first is 3, so a fibre of 3 or fewer vertices has nothing to move.
        if (fibre.count <= fibre.first)
            continue;
        const int g0 = mInfluences.indices[maxInfluences * i];
        if (g0 < 0 || size_t(g0) >= guides.size() || !guides[size_t(g0)].usable) {
            noteSkip(NoMainGuide);
            continue;
        }
        fibre.main = &guides[size_t(g0)];
        fibre.mainIndex = size_t(g0);
        fibre.mainWeight = mInfluences.weights[maxInfluences * i];

        // Parameters are read at the fibre and its root; the turning pass moves the vertex along
        // the fibre.
        block.setElement(int(i));
        block.setVertex(int(root));
        Imath::Rand32 random(fibreSeed(id, mGraphSeed, mNodeId));
        fibre.draw = random.nextf();
        // The draw maps to [-1, 1] before scaling: draw 0.75 with spread 0.4 gives 0.2.
        const float amount = float((2.0 * double(fibre.draw) - 1.0) * double(spread->floatValue()));
        if (!std::isfinite(amount)) {
            noteSkip(SpreadNotFinite);
            continue;
        }
        Imath::Quatf turn;
        if (amount != 0.0f) {
            // turn outlives guideFibre's use of the pointer, as both stay within this iteration.
            turn = spreadRotation(random, amount, motionRotation(i));
            fibre.spread = &turn;
        }
        guideFibre(block, weight, fibre, scratch);
    }
}

void zqFurloGuide::guideFibre(DataBlock& block, const ParameterEvaluator* weight, Fibre& fibre, Scratch& scratch)
{
    const size_t count = size_t(fibre.count);
    V3f* P = mPositions->data() + (*mRootIds)[fibre.index];
    scratch.world.resize(count);
    scratch.segments.resize(count);
    scratch.lengths.resize(count);
    scratch.weights.resize(count);
    scratch.mainPoints.resize(count);
    // assign, not resize, so no cached main point of the fibre before survives.
    scratch.hasMainPoint.assign(count, 0);
    V3f* X = scratch.world.data();

    // The fibre in its world position: turned about its root, then moved.
    const M33f M = motionRotation(fibre.index);
    const V3f offset = mMotionOffsets ? (*mMotionOffsets)[fibre.index] : V3f(0.0f);
    // Only the root is offset; the other points are turned about it first.
    X[0] = P[0] + offset;
    double worldLength = 0.0;
    for (size_t j = 1; j < count; ++j) {
        X[j] = (P[j] - P[0]) * M + P[0] + offset;
        scratch.segments[j] = X[j] - X[j - 1];
        // In double: the squared length of a long finite segment can pass the float range.
        scratch.lengths[j] = float(V3d(scratch.segments[j]).length());
        worldLength += double(scratch.lengths[j]);
    }
    // Includes the segments among the root copies; the attraction pass divides arc length by this.
    fibre.worldLength = float(worldLength);

    turnTowardsTheGuides(block, weight, fibre, scratch);
    twistAboutTheMainGuide(fibre, scratch);
    attractToTheMainGuide(fibre, scratch);

    // Back to the local position; the root and its copies keep theirs.
    const M33f back = M.transposed();
    for (size_t j = size_t(fibre.first); j < count; ++j) {
        // Measured from X[0], so the offset is removed as well.
        X[j] = (X[j] - X[0]) * back + P[0];
        if (!isFiniteVector(X[j])) {
            noteSkip(NotFinite);
            return;
        }
    }
    // Written only once every moved point is finite.
    std::copy(X + fibre.first, X + count, P + fibre.first);
    if (mLengths) {
        double length = 0.0;
        for (size_t j = 1; j < count; ++j)
            length += (V3d(P[j]) - V3d(P[j - 1])).length();
        (*mLengths)[fibre.index] = float(length);
    }
}

void zqFurloGuide::turnTowardsTheGuides(DataBlock& block, const ParameterEvaluator* weight, const Fibre& fibre,
                                        Scratch& scratch) const
{
    const std::vector<StrandGuide>& guides = mGuideSet->guides();
    const StrandGuide* slotGuides[maxInfluences];
    float slotWeights[maxInfluences];
    int slots = 0;
    // Keeps only the slots that can add a tangent.
    forEachInfluence(mInfluences, fibre.index, [&](size_t guide, float w) {
        // A slot of no weight adds nothing; an unusable guide has no tangents to trust.
        if (w == 0.0f || !guides[guide].usable)
            return;
        slotGuides[slots] = &guides[guide];
        slotWeights[slots] = w;
        ++slots;
    });

    const int root = (*mRootIds)[fibre.index];
    const double W = double(fibre.totalWeight);
    V3f* X = scratch.world.data();
    forEachSegment(fibre.first, fibre.count, scratch.lengths.data(), X, [&](int j, float l, float along) {
        block.setVertex(root + j);
        // Weight is capped at 1 but not below; the attraction pass reuses it per vertex.
        const float w = std::min(weight->floatValue(), 1.0f);
        scratch.weights[size_t(j)] = w;
        // The guides' tangents are taken at the segment's midpoint.
        const float middle = along - l / 2.0f;
        V3f D(0.0f);
        for (int s = 0; s < slots; ++s)
            D += guideTangent(*slotGuides[s], middle) * (slotWeights[s] * w);
        D.normalize();
        if (fibre.spread)
            D = fibre.spread->rotateVector(D);
        const double Ww = W * double(w);
        // Each segment starts from the already turned previous vertex and keeps its length l; Ww =
        // 1 takes the guide direction D, Ww = 0 keeps the old one, and 0.5 mixes them equally.
        X[j] = X[j - 1] + withLength(V3d(D) * (double(l) * Ww) + V3d(scratch.segments[size_t(j)]) * (1.0 - Ww), l);
    });
}

void zqFurloGuide::twistAboutTheMainGuide(const Fibre& fibre, Scratch& scratch) const
{
    const float twist = (*mControls.twist)[fibre.mainIndex];
    // Only a positive twist turns: without one the pass leaves every vertex.
    if (!(twist * fibre.mainWeight > 0.0f))
        return;
    const StrandGuide& guide = *fibre.main;
    V3f* X = scratch.world.data();
    forEachSegment(fibre.first, fibre.count, scratch.lengths.data(), X, [&](int j, float, float along) {
        // Grows with arc length up to the guide's length and then holds; phi 1 is half a turn, so
        // twist 0.5 at half the guide's length with weight 1 turns by a quarter of pi.
        const float phi = twist * std::min(along / guide.length, 1.0f) * fibre.mainWeight;
        if (!(phi > 0.0f))
            return;
        const V3f T = guideTangent(guide, along);
        const V3f& p = mainPoint(fibre, scratch, j, along);
        V3f d = X[j] - p;
        // The vertex keeps its distance K from the main guide point and turns about the guide
        // tangent.
        const float K = d.length();
        if (K != 0.0f)
            d /= K;
        const V3f b = (T % d).normalized();
        const double angle = double(phi) * pi;
        X[j] = p + (d * float(std::cos(angle)) + b * float(std::sin(angle))).normalized() * K;
    });
}

void zqFurloGuide::attractToTheMainGuide(const Fibre& fibre, Scratch& scratch) const
{
    const size_t g0 = fibre.mainIndex;
    const float base = (*mControls.baseAttraction)[g0], tip = (*mControls.tipAttraction)[g0];
    const float bias = (*mControls.attractionBias)[g0], random = (*mControls.randomAttraction)[g0];
    V3f* X = scratch.world.data();
    // Attracting a vertex moves every vertex after it by the same step; the
    // steps are summed and each vertex takes those before it when reached.
    V3f moved(0.0f);
    forEachSegment(fibre.first, fibre.count, scratch.lengths.data(), X, [&](int j, float l, float along) {
        X[j] += moved;
        // Capped at 0.98; along is above zero here, since the body runs only for segments of
        // positive length.
        float u = std::min(along / fibre.worldLength, 0.98f);
        if (bias != 0.0f)
            u = powf((bias + 1.0f) / 2.0f, logf(u) / -0.693147180559945f);
        float h = (1.0f - u) * base + u * tip;
        // The random control lowers the strength by up to that fraction, scaled by the fibre's
        // draw.
        h = h - h * random * fibre.draw;
        h = h * scratch.weights[size_t(j)];
        if (!(h > 0.0f))
            return;
        V3f p = mainPoint(fibre, scratch, j, along);
        const V3f toGuide = p - X[j - 1];
        // The target is pulled within one segment length of the previous vertex, so one step
        // cannot stretch the segment past l.
        if (toGuide.length() > l)
            p = X[j - 1] + toGuide.normalized() * l;
        // The step is applied with the factor h twice: h·(h·p + (1 - h)·X - X).
        const V3f step = (p * h + X[j] * (1.0f - h) - X[j]) * h;
        X[j] += step;
        moved += step;
    });
}
