// furlo2ptc evaluating a cache's graph, run in-process with the test node types.
#include "Furlo2Ptc.h"

#include "FurCacheWriter.h"

#include "CapturedOutput.h"
#include "CloudPoints.h"
#include "TestDirectory.h"
#include "TestNodeTypes.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using QZ::V3f;

namespace {

// The graph chains source1 -> grow1 -> move1, with move1 as root. grow1 gives each fibre 4
// vertices and a length of twice the particle's "s", and move1 shifts everything by +1 in z.
const char* const graphText = R"(
<furlo root="move1"/>
<source1 type="testsource"><id type="1" value="1"/></source1>
<grow1 type="testgrow"><id type="1" value="2"/><input0 type="8" value="1"/><vertices type="1" value="4"/><length type="3" value="$s * 2"/></grow1>
<move1 type="testmove"><id type="1" value="3"/><input0 type="8" value="2"/><offset type="5" value="[0, 0, 1]"/></move1>
)";

/// Particles moving from x = 0 at time 0 to x = 2 at time 2, with a per-particle "s".
QZ::GeoContainer::Ptr particleCache(size_t count)
{
    auto cache = boost::make_shared<QZ::GeoContainer>();
    cache->document().load_string(graphText);
    auto particles = boost::make_shared<QZ::GeoObject>("pts", QZ::KindParticles);
    auto p = particles->createAttribute<V3f>("P", int(count), QZ::TemporalVarying);
    // P is sampled at times 0 and 2 only, with x equal to the time, so any time between them must
    // be interpolated; z = i tells the particles apart.
    for (float time : {0.0f, 2.0f}) {
        std::vector<V3f>& values = p->writableValues(time);
        values.resize(count);
        for (size_t i = 0; i < count; ++i)
            values[i] = V3f(time, 0.0f, float(i));
    }
    // s = i / count, so with 5 particles s runs 0, 0.2, 0.4, 0.6, 0.8.
    std::vector<float>& s = particles->createAttribute<float>("s", int(count), 0)->writableValues();
    for (size_t i = 0; i < count; ++i)
        s[i] = float(i) / float(count);
    cache->addObject(particles);
    return cache;
}

class Furlo2PtcGraph : public ::testing::Test
{
protected:
    // Runs once for the suite before any test, so the test node types are known when a graph is
    // evaluated.
    static void SetUpTestSuite() { registerTestNodeTypes(); }

    void SetUp() override
    {
        directory = freshTestDirectory("furlo2ptc-graph");
        cache = (directory / "in.fur").string();
        output = (directory / "out.ptc").string();
    }

    // Builds argv as the tool sees it: a program name, the given options, then the cache and
    // output paths. Their c_str() pointers stay valid because the members outlive the call.
    int run(std::vector<const char*> options)
    {
        options.insert(options.begin(), "furlo2ptc");
        options.push_back(cache.c_str());
        options.push_back(output.c_str());
        // Runs in this process, so CapturedStderr can see what the tool writes and the tool sees
        // the registered test node types.
        return furlo::runFurlo2ptc(int(options.size()), options.data());
    }

    fs::path directory;
    std::string cache;
    std::string output;
};

} // namespace

TEST_F(Furlo2PtcGraph, WritesOnePointPerFibreVertexAtTimeOneByDefault)
{
    ASSERT_TRUE(QZ::writeFurCache(*particleCache(5), cache));
    CapturedStderr capturedErr;
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(capturedErr.text(), "");

    const std::vector<CloudPoint> points = readCloudPoints(output);
    ASSERT_EQ(points.size(), 5u * 4u);
    for (size_t fibre = 0; fibre < 5; ++fibre) {
        // The length is 2 * s. For fibre 4 that is 2 * 4 / 5 = 1.6, so its vertices sit at y = 0,
        // 0.533, 1.067 and 1.6.
        const float length = 2.0f * float(fibre) / 5.0f;
        for (size_t v = 0; v < 4; ++v) {
            const CloudPoint& point = points[fibre * 4 + v];
            // Interpolated half way between the samples at 0 and 2, grown, then moved by +z.
            EXPECT_FLOAT_EQ(point.position.x, 1.0f);
            EXPECT_FLOAT_EQ(point.position.y, length * float(v) / 3.0f);
            EXPECT_FLOAT_EQ(point.position.z, float(fibre) + 1.0f);
            // The graph has no width node, and every point is expected to come out with radius 1.
            EXPECT_EQ(point.radius, 1.0f);
        }
    }
}

TEST_F(Furlo2PtcGraph, TimeOptionSelectsTheSample)
{
    ASSERT_TRUE(QZ::writeFurCache(*particleCache(3), cache));
    // At time 2 the second sample applies directly, so x is 2; 3 particles of 4 vertices give 12
    // points.
    EXPECT_EQ(run({"--time", "2"}), 0);
    const std::vector<CloudPoint> points = readCloudPoints(output);
    ASSERT_EQ(points.size(), 12u);
    EXPECT_FLOAT_EQ(points[0].position.x, 2.0f);
}

