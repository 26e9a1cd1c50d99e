// zqFurloScatter: distributes points over the reference pose of meshes,
// area-weighted and random but independent of the number of threads.
#pragma once

#include "zqFurloNode.h"

#include "GeoTriMeshFn.h"

#include <tbb/enumerable_thread_specific.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class zqFurloScatter : public zqFurloNode
{
public:
    /// Candidate ids are ints: one mesh draws at most this many (about two
    /// billion, hours of work). Memory follows the accepted points only.
    static constexpr double maxCandidates = 2147483646.0;
    /// A user may ask for a few thousand relaxation steps; more is a mistake.
    static constexpr int maxRelaxSteps = 5000;

    void declareParameters() override;
    const char* const* localVariables() const override;
    bool beginEvaluate(int pass) override;
    void endEvaluate() override;
    bool beginObject() override;
    size_t workCount(const QZ::GeoObject::Ptr& object) override;
    void evaluateRange(const tbb::blocked_range<size_t>& range) override;
    void endObject() override;

    /// An accepted candidate point.
    struct Candidate
    {
        int index = 0;    ///< candidate index, the output "id"
        int triangle = 0; ///< into the triangulation
        QZ::V3f position{0.0f};
        QZ::V3f normal{0.0f};
        float a = 0.0f, b = 0.0f, c = 0.0f; ///< weights of the triangle's corners 0, 1, 2
        float s = 0.0f, t = 0.0f;
        float acceptance = 0.0f;
    };

    /// What an accepted point costs until its output is written: its record
    /// twice (the per-thread lists and the gathered, sorted copy) and its
    /// output attributes. Compared with the memory budget.
    static constexpr size_t bytesPerPoint = 2 * sizeof(Candidate) + 112;

private:
    bool takeGroomAttribute();
    bool collectFaceSet();
    void buildAreaTable();
    bool chooseCandidateCount();
    bool faceInSet(int64_t faceIndex) const;
    int pickTriangle(float r) const;
    void setTextureCoordinates(Candidate& candidate) const;
    void setPositionAndNormal(Candidate& candidate) const;
    float groomFactor(const QZ::V3f& position, const QZ::V3f& normal) const;
    /// Makes room for more accepted points in `list`; false, with the node
    /// marked over its memory budget, when all lists together would not fit.
    bool growAccepted(std::vector<Candidate>& list);
    /// Why the accepted points cannot be kept, or empty.
    std::string memoryRefusal() const;
    std::vector<Candidate> gatherAccepted();
    void relax(std::vector<Candidate>& points);
    void relaxOnce(std::vector<Candidate>& points, std::vector<QZ::V3f>& displacements) const;
    void writeOutput(std::vector<Candidate>& points);
    void resetObjectState();

    // Per evaluation
    boost::shared_ptr<zqFurloStrandSystem> mGroom;
    boost::shared_ptr<QZ::KDTree<float>> mGroomTree;
    std::vector<float> mGroomValues; ///< one per guide
    float mGroomMax = 1.0f;
    boost::shared_ptr<zqFurloTextureData> mTexture;

    // Per mesh object
    QZ::GeoTriMeshFn::Ptr mMesh;
    const std::vector<QZ::V3f>* mNormals = nullptr; ///< one per vertex, or null: face normals
    std::vector<float> mCumulative;                 ///< normalised running area
    std::vector<int> mEligible;                     ///< triangle of each entry of mCumulative
    double mTotalArea = 0.0;
    size_t mCount = 0;
    float mRadius = 0.0f;
    int mSeedValue = 0;
    bool mFaceSetActive = false;
    std::vector<int64_t> mFaceSet; ///< sorted face indices
    tbb::enumerable_thread_specific<std::vector<Candidate>> mAccepted;
    std::atomic<size_t> mAcceptedCapacity{0}; ///< points the lists have room for
    std::atomic<bool> mOverMemory{false};
};
