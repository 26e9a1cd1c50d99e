// zqFurloGrow: grows one straight fibre from every point of a Particles
// object, with a random length between a minimum and a maximum, optionally
// scaled by the lengths (or another attribute) of a groom's nearby strands.
#pragma once

#include "zqFurloGuideWeights.h"
#include "zqFurloNode.h"

#include <Imath/ImathRandom.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class zqFurloGrow : public zqFurloNode
{
public:
    /// A fibre longer than this comes only from a bad length or segment setting.
    static constexpr int64_t maxVerticesPerFibre = 100000;
    /// Vertex indices ("rootID") are ints: one object holds at most this many.
    static constexpr int64_t maxVerticesTotal = 2147483647;

    enum LengthStyle { UseReferenceLength = 0, UseExactLength = 1 };
    enum SegmentStyle { ByLength = 0, ByCount = 1 };

    struct FibreRecord
    {
        float length = 0.0f;
        float segmentLength = 0.0f;
        int64_t sourcePoint = 0;
        int64_t firstVertex = 0;
        int vertexCount = 0;
        QZ::V3f direction{0.0f};
    };

    /// What the output holds per vertex ("P", "strandu") and per fibre (its
    /// other attributes and its record), to compare with the memory budget.
    static constexpr int64_t bytesPerVertex = 16;
    static constexpr int64_t bytesPerFibre = 112 + int64_t(sizeof(FibreRecord));

    void declareParameters() override;
    bool beginEvaluate(int pass) override;
    void endEvaluate() override;
    bool beginObject() override;
    void evaluateRange(const tbb::blocked_range<size_t>& range) override;
    void endObject() override;

private:
    /// The source arrays, checked for type and size before the element pass.
    struct Source
    {
        const std::vector<QZ::V3f>* P = nullptr;
        const std::vector<QZ::V3f>* N = nullptr;
        const std::vector<QZ::V3f>* Pref = nullptr;
        const std::vector<QZ::V3f>* Nref = nullptr;
        const std::vector<QZ::V3f>* motionOffset = nullptr;
        const std::vector<float>* id = nullptr;
        const std::vector<float>* s = nullptr;
        const std::vector<float>* t = nullptr;
        const std::vector<float>* motionRotation = nullptr;
        const std::vector<float>* faceIndex = nullptr;
    };

    /// Settings read once per object, so that every block sees the same.
    struct Settings
    {
        bool lengthIsGroomLength = true;
        int lengthStyle = UseReferenceLength;
        int segmentStyle = ByCount;
        int segmentCount = 10;
        float segmentLengthFloor = 0.5f;
        float globalLength = 1.0f;
        int repeatEnds = 0;
        int graphSeed = 0;
        int nodeId = 0;
    };

    /// A block's evaluators of the per-point length parameters.
    struct LengthEvaluators
    {
        const ParameterEvaluator* minimum;
        const ParameterEvaluator* maximum;
        const ParameterEvaluator* bias;
        const ParameterEvaluator* multiplier;
    };

    /// One output attribute filled per fibre from a source attribute of many values.
    template <typename T>
    struct InheritedPair
    {
        std::vector<T>* target = nullptr;
        const std::vector<T>* source = nullptr;
    };

    bool readSource();
    void readSettings();
    float groomFactor(size_t element) const;
    float drawLength(const LengthEvaluators& evaluators, size_t point, Imath::Rand32& random) const;
    /// False when the fibre would pass the vertex limit per fibre; the longest such is kept.
    bool makeRecord(float length, size_t point, const QZ::V3f& direction, FibreRecord& record);
    /// Moves the records of the fibres grown to the front, in point order,
    /// and numbers their vertices.
    void keepGrownFibres();
    QZ::GeoObject::Ptr createOutputObject() const;
    void inheritAttributes(QZ::GeoObject& output);
    /// Why the object's fibres cannot be made (too long a fibre, too many vertices
    /// for one object or for the memory budget), or empty.
    std::string sizeRefusal() const;
    /// The output's per-fibre attribute `name` of `components` values per
    /// fibre, to be copied from the points' attribute of that name; null
    /// when `takeOver` let it take the points' array as it is.
    template <typename T>
    T* perFibreValues(QZ::GeoObject& output, const char* name, int components, int temporalType, bool flagged,
                      bool takeOver);
    void fillFibres(QZ::GeoObject& output);
    void resetObjectState();

    Source mSource;
    Settings mSettings;
    boost::shared_ptr<zqFurloStrandSystem> mGroom;
    const std::vector<float>* mGroomValues = nullptr; ///< per strand, or null (then 1 with the length branch)
    std::vector<float> mStrandLengths;                ///< per strand, the length the length branch scales by
    InfluenceSlots mInfluences;                       ///< the current object's guide slots, or empty
    std::vector<FibreRecord> mRecords; ///< one per point until keepGrownFibres
    int64_t mVertexTotal = 0;
    std::atomic<double> mLongestOverLimit{0.0}; ///< vertices of the longest fibre over the limit, or 0
    std::vector<InheritedPair<float>> mInheritedFloats;
    std::vector<InheritedPair<QZ::V3f>> mInheritedVectors;
};
