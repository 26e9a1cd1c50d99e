// zqFurloEvaluationObserver: hears how an evaluation of a graph proceeds, for
// a progress display. A graph without an observer pays one null test per node.
#pragma once

#include <string>

class zqFurloEvaluationObserver
{
public:
    virtual ~zqFurloEvaluationObserver() = default;

    /// The context starts building the surfaces and strand systems of the
    /// graph's input objects.
    virtual void preparingSurfaces() {}
    /// Node `name` starts cooking; `done` of `total` nodes are finished.
    /// Called from the thread that pulls the node, never per element.
    virtual void nodeStarted(const std::string& name, int done, int total)
    {
        (void)name;
        (void)done;
        (void)total;
    }
};
