/*
 * Tests the shader node, which writes a diffuse colour per vertex and, for each switched-on group,
 * per-fibre shading attributes, each annotated with the name a renderer reads. The values come
 * from expressions, so the tests encode the fibre id, height, strandu or attribute-name length in
 * them and check which vertex or fibre each was evaluated at. Further tests cover fur whose vertex
 * counts overrun its points, group restriction, and independence from the thread count.
 */
#include "nodes/zqFurloShader.h"

#include "GeoTestUtil.h"
#include "ShapedFibres.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Imath::V3f;

namespace {

// Builds a parameter element whose value is an expression text; used for every three-valued colour
// here.
std::string colourParameter(const std::string& key, const std::string& value)
{
    return "<" + key + " type=\"6\" value=\"" + value + "\"/>";
}

// Runs the node named "shader" through moveFibres; only the thread-count test passes its own
// settings.
MovedFibres shade(const std::string& parameters, const QZ::GeoObject::Ptr& fur,
                  const MoveSettings& settings = MoveSettings())
{
    return moveFibres("shader", parameters, fur, settings);
}

std::vector<ShapedFibre> someFibres()
{
    // Three fibres, which the tests treat as ids 100 to 102.
    return {{bentLine(V3f(0, 0, 0))}, {straightLine(2, V3f(2, 1, -1), V3f(0, 1, 0))}, {bentLine(V3f(-1, 2, 4))}};
}

/// The per-fibre attributes with their renderer names, beside the diffuse colour.
const std::vector<std::pair<std::string, std::string>>& fibreAttributes()
{
    // Each attribute name paired with the annotation the node must give it; both group tests walk
    // this list.
    static const std::vector<std::pair<std::string, std::string>> names = {
        {"hsvAdjust", "hsv_adjust"},           {"maxHueShift", "max_hue_shift"},   {"maxSatShift", "max_sat_shift"},
        {"maxValShift", "max_val_shift"},      {"occlusionColor", "occlusion_color"},
        {"baseOpacity", "base_opacity"},       {"tipOpacity", "tip_opacity"},       {"Ks", "Ks"},
        {"specularColor", "specular_color"}};
    return names;
}

// Switches on all five optional groups; the diffuse colour has its own switch, doColor, which this
// leaves alone.
std::string everyGroupOn()
{
    std::string text;
    for (const char* key : {"doHsv", "doShift", "doOcclusion", "doOpacity", "doSpecular"})
        text += boolParameter(key, true);
    return text;
}

} // namespace

TEST(Shader, ColourAloneWritesOneDiffuseColourPerVertexAndItsRendererName)
{
    const std::vector<ShapedFibre> fibres = someFibres();
    const MovedFibres run = shade(colourParameter("diffuseColor", "[$P[1], $id, $strandu]"), shapedFibres(fibres));
    ASSERT_TRUE(run.fur()) << run.errors;
    const std::vector<V3f> colours = valuesOf<V3f>(run.fur(), "diffuseColor");
    std::vector<V3f> expected;
    // Expected colour per vertex: the unmoved vertex's y, id 100 + index, and strandu k / (count -
    // 1), for example 0.5 at the middle of three vertices.
    for (size_t i = 0; i < fibres.size(); ++i)
        for (size_t k = 0; k < fibres[i].points.size(); ++k)
            expected.push_back(V3f(fibres[i].points[k].y, 100.0f + float(i),
                                   float(k) / float(fibres[i].points.size() - 1)));
    EXPECT_EQ(colours, expected);
    EXPECT_EQ(run.result->annotation(QZ::KindFibres, "diffuseColor"), "diffuse_color");
    // With the groups at their defaults, none of the per-fibre attributes or their annotations may
    // appear.
    for (const auto& entry : fibreAttributes()) {
        EXPECT_FALSE(run.fur()->hasAttribute(entry.first)) << entry.first;
        EXPECT_EQ(run.result->annotation(QZ::KindFibres, entry.first), "") << entry.first;
    }
}

TEST(Shader, EachGroupWritesItsValuesPerFibreReadAtTheRoot)
{
    const std::vector<ShapedFibre> fibres = someFibres();
    QZ::GeoObject::Ptr fur = shapedFibres(fibres);
    setValues<float>(*fur, "Ks", {7.0f}); // an existing attribute of the wrong size is resized
    std::string parameters = boolParameter("doColor", false) + everyGroupOn();
    for (const auto& entry : fibreAttributes()) {
        // Names without "Shift", other than Ks, get three-valued expressions and the rest get
        // float ones; the name's length in each expression keeps one attribute's values from
        // matching another's.
        const bool colour = entry.first.find("Shift") == std::string::npos && entry.first != "Ks";
        parameters += colour ? colourParameter(entry.first, "[$id, $P[1], " + std::to_string(entry.first.size()) + "]")
                             : floatParameter(entry.first, "$id + $P[1] * " + std::to_string(entry.first.size()));
    }
    const MovedFibres run = shade(parameters, fur);
    ASSERT_TRUE(run.fur()) << run.errors;
    EXPECT_FALSE(run.fur()->hasAttribute("diffuseColor"));
    EXPECT_EQ(run.result->annotation(QZ::KindFibres, "diffuseColor"), "");
    for (const auto& entry : fibreAttributes()) {
        EXPECT_EQ(run.result->annotation(QZ::KindFibres, entry.first), entry.second);
        const float n = float(entry.first.size());
        for (size_t i = 0; i < fibres.size(); ++i) {
            // Per-fibre values are read at the root, so the height is the first vertex's y;
            // hsvAdjust, 9 letters long, on fibre 1 expects [101, rootY, 9].
            const float id = 100.0f + float(i), rootY = fibres[i].points[0].y;
            // Whether the attribute came back as three floats decides which check applies.
            if (const auto colours = run.fur()->getAttribute<V3f>(entry.first)) {
                ASSERT_EQ(colours->values().size(), fibres.size()) << entry.first;
                EXPECT_EQ(colours->values()[i], V3f(id, rootY, n)) << entry.first << ", fibre " << i;
            } else {
                const std::vector<float> values = valuesOf<float>(run.fur(), entry.first);
                ASSERT_EQ(values.size(), fibres.size()) << entry.first;
                EXPECT_FLOAT_EQ(values[i], id + rootY * n) << entry.first << ", fibre " << i;
            }
        }
    }
}

