// Turning an input mesh into a growth surface.
#pragma once

#include "GeoTriMeshFn.h"

#include <string>

namespace QZ {

/// The triangle-mesh function set of `mesh`, built on its reference pose
/// ("Pref"/"Nref" when present, else "P"/"N") with the transforms to the
/// current pose computed. The mesh is subdivided first when it asks for it
/// and `subdivisionAllowed`. Null, with the problem logged, when no surface
/// can be built. A subdivision refused for its size leaves the mesh
/// unrefined; with `tooLarge` it is described there (one sentence naming
/// the mesh) instead of on the log.
GeoTriMeshFn::Ptr buildSurface(const GeoObject::Ptr& mesh, bool subdivisionAllowed,
                               std::string* tooLarge = nullptr);

} // namespace QZ
