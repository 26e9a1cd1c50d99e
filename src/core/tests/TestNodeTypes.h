// Node types that exist only to exercise the framework: a source of the
// graph's objects, a generator, a per-vertex modifier and a node that fails.
#pragma once

#include "zqFurloNode.h"

/// Adds "testsource", "testgrow", "testmove" and "testfail" to the factory.
void registerTestNodeTypes();

/// Copies the graph's objects (all but the internal variables) into its output.
class TestSourceNode : public zqFurloNode
{
public:
    std::string typeName() const override { return "testsource"; }
    int graphType() const override { return 2; }
    void inputCounts(int& minInputs, int& maxInputs, bool& createsOutput) const override;
    bool beginEvaluate(int pass) override;
};

/// Grows one straight fibre up +y from each particle: "vertices" per fibre,
/// "length" evaluated per particle.
class TestGrowNode : public zqFurloNode
{
public:
    std::string typeName() const override { return "testgrow"; }
    int graphType() const override { return 3; }
    void declareParameters() override;
    void inputCounts(int& minInputs, int& maxInputs, bool& createsOutput) const override;
    bool acceptsKind(int kind) const override { return kind == QZ::KindParticles; }
    bool beginObject() override;
    void evaluateRange(const tbb::blocked_range<size_t>& range) override;

private:
    int mVertices = 0;
    const std::vector<QZ::V3f>* mRoots = nullptr;
    std::vector<QZ::V3f>* mPositions = nullptr;
};

/// Moves every vertex of every fibre by "offset", evaluated per vertex.
class TestMoveNode : public zqFurloNode
{
public:
    std::string typeName() const override { return "testmove"; }
    void declareParameters() override;
    void inputCounts(int& minInputs, int& maxInputs, bool& createsOutput) const override;
    bool acceptsKind(int kind) const override { return kind == QZ::KindFibres; }
    bool beginObject() override;
    void evaluateRange(const tbb::blocked_range<size_t>& range) override;

private:
    std::vector<QZ::V3f>* mPositions = nullptr;
    const std::vector<int>* mCounts = nullptr;
    const std::vector<int>* mRootIds = nullptr;
    const std::vector<int>* mIds = nullptr;
};

/// Reports an error whenever it cooks.
class TestFailNode : public zqFurloNode
{
public:
    std::string typeName() const override { return "testfail"; }
    void inputCounts(int& minInputs, int& maxInputs, bool& createsOutput) const override;
    bool beginEvaluate(int pass) override;
};
