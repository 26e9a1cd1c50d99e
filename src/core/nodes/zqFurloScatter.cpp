/*
 * Scatters particles over triangulated meshes. For each mesh it builds an area-weighted triangle
 * table and draws a fixed number of candidate points at the highest density. Each candidate is
 * then kept with a probability taken from the density expression, a texture map or a nearby groom.
 * Parallel ranges collect runs of kept points; endObject orders them by candidate index,
 * optionally relaxes them across the surface, and writes one particle object per mesh.
 * beginEvaluate and endEvaluate set and clear the groom and texture state, while beginObject,
 * evaluateRange and endObject run in that order per mesh, with resetObjectState clearing what they
 * built. A shared atomic counter caps the memory that all runs of a mesh may reserve.
 */
#include "zqFurloScatter.h"

#include "FibreSeed.h"
#include "zqFurloGraph.h"
#include "zqFurloStrandSystem.h"
#include "zqFurloTextureData.h"

#include "Parallel.h"
#include "SystemMemory.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iomanip>
#include <sstream>

using QZ::V3f;
namespace attr = QZ::attr;

namespace {

// Menu index 0 ("First") makes beginObject scatter only on the object at index 0. Index 1 ("All")
// scatters on every object.
const char* const sourceObjectsMenu[] = {"First", "All", nullptr};
// Locals the density expression can read. evaluateRange sets them to each candidate's texture
// coordinates before evaluating it.
const char* const scatterLocals[] = {"s", "t", nullptr};
// A texture attribute's coordinate expressions, compiled in every block.
const char* const textureUKey = "texture u";
const char* const textureVKey = "texture v";
// How many nearest groom guides groomFactor blends.
constexpr size_t groomNeighbours = 9;
// Scale on each neighbour's push in relaxOnce.
constexpr float pushScale = 0.7f;

// Adds in unsigned arithmetic so seeds wrap instead of overflowing a signed int; for example,
// INT_MAX + 1 wraps to INT_MIN.
int wrappedSum(int a, int b)
{
    return int(uint32_t(a) + uint32_t(b));
}

// Barycentric interpolation of three corner values with weights a, b and c. It is used for points,
// normals, texture coordinates, offsets, rotation matrices and user attributes alike.
template <typename T>
T blend(const T& x0, const T& x1, const T& x2, float a, float b, float c)
{
    return x0 * a + x1 * b + x2 * c;
}

/// A user attribute copied from the mesh: per-vertex values of type T
/// blended into the output attribute of the second name token.
template <typename T>
struct UserAttribute
{
    // Per-vertex values on the mesh, indexed by the triangle's corner numbers.
    const std::vector<T>* source;
    // Output array of the particle object, indexed by output point.
    std::vector<T>* target;
};

/// The output name of a "furloAttribute_..." mesh attribute; empty when it
/// has fewer than two name tokens.
std::string userAttributeName(const std::string& name)
{
    // Splits on '_' and drops empty tokens. "furloAttribute_colour_extra" gives "colour", and
    // "a__b" gives "b" because the doubled underscore yields no token.
    std::vector<std::string> tokens;
    std::istringstream stream(name);
    for (std::string token; std::getline(stream, token, '_');)
        if (!token.empty())
            tokens.push_back(token);
    return tokens.size() >= 2 ? tokens[1] : std::string();
}

// True for the names the scatter writes itself. A user attribute mapping to one of these is
// skipped so it cannot overwrite a built-in array.
bool isBuiltinOutput(const std::string& name)
{
    for (const char* builtin : {attr::P, attr::N, attr::Pref, attr::Nref, attr::id, attr::s, attr::t,
                                attr::motionOffset, attr::motionRotation, attr::faceindex})
        if (name == builtin)
            return true;
    return false;
}

} // namespace

// With lockDensity on, the graph's "density" float no longer multiplies densityMultiplier (see
// chooseCandidateCount). The seed is later combined with the node id and the object's id in
// beginObject.
void zqFurloScatter::declareParameters()
{
    declareFloat("densityMultiplier", 1.0f, "Density Multiplier");
    declareFloat("density", 1.0f, "Density");
    declareBool("lockDensity", false, "Lock Density");
    declareInt("seed", 1976, "Seed");
    declareString("groomAttribute", "density", "Groom/Texture Attribute");
    declareInt("sourceObjects", 0, "Source Objects")->setMenu(sourceObjectsMenu);
    declareString("faceSet", "", "Face Set");
    beginSection("Distribution");
    declareInt("relaxIterations", 0, "Relax Steps");
    declareBool("relaxObeyFaceSet", false, "Obey Face Set");
}

const char* const* zqFurloScatter::localVariables() const
{
    return scatterLocals;
}

// ---------------------------------------------------------------- evaluation

