// furlo-cache: a fur cache made from standard files (Wavefront OBJ meshes
// and curves, the graph description as XML) and a frame range. The OBJ
// files are read by ObjReading.h, the command line is CacheCommandLine.h.
#pragma once

#include "GeoContainer.h"

#include <pugixml.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace furlo {

/// An input file that cannot be read or turned into cache objects, or a
/// per-curve value that cannot be stored. The message starts with the
/// file's path or with the option.
class CacheInputError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct MeshSettings
{
    std::string name;
    /// Above 0: the mesh asks for this many levels of subdivision.
    int subdivisionLevels = 0;
};

struct GuideSettings
{
    std::string name;
    bool guideSet = false;
    float radiusOfInfluence = 0.0f;
    int maxInfluences = 4;
    /// Per-curve values of a guide set.
    float innerRadius = 0.5f;
    float outerRadius = 1.0f;
    float weight = 1.0f;
    /// Extra per-curve float attributes, each "NAME=V1,V2,..." (one value
    /// per curve) or "NAME=V" (the same value for every curve).
    std::vector<std::string> attributes;
};

/// The faces of an OBJ file as a mesh object: "P" (only the points that
/// faces use, in file order), "N", "numFaceVertices", "vertexId", "u", "v",
/// and one face set (int attribute with flags 1) per group name. "N" comes
/// from the file when every face corner has a normal and each point's
/// normals agree, else from the area-weighted normals of the faces.
/// Throws CacheInputError for a file that is missing, malformed, without
/// faces, with an index out of range or a non-finite number, or with a
/// group named like a mesh attribute.
QZ::GeoObject::Ptr meshFromObj(const std::string& path, const MeshSettings& settings);

/// The line elements of an OBJ file as a strands object: "numVertices",
/// "P", one "N" per curve (the normal of the mesh point closest to the
/// curve's root, (0, 1, 0) without a mesh) and the strand system settings;
/// a guide set also gets "Pref", "Nref", "staticLength", "innerRadius",
/// "outerRadius" and "weight"; every entry of `settings.attributes` becomes
/// a float attribute with one value per curve. Throws CacheInputError as
/// meshFromObj does, also for a file without line elements or a line of one
/// vertex, and for an attribute whose name is empty, repeated or one this
/// function writes itself, whose value is not a finite number, or whose
/// value count is neither 1 nor the number of curves.
QZ::GeoObject::Ptr guidesFromObj(const std::string& path, const GuideSettings& settings,
                                 const QZ::GeoObject* mesh);

/// Parses the XML file into `document`; throws CacheInputError with
/// pugixml's description and the byte offset when it does not parse.
void loadGraphDocument(const std::string& path, pugi::xml_document& document);

/// The graph's internal variables object: temporal floats "F" and "time"
/// whose value at each frame from `firstFrame` to `lastFrame` is the frame.
QZ::GeoObject::Ptr frameVariables(int firstFrame, int lastFrame);

/// Another pose of the guide curves: their points at `frame`, the line
/// elements of the OBJ file at `path`.
struct GuideSample
{
    int frame = 0;
    std::string path;
};

/// Makes the guides' "P" time-sampled: the points they hold become its sample
/// at `firstFrame`, and each sample's file gives the points at its frame;
/// their rest pose stays. Throws CacheInputError as guidesFromObj does, and
/// for a file whose curves or vertex counts are not the guides'.
void addGuideSamples(QZ::GeoObject& guides, int firstFrame, const std::vector<GuideSample>& samples);

struct CacheRequest
{
    std::string meshPath;
    MeshSettings mesh;
    std::string guidesPath; ///< empty: no guides
    GuideSettings guides;
    std::vector<GuideSample> guideSamples; ///< the guides at frames after the first
    std::string graphPath;  ///< empty: an empty document
    int firstFrame = 1;
    int lastFrame = 1;
    std::string outputPath;
};

/// The container for `request`: its mesh, its guides when asked for and the
/// frame variables, with the graph description as document.
QZ::GeoContainer::Ptr makeCache(const CacheRequest& request);

/// "3 objects: mesh \"skin\" (8 points, 6 faces), ..." for the success line.
std::string cacheSummary(const QZ::GeoContainer& cache);

} // namespace furlo
