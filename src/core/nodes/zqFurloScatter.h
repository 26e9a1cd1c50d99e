// zqFurloScatter: distributes points over the reference pose of meshes,
// area-weighted and random but independent of the number of threads.
#pragma once

#include "zqFurloNode.h"

#include "GeoTriMeshFn.h"

#include <tbb/concurrent_vector.h>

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

    /// A candidate point with everything the output needs.
    struct Candidate
    {
        int index = 0;    ///< candidate index, the output "id"
        int triangle = 0; ///< into the triangulation
        QZ::V3f position{0.0f};
        QZ::V3f normal{0.0f};
        float a = 0.0f, b = 0.0f, c = 0.0f; ///< weights of the triangle's corners 0, 1, 2
        float s = 0.0f, t = 0.0f;
    };

    /// An accepted candidate as the element pass keeps it: where it lies.
    /// The rest follows from these when the output is written.
    struct AcceptedPoint
    {
        int index;
        int triangle;
        float a, b; ///< c is 1 - a - b
    };

    /// What an accepted point costs until its output is written: its record
    /// and its output attributes. Compared with the memory budget.
    static constexpr size_t bytesPerPoint = sizeof(AcceptedPoint) + 112;

private:
    bool takeGroomAttribute();
    bool collectFaceSet();
    void buildAreaTable();
    bool chooseCandidateCount();
    /// False, with the node failed, when the points a constant density keeps
    /// are known to exceed the memory budget before any is drawn.
    bool keptPointsFit();
    bool faceInSet(int64_t faceIndex) const;
    void buildPickTable();
    size_t pickSlot(float r) const;
    int pickTriangle(float r, size_t slot) const;
    void setTextureCoordinates(Candidate& candidate) const;
    void setPositionAndNormal(Candidate& candidate) const;
    Candidate complete(const AcceptedPoint& point) const;
    float groomFactor(const QZ::V3f& position, const QZ::V3f& normal) const;
    float textureFactor(float u, float v) const;
    /// Makes room for more accepted points in `list`, the run of a range of
    /// `candidates`; false, with the node marked over its memory budget, when
    /// all runs together would not fit.
    bool growAccepted(std::vector<AcceptedPoint>& list, size_t candidates);
    /// Why the accepted points cannot be kept, or empty.
    std::string memoryRefusal() const;
    /// Puts the accepted runs in candidate order; returns the number of points.
    size_t orderRuns();
    void prefetchTriangle(int triangle) const;
    void prefetchCorners(int triangle) const;
    template <typename Body>
    void forEachAccepted(const Body& body) const;
    int relaxSteps();
    std::vector<Candidate> relax(size_t count, int steps);
    void relaxOnce(std::vector<Candidate>& points, std::vector<QZ::V3f>& displacements) const;
    struct Output;
    Output createOutput(size_t count);
    void writeOutput(size_t count, const std::vector<Candidate>* relaxed);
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
    /// A triangle that can be picked, with the normalised running area up to
    /// and including it.
    struct AreaEntry
    {
        float cumulative;
        int triangle;
    };
    std::vector<AreaEntry> mAreaTable;
    /// Slot k holds the first entry of mAreaTable not below k / slots: a draw
    /// r is searched for between slots k and k + 1 only, k = floor(r slots).
    std::vector<int> mPickStart;
    double mTotalArea = 0.0;
    size_t mCount = 0;
    float mRadius = 0.0f;
    int mSeedValue = 0;
    bool mFaceSetActive = false;
    std::vector<int64_t> mFaceSet; ///< sorted face indices
    /// The accepted points of one range of candidates, in candidate order.
    struct AcceptedRun
    {
        size_t firstCandidate;
        size_t firstPoint; ///< the output index of its first point, once ordered
        std::vector<AcceptedPoint> points;
    };
    tbb::concurrent_vector<AcceptedRun> mRuns;
    std::atomic<size_t> mAcceptedCapacity{0}; ///< points the runs have room for
    std::atomic<bool> mOverMemory{false};
};
