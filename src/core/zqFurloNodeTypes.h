// The constants that tell node types apart: graph type, inputs, accepted
// object kinds and input labels, one row per type name.
#pragma once

#include <string>

struct zqFurloNodeTypeInfo
{
    const char* typeName;
    int graphType;
    int minInputs;
    int maxInputs;
    bool createsOutput;
    /// Accepted object kinds as a bit set (1 << kind); 0 accepts every kind.
    unsigned acceptedKinds;
    const char* inputName0;
    const char* inputName1;
    /// Inputs are labelled "Input " followed by their index.
    bool numberedInputs;

    bool accepts(int kind) const;
    std::string inputName(int index) const;
};

/// The row of `typeName`, or null for a type without one.
const zqFurloNodeTypeInfo* nodeTypeInfo(const std::string& typeName);
