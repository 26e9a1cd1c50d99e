/*
 * Subdivides a polygon mesh with OpenSubdiv's Catmull-Clark scheme and returns a new mesh object.
 * subdivideMesh calls subdivide, which first reads and checks the coarse topology, uv and "P",
 * takes the level count from the mesh, and refuses refinements that are too large. It then gathers
 * the per-point attributes to carry and the face sets, and merges the uv of all face-vertices into
 * shared face-varying values. Next it builds a refiner and writes the finest level's faces, uv,
 * point attributes and face sets with a faceIndex. Each problem is thrown as a Refusal;
 * subdivideMesh catches it and returns null.
 */
#include "MeshSubdivision.h"

#include "GeoLog.h"
#include "GeoNames.h"
#include "SystemMemory.h"

#include <opensubdiv/far/primvarRefiner.h>
#include <opensubdiv/far/topologyDescriptor.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <memory>
#include <mutex>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace QZ {

namespace {

using namespace OpenSubdiv;
using RefinerFactory = Far::TopologyRefinerFactory<Far::TopologyDescriptor>;

// Used when the mesh has no "subdivisionIterations" value.
constexpr int defaultLevels = 2;

/// A reason to refuse the mesh; the message follows "<mesh name>: ".
struct Refusal : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Wraps an attribute name in double quotes for messages.
std::string quoted(const std::string& name) { return "\"" + name + "\""; }

/// The values of `name`, null when it is absent or of another type. Unlike
/// findValues, an attribute without samples reads as no values, so the
/// checks that follow say what is missing, and values that cannot be read
/// refuse the mesh naming the attribute.
template <typename T>
const std::vector<T>* readValues(const GeoObject& mesh, const std::string& name)
{
    // Static so the pointer returned for an attribute without samples stays valid after return.
    static const std::vector<T> none;
    try {
        if (const std::vector<T>* values = mesh.findValues<T>(name))
            return values;
    } catch (const std::exception& error) {
        throw Refusal(quoted(name) + " cannot be read: " + error.what());
    }
    // Reached only when findValues gives no vector without throwing.
    return mesh.getAttribute<T>(name) ? &none : nullptr;
}

// Turns a failure to read the size into a Refusal naming the attribute.
size_t currentSize(const AttributeBase& attribute, const std::string& name)
{
    try {
        return attribute.size();
    } catch (const std::exception& error) {
        throw Refusal(quoted(name) + " cannot be read: " + error.what());
    }
}

template <typename T>
const std::vector<T>& requiredValues(const GeoObject& mesh, const std::string& name, const char* typeName)
{
    // Absent or of the wrong type gives null here and refuses the mesh. Present but empty passes,
    // and the checks below report what is missing.
    const std::vector<T>* values = readValues<T>(mesh, name);
    if (!values)
        throw Refusal("cannot subdivide without the " + std::string(typeName) + " attribute " + quoted(name));
    return *values;
}

// Holds references to the mesh's vectors, or to readValues' static empty vector, so it is valid
// only while the mesh is alive and unchanged.
struct CoarseMesh
{
    const std::vector<V3f>& points;
    const std::vector<int>& faceSizes;
    const std::vector<int>& vertexIds;
    const std::vector<float>& u;
    const std::vector<float>& v;
};

void checkFaceSizes(const std::vector<int>& faceSizes)
{
    // An empty face list is refused here, before any later step can build a refiner for zero
    // faces.
    if (faceSizes.empty())
        throw Refusal("cannot subdivide a mesh without faces");
    for (size_t face = 0; face < faceSizes.size(); ++face) {
        const int size = faceSizes[face];
        // Negative and zero sizes land here as well, so the sum in checkVertexIds adds only
        // positive values.
        if (size < 3)
            throw Refusal("face " + std::to_string(face) + " has " + std::to_string(size) +
                          " vertices, at least 3 are needed");
        if (size > Far::VALENCE_LIMIT)
            throw Refusal("face " + std::to_string(face) + " has " + std::to_string(size) +
                          " vertices, more than OpenSubdiv's limit of " + std::to_string(Far::VALENCE_LIMIT));
    }
}

void checkVertexIds(const CoarseMesh& mesh)
{
    // Summed as size_t so that many large faces cannot overflow an int. For sizes {4, 3}, seven
    // "vertexId" entries are expected.
    const size_t expected = std::accumulate(mesh.faceSizes.begin(), mesh.faceSizes.end(), size_t(0),
                                            [](size_t sum, int size) { return sum + size_t(size); });
    if (expected != mesh.vertexIds.size())
        throw Refusal("\"numFaceVertices\" adds up to " + std::to_string(expected) + " face-vertices but \"vertexId\" has " +
                      std::to_string(mesh.vertexIds.size()) + " entries");
    // The OpenSubdiv descriptor takes int counts and buildRefiner casts these sizes to int, so
    // they must fit.
    if (mesh.vertexIds.size() > size_t(INT_MAX) || mesh.points.size() > size_t(INT_MAX))
        throw Refusal("too many points or face-vertices to subdivide");
    std::vector<int> corners(mesh.points.size());
    for (size_t i = 0; i < mesh.vertexIds.size(); ++i) {
        const int id = mesh.vertexIds[i];
        if (id < 0 || size_t(id) >= mesh.points.size())
            throw Refusal("\"vertexId\" entry " + std::to_string(i) + " is " + std::to_string(id) + ", outside the " +
                          std::to_string(mesh.points.size()) + " points");
        // Counts the face corners that use each point and refuses when that count passes
        // OpenSubdiv's valence limit.
        if (++corners[size_t(id)] > Far::VALENCE_LIMIT)
            throw Refusal("point " + std::to_string(id) + " is used by more than OpenSubdiv's limit of " +
                          std::to_string(Far::VALENCE_LIMIT) + " face corners");
    }
}

void checkFaceVaryingCount(const std::vector<float>& values, const char* name, size_t faceVertices)
{
    // Only too few values are refused; values past the face-vertex count are never read.
    if (values.size() < faceVertices)
        throw Refusal(quoted(name) + " has " + std::to_string(values.size()) + " values for " +
                      std::to_string(faceVertices) + " face-vertices");
}

void checkFinite(const std::vector<V3f>& points, const std::string& name)
{
    for (size_t i = 0; i < points.size(); ++i) {
        const V3f& p = points[i];
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
            throw Refusal(quoted(name) + " has a non-finite value at point " + std::to_string(i));
    }
}

CoarseMesh readCoarseMesh(const GeoObject& mesh)
{
    const CoarseMesh coarse{requiredValues<V3f>(mesh, attr::P, "V3f"),
                            requiredValues<int>(mesh, attr::numFaceVertices, "int"),
                            requiredValues<int>(mesh, attr::vertexId, "int"),
                            requiredValues<float>(mesh, attr::u, "float"),
                            requiredValues<float>(mesh, attr::v, "float")};
    checkFaceSizes(coarse.faceSizes);
    checkVertexIds(coarse);
    checkFaceVaryingCount(coarse.u, attr::u, coarse.vertexIds.size());
    checkFaceVaryingCount(coarse.v, attr::v, coarse.vertexIds.size());
    // Runs last, after the cheaper structural checks.
    checkFinite(coarse.points, attr::P);
    return coarse;
}

int requestedLevels(const GeoObject& mesh)
{
    const std::vector<int>* levels = readValues<int>(mesh, attr::subdivisionIterations);
    // A negative level reads as 0, which keeps the coarse topology and skips checkFaceCount. A
    // missing or empty attribute gives defaultLevels.
    return levels && !levels->empty() ? std::max(0, levels->front()) : defaultLevels;
}

/// A refinement the machine or the face indices cannot hold.
struct TooLarge : Refusal
{
    using Refusal::Refusal;
};

/// The faces `levels` refinements make of a mesh of `faceVertices`
/// face-vertices: the first level splits each n-sided face into n quads,
/// every further level each quad into four. Infinite beyond a double.
double refinedFaceCount(size_t faceVertices, int levels)
{
    // Computes faceVertices × 4^(levels − 1) for levels ≥ 1. A cube has 24 face-vertices, so level
    // 1 gives 24 quads and level 2 gives 96. Clamping the exponent lets a huge level overflow
    // ldexp to infinity instead of passing a huge shift.
    return std::ldexp(double(faceVertices), 2 * std::min(levels - 1, 1024));
}

/// A whole count as digits while 64 bits hold it, else in `otherwise`'s words.
std::string countText(double count, const std::string& otherwise)
{
    // 9e18 is below 2^63, so the cast to uint64_t stays in range.
    return count < 9e18 ? std::to_string(uint64_t(count)) : otherwise;
}

void checkFaceCount(const CoarseMesh& mesh, int levels, size_t maxFaces)
{
    if (levels == 0)
        return;
    const double faces = refinedFaceCount(mesh.vertexIds.size(), levels);
    // Computed in double, so the product cannot wrap. The check passes only when both the face cap
    // and the memory budget hold.
    const double bytes = faces * double(bytesPerSubdividedFace);
    const size_t budget = memoryBudget();
    if (faces <= double(maxFaces) && bytes <= double(budget))
        return;
    const std::string power = " x 4^" + std::to_string(levels - 1);
    std::ostringstream roughBytes;
    // An infinite byte count cannot be printed usefully, so the message gives it as a product
    // instead.
    if (std::isfinite(bytes))
        roughBytes << std::setprecision(3) << bytes;
    else
        roughBytes << mesh.vertexIds.size() << power << " x " << bytesPerSubdividedFace;
    throw TooLarge("subdivision level " + std::to_string(levels) + " would make " +
                   countText(faces, std::to_string(mesh.vertexIds.size()) + power) + " faces needing " +
                   countText(bytes, roughBytes.str()) + " bytes; the machine has " + std::to_string(budget) +
                   " bytes of memory and one subdivided mesh holds at most " + std::to_string(maxFaces) + " faces");
}

/// A per-point attribute refined alongside "P": its float columns in the
/// interleaved table.
struct CarriedAttribute
{
    std::string name;
    boost::shared_ptr<AttributeBase> attribute;
    int components;
};

// Returns 0 for a type whose per-point values cannot be carried.
int perPointComponents(const AttributeBase& attribute)
{
    switch (attribute.type()) {
    case AttrFloat: return 1;
    case AttrV3f: return 3;
    default: return 0;
    }
}

const char* typeName(int code)
{
    switch (code) {
    case AttrInt: return "int";
    case AttrFloat: return "float";
    case AttrV3f: return "V3f";
    case AttrM44f: return "M44f";
    case AttrColor3f: return "Color3f";
    default: return "unknown";
    }
}

bool isCarriedName(const std::string& name)
{
    // Both conditions must hold: the name starts with the user prefix and contains an underscore
    // anywhere.
    return name.compare(0, std::strlen(attr::userAttributePrefix), attr::userAttributePrefix) == 0 &&
           name.find('_') != std::string::npos;
}

enum class CarriedTypes
{
    v3f,
    floatOrV3f,
};

/// Adds `name` when it is present, of one of `types` and has one value per
/// point, and says so. One that is present but unusable is reported and left
/// out; the mesh is still subdivided without it.
bool addCarried(const GeoObject& mesh, const std::string& name, CarriedTypes types, size_t pointCount,
                std::vector<CarriedAttribute>& carried)
{
    // Untyped lookup, so an attribute of the wrong type can still be reported by name.
    boost::shared_ptr<AttributeBase> attribute = mesh.getAttribute(name);
    if (!attribute)
        return false;
    const auto leaveOut = [&](const std::string& why) {
        logError(mesh.name() + ": " + quoted(name) + " " + why + "; it is left out of the subdivided mesh");
        return false;
    };
    const int components = perPointComponents(*attribute);
    // A type that gives 0 components is always rejected; for CarriedTypes::v3f, any type other
    // than 3 components is also rejected.
    if (components == 0 || (types == CarriedTypes::v3f && components != 3))
        return leaveOut(std::string("is of type ") + typeName(attribute->type()) + ", not " +
                        (types == CarriedTypes::v3f ? "V3f" : "float or V3f"));
    const size_t count = currentSize(*attribute, name);
    if (count != pointCount)
        return leaveOut("has " + std::to_string(count) + " values for " + std::to_string(pointCount) + " points");
    carried.push_back({name, attribute, components});
    return true;
}

/// "P" first, then "Pref", "N" and "Nref", then the user attributes by name.
std::vector<CarriedAttribute> carriedAttributes(const GeoObject& mesh, size_t pointCount)
{
    // "P" is added without addCarried because readCoarseMesh has already required it as V3f and
    // checked that it is finite, and pointCount is its size.
    std::vector<CarriedAttribute> carried{{attr::P, mesh.getAttribute(attr::P), 3}};
    // The surface is built on the reference pose when it is carried, so it
    // must be as finite as "P".
    if (addCarried(mesh, attr::Pref, CarriedTypes::v3f, pointCount, carried))
        checkFinite(*readValues<V3f>(mesh, attr::Pref), attr::Pref);
    addCarried(mesh, attr::N, CarriedTypes::v3f, pointCount, carried);
    addCarried(mesh, attr::Nref, CarriedTypes::v3f, pointCount, carried);

    // Sorted so that the column order of the user attributes follows their names, whatever order
    // attributes() yields.
    std::vector<std::string> names;
    for (const auto& entry : mesh.attributes())
        if (isCarriedName(entry.first))
            names.push_back(entry.first);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        addCarried(mesh, name, CarriedTypes::floatOrV3f, pointCount, carried);
    return carried;
}

struct FaceSet
{
    std::string name;
    uint32_t flags;
    std::vector<int> members;
};

/// Names the output defines itself, never taken as face sets.
bool isOutputTopologyName(const std::string& name)
{
    return name == attr::numFaceVertices || name == attr::vertexId || name == attr::faceIndex;
}

std::vector<FaceSet> faceSetsOf(const GeoObject& mesh)
{
    std::vector<FaceSet> sets;
    for (const auto& entry : mesh.attributes()) {
        const AttributeBase& attribute = *entry.second;
        // An int attribute with a component-set flag counts as a face set, unless its name belongs
        // to the output topology.
        const bool faceSet = attribute.type() == AttrInt && (attribute.flags() & attrflag::componentSetMask) != 0;
        if (!faceSet || isOutputTopologyName(entry.first))
            continue;
        sets.push_back({entry.first, attribute.flags(), *readValues<int>(mesh, entry.first)});
    }
    return sets;
}

// These overloads let copyIntoColumns and writeColumns handle float and V3f values with the same
// code.
float component(float value, int) { return value; }
float component(const V3f& value, int k) { return value[k]; }
void setComponents(float& value, const float* source) { value = source[0]; }
void setComponents(V3f& value, const float* source) { value = V3f(source[0], source[1], source[2]); }

template <typename T>
void copyIntoColumns(const std::vector<T>& values, std::vector<float>& table, int width, int column)
{
    // Row i gets the value's components at columns column, column + 1, and so on.
    for (size_t i = 0; i < values.size(); ++i)
        for (int k = 0; k < AttributeTraits<T>::components; ++k)
            table[i * size_t(width) + size_t(column + k)] = component(values[i], k);
}

/// One row per point, the carried attributes side by side, so that a single
/// pass of OpenSubdiv's weights refines them all.
std::vector<float> interleave(const std::vector<CarriedAttribute>& carried, size_t pointCount, int width)
{
    // Zero-filled, pointCount rows of width floats.
    std::vector<float> table(pointCount * size_t(width));
    int column = 0;
    for (const CarriedAttribute& entry : carried) {
        // Everything else is treated as V3f, because perPointComponents admitted only float and
        // V3f.
        if (auto floats = boost::dynamic_pointer_cast<Attribute<float>>(entry.attribute))
            copyIntoColumns(floats->values(), table, width, column);
        else
            copyIntoColumns(boost::dynamic_pointer_cast<Attribute<V3f>>(entry.attribute)->values(), table, width, column);
        column += entry.components;
    }
    return table;
}

struct FaceVaryingValues
{
    std::vector<int> indices; // one per face-vertex
    std::vector<float> uv;    // u and v of each value
};

uint32_t bitsOf(float value)
{
    // Compares bit patterns, so 0.0 and -0.0 give different values, and NaNs match only when their
    // bits are identical.
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

/// One value per distinct (point, u, v): face-vertices of a point that agree
/// share a value, those that disagree make a texture seam. Sorting groups
/// them in O(n log n) whatever a point's valence; comparing bits keeps the
/// order strict even for NaN.
FaceVaryingValues mergeFaceVaryingValues(const CoarseMesh& mesh)
{
    struct Key
    {
        int point;
        uint32_t u, v;
        int faceVertex;
        auto tied() const { return std::tie(point, u, v); }
    };
    const size_t count = mesh.vertexIds.size();
    std::vector<Key> keys(count);
    for (size_t i = 0; i < count; ++i)
        keys[i] = {mesh.vertexIds[i], bitsOf(mesh.u[i]), bitsOf(mesh.v[i]), int(i)};
    // Equal keys may end up in any order; they share one value, so that order does not matter.
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.tied() < b.tied(); });

