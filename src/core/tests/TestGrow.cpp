/*
 * Tests the grow node, which turns each source particle into a fibre rooted at the particle's
 * position and running along its normal, copies the particle's attributes onto the fibre and names
 * the output "<source>_grow1". grow builds source-to-grow graphs from XML, optionally with a groom
 * or guide set on input 1, and evaluates them with a chosen number of repeated ends. GrowRun reads
 * fibres, their vertices and strandu back through rootID and numVertices. Lengths come from the
 * lengthMin and lengthMax expressions, a random draw per id and an optional groom scale. Spacing
 * comes from a segment count or a segment length, and fibres beyond the node's vertex or memory
 * limits are refused.
 */
#include "nodes/zqFurloGrow.h"

#include "FibreSeed.h"
#include "zqFurloApplicationContext.h"
#include "SystemMemory.h"
#include "zqFurloGraph.h"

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

// One source particle: its position, normal and id become P and Pref, N and Nref, and id.
struct Point
{
    V3f position;
    V3f normal;
    float id;
};

/// A Particles object carrying what the scatter node writes: "P", "N"
/// (temporal), "Pref", "Nref", "id", "s", "t", "motion_offset",
/// "motion_rotation" (identity) and "faceindex". Point i has s = i / 10,
/// t = i / 5 and faceindex = 2 i.
QZ::GeoObject::Ptr particles(const std::vector<Point>& points, const std::string& name = "skinDots")
{
    const int n = int(points.size());
    auto object = boost::make_shared<QZ::GeoObject>(name, QZ::KindParticles);
    // The source_object metadata "skin" is expected to reappear on the grown fibres in the first
    // test.
    object->setTime(1.0f);
    object->setMetaValue("source_object", "skin");
    auto& P = object->createAttribute<V3f>("P", n, QZ::TemporalVarying)->writableValues();
    auto& N = object->createAttribute<V3f>("N", n, QZ::TemporalVarying)->writableValues();
    auto& Pref = object->createAttribute<V3f>("Pref", n, 0)->writableValues();
    auto& Nref = object->createAttribute<V3f>("Nref", n, 0)->writableValues();
    auto& id = object->createAttribute<float>("id", n, 0)->writableValues();
    auto& s = object->createAttribute<float>("s", n, 0)->writableValues();
    auto& t = object->createAttribute<float>("t", n, 0)->writableValues();
    // The offsets stay zero. Flag bit 0x8 is set on this attribute only, and the first test
    // expects the same bit on the output's rootID, motion_offset, motion_rotation and faceindex.
    object->createAttribute<V3f>("motion_offset", n, 0)->setFlags(0x8);
    auto& rotation = object->createAttribute<float>("motion_rotation", 9 * n, 0)->writableValues();
    auto& face = object->createAttribute<float>("faceindex", n, 0)->writableValues();
    for (int i = 0; i < n; ++i) {
        const Point& p = points[size_t(i)];
        P[size_t(i)] = Pref[size_t(i)] = p.position;
        N[size_t(i)] = Nref[size_t(i)] = p.normal;
        id[size_t(i)] = p.id;
        s[size_t(i)] = float(i) / 10.0f;
        t[size_t(i)] = float(i) / 5.0f;
        face[size_t(i)] = float(2 * i);
        // Indices 9i, 9i+4 and 9i+8 are the diagonal of point i's 3×3 block, which leaves it the
        // identity.
        for (int k = 0; k < 3; ++k)
            rotation[size_t(9 * i + 4 * k)] = 1.0f;
    }
    return object;
}

/// `count` upright points on a line, with ids 0 .. count-1.
QZ::GeoObject::Ptr uprightPoints(int count)
{
    std::vector<Point> points;
    // Ids equal indices, so fibres from these points draw their lengths with ids 0, 1, 2 and so
    // on.
    for (int i = 0; i < count; ++i)
        points.push_back({V3f(0.1f * float(i), 0, 0), V3f(0, 1, 0), float(i)});
    return particles(points);
}

/// The group the source of grow() adds to its output, when set.
zqFurloData::Group::Ptr sourceGroup;

std::string parameter(const std::string& key, int type, const std::string& value)
{
    // Type codes as these tests use them: 1 for integers, 3 for float expressions, 4 for strings
    // and 5 for vectors.
    return "<" + key + " type=\"" + std::to_string(type) + "\" value=\"" + value + "\"/>";
}

std::string lengths(const std::string& minimum, const std::string& maximum)
{
    return parameter("lengthMin", 3, minimum) + parameter("lengthMax", 3, maximum);
}

