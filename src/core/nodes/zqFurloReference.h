// zqFurloReference: the evaluated fur of another cache, brought into the
// graph under names that carry the node's name and id.
#pragma once

#include "zqFurloNode.h"

#include <cstddef>
#include <string>

class zqFurloApplicationContext;

class zqFurloReference : public zqFurloNode
{
public:
    /// How many referenced caches may be evaluated one inside another.
    static constexpr size_t maxNesting = 16;

    void declareParameters() override;
    bool beginEvaluate(int pass) override;

private:
    bool frameNumber(int& frame);
    bool referencedFileName(std::string& fileName);
    zqFurloData::Ptr evaluateReferenced(const std::string& fileName, zqFurloApplicationContext& context);
    void addRenamed(zqFurloData& result);
};
