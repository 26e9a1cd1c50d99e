// zqFurloTexture: samples a painted map into an attribute of points or
// fibres, or leaves it on a mesh's data for the scatter node's density.
#pragma once

#include "zqFurloNode.h"

#include "Texture.h"

#include <Imath/ImathVec.h>

#include <boost/shared_ptr.hpp>

#include <string>
#include <vector>

class zqFurloTexture : public zqFurloNode
{
public:
    void declareParameters() override;
    bool skipsExpressionSetup(int objectKind) override;
    bool beginObject() override;
    void evaluateRange(const tbb::blocked_range<size_t>& range) override;
    void endObject() override;

private:
    /// The texture the "File" parameter names for the current frame, or
    /// null with the node failed.
    QZ::Texture::Ptr makeTexture(DataBlock& block);
    /// A block's evaluators of the two coordinates, looked up once per range.
    struct Coordinates
    {
        const ParameterEvaluator* u;
        const ParameterEvaluator* v;
    };
    /// The map's pixel under an element's coordinates; zeros without one.
    QZ::Pixel sampleElement(DataBlock& block, const Coordinates& coordinates, size_t element) const;

    QZ::Texture::Ptr mTexture;
    int mChannels = 0;
    std::string mAttributeName;
    const std::vector<int>* mRootIds = nullptr; ///< fibres only
    boost::shared_ptr<QZ::AttributeBase> mAttribute;
    float* mValues = nullptr;        ///< single channel
    Imath::V3f* mColours = nullptr;  ///< "RGB"
};
