/*
 * Exercises the strand system through gtest: loading guide curves and per-object settings from a
 * strands object, binding guides to a mesh surface, computing per-fibre guide weights for groom
 * and guide-set systems, choosing a part per fibre, evaluating guide curves, writing a system back
 * to an object, and handling broken input. Helpers in the anonymous namespaces build small
 * fixtures: upright two-point guides, fibre objects that carry only Pref and Nref, a two-unit quad
 * mesh, and StrandGuide values measured from point lists. Weight results are read back as nine
 * slots per fibre from the indices, weights and totalWeight attributes that computeGuideWeights
 * leaves on the fibre object. Tests that expect a diagnostic capture stderr with stderrOf and
 * search it for a key word.
 */
#include "zqFurloStrandSystem.h"

#include "CapturedOutput.h"
#include "ExpectNear.h"
#include "GeoTestUtil.h"

#include <gtest/gtest.h>

#include <Imath/ImathRandom.h>

#include <tbb/global_control.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

using Imath::M33f;
using QZ::GeoObject;
using QZ::GeoTriMeshFn;
using QZ::V3f;

namespace {

// Shared root normal for guides and fibres; several tests compare normals against it exactly, so
// it must stay an exact unit vector.
const V3f up(0, 0, 1);
// Used to poison single coordinates of positions and normals in the bad-input tests.
const float notANumber = std::numeric_limits<float>::quiet_NaN();

/// Upright two-point guides rooted at `roots`, all with normal +z.
GeoObject::Ptr uprightGuides(const std::vector<V3f>& roots, const std::string& name = "groom")
{
    // Each guide runs from its root to root + up, so every guide is measured with length 1 and its
    // root is its first point.
    std::vector<std::vector<V3f>> curves;
    for (const V3f& root : roots)
        curves.push_back({root, root + up});
    // strands takes one normal per curve, so the normal list is sized to the number of roots.
    return strands(name, curves, std::vector<V3f>(roots.size(), up));
}

/// Fibres with the given reference roots, all with reference normal `normal`.
GeoObject::Ptr fibresAt(const std::vector<V3f>& roots, const V3f& normal = up)
{
    // Only Pref and Nref are set; the bad-input tests show that computeGuideWeights refuses the
    // object when either is missing or shorter than the fibre count.
    auto fur = boost::make_shared<GeoObject>("fur", QZ::KindFibres);
    setValues(*fur, "Pref", roots);
    setValues(*fur, "Nref", std::vector<V3f>(roots.size(), normal));
    return fur;
}

/// One fibre's nine slots.
struct Influences
{
    // Guide index per slot; slots beyond the number of guides that contribute hold guide 0 with
    // weight 0.
    std::vector<int> guides;
    std::vector<float> weights;
    // The fibre's totalWeight value: 1 after normalisation, below 1 for a guide set whose raw sum
    // stays under 1, and 0 when nothing contributes.
    float total = 0.0f;

    /// Weight by guide over the slots with a positive weight.
    std::map<int, float> byGuide() const
    {
        std::map<int, float> result;
        // A slot with zero weight is skipped, so the zero-filled unused slots, which also name
        // guide 0, cannot overwrite guide 0's real weight in the map.
        for (size_t k = 0; k < guides.size(); ++k)
            if (weights[k] != 0.0f)
                result[guides[k]] = weights[k];
        return result;
    }
};

// Fibre j owns slots 9j to 9j + 8 in both arrays, e.g. fibre 2 reads elements 18 to 26; the fibre
// must be below the count the state was computed for.
Influences influencesOf(const strandSystemState& state, size_t fibre)
{
    const auto& indices = state.indices->values();
    const auto& weights = state.weights->values();
    Influences result;
    // The casts to long keep the iterator offsets signed before they are added to begin().
    result.guides.assign(indices.begin() + long(9 * fibre), indices.begin() + long(9 * fibre + 9));
    result.weights.assign(weights.begin() + long(9 * fibre), weights.begin() + long(9 * fibre + 9));
    result.total = state.totalWeight->values()[fibre];
    return result;
}

/// Computes the influences of `system` on fibres rooted at `roots` and
/// returns those of every fibre.
std::vector<Influences> weigh(zqFurloStrandSystem& system, const std::vector<V3f>& roots, const V3f& normal = up,
                              int graphSeed = 0, int nodeId = 0)
{
    // The fibre count passed on is the number of roots, so the created attributes are sized to
    // exactly these fibres.
    const GeoObject::Ptr fur = fibresAt(roots, normal);
    const auto state = computeGuideWeights(system, *fur, roots.size(), graphSeed, nodeId);
    std::vector<Influences> result;
    // A null state yields an empty vector; callers that index fibres[0] rely on the state
    // existing.
    if (state)
        for (size_t j = 0; j < roots.size(); ++j)
            result.push_back(influencesOf(*state, j));
    return result;
}

/// A mesh object "skin": the square [0, 2] x [0, 2] in z = 0 as one quad
/// facing +z, u = x / 2, v = y / 2.
GeoObject::Ptr squareMesh(const std::string& name = "skin", const V3f& shift = V3f(0.0f))
{
    // squareQuad and meshObject come from GeoTestUtil; shift moves every point, which later tests
    // use to lift the quad to z = 1 or z = 10.
    return meshObject(squareQuad(2.0f, shift), name);
}

GeoTriMeshFn::Ptr surfaceOf(const GeoObject::Ptr& mesh)
{
    // Binding reads the surface through this triangle-mesh function set rather than the raw
    // object.
    return boost::make_shared<GeoTriMeshFn>(mesh);
}

/// The rotation by 90 degrees about z in the row-vector convention: x -> y.
M33f quarterTurn()
{
    // Rows are (0,1,0), (-1,0,0), (0,0,1): the row vector (1,0,0) times this gives (0,1,0), and
    // (0,1,0) gives (-1,0,0).
    return M33f(0, 1, 0, -1, 0, 0, 0, 0, 1);
}

StrandGuide guideThrough(const std::vector<V3f>& points, const V3f& normal = up)
{
    StrandGuide guide;
    guide.points = points;
    guide.normal = normal;
    // measure fills length and segmentLengths from the points; curve evaluation needs them, so it
    // must run after the points and normal are set.
    guide.measure();
    return guide;
}

/// (0,0,0) (1,0,0) (1,1,0): a right-angle bend of length 2.
StrandGuide bentGuide()
{
    // Segments of length 1 and 1 meet at a right angle in the xy plane, so the total length is 2.
    return guideThrough({V3f(0, 0, 0), V3f(1, 0, 0), V3f(1, 1, 0)});
}

StrandGuide straightGuide()
{
    // Four collinear points one unit apart along x, total length 3, on which Catmull-Rom
    // interpolation is exact away from the ends.
    return guideThrough({V3f(0, 0, 0), V3f(1, 0, 0), V3f(2, 0, 0), V3f(3, 0, 0)});
}

} // namespace

// ------------------------------------------------------------------ loading

TEST(StrandSystemLoading, ReadsSettingsFromTheFirstValues)
{
    // Each setting is an array on the object and only its first value is read: radiusOfInfluence
    // {2, 7} gives 2, and radiusSquared is then 2 squared = 4.
    const GeoObject::Ptr source = uprightGuides({V3f(0, 0, 0)});
    source->setUuid("uuid-1");
    setValues(*source, "system_type", std::vector<int>{1, 0});
    setValues(*source, "radiusOfInfluence", std::vector<float>{2.0f, 7.0f});
    // A stickToSurface value of 3 reads as true, so any nonzero value enables it.
    setValues(*source, "stickToSurface", std::vector<int>{3});
    setValues(*source, "maxNumberOfGuideInfluences", std::vector<int>{5});
    setValues(*source, "partRandomness", std::vector<float>{0.25f});
    setValues(*source, "hasExplicitGuideReference", std::vector<int>{1});

    // The second constructor argument is the repeated-end count, read back through repeatEnds(); 0
    // keeps every vertex.
    zqFurloStrandSystem system(*source, 0);
    EXPECT_EQ(system.name(), "groom");
    EXPECT_EQ(system.uuid(), "uuid-1");
    EXPECT_EQ(system.systemType(), 1);
    EXPECT_EQ(system.radiusOfInfluence(), 2.0f);
    EXPECT_EQ(system.radiusSquared(), 4.0f);
    EXPECT_TRUE(system.stickToSurface());
    EXPECT_EQ(system.maxNumberOfGuideInfluences(), 5);
    EXPECT_EQ(system.partRandomness(), 0.25f);
    EXPECT_TRUE(system.hasExplicitGuideReference());
}

TEST(StrandSystemLoading, SettingsDefaultWhenAbsentOrEmpty)
{
    const GeoObject::Ptr source = uprightGuides({V3f(0, 0, 0)});
    // An empty system_type array behaves as an absent one and falls back to 0, a groom.
    setValues(*source, "system_type", std::vector<int>{});
    setValues(*source, "stickToSurface", std::vector<int>{0});
    zqFurloStrandSystem system(*source, 0);
    EXPECT_EQ(system.systemType(), 0);
    // The radius defaults to 0, which the cutoff test below shows means no cutoff at all.
    EXPECT_EQ(system.radiusOfInfluence(), 0.0f);
    EXPECT_FALSE(system.stickToSurface());
    EXPECT_EQ(system.maxNumberOfGuideInfluences(), 0);
    EXPECT_EQ(system.partRandomness(), 0.0f);
    EXPECT_FALSE(system.hasExplicitGuideReference());
}

TEST(StrandSystemLoading, ExplicitGuideReferenceOnlyForTheValueOne)
{
    // Unlike stickToSurface, only the exact value 1 enables the explicit guide reference; 2 reads
    // as false.
    for (const auto& [value, expected] : std::vector<std::pair<int, bool>>{{0, false}, {1, true}, {2, false}}) {
        const GeoObject::Ptr source = uprightGuides({V3f(0, 0, 0)});
        setValues(*source, "hasExplicitGuideReference", std::vector<int>{value});
        EXPECT_EQ(zqFurloStrandSystem(*source, 0).hasExplicitGuideReference(), expected) << "value " << value;
    }
}

