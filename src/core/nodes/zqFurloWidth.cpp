/*
 * Writes a "width" attribute onto fibres objects. beginEvaluate checks whether input 1 carries a
 * strand system that is not a guide set and has guide widths; if so, that groom's widths scale
 * each fibre. beginObject reads the graph's width settings, checks the fibres in readFibres, works
 * out where each fibre's widths start and creates the attribute. evaluateRange gives every fibre a
 * factor from its seeded random value, the global width and the groom, and profileFibre fills that
 * fibre's widths. endEvaluate releases the groom and the offset table.
 */
#include "zqFurloWidth.h"

#include "FibreSeed.h"
#include "GeoNames.h"
#include "zqFurloGraph.h"
#include "zqFurloStrandSystem.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

using QZ::V3f;
namespace attr = QZ::attr;

namespace {

/// Widths per fibre: one per vertex, or one per varying position (two fewer).
int64_t widthCount(int vertices, bool varying)
{
    // Example: 5 vertices give 5 widths, or 3 when varying; 1 vertex gives 0 when varying, never a
    // negative count.
    return varying ? std::max(vertices - 2, 0) : vertices;
}

} // namespace

void zqFurloWidth::declareParameters()
{
    declareFloat("widthMultiplier", 1.0f, "Width Multiplier");
    declareFloat("widthRandom", 0.0f, "Width Random");
    declareFloat("baseWidth", 0.2f, "Base Width");
    declareFloat("baseParameter", 0.0f, "Base Parameter");
    declareFloat("tipWidth", 0.1f, "Tip Width");
    declareFloat("tipParameter", 1.0f, "Tip Parameter");
    declareFloat("minimumWidth", 1e-05f, "Minimum Width");
}

bool zqFurloWidth::beginEvaluate(int)
{
    mOutput->annotate(QZ::KindFibres, attr::width, "width");
    mGroom.reset();
    mGroomWidths = nullptr;
    zqFurloData::Ptr groomData = input(1);
    boost::shared_ptr<zqFurloStrandSystem> system;
    if (groomData)
        system = groomData->strandSystem();
    // A groom is kept only when its guide widths are found, so mGroom set implies mGroomWidths
    // set.
    if (system && !system->isGuideSet()) {
        mGroomWidths = system->guideAttributes().findValues<float>(attr::width, system->guides().size());
        if (mGroomWidths)
            mGroom = system;
    }
    return true;
}

void zqFurloWidth::endEvaluate()
{
    mGroom.reset();
    mGroomWidths = nullptr;
    mFirstWidth.clear();
    // shrink_to_fit also frees the table's memory between evaluations.
    mFirstWidth.shrink_to_fit();
}

bool zqFurloWidth::beginObject()
{
    const boost::shared_ptr<zqFurloGraph> owner = graph();
    mVarying = owner->getInt("varyingInterp", 0) == 1;
    mGlobalWidth = owner->getFloat("width", 1.0f);
    mGraphSeed = owner->getInt("seed", 0);
    mNodeId = nodeId();
    if (!readFibres())
        return false;

    const size_t fibres = mVertexCounts->size();
    // One width per vertex, the fibres packed one after the other: the
    // widths then start where the fibres' vertices do, and "rootID" finds
    // them without a table of its own.
    bool packed = !mVarying;
    // Summed as int64_t, so the check below sees a total past INT32_MAX instead of an overflowed
    // int.
    int64_t total = 0;
    for (size_t i = 0; i < fibres; ++i) {
        // Example: counts 3 and 4 with rootIDs 0 and 3 are packed; rootIDs 0 and 5 are not.
        packed = packed && (*mRootIds)[i] == total;
        total += widthCount((*mVertexCounts)[i], mVarying);
    }
    if (total > int64_t(INT32_MAX)) {
        reportError("Fibres object \"" + mCurrentObject->name() + "\" would need more width values than fit; "
                    "no widths are written.");
        return false;
    }
    mFirstWidth.clear();
    // Offsets are the running sums of the width counts. Example, varying, with counts 5 and 4:
    // offsets 0 and 3, total 5.
    if (!packed) {
        mFirstWidth.resize(fibres);
        int first = 0;
        for (size_t i = 0; i < fibres; ++i) {
            mFirstWidth[i] = first;
            first += int(widthCount((*mVertexCounts)[i], mVarying));
        }
    }
    mCurrentObject->removeAttribute(attr::width);
    mWidths = mCurrentObject->createAttribute<float>(attr::width, int(total), 0)->writableValues().data();

    // With no groom, the slots are empty and groomFactor then gives 1.
    mInfluences = mGroom ? influenceSlots(mGuideWeights, fibres, mGroom->guides().size()) : InfluenceSlots();
    return true;
}

