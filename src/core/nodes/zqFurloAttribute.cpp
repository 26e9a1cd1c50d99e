/*
 * Adds a user-named attribute to each object, filled per element or vertex from the "default"
 * expression and optionally scaled by a groom attribute carried by guides, and can also add root
 * positions, tangents, a face index annotation and a curve basis. beginEvaluate picks the groom
 * source once per evaluation; beginObject checks the fibre arrays, builds a zeroed attribute of
 * the right size and creates the geometric attributes; evaluateRange fills them for a range of
 * elements, using per-thread evaluators; endObject puts the built attribute on the object and adds
 * the mapping annotation. releaseObject clears the per-object pointers between objects.
 */
#include "zqFurloAttribute.h"

#include "FibreArrays.h"
#include "GeoNames.h"
#include "zqFurloGraph.h"
#include "zqFurloGuideCurve.h"
#include "zqFurloStrandSystem.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

using Imath::V3d;
using Imath::V3f;
namespace attr = QZ::attr;

namespace {

const char* const typeMenu[] = {"Float", "Vector", nullptr};
const char* const detailMenu[] = {"Uniform", "Vertex", "Varying", "Constant", nullptr};
const char* const curveBasisMenu[] = {"As Is", "B-Spline", "Catmull-Rom", nullptr};

constexpr const char* tangentName = "tangent";
constexpr const char* curveBasisName = "curveBasis";

/// Half the parameter distance between the two points a tangent is taken through.
constexpr float tangentReach = 0.05f;

/// Values per fibre with varying interpolation: none at the two ends.
int varyingCount(int vertices)
{
    // Five vertices give 3 values; a fibre of one vertex gives 0, not -1.
    return std::max(vertices - 2, 0);
}

template <typename T>
boost::shared_ptr<QZ::Attribute<T>> zeroAttribute(size_t count, T*& values)
{
    // `values` points into the attribute's own storage, so it stays usable only while the returned
    // pointer (kept in mBuilt) holds the attribute.
    auto attribute = boost::make_shared<QZ::Attribute<T>>(0);
    QZ::assignValues(attribute->writableValues(), count, T(0));
    values = attribute->writableValues().data();
    return attribute;
}

} // namespace

void zqFurloAttribute::declareParameters()
{
    declareString("attribute", "", "Attribute");
    declareVector("default", 1.0f, 1.0f, 1.0f, "Default");
    declareInt("type", Float, "Attribute Type")->setMenu(typeMenu);
    declareInt("detail", Uniform, "Detail Type")->setMenu(detailMenu);
    declareBool("sampleGroom", false, "Sample Groom");
    declareString("groomAttribute", "", "Groom Attribute");
    beginSection("Mapping");
    declareBool("addMapping", false, "Map As Renderable Attribute");
    declareString("attributeformap", "", "Attribute");
    declareString("mapping", "", "Mapping");
    beginSection("Geometric");
    declareBool("addRootPosition", false, "Add Root Position ( Surf_P )");
    declareBool("addTangent", false, "Add Tangent ( tangent )");
    declareBool("addFaceIndex", false, "Add Face Index ( faceindex )");
    declareInt("curveBasis", 0, "RiCurve Basis ( Renderman )")->setMenu(curveBasisMenu);
}

bool zqFurloAttribute::beginEvaluate(int)
{
    // Cleared first so that a groom from the previous evaluation is never sampled when sampling is
    // off or input 1 carries no strand system.
    mGroom.reset();
    mGroomValues = nullptr;
    const zqFurloData::Ptr groomData = input(1);
    if (!parameter("sampleGroom")->boolValue() || !groomData || !groomData->strandSystem())
        return true;
    const boost::shared_ptr<zqFurloStrandSystem> system = groomData->strandSystem();
    // The groom is kept only when its values are found, so whenever influences are computed later,
    // mGroomValues is valid for them.
    mGroomValues = system->guideAttributes().findValues<float>(parameter("groomAttribute")->resolvedString(),
                                                               system->guides().size());
    if (mGroomValues)
        mGroom = system;
    return true;
}

void zqFurloAttribute::endEvaluate()
{
    releaseObject();
    mFirstVarying.clear();
    // The varying offsets can be as long as the fibre count, so their memory is returned at the
    // end of each evaluation.
    mFirstVarying.shrink_to_fit();
    mGroom.reset();
    mGroomValues = nullptr;
}

