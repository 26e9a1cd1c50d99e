#include "zqFurloStrandSystem.h"

#include "LogSystem.h"

#include <Imath/ImathQuat.h>
#include <Imath/ImathRandom.h>

#include <boost/make_shared.hpp>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

using Imath::M33f;
using Imath::V3f;
using QZ::Attribute;
using QZ::AttributeContainer;
using QZ::GeoObject;
using QZ::GeoTriMeshFn;
using QZ::KDTree;

namespace {

constexpr size_t maxInfluences = strandSystemState::slotsPerFibre;
// Below this squared length a direction is too short to trust (2^-125).
constexpr float tinyLengthSquared = 2.35098870e-38f;

void logError(const std::string& message)
{
    LogSystem::instance().error(message, "Furlo");
}

bool isFinite(const V3f& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

bool isFinite(const M33f& m)
{
    for (int r = 0; r < 3; ++r)
        if (!isFinite(V3f(m[r][0], m[r][1], m[r][2])))
            return false;
    return true;
}

/// The values of attribute `name` at its current time; null when it is
/// absent, of another type, has no sample or cannot be read.
template <typename T>
const std::vector<T>* readValues(const AttributeContainer& container, const std::string& name,
                                 const std::string& owner)
{
    const boost::shared_ptr<Attribute<T>> attribute = container.getAttribute<T>(name);
    if (!attribute || attribute->sampleCount() == 0)
        return nullptr;
    try {
        return &attribute->values();
    } catch (const std::exception& error) {
        logError(owner + ": attribute \"" + name + "\" cannot be read (" + error.what() + "); it is ignored");
        return nullptr;
    }
}

template <typename T>
bool readFirstValue(const GeoObject& source, const std::string& name, const std::string& owner, T& value)
{
    const std::vector<T>* values = readValues<T>(source, name, owner);
    if (!values || values->empty())
        return false;
    value = values->front();
    return true;
}

template <typename T>
void writeValues(GeoObject& object, const std::string& name, std::vector<T> values)
{
    object.createAttribute<T>(name, 0, 0)->writableValues() = std::move(values);
}

template <typename T>
void writeValue(GeoObject& object, const std::string& name, T value)
{
    writeValues(object, name, std::vector<T>{value});
}

/// Points p[s-2] .. p[s+1] (indices clamped to the curve) weighted by w.
V3f splineSum(const std::vector<V3f>& points, size_t segment, const float (&w)[4])
{
    const long last = long(points.size()) - 1;
    V3f sum(0.0f);
    for (long k = 0; k < 4; ++k) {
        const long index = std::clamp(long(segment) - 2 + k, 0L, last);
        sum += points[size_t(index)] * w[k];
    }
    return sum;
}

void catmullRomWeights(float t, float (&w)[4])
{
    const float t2 = t * t, t3 = t2 * t;
    w[0] = -0.5f * t3 + t2 - 0.5f * t;
    w[1] = 1.5f * t3 - 2.5f * t2 + 1.0f;
    w[2] = -1.5f * t3 + 2.0f * t2 + 0.5f * t;
    w[3] = 0.5f * t3 - 0.5f * t2;
}

void catmullRomDerivativeWeights(float t, float (&w)[4])
{
    const float t2 = t * t;
    w[0] = -1.5f * t2 + 2.0f * t - 0.5f;
    w[1] = 4.5f * t2 - 5.0f * t;
    w[2] = -4.5f * t2 + 4.0f * t + 0.5f;
    w[3] = 1.5f * t2 - t;
}

/// The first segment s (1 <= s <= n-1) whose cumulative length reaches x,
/// and x's parameter t within it.
void findSegment(const StrandGuide& guide, float x, size_t& segment, float& t)
{
    const size_t n = guide.points.size();
    const std::vector<float>& lengths = guide.segmentLengths;
    float cumulative = lengths.empty() ? 0.0f : lengths[0];
    segment = 1;
    for (; segment < n; ++segment) {
        cumulative += segment < lengths.size() ? lengths[segment] : 0.0f;
        if (cumulative >= x)
            break;
    }
    if (segment >= n)
        segment = n - 1; // rounding, or segment lengths out of step with the points
    const float segmentLength = segment < lengths.size() ? lengths[segment] : 0.0f;
    t = segmentLength > 0.0f ? 1.0f - (cumulative - x) / segmentLength : 0.0f;
}

/// The barycentric blend of the corner rotations; equal corners (the
/// identities of a surface without reference pose) give that rotation exactly.
M33f blendRotations(const std::array<M33f, 3>& rotations, const V3f& barycentric)
{
    if (rotations[0] == rotations[1] && rotations[0] == rotations[2])
        return rotations[0];
    return rotations[0] * barycentric[0] + rotations[1] * barycentric[1] + rotations[2] * barycentric[2];
}

} // namespace

// ------------------------------------------------------------ StrandGuide

void StrandGuide::setMotionRotation(const M33f& rotation)
{
    motionRotation = rotation;
    motionRotationInverse = rotation.transposed();
}

void StrandGuide::measure()
{
    segmentLengths.clear();
    length = 0.0f;
    if (points.size() < 2)
        return;
    segmentLengths.assign(points.size(), 0.0f);
    for (size_t i = 1; i < points.size(); ++i) {
        segmentLengths[i] = (points[i] - points[i - 1]).length();
        length += segmentLengths[i];
    }
}

V3f StrandGuide::pointAtLength(float x) const
{
    const size_t n = points.size();
    if (n == 0)
        return rootRef + normal * x;
    if (n == 1)
        return points[0] + normal * x;
    if (n == 2) {
        const V3f direction = points[1] - points[0];
        if (direction.length2() < tinyLengthSquared)
            return points[0] + normal * x;
        return points[0] + direction.normalized() * x;
    }
    if (x >= length)
        return points[n - 1] + tangentAtLength(length) * (x - length);
    if (x <= 0.0f)
        return points[0];
    size_t segment;
    float t;
    findSegment(*this, x, segment, t);
    float w[4];
    catmullRomWeights(t, w);
    return splineSum(points, segment, w);
}

V3f StrandGuide::tangentAtLength(float x) const
{
    if (points.size() < 2)
        return normal;
    x = std::min(x, length);
    size_t segment = 1;
    float t = 0.0f;
    // At 0 (and before) segment 1 at t = 0 is the spline through P0, P0, P1, P2.
    if (!(x <= 0.0f))
        findSegment(*this, x, segment, t);
    float w[4];
    catmullRomDerivativeWeights(t, w);
    return splineSum(points, segment, w).normalized();
}

V3f StrandGuide::movedPointAtLength(float x) const
{
    const V3f pivot = points.empty() ? rootRef : points[0];
    return (pointAtLength(x) - pivot) * motionRotation + pivot + motionOffset;
}

float StrandGuide::computeFrameNormals(const V3f& upDirection)
{
    frameNormals.clear();
    const size_t n = points.size();
    if (n <= 1) {
        frameNormals.push_back((normal % (upDirection % normal)).normalized());
        return 0.0f;
    }
    frameNormals.resize(n);
    V3f up = upDirection.normalized();
    float along = 0.0f;
    V3f previousTangent(0.0f);
    for (size_t i = 0; i < n; ++i) {
        along += i < segmentLengths.size() ? segmentLengths[i] : 0.0f;
        const V3f tangent = tangentAtLength(along) * motionRotation;
        if (i == 0) {
            const float cosine = up ^ tangent;
            if (std::abs(1.0f - cosine) <= FLT_EPSILON * std::abs(cosine))
                up = (points[n - 1] - points[0]).normalized();
            frameNormals[0] = (tangent % (up % tangent)).normalized();
        } else {
            Imath::Quatf turn;
            turn.setRotation(previousTangent, tangent);
            frameNormals[i] = turn.rotateVector(frameNormals[i - 1]).normalized();
        }
        previousTangent = tangent;
    }
    return along;
}

// ---------------------------------------------------------------- loading

/// Reads one source object into a strand system, reporting unusable data.
class zqFurloStrandSystem::Loader
{
public:
    Loader(zqFurloStrandSystem& system, const GeoObject& source)
        : mSystem(system), mSource(source), mOwner("Strand system \"" + source.name() + "\"")
    {
    }

