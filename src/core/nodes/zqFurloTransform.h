// zqFurloTransform: changes an object's world matrix, or moves, turns and
// scales every fibre about its own root.
#pragma once

#include "zqFurloNode.h"

#include <atomic>
#include <vector>

class zqFurloTransform : public zqFurloNode
{
public:
    enum Detail { ObjectDetail = 0, ElementDetail = 1 };

    void declareParameters() override;
    bool beginObject() override;
    void endObject() override;
    void evaluateRange(const tbb::blocked_range<size_t>& range) override;

private:
    /// One fibre's rotation, scale and translation.
    struct FibreTransform
    {
        Imath::M44f rotation;
        Imath::V3f scale;
        Imath::V3f translate;
    };

    bool transformMatrix();
    bool readFibres();
    /// The block's parameter values for its current element and vertex.
    static FibreTransform fibreTransform(DataBlock& block);
    /// Writes the fibre's moved vertices into `moved`; false when one is not
    /// finite.
    bool transformFibre(const FibreTransform& transform, size_t fibre, std::vector<Imath::V3f>& moved) const;

    std::vector<Imath::V3f>* mPositions = nullptr;
    const std::vector<int>* mCounts = nullptr;
    const std::vector<int>* mRoots = nullptr;
    const std::vector<float>* mIds = nullptr;
    std::atomic<size_t> mUnmoved{0}; ///< fibres left in place for values that are not finite
};
