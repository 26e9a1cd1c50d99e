#include "zqFurloReference.h"

#include "FrameFileName.h"
#include "GeoCacheManager.h"
#include "zqFurloApplicationContext.h"
#include "zqFurloAttrVar.h"
#include "zqFurloGraph.h"
#include "zqFurloParameterExpr.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace {

/// The referenced caches whose graphs this thread is evaluating, outermost
/// first. A cache met again inside itself, or one nesting too deep, stops
/// there; every reference node around it fails with the same message.
struct ReferenceChain
{
    std::vector<std::string> paths; ///< canonical, compared
    std::vector<std::string> names; ///< as formatted, shown
    zqFurloApplicationContext::Ptr context;
    std::string broken;
};

thread_local ReferenceChain chain;

std::string canonicalPath(const std::string& fileName)
{
    std::error_code error;
    const std::filesystem::path path = std::filesystem::weakly_canonical(fileName, error);
    return error ? fileName : path.string();
}

std::string chainText(size_t first, const std::string& last)
{
    std::string text;
    for (size_t i = first; i < chain.names.size(); ++i)
        text += chain.names[i] + " -> ";
    return text + last;
}

/// Why `fileName` cannot be evaluated inside the current chain; empty when it can.
std::string chainProblem(const std::string& path, const std::string& fileName)
{
    auto found = std::find(chain.paths.begin(), chain.paths.end(), path);
    if (found != chain.paths.end())
        return "Reference cycle: " + chainText(size_t(found - chain.paths.begin()), fileName);
    if (chain.paths.size() >= zqFurloReference::maxNesting)
        return "References nest deeper than " + std::to_string(zqFurloReference::maxNesting) +
               " caches: " + chainText(0, fileName);
    return std::string();
}

/// Puts a cache on the chain for the life of the object.
class ChainLink
{
public:
    /// `context` evaluates every cache of the chain the link starts.
    /// `chain.broken` tells, while the link lives, what broke inside it.
    ChainLink(const std::string& path, const std::string& fileName, const zqFurloApplicationContext::Ptr& context)
        : mBrokenBefore(chain.broken)
    {
        if (chain.paths.empty())
            chain.context = context;
        chain.paths.push_back(path);
        chain.names.push_back(fileName);
        chain.broken.clear();
    }
    ~ChainLink()
    {
        chain.paths.pop_back();
        chain.names.pop_back();
        chain.broken = mBrokenBefore;
        if (chain.paths.empty()) {
            chain.context.reset();
            chain.broken.clear();
        }
    }
    ChainLink(const ChainLink&) = delete;
    ChainLink& operator=(const ChainLink&) = delete;

private:
    std::string mBrokenBefore;
};

} // namespace

void zqFurloReference::declareParameters()
{
    declareString("reference_file", "", "Reference File", 1);
    declareFloat("frame", "$F", "Frame");
}

bool zqFurloReference::beginEvaluate(int)
{
    std::string fileName;
    if (!referencedFileName(fileName))
        return false;
    if (!std::filesystem::exists(fileName)) {
        reportError("File " + fileName + " does not exist!");
        return false;
    }
    const std::string path = canonicalPath(fileName);
    std::string problem = chainProblem(path, fileName);
    zqFurloData::Ptr result;
    if (problem.empty()) {
        zqFurloApplicationContext::Ptr context = graph()->context() ? graph()->context() : chain.context;
        if (!context)
            context = boost::make_shared<zqFurloApplicationContext>();
        ChainLink link(path, fileName, context);
        result = evaluateReferenced(fileName, *context);
        problem = chain.broken;
    }
    if (!problem.empty()) {
        if (!chain.paths.empty())
            chain.broken = problem;
        reportError(problem);
        return false;
    }
    if (failed())
        return false;
    if (!result) {
        reportError("Empty graph returned!");
        return false;
    }
    addRenamed(*result);
    return false;
}

/// "Frame" reads the graph's variables ($F), as no object is cooked here.
bool zqFurloReference::frameNumber(int& frame)
{
    zqFurloAttrVarTable variables;
    if (QZ::GeoObject::Ptr internal = graph()->object(zqFurloGraph::internalVariablesName))
        buildVariables(*internal, variables);
    const zqFurloParameter::Ptr parameter = this->parameter("frame");
    zqFurloParameterExpr expression(parameter->text(), &variables);
    if (!expression.compile()) {
        for (const std::string& message : expression.errorMessages())
            reportError("Error evaluating " + parameter->label() + " parameter - " + message);
        return false;
    }
    frame = clampedInt(expression.evaluate().x);
    return true;
}

/// False when there is nothing to reference or the name cannot be made.
bool zqFurloReference::referencedFileName(std::string& fileName)
{
    const std::string pattern = parameter("reference_file")->resolvedString();
    int frame = 0;
    if (pattern.empty() || !frameNumber(frame))
        return false;
    std::string problem;
    if (!QZ::formatFrameFileName(pattern, frame, fileName, problem)) {
        reportError("Reference File \"" + pattern + "\" cannot be used: " + problem + ".");
        return false;
    }
    return true;
}

/// The referenced graph is a copy: the cached container stays as loaded.
zqFurloData::Ptr zqFurloReference::evaluateReferenced(const std::string& fileName, zqFurloApplicationContext& context)
{
    const QZ::GeoContainer::Ptr cache = QZ::GeoCacheManager::instance().get(fileName);
    if (!cache) {
        reportError("No graph!");
        return zqFurloData::Ptr();
    }
    auto copy = boost::make_shared<zqFurloGraph>();
    QZ::GeoContainer::Ptr target = copy;
    cache->deepCopy(target);
    return context.evaluate(copy, graph()->time(), true);
}

void zqFurloReference::addRenamed(zqFurloData& result)
{
    const std::string prefix = name() + "_" + std::to_string(nodeId()) + "_";
    std::vector<QZ::GeoObject::Ptr> objects;
    for (size_t i = 0; i < result.objectCount(); ++i)
        objects.push_back(result.object(i));
    result.clear();
    for (const QZ::GeoObject::Ptr& object : objects) {
        object->setName(prefix + object->name());
        mOutput->addObject(object);
    }
}
