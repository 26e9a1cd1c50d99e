// zqFurloShader: writes the shading attributes a fur shader reads, per fibre
// (and the diffuse colour per vertex), and records their renderer names.
#pragma once

#include "zqFurloNode.h"

#include <vector>

class zqFurloShader : public zqFurloNode
{
public:
    void declareParameters() override;
    bool beginObject() override;
    void endObject() override;
    void evaluateRange(const tbb::blocked_range<size_t>& range) override;

private:
    /// One per-fibre attribute of a switched-on group, and where it is stored.
    struct FibreValue
    {
        const char* key;
        Imath::V3f* colours; ///< per fibre, for a colour
        float* floats;       ///< per fibre, for a float
    };
    static constexpr size_t maxFibreValues = 9;

    void prepareGroup(int group);

    const std::vector<int>* mCounts = nullptr;
    const std::vector<int>* mRoots = nullptr;
    const std::vector<float>* mIds = nullptr;
    Imath::V3f* mDiffuse = nullptr; ///< per vertex; null when "Color" is off
    std::vector<FibreValue> mFibreValues;
};