TEST(StrandSystemLoading, StripsRepeatedEndVerticesAndMeasuresTheRest)
{
    // Every fibre repeats its first and last vertex once.
    const GeoObject::Ptr source =
        strands("groom",
                {{V3f(0, 0, 0), V3f(0, 0, 0), V3f(0, 0, 3), V3f(0, 0, 3)},
                 {V3f(5, 0, 0), V3f(5, 0, 0), V3f(5, 0, 1), V3f(5, 2, 1), V3f(5, 2, 1)}},
                {V3f(0, 0, 1), V3f(1, 0, 0)});
    // ui_selected is one value per guide and any nonzero value, here 4, marks the guide as
    // selected.
    setValues(*source, "ui_selected", std::vector<int>{0, 4});

    // With one repeated end, one copy is removed from each end of every guide: four points become
    // two and five become three.
    zqFurloStrandSystem system(*source, 1);
    ASSERT_EQ(system.guides().size(), 2u);
    const StrandGuide& first = system.guides()[0];
    EXPECT_EQ(first.points, (std::vector<V3f>{V3f(0, 0, 0), V3f(0, 0, 3)}));
    // segmentLengths starts with 0 for the root and then holds each segment's length; for the
    // second guide (5,0,0) to (5,0,1) is 1 and (5,0,1) to (5,2,1) is 2, summing to the length 3.
    EXPECT_EQ(first.segmentLengths, (std::vector<float>{0.0f, 3.0f}));
    EXPECT_EQ(first.length, 3.0f);
    EXPECT_EQ(first.staticLength, 3.0f);
    // For a groom the reference root is the first kept point and the reference normal copies N; no
    // motion data gives identity rotation and zero offsets.
    EXPECT_EQ(first.rootRef, V3f(0, 0, 0));
    EXPECT_EQ(first.normal, V3f(0, 0, 1));
    EXPECT_EQ(first.normalRef, V3f(0, 0, 1));
    EXPECT_FALSE(first.selected);

    const StrandGuide& second = system.guides()[1];
    EXPECT_EQ(second.points, (std::vector<V3f>{V3f(5, 0, 0), V3f(5, 0, 1), V3f(5, 2, 1)}));
    EXPECT_EQ(second.segmentLengths, (std::vector<float>{0.0f, 1.0f, 2.0f}));
    EXPECT_EQ(second.length, 3.0f);
    EXPECT_EQ(second.rootRef, V3f(5, 0, 0));
    EXPECT_EQ(second.normalRef, V3f(1, 0, 0));
    EXPECT_TRUE(second.selected);
    EXPECT_EQ(second.motionRotation, M33f());
    EXPECT_EQ(second.motionRotationInverse, M33f());
    EXPECT_EQ(second.motionOffset, V3f(0.0f));
    EXPECT_EQ(second.bindOffset, V3f(0.0f));
}

TEST(StrandSystemLoading, ReadsMotionPerGuide)
{
    const GeoObject::Ptr source = uprightGuides({V3f(0, 0, 0), V3f(1, 0, 0)});
    setValues(*source, "motion_offset", std::vector<V3f>{V3f(1, 2, 3), V3f(4, 5, 6)});
    // motion_rotation holds nine floats per guide in row order; the second block is quarterTurn,
    // and the loaded inverse equals its transpose.
    std::vector<float> rotations{1, 0, 0, 0, 1, 0, 0, 0, 1, /* second guide */ 0, 1, 0, -1, 0, 0, 0, 0, 1};
    setValues(*source, "motion_rotation", rotations);

    zqFurloStrandSystem system(*source, 0);
    ASSERT_EQ(system.guides().size(), 2u);
    EXPECT_EQ(system.guides()[0].motionOffset, V3f(1, 2, 3));
    EXPECT_EQ(system.guides()[1].motionOffset, V3f(4, 5, 6));
    EXPECT_EQ(system.guides()[0].motionRotation, M33f());
    EXPECT_EQ(system.guides()[1].motionRotation, quarterTurn());
    EXPECT_EQ(system.guides()[1].motionRotationInverse, quarterTurn().transposed());
}

TEST(StrandSystemLoading, GuideSetTakesItsReferencePoseAndStaticLength)
{
    const GeoObject::Ptr source = uprightGuides({V3f(0, 0, 0), V3f(1, 0, 0)});
    setValues(*source, "Pref", std::vector<V3f>{V3f(7, 0, 0), V3f(8, 0, 0)});
    setValues(*source, "Nref", std::vector<V3f>{V3f(0, 1, 0), V3f(1, 0, 0)});
    setValues(*source, "staticLength", std::vector<float>{4.0f, 5.0f});

    // A groom (system_type 0) ignores Pref, Nref and staticLength: the reference root stays the
    // root point and staticLength is the measured length 1.
    zqFurloStrandSystem groom(*source, 0);
    EXPECT_EQ(groom.guides()[1].rootRef, V3f(1, 0, 0)) << "a groom ignores the reference pose";
    EXPECT_EQ(groom.guides()[1].normalRef, up);
    EXPECT_EQ(groom.guides()[1].staticLength, 1.0f);

    setValues(*source, "system_type", std::vector<int>{1});
    // As a guide set (system_type 1) the same object takes Pref, Nref and staticLength, while
    // normal still comes from N and length from the points.
    zqFurloStrandSystem guideSet(*source, 0);
    ASSERT_EQ(guideSet.guides().size(), 2u);
    EXPECT_EQ(guideSet.guides()[1].rootRef, V3f(8, 0, 0));
    EXPECT_EQ(guideSet.guides()[1].normalRef, V3f(1, 0, 0));
    EXPECT_EQ(guideSet.guides()[1].normal, up);
    EXPECT_EQ(guideSet.guides()[1].staticLength, 5.0f);
    EXPECT_EQ(guideSet.guides()[1].length, 1.0f);
}

TEST(StrandSystemLoading, CollectsPerGuideFloatAttributesAndParts)
{
    const GeoObject::Ptr source = uprightGuides({V3f(0, 0, 0), V3f(1, 0, 0)});
    setValues(*source, "weight", std::vector<float>{0.5f, 1.0f});
    setValues(*source, "part_left", std::vector<float>{1, 0});
    setValues(*source, "part_right", std::vector<float>{0, 1});
    setValues(*source, "part_randomness", std::vector<float>{0.1f, 0.2f});
    // The skipped list mixes a float array with one value for two guides, an int array, and
    // reserved names, none of which may appear among the guide attributes.
    setValues(*source, "short", std::vector<float>{1.0f});
    setValues(*source, "count", std::vector<int>{1, 2});
    setValues(*source, "lockToSurface", std::vector<float>{1, 1});
    setValues(*source, "s", std::vector<float>{1, 1});

    zqFurloStrandSystem system(*source, 0);
    const QZ::AttributeContainer& attributes = system.guideAttributes();
    // Attributes are compared as shared pointers, so the system holds the source's own weight
    // attribute rather than a copy.
    EXPECT_EQ(attributes.getAttribute<float>("weight"), source->getAttribute<float>("weight"));
    EXPECT_TRUE(attributes.hasAttribute("part_left"));
    EXPECT_TRUE(attributes.hasAttribute("part_right"));
    EXPECT_TRUE(attributes.hasAttribute("part_randomness"));
    for (const char* skipped : {"short", "count", "lockToSurface", "s", "P", "N", "numVertices"})
        EXPECT_FALSE(attributes.hasAttribute(skipped)) << skipped;

    ASSERT_EQ(system.partAttributes().size(), 2u);
    std::vector<std::string> partNames;
    // Part attributes follow the order in which the source iterates its attributes, so the
    // expected order is rebuilt from that iteration instead of assuming left before right.
    for (const auto& entry : source->attributes())
        if (entry.first == "part_left" || entry.first == "part_right")
            partNames.push_back(entry.first);
    for (size_t p = 0; p < 2; ++p)
        EXPECT_EQ(system.partAttributes()[p], source->getAttribute<float>(partNames[p])) << "source order";
    // part_randomness is held apart from the parts even though it shares their prefix.
    EXPECT_EQ(system.partRandomnessAttribute(), source->getAttribute<float>("part_randomness"));
}

TEST(StrandSystemLoading, NoGuidesWithoutVertexCountsPositionsOrNormals)
{
    // Removing any one of vertex counts, positions or normals leaves no guides and an empty root
    // tree, and construction still succeeds.
    for (const char* missing : {"numVertices", "P", "N"}) {
        const GeoObject::Ptr source = uprightGuides({V3f(0, 0, 0)});
        source->removeAttribute(missing);
        zqFurloStrandSystem system(*source, 0);
        EXPECT_TRUE(system.guides().empty()) << missing;
        EXPECT_TRUE(system.rootTree()->empty()) << missing;
    }
}

// ------------------------------------------------------------------ binding

TEST(StrandSystemBinding, SnapsGroomRootsOntoTheSurface)
{
    // The quad covers [0,2] by [0,2] at z = 0 with u = x/2 and v = y/2; root (0.5, 1.5, 0.25)
    // snaps to (0.5, 1.5, 0), so bindOffset = snapped minus root = (0, 0, -0.25).
    const GeoObject::Ptr source = uprightGuides({V3f(0.5f, 1.5f, 0.25f), V3f(1.5f, 0.5f, -0.5f)});
    zqFurloStrandSystem system(*source, 0);
    system.setSurface(surfaceOf(squareMesh()));
    ASSERT_TRUE(system.surface());

    const StrandGuide& guide = system.guides()[0];
    expectNear(guide.bindOffset, V3f(0, 0, -0.25f));
    // The mesh has no reference pose, so motionOffset equals the bind offset and the rotation
    // stays identity.
    expectNear(guide.motionOffset, V3f(0, 0, -0.25f));
    EXPECT_EQ(guide.normal, up) << "a groom keeps its own normal";
    EXPECT_EQ(guide.motionRotation, M33f()) << "identity without reference pose";
    EXPECT_EQ(guide.motionRotationInverse, M33f());
    // The second root sits below the quad at z = -0.5, so it is pushed up by 0.5.
    expectNear(system.guides()[1].bindOffset, V3f(0, 0, 0.5f));

    // Binding adds s and t to the guide attributes, one per guide: s = 0.5/2 = 0.25 and t = 1.5/2
    // = 0.75 for the first root, mirrored for the second.
    const std::vector<float> s = system.guideAttributes().getAttribute<float>("s")->values();
    const std::vector<float> t = system.guideAttributes().getAttribute<float>("t")->values();
    ASSERT_EQ(s.size(), 2u);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_NEAR(s[0], 0.25f, 1e-6f);
    EXPECT_NEAR(t[0], 0.75f, 1e-6f);
    EXPECT_NEAR(s[1], 0.75f, 1e-6f);
    EXPECT_NEAR(t[1], 0.25f, 1e-6f);

    // The tree indexes the snapped roots.
    system.buildTrees();
    EXPECT_EQ(system.rootPoints().size(), 2u);
    expectNear(system.rootPoints()[0], V3f(0.5f, 1.5f, 0));
}