    void load()
    {
        readSettings();
        lookUpGuideArrays();
        if (mNumVertices && mP && mN && !mNumVertices->empty() && layoutFits())
            createGuides();
        collectGuideAttributes();
    }

private:
    void readSettings()
    {
        readFirstValue(mSource, "system_type", mOwner, mSystem.mSystemType);
        float radius = 0.0f;
        if (readFirstValue(mSource, "radiusOfInfluence", mOwner, radius))
            mSystem.setRadiusOfInfluence(radius);
        int flag = 0;
        if (readFirstValue(mSource, "stickToSurface", mOwner, flag))
            mSystem.mStickToSurface = flag != 0;
        readFirstValue(mSource, "maxNumberOfGuideInfluences", mOwner, mSystem.mMaxNumberOfGuideInfluences);
        readFirstValue(mSource, "partRandomness", mOwner, mSystem.mPartRandomness);
        if (readFirstValue(mSource, "hasExplicitGuideReference", mOwner, flag))
            mSystem.mHasExplicitGuideReference = flag == 1;
    }

    void lookUpGuideArrays()
    {
        mNumVertices = readValues<int>(mSource, "numVertices", mOwner);
        mP = readValues<V3f>(mSource, "P", mOwner);
        mSelected = readValues<int>(mSource, "ui_selected", mOwner);
        mMotionOffset = readValues<V3f>(mSource, "motion_offset", mOwner);
        mMotionRotation = readValues<float>(mSource, "motion_rotation", mOwner);
        if (mSystem.mSystemType == guideSetType) {
            mPref = readValues<V3f>(mSource, "Pref", mOwner);
            mNref = readValues<V3f>(mSource, "Nref", mOwner);
            mStaticLength = readValues<float>(mSource, "staticLength", mOwner);
        }
        mN = readValues<V3f>(mSource, "N", mOwner);
    }

