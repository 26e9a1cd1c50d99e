#include "TestNodeTypes.h"

#include "zqFurloGraph.h"

using QZ::V3f;

void registerTestNodeTypes()
{
    zqFurloGraph::registerNodeType("testsource", [] { return boost::make_shared<TestSourceNode>(); });
    zqFurloGraph::registerNodeType("testgrow", [] { return boost::make_shared<TestGrowNode>(); });
    zqFurloGraph::registerNodeType("testmove", [] { return boost::make_shared<TestMoveNode>(); });
    zqFurloGraph::registerNodeType("testfail", [] { return boost::make_shared<TestFailNode>(); });
}

// ---------------------------------------------------------------- testsource

void TestSourceNode::inputCounts(int& minInputs, int& maxInputs, bool& createsOutput) const
{
    minInputs = maxInputs = 0;
    createsOutput = true;
}

bool TestSourceNode::beginEvaluate(int)
{
    const boost::shared_ptr<zqFurloGraph> owner = graph();
    for (size_t i = 0; i < owner->objectCount(); ++i)
        if (owner->object(i)->name() != zqFurloGraph::internalVariablesName)
            mOutput->addObject(owner->object(i)->deepCopy());
    return false;
}

// ---------------------------------------------------------------- testgrow

void TestGrowNode::declareParameters()
{
    declareInt("vertices", 3, "Vertices");
    declareFloat("length", 1.0f, "Length");
}

void TestGrowNode::inputCounts(int& minInputs, int& maxInputs, bool& createsOutput) const
{
    minInputs = maxInputs = 1;
    createsOutput = true;
}

bool TestGrowNode::beginObject()
{
    auto roots = mCurrentObject->getAttribute<V3f>("P");
    if (!roots)
        return false;
    mRoots = &roots->values();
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
    mPositions = &object->createAttribute<V3f>("P", fibres * mVertices, 0)->writableValues();
    mOutput->addObject(object);
    return true;
}

void TestGrowNode::evaluateRange(const tbb::blocked_range<size_t>& range)
{
    DataBlock& block = threadData();
    ParameterEvaluator* length = block.evaluator("length");
    for (size_t i = range.begin(); i != range.end(); ++i) {
        block.setElement(int(i));
        const float fibreLength = float(length->evaluate().x);
        for (int j = 0; j < mVertices; ++j)
            (*mPositions)[i * size_t(mVertices) + size_t(j)] =
                (*mRoots)[i] + V3f(0, fibreLength * float(j) / float(mVertices - 1), 0);
    }
}

// ---------------------------------------------------------------- testmove

void TestMoveNode::declareParameters()
{
    declareVector("offset", 0.0f, 0.0f, 0.0f, "Offset");
}

void TestMoveNode::inputCounts(int& minInputs, int& maxInputs, bool& createsOutput) const
{
    minInputs = maxInputs = 1;
    createsOutput = false;
}

bool TestMoveNode::beginObject()
{
    auto positions = mCurrentObject->getAttribute<V3f>("P");
    auto counts = mCurrentObject->getAttribute<int>("numVertices");
    auto rootIds = mCurrentObject->getAttribute<int>("rootID");
    auto ids = mCurrentObject->getAttribute<int>("id");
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
        if (!elementSelected((*mIds)[i]))
            continue;
        block.setElement(int(i));
        const int first = (*mRootIds)[i];
        for (int v = first; v < first + (*mCounts)[i]; ++v) {
            block.setVertex(v);
            const Imath::V3d move = offset->evaluate();
            (*mPositions)[size_t(v)] += V3f(float(move.x), float(move.y), float(move.z));
        }
    }
}

// ---------------------------------------------------------------- testfail

void TestFailNode::inputCounts(int& minInputs, int& maxInputs, bool& createsOutput) const
{
    minInputs = 0;
    maxInputs = 1;
    createsOutput = false;
}

bool TestFailNode::beginEvaluate(int)
{
    reportError("This node always fails.");
    return false;
}
