/*
 * Tests the "clumping" node, which pulls each fibre of "fur" towards the nearest clump fibre
 * served on its second input. clump() writes a small graph in XML: two test sources with ids 1 and
 * 2 feed the node with id 3 under graph seed 11, and the node's printed info is captured. Expected
 * shapes are rebuilt with zqFurloStrandSystem, whose guides give the clump point at a running
 * length along the clump. The tests cover the attraction geometry and its random distance factor,
 * world space with motion attributes, and cases that must leave positions bit-identical. Others
 * cover length conforming, groups and reach, sources that give no clump, thread-count
 * independence, and bad or malformed input that must stay finite and be reported once.
 */
#include "nodes/zqFurloClumping.h"

#include "FibreSeed.h"
#include "zqFurloApplicationContext.h"
#include "zqFurloGraph.h"
#include "zqFurloStrandSystem.h"

#include "CapturedOutput.h"
#include "ExpectNear.h"
#include "GeoTestUtil.h"
#include "GraphBuilding.h"

#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <cmath>
#include <functional>
#include <limits>

using QZ::V3f;

namespace {

using Curves = std::vector<std::vector<V3f>>;

/// The fields every fibre object of these tests has; fibre j has id 100 + j.
QZ::GeoObject::Ptr fibreObject(const std::string& name, const Curves& curves)
{
    // Wraps fibresFromCurves so that every object in these tests is built the same way.
    return fibresFromCurves(name, curves);
}

float polylineLength(const std::vector<V3f>& curve)
{
    // Sums the segment lengths. A curve with fewer than two points has length 0.
    float length = 0.0f;
    for (size_t m = 1; m < curve.size(); ++m)
        length += (curve[m] - curve[m - 1]).length();
    return length;
}

/// The fibres to clump: "Pref" at the root, "length" the polyline length,
/// "strandu" the running length over the whole.
QZ::GeoObject::Ptr fur(const Curves& curves)
{
    // Attributes are added one value per fibre ("Pref", "length") or one per vertex ("strandu").
    // This layout is the one the node reads.
    auto object = fibreObject("fur", curves);
    std::vector<V3f> rest;
    std::vector<float> lengths, strandu;
    for (const std::vector<V3f>& curve : curves) {
        rest.push_back(curve.empty() ? V3f(0.0f) : curve[0]);
        const float length = polylineLength(curve);
        lengths.push_back(length);
        float along = 0.0f;
        for (size_t m = 0; m < curve.size(); ++m) {
            along += m > 0 ? (curve[m] - curve[m - 1]).length() : 0.0f;
            // strandu is the running length over the total length. For segments of 1 and 3, the
            // values are 0, 0.25 and 1. A fibre of zero length gets all zeros instead of dividing
            // by zero.
            strandu.push_back(length > 0.0f ? along / length : 0.0f);
        }
    }
    object->createAttribute<V3f>("Pref", int(rest.size()), 0)->writableValues() = rest;
    object->createAttribute<float>("length", int(lengths.size()), 0)->writableValues() = lengths;
    object->createAttribute<float>("strandu", int(strandu.size()), 0)->writableValues() = strandu;
    return object;
}

/// Clump fibres with normal +y, and "Pref" at the root when asked.
QZ::GeoObject::Ptr clumps(const Curves& curves, bool withPref = true)
{
    auto object = fibreObject("clumps", curves);
    // Every clump gets the same normal, +y. The one-vertex clump test relies on this normal for
    // direction.
    object->createAttribute<V3f>("N", int(curves.size()), 0)->writableValues().assign(curves.size(), V3f(0, 1, 0));
    // Without "Pref", the node has to take clump roots from their first vertices. The first test
    // checks both ways.
    if (withPref) {
        std::vector<V3f> rest;
        for (const std::vector<V3f>& curve : curves)
            rest.push_back(curve.empty() ? V3f(0.0f) : curve[0]);
        object->createAttribute<V3f>("Pref", int(rest.size()), 0)->writableValues() = rest;
    }
    return object;
}

/// A wavy fibre of `count` vertices rising from `root`.
std::vector<V3f> wavy(V3f root, int count, float step = 0.75f)
{
    std::vector<V3f> curve;
    for (int k = 0; k < count; ++k)
        curve.push_back(root + V3f(0.2f * std::sin(1.3f * float(k)), step * float(k), 0.15f * float(k % 2)));
    return curve;
}

std::string parameter(const std::string& key, const std::string& value, int type = ParameterFloat)
{
    // Builds one XML parameter element. `type` is the parameter type code written as a number,
    // defaulting to a float.
    return "<" + key + " type=\"" + std::to_string(type) + "\" value=\"" + value + "\"/>";
}

/// Full attraction along the whole fibre, without randomness.
const std::string exact = parameter("maxDistance", "0");

// Besides the graph run, keeps the node's captured stdout.
struct ClumpRun : GraphRun
{
    std::string infos;