    /// False, after reporting, when the vertex counts cannot be walked
    /// safely over "P".
    bool layoutFits() const
    {
        size_t total = 0;
        for (int count : *mNumVertices) {
            if (count < 0) {
                logError(mOwner + " is refused: \"numVertices\" holds the negative count " + std::to_string(count));
                return false;
            }
            total += size_t(count);
        }
        if (total > mP->size()) {
            logError(mOwner + " is refused: \"numVertices\" adds up to " + std::to_string(total) +
                     " vertices but \"P\" has " + std::to_string(mP->size()));
            return false;
        }
        return true;
    }

    void createGuides()
    {
        const size_t count = mNumVertices->size();
        reportShort(mN, 1, "N", "has no normal and influences no fibre");
        reportShort(mSelected, 1, "ui_selected", "is not selected");
        reportShort(mMotionOffset, 1, "motion_offset", "has no motion offset");
        reportShort(mMotionRotation, 9, "motion_rotation", "has the identity as motion rotation");
        reportShort(mPref, 1, "Pref", "takes its root from \"P\"");
        reportShort(mNref, 1, "Nref", "takes its reference normal from \"N\"");
        reportShort(mStaticLength, 1, "staticLength", "takes its length as static length");

        mSystem.mGuides.resize(count);
        size_t first = 0;
        for (size_t i = 0; i < count; ++i) {
            createGuide(i, first, size_t((*mNumVertices)[i]));
            first += size_t((*mNumVertices)[i]);
        }
        reportCount(mTooFewVertices, "fewer vertices than the repeated ends; they influence no fibre");
        reportCount(mNotFinite, "values that are not finite; they influence no fibre");
        reportCount(mMotionNotFinite, "a motion that is not finite; they do not move");
    }

    void createGuide(size_t i, size_t first, size_t vertexCount)
    {
        StrandGuide& guide = mSystem.mGuides[i];
        const size_t ends = size_t(mSystem.mRepeatEnds);
        if (vertexCount >= 2 * ends) {
            const auto begin = mP->begin() + std::ptrdiff_t(first + ends);
            guide.points.assign(begin, begin + std::ptrdiff_t(vertexCount - 2 * ends));
        } else {
            guide.usable = false;
            ++mTooFewVertices;
        }
        guide.measure();
        guide.staticLength = has(mStaticLength, i) ? (*mStaticLength)[i] : guide.length;
        readMotion(guide, i);
        if (has(mN, i))
            guide.normal = (*mN)[i];
        else
            guide.usable = false;
        guide.selected = has(mSelected, i) && (*mSelected)[i] != 0;
        if (has(mPref, i))
            guide.rootRef = (*mPref)[i];
        else if (!guide.points.empty())
            guide.rootRef = guide.points[0];
        guide.normalRef = has(mNref, i) ? (*mNref)[i] : guide.normal;

        const bool finite = isFinite(guide.normal) && isFinite(guide.rootRef) && isFinite(guide.normalRef) &&
                            std::all_of(guide.points.begin(), guide.points.end(),
                                        [](const V3f& p) { return isFinite(p); });
        if (!finite && guide.usable) {
            guide.usable = false;
            ++mNotFinite;
        }
    }

