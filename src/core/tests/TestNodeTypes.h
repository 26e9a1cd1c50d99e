// Node types that exist only to exercise the framework: sources of objects,
// a generator, a per-vertex modifier, nodes that fail or throw, and nodes
// that record what the framework handed them.
#pragma once

#include "zqFurloNode.h"
#include "zqFurloStrandSystem.h"

#include <boost/optional.hpp>
#include <boost/unordered_map.hpp>

#include <functional>
#include <map>
#include <string>
#include <vector>

/// Registers every test node type: "testsource", "testgrow", "testmove",
/// "testfail" (reports an error whenever it cooks), "testthrow" (a testmove
/// whose per-element work throws), "testpair" (copies the objects of its two
/// inputs, suffixed "_a" and "_b"), "testblocks" and "testprobe".
void registerTestNodeTypes();

/// Registers a test node type from its row, as the built-in types have
/// theirs; every test node type is registered through here.
void registerTestNodeType(const zqFurloNodeType& type);

// ---------------------------------------------------------------- what the nodes record

/// What a recording test node saw at the start of its latest cook.
struct TestCookRecord
{
    int cooks = 0;
    const zqFurloData* input0 = nullptr;
    const zqFurloData* output = nullptr;
    int state = -1;
};

/// The cooks of "testgrow" and "testmove" nodes (and of the types
/// registered like them), by node name. Tests clear it before they cook.
std::map<std::string, TestCookRecord>& testCookRecords();

/// The per-thread data a "testblocks" node saw for an object of its input,
/// whatever the kind.
struct TestBlockRecord
{
    int elementCount;
    int vertexCount;
    int objectIndex;
};

/// By object name; tests clear it before they cook.
std::map<std::string, TestBlockRecord>& testBlockRecords();

/// What the latest cook of a probe node saw: the surfaces the graph held
/// while it evaluated, and what the cook prepared for its last object.
struct TestProbeRecord
{
    std::vector<boost::shared_ptr<zqFurloObject>> surfaces;
    boost::unordered_map<std::string, size_t> surfaceIndex;
    boost::shared_ptr<strandSystemState> weights;
    QZ::GeoTriMeshFn::Ptr boundSurface;
};

/// Tests reset it before they cook.
TestProbeRecord& testProbeRecord();

/// Registers a probe type of its own name and input counts; "testprobe"
/// has one input and no output of its own.
void registerTestProbe(const std::string& typeName, int minInputs, int maxInputs, bool createsOutput);

// ---------------------------------------------------------------- common ground

/// A test node; a recording one counts its cooks in testCookRecords(). Its
/// type name, inputs and kinds come from the row it was registered with.
class TestNodeBase : public zqFurloNode
{
public:
    explicit TestNodeBase(bool records = false) : mRecords(records) {}

    bool beginEvaluate(int pass) override;

private:
    bool mRecords;
};

/// A plain node with the built-in row of `typeName`, or the base row under
/// that name when no built-in type has it; `graphType`, when not negative,
/// replaces the graph type.
class TestTableNode : public zqFurloNode
{
public:
    explicit TestTableNode(const std::string& typeName, int graphType = -1);

    int graphType() const override;

private:
    int mGraphType;
};

// ---------------------------------------------------------------- sources

/// What a source node puts into its output, in this order.
struct TestSourceSettings
{
    /// Copies of the graph's objects (never its internal variables)...
    bool graphObjects = true;
    /// ...of these kinds only, when any are given.
    std::vector<int> kinds;
    /// Copies of these objects.
    std::vector<QZ::GeoObject::Ptr> objects;
    std::vector<zqFurloData::Group::Ptr> groups;
    std::vector<QZ::GeoObject::Ptr> namedObjects;
    /// Every surface of the graph, then these.
    bool graphSurfaces = false;
    std::vector<boost::shared_ptr<zqFurloObject>> surfaces;
    /// The graph's first strand system.
    bool graphStrandSystem = false;
    boost::optional<float> time;
};

/// Registers a source type of no inputs serving what `settings` says.
/// "testsource" is one with the default settings.
void registerTestSource(const std::string& typeName, const TestSourceSettings& settings);

class TestSourceNode : public TestNodeBase
{
public:
    explicit TestSourceNode(boost::shared_ptr<const TestSourceSettings> settings);

    bool beginEvaluate(int pass) override;

private:
    boost::shared_ptr<const TestSourceSettings> mSettings;
};

// ---------------------------------------------------------------- generator and modifier

/// Registers a "testgrow" with its own type name and input counts.
void registerTestGrow(const std::string& typeName, int minInputs, int maxInputs);

/// Registers a "testmove" with its own type name and input counts.
void registerTestMove(const std::string& typeName, int minInputs, int maxInputs);

/// Grows one straight fibre up +y from each particle: "vertices" per fibre,
/// "length" evaluated per particle. Records its cooks.
class TestGrowNode : public TestNodeBase
{
public:
    TestGrowNode();

    void declareParameters() override;
    bool beginObject() override;
    void evaluateRange(const tbb::blocked_range<size_t>& range) override;

private:
    int mVertices = 0;
    const std::vector<QZ::V3f>* mRoots = nullptr;
    std::vector<QZ::V3f>* mPositions = nullptr;
};

/// Moves every vertex of every fibre by "offset", evaluated per vertex.
/// Records its cooks.
class TestMoveNode : public TestNodeBase
{
public:
    TestMoveNode();

    void declareParameters() override;
    bool beginObject() override;
    void evaluateRange(const tbb::blocked_range<size_t>& range) override;

private:
    std::vector<QZ::V3f>* mPositions = nullptr;
    const std::vector<int>* mCounts = nullptr;
    const std::vector<int>* mRootIds = nullptr;
    const std::vector<int>* mIds = nullptr;
};