    FaceVaryingValues values;
    values.indices.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const Key& key = keys[i];
        // A new value starts each run of equal keys. A point whose four face-vertices carry (0,0)
        // three times and (1,0) once gets two values.
        if (i == 0 || key.tied() != keys[i - 1].tied()) {
            values.uv.push_back(mesh.u[size_t(key.faceVertex)]);
            values.uv.push_back(mesh.v[size_t(key.faceVertex)]);
        }
        // Each face-vertex points at the value just pushed or shared, numbered in pairs: value k
        // is uv[2k], uv[2k+1].
        values.indices[size_t(key.faceVertex)] = int(values.uv.size() / 2 - 1);
    }
    return values;
}

// Thread-local so that subdivisions running at once do not mix their messages.
thread_local std::string openSubdivError;

void recordOpenSubdivError(Far::ErrorType, const char* message) { openSubdivError = message; }

/// OpenSubdiv's own handler prints, and may end the process on a fatal error.
void captureOpenSubdivErrors()
{
    static std::once_flag installed;
    // The callback is installed once for the whole process, but the message is cleared on every
    // call so a stale one is not reported.
    std::call_once(installed, [] { Far::SetErrorCallback(recordOpenSubdivError); });
    openSubdivError.clear();
}

std::unique_ptr<Far::TopologyRefiner> buildRefiner(const CoarseMesh& mesh, const FaceVaryingValues& faceVarying,
                                                   int levels)
{
    Far::TopologyDescriptor::FVarChannel uvChannel;
    // uv holds two floats per value, so its size divided by 2 is the value count.
    uvChannel.numValues = int(faceVarying.uv.size() / 2);
    uvChannel.valueIndices = faceVarying.indices.data();

    Far::TopologyDescriptor descriptor;
    descriptor.numVertices = int(mesh.points.size());
    descriptor.numFaces = int(mesh.faceSizes.size());
    descriptor.numVertsPerFace = mesh.faceSizes.data();
    descriptor.vertIndicesPerFace = mesh.vertexIds.data();
    descriptor.numFVarChannels = 1;
    descriptor.fvarChannels = &uvChannel;

    Sdc::Options rules;
    // With edge-only boundary interpolation, boundary edges are kept sharp and boundary corners
    // are not.
    rules.SetVtxBoundaryInterpolation(Sdc::Options::VTX_BOUNDARY_EDGE_ONLY);

    // Set up just before Create, so any message recorded comes from this refinement.
    captureOpenSubdivErrors();
    std::unique_ptr<Far::TopologyRefiner> refiner(
        RefinerFactory::Create(descriptor, RefinerFactory::Options(Sdc::SCHEME_CATMARK, rules)));
    if (!refiner)
        throw Refusal("OpenSubdiv refused the topology: " + openSubdivError);
    if (levels > 0)
        refiner->RefineUniform(Far::TopologyRefiner::UniformOptions(levels));
    // Level 0 is the coarse mesh, so a complete refinement has levels + 1 levels; anything else
    // means RefineUniform stopped early.
    if (refiner->GetNumLevels() != levels + 1)
        throw Refusal("OpenSubdiv could not refine the mesh: " + openSubdivError);
    return refiner;
}

