// zqFurloComb: bends every fibre towards the guides of a groom. Fibres are
// rebuilt segment by segment from the root; each segment keeps its length
// and turns towards the weighted direction of the fibre's guides at the same
// distance from the root, with an optional random spread about the fibre's
// rest normal.
#pragma once

#include "zqFurloGuideWeights.h"
#include "zqFurloNode.h"

#include <Imath/ImathQuat.h>

#include <atomic>
#include <vector>

class zqFurloComb : public zqFurloNode
{
public:
    void declareParameters() override;
    bool beginEvaluate(int pass) override;
    void endEvaluate() override;
    bool beginObject() override;
    void endObject() override;
    void evaluateRange(const tbb::blocked_range<size_t>& range) override;

private:
    /// A block's room for one fibre, grown as fibres need and never shrunk.
    struct Scratch
    {
        std::vector<QZ::V3f> segments; ///< segment m: P[m] - P[m - 1], before any vertex moves
        std::vector<QZ::V3f> moved;    ///< the rebuilt vertices, written back when all are finite
    };

    /// Why fibres of the current object were left as they came.
    enum Skip { OutsidePositions, NotFinite, WeightNotFinite, SpreadNotFinite, SkipReasons };

    bool readFibres();
    /// Rebuilds the fibre from the root towards its guides with effective
    /// weight `weight` (> 0) and spread `spread` (quaternion about the rest
    /// normal; identity when there is no spread).
    void combFibre(size_t fibre, float weight, const Imath::Quatf* spread, Scratch& scratch);
    void noteSkip(Skip reason) { mSkipped[reason].store(true, std::memory_order_relaxed); }

    boost::shared_ptr<zqFurloStrandSystem> mGroom;
    InfluenceSlots mInfluences;              ///< the current object's guide slots, or empty
    const std::vector<float>* mTotalWeights = nullptr;
    int mRepeatEnds = 0;
    int mGraphSeed = 0;
    int mNodeId = 0;

    std::vector<QZ::V3f>* mPositions = nullptr;
    const std::vector<int>* mVertexCounts = nullptr;
    const std::vector<int>* mRootIds = nullptr;
    const std::vector<float>* mIds = nullptr;
    const std::vector<QZ::V3f>* mRestNormals = nullptr;
    std::atomic<bool> mSkipped[SkipReasons] = {};
};
