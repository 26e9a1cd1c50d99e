/*
 * Tests for the comb node, which turns fibre segments towards the tangents of groom guide strands.
 * Each test builds a Fibres object and a groom, loads a small graph (source → import → comb) from
 * XML, evaluates it and captures stdout as warnings. Expected positions are recomputed in the
 * test: the guide tangent at each segment's mid arc length, rotated from up to the fibre's rest
 * normal, turned about that normal by a seeded random spread angle, then blended by a randomised
 * weight. Other tests cover fibres left untouched, repeated ends, a wrong second input,
 * thread-count independence and non-finite or degenerate input.
 */
#include "nodes/zqFurloComb.h"

#include "FibreSeed.h"
#include "zqFurloApplicationContext.h"
#include "zqFurloGraph.h"
#include "zqFurloGuideCurve.h"

#include "CapturedOutput.h"
#include "ExpectNear.h"
#include "GeoTestUtil.h"
#include "GraphBuilding.h"

#include <gtest/gtest.h>

#include <Imath/ImathQuat.h>

#include <tbb/global_control.h>

#include <cmath>
#include <functional>
#include <limits>
#include <utility>

using QZ::V3f;

namespace {

const V3f up(0, 1, 0);
// NaN and Inf are written into attributes, positions and guides to spoil input in the bad-input
// test.
const float NaN = std::numeric_limits<float>::quiet_NaN();
const float Inf = std::numeric_limits<float>::infinity();
constexpr double pi = 3.14159265358979323846;

/// A Fibres object from the vertices of each fibre, with "Pref" at the root
/// and "Nref" from `normals` (up when not given); fibre j has id 100 + j.
QZ::GeoObject::Ptr fibres(const std::vector<std::vector<V3f>>& curves, const std::vector<V3f>& normals = {})
{
    // The object is named "fur" because CombRun::P and every test look the result up by that name.
    auto object = boost::make_shared<QZ::GeoObject>("fur", QZ::KindFibres);
    std::vector<V3f> P, Pref, Nref;
    std::vector<int> counts, roots;
    std::vector<float> ids;
    for (size_t j = 0; j < curves.size(); ++j) {
        // Fibres are packed back to back in P, so a root is the running vertex count; curves of
        // sizes 5, 4 and 3 get roots 0, 5 and 9.
        roots.push_back(int(P.size()));
        counts.push_back(int(curves[j].size()));
        ids.push_back(100.0f + float(j));
        // An empty fibre still gets one Pref entry, at the origin, so Pref keeps one entry per
        // fibre.
        Pref.push_back(curves[j].empty() ? V3f(0.0f) : curves[j][0]);
        // When `normals` is shorter than `curves`, the remaining fibres fall back to up.
        Nref.push_back(j < normals.size() ? normals[j] : up);
        P.insert(P.end(), curves[j].begin(), curves[j].end());
    }
    setValues(object, "P", P);
    setValues(object, "numVertices", counts);
    setValues(object, "rootID", roots);
    setValues(object, "id", ids);
    setValues(object, "Pref", Pref);
    setValues(object, "Nref", Nref);
    return object;
}

/// The bent guide of most tests: up from the origin, then over towards +x.
const std::vector<V3f> bend = {V3f(0, 0, 0), V3f(0, 1, 0), V3f(0.5f, 1.8f, 0), V3f(1.2f, 2.3f, 0)};

// Builds the same guide the groom holds, so tests can ask it for tangentAtLength when working out
// the expected segment directions.
StrandGuide guideThrough(const std::vector<V3f>& points, const V3f& normal = up)
{
    StrandGuide guide;
    guide.points = points;
    guide.normal = normal;
    guide.measure();
    return guide;
}

// Yields a comb parameter element; parameter("weight", "0.8") gives <weight type="3"
// value="0.8"/>. The value may also be an expression such as "$bad" or "0.7 + 0.1 * $id % 3".
std::string parameter(const std::string& key, const std::string& value)
{
    return "<" + key + " type=\"3\" value=\"" + value + "\"/>";
}

// Adds the stdout captured during evaluation to a GraphRun, separate from the errors GraphRun
// already holds.
struct CombRun : GraphRun
{
    std::string warnings;