bool zqFurloScatter::beginEvaluate(int)
{
    // Stored on the graph so that beginObject can read it back for every object.
    graph()->setInt("seed", clampedInt(parameter("seed")->currentValue().x));
    // Clears groom, texture and block expressions left from an earlier evaluation before this one
    // sets its own.
    endEvaluate();
    // A strand system on input 1 takes precedence, and the texture lookup below is then not done
    // at all.
    const zqFurloData::Ptr groomInput = input(1);
    if (groomInput && groomInput->strandSystem())
        return takeGroomAttribute();
    const zqFurloData::Ptr meshes = input(0);
    // Otherwise the groomAttribute name selects a texture attribute of input 0. Its u and v
    // expressions become block expressions that evaluateRange reads per candidate.
    if (meshes && !meshes->textureAttributes().empty()) {
        const std::string name = parameter("groomAttribute")->resolvedString();
        auto found = meshes->textureAttributes().find(name);
        if (found != meshes->textureAttributes().end() && found->second) {
            mTexture = found->second;
            addBlockExpression(textureUKey, mTexture->uExpression);
            addBlockExpression(textureVKey, mTexture->vExpression);
        }
    }
    return true;
}

bool zqFurloScatter::takeGroomAttribute()
{
    // Keeps the groom for the whole evaluation; endEvaluate releases it.
    mGroom = input(1)->strandSystem();
    const std::string name = parameter("groomAttribute")->resolvedString();
    const std::vector<StrandGuide>& guides = mGroom->guides();
    // "length" reads each guide's own length. Any other name needs a float guide attribute with
    // exactly one value per guide.
    if (name == attr::length) {
        mGroomValues.resize(guides.size());
        for (size_t g = 0; g < guides.size(); ++g)
            mGroomValues[g] = guides[g].length;
    } else {
        const std::vector<float>* values = mGroom->guideAttributes().findValues<float>(name);
        if (values && values->size() == guides.size())
            mGroomValues = *values;
        else {
            // Dropping the groom makes later objects scatter without groom weighting.
            mGroom.reset();
            reportError("Input groom is missing the required attribute.");
            return false;
        }
    }
    mGroomTree = mGroom->rootTree();
    // mGroomMax starts at 1 and only grows, so it is never below 1. Guide values 0.5 and 3 give 3,
    // while 0.2 and 0.8 leave it at 1.
    for (float value : mGroomValues)
        if (value > mGroomMax)
            mGroomMax = value;
    return true;
}

// Resets the state of one evaluation; beginEvaluate also calls it first.
void zqFurloScatter::endEvaluate()
{
    mGroom.reset();
    mGroomTree.reset();
    mGroomValues.clear();
    mGroomMax = 1.0f;
    mTexture.reset();
    clearBlockExpressions();
}

bool zqFurloScatter::beginObject()
{
    const zqFurloGraph::Ptr owner = graph();
    // The mesh function is found through the graph's index by object name. Objects without one, or
    // whose index is past the function list, are not scattered.
    auto found = owner->meshIndex().find(mCurrentObject->name());
    if (found == owner->meshIndex().end() || found->second >= owner->meshFunctions().size())
        return false;
    mMesh = owner->meshFunctions()[found->second]->meshFn;
    // Menu index 0 means only the object at index 0 is scattered.
    const bool firstOnly = clampedInt(parameter("sourceObjects")->currentValue().x) == 0;
    // Objects other than the first under "First", meshes with two or fewer vertices and a missing
    // face set all leave with the per-mesh state cleared.
    if (!mMesh || (firstOnly && mCurrentObjectIndex != 0) || mMesh->vertices().size() <= 2 || !collectFaceSet()) {
        resetObjectState();
        return false;
    }
    // Mesh normals are used only when there is one per vertex; otherwise setPositionAndNormal
    // falls back to triangle normals.
    mNormals = QZ::findValues(mMesh->normals());
    if (mNormals && mNormals->size() != mMesh->vertices().size())
        mNormals = nullptr;
    buildAreaTable();
    if (!chooseCandidateCount()) {
        resetObjectState();
        return false;
    }
    // Seed = graph seed + node id + the object's first id, all wrapping. For example, 1976 + 3 +
    // 10 gives 1989, so nodes and objects draw different streams.
    mSeedValue = wrappedSum(owner->getInt("seed", 0), nodeId());
    if (const std::vector<float>* ids = mCurrentObject->findValues<float>(attr::id))
        if (!ids->empty())
            mSeedValue = wrappedSum(mSeedValue, clampedInt((*ids)[0]));
    // Runs from the previous object are discarded before this object's ranges push new ones.
    mRuns.clear();
    return true;
}

bool zqFurloScatter::collectFaceSet()
{
    // An empty name turns the filter off, so every face passes faceInSet.
    mFaceSet.clear();
    const std::string name = parameter("faceSet")->resolvedString();
    mFaceSetActive = !name.empty();
    if (!mFaceSetActive)
        return true;
    auto set = mCurrentObject->getAttribute<int>(name);
    // Only an int attribute flagged as a component set counts as a face set.
    const bool isSet = set && (set->flags() & QZ::attrflag::componentSetMask) != 0;
    const std::vector<int>* members = isSet ? QZ::findValues(set) : nullptr;
    if (!members) {
        reportError("Face set not found!");
        return false;
    }
    // Sorted and deduplicated so that faceInSet can binary search it.
    mFaceSet.assign(members->begin(), members->end());
    std::sort(mFaceSet.begin(), mFaceSet.end());
    mFaceSet.erase(std::unique(mFaceSet.begin(), mFaceSet.end()), mFaceSet.end());
    return true;
}