    void readMotion(StrandGuide& guide, size_t i)
    {
        bool finite = true;
        if (has(mMotionOffset, i)) {
            guide.motionOffset = (*mMotionOffset)[i];
            finite = isFinite(guide.motionOffset);
            if (!finite)
                guide.motionOffset = V3f(0.0f);
        }
        if (mMotionRotation && mMotionRotation->size() / 9 > i) {
            const float* m = mMotionRotation->data() + 9 * i;
            const M33f rotation(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
            if (isFinite(rotation))
                guide.setMotionRotation(rotation);
            else
                finite = false;
        }
        if (!finite)
            ++mMotionNotFinite;
    }

    void collectGuideAttributes()
    {
        static const std::set<std::string> skipped{
            "P", "N", "s", "t", "numVertices", "system_type", "radiusOfInfluence", "lockToSurface",
            "stickToSurface", "maxNumberOfGuideInfluences", "ui_selected", "partRandomness"};
        const size_t count = mSystem.mGuides.size();
        for (const auto& entry : mSource.attributes()) {
            const std::string& name = entry.first;
            const auto values = boost::dynamic_pointer_cast<Attribute<float>>(entry.second);
            if (!values || skipped.count(name) || values->size() != count)
                continue;
            if (name.compare(0, 5, "part_") == 0) {
                if (name == "part_randomness")
                    mSystem.mPartRandomnessAttribute = values;
                else
                    mSystem.mPartAttributes.push_back(values);
            }
            mSystem.mGuideAttributes.setAttribute(name, values);
        }
    }

    template <typename T>
    bool has(const std::vector<T>* values, size_t i) const
    {
        return values && i < values->size();
    }

    template <typename T>
    void reportShort(const std::vector<T>* values, size_t perGuide, const char* name, const char* consequence) const
    {
        const size_t count = mNumVertices->size();
        if (values && values->size() / perGuide < count)
            logError(mOwner + ": \"" + name + "\" has " + std::to_string(values->size()) + " values for " +
                     std::to_string(count) + " guides; every guide without a value " + consequence);
    }

    void reportCount(size_t count, const char* what) const
    {
        if (count > 0)
            logError(mOwner + ": " + std::to_string(count) + " guides have " + what);
    }

    zqFurloStrandSystem& mSystem;
    const GeoObject& mSource;
    const std::string mOwner;
    const std::vector<int>* mNumVertices = nullptr;
    const std::vector<V3f>* mP = nullptr;
    const std::vector<int>* mSelected = nullptr;
    const std::vector<V3f>* mMotionOffset = nullptr;
    const std::vector<float>* mMotionRotation = nullptr;
    const std::vector<V3f>* mPref = nullptr;
    const std::vector<V3f>* mNref = nullptr;
    const std::vector<float>* mStaticLength = nullptr;
    const std::vector<V3f>* mN = nullptr;
    size_t mTooFewVertices = 0;
    size_t mNotFinite = 0;
    size_t mMotionNotFinite = 0;
};

zqFurloStrandSystem::zqFurloStrandSystem(const GeoObject& source, int repeatEnds)
    : mName(source.name()), mUuid(source.uuid()), mRepeatEnds(repeatEnds)
{
    if (repeatEnds < 0) {
        logError("Strand system \"" + mName + "\": a negative count of repeated end vertices (" +
                 std::to_string(repeatEnds) + ") is taken as 0");
        mRepeatEnds = 0;
    }
    Loader(*this, source).load();
}

void zqFurloStrandSystem::setRadiusOfInfluence(float radius)
{
    mRadiusOfInfluence = radius;
    mRadiusSquared = radius * radius;
}

// ---------------------------------------------------------------- binding

namespace {

/// Binds a range of guides to the closest points of the surface.
class SetSurfaceBlock
{
public:
    SetSurfaceBlock(const GeoTriMeshFn& surface, std::vector<StrandGuide>& guides, bool guideSet, float* s,
                    float* t)
        : mSurface(surface), mGuides(guides), mGuideSet(guideSet), mS(s), mT(t)
    {
    }

