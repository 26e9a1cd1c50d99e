/*
 * Builds one named group per evaluation. beginEvaluate creates it and, in the bounding-object
 * mode, takes the mesh of input 1's first surface. beginObject finds the tested vector attribute
 * and the arrays the test needs, and reads the test settings once. evaluateRange marks each
 * selected element that passes in a per-element flag array, and endObject adds the ids of the
 * marked elements to the group's set for that object's name. endEvaluate then hands the finished
 * group to the output.
 */
#include "zqFurloGroup.h"

#include "GeoNames.h"
#include "GeoTriMeshFn.h"
#include "zqFurloGraph.h"

#include <boost/make_shared.hpp>

#include <cmath>

using Imath::V3f;
namespace attr = QZ::attr;

namespace {

// The menu entries follow the enum values 0, 1 and 2 of Mode and Sidedness.
const char* const modeMenu[] = {"Bounding Volume", "Bounding Object", "Expression", nullptr};
const char* const sidednessMenu[] = {"Inside/Below", "Outside/Above", "Close To Surface", nullptr};

bool isFinite(const V3f& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

} // namespace

void zqFurloGroup::declareParameters()
{
    declareString("groupName", "", "Group Name");
    declareInt("mode", BoundingVolume, "Mode")->setMenu(modeMenu);
    declarePoint("origin", 0.0f, 0.0f, 0.0f, "Origin");
    declareFloat("radius", 1.0f, "Radius");
    declareFloat("expression", 0.0f, "Expression");
    declareInt("sidedness", InsideBelow, "Sidedness")->setMenu(sidednessMenu);
    declareFloat("distanceFromSurface", 1.0f, "Distance From Surface");
    declareString("attribute", attr::P, "Attribute");
}

bool zqFurloGroup::beginEvaluate(int)
{
    mGroup.reset();
    mMesh.reset();
    const std::string name = parameter("groupName")->resolvedString();
    // An empty name ends the evaluation with no group and no error.
    if (name.empty())
        return false;
    mGroup = boost::make_shared<zqFurloData::Group>();
    mGroup->name = name;
    mMode = clampedInt(parameter("mode")->currentValue().x);
    if (mMode == BoundingObject) {
        const zqFurloData::Ptr meshData = input(1);
        const boost::shared_ptr<zqFurloObject> surface = meshData ? meshData->surface(0) : nullptr;
        if (surface)
            mMesh = surface->meshFn;
        // Without a mesh the group is dropped, so endEvaluate adds nothing.
        if (!mMesh) {
            mGroup.reset();
            reportError("No mesh input");
            return false;
        }
    }
    return true;
}

void zqFurloGroup::endEvaluate()
{
    if (mGroup && mOutput)
        mOutput->addGroup(mGroup);
    mGroup.reset();
    mMesh.reset();
}

bool zqFurloGroup::beginObject()
{
    mJoined.clear();
    mAttributeName = parameter("attribute")->resolvedString();
    const QZ::GeoObject& object = *mCurrentObject;
    mValues = object.findValues<V3f>(mAttributeName);
    if (!mValues) {
        reportError("Please pick a vector attribute. Object \"" + object.name() + "\" has no V3f attribute \"" +
                    mAttributeName + "\".");
        return false;
    }
    const std::string problem = findTestedArrays();
    if (!problem.empty()) {
        reportWarning("Object \"" + object.name() + "\" " + problem + "; it is left out of group \"" + mGroup->name +
                      "\".");
        return false;
    }
    mWorld = object.worldMatrix();

    // These settings are read once per object, so they cannot vary from element to element.
    DataBlock& block = threadData();
    const float radius = block.evaluator("radius")->floatValue();
    mTest.origin = V3f(block.evaluator("origin")->evaluate());
    // Example: radius 2 gives 0.25, while radius 0 gives an infinite factor.
    mTest.inverseRadius2 = 1.0f / (radius * radius);
    mTest.sidedness = clampedInt(block.evaluator("sidedness")->evaluate().x);
    mTest.distance = block.evaluator("distanceFromSurface")->floatValue();
    // mJoined holds one flag per work element, and each block writes only the flags of its own
    // range.
    mJoined.assign(workCount(mCurrentObject), 0);
    return true;
}

std::string zqFurloGroup::findTestedArrays()
{
    const QZ::GeoObject& object = *mCurrentObject;
    const size_t n = workCount(mCurrentObject);
    mIds = object.findValues<float>(attr::id, n);
    mRootIds = nullptr;
    mCounts = nullptr;
    mPerVertex = false;
    mOffsets = nullptr;
    mRotations = nullptr;
    // An empty object is usable: nothing is tested, so no further array is needed.
    if (n == 0)
        return std::string();
    if (!mIds)
        return "has no \"id\" (float) for every element";

    if (object.kind() == QZ::KindFibres) {
        mRootIds = object.findValues<int>(attr::rootID, n);
        if (!mRootIds)
            return "has no \"rootID\" (int) for every fibre";
        mCounts = object.findValues<int>(attr::numVertices, n);
        if (!mCounts)
            return "has no \"numVertices\" (int) for every fibre";
        const std::vector<V3f>* points = object.findValues<V3f>(attr::P);
        const size_t vertices = points ? points->size() : 0;
        for (size_t i = 0; i < n; ++i)
            if ((*mCounts)[i] > 0 && ((*mRootIds)[i] < 0 || size_t((*mRootIds)[i]) >= vertices))
                return "has fibre " + std::to_string(i) + " rooted outside its \"P\" values";
        // An attribute with one value per vertex is read at each fibre's root; otherwise it needs
        // at least one value per element.
        mPerVertex = mValues->size() == vertices;
    }
    if (!mPerVertex && mValues->size() < n)
        return "has fewer \"" + mAttributeName + "\" values than elements";

    // The expression reads no position: the motion is only needed for the other tests.
    if (mMode == Expression)
        return std::string();
    // A tested P is moved by its motion offset and a tested N is turned by its motion rotation;
    // any other attribute is used as found.
    if (mAttributeName == attr::P) {
        mOffsets = object.findValues<V3f>(attr::motionOffset, n);
        if (!mOffsets)
            return "has no \"motion_offset\" (V3f) for every element";
    } else if (mAttributeName == attr::N) {
        mRotations = object.findValues<float>(attr::motionRotation, 9 * n);
        if (!mRotations)
            return "has no \"motion_rotation\" (9 floats) for every element";
    }
    return std::string();
}

void zqFurloGroup::endObject()
{
    // operator[] creates the object's entry even when no element joins, and the set keeps each
    // clamped id only once.
    std::set<int>& members = mGroup->members[mCurrentObject->name()];
    for (size_t i = 0; i < mJoined.size(); ++i)
        if (mJoined[i])
            members.insert(clampedInt(double((*mIds)[i])));
    mJoined.clear();
}

V3f zqFurloGroup::worldPosition(size_t i) const
{
    V3f v = (*mValues)[mPerVertex ? size_t((*mRootIds)[i]) : i];
    // Rest values made current: the rotation turns a normal, the offset moves a position.
    if (mRotations) {
        const float* r = mRotations->data() + 9 * i;
        // The 9 floats build the matrix row by row, and the value is multiplied as a row vector,
        // as Imath does.
        v = v * Imath::M33f(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8]);
    } else if (mOffsets) {
        v += (*mOffsets)[i];
    }
    V3f w;
    // multVecMatrix treats the value as a point, so the world matrix's translation and projective
    // divide apply to it.
    mWorld.multVecMatrix(v, w);
    return w;
}

