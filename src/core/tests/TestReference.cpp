/*
 * Tests the reference node, which reads another fur cache, evaluates the graph stored in it and
 * brings that graph's objects into the referencing graph under prefixed names. String helpers
 * build the graph XML: either a single reference node as root, or two references feeding a
 * "testpair" node. The fixture gives every test a fresh directory. writeCache stores a graph, a
 * variables object with $F = 1 and any extra objects through the project's writer. run loads XML
 * into a GraphRun, sets $F, attaches a host context and evaluates, keeping stderr apart from the
 * graph's own error text.
 */
#include "nodes/zqFurloReference.h"

#include "FurCacheWriter.h"

#include "GeoTestUtil.h"
#include "GraphBuilding.h"
#include "TestDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Builds one parameter element; key, type code and value are pasted into the XML as given, with
// nothing escaped.
std::string parameterText(const std::string& key, int type, const std::string& value)
{
    return "<" + key + " type=\"" + std::to_string(type) + "\" value=\"" + value + "\"/>";
}

/// A reference node element; `frame` replaces the default "$F" when given.
std::string referenceNode(const std::string& name, int id, const std::string& file, const std::string& frame = "")
{
    // The id goes in as a ParameterInt and the file as a ParameterString; without a frame element
    // the node falls back to "$F", which run sets on each call.
    return "<" + name + " type=\"reference\">" + parameterText("id", ParameterInt, std::to_string(id)) +
           parameterText("reference_file", ParameterString, file) +
           (frame.empty() ? "" : parameterText("frame", ParameterFloat, frame)) + "</" + name + ">";
}

/// A graph whose root is one reference node "ref1" with id 1.
std::string referenceGraph(const std::string& file, const std::string& frame = "")
{
    return "<furlo root=\"ref1\"/>" + referenceNode("ref1", 1, file, frame);
}

/// A graph whose root "pair" copies the objects of two reference nodes, of
/// ids 4 and 9, suffixing them "_a" and "_b".
std::string pairOfReferences(const std::string& first, const std::string& firstFile, const std::string& second,
                             const std::string& secondFile)
{
    // The pair node's input0 and input1 hold the ids 4 and 9 of the two reference nodes, so the
    // ids written here and those inputs must agree; the pair's own id is 10.
    return "<furlo root=\"pair\"/>" + referenceNode(first, 4, firstFile) + referenceNode(second, 9, secondFile) +
           "<pair type=\"testpair\"><id type=\"1\" value=\"10\"/><input0 type=\"8\" value=\"4\"/>"
           "<input1 type=\"8\" value=\"9\"/></pair>";
}

/// A graph serving copies of its cache's objects.
const std::string sourceGraph =
    "<furlo root=\"source1\"/><source1 type=\"testsource\"><id type=\"1\" value=\"1\"/></source1>";

/// Fibres "fur" with a float "weight" of 10 at time 1 and 20 at time 2.
QZ::GeoObject::Ptr animatedFur()
{
    QZ::GeoObject::Ptr fur = fibres("fur", {1, 2, 3}, 4);
    // One value, sampled at times 1 and 2; the first test reads it at time 1.5 and expects 15,
    // midway between the samples.
    auto weight = boost::make_shared<QZ::Attribute<float>>(1);
    weight->writableValues(1.0f) = {10.0f};
    weight->writableValues(2.0f) = {20.0f};
    fur->setAttribute("weight", weight);
    return fur;
}

// Fixture for every test below; SetUp runs the graph-building setup before making the directory.
class Reference : public GraphBuildingTest
{
protected:
    void SetUp() override
    {
        GraphBuildingTest::SetUp();
        // A fresh directory per test keeps caches written by one test from being found by another.
        directory = freshTestDirectory("Reference");
    }