bool zqFurloScatter::faceInSet(int64_t faceIndex) const
{
    // An inactive set lets every face through.
    return !mFaceSetActive || std::binary_search(mFaceSet.begin(), mFaceSet.end(), faceIndex);
}

// Fills mAreaTable with each usable triangle's cumulative share of the total area. For example,
// areas 1 and 3 give entries 0.25 and 1.0.
void zqFurloScatter::buildAreaTable()
{
    const std::vector<QZ::TriFace>& triangles = mMesh->triangles();
    std::vector<double> running;
    double total = 0.0;
    for (size_t i = 0; i < triangles.size(); ++i) {
        const float area = triangles[i].area();
        // Triangles without area can never be picked: leaving them out keeps
        // the table strictly increasing.
        if (!faceInSet(triangles[i].faceIndex) || !(area > 0.0f))
            continue;
        // Summed in double so long meshes do not lose small triangles to float rounding.
        total += double(area);
        running.push_back(total);
        mAreaTable.push_back({0.0f, int(i)});
    }
    mTotalArea = total;
    for (size_t i = 0; i < running.size(); ++i)
        mAreaTable[i].cumulative = float(running[i] / total);
    // Forced to exactly 1 so any draw below 1 finds an entry despite rounding.
    if (!mAreaTable.empty())
        mAreaTable.back().cumulative = 1.0f;
    buildPickTable();
}

// mPickStart[k] is the first entry whose cumulative share is at least k/slots. Cumulatives 0.25,
// 0.5 and 1.0 give 4 slots and mPickStart = 0, 0, 1, 2, 2.
void zqFurloScatter::buildPickTable()
{
    // A power of two: r * slots and k / slots are then exact in float, so
    // slot k's threshold never lies above a draw that maps to k.
    size_t slots = 1;
    while (slots < mAreaTable.size())
        slots *= 2;
    const float step = 1.0f / float(slots);
    mPickStart.resize(slots + 1);
    size_t entry = 0;
    for (size_t k = 0; k <= slots; ++k) {
        const float threshold = float(k) * step;
        while (entry < mAreaTable.size() && mAreaTable[entry].cumulative < threshold)
            ++entry;
        mPickStart[k] = int(entry);
    }
}

bool zqFurloScatter::chooseCandidateCount()
{
    // wanted = area × multiplier × groomMax, so candidates are drawn at the highest density and
    // thinned later. Area 10, multiplier 100 and groomMax 2 give 2000 candidates.
    double multiplier = parameter("densityMultiplier")->currentValue().x;
    if (!parameter("lockDensity")->boolValue())
        multiplier *= double(graph()->getFloat("density", 1.0f));
    const double wanted = mTotalArea * multiplier * double(mGroomMax);
    // NaN and negative requests give no points, like a zero density.
    if (!(wanted >= 1.0))
        return false;
    if (wanted > maxCandidates) {
        std::ostringstream message;
        message << "Density asks for " << wanted << " candidate points on " << mCurrentObject->name()
                << "; at most " << int64_t(maxCandidates) << " can be drawn per mesh.";
        reportError(message.str());
        return false;
    }
    // Truncated, so 2000.7 gives 2000 candidates.
    mCount = size_t(wanted);
    // Twice the mean spacing, used as the neighbour radius in relaxOnce. The example above gives 2
    // × sqrt(10/2000) ≈ 0.141.
    mRadius = float(2.0 * std::sqrt(mTotalArea / double(mCount)));
    return keptPointsFit();
}

bool zqFurloScatter::keptPointsFit()
{
    // Only a density that is the same for every candidate, with no map or
    // groom to thin it, tells the kept count before the draws; otherwise
    // the runs are checked as they grow.
    if (mTexture || mGroom)
        return true;
    const ParameterEvaluator* density = threadData().evaluator("density");
    if (!density->isConstant())
        return true;
    // Share of candidates kept, at most 1. For example, 1,000,000 candidates at density 0.5 with
    // groomMax 1 keep about 500,000, and that times bytesPerPoint is checked against the budget.
    const double p = std::min(density->evaluate().x / double(mGroomMax), 1.0);
    const double kept = double(mCount) * p;
    const double bytes = kept * double(bytesPerPoint);
    const size_t budget = QZ::memoryBudget();
    if (!(bytes > double(budget)))
        return true;
    std::ostringstream message;
    message << "The points scattered on " << mCurrentObject->name() << " would need " << std::fixed
            << std::setprecision(0) << bytes << " bytes for about " << kept << " of its " << mCount
            << " candidates; the machine has " << budget << " bytes of memory.";
    reportError(message.str());
    return false;
}

// The work size is the candidate count fixed by chooseCandidateCount.
size_t zqFurloScatter::workCount(const QZ::GeoObject::Ptr&)
{
    return mCount;
}

// slot = floor(r × slots), clamped to [0, slots − 1] so that slot + 1 still indexes mPickStart.
// With 4 slots, r = 0.6 gives slot 2.
size_t zqFurloScatter::pickSlot(float r) const
{
    const size_t slots = mPickStart.size() - 1;
    return std::min(size_t(std::max(r, 0.0f) * float(slots)), slots - 1);
}

