// zqFurloStrandSystem: guide curves with per-guide settings, bound to a
// surface, with the tree over their roots that the guide weighting
// (zqFurloGuideWeights.h) searches.
#pragma once

#include "GeoObject.h"
#include "GeoTriMeshFn.h"
#include "KDTree.h"
#include "Parallel.h"
#include "zqFurloGuideCurve.h"
#include "zqFurloGuideWeights.h"

#include <Imath/ImathVec.h>

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <string>
#include <vector>

/// The guide set of one "Strands" or "Fibres" object: a groom (system type
/// 0) or a guide set with explicit reference pose (system type 1).
///
/// Loading, setSurface, buildTrees and writeToObject are for one thread at a
/// time; once the tree is built, guides and tree may be read from many.
class zqFurloStrandSystem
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
    /// Renames the system (and so its weight attributes).
    void setName(const std::string& name) { mName = name; }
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
    QZ::BuildOnce mTreeBuild;
};
