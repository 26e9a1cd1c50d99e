/*
 * Implements the fur graph: a node factory, lazy node creation from the XML description, settings
 * stored as attributes of the "furlo" element, error collection, progress, a cycle guard and
 * evaluation. A node's element is the top-level element whose tag is its name, and inputs are
 * linked by the integer in each element's "id" parameter. evaluate clears the errors and resets
 * the nodes. It then ensures the internal variables object exists, finds the root named by the
 * "root" setting and counts its cooks in prepare. Finally it pulls the root, runs finalPass on the
 * result and resets the nodes again. mActiveNodes is the stack that enterNode and leaveNode use to
 * spot cycles.
 */
#include "zqFurloGraph.h"

#include "LogSystem.h"
#include "zqFurloApplicationContext.h"
#include "nodes/zqFurloNodeTypes.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <iomanip>
#include <sstream>

const char* const zqFurloGraph::internalVariablesName = "furlo_variables_internal";

namespace {

std::mutex& factoryMutex()
{
    // Guards only the registered-type map; built-in lookups never take it.
    static std::mutex mutex;
    return mutex;
}

/// The node types registered beside the built-in ones.
boost::unordered_map<std::string, zqFurloNodeType>& registeredTypes()
{
    static boost::unordered_map<std::string, zqFurloNodeType> types;
    return types;
}

// freeNodeName tries numbers 0 .. 2047 after the type name.
constexpr int maxNumberedNames = 2048;

/// The id stored in a node element's "id" parameter, if it holds one.
bool elementId(pugi::xml_node element, int& id)
{
    // The id lives in the "value" attribute of the element's "id" child; text that is not an
    // integer counts as no id.
    const pugi::xml_attribute value = element.child("id").attribute("value");
    return value && intFromText(value.value(), id);
}

} // namespace

zqFurloGraph::zqFurloGraph()
{
    LogSystem::installGeometryHandler();
}

// ---------------------------------------------------------------- factory and nodes

void zqFurloGraph::registerNodeType(const zqFurloNodeType& type)
{
    std::lock_guard<std::mutex> lock(factoryMutex());
    registeredTypes()[type.typeName] = type;
}

zqFurloNode::Ptr zqFurloGraph::createNode(const std::string& typeName)
{
    zqFurloNodeType type;
    // Built-in types are looked up without the lock; a registered type is copied out under the
    // lock, so create runs after the lock is released.
    if (const zqFurloNodeType* builtin = builtinNodeType(typeName); builtin && builtin->create) {
        type = *builtin;
    } else {
        std::lock_guard<std::mutex> lock(factoryMutex());
        auto found = registeredTypes().find(typeName);
        if (found == registeredTypes().end() || !found->second.create)
            return zqFurloNode::Ptr();
        type = found->second;
    }
    zqFurloNode::Ptr node = type.create();
    // The node keeps its own copy of the type record.
    if (node)
        node->setNodeType(type);
    return node;
}

zqFurloNode::Ptr zqFurloGraph::node(const std::string& name) const
{
    auto found = mNodes.find(name);
    return found == mNodes.end() ? zqFurloNode::Ptr() : found->second;
}

zqFurloNode::Ptr zqFurloGraph::getOrCreateNode(const std::string& name, const std::string& type)
{
    // An existing node is returned whatever type was asked for.
    if (zqFurloNode::Ptr existing = node(name))
        return existing;
    const std::string typeName = type.empty() ? typeOfNode(name) : type;
    zqFurloNode::Ptr created = createNode(typeName);
    if (!created)
        return created;
    // With "Clump0" and "Clump1" taken, an unnamed Clump node becomes "Clump2".
    const std::string finalName = name.empty() ? freeNodeName(typeName) : name;
    created->setName(finalName);
    created->setElement(elementFor(finalName));
    // Name and element are set before initialise, so the node can read its description while
    // initialising.
    created->initialise(boost::static_pointer_cast<zqFurloGraph>(shared_from_this()));
    mNodes[finalName] = created;
    return created;
}