int zqFurloScatter::pickTriangle(float r, size_t slot) const
{
    // The first entry not below r, as a search of the whole table finds it.
    const auto first = mAreaTable.begin() + mPickStart[slot];
    // The entry at mPickStart[slot + 1] already has a share of at least (slot + 1)/slots, which is
    // above r. So when every entry in the slot is below r, lower_bound's end result is still
    // right. With cumulatives 0.25, 0.5 and 1.0 and r = 0.6, slot 2 is empty and entry 2 is
    // returned.
    const auto last = mAreaTable.begin() + mPickStart[slot + 1];
    auto entry = std::lower_bound(first, last, r, [](const AreaEntry& e, float x) { return e.cumulative < x; });
    // Only reached at the table's end, where stepping back picks the last entry.
    if (entry == mAreaTable.end())
        --entry;
    return entry->triangle;
}

// s and t come from the triangle's per-corner uv values blended by the candidate's weights.
void zqFurloScatter::setTextureCoordinates(Candidate& candidate) const
{
    const QZ::TriFace& triangle = mMesh->triangles()[size_t(candidate.triangle)];
    candidate.s = blend(triangle.u[0], triangle.u[1], triangle.u[2], candidate.a, candidate.b, candidate.c);
    candidate.t = blend(triangle.v[0], triangle.v[1], triangle.v[2], candidate.a, candidate.b, candidate.c);
}

// The position is blended from the corner points. The normal is blended from per-vertex normals
// and renormalised, or is the flat triangle normal when there are none.
void zqFurloScatter::setPositionAndNormal(Candidate& candidate) const
{
    const QZ::TriFace& triangle = mMesh->triangles()[size_t(candidate.triangle)];
    const std::vector<V3f>& points = mMesh->pointPositions();
    const auto& k = triangle.corners;
    const float a = candidate.a, b = candidate.b, c = candidate.c;
    candidate.position = blend(points[size_t(k[0])], points[size_t(k[1])], points[size_t(k[2])], a, b, c);
    candidate.normal = mNormals ? blend((*mNormals)[size_t(k[0])], (*mNormals)[size_t(k[1])],
                                        (*mNormals)[size_t(k[2])], a, b, c)
                                      .normalized()
                                : triangle.normal;
}

// Rebuilds a full candidate from the stored triangle and two weights, with c derived so that the
// three weights sum to 1.
zqFurloScatter::Candidate zqFurloScatter::complete(const AcceptedPoint& point) const
{
    Candidate candidate;
    candidate.index = point.index;
    candidate.triangle = point.triangle;
    candidate.a = point.a;
    candidate.b = point.b;
    candidate.c = 1.0f - point.a - point.b;
    setTextureCoordinates(candidate);
    setPositionAndNormal(candidate);
    return candidate;
}