TEST(StrandSystemBinding, MotionRotationIsExactlyTheIdentityWithoutReferencePose)
{
    // Fixed seed, 200 roots over the quad at height 0.5; with transforms built but no reference
    // pose, every rotation must be exactly the identity, not merely near it.
    std::mt19937 random(5);
    std::uniform_real_distribution<float> along(0.0f, 2.0f);
    std::vector<V3f> roots(200);
    for (V3f& root : roots)
        root = V3f(along(random), along(random), 0.5f);
    zqFurloStrandSystem system(*uprightGuides(roots), 0);
    const GeoTriMeshFn::Ptr surface = surfaceOf(squareMesh());
    surface->buildTransforms();
    system.setSurface(surface);
    for (size_t i = 0; i < roots.size(); ++i) {
        EXPECT_EQ(system.guides()[i].motionRotation, M33f()) << "guide " << i;
        EXPECT_EQ(system.guides()[i].motionRotationInverse, M33f()) << "guide " << i;
    }
}

TEST(StrandSystemBinding, GuideSetTakesTheSurfaceNormalAndNoBindOffset)
{
    // A guide set gives up its own normal (1,0,0) for the surface normal and records no bind
    // offset.
    const GeoObject::Ptr source = strands("groom", {{V3f(0.5f, 0.5f, 1), V3f(0.5f, 0.5f, 2)}}, {V3f(1, 0, 0)});
    setValues(*source, "system_type", std::vector<int>{1});
    setValues(*source, "Nref", std::vector<V3f>{up});
    zqFurloStrandSystem system(*source, 0);
    system.setSurface(surfaceOf(squareMesh()));

    const StrandGuide& guide = system.guides()[0];
    expectNear(guide.normal, up);
    EXPECT_EQ(guide.bindOffset, V3f(0.0f));
    // The motion offset still moves the loaded root (0.5, 0.5, 1) onto the quad at z = 0, giving
    // (0, 0, -1).
    expectNear(guide.motionOffset, V3f(0, 0, -1));
}

TEST(StrandSystemBinding, GuideFacingAwayFromEveryTriangleKeepsItsBinding)
{
    const GeoObject::Ptr source = uprightGuides({V3f(0.5f, 0.5f, 1)});
    // A downward normal faces away from the +z quad, so the guide is not bound and keeps the
    // motion_offset (9, 9, 9) it loaded.
    setValues(*source, "N", std::vector<V3f>{V3f(0, 0, -1)});
    setValues(*source, "motion_offset", std::vector<V3f>{V3f(9, 9, 9)});
    zqFurloStrandSystem system(*source, 0);
    system.setSurface(surfaceOf(squareMesh()));
    EXPECT_EQ(system.guides()[0].bindOffset, V3f(0.0f));
    EXPECT_EQ(system.guides()[0].motionOffset, V3f(9, 9, 9));
}

TEST(StrandSystemBinding, MotionFollowsTheSurfacePose)
{
    // The current pose lifts the square by 1: every point offset is (0, 0, 1).
    const GeoObject::Ptr mesh = squareMesh("skin", V3f(0, 0, 1));
    // Pref holds the quad at z = 0 while P is lifted to z = 1, so every point moves by (0, 0, 1)
    // from reference to current pose.
    setValues(*mesh, "Pref", std::vector<V3f>{V3f(0, 0, 0), V3f(2, 0, 0), V3f(2, 2, 0), V3f(0, 2, 0)});
    setValues(*mesh, "N", std::vector<V3f>(4, up));
    setValues(*mesh, "Nref", std::vector<V3f>(4, up));
    const GeoTriMeshFn::Ptr surface = surfaceOf(mesh);
    // Transforms are built before setSurface in every test that relies on a reference pose.
    surface->buildTransforms();

    zqFurloStrandSystem system(*uprightGuides({V3f(0.5f, 1.5f, 0.25f)}), 0);
    system.setSurface(surface);
    const StrandGuide& guide = system.guides()[0];
    // The root (0.5, 1.5, 0.25) binds to the current quad at z = 1: bindOffset 0.75, and
    // motionOffset adds the pose shift 1 to give 1.75.
    expectNear(guide.bindOffset, V3f(0, 0, 0.75f));
    expectNear(guide.motionOffset, V3f(0, 0, 1.75f));
    expectNear(guide.motionRotation, M33f());
}

TEST(StrandSystemBinding, MotionRotationTurnsReferenceIntoCurrentDirections)
{
    // The current pose turns the reference square [-1, 1]^2 a quarter about z.
    auto mesh = boost::make_shared<GeoObject>("skin", QZ::KindMesh);
    const std::vector<V3f> reference{V3f(-1, -1, 0), V3f(1, -1, 0), V3f(1, 1, 0), V3f(-1, 1, 0)};
    std::vector<V3f> current;
    for (const V3f& p : reference)
        current.push_back(p * quarterTurn());
    setValues(*mesh, "P", current);
    setValues(*mesh, "Pref", reference);
    setValues(*mesh, "N", std::vector<V3f>(4, up));
    setValues(*mesh, "Nref", std::vector<V3f>(4, up));
    // One quad face with vertex ids, u and v given by hand, since squareMesh is not used for this
    // turned pose.
    setValues(*mesh, "numFaceVertices", std::vector<int>{4});
    setValues(*mesh, "vertexId", std::vector<int>{0, 1, 2, 3});
    setValues(*mesh, "u", std::vector<float>{0, 1, 1, 0});
    setValues(*mesh, "v", std::vector<float>{0, 0, 1, 1});
    const GeoTriMeshFn::Ptr surface = surfaceOf(mesh);
    surface->buildTransforms();

    zqFurloStrandSystem system(*uprightGuides({V3f(0.5f, 0.25f, 0.5f)}), 0);
    system.setSurface(surface);
    const StrandGuide& guide = system.guides()[0];
    // The rotation maps reference directions to current ones: x goes to y while z is unchanged;
    // the inverse must equal the transpose with zero tolerance.
    expectNear(V3f(1, 0, 0) * guide.motionRotation, V3f(0, 1, 0), 1e-4f);
    expectNear(up * guide.motionRotation, up, 1e-4f);
    expectNear(guide.motionRotationInverse, guide.motionRotation.transposed(), 0.0f);
}

TEST(StrandSystemBinding, SameSurfaceNameKeepsSurfaceAndTreeButBindsAgain)
{
    zqFurloStrandSystem system(*uprightGuides({V3f(0.5f, 0.5f, 1)}), 0);
    // The first surface is named skin, like the lifted copy given next.
    const GeoTriMeshFn::Ptr first = surfaceOf(squareMesh("skin"));
    system.setSurface(first);
    const auto tree = system.rootTree();

    system.guides()[0].rootRef = V3f(0.5f, 0.5f, 3);
    // A surface with the same name keeps the first surface object and its root tree but binds
    // again: the root moved to z = 3 snaps to the kept quad at z = 0, giving -3 rather than 10 -
    // 3.
    system.setSurface(surfaceOf(squareMesh("skin", V3f(0, 0, 10))));
    EXPECT_EQ(system.surface(), first);
    EXPECT_EQ(system.rootTree(), tree);
    // Bound again, to the kept surface.
    expectNear(system.guides()[0].bindOffset, V3f(0, 0, -3));

    const GeoTriMeshFn::Ptr other = surfaceOf(squareMesh("other", V3f(0, 0, 10)));
    // A different name replaces the surface and rebuilds the tree: the root at z = 3 now snaps to
    // z = 10, an offset of 7.
    system.setSurface(other);
    EXPECT_EQ(system.surface(), other);
    EXPECT_NE(system.rootTree(), tree);
    expectNear(system.guides()[0].bindOffset, V3f(0, 0, 7));
    expectNear(system.rootPoints()[0], V3f(0.5f, 0.5f, 10));
}

TEST(StrandSystemBinding, SurfaceWithoutPointsLeavesTheSystemUnbound)
{
    zqFurloStrandSystem system(*uprightGuides({V3f(0.5f, 0.5f, 1)}), 0);
    const auto tree = system.rootTree();
    // A mesh without points prints a diagnostic, captured here, and leaves the system without a
    // surface and the bind offset at zero.
    stderrOf([&] { system.setSurface(surfaceOf(boost::make_shared<GeoObject>("empty", QZ::KindMesh))); });
    EXPECT_FALSE(system.surface());
    EXPECT_EQ(system.guides()[0].bindOffset, V3f(0.0f));
    EXPECT_NE(system.rootTree(), tree) << "the tree is cleared and built again";
    // A null surface pointer also leaves the system unbound.
    system.setSurface(GeoTriMeshFn::Ptr());
    EXPECT_FALSE(system.surface());
}

// ------------------------------------------------------------ groom weights