    // Dereferences the result directly. Callers assert that the result and its "fur" object exist
    // before calling this.
    const std::vector<V3f>& P() const { return result->object("fur")->getAttribute<V3f>("P")->values(); }
    const std::vector<float>& lengths() const
    {
        return result->object("fur")->getAttribute<float>("length")->values();
    }
};

/// Evaluates clumping (Id 3, graph seed 11) of `fibres` towards `sources`
/// (no object when null); `groups` reach the node with the fibres.
ClumpRun clump(const std::string& parameters, const QZ::GeoObject::Ptr& fibres, const QZ::GeoObject::Ptr& sources,
               int repeatEnds = 0, const std::vector<zqFurloData::Group::Ptr>& groups = {})
{
    registerTestNodeTypes();
    TestSourceSettings furSource, clumpSource;
    furSource.graphObjects = clumpSource.graphObjects = false;
    furSource.objects = {fibres};
    furSource.groups = groups;
    // A null `sources` leaves the second source with no objects, which tests the "no object" path.
    if (sources)
        clumpSource.objects = {sources};
    registerTestSource("clumptest_fur", furSource);
    registerTestSource("clumptest_sources", clumpSource);
    ClumpRun run;
    // Input 0 is the fur (id 1) and input 1 the clump source (id 2). The node has id 3 and the
    // graph seed is 11; these are the same numbers the tests pass to fibreSeed.
    const std::string xml = R"(<furlo root="clump1" seed="11"/>
        <source1 type="clumptest_fur"><id type="1" value="1"/></source1>
        <source2 type="clumptest_sources"><id type="1" value="2"/></source2>
        <clump1 type="clumping"><id type="1" value="3"/><input0 type="8" value="1"/><input1 type="8" value="2"/>)";
    run.graph->document().load_string((xml + parameters + "</clump1>").c_str());
    TestHostContext context;
    // The number of repeated end vertices is handed to the host context. The tests build their
    // zqFurloStrandSystem with the same count.
    context.ends = repeatEnds;
    CapturedStdout infos;
    evaluateLogged(context, run);
    run.infos = infos.text();
    return run;
}

bool allFinite(const std::vector<V3f>& points)
{
    for (const V3f& p : points)
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
            return false;
    return true;
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    // The search restarts one character past each hit, so overlapping matches are counted. For
    // example, "aa" occurs twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

} // namespace

