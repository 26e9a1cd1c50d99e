// zqFurloNode: the base of every node of the fur graph, with the per-thread
// evaluation state of its cook.
#pragma once

#include "zqFurloData.h"
#include "zqFurloNodeType.h"
#include "zqFurloParameter.h"
#include "zqFurloParameterExpr.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/unordered_map.hpp>

#include <tbb/blocked_range.h>
#include <tbb/cache_aligned_allocator.h>
#include <tbb/enumerable_thread_specific.h>

#include <pugixml.hpp>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class zqFurloGraph;
class zqFurloNode;
class strandSystemState;

/// One parameter as one worker thread evaluates it.
struct ParameterEvaluator
{
    /// Compiled against the thread's variables; null for bool and string parameters.
    std::unique_ptr<zqFurloParameterExpr> expression;
    bool boolValue = false;
    std::string stringValue; ///< after environment expansion
    std::string text;

    /// The expression's value for the variables' current elements; (0, 0, 0)
    /// without an expression.
    Imath::V3d evaluate() const { return expression ? expression->evaluate() : Imath::V3d(0.0); }
    /// The x component as a float, the value of a float parameter.
    float floatValue() const { return float(evaluate().x); }
    /// Whether the value is the same for every element and vertex.
    bool isConstant() const { return !expression || expression->isConstant(); }
};

/// A worker thread's evaluation state for one node and one object: the
/// object's variables and the thread's own compiled expressions.
class DataBlock
{
public:
    DataBlock() = default;
    DataBlock(const DataBlock&) = delete;
    DataBlock& operator=(const DataBlock&) = delete;

    /// The evaluator of parameter `key`, or null.
    ParameterEvaluator* evaluator(const std::string& key);
    const QZ::GeoObject::Ptr& object() const { return mObject; }

    /// Loads element `i` into every element-level variable. rand() then
    /// draws for element `i` and no vertex until setVertex: a node loads the
    /// element first, then its vertices.
    void setElement(int i);
    /// Loads vertex `v` into every vertex-level variable; rand() draws for
    /// the vertex too.
    void setVertex(int v);

    zqFurloLocalVar* localVariable(const std::string& name);

    int elementCount() const { return mElementCount; }
    int vertexCount() const { return mVertexCount; }
    int objectIndex() const { return mObjectIndex; }
    bool initialised() const { return mInitialised; }

private:
    friend class zqFurloNode;

    bool mInitialised = false;
    QZ::GeoObject::Ptr mObject;
    int mElementCount = 1;
    int mVertexCount = 1;
    zqFurloAttrVarTable mVariables;
    std::vector<zqFurloAttrVar*> mElementVariables;
    std::vector<zqFurloAttrVar*> mVertexVariables;
    zqFurloLocalVarTable mLocalVariables;
    boost::unordered_map<std::string, ParameterEvaluator> mEvaluators;
    int mObjectIndex = 0;
    zqFurloToWorldFunction mToWorld;
    zqFurloRandState mRand;
};

class zqFurloNode : public boost::enable_shared_from_this<zqFurloNode>
{
public:
    using Ptr = boost::shared_ptr<zqFurloNode>;

    zqFurloNode();
    virtual ~zqFurloNode();

    // The operations a node type overrides. The defaults of typeName,
    // graphType, inputCounts, acceptsKind and inputName answer from the
    // node's type row.
    virtual bool skipsExpressionSetup(int objectKind);
    virtual bool beginEvaluate(int pass);
    virtual void endEvaluate();
    virtual bool beginObject();
    virtual void endObject();
    virtual void evaluateRange(const tbb::blocked_range<size_t>& range);
    virtual size_t workCount(const QZ::GeoObject::Ptr& object);
    virtual void processOutput(const zqFurloData::Ptr& data);
    virtual std::string typeName() const;
    virtual int graphType() const;
    virtual void declareParameters();
    virtual void inputCounts(int& minInputs, int& maxInputs, bool& createsOutput) const;
    virtual bool acceptsKind(int objectKind) const;
    virtual bool allowsEvaluationMode(const char* const* menu) const;
    virtual std::string inputName(int index) const;
    virtual const char* const* localVariables() const;

    /// The row the factory made this node from; a node made otherwise has
    /// the base row ("base", a modifier without inputs).
    void setNodeType(const zqFurloNodeType& type) { mType = type; }
    const zqFurloNodeType& nodeType() const { return mType; }

    /// Renames the node and its element; an empty or unchanged name does
    /// nothing, a name another element has is reported and refused.
    void setName(const std::string& name);
    const std::string& name() const { return mName; }
    void setElement(pugi::xml_node element) { mElement = element; }
    pugi::xml_node element() const { return mElement; }

    /// Declares the node type's parameters, its inputs and the common ones.
    void initialise(const boost::shared_ptr<zqFurloGraph>& graph);
    boost::shared_ptr<zqFurloGraph> graph() const { return mGraph.lock(); }

    /// Evaluates the node (after its inputs) and returns its output; null
    /// when the node failed.
    zqFurloData::Ptr pull();
    zqFurloData::Ptr input(int index) const;
    const zqFurloData::Ptr& output() const { return mOutput; }

    /// This thread's evaluation state for the current object.
    DataBlock& threadData();

