// The graph's final pass over the result: fibres are moved by their pending
// motion, and "root" and "uvw" are brought up to date.
#include "zqFurloGraph.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

using QZ::V3f;

namespace {

template <typename T>
const std::vector<T>* readable(const QZ::GeoObject& object, const char* name, size_t minimumSize)
{
    auto attribute = object.getAttribute<T>(name);
    if (!attribute || attribute->sampleCount() == 0 || attribute->values().size() < minimumSize)
        return nullptr;
    return &attribute->values();
}

template <typename T>
std::vector<T>* editable(QZ::GeoObject& object, const char* name, size_t minimumSize)
{
    auto attribute = object.getAttribute<T>(name);
    if (!attribute || attribute->sampleCount() == 0 || attribute->values().size() < minimumSize)
        return nullptr;
    return &attribute->editableValues();
}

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

    FinalPassArrays(QZ::GeoObject& object, size_t n)
    {
        rootIds = readable<int>(object, "rootID", n);
        const bool hasMotion = object.hasAttribute("motion_offset") && object.hasAttribute("motion_rotation");
        if (hasMotion && rootIds) {
            vertexCounts = readable<int>(object, "numVertices", n);
            references = readable<V3f>(object, "Pref", n);
            offsets = editable<V3f>(object, "motion_offset", n);
            rotations = editable<float>(object, "motion_rotation", 9 * n);
            normals = editable<V3f>(object, "N", n);
            positions = editable<V3f>(object, "P", 0);
            motion = vertexCounts && references && offsets && rotations && normals && positions;
        }
        if (rootIds && !positions)
            positions = editable<V3f>(object, "P", 0);
        if (rootIds && positions)
            roots = editable<V3f>(object, "root", n);
        uvw = editable<V3f>(object, "uvw", n);
        s = readable<float>(object, "s", n);
        t = readable<float>(object, "t", n);
        if (!s || !t)
            uvw = nullptr;
    }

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
        const Imath::M33f rotation(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
        const V3f centre = (*references)[i];
        const V3f offset = (*offsets)[i];
        const size_t first = size_t((*rootIds)[i]);
        for (size_t v = first; v < first + size_t((*vertexCounts)[i]); ++v)
            (*positions)[v] = centre + (((*positions)[v] - centre) * rotation) + offset;
        (*normals)[i] = (*normals)[i] * rotation;
        (*offsets)[i] = V3f(0.0f);
        const Imath::M33f identity;
        std::copy(identity.getValue(), identity.getValue() + 9, rotations->data() + 9 * i);
    }

    void apply(size_t i) const
    {
        if (motion)
            applyMotion(i);
        if (roots) {
            const int root = (*rootIds)[i];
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
    static thread_local tbb::affinity_partitioner partitioner;
    for (size_t index = 0; index < result.objectCount(); ++index) {
        QZ::GeoObject& object = *result.object(index);
        const bool fibres = object.kind() == QZ::KindFibres;
        if (!fibres && object.kind() != QZ::KindParticles)
            continue;
        auto counts = object.getAttribute("numVertices");
        auto points = object.getAttribute("P");
        const size_t n = fibres && counts ? counts->size() : points ? points->size() : 0;
        if (fibres && wantsUvw)
            object.createAttribute<V3f>("uvw", int(n), 0);
        if (n == 0)
            continue;
        try {
            const FinalPassArrays arrays(object, n);
            tbb::parallel_for(
                tbb::blocked_range<size_t>(0, n, 1),
                [&arrays](const tbb::blocked_range<size_t>& range) {
                    for (size_t i = range.begin(); i != range.end(); ++i)
                        arrays.apply(i);
                },
                partitioner);
        } catch (const std::exception& error) {
            // Inconsistent samples make the accessors throw: that object is
            // left as it is and the run goes on.
            reportError("Final pass skipped " + object.name() + ": " + error.what());
        }
    }
}