TEST(GroomWeights, InverseSquaredDistanceNormalised)
{
    // Guides at (0,0,0), (2,0,0) and (1,3,0); the first fibre at (1,0,0) is 1, 1 and 9 away in
    // squared distance, and the second fibre sits exactly on guide 2's root.
    zqFurloStrandSystem system(*uprightGuides({V3f(0, 0, 0), V3f(2, 0, 0), V3f(1, 3, 0)}), 0);
    const GeoObject::Ptr fur = fibresAt({V3f(1, 0, 0), V3f(1, 3, 0)});
    const auto state = computeGuideWeights(system, *fur, 2, 0, 0);
    ASSERT_TRUE(state);

    // Squared distances 1, 1 and 9: weights in the ratio 1 : 1 : 1/9.
    const Influences first = influencesOf(*state, 0);
    EXPECT_EQ(first.total, 1.0f);
    const std::map<int, float> weights = first.byGuide();
    ASSERT_EQ(weights.size(), 3u);
    // Raw weights 1, 1 and 1/9 sum to 19/9, so they normalise to 9/19, 9/19 and 1/19.
    EXPECT_NEAR(weights.at(0), 9.0f / 19.0f, 1e-6f);
    EXPECT_NEAR(weights.at(1), 9.0f / 19.0f, 1e-6f);
    EXPECT_NEAR(weights.at(2), 1.0f / 19.0f, 1e-6f);
    EXPECT_EQ(first.guides[2], 2) << "nearest first";

    // On a guide root the epsilon keeps the weight finite and dominant.
    const Influences second = influencesOf(*state, 1);
    // The other two guides are each 10 away in squared distance, so their share next to the guide
    // on which the fibre sits is tiny.
    EXPECT_EQ(second.guides[0], 2);
    EXPECT_GT(second.weights[0], 0.999999f);
    EXPECT_EQ(second.total, 1.0f);
}

TEST(GroomWeights, FewerGuidesThanNineLeaveTheOtherSlotsZero)
{
    // Guides at x = 0 and x = 3 and a fibre at x = 1: squared distances 1 and 4, raw weights 1 and
    // 1/4, normalised to 0.8 and 0.2; slots 2 to 8 stay at guide 0 with weight 0.
    zqFurloStrandSystem system(*uprightGuides({V3f(0, 0, 0), V3f(3, 0, 0)}), 0);
    const auto fibres = weigh(system, {V3f(1, 0, 0)});
    ASSERT_EQ(fibres.size(), 1u);
    for (size_t k = 2; k < 9; ++k) {
        EXPECT_EQ(fibres[0].guides[k], 0) << "slot " << k;
        EXPECT_EQ(fibres[0].weights[k], 0.0f) << "slot " << k;
    }
    EXPECT_NEAR(fibres[0].weights[0], 0.8f, 1e-6f);
    EXPECT_NEAR(fibres[0].weights[1], 0.2f, 1e-6f);
}

TEST(GroomWeights, NineNearestOfManyGuides)
{
    std::vector<V3f> roots;
    // Twenty guides at x = 0 to 19 and a fibre at the origin: the nine nearest are guides 0 to 8,
    // so the highest index kept is 8.
    for (int i = 0; i < 20; ++i)
        roots.emplace_back(float(i), 0.0f, 0.0f);
    zqFurloStrandSystem system(*uprightGuides(roots), 0);
    const auto fibres = weigh(system, {V3f(0, 0, 0)});
    const std::map<int, float> weights = fibres[0].byGuide();
    ASSERT_EQ(weights.size(), 9u);
    EXPECT_EQ(weights.rbegin()->first, 8);
}

TEST(GroomWeights, FacingDecidesWhichGuidesCount)
{
    const GeoObject::Ptr source = uprightGuides({V3f(0, 0, 0), V3f(2, 0, 0)});
    // Guide 1 points down while guide 0 points up.
    setValues(*source, "N", std::vector<V3f>{V3f(0, 0, 1), V3f(0, 0, -1)});
    zqFurloStrandSystem system(*source, 0);

    // An upward fibre takes only guide 0, which alone then normalises to 1.
    const auto facingUp = weigh(system, {V3f(1, 0, 0)}, up);
    EXPECT_EQ(facingUp[0].byGuide(), (std::map<int, float>{{0, 1.0f}}));
    EXPECT_EQ(facingUp[0].total, 1.0f);

    // A sideways fibre normal takes no guide at all, not even the upward one, and its total stays
    // 0.
    const auto sideways = weigh(system, {V3f(1, 0, 0)}, V3f(1, 0, 0));
    EXPECT_EQ(sideways[0].total, 0.0f);
    EXPECT_EQ(sideways[0].weights, std::vector<float>(9, 0.0f));
}

TEST(GroomWeights, FibreFacingAwayFromAllGuidesGetsNothing)
{
    zqFurloStrandSystem system(*uprightGuides({V3f(0, 0, 0), V3f(2, 0, 0), V3f(0, 2, 0)}), 0);
    // A downward fibre among upward guides gets nothing: all nine weights and the total are 0.
    const auto fibres = weigh(system, {V3f(1, 1, 0)}, V3f(0, 0, -1));
    EXPECT_EQ(fibres[0].total, 0.0f);
    EXPECT_EQ(fibres[0].weights, std::vector<float>(9, 0.0f));
}

TEST(GroomWeights, RadiusOfInfluenceCutsOffStrictlyBeyond)
{
    struct Case
    {
        float radius;
        std::map<int, float> expected;
        float total;
    };
    // Squared distances from the fibre: 1 to guide 0, 4 to guide 1.
    const std::vector<Case> cases{
        {0.0f, {{0, 0.8f}, {1, 0.2f}}, 1.0f},
        {2.0f, {{0, 0.8f}, {1, 0.2f}}, 1.0f},
        {1.0f, {{0, 1.0f}}, 1.0f},
        {0.99f, {}, 0.0f},
    };
    for (const Case& c : cases) {
        const GeoObject::Ptr source = uprightGuides({V3f(1, 0, 0), V3f(-2, 0, 0)});
        setValues(*source, "radiusOfInfluence", std::vector<float>{c.radius});
        zqFurloStrandSystem system(*source, 0);
        const auto fibres = weigh(system, {V3f(0, 0, 0)});
        const std::map<int, float> weights = fibres[0].byGuide();
        ASSERT_EQ(weights.size(), c.expected.size()) << "radius " << c.radius;
        for (const auto& [guide, weight] : c.expected)
            EXPECT_NEAR(weights.at(guide), weight, 1e-6f) << "radius " << c.radius;
        EXPECT_EQ(fibres[0].total, c.total) << "radius " << c.radius;
    }
}

TEST(GroomWeights, ResultDoesNotDependOnTheThreadCount)
{
    // Fixed seeds give 200 guides and 5000 fibres on a 10 by 10 area; fibres sit slightly above
    // the guides.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> along(0.0f, 10.0f);
    std::vector<V3f> roots(200), fibres(5000);
    for (V3f& p : roots)
        p = V3f(along(random), along(random), 0.0f);
    for (V3f& p : fibres)
        p = V3f(along(random), along(random), 0.1f);
    const GeoObject::Ptr source = uprightGuides(roots);
    zqFurloStrandSystem system(*source, 0);

    auto run = [&](size_t threads) {
        // The limit lasts only for the lambda call, so each run uses its own parallelism.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        // The fibre normal is tilted but still faces the upward guides, so every fibre's total
        // ends at 1.
        const GeoObject::Ptr fur = fibresAt(fibres, V3f(0.1f, 0, 1));
        const auto state = computeGuideWeights(system, *fur, fibres.size(), 5, 7);
        return std::make_tuple(state->indices->values(), state->weights->values(), state->totalWeight->values());
    };
    const auto one = run(1);
    const auto two = run(2);
    // The arrays from one and two threads must be equal element for element, with graph seed 5 and
    // node id 7 the same in both runs.
    EXPECT_TRUE(one == two);
    EXPECT_EQ(std::get<2>(one), std::vector<float>(fibres.size(), 1.0f));
}

// --------------------------------------------------------- influence attributes

TEST(GuideWeightAttributes, AreNamedSizedAndFlagged)
{
    zqFurloStrandSystem system(*uprightGuides({V3f(0, 0, 0)}, "body"), 0);
    const GeoObject::Ptr fur = fibresAt({V3f(1, 0, 0), V3f(2, 0, 0), V3f(3, 0, 0)});
    const auto state = computeGuideWeights(system, *fur, 3, 0, 0);
    ASSERT_TRUE(state);
    // The attributes are named after the system: body_indicies, body_weights and body_totalWeight,
    // and the state holds the very attributes placed on the fibre object.
    EXPECT_EQ(state->indices, fur->getAttribute<int>("body_indicies"));
    EXPECT_EQ(state->weights, fur->getAttribute<float>("body_weights"));
    EXPECT_EQ(state->totalWeight, fur->getAttribute<float>("body_totalWeight"));
    // Nine slots per fibre give 27 values for three fibres, while the total has one value per
    // fibre.
    EXPECT_EQ(state->indices->size(), 27u);
    EXPECT_EQ(state->weights->size(), 27u);
    EXPECT_EQ(state->totalWeight->size(), 3u);
    const std::vector<boost::shared_ptr<QZ::AttributeBase>> created{state->indices, state->weights,
                                                                    state->totalWeight};
    for (const auto& attribute : created)
        EXPECT_EQ(attribute->flags() & 0x8u, 0x8u);
}

TEST(GuideWeightAttributes, ReusedWhenTheSizesMatch)
{
    zqFurloStrandSystem system(*uprightGuides({V3f(0, 0, 0)}), 0);
    const GeoObject::Ptr fur = fibresAt({V3f(1, 0, 0), V3f(2, 0, 0)});
    const auto first = computeGuideWeights(system, *fur, 2, 0, 0);
    // Writing 42 into the first weight marks whether the next call computes again.
    first->weights->writableValues()[0] = 42.0f;

    // Same fibre count: the existing attributes are reused and the 42 survives, so nothing is
    // computed again.
    const auto second = computeGuideWeights(system, *fur, 2, 0, 0);
    EXPECT_EQ(second->weights, first->weights);
    EXPECT_EQ(second->weights->values()[0], 42.0f) << "not computed again";

    // One fibre fewer: the sizes no longer match and everything is redone.
    const auto third = computeGuideWeights(system, *fur, 1, 0, 0);
    EXPECT_NE(third->weights, first->weights);
    EXPECT_EQ(third->weights->size(), 9u);
    // With a single guide the first slot of the only fibre gets the whole weight 1.
    EXPECT_EQ(third->weights->values()[0], 1.0f);
}

