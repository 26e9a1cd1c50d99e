/*
 * Moves points by a push equal to the normalised direction times amount times weight. For fibres
 * this is every vertex of each selected fibre; for other objects it is each selected particle,
 * treated as an element of one vertex. beginObject picks the arrays by object kind and finds the
 * optional length, motion offset and motion rotation arrays. evaluateRange then displaces the
 * elements of its range and, when fibres carry a length, measures them again from their moved
 * points. endObject clears every pointer, so no array is used beyond its object.
 */
#include "zqFurloDisplacement.h"

#include "FibreArrays.h"
#include "GeoNames.h"

#include <Imath/ImathMatrix.h>

using Imath::V3f;
namespace attr = QZ::attr;

void zqFurloDisplacement::declareParameters()
{
    declareFloat("weight", 1.0f, "Weight");
    declareFloat("amount", 0.0f, "Amount");
    declareVector("direction", "$N", "Direction");
}

bool zqFurloDisplacement::beginObject()
{
    QZ::GeoObject& object = *mCurrentObject;
    mFibreObject = object.kind() == QZ::KindFibres;
    std::string problem;
    size_t elements = 0;
    if (mFibreObject) {
        FibreArrays fibres;
        problem = findFibreArrays(object, fibres, false);
        mPositions = fibres.P;
        mCounts = fibres.counts;
        mRoots = fibres.roots;
        mIds = fibres.ids;
        elements = fibres.fibreCount();
    } else {
        mPositions = object.findEditableValues<V3f>(attr::P);
        elements = mPositions ? mPositions->size() : 0;
        mIds = object.findValues<float>(attr::id, elements);
        if (!mPositions || !mIds)
            problem = "lacks \"P\" or \"id\" (float) for every particle";
    }
    if (!problem.empty()) {
        reportWarning(std::string(QZ::kindName(object.kind())) + " object \"" + object.name() + "\" " + problem +
                      "; it is not displaced.");
        endObject();
        return false;
    }
    // Only fibres keep a length, so particles never get one remeasured.
    std::vector<float>* lengths = mFibreObject ? object.findEditableValues<float>(attr::length, elements) : nullptr;
    mLengths = lengths ? lengths->data() : nullptr;
    // Without both motion attributes the points are displaced and no
    // motion offset is kept.
    std::vector<V3f>* offsets = object.findEditableValues<V3f>(attr::motionOffset, elements);
    const std::vector<float>* rotations = object.findValues<float>(attr::motionRotation, 9 * elements);
    // motion_rotation must hold 9 floats per element. If either array is absent, both pointers
    // stay null and displaceElement leaves the offset alone.
    mOffsets = offsets && rotations ? offsets->data() : nullptr;
    mRotations = offsets && rotations ? rotations->data() : nullptr;
    return true;
}

void zqFurloDisplacement::endObject()
{
    mPositions = nullptr;
    mCounts = nullptr;
    mRoots = nullptr;
    mIds = nullptr;
    mLengths = nullptr;
    mOffsets = nullptr;
    mRotations = nullptr;
}

zqFurloDisplacement::Evaluators::Evaluators(DataBlock& block)
    : direction(block.evaluator("direction")), weight(block.evaluator("weight")), amount(block.evaluator("amount"))
{
}

V3f zqFurloDisplacement::Evaluators::push() const
{
    const V3f d = V3f(direction->evaluate()).normalized();
    const float w = weight->floatValue();
    const float a = amount->floatValue();
    // Example: direction (0, 2, 0), amount 0.5 and weight 0.4 give (0, 1, 0) · 0.2 = (0, 0.2, 0).
    return d * (a * w);
}

void zqFurloDisplacement::evaluateRange(const tbb::blocked_range<size_t>& range)
{
    DataBlock& block = threadData();
    const Evaluators e(block);
    // A push that reads nothing per element or vertex is taken once.
    const bool constant = e.direction->isConstant() && e.weight->isConstant() && e.amount->isConstant();
    // With a constant push, displaceElement is handed it and never binds the block to an element
    // or vertex.
    const V3f push = constant ? e.push() : V3f(0.0f);
    for (size_t i = range.begin(); i != range.end(); ++i) {
        if (elementSelected(clampedInt(double((*mIds)[i]))))
            displaceElement(block, e, constant ? &push : nullptr, i);
    }
    // Every fibre of the range, selected or not, is measured after this block has displaced its
    // own fibres, so its length matches its current points.
    if (mLengths)
        measureFibres(range.begin(), range.end());
}

void zqFurloDisplacement::displaceElement(DataBlock& block, const Evaluators& e, const V3f* constant, size_t element)
{
    const int first = mFibreObject ? (*mRoots)[element] : int(element);
    const int count = mFibreObject ? (*mCounts)[element] : 1;
    if (!constant)
        block.setElement(int(element));
    V3f* P = mPositions->data();
    for (int k = 0; k < count; ++k) {
        const int x = first + k;
        if (!constant)
            block.setVertex(x);
        const V3f push = constant ? *constant : e.push();
        const V3f moved = P[x] + push;
        // A parameter that is not finite, or a push beyond the float range,
        // moves nothing.
        if (!isFiniteVector(moved))
            continue;
        P[x] = moved;
        // Only the root's push goes into the offset, turned by the element's motion rotation,
        // which is built row by row from its 9 floats. A root whose move was skipped leaves the
        // offset unchanged too.
        if (k == 0 && mOffsets) {
            const float* m = mRotations + 9 * element;
            const Imath::M33f rotation(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
            const V3f offset = mOffsets[element] + push * rotation;
            if (isFiniteVector(offset))
                mOffsets[element] = offset;
        }
    }
}

void zqFurloDisplacement::measureFibres(size_t begin, size_t end) const
{
    const V3f* P = mPositions->data();
    for (size_t i = begin; i != end; ++i) {
        const V3f* fibre = P + (*mRoots)[i];
        // Segment lengths are summed in double; a fibre of zero or one vertex measures 0.
        double total = 0.0;
        for (int j = 1; j < (*mCounts)[i]; ++j)
            total += double((fibre[j] - fibre[j - 1]).length());
        mLengths[i] = float(total);
    }
}