TEST(Clumping, FullAttractionPointsEverySegmentAtTheClumpPointAtTheSameLengthKeepingItsLength)
{
    // Clump 0 has more vertices than clump 1, so that a vertex index taken
    // for a clump index would pick a clump that does not exist.
    const std::vector<V3f> clump0 = {{0, 0, 0}, {0.1f, 0.8f, 0}, {0.3f, 1.5f, 0.1f}, {0.2f, 2.2f, 0.3f},
                                     {0, 3, 0.2f}, {-0.2f, 3.6f, 0}};
    const std::vector<V3f> clump1 = {{5, 0, 0}, {5.4f, 1, 0}, {5.5f, 2, 0.5f}};
    // Roots decide the clump. Fibre 0 at x = 5.3 is nearest clump 1 at x = 5, while fibres 1 and 2
    // near the origin go to clump 0. Fibre 2 has a single vertex.
    const Curves curves = {wavy(V3f(5.3f, 0, 0.2f), 5), wavy(V3f(0.4f, 0, -0.3f), 6), wavy(V3f(0.2f, 0, 0), 1)};
    // Fibre j is clumped to clump expected[j].
    const size_t expected[] = {1, 0, 0};

    struct Case { const char* name; bool withPref; int repeatEnds; } cases[] = {
        {"clump roots from \"Pref\"", true, 0},
        {"clump roots from their root vertices", false, 0},
        {"clump fibres with repeated ends", false, 1},
    };
    for (const Case& c : cases) {
        Curves sourceCurves = {clump0, clump1};
        // With repeated ends, each clump's first and last vertex is duplicated. The same guides
        // must still result once the node skips the repeats.
        if (c.repeatEnds == 1)
            for (std::vector<V3f>& curve : sourceCurves) {
                curve.insert(curve.begin(), curve.front());
                curve.push_back(curve.back());
            }
        const QZ::GeoObject::Ptr sources = clumps(sourceCurves, c.withPref);
        const ClumpRun run = clump(exact, fur(curves), sources, c.repeatEnds);
        ASSERT_TRUE(run.result && run.result->object("fur")) << c.name << run.errors;
        // Rebuilds the guides the node should use, so that pointAtLength can give each segment's
        // target.
        const zqFurloStrandSystem system(*sources, c.repeatEnds);
        const std::vector<V3f>& P = run.P();
        size_t first = 0;
        for (size_t j = 0; j < curves.size(); ++j) {
            const std::vector<V3f>& before = curves[j];
            const StrandGuide& guide = system.guides()[expected[j]];
            EXPECT_EQ(P[first], before[0]) << c.name << " root of fibre " << j;
            float total = 0.0f;
            for (size_t m = 1; m < before.size(); ++m) {
                const float Z = (before[m] - before[m - 1]).length();
                total += Z;
                const V3f segment = P[first + m] - P[first + m - 1];
                // Under full attraction, segment m points from its new start at the clump point at
                // the fibre's running length `total`. It keeps its original length Z, and the root
                // stays fixed.
                const V3f towards = (guide.pointAtLength(total) - P[first + m - 1]).normalized();
                EXPECT_NEAR(segment.length(), Z, 1e-5f) << c.name << " fibre " << j << " vertex " << m;
                expectNear(segment.normalized(), towards, 1e-5f,
                           std::string(c.name) + " fibre " + std::to_string(j) + " vertex " + std::to_string(m));
            }
            // Since length is maintained by default, "length" must still equal the original
            // polyline length.
            EXPECT_NEAR(run.lengths()[j], total, 1e-5f) << c.name << " fibre " << j;
            first += before.size();
        }
    }
}

TEST(Clumping, DistanceFactorAndFlyAwayDrawOneNumberFromTheFibreSeed)
{
    const std::vector<V3f> before = wavy(V3f(0.2f, 0, 0.1f), 6);
    const auto sources = clumps({{{0, 0, 0}, {0.3f, 1, 0}, {0.2f, 2, 0.4f}, {0, 3, 0}}});
    const zqFurloStrandSystem system(*sources, 0);
    // N is the single draw the node should take: the first nextf() from the seed for fibre id 100,
    // graph seed 11 and node id 3.
    Imath::Rand32 generator(fibreSeed(100.0f, 11, 3));
    const float N = generator.nextf();
    // Turning off maintainLength gives the linear mix checked below.
    const std::string free = parameter("maintainLength", "0", ParameterBool);
    const struct Case { const char* name; std::string parameters; std::function<float(float u)> attraction; } cases[] = {
        // Max distance 0.1: a factor in (0.9, 1].
        {"max distance 0.1", free, [N](float) { return 1.0f - 0.1f * N; }},
        {"min 0.2, max 0.6", free + parameter("minDistance", "0.2") + parameter("maxDistance", "0.6"),
         [N](float) { return 1.0f - (0.2f + 0.4f * N); }},
        // Every fibre flies away: its tip is pushed off by half the tip attraction.
        {"fly away 1", free + exact + parameter("flyAway", "1") + parameter("attractionBase", "0"),
         [](float u) { return -0.5f * u; }},
    };
    for (const Case& c : cases) {
        const ClumpRun run = clump(c.parameters, fur({before}), sources);
        ASSERT_TRUE(run.result && run.result->object("fur")) << c.name << run.errors;
        const std::vector<float>& u = run.result->object("fur")->getAttribute<float>("strandu")->values();
        std::vector<V3f> expected = {before[0]};
        float total = 0.0f;
        for (size_t m = 1; m < before.size(); ++m) {
            const V3f segment = before[m] - before[m - 1];
            total += segment.length();
            // The strandu values come from the output object, so the attraction follows what the
            // node actually stored.
            const float V = c.attraction(u[m]);
            const V3f d = (system.guides()[0].pointAtLength(total) - expected.back()).normalized();
            // Each new segment mixes a segment of the old length aimed at the guide (weight V)
            // with the old segment (weight 1 − V). V = 1 aims the segment fully at the guide, V =
            // 0 keeps it, and a negative V pushes it away.
            expected.push_back(expected.back() + d * (segment.length() * V) + segment * (1.0f - V));
        }
        expectNear(run.P(), expected, 1e-5f, c.name);
    }
}

