// Building a graph description element by element in tests, and the host
// application it is evaluated for.
#pragma once

#include "CapturedOutput.h"
#include "TestNodeTypes.h"
#include "zqFurloApplicationContext.h"
#include "zqFurloGraph.h"
#include "zqFurloParameter.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <tbb/global_control.h>

#include <string>
#include <vector>

/// Sets (or adds) the parameter `key` of a node element to `type` and `value`.
inline void setParameterElement(pugi::xml_node element, const std::string& key, int type, const std::string& value)
{
    pugi::xml_node parameter = element.child(key.c_str());
    if (!parameter)
        parameter = element.append_child(key.c_str());
    parameter.remove_attributes();
    parameter.append_attribute("type").set_value(type);
    parameter.append_attribute("value").set_value(value.c_str());
}

/// Appends a node element of `type` with its "id" and input connections.
inline pugi::xml_node addNodeElement(pugi::xml_document& document, const std::string& name, const std::string& type,
                                     int id, const std::vector<int>& inputs)
{
    pugi::xml_node element = document.append_child(name.c_str());
    element.append_attribute("type").set_value(type.c_str());
    setParameterElement(element, "id", ParameterInt, std::to_string(id));
    for (size_t i = 0; i < inputs.size(); ++i)
        setParameterElement(element, "input" + std::to_string(i), ParameterInput, std::to_string(inputs[i]));
    return element;
}

/// A fixture with a graph to build from the test node types; the records
/// of their cooks start empty in every test.
class GraphBuildingTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { registerTestNodeTypes(); }
    void SetUp() override { testCookRecords().clear(); }

    pugi::xml_node addNode(const std::string& name, const std::string& type, int id, std::vector<int> inputs = {})
    {
        return addNodeElement(graph->document(), name, type, id, inputs);
    }

    static void setParameter(pugi::xml_node element, const std::string& key, int type, const std::string& value)
    {
        setParameterElement(element, key, type, value);
    }

    boost::shared_ptr<zqFurloGraph> graph = boost::make_shared<zqFurloGraph>();
};

/// An application context whose answers the test sets; left alone, they
/// are the tool's.
class TestHostContext : public zqFurloApplicationContext
{
public:
    int ends = zqFurloApplicationContext::repeatEnds();
    bool instances = zqFurloApplicationContext::supportsInstances();
    int varying = zqFurloApplicationContext::varyingInterp();
    int mode = zqFurloApplicationContext::evaluationMode();

    int repeatEnds() const override { return ends; }
    bool supportsInstances() const override { return instances; }
    int varyingInterp() const override { return varying; }
    int evaluationMode() const override { return mode; }
};

/// A graph, what evaluating it gave and what that logged on standard error.
struct GraphRun
{
    boost::shared_ptr<zqFurloGraph> graph = boost::make_shared<zqFurloGraph>();
    zqFurloData::Ptr result;
    std::string errors;
};

/// Evaluates the run's graph at time 1 for `context`, keeping what it logs.
inline void evaluateLogged(zqFurloApplicationContext& context, GraphRun& run)
{
    CapturedStderr errors;
    run.result = context.evaluate(run.graph, 1.0f, true);
    run.errors = errors.text();
}

/// evaluateLogged on at most `threads` threads of the pool; 0: as many as
/// TBB likes.
inline void evaluateLogged(zqFurloApplicationContext& context, GraphRun& run, int threads)
{
    if (threads > 0) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, size_t(threads));
        evaluateLogged(context, run);
    } else {
        evaluateLogged(context, run);
    }
}

inline void addObjects(zqFurloGraph& graph, const std::vector<QZ::GeoObject::Ptr>& objects)
{
    for (const QZ::GeoObject::Ptr& object : objects)
        graph.addObject(object);
}
