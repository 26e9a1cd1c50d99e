/*
 * Implements the base node's parameter declaration, its pull-driven evaluation and the per-thread
 * state its parallel cook uses. pull first pulls each connected upstream node recursively, guarded
 * by the graph's enter and leave calls. It then picks an output: either fresh data merged from
 * input 0, or input 0 itself. It cooks only when the required inputs are present, the evaluation
 * mode allows it and the node is not an ignored pass-through. The cook chooses a strand system,
 * then, for each accepted object, checks its expressions, seeds rand(), applies the group
 * restriction and runs evaluateRange in parallel. Each worker thread lazily builds its own
 * DataBlock of variables and compiled expressions, and the blocks are cleared per object so no
 * expression state is shared across threads or objects.
 */
#include "zqFurloNode.h"

#include "FibreSeed.h"
#include "LogSystem.h"
#include "Parallel.h"
#include "zqFurloApplicationContext.h"
#include "zqFurloEvaluationObserver.h"
#include "zqFurloGraph.h"
#include "zqFurloStrandSystem.h"

#include <algorithm>

namespace {

// Menu entries for evaluation_mode; the null ends the list. modeAllowsCook treats values below 1
// as always cooking.
const char* const evaluationModeMenu[] = {"Always", "Display", "Render", nullptr};

// Input parameter keys, e.g. index 2 gives "input2"; declareInput and inputId must both build keys
// here so they agree.
std::string inputKey(int index)
{
    return "input" + std::to_string(index);
}

// Unlisted graph types fall through to grey (80, 80, 80).
Imath::V3f nodeColorFor(int graphType)
{
    switch (zqFurloGraphType(graphType)) {
    case zqFurloGraphType::Source: return Imath::V3f(62, 95, 132);
    case zqFurloGraphType::Generator: return Imath::V3f(85, 128, 85);
    case zqFurloGraphType::Modifier: return Imath::V3f(62, 132, 132);
    }
    return Imath::V3f(80, 80, 80);
}

// Reuses an existing attribute, so initialising a node twice does not append a second "type" or
// "graph_type".
pugi::xml_attribute writeAttribute(pugi::xml_node element, const char* name)
{
    pugi::xml_attribute attribute = element.attribute(name);
    return attribute ? attribute : element.append_attribute(name);
}

// -1 marks a missing attribute, kept apart from an attribute of size 0; initialiseBlock relies on
// that difference.
int attributeSize(const QZ::GeoObject& object, const char* name)
{
    auto attribute = object.getAttribute(name);
    return attribute ? int(attribute->size()) : -1;
}

} // namespace

// ---------------------------------------------------------------- DataBlock

ParameterEvaluator* DataBlock::evaluator(const std::string& key)
{
    // Null for a key that is neither a parameter nor a block expression of this block.
    auto found = mEvaluators.find(key);
    return found == mEvaluators.end() ? nullptr : &found->second;
}

void DataBlock::setElement(int i)
{
    // Only the variables bindReadVariables picked are moved; unread ones keep whatever index they
    // had.
    mRand.element = i;
    mRand.vertex = -1;
    for (zqFurloAttrVar* variable : mElementVariables)
        variable->setIndex(i);
}

void DataBlock::setVertex(int v)
{
    mRand.vertex = v;
    for (zqFurloAttrVar* variable : mVertexVariables)
        variable->setIndex(v);
}

zqFurloLocalVar* DataBlock::localVariable(const std::string& name)
{
    auto found = mLocalVariables.find(name);
    return found == mLocalVariables.end() ? nullptr : found->second.get();
}

// ---------------------------------------------------------------- defaults

zqFurloNode::zqFurloNode() = default;
zqFurloNode::~zqFurloNode() = default;

// The defaults make a node that walks every accepted object but does nothing per element: both
// begin hooks return true and evaluateRange is empty.
bool zqFurloNode::skipsExpressionSetup(int) { return false; }
bool zqFurloNode::beginEvaluate(int) { return true; }
void zqFurloNode::endEvaluate() {}
bool zqFurloNode::beginObject() { return true; }
void zqFurloNode::endObject() {}
void zqFurloNode::evaluateRange(const tbb::blocked_range<size_t>&) {}
void zqFurloNode::processOutput(const zqFurloData::Ptr&) {}
void zqFurloNode::declareParameters() {}
bool zqFurloNode::allowsEvaluationMode(const char* const*) const { return true; }
const char* const* zqFurloNode::localVariables() const { return nullptr; }

