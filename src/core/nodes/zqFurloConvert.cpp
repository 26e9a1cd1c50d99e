/*
 * Converts between a strand system and a Fibres object, chosen by the conversion parameter, with
 * all work done inside beginEvaluate. Strands to Fibres counts the exported guides and checks that
 * the vertex and rotation arrays fit an int. It then creates a fresh Fibres object and lets
 * writeFibre fill each guide's slice in turn, placing points in the reference surface's rest pose
 * when asked. Fibres to Strands builds a strand system from the first Fibres object of the first
 * input, bound to its first surface.
 */
#include "zqFurloConvert.h"

#include "GeoNames.h"
#include "GeoTriMeshFn.h"
#include "zqFurloGraph.h"
#include "zqFurloStrandSystem.h"

#include <boost/make_shared.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

using Imath::M33f;
using Imath::V3f;
namespace attr = QZ::attr;

namespace {

// Entries follow the Conversion values; the null ends the menu.
const char* const conversionMenu[] = {"Strands to Fibres", "Fibres to Strands", nullptr};

/// How the guides' points become fibre vertices.
struct GuideExport
{
    // Extra copies of the root and of the tip added to each fibre.
    int repeatEnds = 0;
    /// Guide sets with an explicit reference are moved back by their motion.
    bool backTransform = false;
    /// The fibres carry no motion.
    bool noMotion = false;
};

/// The per-fibre and per-vertex arrays of the converted fibres.
struct FibreOutput
{
    int* counts;
    int* roots;
    V3f* P;
    V3f* Pref;
    V3f* N;
    V3f* Nref;
    float* lengths;
    float* strandu;
    V3f* motionOffsets;
    float* motionRotations;
    float* ids;
    float* s;
    float* t;
};

template <typename T>
T* freshValues(QZ::GeoObject& object, const std::string& name, int64_t count, int temporalType = 0)
{
    // Removed first so that a same-named attribute already on the object, of any type or size, is
    // replaced by one of count values.
    object.removeAttribute(name);
    return object.createAttribute<T>(name, int(count), temporalType)->writableValues().data();
}

/// Where the guide's point k lies in the rest pose.
V3f restPoint(const StrandGuide& guide, size_t k, bool backTransform)
{
    const V3f& p0 = guide.points[0];
    if (!backTransform)
        return guide.points[k] + guide.bindOffset;
    // Point k relative to the root is turned back by the inverse motion rotation and set on the
    // root moved back by the motion offset; for k 0 this gives p0 + bindOffset - motionOffset, the
    // root writeFibre uses.
    return p0 + guide.bindOffset + (guide.points[k] - p0) * guide.motionRotationInverse - guide.motionOffset;
}

/// Writes guide g as fibre `fibre` from vertex `first`.
void writeFibre(const StrandGuide& guide, size_t g, size_t fibre, int first, const GuideExport& how,
                const std::vector<float>* s, const std::vector<float>* t, const FibreOutput& out)
{
    const int n = int(guide.points.size());
    const int E = how.repeatEnds;
    out.roots[fibre] = first;
    out.counts[fibre] = n + 2 * E;
    V3f* P = out.P + first;
    float* u = out.strandu + first;
    const V3f root = how.backTransform ? guide.points[0] + guide.bindOffset - guide.motionOffset
                                       : guide.points[0] + guide.bindOffset;
    // Layout: the root E + 1 times, points 1 to n - 1, then the last point E more times. E.g. n 4,
    // E 1 gives 6 vertices with strandu 0, 0, 0.25, 0.5, 0.75, 1.
    int v = 0;
    for (int e = 0; e <= E; ++e, ++v) {
        P[v] = root;
        u[v] = 0.0f;
    }
    // Only exported guides reach here, so n is at least 1 and step is finite.
    const float step = 1.0f / float(n);
    for (int k = 1; k < n; ++k, ++v) {
        P[v] = restPoint(guide, size_t(k), how.backTransform);
        u[v] = float(k) * step;
    }
    const V3f last = P[v - 1];
    for (int e = 0; e < E; ++e, ++v) {
        P[v] = last;
        u[v] = 1.0f;
    }
    out.lengths[fibre] = guide.length;
    out.N[fibre] = guide.normal;
    out.ids[fibre] = float(g);
    out.Pref[fibre] = guide.rootRef;
    out.Nref[fibre] = guide.normalRef;
    out.s[fibre] = s ? (*s)[g] : 0.0f;
    out.t[fibre] = t ? (*t)[g] : 0.0f;
    // A default M33f is the identity, so motion-free fibres get identity rotations and zero
    // offsets.
    const M33f rotation = how.noMotion ? M33f() : guide.motionRotation;
    out.motionOffsets[fibre] = how.noMotion ? V3f(0.0f) : guide.motionOffset - guide.bindOffset;
    // Nine floats per fibre, row by row.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out.motionRotations[9 * fibre + size_t(3 * r + c)] = rotation[r][c];
}

bool exported(const StrandGuide& guide)
{
    // writeFibre reads points[0], so a guide without points is never exported.
    return guide.usable && !guide.points.empty();
}

} // namespace