    // Dereferences the result without checks, so callers assert that the result and its "fur"
    // object exist first.
    const std::vector<V3f>& P() const { return result->object("fur")->getAttribute<V3f>("P")->values(); }
};

// The constructor is not explicit, so a braced {parameter(...)} converts to a setup with no
// repeated ends, a groom import, the "*" pattern and no groups.
struct CombSetup
{
    CombSetup(std::string parameters_ = "", int repeatEnds_ = 0, int importType_ = 1, std::string groomPattern_ = "*",
              std::vector<zqFurloData::Group::Ptr> groups_ = {})
        : parameters(std::move(parameters_)), repeatEnds(repeatEnds_), importType(importType_),
          groomPattern(std::move(groomPattern_)), groups(std::move(groups_))
    {
    }

    std::string parameters;
    int repeatEnds;
    int importType; ///< 1 imports the groom, 2 a guide set
    std::string groomPattern;
    std::vector<zqFurloData::Group::Ptr> groups;
};

/// Evaluates source → comb (graph seed 7, comb Id 2) with input 1 from an
/// import of the Strands objects among `objects`, over a floor at y = 0.
CombRun comb(const CombSetup& setup, const std::vector<QZ::GeoObject::Ptr>& objects)
{
    TestSourceSettings source;
    source.kinds = {QZ::KindFibres};
    source.graphSurfaces = true;
    source.groups = setup.groups;
    // The source is registered again on every call with this run's groups, so group membership
    // follows the current setup.
    registerTestSource("combtest_source", source);
    CombRun run;
    // The seed 7 and the comb's Id 2 here are the two values the tests pass to fibreSeed to replay
    // each fibre's random draws. Input 0 comes from the source (id 1) and input 1 from the import
    // (id 3).
    const std::string xml = R"(<furlo root="comb1" seed="7"/>
        <source1 type="combtest_source"><id type="1" value="1"/></source1>
        <groom1 type="import"><id type="1" value="3"/><geometry type="4" value=")" +
                            setup.groomPattern + R"("/><type type="1" value=")" +
                            std::to_string(setup.importType) + R"("/></groom1>
        <comb1 type="comb"><id type="1" value="2"/><input0 type="8" value="1"/><input1 type="8" value="3"/>)";
    // Parameters go inside the comb element, before its closing tag.
    run.graph->document().load_string((xml + setup.parameters + "</comb1>").c_str());
    addObjects(*run.graph, {squareFacingUp("floor", 10.0f, V3f(-5, 0, -5))});
    addObjects(*run.graph, objects);
    TestHostContext context;
    // The host's ends count is how many repeated vertices at each end of a fibre the comb leaves
    // in place.
    context.ends = setup.repeatEnds;
    // Warnings printed during evaluation are captured until the text is read just after; errors
    // come through run.errors instead.
    CapturedStdout out;
    evaluateLogged(context, run);
    run.warnings = out.text();
    return run;
}

/// v turned by angle a about the unit axis n (right-handed).
V3f turned(const V3f& v, const V3f& n, float a)
{
    // Rodrigues' rotation, with % as cross and ^ as dot product. Turning (1,0,0) about (0,1,0) by
    // pi/2 gives 0 + (0,0,-1)·1 + 0 = (0,0,-1).
    return v * std::cos(a) + (n % v) * std::sin(a) + n * ((n ^ v) * (1.0f - std::cos(a)));
}

size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    // The search resumes one character after each match, so overlaps count: "aa" occurs twice in
    // "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

} // namespace

