#include "CacheAuthoring.h"

#include "FurCacheWriter.h"
#include "LogSystem.h"
#include "zqFurloGraph.h"

#include <tiny_obj_loader.h>

#include <boost/program_options.hpp>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

namespace po = boost::program_options;

namespace furlo {

namespace {

using QZ::V3f;

const char* const module = "Furlo";

// ---------------------------------------------------------------- reading OBJ files

std::string readText(const std::string& path)
{
    std::error_code error;
    if (!std::filesystem::exists(path, error))
        throw CacheInputError(path + ": no such file");
    if (!std::filesystem::is_regular_file(path, error))
        throw CacheInputError(path + ": not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw CacheInputError(path + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> tokens(const std::string& line)
{
    std::vector<std::string> result;
    std::istringstream in(line.substr(0, line.find('#')));
    for (std::string token; in >> token;)
        result.push_back(token);
    return result;
}

/// tinyobjloader reads "nan", "inf" and words as 0, so numbers are checked here.
void checkNumber(const std::string& token, const std::string& where)
{
    const char* begin = token.data() + (token[0] == '+' ? 1 : 0);
    const char* end = token.data() + token.size();
    float value = 0.0f;
    const std::from_chars_result parsed = std::from_chars(begin, end, value);
    if (parsed.ec == std::errc::result_out_of_range)
        throw CacheInputError(where + ": \"" + token + "\" is out of the range of a float");
    if (parsed.ec != std::errc() || parsed.ptr != end)
        throw CacheInputError(where + ": \"" + token + "\" is not a number");
    if (!std::isfinite(value))
        throw CacheInputError(where + ": \"" + token + "\" is not a finite number");
}

size_t leastNumberCount(const std::string& keyword)
{
    return keyword == "vt" ? 1 : 3;
}

// tinyobjloader keeps the vertex count of a face in an unsigned char.
constexpr size_t maxFaceVertices = 255;

void checkStatement(const std::vector<std::string>& words, const std::string& where)
{
    const std::string& keyword = words[0];
    if (keyword == "v" || keyword == "vn" || keyword == "vt") {
        if (words.size() - 1 < leastNumberCount(keyword))
            throw CacheInputError(where + ": \"" + keyword + "\" needs at least " +
                                  std::to_string(leastNumberCount(keyword)) + " numbers");
        for (size_t i = 1; i < words.size(); ++i)
            checkNumber(words[i], where);
    } else if (keyword == "f" && words.size() - 1 > maxFaceVertices) {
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
    size_t number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        const std::vector<std::string> words = tokens(line);
        if (!words.empty() && ignored.count(words[0]))
            line.clear();
        else if (!words.empty())
            checkStatement(words, path + ":" + std::to_string(number));
        result += line;
        result += '\n';
    }
    return result;
}

std::string trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    const size_t last = text.find_last_not_of(" \t\r\n.");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

tinyobj::ObjReader parseObj(const std::string& path, const std::set<std::string>& ignored)
{
    tinyobj::ObjReaderConfig config;
    config.triangulate = false;
    config.vertex_color = false;
    tinyobj::ObjReader reader;
    if (!reader.ParseFromString(checkedObjText(path, readText(path), ignored), "", config))
        throw CacheInputError(path + ": " + trimmed(reader.Error()));
    return reader;
}

/// Materials play no part in a cache; their statements would only warn.
const std::set<std::string> materialKeywords{"usemtl", "mtllib"};

void reportWarnings(const std::string& path, const tinyobj::ObjReader& reader)
{
    std::istringstream in(reader.Warning());
    for (std::string line; std::getline(in, line);)
        if (!trimmed(line).empty())
            LogSystem::instance().info(path + ": " + trimmed(line), module);
}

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
    if (index >= 0 && size_t(index) < count)
        return;
    const std::string which = index >= 0 ? std::string(element.one) + " " + std::to_string(index + 1)
                                         : std::string("a ") + element.one + " before the first one";
    throw CacheInputError(where + " refers to " + which + ", but the file has " + std::to_string(count) + " " +
                          (count == 1 ? element.one : element.many));
}

V3f vertexOf(const tinyobj::attrib_t& attrib, int index)
{
    const size_t i = 3 * size_t(index);
    return V3f(attrib.vertices[i], attrib.vertices[i + 1], attrib.vertices[i + 2]);
}

V3f normalOf(const tinyobj::attrib_t& attrib, int index)
{
    const size_t i = 3 * size_t(index);
    return V3f(attrib.normals[i], attrib.normals[i + 1], attrib.normals[i + 2]);
}

template <typename T>
void setStatic(QZ::GeoObject& object, const std::string& name, std::vector<T> values)
{
    object.createAttribute<T>(name, 0, 0)->writableValues() = std::move(values);
}

// ---------------------------------------------------------------- meshes

/// The faces of all shapes, in file order, with their OBJ corners.
struct FaceTable
{
    std::vector<int> sizes;
    std::vector<tinyobj::index_t> corners;
    std::map<std::string, std::vector<int>> groups;
};

void checkCorner(const tinyobj::index_t& corner, const tinyobj::attrib_t& attrib, const std::string& where)
{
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
    const std::vector<std::string> groups = groupNames(shape.name);
    size_t corner = 0;
    for (unsigned char size : shape.mesh.num_face_vertices) {
        const int face = int(table.sizes.size());
        const std::string where = path + ": face " + std::to_string(face + 1);
        if (corner + size > shape.mesh.indices.size())
            throw CacheInputError(where + " has fewer corners than its vertex count");
        for (size_t k = corner; k < corner + size; ++k) {
            checkCorner(shape.mesh.indices[k], attrib, where);
            table.corners.push_back(shape.mesh.indices[k]);
        }
        corner += size;
        table.sizes.push_back(size);
        for (const std::string& group : groups)
            table.groups[group].push_back(face);
    }
}

FaceTable faceTable(const tinyobj::ObjReader& reader, const std::string& path)
{
    FaceTable table;
    for (const tinyobj::shape_t& shape : reader.GetShapes())
        addShapeFaces(shape, reader.GetAttrib(), path, table);
    if (table.sizes.empty())
        throw CacheInputError(path + ": the file has no faces");
    return table;
}

/// Point numbers for the OBJ vertices that faces use, in file order; -1 for the others.
std::vector<int> pointNumbers(const FaceTable& faces, size_t vertexCount)
{
    std::vector<int> numbers(vertexCount, -1);
    for (const tinyobj::index_t& corner : faces.corners)
        numbers[size_t(corner.vertex_index)] = 0;
    int next = 0;
    for (int& number : numbers)
        if (number == 0)
            number = next++;
    return numbers;
}

std::vector<V3f> meshPoints(const tinyobj::attrib_t& attrib, const std::vector<int>& numbers)
{
    std::vector<V3f> points;
    for (size_t i = 0; i < numbers.size(); ++i)
        if (numbers[i] >= 0)
            points.push_back(vertexOf(attrib, int(i)));
    return points;
}

std::vector<int> meshVertexIds(const FaceTable& faces, const std::vector<int>& numbers)
{
    std::vector<int> ids;
    ids.reserve(faces.corners.size());
    for (const tinyobj::index_t& corner : faces.corners)
        ids.push_back(numbers[size_t(corner.vertex_index)]);
    return ids;
}

std::vector<float> textureCoordinates(const tinyobj::attrib_t& attrib, const FaceTable& faces, int component)
{
    std::vector<float> values;
    values.reserve(faces.corners.size());
    for (const tinyobj::index_t& corner : faces.corners) {
        const int index = corner.texcoord_index;
        values.push_back(index < 0 ? 0.0f : attrib.texcoords[2 * size_t(index) + size_t(component)]);
    }
    return values;
}

bool sameDirection(const V3f& a, const V3f& b)
{
    return (a - b).length2() <= 1e-10f;
}

/// The file's normals per point, or nothing when a corner lacks one, one is
/// zero, or a point's corners disagree.
bool fileNormals(const tinyobj::attrib_t& attrib, const FaceTable& faces, const std::vector<int>& ids,
                 size_t pointCount, std::vector<V3f>& normals)
{
    normals.assign(pointCount, V3f(0.0f));
    std::vector<bool> assigned(pointCount, false);
    for (size_t k = 0; k < faces.corners.size(); ++k) {
        if (faces.corners[k].normal_index < 0)
            return false;
        const V3f normal = normalOf(attrib, faces.corners[k].normal_index);
        if (normal.length2() == 0.0f)
            return false;
        const size_t point = size_t(ids[k]);
        if (assigned[point] && !sameDirection(normals[point], normal.normalized()))
            return false;
        normals[point] = normal.normalized();
        assigned[point] = true;
    }
    return true;
}

std::vector<V3f> areaWeightedNormals(const std::vector<V3f>& points, const std::vector<int>& sizes,
                                     const std::vector<int>& ids)
{
    std::vector<V3f> normals(points.size(), V3f(0.0f));
    size_t first = 0;
    for (int size : sizes) {
        // A fan's cross products add up to twice the area along the normal.
        const V3f& origin = points[size_t(ids[first])];
        V3f sum(0.0f);
        for (size_t k = first + 1; k + 1 < first + size_t(size); ++k)
            sum += (points[size_t(ids[k])] - origin) % (points[size_t(ids[k + 1])] - origin);
        for (size_t k = first; k < first + size_t(size); ++k)
            normals[size_t(ids[k])] += sum;
        first += size_t(size);
    }
    for (V3f& normal : normals)
        normal = normal.length2() > 0.0f ? normal.normalized() : V3f(0.0f, 1.0f, 0.0f);
    return normals;
}

const std::set<std::string> meshAttributeNames{
    "P", "N", "numFaceVertices", "vertexId", "u", "v", "subd", "furloSubdivisionIterations",
    "objectId", "Pref", "Nref", "faceIndex", "ws"};

void checkGroupName(const std::string& name, const std::string& path)
{
    if (meshAttributeNames.count(name))
        throw CacheInputError(path + ": the group \"" + name + "\" has the name of a mesh attribute; rename it");
    if (name == "." || name.find('/') != std::string::npos)
        throw CacheInputError(path + ": the group name \"" + name + "\" cannot be stored");
}

void addFaceSets(QZ::GeoObject& mesh, const FaceTable& faces, const std::string& path)
{
    for (const auto& group : faces.groups) {
        checkGroupName(group.first, path);
        auto attribute = mesh.createAttribute<int>(group.first, 0, 0);
        attribute->writableValues() = group.second;
        attribute->setFlags(1);
    }
}

void addSubdivision(QZ::GeoObject& mesh, int levels)
{
    if (levels <= 0)
        return;
    setStatic(mesh, "subd", std::vector<int>{1});
    setStatic(mesh, "furloSubdivisionIterations", std::vector<int>{levels});
}

// ---------------------------------------------------------------- curves

struct CurveTable
{
    std::vector<int> counts;
    std::vector<int> vertices;
};

void addShapeCurves(const tinyobj::shape_t& shape, const tinyobj::attrib_t& attrib, const std::string& path,
                    CurveTable& table)
{
    size_t first = 0;
    for (int count : shape.lines.num_line_vertices) {
        const std::string where = path + ": line element " + std::to_string(table.counts.size() + 1);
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

CurveTable curveTable(const tinyobj::ObjReader& reader, const std::string& path)
{
    CurveTable table;
    for (const tinyobj::shape_t& shape : reader.GetShapes())
        addShapeCurves(shape, reader.GetAttrib(), path, table);
    if (table.counts.empty())
        throw CacheInputError(path + ": the file has no line elements (\"l\")");
    return table;
}

/// The normal of the mesh point closest to `root`; (0, 1, 0) without a usable mesh.
V3f closestNormal(const QZ::GeoObject* mesh, const V3f& root)
{
    const V3f up(0.0f, 1.0f, 0.0f);
    const auto p = mesh ? mesh->getAttribute<V3f>("P") : nullptr;
    const auto n = mesh ? mesh->getAttribute<V3f>("N") : nullptr;
    if (!p || !n || p->values().empty() || p->values().size() != n->values().size())
        return up;
    const std::vector<V3f>& points = p->values();
    size_t best = 0;
    for (size_t i = 1; i < points.size(); ++i)
        if ((points[i] - root).length2() < (points[best] - root).length2())
            best = i;
    return n->values()[best];
}

float curveLength(const std::vector<V3f>& points, size_t first, size_t count)
{
    float length = 0.0f;
    for (size_t k = first + 1; k < first + count; ++k)
        length += (points[k] - points[k - 1]).length();
    return length;
}

void addGuideSetAttributes(QZ::GeoObject& guides, const GuideSettings& settings, const std::vector<V3f>& roots,
                           const std::vector<V3f>& normals, std::vector<float> lengths)
{
    const size_t count = roots.size();
    setStatic(guides, "Pref", roots);
    setStatic(guides, "Nref", normals);
    setStatic(guides, "staticLength", std::move(lengths));
    setStatic(guides, "innerRadius", std::vector<float>(count, settings.innerRadius));
    setStatic(guides, "outerRadius", std::vector<float>(count, settings.outerRadius));
    setStatic(guides, "weight", std::vector<float>(count, settings.weight));
}

// ---------------------------------------------------------------- summary

std::string counted(size_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

/// The attributes guidesFromObj writes itself, for a groom or a guide set.
const std::set<std::string> writtenGuideAttributes{
    "P", "N", "numVertices", "system_type", "radiusOfInfluence", "maxNumberOfGuideInfluences",
    "Pref", "Nref", "staticLength", "innerRadius", "outerRadius", "weight"};

std::string trimmedSpaces(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    const size_t last = text.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

struct ExtraAttribute
{
    std::string name;
    std::vector<float> values;
};

/// "NAME=V1,V2,..." as a name and its values.
ExtraAttribute parseExtraAttribute(const std::string& text)
{
    const std::string where = "--guide-attribute \"" + text + "\"";
    const size_t equals = text.find('=');
    if (equals == std::string::npos)
        throw CacheInputError(where + ": give NAME=V1,V2,... or NAME=V");
    ExtraAttribute attribute;
    attribute.name = trimmedSpaces(text.substr(0, equals));
    if (attribute.name.empty())
        throw CacheInputError(where + ": the name is empty");
    if (writtenGuideAttributes.count(attribute.name))
        throw CacheInputError(where + ": \"" + attribute.name + "\" is an attribute furlo-cache writes itself");
    std::istringstream in(text.substr(equals + 1));
    for (std::string item; std::getline(in, item, ',');) {
        const std::string number = trimmedSpaces(item);
        if (number.empty())
            throw CacheInputError(where + ": a value is missing");
        checkNumber(number, where);
        float value = 0.0f;
        std::from_chars(number.data() + (number[0] == '+' ? 1 : 0), number.data() + number.size(), value);
        attribute.values.push_back(value);
    }
    // getline drops an empty last item: "1," and "" have one value too few.
    if (attribute.values.empty() || text.back() == ',')
        throw CacheInputError(where + ": a value is missing");
    return attribute;
}

void addExtraAttributes(QZ::GeoObject& guides, const std::vector<std::string>& texts, size_t curveCount,
                        const std::string& path)
{
    std::set<std::string> names;
    for (const std::string& text : texts) {
        ExtraAttribute attribute = parseExtraAttribute(text);
        if (!names.insert(attribute.name).second)
            throw CacheInputError("--guide-attribute \"" + attribute.name + "\" is given more than once");
        if (attribute.values.size() == 1)
            attribute.values.assign(curveCount, attribute.values[0]);
        if (attribute.values.size() != curveCount)
            throw CacheInputError(path + ": --guide-attribute \"" + attribute.name + "\" has " +
                                  std::to_string(attribute.values.size()) + " values for " +
                                  counted(curveCount, "curve", "curves"));
        setStatic(guides, attribute.name, std::move(attribute.values));
    }
}

size_t valueCount(const QZ::GeoObject& object, const std::string& name)
{
    const auto attribute = object.getAttribute(name);
    return attribute ? attribute->size() : 0;
}

std::string objectSummary(const QZ::GeoObject& object)
{
    const std::string quoted = "\"" + object.name() + "\"";
    switch (object.kind()) {
    case QZ::KindMesh:
        return "mesh " + quoted + " (" + counted(valueCount(object, "P"), "point", "points") + ", " +
               counted(valueCount(object, "numFaceVertices"), "face", "faces") + ")";
    case QZ::KindStrands:
        return "guides " + quoted + " (" + counted(valueCount(object, "numVertices"), "curve", "curves") + ", " +
               counted(valueCount(object, "P"), "vertex", "vertices") + ")";
    default: {
        const auto frames = object.getAttribute<float>("F");
        return "variables " + quoted + " (" + counted(frames ? frames->sampleCount() : 0, "frame", "frames") + ")";
    }
    }
}

// ---------------------------------------------------------------- command line

/// Takes exactly two tokens, so that `--frames 1 24 out.fur` leaves the
/// output as a positional argument.
class TwoInts : public po::typed_value<std::vector<int>>
{
public:
    TwoInts() : po::typed_value<std::vector<int>>(nullptr) {}
    unsigned min_tokens() const override { return 2; }
    unsigned max_tokens() const override { return 2; }
};

constexpr int maxFrames = 10000;
// Frames beyond this are not all distinct as float sample times.
constexpr int maxFrameMagnitude = 1 << 24;

po::options_description cacheOptions()
{
    po::options_description table("Options", 100);
    table.add_options()
        ("help", "print this help and stop")
        ("mesh", po::value<std::string>()->value_name("OBJ"), "the mesh: the faces of an OBJ file (required)")
        ("name", po::value<std::string>()->value_name("NAME"),
         "the mesh object's name (default: the OBJ file's base name)")
        ("subdivide", po::value<int>()->value_name("LEVELS"),
         "ask for Catmull-Clark subdivision of the mesh, LEVELS >= 1")
        ("guides", po::value<std::string>()->value_name("OBJ"),
         "guide curves: the line elements (\"l\") of an OBJ file")
        ("guide-set", "store the curves as a guide set instead of a groom")
        ("radius-of-influence", po::value<float>()->value_name("R"), "the guides' radius of influence (default 0)")
        ("max-influences", po::value<int>()->value_name("N"), "the most guides influencing a fibre (default 4)")
        ("inner-radius", po::value<float>()->value_name("R"), "guide set: each guide's inner radius (default 0.5)")
        ("outer-radius", po::value<float>()->value_name("R"), "guide set: each guide's outer radius (default 1)")
        ("guide-weight", po::value<float>()->value_name("W"), "guide set: each guide's weight (default 1)")
        ("guide-attribute", po::value<std::vector<std::string>>()->value_name("NAME=V1,V2,..."),
         "a float attribute NAME on the guides: one value per curve, or one value for all (repeatable)")
        ("graph", po::value<std::string>()->value_name("XML"), "the graph description")
        ("frames", (new TwoInts())->value_name("START END"), "the frames $F and $time are stored at (default 1 1)");
    return table;
}

po::options_description allOptions()
{
    po::options_description table;
    table.add(cacheOptions()).add_options()("output", po::value<std::vector<std::string>>(), "");
    return table;
}

template <typename T>
bool readOption(const po::variables_map& values, const char* name, T& target)
{
    if (!values.count(name))
        return false;
    target = values[name].as<T>();
    return true;
}

/// Reads the option into `target`; throws std::invalid_argument when it is negative or not finite.
void checkNonNegative(const po::variables_map& values, const char* name, float& target)
{
    if (readOption(values, name, target) && !(target >= 0.0f && std::isfinite(target)))
        throw std::invalid_argument(std::string("--") + name + " must be a finite number of 0 or more");
}

void readGuideOptions(const po::variables_map& values, GuideSettings& guides)
{
    guides.guideSet = values.count("guide-set") > 0;
    checkNonNegative(values, "radius-of-influence", guides.radiusOfInfluence);
    if (readOption(values, "max-influences", guides.maxInfluences) && guides.maxInfluences < 1)
        throw std::invalid_argument("--max-influences must be 1 or more");
    checkNonNegative(values, "inner-radius", guides.innerRadius);
    checkNonNegative(values, "outer-radius", guides.outerRadius);
    checkNonNegative(values, "guide-weight", guides.weight);
    readOption(values, "guide-attribute", guides.attributes);
    if (guides.innerRadius > guides.outerRadius)
        throw std::invalid_argument("--inner-radius must not exceed --outer-radius");
}

void checkOptionDependencies(const po::variables_map& values)
{
    for (const char* name : {"guide-set", "radius-of-influence", "max-influences", "guide-attribute"})
        if (values.count(name) && !values.count("guides"))
            throw std::invalid_argument(std::string("--") + name + " needs --guides");
    for (const char* name : {"inner-radius", "outer-radius", "guide-weight"})
        if (values.count(name) && !values.count("guide-set"))
            throw std::invalid_argument(std::string("--") + name + " applies to a guide set (--guide-set)");
}

void readFrames(const po::variables_map& values, CacheRequest& request)
{
    std::vector<int> frames;
    if (!readOption(values, "frames", frames))
        return;
    request.firstFrame = frames[0];
    request.lastFrame = frames[1];
    if (request.lastFrame < request.firstFrame)
        throw std::invalid_argument("--frames: END must not come before START");
    if (std::abs(int64_t(request.firstFrame)) > maxFrameMagnitude ||
        std::abs(int64_t(request.lastFrame)) > maxFrameMagnitude)
        throw std::invalid_argument("--frames: frames must lie within -" + std::to_string(maxFrameMagnitude) + " and " +
                                    std::to_string(maxFrameMagnitude));
    if (int64_t(request.lastFrame) - request.firstFrame >= maxFrames)
        throw std::invalid_argument("--frames: at most " + std::to_string(maxFrames) + " frames");
}

void checkObjectName(const std::string& name, const char* what)
{
    if (name.empty() || name == "." || name.find('/') != std::string::npos)
        throw std::invalid_argument(std::string(what) + " \"" + name + "\" cannot be stored as an object name");
}

void checkNames(const CacheRequest& request)
{
    checkObjectName(request.mesh.name, "the mesh name");
    if (request.mesh.name == zqFurloGraph::internalVariablesName)
        throw std::invalid_argument("the mesh name \"" + request.mesh.name + "\" is reserved");
    if (request.guidesPath.empty())
        return;
    checkObjectName(request.guides.name, "the guides' name (their file's base name)");
    if (request.guides.name == request.mesh.name || request.guides.name == zqFurloGraph::internalVariablesName)
        throw std::invalid_argument("the guides would be named \"" + request.guides.name +
                                    "\" after their file, which is taken; give the mesh another --name or "
                                    "rename the guides' file");
}

void readRequest(const po::variables_map& values, CacheRequest& request)
{
    if (!readOption(values, "mesh", request.meshPath))
        throw std::invalid_argument("--mesh is required");
    std::vector<std::string> outputs;
    readOption(values, "output", outputs);
    if (outputs.size() != 1)
        throw std::invalid_argument("give exactly one output file, not " + std::to_string(outputs.size()));
    request.outputPath = outputs[0];
    request.mesh.name = std::filesystem::path(request.meshPath).stem().string();
    readOption(values, "name", request.mesh.name);
    if (readOption(values, "subdivide", request.mesh.subdivisionLevels) && request.mesh.subdivisionLevels < 1)
        throw std::invalid_argument("--subdivide must be 1 or more");
    if (readOption(values, "guides", request.guidesPath))
        request.guides.name = std::filesystem::path(request.guidesPath).stem().string();
    checkOptionDependencies(values);
    readGuideOptions(values, request.guides);
    readOption(values, "graph", request.graphPath);
    readFrames(values, request);
    checkNames(request);
}

} // namespace

// ---------------------------------------------------------------- public

QZ::GeoObject::Ptr meshFromObj(const std::string& path, const MeshSettings& settings)
{
    const tinyobj::ObjReader reader = parseObj(path, materialKeywords);
    const tinyobj::attrib_t& attrib = reader.GetAttrib();
    const FaceTable faces = faceTable(reader, path);
    const std::vector<int> numbers = pointNumbers(faces, attrib.vertices.size() / 3);
    std::vector<V3f> points = meshPoints(attrib, numbers);
    std::vector<int> ids = meshVertexIds(faces, numbers);

    std::vector<V3f> normals;
    if (!fileNormals(attrib, faces, ids, points.size(), normals))
        normals = areaWeightedNormals(points, faces.sizes, ids);

    auto mesh = boost::make_shared<QZ::GeoObject>(settings.name, QZ::KindMesh);
    setStatic(*mesh, "P", std::move(points));
    setStatic(*mesh, "N", std::move(normals));
    setStatic(*mesh, "numFaceVertices", faces.sizes);
    setStatic(*mesh, "vertexId", std::move(ids));
    setStatic(*mesh, "u", textureCoordinates(attrib, faces, 0));
    setStatic(*mesh, "v", textureCoordinates(attrib, faces, 1));
    addFaceSets(*mesh, faces, path);
    addSubdivision(*mesh, settings.subdivisionLevels);
    reportWarnings(path, reader);
    return mesh;
}

QZ::GeoObject::Ptr guidesFromObj(const std::string& path, const GuideSettings& settings, const QZ::GeoObject* mesh)
{
    // tinyobjloader drops the lines of a group without faces, so groups are
    // ignored: every line then lands in one shape.
    std::set<std::string> ignored = materialKeywords;
    ignored.insert({"g", "o"});
    const tinyobj::ObjReader reader = parseObj(path, ignored);
    const CurveTable curves = curveTable(reader, path);

    std::vector<V3f> points;
    for (int vertex : curves.vertices)
        points.push_back(vertexOf(reader.GetAttrib(), vertex));
    std::vector<V3f> roots, normals;
    std::vector<float> lengths;
    size_t first = 0;
    for (int count : curves.counts) {
        roots.push_back(points[first]);
        normals.push_back(closestNormal(mesh, points[first]));
        lengths.push_back(curveLength(points, first, size_t(count)));
        first += size_t(count);
    }

    auto guides = boost::make_shared<QZ::GeoObject>(settings.name, QZ::KindStrands);
    setStatic(*guides, "numVertices", curves.counts);
    setStatic(*guides, "P", std::move(points));
    setStatic(*guides, "N", normals);
    setStatic(*guides, "system_type", std::vector<int>{settings.guideSet ? 1 : 0});
    setStatic(*guides, "radiusOfInfluence", std::vector<float>{settings.radiusOfInfluence});
    setStatic(*guides, "maxNumberOfGuideInfluences", std::vector<int>{settings.maxInfluences});
    if (settings.guideSet)
        addGuideSetAttributes(*guides, settings, roots, normals, std::move(lengths));
    addExtraAttributes(*guides, settings.attributes, curves.counts.size(), path);
    reportWarnings(path, reader);
    return guides;
}

void loadGraphDocument(const std::string& path, pugi::xml_document& document)
{
    const std::string text = readText(path);
    const pugi::xml_parse_result result = document.load_buffer(text.data(), text.size());
    if (!result)
        throw CacheInputError(path + ": not valid XML (" + result.description() + " at offset " +
                              std::to_string(result.offset) + ")");
}

QZ::GeoObject::Ptr frameVariables(int firstFrame, int lastFrame)
{
    auto variables = boost::make_shared<QZ::GeoObject>(zqFurloGraph::internalVariablesName, QZ::KindNone);
    for (const char* name : {"F", "time"}) {
        // Made directly: createAttribute would also store a sample at time 0.
        auto attribute = boost::make_shared<QZ::Attribute<float>>(QZ::TemporalVarying);
        for (int frame = firstFrame; frame <= lastFrame; ++frame)
            attribute->writableValues(float(frame)).assign(1, float(frame));
        variables->setAttribute(name, attribute);
    }
    return variables;
}

QZ::GeoContainer::Ptr makeCache(const CacheRequest& request)
{
    auto cache = boost::make_shared<QZ::GeoContainer>();
    if (!request.graphPath.empty())
        loadGraphDocument(request.graphPath, cache->document());
    const QZ::GeoObject::Ptr mesh = cache->addObject(meshFromObj(request.meshPath, request.mesh));
    if (!request.guidesPath.empty())
        cache->addObject(guidesFromObj(request.guidesPath, request.guides, mesh.get()));
    cache->addObject(frameVariables(request.firstFrame, request.lastFrame));
    return cache;
}

std::string cacheSummary(const QZ::GeoContainer& cache)
{
    std::string text = counted(cache.objectCount(), "object", "objects");
    for (size_t i = 0; i < cache.objectCount(); ++i)
        text += (i == 0 ? ": " : ", ") + objectSummary(*cache.object(i));
    return text;
}

CommandLineOutcome parseCacheCommandLine(int argc, const char* const argv[], CacheRequest& request,
                                         std::string& problem)
{
    try {
        po::positional_options_description positional;
        positional.add("output", -1);
        po::variables_map values;
        po::store(po::command_line_parser(argc, argv).options(allOptions()).positional(positional).run(), values);
        po::notify(values);
        if (values.count("help"))
            return CommandLineOutcome::Help;
        readRequest(values, request);
        return CommandLineOutcome::Run;
    } catch (const std::exception& error) {
        problem = error.what();
        return CommandLineOutcome::Invalid;
    }
}

void printCacheUsage(std::ostream& out)
{
    out << "Usage: furlo-cache --mesh skin.obj [--name skin] [--subdivide LEVELS]\n"
           "                   [--guides curves.obj] [--guide-set] [--radius-of-influence R] [--max-influences N]\n"
           "                   [--inner-radius R] [--outer-radius R] [--guide-weight W]\n"
           "                   [--guide-attribute NAME=V1,V2,...]...\n"
           "                   [--graph graph.xml] [--frames START END] output.fur\n\n"
        << cacheOptions() << "\n";
}

int runFurloCache(int argc, const char* const argv[])
{
    CacheRequest request;
    std::string problem;
    switch (parseCacheCommandLine(argc, argv, request, problem)) {
    case CommandLineOutcome::Help:
        printCacheUsage(std::cout);
        return 0;
    case CommandLineOutcome::Invalid:
        LogSystem::instance().error("Invalid command line: " + problem + " (see --help)", module);
        return 2;
    case CommandLineOutcome::Run:
        break;
    }
    QZ::GeoContainer::Ptr cache;
    try {
        cache = makeCache(request);
    } catch (const CacheInputError& error) {
        LogSystem::instance().error(error.what(), module);
        return 1;
    }
    if (!QZ::writeFurCache(*cache, request.outputPath))
        return 1;
    LogSystem::instance().info("Wrote " + request.outputPath + ": " + cacheSummary(*cache), module);
    return 0;
}

} // namespace furlo
