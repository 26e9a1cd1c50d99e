/*
 * Loads the guides and settings of a strand system from a geometry object, binds the guides to a
 * surface, builds a point tree over their roots and writes everything back to an object. The
 * constructor clamps the repeated-end count and then runs Loader, which reads settings, looks up
 * the per-guide arrays, checks the vertex counts, creates the guides and collects the per-guide
 * float attributes. setSurface keeps or replaces the surface and then rebinds every guide in
 * parallel through SetSurfaceBlock, which also fills "s" and "t". rootTree builds the tree through
 * mTreeBuild, which clearTree resets along with the tree and its points. writeToObject turns the
 * guides into curve arrays and copies the settings and guide attributes.
 */
#include "zqFurloStrandSystem.h"

#include "GeoNames.h"
#include "Parallel.h"
#include "zqFurloStrandSystemSupport.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <set>

using Imath::M33f;
using Imath::V3f;
using QZ::Attribute;
using QZ::GeoObject;
using QZ::GeoTriMeshFn;
using QZ::KDTree;
using strandsystem::isFinite;
using strandsystem::logError;
using strandsystem::readValues;
namespace attr = QZ::attr;

namespace {

// The strand system's settings, one value each on its object.
namespace setting {
constexpr const char* systemType = "system_type";
constexpr const char* radiusOfInfluence = "radiusOfInfluence";
constexpr const char* stickToSurface = "stickToSurface";
constexpr const char* maxInfluences = "maxNumberOfGuideInfluences";
constexpr const char* partRandomness = "partRandomness";
constexpr const char* explicitReference = "hasExplicitGuideReference";
} // namespace setting

// Leaves `value` untouched and returns false when the attribute is missing or empty, so a caller's
// default stays in place; only the first element is ever read.
template <typename T>
bool readFirstValue(const GeoObject& source, const std::string& name, const std::string& owner, T& value)
{
    const std::vector<T>* values = readValues<T>(source, name, owner);
    if (!values || values->empty())
        return false;
    value = values->front();
    return true;
}

// The new attribute's values are replaced wholesale, so its size is the size of `values`.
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

/// The barycentric blend of the corner rotations; equal corners (the
/// identities of a surface without reference pose) give that rotation exactly.
M33f blendRotations(const std::array<M33f, 3>& rotations, const V3f& barycentric)
{
    // The early return gives the shared rotation exactly, instead of a sum of float products whose
    // weights need not add to exactly 1.
    if (rotations[0] == rotations[1] && rotations[0] == rotations[2])
        return rotations[0];
    return rotations[0] * barycentric[0] + rotations[1] * barycentric[1] + rotations[2] * barycentric[2];
}

} // namespace

// ---------------------------------------------------------------- loading

/// Reads one source object into a strand system, reporting unusable data.
class zqFurloStrandSystem::Loader
{
public:
    Loader(zqFurloStrandSystem& system, const GeoObject& source)
        : mSystem(system), mSource(source), mOwner("Strand system \"" + source.name() + "\"")
    {
    }