// The guide is about 2.80 long (segments 1, 0.943 and 0.860), so fibre 0's last segment, centred
// at 2.95, samples beyond its end.
TEST(Comb, FullWeightGivesEverySegmentTheGuideTangentAtItsArcLength)
{
    const StrandGuide guide = guideThrough(bend);
    const V3f tilted = V3f(0.6f, 0.8f, 0);
    const std::vector<std::vector<V3f>> curves = {
        // Unequal segments, the last reaching beyond the guide's length.
        {V3f(0.1f, 0, 0), V3f(0.1f, 1, 0), V3f(0.1f, 1.5f, 0), V3f(0.1f, 2.2f, 0), V3f(0.1f, 3.7f, 0)},
        // A zero-length segment in the middle.
        {V3f(0.2f, 0, 0), V3f(0.2f, 1, 0), V3f(0.2f, 1, 0), V3f(0.3f, 2, 0.5f)},
        // A rest normal the guide's tangents are turned towards.
        {V3f(-0.1f, 0, 0), V3f(-0.1f, 0.7f, 0.1f), V3f(0, 1.3f, 0.2f)},
    };
    const std::vector<V3f> normals = {up, up, tilted};

    // Spread 0 gives a zero turn angle, so the expected direction is just the rotated guide
    // tangent.
    for (const float spread : {0.0f, 1.0f}) {
        SCOPED_TRACE("spread " + std::to_string(spread));
        const CombRun run = comb({parameter("spread", std::to_string(spread))},
                                 {fibres(curves, normals), strands("groom", {bend}, {up})});
        ASSERT_TRUE(run.result && run.result->object("fur")) << run.errors;
        const std::vector<V3f>& P = run.P();
        size_t v = 0;
        for (size_t j = 0; j < curves.size(); ++j) {
            // The first draw of a generator seeded from the fibre id, graph seed and comb Id gives
            // the spread angle in [-spread·pi, spread·pi). With spread 1, a draw of 0.75 gives
            // 0.5·pi.
            Imath::Rand32 random(fibreSeed(100.0f + float(j), 7, 2));
            const float angle = float((2.0 * double(random.nextf()) - 1.0) * double(spread) * pi);
            Imath::Quatf toRest;
            // The rotation from up to the rest normal; it is the identity for fibres whose normal
            // is up.
            toRest.setRotation(up, normals[j].normalized());
            EXPECT_EQ(P[v], curves[j][0]) << "fibre " << j << ": the root stays";
            float along = 0.0f;
            for (size_t m = 1; m < curves[j].size(); ++m) {
                const float b = (curves[j][m] - curves[j][m - 1]).length();
                along += b;
                const V3f direction =
                    turned(toRest.rotateVector(guide.tangentAtLength(along - b / 2)), normals[j].normalized(), angle);
                expectNear(P[v + m] - P[v + m - 1], direction * b, 2e-5f,
                           "fibre " + std::to_string(j) + " segment " + std::to_string(m));
            }
            // Fibres are packed, so moving v past this fibre's vertices lands on the next fibre's
            // root.
            v += curves[j].size();
        }
        // Fibre 0 fills indices 0–4, so fibre 1's duplicate vertices are indices 6 and 7.
        EXPECT_EQ(P[6], P[7]) << "a zero-length segment keeps its vertices together";
    }
}

