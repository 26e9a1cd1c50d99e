// zqFurloScraggle: makes a share of the fibres unkempt by moving every
// vertex sideways along a smooth noise sampled on a walk that starts at the
// fibre's rest root, taken across the rest normal and turned to follow each
// segment.
#pragma once

#include "FibreArrays.h"
#include "zqFurloNode.h"

#include <Imath/ImathVec.h>

#include <vector>

class zqFurloScraggle : public zqFurloNode
{
public:
    void declareParameters() override;
    bool beginObject() override;
    void endObject() override;
    void evaluateRange(const tbb::blocked_range<size_t>& range) override;

private:
    /// A block's evaluators of the parameters read along a fibre.
    struct Evaluators
    {
        const ParameterEvaluator* frequency;
        const ParameterEvaluator* shift;
        const ParameterEvaluator* tip;
        const ParameterEvaluator* root;
        const ParameterEvaluator* scraggle;
        const ParameterEvaluator* multiplier;

        explicit Evaluators(DataBlock& block);
        /// Whether frequency and shift are the same at every vertex.
        bool walkConstant() const;
        /// Whether the four strength parameters are the same at every vertex.
        bool strengthConstant() const;
    };

    /// The parameters at one vertex, or the same for all when they are constant.
    struct Walk
    {
        float frequency, shift, frequencyAgain;
    };
    struct Strength
    {
        float tip, root, scraggle, multiplier;
    };

    /// Fibres whose vertices have moved, waiting for the maintain-length
    /// step and their new length. The step chains each vertex to the one
    /// before it, a chain of square roots and divisions; the chains of a few
    /// fibres, run side by side, hide each other's latency.
    class PendingFibres
    {
    public:
        static constexpr int capacity = 4;

        /// Room for the segment lengths of the next fibre added.
        std::vector<float>& nextLengths() { return mFibres[mCount].lengths; }
        /// Adds a fibre whose lengths are in nextLengths(); finishes all
        /// when full.
        void add(Imath::V3f* P, int count, size_t index, bool maintainLength, float* lengths);
        /// Runs the maintain-length step (when on) and writes each fibre's
        /// length into `lengths` (when not null).
        void finish(bool maintainLength, float* lengths);

    private:
        struct Fibre
        {
            Imath::V3f* P = nullptr;
            int count = 0;
            size_t index = 0;
            std::vector<float> lengths;
        };
        Fibre mFibres[capacity];
        int mCount = 0;
    };

    /// A block's room for one fibre's segment directions and noise samples,
    /// and the fibres it has yet to finish.
    struct Scratch
    {
        std::vector<Imath::V3f> directions;
        std::vector<Imath::V3d> samples;
        PendingFibres pending;
    };

    void scraggleFibre(DataBlock& block, const Evaluators& e, const Walk* walk, const Strength* strength, size_t fibre,
                       float draw, Scratch& scratch);

    zqFurloParameter::Ptr mMaintainLengthParameter;

    // Per object, read before the parallel pass.
    FibreArrays mFibres;
    const std::vector<Imath::V3f>* mPref = nullptr;
    const std::vector<Imath::V3f>* mNref = nullptr;
    float* mLengths = nullptr; ///< "length" per fibre, null when the object has none
    bool mMaintainLength = true;
    float mRandom = 0.0f;  ///< "scraggleRandom", at most 1
    float mPercent = 1.0f; ///< "percent"
    int mGraphSeed = 0;
    int mNodeId = 0;
};
