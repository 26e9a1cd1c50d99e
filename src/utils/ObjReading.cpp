/*
 * Reads an OBJ file in two passes and flattens the result into face or curve tables. The first
 * pass goes over the raw text: it checks each statement and blanks the statements whose keywords
 * are ignored. tinyobjloader then parses the checked text. faceTable or curveTable walks the
 * parsed shapes, checks every index and appends the elements to one table across all shapes. Every
 * failure throws CacheInputError whose message starts with the path, with a line number or an
 * element number after it.
 */
#include "ObjReading.h"

#include "LogSystem.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace furlo {

using QZ::V3f;

namespace {

std::vector<std::string> tokens(const std::string& line)
{
    std::vector<std::string> result;
    // Everything from the first '#' is a comment and is dropped before splitting on whitespace, so
    // a line holding only a comment yields no tokens and is passed through unchecked.
    std::istringstream in(line.substr(0, line.find('#')));
    for (std::string token; in >> token;)
        result.push_back(token);
    return result;
}

size_t leastNumberCount(const std::string& keyword)
{
    // A texture coordinate may give only u, while "v" and "vn" need three numbers: "vt 0.5"
    // passes, "v 1 2" throws.
    return keyword == "vt" ? 1 : 3;
}

// tinyobjloader keeps the vertex count of a face in an unsigned char.
constexpr size_t maxFaceVertices = 255;

void checkStatement(const std::vector<std::string>& words, const std::string& where)
{
    // Callers only pass non-empty word lists, so words[0] exists and words.size() - 1 cannot wrap
    // below zero.
    const std::string& keyword = words[0];
    if (keyword == "v" || keyword == "vn" || keyword == "vt") {
        if (words.size() - 1 < leastNumberCount(keyword))
            throw CacheInputError(where + ": \"" + keyword + "\" needs at least " +
                                  std::to_string(leastNumberCount(keyword)) + " numbers");
        // Every token after the keyword is checked, including any beyond the required minimum.
        for (size_t i = 1; i < words.size(); ++i)
            checkNumber(words[i], where);
    } else if (keyword == "f" && words.size() - 1 > maxFaceVertices) {
        // A face of exactly 255 corners passes and one of 256 throws; keywords other than "v",
        // "vn", "vt" and "f" are not checked here.
        throw CacheInputError(where + ": a face of more than " + std::to_string(maxFaceVertices) +
                              " vertices is not supported");
    }
}

/// The text with every statement checked and the statements whose keyword
/// is in `ignored` blanked (keeping the line numbers of later messages).
std::string checkedObjText(const std::string& path, const std::string& text, const std::set<std::string>& ignored)
{
    std::string result;
    result.reserve(text.size());
    std::istringstream in(text);
    // Counts every line from 1, blank and blanked ones included, so the "path:line" in a message
    // matches the file.
    size_t number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        const std::vector<std::string> words = tokens(line);
        // An ignored statement is never checked, so a malformed "usemtl" line cannot throw.
        if (!words.empty() && ignored.count(words[0]))
            line.clear();
        else if (!words.empty())
            checkStatement(words, path + ":" + std::to_string(number));
        result += line;
        // getline strips the newline, so one is put back after every line; a last line without one
        // gains it.
        result += '\n';
    }
    return result;
}

std::string trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    // The end also skips a trailing full stop, so the message "bad index." becomes "bad index".
    // When the text is all whitespace, first is npos and the result is empty.
    const size_t last = text.find_last_not_of(" \t\r\n.");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

tinyobj::ObjReader parseObj(const std::string& path, const std::set<std::string>& ignored)
{
    tinyobj::ObjReaderConfig config;
    // Faces stay as polygons, so each entry of num_face_vertices matches one "f" statement and
    // faces are numbered as in the file.
    config.triangulate = false;
    config.vertex_color = false;
    tinyobj::ObjReader reader;
    // tinyobjloader sees the checked text, not the file, so blanked statements never reach it.
    if (!reader.ParseFromString(checkedObjText(path, readText(path), ignored), "", config))
        throw CacheInputError(path + ": " + trimmed(reader.Error()));
    return reader;
}

