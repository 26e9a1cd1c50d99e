// The node types built into the graph's factory.
#pragma once

#include "zqFurloNodeType.h"

/// The built-in row of `typeName`, or null when no built-in type has that name.
const zqFurloNodeType* builtinNodeType(const std::string& typeName);

/// Calls f(row) for every built-in row, in table order.
void forEachBuiltinNodeType(const std::function<void(const zqFurloNodeType&)>& f);