bool zqFurloWidth::readFibres()
{
    const QZ::GeoObject& object = *mCurrentObject;
    mPositions = object.findValues<V3f>(attr::P);
    mVertexCounts = object.findValues<int>(attr::numVertices);
    mRootIds = object.findValues<int>(attr::rootID);
    mIds = object.findValues<float>(attr::id);
    std::string problem;
    if (!mPositions || !mVertexCounts || !mRootIds || !mIds) {
        problem = "lacks one of \"P\", \"numVertices\", \"rootID\" (int) and \"id\" (float)";
    } else if (mRootIds->size() < mVertexCounts->size() || mIds->size() < mVertexCounts->size()) {
        problem = "has fewer \"rootID\" or \"id\" values than fibres";
    } else {
        const int64_t vertices = int64_t(mPositions->size());
        for (size_t i = 0; i < mVertexCounts->size() && problem.empty(); ++i) {
            // int64_t keeps first + count from overflowing.
            const int64_t first = (*mRootIds)[i], count = (*mVertexCounts)[i];
            if (first < 0 || count < 0 || first + count > vertices)
                problem = "has fibre " + std::to_string(i) + " outside its \"P\" values";
        }
        // Vertex indices are passed to setVertex as int, so the count must fit.
        if (problem.empty() && vertices > int64_t(INT32_MAX))
            problem = "has too many vertices";
    }
    if (problem.empty())
        return true;
    reportError("Fibres object \"" + object.name() + "\" " + problem + "; no widths are written.");
    return false;
}

float zqFurloWidth::groomFactor(size_t fibre) const
{
    return mInfluences ? weightedSum(mInfluences, fibre, *mGroomWidths) : 1.0f;
}

bool zqFurloWidth::ProfileEvaluators::constant() const
{
    for (const ParameterEvaluator* e : {multiplier, baseWidth, baseParameter, tipWidth, tipParameter, minimumWidth})
        if (!e->isConstant())
            return false;
    return true;
}

zqFurloWidth::Profile::Profile(const ProfileEvaluators& e)
    : multiplier(e.multiplier->floatValue()), baseWidth(e.baseWidth->floatValue()),
      baseParameter(e.baseParameter->floatValue()), tipWidth(e.tipWidth->floatValue()),
      tipParameter(e.tipParameter->floatValue()), minimumWidth(e.minimumWidth->floatValue())
{
}

float zqFurloWidth::Profile::widthAt(float u, float factor) const
{
    // Example: baseParameter 0, tipParameter 1 and u 0.5 give o of about 0.5. With base width 0.2
    // and tip width 0.1, the width is then 0.15 times factor and multiplier. The small epsilon
    // keeps the division finite when both parameters are equal.
    const float o = std::min(std::max(u - baseParameter, 0.0f) / (tipParameter - baseParameter + 1.1920929e-7f), 1.0f);
    return ((1.0f - o) * baseWidth + o * tipWidth) * factor * multiplier;
}

