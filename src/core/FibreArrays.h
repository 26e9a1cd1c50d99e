// The arrays of a Fibres object that a node moving fibre vertices reads
// and writes, found and checked once per object before the parallel pass,
// and the steps such nodes share.
#pragma once

#include "GeoObject.h"

#include <Imath/ImathVec.h>

#include <cmath>
#include <string>
#include <vector>

struct FibreArrays
{
    std::vector<Imath::V3f>* P = nullptr;        ///< per vertex, moved in place
    const std::vector<int>* counts = nullptr;    ///< "numVertices", per fibre
    const std::vector<int>* roots = nullptr;     ///< "rootID", per fibre
    const std::vector<float>* ids = nullptr;     ///< "id", per fibre
    const std::vector<float>* strandu = nullptr; ///< per vertex

    size_t fibreCount() const { return counts ? counts->size() : 0; }
};

/// Finds "P", "numVertices", "rootID", "id" (float) and "strandu" on
/// `object` and checks that every fibre can be walked without reading or
/// writing outside them: "rootID" holds, per fibre, the running sum of the
/// vertex counts before it (the fibres lie back to back, so no two share a
/// vertex), "P" and "strandu" hold every vertex, and the vertex indices fit
/// an int. Returns an empty text when they can, otherwise what is wrong, to
/// complete the sentence "Fibres object "name" ..." (the arrays are then
/// not to be used).
std::string findFibreArrays(QZ::GeoObject& object, FibreArrays& arrays);

/// Checks that "rootID" has a value for every fibre and that each fibre's
/// vertices, numVertices[i] of them from rootID[i], lie within `vertices`
/// values whose indices fit an int (fibres may share or skip vertices).
/// Returns an empty text, or what is wrong to complete the sentence
/// "Fibres object "name" ...".
std::string checkFibreSpans(const std::vector<int>& counts, const std::vector<int>& roots, size_t vertices);

inline bool isFiniteVector(const Imath::V3f& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

/// The maintain-length step: `from` + normalise(`to` - `from`) · `length`.
/// A zero direction gives `from`; a result that is not finite gives `to`.
inline Imath::V3f atDistance(const Imath::V3f& from, const Imath::V3f& to, float length)
{
    const Imath::V3f d = to - from;
    const float l = d.length();
    if (l == 0.0f)
        return from;
    const Imath::V3f kept = from + d * (length / l);
    return isFiniteVector(kept) ? kept : to;
}