bool zqFurloGroup::besideMesh(const V3f& w) const
{
    V3f closest, normal, barycentric;
    int64_t triangle = 0;
    if (!isFinite(w) || !mMesh->closestPoint(w, closest, normal, barycentric, triangle))
        return false;
    V3f d = w - closest;
    if (mTest.sidedness == CloseToSurface)
        return d.length() <= mTest.distance;
    // The sign of the mesh normal against the direction from the closest point tells above from
    // below.
    const float side = normal ^ d.normalized();
    return mTest.sidedness == OutsideAbove ? side >= 0.0f : side <= 0.0f;
}

bool zqFurloGroup::joins(DataBlock& block, size_t i) const
{
    switch (mMode) {
    // Example: origin 0, radius 2 and a world point (1, 1, 1) give 3 · 0.25 = 0.75 ≤ 1, so the
    // point joins.
    case BoundingVolume:
        // A radius of 0 makes the factor infinite: nothing passes, not even the centre (0 · ∞ is NaN).
        return (mTest.origin - worldPosition(i)).length2() * mTest.inverseRadius2 <= 1.0f;
    case BoundingObject:
        return besideMesh(worldPosition(i));
    case Expression:
        block.setElement(int(i));
        // Fibres bind the expression to their root vertex, and particles to their own index.
        block.setVertex(mRootIds ? (*mRootIds)[i] : int(i));
        // int(value) > 0, without converting values beyond the int range.
        return block.evaluator("expression")->evaluate().x >= 1.0;
    default:
        return false;
    }
}

void zqFurloGroup::evaluateRange(const tbb::blocked_range<size_t>& range)
{
    DataBlock& block = threadData();
    for (size_t i = range.begin(); i != range.end(); ++i) {
        if (!elementSelected(clampedInt(double((*mIds)[i]))))
            continue;
        if (mCounts && (*mCounts)[i] <= 0) // a fibre without vertices has no root to test
            continue;
        // Only selected elements that have vertices are written; the others keep the 0 set in
        // beginObject.
        mJoined[i] = joins(block, i) ? 1 : 0;
    }
}
