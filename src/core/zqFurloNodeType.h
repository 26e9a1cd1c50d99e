// What tells one node type from another: its name, how to make one, and the
// constants the node framework asks every node for.
#pragma once

#include <boost/shared_ptr.hpp>

#include <functional>
#include <initializer_list>
#include <string>

class zqFurloNode;

/// The graph type a node element stores in "graph_type"; it also chooses the
/// node's default colour.
enum class zqFurloGraphType : int {
    Source = 2,    ///< brings geometry into the graph (import, reference)
    Generator = 3, ///< makes new objects from its input (scatter, grow, instance)
    Modifier = 4,  ///< changes its input's objects in place, or reshapes them
};

/// Accepted object kinds as a bit set (1 << kind); 0 accepts every kind.
using zqFurloKindSet = unsigned;
constexpr zqFurloKindSet anyKind = 0;
constexpr zqFurloKindSet kindSet(std::initializer_list<int> kinds)
{
    zqFurloKindSet bits = 0;
    for (int kind : kinds)
        bits |= 1u << kind;
    return bits;
}

/// One node type: a row of the built-in table, or a type registered beside
/// them. A node made by the graph's factory keeps its row, and the node
/// framework answers typeName, graphType, inputCounts, acceptsKind and
/// inputName from it.
struct zqFurloNodeType
{
    using Creator = std::function<boost::shared_ptr<zqFurloNode>()>;

    std::string typeName;
    /// Makes a node of this type; empty for a type that cannot be made yet.
    Creator create;
    zqFurloGraphType graphType = zqFurloGraphType::Modifier;
    int minInputs = 0;
    int maxInputs = 0;
    bool createsOutput = false;
    zqFurloKindSet acceptedKinds = anyKind;
    std::string inputName0 = "Input";
    std::string inputName1;
    /// Inputs are labelled "Input " followed by their index.
    bool numberedInputs = false;

    bool accepts(int kind) const;
    std::string inputName(int index) const;
};

/// The row of a node made outside the factory: "base", a modifier without
/// inputs that accepts every kind.
inline zqFurloNodeType baseNodeType()
{
    zqFurloNodeType type;
    type.typeName = "base";
    return type;
}
