/*
 * Tests the scatter node, which draws candidate points on each input mesh, keeps them by a
 * density, may relax them apart, and copies surface attributes onto them. scatter() builds an
 * import → scatter graph from XML, adds the meshes and an optional groom on input 1, sets the
 * application context's global density and evaluates. The returned ScatterRun finds the output
 * object "scatter1_<mesh>" and reads its attributes. Most cases use grid(), a 2 × 2 square of 4 ×
 * 4 quads, so the area is 4 and the candidate count is 4 × the multiplier.
 */
#include "nodes/zqFurloScatter.h"

#include "FibreSeed.h"
#include "SurfacePreparation.h"
#include "SystemMemory.h"
#include "zqFurloApplicationContext.h"
#include "zqFurloGraph.h"

#include "GeoTestUtil.h"
#include "GraphBuilding.h"

#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <map>
#include <sstream>

using QZ::V3f;

namespace {

/// A flat n × n grid of quads covering [0, size]² in the y = 0 plane, facing
/// up; face f is at column f % n, row f / n.
QZ::GeoObject::Ptr grid(const std::string& name, int n = 4, float size = 2.0f)
{
    // The defaults give an area of 4 and faces 0.5 wide, the numbers the tests below count with.
    return gridMesh(name, n, size);
}

/// The faces of the left half of a grid(n) as a face set.
void addLeftHalfFaceSet(QZ::GeoObject& mesh, int n, const std::string& name = "left", uint32_t flags = 1)
{
    // Created empty, then filled with face indices; the flags are set last.
    auto set = mesh.createAttribute<int>(name, 0, 0);
    // For n = 4, the test f % 4 < 2 keeps columns 0 and 1: eight faces covering x in [0, 1].
    for (int f = 0; f < n * n; ++f)
        if (f % n < n / 2)
            set->writableValues().push_back(f);
    // The case "int attribute that is no face set" below shows that an int attribute left at flags
    // 0 is refused as a face set.
    set->setFlags(flags);
}

struct ScatterRun : GraphRun
{

    QZ::GeoObject::Ptr points(const std::string& mesh = "skin") const
    {
        // Output objects are named after the node and the source mesh.
        return result ? result->object("scatter1_" + mesh) : QZ::GeoObject::Ptr();
    }
    size_t count(const std::string& mesh = "skin") const
    {
        const QZ::GeoObject::Ptr object = points(mesh);
        // Counts the P values, and gives 0 when there is no output object, as when nothing was
        // kept.
        return object ? object->getAttribute<V3f>("P")->values().size() : 0;
    }
    template <typename T>
    const std::vector<T>& values(const std::string& attribute, const std::string& mesh = "skin") const
    {
        // Unlike count, this dereferences without checks, so callers first make sure the points
        // exist.
        return points(mesh)->getAttribute<T>(attribute)->values();
    }
};

/// Evaluates import → scatter over `meshes`; `parameters` is the XML of the
/// scatter node's parameters, `groom` an optional Strands object on input 1.
ScatterRun scatter(const std::string& parameters, const std::vector<QZ::GeoObject::Ptr>& meshes,
                   float globalDensity = 1.0f, const QZ::GeoObject::Ptr& groom = QZ::GeoObject::Ptr(),
                   int scatterId = 2)
{
    ScatterRun run;
    // import1 (id 1) imports every object and feeds input 0; groom1 (id 3) is linked to input 1
    // only when a groom is given.
    std::string xml = R"(<furlo root="scatter1"/>
        <import1 type="import"><id type="1" value="1"/><geometry type="4" value="*"/></import1>
        <groom1 type="import"><id type="1" value="3"/><geometry type="4" value="*"/><type type="1" value="1"/></groom1>
        <scatter1 type="scatter"><input0 type="8" value="1"/>)";
    // The scatter id is a parameter because it changes the random draws, as the node-id test
    // shows.
    xml += "<id type=\"1\" value=\"" + std::to_string(scatterId) + "\"/>";
    if (groom)
        xml += R"(<input1 type="8" value="3"/>)";
    run.graph->document().load_string((xml + parameters + "</scatter1>").c_str());
    // Meshes and groom go into the graph's own objects, for the import nodes to read.
    addObjects(*run.graph, meshes);
    if (groom)
        run.graph->addObject(groom);
    zqFurloApplicationContext context;
    // The global density from the host context; the count multiplies by it unless lockDensity is
    // set.
    context.density = globalDensity;
    evaluateLogged(context, run);
    return run;
}

