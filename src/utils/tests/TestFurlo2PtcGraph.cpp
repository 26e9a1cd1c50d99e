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
    for (float time : {0.0f, 2.0f}) {
        std::vector<V3f>& values = p->writableValues(time);
        values.resize(count);
        for (size_t i = 0; i < count; ++i)
            values[i] = V3f(time, 0.0f, float(i));
    }
    std::vector<float>& s = particles->createAttribute<float>("s", int(count), 0)->writableValues();
    for (size_t i = 0; i < count; ++i)
        s[i] = float(i) / float(count);
    cache->addObject(particles);
    return cache;
}

class Furlo2PtcGraph : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { registerTestNodeTypes(); }

    void SetUp() override
    {
        directory = freshTestDirectory("furlo2ptc-graph");
        cache = (directory / "in.fur").string();
        output = (directory / "out.ptc").string();
    }

    int run(std::vector<const char*> options)
    {
        options.insert(options.begin(), "furlo2ptc");
        options.push_back(cache.c_str());
        options.push_back(output.c_str());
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
        const float length = 2.0f * float(fibre) / 5.0f;
        for (size_t v = 0; v < 4; ++v) {
            const CloudPoint& point = points[fibre * 4 + v];
            // Interpolated half way between the samples at 0 and 2, grown, then moved by +z.
            EXPECT_FLOAT_EQ(point.position.x, 1.0f);
            EXPECT_FLOAT_EQ(point.position.y, length * float(v) / 3.0f);
            EXPECT_FLOAT_EQ(point.position.z, float(fibre) + 1.0f);
            EXPECT_EQ(point.radius, 1.0f);
        }
    }
}

TEST_F(Furlo2PtcGraph, TimeOptionSelectsTheSample)
{
    ASSERT_TRUE(QZ::writeFurCache(*particleCache(3), cache));
    EXPECT_EQ(run({"--time", "2"}), 0);
    const std::vector<CloudPoint> points = readCloudPoints(output);
    ASSERT_EQ(points.size(), 12u);
    EXPECT_FLOAT_EQ(points[0].position.x, 2.0f);
}

TEST_F(Furlo2PtcGraph, FailingNodeStillWritesAValidCloud)
{
    auto broken = particleCache(3);
    broken->document().child("move1").child("offset").attribute("value").set_value("[0, $nothing, 1]");
    ASSERT_TRUE(QZ::writeFurCache(*broken, cache));
    CapturedStderr capturedErr;
    EXPECT_EQ(run({}), 0);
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
    broken->object("pts")->setAttribute("P", boost::make_shared<QZ::Attribute<V3f>>(0)); // stored with count 0
    ASSERT_TRUE(QZ::writeFurCache(*broken, cache));
    CapturedStderr capturedErr;
    EXPECT_EQ(run({}), 0);
    const std::string errors = capturedErr.text();
    EXPECT_NE(errors.find("( grow1 in None ) Evaluation failed on pts: "), std::string::npos) << errors;
    EXPECT_TRUE(readCloudPoints(output).empty());
}
