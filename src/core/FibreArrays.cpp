/*
 * Finds the arrays a fibre-moving node needs on an object and checks their sizes and layout,
 * answering an empty string when every fibre can be walked and otherwise a phrase naming the first
 * problem found. findFibreArrays looks the arrays up, checks their sizes, then hands the layout to
 * fibreLayoutProblem, which requires the fibres to lie back to back; checkFibreSpans is a looser
 * check that lets fibres overlap or leave gaps.
 */
#include "FibreArrays.h"

#include "GeoNames.h"

#include <cstdint>
#include <limits>

namespace attr = QZ::attr;

std::string findFibreArrays(QZ::GeoObject& object, FibreArrays& arrays, bool needsStrandu)
{
    // Resetting first leaves every array that is not found null, so no pointer from a previous
    // object survives a failed lookup.
    arrays = FibreArrays();
    arrays.P = object.findEditableValues<Imath::V3f>(attr::P);
    arrays.counts = object.findValues<int>(attr::numVertices);
    arrays.roots = object.findValues<int>(attr::rootID);
    arrays.ids = object.findValues<float>(attr::id);
    if (needsStrandu) {
        arrays.strandu = object.findValues<float>(attr::strandu);
        if (!arrays.P || !arrays.counts || !arrays.roots || !arrays.ids || !arrays.strandu)
            return "lacks one of \"P\", \"numVertices\", \"rootID\" (int), \"id\" (float) and \"strandu\" (float)";
    } else if (!arrays.P || !arrays.counts || !arrays.roots || !arrays.ids) {
        return "lacks one of \"P\", \"numVertices\", \"rootID\" (int) and \"id\" (float)";
    }
    const size_t fibres = arrays.counts->size();
    if (arrays.roots->size() < fibres || arrays.ids->size() < fibres)
        return "has fewer \"rootID\" or \"id\" values than fibres";
    // The count is compared in 64 bits so that the check against the int limit cannot itself wrap.
    const int64_t vertices = int64_t(arrays.P->size());
    if (vertices > int64_t(std::numeric_limits<int>::max()))
        return "has too many vertices";
    if (arrays.strandu && int64_t(arrays.strandu->size()) < vertices)
        return "has fewer \"strandu\" values than vertices";
    return fibreLayoutProblem(*arrays.counts, *arrays.roots, vertices);
}

std::string fibreLayoutProblem(const std::vector<int>& counts, const std::vector<int>& roots, int64_t vertices)
{
    if (roots.size() < counts.size())
        return "has fewer \"rootID\" values than fibres";
    int64_t next = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
        const int64_t count = counts[i];
        // With counts {3, 2}, roots must be {0, 3} and there must be at least 5 vertices; roots
        // {0, 2} fails at fibre 1. A negative count also fails here.
        if (count < 0 || roots[i] != next || next + count > vertices)
            return "has fibre " + std::to_string(i) + " outside its place in \"P\"";
        next += count;
    }
    return std::string();
}

std::string checkFibreSpans(const std::vector<int>& counts, const std::vector<int>& roots, size_t vertices)
{
    if (roots.size() < counts.size())
        return "has fewer \"rootID\" values than fibres";
    if (vertices > size_t(std::numeric_limits<int>::max()))
        return "has too many vertices";
    for (size_t i = 0; i < counts.size(); ++i) {
        // Widened to 64 bits so first + count cannot overflow; the roots need not form a running
        // sum, so counts {3, 3} with roots {0, 0} pass with 3 vertices.
        const int64_t first = roots[i], count = counts[i];
        if (first < 0 || count < 0 || first + count > int64_t(vertices))
            return "has fibre " + std::to_string(i) + " outside its \"P\" values";
    }
    return std::string();
}
