/*
 * Tests the import node, which copies graph objects whose names match a wildcard pattern and whose
 * kind fits the requested import type. The first test checks the matcher on its own. The rest
 * evaluate a one-node document through runImport against a fixed set of graph objects. They then
 * check the result's objects, surfaces, annotations, strand system and error text. Each run builds
 * its own graph and context, so the cases do not share state.
 */
#include "nodes/zqFurloImport.h"

#include "zqFurloApplicationContext.h"
#include "zqFurloGraph.h"
#include "zqFurloStrandSystem.h"

#include "GeoTestUtil.h"
#include "GraphBuilding.h"

#include <gtest/gtest.h>

using QZ::V3f;

// The cases show that '*' matches any run of characters, including none, and '?' matches exactly
// one. A pattern must cover the whole name, and case counts. For "a*c" on "abcbc", the star first
// stops before the inner 'c', leaving "bc" unmatched. It must then grow to "bcb" so the final 'c'
// ends the name.
TEST(Import, WildcardMatchesWholeNamesWithBacktracking)
{
    struct Case { const char* pattern; const char* name; bool matches; } cases[] = {
        {"*", "", true}, {"*", "skin", true}, {"skin", "skin", true}, {"skin", "Skin", false},
        {"skin", "skin2", false}, {"skin?", "skin2", true}, {"skin?", "skin", false}, {"skin?", "skin22", false},
        {"*body", "body", true}, {"*body", "upperbody", true}, {"*body", "bodyshell", false},
        {"a*b*c", "aXbYc", true}, {"a*b*c", "abbbc", true}, {"a*b*c", "acb", false}, {"a*c", "abcbc", true},
        {"**", "x", true}, {"a**", "a", true}, {"?", "", false}, {"", "", true}, {"", "a", false},
        {"*?", "", false}, {"*?", "q", true}, {"h?ir*", "hair_long", true},
    };
    // The pattern and name are streamed into the failure message, so a failing row can be found
    // among the cases.
    for (const Case& c : cases)
        EXPECT_EQ(wildcardMatch(c.pattern, c.name), c.matches) << c.pattern << " on " << c.name;
}

namespace {

// The translation (5, 0, 0) gives each quad a non-identity world matrix. This lets the tests tell
// a kept matrix from a reset one.
QZ::GeoObject::Ptr quad(const std::string& name, int kind = QZ::KindMesh)
{
    auto mesh = squareFacingUp(name);
    mesh->setKind(kind);
    QZ::M44f moved;
    moved.setTranslation(V3f(5, 0, 0));
    mesh->setWorldMatrix(moved);
    return mesh;
}

// The pattern and type are pasted into the XML unescaped, so a pattern must not contain quotes or
// angle brackets.
GraphRun runImport(const std::string& pattern, int type)
{
    GraphRun run;
    run.graph->document().load_string(("<furlo root=\"import1\"/><import1 type=\"import\">"
                                       "<geometry type=\"4\" value=\"" + pattern + "\"/>"
                                       "<type type=\"1\" value=\"" + std::to_string(type) + "\"/></import1>")
                                          .c_str());
    // Objects are added in a fixed order. The "first matching system" cases depend on groomB
    // coming before groomC and setA before setD.
    for (const char* name : {"skin", "skin2", "head"})
        run.graph->addObject(quad(name));
    run.graph->addObject(boost::make_shared<QZ::GeoObject>("skinDots", QZ::KindParticles));
    // The system_type value splits the strand objects in two: setA and setD carry 1, and the groom
    // objects carry 0.
    for (const auto& strands : {std::pair<const char*, int>{"setA", 1}, {"groomB", 0}, {"groomC", 0}, {"setD", 1}}) {
        auto object = boost::make_shared<QZ::GeoObject>(strands.first, QZ::KindStrands);
        object->createAttribute<int>("system_type", 1, 0)->writableValues() = {strands.second};
        run.graph->addObject(object);
    }
    run.graph->addObject(quad("quill", QZ::KindFeather));
    run.graph->addObject(quad("quill2", QZ::KindFeather));
    // A fresh context per run keeps cases independent.
    zqFurloApplicationContext context;
    evaluateLogged(context, run);
    return run;
}

} // namespace

