// Reading Wavefront OBJ files for furlo-cache: every statement is checked
// before tinyobjloader parses the text, and the faces or line elements of
// all shapes are gathered with their indices checked.
#pragma once

#include "CacheAuthoring.h"

#include <Imath/ImathVec.h>

#include <tiny_obj_loader.h>

#include <map>
#include <string>
#include <vector>

namespace furlo {

/// The whole file; throws CacheInputError when it is missing, not a regular
/// file or unreadable.
std::string readText(const std::string& path);

/// Throws CacheInputError, with `where` in front, unless `token` is a
/// finite float.
void checkNumber(const std::string& token, const std::string& where);

/// The OBJ file parsed for its faces; material statements are left out.
tinyobj::ObjReader parseObjFaces(const std::string& path);
/// The OBJ file parsed for its line elements; material and group
/// statements are left out.
tinyobj::ObjReader parseObjLines(const std::string& path);

/// tinyobjloader's warnings, one info line each.
void reportWarnings(const std::string& path, const tinyobj::ObjReader& reader);

Imath::V3f vertexOf(const tinyobj::attrib_t& attrib, int index);
Imath::V3f normalOf(const tinyobj::attrib_t& attrib, int index);

/// The faces of all shapes, in file order, with their OBJ corners.
struct FaceTable
{
    std::vector<int> sizes;
    std::vector<tinyobj::index_t> corners;
    std::map<std::string, std::vector<int>> groups;
};

/// Throws CacheInputError for a file without faces or with a corner index
/// out of range.
FaceTable faceTable(const tinyobj::ObjReader& reader, const std::string& path);

struct CurveTable
{
    std::vector<int> counts;
    std::vector<int> vertices;
};

/// Throws CacheInputError for a file without line elements, a line of one
/// vertex or a vertex index out of range.
CurveTable curveTable(const tinyobj::ObjReader& reader, const std::string& path);

} // namespace furlo