// Each candidate's draws come from generators seeded only by its index and mSeedValue. The kept
// points therefore do not depend on how ranges are split over threads.
void zqFurloScatter::evaluateRange(const tbb::blocked_range<size_t>& range)
{
    // Another range went over the memory budget, so this one does no work.
    if (mOverMemory.load(std::memory_order_relaxed))
        return;
    DataBlock& block = threadData();
    const ParameterEvaluator* density = block.evaluator("density");
    zqFurloLocalVar* s = block.localVariable("s");
    zqFurloLocalVar* t = block.localVariable("t");
    // A density that reads no surface coordinate and draws nothing is the
    // same for every candidate; the candidate's surface is then only read
    // for the points kept.
    const bool perCandidate = density->expression && !density->expression->isConstant();
    // Divided by mGroomMax because candidates were drawn at groomMax times the density. It is
    // computed once and replaced per candidate when the density varies.
    const float constantP = float(density->evaluate().x) / mGroomMax;
    const ParameterEvaluator* textureU = mTexture ? block.evaluator(textureUKey) : nullptr;
    const ParameterEvaluator* textureV = mTexture ? block.evaluator(textureVKey) : nullptr;
    std::vector<AcceptedPoint> accepted;
    Candidate candidate;
    // Candidates go in batches: their draws first, so that the area table
    // entries they pick, all over the table, are fetched together.
    constexpr size_t batch = 16;
    struct Draw
    {
        float r, a, b;
        size_t slot;
        int triangle;
    } draws[batch];
    // s and t are set whenever the density varies or a texture is used.
    const bool readsSurfaceCoordinates = perCandidate || mTexture;
    for (size_t first = range.begin(); first < range.end(); first += batch) {
        const size_t count = std::min(batch, range.end() - first);
        for (size_t j = 0; j < count; ++j) {
            Imath::Rand32 random(elementSeed(int32_t(first + j), mSeedValue, 0));
            Draw& draw = draws[j];
            draw.r = random.nextf();
            draw.a = random.nextf();
            draw.b = random.nextf();
            // Folds the unit square onto the triangle so the weights stay uniform. For example, a
            // = 0.7 and b = 0.6 become 0.3 and 0.4, giving c = 0.3.
            if (draw.a + draw.b > 1.0f) {
                draw.a = 1.0f - draw.a;
                draw.b = 1.0f - draw.b;
            }
            draw.slot = pickSlot(draw.r);
            __builtin_prefetch(&mPickStart[draw.slot]);
        }
        for (size_t j = 0; j < count; ++j)
            __builtin_prefetch(&mAreaTable[size_t(mPickStart[draws[j].slot])]);
        for (size_t j = 0; j < count; ++j) {
            draws[j].triangle = pickTriangle(draws[j].r, draws[j].slot);
            if (readsSurfaceCoordinates)
                __builtin_prefetch(&mMesh->triangles()[size_t(draws[j].triangle)].u);
        }
        for (size_t j = 0; j < count; ++j) {
            const size_t i = first + j;
            const Draw& draw = draws[j];
            candidate.index = int(i);
            candidate.triangle = draw.triangle;
            candidate.a = draw.a;
            candidate.b = draw.b;
            candidate.c = 1.0f - draw.a - draw.b;
            // Starts from the constant share; the steps below may replace it or scale it down.
            float p = constantP;
            if (readsSurfaceCoordinates) {
                setTextureCoordinates(candidate);
                s->setValue(Imath::V3d(candidate.s), false);
                t->setValue(Imath::V3d(candidate.t), false);
            }
            if (perCandidate)
                p = float(density->evaluate().x) / mGroomMax;
            // Also drops NaN, which fails every comparison.
            if (!(p > 0.0f))
                continue;
            if (mTexture) {
                p *= textureFactor(textureU->floatValue(), textureV->floatValue());
                if (!(p > 0.0f))
                    continue;
            }
            if (mGroom) {
                setPositionAndNormal(candidate);
                // Only the groom needs position and normal, so they are computed just here.
                p *= groomFactor(candidate.position, candidate.normal);
            }
            // A generator of its own, seeded from the candidate index, decides acceptance.
            Imath::Rand32 acceptance(elementSeed(int32_t(i + 1), mSeedValue, 0));
            // A share of 1 or more keeps every candidate.
            if (acceptance.nextf() < p) {
                // A full list grows through growAccepted. If that refuses for memory, this range's
                // points are dropped and no run is recorded.
                if (accepted.size() == accepted.capacity() && !growAccepted(accepted, range.size()))
                    return;
                accepted.push_back({int(i), candidate.triangle, draw.a, draw.b});
            }
        }
    }
    // Keyed by the range start so orderRuns can put runs back in candidate order.
    if (!accepted.empty())
        mRuns.push_back({range.begin(), 0, std::move(accepted)});
}

float zqFurloScatter::textureFactor(float u, float v) const
{
    // Without a pixel under (u, v) every channel reads 0: the candidate goes.
    QZ::Pixel pixel;
    mTexture->texture->lookup(u, v, pixel);
    // The texture attribute's channel of the looked-up pixel scales the share.
    return mTexture->channelValue(pixel);
}

float zqFurloScatter::groomFactor(const V3f& position, const V3f& normal) const
{
    const std::vector<StrandGuide>& guides = mGroom->guides();
    size_t nearest[groomNeighbours];
    float distances[groomNeighbours];
    // At most groomNeighbours guides, or fewer when the groom has fewer.
    const size_t found = mGroomTree->knnSearch(position, std::min(groomNeighbours, guides.size()), nearest, distances);
    // There is no cut-off when the radius of influence is not positive. Distances are compared
    // against radiusSquared.
    const float cutOff = mGroom->radiusOfInfluence() > 0.0f ? mGroom->radiusSquared() : FLT_MAX;
    float sum = 0.0f, total = 0.0f;
    for (size_t i = 0; i < found; ++i) {
        // Weight = alignment of normals ÷ distance. Guides facing away (dot ≤ 0) or beyond the
        // cut-off weigh nothing.
        float w = (normal ^ guides[nearest[i]].normal) / (distances[i] + FLT_EPSILON);
        if (!(w > 0.0f) || distances[i] > cutOff)
            w = 0.0f;
        sum += w * mGroomValues[nearest[i]];
        total += w;
    }
    // Weighted mean: the groom weights are normalised.
    return total > 0.0f ? sum / total : 0.0f;
}

// ---------------------------------------------------------------- output

bool zqFurloScatter::growAccepted(std::vector<AcceptedPoint>& list, size_t candidates)
{
    // A run never holds more points than its range has candidates.
    const size_t room = std::min(std::max<size_t>(2 * list.capacity(), 256), candidates) - list.capacity();
    // room doubles capacity from at least 256, capped by the range size. In a range of 1000,
    // capacities go 0 → 256 → 512 → 1000. mAcceptedCapacity totals capacity over all runs of the
    // mesh, so the budget covers all threads together.
    const size_t total = mAcceptedCapacity.fetch_add(room, std::memory_order_relaxed) + room;
    if (double(total) * double(bytesPerPoint) > double(QZ::memoryBudget())) {
        // Other ranges stop at their next check, and endObject reports the refusal.
        mOverMemory = true;
        return false;
    }
    list.reserve(list.capacity() + room);
    return true;
}