    void operator()(const tbb::blocked_range<size_t>& range) const
    {
        for (size_t i = range.begin(); i != range.end(); ++i)
            bind(i);
    }

private:
    void bind(size_t i) const
    {
        StrandGuide& guide = mGuides[i];
        if (!guide.usable)
            return;
        V3f closest, normal, barycentric;
        int64_t triangleIndex = -1;
        if (!mSurface.closestPoint(guide.rootRef, guide.normalRef, closest, normal, barycentric, triangleIndex) ||
            triangleIndex < 0 || size_t(triangleIndex) >= mSurface.triangles().size())
            return;
        const QZ::TriFace& triangle = mSurface.triangles()[size_t(triangleIndex)];
        guide.bindOffset = closest - guide.rootRef;
        guide.motionOffset = closest - guide.rootRef + pointOffset(triangle, barycentric);
        if (mGuideSet) {
            guide.normal = normal;
            guide.bindOffset = V3f(0.0f);
        }
        guide.setMotionRotation(blendRotations(triangle.cornerRotations, barycentric));
        mS[i] = dot3(triangle.u, barycentric);
        mT[i] = dot3(triangle.v, barycentric);
    }

    /// The blend of the corners' offsets from reference to current pose;
    /// zero before the surface's transforms are built.
    V3f pointOffset(const QZ::TriFace& triangle, const V3f& barycentric) const
    {
        const std::vector<V3f>& offsets = mSurface.pointOffsets();
        V3f sum(0.0f);
        for (int k = 0; k < 3; ++k) {
            const size_t corner = size_t(triangle.corners[size_t(k)]);
            if (corner < offsets.size())
                sum += offsets[corner] * barycentric[k];
        }
        return sum;
    }

    static float dot3(const std::array<float, 3>& values, const V3f& barycentric)
    {
        return values[0] * barycentric[0] + values[1] * barycentric[1] + values[2] * barycentric[2];
    }

    const GeoTriMeshFn& mSurface;
    std::vector<StrandGuide>& mGuides;
    bool mGuideSet;
    float* mS;
    float* mT;
};

} // namespace

void zqFurloStrandSystem::setSurface(const GeoTriMeshFn::Ptr& surface)
{
    if (!surface)
        return;
    const bool sameName = mSurface && mSurface->mesh() && surface->mesh() &&
                          mSurface->mesh()->name() == surface->mesh()->name();
    if (!sameName) {
        clearTree();
        if (surface->vertices().empty())
            return;
        mSurface = surface;
    }
    if (!mGuides.empty())
        bindGuides();
}

void zqFurloStrandSystem::bindGuides()
{
    // The surface's point tree is built lazily: build it before the threads read it.
    mSurface->getKdTree();
    const int count = int(mGuides.size());
    float* s = mGuideAttributes.createAttribute<float>("s", count, 0)->writableValues().data();
    float* t = mGuideAttributes.createAttribute<float>("t", count, 0)->writableValues().data();
    static thread_local tbb::affinity_partitioner partitioner;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, mGuides.size(), 1),
                      SetSurfaceBlock(*mSurface, mGuides, isGuideSet(), s, t), partitioner);
}

void zqFurloStrandSystem::clearTree()
{
    std::lock_guard<std::mutex> lock(mTreeLock);
    mRootTree.reset();
    mRootPoints.reset();
}

// ------------------------------------------------------------------- tree

void zqFurloStrandSystem::buildTrees()
{
    rootTree();
}

