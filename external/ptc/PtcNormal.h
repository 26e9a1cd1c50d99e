// The 32-bit normal encoding of point cloud files: the azimuth and the z
// component of the unit normal, each quantised to 16 bits.
#pragma once

#include <cstdint>

namespace furlo::ptc {

struct PackedNormal {
    std::uint16_t phi;
    std::uint16_t z;
};

/// Code of the zero normal (phi and z both 65535).
constexpr std::uint16_t zeroNormalCode = 65535;

/// Packs n (any length). The zero vector, and a vector with a non-finite
/// component, get the zero-normal code.
PackedNormal packNormal(const float n[3]);

/// Unpacks to a unit vector, or to (0, 0, 0) for the zero-normal code.
void unpackNormal(PackedNormal packed, float n[3]);

}  // namespace furlo::ptc