/// A row of `width` floats, in the form OpenSubdiv's primvar refiner accumulates.
class PrimvarRow
{
public:
    PrimvarRow(float* values, int width) : mValues(values), mWidth(width) {}

    // Clear and AddWithWeight are the calls PrimvarRefiner makes on each destination row.
    void Clear() const { std::fill_n(mValues, mWidth, 0.0f); }
    void AddWithWeight(const PrimvarRow& source, float weight) const
    {
        for (int k = 0; k < mWidth; ++k)
            mValues[k] += weight * source.mValues[k];
    }

private:
    float* mValues;
    int mWidth;
};

class PrimvarTable
{
public:
    PrimvarTable(float* values, int width) : mValues(values), mWidth(width) {}
    // Returns a view by value; it writes through to the table's storage.
    PrimvarRow operator[](int row) const { return PrimvarRow(mValues + size_t(row) * size_t(mWidth), mWidth); }

private:
    float* mValues;
    int mWidth;
};

/// Refines `values` level by level; `rowsAt(level)` is a level's row count,
/// `step(level, source, target)` one level's interpolation.
template <typename Rows, typename Step>
std::vector<float> refineTable(std::vector<float> values, int width, int levels, Rows rowsAt, Step step)
{
    for (int level = 1; level <= levels; ++level) {
        // Each level gets a fresh buffer, because interpolation reads the coarser level while it
        // writes the finer one.
        std::vector<float> refined(size_t(rowsAt(level)) * size_t(width));
        const PrimvarTable source(values.data(), width);
        PrimvarTable target(refined.data(), width);
        step(level, source, target);
        // After the swap, values holds the level just refined, ready to be the next source.
        values.swap(refined);
    }
    return values;
}