std::string byLength(const std::string& segmentLength)
{
    // segmentStyle 0 spaces vertices by segmentLength. Tests that set only segmentCount rely on
    // the node's default style, which spaces by count.
    return parameter("segmentStyle", 1, "0") + parameter("segmentLength", 3, segmentLength);
}

struct GrowRun : GraphRun
{

    QZ::GeoObject::Ptr fibres(const std::string& source = "skinDots") const
    {
        // The output is named after the source plus "_grow1", the grow node's element name. A null
        // pointer means the node made no such object, for example when no point grew a fibre.
        return result->object(source + "_grow1");
    }
    template <typename T>
    const std::vector<T>& values(const std::string& attribute) const
    {
        // Dereferences without checks, so callers assert fibres() first, and the attribute must
        // exist with type T.
        return fibres()->getAttribute<T>(attribute)->values();
    }
    /// The vertices of fibre j.
    std::vector<V3f> vertices(size_t j) const
    {
        const std::vector<V3f>& P = values<V3f>("P");
        // rootID is the index of a fibre's first vertex in P and numVertices is its count, so each
        // fibre is one contiguous run of P.
        const int first = values<int>("rootID")[j];
        return std::vector<V3f>(P.begin() + first, P.begin() + first + values<int>("numVertices")[j]);
    }
    std::vector<float> strandu(size_t j) const
    {
        const std::vector<float>& u = values<float>("strandu");
        const int first = values<int>("rootID")[j];
        return std::vector<float>(u.begin() + first, u.begin() + first + values<int>("numVertices")[j]);
    }
};

/// Evaluates source → grow over `objects` (graph seed 7, grow Id 2);
/// `groom`, when given, reaches input 1 through an import node (of its
/// groom or, with `guideSet`, guide-set type).
GrowRun grow(const std::string& parameters, const std::vector<QZ::GeoObject::Ptr>& objects, int repeatEnds = 0,
             const std::vector<QZ::GeoObject::Ptr>& groom = {}, bool guideSet = false)
{
    TestSourceSettings source;
    source.kinds = {QZ::KindParticles};
    // The group is served alongside the particles, so a grow node with a "group" parameter can
    // look it up.
    if (sourceGroup)
        source.groups = {sourceGroup};
    source.graphSurfaces = true;
    registerTestSource("growtest_source", source);
    GrowRun run;
    const boost::shared_ptr<zqFurloGraph>& graph = run.graph;
    std::string xml = R"(<furlo root="grow1" seed="7"/>
        <source1 type="growtest_source"><id type="1" value="1"/></source1>
        <groom1 type="import"><id type="1" value="3"/><geometry type="4" value="*"/></groom1>
        <grow1 type="grow"><id type="1" value="2"/><input0 type="8" value="1"/>)";
    // groom1 is always in the document, but it feeds input 1 only when groom objects are given.
    if (!groom.empty())
        xml += R"(<input1 type="8" value="3"/>)";
    graph->document().load_string((xml + parameters + "</grow1>").c_str());
    // The document is loaded first and then given a child "type" under groom1 with type="1" and
    // value 2 (guide set) or 1 (groom), the shape of an integer parameter.
    graph->document().child("groom1").append_child("type").append_attribute("type").set_value(1);
    graph->document().child("groom1").child("type").append_attribute("value").set_value(guideSet ? 2 : 1);
    addObjects(*graph, objects);
    addObjects(*graph, groom);
    TestHostContext context;
    // ends is the number of extra copies of the root and of the tip on every fibre, as
    // RepeatedEnds shows.
    context.ends = repeatEnds;
    evaluateLogged(context, run);
    return run;
}

/// Distances of a fibre's vertices from its root.
std::vector<float> distances(const std::vector<V3f>& vertices)
{
    // Measures from the first vertex, not between neighbours, so for upright fibres the expected
    // values are the vertex heights.
    std::vector<float> result;
    for (const V3f& v : vertices)
        result.push_back((v - vertices.front()).length());
    return result;
}

} // namespace