boost::shared_ptr<KDTree<float>> zqFurloStrandSystem::rootTree()
{
    std::lock_guard<std::mutex> lock(mTreeLock);
    if (mRootTree)
        return mRootTree;
    // An unusable guide gets a non-finite root, which the tree leaves out;
    // the others keep their guide index.
    const V3f excluded(std::numeric_limits<float>::quiet_NaN());
    auto points = boost::make_shared<std::vector<V3f>>(mGuides.size());
    for (size_t i = 0; i < mGuides.size(); ++i)
        (*points)[i] = mGuides[i].usable ? mGuides[i].rootRef + mGuides[i].bindOffset : excluded;
    auto tree = boost::make_shared<KDTree<float>>();
    mRootPoints = points;
    tree->build(mRootPoints);
    mRootTree = tree;
    return mRootTree;
}

const std::vector<V3f>& zqFurloStrandSystem::rootPoints() const
{
    static const std::vector<V3f> none;
    return mRootPoints ? *mRootPoints : none;
}

// ----------------------------------------------------------------- export

GeoObject::Ptr zqFurloStrandSystem::writeToObject(GeoObject::Ptr object) const
{
    if (!object)
        object = boost::make_shared<GeoObject>(mName, QZ::KindStrands);
    std::vector<V3f> points, normals;
    std::vector<int> counts, selected;
    size_t total = 0;
    for (const StrandGuide& guide : mGuides)
        total += guide.points.size();
    points.reserve(total);
    for (const StrandGuide& guide : mGuides) {
        points.insert(points.end(), guide.points.begin(), guide.points.end());
        counts.push_back(int(guide.points.size()));
        normals.push_back(guide.normal);
        selected.push_back(guide.selected ? 1 : 0);
    }
    writeValues(*object, "P", std::move(points));
    writeValues(*object, "numVertices", std::move(counts));
    writeValues(*object, "N", std::move(normals));
    writeValue(*object, "system_type", mSystemType);
    writeValue(*object, "radiusOfInfluence", mRadiusOfInfluence);
    writeValue(*object, "maxNumberOfGuideInfluences", mMaxNumberOfGuideInfluences);
    writeValue(*object, "stickToSurface", mStickToSurface ? 1 : 0);
    writeValue(*object, "partRandomness", mPartRandomness);
    writeValue(*object, "hasExplicitGuideReference", mHasExplicitGuideReference ? 1 : 0);
    writeValues(*object, "ui_selected", std::move(selected));
    if (isGuideSet()) {
        std::vector<V3f> roots, rootNormals;
        std::vector<float> staticLengths;
        for (const StrandGuide& guide : mGuides) {
            roots.push_back(guide.rootRef);
            rootNormals.push_back(guide.normalRef);
            staticLengths.push_back(guide.staticLength);
        }
        writeValues(*object, "Pref", std::move(roots));
        writeValues(*object, "Nref", std::move(rootNormals));
        writeValues(*object, "staticLength", std::move(staticLengths));
    }
    for (const auto& entry : mGuideAttributes.attributes()) {
        const int type = entry.second->type();
        if (type != QZ::AttrInt && type != QZ::AttrFloat && type != QZ::AttrV3f)
            continue;
        QZ::dispatchAttributeType(type, [&](auto tag) {
            using T = typename decltype(tag)::type;
            const auto& attribute = static_cast<const Attribute<T>&>(*entry.second);
            object->setAttribute(entry.first, boost::make_shared<Attribute<T>>(attribute));
        });
    }
    object->setUuid(mUuid);
    return object;
}

// ------------------------------------------------------------ influences