size_t zqFurloNode::workCount(const QZ::GeoObject::Ptr& object)
{
    // Fibres are counted by the size of numVertices, which initialiseBlock also takes as the fibre
    // count; particles by the size of P. Other kinds give 0, so runElementPass runs no ranges.
    const char* counted = object->kind() == QZ::KindFibres      ? QZ::attr::numVertices
                          : object->kind() == QZ::KindParticles ? QZ::attr::P
                                                                : nullptr;
    auto attribute = counted ? object->getAttribute(counted) : boost::shared_ptr<QZ::AttributeBase>();
    return attribute ? attribute->size() : 0;
}

// The constant-valued operations answer from the node's type row.

std::string zqFurloNode::typeName() const { return mType.typeName; }
int zqFurloNode::graphType() const { return int(mType.graphType); }

void zqFurloNode::inputCounts(int& minInputs, int& maxInputs, bool& createsOutput) const
{
    minInputs = mType.minInputs;
    maxInputs = mType.maxInputs;
    createsOutput = mType.createsOutput;
}

bool zqFurloNode::acceptsKind(int objectKind) const { return mType.accepts(objectKind); }
std::string zqFurloNode::inputName(int index) const { return mType.inputName(index); }

// ---------------------------------------------------------------- naming and parameters

void zqFurloNode::setName(const std::string& name)
{
    if (name.empty() || name == mName)
        return;
    // Duplicates are checked only among siblings under the element's parent; a node without an
    // element is renamed unchecked.
    if (mElement && mElement.parent().child(name.c_str())) {
        reportError("zqFurloNode::setName : ERROR - a node named " + name + " already exists.  Please try something else.");
        return;
    }
    mName = name;
    if (mElement)
        mElement.set_name(name.c_str());
}

// Declaration order decides the sections: type parameters, inputs and the id go under the
// type-named section, and the common parameters under "Common".
void zqFurloNode::initialise(const boost::shared_ptr<zqFurloGraph>& graph)
{
    mGraph = graph;
    mFailed = false;
    writeAttribute(mElement, "type").set_value(typeName().c_str());
    writeAttribute(mElement, "graph_type").set_value(graphType());
    // Clearing the sections keeps a second initialise from listing the keys twice; mParameters is
    // instead overwritten key by key.
    mSections.clear();
    beginSection(typeName());

    declareParameters();
    int minInputs = 0, maxInputs = 0;
    bool createsOutput = false;
    inputCounts(minInputs, maxInputs, createsOutput);
    // Every possible input is declared, up to maxInputs, even those that stay unconnected.
    for (int i = 0; i < maxInputs; ++i)
        declareInput(i);
    // The id's default comes from the graph's counter. Because it is declared before "Common"
    // begins, it falls in the type section.
    mIdParameter = declareInt("id", graph->nextId(), "Id");
    declareCommonParameters();
}

void zqFurloNode::declareCommonParameters()
{
    beginSection("Common");
    mGroupParameter = declareString("group", "", "Group");
    const Imath::V3f color = nodeColorFor(graphType());
    mNodeColorParameter = declareColor("node_color", color.x, color.y, color.z, "Custom Node Color");
    mIgnoreParameter = declareBool("ignore", false, "Ignore");
    mEvaluationModeParameter = declareInt("evaluation_mode", 0, "Evaluation");
    mEvaluationModeParameter->setMenu(evaluationModeMenu);
}

// Reusing a section name adds a second entry rather than extending the first.
void zqFurloNode::beginSection(const std::string& name)
{
    mCurrentSection = name;
    mSections.emplace_back(name, std::vector<std::string>());
}

