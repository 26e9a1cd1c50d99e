// Timing a graph evaluation for the node benchmarks: each round evaluates a
// freshly built graph with a fresh application context.
#pragma once

#include "zqFurloApplicationContext.h"
#include "zqFurloGraph.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

/// The seconds of `rounds` evaluations of the graphs `makeGraph()` builds,
/// sorted; the benchmark stops when an evaluation gives no object.
template <typename MakeGraph>
std::vector<double> evaluationSeconds(int rounds, const MakeGraph& makeGraph)
{
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        zqFurloGraph::Ptr graph = makeGraph();
        auto context = boost::make_shared<zqFurloApplicationContext>();
        graph->attach(context);
        const auto start = std::chrono::steady_clock::now();
        zqFurloData::Ptr result = context->evaluate(graph, 1.0f, true);
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!result || result->objectCount() == 0) {
            std::fprintf(stderr, "evaluation failed\n");
            std::exit(1);
        }
    }
    std::sort(times.begin(), times.end());
    return times;
}

template <typename MakeGraph>
double bestSeconds(int rounds, const MakeGraph& makeGraph)
{
    return evaluationSeconds(rounds, makeGraph).front();
}

template <typename MakeGraph>
double medianSeconds(int rounds, const MakeGraph& makeGraph)
{
    const std::vector<double> times = evaluationSeconds(rounds, makeGraph);
    return times[times.size() / 2];
}