std::string parameter(const std::string& key, int type, const std::string& value)
{
    return "<" + key + " type=\"" + std::to_string(type) + "\" value=\"" + value + "\"/>";
}

std::string multiplier(const std::string& value)
{
    return parameter("densityMultiplier", 3, value);
}

bool insideLeftHalf(const V3f& p)
{
    // The left half of the default grid, x in [0, 1] and z in [0, 2], with a 1e-5 margin for
    // rounding.
    return p.x <= 1.0f + 1e-5f && p.x >= -1e-5f && p.z >= -1e-5f && p.z <= 2.0f + 1e-5f;
}

/// Smallest distance between two points of the list.
float closestPair(const std::vector<V3f>& points)
{
    // Checks every pair; the result stays INFINITY for fewer than two points.
    float best = INFINITY;
    for (size_t i = 0; i < points.size(); ++i)
        for (size_t j = i + 1; j < points.size(); ++j)
            best = std::min(best, (points[i] - points[j]).length());
    return best;
}

} // namespace

TEST(Scatter, AcceptsEveryCandidateAtDensityOneSoTheCountFollowsAreaAndMultipliers)
{
    // The grid's area is 4.
    struct Case { const char* multiplier; float global; bool locked; size_t expected; } cases[] = {
        {"10", 1.0f, false, 40}, {"10", 0.5f, false, 20}, {"10", 0.5f, true, 40}, {"2.7", 1.0f, false, 10},
        {"0.2", 1.0f, false, 0}, {"-3", 1.0f, false, 0}, {"0", 1.0f, false, 0}, {"10", -1.0f, false, 0},
    };
    // Count = area × multiplier × global, truncated: 4 × 10 × 0.5 = 20, while a locked density
    // ignores the global and keeps 40. 4 × 2.7 = 10.8 gives 10 and 4 × 0.2 = 0.8 gives 0. Any zero
    // or negative product gives 0 without an error.
    for (const Case& c : cases) {
        const ScatterRun run = scatter(multiplier(c.multiplier) + parameter("lockDensity", 2, c.locked ? "1" : "0"),
                                       {grid("skin")}, c.global);
        EXPECT_EQ(run.count(), c.expected) << c.multiplier << " x " << c.global << run.errors;
        EXPECT_FALSE(run.graph->hasErrors()) << run.errors;
        // No points means no output object at all, not an empty one.
        EXPECT_EQ(run.result->objectCount(), c.expected ? 1u : 0u);
    }
}