std::string zqFurloGraph::freeNodeName(const std::string& type) const
{
    for (int i = 0; i < maxNumberedNames; ++i) {
        const std::string candidate = type + std::to_string(i);
        if (!mNodes.count(candidate))
            return candidate;
    }
    // When Type0 .. Type2047 are all taken, the bare type name is returned.
    return type;
}

std::string zqFurloGraph::typeOfNode(const std::string& name) const
{
    // Several top-level elements may share a tag; the first that carries a type attribute decides.
    for (pugi::xml_node element : document().children(name.c_str()))
        if (pugi::xml_attribute type = element.attribute("type"))
            return type.value();
    return std::string();
}

pugi::xml_node zqFurloGraph::elementFor(const std::string& name)
{
    pugi::xml_node element = document().child(name.c_str());
    // Writes to the document when the element is missing, so a lookup of an unknown name leaves an
    // empty element behind.
    return element ? element : document().append_child(name.c_str());
}

std::string zqFurloGraph::nodeNameForId(int id) const
{
    for (pugi::xml_node element : document().children()) {
        int stored = 0;
        if (elementId(element, stored) && stored == id)
            return element.name();
    }
    return std::string();
}

int zqFurloGraph::nextId()
{
    // The document is rescanned on every call, so ids added after an earlier call still raise the
    // base; stored ids 3 and 7 with mLastId 5 give 8.
    for (pugi::xml_node element : document().children()) {
        int stored = 0;
        if (elementId(element, stored))
            mLastId = std::max(mLastId, stored);
    }
    return ++mLastId;
}

// ---------------------------------------------------------------- settings

pugi::xml_node zqFurloGraph::settings() const
{
    return document().child("furlo");
}

pugi::xml_attribute zqFurloGraph::settingForWriting(const std::string& key)
{
    pugi::xml_node element = settings();
    // Reads see a null element when "furlo" is missing and fall back to their defaults; writing
    // creates it.
    if (!element)
        element = document().append_child("furlo");
    pugi::xml_attribute attribute = element.attribute(key.c_str());
    return attribute ? attribute : element.append_attribute(key.c_str());
}

bool zqFurloGraph::getBool(const std::string& key, bool defaultValue) const
{
    const pugi::xml_attribute attribute = settings().attribute(key.c_str());
    return attribute ? boolFromText(attribute.value()) : defaultValue;
}

int zqFurloGraph::getInt(const std::string& key, int defaultValue) const
{
    int value = defaultValue;
    const pugi::xml_attribute attribute = settings().attribute(key.c_str());
    // Text that does not parse yields the default, not a partly parsed value.
    return attribute && intFromText(attribute.value(), value) ? value : defaultValue;
}

float zqFurloGraph::getFloat(const std::string& key, float defaultValue) const
{
    const pugi::xml_attribute attribute = settings().attribute(key.c_str());
    return attribute ? attribute.as_float(defaultValue) : defaultValue;
}

std::string zqFurloGraph::getString(const std::string& key, const std::string& defaultValue) const
{
    const pugi::xml_attribute attribute = settings().attribute(key.c_str());
    return attribute ? attribute.value() : defaultValue;
}

void zqFurloGraph::setBool(const std::string& key, bool value)
{
    settingForWriting(key).set_value(value ? "true" : "false");
}

void zqFurloGraph::setInt(const std::string& key, int value)
{
    // 16 bytes hold any 32-bit int: "-2147483648" is 11 characters plus the terminator.
    char text[16];
    std::snprintf(text, sizeof(text), "%d", value);
    settingForWriting(key).set_value(text);
}

void zqFurloGraph::setFloat(const std::string& key, float value)
{
    char text[32];
    // %g keeps six significant digits, so 0.1234567 is stored as 0.123457 and reads back rounded.
    std::snprintf(text, sizeof(text), "%g", double(value));
    settingForWriting(key).set_value(text);
}

void zqFurloGraph::setString(const std::string& key, const std::string& value)
{
    settingForWriting(key).set_value(value.c_str());
}