std::vector<float> refinePointData(const Far::PrimvarRefiner& primvars, std::vector<float> table, int width,
                                   int levels)
{
    const Far::TopologyRefiner& refiner = primvars.GetTopologyRefiner();
    return refineTable(
        std::move(table), width, levels, [&](int level) { return refiner.GetLevel(level).GetNumVertices(); },
        [&](int level, const PrimvarTable& source, PrimvarTable& target) {
            primvars.Interpolate(level, source, target);
        });
}

std::vector<float> refineTextureCoordinates(const Far::PrimvarRefiner& primvars, std::vector<float> uv, int levels)
{
    const Far::TopologyRefiner& refiner = primvars.GetTopologyRefiner();
    return refineTable(
        std::move(uv), 2, levels, [&](int level) { return refiner.GetLevel(level).GetNumFVarValues(0); },
        [&](int level, const PrimvarTable& source, PrimvarTable& target) {
            primvars.InterpolateFaceVarying(level, source, target, 0);
        });
}

std::vector<int> coarseFaceOfEachFace(const Far::PrimvarRefiner& primvars, int levels)
{
    const Far::TopologyRefiner& refiner = primvars.GetTopologyRefiner();
    // Each coarse face starts with its own number. InterpolateFaceUniform then gives every child
    // face its parent's value, so after the loop each finest face holds the coarse face it came
    // from.
    std::vector<int> faces(size_t(refiner.GetLevel(0).GetNumFaces()));
    std::iota(faces.begin(), faces.end(), 0);
    for (int level = 1; level <= levels; ++level) {
        std::vector<int> refined(size_t(refiner.GetLevel(level).GetNumFaces()));
        primvars.InterpolateFaceUniform(level, faces, refined);
        faces.swap(refined);
    }
    return faces;
}