// A weight below one mixes the segment's own direction with the guide tangent and keeps the
// segment's length.
TEST(Comb, PartialWeightBlendsTowardsTheGuideByTheRandomisedWeight)
{
    // W = w - w wr r: the segment turns part of the way from its own direction.
    const std::vector<V3f> curve = {V3f(0.1f, 0, 0), V3f(1.1f, 0.2f, 0), V3f(2.1f, 0.6f, 0.3f)};
    const CombRun run = comb({parameter("weight", "0.8") + parameter("weightRandom", "0.5")},
                             {fibres({curve}), strands("groom", {bend}, {up})});
    ASSERT_TRUE(run.result && run.result->object("fur")) << run.errors;
    const StrandGuide guide = guideThrough(bend);
    Imath::Rand32 random(fibreSeed(100.0f, 7, 2));
    // With w 0.8, wr 0.5 and a draw of 0.5, W = 0.8 − 0.2 = 0.6.
    const float W = 0.8f - 0.8f * 0.5f * random.nextf();
    float along = 0.0f;
    for (size_t m = 1; m < curve.size(); ++m) {
        const V3f segment = curve[m] - curve[m - 1];
        const float b = segment.length();
        along += b;
        // The tangent is scaled by b so both terms carry the segment's length before mixing;
        // normalising and multiplying by b restores the original length.
        const V3f blend = guide.tangentAtLength(along - b / 2) * W * b + segment * (1.0f - W);
        expectNear(run.P()[m] - run.P()[m - 1], blend.normalized() * b, 2e-5f, "segment " + std::to_string(m));
    }
}

