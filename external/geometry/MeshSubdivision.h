// Catmull-Clark subdivision of input meshes with OpenSubdiv.
#pragma once

#include "GeoObject.h"

#include <climits>
#include <cstddef>
#include <string>

namespace QZ {

/// The most faces subdivideMesh makes: four face-vertices each must be
/// counted by an int. A deeper refinement is refused.
constexpr size_t maxSubdividedFaces = size_t(INT_MAX) / 4;

/// What one output face costs until its growth surface is built (the
/// refinement, the new mesh and its triangles, measured on quad meshes).
/// A refinement whose faces the memory budget cannot hold is refused.
constexpr size_t bytesPerSubdividedFace = 1152;

/// True when the mesh has an int attribute "subd" whose first value at its
/// current time is 1.
bool meshAsksForSubdivision(const GeoObject& mesh);

/// The mesh refined uniformly by Catmull-Clark rules (boundary edges sharp,
/// boundary corners not), as a new mesh of the same name holding only static
/// attributes: "numFaceVertices", "vertexId", "u", "v" (refined bilinearly
/// within each face, so texture seams stay), "P" and, when the source has
/// them, "Pref", "N", "Nref" and every float or V3f per-point attribute named
/// "furloAttribute_..."; the face sets (int attributes with a bit of 0x3 in
/// their flags) keep their members with those flag bits set to 2, and then
/// "faceIndex" gives each output face the source face it comes from. Values
/// are read at each attribute's current time.
///
/// "Pref", "N", "Nref" (V3f) and the "furloAttribute_..." attributes (float
/// or V3f) are each carried only when they have the right type and as many
/// values as "P"; one that does not is reported on the log and left out,
/// and the rest of the mesh is subdivided without it.
///
/// The level is the first value of "furloSubdivisionIterations", 2 without
/// it; a level below 1 returns the same selection of attributes unrefined.
/// A mesh that cannot be subdivided (missing or malformed topology, u/v or
/// "P", a non-finite "Pref", more than min(maxFaces, maxSubdividedFaces)
/// output faces or more than the memory budget holds) is reported on the log
/// and gives null. With `tooLarge`, a refinement refused for its size is
/// described there instead of on the log.
GeoObject::Ptr subdivideMesh(const GeoObject& mesh, size_t maxFaces = maxSubdividedFaces,
                             std::string* tooLarge = nullptr);

} // namespace QZ
