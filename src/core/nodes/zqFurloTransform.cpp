/*
 * Moves objects or fibres by the translate, rotate and scale parameters. With "Object" detail, it
 * composes them onto the object's world matrix once and asks for no per-element pass. With
 * "Element" detail, readFibres checks and keeps the fibre arrays. evaluateRange then builds each
 * fibre's transform, turns the fibre about its first vertex into a scratch vector, and copies it
 * back only when every vertex is finite. Fibres left in place are counted atomically across
 * ranges, and endObject reports the total.
 */
#include "zqFurloTransform.h"

#include "FibreArrays.h"
#include "GeoNames.h"

#include <Imath/ImathMatrix.h>

#include <algorithm>
#include <cmath>

using Imath::V3f;
namespace attr = QZ::attr;

namespace {

// Menu index i is the Detail value i: 0 is ObjectDetail and 1 is ElementDetail.
const char* const detailMenu[] = {"Object", "Element", nullptr};

V3f vectorValue(const ParameterEvaluator* evaluator)
{
    return V3f(evaluator->evaluate());
}

} // namespace

void zqFurloTransform::declareParameters()
{
    declareInt("detail", ObjectDetail, "Detail")->setMenu(detailMenu);
    declareVector("translate", 0.0f, 0.0f, 0.0f, "Translate");
    declareVector("rotate", 0.0f, 0.0f, 0.0f, "Rotate");
    declareVector("scale", 1.0f, 1.0f, 1.0f, "Scale");
}

bool zqFurloTransform::beginObject()
{
    // Any detail other than the two enum values makes beginObject return false and leaves the
    // object alone.
    const int detail = clampedInt(threadData().evaluator("detail")->evaluate().x);
    if (detail == ObjectDetail)
        return transformMatrix();
    return detail == ElementDetail && readFibres();
}

bool zqFurloTransform::transformMatrix()
{
    DataBlock& block = threadData();
    const V3f translate = vectorValue(block.evaluator("translate"));
    const V3f rotate = vectorValue(block.evaluator("rotate"));
    const V3f scale = vectorValue(block.evaluator("scale"));
    // With Imath's row-vector matrices each call prepends. Points are therefore scaled, then
    // turned, then translated in the object's own frame, before its old world matrix applies.
    Imath::M44f matrix = mCurrentObject->worldMatrix();
    matrix.translate(translate);
    matrix.rotate(rotate);
    matrix.scale(scale);
    bool finite = true;
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            finite = finite && std::isfinite(matrix[row][column]);
    if (finite)
        mCurrentObject->setWorldMatrix(matrix);
    else
        reportWarning("Object \"" + mCurrentObject->name() +
                      "\" keeps its world matrix: the transform would make it not finite.");
    // Always false: the matrix is the whole change, so no per-element pass follows.
    return false;
}

bool zqFurloTransform::readFibres()
{
    QZ::GeoObject& object = *mCurrentObject;
    mCounts = object.findValues<int>(attr::numVertices);
    mRoots = object.findValues<int>(attr::rootID);
    // Meshes and particles have no fibres to move about their roots.
    if (!mCounts || !mRoots)
        return false;
    mPositions = object.findEditableValues<V3f>(attr::P);
    std::string problem = mPositions ? checkFibreSpans(*mCounts, *mRoots, mPositions->size())
                                     : std::string("lacks \"P\" (V3f)");
    if (!problem.empty()) {
        reportWarning("Fibres object \"" + object.name() + "\" " + problem + "; it is not transformed.");
        endObject();
        return false;
    }
    // May be null; with an active group, every fibre is then skipped.
    mIds = object.findValues<float>(attr::id, mCounts->size());
    mUnmoved = 0;
    return true;
}

void zqFurloTransform::endObject()
{
    if (mUnmoved > 0 && mCurrentObject)
        reportWarning("Fibres object \"" + mCurrentObject->name() + "\": " + std::to_string(mUnmoved.load()) +
                      " fibres keep their place, their transform is not finite.");
    mUnmoved = 0;
    mPositions = nullptr;
    mCounts = nullptr;
    mRoots = nullptr;
    mIds = nullptr;
}

zqFurloTransform::FibreTransform zqFurloTransform::fibreTransform(DataBlock& block)
{
    // The rotation starts as the identity M44f and takes the Euler angles from "rotate".
    FibreTransform transform;
    transform.rotation.rotate(vectorValue(block.evaluator("rotate")));
    transform.scale = vectorValue(block.evaluator("scale"));
    transform.translate = vectorValue(block.evaluator("translate"));
    return transform;
}

void zqFurloTransform::evaluateRange(const tbb::blocked_range<size_t>& range)
{
    DataBlock& block = threadData();
    // Parameters that read nothing per element or vertex are read once.
    const bool constant = block.evaluator("rotate")->isConstant() && block.evaluator("scale")->isConstant() &&
                          block.evaluator("translate")->isConstant();
    // Computed before any element is set; it is reused for every fibre only when constant holds.
    FibreTransform transform = fibreTransform(block);
    std::vector<V3f> moved;
    // Counted locally and added to the atomic once per range.
    size_t unmoved = 0;
    for (size_t i = range.begin(); i != range.end(); ++i) {
        if (mActiveGroup && (!mIds || !elementSelected(clampedInt(double((*mIds)[i])))))
            continue;
        if (!constant) {
            block.setElement(int(i));
            block.setVertex((*mRoots)[i]);
            transform = fibreTransform(block);
        }
        // A fibre is moved whole or not at all.
        if (!transformFibre(transform, i, moved)) {
            ++unmoved;
            continue;
        }
        std::copy(moved.begin(), moved.end(), mPositions->begin() + (*mRoots)[i]);
    }
    if (unmoved > 0)
        mUnmoved += unmoved;
}

bool zqFurloTransform::transformFibre(const FibreTransform& transform, size_t fibre, std::vector<V3f>& moved) const
{
    const int count = (*mCounts)[fibre];
    const V3f* P = mPositions->data() + (*mRoots)[fibre];
    // Every vertex turns about the fibre's first vertex as it was before the move.
    const V3f pivot = count > 0 ? P[0] : V3f(0.0f);
    moved.resize(size_t(count));
    bool finite = true;
    for (int k = 0; k < count; ++k) {
        V3f turned;
        // Scale acts on the offset from the pivot before the rotation. Example: pivot (0,0,0),
        // vertex (1,0,0), scale (2,1,1), no rotation and translate (0,1,0) give (2,1,0).
        transform.rotation.multVecMatrix((P[k] - pivot) * transform.scale, turned);
        moved[size_t(k)] = turned + pivot + transform.translate;
        finite = finite && isFiniteVector(moved[size_t(k)]);
    }
    return finite;
}
