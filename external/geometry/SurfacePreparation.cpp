#include "SurfacePreparation.h"

#include "GeoLog.h"
#include "GeoNames.h"
#include "MeshSubdivision.h"

namespace QZ {

namespace {

/// The subdivided mesh, or the mesh itself when subdivision was refused.
GeoObject::Ptr surfaceMesh(const GeoObject::Ptr& mesh, bool subdivisionAllowed)
{
    if (!subdivisionAllowed || !meshAsksForSubdivision(*mesh))
        return mesh;
    if (GeoObject::Ptr subdivided = subdivideMesh(*mesh))
        return subdivided;
    logError(mesh->name() + " is used without subdivision.");
    return mesh;
}

} // namespace

GeoTriMeshFn::Ptr buildSurface(const GeoObject::Ptr& mesh, bool subdivisionAllowed)
{
    const GeoObject::Ptr source = surfaceMesh(mesh, subdivisionAllowed);
    const std::string positionName = source->hasAttribute(attr::Pref) ? attr::Pref : attr::P;
    const std::string normalName = source->hasAttribute(attr::Nref) ? attr::Nref : attr::N;
    auto surface = boost::make_shared<GeoTriMeshFn>(source, positionName, normalName);
    if (!surface->valid())
        return GeoTriMeshFn::Ptr();
    surface->buildTransforms();
    return surface;
}

} // namespace QZ