TEST(Clumping, WorldSpaceClumpsTheMovedFibreAndMovesItBack)
{
    const std::vector<V3f> rest = wavy(V3f(0.2f, 0, 0.1f), 6);
    const V3f offset(0.3f, -0.2f, 0.1f);
    const float c = std::cos(0.3f), s = std::sin(0.3f);
    const Imath::M33f rotation(c, s, 0, -s, c, 0, 0, 0, 1);
    std::vector<V3f> moved;
    for (const V3f& p : rest)
        moved.push_back((p - rest[0]) * rotation + rest[0] + offset);
    auto world = fur({rest});
    world->createAttribute<V3f>("motion_offset", 1, 0)->writableValues() = {offset};
    world->createAttribute<float>("motion_rotation", 9, 0)->writableValues().assign(rotation.getValue(),
                                                                                  rotation.getValue() + 9);
    // The moved fibre, clumped where it is but searched from the rest root.
    auto local = fur({moved});
    local->getAttribute<V3f>("Pref")->writableValues() = {rest[0]};
    const auto sources = clumps({{{0, 0, 0}, {0.3f, 1, 0}, {0.2f, 2, 0.4f}, {0, 3, 0}}});

    const std::string settings = parameter("twist", "0.4") + parameter("attractionBias", "-0.3");
    const ClumpRun inWorld = clump(settings + parameter("space", "1", ParameterInt), world, sources);
    const ClumpRun inPlace = clump(settings, local, sources);
    ASSERT_TRUE(inWorld.result && inWorld.result->object("fur")) << inWorld.errors;
    ASSERT_TRUE(inPlace.result && inPlace.result->object("fur")) << inPlace.errors;
    std::vector<V3f> expected;
    for (const V3f& p : inPlace.P())
        expected.push_back((p - moved[0]) * rotation.transposed() + rest[0]);
    expectNear(inWorld.P(), expected, 1e-5f, "world");
    // This guards against a pass where nothing was clumped and the two runs agreed trivially.
    EXPECT_NE(inWorld.P(), rest);
}

TEST(Clumping, WithoutAttractionPositionsStayBitIdentical)
{
    const Curves curves = {wavy(V3f(0.1f, 0, 0.2f), 7), wavy(V3f(0.3f, 0.1f, 0.7f), 5, 0.3f)};
    auto moving = fur(curves);
    moving->createAttribute<V3f>("motion_offset", 2, 0)->writableValues() = {V3f(1, 2, 3), V3f(-1, 0.5f, 0)};
    const float c = std::cos(0.4f), s = std::sin(0.4f);
    // There is one 3×3 rotation per fibre, stored as 9 floats each, for 18 values in total.
    moving->createAttribute<float>("motion_rotation", 18, 0)->writableValues() = {c, s, 0, -s, c, 0, 0, 0, 1,
                                                                                1, 0, 0, 0, c, s, 0, -s, c};
    const std::string noAttraction = parameter("attractionBase", "0") + parameter("attractionTip", "0") +
                                     parameter("twist", "0.7") + parameter("attractionBias", "0.3");
    const struct Case { const char* name; std::string parameters; } cases[] = {
        {"maintaining length", noAttraction},
        {"free length", noAttraction + parameter("maintainLength", "0", ParameterBool)},
        {"world space", noAttraction + parameter("space", "1", ParameterInt)},
        {"weight 0", parameter("weight", "0") + parameter("flyAway", "0.5")},
    };
    const auto sources = clumps({{{0, 0, 0}, {0.5f, 1, 0}, {1, 2, 0}}, {{0.3f, 0, 0.6f}, {0, 1, 0}}});
    for (const Case& k : cases) {
        // Each run gets a fresh deep copy, so the input being compared against is never the one
        // the node wrote into.
        const ClumpRun run = clump(k.parameters, moving->deepCopy(), sources);
        ASSERT_TRUE(run.result && run.result->object("fur")) << k.name << run.errors;
        // Uses exact equality: with no attraction, even the round trip through world space must
        // not change a bit.
        EXPECT_EQ(run.P(), moving->getAttribute<V3f>("P")->values()) << k.name;
    }
}

