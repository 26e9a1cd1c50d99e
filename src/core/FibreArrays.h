// The arrays of a Fibres object that a node moving fibre vertices reads
// and writes, found and checked once per object before the parallel pass,
// and the steps such nodes share.
#pragma once

#include "GeoObject.h"

#include <Imath/ImathVec.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

struct FibreArrays
{
    std::vector<Imath::V3f>* P = nullptr;        ///< per vertex, moved in place
    const std::vector<int>* counts = nullptr;    ///< "numVertices", per fibre
    const std::vector<int>* roots = nullptr;     ///< "rootID", per fibre
    const std::vector<float>* ids = nullptr;     ///< "id", per fibre
    const std::vector<float>* strandu = nullptr; ///< per vertex; null when not asked for

    size_t fibreCount() const { return counts ? counts->size() : 0; }
};

/// Finds "P", "numVertices", "rootID", "id" (float) and, when
/// `needsStrandu`, "strandu" on `object` and checks that every fibre can be walked without reading or
/// writing outside them: "rootID" holds, per fibre, the running sum of the
/// vertex counts before it (the fibres lie back to back, so no two share a
/// vertex), "P" (and "strandu" when needed) hold every vertex, and the vertex indices fit
/// an int. Returns an empty text when they can, otherwise what is wrong, to
/// complete the sentence "Fibres object "name" ..." (the arrays are then
/// not to be used).
std::string findFibreArrays(QZ::GeoObject& object, FibreArrays& arrays, bool needsStrandu = true);

/// The layout check of findFibreArrays alone: every "rootID" is the running
/// sum of the vertex counts before it and the fibres fit within `vertices`.
/// Empty when they do, otherwise what is wrong, as findFibreArrays says it.
std::string fibreLayoutProblem(const std::vector<int>& counts, const std::vector<int>& roots, int64_t vertices);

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

/// Why fibres of the object being cooked were left as they came: noted by
/// any worker, reported once per reason when the object is done.
template <size_t Reasons>
class SkippedFibres
{
public:
    void clear()
    {
        for (std::atomic<bool>& flag : mFlags)
            flag.store(false, std::memory_order_relaxed);
    }
    void note(size_t reason) { mFlags[reason].store(true, std::memory_order_relaxed); }
    bool noted(size_t reason) const { return mFlags[reason].load(std::memory_order_relaxed); }

    /// Calls report("Some fibres of "name" <text>; they are left as they
    /// were.") for each reason noted, with that reason's text.
    template <typename Report>
    void reportEach(const std::string& objectName, const char* const (&texts)[Reasons], Report&& report) const
    {
        for (size_t reason = 0; reason < Reasons; ++reason)
            if (noted(reason))
                report("Some fibres of \"" + objectName + "\" " + texts[reason] + "; they are left as they were.");
    }

private:
    std::atomic<bool> mFlags[Reasons] = {};
};