void zqFurloAttribute::releaseObject()
{
    mName.clear();
    mBuilt.reset();
    mFloats = nullptr;
    mVectors = nullptr;
    mInfluences = InfluenceSlots();
    mCounts = nullptr;
    mRoots = nullptr;
    mPositions = nullptr;
    mStrandu = nullptr;
    mRootPositions = nullptr;
    mTangents = nullptr;
}

bool zqFurloAttribute::beginObject()
{
    releaseObject();
    const QZ::GeoObject& object = *mCurrentObject;
    const bool fibres = object.kind() == QZ::KindFibres;
    const bool rootPosition = parameter("addRootPosition")->boolValue();
    const bool tangent = fibres && parameter("addTangent")->boolValue();
    mName = parameter("attribute")->resolvedString();
    mDetail = clampedInt(parameter("detail")->currentValue().x);

    // A Constant attribute holds one value and needs no fibre arrays, so alone it does not trigger
    // the lookup below.
    const bool perElement = !mName.empty() && mDetail != Constant;
    // The arrays are looked up only when something reads them, and "strandu" only when tangents
    // are wanted.
    if (fibres && workCount(mCurrentObject) > 0 && (perElement || rootPosition || tangent)) {
        const std::string problem = findFibres(tangent);
        if (!problem.empty()) {
            reportWarning("Fibres object \"" + object.name() + "\" " + problem + "; no attributes are added to it.");
            return false;
        }
    }
    size_t slotCount = 0;
    // prepareAttribute answers false only when there are no slots; a bad detail or too many values
    // clears mName and continues, so the geometric attributes are still added.
    if (!mName.empty() && !prepareAttribute(slotCount))
        return false;
    addGeometricAttributes(rootPosition, tangent);
    return true;
}

std::string zqFurloAttribute::findFibres(bool needsStrandu)
{
    const QZ::GeoObject& object = *mCurrentObject;
    mCounts = object.findValues<int>(attr::numVertices);
    mRoots = object.findValues<int>(attr::rootID);
    mPositions = object.findValues<V3f>(attr::P);
    if (!mCounts || !mRoots || !mPositions)
        return "lacks one of \"P\", \"numVertices\" (int) and \"rootID\" (int)";
    if (mPositions->size() > size_t(std::numeric_limits<int>::max()))
        return "has too many vertices";
    if (needsStrandu) {
        mStrandu = object.findValues<float>(attr::strandu, mPositions->size());
        if (!mStrandu)
            return "has no \"strandu\" (float) for every vertex";
    }
    return fibreLayoutProblem(*mCounts, *mRoots, int64_t(mPositions->size()));
}

bool zqFurloAttribute::prepareAttribute(size_t& slotCount)
{
    const QZ::GeoObject& object = *mCurrentObject;
    if (mDetail < Uniform || mDetail > Constant) {
        reportWarning("Object \"" + object.name() + "\" gets no \"" + mName + "\": detail type " +
                      std::to_string(mDetail) + " is none of Uniform (0), Vertex (1), Varying (2) and Constant (3).");
        mName.clear();
        return true;
    }
    mVaryingInterp = mDetail == Varying && graph()->getInt("varyingInterp", 0) == 1;
    if (mVaryingInterp && mCounts) {
        // A fibre of fewer than two vertices has no varying value.
        mFirstVarying.resize(mCounts->size());
        int64_t total = 0;
        for (size_t i = 0; i < mCounts->size(); ++i) {
            mFirstVarying[i] = total;
            total += varyingCount((*mCounts)[i]);
        }
        slotCount = size_t(total);
    } else {
        // Without interpolation, Varying values take the same storage as Vertex values.
        const int detailClass[] = {QZ::DetailUniform, QZ::DetailVertex, QZ::DetailVertex, QZ::DetailConstant};
        // When mCounts is null (not fibres, or not looked up), interpolated varying counts come
        // from the object's own element count instead.
        slotCount = object.elementCount(mVaryingInterp ? QZ::DetailVarying : detailClass[mDetail]);
    }
    if (slotCount == 0)
        return false;
    if (slotCount > size_t(std::numeric_limits<int>::max())) {
        reportWarning("Object \"" + object.name() + "\" would need more \"" + mName + "\" values than fit; it gets none.");
        mName.clear();
        return true;
    }

    const bool vector = clampedInt(parameter("type")->currentValue().x) == Vector;
    mBuilt = vector ? boost::shared_ptr<QZ::AttributeBase>(zeroAttribute(slotCount, mVectors))
                    : boost::shared_ptr<QZ::AttributeBase>(zeroAttribute(slotCount, mFloats));
    if (mDetail == Constant)
        store(0, threadData().evaluator("default")->evaluate(), 1.0f);
    if (mGroom)
        mInfluences = influenceSlots(mGuideWeights, workCount(mCurrentObject), mGroom->guides().size());
    return true;
}

