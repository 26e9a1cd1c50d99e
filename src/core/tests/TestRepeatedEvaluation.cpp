// A process that evaluates graphs frame after frame, as a render farm host
// does: whatever one evaluation allocates must be released by the next.
#include "FurCacheWriter.h"
#include "zqFurloApplicationContext.h"
#include "zqFurloGraph.h"

#include "GeoTestUtil.h"
#include "TestDirectory.h"

#include <gtest/gtest.h>
#include <lodepng.h>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocator keeps its own books; its runtime answers this.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <string>

namespace {

/// Bytes the program holds on the heap now.
size_t heapInUse()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

std::string parameter(const std::string& key, int type, const std::string& value)
{
    return "<" + key + " type=\"" + std::to_string(type) + "\" value=\"" + value + "\"/>";
}

std::string node(const std::string& name, const std::string& type, int id, const std::string& inputs,
                 const std::string& parameters)
{
    return "<" + name + " type=\"" + type + "\">" + parameter("id", 1, std::to_string(id)) + inputs + parameters +
           "</" + name + ">";
}

std::string input(int slot, int id)
{
    return parameter("input" + std::to_string(slot), 8, std::to_string(id));
}

/// $F at every frame from 1 to 24, so that each evaluation time reads its own value.
QZ::GeoObject::Ptr frameVariables()
{
    auto variables = boost::make_shared<QZ::GeoObject>(zqFurloGraph::internalVariablesName, QZ::KindNone);
    auto frame = variables->createAttribute<float>("F", 1, QZ::TemporalVarying);
    for (int f = 1; f <= 24; ++f)
        frame->writableValues(float(f)) = {float(f)};
    return variables;
}

void writeCache(const std::string& path, const std::string& graph, const std::vector<QZ::GeoObject::Ptr>& objects)
{
    QZ::GeoContainer cache;
    cache.document().load_string(graph.c_str());
    for (const QZ::GeoObject::Ptr& object : objects)
        cache.addObject(object);
    ASSERT_TRUE(QZ::writeFurCache(cache, path)) << path;
}

} // namespace

// A mesh with a painted density map, scattered, grown, curled and widened by
// expressions that read the frame, merged with fur referenced from another
// cache: the image cache, the geometry cache, the expression bindings and the
// per-thread node state all take part. The graph is loaded anew from its
// cache now and then, as a host does between shots.
TEST(RepeatedEvaluation, HeapInUseDoesNotGrowOverAThousandFrames)
{
    const std::filesystem::path directory = freshTestDirectory("RepeatedEvaluation");
    const std::string map = (directory / "density.png").string();
    const std::vector<unsigned char> pixels = {255, 255, 255, 255, 64, 64, 64, 255, 0, 0, 0, 255, 128, 128, 128, 255};
    ASSERT_EQ(lodepng_encode32_file(map.c_str(), pixels.data(), 2, 2), 0u);

    const std::string referenced = (directory / "fur.fur").string();
    writeCache(referenced,
               "<furlo root=\"grow1\" seed=\"3\"/>" + node("import1", "import", 1, "", "") +
                   node("scatter1", "scatter", 2, input(0, 1), parameter("densityMultiplier", 3, "20")) +
                   node("grow1", "grow", 3, input(0, 2), parameter("segmentCount", 1, "2")),
               {frameVariables(), gridMesh("patch", 2, 1.0f)});

    const std::string graph =
        "<furlo root=\"merge1\" seed=\"7\"/>" +
        node("import1", "import", 1, "", parameter("geometry", 4, "skin")) +
        node("texture1", "texture", 2, input(0, 1),
             parameter("file_name", 4, map) + parameter("attribute", 4, "density") + parameter("channels", 1, "0")) +
        node("scatter1", "scatter", 3, input(0, 2), parameter("densityMultiplier", 3, "60")) +
        node("grow1", "grow", 4, input(0, 3),
             parameter("lengthMin", 3, "0.1 + 0.01 * $F") + parameter("lengthMax", 3, "0.3") +
                 parameter("segmentCount", 1, "4")) +
        node("curl1", "curl", 5, input(0, 4), parameter("curl", 3, "0.05 * sin($F)")) +
        node("width1", "width", 6, input(0, 5), parameter("baseWidth", 3, "0.01 * $s + rand($id)")) +
        node("ref1", "reference", 7, "", parameter("reference_file", 4, referenced)) +
        node("merge1", "merge", 8, input(0, 6) + input(1, 7), "");
    const std::string cache = (directory / "groom.fur").string();
    writeCache(cache, graph, {frameVariables(), gridMesh("skin", 8, 2.0f)});

    constexpr int evaluations = 1000;
    constexpr int warmUp = 50;
    size_t afterWarmUp = 0;
    size_t objects = 0;
    boost::shared_ptr<zqFurloGraph> furlo;
    for (int i = 0; i < evaluations; ++i) {
        if (i % 100 == 0) {
            furlo = boost::make_shared<zqFurloGraph>();
            ASSERT_TRUE(furlo->load(cache));
        }
        auto context = boost::make_shared<zqFurloApplicationContext>();
        furlo->attach(context);
        const float time = 1.0f + float(i % 47) * 0.5f;
        const zqFurloData::Ptr result = context->evaluate(furlo, time, true);
        ASSERT_TRUE(result && !furlo->hasErrors()) << i << ": " << furlo->errorText();
        objects += result->objectCount();
        if (i + 1 == warmUp)
            afterWarmUp = heapInUse();
    }
    const size_t atEnd = heapInUse();
    RecordProperty("heapAfterWarmUp", std::to_string(afterWarmUp));
    RecordProperty("heapAtEnd", std::to_string(atEnd));
    EXPECT_EQ(objects, size_t(2 * evaluations)) << "the fibres grown here and those referenced, every frame";
    // Room for a few allocator pages; a leak of even a kilobyte per frame exceeds it.
    constexpr size_t slack = 256 * 1024;
    EXPECT_LE(atEnd, afterWarmUp + slack) << "after " << warmUp << " evaluations: " << afterWarmUp
                                          << " bytes, after " << evaluations << ": " << atEnd;
}
