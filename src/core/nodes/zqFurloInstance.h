// zqFurloInstance: places copies of the objects of its second input on the
// points, mesh vertices or fibre vertices of its first input, as full
// geometry or as light "Instance" objects naming their prototype.
#pragma once

#include "zqFurloNode.h"

#include "HashState.h"

#include <tbb/concurrent_vector.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class zqFurloInstance : public zqFurloNode
{
public:
    void declareParameters() override;
    const char* const* localVariables() const override;
    bool beginEvaluate(int pass) override;
    void endEvaluate() override;
    bool beginObject() override;
    size_t workCount(const QZ::GeoObject::Ptr& object) override;
    void evaluateRange(const tbb::blocked_range<size_t>& range) override;
    void endObject() override;

    /// The parameters of one placement, evaluated where its element and
    /// vertex were loaded into the expression variables.
    struct Placement
    {
        QZ::V3f scale{1.0f};
        QZ::V3f alignment{0.0f};
        QZ::V3f upVector{0.0f, 1.0f, 0.0f};
        QZ::V3f offset{0.0f};
        float scaleVariation = 0.0f;
        float alignmentVariation = 0.0f;
        float twist = 0.0f;
        float twistVariation = 0.0f;
        int elementPointIndex = 0;
    };

    /// One instance to make: which source copy goes where.
    struct Record
    {
        uint64_t sortKey;
        int source;   ///< into the source copies
        int element;  ///< fibre, point or mesh vertex of the element object
        int vertex;   ///< into the element object's "P"
        int instance; ///< instance number within the element
        int chosen;   ///< among the copies chosen for this placement
        QZ::HashState suffix;
        Placement placement;
    };

    /// What one instance costs besides its record until it is in the
    /// output: the object, its name and meta data, its own small attributes
    /// and its share of the output's tables. Deformed points, and the
    /// source geometry a real copy stands for, come on top.
    static constexpr size_t bytesPerInstance = 4096;

private:
    struct Frame;
    struct Evaluators;

    void makeSourceCopies(const zqFurloData& sources);
    bool findElementArrays();
    bool ensureIds();
    /// The bytes of the source geometry one placement's copies stand for.
    double geometryBytesPerPlacement() const;
    std::string memoryRefusal() const;
    int placementCount(size_t element) const;
    void collectPlacements(DataBlock& block, const Evaluators& in, size_t element,
                           std::vector<Record>& records) const;
    bool inheritClashes();
    QZ::GeoObject::Ptr createInstance(const Record& record) const;
    Frame frameOf(const Record& record) const;
    bool deform(const Record& record, const Frame& frame, const QZ::GeoObject& source,
                QZ::GeoObject& instance) const;
    void copyAttributes(const QZ::GeoObject& source, QZ::GeoObject& instance) const;
    void addParentAndInherited(const Record& record, QZ::GeoObject& instance) const;
    void addToOutput(const std::vector<QZ::GeoObject::Ptr>& created);
    void resetObjectState();

    // Per evaluation
    std::vector<QZ::GeoObject::Ptr> mSources;
    zqFurloData::Ptr mSourceData;
    int mRepeatEnds = 0;
    bool mSupportsInstances = false;
    int mSeedValue = 0;

    // Per element object, read once before the element pass
    int mInstanceTo = 0;
    int mSourceObjects = 0;
    int mAxis = 1;
    bool mAsInstances = false;
    bool mDeform = false;
    float mTime = 0.0f;
    QZ::M44f mWorld;
    std::vector<std::string> mInherit;
    const std::vector<QZ::V3f>* mP = nullptr;
    const std::vector<int>* mCounts = nullptr;
    const std::vector<int>* mRoots = nullptr;
    const std::vector<float>* mIds = nullptr;
    const std::vector<float>* mS = nullptr;
    const std::vector<float>* mT = nullptr;
    const std::vector<QZ::V3f>* mN = nullptr;
    const std::vector<QZ::V3f>* mMotionOffsets = nullptr;
    const std::vector<float>* mMotionRotations = nullptr;
    size_t mElementCount = 0;

    tbb::concurrent_vector<Record> mRecords;
    mutable std::atomic<size_t> mNotFinite{0};
};
