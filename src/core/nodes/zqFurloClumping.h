// zqFurloClumping: pulls every fibre towards the nearest fibre of a second
// set, the clump sources, so that fibres gather into wisps around them.
// Fibres are rebuilt from the root, each segment turned towards the clump
// fibre's point at the same distance from the root.
#pragma once

#include "KDTree.h"
#include "zqFurloNode.h"
#include "zqFurloStrandSystem.h"

#include <atomic>
#include <cstddef>
#include <vector>

class zqFurloClumping : public zqFurloNode
{
public:
    void declareParameters() override;
    bool beginEvaluate(int pass) override;
    void endEvaluate() override;
    bool beginObject() override;
    void endObject() override;
    void evaluateRange(const tbb::blocked_range<size_t>& range) override;

private:
    /// A block's evaluators, fetched once per range.
    struct Evaluators
    {
        const ParameterEvaluator* weight;
        const ParameterEvaluator* weightRandom;
        const ParameterEvaluator* attractionBase;
        const ParameterEvaluator* attractionTip;
        const ParameterEvaluator* attractionBias;
        const ParameterEvaluator* minDistance;
        const ParameterEvaluator* maxDistance;
        const ParameterEvaluator* twist;
        const ParameterEvaluator* flyAway;
        bool world;
        bool conform;
        bool maintainLength;
        bool obeyWeight;
        /// Whether weight and weightRandom read nothing per vertex.
        bool constantWeight;
    };

    /// A range's room for one fibre; it only grows.
    struct Scratch
    {
        std::vector<QZ::V3f> moved;  ///< the fibre as it is clumped (world space when asked)
        std::vector<QZ::V3f> result; ///< the rebuilt fibre
        std::vector<QZ::KDTreeHit<float>> hits;
    };

    enum class Outcome
    {
        Unchanged,
        Clumped,
        OutsideP,
        NotFinite
    };

    Outcome clumpFibre(DataBlock& block, const Evaluators& e, size_t fibre, Scratch& scratch) const;
    bool readFibres();

    // The clump sources, from beginEvaluate to endEvaluate.
    boost::shared_ptr<zqFurloStrandSystem> mClumpSystem;
    std::vector<QZ::V3f> mClumpRoots; ///< per clump fibre; not finite where a clump fibre cannot be used
    boost::shared_ptr<QZ::KDTree<float>> mClumpTree;

    int mGraphSeed = 0;
    int mNodeId = 0;

    // The current object.
    std::vector<QZ::V3f>* mPositions = nullptr;
    const std::vector<int>* mVertexCounts = nullptr;
    const std::vector<int>* mRootIds = nullptr;
    const std::vector<float>* mIds = nullptr;
    const std::vector<QZ::V3f>* mRestRoots = nullptr;
    std::vector<float>* mLengths = nullptr;
    const std::vector<float>* mStrandU = nullptr;
    const std::vector<QZ::V3f>* mMotionOffsets = nullptr; ///< null: no offset
    const std::vector<float>* mMotionRotations = nullptr; ///< null: identity
    std::atomic<size_t> mOutsideP{0};
    std::atomic<size_t> mNotFinite{0};
};
