/*
 * Builds a growth surface from an input mesh: surfaceMesh chooses between the subdivided mesh and
 * the input itself, and buildSurface wraps that choice in a GeoTriMeshFn on its reference pose. A
 * refused subdivision never fails the build; only an invalid surface gives null.
 */
#include "SurfacePreparation.h"

#include "GeoLog.h"
#include "GeoNames.h"
#include "MeshSubdivision.h"

namespace QZ {

namespace {

/// The subdivided mesh, or the mesh itself when subdivision was refused.
GeoObject::Ptr surfaceMesh(const GeoObject::Ptr& mesh, bool subdivisionAllowed, std::string* tooLarge)
{
    if (!subdivisionAllowed || !meshAsksForSubdivision(*mesh))
        return mesh;
    // Filled by subdivideMesh only when it refuses for size, and handed over only when the caller
    // gave `tooLarge`, so a non-empty `size` also means `tooLarge` is set.
    std::string size;
    if (GeoObject::Ptr subdivided = subdivideMesh(*mesh, maxSubdividedFaces, tooLarge ? &size : nullptr))
        return subdivided;
    const std::string unrefined = mesh->name() + " is used without subdivision.";
    if (!size.empty())
        *tooLarge = mesh->name() + ": " + size + "; " + unrefined;
    else
        logError(unrefined);
    return mesh;
}

} // namespace

GeoTriMeshFn::Ptr buildSurface(const GeoObject::Ptr& mesh, bool subdivisionAllowed, std::string* tooLarge)
{
    const GeoObject::Ptr source = surfaceMesh(mesh, subdivisionAllowed, tooLarge);
    const std::string positionName = source->hasAttribute(attr::Pref) ? attr::Pref : attr::P;
    const std::string normalName = source->hasAttribute(attr::Nref) ? attr::Nref : attr::N;
    auto surface = boost::make_shared<GeoTriMeshFn>(source, positionName, normalName);
    // Transforms are computed only for a valid surface; an invalid one gives null.
    if (!surface->valid())
        return GeoTriMeshFn::Ptr();
    surface->buildTransforms();
    return surface;
}

} // namespace QZ