std::string zqFurloScatter::memoryRefusal() const
{
    // Empty means the mesh stayed within the budget.
    if (!mOverMemory)
        return std::string();
    std::ostringstream message;
    message << "The points scattered on " << mCurrentObject->name() << " need more than " << std::fixed
            << std::setprecision(0) << double(mAcceptedCapacity.load()) * double(bytesPerPoint)
            << " bytes; the machine has " << QZ::memoryBudget() << " bytes of memory.";
    return message.str();
}

void zqFurloScatter::endObject()
{
    // Over budget, the whole mesh is dropped and nothing is written for it.
    const std::string refusal = memoryRefusal();
    if (!refusal.empty()) {
        reportError(refusal);
        resetObjectState();
        return;
    }
    const size_t count = orderRuns();
    if (count > 0) {
        const int steps = relaxSteps();
        if (steps > 0) {
            const std::vector<Candidate> relaxed = relax(count, steps);
            writeOutput(count, &relaxed);
        } else {
            writeOutput(count, nullptr);
        }
    }
    resetObjectState();
}

size_t zqFurloScatter::orderRuns()
{
    // Sorting by first candidate makes output order match candidate order. firstPoint is the
    // running total; runs of 3 (start 0) and 5 (start 1000) get 0 and 3, for 8 points.
    std::sort(mRuns.begin(), mRuns.end(),
              [](const AcceptedRun& x, const AcceptedRun& y) { return x.firstCandidate < y.firstCandidate; });
    size_t count = 0;
    for (AcceptedRun& run : mRuns) {
        run.firstPoint = count;
        count += run.points.size();
    }
    return count;
}

void zqFurloScatter::prefetchTriangle(int triangle) const
{
    // Touches each 64-byte line of the face record.
    const char* face = reinterpret_cast<const char*>(&mMesh->triangles()[size_t(triangle)]);
    for (size_t line = 0; line < sizeof(QZ::TriFace); line += 64)
        __builtin_prefetch(face + line);
}

void zqFurloScatter::prefetchCorners(int triangle) const
{
    const QZ::TriFace& face = mMesh->triangles()[size_t(triangle)];
    for (int corner : face.corners) {
        __builtin_prefetch(&mMesh->pointPositions()[size_t(corner)]);
        if (mNormals)
            __builtin_prefetch(&(*mNormals)[size_t(corner)]);
        // Point offsets are prefetched only where the array reaches this corner.
        if (size_t(corner) < mMesh->pointOffsets().size())
            __builtin_prefetch(&mMesh->pointOffsets()[size_t(corner)]);
    }
}

/// Runs body(point, output index) over every accepted point, in parallel.
/// The points lie on triangles all over the mesh: their data is fetched
/// ahead, the triangle a few points before its corners.
template <typename Body>
void zqFurloScatter::forEachAccepted(const Body& body) const
{
    // Triangles are fetched 16 points ahead and their corners 8 points ahead.
    constexpr size_t triangleAhead = 16, cornersAhead = 8;
    // One task per run. Each run writes output indices firstPoint to firstPoint + size − 1, which
    // never overlap between runs.
    QZ::parallelForEach(0, mRuns.size(), 1, [&](size_t r) {
        const AcceptedRun& run = mRuns[r];
        const size_t count = run.points.size();
        for (size_t k = 0; k < std::min(count, triangleAhead); ++k)
            prefetchTriangle(run.points[k].triangle);
        for (size_t k = 0; k < count; ++k) {
            if (k + triangleAhead < count)
                prefetchTriangle(run.points[k + triangleAhead].triangle);
            if (k + cornersAhead < count)
                prefetchCorners(run.points[k + cornersAhead].triangle);
            body(run.points[k], run.firstPoint + k);
        }
    });
}

int zqFurloScatter::relaxSteps()
{
    const int requested = clampedInt(parameter("relaxIterations")->currentValue().x);
    if (requested <= 0)
        return 0;
    if (!mMesh) {
        reportError("Unable to access triangulated mesh for relax.");
        return 0;
    }
    // Requests above maxRelaxSteps are cut to it, with a warning.
    const int steps = std::min(requested, maxRelaxSteps);
    if (steps < requested)
        reportWarning(
            "Relax Steps " + std::to_string(requested) + " limited to " + std::to_string(maxRelaxSteps) + ".");
    return steps;
}

std::vector<zqFurloScatter::Candidate> zqFurloScatter::relax(size_t count, int steps)
{
    std::vector<Candidate> points(count);
    // Each kept point is completed into a full candidate at its output index.
    forEachAccepted([&](const AcceptedPoint& point, size_t j) { points[j] = complete(point); });
    // Called once here, before the parallel closestPoint queries of relaxOnce.
    mMesh->getKdTree();
    std::vector<V3f> displacements(points.size());
    for (int step = 0; step < steps; ++step)
        relaxOnce(points, displacements);
    // Normal and texture coordinates follow the final triangle and weights.
    for (Candidate& point : points) {
        // Kept because setPositionAndNormal would replace the snapped point with a re-blended one.
        const V3f position = point.position;
        setPositionAndNormal(point);
        setTextureCoordinates(point);
        point.position = position;
    }
    return points;
}