void zqFurloConvert::declareParameters()
{
    declareInt("conversion", StrandsToFibres, "Conversion Type")->setMenu(conversionMenu);
    declareFloat("radiusOfInfluence", 0.0f, "Radius Of Influence");
}

bool zqFurloConvert::skipsExpressionSetup(int)
{
    return true;
}

bool zqFurloConvert::beginEvaluate(int)
{
    // Only 0 and 1 do anything; any other value produces no output.
    const int conversion = clampedInt(parameter("conversion")->currentValue().x);
    if (conversion == StrandsToFibres)
        strandsToFibres();
    else if (conversion == FibresToStrands)
        fibresToStrands();
    // All the work is done: the input's objects are not visited one by one.
    return false;
}

float zqFurloConvert::radiusOfInfluence()
{
    const float radius = float(parameter("radiusOfInfluence")->currentValue().x);
    // NaN, infinite and negative radii fall back to 0 with a warning.
    if (std::isfinite(radius) && radius >= 0.0f)
        return radius;
    reportWarning("\"Radius Of Influence\" " + std::to_string(radius) + " is taken as 0 (no cut-off).");
    return 0.0f;
}

bool zqFurloConvert::fibresToStrands()
{
    const zqFurloData::Ptr source = input(0);
    // The strand system is bound to surface 0, so at least one surface is needed.
    if (!source || source->surfaceCount() == 0) {
        reportError("No input mesh objects.");
        return false;
    }
    QZ::GeoObject::Ptr fibres;
    // Only the first Fibres object is converted; with none the node succeeds and outputs no strand
    // system.
    for (size_t i = 0; i < source->objectCount() && !fibres; ++i)
        if (source->object(i)->kind() == QZ::KindFibres)
            fibres = source->object(i);
    if (!fibres)
        return true;
    const int repeatEnds = std::max(0, graph()->getInt("repeatEnds", 0));
    auto system = boost::make_shared<zqFurloStrandSystem>(*fibres, repeatEnds);
    system->setName(fibres->name() + "_strands");
    system->setSurface(source->surface(0)->meshFn);
    system->setRadiusOfInfluence(radiusOfInfluence());
    mOutput->setStrandSystem(system);
    return true;
}

boost::shared_ptr<zqFurloObject> zqFurloConvert::reference() const
{
    const zqFurloData::Ptr data = input(1);
    return data ? data->surface(0) : boost::shared_ptr<zqFurloObject>();
}