template <typename T>
std::vector<T>& createStatic(GeoObject& out, const std::string& name, size_t count)
{
    // Creates a new attribute and returns its values for writing; callers fill exactly count
    // entries.
    return out.createAttribute<T>(name, int(count), 0)->writableValues();
}

void writeFaces(GeoObject& out, const Far::TopologyLevel& finest)
{
    std::vector<int>& sizes = createStatic<int>(out, attr::numFaceVertices, size_t(finest.GetNumFaces()));
    std::vector<int>& ids = createStatic<int>(out, attr::vertexId, size_t(finest.GetNumFaceVertices()));
    size_t next = 0;
    for (int face = 0; face < finest.GetNumFaces(); ++face) {
        const Far::ConstIndexArray vertices = finest.GetFaceVertices(face);
        // The finest level of Catmull-Clark refinement has only quads, but the size is read per
        // face instead of being assumed.
        sizes[size_t(face)] = vertices.size();
        for (int corner = 0; corner < vertices.size(); ++corner)
            ids[next++] = vertices[corner];
    }
}

void writeTextureCoordinates(GeoObject& out, const Far::TopologyLevel& finest, const std::vector<float>& uv)
{
    const size_t count = size_t(finest.GetNumFaceVertices());
    std::vector<float>& u = createStatic<float>(out, attr::u, count);
    std::vector<float>& v = createStatic<float>(out, attr::v, count);
    size_t next = 0;
    for (int face = 0; face < finest.GetNumFaces(); ++face) {
        const Far::ConstIndexArray values = finest.GetFaceFVarValues(face, 0);
        for (int corner = 0; corner < values.size(); ++corner, ++next) {
            // Face-varying value k sits at uv[2k] and uv[2k+1]; for example, value 3 reads uv[6]
            // and uv[7].
            u[next] = uv[2 * size_t(values[corner])];
            v[next] = uv[2 * size_t(values[corner]) + 1];
        }
    }
}

