// What the strand system's loading and its guide weighting share: the error
// line, finiteness checks and reading attributes that may be damaged.
// Internal to zqFurloStrandSystem.cpp and zqFurloGuideWeights.cpp.
#pragma once

#include "AttributeContainer.h"
#include "LogSystem.h"

#include <Imath/ImathMatrix.h>
#include <Imath/ImathVec.h>

#include <cmath>
#include <exception>
#include <string>
#include <vector>

namespace strandsystem {

using furlo::logError;

inline bool isFinite(const Imath::V3f& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

inline bool isFinite(const Imath::M33f& m)
{
    for (int r = 0; r < 3; ++r)
        if (!isFinite(Imath::V3f(m[r][0], m[r][1], m[r][2])))
            return false;
    return true;
}

/// findValues for a source that may hold damaged samples: a failed read is
/// reported as `owner`'s and gives null like an absent attribute.
template <typename T>
const std::vector<T>* readValues(const QZ::AttributeContainer& container, const std::string& name,
                                 const std::string& owner)
{
    try {
        return container.findValues<T>(name);
    } catch (const std::exception& error) {
        logError(owner + ": attribute \"" + name + "\" cannot be read (" + error.what() + "); it is ignored");
        return nullptr;
    }
}

} // namespace strandsystem
