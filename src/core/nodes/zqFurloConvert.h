// zqFurloConvert: turns the guides of a strand system into a Fibres object
// in the rest pose of a reference surface, or builds a strand system from a
// Fibres object so that fibres made in the graph can guide others.
#pragma once

#include "zqFurloNode.h"

#include <cstdint>
#include <vector>

class zqFurloConvert : public zqFurloNode
{
public:
    enum Conversion { StrandsToFibres = 0, FibresToStrands = 1 };

    void declareParameters() override;
    bool skipsExpressionSetup(int objectKind) override;
    bool beginEvaluate(int pass) override;

private:
    bool fibresToStrands();
    bool strandsToFibres();
    float radiusOfInfluence();
    /// The first surface of the reference input, or null.
    boost::shared_ptr<zqFurloObject> reference() const;
};
