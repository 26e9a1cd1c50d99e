#include "FibreSeed.h"

#include "zqFurloParameter.h"

#include <xxhash.h>

uint32_t elementSeed(int32_t id, int graphSeed, int nodeId)
{
    // The sum wraps in 32 bits, as the seed always did, without signed overflow.
    const int32_t sum = int32_t(uint32_t(graphSeed) + uint32_t(nodeId));
    const uint64_t hashSeed = uint64_t(int64_t(sum));
    return uint32_t(XXH64(&id, sizeof(id), hashSeed));
}

uint32_t fibreSeed(float id, int graphSeed, int nodeId)
{
    return elementSeed(clampedInt(double(id)), graphSeed, nodeId);
}
