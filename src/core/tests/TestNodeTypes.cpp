/*
 * Implements and registers the node types tests use to drive the framework. Each type is a row
 * built by testType from the base row, with a maker creator, registered through
 * registerTestNodeType. Recording nodes write into function-local static maps guarded by one
 * mutex, because evaluateRange can run on several threads. A source copies the graph's objects
 * into its output, the grow node turns particles into fibres, and the move node offsets fibre
 * vertices. Tests clear the records before they cook.
 */
#include "TestNodeTypes.h"

#include "nodes/zqFurloNodeTypes.h"
#include "zqFurloGraph.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

using QZ::V3f;

namespace {

// Guards the writes to both testCookRecords and testBlockRecords; std::map is not safe for
// concurrent insertion.
std::mutex recordsLock;

// Reports an error and returns false on every cook, before doing any work.
class TestFailNode : public TestNodeBase
{
public:
    bool beginEvaluate(int) override
    {
        reportError("This node always fails.");
        return false;
    }
};

// Keeps TestMoveNode's parameters and attribute lookup, but every range it is given throws
// std::runtime_error("bad data").
class TestThrowNode : public TestMoveNode
{
public:
    void evaluateRange(const tbb::blocked_range<size_t>&) override { throw std::runtime_error("bad data"); }
};

// Copies each object of inputs 0 and 1 into a new object with the same kind and attributes, named
// with "_a" or "_b"; a missing input adds nothing. For example "dots" on both inputs yields
// "dots_a" and "dots_b".
class TestPairNode : public TestNodeBase
{
public:
    bool beginEvaluate(int) override
    {
        const char* suffixes[] = {"_a", "_b"};
        for (int i = 0; i < 2; ++i) {
            const zqFurloData::Ptr data = input(i);
            for (size_t o = 0; data && o < data->objectCount(); ++o) {
                const QZ::GeoObject::Ptr object = data->object(o);
                auto copy = boost::make_shared<QZ::GeoObject>(object->name() + suffixes[i], object->kind());
                object->copyAttributesTo(*copy);
                mOutput->addObject(copy);
            }
        }
        return false;
    }
};

class TestBlocksNode : public TestNodeBase
{
public:
    // Reports a work count of one for any object, whatever its kind, so the per-thread data is
    // recorded per object.
    size_t workCount(const QZ::GeoObject::Ptr&) override { return 1; }
    void evaluateRange(const tbb::blocked_range<size_t>&) override
    {
        DataBlock& block = threadData();
        std::lock_guard<std::mutex> lock(recordsLock);
        // Keyed by object name, so two input objects with the same name leave only the later
        // record.
        testBlockRecords()[block.object()->name()] = {block.elementCount(), block.vertexCount(), block.objectIndex()};
    }
};

// Records the graph's surfaces and surface index at the start of each cook, then per object the
// guide weights and bound surface; beginObject returns false, and the last object's values are
// what remain.
class TestProbeNode : public TestNodeBase
{
public:
    bool beginEvaluate(int pass) override
    {
        testProbeRecord().surfaces = graph()->meshFunctions();
        testProbeRecord().surfaceIndex = graph()->meshIndex();
        return TestNodeBase::beginEvaluate(pass);
    }
    bool beginObject() override
    {
        testProbeRecord().weights = mGuideWeights;
        // Records a null surface when there is no strand system.
        testProbeRecord().boundSurface = mStrandSystem ? mStrandSystem->surface() : QZ::GeoTriMeshFn::Ptr();
        return false;
    }
};

// Captures the arguments by value in the creator, so every node it makes gets the same arguments;
// for sources that is one shared settings pointer.
template <typename Node, typename... Args>
zqFurloNodeType::Creator maker(Args... args)
{
    return [=] { return zqFurloNode::Ptr(boost::make_shared<Node>(args...)); };
}

zqFurloNodeType testType(const std::string& typeName, zqFurloNodeType::Creator create, zqFurloGraphType graphType,
                         int minInputs, int maxInputs, bool createsOutput, zqFurloKindSet kinds = anyKind)
{
    // Starting from the base row keeps its input names and remaining fields; only the given fields
    // are overridden, and accepted kinds default to any.
    zqFurloNodeType type = baseNodeType();
    type.typeName = typeName;
    type.create = std::move(create);
    type.graphType = graphType;
    type.minInputs = minInputs;
    type.maxInputs = maxInputs;
    type.createsOutput = createsOutput;
    type.acceptedKinds = kinds;
    return type;
}

constexpr zqFurloKindSet particles = kindSet({QZ::KindParticles});
constexpr zqFurloKindSet fibres = kindSet({QZ::KindFibres});
using Graph = zqFurloGraphType;

} // namespace

void registerTestNodeType(const zqFurloNodeType& type)
{
    zqFurloGraph::registerNodeType(type);
}