zqFurloParameter::Ptr zqFurloNode::declare(int type, const std::string& key, const std::string& defaultText,
                                           const std::string& label, int ui)
{
    zqFurloParameter::Ptr parameter =
        zqFurloParameter::declare(mElement, type, key, defaultText, label, ui, weak_from_this());
    // A repeated key replaces the earlier parameter in the map.
    mParameters[key] = parameter;
    // Inputs are kept out of the section lists, and parameters declared before any beginSection
    // join no section.
    if (type != ParameterInput && !mSections.empty())
        mSections.back().second.push_back(key);
    return parameter;
}

zqFurloParameter::Ptr zqFurloNode::declareBool(const std::string& key, bool value, const std::string& label, int ui)
{
    // Bools are stored as the text "true" or "false".
    return declare(ParameterBool, key, value ? "true" : "false", label, ui);
}

zqFurloParameter::Ptr zqFurloNode::declareInt(const std::string& key, int value, const std::string& label, int ui)
{
    return declare(ParameterInt, key, std::to_string(value), label, ui);
}

zqFurloParameter::Ptr zqFurloNode::declareInt(const std::string& key, const std::string& text,
                                              const std::string& label, int ui)
{
    return declare(ParameterInt, key, text, label, ui);
}

zqFurloParameter::Ptr zqFurloNode::declareFloat(const std::string& key, float value, const std::string& label, int ui)
{
    return declare(ParameterFloat, key, floatText(value), label, ui);
}

zqFurloParameter::Ptr zqFurloNode::declareFloat(const std::string& key, const std::string& text,
                                                const std::string& label, int ui)
{
    return declare(ParameterFloat, key, text, label, ui);
}

zqFurloParameter::Ptr zqFurloNode::declareString(const std::string& key, const std::string& text,
                                                 const std::string& label, int ui)
{
    return declare(ParameterString, key, text, label, ui);
}

zqFurloParameter::Ptr zqFurloNode::declareVector(const std::string& key, float x, float y, float z,
                                                 const std::string& label, int ui)
{
    return declare(ParameterVector, key, vectorText(x, y, z), label, ui);
}

zqFurloParameter::Ptr zqFurloNode::declareVector(const std::string& key, const std::string& text,
                                                 const std::string& label, int ui)
{
    return declare(ParameterVector, key, text, label, ui);
}

zqFurloParameter::Ptr zqFurloNode::declareColor(const std::string& key, float r, float g, float b,
                                                const std::string& label, int ui)
{
    return declare(ParameterColor, key, vectorText(r, g, b), label, ui);
}

zqFurloParameter::Ptr zqFurloNode::declareColor(const std::string& key, const std::string& text,
                                                const std::string& label, int ui)
{
    return declare(ParameterColor, key, text, label, ui);
}

zqFurloParameter::Ptr zqFurloNode::declarePoint(const std::string& key, float x, float y, float z,
                                                const std::string& label, int ui)
{
    return declare(ParameterPoint, key, vectorText(x, y, z), label, ui);
}

zqFurloParameter::Ptr zqFurloNode::declarePoint(const std::string& key, const std::string& text,
                                                const std::string& label, int ui)
{
    return declare(ParameterPoint, key, text, label, ui);
}

zqFurloParameter::Ptr zqFurloNode::declareInput(int index, int defaultId)
{
    // The default id -1 means unconnected, the same value inputId returns for a missing input
    // parameter.
    return declare(ParameterInput, inputKey(index), std::to_string(defaultId), "", 0);
}

int zqFurloNode::parameterCount() const
{
    // Counts the element's children, inputs included, not mParameters; parameterKey and
    // parameterLabel index the same child order.
    return int(std::distance(mElement.children().begin(), mElement.children().end()));
}

std::string zqFurloNode::parameterKey(int index) const
{
    // A linear walk; an out-of-range index gives an empty string.
    int i = 0;
    for (pugi::xml_node child : mElement.children())
        if (i++ == index)
            return child.name();
    return std::string();
}

std::string zqFurloNode::parameterLabel(int index) const
{
    int i = 0;
    for (pugi::xml_node child : mElement.children())
        if (i++ == index)
            return child.attribute("nice").value();
    return std::string();
}