TEST(Clumping, ConformIfLongerScalesTheFibreToItsClumpFromTheRoot)
{
    const std::vector<V3f> long_ = {{0, 0, 0}, {0, 2, 0}, {1, 2, 0}, {1, 2, 1}};  // length 4
    const std::vector<V3f> short_ = {{0, 0, 0}, {0, 0.5f, 0}, {0, 1, 0}};        // within the clump's 2
    const auto sources = clumps({{{0, 0, 0}, {0, 1, 0}, {0, 2, 0}}});
    const std::string conform = parameter("lengthHandling", "1", ParameterInt) + parameter("attractionBase", "0") +
                                parameter("attractionTip", "0");
    const ClumpRun run = clump(conform, fur({long_, short_}), sources);
    ASSERT_TRUE(run.result && run.result->object("fur")) << run.errors;
    // Fibre 0, of length 4, is scaled by 2/4 about its root to the clump's length of 2, so (0,2,0)
    // becomes (0,1,0). Fibre 1 is already within the clump's length and is kept.
    expectNear(run.P(), {V3f(0, 0, 0), V3f(0, 1, 0), V3f(0.5f, 1, 0), V3f(0.5f, 1, 0.5f), V3f(0, 0, 0),
                         V3f(0, 0.5f, 0), V3f(0, 1, 0)},
               1e-6f, "conformed");
    expectNear(run.lengths(), {2.0f, 1.0f}, 1e-6f, "lengths");

    // Obeying a weight of 0 leaves the length alone.
    const ClumpRun obeying = clump(conform + parameter("obeyWeight", "1", ParameterBool) + parameter("weight", "0"),
                                   fur({long_}), sources);
    ASSERT_TRUE(obeying.result && obeying.result->object("fur")) << obeying.errors;
    // With obeyWeight on and a weight of 0, conforming is skipped and the fibre is returned
    // exactly.
    EXPECT_EQ(obeying.P(), long_);
}

TEST(Clumping, OnlyFibresInTheGroupAndWithinReachOfAClumpAreClumped)
{
    const Curves curves = {wavy(V3f(0.2f, 0, 0), 4), wavy(V3f(0.1f, 0, 0.1f), 4), wavy(V3f(9, 0, 0), 4)};
    const auto sources = clumps({{{0, 0, 0}, {0, 1, 0}, {0, 2, 0}}});
    auto group = boost::make_shared<zqFurloData::Group>();
    group->name = "picked";
    // The members are fibre ids 100 and 102, which are fibres 0 and 2.
    group->addMember("fur", 100);
    group->addMember("fur", 102);
    const ClumpRun run = clump(exact + parameter("group", "picked", ParameterString), fur(curves), sources, 0, {group});
    ASSERT_TRUE(run.result && run.result->object("fur")) << run.errors;
    const std::vector<V3f>& P = run.P();
    EXPECT_NE(std::vector<V3f>(P.begin(), P.begin() + 4), curves[0]) << "in the group and near the clump";
    EXPECT_EQ(std::vector<V3f>(P.begin() + 4, P.begin() + 8), curves[1]) << "outside the group";
    // Fibre 2 is in the group, but its root at x = 9 is farther from the clump than the fibre's
    // length, so it is left unchanged.
    EXPECT_EQ(std::vector<V3f>(P.begin() + 8, P.end()), curves[2]) << "farther from the clump than its length";
    EXPECT_EQ(run.lengths()[2], polylineLength(curves[2]));
}