/// Materials play no part in a cache; their statements would only warn.
const std::set<std::string> materialKeywords{"usemtl", "mtllib"};

// The singular and plural nouns that checkIndex puts into its messages.
struct ObjElement
{
    const char* one;
    const char* many;
};

const ObjElement objVertex{"vertex", "vertices"};
const ObjElement objTexCoord{"texture coordinate", "texture coordinates"};
const ObjElement objNormal{"normal", "normals"};

/// Throws unless `index` is one of the `count` elements of an OBJ array.
void checkIndex(int index, size_t count, const ObjElement& element, const std::string& where)
{
    // A negative index means the reference pointed before the first element. Example: index 4 with
    // a count of 3 gives "refers to vertex 5, but the file has 3 vertices", because the message is
    // 1-based.
    if (index >= 0 && size_t(index) < count)
        return;
    const std::string which = index >= 0 ? std::string(element.one) + " " + std::to_string(index + 1)
                                         : std::string("a ") + element.one + " before the first one";
    throw CacheInputError(where + " refers to " + which + ", but the file has " + std::to_string(count) + " " +
                          (count == 1 ? element.one : element.many));
}

void checkCorner(const tinyobj::index_t& corner, const tinyobj::attrib_t& attrib, const std::string& where)
{
    // The attribute arrays are flat floats, three per vertex or normal and two per texture
    // coordinate. A vertex index is required, while -1 marks a texture coordinate or normal the
    // corner does not have.
    checkIndex(corner.vertex_index, attrib.vertices.size() / 3, objVertex, where);
    if (corner.texcoord_index != -1)
        checkIndex(corner.texcoord_index, attrib.texcoords.size() / 2, objTexCoord, where);
    if (corner.normal_index != -1)
        checkIndex(corner.normal_index, attrib.normals.size() / 3, objNormal, where);
}

/// A shape's name holds every name of its "g" statement, space-separated.
std::vector<std::string> groupNames(const std::string& shapeName)
{
    return tokens(shapeName);
}

void addShapeFaces(const tinyobj::shape_t& shape, const tinyobj::attrib_t& attrib, const std::string& path,
                   FaceTable& table)
{
    // Each face is filed under every name of its shape's "g" statement.
    const std::vector<std::string> groups = groupNames(shape.name);
    size_t corner = 0;
    for (unsigned char size : shape.mesh.num_face_vertices) {
        // Face numbers continue across shapes because table.sizes grows over all of them: the
        // first face of a second shape follows the last face of the first.
        const int face = int(table.sizes.size());
        const std::string where = path + ": face " + std::to_string(face + 1);
        // Guards the loop below against reading past indices when the counts and the index list
        // disagree.
        if (corner + size > shape.mesh.indices.size())
            throw CacheInputError(where + " has fewer corners than its vertex count");
        for (size_t k = corner; k < corner + size; ++k) {
            checkCorner(shape.mesh.indices[k], attrib, where);
            table.corners.push_back(shape.mesh.indices[k]);
        }
        // corner is the offset of the next face's first corner; for sizes 3 and 4, the faces start
        // at 0 and 3.
        corner += size;
        table.sizes.push_back(size);
        for (const std::string& group : groups)
            table.groups[group].push_back(face);
    }
}

void addShapeCurves(const tinyobj::shape_t& shape, const tinyobj::attrib_t& attrib, const std::string& path,
                    CurveTable& table)
{
    size_t first = 0;
    for (int count : shape.lines.num_line_vertices) {
        const std::string where = path + ": line element " + std::to_string(table.counts.size() + 1);
        // A count of 0 or 1 is rejected, and the word "vertex" in the message fits the one-vertex
        // case.
        if (count < 2)
            throw CacheInputError(where + " has " + std::to_string(count) +
                                  " vertex; a curve needs two or more");
        if (first + size_t(count) > shape.lines.indices.size())
            throw CacheInputError(where + " has fewer indices than its vertex count");
        for (size_t k = first; k < first + size_t(count); ++k) {
            checkIndex(shape.lines.indices[k].vertex_index, attrib.vertices.size() / 3, objVertex, where);
            table.vertices.push_back(shape.lines.indices[k].vertex_index);
        }
        first += size_t(count);
        table.counts.push_back(count);
    }
}

} // namespace

