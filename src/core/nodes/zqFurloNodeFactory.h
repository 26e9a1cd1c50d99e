// The node types built into the graph's factory.
#pragma once

#include "zqFurloNode.h"

#include <string>

/// A new node of a built-in type, or null when `typeName` names none.
zqFurloNode::Ptr createBuiltinNode(const std::string& typeName);