TEST(Comb, FibresOutsideTheWorkKeepTheirPointsBitForBit)
{
    // Curved fibres (no segment already along the guide), ids 100, 101, 102.
    const std::vector<std::vector<V3f>> curves = {
        {V3f(0.1f, 0, 0), V3f(0.4f, 0.9f, 0.1f), V3f(0.2f, 1.7f, 0.6f)},
        {V3f(-0.1f, 0, 0), V3f(-0.5f, 1, 0.1f), V3f(-0.2f, 1.5f, 0.3f), V3f(0.3f, 2.1f, 0)},
        {V3f(0, 0, 0.1f), V3f(0.3f, 0.8f, 0.2f), V3f(0.9f, 1.1f, 0.2f)},
    };
    // The group holds only id 101 of "fur", the middle fibre, so only it may move in the group
    // case.
    auto group = boost::make_shared<zqFurloData::Group>();
    group->name = "picked";
    group->addMember("fur", 101);
    struct Case {
        const char* name;
        CombSetup setup;
        std::vector<V3f> normals;
        // One flag per fibre, saying whether any of its vertices may differ from the input.
        std::vector<bool> moved;
    } cases[] = {
        {"weight 0", {parameter("weight", "0")}, {}, {false, false, false}},
        {"negative weight", {parameter("weight", "-2")}, {}, {false, false, false}},
        {"weight random 1 draws a weight in (0, 1]", {parameter("weightRandom", "1")}, {}, {true, true, true}},
        {"fibres facing away from the guide have no total weight", {""}, {up, -up, V3f(0, -1, 0.1f)},
         {true, false, false}},
        {"a group restricts the fibres", {"<group type=\"4\" value=\"picked\"/>", 0, 1, "*", {group}}, {},
         {false, true, false}},
        {"a groom the import does not find", {"", 0, 1, "nothing"}, {}, {false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fur = fibres(curves, c.normals);
        const std::vector<V3f> before = fur->getAttribute<V3f>("P")->values();
        const CombRun run = comb(c.setup, {fur, strands("groom", {bend}, {up})});
        ASSERT_TRUE(run.result && run.result->object("fur")) << run.errors;
        // Even with no groom found, the comb must not report a missing groom; it just leaves the
        // fibres as they are.
        EXPECT_EQ(run.errors.find("Groom is required"), std::string::npos);
        size_t v = 0;
        for (size_t j = 0; j < curves.size(); ++j) {
            // Each fibre is cut out of the packed result and input by its running offset and
            // compared whole, bit for bit.
            const std::vector<V3f> fibre(run.P().begin() + long(v), run.P().begin() + long(v + curves[j].size()));
            const std::vector<V3f> original(before.begin() + long(v), before.begin() + long(v + curves[j].size()));
            EXPECT_EQ(fibre != original, c.moved[j]) << "fibre " << j;
            v += curves[j].size();
        }
    }
}

// Because the arc length starts at the real root, vertex 3's segment samples the tangent at b3/2,
// not at a length that includes the two leading segments.
TEST(Comb, RepeatedEndsStayInPlaceAndTheArcLengthStartsAtTheRealRoot)
{
    // Two copies before the root (here apart, to show where the length is counted
    // from) and two copies of the tip.
    const std::vector<V3f> curve = {V3f(0.1f, -2, 0), V3f(0.1f, -1, 0), V3f(0.1f, 0, 0), V3f(0.3f, 1, 0),
                                    V3f(0.1f, 2, 0),  V3f(0.1f, 2, 0),  V3f(0.1f, 2, 0)};
    auto fur = fibres({curve});
    // Two repeated vertices at each end.
    const CombSetup setup{"", 2};
    const CombRun run = comb(setup, {fur, strands("groom", {bend}, {up})});
    ASSERT_TRUE(run.result && run.result->object("fur")) << run.errors;
    const std::vector<V3f>& P = run.P();
    // The two leading copies and the real root are all expected to stay exactly where they were.
    for (size_t m = 0; m < 3; ++m)
        EXPECT_EQ(P[m], curve[m]) << m;
    const StrandGuide guide = guideThrough(bend);
    const float b3 = (curve[3] - curve[2]).length(), b4 = (curve[4] - curve[3]).length();
    expectNear(P[3], P[2] + guide.tangentAtLength(b3 / 2) * b3, 2e-5f, "vertex 3");
    expectNear(P[4], P[3] + guide.tangentAtLength(b3 + b4 / 2) * b4, 2e-5f, "vertex 4");
    // The tip copies follow the moved last real vertex instead of staying at the old tip.
    EXPECT_EQ(P[5], P[4]);
    EXPECT_EQ(P[6], P[4]);
}

TEST(Comb, AGuideSetAsSecondInputIsANodeError)
{
    auto guides = strands("guides", {bend}, {up});
    // A system_type of 1 with Pref and Nref marks this strands object as a guide set, and
    // importType 2 imports it as one.
    setValues(guides, "system_type", std::vector<int>{1});
    setValues(guides, "Pref", std::vector<V3f>{V3f(0)});
    setValues(guides, "Nref", std::vector<V3f>{up});
    CombSetup setup;
    setup.importType = 2;
    const CombRun run = comb(setup, {fibres({{V3f(0.1f, 0, 0), V3f(0.5f, 1, 0)}}), guides});
    // The error must appear exactly once, and the node must produce no "fur" object.
    EXPECT_EQ(count(run.errors, "A Groom is required as a second input"), 1u) << run.errors;
    EXPECT_TRUE(!run.result || !run.result->object("fur")) << "the failed node gives nothing";
}

TEST(Comb, ResultsDoNotDependOnThreadCount)
{
    std::vector<std::vector<V3f>> curves;
    std::vector<V3f> normals;
    for (int j = 0; j < 3000; ++j) {
        // 3000 fibres on a 60 by 50 grid, x from -4.5 to 4.35 and z from -4.5 to 4.32, with 3 to
        // 11 vertices each and five tilts of rest normal.
        const float x = float(j % 60) * 0.15f - 4.5f, z = float(j / 60) * 0.18f - 4.5f;
        std::vector<V3f> curve;
        for (int k = 0; k < 3 + j % 9; ++k)
            curve.push_back(V3f(x + 0.1f * float(k % 3), 0.4f * float(k), z));
        curves.push_back(curve);
        normals.push_back(V3f(0.1f * float(j % 5), 1, 0));
    }
    const std::vector<std::vector<V3f>> guides = {bend,
                                                  {V3f(3, 0, 3), V3f(3, 1, 4), V3f(3, 1.5f, 5)},
                                                  {V3f(-3, 0, 2), V3f(-4, 0.5f, 2), V3f(-5, 0.5f, 2.5f)},
                                                  {V3f(2, 0, -3), V3f(2, 2, -3)}};
    const std::string settings = parameter("weight", "0.7 + 0.1 * $id % 3") + parameter("weightRandom", "0.6") +
                                 parameter("spread", "0.4");
    CombRun one, two;
    {
        // global_control caps TBB to one worker while it lives; the second block allows two.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
        one = comb({settings}, {fibres(curves, normals), strands("groom", guides, {up, up, up, up})});
    }
    {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
        two = comb({settings}, {fibres(curves, normals), strands("groom", guides, {up, up, up, up})});
    }
    ASSERT_TRUE(one.result && one.result->object("fur")) << one.errors;
    ASSERT_TRUE(two.result && two.result->object("fur")) << two.errors;
    // Results must match exactly, not within a tolerance.
    EXPECT_EQ(one.P(), two.P());
    // This confirms the comb moved something, so the equality above is not between two untouched
    // copies.
    EXPECT_NE(one.P(), fibres(curves, normals)->getAttribute<V3f>("P")->values());
}

TEST(Comb, BadInputWritesNoNaNAndLeavesUnusableFibresAsTheyCame)
{
    const std::vector<std::vector<V3f>> good = {
        {V3f(0.1f, 0, 0), V3f(0.4f, 0.9f, 0.1f), V3f(0.2f, 1.7f, 0.6f)},
        {V3f(-0.1f, 0, 0), V3f(-0.5f, 1, 0.1f), V3f(-0.2f, 1.5f, 0.3f), V3f(0.3f, 2.1f, 0)},
    };
    // Sets a float attribute with one value per fibre on "fur", which the parameters refer to as
    // $bad.
    auto withValue = [](const char* name, std::vector<float> values) {
        return [=](QZ::GeoObject& fur, QZ::GeoObject&) { setValues(fur, name, values); };
    };
    // A NaN in the guide's second point leaves the groom with no usable guide.
    auto guidesAllUnusable = [](QZ::GeoObject&, QZ::GeoObject& groom) {
        setValues(groom, "P", std::vector<V3f>{V3f(0), V3f(NaN, 1, 0), V3f(0.5f, 1.8f, 0), V3f(1.2f, 2.3f, 0)});
    };
    struct Case {
        const char* name;
        std::string parameters;
        std::function<void(QZ::GeoObject&, QZ::GeoObject&)> spoil;
        int repeatEnds;
        // When false, at least one vertex must differ from the input.
        bool unchanged;           ///< every fibre is left as it came
        const char* warning;      ///< said once, or nothing
    } cases[] = {
        {"NaN weight", parameter("weight", "$bad"), withValue("bad", {NaN, NaN}), 0, true, "not finite"},
        {"infinite weight", parameter("weight", "$bad"), withValue("bad", {Inf, -Inf}), 0, true,
         "weight that is not finite"},
        {"infinite weight, negative random", parameter("weight", "$bad") + parameter("weightRandom", "-1"),
         withValue("bad", {Inf, Inf}), 0, true, "weight that is not finite"},
        {"huge weight", parameter("weight", "3e38"), nullptr, 0, false, nullptr},
        {"huge negative weight random", parameter("weightRandom", "-3e38"), nullptr, 0, false, nullptr},
        {"NaN weight random", parameter("weightRandom", "$bad"), withValue("bad", {NaN, NaN}), 0, true, nullptr},
        {"NaN spread", parameter("spread", "$bad"), withValue("bad", {NaN, NaN}), 0, true,
         "spread that is not finite"},
        {"infinite spread", parameter("spread", "$bad"), withValue("bad", {Inf, -Inf}), 0, true,
         "spread that is not finite"},
        {"huge spread", parameter("spread", "1e30"), nullptr, 0, false, nullptr},
        {"negative repeat ends count as none", "", nullptr, -3, false, nullptr},
        {"repeat ends beyond every fibre", "", nullptr, 1000000, true, nullptr},
        {"NaN rest normal", "",
         [](QZ::GeoObject& fur, QZ::GeoObject&) { setValues(fur, "Nref", std::vector<V3f>(2, V3f(NaN))); }, 0,
         true, nullptr},
        {"zero rest normal", "",
         [](QZ::GeoObject& fur, QZ::GeoObject&) { setValues(fur, "Nref", std::vector<V3f>(2, V3f(0))); }, 0, true,
         nullptr},
        {"huge positions", "",
         [](QZ::GeoObject& fur, QZ::GeoObject&) {
             // From 3e38 to -3e38 the difference overflows to infinity, so fibre 0's segment
             // lengths are not finite. Fibre 1 (vertices 3–6) still has a finite last length of
             // about 3e38, so the run is still expected to move something.
             setValues(fur, "P", std::vector<V3f>{V3f(3e38f, 0, 0), V3f(-3e38f, 0, 0), V3f(3e38f, 0, 0),
                                                  V3f(0), V3f(0, 1, 0), V3f(0, 2, 0), V3f(1, 3e38f, 0)});
         },
         0, false, "not finite"},
        {"guides all unusable", "", guidesAllUnusable, 0, true, nullptr},
        {"fibres outside P", "",
         [](QZ::GeoObject& fur, QZ::GeoObject&) { setValues(fur, "rootID", std::vector<int>{-1, 5}); }, 0, true,
         "outside its \"P\" values"},
        {"no Nref", "", [](QZ::GeoObject& fur, QZ::GeoObject&) { fur.removeAttribute("Nref"); }, 0, true,
         "is not combed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fur = fibres(good);
        auto groom = strands("groom", {bend}, {up});
        // Cases without a spoiler run on the clean fibres and groom.
        if (c.spoil)
            c.spoil(*fur, *groom);
        // Taken after spoiling, so "unchanged" is measured against the spoiled input.
        const std::vector<V3f> before = fur->getAttribute<V3f>("P")->values();
        CombSetup setup{c.parameters, c.repeatEnds};
        const CombRun run = comb(setup, {fur, groom});
        ASSERT_TRUE(run.result && run.result->object("fur")) << run.errors;
        const std::vector<V3f>& P = run.P();
        ASSERT_EQ(P.size(), before.size());
        // Only vertices that came in finite must leave finite; non-finite input positions may stay
        // as they were.
        for (size_t v = 0; v < P.size(); ++v) {
            const bool wasFinite = std::isfinite(before[v].x) && std::isfinite(before[v].y) &&
                                   std::isfinite(before[v].z);
            EXPECT_TRUE(!wasFinite || (std::isfinite(P[v].x) && std::isfinite(P[v].y) && std::isfinite(P[v].z)))
                << "vertex " << v;
        }
        if (c.unchanged) {
            EXPECT_EQ(P, before);
        } else {
            EXPECT_NE(P, before);
        }
        if (c.warning) {
            // The warning is expected once per run, not once per affected fibre.
            EXPECT_EQ(count(run.warnings, c.warning), 1u) << run.warnings;
        }
    }

    // One-vertex fibres and fibres of coincident vertices have nothing to comb.
    auto degenerate = fibres({{V3f(0.1f, 0, 0)}, {V3f(0.2f, 0, 0), V3f(0.2f, 0, 0), V3f(0.2f, 0, 0)}, good[0]});
    const CombRun run = comb({}, {degenerate, strands("groom", {bend}, {up})});
    ASSERT_TRUE(run.result && run.result->object("fur")) << run.errors;
    EXPECT_EQ(run.P()[0], V3f(0.1f, 0, 0));
    for (size_t v = 1; v < 4; ++v)
        EXPECT_EQ(run.P()[v], V3f(0.2f, 0, 0));
    // The well-formed fibre next to the degenerate ones must still be combed.
    EXPECT_NE(run.P()[5], good[0][1]);
}