TEST(Grow, ByCountMakesEvenlySpacedFibresAlongEachPointsNormalAndCarriesThePointAttributes)
{
    const GrowRun run = grow(lengths("1", "1") + parameter("lengthMultiplier", 3, "2"),
                             {particles({{V3f(0, 0, 0), V3f(0, 1, 0), 5}, {V3f(1, 0, 0), V3f(0, 0, 3), 9}})});
    ASSERT_TRUE(run.fibres()) << run.errors;
    EXPECT_EQ(run.values<int>("numVertices"), std::vector<int>({11, 11}));
    EXPECT_EQ(run.values<int>("rootID"), std::vector<int>({0, 11}));
    EXPECT_EQ(run.values<float>("length"), std::vector<float>({2, 2}));
    for (size_t j = 0; j < 2; ++j) {
        std::vector<float> expected;
        for (int k = 0; k <= 10; ++k)
            expected.push_back(0.1f * float(k));
        expectNear(run.strandu(j), expected, 1e-5f, "strandu");
    }
    const std::vector<V3f> second = run.vertices(1);
    for (size_t k = 0; k < second.size(); ++k)
        EXPECT_NEAR((second[k] - V3f(1, 0, 0.2f * float(k))).length(), 0.0f, 1e-5f) << k;

    EXPECT_EQ(run.values<float>("id"), std::vector<float>({5, 9}));
    EXPECT_EQ(run.values<float>("s"), std::vector<float>({0, 0.1f}));
    EXPECT_EQ(run.values<float>("t"), std::vector<float>({0, 0.2f}));
    EXPECT_EQ(run.values<float>("faceindex"), std::vector<float>({0, 2}));
    EXPECT_EQ(run.values<V3f>("N")[1], V3f(0, 0, 3));
    EXPECT_EQ(run.values<V3f>("Pref")[1], V3f(1, 0, 0));
    // motion_rotation stays nine floats per fibre, 18 for two, rather than one block per vertex.
    EXPECT_EQ(run.values<float>("motion_rotation").size(), 18u);
    for (const char* flagged : {"rootID", "motion_offset", "motion_rotation", "faceindex"})
        EXPECT_EQ(run.fibres()->getAttribute(flagged)->flags() & 0x8u, 0x8u) << flagged;
    EXPECT_TRUE(run.fibres()->getAttribute("P")->isTemporal());
    EXPECT_FALSE(run.fibres()->getAttribute("Pref")->isTemporal());
    EXPECT_EQ(run.fibres()->metaValue("source_object", ""), "skin");

    // The result annotates fibre attributes under their own names: P as P, id as fur_id, N as
    // surf_n and so on.
    const std::pair<const char*, const char*> annotations[] = {{"P", "P"},      {"id", "fur_id"}, {"N", "surf_n"},
                                                               {"s", "surf_s"}, {"t", "surf_t"},  {"length", "length"}};
    for (const auto& entry : annotations)
        EXPECT_EQ(run.result->annotation(QZ::KindFibres, entry.first), entry.second);
}

// The gap is the smaller of segmentLength and 0.3 × length, and the last gap takes what is left. A
// segment length of 0.5 on length 1 is capped to 0.3, giving 0.3, 0.6 and 0.9, then a last gap of
// 0.1. A segment length of 0.25 fits four times. A segment length of 0.4 on length 2 is under the
// cap of 0.6 and fits five times.
TEST(Grow, ByLengthSpacesVerticesByTheSegmentLengthCappedAtThirtyPercentOfTheLength)
{
    struct Case { const char* segmentLength; const char* length; std::vector<float> distances; } cases[] = {
        {"0.5", "1", {0, 0.3f, 0.6f, 0.9f, 1.0f}},
        {"0.25", "1", {0, 0.25f, 0.5f, 0.75f, 1.0f}},
        {"0.4", "2", {0, 0.4f, 0.8f, 1.2f, 1.6f, 2.0f}},
    };
    for (const Case& c : cases) {
        const GrowRun run = grow(lengths(c.length, c.length) + byLength(c.segmentLength), {uprightPoints(1)});
        ASSERT_TRUE(run.fibres()) << run.errors;
        expectNear(distances(run.vertices(0)), c.distances, 1e-5f, std::string("segment length ") + c.segmentLength);
    }
}

// Segment length 0 steps 0.001, so length 1 makes 1000 segments and 1001 vertices.
TEST(Grow, SegmentLengthZeroActsAsOneThousandth)
{
    const GrowRun run = grow(lengths("1", "1") + byLength("0"), {uprightPoints(1)});
    ASSERT_TRUE(run.fibres()) << run.errors;
    const std::vector<V3f> vertices = run.vertices(0);
    ASSERT_EQ(vertices.size(), 1001u);
    EXPECT_NEAR(vertices[1].y, 0.001f, 1e-6f);
    EXPECT_NEAR(vertices.back().y, 1.0f, 1e-4f);
}

