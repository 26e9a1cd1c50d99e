/*
 * Tests the merge node by building small graphs from XML node elements over registered source
 * types, evaluating them and inspecting the result. The first input's objects keep their names,
 * while a second-input object whose name is taken gets a _duplicate suffix with the lowest free
 * number. Other tests carry strand systems, surfaces, annotations and groups across, merge an
 * input with itself and with the very same data object, and leave out the second input.
 * AnnotatingNode and SharedDataNode are helper nodes registered under test-only type names through
 * the same registry as the sources.
 */
#include "nodes/zqFurloMerge.h"

#include "zqFurloStrandSystem.h"

#include "GeoTestUtil.h"
#include "GraphBuilding.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

using QZ::V3f;

namespace {

using Notes = std::vector<std::tuple<int, std::string, std::string>>;

/// A modifier that records fixed annotations in its input's data.
class AnnotatingNode : public zqFurloNode
{
public:
    explicit AnnotatingNode(Notes notes) : mNotes(std::move(notes)) {}

    // Writes each note into the data this node passes on; a note is an object id, an attribute
    // name and the text that annotation(id, name) later returns.
    bool beginEvaluate(int) override
    {
        for (const auto& note : mNotes)
            mOutput->annotate(std::get<0>(note), std::get<1>(note), std::get<2>(note));
        return false;
    }

private:
    Notes mNotes;
};

/// A source that hands out the same data at every pull.
class SharedDataNode : public zqFurloNode
{
public:
    explicit SharedDataNode(zqFurloData::Ptr data) : mData(std::move(data)) {}

    bool beginEvaluate(int) override
    {
        // Pointing mOutput at the stored data makes every pull hand over the same object, so both
        // merge inputs can receive one instance.
        mOutput = mData;
        return false;
    }

private:
    zqFurloData::Ptr mData;
};

void registerAnnotating(const std::string& typeName, const Notes& notes)
{
    zqFurloNodeType type = baseNodeType();
    type.typeName = typeName;
    // The notes are copied into the factory, so every node it creates records the same list.
    type.create = [notes] { return zqFurloNode::Ptr(boost::make_shared<AnnotatingNode>(notes)); };
    // Exactly one input: the node changes the data flowing through it.
    type.minInputs = 1;
    type.maxInputs = 1;
    registerTestNodeType(type);
}

zqFurloData::Group::Ptr group(const std::string& name,
                              const std::vector<std::pair<std::string, std::vector<int>>>& members)
{
    auto made = boost::make_shared<zqFurloData::Group>();
    made->name = name;
    for (const auto& member : members) {
        // Indexing creates the entry even for an empty id list, so the object's name still appears
        // among the group's members.
        made->members[member.first];
        for (int id : member.second)
            made->addMember(member.first, id);
    }
    return made;
}

/// A source type `typeName` serving copies of `objects` and the groups.
void registerSource(const std::string& typeName, const std::vector<QZ::GeoObject::Ptr>& objects,
                    const std::vector<zqFurloData::Group::Ptr>& groups = {}, bool strandsAndSurfaces = false)
{
    TestSourceSettings settings;
    // Objects come only from the given list, not from the graph; the graph's strand system and
    // surfaces are passed on only when strandsAndSurfaces is set.
    settings.graphObjects = false;
    settings.objects = objects;
    settings.groups = groups;
    settings.graphStrandSystem = strandsAndSurfaces;
    settings.graphSurfaces = strandsAndSurfaces;
    registerTestSource(typeName, settings);
}

std::string node(const std::string& name, const std::string& type, int id, const std::vector<int>& inputs = {})
{
    // Builds an element carrying the node type, an id child and one inputN child per input, in
    // order, holding the id of the feeding node; node("m", "merge", 4, {1, 2}) gives node 4 fed by
    // nodes 1 then 2.
    std::string xml = "<" + name + " type=\"" + type + "\"><id type=\"1\" value=\"" + std::to_string(id) + "\"/>";
    for (size_t i = 0; i < inputs.size(); ++i)
        xml += "<input" + std::to_string(i) + " type=\"8\" value=\"" + std::to_string(inputs[i]) + "\"/>";
    return xml + "</" + name + ">";
}

/// Evaluates the graph of the node elements `nodes` whose root is `root`,
/// with `graphObjects` in the graph.
GraphRun evaluate(const std::string& root, const std::string& nodes,
                  const std::vector<QZ::GeoObject::Ptr>& graphObjects = {})
{
    GraphRun run;
    // The root attribute names the element whose node is evaluated; the node elements follow it in
    // the same string.
    run.graph->document().load_string(("<furlo root=\"" + root + "\"/>" + nodes).c_str());
    addObjects(*run.graph, graphObjects);
    TestHostContext context;
    evaluateLogged(context, run);
    return run;
}

QZ::GeoObject::Ptr named(const std::string& name, float x)
{
    // A particle object with a single point at (x, 0, 0), so its x value tells which source made
    // it.
    return particles(name, {V3f(x, 0, 0)});
}

} // namespace

