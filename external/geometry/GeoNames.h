// The names and flag bits of the attributes that the library, the nodes and
// the tools agree on. The names are part of the cache format: case-sensitive
// and spelled exactly as stored (including "faceindex" next to "faceIndex").
#pragma once

#include <cstdint>

namespace QZ {
namespace attr {

// Positions and frames
constexpr const char* P = "P";
constexpr const char* N = "N";
constexpr const char* Pref = "Pref";
constexpr const char* Nref = "Nref";
/// An object's world matrices (M44f).
constexpr const char* ws = "ws";
constexpr const char* objectId = "objectId";

// Meshes
constexpr const char* numFaceVertices = "numFaceVertices";
constexpr const char* vertexId = "vertexId";
constexpr const char* u = "u";
constexpr const char* v = "v";
/// Per output face of a subdivided mesh: the coarse face it descends from.
constexpr const char* faceIndex = "faceIndex";
constexpr const char* subdivisionIterations = "furloSubdivisionIterations";

// Points and fibres
constexpr const char* numVertices = "numVertices";
/// Per fibre: the index of its first vertex in "P".
constexpr const char* rootID = "rootID";
constexpr const char* id = "id";
constexpr const char* s = "s";
constexpr const char* t = "t";
constexpr const char* length = "length";
constexpr const char* width = "width";
/// Per vertex: 0 at the root, 1 at the tip.
constexpr const char* strandu = "strandu";
/// Per point or fibre: the scatter point's source face, as a float.
constexpr const char* faceindex = "faceindex";
constexpr const char* motionOffset = "motion_offset";
/// Nine floats per point or fibre: a 3x3 matrix row by row.
constexpr const char* motionRotation = "motion_rotation";
constexpr const char* root = "root";
constexpr const char* uvw = "uvw";

// Guide strands
constexpr const char* staticLength = "staticLength";
constexpr const char* uiSelected = "ui_selected";

/// Prefix of the user attributes that scatter and subdivision carry along.
constexpr const char* userAttributePrefix = "furloAttribute";

} // namespace attr

namespace attrflag {

/// Either bit marks an int attribute as a component set (a face set).
constexpr uint32_t componentSetMask = 0x3u;
/// The set bits a face set of an authored mesh carries.
constexpr uint32_t authoredFaceSet = 0x1u;
/// The set bits a face set carries after subdivision.
constexpr uint32_t subdividedFaceSet = 0x2u;
/// Set on the attributes that the nodes generate (guide weights, motion,
/// "rootID", "faceindex"); the annotations clear it to hand one on.
constexpr uint32_t generated = 0x8u;

} // namespace attrflag
} // namespace QZ