// Count 4 and segment length 0.25 both give five vertices at heights 0 to 1. Each repeated end
// adds one copy of the root before them and one copy of the tip after, so ends = 2 gives nine
// vertices with strandu 0, 0, 0, 0.25, ..., 1, 1, 1.
TEST(Grow, RepeatedEndsDuplicateTheRootAndTheTip)
{
    for (const std::string& style : {parameter("segmentCount", 1, "4"), byLength("0.25")}) {
        for (int ends : {0, 1, 2}) {
            const GrowRun run = grow(lengths("1", "1") + style, {uprightPoints(1)}, ends);
            ASSERT_TRUE(run.fibres()) << run.errors;
            const std::vector<V3f> vertices = run.vertices(0);
            ASSERT_EQ(vertices.size(), size_t(5 + 2 * ends)) << ends;
            std::vector<float> heights, expectedHeights(size_t(ends), 0.0f), expectedU(size_t(ends), 0.0f);
            for (const V3f& v : vertices)
                heights.push_back(v.y);
            for (float h : {0.0f, 0.25f, 0.5f, 0.75f, 1.0f}) {
                expectedHeights.push_back(h);
                expectedU.push_back(h);
            }
            expectedHeights.insert(expectedHeights.end(), size_t(ends), 1.0f);
            expectedU.insert(expectedU.end(), size_t(ends), 1.0f);
            expectNear(heights, expectedHeights, 1e-5f, "heights, ends " + std::to_string(ends));
            expectNear(run.strandu(0), expectedU, 1e-5f, "strandu, ends " + std::to_string(ends));
        }
    }
}

// "sqrt(-1)" evaluates to NaN and, like 0 and -5, leaves a single root vertex. With one repeated
// end the fibre has three vertices, and the last one sits at the full-length tip (0.1, 1, 0) even
// though no segment was made.
TEST(Grow, ZeroOrNegativeSegmentCountGivesTheRootVertexAlone)
{
    for (const char* count : {"0", "-5", "sqrt(-1)"}) {
        for (int ends : {0, 1}) {
            const GrowRun run = grow(lengths("1", "1") + parameter("segmentCount", 1, count), {uprightPoints(2)}, ends);
            ASSERT_TRUE(run.fibres()) << run.errors;
            EXPECT_EQ(run.values<int>("numVertices"), std::vector<int>(2, 1 + 2 * ends)) << count;
            const std::vector<V3f> vertices = run.vertices(1);
            EXPECT_EQ(vertices.front(), V3f(0.1f, 0, 0)) << count;
            EXPECT_EQ(run.strandu(1).front(), 0.0f) << count;
            if (ends) {
                EXPECT_EQ(vertices.back(), V3f(0.1f, 1, 0)) << count;
            }
        }
    }
}

// The expected lengths recompute the draw, seeding from the point id, graph seed 7 and grow node
// Id 2. Bias 0 gives b = 0.5, so x = r. Bias 1 gives b = 1, exponent 0, x = 1 and length 3. Bias 2
// gives b = 1.5, a negative exponent and x > 1. Bias -3 takes the same branch as -1: x = 0 and
// length 1.
TEST(Grow, LengthIsDrawnPerPointIdWithTheBias)
{
    // Minimum 1, maximum 3: length = 1 + 2 x with x = r ^ (log b / log 0.5), b = (bias + 1) / 2.
    // A bias above 1 pushes lengths beyond the maximum; one below -1 reads as -1.
    const std::vector<float> ids = {0, 1, 17, 4000};
    std::vector<Point> points;
    for (float id : ids)
        points.push_back({V3f(id, 0, 0), V3f(0, 1, 0), id});
    for (float bias : {0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 2.0f, -3.0f}) {
        const GrowRun run = grow(lengths("1", "3") + parameter("lengthBias", 3, floatText(bias)), {particles(points)});
        ASSERT_TRUE(run.fibres()) << run.errors;
        const std::vector<float>& length = run.values<float>("length");
        ASSERT_EQ(length.size(), ids.size());
        for (size_t i = 0; i < ids.size(); ++i) {
            Imath::Rand32 random(fibreSeed(ids[i], 7, 2));
            const double r = random.nextf();
            const double b = (bias + 1.0) / 2.0;
            const double x = bias <= -1.0f ? 0.0 : std::pow(r, std::log(b) / std::log(0.5));
            EXPECT_NEAR(length[i], 1.0 + 2.0 * x, 1e-5) << "bias " << bias << " id " << ids[i];
        }
    }
}