TEST(Scatter, PointsCarryTheirSurfaceAttributes)
{
    QZ::GeoObject::Ptr mesh = grid("skin");
    // 4 × 25 = 100 points.
    const ScatterRun run = scatter(multiplier("25"), {mesh});
    ASSERT_EQ(run.count(), 100u) << run.errors;
    const QZ::GeoObject::Ptr points = run.points();
    EXPECT_EQ(points->kind(), QZ::KindParticles);
    EXPECT_EQ(points->metaValue("source_object", ""), "skin");
    // The graph XML sets no seed, so 1976 is the value the graph reports by default.
    EXPECT_EQ(run.graph->getInt("seed", 0), 1976);

    // Bit 0x8 is set on these three attributes, and the plain ones carry no flags.
    for (const char* flagged : {"motion_offset", "motion_rotation", "faceindex"})
        EXPECT_EQ(points->getAttribute(flagged)->flags() & 0x8u, 0x8u) << flagged;
    for (const char* plain : {"P", "N", "Pref", "Nref", "id", "s", "t"})
        EXPECT_EQ(points->getAttribute(plain)->flags(), 0u) << plain;
    EXPECT_TRUE(points->getAttribute("P")->isTemporal());
    EXPECT_TRUE(points->getAttribute("N")->isTemporal());
    EXPECT_FALSE(points->getAttribute("Pref")->isTemporal());

    const auto& p = run.values<V3f>("Pref");
    const auto& n = run.values<V3f>("Nref");
    const auto& id = run.values<float>("id");
    const auto& s = run.values<float>("s");
    const auto& t = run.values<float>("t");
    const auto& faces = run.values<float>("faceindex");
    const auto& rotations = run.values<float>("motion_rotation");
    // Nine floats per point, one 3 × 3 matrix each: 100 × 9 = 900.
    ASSERT_EQ(rotations.size(), 900u);
    // The mesh has no Pref, so P and Pref coincide.
    EXPECT_EQ(run.values<V3f>("P"), p);
    EXPECT_TRUE(std::is_sorted(id.begin(), id.end()));
    EXPECT_EQ(std::adjacent_find(id.begin(), id.end()), id.end());
    for (size_t j = 0; j < p.size(); ++j) {
        EXPECT_EQ(p[j].y, 0.0f);
        EXPECT_TRUE(p[j].x >= 0 && p[j].x <= 2 && p[j].z >= 0 && p[j].z <= 2) << p[j];
        EXPECT_NEAR((n[j] - V3f(0, 1, 0)).length(), 0.0f, 1e-6f);
        // u runs along x and v along z, both over [0, 1].
        EXPECT_NEAR(s[j], p[j].x / 2, 1e-5f);
        EXPECT_NEAR(t[j], p[j].z / 2, 1e-5f);
        // Face f lies in column f % 4 and row f / 4, each 0.5 wide, so every point must fall
        // inside its face's square.
        const float column = float(int(faces[j]) % 4), row = float(int(faces[j]) / 4);
        EXPECT_TRUE(p[j].x >= 0.5f * column - 1e-5f && p[j].x <= 0.5f * (column + 1) + 1e-5f) << p[j];
        EXPECT_TRUE(p[j].z >= 0.5f * row - 1e-5f && p[j].z <= 0.5f * (row + 1) + 1e-5f) << p[j];
        // Indices 0, 4 and 8 are the diagonal: each rotation is the identity, as the mesh has no
        // separate rest pose.
        for (int k = 0; k < 9; ++k)
            EXPECT_NEAR(rotations[9 * j + size_t(k)], k % 4 == 0 ? 1.0f : 0.0f, 1e-6f);
        EXPECT_EQ(run.values<V3f>("motion_offset")[j], V3f(0.0f));
    }
}

TEST(Scatter, PlacesPointsOnTheReferencePoseAndRecordsTheMotion)
{
    QZ::GeoObject::Ptr mesh = grid("skin");
    // The rest pose is the grid lowered to y = -1, facing up.
    std::vector<V3f> rest = mesh->getAttribute<V3f>("P")->values();
    for (V3f& point : rest)
        point.y = -1.0f;
    mesh->createAttribute<V3f>("Pref", int(rest.size()), 0)->writableValues() = rest;
    mesh->createAttribute<V3f>("Nref", int(rest.size()), 0)->writableValues().assign(rest.size(), V3f(0, 1, 0));
    const ScatterRun run = scatter(multiplier("5"), {mesh});
    ASSERT_EQ(run.count(), 20u) << run.errors;
    for (size_t j = 0; j < 20; ++j) {
        EXPECT_FLOAT_EQ(run.values<V3f>("Pref")[j].y, -1.0f);
        // Points are placed on the rest pose, and motion_offset holds the step to the current
        // pose, (0, 1, 0).
        EXPECT_NEAR((run.values<V3f>("motion_offset")[j] - V3f(0, 1, 0)).length(), 0.0f, 1e-6f);
    }
}