void registerTestNodeTypes()
{
    registerTestSource("testsource", TestSourceSettings());
    registerTestGrow("testgrow", 1, 1);
    registerTestMove("testmove", 1, 1);
    // testfail takes zero or one input, testthrow only fibres, testpair exactly two inputs and
    // makes its own output, testblocks and testprobe exactly one.
    registerTestNodeType(testType("testfail", maker<TestFailNode>(), Graph::Modifier, 0, 1, false));
    registerTestNodeType(testType("testthrow", maker<TestThrowNode>(), Graph::Modifier, 1, 1, false, fibres));
    registerTestNodeType(testType("testpair", maker<TestPairNode>(), Graph::Modifier, 2, 2, true));
    registerTestNodeType(testType("testblocks", maker<TestBlocksNode>(), Graph::Modifier, 1, 1, false));
    registerTestProbe("testprobe", 1, 1, false);
}

std::map<std::string, TestCookRecord>& testCookRecords()
{
    // A function-local static, built on first use and never cleared here, so its records carry
    // over between tests unless a test clears them.
    static std::map<std::string, TestCookRecord> records;
    return records;
}

std::map<std::string, TestBlockRecord>& testBlockRecords()
{
    static std::map<std::string, TestBlockRecord> records;
    return records;
}

TestProbeRecord& testProbeRecord()
{
    static TestProbeRecord record;
    return record;
}

void registerTestProbe(const std::string& typeName, int minInputs, int maxInputs, bool createsOutput)
{
    registerTestNodeType(testType(typeName, maker<TestProbeNode>(), Graph::Modifier, minInputs, maxInputs, createsOutput));
}

// ---------------------------------------------------------------- common ground


bool TestNodeBase::beginEvaluate(int pass)
{
    // Only nodes built with records set write here; each cook increments the count and overwrites
    // the input, output and state seen last.
    if (mRecords) {
        std::lock_guard<std::mutex> lock(recordsLock);
        TestCookRecord& record = testCookRecords()[name()];
        ++record.cooks;
        record.input0 = input(0).get();
        record.output = mOutput.get();
        record.state = state();
    }
    // Delegates to the base class so recording does not change what the cook does.
    return zqFurloNode::beginEvaluate(pass);
}

// Copies the built-in row of that name when one exists, otherwise the base row renamed, so the
// node answers like a built-in type without a factory.
TestTableNode::TestTableNode(const std::string& typeName, int graphType) : mGraphType(graphType)
{
    zqFurloNodeType type = baseNodeType();
    if (const zqFurloNodeType* builtin = builtinNodeType(typeName))
        type = *builtin;
    type.typeName = typeName;
    setNodeType(type);
}

int TestTableNode::graphType() const
{
    // A negative mGraphType, the default, defers to the row's graph type.
    return mGraphType < 0 ? zqFurloNode::graphType() : mGraphType;
}

// ---------------------------------------------------------------- testsource

void registerTestSource(const std::string& typeName, const TestSourceSettings& settings)
{
    // Copies the settings once into a const shared object that every node of this type reads.
    auto shared = boost::make_shared<const TestSourceSettings>(settings);
    registerTestNodeType(testType(typeName, maker<TestSourceNode>(shared), Graph::Source, 0, 0, true));
}

TestSourceNode::TestSourceNode(boost::shared_ptr<const TestSourceSettings> settings) : mSettings(std::move(settings))
{
}

// Fills the output in the order TestSourceSettings lists, so tests can rely on the index of each
// object.
bool TestSourceNode::beginEvaluate(int)
{
    const TestSourceSettings& settings = *mSettings;
    const boost::shared_ptr<zqFurloGraph> owner = graph();
    for (size_t i = 0; settings.graphObjects && i < owner->objectCount(); ++i) {
        const QZ::GeoObject::Ptr object = owner->object(i);
        // The graph's internal variables object is never copied, even when its kind matches.
        if (object->name() == zqFurloGraph::internalVariablesName)
            continue;
        // An empty kind list accepts every kind.
        if (settings.kinds.empty() ||
            std::find(settings.kinds.begin(), settings.kinds.end(), object->kind()) != settings.kinds.end())
            mOutput->addObject(object->deepCopy());
    }
    for (const QZ::GeoObject::Ptr& object : settings.objects)
        mOutput->addObject(object->deepCopy());
    for (const zqFurloData::Group::Ptr& group : settings.groups)
        mOutput->addGroup(boost::make_shared<zqFurloData::Group>(*group));
    // Named objects are added as given, unlike the objects above, which are deep copies.
    for (const QZ::GeoObject::Ptr& object : settings.namedObjects)
        mOutput->addNamedObject(object);
    if (settings.graphSurfaces)
        for (const auto& surface : owner->meshFunctions())
            mOutput->addSurface(surface);
    for (const auto& surface : settings.surfaces)
        mOutput->addSurface(surface);
    if (settings.graphStrandSystem)
        mOutput->setStrandSystem(owner->strandSystems().at(0));
    if (settings.time)
        mOutput->setTime(*settings.time);
    return false;
}

// ---------------------------------------------------------------- testgrow