QZ::GeoObject::Ptr zqFurloGraph::internalVariables()
{
    if (QZ::GeoObject::Ptr existing = object(internalVariablesName))
        return existing;
    // Made on first use and stored among the graph's objects, so later calls find it by name.
    return addObject(boost::make_shared<QZ::GeoObject>(internalVariablesName, QZ::KindNone));
}

std::string zqFurloGraph::ownerName() const
{
    return getString("graph_owner", "None");
}

// ---------------------------------------------------------------- errors and progress

void zqFurloGraph::reportError(const std::string& message)
{
    // Logged outside the lock; only the text and flag are guarded, and each message ends with a
    // newline.
    furlo::logError(message);
    std::lock_guard<std::mutex> lock(mLock);
    mErrorText += message + "\n";
    mHasErrors = true;
}

std::string zqFurloGraph::errorText() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mErrorText;
}

bool zqFurloGraph::hasErrors() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mHasErrors;
}

void zqFurloGraph::nodeDone()
{
    ++mNodesDone;
    if (mContext && mNodesTotal > 0)
        mContext->progress(int(float(mNodesDone) / float(mNodesTotal) * 100.0f));
}

float zqFurloGraph::evaluationSeconds() const
{
    // While running it measures from mStartCount; afterwards it returns the stored total.
    if (!mEvaluating)
        return mEvaluationSeconds;
    return std::chrono::duration<float>(std::chrono::steady_clock::now() - mStartCount).count();
}

void zqFurloGraph::attach(const boost::shared_ptr<zqFurloApplicationContext>& context)
{
    mContext = context;
    if (mContext) {
        // The context gets copies made now; later changes to these settings do not reach it until
        // attach runs again.
        mContext->ownerName = getString("graph_owner", "None");
        mContext->globalName = getString("global_name", "");
    }
}

// ---------------------------------------------------------------- cycle guard

bool zqFurloGraph::enterNode(const zqFurloNode* node)
{
    // A node already on the stack closes a cycle: it returns false and leaves the stack unchanged.
    const bool cycle = std::find(mActiveNodes.begin(), mActiveNodes.end(), node) != mActiveNodes.end();
    mActiveNodes.push_back(node);
    if (cycle)
        mActiveNodes.pop_back();
    return !cycle;
}

void zqFurloGraph::leaveNode(const zqFurloNode* node)
{
    // Pops only when the node is on top, so a leave that does not match the last enter is ignored.
    if (!mActiveNodes.empty() && mActiveNodes.back() == node)
        mActiveNodes.pop_back();
}

std::string zqFurloGraph::cycleText(const zqFurloNode* node) const
{
    // Lists the stack from the node's first occurrence; stack [root, a, b] with node a gives "a ->
    // b -> a".
    auto first = std::find(mActiveNodes.begin(), mActiveNodes.end(), node);
    std::string text;
    for (auto it = first; it != mActiveNodes.end(); ++it)
        text += (*it)->name() + " -> ";
    return text + node->name();
}

// ---------------------------------------------------------------- evaluation

zqFurloNode::Ptr zqFurloGraph::nodeToEvaluate(const std::string& name)
{
    const std::string type = typeOfNode(name);
    zqFurloNode::Ptr created = getOrCreateNode(name, type);
    if (!created)
        reportError("( " + name + " in " + ownerName() + " ) Unknown node type \"" + type + "\"");
    return created;
}

zqFurloNode::Ptr zqFurloGraph::rootNode()
{
    const std::string root = getString("root", "");
    if (root.empty()) {
        reportError("No root node set!");
        return zqFurloNode::Ptr();
    }
    // A root name without an element is an error, not a reason to create one.
    if (!document().child(root.c_str())) {
        reportError("Root node not found: " + root);
        return zqFurloNode::Ptr();
    }
    return nodeToEvaluate(root);
}

void zqFurloGraph::resetNodes()
{
    // Resets every node created so far, reached by this root or not.
    for (auto& entry : mNodes)
        entry.second->reset();
}

