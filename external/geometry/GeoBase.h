// GeoBase: the root of identifiable geometry.
#pragma once

#include "HashState.h"

#include <string>

namespace QZ {

class GeoBase
{
public:
    virtual void hash(HashState& state) const = 0;
    virtual ~GeoBase() = default;

    const std::string& uuid() const { return mUuid; }
    void setUuid(const std::string& uuid) { mUuid = uuid; }

private:
    std::string mUuid;
};

} // namespace QZ