void zqFurloScatter::relaxOnce(std::vector<Candidate>& points, std::vector<V3f>& displacements) const
{
    // A copy, so every displacement of a step uses positions from before any point moves.
    std::vector<V3f> positions(points.size());
    for (size_t j = 0; j < points.size(); ++j)
        positions[j] = points[j].position;
    // Rebuilt every step because the points have moved.
    QZ::KDTree<float> tree;
    tree.build(positions);
    const float radius = mRadius;
    // One hit list per thread, reused across its points.
    tbb::enumerable_thread_specific<std::vector<QZ::KDTreeHit<float>>> hitLists;
    QZ::parallelFor(0, points.size(), 64, [&](const tbb::blocked_range<size_t>& r) {
        std::vector<QZ::KDTreeHit<float>>& hits = hitLists.local();
        for (size_t j = r.begin(); j != r.end(); ++j) {
            const V3f& p = positions[j];
            const V3f& n = points[j].normal;
            V3f displacement(0.0f);
            hits.clear();
            tree.radiusSearch(p, radius, hits);
            for (const QZ::KDTreeHit<float>& hit : hits) {
                // Skips the point itself and neighbours whose normals oppose its own (dot < 0),
                // such as points on the far side of a thin sheet.
                if (hit.index == j || (n ^ points[hit.index].normal) < 0.0f)
                    continue;
                const V3f& q = positions[hit.index];
                // q is projected onto p's tangent plane, and d runs from that projection to p, so
                // the push stays in the plane and away from q.
                const V3f d = p - (q - n * ((q - p) ^ n));
                const float length = d.length();
                // w falls from 1 at zero distance to 0 at the radius. The push is d × w² × 0.7;
                // with radius 0.2 and length 0.05, w = 0.75 and the factor is about 0.394.
                const float w = (radius - length) / radius;
                // Neighbours that coincide in the tangent plane give no direction to push in.
                if (length < FLT_EPSILON || w <= 0.0f)
                    continue;
                displacement += d * (w * w * pushScale);
            }
            displacements[j] = displacement;
        }
    });
    // Only an active face set with the parameter on limits moves.
    const bool obeyFaceSet = mFaceSetActive && parameter("relaxObeyFaceSet")->boolValue();
    // Runs only after every displacement is known, so no point reads a moved neighbour.
    QZ::parallelFor(0, points.size(), 64, [&](const tbb::blocked_range<size_t>& r) {
        for (size_t j = r.begin(); j != r.end(); ++j) {
            V3f point, normal, barycentric;
            int64_t triangle = 0;
            // If closestPoint fails, or gives a triangle outside the mesh, the point stays where
            // it was.
            if (!mMesh->closestPoint(positions[j] + displacements[j], point, normal, barycentric, triangle))
                continue;
            if (triangle < 0 || size_t(triangle) >= mMesh->triangles().size())
                continue;
            // A move onto a face outside the set is refused, and the point stays put.
            if (obeyFaceSet && !faceInSet(mMesh->triangles()[size_t(triangle)].faceIndex))
                continue;
            Candidate& moved = points[j];
            moved.triangle = int(triangle);
            moved.position = point;
            moved.normal = normal;
            // The barycentric weights from closestPoint become the new weights.
            moved.a = barycentric.x;
            moved.b = barycentric.y;
            moved.c = barycentric.z;
        }
    });
}

/// The arrays of the output object, and how one point fills them.
struct zqFurloScatter::Output
{
    // Pointers into the output object's arrays, one entry per point; rotations hold nine floats
    // per point.
    V3f *p, *n, *pref, *nref, *offsets;
    float *id, *s, *t, *rotations, *faces;
    std::vector<UserAttribute<float>> floatUsers;
    std::vector<UserAttribute<V3f>> vectorUsers;
    const std::vector<V3f>* pointOffsets = nullptr; ///< per mesh point, or null

    // Writes point j. Offsets and user values are blended from the corners k0 to k2 of its
    // triangle.
    void write(size_t j, const Candidate& c, const QZ::TriFace& triangle,
               const std::array<Imath::M33f, 3>& corners) const
    {
        const size_t k0 = size_t(triangle.corners[0]), k1 = size_t(triangle.corners[1]),
                     k2 = size_t(triangle.corners[2]);
        id[j] = float(c.index);
        faces[j] = float(triangle.faceIndex);
        // P and Pref start equal, as do N and Nref.
        p[j] = pref[j] = c.position;
        n[j] = nref[j] = c.normal;
        s[j] = c.s;
        t[j] = c.t;
        if (pointOffsets)
            offsets[j] = blend((*pointOffsets)[k0], (*pointOffsets)[k1], (*pointOffsets)[k2], c.a, c.b, c.c);
        // The three corner rotation matrices are blended and stored as nine floats at offset 9 ×
        // j.
        const Imath::M33f rotation = blend(corners[0], corners[1], corners[2], c.a, c.b, c.c);
        std::copy(rotation.getValue(), rotation.getValue() + 9, rotations + 9 * j);
        for (const UserAttribute<float>& user : floatUsers)
            (*user.target)[j] = blend((*user.source)[k0], (*user.source)[k1], (*user.source)[k2], c.a, c.b, c.c);
        for (const UserAttribute<V3f>& user : vectorUsers)
            (*user.target)[j] = blend((*user.source)[k0], (*user.source)[k1], (*user.source)[k2], c.a, c.b, c.c);
    }
};

