// zqFurloWidth: gives every fibre a "width" profile that blends from a base
// width near the root to a tip width near the tip, with one value per
// vertex, or per varying position when the renderer interpolates so.
#pragma once

#include "zqFurloGuideWeights.h"
#include "zqFurloNode.h"

#include <cstdint>
#include <string>
#include <vector>

class zqFurloWidth : public zqFurloNode
{
public:
    void declareParameters() override;
    bool beginEvaluate(int pass) override;
    void endEvaluate() override;
    bool beginObject() override;
    void evaluateRange(const tbb::blocked_range<size_t>& range) override;

private:
    /// A block's evaluators of the parameters read along a fibre.
    struct ProfileEvaluators
    {
        const ParameterEvaluator* multiplier;
        const ParameterEvaluator* baseWidth;
        const ParameterEvaluator* baseParameter;
        const ParameterEvaluator* tipWidth;
        const ParameterEvaluator* tipParameter;
        const ParameterEvaluator* minimumWidth;

        /// Whether every one of them is the same at every vertex.
        bool constant() const;
    };

    /// The profile parameters' values at one vertex.
    struct Profile
    {
        float multiplier, baseWidth, baseParameter, tipWidth, tipParameter, minimumWidth;

        explicit Profile(const ProfileEvaluators& e);
        /// The unclamped width where the profile parameter is `u`.
        float widthAt(float u, float factor) const;
    };

    bool readFibres();
    float groomFactor(size_t fibre) const;
    /// Fills the fibre's widths; `constant` holds the profile when it is the
    /// same at every vertex, else the block's evaluators are read per vertex.
    /// `distances` is the block's room for the fibre's running distances.
    void profileFibre(DataBlock& block, const ProfileEvaluators& e, const Profile* constant, size_t fibre,
                      float factor, std::vector<double>& distances);

    bool mVarying = false;
    float mGlobalWidth = 1.0f;
    int mGraphSeed = 0;
    int mNodeId = 0;
    boost::shared_ptr<zqFurloStrandSystem> mGroom;
    const std::vector<float>* mGroomWidths = nullptr;
    InfluenceSlots mInfluences; ///< the current object's guide slots, or empty

    const std::vector<QZ::V3f>* mPositions = nullptr;
    const std::vector<int>* mVertexCounts = nullptr;
    const std::vector<int>* mRootIds = nullptr;
    const std::vector<float>* mIds = nullptr;
    float* mWidths = nullptr;
    /// Per fibre, the index of its first width value; empty when that is its "rootID".
    std::vector<int> mFirstWidth;
};