    // Settings are read first because the system type decides whether the reference arrays are
    // looked up. Guides are made only when "numVertices", "P" and "N" all exist, "numVertices" is
    // not empty and the counts fit "P". Attributes are collected either way; with no guides, only
    // attributes holding zero values match.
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
        // The radius goes through the setter so that the squared radius matches it.
        readFirstValue(mSource, setting::systemType, mOwner, mSystem.mSystemType);
        float radius = 0.0f;
        if (readFirstValue(mSource, setting::radiusOfInfluence, mOwner, radius))
            mSystem.setRadiusOfInfluence(radius);
        int flag = 0;
        // Any nonzero stickToSurface counts as true, whereas the explicit-reference flag is true
        // only for exactly 1.
        if (readFirstValue(mSource, setting::stickToSurface, mOwner, flag))
            mSystem.mStickToSurface = flag != 0;
        readFirstValue(mSource, setting::maxInfluences, mOwner, mSystem.mMaxNumberOfGuideInfluences);
        readFirstValue(mSource, setting::partRandomness, mOwner, mSystem.mPartRandomness);
        if (readFirstValue(mSource, setting::explicitReference, mOwner, flag))
            mSystem.mHasExplicitGuideReference = flag == 1;
    }

    void lookUpGuideArrays()
    {
        mNumVertices = readValues<int>(mSource, attr::numVertices, mOwner);
        mP = readValues<V3f>(mSource, attr::P, mOwner);
        mSelected = readValues<int>(mSource, attr::uiSelected, mOwner);
        mMotionOffset = readValues<V3f>(mSource, attr::motionOffset, mOwner);
        mMotionRotation = readValues<float>(mSource, attr::motionRotation, mOwner);
        // For a groom these arrays stay null, so every guide takes its root, reference normal and
        // static length from "P", "N" and its measured length.
        if (mSystem.mSystemType == guideSetType) {
            mPref = readValues<V3f>(mSource, attr::Pref, mOwner);
            mNref = readValues<V3f>(mSource, attr::Nref, mOwner);
            mStaticLength = readValues<float>(mSource, attr::staticLength, mOwner);
        }
        mN = readValues<V3f>(mSource, attr::N, mOwner);
    }

    /// False, after reporting, when the vertex counts cannot be walked
    /// safely over "P".
    bool layoutFits() const
    {
        // The sum is a size_t, and negative counts are refused before they are added. For example,
        // counts {4, 3} add up to 7, which a "P" of 6 points refuses.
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
        // Each check is silent when the array is absent. The motion rotation needs 9 floats per
        // guide, so 18 floats cover only 2 guides.
        const size_t count = mNumVertices->size();
        reportShort(mN, 1, attr::N, "has no normal and influences no fibre");
        reportShort(mSelected, 1, attr::uiSelected, "is not selected");
        reportShort(mMotionOffset, 1, attr::motionOffset, "has no motion offset");
        reportShort(mMotionRotation, 9, attr::motionRotation, "has the identity as motion rotation");
        reportShort(mPref, 1, attr::Pref, "takes its root from \"P\"");
        reportShort(mNref, 1, attr::Nref, "takes its reference normal from \"N\"");
        reportShort(mStaticLength, 1, attr::staticLength, "takes its length as static length");

        mSystem.mGuides.resize(count);
        // `first` is the index in "P" of the current guide's first vertex, the running sum of the
        // earlier counts.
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
        // Drops `ends` vertices at each end. For example, with 1 repeated end, 5 vertices and
        // first 10, the guide keeps P[11] to P[13]. A guide with fewer than 2 * ends vertices
        // keeps no points and is marked unusable.
        const size_t ends = size_t(mSystem.mRepeatEnds);
        if (vertexCount >= 2 * ends) {
            const auto begin = mP->begin() + std::ptrdiff_t(first + ends);
            guide.points.assign(begin, begin + std::ptrdiff_t(vertexCount - 2 * ends));
        } else {
            guide.usable = false;
            ++mTooFewVertices;
        }
        // The guide is measured first, because the static-length fallback reads guide.length.
        guide.measure();
        guide.staticLength = has(mStaticLength, i) ? (*mStaticLength)[i] : guide.length;
        readMotion(guide, i);
        if (has(mN, i))
            guide.normal = (*mN)[i];
        else
            guide.usable = false;
        guide.selected = has(mSelected, i) && (*mSelected)[i] != 0;
        // Falls back to the first kept point; a guide with no points keeps its default root.
        if (has(mPref, i))
            guide.rootRef = (*mPref)[i];
        else if (!guide.points.empty())
            guide.rootRef = guide.points[0];
        guide.normalRef = has(mNref, i) ? (*mNref)[i] : guide.normal;

        // The check runs after the fallbacks, so copied values are checked as well. Only guides
        // that were still usable are counted, so a guide with too few vertices is not counted
        // twice.
        const bool finite = isFinite(guide.normal) && isFinite(guide.rootRef) && isFinite(guide.normalRef) &&
                            std::all_of(guide.points.begin(), guide.points.end(),
                                        [](const V3f& p) { return isFinite(p); });
        if (!finite && guide.usable) {
            guide.usable = false;
            ++mNotFinite;
        }
    }

    // A non-finite offset is reset to zero. A non-finite rotation is not applied, and the guide
    // keeps the rotation it had. A guide is counted once even when both its offset and its
    // rotation are bad.
    void readMotion(StrandGuide& guide, size_t i)
    {
        bool finite = true;
        if (has(mMotionOffset, i)) {
            guide.motionOffset = (*mMotionOffset)[i];
            finite = isFinite(guide.motionOffset);
            if (!finite)
                guide.motionOffset = V3f(0.0f);
        }
        // The division makes sure all 9 floats of guide i lie within the array; they are read in
        // storage order.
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
        // These names are settings or arrays handled elsewhere. Of the rest, only float attributes
        // with exactly one value per guide are kept.
        static const std::set<std::string> skipped{
            attr::P,
            attr::N,
            attr::s,
            attr::t,
            attr::numVertices,
            setting::systemType,
            setting::radiusOfInfluence,
            "lockToSurface",
            setting::stickToSurface,
            setting::maxInfluences,
            attr::uiSelected,
            setting::partRandomness};
        const size_t count = mSystem.mGuides.size();
        for (const auto& entry : mSource.attributes()) {
            const std::string& name = entry.first;
            const auto values = boost::dynamic_pointer_cast<Attribute<float>>(entry.second);
            if (!values || skipped.count(name) || values->size() != count)
                continue;
            // "part_randomness" is held apart from the other "part_" attributes. Every kept
            // attribute, "part_" or not, also goes into the guide attributes.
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
    // These pointers are borrowed from mSource's attributes; a Loader lives only inside the
    // constructor, so they never outlive the source.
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
    // The count is clamped before Loader reads it to cut the guide vertices.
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
    // `s` and `t` hold one float per guide. Each guide index is written by one iteration only, so
    // parallel blocks never write the same element.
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
        // Unusable guides keep their offsets, and their "s" and "t" are not written.
        if (!guide.usable)
            return;
        V3f closest, normal, barycentric;
        int64_t triangleIndex = -1;
        // A failed search or an out-of-range triangle index leaves the guide as it was.
        if (!mSurface.closestPoint(guide.rootRef, guide.normalRef, closest, normal, barycentric, triangleIndex) ||
            triangleIndex < 0 || size_t(triangleIndex) >= mSurface.triangles().size())
            return;
        const QZ::TriFace& triangle = mSurface.triangles()[size_t(triangleIndex)];
        // The bind offset moves the reference root onto the surface. The motion offset adds the
        // corners' blended pose offset on top of it.
        guide.bindOffset = closest - guide.rootRef;
        guide.motionOffset = closest - guide.rootRef + pointOffset(triangle, barycentric);
        // A guide set takes the surface normal and keeps a zero bind offset, so its tree point is
        // rootRef itself.
        if (mGuideSet) {
            guide.normal = normal;
            guide.bindOffset = V3f(0.0f);
        }
        guide.setMotionRotation(blendRotations(mSurface.cornerRotations(size_t(triangleIndex)), barycentric));
        // Interpolates the corner coordinates. For example, barycentric (0.2, 0.3, 0.5) with
        // corner u values (0, 1, 0) gives s = 0.3.
        mS[i] = dot3(triangle.u, barycentric);
        mT[i] = dot3(triangle.v, barycentric);
    }

    /// The blend of the corners' offsets from reference to current pose;
    /// zero before the surface's transforms are built.
    V3f pointOffset(const QZ::TriFace& triangle, const V3f& barycentric) const
    {
        // A corner beyond the offset array adds nothing, so an empty array gives zero.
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
    // A match needs both surfaces to have a mesh. When either lacks one, the new surface is taken
    // as different.
    const bool sameName = mSurface && mSurface->mesh() && surface->mesh() &&
                          mSurface->mesh()->name() == surface->mesh()->name();
    if (!sameName) {
        clearTree();
        // This returns after the tree is cleared but before the surface is replaced, so the old
        // surface stays bound and the guides are not rebound.
        if (surface->vertices().empty())
            return;
        mSurface = surface;
    }
    // mSurface is non-null here: either it matched by name or it was just assigned.
    if (!mGuides.empty())
        bindGuides();
}

void zqFurloStrandSystem::bindGuides()
{
    // The surface's point tree is built lazily: build it before the threads read it.
    mSurface->getKdTree();
    // Both arrays are created with one value per guide before the parallel loop writes to them.
    const int count = int(mGuides.size());
    float* s = mGuideAttributes.createAttribute<float>(attr::s, count, 0)->writableValues().data();
    float* t = mGuideAttributes.createAttribute<float>(attr::t, count, 0)->writableValues().data();
    QZ::parallelFor(0, mGuides.size(), 1, SetSurfaceBlock(*mSurface, mGuides, isGuideSet(), s, t));
}

void zqFurloStrandSystem::clearTree()
{
    // The build gate is reset too, so the next rootTree call builds the tree again.
    mTreeBuild.reset();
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
    // Each tree index is a guide index, because unusable guides keep their slot as a NaN point.
    mTreeBuild.run([this] {
        // An unusable guide gets a non-finite root, which the tree leaves
        // out; the others keep their guide index.
        const V3f excluded(std::numeric_limits<float>::quiet_NaN());
        auto points = boost::make_shared<std::vector<V3f>>(mGuides.size());
        for (size_t i = 0; i < mGuides.size(); ++i)
            (*points)[i] = mGuides[i].usable ? mGuides[i].rootRef + mGuides[i].bindOffset : excluded;
        auto tree = boost::make_shared<KDTree<float>>();
        // The points are stored before the build, since the tree is built from this shared
        // pointer.
        mRootPoints = points;
        tree->build(mRootPoints);
        mRootTree = tree;
    });
    return mRootTree;
}

const std::vector<V3f>& zqFurloStrandSystem::rootPoints() const
{
    // A static empty vector keeps the returned reference valid before any build.
    static const std::vector<V3f> none;
    return mRootPoints ? *mRootPoints : none;
}

// ----------------------------------------------------------------- export

namespace {

/// The guides' curves as the per-vertex and per-curve arrays of an object.
struct CurveArrays
{
    std::vector<V3f> points;
    std::vector<int> counts;
    std::vector<V3f> normals;
    std::vector<int> selected;
};

// The counts are the kept points, so the written curves no longer contain the dropped repeated
// ends.
CurveArrays gatherCurves(const std::vector<StrandGuide>& guides)
{
    CurveArrays curves;
    size_t total = 0;
    for (const StrandGuide& guide : guides)
        total += guide.points.size();
    curves.points.reserve(total);
    for (const StrandGuide& guide : guides) {
        curves.points.insert(curves.points.end(), guide.points.begin(), guide.points.end());
        curves.counts.push_back(int(guide.points.size()));
        curves.normals.push_back(guide.normal);
        curves.selected.push_back(guide.selected ? 1 : 0);
    }
    return curves;
}

// The flags are written as 1 or 0, matching how the loader reads them.
void writeSettings(const zqFurloStrandSystem& system, GeoObject& object)
{
    writeValue(object, setting::systemType, system.systemType());
    writeValue(object, setting::radiusOfInfluence, system.radiusOfInfluence());
    writeValue(object, setting::maxInfluences, system.maxNumberOfGuideInfluences());
    writeValue(object, setting::stickToSurface, system.stickToSurface() ? 1 : 0);
    writeValue(object, setting::partRandomness, system.partRandomness());
    writeValue(object, setting::explicitReference, system.hasExplicitGuideReference() ? 1 : 0);
}

/// The reference pose of a guide set: "Pref", "Nref" and "staticLength".
void writeReference(const std::vector<StrandGuide>& guides, GeoObject& object)
{
    std::vector<V3f> roots, rootNormals;
    std::vector<float> staticLengths;
    for (const StrandGuide& guide : guides) {
        roots.push_back(guide.rootRef);
        rootNormals.push_back(guide.normalRef);
        staticLengths.push_back(guide.staticLength);
    }
    writeValues(object, attr::Pref, std::move(roots));
    writeValues(object, attr::Nref, std::move(rootNormals));
    writeValues(object, attr::staticLength, std::move(staticLengths));
}

/// Copies of the int, float and vector guide attributes.
void copyGuideAttributes(const QZ::AttributeContainer& attributes, GeoObject& object)
{
    // Any other attribute type is skipped. Each copied attribute becomes a new Attribute built
    // from the stored one, which includes the "s" and "t" written by binding.
    for (const auto& entry : attributes.attributes()) {
        const int type = entry.second->type();
        if (type != QZ::AttrInt && type != QZ::AttrFloat && type != QZ::AttrV3f)
            continue;
        QZ::dispatchAttributeType(type, [&](auto tag) {
            using T = typename decltype(tag)::type;
            const auto& attribute = static_cast<const Attribute<T>&>(*entry.second);
            object.setAttribute(entry.first, boost::make_shared<Attribute<T>>(attribute));
        });
    }
}

} // namespace

GeoObject::Ptr zqFurloStrandSystem::writeToObject(GeoObject::Ptr object) const
{
    // A null object gets a new "Strands" object named after the system; a given object has these
    // names overwritten.
    if (!object)
        object = boost::make_shared<GeoObject>(mName, QZ::KindStrands);
    CurveArrays curves = gatherCurves(mGuides);
    writeValues(*object, attr::P, std::move(curves.points));
    writeValues(*object, attr::numVertices, std::move(curves.counts));
    writeValues(*object, attr::N, std::move(curves.normals));
    writeSettings(*this, *object);
    writeValues(*object, attr::uiSelected, std::move(curves.selected));
    // Only a guide set writes "Pref", "Nref" and "staticLength", which the loader reads only for
    // that system type.
    if (isGuideSet())
        writeReference(mGuides, *object);
    copyGuideAttributes(mGuideAttributes, *object);
    object->setUuid(mUuid);
    return object;
}