// Creates the particle object, named "<node>_<source object>", adds it to mOutput, and copies its
// time and world matrix. It returns pointers to every array it must fill.
zqFurloScatter::Output zqFurloScatter::createOutput(size_t points)
{
    const int count = int(points);
    auto object = boost::make_shared<QZ::GeoObject>(name() + "_" + mCurrentObject->name(), QZ::KindParticles);
    mOutput->addObject(object);
    object->setTime(graph()->time());
    object->setMetaValue("source_object", mCurrentObject->name());
    object->setWorldMatrix(mCurrentObject->worldMatrix());

    Output out;
    out.p = object->createAttribute<V3f>(attr::P, count, QZ::TemporalVarying)->writableValues().data();
    out.n = object->createAttribute<V3f>(attr::N, count, QZ::TemporalVarying)->writableValues().data();
    out.pref = object->createAttribute<V3f>(attr::Pref, count, 0)->writableValues().data();
    out.nref = object->createAttribute<V3f>(attr::Nref, count, 0)->writableValues().data();
    out.id = object->createAttribute<float>(attr::id, count, 0)->writableValues().data();
    out.s = object->createAttribute<float>(attr::s, count, 0)->writableValues().data();
    out.t = object->createAttribute<float>(attr::t, count, 0)->writableValues().data();
    auto offsetAttribute = object->createAttribute<V3f>(attr::motionOffset, count, 0);
    auto rotationAttribute = object->createAttribute<float>(attr::motionRotation, 9 * count, 0);
    auto faceAttribute = object->createAttribute<float>(attr::faceindex, count, 0);
    // Motion offset, motion rotation and faceindex are marked as generated.
    for (QZ::AttributeBase* flagged :
         {(QZ::AttributeBase*)offsetAttribute.get(), (QZ::AttributeBase*)rotationAttribute.get(),
          (QZ::AttributeBase*)faceAttribute.get()})
        flagged->setFlags(flagged->flags() | QZ::attrflag::generated);
    out.offsets = offsetAttribute->writableValues().data();
    out.rotations = rotationAttribute->writableValues().data();
    out.faces = faceAttribute->writableValues().data();

    const size_t vertexCount = mMesh->vertices().size();
    for (const auto& entry : mMesh->mesh()->attributes()) {
        // A mesh attribute is copied when it starts with the user prefix, its second name token is
        // non-empty, and that token is not a built-in output. Float is tried before vector.
        const std::string target = userAttributeName(entry.first);
        if (entry.first.rfind(attr::userAttributePrefix, 0) != 0 || target.empty() || isBuiltinOutput(target))
            continue;
        // Only a short array is unsafe to read; values past the vertices are never read.
        if (auto floats = mMesh->mesh()->getAttribute<float>(entry.first)) {
            if (const std::vector<float>* source = QZ::findValues(floats, vertexCount))
                out.floatUsers.push_back(
                    {source, &object->createAttribute<float>(target, count, 0)->writableValues()});
        } else if (auto vectors = mMesh->mesh()->getAttribute<V3f>(entry.first)) {
            if (const std::vector<V3f>* source = QZ::findValues(vectors, vertexCount))
                out.vectorUsers.push_back({source, &object->createAttribute<V3f>(target, count, 0)->writableValues()});
        }
    }
    // Offsets are written only when there is one per vertex; otherwise the offset array is left as
    // created.
    if (mMesh->pointOffsets().size() == vertexCount)
        out.pointOffsets = &mMesh->pointOffsets();
    return out;
}

void zqFurloScatter::writeOutput(size_t count, const std::vector<Candidate>* relaxed)
{
    // Output arrays are sized to the kept count.
    const Output out = createOutput(count);
    const std::vector<QZ::TriFace>& triangles = mMesh->triangles();
    // Relaxed candidates are already complete and in output order. Otherwise, each point is
    // completed from its run as it is written.
    if (relaxed) {
        QZ::parallelForEach(0, count, 256, [&](size_t j) {
            const Candidate& c = (*relaxed)[j];
            out.write(j, c, triangles[size_t(c.triangle)], mMesh->cornerRotations(size_t(c.triangle)));
        });
        return;
    }
    forEachAccepted([&](const AcceptedPoint& point, size_t j) {
        out.write(j, complete(point), triangles[size_t(point.triangle)],
                  mMesh->cornerRotations(size_t(point.triangle)));
    });
}

// Clears per-mesh state, including the memory counter and the over-memory flag, so the next mesh
// starts with nothing reserved.
void zqFurloScatter::resetObjectState()
{
    mMesh.reset();
    mNormals = nullptr;
    mAreaTable.clear();
    mTotalArea = 0.0;
    mCount = 0;
    mRadius = 0.0f;
    mFaceSetActive = false;
    mFaceSet.clear();
    mPickStart.clear();
    mRuns.clear();
    mAcceptedCapacity = 0;
    mOverMemory = false;
}
