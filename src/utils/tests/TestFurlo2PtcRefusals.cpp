// furlo2ptc given a cache whose graph asks for more than any machine holds:
// the run ends at once with the refusal logged and the node-error status.
#include "FurCacheWriter.h"

#include "GeoTestUtil.h"
#include "RunProcess.h"
#include "TestDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

const char* const importAndScatter =
    R"(<import1 type="import"><id type="1" value="1"/><geometry type="4" value="skin"/></import1>)"
    R"(<scatter1 type="scatter"><id type="1" value="2"/><input0 type="8" value="1"/>)";

/// A cache of a 4 x 4 grid "skin" (asking for `levels` of subdivision when
/// above 0) and a graph scattering on it with `multiplier`, then growing
/// with `segments` per fibre.
void writeGroom(const std::string& path, const std::string& multiplier, const std::string& segments, int levels)
{
    QZ::GeoContainer cache;
    const std::string graph =
        std::string(R"(<furlo root="grow1" seed="7"/>)") + importAndScatter +
        R"(<densityMultiplier type="3" value=")" + multiplier + R"("/></scatter1>)" +
        R"(<grow1 type="grow"><id type="1" value="3"/><input0 type="8" value="2"/><segmentCount type="1" value=")" +
        segments + R"("/></grow1>)";
    cache.document().load_string(graph.c_str());
    QZ::GeoObject::Ptr skin = gridMesh("skin", 4, 2.0f);
    if (levels > 0) {
        setValues(*skin, "subd", std::vector<int>{1});
        setValues(*skin, "furloSubdivisionIterations", std::vector<int>{levels});
    }
    cache.addObject(skin);
    ASSERT_TRUE(QZ::writeFurCache(cache, path)) << path;
}

} // namespace

TEST(Furlo2PtcRefusals, AbsurdWorkEndsAtOnceWithTheNodeErrorStatusAndTheFigures)
{
    const std::filesystem::path directory = freshTestDirectory("furlo2ptc-refusals");
    struct Case { const char* what; const char* multiplier; const char* segments; int levels; std::string error; };
    const Case cases[] = {
        {"a billion segments per fibre", "10", "1e9", 0,
         "( grow1 in None ) A fibre of \"scatter1_skin\" would have 1000000001 vertices; one fibre holds at most "
         "100000."},
        {"a density of 1e12", "1e12", "4", 0,
         "( scatter1 in None ) Density asks for 4e+12 candidate points on skin; at most 2147483646 can be drawn per "
         "mesh."},
        {"thirty levels of subdivision", "10", "4", 30,
         "skin: subdivision level 30 would make 64 x 4^29 faces needing 2.13e+22 bytes; the machine has "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string cache = (directory / "groom.fur").string(), cloud = (directory / "fur.ptc").string();
        writeGroom(cache, c.multiplier, c.segments, c.levels);
        const RunResult run = runProcess(FURLO2PTC_PATH, {cache, cloud}, directory);
        EXPECT_EQ(run.status, 6) << run.err;
        EXPECT_NE(run.err.find("ERROR " + c.error), std::string::npos) << run.err;
        EXPECT_TRUE(std::filesystem::exists(cloud));
    }
}