zqFurloParameter::Ptr zqFurloNode::parameter(const std::string& key) const
{
    auto found = mParameters.find(key);
    return found == mParameters.end() ? zqFurloParameter::Ptr() : found->second;
}

bool zqFurloNode::parameterIsOn(const std::string& key) const
{
    zqFurloParameter::Ptr found = parameter(key);
    // A missing parameter reads as off.
    return found && found->boolValue();
}

int zqFurloNode::nodeId() const
{
    // 0 until initialise has declared the id.
    return mIdParameter ? clampedInt(mIdParameter->currentValue().x) : 0;
}

int zqFurloNode::inputId(int index) const
{
    zqFurloParameter::Ptr input = parameter(inputKey(index));
    return input ? clampedInt(input->currentValue().x) : -1;
}

zqFurloData::Ptr zqFurloNode::input(int index) const
{
    // Negative or past-the-end indices give null. Since pull clears mInputs at the end, every
    // index gives null outside a pull.
    return index >= 0 && size_t(index) < mInputs.size() ? mInputs[size_t(index)] : zqFurloData::Ptr();
}

// ---------------------------------------------------------------- errors

void zqFurloNode::reportError(const std::string& message)
{
    const zqFurloGraph::Ptr owner = graph();
    // Messages read "( node in owner ) message", with "None" when the graph is gone.
    const std::string text = "( " + mName + " in " + (owner ? owner->ownerName() : "None") + " ) " + message;
    if (owner)
        owner->reportError(text);
    else
        furlo::logError(text);
    // Marks the node failed, so pull returns null until reset is called.
    mFailed = true;
}

void zqFurloNode::reportWarning(const std::string& message)
{
    const zqFurloGraph::Ptr owner = graph();
    // Warnings only log and leave mFailed alone.
    furlo::logInfo("( " + mName + " in " + (owner ? owner->ownerName() : "None") + " ) " + message);
}

void zqFurloNode::reset()
{
    mInputs.clear();
    mOutput.reset();
    mFailed = false;
}

// ---------------------------------------------------------------- pull

zqFurloData::Ptr zqFurloNode::pull()
{
    // A failed node is not re-evaluated; reset clears the flag.
    if (mFailed)
        return zqFurloData::Ptr();
    const zqFurloGraph::Ptr owner = graph();
    if (!owner)
        return zqFurloData::Ptr();

    int minInputs = 0, maxInputs = 0;
    bool createsOutput = false;
    inputCounts(minInputs, maxInputs, createsOutput);
    const bool ignored = parameterIsOn("ignore");
    // An ignored node that makes no output of its own pulls only its first input. With maxInputs 3
    // it reads input 0 alone, skips the cook and returns input 0 unchanged.
    if (ignored && !createsOutput)
        maxInputs = std::min(maxInputs, 1);

    bool complete = true;
    const int connected = connectInputs(maxInputs, minInputs, complete);
    // connectInputs sets mFailed when it finds a cycle.
    if (mFailed)
        return zqFurloData::Ptr();
    mOutput = chooseOutput(createsOutput);

    // The running state and the observer notices happen only when the mode allows a cook.
    const bool mayCook = modeAllowsCook();
    if (mayCook) {
        mState = 1;
        if (owner->observer())
            owner->observer()->nodeStarted(name(), owner->nodesDone(), owner->nodesTotal());
        if (owner->context())
            owner->context()->nodeStateChanged();
    }
    zqFurloData::Ptr result = mOutput;
    // Example: with minInputs 1 and input 0 unconnected, complete is false. The result is then
    // mOutput uncooked: empty timed data for an output-creating node, otherwise null.
    if (mOutput && connected >= minInputs && complete && mayCook && (!ignored || createsOutput))
        result = cookReporting();
    // A failure reported during the cook discards the result even if cook returned data.
    if (mFailed)
        result.reset();
    if (mayCook) {
        mState = 0;
        if (owner->context())
            owner->context()->nodeStateChanged();
    }
    // What the inputs made is released as soon as this node is done with it.
    mOutput.reset();
    mInputs.clear();
    // Called on every path past the early returns, so the graph's done count reaches its total.
    owner->nodeDone();
    return result;
}

