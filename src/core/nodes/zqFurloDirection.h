// zqFurloDirection: turns every fibre about its root, tilting it from its
// normal towards the up side ("inclination") and towards the side
// ("roll"), each by a fraction of a quarter turn.
#pragma once

#include "FibreArrays.h"
#include "zqFurloNode.h"

#include <Imath/ImathQuat.h>
#include <Imath/ImathVec.h>

class zqFurloDirection : public zqFurloNode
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
        const ParameterEvaluator* random;
        const ParameterEvaluator* roll;
        const ParameterEvaluator* inclination;
        const ParameterEvaluator* up;
        const ParameterEvaluator* normal;
        const ParameterEvaluator* weight;

        explicit Evaluators(DataBlock& block);
    };

    /// A quarter turn from the normal towards a direction, as its half
    /// angle and its axis, and how much of it the fibre takes.
    struct Turn
    {
        float halfAngle = 0.0f;
        Imath::V3f axis{0.0f};
        float amount = 0.0f; ///< |roll| or |inclination|, times the random factor

        Turn() = default;
        Turn(const Imath::V3f& normal, const Imath::V3f& towards, float amount);
        /// False when no weight makes anything of the turn.
        bool turns() const;
        /// The part of the turn a vertex of weight `weight` takes.
        Imath::Quatf part(float weight) const;
    };

    void turnFibre(DataBlock& block, const Evaluators& e, size_t fibre);

    FibreArrays mFibres;
    int mGraphSeed = 0;
    int mNodeId = 0;
};