template <typename T>
void writeColumns(GeoObject& out, const std::string& name, const std::vector<float>& table, int width, int column)
{
    // The table has one row per refined point.
    const size_t count = table.size() / size_t(width);
    std::vector<T>& values = createStatic<T>(out, name, count);
    for (size_t i = 0; i < count; ++i)
        setComponents(values[i], &table[i * size_t(width) + size_t(column)]);
}

void writePointData(GeoObject& out, const std::vector<CarriedAttribute>& carried, const std::vector<float>& table,
                    int width)
{
    int column = 0;
    for (const CarriedAttribute& entry : carried) {
        // The types match what perPointComponents allowed: 1 component is float, anything else is
        // V3f.
        if (entry.components == 1)
            writeColumns<float>(out, entry.name, table, width, column);
        else
            writeColumns<V3f>(out, entry.name, table, width, column);
        column += entry.components;
    }
}

void writeFaceSets(GeoObject& out, const std::vector<FaceSet>& sets, const std::vector<int>& faceIndex)
{
    for (const FaceSet& set : sets) {
        // Members are copied unchanged, so they still number coarse faces. The flag swap marks
        // them as subdivided sets, and faceIndex maps each fine face to its coarse one.
        auto copy = out.createAttribute<int>(set.name, 0, 0);
        copy->writableValues() = set.members;
        copy->setFlags((set.flags & ~attrflag::componentSetMask) | attrflag::subdividedFaceSet);
    }
    // Written only when face sets exist, because subdivide calls this function only then.
    createStatic<int>(out, attr::faceIndex, faceIndex.size()) = faceIndex;
}