TEST_F(Furlo2PtcGraph, FailingNodeStillWritesAValidCloud)
{
    auto broken = particleCache(3);
    // $nothing is not a defined variable, so evaluating move1's offset fails.
    broken->document().child("move1").child("offset").attribute("value").set_value("[0, $nothing, 1]");
    ASSERT_TRUE(QZ::writeFurCache(*broken, cache));
    CapturedStderr capturedErr;
    // The failing node gives status 6, yet the output is still written as a readable cloud with no
    // points.
    EXPECT_EQ(run({}), 6);
    const std::string errors = capturedErr.text();
    EXPECT_NE(errors.find("( move1 in None ) Error evaluating Offset parameter - No variable named $nothing"),
              std::string::npos)
        << errors;
    EXPECT_TRUE(fs::exists(output));
    EXPECT_TRUE(readCloudPoints(output).empty());
}

TEST_F(Furlo2PtcGraph, NodeReadingAnAttributeWithoutSamplesFailsCleanly)
{
    auto broken = particleCache(3);
    // Replacing P with an attribute that holds no samples makes grow1 fail when it reads the
    // positions of "pts".
    broken->object("pts")->setAttribute("P", boost::make_shared<QZ::Attribute<V3f>>(0)); // stored with count 0
    ASSERT_TRUE(QZ::writeFurCache(*broken, cache));
    CapturedStderr capturedErr;
    EXPECT_EQ(run({}), 6);
    const std::string errors = capturedErr.text();
    EXPECT_NE(errors.find("( grow1 in None ) Evaluation failed on pts: "), std::string::npos) << errors;
    EXPECT_TRUE(readCloudPoints(output).empty());
}

namespace {

/// Two layers of fur grown from the same points, the first 4 vertices long
/// and widened, the second 3 vertices long without widths, merged.
const char* const layersGraph = R"(
<furlo root="merge1"/>
<source1 type="testsource"><id type="1" value="1"/></source1>
<grow1 type="grow"><id type="1" value="2"/><input0 type="8" value="1"/><segmentCount type="1" value="3"/></grow1>
<width1 type="width"><id type="1" value="3"/><input0 type="8" value="2"/></width1>
<grow2 type="grow"><id type="1" value="4"/><input0 type="8" value="1"/><segmentCount type="1" value="2"/></grow2>
<merge1 type="merge"><id type="1" value="5"/><input0 type="8" value="3"/><input1 type="8" value="4"/></merge1>
)";

/// Points with everything the grow node reads, facing up.
QZ::GeoContainer::Ptr layersCache(int count)
{
    auto cache = boost::make_shared<QZ::GeoContainer>();
    cache->document().load_string(layersGraph);
    auto points = boost::make_shared<QZ::GeoObject>("pts", QZ::KindParticles);
    std::vector<V3f> positions;
    std::vector<float> ids, rotations;
    for (int i = 0; i < count; ++i) {
        positions.push_back(V3f(float(i), 0, 0));
        ids.push_back(float(i));
        // Each point carries an identity rotation as 9 floats, so the rotation values hold 9 *
        // count entries.
        rotations.insert(rotations.end(), {1, 0, 0, 0, 1, 0, 0, 0, 1});
    }
    // P and Pref share the same positions, along x at 0, 1, 2 and so on.
    points->createAttribute<V3f>("P", 0, 0)->writableValues() = positions;
    points->createAttribute<V3f>("Pref", 0, 0)->writableValues() = positions;
    points->createAttribute<V3f>("N", count, 0)->writableValues().assign(size_t(count), V3f(0, 1, 0));
    points->createAttribute<V3f>("Nref", count, 0)->writableValues().assign(size_t(count), V3f(0, 1, 0));
    points->createAttribute<float>("id", 0, 0)->writableValues() = ids;
    for (const char* name : {"s", "t", "faceindex"})
        points->createAttribute<float>(name, count, 0);
    points->createAttribute<V3f>("motion_offset", count, 0);
    points->createAttribute<float>("motion_rotation", 0, 0)->writableValues() = rotations;
    cache->addObject(points);
    return cache;
}

} // namespace

// The unwidened layer's expected radius, 0.2, equals the first layer's tip radius 0.1 doubled.
// Worked through: v = 0 gives 2 * 0.2 = 0.4, and v = 3 gives 2 * 0.1 = 0.2.
TEST_F(Furlo2PtcGraph, MergedLayersReachOneCloudAndALayerWithoutWidthsKeepsTheLastRadius)
{
    ASSERT_TRUE(QZ::writeFurCache(*layersCache(3), cache));
    CapturedStderr capturedErr;
    // --multiplier 2 is expected to double every radius.
    EXPECT_EQ(run({"--multiplier", "2"}), 0);
    EXPECT_EQ(capturedErr.text(), "");

    const std::vector<CloudPoint> points = readCloudPoints(output);
    // 3 fibres of 4 vertices from grow1 come first, then 3 fibres of 3 vertices from grow2: 12 + 9
    // = 21 points.
    ASSERT_EQ(points.size(), 3u * 4u + 3u * 3u);
    // The widened layer: 0.2 at the root to 0.1 at the tip, doubled.
    for (size_t fibre = 0; fibre < 3; ++fibre)
        for (size_t v = 0; v < 4; ++v)
            EXPECT_NEAR(points[fibre * 4 + v].radius, 2.0f * (0.2f - 0.1f * float(v) / 3.0f), 1e-6f) << fibre << v;
    // The second layer has no widths: every point keeps the first layer's last radius.
    for (size_t k = 12; k < points.size(); ++k)
        EXPECT_NEAR(points[k].radius, 0.2f, 1e-6f) << k;
    EXPECT_EQ(points[12].position, V3f(0, 0, 0)); // the second layer starts at the first root again
}