void zqFurloAttribute::addGeometricAttributes(bool rootPosition, bool tangent)
{
    QZ::GeoObject& object = *mCurrentObject;
    const int kind = object.kind();
    if (rootPosition) {
        std::vector<V3f>& roots =
            object.createAttribute<V3f>(attr::root, int(workCount(mCurrentObject)), 0)->writableValues();
        // Root positions are filled only on fibres whose positions were found; otherwise the
        // attribute keeps its zeros.
        if (kind == QZ::KindFibres && mPositions)
            mRootPositions = roots.data();
        mOutput->annotate(kind, attr::root, "surf_P");
    }
    if (tangent && mPositions)
        mTangents = object.createAttribute<V3f>(tangentName, int(mPositions->size()), 0)->writableValues().data();
    if (parameter("addFaceIndex")->boolValue()) {
        // Nothing is created when the object has no face index; only the generated flag of an
        // existing one is cleared.
        if (const boost::shared_ptr<QZ::AttributeBase> faceIndex = object.getAttribute(attr::faceindex)) {
            faceIndex->setFlags(faceIndex->flags() & ~QZ::attrflag::generated);
            mOutput->annotate(kind, attr::faceindex, attr::faceindex);
        }
    }
    const int basis = clampedInt(parameter("curveBasis")->currentValue().x);
    if (basis > 0)
        object.createAttribute<int>(curveBasisName, 1, 0)->writableValues()[0] = basis - 1;
}

void zqFurloAttribute::endObject()
{
    QZ::GeoObject& object = *mCurrentObject;
    if (mBuilt) {
        // Removing first lets the built attribute replace one of the same name even when its type
        // differs.
        object.removeAttribute(mName);
        object.setAttribute(mName, mBuilt);
    }
    if (parameter("addMapping")->boolValue())
        mapAttribute();
    releaseObject();
}

void zqFurloAttribute::mapAttribute()
{
    const QZ::GeoObject& object = *mCurrentObject;
    std::string mapped = parameter("attributeformap")->resolvedString();
    // With no map attribute named, the attribute added above is mapped, under its own name unless
    // "mapping" gives another.
    if (mapped.empty())
        mapped = parameter("attribute")->resolvedString();
    std::string renderName = parameter("mapping")->resolvedString();
    if (renderName.empty())
        renderName = mapped;
    if (object.hasAttribute(mapped))
        mOutput->annotate(object.kind(), mapped, renderName);
    else
        reportError(mapped + " is missing for mapping. Object \"" + object.name() + "\" has no attribute of that name.");
}

zqFurloAttribute::Slots zqFurloAttribute::slotsOf(size_t i) const
{
    // Uniform detail, or no fibre counts, gives one slot per element; Vertex detail uses the
    // fibre's vertices from its root; interpolated Varying uses the offsets built in
    // prepareAttribute.
    if (!mCounts || mDetail == Uniform)
        return {int64_t(i), 1};
    const int count = (*mCounts)[i];
    if (mVaryingInterp)
        return {mFirstVarying[i], varyingCount(count)};
    return {(*mRoots)[i], count};
}

float zqFurloAttribute::groomFactor(size_t i) const
{
    return mInfluences ? weightedSum(mInfluences, i, *mGroomValues) : 1.0f;
}

void zqFurloAttribute::store(int64_t slot, const V3d& value, float factor)
{
    // A Vector attribute stores all three components; a Float one keeps only x.
    if (mVectors)
        mVectors[slot] = V3f(value) * factor;
    else
        mFloats[slot] = float(value.x) * factor;
}

void zqFurloAttribute::fillSlots(DataBlock& block, const ParameterEvaluator& value, const V3d* constant, size_t i)
{
    const float factor = groomFactor(i);
    const Slots slots = slotsOf(i);
    // Vertex numbering starts at the fibre's root, or at the element index when there are no
    // fibres.
    const int vertex = mRoots ? (*mRoots)[i] : int(i);
    // A constant value reads nothing per element, so the block's element and vertex are left
    // unset.
    if (!constant)
        block.setElement(int(i));
    for (int k = 0; k < slots.count; ++k) {
        if (!constant)
            block.setVertex(vertex + k);
        store(slots.first + k, constant ? *constant : value.evaluate(), factor);
    }
}

