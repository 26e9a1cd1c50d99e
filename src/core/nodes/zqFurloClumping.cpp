/*
 * Pulls each selected fibre of every object towards the nearest clump fibre, taken from the first
 * object of the second input. Once per pass, beginEvaluate builds a strand system over the clump
 * fibres and a k-d tree of their rest roots. For each object, beginObject reads its arrays;
 * evaluateRange then binds the per-object settings in parallel and calls clumpFibre for each
 * fibre. clumpFibre rebuilds the fibre segment by segment along the clump's path and writes
 * positions and length only when all results are finite. Per-range counts of skipped fibres go
 * into shared counters that endObject reports, and endEvaluate releases the clump data.
 */
#include "zqFurloClumping.h"

#include "FibreSeed.h"
#include "GeoNames.h"
#include "zqFurloGraph.h"

#include <Imath/ImathMatrix.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

using Imath::M33f;
using QZ::V3f;
namespace attr = QZ::attr;

namespace {

const char* const spaceMenu[] = {"Local", "World", nullptr};
const char* const lengthHandlingMenu[] = {"Do Nothing", "Conform If Longer", nullptr};

// Menu indices: "World" is entry 1 of spaceMenu and "Conform If Longer" is entry 1 of
// lengthHandlingMenu.
constexpr int worldSpace = 1;
constexpr int conformIfLonger = 1;

bool isFinite(const V3f& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

} // namespace

void zqFurloClumping::declareParameters()
{
    declareFloat("weight", 1.0f, "Weight");
    declareFloat("weightRandom", 0.0f, "Weight Random");
    declareFloat("attractionBase", 1.0f, "Base Attraction");
    declareFloat("attractionTip", 1.0f, "Tip Attraction");
    declareFloat("attractionBias", 0.0f, "Attraction Bias");
    declareFloat("minDistance", 0.0f, "Min Distance");
    declareFloat("maxDistance", 0.1f, "Max Distance");
    declareFloat("twist", 0.0f, "Twist");
    declareFloat("flyAway", 0.0f, "Fly Away");
    beginSection("Geometry");
    declareInt("space", 0, "Space")->setMenu(spaceMenu);
    declareBool("maintainLength", true, "Maintain Length");
    declareInt("lengthHandling", 0, "Length Handling")->setMenu(lengthHandlingMenu);
    declareBool("obeyWeight", false, "Obey Weight");
}

bool zqFurloClumping::beginEvaluate(int)
{
    const int repeatEnds = graph()->getInt("repeatEnds", 0);
    mClumpSystem.reset();
    mClumpTree.reset();
    mClumpRoots.clear();

    const zqFurloData::Ptr sources = input(1);
    // Only the first object of the second input supplies clumps.
    const QZ::GeoObject::Ptr first = sources && sources->objectCount() > 0 ? sources->object(0) : QZ::GeoObject::Ptr();
    if (!first || first->kind() != QZ::KindFibres) {
        reportWarning("No fibres found in second input, clumping will be ignored.");
        return false;
    }
    mClumpSystem = boost::make_shared<zqFurloStrandSystem>(*first, repeatEnds);
    const std::vector<V3f>* rest = first->findValues<V3f>(attr::Pref);
    // positions only checks that the clump object has rest or current positions at all; the tree
    // takes its points from mClumpRoots.
    const std::vector<V3f>* positions = rest ? rest : first->findValues<V3f>(attr::P);
    if (!positions || positions->empty())
        return false;

    // One search point per clump fibre, so that a hit is always a clump
    // fibre: its rest root, or without "Pref" its root vertex. Fibres the
    // strand system could not load are left out of the tree.
    const std::vector<StrandGuide>& guides = mClumpSystem->guides();
    const float excluded = std::numeric_limits<float>::quiet_NaN();
    // Each slot starts as NaN and keeps its index, so a tree hit's index addresses guides()
    // directly.
    mClumpRoots.assign(guides.size(), V3f(excluded));
    for (size_t c = 0; c < guides.size(); ++c) {
        if (!guides[c].usable)
            continue;
        // With "Pref", the rest root is read by clump fibre index; a fibre past the end of "Pref"
        // keeps its NaN.
        if (rest && c < rest->size())
            mClumpRoots[c] = (*rest)[c];
        else if (!rest && !guides[c].points.empty())
            mClumpRoots[c] = guides[c].points.front();
    }
    mClumpTree = boost::make_shared<QZ::KDTree<float>>();
    mClumpTree->build(mClumpRoots);
    if (mClumpTree->empty()) {
        reportWarning("None of the fibres of \"" + first->name() +
                      "\" can serve as a clump (they lack \"numVertices\" or \"N\", or hold values that are not "
                      "finite); clumping will be ignored.");
        return false;
    }
    mClumpSystem->buildTrees();
    return true;
}

void zqFurloClumping::endEvaluate()
{
    mClumpSystem.reset();
    mClumpTree.reset();
    mClumpRoots.clear();
    // shrink_to_fit also returns the memory of the roots between passes, not just their count.
    mClumpRoots.shrink_to_fit();
}

bool zqFurloClumping::beginObject()
{
    const boost::shared_ptr<zqFurloGraph> owner = graph();
    mGraphSeed = owner->getInt("seed", 0);
    mNodeId = nodeId();
    // The counters are reset per object because endObject reports them under the object's name.
    mOutsideP = 0;
    mNotFinite = 0;
    // An object is clumped only when beginEvaluate built a tree; readFibres then warns about any
    // array that is missing.
    return mClumpTree && readFibres();
}

bool zqFurloClumping::readFibres()
{
    QZ::GeoObject& object = *mCurrentObject;
    mVertexCounts = object.findValues<int>(attr::numVertices);
    const size_t fibres = mVertexCounts ? mVertexCounts->size() : 0;
    mPositions = object.findEditableValues<V3f>(attr::P);
    const size_t vertices = mPositions ? mPositions->size() : 0;
    mRootIds = object.findValues<int>(attr::rootID, fibres);
    mIds = object.findValues<float>(attr::id, fibres);
    mRestRoots = object.findValues<V3f>(attr::Pref, fibres);
    mLengths = object.findEditableValues<float>(attr::length, fibres);
    // "strandu" is needed per vertex, whereas the other arrays are needed per fibre.
    mStrandU = object.findValues<float>(attr::strandu, vertices);
    // Motion offset and rotation (nine floats per fibre) are optional, are used only in world
    // space, and are left out of the check below.
    mMotionOffsets = object.findValues<V3f>(attr::motionOffset, fibres);
    mMotionRotations = object.findValues<float>(attr::motionRotation, 9 * fibres);

    std::string missing;
    auto need = [&missing](bool present, const char* what) {
        if (!present)
            missing += (missing.empty() ? "" : ", ") + std::string(what);
    };
    need(mVertexCounts, "\"numVertices\" (int)");
    need(mPositions, "\"P\"");
    need(mRootIds, "\"rootID\" (int)");
    need(mIds, "\"id\" (float)");
    need(mRestRoots, "\"Pref\"");
    need(mLengths, "\"length\" (float)");
    need(mStrandU, "\"strandu\" (float)");
    if (missing.empty())
        return true;
    reportWarning("Fibres object \"" + object.name() + "\" lacks one value per fibre or vertex of " + missing +
                  "; it is not clumped.");
    return false;
}

void zqFurloClumping::endObject()
{
    const std::string name = mCurrentObject->name();
    if (mOutsideP > 0)
        reportWarning(std::to_string(mOutsideP.load()) + " fibres of \"" + name +
                      "\" lie outside its \"P\" values; they are not clumped.");
    if (mNotFinite > 0)
        reportWarning(std::to_string(mNotFinite.load()) + " fibres of \"" + name +
                      "\" would get positions that are not finite (from their parameters or their values); "
                      "they are left as they came.");
}

void zqFurloClumping::evaluateRange(const tbb::blocked_range<size_t>& range)
{
    DataBlock& block = threadData();
    Evaluators e;
    e.weight = block.evaluator("weight");
    e.weightRandom = block.evaluator("weightRandom");
    e.attractionBase = block.evaluator("attractionBase");
    e.attractionTip = block.evaluator("attractionTip");
    e.attractionBias = block.evaluator("attractionBias");
    e.minDistance = block.evaluator("minDistance");
    e.maxDistance = block.evaluator("maxDistance");
    e.twist = block.evaluator("twist");
    e.flyAway = block.evaluator("flyAway");
    // The per-object settings see the first fibre, whichever range asks, so
    // that they do not depend on how the fibres are split among threads.
    block.setElement(0);
    const int firstRoot = (*mRootIds)[0];
    if (!mPositions->empty())
        block.setVertex(firstRoot >= 0 && size_t(firstRoot) < mPositions->size() ? firstRoot : 0);
    e.world = clampedInt(block.evaluator("space")->evaluate().x) == worldSpace;
    e.conform = clampedInt(block.evaluator("lengthHandling")->evaluate().x) == conformIfLonger;
    e.maintainLength = block.evaluator("maintainLength")->boolValue;
    e.obeyWeight = block.evaluator("obeyWeight")->boolValue;
    // When neither weight expression varies, the weight is evaluated once per fibre instead of
    // once per vertex.
    e.constantWeight = e.weight->isConstant() && e.weightRandom->isConstant();

    Scratch scratch;
    size_t outsideP = 0, notFinite = 0;
    for (size_t fibre = range.begin(); fibre != range.end(); ++fibre) {
        if (!elementSelected(clampedInt(double((*mIds)[fibre]))))
            continue;
        switch (clumpFibre(block, e, fibre, scratch)) {
        case Outcome::OutsideP:
            ++outsideP;
            break;
        case Outcome::NotFinite:
            ++notFinite;
            break;
        default:
            break;
        }
    }
    // Each range adds its counts to the shared counters once, not once per fibre.
    if (outsideP > 0)
        mOutsideP += outsideP;
    if (notFinite > 0)
        mNotFinite += notFinite;
}

zqFurloClumping::Outcome zqFurloClumping::clumpFibre(DataBlock& block, const Evaluators& e, size_t fibre,
                                                     Scratch& scratch) const
{
    const int64_t root = (*mRootIds)[fibre], count = (*mVertexCounts)[fibre];
    // The 64-bit sum keeps root + count from wrapping.
    if (root < 0 || count < 0 || root + count > int64_t(mPositions->size()))
        return Outcome::OutsideP;
    if (count == 0)
        return Outcome::Unchanged;
    const size_t r0 = size_t(root), n = size_t(count);

    block.setElement(int(fibre));
    // The parameters below are read at the fibre's root vertex.
    block.setVertex(int(r0));
    Imath::Rand32 generator(fibreSeed((*mIds)[fibre], mGraphSeed, mNodeId));
    const float twist = e.twist->floatValue();
    const float attractionBase = e.attractionBase->floatValue();
    const float attractionTip = e.attractionTip->floatValue();
    const float attractionBias = e.attractionBias->floatValue();
    const float flyAway = e.flyAway->floatValue();
    const float minDistance = e.minDistance->floatValue();
    const float maxDistance = e.maxDistance->floatValue();
    // N is the fibre's single random draw. It is shared by the distance factor, the weight
    // randomness, the fly-away choice and the twist, so these vary together per fibre.
    const float N = generator.nextf();

    scratch.hits.clear();
    // Searches from the fibre's rest root, with the fibre's own length as radius, for the single
    // nearest clump root; a fibre with none that close stays unchanged.
    if (mClumpTree->nearestWithin((*mRestRoots)[fibre], (*mLengths)[fibre], 1, scratch.hits) == 0)
        return Outcome::Unchanged;
    const StrandGuide& clump = mClumpSystem->guides()[scratch.hits.front().index];

    // F scales the attraction down: min 0, max 0.1 and N 0.5 give F = 1 - 0.05 = 0.95.
    const float F = 1.0f - (minDistance + (maxDistance - minDistance) * N);

    std::vector<V3f>& O = scratch.moved;
    O.assign(mPositions->begin() + std::ptrdiff_t(r0), mPositions->begin() + std::ptrdiff_t(r0 + n));

    auto weightAt = [&]() {
        float w = std::min(e.weight->floatValue(), 1.0f);
        const float wr = e.weightRandom->floatValue();
        // The weight is capped at 1 and then reduced by up to weightRandom of itself: weight 1,
        // weightRandom 0.5 and N 0.4 give 0.8. It reads whichever vertex the block has bound.
        return w - wr * w * N;
    };

    bool shrunk = false;
    // Conforming is skipped when obeyWeight is on and the root weight is not positive (NaN
    // included). Otherwise a fibre that is longer along its path than the clump fibre is shortened
    // to the clump's length.
    if (e.conform && !(e.obeyWeight && !(weightAt() > 0.0f))) {
        const float R = clump.length;
        if (R > 0.0f) {
            float S = 0.0f;
            for (size_t m = 1; m < n; ++m)
                S += (O[m] - O[m - 1]).length();
            if (S > R) {
                shrunk = true;
                // Every segment keeps its direction, scaled from the root.
                const float scale = R / S;
                // previous holds the unscaled vertex so that each segment is taken from the
                // original shape; a path length S of 2 against R = 1 halves every segment.
                V3f previous = O[0];
                for (size_t m = 1; m < n; ++m) {
                    const V3f segment = O[m] - previous;
                    previous = O[m];
                    O[m] = O[m - 1] + segment * scale;
                }
            }
        }
    }

    const V3f P0 = O[0];
    // In world space the root is shifted by the motion offset, and each later vertex is turned
    // about the root by the motion rotation and then shifted. Without motion values the offset is
    // zero and the rotation is M33f's default identity.
    const V3f offset = e.world && mMotionOffsets ? (*mMotionOffsets)[fibre] : V3f(0.0f);
    M33f rotation;
    if (e.world && mMotionRotations) {
        const float* m = mMotionRotations->data() + 9 * fibre;
        rotation = M33f(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
    }
    if (e.world)
        O[0] += offset;

    std::vector<V3f>& result = scratch.result;
    result.resize(n);
    result[0] = O[0];
    if (n > 1) {
        const bool biasZero = attractionBias == 0.0f;
        const bool twistZero = twist == 0.0f;
        // Fly-away fibres, whose draw N is at or below flyAway, get minus half the tip attraction,
        // which pushes the tip away from the clump.
        const float T = attractionTip * (flyAway >= N ? -0.5f : 1.0f);
        // This equals 2·N·twist, so the twist per fibre falls in [0, 2·twist).
        const float k = (2.0f * N - 1.0f) * twist + twist;
        const float biasBase = (1.0f - attractionBias) / 2.0f;
        const float fibreWeight = e.constantWeight ? weightAt() : 0.0f;
        float total = 0.0f;
        for (size_t m = 1; m < n; ++m) {
            const size_t x = r0 + m;
            float w = fibreWeight;
            if (!e.constantWeight) {
                block.setVertex(int(x));
                w = weightAt();
            }
            if (e.world)
                O[m] = (O[m] - P0) * rotation + P0 + offset;
            const V3f segment = O[m] - O[m - 1];
            const float Z = segment.length();
            total += Z;
            float u = (*mStrandU)[x];
            if (!biasZero)
                u = powf(biasBase, logf(u) / -0.693147180559945f);
            // V moves from the base attraction at the root to T at the tip, scaled by weight and
            // F; base 1, T 0.5, u 0.5, w 1 and F 0.95 give V = 0.7125.
            const float V = ((1.0f - u) * attractionBase + u * T) * w * F;
            if (V == 0.0f) {
                // Without attraction the segment stays as it is; a vertex
                // behind an unmoved one keeps its place to the bit.
                result[m] = result[m - 1] == O[m - 1] ? O[m] : result[m - 1] + segment;
                continue;
            }
            // The clump point is taken at the same arc length as this vertex along the fibre's own
            // path.
            const V3f target = clump.pointAtLength(total);
            V3f d = (target - result[m - 1]).normalized();
            if (!twistZero) {
                const V3f t = clump.tangentAtLength(total);
                // Adding the cross product with the clump's tangent turns the heading about that
                // tangent by an amount set by k.
                d = (d + (t % d) * k).normalized();
            }
            // V = 1 heads straight for the clump point with the segment's length, and V = 0 keeps
            // the segment. maintainLength restores length Z, because a blend of two directions
            // comes out shorter.
            V3f step = d * (Z * V) + segment * (1.0f - V);
            if (e.maintainLength)
                step = step.normalized() * Z;
            result[m] = result[m - 1] + step;
        }
    }

    if (e.world) {
        // The transposed rotation undoes the motion rotation about the new root. When nothing was
        // shortened, a vertex equal to its world-space input gets its stored position back exactly
        // rather than a round trip through the matrices.
        const M33f back = rotation.transposed();
        for (size_t m = 1; m < n; ++m)
            result[m] = !shrunk && result[m] == O[m] ? (*mPositions)[r0 + m]
                                                     : (result[m] - result[0]) * back + result[0] - offset;
        result[0] = P0;
    }

    float length = 0.0f;
    bool finite = isFinite(result[0]);
    for (size_t m = 1; m < n; ++m) {
        finite = finite && isFinite(result[m]);
        length += (result[m] - result[m - 1]).length();
    }
    // Nothing is written unless every vertex and the summed length are finite, so a failing fibre
    // keeps both its positions and its length.
    if (!finite || !std::isfinite(length))
        return Outcome::NotFinite;
    std::copy(result.begin(), result.end(), mPositions->begin() + std::ptrdiff_t(r0));
    (*mLengths)[fibre] = length;
    return Outcome::Clumped;
}
