// zqFurloStrandSystem: guide curves with per-guide settings, bound to a
// surface, and the per-fibre guide influences computed from them.
#pragma once

#include "GeoObject.h"
#include "GeoTriMeshFn.h"
#include "KDTree.h"

#include <Imath/ImathMatrix.h>
#include <Imath/ImathVec.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

/// One guide curve. Points are in the source object's space, without the
/// repeated end vertices.
struct StrandGuide
{
    std::vector<Imath::V3f> frameNormals; ///< one unit normal per point, from computeFrameNormals
    std::vector<Imath::V3f> points;
    Imath::V3f rootRef{0.0f};
    Imath::V3f normalRef{0.0f};
    Imath::V3f normal{0.0f};
    Imath::M33f motionRotation;           ///< reference-to-current rotation at the binding point
    Imath::M33f motionRotationInverse;    ///< transpose of motionRotation
    Imath::V3f motionOffset{0.0f};
    Imath::V3f bindOffset{0.0f};          ///< closest surface point minus rootRef
    bool selected = false;
    std::vector<float> segmentLengths;    ///< entry 0 is 0, entry i the distance from point i-1 to point i
    float length = 0.0f;
    float staticLength = 0.0f;
    /// False when the source gave the guide unusable data (a non-finite
    /// value, no normal, fewer vertices than the repeated ends): the root
    /// tree leaves it out, so it influences no fibre, and it is not bound.
    bool usable = true;

    /// The point at arc length x along the rest curve (Catmull-Rom through
    /// the points); beyond the length it continues along the end tangent.
    Imath::V3f pointAtLength(float x) const;
    /// The unit tangent at arc length x, clamped to [0, length].
    Imath::V3f tangentAtLength(float x) const;
    /// pointAtLength(x) turned by motionRotation about the first point and
    /// moved by motionOffset.
    Imath::V3f movedPointAtLength(float x) const;
    /// Fills frameNormals with normals parallel-transported along the moved
    /// tangents, starting from the part of `up` perpendicular to the first
    /// one. Returns the sum of segmentLengths.
    float computeFrameNormals(const Imath::V3f& up);

    /// Sets motionRotation and its inverse together.
    void setMotionRotation(const Imath::M33f& rotation);
    /// Recomputes segmentLengths and length from points.
    void measure();
};

/// The guide set of one "Strands" or "Fibres" object: a groom (system type
/// 0) or a guide set with explicit reference pose (system type 1).
///
/// Loading, setSurface, buildTrees and writeToObject are for one thread at a
/// time; once the tree is built, guides and tree may be read from many.
class zqFurloStrandSystem : public boost::enable_shared_from_this<zqFurloStrandSystem>
{
public:
    using Ptr = boost::shared_ptr<zqFurloStrandSystem>;

    static constexpr int groomType = 0;
    static constexpr int guideSetType = 1;

    /// Loads the guides of `source`, dropping `repeatEnds` duplicated
    /// vertices at each end of every fibre. Source data that cannot be read
    /// safely is reported through the log and gives no guides or defaults.
    zqFurloStrandSystem(const QZ::GeoObject& source, int repeatEnds);
    zqFurloStrandSystem(const zqFurloStrandSystem&) = delete;
    zqFurloStrandSystem& operator=(const zqFurloStrandSystem&) = delete;

    /// Binds every guide to the closest point of `surface`. A surface whose
    /// object has the bound surface's name keeps the bound surface and the
    /// tree; another surface replaces them (a surface without points only
    /// clears the tree).
    void setSurface(const QZ::GeoTriMeshFn::Ptr& surface);
    const QZ::GeoTriMeshFn::Ptr& surface() const { return mSurface; }

    /// Builds the tree over the snapped roots (rootRef + bindOffset) unless
    /// it exists.
    void buildTrees();
    /// The tree, built first when needed. Its indices are guide indices.
    boost::shared_ptr<QZ::KDTree<float>> rootTree();
    /// The points the tree indexes: one per guide, not finite for an
    /// unusable guide; empty until the tree is built.
    const std::vector<Imath::V3f>& rootPoints() const;

