// How much memory a run may plan to fill: the machine's physical memory.
// Nodes compare the bytes their output needs with it before allocating, so
// a request the machine cannot hold is refused with both figures.
#pragma once

#include <cstddef>

namespace QZ {

/// The machine's physical memory in bytes, or the budget set with
/// setMemoryBudget.
size_t memoryBudget();

/// Replaces the budget for the whole process (0 restores the physical
/// memory); for tests that need a small machine.
void setMemoryBudget(size_t bytes);

} // namespace QZ
