#include "FibreSeed.h"

#include "zqFurloParameter.h"

#include <xxhash.h>

namespace {

uint64_t nodeHashSeed(int graphSeed, int nodeId)
{
    // The sum wraps in 32 bits, as the seed always did, without signed overflow.
    const int32_t sum = int32_t(uint32_t(graphSeed) + uint32_t(nodeId));
    return uint64_t(int64_t(sum));
}

} // namespace

uint32_t elementSeed(int32_t id, int graphSeed, int nodeId)
{
    return uint32_t(XXH64(&id, sizeof(id), nodeHashSeed(graphSeed, nodeId)));
}

uint64_t expressionSeed(int graphSeed, int nodeId, const std::string& objectName)
{
    return XXH64(objectName.data(), objectName.size(), nodeHashSeed(graphSeed, nodeId));
}

uint32_t fibreSeed(float id, int graphSeed, int nodeId)
{
    return elementSeed(clampedInt(double(id)), graphSeed, nodeId);
}