TEST(Clumping, ClumpSourcesThatGiveNoClumpLeaveTheFibresAlone)
{
    auto particles = boost::make_shared<QZ::GeoObject>("dots", QZ::KindParticles);
    particles->createAttribute<V3f>("P", 1, 0);
    auto withoutNormals = clumps({{{0, 0, 0}, {0, 1, 0}}});
    withoutNormals->removeAttribute("N");
    const std::string ignored = "No fibres found in second input, clumping will be ignored.";
    const struct Case { const char* name; QZ::GeoObject::Ptr sources; const char* message; } cases[] = {
        {"no object", nullptr, ignored.c_str()},
        {"particles", particles, ignored.c_str()},
        {"fibres without vertices", clumps({}), nullptr},
        {"fibres without normals", withoutNormals, "can serve as a clump"},
    };
    const Curves curves = {wavy(V3f(0.1f, 0, 0), 4)};
    for (const Case& c : cases) {
        const ClumpRun run = clump(exact, fur(curves), c.sources);
        ASSERT_TRUE(run.result && run.result->object("fur")) << c.name << run.errors;
        EXPECT_EQ(run.P(), curves[0]) << c.name;
        if (c.message)
            EXPECT_EQ(occurrences(run.infos, c.message), 1u) << c.name << run.infos;
        else
            EXPECT_EQ(run.infos.find("clump"), std::string::npos) << c.name << run.infos;
    }
}

TEST(Clumping, ClumpFibresOfOneVertexLeadAlongTheirNormal)
{
    // A fibre rooted on a one-vertex clump is laid along the clump's normal.
    const std::vector<V3f> bent = {{0, 0, 0}, {0.5f, 0.5f, 0}, {0.5f, 1, 0.5f}, {0, 1, 1}};
    // The second clump, at x = 3, is farther away, so the fibre takes the one-vertex clump at the
    // origin.
    const ClumpRun run = clump(exact, fur({bent}), clumps({{{0, 0, 0}}, {{3, 0, 0}}}));
    ASSERT_TRUE(run.result && run.result->object("fur")) << run.errors;
    float total = 0.0f;
    std::vector<V3f> expected = {V3f(0)};
    for (size_t m = 1; m < bent.size(); ++m) {
        total += (bent[m] - bent[m - 1]).length();
        // Each vertex lands on +y at its original running length, so segment lengths are kept
        // while the direction follows the clump's normal.
        expected.push_back(V3f(0, total, 0));
    }
    expectNear(run.P(), expected, 1e-5f, "along the normal");
}

TEST(Clumping, ResultsDoNotDependOnThreadCount)
{
    Curves curves, sources;
    for (int j = 0; j < 2000; ++j)
        curves.push_back(wavy(V3f(float(j % 50) * 0.1f, 0, float(j / 50) * 0.1f), 3 + j % 9));
    for (int c = 0; c < 40; ++c)
        sources.push_back(wavy(V3f(float(c % 8) * 0.6f, 0, float(c / 8) * 0.9f), 4 + c % 5, 0.6f));
    const std::string settings = parameter("weightRandom", "0.6") + parameter("attractionBias", "0.3") +
                                 parameter("twist", "0.5") + parameter("flyAway", "0.2") +
                                 parameter("minDistance", "0.05") + parameter("maxDistance", "0.4") +
                                 parameter("weight", "1 - $strandu * 0.5") + parameter("attractionTip", "rand()");
    ClumpRun one, two;
    {
        // The limit applies only while `limit` lives, so each block runs the whole evaluation at
        // its own parallelism.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
        one = clump(settings, fur(curves), clumps(sources));
    }
    {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
        two = clump(settings, fur(curves), clumps(sources));
    }
    ASSERT_TRUE(one.result && one.result->object("fur")) << one.errors;
    ASSERT_TRUE(two.result && two.result->object("fur")) << two.errors;
    // Makes sure the settings really moved fibres. Otherwise equality between thread counts would
    // prove nothing.
    EXPECT_NE(one.P(), fur(curves)->getAttribute<V3f>("P")->values());
    EXPECT_EQ(one.P(), two.P());
    EXPECT_EQ(one.lengths(), two.lengths());
}

