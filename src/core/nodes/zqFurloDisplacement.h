// zqFurloDisplacement: pushes every vertex of fibres, or every particle,
// along a direction by an amount, and adds each element's root push, turned
// by its motion rotation, to its "motion_offset".
#pragma once

#include "zqFurloNode.h"

#include <Imath/ImathVec.h>

#include <vector>

class zqFurloDisplacement : public zqFurloNode
{
public:
    void declareParameters() override;
    bool beginObject() override;
    void endObject() override;
    void evaluateRange(const tbb::blocked_range<size_t>& range) override;

private:
    /// A block's evaluators.
    struct Evaluators
    {
        const ParameterEvaluator* direction;
        const ParameterEvaluator* weight;
        const ParameterEvaluator* amount;

        explicit Evaluators(DataBlock& block);
        /// The push at the vertex the block is bound to.
        Imath::V3f push() const;
    };

    /// Pushes the element's vertices by `constant`, or by the push at each
    /// vertex when it is null.
    void displaceElement(DataBlock& block, const Evaluators& e, const Imath::V3f* constant, size_t element);
    void measureFibres(size_t begin, size_t end) const;

    // Per object, read before the parallel pass. Particles are elements of
    // one vertex each: they have no counts and roots.
    bool mFibreObject = false;
    std::vector<Imath::V3f>* mPositions = nullptr;
    const std::vector<int>* mCounts = nullptr;
    const std::vector<int>* mRoots = nullptr;
    const std::vector<float>* mIds = nullptr;
    float* mLengths = nullptr;         ///< "length" per fibre, null when absent
    Imath::V3f* mOffsets = nullptr;    ///< "motion_offset", null when absent
    const float* mRotations = nullptr; ///< "motion_rotation", 9 per element, null when absent
};
