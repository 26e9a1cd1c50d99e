// zqFurloImport: brings the graph's input meshes, a groom or guide set, or
// feathers into the evaluation, chosen by a wildcard on their names.
#pragma once

#include "zqFurloNode.h"

#include <string>

/// Whole-name, case-sensitive match: "*" matches any run of characters,
/// "?" exactly one, anything else itself.
bool wildcardMatch(const std::string& pattern, const std::string& name);

class zqFurloImport : public zqFurloNode
{
public:
    enum ImportType { ImportGeometry = 0, ImportGroom = 1, ImportGuides = 2, ImportFeather = 3 };

    void declareParameters() override;
    bool beginEvaluate(int pass) override;

private:
    bool importGeometry(const std::string& pattern);
    bool importStrandSystem(const std::string& pattern, int systemType);
    bool importFeathers(const std::string& pattern);
    void annotateImported(int kind);
};
