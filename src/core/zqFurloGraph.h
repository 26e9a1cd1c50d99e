// zqFurloGraph: the fur graph. Its objects are the input geometry of a
// cache; its document describes the nodes, their parameters and
// connections, and the graph-wide settings.
#pragma once

#include "zqFurloData.h"
#include "zqFurloNode.h"

#include <boost/unordered_map.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

class zqFurloApplicationContext;
class zqFurloEvaluationObserver;

class zqFurloGraph : public QZ::GeoContainer
{
public:
    using Ptr = boost::shared_ptr<zqFurloGraph>;

    /// Also routes the geometry library's reports into the log, so that
    /// whatever loading the graph's cache reports becomes a log line.
    zqFurloGraph();

    /// Name of the object whose attributes every expression sees as variables.
    static const char* const internalVariablesName;

    /// Adds or replaces a node type beside the built-in ones (tests,
    /// plug-ins). A built-in type of the same name that can be made wins.
    static void registerNodeType(const zqFurloNodeType& type);
    /// A new node of that type, or null for a type the factory does not know.
    static zqFurloNode::Ptr createNode(const std::string& typeName);

    /// The node of that name, created from the description when needed
    /// (`type` empty: the type stored in the description). A node created
    /// without a name is called after its type plus the first free number.
    zqFurloNode::Ptr getOrCreateNode(const std::string& name, const std::string& type);
    /// The node of that name if it was created, else null.
    zqFurloNode::Ptr node(const std::string& name) const;
    /// "type" of the first top-level element of that tag that has one.
    std::string typeOfNode(const std::string& name) const;
    /// The top-level element of that tag, appended when missing.
    pugi::xml_node elementFor(const std::string& name);
    /// Tag of the first top-level element whose "id" parameter holds `id`.
    std::string nodeNameForId(int id) const;
    /// One more than the largest id in the description or handed out.
    int nextId();

    // Settings: attributes of the top-level element "furlo".
    bool getBool(const std::string& key, bool defaultValue) const;
    int getInt(const std::string& key, int defaultValue) const;
    float getFloat(const std::string& key, float defaultValue) const;
    std::string getString(const std::string& key, const std::string& defaultValue) const;
    void setBool(const std::string& key, bool value);
    void setInt(const std::string& key, int value);
    void setFloat(const std::string& key, float value);
    void setString(const std::string& key, const std::string& value);

    /// The graph-wide variables object, created (kind None) when missing.
    QZ::GeoObject::Ptr internalVariables();
    /// Setting "graph_owner", "None" when unset.
    std::string ownerName() const;

    /// Logs `message` and adds it to the error text.
    void reportError(const std::string& message);
    std::string errorText() const;
    bool hasErrors() const;
    /// Creates node `name` from its element for evaluation; reports an error
    /// naming the node and its type when no node type of that name is known.
    zqFurloNode::Ptr nodeToEvaluate(const std::string& name);

    /// Evaluates the root node at the current time; an empty result, with an
    /// error reported, when there is no usable root.
    zqFurloData::Ptr evaluate();
    /// Progress: one more node finished.
    void nodeDone();
    /// Stores the context and gives it the owner and global names.
    void attach(const boost::shared_ptr<zqFurloApplicationContext>& context);
    const boost::shared_ptr<zqFurloApplicationContext>& context() const { return mContext; }
    /// Who hears this graph's evaluations progress (null: nobody). Not
    /// owned; graphs copied from this one do not inherit it.
    void setObserver(zqFurloEvaluationObserver* observer) { mObserver = observer; }
    zqFurloEvaluationObserver* observer() const { return mObserver; }

    /// Seconds the last evaluation took, or the evaluation so far while it runs.
    float evaluationSeconds() const;
    bool evaluating() const { return mEvaluating; }
    int nodesDone() const { return mNodesDone; }
    int nodesTotal() const { return mNodesTotal; }

    // Surfaces and strand systems of the input objects, filled for one evaluation.
    std::vector<boost::shared_ptr<zqFurloObject>>& meshFunctions() { return mMeshFunctions; }
    boost::unordered_map<std::string, size_t>& meshIndex() { return mMeshIndex; }
    std::vector<boost::shared_ptr<zqFurloStrandSystem>>& strandSystems() { return mStrandSystems; }

    // Cycle guard: the nodes being pulled, or prepared, from the root down.
    bool enterNode(const zqFurloNode* node);
    void leaveNode(const zqFurloNode* node);
    /// "a -> b -> a" for a cycle closing at `node`.
    std::string cycleText(const zqFurloNode* node) const;

private:
    zqFurloNode::Ptr rootNode();

    pugi::xml_node settings() const;
    pugi::xml_attribute settingForWriting(const std::string& key);
    std::string freeNodeName(const std::string& type) const;
    void prepare(const zqFurloNode::Ptr& node);
    void resetNodes();
    void finalPass(zqFurloData& result);

    mutable std::mutex mLock; // guards mErrorText and mHasErrors
    boost::unordered_map<std::string, zqFurloNode::Ptr> mNodes;
    std::vector<boost::shared_ptr<zqFurloObject>> mMeshFunctions;
    boost::unordered_map<std::string, size_t> mMeshIndex;
    std::vector<boost::shared_ptr<zqFurloStrandSystem>> mStrandSystems;
    std::string mErrorText;
    bool mHasErrors = false;
    int mLastId = 0;
    boost::shared_ptr<zqFurloApplicationContext> mContext;
    zqFurloEvaluationObserver* mObserver = nullptr;
    float mEvaluationSeconds = 0.0f;
    int mNodesDone = 0;
    int mNodesTotal = 0;
    bool mEvaluating = false;
    std::chrono::steady_clock::time_point mStartCount;
    std::vector<const zqFurloNode*> mActiveNodes;
};