TEST(Scatter, DensityIsEvaluatedPerCandidateWithSurfaceCoordinates)
{
    // A density of 0 rejects every candidate, without an error.
    const ScatterRun none = scatter(multiplier("50") + parameter("density", 3, "0"), {grid("skin")});
    EXPECT_EQ(none.count(), 0u);
    EXPECT_FALSE(none.graph->hasErrors());

    // "&lt;" because the expression sits in an XML attribute; since s = x / 2, only the left half
    // passes, about 100 of the 4 × 50 = 200 candidates.
    const ScatterRun left = scatter(multiplier("50") + parameter("density", 3, "$s &lt; 0.5"), {grid("skin")});
    ASSERT_GT(left.count(), 60u) << left.errors;
    EXPECT_LT(left.count(), 140u);
    for (float s : left.values<float>("s"))
        EXPECT_LT(s, 0.5f);

    // A density of one half keeps about half of the 200 candidates.
    const ScatterRun half = scatter(multiplier("50") + parameter("density", 3, "0.5"), {grid("skin")});
    EXPECT_GT(half.count(), 70u);
    EXPECT_LT(half.count(), 130u);
    // Ids stay below 200: they number the candidates, so rejected ones leave gaps instead of the
    // ids being renumbered.
    for (float p : half.values<float>("id"))
        EXPECT_LT(p, 200.0f);
}