std::string readText(const std::string& path)
{
    // The error_code overloads report failure as false instead of throwing, so an inaccessible
    // path reads as "no such file".
    std::error_code error;
    if (!std::filesystem::exists(path, error))
        throw CacheInputError(path + ": no such file");
    if (!std::filesystem::is_regular_file(path, error))
        throw CacheInputError(path + ": not a regular file");
    // Binary mode keeps the bytes as they are, with no line-ending translation.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw CacheInputError(path + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// tinyobjloader reads "nan", "inf" and words as 0, so numbers are checked here.
void checkNumber(const std::string& token, const std::string& where)
{
    // from_chars does not accept a leading '+', so it is skipped and "+1.5" parses as 1.5. The
    // token is never empty, because tokens only yields non-empty words.
    const char* begin = token.data() + (token[0] == '+' ? 1 : 0);
    const char* end = token.data() + token.size();
    float value = 0.0f;
    const std::from_chars_result parsed = std::from_chars(begin, end, value);
    if (parsed.ec == std::errc::result_out_of_range)
        throw CacheInputError(where + ": \"" + token + "\" is out of the range of a float");
    // A token with trailing characters, such as "1.5x", fails because ptr stops before end.
    if (parsed.ec != std::errc() || parsed.ptr != end)
        throw CacheInputError(where + ": \"" + token + "\" is not a number");
    // from_chars accepts "nan" and "inf", so they are rejected here instead.
    if (!std::isfinite(value))
        throw CacheInputError(where + ": \"" + token + "\" is not a finite number");
}

tinyobj::ObjReader parseObjFaces(const std::string& path)
{
    return parseObj(path, materialKeywords);
}

tinyobj::ObjReader parseObjLines(const std::string& path)
{
    // tinyobjloader drops the lines of a group without faces, so groups are
    // ignored: every line then lands in one shape.
    std::set<std::string> ignored = materialKeywords;
    // "o" is ignored as well as "g", since either would split the lines into several shapes.
    ignored.insert({"g", "o"});
    return parseObj(path, ignored);
}

void reportWarnings(const std::string& path, const tinyobj::ObjReader& reader)
{
    // Each warning line becomes its own log entry, and lines that are blank after trimming are
    // skipped.
    std::istringstream in(reader.Warning());
    for (std::string line; std::getline(in, line);)
        if (!trimmed(line).empty())
            furlo::logInfo(path + ": " + trimmed(line));
}

V3f vertexOf(const tinyobj::attrib_t& attrib, int index)
{
    // There is no bounds check: index must be within the vertex array, which holds for the indices
    // in tables built by faceTable and curveTable.
    const size_t i = 3 * size_t(index);
    return V3f(attrib.vertices[i], attrib.vertices[i + 1], attrib.vertices[i + 2]);
}

V3f normalOf(const tinyobj::attrib_t& attrib, int index)
{
    const size_t i = 3 * size_t(index);
    return V3f(attrib.normals[i], attrib.normals[i + 1], attrib.normals[i + 2]);
}

FaceTable faceTable(const tinyobj::ObjReader& reader, const std::string& path)
{
    FaceTable table;
    for (const tinyobj::shape_t& shape : reader.GetShapes())
        addShapeFaces(shape, reader.GetAttrib(), path, table);
    // A file that has shapes but no faces, such as one holding only "l" statements, throws here.
    if (table.sizes.empty())
        throw CacheInputError(path + ": the file has no faces");
    return table;
}

CurveTable curveTable(const tinyobj::ObjReader& reader, const std::string& path)
{
    CurveTable table;
    for (const tinyobj::shape_t& shape : reader.GetShapes())
        addShapeCurves(shape, reader.GetAttrib(), path, table);
    if (table.counts.empty())
        throw CacheInputError(path + ": the file has no line elements (\"l\")");
    return table;
}

} // namespace furlo