    void reportError(const std::string& message);
    void reportWarning(const std::string& message);
    bool failed() const { return mFailed; }
    /// 1 while the node is being evaluated, 0 otherwise.
    int state() const { return mState; }
    /// Forgets inputs, output and failure.
    void reset();

    int parameterCount() const;
    std::string parameterKey(int index) const;
    std::string parameterLabel(int index) const;
    zqFurloParameter::Ptr parameter(const std::string& key) const;
    const std::vector<std::pair<std::string, std::vector<std::string>>>& sections() const { return mSections; }

    /// The node's "id" parameter as an integer.
    int nodeId() const;
    /// The id of the upstream node of input `index`; -1 when unconnected.
    int inputId(int index) const;

protected:
    // Declarators: each registers the parameter in the current section.
    zqFurloParameter::Ptr declareBool(const std::string& key, bool value, const std::string& label, int ui = 0);
    zqFurloParameter::Ptr declareInt(const std::string& key, int value, const std::string& label, int ui = 0);
    zqFurloParameter::Ptr declareInt(const std::string& key, const std::string& text, const std::string& label,
                                     int ui = 0);
    zqFurloParameter::Ptr declareFloat(const std::string& key, float value, const std::string& label, int ui = 0);
    zqFurloParameter::Ptr declareFloat(const std::string& key, const std::string& text, const std::string& label,
                                       int ui = 0);
    zqFurloParameter::Ptr declareString(const std::string& key, const std::string& text, const std::string& label,
                                        int ui = 0);
    zqFurloParameter::Ptr declareVector(const std::string& key, float x, float y, float z, const std::string& label,
                                        int ui = 0);
    zqFurloParameter::Ptr declareVector(const std::string& key, const std::string& text, const std::string& label,
                                        int ui = 0);
    zqFurloParameter::Ptr declareColor(const std::string& key, float r, float g, float b, const std::string& label,
                                       int ui = 0);
    zqFurloParameter::Ptr declareColor(const std::string& key, const std::string& text, const std::string& label,
                                       int ui = 0);
    zqFurloParameter::Ptr declarePoint(const std::string& key, float x, float y, float z, const std::string& label,
                                       int ui = 0);
    zqFurloParameter::Ptr declarePoint(const std::string& key, const std::string& text, const std::string& label,
                                       int ui = 0);
    zqFurloParameter::Ptr declareInput(int index, int defaultId = -1);
    void beginSection(const std::string& name);

    /// Compiles `text` in every thread's block made from now on, as the
    /// evaluator `key`: expressions a node evaluates that are not its own
    /// parameters. Forgotten by `clearBlockExpressions`.
    void addBlockExpression(const std::string& key, const std::string& text);
    void clearBlockExpressions() { mBlockExpressions.clear(); }

    /// False for an element outside the group restricting the current object.
    bool elementSelected(int elementId) const { return !mActiveGroup || mMemberIds.count(elementId) > 0; }

    /// The output being produced, for node types that add objects to it.
    zqFurloData::Ptr mOutput;
    QZ::GeoObject::Ptr mCurrentObject;
    int mCurrentObjectIndex = 0;
    zqFurloData::Group::Ptr mActiveGroup;
    std::set<int> mMemberIds;
    boost::shared_ptr<zqFurloStrandSystem> mStrandSystem;
    /// The current object's guide influences while it is cooked, or null.
    boost::shared_ptr<strandSystemState> mGuideWeights;

private:
    zqFurloParameter::Ptr declare(int type, const std::string& key, const std::string& defaultText,
                                  const std::string& label, int ui);
    void declareCommonParameters();
    bool parameterIsOn(const std::string& key) const;
    int connectInputs(int maxInputs, int minInputs, bool& complete);
    zqFurloData::Ptr chooseOutput(bool createsOutput);
    bool modeAllowsCook() const;
    zqFurloData::Ptr cookReporting();
    zqFurloData::Ptr cook();
    void cookObject(const QZ::GeoObject::Ptr& object);
    bool compileParameters(const QZ::GeoObject& object);
    void runElementPass();
    void initialiseBlock(DataBlock& block);
    static void bindReadVariables(DataBlock& block);
    static void compileEvaluator(DataBlock& block, const std::string& key, const std::string& text);

    zqFurloNodeType mType = baseNodeType();
    zqFurloParameter::Ptr mGroupParameter;
    std::string mName;
    bool mFailed = false;
    boost::weak_ptr<zqFurloGraph> mGraph;
    std::vector<zqFurloData::Ptr> mInputs;
    pugi::xml_node mElement;
    boost::unordered_map<std::string, zqFurloParameter::Ptr> mParameters;
    zqFurloParameter::Ptr mIgnoreParameter;
    zqFurloParameter::Ptr mIdParameter;
    zqFurloParameter::Ptr mEvaluationModeParameter;
    zqFurloParameter::Ptr mNodeColorParameter;
    tbb::enumerable_thread_specific<DataBlock, tbb::cache_aligned_allocator<DataBlock>> mThreadBlocks;
    std::string mCurrentSection;
    std::vector<std::pair<std::string, std::vector<std::string>>> mSections;
    int mState = 0;
    /// The rand() seed for the current object (expressionSeed).
    uint64_t mRandSeed = 0;
    std::vector<std::pair<std::string, std::string>> mBlockExpressions; ///< key, text
};