namespace {

/// What every fibre's weighting reads, gathered once per object.
struct WeightInputs
{
    const KDTree<float>* tree = nullptr;
    std::vector<V3f> guideNormals;
    size_t influenceCount = 0;
    bool guideSet = false;
    float cutOffSquared = std::numeric_limits<float>::infinity();
    const float* innerRadius = nullptr;
    const float* outerRadius = nullptr;
    const float* guideWeight = nullptr;
    std::vector<const float*> parts;
    const float* partRandomnessValues = nullptr;
    float partRandomness = 0.0f;
    uint32_t seed = 0;
    const V3f* pref = nullptr;
    const V3f* nref = nullptr;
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
        Imath::Rand32 random(mIn.seed + uint32_t(range.begin()));
        size_t guides[maxInfluences];
        float distances[maxInfluences];
        for (size_t j = range.begin(); j != range.end(); ++j) {
            if (!isFinite(mIn.pref[j]) || !isFinite(mIn.nref[j]))
                continue;
            const size_t found = mIn.tree->knnSearch(mIn.pref[j], mIn.influenceCount, guides, distances);
            int* slotGuides = mIn.indices + maxInfluences * j;
            float* slotWeights = mIn.weights + maxInfluences * j;
            for (size_t i = 0; i < found; ++i)
                slotGuides[i] = int(guides[i]);
            float total = mIn.guideSet ? guideSetWeights(mIn.nref[j], guides, distances, found, slotWeights)
                                       : groomWeights(mIn.nref[j], guides, distances, found, slotWeights);
            if (!mIn.guideSet && !mIn.parts.empty())
                total = selectPart(guides, found, slotWeights, random);
            mIn.totals[j] = total;
        }
    }

private:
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
    if (!attribute || attribute->sampleCount() == 0) {
        logError(owner + " has no per-guide \"" + name + "\"");
        return nullptr;
    }
    try {
        const std::vector<float>& v = attribute->values();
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
    if (system.rootPoints().size() != guides.size()) {
        logError(owner + ": its guides changed after its tree was built; no influences are computed");
        return false;
    }
    in.tree = tree.get();
    in.influenceCount = influenceCount(system);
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
        return in.innerRadius && in.outerRadius && in.guideWeight;
    }
    if (system.radiusOfInfluence() > 0.0f)
        in.cutOffSquared = system.radiusSquared();
    for (const auto& part : system.partAttributes())
        if (const float* values = perGuideValues(part, guides.size(), owner, "part_"))
            in.parts.push_back(values);
    if (!in.parts.empty()) {
        in.partRandomness = system.partRandomness();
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
    const std::vector<V3f>* values = readValues<V3f>(object, name, owner);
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
    boost::shared_ptr<Attribute<T>> attribute = object.createAttribute<T>(name, int(count), 0);
    attribute->setFlags(attribute->flags() | strandSystemState::attributeFlag);
    return attribute;
}

} // namespace

boost::shared_ptr<strandSystemState> computeGuideWeights(zqFurloStrandSystem& system, GeoObject& object,
                                                         size_t workCount, int graphSeed, int nodeId)
{
    if (!object.getAttribute<V3f>("Pref") || !object.getAttribute<V3f>("Nref"))
        return {};
    const std::vector<V3f>* pref = fibreValues(object, "Pref", workCount);
    const std::vector<V3f>* nref = fibreValues(object, "Nref", workCount);
    if (!pref || !nref)
        return {};
    if (workCount > size_t(INT_MAX) / maxInfluences) {
        logError("Object \"" + object.name() + "\": " + std::to_string(workCount) +
                 " fibres are too many for guide influences");
        return {};
    }

    const std::string& name = system.name();
    auto state = boost::make_shared<strandSystemState>();
    state->indices = object.getAttribute<int>(name + "_indicies");
    state->weights = object.getAttribute<float>(name + "_weights");
    state->totalWeight = object.getAttribute<float>(name + "_totalWeight");
    const size_t slots = maxInfluences * workCount;
    if (state->indices && state->weights && state->totalWeight && state->indices->size() == slots &&
        state->weights->size() == slots && state->totalWeight->size() == workCount)
        return state;

    for (const char* suffix : {"_indicies", "_weights", "_totalWeight"})
        object.removeAttribute(name + suffix);
    state->indices = createFlagged<int>(object, name + "_indicies", slots);
    state->weights = createFlagged<float>(object, name + "_weights", slots);
    state->totalWeight = createFlagged<float>(object, name + "_totalWeight", workCount);

    WeightInputs in;
    if (workCount == 0 || !prepareInputs(system, in))
        return state;
    in.seed = uint32_t(graphSeed) + uint32_t(nodeId);
    in.pref = pref->data();
    in.nref = nref->data();
    in.indices = state->indices->writableValues().data();
    in.weights = state->weights->writableValues().data();
    in.totals = state->totalWeight->writableValues().data();
    static thread_local tbb::affinity_partitioner partitioner;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, workCount, 512), StrandSystemWeightEvaluationThreadBlock(in),
                      partitioner);
    return state;
}