int zqFurloNode::connectInputs(int maxInputs, int minInputs, bool& complete)
{
    const zqFurloGraph::Ptr owner = graph();
    // One slot per possible input, all null until pulled.
    mInputs.assign(size_t(std::max(maxInputs, 0)), zqFurloData::Ptr());
    int connected = 0;
    for (int i = 0; i < maxInputs; ++i) {
        const std::string upstreamName = owner->nodeNameForId(inputId(i));
        zqFurloNode::Ptr upstream;
        // An id with no name, or a name with no type, counts as unconnected.
        if (!upstreamName.empty() && !owner->typeOfNode(upstreamName).empty())
            upstream = owner->nodeToEvaluate(upstreamName);
        if (upstream) {
            // enterNode refuses a node already on the pull path. The error stops the loop, leaving
            // later inputs unpulled.
            if (!owner->enterNode(upstream.get())) {
                reportError("Input cycle: " + owner->cycleText(upstream.get()));
                return connected;
            }
            zqFurloData::Ptr data = upstream->pull();
            owner->leaveNode(upstream.get());
            // A failed upstream still counts as connected but leaves its slot null. The cook
            // condition can therefore pass while input(i) is null.
            if (!upstream->failed())
                mInputs[size_t(i)] = data;
            ++connected;
        } else if (i < minInputs) {
            complete = false;
        }
    }
    return connected;
}

zqFurloData::Ptr zqFurloNode::chooseOutput(bool createsOutput)
{
    // An output-creating node gets fresh data at the graph's time, seeded with a merge of input 0.
    // Otherwise its output is the same pointer as input 0.
    if (createsOutput) {
        auto data = boost::make_shared<zqFurloData>();
        data->setTime(graph()->time());
        if (zqFurloData::Ptr first = input(0))
            data->mergeFrom(*first);
        return data;
    }
    return input(0);
}

bool zqFurloNode::modeAllowsCook() const
{
    // Example: a node set to 2 cooks only when the graph's evaluation_mode is 2, and with the
    // graph at 1 it passes input 0 through.
    const int mode = mEvaluationModeParameter ? clampedInt(mEvaluationModeParameter->currentValue().x) : 0;
    return mode < 1 || mode == graph()->getInt("evaluation_mode", 0);
}

// ---------------------------------------------------------------- cook

zqFurloData::Ptr zqFurloNode::cookReporting()
{
    try {
        return cook();
    } catch (const std::exception& error) {
        // Attribute accessors throw on inconsistent data (a read without
        // samples, samples of unequal length): the node fails, not the run.
        const std::string objectName = mCurrentObject ? " on " + mCurrentObject->name() : std::string();
        reportError("Evaluation failed" + objectName + ": " + error.what());
    }
    // Clears the per-object state an exception left behind; a cook that returns normally has
    // already had cookObject clear it.
    mCurrentObject.reset();
    mGuideWeights.reset();
    mActiveGroup.reset();
    mMemberIds.clear();
    mThreadBlocks.clear();
    return zqFurloData::Ptr();
}

zqFurloData::Ptr zqFurloNode::cook()
{
    zqFurloData::Ptr first = input(0), second = input(1);
    // The second input's strand system wins when present; otherwise the first input's, or none.
    mStrandSystem = second && second->strandSystem() ? second->strandSystem()
                    : first                          ? first->strandSystem()
                                                     : boost::shared_ptr<zqFurloStrandSystem>();
    if (mStrandSystem) {
        if (first && first->surface(0))
            mStrandSystem->setSurface(first->surface(0)->meshFn);
        mStrandSystem->buildTrees();
    }
    // Every parameter is marked again each cook; compileParameters clears the mark on those that
    // fail to compile.
    for (auto& entry : mParameters)
        entry.second->needsEvaluation = true;
    mThreadBlocks.clear();

    // When beginEvaluate refuses or input 0 is missing, no object is cooked, but endEvaluate still
    // runs.
    if (beginEvaluate(0) && first) {
        mCurrentObjectIndex = 0;
        for (size_t i = 0; i < first->objectCount(); ++i) {
            QZ::GeoObject::Ptr object = first->object(i);
            // Skipped kinds do not advance mCurrentObjectIndex, so the index counts accepted
            // objects only.
            if (!acceptsKind(object->kind()))
                continue;
            cookObject(object);
            ++mCurrentObjectIndex;
        }
    }
    endEvaluate();
    // Returns mOutput, to which node types may have added objects.
    return mOutput;
}