TEST(Grow, LengthsFollowIdsNotPositionsAndDoNotDependOnThreadCount)
{
    std::vector<Point> points;
    for (int i = 0; i < 3000; ++i)
        points.push_back({V3f(float(i % 50), 0, float(i / 50)), V3f(0, 1, 0), float(i * 3)});
    const std::string settings = lengths("0.5", "2") + parameter("lengthBias", 3, "0.3") + byLength("0.1");
    GrowRun one, two;
    {
        // The cap on parallelism holds only while limit is in scope, so each run sees its own cap.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
        one = grow(settings, {particles(points)});
    }
    {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
        two = grow(settings, {particles(points)});
    }
    ASSERT_TRUE(one.fibres()) << one.errors;
    ASSERT_TRUE(two.fibres()) << two.errors;
    EXPECT_EQ(one.values<V3f>("P"), two.values<V3f>("P"));
    EXPECT_EQ(one.values<float>("length"), two.values<float>("length"));
    EXPECT_EQ(one.values<int>("rootID"), two.values<int>("rootID"));
    EXPECT_EQ(one.values<float>("strandu"), two.values<float>("strandu"));

    // The same ids in reverse order give the same lengths, reversed; a new id gives a new draw.
    std::vector<Point> reversed(points.rbegin(), points.rend());
    // After reversal, the last entry is the old first point. Its new id changes that one draw,
    // while every other point keeps its id and therefore its length.
    reversed.back().id = 1e6f;
    const GrowRun back = grow(settings, {particles(reversed)});
    ASSERT_TRUE(back.fibres()) << back.errors;
    const std::vector<float>& forward = one.values<float>("length");
    const std::vector<float>& backward = back.values<float>("length");
    // Index n-1-i of the reversed run holds the point that was at index i; i starts at 1 because
    // index 0 carries the new id.
    for (size_t i = 1; i < points.size(); ++i)
        ASSERT_EQ(backward[points.size() - 1 - i], forward[i]) << i;
    EXPECT_NE(backward.back(), forward.front());
}

TEST(Grow, FibresFollowSourcePointOrderWithoutGapsForGroupedOrZeroLengthPoints)
{
    std::vector<Point> points;
    for (int i = 0; i < 8; ++i)
        points.push_back({V3f(float(i), 0, 0), V3f(0, 1, 0), float(10 + i)});
    auto source = particles(points);
    // "keep" is the length of each point: 0, NaN and infinity make no fibre.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Lengths come from $keep per point, so point 1 (0), point 3 (NaN), point 5 (-1) and point 6
    // (infinity) grow nothing. Ids 10, 12, 14 and 17 remain, packed at rootIDs 0, 11, 22 and 33,
    // with 44 P values in all.
    source->createAttribute<float>("keep", 8, 0)->writableValues() = {1, 0, 1, nan, 1, -1, inf, 1};
    const GrowRun all = grow(lengths("$keep", "$keep"), {source});
    ASSERT_TRUE(all.fibres()) << all.errors;
    EXPECT_EQ(all.values<float>("id"), std::vector<float>({10, 12, 14, 17}));
    EXPECT_EQ(all.values<int>("rootID"), std::vector<int>({0, 11, 22, 33}));
    EXPECT_EQ(all.values<V3f>("P").size(), 44u);

    sourceGroup = boost::make_shared<zqFurloData::Group>();
    sourceGroup->name = "picked";
    for (int id : {12, 13, 17})
        sourceGroup->addMember("skinDots", id);
    // The group restricts growth to its members. Point 13 has length NaN, so only 12 and 17 grow,
    // and the second fibre is rooted at point 7, (7, 0, 0), with no gap left for the skipped
    // points.
    const GrowRun grouped = grow(lengths("$keep", "$keep") + parameter("group", 4, "picked"), {source});
    // Reset right after the run, so the following grow calls register their source without the
    // group.
    sourceGroup.reset();
    ASSERT_TRUE(grouped.fibres()) << grouped.errors;
    EXPECT_EQ(grouped.values<float>("id"), std::vector<float>({12, 17}));
    EXPECT_EQ(grouped.vertices(1).front(), V3f(7, 0, 0));
}