GeoObject::Ptr subdivide(const GeoObject& mesh, size_t maxFaces)
{
    // All checks and the size estimate run before the refiner is built and any output is
    // allocated.
    const CoarseMesh coarse = readCoarseMesh(mesh);
    const int levels = requestedLevels(mesh);
    // Run before carriedAttributes, so an oversized mesh is refused before any attribute problems
    // are logged.
    checkFaceCount(coarse, levels, maxFaces);
    const std::vector<CarriedAttribute> carried = carriedAttributes(mesh, coarse.points.size());
    const std::vector<FaceSet> faceSets = faceSetsOf(mesh);
    const FaceVaryingValues faceVarying = mergeFaceVaryingValues(coarse);

    const std::unique_ptr<Far::TopologyRefiner> refiner = buildRefiner(coarse, faceVarying, levels);
    const Far::PrimvarRefiner primvars(*refiner);
    // Index levels is the finest level, because level 0 is the coarse mesh.
    const Far::TopologyLevel& finest = refiner->GetLevel(levels);

    auto out = boost::make_shared<GeoObject>(mesh.name(), KindMesh);
    writeFaces(*out, finest);
    writeTextureCoordinates(*out, finest, refineTextureCoordinates(primvars, faceVarying.uv, levels));
    // width is the total number of float columns: 3 for "P" plus each carried attribute's
    // components.
    int width = 0;
    for (const CarriedAttribute& entry : carried)
        width += entry.components;
    std::vector<float> points = interleave(carried, coarse.points.size(), width);
    // The table is moved into refinement, so the coarse copy is not kept alongside the refined
    // one.
    writePointData(*out, carried, refinePointData(primvars, std::move(points), width, levels), width);
    if (!faceSets.empty())
        writeFaceSets(*out, faceSets, coarseFaceOfEachFace(primvars, levels));
    return out;
}

} // namespace

bool meshAsksForSubdivision(const GeoObject& mesh)
{
    try {
        // Only a first value of exactly 1 asks for subdivision; a read failure is logged and
        // counts as no.
        const std::vector<int>* subd = readValues<int>(mesh, "subd");
        return subd && !subd->empty() && subd->front() == 1;
    } catch (const std::exception& error) {
        logError(mesh.name() + ": " + error.what());
        return false;
    }
}

GeoObject::Ptr subdivideMesh(const GeoObject& mesh, size_t maxFaces, std::string* tooLarge)
{
    try {
        // The caller's face cap can only be lowered, never raised past maxSubdividedFaces.
        return subdivide(mesh, std::min(maxFaces, maxSubdividedFaces));
    } catch (const TooLarge& problem) {
        if (tooLarge)
            *tooLarge = problem.what();
        else
            logError(mesh.name() + ": " + problem.what());
        return nullptr;
    } catch (const std::exception& problem) {
        logError(mesh.name() + ": " + problem.what());
        return nullptr;
    }
}

} // namespace QZ
