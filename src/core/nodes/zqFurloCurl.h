// zqFurloCurl: winds every fibre into a helix around its own incoming
// shape, pushing each vertex along an ellipse across a frame transported
// along the fibre, with a phase that advances with the distance from the
// root.
#pragma once

#include "FibreArrays.h"
#include "zqFurloNode.h"

#include <Imath/ImathVec.h>

#include <boost/shared_ptr.hpp>

#include <vector>

class zqFurloStrandSystem;
struct StrandGuide;

class zqFurloCurl : public zqFurloNode
{
public:
    void declareParameters() override;
    bool beginObject() override;
    void endObject() override;
    void evaluateRange(const tbb::blocked_range<size_t>& range) override;

    /// The "up" direction the frame of a fibre with guide normal `normal`
    /// starts from: the world Y axis made perpendicular to the normal, or,
    /// for a normal along Y where that is zero, the world Z axis made
    /// perpendicular to it (the world Y axis for a zero normal).
    static Imath::V3f upDirection(const Imath::V3f& normal);

    /// The frame normal of `guide` at arc length s: the frame normals of the
    /// two points around s mixed linearly by arc length and normalised; the
    /// first for s <= 0 or a guide of one point, the last from its length on.
    static Imath::V3f frameNormalAt(const StrandGuide& guide, float s);

private:
    /// A block's evaluators of the parameters read at every vertex.
    struct Evaluators
    {
        const ParameterEvaluator* length;
        const ParameterEvaluator* tipCurl;
        const ParameterEvaluator* rootCurl;
        const ParameterEvaluator* curl;
        const ParameterEvaluator* vscale;
        const ParameterEvaluator* uscale;

        explicit Evaluators(DataBlock& block);
        bool constant() const;
    };

    /// Their values at one vertex.
    struct Shape
    {
        float length = 0.0f, tipCurl = 0.0f, rootCurl = 0.0f, curl = 0.0f, vscale = 0.0f, uscale = 0.0f;

        Shape() = default;
        explicit Shape(const Evaluators& e);
    };

    /// The fibre's own draws.
    struct Draws
    {
        float curlFactor;   ///< K
        float phase;        ///< φ
        float lengthFactor; ///< R
    };

    void curlFibre(DataBlock& block, const Evaluators& e, const Shape* constant, size_t fibre, const Draws& draws);

    zqFurloParameter::Ptr mMaintainLengthParameter;

    // Per object, set before the parallel pass.
    boost::shared_ptr<zqFurloStrandSystem> mCurlSystem; ///< guide i is fibre i as it arrived
    FibreArrays mFibres;
    bool mMaintainLength = false;
    float mCurlRandom = 0.0f;   ///< at most 1
    float mPhaseRandom = 0.0f;  ///< at most 1
    float mLengthRandom = 0.0f; ///< at most 1
    int mGraphSeed = 0;
    int mNodeId = 0;
};
