/*
 * Tests the group node, which records, per object, the ids of the elements that pass one test
 * chosen by "mode": 0 is a sphere around an origin, 1 is a side of or a distance to a mesh on
 * input 1, and 2 is an expression. groupElements builds each graph from XML, adds deep copies of
 * the test objects, evaluates the graph and keeps both the logged errors and the captured standard
 * output. GroupRun then reads a named group from the result. Particles come from dots with ids 10
 * upward and fibres from fur with ids 100 upward, so every expected member set is written in those
 * ids.
 */
#include "nodes/zqFurloGroup.h"

#include "GeoTestUtil.h"
#include "ShapedFibres.h"

#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>

using QZ::V3f;

namespace {

// Builds one parameter element with type code 4, the code these helpers use for strings. Key and
// value are pasted in unescaped, so neither may hold quotes or angle brackets.
std::string stringParameter(const std::string& key, const std::string& value)
{
    return "<" + key + " type=\"4\" value=\"" + value + "\"/>";
}

// Same element shape with type code 1 for integers; the value is written by std::to_string.
std::string intParameter(const std::string& key, int value)
{
    return "<" + key + " type=\"1\" value=\"" + std::to_string(value) + "\"/>";
}

/// The parameters of a group "picked" made in `mode`, then `more`.
std::string picked(int mode, const std::string& more = "")
{
    return stringParameter("groupName", "picked") + intParameter("mode", mode) + more;
}

/// Particles "name" at `points`, with ids 10, 11, ..., normals +y, no
/// motion offset and no rotation.
QZ::GeoObject::Ptr dots(const std::string& name, const std::vector<V3f>& points)
{
    auto object = particles(name, points);
    std::vector<float> ids, rotations;
    for (size_t k = 0; k < points.size(); ++k) {
        ids.push_back(10.0f + float(k));
        // Nine floats per point hold the identity matrix row by row. A test that turns one dot
        // overwrites the block starting at nine times its index.
        rotations.insert(rotations.end(), {1, 0, 0, 0, 1, 0, 0, 0, 1});
    }
    setValues(*object, "id", ids);
    setValues(*object, "N", std::vector<V3f>(points.size(), V3f(0, 1, 0)));
    setValues(*object, "motion_offset", std::vector<V3f>(points.size(), V3f(0.0f)));
    setValues(*object, "motion_rotation", rotations);
    return object;
}

/// Fibres "fur" from `curves` (ids 100, 101, ...) with no motion offset.
QZ::GeoObject::Ptr fur(const std::vector<std::vector<V3f>>& curves)
{
    auto object = fibresFromCurves("fur", curves);
    // Holds one offset per fibre, not per vertex, so tests index motion_offset by fibre number.
    setValues(*object, "motion_offset", std::vector<V3f>(curves.size(), V3f(0.0f)));
    return object;
}

// Adds readers of the group node's result to GraphRun. information holds what the evaluation
// printed to standard output, which is where messages about objects left out of a group appear,
// apart from the errors.
struct GroupRun : GraphRun
{
    std::string information;

