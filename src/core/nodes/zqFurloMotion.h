// zqFurloMotion: wind on fibres. Each segment is pushed, in the fibre's
// moved (world) position, along a wind direction mixed with a turbulent one
// sampled at the root and moving with time, more at the tip than at the
// root; the rest of the fibre follows and segments keep their lengths.
#pragma once

#include "FibreArrays.h"
#include "zqFurloNode.h"

#include <Imath/ImathMatrix.h>
#include <Imath/ImathVec.h>

#include <vector>

class zqFurloMotion : public zqFurloNode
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
        const ParameterEvaluator* scale;
        const ParameterEvaluator* spread;
        const ParameterEvaluator* motion;
        const ParameterEvaluator* falloff;
        const ParameterEvaluator* wind;
        const ParameterEvaluator* direction;

        explicit Evaluators(DataBlock& block);
        /// Whether the parameters read per vertex are the same everywhere.
        bool windConstant() const;
    };

    /// The wind at one vertex, or the same for all when it is constant.
    struct Wind
    {
        float spread = 0.0f, motion = 0.0f, falloff = 0.0f, wind = 0.0f;
        Imath::V3f direction{0.0f};

        Wind() = default;
        explicit Wind(const Evaluators& e);
        /// Whether the wind pushes nothing at any vertex.
        bool still() const { return motion * wind == 0.0f; }
    };

    /// Where the fibre samples the turbulence.
    Imath::V3d noisePosition(DataBlock& block, const Evaluators& e, size_t fibre) const;
    /// Pushes the fibre, whose vturbulence is given; `world` is the block's
    /// room for its world position.
    void blowFibre(DataBlock& block, const Evaluators& e, const Wind* constant, size_t fibre,
                   const Imath::V3d& vturbulence, std::vector<Imath::V3f>& world);
    /// The fibre's rotation and offset into its world position.
    Imath::M33f rotationOf(size_t fibre) const;
    Imath::V3f offsetOf(size_t fibre) const;

    // Per object, read before the parallel pass.
    FibreArrays mFibres;
    const std::vector<Imath::V3f>* mOffsets = nullptr; ///< "motion_offset", null when absent
    const std::vector<float>* mRotations = nullptr;    ///< "motion_rotation", null when absent
    float mTime = 0.0f;                                ///< "time" times "sceneScale"
};