TEST(GuideWeightAttributes, RecreatedWhenOneHasTheWrongSizeOrType)
{
    zqFurloStrandSystem system(*uprightGuides({V3f(0, 0, 0)}), 0);
    for (const auto& damage : std::vector<std::function<void(GeoObject&)>>{
             [](GeoObject& fur) { fur.createAttribute<float>("groom_totalWeight", 5, 0); },
             [](GeoObject& fur) { fur.createAttribute<float>("groom_indicies", 9, 0); },
         }) {
        const GeoObject::Ptr fur = fibresAt({V3f(1, 0, 0)});
        computeGuideWeights(system, *fur, 1, 0, 0)->weights->writableValues()[0] = 42.0f;
        damage(*fur);
        const auto state = computeGuideWeights(system, *fur, 1, 0, 0);
        // Either damage makes the next call redo everything: 42 is replaced by 1 and an int
        // indices attribute is back on the object.
        EXPECT_EQ(state->weights->values()[0], 1.0f);
        EXPECT_EQ(state->totalWeight->size(), 1u);
        EXPECT_EQ(fur->getAttribute<int>("groom_indicies"), state->indices);
    }
}

TEST(GuideWeightAttributes, NoneWithoutReferencePositionsOrNormals)
{
    zqFurloStrandSystem system(*uprightGuides({V3f(0, 0, 0)}), 0);
    for (const char* missing : {"Pref", "Nref"}) {
        const GeoObject::Ptr fur = fibresAt({V3f(1, 0, 0)});
        fur->removeAttribute(missing);
        // Without Pref or Nref no state is returned and no weights attribute is created.
        EXPECT_FALSE(computeGuideWeights(system, *fur, 1, 0, 0)) << missing;
        EXPECT_FALSE(fur->hasAttribute("groom_weights")) << missing;
    }
}

TEST(GuideWeightAttributes, SystemWithoutGuidesLeavesZeros)
{
    const GeoObject::Ptr source = uprightGuides({V3f(0, 0, 0)});
    // Without N the system has no guides, but weighing still creates the attributes and fills them
    // with zeros.
    source->removeAttribute("N");
    zqFurloStrandSystem system(*source, 0);
    const auto fibres = weigh(system, {V3f(1, 0, 0)});
    ASSERT_EQ(fibres.size(), 1u);
    EXPECT_EQ(fibres[0].total, 0.0f);
    EXPECT_EQ(fibres[0].weights, std::vector<float>(9, 0.0f));
}

// -------------------------------------------------------- guide-set weights

namespace {

/// A guide set of upright guides with the given radii and weights.
GeoObject::Ptr guideSet(const std::vector<V3f>& roots, float inner, float outer, float weight, int maxInfluences)
{
    // Guide sets here are named sim, so their weights attributes carry that prefix.
    const GeoObject::Ptr source = uprightGuides(roots, "sim");
    const size_t n = roots.size();
    setValues(*source, "system_type", std::vector<int>{1});
    setValues(*source, "maxNumberOfGuideInfluences", std::vector<int>{maxInfluences});
    // innerRadius, outerRadius and weight are per-guide arrays, one value each.
    setValues(*source, "innerRadius", std::vector<float>(n, inner));
    setValues(*source, "outerRadius", std::vector<float>(n, outer));
    setValues(*source, "weight", std::vector<float>(n, weight));
    return source;
}

} // namespace

TEST(GuideSetWeights, LinearFalloffInSquaredDistance)
{
    // One guide with weight 0.5, inner radius 1 and outer radius 2.
    zqFurloStrandSystem system(*guideSet({V3f(0, 0, 0)}, 1.0f, 2.0f, 0.5f, 9), 0);
    struct Case
    {
        V3f root;
        float weight;
    };
    // Squared distances 0.25, 1 (= r^2), 2.5, 4 (= R^2) and 9.
    const std::vector<Case> cases{{V3f(0.5f, 0, 0), 0.5f},
                                  {V3f(1, 0, 0), 0.5f},
                                  {V3f(1.5f, 0.5f, 0), 0.25f},
                                  {V3f(2, 0, 0), 0.0f},
                                  {V3f(3, 0, 0), 0.0f}};
    std::vector<V3f> roots;
    for (const Case& c : cases)
        roots.push_back(c.root);
    const auto fibres = weigh(system, roots);
    ASSERT_EQ(fibres.size(), cases.size());
    for (size_t j = 0; j < cases.size(); ++j) {
        EXPECT_NEAR(fibres[j].weights[0], cases[j].weight, 1e-6f) << "fibre " << j;
        EXPECT_NEAR(fibres[j].total, cases[j].weight, 1e-6f) << "a total below 1 is kept";
    }
}

TEST(GuideSetWeights, NormalisedOnlyAboveOne)
{
    // Two guides of weight 1 each lie 0.25 from the fibre, inside the inner radius, so the raw sum
    // is 2 and normalises to 0.5 each with total 1.
    zqFurloStrandSystem system(*guideSet({V3f(0, 0, 0), V3f(0.5f, 0, 0)}, 1.0f, 2.0f, 1.0f, 9), 0);
    const auto fibres = weigh(system, {V3f(0.25f, 0, 0)});
    EXPECT_EQ(fibres[0].total, 1.0f);
    EXPECT_NEAR(fibres[0].weights[0], 0.5f, 1e-6f);
    EXPECT_NEAR(fibres[0].weights[1], 0.5f, 1e-6f);
}

TEST(GuideSetWeights, GuideFacingAwayGivesNothing)
{
    const GeoObject::Ptr source = guideSet({V3f(0, 0, 0)}, 1.0f, 2.0f, 1.0f, 9);
    // The guide points down while the fibre faces up, so it contributes nothing.
    setValues(*source, "N", std::vector<V3f>{V3f(0, 0, -1)});
    zqFurloStrandSystem system(*source, 0);
    const auto fibres = weigh(system, {V3f(0.5f, 0, 0)});
    EXPECT_EQ(fibres[0].weights[0], 0.0f);
    EXPECT_EQ(fibres[0].total, 0.0f);
}

TEST(GuideSetWeights, InfluenceCountFollowsTheSetting)
{
    std::vector<V3f> roots;
    // Twelve guides within 0.11 of the origin, all inside the inner radius, each with weight 0.1.
    for (int i = 0; i < 12; ++i)
        roots.emplace_back(0.01f * float(i), 0.0f, 0.0f);
    // Settings 0 and -2 fill no slot, 30 is clamped to the nine slots, and each total is 0.1 times
    // the slots filled since at most 0.9 is never normalised.
    for (const auto& [setting, filled] : std::vector<std::pair<int, size_t>>{{0, 0}, {-2, 0}, {1, 1}, {4, 4}, {9, 9}, {30, 9}}) {
        zqFurloStrandSystem system(*guideSet(roots, 1.0f, 2.0f, 0.1f, setting), 0);
        const auto fibres = weigh(system, {V3f(0, 0, 0)});
        EXPECT_EQ(fibres[0].byGuide().size(), filled) << "setting " << setting;
        EXPECT_NEAR(fibres[0].total, 0.1f * float(filled), 1e-5f) << "setting " << setting;
    }
}

TEST(GuideSetWeights, MissingRadiiAreReportedAndGiveNothing)
{
    const GeoObject::Ptr source = guideSet({V3f(0, 0, 0)}, 1.0f, 2.0f, 1.0f, 9);
    // Without outerRadius the error names the attribute and the fibre still gets a zero total.
    source->removeAttribute("outerRadius");
    zqFurloStrandSystem system(*source, 0);
    std::vector<Influences> fibres;
    const std::string errors = stderrOf([&] { fibres = weigh(system, {V3f(0.5f, 0, 0)}); });
    EXPECT_NE(errors.find("outerRadius"), std::string::npos) << errors;
    ASSERT_EQ(fibres.size(), 1u);
    EXPECT_EQ(fibres[0].total, 0.0f);
}

// ------------------------------------------------------------ part selection

namespace {

/// Two guides at x = -1 and x = 1, part_left = (1, 0), part_right = (0, 1).
GeoObject::Ptr twoPartGroom()
{
    // Guide 0 at x = -1 belongs to part_left and guide 1 at x = 1 to part_right.
    const GeoObject::Ptr source = uprightGuides({V3f(-1, 0, 0), V3f(1, 0, 0)});
    setValues(*source, "part_left", std::vector<float>{1, 0});
    setValues(*source, "part_right", std::vector<float>{0, 1});
    return source;
}

/// The guide (0 or 1) whose value in `part` is 1.
int guideOfPart(const boost::shared_ptr<QZ::Attribute<float>>& part)
{
    // Reads guide 0's value in the part: 1 means the part belongs to guide 0, anything else
    // assigns it to guide 1.
    return part->values()[0] == 1.0f ? 0 : 1;
}

} // namespace

TEST(PartSelection, TheGreaterScoreWinsAndTheWeightsFollowItsPart)
{
    zqFurloStrandSystem system(*twoPartGroom(), 0);
    // Nearer the left guide: weights 0.9 / 0.1 before the part choice.
    const auto fibres = weigh(system, {V3f(-0.5f, 0, 0), V3f(0.5f, 0, 0)});
    EXPECT_EQ(fibres[0].byGuide(), (std::map<int, float>{{0, 1.0f}}));
    EXPECT_EQ(fibres[1].byGuide(), (std::map<int, float>{{1, 1.0f}}));
    EXPECT_EQ(fibres[0].total, 1.0f);
}

