// zqFurloGuide: makes fibres follow a guide set (guides simulated or
// animated elsewhere). Each fibre is worked on in its world position in
// three passes: its segments turn towards the weighted tangent of its
// guides, it twists about its main guide, and it is pulled towards the main
// guide by an attraction running from a base to a tip value. The twist and
// attraction controls are per-guide attributes of the guide set.
#pragma once

#include "FibreArrays.h"
#include "zqFurloGuideWeights.h"
#include "zqFurloNode.h"

#include <Imath/ImathMatrix.h>
#include <Imath/ImathQuat.h>
#include <Imath/ImathRandom.h>

#include <vector>

struct StrandGuide;

class zqFurloGuide : public zqFurloNode
{
public:
    void declareParameters() override;
    bool beginEvaluate(int pass) override;
    void endEvaluate() override;
    bool beginObject() override;
    void endObject() override;
    void evaluateRange(const tbb::blocked_range<size_t>& range) override;

private:
    /// The per-guide controls the guide set must carry, one value per guide.
    struct Controls
    {
        const std::vector<float>* baseAttraction = nullptr;
        const std::vector<float>* tipAttraction = nullptr;
        const std::vector<float>* attractionBias = nullptr;
        const std::vector<float>* twist = nullptr;
        const std::vector<float>* randomAttraction = nullptr;
    };

    /// A block's room for one fibre, grown as fibres need and never shrunk.
    struct Scratch
    {
        std::vector<Imath::V3f> world;    ///< X: the fibre in its world position, moved by the passes
        std::vector<Imath::V3f> segments; ///< s[j] = X[j] - X[j - 1] before any pass
        std::vector<float> lengths;       ///< l[j] = |s[j]|
        std::vector<float> weights;       ///< min(weight, 1) at each vertex
        /// The main guide's point at each vertex's arc length, for the
        /// twist and the attraction; valid where `hasMainPoint`.
        std::vector<Imath::V3f> mainPoints;
        std::vector<char> hasMainPoint;
    };

    /// What one fibre's passes share.
    struct Fibre
    {
        size_t index = 0;
        int first = 0;              ///< the first vertex the passes move (after the root and its copies)
        int count = 0;
        float totalWeight = 0.0f;   ///< W
        float draw = 0.0f;          ///< r: reduces the attraction too
        const Imath::Quatf* spread = nullptr;
        const StrandGuide* main = nullptr; ///< the nearest guide, g0
        size_t mainIndex = 0;
        float mainWeight = 0.0f;    ///< w0
        float worldLength = 0.0f;   ///< Lw
    };

    /// Why fibres of the current object were left as they came.
    enum Skip { OutsidePositions, NoMainGuide, SpreadNotFinite, NotFinite, SkipReasons };

    static bool findControls(const zqFurloStrandSystem& guideSet, Controls& controls);
    bool readFibres();
    Imath::M33f motionRotation(size_t fibre) const;
    /// The fibre's spread rotation for a non-zero slerp fraction `amount`.
    Imath::Quatf spreadRotation(Imath::Rand32& random, float amount, const Imath::M33f& M) const;
    void guideFibre(DataBlock& block, const ParameterEvaluator* weight, Fibre& fibre, Scratch& scratch);
    void turnTowardsTheGuides(DataBlock& block, const ParameterEvaluator* weight, const Fibre& fibre,
                              Scratch& scratch) const;
    void twistAboutTheMainGuide(const Fibre& fibre, Scratch& scratch) const;
    void attractToTheMainGuide(const Fibre& fibre, Scratch& scratch) const;
    Imath::V3f guidePoint(const StrandGuide& guide, float at) const;
    /// The main guide's point at arc length `along`, the end of vertex j's segment.
    const Imath::V3f& mainPoint(const Fibre& fibre, Scratch& scratch, int j, float along) const;
    Imath::V3f guideTangent(const StrandGuide& guide, float at) const;
    void noteSkip(Skip reason) { mSkipped.note(reason); }

    boost::shared_ptr<zqFurloStrandSystem> mGuideSet;
    Controls mControls;
    bool mStickToSurface = false;

    // Per object, read before the parallel pass.
    InfluenceSlots mInfluences;
    const std::vector<float>* mTotalWeights = nullptr;
    std::vector<Imath::V3f>* mPositions = nullptr;
    const std::vector<int>* mVertexCounts = nullptr;
    const std::vector<int>* mRootIds = nullptr;
    const std::vector<float>* mIds = nullptr;
    const std::vector<Imath::V3f>* mMotionOffsets = nullptr; ///< null: the fibres are in their world position
    const std::vector<float>* mMotionRotations = nullptr;
    std::vector<float>* mLengths = nullptr;
    int mRepeatEnds = 0;
    int mGraphSeed = 0;
    int mNodeId = 0;
    SkippedFibres<SkipReasons> mSkipped;
};
