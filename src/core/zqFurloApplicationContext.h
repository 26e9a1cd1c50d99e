// zqFurloApplicationContext: the host a graph is evaluated in. It pushes the
// host's settings into the graph, prepares the input geometry and runs the
// evaluation.
#pragma once

#include "zqFurloData.h"

#include <boost/shared_ptr.hpp>

#include <string>
#include <vector>

class zqFurloGraph;

class zqFurloApplicationContext
{
public:
    using Ptr = boost::shared_ptr<zqFurloApplicationContext>;

    zqFurloApplicationContext();
    virtual ~zqFurloApplicationContext() = default;

    virtual int repeatEnds() const { return 0; }
    virtual bool supportsInstances() const { return false; }
    virtual int varyingInterp() const { return 0; }
    virtual void reserved() {}
    /// 2: the render mode, compared with each node's "evaluation_mode".
    virtual int evaluationMode() const { return 2; }
    virtual int subdivisionMode() const { return 2; }
    virtual void nodeStateChanged() {}
    virtual void progress(int percent) { (void)percent; }

    /// Evaluates `graph` at `time`; null only without a graph. `quiet`
    /// suppresses the timing line.
    zqFurloData::Ptr evaluate(const boost::shared_ptr<zqFurloGraph>& graph, float time, bool quiet);

    float density = 1.0f;
    float length = 1.0f;
    float width = 1.0f;
    int verbosity = 0;
    std::string ownerName;
    std::string globalName;
    std::string imageSearchPath;

private:
    void writeSettings(zqFurloGraph& graph) const;
    /// Builds the graph's surfaces and strand systems; returns the meshes'
    /// refinements refused for their size, which fail the evaluation.
    std::vector<std::string> prepareInputs(zqFurloGraph& graph) const;
    static void clearInputCaches(zqFurloGraph& graph);
};