TEST(Scatter, EveryCandidateDrawsItsTriangleAndWeightsFromItsOwnStream)
{
    // Uneven triangles, so that the area table decides which triangle a draw picks.
    QZ::GeoObject::Ptr mesh = grid("skin", 16);
    // Squaring x crowds the triangles toward x = 0, so their areas differ and a wrong choice of
    // triangle would show.
    for (V3f& p : mesh->getAttribute<V3f>("P")->writableValues())
        p = V3f(p.x * p.x * 0.5f, 0.0f, p.z + 0.3f * std::sin(3.0f * p.x));
    const ScatterRun run = scatter(multiplier("20000"), {mesh});
    ASSERT_GT(run.count(), 50000u) << run.errors;

    // The same draws, with the whole area table searched for each.
    const QZ::GeoTriMeshFn::Ptr surface = QZ::buildSurface(mesh, false);
    std::vector<double> running;
    std::vector<size_t> eligible;
    double total = 0.0;
    // Triangles of zero area are left out of the table; eligible maps each table entry back to its
    // triangle index.
    for (size_t i = 0; i < surface->triangles().size(); ++i)
        if (surface->triangles()[i].area() > 0.0f) {
            total += double(surface->triangles()[i].area());
            running.push_back(total);
            eligible.push_back(i);
        }
    std::vector<float> cumulative;
    for (double sum : running)
        cumulative.push_back(float(sum / total));
    // Summing in double and then dividing can leave the last entry just below 1; forcing it to 1,
    // and clamping the lower_bound index below, keeps every draw inside the table.
    cumulative.back() = 1.0f;

    const std::vector<float>& ids = run.values<float>("id");
    const std::vector<V3f>& positions = run.values<V3f>("P");
    size_t mismatches = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
        // At density 1 every candidate is kept, so each id equals its position in the list.
        ASSERT_EQ(ids[i], float(i));
        // Each candidate has its own generator, seeded by its index and 1976 + 2 (the default seed
        // and the scatter id), so no draw depends on how the others went.
        Imath::Rand32 random(elementSeed(int32_t(i), 1976 + 2, 0));
        const float r = random.nextf();
        const size_t entry = std::min(size_t(std::lower_bound(cumulative.begin(), cumulative.end(), r) -
                                             cumulative.begin()),
                                      cumulative.size() - 1);
        float a = random.nextf(), b = random.nextf();
        // Folding (a, b) back when a + b > 1 keeps the barycentric point inside the triangle.
        if (a + b > 1.0f) {
            a = 1.0f - a;
            b = 1.0f - b;
        }
        const QZ::TriFace& triangle = surface->triangles()[eligible[entry]];
        const auto& k = triangle.corners;
        const auto& v = surface->vertices();
        const V3f expected = v[size_t(k[0])].position * a + v[size_t(k[1])].position * b +
                             v[size_t(k[2])].position * (1.0f - a - b);
        // Exact equality: the node must make the very same float operations.
        mismatches += positions[i] != expected;
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST(Scatter, SameSeedGivesTheSamePointsWhateverTheThreadCount)
{
    // 4 × 2000 = 8000 candidates at density 0.5 keep about 4000, then relax twice.
    const std::string parameters = multiplier("2000") + parameter("density", 3, "0.5") +
                                   parameter("relaxIterations", 1, "2");
    std::map<int, ScatterRun> runs;
    for (int threads : {1, 2}) {
        // Limits tbb to 1 or 2 threads, for this loop iteration only.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, size_t(threads));
        runs[threads] = scatter(parameters, {grid("skin")});
    }
    ASSERT_GT(runs[1].count(), 3000u);
    for (const char* name : {"P", "N", "motion_offset"})
        EXPECT_EQ(runs[1].values<V3f>(name), runs[2].values<V3f>(name)) << name;
    for (const char* name : {"id", "s", "t", "faceindex", "motion_rotation"})
        EXPECT_EQ(runs[1].values<float>(name), runs[2].values<float>(name)) << name;
}

TEST(Scatter, NodeIdAndSeedChangeThePointsTheMeshNameDoesNot)
{
    const auto positions = [](const std::string& parameters, const std::string& name) {
        const ScatterRun run = scatter(multiplier("5") + parameters, {grid(name)});
        return run.values<V3f>("P", name);
    };
    const std::vector<V3f> base = positions("", "skin");
    // Renaming the mesh leaves the positions unchanged; a seed parameter or the scatter id 9
    // changes them while the count stays the same.
    EXPECT_EQ(positions("", "other"), base);
    EXPECT_NE(positions(parameter("seed", 1, "7"), "skin"), base);
    const ScatterRun renumbered = scatter(multiplier("5"), {grid("skin")}, 1.0f, QZ::GeoObject::Ptr(), 9);
    ASSERT_EQ(renumbered.count(), base.size());
    EXPECT_NE(renumbered.values<V3f>("P"), base);
}

TEST(Scatter, SourceObjectsChoosesTheFirstMeshOrEvery)
{
    const std::vector<QZ::GeoObject::Ptr> meshes{grid("a"), grid("b"), grid("c")};
    // By default only the first mesh, a, is scattered: one object with 4 × 5 = 20 points.
    const ScatterRun first = scatter(multiplier("5"), meshes);
    EXPECT_EQ(first.result->objectCount(), 1u);
    EXPECT_EQ(first.count("a"), 20u);

    // sourceObjects = 1 scatters each mesh into its own object.
    const ScatterRun all = scatter(multiplier("5") + parameter("sourceObjects", 1, "1"), meshes);
    EXPECT_EQ(all.result->objectCount(), 3u);
    for (const char* name : {"a", "b", "c"})
        EXPECT_EQ(all.count(name), 20u) << name;
}

TEST(Scatter, FaceSetKeepsPointsOnItsFacesAlsoThroughRelaxation)
{
    // Once without relaxation and once with five steps.
    for (const char* steps : {"0", "5"}) {
        QZ::GeoObject::Ptr mesh = grid("skin");
        addLeftHalfFaceSet(*mesh, 4);
        const ScatterRun run = scatter(multiplier("100") + parameter("faceSet", 4, "left") +
                                           parameter("relaxIterations", 1, steps) +
                                           parameter("relaxObeyFaceSet", 2, "1"),
                                       {mesh});
        // Half the area is eligible: 2 × 100.
        ASSERT_EQ(run.count(), 200u) << steps << run.errors;
        for (size_t j = 0; j < 200; ++j) {
            EXPECT_EQ(int(run.values<float>("faceindex")[j]) % 4 < 2, true) << steps;
            EXPECT_TRUE(insideLeftHalf(run.values<V3f>("P")[j])) << run.values<V3f>("P")[j];
        }
    }
    // Without "Obey Face Set" the border points are pushed across.
    QZ::GeoObject::Ptr mesh = grid("skin");
    addLeftHalfFaceSet(*mesh, 4);
    const ScatterRun free = scatter(multiplier("100") + parameter("faceSet", 4, "left") +
                                        parameter("relaxIterations", 1, "5"),
                                    {mesh});
    ASSERT_EQ(free.count(), 200u);
    const auto& p = free.values<V3f>("P");
    // Relaxed without relaxObeyFaceSet, at least one point must leave the left half.
    EXPECT_TRUE(std::any_of(p.begin(), p.end(), [](const V3f& q) { return !insideLeftHalf(q); }));
}

TEST(Scatter, RelaxationSpreadsCrowdedPointsAndLeavesLonelyOnesInPlace)
{
    // 4 × 100 = 400 points with seed 3.
    const std::string crowded = multiplier("100") + parameter("seed", 1, "3");
    const ScatterRun before = scatter(crowded, {grid("skin")});
    const ScatterRun after = scatter(crowded + parameter("relaxIterations", 1, "4"), {grid("skin")});
    ASSERT_EQ(after.count(), before.count());
    // Four steps must push the closest pair more than 1.5 times farther apart, keep every point on
    // the plane, and keep s matching the moved x.
    EXPECT_GT(closestPair(after.values<V3f>("P")), 1.5f * closestPair(before.values<V3f>("P")));
    for (const V3f& p : after.values<V3f>("P"))
        EXPECT_EQ(p.y, 0.0f);
    for (size_t j = 0; j < after.count(); ++j)
        EXPECT_NEAR(after.values<float>("s")[j], after.values<V3f>("P")[j].x / 2, 1e-5f);

    // One point (area 4, multiplier 0.25) has no neighbour: it stays put.
    const ScatterRun single = scatter(multiplier("0.25"), {grid("skin")});
    const ScatterRun relaxed = scatter(multiplier("0.25") + parameter("relaxIterations", 1, "3"), {grid("skin")});
    ASSERT_EQ(single.count(), 1u);
    EXPECT_NEAR((relaxed.values<V3f>("P")[0] - single.values<V3f>("P")[0]).length(), 0.0f, 1e-6f);
}

TEST(Scatter, NeighboursCloserThanFloatEpsilonDoNotPush)
{
    // Ten points on a grid a billionth wide.
    const std::string tiny = multiplier("1.05e19");
    const ScatterRun still = scatter(tiny, {grid("skin", 1, 1e-9f)});
    const ScatterRun relaxed = scatter(tiny + parameter("relaxIterations", 1, "2"), {grid("skin", 1, 1e-9f)});
    ASSERT_EQ(relaxed.count(), 10u) << relaxed.errors;
    for (size_t j = 0; j < 10; ++j)
        EXPECT_NEAR((relaxed.values<V3f>("P")[j] - still.values<V3f>("P")[j]).length(), 0.0f, 1e-15f);
}

TEST(Scatter, UserAttributesAreBlendedUnderTheirFirstWord)
{
    QZ::GeoObject::Ptr mesh = grid("skin");
    std::vector<V3f> colours;
    std::vector<float> heights;
    for (const V3f& p : mesh->getAttribute<V3f>("P")->values()) {
        colours.push_back(V3f(p.x, 0.5f, p.z));
        heights.push_back(p.x + p.z);
    }
    // Arrives as "colour": the name is cut at the underscore after its first word.
    mesh->createAttribute<V3f>("furloAttribute_colour_extra", int(colours.size()), 0)->writableValues() = colours;
    // A doubled underscore still yields "height", so the empty word does not count.
    mesh->createAttribute<float>("furloAttribute__height", int(heights.size()), 0)->writableValues() = heights;
    mesh->createAttribute<float>("furloAttribute", int(heights.size()), 0)->writableValues() = heights;
    mesh->createAttribute<int>("furloAttribute_count", int(heights.size()), 0);
    // Values past the vertices are never read; a short array cannot be read safely.
    std::vector<float> longer = heights;
    // Three values past the vertices, which are never read; "short" has one value too few and is
    // not copied.
    longer.insert(longer.end(), 3, 100.0f);
    mesh->createAttribute<float>("furloAttribute_long", int(longer.size()), 0)->writableValues() = longer;
    mesh->createAttribute<float>("furloAttribute_short", int(heights.size()) - 1, 0);
    const ScatterRun run = scatter(multiplier("5"), {mesh});
    ASSERT_EQ(run.count(), 20u);
    const QZ::GeoObject::Ptr points = run.points();
    EXPECT_FALSE(points->hasAttribute("extra"));
    EXPECT_FALSE(points->hasAttribute("count"));
    EXPECT_FALSE(points->hasAttribute("furloAttribute"));
    EXPECT_FALSE(points->hasAttribute("short"));
    for (size_t j = 0; j < 20; ++j) {
        const V3f& p = run.values<V3f>("P")[j];
        // The source values are linear in x and z, so blending over a triangle reproduces them
        // exactly at every point.
        EXPECT_NEAR((run.values<V3f>("colour")[j] - V3f(p.x, 0.5f, p.z)).length(), 0.0f, 1e-5f);
        EXPECT_NEAR(run.values<float>("height")[j], p.x + p.z, 1e-5f);
        EXPECT_NEAR(run.values<float>("long")[j], p.x + p.z, 1e-5f);
    }
}

TEST(Scatter, GroomAttributeScalesTheDensity)
{
    auto groom = [](const char* attribute, float value) {
        auto strands = boost::make_shared<QZ::GeoObject>("groom", QZ::KindStrands);
        // Two guides of two vertices each, standing up at x = 0.5 and x = 1.5, z = 1.
        strands->createAttribute<int>("numVertices", 2, 0)->writableValues() = {2, 2};
        strands->createAttribute<V3f>("P", 4, 0)->writableValues() = {{0.5f, 0, 1}, {0.5f, 1, 1}, {1.5f, 0, 1},
                                                                      {1.5f, 1, 1}};
        strands->createAttribute<V3f>("N", 2, 0)->writableValues().assign(2, V3f(0, 1, 0));
        strands->createAttribute<float>(attribute, 2, 0)->writableValues().assign(2, value);
        return strands;
    };
    // Every guide says 3: three times the candidates, all of them accepted.
    const ScatterRun tripled = scatter(multiplier("5"), {grid("skin")}, 1.0f, groom("density", 3.0f));
    EXPECT_EQ(tripled.count(), 60u) << tripled.errors;
    // Below 1 the count stays and the acceptance drops.
    const ScatterRun quarter = scatter(multiplier("100"), {grid("skin")}, 1.0f, groom("density", 0.25f));
    EXPECT_GT(quarter.count(), 60u);
    EXPECT_LT(quarter.count(), 140u);

    const ScatterRun missing = scatter(multiplier("5"), {grid("skin")}, 1.0f, groom("thickness", 3.0f));
    EXPECT_EQ(missing.result->objectCount(), 0u);
    EXPECT_NE(missing.graph->errorText().find("Input groom is missing the required attribute."), std::string::npos);
}

TEST(Scatter, BadInputFailsOrGivesNothingWithoutRunningAway)
{
    QZ::GeoObject::Ptr plainInt = grid("skin");
    // An int attribute without the face-set flag.
    plainInt->createAttribute<int>("notASet", 2, 0)->writableValues() = {0, 1};
    QZ::GeoObject::Ptr flat = grid("skin");
    // Setting every z to 0 collapses the grid onto a line, leaving zero area.
    for (V3f& p : flat->getAttribute<V3f>("P")->writableValues())
        p.z = 0.0f;
    struct Case { const char* what; std::string parameters; QZ::GeoObject::Ptr mesh; const char* error; size_t points; };
    // 4 × 1e30 candidates exceed the per-mesh cap and fail with its message, and 1e400 reads as
    // infinity and fails the same way. A NaN multiplier or density gives no points and no error. A
    // density above 1 keeps each candidate once (20), a negative one none. On zero area even a
    // multiplier of 1e30 gives 0.
    const Case cases[] = {
        {"huge multiplier", multiplier("1e30"), grid("skin"), "at most 2147483646 can be drawn per mesh.", 0},
        {"infinite multiplier", multiplier("1e400"), grid("skin"), "at most 2147483646 can be drawn per mesh.", 0},
        {"NaN multiplier", multiplier("1e400 - 1e400"), grid("skin"), nullptr, 0},
        {"huge density", multiplier("5") + parameter("density", 3, "1e30"), grid("skin"), nullptr, 20},
        {"negative density", multiplier("5") + parameter("density", 3, "-2"), grid("skin"), nullptr, 0},
        {"NaN density", multiplier("5") + parameter("density", 3, "1e400 - 1e400"), grid("skin"), nullptr, 0},
        // Evaluated per candidate: a huge or infinite acceptance keeps each once, NaN none.
        {"huge density per candidate", multiplier("5") + parameter("density", 3, "$s * 0 + 1e12"), grid("skin"),
         nullptr, 20},
        {"infinite density per candidate", multiplier("5") + parameter("density", 3, "$s * 0 + 1e400"), grid("skin"),
         nullptr, 20},
        {"NaN density per candidate", multiplier("5") + parameter("density", 3, "$s * 0 + 1e400 - 1e400"),
         grid("skin"), nullptr, 0},
        {"a million relax steps", multiplier("5") + parameter("relaxIterations", 1, "1000000"), grid("skin"), nullptr, 20},
        {"missing face set", multiplier("5") + parameter("faceSet", 4, "nothing"), grid("skin"), "Face set not found!", 0},
        {"int attribute that is no face set", multiplier("5") + parameter("faceSet", 4, "notASet"), plainInt,
         "Face set not found!", 0},
        {"zero area", multiplier("1e30"), flat, nullptr, 0},
    };
    for (const Case& c : cases) {
        const ScatterRun run = scatter(c.parameters, {c.mesh});
        EXPECT_EQ(run.count(), c.points) << c.what;
        // With an expected message the error text must contain it; otherwise no error may be
        // raised at all.
        if (c.error) {
            EXPECT_NE(run.graph->errorText().find(c.error), std::string::npos) << c.what << ": " << run.errors;
        } else {
            EXPECT_FALSE(run.graph->hasErrors()) << c.what << ": " << run.errors;
        }
    }
}

TEST(Scatter, AcceptedPointsTheMemoryCannotHoldAreRefusedNamingTheBudget)
{
    // A density that reads the surface: the kept count is known only as the runs grow.
    const std::string perCandidate = multiplier("5") + parameter("density", 3, "1 + 0 * $s");
    const size_t tight = zqFurloScatter::bytesPerPoint * 10; // room for half the 20 points
    QZ::setMemoryBudget(tight);
    const ScatterRun refused = scatter(perCandidate, {grid("skin")});
    // Room for 4096 points, ample for 20.
    QZ::setMemoryBudget(zqFurloScatter::bytesPerPoint * 4096);
    const ScatterRun kept = scatter(perCandidate, {grid("skin")});
    // The budget is set back to 0 before the checks, so it does not reach other tests.
    QZ::setMemoryBudget(0);

    EXPECT_EQ(refused.count(), 0u);
    // The message carries the node and graph prefix and names the mesh.
    EXPECT_NE(refused.graph->errorText().find("( scatter1 in None ) The points scattered on skin need more than "),
              std::string::npos)
        << refused.errors;
    EXPECT_NE(refused.graph->errorText().find("bytes; the machine has " + std::to_string(tight) + " bytes of memory."),
              std::string::npos)
        << refused.errors;
    EXPECT_EQ(kept.count(), 20u) << kept.errors;
}

TEST(Scatter, AConstantDensityTheMemoryCannotHoldIsRefusedBeforeAnyDraw)
{
    // 2e9 candidates on the grid's area of 4: every one kept at density 1 (or
    // more), about a tenth at 0.1. A budget one byte short refuses them; had
    // they been drawn first, the test would run for seconds.
    const double candidates = 2000000000.0;
    struct Case { std::string density; double kept; } cases[] = {{"1", candidates}, {"1e12", candidates},
                                                                 {"0.1", candidates / 10}};
    for (const Case& c : cases) {
        // One byte less than kept × bytesPerPoint.
        const size_t budget = size_t(c.kept * double(zqFurloScatter::bytesPerPoint)) - 1;
        QZ::setMemoryBudget(budget);
        // 5e8 × 4 = 2e9 candidates.
        const ScatterRun run = scatter(multiplier("5e8") + parameter("density", 3, c.density), {grid("skin")});
        QZ::setMemoryBudget(0);
        std::ostringstream expected;
        // Fixed format with no decimals prints the doubles as whole numbers, as in the node's
        // message.
        expected << std::fixed << std::setprecision(0) << "( scatter1 in None ) The points scattered on skin would need "
                 << c.kept * double(zqFurloScatter::bytesPerPoint) << " bytes for about " << c.kept
                 << " of its 2000000000 candidates; the machine has " << budget << " bytes of memory.";
        EXPECT_EQ(run.count(), 0u) << c.density;
        EXPECT_NE(run.graph->errorText().find(expected.str()), std::string::npos) << run.errors;
    }
}
