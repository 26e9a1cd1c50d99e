// zqFurloAttribute: adds a float or vector attribute to points, fibres or
// feathers, its value an expression evaluated per element, per vertex or
// once and optionally scaled by a groom attribute; switches on the standard
// geometric attributes a renderer reads (root position, tangent, face
// index, curve basis) and records render names for attributes.
#pragma once

#include "zqFurloGuideWeights.h"
#include "zqFurloNode.h"

#include <Imath/ImathVec.h>

#include <cstdint>
#include <string>
#include <vector>

class zqFurloAttribute : public zqFurloNode
{
public:
    enum ValueType { Float = 0, Vector = 1 };
    enum Detail { Uniform = 0, Vertex = 1, Varying = 2, Constant = 3 };

    void declareParameters() override;
    bool beginEvaluate(int pass) override;
    void endEvaluate() override;
    bool beginObject() override;
    void endObject() override;
    void evaluateRange(const tbb::blocked_range<size_t>& range) override;

    /// The point at parameter x of the fibre of `n` > 0 vertices `P` whose
    /// parameters ("strandu") are `u`: the uniform Catmull-Rom spline over
    /// the segment from the last vertex whose parameter does not exceed x,
    /// x clamped to [0, 1]. Before the first parameter, the first vertex.
    static Imath::V3f fibrePointAt(const Imath::V3f* P, const float* u, int n, float x);

private:
    /// The slots of the attribute under construction that element i fills.
    struct Slots
    {
        int64_t first;
        int count;
    };

    /// Finds and checks the fibre arrays; empty when they are usable,
    /// otherwise what is wrong, to complete "Fibres object "name" ...".
    std::string findFibres(bool needsStrandu);
    /// Makes the attribute under construction with `slotCount` values; false
    /// when the object has no element of its detail.
    bool prepareAttribute(size_t& slotCount);
    void addGeometricAttributes(bool rootPosition, bool tangent);
    void mapAttribute();
    Slots slotsOf(size_t i) const;
    float groomFactor(size_t i) const;
    void fillSlots(DataBlock& block, const ParameterEvaluator& value, const Imath::V3d* constant, size_t i);
    void store(int64_t slot, const Imath::V3d& value, float factor);
    void tangentFibre(size_t fibre);
    void releaseObject();

    // Per evaluation.
    boost::shared_ptr<zqFurloStrandSystem> mGroom;
    const std::vector<float>* mGroomValues = nullptr;

    // Per object, set before the parallel pass.
    std::string mName;                          ///< of the attribute under construction
    boost::shared_ptr<QZ::AttributeBase> mBuilt; ///< attached in endObject
    float* mFloats = nullptr;
    Imath::V3f* mVectors = nullptr;
    int mDetail = Uniform;
    bool mVaryingInterp = false;
    std::vector<int64_t> mFirstVarying; ///< per fibre, with varying interpolation
    InfluenceSlots mInfluences;

    const std::vector<int>* mCounts = nullptr; ///< fibres only
    const std::vector<int>* mRoots = nullptr;
    const std::vector<Imath::V3f>* mPositions = nullptr;
    const std::vector<float>* mStrandu = nullptr;
    Imath::V3f* mRootPositions = nullptr;
    Imath::V3f* mTangents = nullptr;
};