TEST(PartSelection, EqualScoresGoToTheFirstPartInAttributeOrder)
{
    zqFurloStrandSystem system(*twoPartGroom(), 0);
    // Which guide the first part belongs to depends on attribute order, so it is looked up rather
    // than assumed.
    const int firstGuide = guideOfPart(system.partAttributes()[0]);
    // Both fibres lie at equal distances from the two guides, so the part scores tie.
    const auto fibres = weigh(system, {V3f(0, 0, 0), V3f(0, 5, 0)});
    for (const Influences& fibre : fibres)
        EXPECT_EQ(fibre.byGuide(), (std::map<int, float>{{firstGuide, 1.0f}}));
}

TEST(PartSelection, RandomnessDrawsOncePerPartFromTheBlockGenerator)
{
    const GeoObject::Ptr source = twoPartGroom();
    setValues(*source, "partRandomness", std::vector<float>{1.0f});
    zqFurloStrandSystem system(*source, 0);
    const int firstGuide = guideOfPart(system.partAttributes()[0]);

    // Equal scores 0.5 become 0.5 (1 - r): the part with the smaller draw
    // wins. One block covers these fibres; its generator is seeded with
    // graph seed + node id + 0.
    const std::vector<V3f> roots(50, V3f(0, 0, 0));
    const auto fibres = weigh(system, roots, up, 11, 31);
    // Mirrors the block generator, seeded with 11 + 31: two draws per fibre in part order, fibres
    // in order; a tie or a smaller first draw goes to the first part.
    Imath::Rand32 random(11 + 31);
    int firstWins = 0;
    for (size_t j = 0; j < roots.size(); ++j) {
        const float first = random.nextf();
        const float second = random.nextf();
        const int winner = first <= second ? firstGuide : 1 - firstGuide;
        firstWins += winner == firstGuide;
        EXPECT_EQ(fibres[j].byGuide(), (std::map<int, float>{{winner, 1.0f}})) << "fibre " << j;
    }
    // Both outcomes must occur among the 50 fibres, so the randomness is actually applied.
    EXPECT_GT(firstWins, 0);
    EXPECT_LT(firstWins, 50);
}

TEST(PartSelection, PerGuideRandomnessReplacesTheSetting)
{
    const GeoObject::Ptr source = twoPartGroom();
    setValues(*source, "partRandomness", std::vector<float>{1.0f});
    // Per-guide randomness 0 overrides the setting 1, so the tie always goes to the first part.
    setValues(*source, "part_randomness", std::vector<float>{0.0f, 0.0f});
    zqFurloStrandSystem system(*source, 0);
    ASSERT_EQ(system.partAttributes().size(), 2u) << "part_randomness is not a part";
    const int firstGuide = guideOfPart(system.partAttributes()[0]);
    const auto fibres = weigh(system, std::vector<V3f>(20, V3f(0, 0, 0)), up, 11, 31);
    for (const Influences& fibre : fibres)
        EXPECT_EQ(fibre.byGuide(), (std::map<int, float>{{firstGuide, 1.0f}}));
}

TEST(PartSelection, PerGuideRandomnessIsWeightedByTheInfluences)
{
    const GeoObject::Ptr source = twoPartGroom();
    setValues(*source, "part_randomness", std::vector<float>{1.0f, 1.0f});
    zqFurloStrandSystem system(*source, 0);
    const int firstGuide = guideOfPart(system.partAttributes()[0]);

    // Weights 0.9 (left) and 0.1 (right) give the randomness 0.9 + 0.1 = 1
    // and the scores 0.9 (1 - r) and 0.1 (1 - r'), in part order.
    const std::vector<V3f> roots(300, V3f(-0.5f, 0, 0));
    const auto fibres = weigh(system, roots, up, 2, 3);
    Imath::Rand32 random(2 + 3);
    int rightWins = 0;
    for (size_t j = 0; j < roots.size(); ++j) {
        float draws[2];
        for (float& draw : draws)
            draw = random.nextf();
        // Draws are taken in part order, so the left part's draw is the first one only when the
        // left part comes first.
        const double left = 0.9 * (1.0 - draws[firstGuide == 0 ? 0 : 1]);
        const double right = 0.1 * (1.0 - draws[firstGuide == 0 ? 1 : 0]);
        // Near ties are skipped so the check does not hang on rounding differences between this
        // double arithmetic and the code's own.
        if (std::abs(left - right) < 1e-4)
            continue;
        const int winner = right > left ? 1 : 0;
        rightWins += winner;
        EXPECT_EQ(fibres[j].byGuide(), (std::map<int, float>{{winner, 1.0f}})) << "fibre " << j;
    }
    // Despite its weight of only 0.1, the right part must win for some fibres.
    EXPECT_GT(rightWins, 0);
}

TEST(PartSelection, WinningPartWithoutValueLeavesTheUnnormalisedSum)
{
    const GeoObject::Ptr source = uprightGuides({V3f(-1, 0, 0), V3f(1, 0, 0)});
    // The only part has value 0 for both guides; the fibre gets no weight and a total of 0.
    setValues(*source, "part_only", std::vector<float>{0, 0});
    zqFurloStrandSystem system(*source, 0);
    const auto fibres = weigh(system, {V3f(0, 0, 0)});
    EXPECT_EQ(fibres[0].total, 0.0f);
    EXPECT_EQ(fibres[0].weights, std::vector<float>(9, 0.0f));
}

// ---------------------------------------------------------- curve evaluation

TEST(GuideCurve, PointAtLengthOnAStraightLine)
{
    // The straight guide has unit segments, so lengths map directly to x.
    const StrandGuide guide = straightGuide();
    ASSERT_EQ(guide.length, 3.0f);
    // Catmull-Rom with the end points repeated: in the first segment
    // x(t) = -0.5 t^3 + t^2 + 0.5 t, so x(0.5) = 0.4375; inner segments are exact.
    const std::vector<std::pair<float, float>> cases{
        {-1.0f, 0.0f}, {0.0f, 0.0f}, {0.5f, 0.4375f}, {1.0f, 1.0f}, {1.5f, 1.5f},
        {2.5f, 2.5625f}, {3.0f, 3.0f}, {5.0f, 5.0f}};
    // Length -1 clamps to the root, length 2.5 mirrors the first segment as 3 - 0.4375 = 2.5625,
    // and length 5 runs on along the end tangent to x = 5.
    for (const auto& [x, expected] : cases)
        expectNear(guide.pointAtLength(x), V3f(expected, 0, 0), 1e-6f);
}

TEST(GuideCurve, PointAtLengthOnABend)
{
    const StrandGuide guide = bentGuide();
    ASSERT_EQ(guide.length, 2.0f);
    // t = 0.5 weights: -1/16, 9/16, 9/16, -1/16.
    expectNear(guide.pointAtLength(0.5f), V3f(0.5f, -0.0625f, 0));
    expectNear(guide.pointAtLength(1.0f), V3f(1, 0, 0));
    // On the second segment P0, P1, P2, P2: x = 9/16 + 9/16 - 1/16 = 1.0625 and y = 9/16 - 1/16 =
    // 0.5.
    expectNear(guide.pointAtLength(1.5f), V3f(1.0625f, 0.5f, 0));
    // Beyond the end along the end tangent (0, 1, 0).
    expectNear(guide.pointAtLength(3.0f), V3f(1, 2, 0));
    // Lengths at or before the root return the root exactly, unlike the tangent, which keeps
    // extrapolating backwards.
    EXPECT_EQ(guide.pointAtLength(0.0f), V3f(0, 0, 0));
    EXPECT_EQ(guide.pointAtLength(-2.0f), V3f(0, 0, 0));
}

TEST(GuideCurve, TangentAtLengthOnABend)
{
    const StrandGuide guide = bentGuide();
    // At length 0 the tangent is the first segment's direction, at 1 it halves the corner, and
    // from 2 on it is the end direction.
    expectNear(guide.tangentAtLength(0.0f), V3f(1, 0, 0));
    // t = 0.5 derivative weights: 1/8, -11/8, 11/8, -1/8.
    expectNear(guide.tangentAtLength(0.5f), V3f(1.25f, -0.125f, 0).normalized());
    expectNear(guide.tangentAtLength(1.0f), V3f(1, 1, 0).normalized());
    expectNear(guide.tangentAtLength(2.0f), V3f(0, 1, 0));
    expectNear(guide.tangentAtLength(7.0f), V3f(0, 1, 0)); // clamped to the length
}

TEST(GuideCurve, TangentBeforeTheRootFollowsTheFirstSegmentsSplineBack)
{
    const StrandGuide guide = bentGuide();
    // t = -0.5 derivative weights on P0, P0, P1, P2: -1.875, 3.625, -2.625, 0.875.
    expectNear(guide.tangentAtLength(-0.5f), V3f(-1.75f, 0.875f, 0).normalized());
    // Far back the t² term 3 P0 - 4.5 P1 + 1.5 P2 leads, and nothing overflows.
    expectNear(guide.tangentAtLength(-3e38f), V3f(-2, 1, 0).normalized());
    // The same bend scaled by 1e-30 and queried at -1e30 must lead in the same direction, so
    // extreme lengths and tiny segments still give a finite unit tangent.
    const StrandGuide tiny = guideThrough({V3f(0, 0, 0), V3f(1e-30f, 0, 0), V3f(1e-30f, 1e-30f, 0)});
    expectNear(tiny.tangentAtLength(-1e30f), V3f(-2, 1, 0).normalized());
    // A first segment of no length gives t = 0 before the root.
    const StrandGuide doubled = guideThrough({V3f(0, 0, 0), V3f(0, 0, 0), V3f(0, 1, 0)});
    expectNear(doubled.tangentAtLength(-1.0f), doubled.tangentAtLength(0.0f));
}

