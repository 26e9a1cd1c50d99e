// Per-element random streams: every node seeds one Rand32 generator per
// fibre (or candidate point) from the element's id, so results never depend
// on the number of threads.
#pragma once

#include <Imath/ImathRandom.h>

#include <cstdint>
#include <string>

/// Low 32 bits of XXH64 over the 4 bytes of the id truncated to an int,
/// with the 32-bit sum graphSeed + nodeId, sign-extended, as hash seed.
uint32_t fibreSeed(float id, int graphSeed, int nodeId);

/// The same from an integer id.
uint32_t elementSeed(int32_t id, int graphSeed, int nodeId);

/// The rand() seed of a node's expressions on one object: XXH64 of the
/// object's name with the same sign-extended sum graphSeed + nodeId as hash
/// seed. Objects of other names draw other numbers for the same element.
uint64_t expressionSeed(int graphSeed, int nodeId, const std::string& objectName);