// Each fibre is shifted as a whole by its point's offset. The second point's offset (0, 0, 5)
// moves all three vertices of its fibre, and the third point at x = 0.2 with offset (2, 0, 0) ends
// at the tip (2.2, 1, 0).
TEST(Grow, MotionOffsetIsCarriedPerFibreSoTheFinalPassMovesEachFibre)
{
    auto source = uprightPoints(3);
    source->getAttribute<V3f>("motion_offset")->writableValues() = {V3f(0), V3f(0, 0, 5), V3f(2, 0, 0)};
    const GrowRun run = grow(lengths("1", "1") + parameter("segmentCount", 1, "2"), {source});
    ASSERT_TRUE(run.fibres()) << run.errors;
    EXPECT_EQ(run.vertices(1), std::vector<V3f>({V3f(0.1f, 0, 5), V3f(0.1f, 0.5f, 5), V3f(0.1f, 1, 5)}));
    EXPECT_EQ(run.vertices(2).back(), V3f(2.2f, 1, 0));
}

// Inherit names are split on spaces, and extra or repeated names are ignored. Attributes with one
// value per point are copied for each grown fibre, here points 0, 2 and 3 because keep is 0 for
// point 1. An attribute with a single value stays a single value. The empty, short, int and
// missing names are dropped, and P is not replaced: three fibres of two vertices keep 6 positions.
TEST(Grow, InheritsNamedAttributesPerFibreOrAsOneValue)
{
    auto source = uprightPoints(4);
    source->createAttribute<float>("density", 4, 0)->writableValues() = {0.5f, 0.6f, 0.7f, 0.8f};
    source->createAttribute<V3f>("Cd", 4, 0)->writableValues() = {V3f(1), V3f(2), V3f(3), V3f(4)};
    source->createAttribute<float>("single", 1, 0)->writableValues() = {42};
    source->createAttribute<float>("empty", 0, 0);
    source->createAttribute<float>("short", 2, 0);
    source->createAttribute<int>("count", 4, 0);
    source->createAttribute<float>("keep", 4, 0)->writableValues() = {1, 0, 1, 1};
    const GrowRun run = grow(lengths("$keep", "$keep") + parameter("segmentCount", 1, "1") +
                                 parameter("inherit", 4, " density  Cd single empty short count missing P density "),
                             {source});
    ASSERT_TRUE(run.fibres()) << run.errors;
    EXPECT_EQ(run.values<float>("density"), std::vector<float>({0.5f, 0.7f, 0.8f}));
    EXPECT_EQ(run.values<V3f>("Cd"), std::vector<V3f>({V3f(1), V3f(3), V3f(4)}));
    EXPECT_EQ(run.values<float>("single"), std::vector<float>({42}));
    for (const char* absent : {"empty", "short", "count", "missing"})
        EXPECT_FALSE(run.fibres()->hasAttribute(absent)) << absent;
    EXPECT_EQ(run.values<V3f>("P").size(), 6u);
}

namespace {

QZ::GeoObject::Ptr floorMesh()
{
    return squareFacingUp("floor", 10.0f, V3f(-5, 0, -5));
}

/// One upright strand of length 2 at the origin with extra per-strand float
/// attributes: a groom, or a guide set whose weight is 1 within 10 units.
QZ::GeoObject::Ptr oneStrand(const std::vector<std::pair<std::string, float>>& attributes, bool guideSet = false)
{
    auto groom = strands("groom", {{{0, 0, 0}, {0, 1, 0}, {0, 2, 0}}}, {V3f(0, 1, 0)});
    for (const auto& attribute : attributes)
        groom->createAttribute<float>(attribute.first, 1, 0)->writableValues() = {attribute.second};
    if (guideSet) {
        groom->createAttribute<int>("system_type", 1, 0)->writableValues() = {1};
        groom->createAttribute<int>("maxNumberOfGuideInfluences", 1, 0)->writableValues() = {9};
        groom->createAttribute<float>("innerRadius", 1, 0)->writableValues() = {10};
        groom->createAttribute<float>("outerRadius", 1, 0)->writableValues() = {20};
        groom->createAttribute<float>("weight", 1, 0)->writableValues() = {1};
    }
    return groom;
}

} // namespace