// Only the meshes "skin" and "skin2" match "skin*". "skinDots" also matches, but it is particles,
// and "head" does not match.
TEST(Import, GeometryCopiesEveryMatchingMeshWithIdentityMatrix)
{
    const GraphRun run = runImport("skin*", zqFurloImport::ImportGeometry);
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(objectNames(*run.result), (std::vector<std::string>{"skin", "skin2"}));
    EXPECT_EQ(run.result->surfaceCount(), 2u);
    EXPECT_EQ(run.result->surface(1)->name, "skin2");
    const QZ::GeoObject::Ptr skin = run.result->object("skin");
    // The result holds a distinct copy, not the graph's own object. That is why resetting its
    // matrix leaves the graph's original translated.
    EXPECT_NE(skin, run.graph->object("skin"));
    EXPECT_EQ(skin->worldMatrix(), QZ::M44f());
    EXPECT_EQ(run.graph->object("skin")->worldMatrix().translation(), V3f(5, 0, 0));
    EXPECT_EQ(run.result->annotation(QZ::KindMesh, "u"), "s");
    EXPECT_EQ(run.result->annotation(QZ::KindMesh, "v"), "t");
    EXPECT_EQ(run.result->annotation(QZ::KindMesh, "P"), "P");
}

TEST(Import, FeathersKeepTheirMatrix)
{
    // Unlike meshes, imported feathers keep the (5, 0, 0) translation, and no surfaces are
    // recorded for them.
    const GraphRun run = runImport("quill*", zqFurloImport::ImportFeather);
    EXPECT_EQ(objectNames(*run.result), (std::vector<std::string>{"quill", "quill2"}));
    EXPECT_EQ(run.result->object("quill")->worldMatrix().translation(), V3f(5, 0, 0));
    EXPECT_EQ(run.result->annotation(QZ::KindFeather, "N"), "N");
    EXPECT_EQ(run.result->surfaceCount(), 0u);
}

TEST(Import, NothingMatchingFailsTheNode)
{
    // The failures cover a case mismatch, a name that matches only a particles object, a name
    // matching nothing, a groom pattern for guides, a mesh name for feathers, and the out-of-range
    // types 7 and -1.
    struct Case { const char* pattern; int type; } cases[] = {
        {"Skin", zqFurloImport::ImportGeometry}, {"skinDots", zqFurloImport::ImportGeometry},
        {"nope", zqFurloImport::ImportGroom}, {"groom*", zqFurloImport::ImportGuides},
        {"skin", zqFurloImport::ImportFeather},
        {"*", 7}, {"*", -1}};
    for (const Case& c : cases) {
        const GraphRun run = runImport(c.pattern, c.type);
        EXPECT_EQ(run.result->objectCount(), 0u) << c.pattern << " " << c.type;
        // The error names the node and echoes the pattern as given.
        EXPECT_NE(run.graph->errorText().find("( import1 in None ) No input objects match requested geometry (" +
                                              std::string(c.pattern) + ")"),
                  std::string::npos)
            << run.errors;
    }
}

TEST(Import, GroomAndGuidesTakeTheFirstMatchingSystemOfTheirKind)
{
    // Groom picks among the system_type 0 objects and guides among the system_type 1 objects, in
    // the order they were added.
    struct Case { const char* pattern; int type; const char* system; } cases[] = {
        {"*", zqFurloImport::ImportGroom, "groomB"}, {"*C", zqFurloImport::ImportGroom, "groomC"},
        {"*", zqFurloImport::ImportGuides, "setA"}, {"set?", zqFurloImport::ImportGuides, "setA"},
        {"*D", zqFurloImport::ImportGuides, "setD"}};
    for (const Case& c : cases) {
        const GraphRun run = runImport(c.pattern, c.type);
        ASSERT_TRUE(run.result->strandSystem()) << c.pattern << " " << c.type << run.errors;
        EXPECT_EQ(run.result->strandSystem()->name(), c.system);
        // A strand system is handed over as the result's strand system, not as an object.
        EXPECT_EQ(run.result->objectCount(), 0u);
    }
    // A groom pattern naming only guide sets finds nothing.
    const GraphRun none = runImport("set*", zqFurloImport::ImportGroom);
    EXPECT_FALSE(none.result->strandSystem());
    EXPECT_TRUE(none.graph->hasErrors());
}
