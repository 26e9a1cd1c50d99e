/*
 * Tests the texture node, which reads a PNG map and writes one channel, or an RGB colour, per
 * point into a named attribute, looked up by each point's surface coordinates. On meshes the node
 * instead records the map for a later scatter node. Each test writes its maps into a fresh
 * directory and builds a small graph from an XML string over a registered test source or an
 * import. It then evaluates the graph and checks the result's attributes, texture records,
 * scattered points or error text. The helpers build parameter elements, so tests differ only in
 * maps, coordinates and extra parameters.
 */
#include "nodes/zqFurloTexture.h"

#include "zqFurloTextureData.h"

#include "ExpectNear.h"
#include "GeoTestUtil.h"
#include "GraphBuilding.h"
#include "TestDirectory.h"

#include <gtest/gtest.h>
#include <lodepng.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using Imath::V3f;

namespace {

using Rgba = std::array<unsigned char, 4>;

/// Writes a PNG of `width` x `height` pixels, row by row from the top.
void writePng(const std::filesystem::path& path, unsigned width, unsigned height, const std::vector<Rgba>& pixels)
{
    // Packs the pixels as consecutive RGBA bytes, the 8-bit four-channel layout
    // lodepng_encode32_file takes; pixels needs width * height entries, e.g. 8 for a 4 x 2 map.
    std::vector<unsigned char> bytes;
    for (const Rgba& pixel : pixels)
        bytes.insert(bytes.end(), pixel.begin(), pixel.end());
    // lodepng returns 0 on success; ASSERT_EQ only leaves this void helper, so the calling test
    // keeps running and later finds a missing or wrong map.
    ASSERT_EQ(lodepng_encode32_file(path.c_str(), bytes.data(), width, height), 0u) << path;
}

// The key becomes the element name and the type number is copied as given; value is inserted
// unescaped, so it cannot contain a double quote.
std::string parameter(const std::string& key, int type, const std::string& value)
{
    return "<" + key + " type=\"" + std::to_string(type) + "\" value=\"" + value + "\"/>";
}

/// The texture node's parameters: its file, attribute and channels, and
/// any further elements.
std::string textureParameters(const std::filesystem::path& file, const std::string& attribute, int channels,
                              const std::string& more = "")
{
    // Text fields use type 4 and channels type 1; the tests read channels 0 as an RGB vector
    // attribute and 1 to 4 as one float channel (R, G, B, A).
    return parameter("file_name", 4, file.string()) + parameter("attribute", 4, attribute) +
           parameter("channels", 1, std::to_string(channels)) + more;
}

/// Evaluates a test source serving `objects` (copies), then a texture node
/// with `parameters`, at frame `frame`.
GraphRun textureRun(const std::vector<QZ::GeoObject::Ptr>& objects, const std::string& parameters,
                    float frame = 1.0f)
{
    TestSourceSettings source;
    source.objects = objects;
    source.graphObjects = false;
    // Each call registers the source again with this call's objects before the graph is loaded.
    registerTestSource("texturetest_source", source);
    GraphRun run;
    // The texture node is the root and reads from the node with id 1, the source, so run.result
    // holds the texture node's output.
    const std::string xml = "<furlo root=\"texture1\"/>"
                            "<source1 type=\"texturetest_source\"><id type=\"1\" value=\"1\"/></source1>"
                            "<texture1 type=\"texture\"><id type=\"1\" value=\"2\"/><input0 type=\"8\" value=\"1\"/>" +
                            parameters + "</texture1>";
    run.graph->document().load_string(xml.c_str());
    // Sets the frame variable F, which the node uses for the file name when no frame parameter is
    // given.
    setValues<float>(*run.graph->internalVariables(), "F", {frame});
    TestHostContext context;
    // Messages from evaluation land in run.errors, which the tests search for exact text.
    evaluateLogged(context, run);
    return run;
}

bool hasObject(const GraphRun& run, const std::string& name)
{
    // False both when evaluation produced no result and when the result lacks the object, so
    // refusal tests accept either.
    return run.result && run.result->object(name);
}

/// Points with the surface coordinates "s" and "t".
QZ::GeoObject::Ptr dotsAt(const std::vector<float>& s, const std::vector<float>& t)
{
    // All positions sit at the origin since only s and t matter to the lookup; s and t need one
    // value per point.
    auto dots = particles("dots", std::vector<V3f>(s.size(), V3f(0.0f)));
    setValues(*dots, "s", s);
    setValues(*dots, "t", t);
    return dots;
}

class TextureNode : public GraphBuildingTest
{
protected:
    void SetUp() override
    {
        GraphBuildingTest::SetUp();
        directory = freshTestDirectory("TextureNode");
    }