void zqFurloNode::cookObject(const QZ::GeoObject::Ptr& object)
{
    mCurrentObject = object;
    // Compile errors skip this object. They also set mFailed, so pull discards the whole result.
    if (!skipsExpressionSetup(object->kind()) && !compileParameters(*object)) {
        mCurrentObject.reset();
        return;
    }
    const int graphSeed = graph()->getInt("seed", 0);
    // Set before the parallel pass, because initialiseBlock copies mRandSeed into each thread's
    // rand state.
    mRandSeed = expressionSeed(graphSeed, nodeId(), object->name());
    const bool weighted = object->kind() == QZ::KindFibres || object->kind() == QZ::KindParticles;
    if (mStrandSystem && weighted)
        mGuideWeights = computeGuideWeights(*mStrandSystem, *object, workCount(object), graphSeed, nodeId());
    if (beginObject()) {
        // Clears the blocks of the previous object so each thread rebuilds its block for this one.
        mThreadBlocks.clear();
        // Needs mGroupParameter, so initialise must have run. A group that does not list this
        // object is dropped, which leaves every element selected.
        mActiveGroup = input(0) ? input(0)->group(mGroupParameter->resolvedString()) : zqFurloData::Group::Ptr();
        if (mActiveGroup && mActiveGroup->lists(object->name()))
            mActiveGroup->memberIdsOf(object->name(), mMemberIds);
        else
            mActiveGroup.reset();
        runElementPass();
        mActiveGroup.reset();
        mMemberIds.clear();
        endObject();
    }
    mCurrentObject.reset();
    mGuideWeights.reset();
    mThreadBlocks.clear();
}

void zqFurloNode::runElementPass()
{
    // Ranges from 0 to workCount with grain 1 run on worker threads at once, so evaluateRange must
    // work only through threadData.
    QZ::parallelFor(0, workCount(mCurrentObject), 1,
                    [this](const tbb::blocked_range<size_t>& range) { evaluateRange(range); });
}

bool zqFurloNode::compileParameters(const QZ::GeoObject& object)
{
    // Checks expressions on the calling thread against a throwaway table; the compiled results are
    // not kept, as each thread compiles its own.
    zqFurloAttrVarTable variables;
    buildVariables(object, variables);
    if (QZ::GeoObject::Ptr internal = graph()->object(zqFurloGraph::internalVariablesName))
        buildVariables(*internal, variables);
    zqFurloLocalVarTable locals;
    // The local variable names form a null-terminated list.
    if (const char* const* names = localVariables())
        for (; *names; ++names)
            locals[*names].reset(new zqFurloLocalVar());

    for (pugi::xml_node child : mElement.children()) {
        zqFurloParameter::Ptr parameter = this->parameter(child.name());
        if (!parameter || !parameter->isExpression())
            continue;
        zqFurloParameterExpr expression(parameter->text(), &variables, &locals);
        if (expression.compile())
            continue;
        for (const std::string& message : expression.errorMessages())
            reportError("Error evaluating " + parameter->label() + " parameter - " + message);
        parameter->needsEvaluation = false;
    }
    // Also false when an earlier object or step in this cook already failed.
    return !mFailed;
}

// ---------------------------------------------------------------- per-thread data

