// zqFurloBend: curves every fibre away from its normal towards a bend
// direction, progressively along the fibre. Each segment inside the chosen
// stretch turns the rest of the fibre about its start by its share of the
// bend; a bend of 1 turns the fibre a quarter turn in all.
#pragma once

#include "FibreArrays.h"
#include "zqFurloNode.h"

#include <Imath/ImathVec.h>

#include <vector>

class zqFurloBend : public zqFurloNode
{
public:
    void declareParameters() override;
    bool beginObject() override;
    void endObject() override;
    void evaluateRange(const tbb::blocked_range<size_t>& range) override;

    /// The unit axis and the angle (radians) that a bend of amount 1 turns
    /// a fibre of normal `normal` by, towards the part of `up` perpendicular
    /// to the normal turned by `direction` half turns about the normal (away
    /// from it when `negative`). False, with nothing set, when the normal is
    /// zero or parallel to the up vector: then there is no bend direction.
    static bool bendAxis(const Imath::V3f& normal, const Imath::V3f& up, float direction, bool negative,
                         Imath::V3f& axis, double& quarterTurn);

private:
    /// The fibre's values of the parameters, all taken at its root.
    struct Bend
    {
        float start, end;   ///< the stretch of "strandu" that bends
        float amount;       ///< A: quarter turns over the fibre's length
        Imath::V3f axis;    ///< what every segment turns about
        double quarterTurn; ///< the angle a bend of 1 turns by (π/2)
    };

    /// Why fibres of the current object were left as they came.
    enum Skip { NoDirection, NotFinite, SkipReasons };

    void bendFibre(size_t fibre, const Bend& bend, std::vector<Imath::V3f>& moved);
    void noteSkip(Skip reason) { mSkipped.note(reason); }

    FibreArrays mFibres;
    const std::vector<float>* mLengths = nullptr;
    int mGraphSeed = 0;
    int mNodeId = 0;
    SkippedFibres<SkipReasons> mSkipped;
};