void zqFurloWidth::profileFibre(DataBlock& block, const ProfileEvaluators& e, const Profile* constant, size_t fibre,
                                float factor, std::vector<double>& distances)
{
    const int n = (*mVertexCounts)[fibre];
    const V3f* P = mPositions->data() + (*mRootIds)[fibre];
    const int root = (*mRootIds)[fibre];
    // The profile follows the running sum of squared segment lengths:
    // distances[k] up to vertex k.
    distances.resize(size_t(std::max(n, 1)));
    distances[0] = 0.0;
    double total = 0.0;
    for (int k = 1; k < n; ++k) {
        total += double((P[k] - P[k - 1]).length2());
        distances[size_t(k)] = total;
    }
    // Example: segments of length 1 and 1 give sums 0, 1 and 2, so the middle vertex sits at 0.5.
    // A fibre whose vertices all coincide gets 0 everywhere.
    auto parameterAt = [total](double D) { return total > 0.0 ? float(std::min(D / total, 1.0)) : 0.0f; };
    float* widths = mWidths + (mFirstWidth.empty() ? root : mFirstWidth[fibre]);

    if (constant && !mVarying) {
        // One width per vertex from one profile: a plain loop the compiler can vectorise.
        const float minimum = constant->minimumWidth;
        for (int j = 0; j < n; ++j) {
            const float width = constant->widthAt(parameterAt(distances[size_t(j)]), factor);
            // Written so that a NaN width also comes out as the minimum.
            widths[j] = width > minimum ? width : minimum;
        }
        return;
    }

    const int m = int(widthCount(n, mVarying));
    // Example, varying with 5 vertices: m is 3 and step is 5/3. x is then 0, 1.67 and 3.33, so J
    // is 0, 1 and 3 with fractions 0, 0.67 and 0.33. J + 1 never passes the last vertex, since
    // lastJ is n - 2. When m is 0, the loop does not run.
    const float step = float(n) / float(m);
    const int lastJ = mVarying ? n - 2 : n - 1;
    // Moves the block's vertex when the profile varies, so the root vertex set in evaluateRange no
    // longer holds after this.
    auto profileAt = [&](int vertex) {
        if (constant)
            return *constant;
        block.setVertex(vertex);
        return Profile(e);
    };
    float x = 0.0f;
    for (int j = 0; j < m; ++j, x += step) {
        const int J = std::min(int(std::floor(x)), lastJ);
        Profile profile = profileAt(root + J);
        float width = profile.widthAt(parameterAt(distances[size_t(J)]), factor);
        if (mVarying) {
            const float fraction = x - float(J);
            // The later vertex's profile also supplies the minimum width used below.
            profile = profileAt(root + J + 1);
            const float after = profile.widthAt(parameterAt(distances[size_t(J + 1)]), factor);
            width = after * fraction + width * (1.0f - fraction);
        }
        widths[j] = width > profile.minimumWidth ? width : profile.minimumWidth;
    }
}

void zqFurloWidth::evaluateRange(const tbb::blocked_range<size_t>& range)
{
    DataBlock& block = threadData();
    const ParameterEvaluator* random = block.evaluator("widthRandom");
    const ProfileEvaluators e{block.evaluator("widthMultiplier"), block.evaluator("baseWidth"),
                              block.evaluator("baseParameter"),   block.evaluator("tipWidth"),
                              block.evaluator("tipParameter"),    block.evaluator("minimumWidth")};
    // Profile parameters that read nothing per element or vertex are read once.
    const Profile constantProfile(e);
    // Holds only when all six parameters are constant; otherwise each vertex reads its own
    // profile.
    const Profile* constant = e.constant() ? &constantProfile : nullptr;
    std::vector<double> distances;
    for (size_t i = range.begin(); i != range.end(); ++i) {
        block.setElement(int(i));
        // The random amount, and any per-fibre parameter reads, happen at the fibre's root vertex.
        block.setVertex((*mRootIds)[i]);
        // Seeded from the fibre's id, the graph seed and this node's id, so a fibre's random value
        // does not depend on how ranges are split across threads.
        Imath::Rand32 generator(fibreSeed((*mIds)[i], mGraphSeed, mNodeId));
        const float c = random->floatValue();
        const float r = generator.nextf();
        // Example: widthRandom 0.5 and r 0.2 give 0.6; widthRandom 0 always gives 1, before the
        // global width and groom factor apply.
        const float factor = (r * c + (1.0f - c)) * mGlobalWidth * groomFactor(i);
        profileFibre(block, e, constant, i, factor, distances);
    }
}