TEST(Merge, AddsTheSecondInputsObjectsUnderFreeNames)
{
    registerTestNodeTypes();
    registerSource("mergetest_one", {named("fur", 1), named("skin", 1)});
    registerSource("mergetest_two", {named("fur", 2), named("fur_duplicate0", 2), named("dots", 2)});
    registerSource("mergetest_three", {named("fur", 3)});
    const GraphRun run = evaluate("merge2", node("one", "mergetest_one", 1) + node("two", "mergetest_two", 2) +
                                                node("three", "mergetest_three", 3) +
                                                node("merge1", "merge", 4, {1, 2}) +
                                                node("merge2", "merge", 5, {4, 3}));
    ASSERT_TRUE(run.result) << run.errors;
    // Traced through: merge1 keeps fur and skin, renames the second source's fur to
    // fur_duplicate0, so that source's own fur_duplicate0 becomes fur_duplicate0_duplicate0, and
    // keeps dots; merge2 then finds fur_duplicate0 taken and names the third fur fur_duplicate1.
    EXPECT_EQ(objectNames(*run.result),
              (std::vector<std::string>{"fur", "skin", "fur_duplicate0", "fur_duplicate0_duplicate0", "dots",
                                        "fur_duplicate1"}));
    // Each object is the one its input made, renamed.
    const float expectedX[] = {1, 1, 2, 2, 2, 3};
    for (size_t i = 0; i < run.result->objectCount(); ++i) {
        EXPECT_EQ(valuesOf<V3f>(run.result->object(i), "P"), std::vector<V3f>{V3f(expectedX[i], 0, 0)}) << i;
        // Object ids follow the objects' order in the result.
        EXPECT_EQ(run.result->object(i)->objectId(), int(i));
    }
    EXPECT_EQ(run.errors, "");
}

TEST(Merge, CarriesStrandSystemSurfacesAnnotationsAndGroups)
{
    registerTestNodeTypes();
    registerSource("mergetest_first", {named("fur", 1)},
                   {group("kept", {{"fur", {1}}}), group("first", {{"fur", {5}}})});
    registerSource("mergetest_second", {named("fur", 2), named("dots", 2)},
                   {group("kept", {{"fur", {2}}}), group("moved", {{"fur", {3}}, {"dots", {4}}, {"gone", {6}}})},
                   true);
    // The first side annotates ids 4 and 3, the second side ids 4 and 1, so only id 4 collides.
    registerAnnotating("mergetest_notes_first", {{4, "width", "width"}, {3, "P", "P"}});
    registerAnnotating("mergetest_notes_second", {{4, "width", "radius"}, {1, "u", "s"}});
    const std::string nodes = node("first", "mergetest_first", 1) + node("notes1", "mergetest_notes_first", 2, {1}) +
                              node("second", "mergetest_second", 3) +
                              node("notes2", "mergetest_notes_second", 4, {3}) +
                              node("merge1", "merge", 5, {2, 4});
    // The strand system and surface come from the graph and reach the result only through the
    // second source, the one registered to pass them on.
    const GraphRun run = evaluate("merge1", nodes,
                                  {squareFacingUp("floor"), strands("groom", {{V3f(0), V3f(0, 1, 0)}}, {V3f(0, 1, 0)})});
    ASSERT_TRUE(run.result) << run.errors;
    const zqFurloData& data = *run.result;

    ASSERT_TRUE(data.strandSystem());
    EXPECT_EQ(data.strandSystem()->name(), "groom");
    ASSERT_EQ(data.surfaceCount(), 1u);
    EXPECT_EQ(data.surface(0)->name, "floor");

    EXPECT_EQ(data.annotation(4, "width"), "radius"); // the second input's entry wins
    EXPECT_EQ(data.annotation(3, "P"), "P");
    EXPECT_EQ(data.annotation(1, "u"), "s");

    // A group of a name the first input has stays; the others follow their
    // objects to their new names.
    ASSERT_TRUE(data.group("kept") && data.group("first") && data.group("moved"));
    // kept holds only the first input's member; the second input's id 2 is not added to it.
    EXPECT_EQ(data.group("kept")->members, (boost::unordered_map<std::string, std::set<int>>{{"fur", {1}}}));
    // In moved, the second input's fur follows its rename to fur_duplicate0, dots keeps its name,
    // and gone, which names no object, stays as it was.
    EXPECT_EQ(data.group("moved")->members, (boost::unordered_map<std::string, std::set<int>>{
                                                {"fur_duplicate0", {3}}, {"dots", {4}}, {"gone", {6}}}));
}