void registerTestGrow(const std::string& typeName, int minInputs, int maxInputs)
{
    // Accepts only particles and creates its own output holding the grown fibres.
    registerTestNodeType(testType(typeName, maker<TestGrowNode>(), Graph::Generator, minInputs, maxInputs, true, particles));
}

// Passes true, so each cook is counted in testCookRecords.
TestGrowNode::TestGrowNode() : TestNodeBase(true)
{
}

void TestGrowNode::declareParameters()
{
    declareInt("vertices", 3, "Vertices");
    declareFloat("length", 1.0f, "Length");
}

// With two particles and two vertices: numVertices [2, 2], rootID [0, 2], id [0, 1], every N up
// +y, and P sized 4. An object without P is skipped.
bool TestGrowNode::beginObject()
{
    auto roots = mCurrentObject->getAttribute<V3f>("P");
    if (!roots)
        return false;
    mRoots = &roots->values();
    // At least 2 vertices, which keeps the mVertices - 1 divisor in evaluateRange above zero.
    mVertices = std::max(2, clampedInt(parameter("vertices")->currentValue().x));
    const int fibres = int(mRoots->size());

    auto object = boost::make_shared<QZ::GeoObject>(mCurrentObject->name() + "_fibres", QZ::KindFibres);
    object->setMetaValue("source_object", mCurrentObject->name());
    object->createAttribute<int>("numVertices", fibres, 0)->writableValues().assign(size_t(fibres), mVertices);
    std::vector<int>& rootIds = object->createAttribute<int>("rootID", fibres, 0)->writableValues();
    std::vector<int>& ids = object->createAttribute<int>("id", fibres, 0)->writableValues();
    std::vector<V3f>& normals = object->createAttribute<V3f>("N", fibres, 0)->writableValues();
    for (int i = 0; i < fibres; ++i) {
        rootIds[size_t(i)] = i * mVertices;
        ids[size_t(i)] = i;
        normals[size_t(i)] = V3f(0, 1, 0);
    }
    // P is created last and only sized here; evaluateRange writes every entry through this
    // pointer.
    mPositions = &object->createAttribute<V3f>("P", fibres * mVertices, 0)->writableValues();
    mOutput->addObject(object);
    return true;
}

// Vertex j sits at root + (0, length * j / (vertices - 1), 0); with length 1 and 3 vertices, y is
// 0, 0.5 and 1.
void TestGrowNode::evaluateRange(const tbb::blocked_range<size_t>& range)
{
    DataBlock& block = threadData();
    ParameterEvaluator* length = block.evaluator("length");
    for (size_t i = range.begin(); i != range.end(); ++i) {
        // Setting the element first lets "length" differ per particle.
        block.setElement(int(i));
        const float fibreLength = length->floatValue();
        for (int j = 0; j < mVertices; ++j)
            (*mPositions)[i * size_t(mVertices) + size_t(j)] =
                (*mRoots)[i] + V3f(0, fibreLength * float(j) / float(mVertices - 1), 0);
    }
}

// ---------------------------------------------------------------- testmove

void registerTestMove(const std::string& typeName, int minInputs, int maxInputs)
{
    // Accepts only fibres and edits its input in place rather than creating an output.
    registerTestNodeType(testType(typeName, maker<TestMoveNode>(), Graph::Modifier, minInputs, maxInputs, false, fibres));
}

TestMoveNode::TestMoveNode() : TestNodeBase(true)
{
}

void TestMoveNode::declareParameters()
{
    declareVector("offset", 0.0f, 0.0f, 0.0f, "Offset");
}

bool TestMoveNode::beginObject()
{
    auto positions = mCurrentObject->getAttribute<V3f>("P");
    auto counts = mCurrentObject->getAttribute<int>("numVertices");
    auto rootIds = mCurrentObject->getAttribute<int>("rootID");
    auto ids = mCurrentObject->getAttribute<int>("id");
    // All four attributes are required; an object lacking any is skipped.
    if (!positions || !counts || !rootIds || !ids)
        return false;
    mPositions = &positions->editableValues();
    mCounts = &counts->values();
    mRootIds = &rootIds->values();
    mIds = &ids->values();
    return true;
}

void TestMoveNode::evaluateRange(const tbb::blocked_range<size_t>& range)
{
    DataBlock& block = threadData();
    ParameterEvaluator* offset = block.evaluator("offset");
    for (size_t i = range.begin(); i != range.end(); ++i) {
        // Selection is tested against the fibre's id attribute, not its index, and before any
        // evaluation.
        if (!elementSelected((*mIds)[i]))
            continue;
        block.setElement(int(i));
        const int first = (*mRootIds)[i];
        for (int v = first; v < first + (*mCounts)[i]; ++v) {
            // Setting the vertex lets "offset" vary along a fibre; the double result is narrowed
            // to float per component.
            block.setVertex(v);
            const Imath::V3d move = offset->evaluate();
            (*mPositions)[size_t(v)] += V3f(float(move.x), float(move.y), float(move.z));
        }
    }
}