    std::filesystem::path directory;
};

// A 4 x 2 map: the top row red, green, blue, grey at half alpha; the bottom
// row black.
std::vector<Rgba> quarters()
{
    std::vector<Rgba> pixels = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {51, 102, 153, 128}};
    // resize appends four opaque black pixels, the bottom row, because rows run from the top.
    pixels.resize(8, Rgba{0, 0, 0, 255});
    return pixels;
}

TEST_F(TextureNode, WritesTheChosenChannelOfTheNearestPixelPerPoint)
{
    const auto map = directory / "quarters.png";
    writePng(map, 4, 2, quarters());
    // s picks the column, t the row: t in [0, 0.5) is the file's first row.
    const std::vector<float> s = {0.1f, 0.3f, 0.6f, 0.9f, 0.9f, 1.0f, 1.9f, -0.25f};
    const std::vector<float> t = {0.2f, 0.2f, 0.2f, 0.2f, 0.7f, 0.2f, 0.2f, 0.2f};
    struct Case
    {
        int channels;
        std::vector<float> expected;
    };
    // Bytes are scaled by 255, so 51 reads as 51 / 255 = 0.2.
    const float grey[4] = {51 / 255.0f, 102 / 255.0f, 153 / 255.0f, 128 / 255.0f};
    // Trace for channel 1 (red) with 4 columns: s = 0.1 is column 0, red, 1; 0.3 is column 1,
    // green, 0; 0.9 at t = 0.7 is the bottom row, 0; 1.0 and 1.9 take columns 0 and 3 of the next
    // tile, giving 1 and grey; -0.25 gives 0.
    const Case cases[] = {
        {1, {1, 0, 0, grey[0], 0, 1, grey[0], 0}},
        {2, {0, 1, 0, grey[1], 0, 0, grey[1], 0}},
        {3, {0, 0, 1, grey[2], 0, 0, grey[2], 0}},
        {4, {1, 1, 1, grey[3], 1, 1, grey[3], 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        const GraphRun run = textureRun({dotsAt(s, t)}, textureParameters(map, "painted", c.channels));
        ASSERT_TRUE(run.result) << run.errors;
        // The 1e-7 tolerance leaves room only for rounding in the byte-to-float conversion.
        expectNear(valuesOf<float>(run.result->object("dots"), "painted"), c.expected, 1e-7f, "painted");
    }
    // Channels 0 writes a V3f colour rather than a float per point.
    const GraphRun rgb = textureRun({dotsAt(s, t)}, textureParameters(map, "painted", 0));
    ASSERT_TRUE(rgb.result) << rgb.errors;
    const std::vector<V3f> colours = valuesOf<V3f>(rgb.result->object("dots"), "painted");
    ASSERT_EQ(colours.size(), s.size());
    EXPECT_EQ(colours[0], V3f(1, 0, 0));
    expectNear(colours[3], V3f(grey[0], grey[1], grey[2]), 1e-7f);
    EXPECT_EQ(colours[5], V3f(1, 0, 0)) << "u = 1 is the first column of tile 1002, the same file";
    EXPECT_EQ(colours[7], V3f(0, 0, 0)) << "u = -0.25 has no pixel";
}

TEST_F(TextureNode, UOfOneIsTheFirstColumnAndJustBelowOneTheLast)
{
    // 1000 columns, black but for the first and the last.
    std::vector<Rgba> pixels;
    // Only column 0 (10) and column 999 (20) differ from black, so each end can be told apart.
    for (int x = 0; x < 1000; ++x)
        pixels.push_back({static_cast<unsigned char>(x == 0 ? 10 : x == 999 ? 20 : 0), 0, 0, 255});
    const auto map = directory / "strip.png";
    writePng(map, 1000, 1, pixels);
    // u = 0.999 gives column int(0.999 * 1000) = 999 (value 20); u = 1 and u = 0 both give column
    // 0 (10); u = -0.25 finds no pixel and reads 0. A single row means any v hits it.
    const GraphRun run = textureRun({dotsAt({1.0f, 0.999f, 0.0f, -0.25f}, {0.5f, 0.5f, 0.5f, 0.5f})},
                                    textureParameters(map, "painted", 1));
    ASSERT_TRUE(run.result) << run.errors;
    const std::vector<float> values = valuesOf<float>(run.result->object("dots"), "painted");
    // u = 1 lies in tile 1002, which the template without "<UDIM>" names too.
    expectNear(values, {10 / 255.0f, 20 / 255.0f, 10 / 255.0f, 0.0f}, 1e-7f, "painted");
}

TEST_F(TextureNode, FibresGetOneValueEachFromTheCoordinatesAtTheirRoot)
{
    writePng(directory / "quarters.png", 4, 2, quarters());
    auto fur = fibresFromCurves("fur", {{V3f(0), V3f(1)}, {V3f(0), V3f(1), V3f(2)}});
    // Per-vertex coordinates: the root's pick the column.
    setValues<float>(*fur, "u", {0.6f, 0.1f, 0.3f, 0.9f, 0.9f});
    // u comes from the per-vertex expression $u and v is the constant 0.2, the top row.
    const GraphRun run = textureRun({fur}, textureParameters(directory / "quarters.png", "painted", 2,
                                                              parameter("uCoord", 3, "$u") +
                                                                  parameter("vCoord", 3, "0.2")));
    ASSERT_TRUE(run.result) << run.errors;
    // Fibre 0's root has u = 0.6, column 2, blue, so green is 0; fibre 1's root is vertex 2 with u
    // = 0.3, column 1, green, so 1. One value per fibre, not per vertex.
    EXPECT_EQ(valuesOf<float>(run.result->object("fur"), "painted"), (std::vector<float>{0, 1}));
}

TEST_F(TextureNode, TheFrameNumberGoesIntoTheFileName)
{
    writePng(directory / "map.0012.png", 1, 1, {{255, 255, 255, 255}});
    writePng(directory / "map.0013.png", 1, 1, {{0, 0, 0, 255}});
    // The %04d field receives the frame number as an integer.
    const std::string file = (directory / "map.%04d.png").string();
    const auto painted = [&](const std::string& frameParameter, float frame) {
        const GraphRun run = textureRun({dotsAt({0.5f}, {0.5f})},
                                        textureParameters(file, "painted", 1, frameParameter), frame);
        EXPECT_TRUE(run.result) << run.errors;
        return run.result ? valuesOf<float>(run.result->object("dots"), "painted") : std::vector<float>();
    };
    // An explicit frame parameter of 12.7 overrides F = 1 and selects map.0012.png, so the frame
    // is truncated; rounding would pick 0013, which is black.
    EXPECT_EQ(painted(parameter("frame", 3, "12.7"), 1.0f), std::vector<float>{1.0f});
    EXPECT_EQ(painted("", 12.7f), std::vector<float>{1.0f}) << "the default frame is $F";
    // F = 13 selects map.0013.png, the black map.
    EXPECT_EQ(painted("", 13.0f), std::vector<float>{0.0f});
}

TEST_F(TextureNode, RefusesTheWidthNameAndFileNamesThatAreNotOneFrameNumber)
{
    writePng(directory / "map.png", 1, 1, {{255, 255, 255, 255}});
    // "width" is refused as an attribute name and the node produces no dots object.
    const GraphRun width = textureRun({dotsAt({0.5f}, {0.5f})}, textureParameters(directory / "map.png", "width", 1));
    EXPECT_FALSE(hasObject(width, "dots")) << "the node fails";
    EXPECT_NE(width.errors.find("You're using a reserved attribute name (width), please choose a new name for the "
                                "new attribute."),
              std::string::npos)
        << width.errors;
    // Accepted names hold no field or a single integer field like %04d; these hold a string field,
    // two integers, a %n store and a starred width.
    for (const char* file : {"map.%s.png", "map.%d.%d.png", "map.%n.png", "map.%*d.png"}) {
        const GraphRun run = textureRun({dotsAt({0.5f}, {0.5f})}, textureParameters(file, "painted", 1));
        EXPECT_FALSE(hasObject(run, "dots")) << file;
        EXPECT_NE(run.errors.find(std::string("File \"") + file + "\" cannot be used"), std::string::npos)
            << run.errors;
    }
}

TEST_F(TextureNode, ReplacesAnAttributeOfTheSameNameAndLeavesObjectsAloneWithoutNameOrFile)
{
    writePng(directory / "map.png", 1, 1, {{255, 0, 0, 255}});
    auto dots = dotsAt({0.5f, 0.5f}, {0.5f, 0.5f});
    // The existing int attribute of the same name is replaced by a float one, read back as floats
    // {1, 1}.
    setValues<int>(*dots, "painted", {7, 8});
    const GraphRun run = textureRun({dots}, textureParameters(directory / "map.png", "painted", 1));
    ASSERT_TRUE(run.result) << run.errors;
    EXPECT_EQ(valuesOf<float>(run.result->object("dots"), "painted"), (std::vector<float>{1, 1}));

    // An empty file name or an empty attribute name passes the object through with its int values
    // intact and still yields a result.
    for (const std::string& parameters : {textureParameters("", "painted", 1),
                                          textureParameters(directory / "map.png", "", 1)}) {
        const GraphRun untouched = textureRun({dots}, parameters);
        ASSERT_TRUE(untouched.result) << untouched.errors;
        EXPECT_EQ(valuesOf<int>(untouched.result->object("dots"), "painted"), (std::vector<int>{7, 8}));
    }
}

TEST_F(TextureNode, AMissingMapGivesZerosAndOneMessage)
{
    const auto missing = directory / "missing.png";
    // All 5000 points miss the same file, yet the message is expected once, not per point.
    const GraphRun run =
        textureRun({dotsAt(std::vector<float>(5000, 0.5f), std::vector<float>(5000, 0.5f))},
                   textureParameters(missing, "painted", 1));
    ASSERT_TRUE(run.result) << run.errors;
    EXPECT_EQ(valuesOf<float>(run.result->object("dots"), "painted"), std::vector<float>(5000, 0.0f));
    const std::string request = "Ivalid texture request " + missing.string();
    const size_t first = run.errors.find(request);
    EXPECT_NE(first, std::string::npos) << run.errors;
    // Searching again from first + 1 finds no second copy of the message.
    EXPECT_EQ(run.errors.find(request, first + 1), std::string::npos) << run.errors;
}

TEST_F(TextureNode, OnAMeshLeavesATextureAttributeForTheScatter)
{
    writePng(directory / "map.png", 1, 1, {{255, 0, 0, 255}});
    auto mesh = gridMesh("skin", 2, 1.0f);
    const size_t attributes = mesh->attributes().size();
    // On a mesh no attribute is added; the node records, under the attribute name, the channels, u
    // and v expressions and the texture for the scatter to evaluate.
    const GraphRun run = textureRun({mesh}, textureParameters(directory / "map.png", "density", 3,
                                                               parameter("uCoord", 3, "$s * 2")));
    ASSERT_TRUE(run.result) << run.errors;
    EXPECT_EQ(run.result->object("skin")->attributes().size(), attributes);
    auto& records = run.result->textureAttributes();
    ASSERT_EQ(records.count("density"), 1u);
    const zqFurloTextureData& record = *records.at("density");
    EXPECT_EQ(record.channels, 3);
    EXPECT_EQ(record.uExpression, "$s * 2");
    // v keeps the default expression $t since only uCoord was given.
    EXPECT_EQ(record.vExpression, "$t");
    EXPECT_EQ(record.texture->fileName(), (directory / "map.png").string());
}

// ---------------------------------------------------------------- the scatter's density

/// Evaluates import → texture → scatter over `mesh`; the texture node gets
/// `texture` (none when empty), the scatter `density`, 20000 candidates per
/// unit area.
GraphRun scatterWithMap(const QZ::GeoObject::Ptr& mesh, const std::string& texture, const std::string& density = "1")
{
    GraphRun run;
    std::string xml = R"(<furlo root="scatter1"/>
        <import1 type="import"><id type="1" value="1"/><geometry type="4" value="*"/></import1>)";
    if (!texture.empty())
        xml += R"(<texture1 type="texture"><id type="1" value="2"/><input0 type="8" value="1"/>)" + texture +
               "</texture1>";
    // densityMultiplier 20000 sets the candidates per unit area.
    xml += R"(<scatter1 type="scatter"><id type="1" value="3"/><densityMultiplier type="3" value="20000"/>)";
    // The scatter reads from the texture node (id 2) when one exists, else straight from the
    // import (id 1).
    xml += parameter("input0", 8, texture.empty() ? "1" : "2") + parameter("density", 3, density) + "</scatter1>";
    run.graph->document().load_string(xml.c_str());
    addObjects(*run.graph, {mesh});
    zqFurloApplicationContext context;
    evaluateLogged(context, run);
    return run;
}

std::vector<V3f> scatteredPoints(const GraphRun& run)
{
    // The scatter's output is named after the node and the source object; no result or object
    // gives an empty list.
    const QZ::GeoObject::Ptr points = run.result ? run.result->object("scatter1_skin") : QZ::GeoObject::Ptr();
    return points ? valuesOf<V3f>(points, "P") : std::vector<V3f>();
}

TEST_F(TextureNode, AHalfBlackMapHalvesTheScatteredPoints)
{
    // Black on the left (u below 0.5), white on the right.
    writePng(directory / "half.png", 2, 1, {{0, 0, 0, 255}, {255, 255, 255, 255}});
    const auto mesh = gridMesh("skin", 8, 1.0f);
    const GraphRun mapped = scatterWithMap(mesh, textureParameters(directory / "half.png", "density", 0));
    const GraphRun everywhere = scatterWithMap(mesh, "");
    // The density expression $s >= 0.5 keeps the region matching the map's white half, so equal
    // points show the map is sampled with the same random draws.
    const GraphRun rightHalf = scatterWithMap(mesh, "", "$s >= 0.5");
    ASSERT_TRUE(mapped.result && everywhere.result && rightHalf.result) << mapped.errors << everywhere.errors;
    const std::vector<V3f> points = scatteredPoints(mapped);
    EXPECT_EQ(points, scatteredPoints(rightHalf)) << "the same candidates are kept, by the same draws";
    // Half the mesh is white, so about half the candidates survive, within 0.02.
    EXPECT_NEAR(double(points.size()) / double(scatteredPoints(everywhere).size()), 0.5, 0.02);
    // Every kept point lies on the white side, with 1e-6 allowed for float error.
    for (const V3f& p : points)
        EXPECT_GE(p.x, 0.5f - 1e-6f);
}

TEST_F(TextureNode, TheScattersChannelChoiceScalesTheDensity)
{
    writePng(directory / "grey.png", 1, 1, {{51, 153, 102, 204}});
    const auto mesh = gridMesh("skin", 4, 1.0f);
    // Index is the channels value: 0 (RGB) takes the largest of R 51, G 153, B 102, i.e. 153; 1 to
    // 4 take R, G, B and A.
    const float values[] = {153, 51, 153, 102, 204}; // RGB is the largest of the three
    for (int channels = 0; channels <= 4; ++channels) {
        SCOPED_TRACE(channels);
        char density[32];
        // %.9g prints enough digits to round-trip the float, so the plain density equals the map
        // value exactly, e.g. 51 / 255 printed as 0.200000003.
        std::snprintf(density, sizeof density, "%.9g", double(values[channels] / 255.0f));
        const GraphRun mapped = scatterWithMap(mesh, textureParameters(directory / "grey.png", "density", channels));
        const GraphRun plain = scatterWithMap(mesh, "", density);
        ASSERT_TRUE(mapped.result && plain.result) << mapped.errors;
        EXPECT_EQ(scatteredPoints(mapped), scatteredPoints(plain));
        // Non-empty output keeps the equality from passing with no points on both sides.
        EXPECT_FALSE(scatteredPoints(mapped).empty());
    }
}

TEST_F(TextureNode, ACandidateWithoutAPixelIsRejected)
{
    // Four columns: a quarter of a tile to the left of it is no pixel.
    writePng(directory / "white.png", 4, 1, std::vector<Rgba>(4, Rgba{255, 255, 255, 255}));
    const auto mesh = gridMesh("skin", 4, 1.0f);
    // Each case leaves every candidate without a pixel: a missing file, u left of the tile, v made
    // NaN by 0 / 0, and u = 1e9, far from the first tile.
    const struct
    {
        std::string name;
        std::string texture;
    } cases[] = {
        {"missing file", textureParameters(directory / "missing.png", "density", 0)},
        {"negative u", textureParameters(directory / "white.png", "density", 0, parameter("uCoord", 3, "-0.25"))},
        {"NaN v", textureParameters(directory / "white.png", "density", 0, parameter("vCoord", 3, "0 / 0"))},
        {"far tile", textureParameters(directory / "white.png", "density", 0, parameter("uCoord", 3, "1e9"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GraphRun run = scatterWithMap(mesh, c.texture);
        ASSERT_TRUE(run.result) << run.errors;
        // A candidate with no pixel is rejected, not given zero or full density.
        EXPECT_TRUE(scatteredPoints(run).empty());
    }
    // Within the scatter too, the missing-file message appears once across all candidates.
    const GraphRun missing = scatterWithMap(mesh, cases[0].texture);
    const std::string request = "Ivalid texture request " + (directory / "missing.png").string();
    const size_t first = missing.errors.find(request);
    ASSERT_NE(first, std::string::npos) << missing.errors;
    EXPECT_EQ(missing.errors.find(request, first + 1), std::string::npos) << missing.errors;
}

} // namespace