// Each case asks for length 1 and reads the scaled length of both fibres. An expected 0 means the
// node grows no fibre at all, which is checked before any attribute is read.
TEST(Grow, GroomScalesLengthsByStrandLengthOrByTheNamedAttribute)
{
    // One strand of length 2: every point has weight 1 on it.
    struct Case
    {
        const char* groomAttribute;
        int lengthStyle;
        bool guideSet;
        std::vector<std::pair<std::string, float>> attributes;
        float expected;
    } cases[] = {
        {"length", 0, false, {}, 2.0f},
        {"length", 0, false, {{"lengthWeight", 0.5f}}, 1.0f},   // sum 0.5 is not > 1: no division
        {"length", 0, false, {{"lengthWeight", 3.0f}}, 2.0f},   // 3 * 2 / 3
        {"density", 0, false, {{"density", 3.0f}}, 3.0f},       // sum 1: no division
        {"density", 0, false, {{"density", 0.0f}}, 0.0f},       // no fibre
        {"length", 0, true, {{"staticLength", 4}}, 4.0f},       // reference length of a guide set
        {"length", 1, true, {{"staticLength", 4}}, 2.0f},       // its exact length
        {"density", 0, true, {{"staticLength", 4}, {"density", 3}}, 4.0f}, // a guide set always scales by length
    };
    for (const Case& c : cases) {
        const GrowRun run = grow(lengths("1", "1") + parameter("groomAttribute", 4, c.groomAttribute) +
                                     parameter("lengthStyle", 1, std::to_string(c.lengthStyle)),
                                 {uprightPoints(2)}, 0, {floorMesh(), oneStrand(c.attributes, c.guideSet)}, c.guideSet);
        const std::string what = std::string(c.groomAttribute) + " style " + std::to_string(c.lengthStyle) +
                                 (c.guideSet ? " guide set" : " groom") + " expecting " + std::to_string(c.expected);
        if (c.expected == 0.0f) {
            EXPECT_FALSE(run.fibres()) << what;
            continue;
        }
        ASSERT_TRUE(run.fibres()) << what << run.errors;
        const std::vector<float>& length = run.values<float>("length");
        ASSERT_EQ(length.size(), 2u) << what;
        EXPECT_NEAR(length[0], c.expected, 1e-5f) << what;
        EXPECT_NEAR(length[1], c.expected, 1e-5f) << what;
    }
}

// Naming density on a groom that lacks it fails the whole node: an error is logged and no object
// comes out.
TEST(Grow, GroomWithoutTheNamedAttributeFailsTheNode)
{
    const GrowRun run = grow(lengths("1", "1") + parameter("groomAttribute", 4, "density"), {uprightPoints(2)}, 0,
                             {floorMesh(), oneStrand({})});
    EXPECT_NE(run.errors.find("Input groom is missing the required attribute."), std::string::npos) << run.errors;
    EXPECT_EQ(run.result->objectCount(), 0u);
}

// Each required attribute, removed in turn, must be named in quotes in the errors, and nothing may
// come out.
TEST(Grow, SourceWithoutAnAttributeItNeedsIsReportedAndGrowsNothing)
{
    const char* required[] = {"P",      "N", "Pref", "Nref", "id", "s", "t", "motion_offset", "motion_rotation",
                              "faceindex"};
    for (const char* name : required) {
        auto source = uprightPoints(3);
        source->removeAttribute(name);
        const GrowRun missing = grow(lengths("1", "1") + parameter("direction", 5, "[0, 1, 0]"), {source});
        EXPECT_EQ(missing.result->objectCount(), 0u) << name;
        EXPECT_NE(missing.errors.find(std::string("\"") + name + "\""), std::string::npos) << missing.errors;
    }
    struct Case { const char* name; std::function<void(QZ::GeoObject&)> spoil; } spoiled[] = {
        {"motion_rotation", [](QZ::GeoObject& o) { o.createAttribute<float>("motion_rotation", 3, 0); }},
        {"id", [](QZ::GeoObject& o) { o.createAttribute<int>("id", 3, 0); }},
        {"faceindex", [](QZ::GeoObject& o) { o.createAttribute<float>("faceindex", 2, 0); }},
        {"Nref", [](QZ::GeoObject& o) { o.createAttribute<V3f>("Nref", 1, 0); }},
    };
    // Each spoiled attribute has the wrong size or type: motion_rotation with 3 floats where three
    // points need 27, id as int, faceindex with 2 of 3 values and Nref with 1 of 3.
    for (const Case& c : spoiled) {
        auto source = uprightPoints(3);
        c.spoil(*source);
        const GrowRun run = grow(lengths("1", "1"), {source});
        EXPECT_EQ(run.result->objectCount(), 0u) << c.name;
        EXPECT_NE(run.errors.find(std::string("\"") + c.name + "\""), std::string::npos) << run.errors;
    }
}