/// Only the variables that an expression evaluated per element or vertex
/// reads are moved along: constants and unread attributes cost nothing per
/// element.
void zqFurloNode::bindReadVariables(DataBlock& block)
{
    std::vector<zqFurloAttrVar*> read;
    for (auto& entry : block.mEvaluators) {
        const zqFurloParameterExpr* expression = entry.second.expression.get();
        if (!expression || expression->isConstant())
            continue;
        // Deduplicated by a linear search, since one variable may be read by several expressions.
        for (zqFurloAttrVar* variable : expression->attributeVariables())
            if (std::find(read.begin(), read.end(), variable) == read.end())
                read.push_back(variable);
    }
    block.mElementVariables.clear();
    block.mVertexVariables.clear();
    for (zqFurloAttrVar* variable : read) {
        const size_t count = variable->count();
        // Variables are sorted by length. For particles both counts are the size of P, so every
        // variable goes to the element list. A variable matching neither count is never moved.
        if (count == size_t(block.mElementCount))
            block.mElementVariables.push_back(variable);
        else if (count == size_t(block.mVertexCount))
            block.mVertexVariables.push_back(variable);
    }
}

void zqFurloNode::compileEvaluator(DataBlock& block, const std::string& key, const std::string& text)
{
    // operator[] makes the evaluator if absent, and any earlier expression is replaced.
    ParameterEvaluator& evaluator = block.mEvaluators[key];
    evaluator.expression.reset(new zqFurloParameterExpr(text, &block.mVariables, &block.mLocalVariables));
    // rand() draws from this block's own state, keyed by the evaluator's key.
    evaluator.expression->bindRand(&block.mRand, key);
    // The compile result is not checked here; compileParameters has already reported errors.
    evaluator.expression->compile();
}

void zqFurloNode::addBlockExpression(const std::string& key, const std::string& text)
{
    // A repeated key is compiled again in initialiseBlock, and the last text wins.
    mBlockExpressions.emplace_back(key, text);
}

DataBlock& zqFurloNode::threadData()
{
    // The first call on a thread after mThreadBlocks was cleared makes a default block, which is
    // built here.
    DataBlock& block = mThreadBlocks.local();
    if (!block.mInitialised)
        initialiseBlock(block);
    return block;
}

void zqFurloNode::initialiseBlock(DataBlock& block)
{
    const QZ::GeoObject& object = *mCurrentObject;
    block.mObject = mCurrentObject;
    block.mObjectIndex = mCurrentObjectIndex;

    const int points = attributeSize(object, QZ::attr::P);
    const int fibres = attributeSize(object, QZ::attr::numVertices);
    // Example: an object with neither P nor numVertices has 1 element and 1 vertex, while
    // particles without P have 0 elements.
    block.mElementCount = object.kind() == QZ::KindParticles ? std::max(points, 0) : fibres >= 0 ? fibres : 1;
    block.mVertexCount = points >= 0 ? points : 1;

    block.mVariables.clear();
    buildVariables(object, block.mVariables);
    // Only read here: the cook created the internal variables object on the main thread.
    if (QZ::GeoObject::Ptr internal = graph()->object(zqFurloGraph::internalVariablesName))
        buildVariables(*internal, block.mVariables);

    block.mLocalVariables.clear();
    if (const char* const* names = localVariables())
        for (; *names; ++names)
            block.mLocalVariables[*names].reset(new zqFurloLocalVar());

    block.mRand = zqFurloRandState();
    block.mRand.seed = mRandSeed;
    block.mEvaluators.clear();
    for (pugi::xml_node child : mElement.children()) {
        zqFurloParameter::Ptr parameter = this->parameter(child.name());
        if (!parameter)
            continue;
        // Every parameter gets its bool, string and text, but only expression parameters get a
        // compiled expression.
        ParameterEvaluator& evaluator = block.mEvaluators[parameter->key()];
        evaluator.boolValue = parameter->boolValue();
        evaluator.stringValue = parameter->resolvedString();
        evaluator.text = parameter->text();
        if (parameter->isExpression())
            compileEvaluator(block, parameter->key(), parameter->text());
    }
    // Block expressions come after the parameters, so one sharing a parameter's key replaces its
    // text and expression.
    for (const auto& extra : mBlockExpressions) {
        block.mEvaluators[extra.first].text = extra.second;
        compileEvaluator(block, extra.first, extra.second);
    }
    // Runs after every expression is compiled, because it reads each expression's variables.
    bindReadVariables(block);
    // Set last, so a block is only marked ready once fully built.
    block.mInitialised = true;
}