bool zqFurloConvert::strandsToFibres()
{
    const zqFurloData::Ptr source = input(0);
    const zqFurloStrandSystem::Ptr system = source ? source->strandSystem() : zqFurloStrandSystem::Ptr();
    if (!system)
        return true;
    const std::vector<StrandGuide>& guides = system->guides();
    int64_t fibres = 0, points = 0;
    for (const StrandGuide& guide : guides)
        if (exported(guide)) {
            ++fibres;
            points += int64_t(guide.points.size());
        }
    if (fibres == 0) {
        reportWarning("Strand system \"" + system->name() + "\" has no guide with usable points; no fibres are made.");
        return false;
    }

    const boost::shared_ptr<zqFurloObject> R = reference();
    // With a reference, its surface becomes the system's surface and is passed on; without one
    // only a guide set can go on.
    if (R) {
        system->setSurface(R->meshFn);
        mOutput->addSurface(R);
    } else if (!system->isGuideSet()) {
        reportError("Please make sure an object is connected to the second input.");
        return false;
    }
    GuideExport how;
    how.repeatEnds = std::max(0, graph()->getInt("repeatEnds", 0));
    // E.g. 1000 guides of 10 points with repeatEnds 2 need 10000 + 2 * 2 * 1000 = 14000 vertices.
    // This count and the 9 floats per fibre of motionRotation must both fit an int, as freshValues
    // and writeFibre use int.
    const int64_t vertices = points + 2 * int64_t(how.repeatEnds) * fibres;
    if (vertices > int64_t(std::numeric_limits<int>::max()) || 9 * fibres > int64_t(std::numeric_limits<int>::max())) {
        reportError("Strand system \"" + system->name() + "\" with \"repeatEnds\" " +
                    std::to_string(how.repeatEnds) + " would need more vertices than fit; no fibres are made.");
        return false;
    }
    // With no reference, the system's own surface, if it has one, is wrapped in a record so the
    // output still carries a surface.
    if (mOutput->surfaceCount() == 0 && system->surface()) {
        auto record = boost::make_shared<zqFurloObject>();
        record->meshFn = system->surface();
        record->object = system->surface()->mesh();
        record->name = record->object ? record->object->name() : std::string();
        mOutput->addSurface(record);
    }

    auto object = boost::make_shared<QZ::GeoObject>(system->name() + "_fur", QZ::KindFibres);
    mOutput->addObject(object);
    object->setTime(graph()->time());
    // Written before the arrays below, which replace any attribute of the same name.
    system->writeToObject(object);

    FibreOutput out;
    out.counts = freshValues<int>(*object, attr::numVertices, fibres);
    out.P = freshValues<V3f>(*object, attr::P, vertices, QZ::TemporalVarying);
    out.Pref = freshValues<V3f>(*object, attr::Pref, fibres);
    out.N = freshValues<V3f>(*object, attr::N, fibres, QZ::TemporalVarying);
    out.Nref = freshValues<V3f>(*object, attr::Nref, fibres);
    out.lengths = freshValues<float>(*object, attr::length, fibres);
    out.strandu = freshValues<float>(*object, attr::strandu, vertices);
    out.motionOffsets = freshValues<V3f>(*object, attr::motionOffset, fibres);
    out.motionRotations = freshValues<float>(*object, attr::motionRotation, 9 * fibres);
    out.roots = freshValues<int>(*object, attr::rootID, fibres);
    out.ids = freshValues<float>(*object, attr::id, fibres);
    out.s = freshValues<float>(*object, attr::s, fibres);
    out.t = freshValues<float>(*object, attr::t, fibres);
    // Each of these attributes is also annotated with a second name for Fibres objects.
    for (const auto& entry : {std::make_pair(attr::P, "P"), std::make_pair(attr::id, "fur_id"),
                              std::make_pair(attr::N, "surf_n"), std::make_pair(attr::s, "surf_s"),
                              std::make_pair(attr::t, "surf_t"), std::make_pair(attr::length, "length")})
        mOutput->annotate(QZ::KindFibres, entry.first, entry.second);

    // Back-transforming needs a guide set with an explicit guide reference and a reference
    // surface; guide sets not stuck to the surface lose their motion unless back-transformed.
    how.backTransform = system->isGuideSet() && system->hasExplicitGuideReference() && R;
    how.noMotion = system->isGuideSet() && !system->stickToSurface() && !how.backTransform;
    const std::vector<float>* s = system->guideAttributes().findValues<float>(attr::s, guides.size());
    const std::vector<float>* t = system->guideAttributes().findValues<float>(attr::t, guides.size());
    // fibre numbers the exported guides densely while ids keep the guide index g, so skipped
    // guides leave gaps in ids but not in fibres.
    size_t fibre = 0;
    int first = 0;
    for (size_t g = 0; g < guides.size(); ++g) {
        if (!exported(guides[g]))
            continue;
        writeFibre(guides[g], g, fibre++, first, how, s, t, out);
        // Advances by the count writeFibre wrote; the size check above keeps this within int.
        first += int(guides[g].points.size()) + 2 * how.repeatEnds;
    }
    return true;
}
