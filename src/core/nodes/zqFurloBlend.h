// zqFurloBlend: mixes the vertices of every fibre of the first input
// towards those of the matching fibre of the second input, vertex by vertex,
// by a blend weight with an optional random reduction per fibre.
#pragma once

#include "FibreArrays.h"
#include "zqFurloNode.h"

#include <Imath/ImathVec.h>

#include <cstdint>
#include <string>
#include <vector>

class zqFurloBlend : public zqFurloNode
{
public:
    void declareParameters() override;
    bool beginEvaluate(int pass) override;
    bool beginObject() override;
    void endObject() override;
    void evaluateRange(const tbb::blocked_range<size_t>& range) override;

private:
    /// Why fibres or vertices of the current object were left as they came.
    enum Skip { OutsidePositions, NoMatchingFibre, OtherVertexCount, MatchOutsidePositions, NotFinite, SkipReasons };

    /// The fibre arrays of the object cooked or of its match.
    struct Fibres
    {
        const std::vector<Imath::V3f>* P = nullptr;
        const std::vector<int>* counts = nullptr;
        const std::vector<int>* roots = nullptr;

        size_t fibreCount() const { return counts ? counts->size() : 0; }
        /// Whether fibre i's `count` vertices from its root lie inside "P".
        bool holds(size_t i, int count) const;
    };

    /// Finds the matching object of the current one; empty text when there
    /// is one, otherwise why not.
    std::string findMatch();
    /// The index in the match's "P" of fibre i's root, or -1 (with the
    /// reason noted) when fibre i of `count` vertices has no matching fibre.
    int64_t matchingRoot(size_t i, int count);
    /// One warning for the current object saying how its match differs.
    void reportMismatch();
    void blendFibre(DataBlock& block, const ParameterEvaluator* blend, size_t fibre, float reduction);
    void noteSkip(Skip reason) { mSkipped.note(reason); }

    Fibres mFibres;
    std::vector<Imath::V3f>* mPositions = nullptr; ///< mFibres.P, written
    const std::vector<float>* mIds = nullptr;
    std::vector<float>* mLengths = nullptr; ///< null when the object has no "length"
    QZ::GeoObject::Ptr mMatch;
    Fibres mMatchFibres;
    float mBlendRandom = 0.0f; ///< at most 1
    int mGraphSeed = 0;
    int mNodeId = 0;
    SkippedFibres<SkipReasons> mSkipped;
};