TEST(Clumping, BadValuesNeitherCrashNorWriteNaN)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const V3f r(0.1f, 0, 0);
    // Fibres of one vertex, with zero-length segments (repeated roots), and
    // with search radii that are not finite or negative.
    const Curves curves = {{r}, {r, r, r, r + V3f(0, 1, 0), r + V3f(0, 1, 0), r + V3f(0, 2, 0)},
                           wavy(r, 5), wavy(r, 4), wavy(r, 4), wavy(r, 4), wavy(V3f(0.2f, 0, 0), 6)};
    auto fibres = fur(curves);
    fibres->getAttribute<float>("length")->writableValues()[3] = nan;
    fibres->getAttribute<float>("length")->writableValues()[4] = inf;
    fibres->getAttribute<float>("length")->writableValues()[5] = -3.0f;
    fibres->getAttribute<V3f>("Pref")->writableValues()[6] = V3f(nan, 0, inf);
    auto motion = fibres->deepCopy();
    // These huge offsets and rotations are used only by the world-space runs, chosen by the
    // "space" check below.
    motion->createAttribute<V3f>("motion_offset", 7, 0)->writableValues().assign(7, V3f(1e30f, 0, 0));
    motion->createAttribute<float>("motion_rotation", 63, 0)->writableValues().assign(63, 1e30f);
    // The sources are a normal clump, a one-vertex clump and a clump whose two points coincide,
    // which has zero length.
    const auto sources = clumps({{{0, 0, 0}, {0, 1, 0}, {0, 2, 0}}, {{0.3f, 0, 0}}, {{0.1f, 0, 0}, {0.1f, 0, 0}}});

    const std::string geometry[] = {"", parameter("lengthHandling", "1", ParameterInt),
                                    parameter("space", "1", ParameterInt) + parameter("maintainLength", "0", 2)};
    const char* keys[] = {"weight",      "weightRandom", "attractionBase", "attractionTip", "attractionBias",
                          "minDistance", "maxDistance",  "twist",          "flyAway"};
    const char* values[] = {"0 / 0", "1 / 0", "-1 / 0", "-3", "1e30", "1e-30"};
    for (const std::string& g : geometry)
        for (const char* key : keys)
            for (const char* value : values) {
                const std::string name = g + " " + key + " = " + value;
                const ClumpRun run = clump(g + parameter(key, value), (g.find("space") != std::string::npos
                                                                           ? motion : fibres)->deepCopy(),
                                           sources);
                ASSERT_TRUE(run.result && run.result->object("fur")) << name << run.errors;
                EXPECT_TRUE(allFinite(run.P())) << name;
                // A "not finite" report may appear at most once per run, however many fibres or
                // vertices trip it.
                EXPECT_LE(occurrences(run.infos, "not finite"), 1u) << name;
            }
}

TEST(Clumping, FibresOutsideTheirPositionsOrLackingAttributesAreReportedOnce)
{
    struct Case { const char* name; std::function<void(QZ::GeoObject&)> spoil; const char* message; } cases[] = {
        {"root beyond P", [](QZ::GeoObject& o) { o.getAttribute<int>("rootID")->writableValues()[1] = 50; },
         "outside its \"P\""},
        {"negative root", [](QZ::GeoObject& o) { o.getAttribute<int>("rootID")->writableValues()[0] = -1; },
         "outside its \"P\""},
        {"count beyond P", [](QZ::GeoObject& o) { o.getAttribute<int>("numVertices")->writableValues()[0] = 90; },
         "outside its \"P\""},
        {"no Pref", [](QZ::GeoObject& o) { o.removeAttribute("Pref"); }, "\"Pref\""},
        {"no length", [](QZ::GeoObject& o) { o.removeAttribute("length"); }, "\"length\""},
        {"short strandu", [](QZ::GeoObject& o) { o.createAttribute<float>("strandu", 3, 0); }, "\"strandu\""},
        {"int id", [](QZ::GeoObject& o) { o.createAttribute<int>("id", 3, 0); }, "\"id\""},
    };
    const auto sources = clumps({{{0, 0, 0}, {0, 1, 0}, {0, 2, 0}}});
    for (const Case& c : cases) {
        auto fibres = fur({wavy(V3f(0.1f, 0, 0), 4), wavy(V3f(0.2f, 0, 0), 4), wavy(V3f(0.3f, 0, 0), 4)});
        c.spoil(*fibres);
        const ClumpRun run = clump(exact, fibres, sources);
        ASSERT_TRUE(run.result && run.result->object("fur")) << c.name << run.errors;
        EXPECT_EQ(occurrences(run.infos, c.message), 1u) << c.name << run.infos;
        EXPECT_TRUE(allFinite(run.P())) << c.name;
    }
}