    zqFurloData::Group::Ptr group(const std::string& name = "picked") const
    {
        // A run that produced no result yields a null group instead of dereferencing it, so
        // ASSERT_TRUE(run.group()) is the only check a test needs before reading members.
        return result ? result->group(name) : zqFurloData::Group::Ptr();
    }
    bool lists(const std::string& object) const { return group() && group()->lists(object); }
    // Returns an empty set both when the group is absent and when it has no ids for the object;
    // tests that must tell these apart use lists.
    std::set<int> members(const std::string& object) const
    {
        std::set<int> ids;
        if (group())
            group()->memberIdsOf(object, ids);
        return ids;
    }
};

/// Evaluates a test source serving copies of `objects` (their kinds other
/// than Mesh) into a group node (Id 2) with `parameters`; the graph also
/// holds `mesh`, which reaches the group node's input 1 through an import.
/// `threads` > 0 runs the evaluation in an arena of that many threads.
GroupRun groupElements(const std::string& parameters, const std::vector<QZ::GeoObject::Ptr>& objects,
                       const QZ::GeoObject::Ptr& mesh = QZ::GeoObject::Ptr(), int threads = 0,
                       const std::string& downstream = "")
{
    TestSourceSettings source;
    source.kinds = {QZ::KindParticles, QZ::KindFibres};
    registerTestSource("grouptest_source", source);
    GroupRun run;
    // When a downstream fragment is given, the root becomes after1, a node defined in that
    // fragment, so the group node's output feeds it; otherwise group1 itself is the root. Every
    // run shares seed 5, which keeps the two runs in the thread test comparable.
    std::string xml = "<furlo root=\"" + std::string(downstream.empty() ? "group1" : "after1") +
                      "\" seed=\"5\"/>"
                      "<source1 type=\"grouptest_source\"><id type=\"1\" value=\"1\"/></source1>"
                      "<mesh1 type=\"import\"><id type=\"1\" value=\"3\"/><geometry type=\"4\" value=\"floor\"/></mesh1>"
                      "<group1 type=\"group\"><id type=\"1\" value=\"2\"/><input0 type=\"8\" value=\"1\"/>";
    // Input 1 is wired to the import node (Id 3) only when a mesh is given, so the "no mesh"
    // failure case meets the bounding mode with nothing on that input.
    if (mesh)
        xml += "<input1 type=\"8\" value=\"3\"/>";
    // parameters go inside the group1 element, and downstream goes after it closes, as sibling
    // nodes.
    xml += parameters + "</group1>" + downstream;
    run.graph->document().load_string(xml.c_str());
    // Deep copies leave the caller's objects untouched, so one object can serve several cases or
    // runs in a loop, as the failure and thread-count tests do.
    for (const QZ::GeoObject::Ptr& object : objects)
        run.graph->addObject(object->deepCopy());
    if (mesh)
        run.graph->addObject(mesh);
    TestHostContext context;
    // Captures standard output from here until text() is read after the evaluation, so information
    // holds only what this run printed.
    CapturedStdout information;
    // The whole evaluation runs inside an arena of that concurrency, which bounds the threads its
    // parallel work can use; the thread-count test compares 1 and 2.
    if (threads > 0)
        tbb::task_arena(threads).execute([&] { evaluateLogged(context, run); });
    else
        evaluateLogged(context, run);
    run.information = information.text();
    return run;
}

// A NaN coordinate gives a distance whose comparisons are all false, so such a point joins no
// sphere, even one of radius 1e30.
const float notANumber = std::numeric_limits<float>::quiet_NaN();

} // namespace

// The default sphere has origin 0 and radius 1. In "plain", the fourth dot starts at (0, 2, 0) and
// its offset brings it to (0, 0.5, 0), so ids 10, 11 and 13 join while x = 1.1 and x = 3 stay out.
// In "moved", the world matrix shifts every dot by -2.5 in x, which leaves only the last one
// inside, at 3 - 2.5 = 0.5.
TEST(Group, SphereSelectsCurrentPositionsInWorldSpace)
{
    const std::vector<V3f> points = {V3f(0, 0, 0), V3f(0.9f, 0, 0), V3f(1.1f, 0, 0), V3f(0, 2, 0), V3f(3, 0, 0)};
    auto plain = dots("plain", points);
    // The fourth dot rests outside and has moved inside.
    plain->getAttribute<V3f>("motion_offset")->writableValues()[3] = V3f(0, -1.5f, 0);
    auto moved = dots("moved", points);
    Imath::M44f world;
    world.setTranslation(V3f(-2.5f, 0, 0));
    moved->setWorldMatrix(world);

    const GroupRun run = groupElements(picked(0), {plain, moved});
    ASSERT_TRUE(run.group()) << run.errors;
    EXPECT_EQ(run.members("plain"), (std::set<int>{10, 11, 13}));
    EXPECT_EQ(run.members("moved"), (std::set<int>{14}));
    EXPECT_EQ(run.errors, "");
}

