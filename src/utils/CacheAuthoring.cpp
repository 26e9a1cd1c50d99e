/*
 * Builds the objects of a fur cache from OBJ files, an XML graph description and a frame range.
 * meshFromObj renumbers the OBJ vertices that faces use, then writes points, per-point normals
 * (the file's, or area-weighted ones), face sizes, per-corner point ids and texture coordinates,
 * one face set per group and an optional subdivision request. guidesFromObj needs that mesh for
 * each curve's root normal and adds the strand system settings, the guide-set attributes and extra
 * per-curve floats parsed from text. addGuideSamples then turns the guides' "P" into a
 * time-sampled attribute, and makeCache runs these steps in that order before adding the frame
 * variables.
 */
#include "CacheAuthoring.h"

#include "GeoNames.h"
#include "ObjReading.h"
#include "zqFurloGraph.h"

#include <charconv>
#include <set>
#include <sstream>

namespace furlo {

namespace {

using QZ::V3f;
namespace attr = QZ::attr;

// Creates the attribute and moves `values` in as its content, so the caller's vector is left
// empty; the static attributes of the mesh and guides are written through this.
template <typename T>
void setStatic(QZ::GeoObject& object, const std::string& name, std::vector<T> values)
{
    object.createAttribute<T>(name, 0, 0)->writableValues() = std::move(values);
}

// ---------------------------------------------------------------- meshes

/// Point numbers for the OBJ vertices that faces use, in file order; -1 for the others.
std::vector<int> pointNumbers(const FaceTable& faces, size_t vertexCount)
{
    // Two passes: faces first mark the vertices they use with 0, then marked entries are numbered
    // in file order. Example: five vertices with faces using 1 and 3 give [-1, 0, -1, 0, -1], then
    // [-1, 0, -1, 1, -1]. The numbers grow in file order, which meshPoints relies on.
    std::vector<int> numbers(vertexCount, -1);
    for (const tinyobj::index_t& corner : faces.corners)
        numbers[size_t(corner.vertex_index)] = 0;
    int next = 0;
    for (int& number : numbers)
        if (number == 0)
            number = next++;
    return numbers;
}

// Keeps used vertices in file order, so entry numbers[i] of the result is OBJ vertex i; unused
// vertices are dropped.
std::vector<V3f> meshPoints(const tinyobj::attrib_t& attrib, const std::vector<int>& numbers)
{
    std::vector<V3f> points;
    for (size_t i = 0; i < numbers.size(); ++i)
        if (numbers[i] >= 0)
            points.push_back(vertexOf(attrib, int(i)));
    return points;
}

// One id per face corner, in face order, indexing the compacted points; faces.sizes tells how many
// consecutive ids form each face.
std::vector<int> meshVertexIds(const FaceTable& faces, const std::vector<int>& numbers)
{
    std::vector<int> ids;
    ids.reserve(faces.corners.size());
    for (const tinyobj::index_t& corner : faces.corners)
        ids.push_back(numbers[size_t(corner.vertex_index)]);
    return ids;
}

// Texture coordinates are stored as (u, v) pairs, so `component` 0 picks u and 1 picks v; a corner
// without a texture index gets 0.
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

// Compares two unit vectors: a squared distance of 1e-10 is a distance of 1e-5, so only nearly
// equal directions agree.
bool sameDirection(const V3f& a, const V3f& b)
{
    return (a - b).length2() <= 1e-10f;
}

/// The file's normals per point, or nothing when a corner lacks one, one is
/// zero, or a point's corners disagree.
bool fileNormals(const tinyobj::attrib_t& attrib, const FaceTable& faces, const std::vector<int>& ids,
                 size_t pointCount, std::vector<V3f>& normals)
{
    // Every corner must carry a nonzero normal, and corners sharing a point must agree after
    // normalizing; the first failure returns false with `normals` partly filled, which meshFromObj
    // then replaces wholesale.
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

// Each face is split into a fan from its first corner, and the summed cross products are added to
// every point of the face, so larger faces weigh more. Example: the triangle (0,0,0), (1,0,0),
// (0,1,0) adds (0,0,1), length 1, twice its area 0.5. A face of fewer than three corners adds
// nothing; a point whose sum is zero gets (0, 1, 0).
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

// Names a group may not take, since face sets are stored as mesh attributes under the group's own
// name; "subd" is the literal addSubdivision writes.
const std::set<std::string> meshAttributeNames{
    attr::P,    attr::N,    attr::numFaceVertices, attr::vertexId, attr::u,         attr::v,        "subd",
    attr::subdivisionIterations, attr::objectId, attr::Pref, attr::Nref, attr::faceIndex, attr::ws};

void checkGroupName(const std::string& name, const std::string& path)
{
    if (meshAttributeNames.count(name))
        throw CacheInputError(path + ": the group \"" + name + "\" has the name of a mesh attribute; rename it");
    // "." and names holding '/' are rejected as names that cannot be stored.
    if (name == "." || name.find('/') != std::string::npos)
        throw CacheInputError(path + ": the group name \"" + name + "\" cannot be stored");
}

void addFaceSets(QZ::GeoObject& mesh, const FaceTable& faces, const std::string& path)
{
    // Each group becomes an int attribute holding the group's values from the face table, flagged
    // as an authored face set so it can be told apart from the mesh's own int attributes.
    for (const auto& group : faces.groups) {
        checkGroupName(group.first, path);
        auto attribute = mesh.createAttribute<int>(group.first, 0, 0);
        attribute->writableValues() = group.second;
        attribute->setFlags(QZ::attrflag::authoredFaceSet);
    }
}

void addSubdivision(QZ::GeoObject& mesh, int levels)
{
    // Zero or negative levels write nothing; otherwise "subd" is set to 1 and the iteration count
    // to `levels`, one value each.
    if (levels <= 0)
        return;
    setStatic(mesh, "subd", std::vector<int>{1});
    setStatic(mesh, attr::subdivisionIterations, std::vector<int>{levels});
}

// ---------------------------------------------------------------- curves

/// The normal of the mesh point closest to `root`; (0, 1, 0) without a usable mesh.
V3f closestNormal(const QZ::GeoObject* mesh, const V3f& root)
{
    const V3f up(0.0f, 1.0f, 0.0f);
    const std::vector<V3f>* points = mesh ? mesh->findValues<V3f>(attr::P, 1) : nullptr;
    const std::vector<V3f>* normals = points ? mesh->findValues<V3f>(attr::N, points->size()) : nullptr;
    // No mesh, no "P", no "N" or counts that differ all give the up vector.
    if (!normals || normals->size() != points->size())
        return up;
    // Linear search for the nearest point; the strict comparison keeps the earliest point on ties.
    size_t best = 0;
    for (size_t i = 1; i < points->size(); ++i)
        if (((*points)[i] - root).length2() < ((*points)[best] - root).length2())
            best = i;
    return (*normals)[best];
}

// Polyline length of `count` vertices from `first`. Example: (0,0,0), (0,1,0), (0,1,2) gives 1 + 2
// = 3.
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
    // Root, root normal and length are per curve; the radii and weight repeat the one setting for
    // each of the `count` curves.
    const size_t count = roots.size();
    setStatic(guides, attr::Pref, roots);
    setStatic(guides, attr::Nref, normals);
    setStatic(guides, attr::staticLength, std::move(lengths));
    setStatic(guides, "innerRadius", std::vector<float>(count, settings.innerRadius));
    setStatic(guides, "outerRadius", std::vector<float>(count, settings.outerRadius));
    setStatic(guides, "weight", std::vector<float>(count, settings.weight));
}

// ---------------------------------------------------------------- summary

std::string counted(size_t count, const char* one, const char* many)
{
    // Example: counted(1, "face", "faces") gives "1 face", counted(0, ...) gives "0 faces".
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

/// The attributes guidesFromObj writes itself, for a groom or a guide set.
const std::set<std::string> writtenGuideAttributes{
    attr::P,    attr::N,    attr::numVertices,  "system_type", "radiusOfInfluence", "maxNumberOfGuideInfluences",
    attr::Pref, attr::Nref, attr::staticLength, "innerRadius", "outerRadius",       "weight"};

std::string trimmedSpaces(const std::string& text)
{
    // Trims only spaces and tabs; a text of nothing else gives the empty string. Example: " a b\t"
    // gives "a b".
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
    // Every error message starts with the option as given, so the user sees which
    // --guide-attribute failed.
    const std::string where = "--guide-attribute \"" + text + "\"";
    const size_t equals = text.find('=');
    if (equals == std::string::npos)
        throw CacheInputError(where + ": give NAME=V1,V2,... or NAME=V");
    ExtraAttribute attribute;
    attribute.name = trimmedSpaces(text.substr(0, equals));
    if (attribute.name.empty())
        throw CacheInputError(where + ": the name is empty");
    // A name guidesFromObj writes itself is refused, since this attribute would replace it.
    if (writtenGuideAttributes.count(attribute.name))
        throw CacheInputError(where + ": \"" + attribute.name + "\" is an attribute furlo-cache writes itself");
    std::istringstream in(text.substr(equals + 1));
    // Each comma-separated item is trimmed, then checked by checkNumber before conversion.
    // Example: "w= 1, +2" gives name "w" and values 1 and 2.
    for (std::string item; std::getline(in, item, ',');) {
        const std::string number = trimmedSpaces(item);
        if (number.empty())
            throw CacheInputError(where + ": a value is missing");
        checkNumber(number, where);
        float value = 0.0f;
        // std::from_chars does not accept a leading '+', so it is skipped here.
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
    // Names are collected across all texts so a second option with the same name fails even when
    // its values differ.
    std::set<std::string> names;
    for (const std::string& text : texts) {
        ExtraAttribute attribute = parseExtraAttribute(text);
        if (!names.insert(attribute.name).second)
            throw CacheInputError("--guide-attribute \"" + attribute.name + "\" is given more than once");
        // One value is repeated for every curve. Example: "w=0.5" with 3 curves gives [0.5, 0.5,
        // 0.5]; "w=1,2" with 3 curves throws "has 2 values for 3 curves".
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
    // An absent attribute counts as 0, so the summary still prints for an incomplete object.
    return attribute ? attribute->size() : 0;
}

std::string objectSummary(const QZ::GeoObject& object)
{
    const std::string quoted = "\"" + object.name() + "\"";
    // Meshes report points and faces, strands report curves and vertices, plus frames when "P" is
    // time-sampled; any other kind is summed up by the sample count of its "F" attribute.
    switch (object.kind()) {
    case QZ::KindMesh:
        return "mesh " + quoted + " (" + counted(valueCount(object, attr::P), "point", "points") + ", " +
               counted(valueCount(object, attr::numFaceVertices), "face", "faces") + ")";
    case QZ::KindStrands: {
        const auto points = object.getAttribute(attr::P);
        const std::string frames =
            points && points->isTemporal() ? ", " + counted(points->sampleCount(), "frame", "frames") : "";
        return "guides " + quoted + " (" + counted(valueCount(object, attr::numVertices), "curve", "curves") + ", " +
               counted(valueCount(object, attr::P), "vertex", "vertices") + frames + ")";
    }
    default: {
        const auto frames = object.getAttribute<float>("F");
        return "variables " + quoted + " (" + counted(frames ? frames->sampleCount() : 0, "frame", "frames") + ")";
    }
    }
}

} // namespace

QZ::GeoObject::Ptr meshFromObj(const std::string& path, const MeshSettings& settings)
{
    // Order matters: point numbers must exist before points and ids, and normals need both ids and
    // the point count.
    const tinyobj::ObjReader reader = parseObjFaces(path);
    const tinyobj::attrib_t& attrib = reader.GetAttrib();
    const FaceTable faces = faceTable(reader, path);
    // The vertex table is flat x, y, z, so its size over 3 is the vertex count.
    const std::vector<int> numbers = pointNumbers(faces, attrib.vertices.size() / 3);
    std::vector<V3f> points = meshPoints(attrib, numbers);
    std::vector<int> ids = meshVertexIds(faces, numbers);

    std::vector<V3f> normals;
    if (!fileNormals(attrib, faces, ids, points.size(), normals))
        normals = areaWeightedNormals(points, faces.sizes, ids);

    auto mesh = boost::make_shared<QZ::GeoObject>(settings.name, QZ::KindMesh);
    setStatic(*mesh, attr::P, std::move(points));
    setStatic(*mesh, attr::N, std::move(normals));
    setStatic(*mesh, attr::numFaceVertices, faces.sizes);
    setStatic(*mesh, attr::vertexId, std::move(ids));
    setStatic(*mesh, attr::u, textureCoordinates(attrib, faces, 0));
    setStatic(*mesh, attr::v, textureCoordinates(attrib, faces, 1));
    addFaceSets(*mesh, faces, path);
    addSubdivision(*mesh, settings.subdivisionLevels);
    // Warnings are printed only after every step above succeeded, since any error throws before
    // this.
    reportWarnings(path, reader);
    return mesh;
}

QZ::GeoObject::Ptr guidesFromObj(const std::string& path, const GuideSettings& settings, const QZ::GeoObject* mesh)
{
    const tinyobj::ObjReader reader = parseObjLines(path);
    const CurveTable curves = curveTable(reader, path);

    std::vector<V3f> points;
    // Points are gathered in curve order, so a curve's vertices start at the running sum of the
    // previous counts.
    for (int vertex : curves.vertices)
        points.push_back(vertexOf(reader.GetAttrib(), vertex));
    std::vector<V3f> roots, normals;
    std::vector<float> lengths;
    size_t first = 0;
    // Each curve's first vertex is its root; the root normal and the polyline length are taken per
    // curve. Lengths are computed for a groom as well but stored only for a guide set.
    for (int count : curves.counts) {
        roots.push_back(points[first]);
        normals.push_back(closestNormal(mesh, points[first]));
        lengths.push_back(curveLength(points, first, size_t(count)));
        first += size_t(count);
    }

    auto guides = boost::make_shared<QZ::GeoObject>(settings.name, QZ::KindStrands);
    setStatic(*guides, attr::numVertices, curves.counts);
    setStatic(*guides, attr::P, std::move(points));
    setStatic(*guides, attr::N, normals);
    // These settings hold one value for the whole object; "system_type" is 1 for a guide set and 0
    // for a groom.
    setStatic(*guides, "system_type", std::vector<int>{settings.guideSet ? 1 : 0});
    setStatic(*guides, "radiusOfInfluence", std::vector<float>{settings.radiusOfInfluence});
    setStatic(*guides, "maxNumberOfGuideInfluences", std::vector<int>{settings.maxInfluences});
    if (settings.guideSet)
        addGuideSetAttributes(*guides, settings, roots, normals, std::move(lengths));
    // Extra attributes are added last, after the counts they must match are known.
    addExtraAttributes(*guides, settings.attributes, curves.counts.size(), path);
    reportWarnings(path, reader);
    return guides;
}

void addGuideSamples(QZ::GeoObject& guides, int firstFrame, const std::vector<GuideSample>& samples)
{
    // Without samples "P" stays static.
    if (samples.empty())
        return;
    // Expects guides as guidesFromObj makes them, with "numVertices" and "P".
    const std::vector<int>& counts = guides.getAttribute<int>(attr::numVertices)->values();
    // Made directly: createAttribute would also store a sample at time 0.
    auto points = boost::make_shared<QZ::Attribute<V3f>>(QZ::TemporalVarying);
    // The points already held become the sample at `firstFrame`; readGuideSamples keeps every
    // sample frame distinct and apart from the first.
    points->writableValues(float(firstFrame)) = guides.getAttribute<V3f>(attr::P)->values();
    for (const GuideSample& sample : samples) {
        const tinyobj::ObjReader reader = parseObjLines(sample.path);
        const CurveTable curves = curveTable(reader, sample.path);
        // The whole counts vector must match, so the same number of curves with the same vertex
        // count each, in the same order.
        if (curves.counts != counts)
            throw CacheInputError(sample.path + ": the guides at frame " + std::to_string(sample.frame) +
                                  " must be the curves of --guides with as many vertices each (" +
                                  counted(counts.size(), "curve", "curves") + ")");
        std::vector<V3f>& values = points->writableValues(float(sample.frame));
        for (int vertex : curves.vertices)
            values.push_back(vertexOf(reader.GetAttrib(), vertex));
        reportWarnings(sample.path, reader);
    }
    // Replaces the static "P"; the rest-pose attributes written by guidesFromObj are untouched.
    guides.setAttribute(attr::P, points);
}

void loadGraphDocument(const std::string& path, pugi::xml_document& document)
{
    // The whole file is read as text first, so a read failure and a parse failure give different
    // messages.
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
        // Inclusive range with one value per frame, equal to the frame. Example: frames 1 to 3
        // give samples at 1, 2 and 3 holding 1, 2 and 3, in both "F" and "time".
        for (int frame = firstFrame; frame <= lastFrame; ++frame)
            attribute->writableValues(float(frame)).assign(1, float(frame));
        variables->setAttribute(name, attribute);
    }
    return variables;
}

QZ::GeoContainer::Ptr makeCache(const CacheRequest& request)
{
    auto cache = boost::make_shared<QZ::GeoContainer>();
    // The graph is parsed before any OBJ is read, so an invalid XML fails first.
    if (!request.graphPath.empty())
        loadGraphDocument(request.graphPath, cache->document());
    // The mesh is added before the guides are built because guidesFromObj reads its normals
    // through this pointer.
    const QZ::GeoObject::Ptr mesh = cache->addObject(meshFromObj(request.meshPath, request.mesh));
    if (!request.guidesPath.empty()) {
        const QZ::GeoObject::Ptr guides = guidesFromObj(request.guidesPath, request.guides, mesh.get());
        // Samples are added before the guides enter the cache; any CacheInputError along the way
        // leaves no cache returned.
        addGuideSamples(*guides, request.firstFrame, request.guideSamples);
        cache->addObject(guides);
    }
    cache->addObject(frameVariables(request.firstFrame, request.lastFrame));
    return cache;
}

std::string cacheSummary(const QZ::GeoContainer& cache)
{
    // Example: "2 objects: mesh \"skin\" (8 points, 6 faces), variables ... (24 frames)".
    std::string text = counted(cache.objectCount(), "object", "objects");
    for (size_t i = 0; i < cache.objectCount(); ++i)
        text += (i == 0 ? ": " : ", ") + objectSummary(*cache.object(i));
    return text;
}

} // namespace furlo