    /// Writes the cache `name` in the test's directory with the project's
    /// writer, with $F = 1 among its graph's variables.
    std::string writeCache(const std::string& name, const std::string& graphXml,
                           const std::vector<QZ::GeoObject::Ptr>& objects = {})
    {
        QZ::GeoContainer cache;
        cache.document().load_string(graphXml.c_str());
        // Stored under the graph's internal-variables name, the same object that run fills with $F
        // for the outer graph, so every cache carries its own $F = 1.
        auto variables = boost::make_shared<QZ::GeoObject>(zqFurloGraph::internalVariablesName, QZ::KindNone);
        setValues<float>(*variables, "F", {1.0f});
        cache.addObject(variables);
        for (const QZ::GeoObject::Ptr& object : objects)
            cache.addObject(object);
        const std::string path = (directory / name).string();
        // EXPECT rather than ASSERT: a failed write is reported, but the path is still returned
        // and the test goes on to fail on the unreadable file.
        EXPECT_TRUE(QZ::writeFurCache(cache, path)) << path;
        return path;
    }

    // The usual referenced cache: sourceGraph serves the animated fibres stored beside it.
    std::string writeFurCache(const std::string& name) { return writeCache(name, sourceGraph, {animatedFur()}); }

    /// Evaluates `xml` at `time` with $F = `frame`, through an attached context.
    GraphRun run(const std::string& xml, float time = 1.0f, float frame = 1.0f,
                 boost::shared_ptr<TestHostContext> context = boost::make_shared<TestHostContext>())
    {
        GraphRun result;
        result.graph->document().load_string(xml.c_str());
        // $F is set after the XML is loaded and before the context is attached and evaluation
        // starts.
        setValues<float>(*result.graph->internalVariables(), "F", {frame});
        result.graph->attach(context);
        // Captures stderr only while evaluating, so result.errors holds what nested evaluations
        // print, which can differ from graph->errorText().
        CapturedStderr errors;
        result.result = context->evaluate(result.graph, time, true);
        result.errors = errors.text();
        return result;
    }

    fs::path directory;
};

} // namespace