// The dots lie at distances 0, 0.5, 2, 1e15 and NaN from the origin. Radius 0 takes not even the
// dot at distance 0, yet radius -2 takes the dot at exactly distance 2. Radius 1e30 takes the dot
// at 1e15 but never the NaN dot.
TEST(Group, SphereRadiusAndOriginCases)
{
    const std::vector<V3f> points = {V3f(0, 0, 0), V3f(0.5f, 0, 0), V3f(0, -2, 0), V3f(1e15f, 0, 0),
                                     V3f(notANumber, 0, 0)};
    struct Case { const char* name; std::string parameters; std::set<int> expected; } cases[] = {
        {"radius 1", "", {10, 11}},
        {"radius 0 selects nothing, not even the centre", floatParameter("radius", "0"), {}},
        {"a negative radius measures as its size", floatParameter("radius", "-2"), {10, 11, 12}},
        {"a huge radius takes every finite point", floatParameter("radius", "1e30"), {10, 11, 12, 13}},
        {"origin moved", "<origin type=\"7\" value=\"[0, -2, 0]\"/>" + floatParameter("radius", "0.1"), {12}},
    };
    for (const Case& c : cases) {
        const GroupRun run = groupElements(picked(0, c.parameters), {dots("dots", points)});
        ASSERT_TRUE(run.group()) << c.name << run.errors;
        EXPECT_EQ(run.members("dots"), c.expected) << c.name;
    }
}

// With the default sphere, offsets[2] brings the third root from x = 3 to 0, and offsets[3] lifts
// the fourth root to z = 5. Membership therefore follows root plus offset and ignores the rest of
// each curve.
TEST(Group, FibresAreTestedAtTheirCurrentRoot)
{
    // Roots at x = 0, 0.5, 3 and 0; the tips of the first two leave the sphere.
    auto fibres = fur({straightLine(4, V3f(0, 0, 0), V3f(0, 1, 0)), straightLine(3, V3f(0.5f, 0, 0), V3f(0, 1, 0)),
                       straightLine(2, V3f(3, 0, 0), V3f(1, 0, 0)), straightLine(2, V3f(0, 0, 0), V3f(0, 0, 1))});
    auto& offsets = fibres->getAttribute<V3f>("motion_offset")->writableValues();
    offsets[2] = V3f(-3, 0, 0); // moved into the sphere
    offsets[3] = V3f(0, 0, 5);  // moved out of it
    const GroupRun run = groupElements(picked(0), {fibres});
    ASSERT_TRUE(run.group()) << run.errors;
    EXPECT_EQ(run.members("fur"), (std::set<int>{100, 101, 102}));
}