TEST(Merge, MergingAnInputWithItselfGivesEachObjectTwice)
{
    registerTestNodeTypes();
    registerSource("mergetest_self", {named("fur", 1)}, {group("all", {{"fur", {0}}})});
    const GraphRun run =
        evaluate("merge1", node("self", "mergetest_self", 1) + node("merge1", "merge", 2, {1, 1}));
    ASSERT_TRUE(run.result) << run.errors;
    EXPECT_EQ(objectNames(*run.result), (std::vector<std::string>{"fur", "fur_duplicate0"}));
    // The added object is a separate copy, not the same pointer twice.
    EXPECT_NE(run.result->object(0), run.result->object(1));
    EXPECT_EQ(valuesOf<V3f>(run.result->object(1), "P"), std::vector<V3f>{V3f(1, 0, 0)});
    // The group all lists fur once: the first input already has a group of that name, so the
    // second input's copy is not added to it.
    EXPECT_EQ(run.result->group("all")->members.count("fur"), 1u);
}

TEST(Merge, DataMergedIntoItselfGetsCopiesOfItsObjects)
{
    // Both inputs hand over the very same data: its objects are added once
    // more, as copies, and the originals keep their names.
    registerTestNodeTypes();
    auto shared = boost::make_shared<zqFurloData>();
    shared->addObject(named("fur", 1));
    shared->addObject(named("dots", 2));
    zqFurloNodeType type = baseNodeType();
    type.typeName = "mergetest_shared";
    type.createsOutput = true;
    type.create = [shared] { return zqFurloNode::Ptr(boost::make_shared<SharedDataNode>(shared)); };
    registerTestNodeType(type);
    const QZ::GeoObject::Ptr fur = shared->object("fur");

    const GraphRun run =
        evaluate("merge1", node("shared", "mergetest_shared", 1) + node("merge1", "merge", 2, {1, 1}));
    // The merge returns the first input's data itself, so the shared object is changed in place.
    ASSERT_EQ(run.result, shared) << run.errors;
    EXPECT_EQ(objectNames(*shared), (std::vector<std::string>{"fur", "dots", "fur_duplicate0", "dots_duplicate0"}));
    // The original objects keep their pointers and names; only the copies are appended.
    EXPECT_EQ(shared->object("fur"), fur);
    EXPECT_EQ(fur->name(), "fur");
    EXPECT_NE(shared->object("fur_duplicate0"), fur);
    EXPECT_EQ(valuesOf<V3f>(shared->object("dots_duplicate0"), "P"), std::vector<V3f>{V3f(2, 0, 0)});
}

TEST(Merge, WithoutASecondInputTheFirstPassesUnchanged)
{
    registerTestNodeTypes();
    registerSource("mergetest_alone", {named("fur", 1)});
    const GraphRun run = evaluate("merge1", node("alone", "mergetest_alone", 1) + node("merge1", "merge", 2, {1}));
    ASSERT_TRUE(run.result) << run.errors;
    // With one input the result holds the first input's objects, with no renaming.
    EXPECT_EQ(objectNames(*run.result), (std::vector<std::string>{"fur"}));
}