// Each case must be refused before allocation, with no output object. 2000000000 segments give
// 2000000001 vertices. 1e12 and 1/0 clamp to 2147483647 segments, plus one vertex. 1e7 / 0.5 gives
// 2e7 segments. 3e38 / 0.001 ≈ 3e41 is printed as a double. With ids 0 to 63, the longest fibre is
// 63e5 / 0.5 = 12600000 segments.
TEST(Grow, VertexCountsBeyondTheLimitsAreReportedInsteadOfAllocated)
{
    const std::string perFibre = "; one fibre holds at most " + std::to_string(zqFurloGrow::maxVerticesPerFibre) + ".";
    const std::string total = std::to_string(zqFurloGrow::maxVerticesTotal);
    const std::string points = "\"skinDots\"";
    struct Case { std::string parameters; int points; std::string message; } cases[] = {
        {lengths("1", "1") + parameter("segmentCount", 1, "2000000000"), 2,
         "A fibre of " + points + " would have 2000000001 vertices" + perFibre},
        {lengths("1", "1") + parameter("segmentCount", 1, "1e9"), 2, "would have 1000000001 vertices" + perFibre},
        // Counts beyond an int read as the largest int.
        {lengths("1", "1") + parameter("segmentCount", 1, "1e12"), 2, "would have 2147483648 vertices" + perFibre},
        {lengths("1", "1") + parameter("segmentCount", 1, "1/0"), 2, "would have 2147483648 vertices" + perFibre},
        {lengths("1e7", "1e7") + byLength("0.5"), 2, "would have 20000001 vertices" + perFibre},
        // Segments of 0.001 along the longest float: the count is beyond any float.
        {lengths("3e38", "3e38") + byLength("0"), 2, "would have 2.999999863005408e+41 vertices" + perFibre},
        // The longest of the fibres over the limit is named, whichever block met it first.
        {lengths("$id * 1e5", "$id * 1e5") + byLength("0.5"), 64, "would have 12600001 vertices" + perFibre},
        {lengths("1", "1") + parameter("segmentCount", 1, std::to_string(zqFurloGrow::maxVerticesPerFibre - 2)),
         int(zqFurloGrow::maxVerticesTotal / zqFurloGrow::maxVerticesPerFibre) + 2, total},
    };
    for (const Case& c : cases) {
        const GrowRun run = grow(c.parameters, {uprightPoints(c.points)});
        EXPECT_EQ(run.result->objectCount(), 0u) << c.parameters;
        // Every refusal is logged with the grow node's context prefix.
        EXPECT_NE(run.errors.find("( grow1 in "), std::string::npos) << run.errors;
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
    }
    // Right at the per-fibre limit a fibre is still grown.
    const GrowRun atLimit = grow(
        lengths("1", "1") + parameter("segmentCount", 1, std::to_string(zqFurloGrow::maxVerticesPerFibre - 1)),
        {uprightPoints(1)});
    ASSERT_TRUE(atLimit.fibres()) << atLimit.errors;
    // maxVerticesPerFibre - 1 segments give exactly maxVerticesPerFibre vertices, the most one
    // fibre may hold.
    EXPECT_EQ(atLimit.values<int>("numVertices"), std::vector<int>({int(zqFurloGrow::maxVerticesPerFibre)}));
}

TEST(Grow, FibresTheMemoryCannotHoldAreRefusedNamingBothSizes)
{
    // 100 fibres of 1000 vertices need 100,000 x 16 bytes and 100 x the per-fibre bytes.
    const std::string settings = lengths("1", "1") + parameter("segmentCount", 1, "999");
    // The same sum the node is expected to report, built from its own per-vertex and per-fibre
    // constants.
    const double needed = 100000.0 * zqFurloGrow::bytesPerVertex + 100.0 * zqFurloGrow::bytesPerFibre;
    // A budget one byte short is refused, and one of exactly the needed size still grows.
    struct Case { size_t budget; bool grown; } cases[] = {{size_t(needed) - 1, false}, {size_t(needed), true}};
    for (const Case& c : cases) {
        QZ::setMemoryBudget(c.budget);
        const GrowRun run = grow(settings, {uprightPoints(100)});
        // Set back to 0 right after the run, before any assertion can end the test, so the small
        // budget does not carry over into later tests.
        QZ::setMemoryBudget(0);
        EXPECT_EQ(bool(run.fibres()), c.grown) << c.budget;
        if (c.grown)
            continue;
        EXPECT_NE(run.errors.find("would need " + std::to_string(size_t(needed)) +
                                  " bytes (100000 vertices in 100 fibres); the machine has " +
                                  std::to_string(c.budget) + " bytes of memory."),
                  std::string::npos)
            << run.errors;
    }
}