TEST(GuideCurve, ShortGuides)
{
    const V3f normal(0, 1, 0);
    // A single point has no segments; its curve runs along its normal from the point: (1,1,1) + 2
    // (0,1,0) = (1,3,1).
    const StrandGuide single = guideThrough({V3f(1, 1, 1)}, normal);
    EXPECT_TRUE(single.segmentLengths.empty());
    EXPECT_EQ(single.pointAtLength(2.0f), V3f(1, 3, 1));
    EXPECT_EQ(single.tangentAtLength(0.5f), normal);

    // A two-point guide extrapolates linearly at both ends, so length -1 gives (0,0,-1) rather
    // than clamping to the root.
    const StrandGuide pair = guideThrough({V3f(0, 0, 0), V3f(0, 0, 2)}, normal);
    EXPECT_EQ(pair.pointAtLength(3.0f), V3f(0, 0, 3));
    EXPECT_EQ(pair.pointAtLength(-1.0f), V3f(0, 0, -1));
    expectNear(pair.tangentAtLength(1.0f), V3f(0, 0, 1));

    // Two equal points give no direction, so the normal is used: (0,0,0) + 2 (0,1,0).
    const StrandGuide collapsed = guideThrough({V3f(0, 0, 0), V3f(0, 0, 0)}, normal);
    EXPECT_EQ(collapsed.pointAtLength(2.0f), V3f(0, 2, 0));

    StrandGuide empty = guideThrough({}, normal);
    // An empty guide starts from its reference root: (5,0,0) + 1 (0,1,0).
    empty.rootRef = V3f(5, 0, 0);
    EXPECT_EQ(empty.pointAtLength(1.0f), V3f(5, 1, 0));
    EXPECT_EQ(empty.tangentAtLength(1.0f), normal);
}

TEST(GuideCurve, MovedPointTurnsAboutTheRootThenOffsets)
{
    StrandGuide guide = guideThrough({V3f(10, 0, 0), V3f(11, 0, 0), V3f(11, 1, 0)});
    // setMotionRotation is used rather than writing the field, so the inverse is set as well.
    guide.setMotionRotation(quarterTurn());
    guide.motionOffset = V3f(0, 0, 5);
    // pointAtLength(3) = (11, 2, 0); (1, 2, 0) turned is (-2, 1, 0).
    expectNear(guide.movedPointAtLength(3.0f), V3f(8, 1, 5));
    expectNear(guide.movedPointAtLength(0.0f), V3f(10, 0, 5));
}

TEST(GuideCurve, FrameNormalsFollowTheBend)
{
    StrandGuide guide = bentGuide();
    // The return value is the guide length, 2; up (0,3,0) across the first tangent (1,0,0) is
    // (0,1,0).
    EXPECT_EQ(guide.computeFrameNormals(V3f(0, 3, 0)), 2.0f);
    ASSERT_EQ(guide.frameNormals.size(), 3u);
    // Tangents (1,0,0), (1,1,0)/sqrt 2, (0,1,0): two eighth turns about z.
    expectNear(guide.frameNormals[0], V3f(0, 1, 0));
    expectNear(guide.frameNormals[1], V3f(-1, 1, 0).normalized());
    expectNear(guide.frameNormals[2], V3f(-1, 0, 0));
}

TEST(GuideCurve, FrameNormalsReplaceAnUpAlongTheFirstTangent)
{
    StrandGuide guide = bentGuide();
    // An up along the first tangent gives no normal of its own, so another direction has to be
    // used.
    guide.computeFrameNormals(V3f(2, 0, 0));
    // up becomes the chord (1, 1, 0) / sqrt 2, whose part across (1, 0, 0) is (0, 1, 0).
    expectNear(guide.frameNormals[0], V3f(0, 1, 0));
    // The last normal still ends turned a quarter about z, as in the previous test.
    expectNear(guide.frameNormals[2], V3f(-1, 0, 0));
}

TEST(GuideCurve, FrameNormalsUseTheMovedTangents)
{
    StrandGuide guide = straightGuide();
    // Frame normals are built from the moved tangents, not the stored points.
    guide.setMotionRotation(quarterTurn());
    // Moved tangents point along y, so an x up stays as it is.
    EXPECT_EQ(guide.computeFrameNormals(V3f(1, 0, 0)), 3.0f);
    ASSERT_EQ(guide.frameNormals.size(), 4u);
    for (const V3f& normal : guide.frameNormals)
        expectNear(normal, V3f(1, 0, 0));
}

TEST(GuideCurve, FrameNormalOfASinglePointIsUpAcrossTheNormal)
{
    StrandGuide guide = guideThrough({V3f(1, 1, 1)}, up);
    // A single point returns length 0 and uses its normal as tangent; (3,0,3) without its part
    // along +z normalises to (1,0,0).
    EXPECT_EQ(guide.computeFrameNormals(V3f(3, 0, 3)), 0.0f);
    ASSERT_EQ(guide.frameNormals.size(), 1u);
    expectNear(guide.frameNormals[0], V3f(1, 0, 0));
}

// ------------------------------------------------------------------- export

TEST(StrandSystemExport, RoundTripsAGuideSet)
{
    const GeoObject::Ptr source =
        strands("sim",
                {{V3f(0, 0, 0), V3f(0, 0, 0), V3f(0, 0, 1), V3f(0, 0, 1)},
                 {V3f(1, 0, 0), V3f(1, 0, 0), V3f(1, 0, 2), V3f(1, 1, 2), V3f(1, 1, 2)}},
                {V3f(0, 0, 1), V3f(0, 1, 0)});
    source->setUuid("abc");
    setValues(*source, "system_type", std::vector<int>{1});
    setValues(*source, "radiusOfInfluence", std::vector<float>{3.0f});
    setValues(*source, "maxNumberOfGuideInfluences", std::vector<int>{4});
    setValues(*source, "stickToSurface", std::vector<int>{1});
    setValues(*source, "partRandomness", std::vector<float>{0.5f});
    setValues(*source, "hasExplicitGuideReference", std::vector<int>{1});
    setValues(*source, "ui_selected", std::vector<int>{1, 0});
    setValues(*source, "Pref", std::vector<V3f>{V3f(0, 0, -1), V3f(1, 0, -1)});
    setValues(*source, "Nref", std::vector<V3f>{V3f(1, 0, 0), V3f(0, 1, 0)});
    setValues(*source, "staticLength", std::vector<float>{1.5f, 2.5f});
    setValues(*source, "weight", std::vector<float>{0.25f, 0.75f});

    // Loaded with one repeated end, so each guide keeps two and three points.
    const zqFurloStrandSystem system(*source, 1);
    // A null target makes writeToObject create a strands object named after the system.
    const GeoObject::Ptr written = system.writeToObject(GeoObject::Ptr());
    ASSERT_TRUE(written);
    EXPECT_EQ(written->name(), "sim");
    EXPECT_EQ(written->kind(), QZ::KindStrands);
    EXPECT_EQ(written->uuid(), "abc");
    EXPECT_EQ(valuesOf<int>(*written, "numVertices"), (std::vector<int>{2, 3}));
    EXPECT_EQ(valuesOf<V3f>(*written, "P").size(), 5u) << "no repeated end vertices";
    EXPECT_EQ(valuesOf<float>(*written, "weight"), (std::vector<float>{0.25f, 0.75f}));
    // The written weight holds the same values as the source's but is a different attribute.
    EXPECT_NE(written->getAttribute<float>("weight"), source->getAttribute<float>("weight")) << "a copy";

    // Reloading uses 0 repeated ends, since the written object carries none.
    const zqFurloStrandSystem reloaded(*written, 0);
    EXPECT_EQ(reloaded.name(), "sim");
    EXPECT_EQ(reloaded.systemType(), 1);
    EXPECT_EQ(reloaded.radiusOfInfluence(), 3.0f);
    EXPECT_EQ(reloaded.maxNumberOfGuideInfluences(), 4);
    EXPECT_TRUE(reloaded.stickToSurface());
    EXPECT_EQ(reloaded.partRandomness(), 0.5f);
    EXPECT_TRUE(reloaded.hasExplicitGuideReference());
    ASSERT_EQ(reloaded.guides().size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const StrandGuide& a = system.guides()[i];
        const StrandGuide& b = reloaded.guides()[i];
        EXPECT_EQ(a.points, b.points) << i;
        EXPECT_EQ(a.normal, b.normal) << i;
        EXPECT_EQ(a.rootRef, b.rootRef) << i;
        EXPECT_EQ(a.normalRef, b.normalRef) << i;
        EXPECT_EQ(a.staticLength, b.staticLength) << i;
        EXPECT_EQ(a.selected, b.selected) << i;
    }
    EXPECT_TRUE(reloaded.guideAttributes().hasAttribute("weight"));
}

TEST(StrandSystemExport, WritesIntoAGivenObjectWithBindingCoordinates)
{
    // Bound to the quad: root (0.5, 0.5, 1) gets s = 0.5/2 = 0.25.
    zqFurloStrandSystem system(*uprightGuides({V3f(0.5f, 0.5f, 1)}), 0);
    system.setSurface(surfaceOf(squareMesh()));
    const auto target = boost::make_shared<GeoObject>("target", QZ::KindFibres);
    // A given target is returned, filled in place, and keeps its own kind.
    EXPECT_EQ(system.writeToObject(target), target);
    EXPECT_EQ(target->kind(), QZ::KindFibres);
    const std::vector<float> s = valuesOf<float>(*target, "s");
    ASSERT_EQ(s.size(), 1u);
    EXPECT_NEAR(s[0], 0.25f, 1e-6f);
    EXPECT_EQ(valuesOf<int>(*target, "system_type"), std::vector<int>{0});
    EXPECT_FALSE(target->hasAttribute("Pref")) << "a groom writes no reference pose";
}

// ---------------------------------------------------------------- bad input

TEST(StrandSystemBadInput, BrokenVertexLayoutIsRefused)
{
    struct Case
    {
        const char* what;
        std::vector<int> counts;
        int repeatEnds;
    };
    const std::vector<Case> cases{
        {"counts beyond P", {2, 3}, 0},
        {"negative count", {-2, 4}, 0},
    };
    for (const Case& c : cases) {
        // Every case starts from two valid guides and only replaces the vertex counts.
        const GeoObject::Ptr source = uprightGuides({V3f(0, 0, 0), V3f(1, 0, 0)});
        setValues(*source, "numVertices", c.counts);
        std::unique_ptr<zqFurloStrandSystem> system;
        // A refused layout prints a message containing refused, leaves no guides, and weighing
        // still works but gives nothing.
        const std::string errors = stderrOf([&] { system.reset(new zqFurloStrandSystem(*source, c.repeatEnds)); });
        EXPECT_NE(errors.find("refused"), std::string::npos) << c.what << ": " << errors;
        EXPECT_TRUE(system->guides().empty()) << c.what;
        EXPECT_TRUE(weigh(*system, {V3f(0, 0, 0)})[0].byGuide().empty()) << c.what;
    }
}