// With attribute N, the sphere tests normals instead of positions. Every normal here is +y, and
// the sphere is centred at (1, 0, 0) with radius 0.1, so only a normal turned onto +x lands
// inside.
TEST(Group, NormalsAreTestedAsTurnedByTheMotionRotation)
{
    auto object = dots("dots", {V3f(0), V3f(0), V3f(0)});
    // The second dot's rotation takes +y to +x.
    auto& rotations = object->getAttribute<float>("motion_rotation")->writableValues();
    // Read as an Imath matrix applied to a row vector, +y picks out the second row, (1, 0, 0).
    // Copying the block into floats 9 to 17 turns only the second dot, id 11.
    const float quarterTurn[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
    std::copy(quarterTurn, quarterTurn + 9, rotations.begin() + 9);
    const GroupRun run = groupElements(picked(0, stringParameter("attribute", "N") +
                                                     "<origin type=\"7\" value=\"[1, 0, 0]\"/>" +
                                                     floatParameter("radius", "0.1")),
                                       {object});
    ASSERT_TRUE(run.group()) << run.errors;
    EXPECT_EQ(run.members("dots"), (std::set<int>{11}));
}

// In expression mode an element joins when its value is at least 1. So s = 1.0 (id 11), 2.5 (id
// 12) and 1e20 (id 15) join, while 0.9, 0 and -3 do not.
TEST(Group, ExpressionJoinsFromOneUp)
{
    auto object = dots("dots", std::vector<V3f>(6, V3f(0)));
    setValues(*object, "s", std::vector<float>{0.9f, 1.0f, 2.5f, 0.0f, -3.0f, 1e20f});
    const GroupRun run = groupElements(picked(2, floatParameter("expression", "$s")), {object});
    ASSERT_TRUE(run.group()) << run.errors;
    EXPECT_EQ(run.members("dots"), (std::set<int>{11, 12, 15}));

    // On fibres the per-vertex variables sit on the root: no root is at y >= 1.
    auto fibres = fur({straightLine(3, V3f(0, 0, 0), V3f(0, 1, 0)), straightLine(3, V3f(1, 0, 0), V3f(0, 1, 0)),
                       straightLine(3, V3f(2, 0, 0), V3f(0, 1, 0))});
    // The roots lie at x = 0, 1 and 2, all at y = 0. So $P[0] and $id - 100 both give 0, 1 and 2
    // and take the last two fibres, while $P[1] gives 0 everywhere and takes none.
    struct Case { const char* expression; std::set<int> expected; } cases[] = {
        {"$P[0]", {101, 102}},
        {"$P[1]", {}},
        {"$id - 100", {101, 102}},
    };
    for (const Case& c : cases) {
        const GroupRun fibreRun = groupElements(picked(2, floatParameter("expression", c.expression)), {fibres});
        ASSERT_TRUE(fibreRun.group()) << c.expression << fibreRun.errors;
        EXPECT_EQ(fibreRun.members("fur"), c.expected) << c.expression;
    }
}

// The floor is a ten-unit square at y = 0 centred on the origin. Sidedness 0 takes the dots below
// it (y = -0.3 and -2), 1 takes those above (y = 2 and 0.3), and 2 takes those within
// distanceFromSurface 0.5 (y = ±0.3). The dot at y = 0 joins in every case.
TEST(Group, BoundingObjectTakesASideOfOrADistanceToTheMesh)
{
    auto floor = squareFacingUp("floor", 10.0f, V3f(-5, 0, -5));
    auto object = dots("dots", {V3f(0, 2, 0), V3f(1, 0.3f, 1), V3f(-1, -0.3f, 2), V3f(2, -2, -1), V3f(0, 0, 0)});
    struct Case { const char* name; int sidedness; std::set<int> expected; } cases[] = {
        {"inside/below", 0, {12, 13, 14}},
        {"outside/above", 1, {10, 11, 14}},
        {"close to the surface", 2, {11, 12, 14}},
    };
    for (const Case& c : cases) {
        const GroupRun run = groupElements(
            picked(1, intParameter("sidedness", c.sidedness) + floatParameter("distanceFromSurface", "0.5")),
            {object}, floor);
        ASSERT_TRUE(run.group()) << c.name << run.errors;
        EXPECT_EQ(run.members("dots"), c.expected) << c.name;
    }
}

TEST(Group, OtherNodesWorkOnTheGroupOnly)
{
    std::vector<ShapedFibre> fibres;
    // Six bent fibres are rooted at x = 0 to 5. Against origin (1, 0, 0) and radius 1.01, the
    // roots at distances 1, 0 and 1 join "picked".
    for (int j = 0; j < 6; ++j)
        fibres.push_back({bentLine(V3f(float(j), 0, 0))});
    // Fibres 0..2 are in the sphere; a second group node picks them all
    // again but only works within the first group.
    const std::string downstream =
        "<group2 type=\"group\"><id type=\"1\" value=\"4\"/><input0 type=\"8\" value=\"2\"/>" +
        stringParameter("groupName", "again") + intParameter("mode", 2) + floatParameter("expression", "1") +
        stringParameter("group", "picked") +
        "</group2>"
        "<after1 type=\"curl\"><id type=\"1\" value=\"5\"/><input0 type=\"8\" value=\"4\"/>" +
        stringParameter("group", "again") + "</after1>";
    auto object = shapedFibres(fibres);
    setValues(*object, "motion_offset", std::vector<V3f>(fibres.size(), V3f(0.0f)));
    // group2 (Id 4) reads group1's output and restricts its always-true expression to "picked", so
    // "again" ends with the same three ids. The curl node (Id 5) is the root and works on "again"
    // only, which the per-fibre shape comparison below checks.
    const GroupRun run = groupElements(picked(0, "<origin type=\"7\" value=\"[1, 0, 0]\"/>" +
                                                     floatParameter("radius", "1.01")),
                                       {object}, QZ::GeoObject::Ptr(), 0, downstream);
    ASSERT_TRUE(run.result && run.result->object("fur")) << run.errors;
    EXPECT_EQ(run.members("fur"), (std::set<int>{100, 101, 102}));
    // members.at throws if "again" has no entry for "fur" at all, which fails the test instead of
    // comparing an empty set.
    EXPECT_EQ(run.group("again")->members.at("fur"), (std::set<int>{100, 101, 102}));
    const std::vector<V3f>& P = run.result->object("fur")->getAttribute<V3f>("P")->values();
    for (size_t j = 0; j < fibres.size(); ++j) {
        const bool curled = fibrePoints(P, fibres, j) != fibres[j].points;
        EXPECT_EQ(curled, j < 3) << "fibre " << j;
    }
}

// With no groupName parameter, the node still passes its objects on (a result exists), adds no
// group and reports no error.
TEST(Group, AnEmptyNameMakesNoGroup)
{
    const GroupRun run = groupElements(intParameter("mode", 2) + floatParameter("expression", "1"),
                                       {dots("dots", {V3f(0)})});
    ASSERT_TRUE(run.result) << run.errors;
    EXPECT_TRUE(run.result->groups().empty());
    EXPECT_EQ(run.errors, "");
}

TEST(Group, FailuresNameTheObjectAndTheReason)
{
    struct Case { const char* name; std::string parameters; bool withMesh; std::string error; } cases[] = {
        {"no mesh", picked(1), false, "No mesh input"},
        {"missing attribute", picked(0, stringParameter("attribute", "Q")), false,
         "Please pick a vector attribute. Object \"dots\" has no V3f attribute \"Q\"."},
        {"float attribute", picked(0, stringParameter("attribute", "s")), false,
         "Please pick a vector attribute. Object \"dots\" has no V3f attribute \"s\"."},
        {"expression reading an attribute the object lacks", picked(2, floatParameter("expression", "$missing")),
         false, "Error evaluating Expression parameter - "},
    };
    auto object = dots("dots", {V3f(0)});
    setValues(*object, "s", std::vector<float>{1.0f});
    for (const Case& c : cases) {
        const GroupRun run = groupElements(c.parameters, {object}, c.withMesh ? squareFacingUp("floor") : nullptr);
        // Each failure is logged with the node's context prefix, "( group1 in None ) ", followed
        // by the reason.
        EXPECT_NE(run.errors.find("( group1 in None ) " + c.error), std::string::npos) << c.name << run.errors;
        // A failing node passes no objects on, not even the ones it could have read.
        EXPECT_EQ(run.result->objectCount(), 0u) << c.name; // the node failed: nothing came out
    }
}

// Each case puts a defective object beside a sound one. The defective object is skipped with a
// message on standard output rather than an error, and the group is still made, with the sound
// object's id 10.
TEST(Group, ObjectsWithoutWhatTheTestReadsAreLeftOut)
{
    auto fibres = [] { return fur({straightLine(2, V3f(0), V3f(0, 1, 0)), straightLine(2, V3f(0), V3f(0, 1, 0))}); };
    struct Case { const char* name; std::string parameters; std::function<QZ::GeoObject::Ptr()> make; std::string says; } cases[] = {
        {"no id", picked(0), [] { auto o = dots("bad", {V3f(0)}); o->removeAttribute("id"); return o; },
         "Object \"bad\" has no \"id\" (float) for every element"},
        {"short id", picked(0), [] { auto o = dots("bad", {V3f(0), V3f(0)}); setValues(*o, "id", std::vector<float>{1}); return o; },
         "Object \"bad\" has no \"id\" (float) for every element"},
        {"no motion offset", picked(0), [] { auto o = dots("bad", {V3f(0)}); o->removeAttribute("motion_offset"); return o; },
         "Object \"bad\" has no \"motion_offset\" (V3f) for every element"},
        {"no motion rotation", picked(0, stringParameter("attribute", "N")),
         [] { auto o = dots("bad", {V3f(0)}); o->removeAttribute("motion_rotation"); return o; },
         "Object \"bad\" has no \"motion_rotation\" (9 floats) for every element"},
        {"no root ids", picked(0), [&] { auto o = fibres(); o->removeAttribute("rootID"); return o; },
         "Object \"fur\" has no \"rootID\" (int) for every fibre"},
        {"float vertex counts", picked(0), [&] { auto o = fibres(); setValues(*o, "numVertices", std::vector<float>{2, 2}); return o; },
         "Object \"fur\" has no \"numVertices\" (int) for every fibre"},
        {"root beyond P", picked(0), [&] { auto o = fibres(); o->getAttribute<int>("rootID")->writableValues()[1] = 4; return o; },
         "Object \"fur\" has fibre 1 rooted outside its \"P\" values"},
        {"negative root", picked(2, floatParameter("expression", "1")),
         [&] { auto o = fibres(); o->getAttribute<int>("rootID")->writableValues()[0] = -1; return o; },
         "Object \"fur\" has fibre 0 rooted outside its \"P\" values"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QZ::GeoObject::Ptr bad = c.make();
        const GroupRun run = groupElements(c.parameters, {bad, dots("good", {V3f(0)})});
        ASSERT_TRUE(run.group()) << c.name << run.errors;
        EXPECT_NE(run.information.find(c.says + "; it is left out of group \"picked\"."), std::string::npos)
            << c.name << run.information;
        EXPECT_FALSE(run.lists(bad->name())) << c.name;
        EXPECT_EQ(run.members("good"), (std::set<int>{10})) << c.name;
    }

    // A fibre without vertices has no root: it never joins, whatever its "rootID".
    auto empty = fibresFromCurves("fur", {straightLine(2, V3f(0), V3f(0, 1, 0)), {}});
    setValues(*empty, "motion_offset", std::vector<V3f>(2, V3f(0.0f)));
    empty->getAttribute<int>("rootID")->writableValues()[1] = 99;
    const GroupRun emptyRun = groupElements(picked(0), {empty});
    EXPECT_EQ(emptyRun.members("fur"), (std::set<int>{100})) << emptyRun.information;

    // The expression reads no position: no motion is needed.
    auto still = dots("still", {V3f(0)});
    still->removeAttribute("motion_offset");
    // Expression mode with a constant reads no position, so an object lacking motion_offset still
    // joins here, unlike in the sphere cases above.
    const GroupRun run = groupElements(picked(2, floatParameter("expression", "1")), {still});
    EXPECT_EQ(run.members("still"), (std::set<int>{10})) << run.information;
}

// Points spread through a cube of half-size 1.5, so both the default sphere and the expression
// take some points but not all; the bounds 100 and 4900 keep the comparison between non-trivial
// sets. The expression includes rand(), so matching sets show that the random draws do not depend
// on how the elements are split among threads.
TEST(Group, ResultsDoNotDependOnThreadCount)
{
    std::vector<V3f> points;
    for (int k = 0; k < 5000; ++k)
        points.push_back(V3f(std::sin(float(k)), std::cos(float(k) * 1.3f), std::sin(float(k) * 0.7f)) * 1.5f);
    const auto object = dots("dots", points);
    for (const std::string& parameters :
         {picked(0), picked(2, floatParameter("expression", "rand() * 2 + $P[0] * 0.01"))}) {
        const GroupRun one = groupElements(parameters, {object}, nullptr, 1);
        const GroupRun two = groupElements(parameters, {object}, nullptr, 2);
        ASSERT_TRUE(one.group() && two.group()) << one.errors << two.errors;
        EXPECT_GT(one.members("dots").size(), 100u) << parameters;
        EXPECT_LT(one.members("dots").size(), 4900u) << parameters;
        EXPECT_EQ(one.members("dots"), two.members("dots")) << parameters;
    }
}