namespace {

float clampedParameter(float x)
{
    return std::min(std::max(x, 0.0f), 1.0f);
}

/// The fibre's point at parameter x (clamped) on the segment from vertex s,
/// the last vertex whose parameter does not exceed x (-1 when there is none).
inline V3f pointOnSegment(const V3f* P, const float* u, int n, int s, float x)
{
    // A parameter below the first vertex's gives the first vertex.
    if (s < 0)
        return P[0];
    float t = 0.0f;
    // On the last vertex t stays 0; a zero, negative or non-finite span also gives 0.
    if (s < n - 1) {
        const float span = u[s + 1] - u[s];
        t = span > 0.0f ? (x - u[s]) / span : 0.0f;
        if (!std::isfinite(t))
            t = 0.0f;
    }
    float w[4];
    catmullRomWeights(t, w);
    V3f point(0.0f);
    for (int j = 0; j < 4; ++j)
        point += P[std::min(std::max(s - 1 + j, 0), n - 1)] * w[j];
    return point;
}

/// Whether the parameters never decrease (and are numbers).
bool ascending(const float* u, int n)
{
    for (int k = 0; k + 1 < n; ++k)
        if (!(u[k] <= u[k + 1]))
            return false;
    // Comparisons with NaN are false, so the loop rejects NaN past the first value, and u[0] ==
    // u[0] rejects a NaN first value.
    return n == 0 || u[0] == u[0];
}

/// Steps `s` on to the last vertex whose parameter does not exceed x, for
/// ascending parameters and an x no smaller than at the previous step.
void advance(const float* u, int n, float x, int& s)
{
    // The index only moves forward, so over a whole fibre each call adds constant work on average.
    while (s + 1 < n && u[s + 1] <= x)
        ++s;
}

} // namespace

V3f zqFurloAttribute::fibrePointAt(const V3f* P, const float* u, int n, float x)
{
    x = clampedParameter(x);
    int s = -1;
    // Counting every parameter that does not exceed x works in any order; for ascending parameters
    // it gives the last such vertex.
    for (int k = 0; k < n; ++k)
        s += u[k] <= x ? 1 : 0;
    return pointOnSegment(P, u, n, s, x);
}

void zqFurloAttribute::tangentFibre(size_t fibre)
{
    const int n = (*mCounts)[fibre];
    const size_t root = size_t((*mRoots)[fibre]);
    const V3f* P = mPositions->data() + root;
    const float* u = mStrandu->data() + root;
    V3f* tangents = mTangents + root;
    // Unordered parameters are handled point by point from scratch, each lookup reading the whole
    // fibre.
    if (!ascending(u, n)) {
        for (int k = 0; k < n; ++k) {
            const V3f a = fibrePointAt(P, u, n, u[k] - tangentReach);
            const V3f b = fibrePointAt(P, u, n, u[k] + tangentReach);
            tangents[k] = (b - a).normalized();
        }
        return;
    }
    // Ascending parameters: the segments of both points only move on along the fibre.
    int before = -1, after = -1;
    for (int k = 0; k < n; ++k) {
        const float xa = clampedParameter(u[k] - tangentReach);
        const float xb = clampedParameter(u[k] + tangentReach);
        advance(u, n, xa, before);
        advance(u, n, xb, after);
        tangents[k] = (pointOnSegment(P, u, n, after, xb) - pointOnSegment(P, u, n, before, xa)).normalized();
    }
}

void zqFurloAttribute::evaluateRange(const tbb::blocked_range<size_t>& range)
{
    DataBlock& block = threadData();
    // No evaluator is taken when nothing was built or the detail is Constant, whose value is
    // already stored.
    const ParameterEvaluator* value = mBuilt && mDetail != Constant ? block.evaluator("default") : nullptr;
    // A value that reads nothing per element or vertex is evaluated once per block.
    const bool constant = value && value->isConstant();
    const V3d fixed = constant ? value->evaluate() : V3d(0.0);
    for (size_t i = range.begin(); i != range.end(); ++i) {
        // Fibres with no vertices keep a zero root position.
        if (mRootPositions && (*mCounts)[i] > 0)
            mRootPositions[i] = (*mPositions)[size_t((*mRoots)[i])];
        if (mTangents)
            tangentFibre(i);
        if (value)
            fillSlots(block, *value, constant ? &fixed : nullptr, i);
    }
}