TEST(StrandSystemBadInput, GuideShorterThanItsRepeatedEndsInfluencesNothing)
{
    const GeoObject::Ptr source =
        strands("groom", {{V3f(0, 0, 0), V3f(0, 0, 1), V3f(0, 0, 2), V3f(0, 0, 3)}, {V3f(1, 0, 0)}}, {up, up});
    std::unique_ptr<zqFurloStrandSystem> system;
    const std::string errors = stderrOf([&] { system.reset(new zqFurloStrandSystem(*source, 1)); });
    EXPECT_NE(errors.find("fewer vertices"), std::string::npos) << errors;
    // The short guide stays in the list, empty and unusable, so guide indices stay aligned with
    // the source.
    ASSERT_EQ(system->guides().size(), 2u);
    EXPECT_EQ(system->guides()[0].points.size(), 2u);
    EXPECT_TRUE(system->guides()[1].points.empty());
    EXPECT_FALSE(system->guides()[1].usable);
    // A fibre on the unusable guide's root goes wholly to guide 0.
    EXPECT_EQ(weigh(*system, {V3f(1, 0, 0)})[0].byGuide(), (std::map<int, float>{{0, 1.0f}}));
}

TEST(StrandSystemBadInput, ShortPerGuideArraysDefaultTheGuidesWithoutValues)
{
    const GeoObject::Ptr source = uprightGuides({V3f(0, 0, 0), V3f(1, 0, 0), V3f(2, 0, 0)});
    setValues(*source, "system_type", std::vector<int>{1});
    // Every per-guide array here is shorter than the three guides; each must be named in stderr, N
    // with quotes so that Nref cannot match it.
    setValues(*source, "N", std::vector<V3f>{up, up});
    setValues(*source, "ui_selected", std::vector<int>{1});
    setValues(*source, "motion_offset", std::vector<V3f>{V3f(1, 1, 1)});
    // 26 values cover two whole matrices, which stay all zero as given; the 8 left over are not a
    // whole matrix, so the third guide keeps the identity.
    setValues(*source, "motion_rotation", std::vector<float>(26, 0.0f));
    setValues(*source, "Pref", std::vector<V3f>{V3f(0, 0, 5)});
    setValues(*source, "Nref", std::vector<V3f>{V3f(1, 0, 0)});
    setValues(*source, "staticLength", std::vector<float>{9.0f});

    std::unique_ptr<zqFurloStrandSystem> system;
    const std::string errors = stderrOf([&] { system.reset(new zqFurloStrandSystem(*source, 0)); });
    for (const char* name : {"\"N\"", "ui_selected", "motion_offset", "motion_rotation", "Pref", "Nref",
                             "staticLength"})
        EXPECT_NE(errors.find(name), std::string::npos) << name << " in " << errors;

    ASSERT_EQ(system->guides().size(), 3u);
    const StrandGuide& first = system->guides()[0];
    // The first guide takes every value it has; the second falls back to selection off, zero
    // offset, its own root, its own normal and the measured length 1.
    EXPECT_TRUE(first.selected);
    EXPECT_EQ(first.motionOffset, V3f(1, 1, 1));
    EXPECT_EQ(first.motionRotation, M33f(0.0f));
    EXPECT_EQ(first.rootRef, V3f(0, 0, 5));
    EXPECT_EQ(first.staticLength, 9.0f);

    const StrandGuide& second = system->guides()[1];
    EXPECT_FALSE(second.selected);
    EXPECT_EQ(second.motionOffset, V3f(0.0f));
    EXPECT_EQ(second.motionRotation, M33f(0.0f)) << "18 values cover two guides";
    EXPECT_EQ(second.rootRef, V3f(1, 0, 0));
    EXPECT_EQ(second.normalRef, up);
    EXPECT_EQ(second.staticLength, 1.0f);
    EXPECT_TRUE(second.usable);

    const StrandGuide& third = system->guides()[2];
    EXPECT_EQ(third.motionRotation, M33f()) << "8 values are not a rotation";
    // Only two normals for three guides leave the third with a zero normal, which makes it
    // unusable.
    EXPECT_FALSE(third.usable) << "no normal";
    EXPECT_EQ(third.normal, V3f(0.0f));
}

TEST(StrandSystemBadInput, NonFiniteGuidesInfluenceNothing)
{
    const GeoObject::Ptr source = uprightGuides({V3f(0, 0, 0), V3f(1, 0, 0), V3f(5, 0, 0)});
    std::vector<V3f> p = valuesOf<V3f>(*source, "P");
    // Each two-point guide occupies two consecutive P values, so index 1 is guide 0's tip and
    // index 4 is guide 2's root.
    p[1].z = notANumber;    // second point of guide 0
    p[4].x = notANumber;    // root of guide 2
    setValues(*source, "P", p);
    std::unique_ptr<zqFurloStrandSystem> system;
    const std::string errors = stderrOf([&] { system.reset(new zqFurloStrandSystem(*source, 0)); });
    // The message reports the count of non-finite guides, here 2.
    EXPECT_NE(errors.find("2 guides"), std::string::npos) << errors;
    EXPECT_FALSE(system->guides()[0].usable);
    EXPECT_TRUE(system->guides()[1].usable);
    EXPECT_FALSE(system->guides()[2].usable);

    // Even after binding, the fibres on guide 0's and guide 2's roots go wholly to guide 1, the
    // only usable guide.
    system->setSurface(surfaceOf(squareMesh()));
    const auto fibres = weigh(*system, {V3f(0, 0, 0), V3f(5, 0, 0)});
    EXPECT_EQ(fibres[0].byGuide(), (std::map<int, float>{{1, 1.0f}}));
    EXPECT_EQ(fibres[1].byGuide(), (std::map<int, float>{{1, 1.0f}}));
}

TEST(StrandSystemBadInput, NonFiniteMotionIsReplacedByNoMotion)
{
    const GeoObject::Ptr source = uprightGuides({V3f(0, 0, 0)});
    // A NaN offset and an infinite rotation entry are each replaced: zero offset and identity
    // rotation, with a message about motion, and the guide stays usable.
    setValues(*source, "motion_offset", std::vector<V3f>{V3f(notANumber, 0, 0)});
    std::vector<float> rotation{1, 0, 0, 0, 1, 0, 0, 0, 1};
    rotation[4] = std::numeric_limits<float>::infinity();
    setValues(*source, "motion_rotation", rotation);
    std::unique_ptr<zqFurloStrandSystem> system;
    const std::string errors = stderrOf([&] { system.reset(new zqFurloStrandSystem(*source, 0)); });
    EXPECT_NE(errors.find("motion"), std::string::npos) << errors;
    EXPECT_EQ(system->guides()[0].motionOffset, V3f(0.0f));
    EXPECT_EQ(system->guides()[0].motionRotation, M33f());
    EXPECT_TRUE(system->guides()[0].usable);
}

TEST(StrandSystemBadInput, NegativeRepeatEndsCountAsNone)
{
    const GeoObject::Ptr source = uprightGuides({V3f(0, 0, 0)});
    std::unique_ptr<zqFurloStrandSystem> system;
    // A negative repeated-end count is reported and treated as 0, so both points of the guide are
    // kept.
    const std::string errors = stderrOf([&] { system.reset(new zqFurloStrandSystem(*source, -1)); });
    EXPECT_NE(errors.find("repeated end"), std::string::npos) << errors;
    EXPECT_EQ(system->repeatEnds(), 0);
    EXPECT_EQ(system->guides()[0].points.size(), 2u);
}

TEST(StrandSystemBadInput, FibresWithNonFiniteReferenceAreSkipped)
{
    zqFurloStrandSystem system(*uprightGuides({V3f(0, 0, 0)}), 0);
    const GeoObject::Ptr fur = fibresAt({V3f(1, 0, 0), V3f(notANumber, 0, 0), V3f(2, 0, 0)});
    std::vector<V3f> nref = valuesOf<V3f>(*fur, "Nref");
    // Fibre 1 has a NaN Pref and fibre 2 a NaN Nref; both are skipped with all slots and the total
    // at 0, while fibre 0 is weighed normally.
    nref[2] = V3f(0, notANumber, 1);
    setValues(*fur, "Nref", nref);
    const auto state = computeGuideWeights(system, *fur, 3, 0, 0);
    ASSERT_TRUE(state);
    EXPECT_EQ(influencesOf(*state, 0).total, 1.0f);
    for (size_t j : {1u, 2u}) {
        EXPECT_EQ(influencesOf(*state, j).total, 0.0f) << j;
        EXPECT_EQ(influencesOf(*state, j).weights, std::vector<float>(9, 0.0f)) << j;
    }
}

TEST(StrandSystemBadInput, FibreReferenceShorterThanTheWorkCountIsRefused)
{
    zqFurloStrandSystem system(*uprightGuides({V3f(0, 0, 0)}), 0);
    for (const char* name : {"Pref", "Nref"}) {
        const GeoObject::Ptr fur = fibresAt({V3f(1, 0, 0), V3f(2, 0, 0)});
        // A Pref or Nref with one value for two fibres is refused: no state, the attribute named
        // in stderr, and no weights attribute created.
        setValues(*fur, name, std::vector<V3f>{up});
        boost::shared_ptr<strandSystemState> state;
        const std::string errors = stderrOf([&] { state = computeGuideWeights(system, *fur, 2, 0, 0); });
        EXPECT_FALSE(state) << name;
        EXPECT_NE(errors.find(name), std::string::npos) << errors;
        EXPECT_FALSE(fur->hasAttribute("groom_weights")) << name;
    }
}
