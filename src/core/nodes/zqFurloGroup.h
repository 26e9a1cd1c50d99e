// zqFurloGroup: records the ids of the points or fibres that lie in a
// sphere, on one side of (or close to) a mesh, or that pass an expression,
// as a named group of the data; other nodes restrict their work to it
// through their "Group" parameter.
#pragma once

#include "zqFurloNode.h"

#include <Imath/ImathMatrix.h>
#include <Imath/ImathVec.h>

#include <string>
#include <vector>

class zqFurloGroup : public zqFurloNode
{
public:
    enum Mode { BoundingVolume = 0, BoundingObject = 1, Expression = 2 };
    enum Sidedness { InsideBelow = 0, OutsideAbove = 1, CloseToSurface = 2 };

    void declareParameters() override;
    bool beginEvaluate(int pass) override;
    void endEvaluate() override;
    bool beginObject() override;
    void endObject() override;
    void evaluateRange(const tbb::blocked_range<size_t>& range) override;

private:
    /// The tests' settings, read once per object before the parallel pass.
    struct Test
    {
        Imath::V3f origin{0.0f};
        float inverseRadius2 = 1.0f; ///< 1 / radius²: infinite for radius 0
        int sidedness = InsideBelow;
        float distance = 1.0f;
    };

    /// Finds the arrays the test reads; empty when they are usable,
    /// otherwise what is missing, to complete "Object "name" ...".
    std::string findTestedArrays();
    /// The tested value of element `i` in world space.
    Imath::V3f worldPosition(size_t i) const;
    bool joins(DataBlock& block, size_t i) const;
    bool besideMesh(const Imath::V3f& w) const;

    zqFurloData::Group::Ptr mGroup;
    int mMode = BoundingVolume;
    boost::shared_ptr<QZ::GeoTriMeshFn> mMesh;

    // Per object, set before the parallel pass.
    Test mTest;
    std::string mAttributeName;
    const std::vector<Imath::V3f>* mValues = nullptr;
    const std::vector<float>* mIds = nullptr;
    const std::vector<int>* mRootIds = nullptr;         ///< for fibres
    const std::vector<int>* mCounts = nullptr;          ///< for fibres
    bool mPerVertex = false;                            ///< the value is read at each fibre's root
    const std::vector<Imath::V3f>* mOffsets = nullptr;  ///< "motion_offset", when testing "P"
    const std::vector<float>* mRotations = nullptr;     ///< "motion_rotation", when testing "N"
    Imath::M44f mWorld;
    std::vector<char> mJoined; ///< per element
};