TEST(Shader, OnlyFibresWithWalkableVerticesAreShaded)
{
    QZ::GeoObject::Ptr broken = shapedFibres(someFibres());
    // Fibre 1 now claims 50 vertices, more than the object stores, so its vertices cannot be
    // walked.
    broken->getAttribute<int>("numVertices")->writableValues()[1] = 50;
    const QZ::GeoObject::Ptr points = particles("dots", {V3f(1, 2, 3), V3f(4, 5, 6)});
    TestSourceSettings source;
    source.graphObjects = false;
    source.objects = {points, broken};
    registerTestSource("shadertest_source", source);
    GraphRun run;
    // node1 is the shader, fed by source1 through input0; the source hands over the dots particles
    // and the broken fur.
    run.graph->document().load_string("<furlo root=\"node1\"/>"
                                      "<source1 type=\"shadertest_source\"><id type=\"1\" value=\"1\"/></source1>"
                                      "<node1 type=\"shader\"><id type=\"1\" value=\"2\"/>"
                                      "<input0 type=\"8\" value=\"1\"/></node1>");
    TestHostContext context;
    CapturedStdout out;
    evaluateLogged(context, run);
    ASSERT_TRUE(run.result) << run.errors;
    // Neither object gets a diffuse colour: particles are not fibres, and the broken fur is left
    // whole, with a message naming fibre 1.
    EXPECT_FALSE(run.result->object("dots")->hasAttribute("diffuseColor"));
    EXPECT_FALSE(run.result->object("fur")->hasAttribute("diffuseColor"));
    EXPECT_NE(out.text().find("Fibres object \"fur\" has fibre 1 outside"), std::string::npos) << out.text();
}

TEST(Shader, TheGroupRestrictsTheFibresShaded)
{
    const std::vector<ShapedFibre> fibres = someFibres();
    // Only the fibre with id 102 (index 2) is picked: it gets Ks 3 and a diffuse colour of 1 on
    // its vertices, and the others get 0 for both.
    const MovedFibres run = shade(boolParameter("doSpecular", true) + floatParameter("Ks", "3") +
                                      pickedGroupParameter(),
                                  shapedFibres(fibres), pickedGroup({102}));
    ASSERT_TRUE(run.fur()) << run.errors;
    EXPECT_EQ(valuesOf<float>(run.fur(), "Ks"), std::vector<float>({0.0f, 0.0f, 3.0f}));
    const std::vector<V3f> colours = valuesOf<V3f>(run.fur(), "diffuseColor");
    for (size_t k = 0; k < colours.size(); ++k)
        EXPECT_EQ(colours[k], V3f(k >= colours.size() - fibres[2].points.size() ? 1.0f : 0.0f)) << "vertex " << k;
}

TEST(Shader, ResultsDoNotDependOnThreadCount)
{
    const std::vector<ShapedFibre> fibres = manyFibres([](int) { return V3f(0, 1, 0); });
    // The rand() calls in the colour, Ks and tipOpacity expressions are what would differ if draws
    // depended on the thread that evaluates a fibre.
    const std::string parameters = everyGroupOn() + colourParameter("diffuseColor", "[rand(), $strandu, $id]") +
                                   floatParameter("Ks", "rand(0, 2)") + colourParameter("tipOpacity", "[rand(), 0, 1]");
    const MovedFibres one = shade(parameters, shapedFibres(fibres), MoveSettings{1, 0, {}});
    const MovedFibres two = shade(parameters, shapedFibres(fibres), MoveSettings{2, 0, {}});
    ASSERT_TRUE(one.fur() && two.fur()) << one.errors << two.errors;
    EXPECT_EQ(valuesOf<V3f>(one.fur(), "diffuseColor"), valuesOf<V3f>(two.fur(), "diffuseColor"));
    EXPECT_EQ(valuesOf<float>(one.fur(), "Ks"), valuesOf<float>(two.fur(), "Ks"));
    EXPECT_EQ(valuesOf<V3f>(one.fur(), "tipOpacity"), valuesOf<V3f>(two.fur(), "tipOpacity"));
}