namespace {

/// More cooks than this in one evaluation come only from inputs shared along
/// many paths (each path cooks them anew); such a graph is refused.
constexpr int maxCooks = 1000000;

using CookCounts = boost::unordered_map<const zqFurloNode*, double>;

/// Creates the nodes `node` pulls and returns how many cooks pulling it
/// takes. Every pull cooks a node's inputs anew, so a node reached along
/// several paths cooks once per path; `counts` keeps each node's count, so
/// that it is walked once, not once per path.
double prepareCooks(zqFurloGraph& graph, const zqFurloNode::Ptr& node, CookCounts& counts)
{
    // Memoised per node, so a shared input is walked once; its count is still added once for each
    // path that reaches it.
    auto known = counts.find(node.get());
    if (known != counts.end())
        return known->second;
    // Root with inputs A and B that both pull C: C = 1, A = 2, B = 2, root = 1 + 2 + 2 = 5.
    double total = 1.0;
    int minInputs = 0, maxInputs = 0;
    bool createsOutput = false;
    node->inputCounts(minInputs, maxInputs, createsOutput);
    const zqFurloParameter::Ptr ignore = node->parameter("ignore");
    // An ignored node that creates no output has only its first input counted.
    if (ignore && ignore->boolValue() && !createsOutput)
        maxInputs = std::min(maxInputs, 1);
    for (int i = 0; i < maxInputs; ++i) {
        const std::string name = graph.nodeNameForId(node->inputId(i));
        // Unconnected inputs and ids whose element has no type are skipped.
        if (name.empty() || graph.typeOfNode(name).empty())
            continue;
        zqFurloNode::Ptr upstream = graph.getOrCreateNode(name, "");
        // A cycle is reported by the pull; here it only ends the walk.
        if (!upstream || !graph.enterNode(upstream.get()))
            continue;
        total += prepareCooks(graph, upstream, counts);
        graph.leaveNode(upstream.get());
    }
    counts[node.get()] = total;
    return total;
}

} // namespace

void zqFurloGraph::prepare(const zqFurloNode::Ptr& node)
{
    CookCounts counts;
    const double total = prepareCooks(*this, node, counts);
    // The total is a double so that huge path counts cannot overflow; it is clamped to INT_MAX for
    // the stored count.
    mNodesTotal = int(std::min(total, double(INT_MAX)));
    if (total <= double(maxCooks))
        return;
    std::ostringstream message;
    message << "( " << node->name() << " in " << ownerName() << " ) Evaluating the graph would cook its "
            << counts.size() << " nodes " << std::fixed << std::setprecision(0) << total << " times, more than the "
            << maxCooks << " allowed: each node is cooked anew for every path that leads to it.";
    reportError(message.str());
}

zqFurloData::Ptr zqFurloGraph::evaluate()
{
    mEvaluating = true;
    mStartCount = std::chrono::steady_clock::now();
    mEvaluationSeconds = 0.0f;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mHasErrors = false;
        mErrorText.clear();
    }
    if (mContext)
        mContext->progress(0);
    resetNodes();
    internalVariables();

    zqFurloData::Ptr result;
    if (zqFurloNode::Ptr node = rootNode()) {
        // The root is put on the stack first, so an input that leads back to it is seen as a
        // cycle.
        mActiveNodes.assign(1, node.get());
        prepare(node);
        // Reset after prepare, so progress counts only nodes finished during the pull.
        mNodesDone = 0;
        // A graph refused by prepare for its cooks is not pulled.
        if (mNodesTotal <= maxCooks)
            result = node->pull();
        mActiveNodes.clear();
    }
    if (result)
        finalPass(*result);

    if (mContext)
        mContext->progress(100);
    mEvaluating = false;
    mEvaluationSeconds = std::chrono::duration<float>(std::chrono::steady_clock::now() - mStartCount).count();
    resetNodes();
    mNodesDone = 0;
    // Never null: an empty zqFurloData stands in when there is no result.
    return result ? result : boost::make_shared<zqFurloData>();
}