    /// Writes the guides and settings into `object` (a new "Strands" object
    /// named after the system when null) and returns it.
    QZ::GeoObject::Ptr writeToObject(QZ::GeoObject::Ptr object) const;

    const std::string& name() const { return mName; }
    const std::string& uuid() const { return mUuid; }
    int systemType() const { return mSystemType; }
    bool isGuideSet() const { return mSystemType == guideSetType; }
    float radiusOfInfluence() const { return mRadiusOfInfluence; }
    float radiusSquared() const { return mRadiusSquared; }
    int repeatEnds() const { return mRepeatEnds; }
    bool stickToSurface() const { return mStickToSurface; }
    int maxNumberOfGuideInfluences() const { return mMaxNumberOfGuideInfluences; }
    float partRandomness() const { return mPartRandomness; }
    bool hasExplicitGuideReference() const { return mHasExplicitGuideReference; }

    void setSystemType(int type) { mSystemType = type; }
    /// Also sets the squared radius.
    void setRadiusOfInfluence(float radius);
    void setStickToSurface(bool stick) { mStickToSurface = stick; }
    void setMaxNumberOfGuideInfluences(int count) { mMaxNumberOfGuideInfluences = count; }
    void setPartRandomness(float randomness) { mPartRandomness = randomness; }
    void setHasExplicitGuideReference(bool explicitReference) { mHasExplicitGuideReference = explicitReference; }

    /// Changing guides after the tree is built leaves the tree as it was.
    std::vector<StrandGuide>& guides() { return mGuides; }
    const std::vector<StrandGuide>& guides() const { return mGuides; }
    QZ::AttributeContainer& guideAttributes() { return mGuideAttributes; }
    const QZ::AttributeContainer& guideAttributes() const { return mGuideAttributes; }
    const std::vector<boost::shared_ptr<QZ::Attribute<float>>>& partAttributes() const { return mPartAttributes; }
    const boost::shared_ptr<QZ::Attribute<float>>& partRandomnessAttribute() const
    {
        return mPartRandomnessAttribute;
    }

private:
    class Loader;

    void clearTree();
    void bindGuides();

    QZ::GeoTriMeshFn::Ptr mSurface;
    std::vector<StrandGuide> mGuides;
    boost::shared_ptr<QZ::KDTree<float>> mRootTree;
    boost::shared_ptr<const std::vector<Imath::V3f>> mRootPoints;
    std::string mName;
    std::string mUuid;
    int mSystemType = groomType;
    float mRadiusOfInfluence = 0.0f;
    float mRadiusSquared = 0.0f;
    int mRepeatEnds = 0;
    bool mStickToSurface = false;
    int mMaxNumberOfGuideInfluences = 0;
    float mPartRandomness = 0.0f;
    bool mHasExplicitGuideReference = false;
    QZ::AttributeContainer mGuideAttributes;
    std::vector<boost::shared_ptr<QZ::Attribute<float>>> mPartAttributes;
    boost::shared_ptr<QZ::Attribute<float>> mPartRandomnessAttribute;
    std::mutex mTreeLock;
};

/// The three attributes of a fibre object that carry its guide influences:
/// name + "_indicies" (9 guide indices per fibre), name + "_weights" (9
/// weights per fibre) and name + "_totalWeight" (one per fibre).
class strandSystemState
{
public:
    static constexpr size_t slotsPerFibre = 9;
    static constexpr uint32_t attributeFlag = 0x8;

    boost::shared_ptr<QZ::Attribute<int>> indices;
    boost::shared_ptr<QZ::Attribute<float>> weights;
    boost::shared_ptr<QZ::Attribute<float>> totalWeight;
};

/// Prepares the influence attributes of `system` on `object` ("Pref" and
/// "Nref" give each fibre's query point and normal) for `workCount` fibres
/// and fills them in parallel unless attributes of the right sizes exist
/// already. Returns null, without touching the object, when "Pref" or "Nref"
/// is missing or too short. The part choice is seeded with
/// graphSeed + nodeId + the first fibre of each parallel block.
boost::shared_ptr<strandSystemState> computeGuideWeights(zqFurloStrandSystem& system, QZ::GeoObject& object,
                                                         size_t workCount, int graphSeed, int nodeId);