TEST_F(Reference, BringsTheReferencedFurEvaluatedAtTheGraphsTime)
{
    const std::string file = writeFurCache("fur.fur");
    // Evaluates at time 1.5 with $F = 1, so the time, not the frame, picks the weight sample.
    const GraphRun result = run(referenceGraph(file), 1.5f);
    ASSERT_TRUE(result.result) << result.errors;
    // The object name joins the reference node's name, its id and the referenced object's name:
    // ref1, 1, fur.
    EXPECT_EQ(objectNames(*result.result), std::vector<std::string>{"ref1_1_fur"});
    const QZ::GeoObject::Ptr fur = result.result->object("ref1_1_fur");
    EXPECT_EQ(fur->kind(), QZ::KindFibres);
    EXPECT_EQ(valuesOf<int>(fur, "id"), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(valuesOf<float>(fur, "weight"), std::vector<float>{15.0f});
    EXPECT_TRUE(result.graph->errorText().empty()) << result.graph->errorText();
}

TEST_F(Reference, TheReferencedGraphIsEvaluatedWithTheGraphsContext)
{
    // The referenced source cooks only in the render mode.
    const std::string file =
        writeCache("render-only.fur",
                   "<furlo root=\"source1\"/><source1 type=\"testsource\"><id type=\"1\" value=\"1\"/>"
                   "<evaluation_mode type=\"1\" value=\"2\"/></source1>",
                   {animatedFur()});
    // Mode 1 gives no objects and mode 2 gives one, so the outer context's mode reaches the
    // referenced source.
    for (int mode : {1, 2}) {
        auto context = boost::make_shared<TestHostContext>();
        context->mode = mode;
        const GraphRun result = run(referenceGraph(file), 1.0f, 1.0f, context);
        ASSERT_TRUE(result.result) << mode;
        EXPECT_EQ(result.result->objectCount(), mode == 2 ? 1u : 0u) << "mode " << mode;
    }
}

TEST_F(Reference, TheFrameIsFormattedIntoTheFileName)
{
    fs::create_directories(directory / "frames");
    writeFurCache("frames/fur.0007.fur");
    // %04d is filled with the frame: $F = 7 gives fur.0007.fur, the only file written.
    const std::string pattern = (directory / "frames/fur.%04d.fur").string();
    struct Case
    {
        std::string frame; // empty: the default "$F"
        float f;
        std::string error; // empty: the fur arrives
    };
    // Frames 7 and 7.9 both reach fur.0007.fur, so the frame is cut to an integer rather than
    // rounded. The expression "3 + 4" yields 7 whatever $F is. Frame 8 names a file that was never
    // written. An unknown variable fails the frame parameter's evaluation.
    const Case cases[] = {
        {"", 7.0f, ""},
        {"", 7.9f, ""},
        {"3 + 4", 1.0f, ""},
        {"", 8.0f, "File " + (directory / "frames/fur.0008.fur").string() + " does not exist!"},
        {"$nothing", 7.0f, "Error evaluating Frame parameter - "},
    };
    for (const Case& c : cases) {
        const GraphRun result = run(referenceGraph(pattern, c.frame), 1.0f, c.f);
        const std::string label = c.frame + " at frame " + std::to_string(c.f);
        if (c.error.empty()) {
            ASSERT_TRUE(result.result) << label;
            EXPECT_TRUE(result.result->object("ref1_1_fur")) << label << result.errors;
        } else {
            // A failing reference still leaves a result, only an empty one, with the reason in the
            // graph's error text.
            EXPECT_EQ(result.result->objectCount(), 0u) << label;
            EXPECT_NE(result.graph->errorText().find(c.error), std::string::npos)
                << label << ": " << result.graph->errorText();
        }
    }
}

TEST_F(Reference, FileNamesTheFormatCannotMakeFailTheNodeNamingTheParameter)
{
    // "%s" cannot take the frame number, so the pattern itself is refused, and the message names
    // the Reference File parameter and quotes the path.
    const GraphRun result = run(referenceGraph((directory / "fur.%s.fur").string()));
    EXPECT_EQ(result.result->objectCount(), 0u);
    EXPECT_NE(result.graph->errorText().find("Reference File \"" + (directory / "fur.%s.fur").string() +
                                             "\" cannot be used: "),
              std::string::npos)
        << result.graph->errorText();
}

TEST_F(Reference, TwoReferencesToOneFileKeepTheirObjectsApartByTheirIds)
{
    const std::string file = writeFurCache("fur.fur");
    const std::string xml = pairOfReferences("ref", file, "other", file);
    const GraphRun result = run(xml);
    ASSERT_TRUE(result.result) << result.errors;
    // Both nodes read the same cache, yet their objects stay apart: the ids 4 and 9 enter the
    // names, and the pair node adds _a and _b.
    EXPECT_EQ(objectNames(*result.result), (std::vector<std::string>{"ref_4_fur_a", "other_9_fur_b"}));
    EXPECT_EQ(valuesOf<int>(result.result->object("other_9_fur_b"), "id"), (std::vector<int>{1, 2, 3}));
}

TEST_F(Reference, CyclesAreReportedWithTheirChainInsteadOfRecursing)
{
    const std::string self = (directory / "self.fur").string();
    // self.fur references itself, while a.fur and b.fur reference each other.
    writeCache("self.fur", referenceGraph(self));
    const std::string a = (directory / "a.fur").string(), b = (directory / "b.fur").string();
    writeCache("a.fur", referenceGraph(b));
    writeCache("b.fur", referenceGraph(a));
    // Each expected chain starts at the file the outer graph named and ends at the first file that
    // repeats.
    const std::pair<std::string, std::string> cases[] = {
        {self, "Reference cycle: " + self + " -> " + self},
        {a, "Reference cycle: " + a + " -> " + b + " -> " + a},
    };
    for (const auto& c : cases) {
        const GraphRun result = run(referenceGraph(c.first));
        ASSERT_TRUE(result.result) << c.first;
        EXPECT_EQ(result.result->objectCount(), 0u);
        EXPECT_NE(result.graph->errorText().find(c.second), std::string::npos) << result.graph->errorText();
    }
    // A reference evaluated after a cycle, inside the same cache or after
    // the whole evaluation, is not blamed for it.
    const std::string good = writeFurCache("fur.fur");
    // A cache whose pair node references the self-referencing cache and the good one, read through
    // one more reference; the nested messages appear on stderr, prefixed with the node's name and
    // "in None".
    const std::string pair = writeCache("pair.fur", pairOfReferences("looped", self, "fine", good));
    const GraphRun sibling = run(referenceGraph(pair));
    EXPECT_NE(sibling.errors.find("( looped in None ) Reference cycle: " + self + " -> " + self), std::string::npos)
        << sibling.errors;
    // The sibling "fine" is not named, so the cycle found under "looped" is not charged to the
    // node evaluated after it.
    EXPECT_EQ(sibling.errors.find("( fine in None )"), std::string::npos) << sibling.errors;
    const GraphRun after = run(referenceGraph(good));
    // A new run on the good file must succeed, so no record of the cycle survives its evaluation.
    EXPECT_TRUE(after.result->object("ref1_1_fur")) << "a cycle outlives its evaluation: " << after.graph->errorText();
}

TEST_F(Reference, NestingIsBoundedAndTheMessageShowsTheChain)
{
    // deep0 references deep1 ... up to deepN, which serves the fur.
    auto writeChain = [this](size_t caches) {
        // File names carry the chain length, so the chains of maxNesting and maxNesting + 1 caches
        // never overwrite each other.
        std::vector<std::string> files;
        for (size_t i = 0; i < caches; ++i)
            files.push_back(
                (directory / ("deep" + std::to_string(caches) + "-" + std::to_string(i) + ".fur")).string());
        // Every file but the last references the next one; the last serves the fur.
        for (size_t i = 0; i + 1 < caches; ++i)
            writeCache(fs::path(files[i]).filename().string(), referenceGraph(files[i + 1]));
        writeCache(fs::path(files.back()).filename().string(), sourceGraph, {animatedFur()});
        return files;
    };
    const std::vector<std::string> deepest = writeChain(zqFurloReference::maxNesting);
    const GraphRun allowed = run(referenceGraph(deepest.front()));
    ASSERT_TRUE(allowed.result);
    std::string name;
    // With N = maxNesting caches, the outer reference plus the N - 1 inner ones each add
    // "ref1_1_", which makes N prefixes in all.
    for (size_t level = 0; level < zqFurloReference::maxNesting; ++level)
        name += "ref1_1_";
    EXPECT_EQ(objectNames(*allowed.result), std::vector<std::string>{name + "fur"}) << allowed.graph->errorText();

    const std::vector<std::string> tooDeep = writeChain(zqFurloReference::maxNesting + 1);
    const GraphRun refused = run(referenceGraph(tooDeep.front()));
    ASSERT_TRUE(refused.result);
    EXPECT_EQ(refused.result->objectCount(), 0u);
    // The literal 16 in the expected message presumes maxNesting is 16; the chain listed starts at
    // the first file and its line ends at the last.
    EXPECT_NE(refused.graph->errorText().find("References nest deeper than 16 caches: " + tooDeep.front() + " -> "),
              std::string::npos)
        << refused.graph->errorText();
    EXPECT_NE(refused.graph->errorText().find(" -> " + tooDeep.back() + "\n"), std::string::npos);
}

TEST_F(Reference, ABadReferencedFileFailsOnlyItsNode)
{
    const std::string good = writeFurCache("fur.fur");
    const std::string bad = (directory / "bad.fur").string();
    // Plain text where a fur cache is expected.
    std::ofstream(bad) << "not a fur cache";
    const std::string xml = pairOfReferences("good", good, "bad", bad);
    const GraphRun result = run(xml);
    ASSERT_TRUE(result.result);
    EXPECT_EQ(objectNames(*result.result), std::vector<std::string>{"good_4_fur_a"});
    // The bad node reports "No graph!" in the graph's errors, the format message goes to stderr,
    // and the good node's object still arrives.
    EXPECT_NE(result.graph->errorText().find("( bad in None ) No graph!"), std::string::npos)
        << result.graph->errorText();
    EXPECT_NE(result.errors.find(bad + " doesn't appear to be the correct format!"), std::string::npos)
        << result.errors;
}

TEST_F(Reference, AnEmptyFileNameDoesNothing)
{
    // An empty file name is not an error: the result has no objects and the error text stays
    // empty.
    const GraphRun result = run(referenceGraph(""));
    ASSERT_TRUE(result.result);
    EXPECT_EQ(result.result->objectCount(), 0u);
    EXPECT_TRUE(result.graph->errorText().empty()) << result.graph->errorText();
}
