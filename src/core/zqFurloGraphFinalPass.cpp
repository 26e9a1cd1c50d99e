// The graph's final pass over the result: fibres are moved by their pending
// motion, and "root" and "uvw" are brought up to date.
#include "zqFurloGraph.h"

#include "Parallel.h"

using QZ::V3f;
namespace attr = QZ::attr;

namespace {

/// The arrays of one object the pass reads and writes; a step whose arrays
/// are missing or too short is left out, so nothing is read out of bounds.
struct FinalPassArrays
{
    // motion
    const std::vector<int>* rootIds = nullptr;
    const std::vector<int>* vertexCounts = nullptr;
    const std::vector<V3f>* references = nullptr;
    std::vector<V3f>* positions = nullptr;
    std::vector<V3f>* normals = nullptr;
    std::vector<V3f>* offsets = nullptr;
    std::vector<float>* rotations = nullptr;
    bool motion = false;
    // root
    std::vector<V3f>* roots = nullptr;
    // uvw
    std::vector<V3f>* uvw = nullptr;
    const std::vector<float>* s = nullptr;
    const std::vector<float>* t = nullptr;

    // n is the element count (fibres or particles). Each pointer stays null unless its lookup
    // succeeds. apply() runs only the steps whose pointers, or the motion flag, are set.
    FinalPassArrays(QZ::GeoObject& object, size_t n)
    {
        rootIds = object.findValues<int>(attr::rootID, n);
        // The motion step needs both motion attributes and rootID. "motionRotation" holds one 3×3
        // matrix per element, so it is requested with 9 * n floats.
        const bool hasMotion = object.hasAttribute(attr::motionOffset) && object.hasAttribute(attr::motionRotation);
        if (hasMotion && rootIds) {
            vertexCounts = object.findValues<int>(attr::numVertices, n);
            references = object.findValues<V3f>(attr::Pref, n);
            offsets = object.findEditableValues<V3f>(attr::motionOffset, n);
            rotations = object.findEditableValues<float>(attr::motionRotation, 9 * n);
            normals = object.findEditableValues<V3f>(attr::N, n);
            // "P" is per vertex, not per element, so no count is asked for. fibreInRange checks
            // each fibre's vertex span against its size instead.
            positions = object.findEditableValues<V3f>(attr::P);
            motion = vertexCounts && references && offsets && rotations && normals && positions;
        }
        // The root step needs positions even when the motion step is off.
        if (rootIds && !positions)
            positions = object.findEditableValues<V3f>(attr::P);
        if (rootIds && positions)
            roots = object.findEditableValues<V3f>(attr::root, n);
        uvw = object.findEditableValues<V3f>(attr::uvw, n);
        s = object.findValues<float>(attr::s, n);
        t = object.findValues<float>(attr::t, n);
        // uvw is written from s and t, so it is dropped unless both exist.
        if (!s || !t)
            uvw = nullptr;
    }

    // The values are widened to long long so first + count cannot overflow int. For example, first
    // 10 and count 5 need at least 15 positions.
    bool fibreInRange(size_t i) const
    {
        const long long first = (*rootIds)[i], count = (*vertexCounts)[i];
        return first >= 0 && count >= 0 && size_t(first + count) <= positions->size();
    }

    void applyMotion(size_t i) const
    {
        if (!fibreInRange(i))
            return;
        const float* m = rotations->data() + 9 * i;
        // Imath multiplies row vectors (v * M), so the nine floats are read row by row.
        const Imath::M33f rotation(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
        const V3f centre = (*references)[i];
        const V3f offset = (*offsets)[i];
        const size_t first = size_t((*rootIds)[i]);
        for (size_t v = first; v < first + size_t((*vertexCounts)[i]); ++v)
            (*positions)[v] = centre + (((*positions)[v] - centre) * rotation) + offset;
        (*normals)[i] = (*normals)[i] * rotation;
        (*offsets)[i] = V3f(0.0f);
        // A default-constructed Imath M33f is the identity.
        const Imath::M33f identity;
        std::copy(identity.getValue(), identity.getValue() + 9, rotations->data() + 9 * i);
    }

    void apply(size_t i) const
    {
        // Motion runs first, so "root" below copies the moved root position.
        if (motion)
            applyMotion(i);
        if (roots) {
            const int root = (*rootIds)[i];
            // An out-of-range rootID leaves that root unchanged.
            if (root >= 0 && size_t(root) < positions->size())
                (*roots)[i] = (*positions)[size_t(root)];
        }
        if (uvw)
            (*uvw)[i] = V3f((*s)[i], (*t)[i], 0.0f);
    }
};

} // namespace

void zqFurloGraph::finalPass(zqFurloData& result)
{
    const bool wantsUvw = getBool("wants_uvw", false);
    for (size_t index = 0; index < result.objectCount(); ++index) {
        QZ::GeoObject& object = *result.object(index);
        const bool fibres = object.kind() == QZ::KindFibres;
        if (!fibres && object.kind() != QZ::KindParticles)
            continue;
        auto counts = object.getAttribute(attr::numVertices);
        auto points = object.getAttribute(attr::P);
        // Fibres are counted by "numVertices" (one entry per fibre). Particles, and fibres without
        // that attribute, are counted by "P". For example, a particle object with 100 points gives
        // n = 100.
        const size_t n = fibres && counts ? counts->size() : points ? points->size() : 0;
        // This is created before the empty check, so a requested "uvw" exists even on objects with
        // no fibres.
        if (fibres && wantsUvw)
            object.createAttribute<V3f>(attr::uvw, int(n), 0);
        if (n == 0)
            continue;
        try {
            const FinalPassArrays arrays(object, n);
            // A grain of 1 lets each element be scheduled on its own; apply(i) writes element i's
            // entries and fibre i's vertex span.
            QZ::parallelForEach(0, n, 1, [&arrays](size_t i) { arrays.apply(i); });
        } catch (const std::exception& error) {
            // Inconsistent samples make the accessors throw: that object is
            // left as it is and the run goes on.
            reportError("Final pass skipped " + object.name() + ": " + error.what());
        }
    }
}
