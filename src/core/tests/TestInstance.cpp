/*
 * Tests the instance node. A graph is built whose two registered test sources feed elements
 * (points, fibres or meshes) into input 0 and source objects into input 1 of node "inst". The
 * graph is evaluated under a TestHostContext, and the tests check the names, kinds, world
 * matrices, points, attributes, errors and warnings of the instances. Parameter helpers write XML
 * elements appended inside the node. Object helpers build tagged leaf meshes and grids of points
 * with ids and normals, and row() reads axes and translation back from the matrices. The memory
 * tests set a process-wide budget and restore it to 0 straight after evaluating, so later tests
 * run unlimited.
 */
#include "nodes/zqFurloInstance.h"

#include "HashState.h"
#include "SystemMemory.h"
#include "zqFurloGuideCurve.h"

#include "ExpectNear.h"
#include "GeoTestUtil.h"
#include "ShapedFibres.h"

#include <Imath/ImathMatrixAlgo.h>

#include <gtest/gtest.h>

#include <numeric>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using Imath::M44f;
using Imath::V3f;

namespace {

/// Settings of a run besides the node's parameters.
struct InstanceSettings
{
    // Passed on to evaluateLogged. The thread test compares 1 and 2.
    int threads = 0; ///< 0: as many as TBB likes
    // Copied to the context's ends. With 1, the tests expect the first and last vertex of each
    // fibre to carry no instance.
    int repeatEnds = 0;
    // Copied to the context's instances flag. Without it, asking for instances still yields full
    // copies.
    bool supportsInstances = false;
};

/// What evaluating an instance node gave.
struct InstanceRun : GraphRun
{
    // Returns an empty list when evaluation gave no result, so failed runs can be checked with
    // size or empty.
    std::vector<QZ::GeoObject::Ptr> objects() const
    {
        std::vector<QZ::GeoObject::Ptr> all;
        for (size_t i = 0; result && i < result->objectCount(); ++i)
            all.push_back(result->object(i));
        return all;
    }
};

/// Evaluates a source serving `elements` into input 0 and a source serving
/// `sources` into input 1 of an instance node "inst" (Id 3, graph seed 5).
InstanceRun instance(const std::vector<QZ::GeoObject::Ptr>& elements, const std::vector<QZ::GeoObject::Ptr>& sources,
                     const std::string& parameters, const InstanceSettings& settings = InstanceSettings(),
                     const std::string& downstream = "")
{
    // Both sources are registered again on every call, under fixed type names, with this call's
    // objects.
    TestSourceSettings elementSource, objectSource;
    elementSource.graphObjects = objectSource.graphObjects = false;
    elementSource.objects = elements;
    objectSource.objects = sources;
    registerTestSource("instancetest_elements", elementSource);
    registerTestSource("instancetest_sources", objectSource);
    InstanceRun run;
    // `downstream`, when given, is the XML of a node "after" (Id 4) reading the instances.
    const std::string root = downstream.empty() ? "inst" : "after";
    // The input values 1 and 2 match the id parameters of the element and source nodes. The seed
    // is fixed so random variation is repeatable.
    const std::string xml = "<furlo root=\"" + root + "\" seed=\"5\"/>"
                            "<elements type=\"instancetest_elements\"><id type=\"1\" value=\"1\"/></elements>"
                            "<sources type=\"instancetest_sources\"><id type=\"1\" value=\"2\"/></sources>"
                            "<inst type=\"instance\"><id type=\"1\" value=\"3\"/><input0 type=\"8\" value=\"1\"/>"
                            "<input1 type=\"8\" value=\"2\"/>" +
                            parameters + "</inst>" + downstream;
    run.graph->document().load_string(xml.c_str());
    TestHostContext context;
    context.ends = settings.repeatEnds;
    context.instances = settings.supportsInstances;
    evaluateLogged(context, run, settings.threads);
    return run;
}

// The key becomes the element's tag. The value is not escaped, so it must not hold quotes or angle
// brackets.
std::string intParameter(const std::string& key, int value)
{
    return "<" + key + " type=\"1\" value=\"" + std::to_string(value) + "\"/>";
}

std::string vectorParameter(const std::string& key, const std::string& value)
{
    return "<" + key + " type=\"5\" value=\"" + value + "\"/>";
}

std::string stringParameter(const std::string& key, const std::string& value)
{
    return "<" + key + " type=\"4\" value=\"" + value + "\"/>";
}

/// A small mesh "leaf" of one triangle standing along +y, with a float
/// "which" telling the sources apart.
QZ::GeoObject::Ptr leaf(const std::string& name = "leaf", float which = 0.0f)
{
    // The points span x from -0.1 to 0.1 at the base, with the tip at y 1. All normals are +z and
    // the uvs are zero.
    MeshData data;
    data.p = {V3f(-0.1f, 0.0f, 0.0f), V3f(0.1f, 0.0f, 0.0f), V3f(0.0f, 1.0f, 0.0f)};
    data.n.assign(3, V3f(0, 0, 1));
    data.counts = {3};
    data.ids = {0, 1, 2};
    data.u = data.v = {0.0f, 0.0f, 0.0f};
    QZ::GeoObject::Ptr mesh = meshObject(data, name);
    // Each leaf carries one "which" value, so sourcesUsed can tell which source an instance
    // copies.
    setValues(*mesh, "which", std::vector<float>{which});
    return mesh;
}

/// Particles "pts" at `points` with one normal each.
QZ::GeoObject::Ptr points(const std::vector<V3f>& P, const std::vector<V3f>& N)
{
    QZ::GeoObject::Ptr object = particles("pts", P);
    setValues(*object, "N", N);
    return object;
}

/// `count` points on a grid with ids 0, 1, ... and varied normals.
QZ::GeoObject::Ptr gridPoints(int count)
{
    std::vector<V3f> P, N;
    std::vector<float> ids;
    for (int i = 0; i < count; ++i) {
        // Rows hold 50 points along x and then step in z. For example, point 57 lies at (7, 0, 1).
        // Each normal is normalised, so it has length 1.
        P.emplace_back(float(i % 50), 0.0f, float(i / 50));
        N.push_back(V3f(std::sin(float(i)), 1.0f, std::cos(float(i))).normalized());
        ids.push_back(float(i));
    }
    QZ::GeoObject::Ptr object = points(P, N);
    setValues(*object, "id", ids);
    return object;
}

// Builds the suffix the test expects in an instance name. The hash is fed four 32-bit words: the
// float id's bit pattern, copied by memcpy, then the vertex, the instance number and the chosen
// source.
std::string expectedSuffix(float id, int vertex, int instanceNumber, int chosen)
{
    int32_t words[4] = {0, vertex, instanceNumber, chosen};
    std::memcpy(&words[0], &id, sizeof(float));
    QZ::HashState state;
    state.feed(words, sizeof(words));
    return state.text();
}

// Returns NaN when the attribute is absent or empty. NaN never compares equal, so a missing value
// fails any expected-value check.
float valueOf(const QZ::GeoObject& object, const std::string& name)
{
    const std::vector<float>* values = object.findValues<float>(name);
    return values && !values->empty() ? values->front() : std::numeric_limits<float>::quiet_NaN();
}

// With Imath's row-vector matrices, rows 0 to 2 are the transformed x, y and z axes and row 3 is
// the translation.
V3f row(const M44f& m, int r)
{
    return V3f(m[r][0], m[r][1], m[r][2]);
}

/// The translations of the instances' world matrices, in output order.
std::vector<V3f> positions(const InstanceRun& run)
{
    std::vector<V3f> all;
    for (const QZ::GeoObject::Ptr& object : run.objects())
        all.push_back(row(object->worldMatrix(), 3));
    return all;
}

/// Which source each instance copies, in output order.
std::vector<float> sourcesUsed(const InstanceRun& run)
{
    std::vector<float> which;
    for (const QZ::GeoObject::Ptr& object : run.objects())
        which.push_back(valueOf(*object, "which"));
    return which;
}

} // namespace

TEST(Instance, ThreePointsGetOneCopyEachMovedToThePointWithItsYAxisAlongTheNormal)
{
    // The normals are unit length, including (0, 0.6, 0.8), so an unscaled leaf's y row equals the
    // normal exactly.
    const std::vector<V3f> P = {V3f(0, 0, 0), V3f(2, 0, 1), V3f(-1, 3, 0)};
    const std::vector<V3f> N = {V3f(0, 1, 0), V3f(1, 0, 0), V3f(0, 0.6f, 0.8f)};
    const InstanceRun run = instance({points(P, N)}, {leaf()}, "");
    ASSERT_TRUE(run.result) << run.errors;
    const std::vector<QZ::GeoObject::Ptr> made = run.objects();
    ASSERT_EQ(made.size(), 3u) << run.errors;
    for (size_t i = 0; i < 3; ++i) {
        const QZ::GeoObject& object = *made[i];
        // Particles without "id" are numbered 0, 1, 2 on the way in.
        EXPECT_EQ(object.name(), "pts_inst_" + expectedSuffix(float(i), int(i), 0, 0));
        EXPECT_EQ(object.kind(), QZ::KindMesh);
        EXPECT_EQ(valueOf(object, "parent_id"), float(i));
        const M44f ws = object.worldMatrix();
        expectNear(row(ws, 3), P[i], 1e-6f, "position " + std::to_string(i));
        expectNear(row(ws, 1), N[i], 1e-5f, "y axis " + std::to_string(i));
        // Real copies own their arrays: later nodes edit them in place.
        if (i > 0) {
            EXPECT_NE(object.getAttribute("P"), made[0]->getAttribute("P"));
        }
        // The copies hold equal values, even though each holds its own array.
        EXPECT_EQ(object.getAttribute<V3f>("P")->values(), made[0]->getAttribute<V3f>("P")->values());
        EXPECT_EQ(run.result->annotation(QZ::KindMesh, "parent_id"), "parent_id");
    }
}

TEST(Instance, SourceChoiceCyclesClampsAndChoosesAll)
{
    struct Case
    {
        std::string parameters;
        std::vector<float> expected;
    };
    // The grid gives 5 points with ids 0 to 4, and there are two sources. "$id - 2" gives -2, -1,
    // 0, 1, 2, which clamp to sources 0, 0, 0, 1, 1. With sourceObjects 1, every point takes both
    // sources, giving 10 instances. A selection of 0.5, or a zero y scale, yields no instances.
    const Case cases[] = {
        {intParameter("sourceObjects", 0), {0, 0, 0, 0, 0}},
        {intParameter("sourceObjects", 3), {0, 1, 0, 1, 0}},
        // Negative indices are clamped to the first source, large ones to the last.
        {intParameter("sourceObjects", 2) + floatParameter("object", "$id - 2"), {0, 0, 0, 1, 1}},
        {intParameter("sourceObjects", 2) + floatParameter("object", "-1e30"), {0, 0, 0, 0, 0}},
        {intParameter("sourceObjects", 2) + floatParameter("object", "1e30"), {1, 1, 1, 1, 1}},
        {intParameter("sourceObjects", 1), {0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
        {floatParameter("pointSelection", "0.5"), {}},
        {floatParameter("pointSelection", "$id < 2"), {0, 0}},
        {vectorParameter("scale", "[1, 0, 1]"), {}},
    };
    for (const Case& c : cases) {
        const InstanceRun run = instance({gridPoints(5)}, {leaf("a", 0), leaf("b", 1)}, c.parameters);
        ASSERT_TRUE(run.result) << c.parameters << run.errors;
        EXPECT_EQ(sourcesUsed(run), c.expected) << c.parameters;
    }
}

TEST(Instance, ScaleTwistAlignmentAndOffsetPlaceTheSourceAtAKnownPoint)
{
    // The point is (1, 2, 3) with its normal along +z.
    const V3f p(1, 2, 3), n(0, 0, 1);
    const std::string common = vectorParameter("offset", "[0, 1, 0]") + vectorParameter("scale", "[2, 3, 4]") +
                               vectorParameter("upVector", "[1, 0, 0]");
    const InstanceRun plain = instance({points({p}, {n})}, {leaf()}, common);
    const InstanceRun twisted = instance({points({p}, {n})}, {leaf()}, common + floatParameter("twist", "0.5"));
    ASSERT_EQ(plain.objects().size(), 1u) << plain.errors;
    ASSERT_EQ(twisted.objects().size(), 1u) << twisted.errors;
    const M44f a = plain.objects()[0]->worldMatrix(), b = twisted.objects()[0]->worldMatrix();
    // The offset (0, 1, 0) lands directly on the point: (1, 2, 3) + (0, 1, 0) = (1, 3, 3).
    expectNear(row(a, 3), V3f(1, 3, 3), 1e-6f, "moved to the point plus the offset");
    // The source's y axis, scaled by 3, turns to the normal; its -z turns
    // to the up vector (Imath's alignment with an up direction).
    expectNear(row(a, 1), n * 3.0f, 1e-5f, "y along the normal");
    expectNear(row(a, 2), V3f(-4, 0, 0), 1e-5f, "-z along the up vector");
    expectNear(row(a, 0), V3f(0, -2, 0), 1e-5f, "x completes the frame");
    // The twist turns the source about its y axis before the alignment.
    expectNear(row(b, 1), n * 3.0f, 1e-5f, "the twist keeps the aligned axis");
    // Both x rows have length 2, so their dot product divided by 4 is the cosine of the twist
    // angle. That angle is expected to be 0.5 radians.
    EXPECT_NEAR(std::acos((row(a, 0) ^ row(b, 0)) / 4.0f), 0.5f, 1e-4f);
    // The cross product of the two x rows lies along the normal, so the twist turned about it.
    EXPECT_NEAR(std::abs((row(a, 0) % row(b, 0)).normalized() ^ n), 1.0f, 1e-5f) << "turned about the normal";

    // With axisOfAlignment 2 and no scale, the z row, not the y row, becomes the unit normal.
    const InstanceRun axisZ = instance({points({p}, {n})}, {leaf()}, intParameter("axisOfAlignment", 2));
    ASSERT_EQ(axisZ.objects().size(), 1u) << axisZ.errors;
    expectNear(row(axisZ.objects()[0]->worldMatrix(), 2), n, 1e-5f, "axis Z along the normal");
}

TEST(Instance, PlacementOnFibreVerticesMeshVerticesAndOneChosenVertex)
{
    // The first fibre has 4 vertices rising from the origin in steps of one along y. The second
    // has 3 vertices rising from (5, 0, 0).
    const std::vector<std::vector<V3f>> curves = {straightLine(4, V3f(0, 0, 0), V3f(0, 1, 0)),
                                                  straightLine(3, V3f(5, 0, 0), V3f(0, 1, 0))};
    const auto fur = [&] {
        QZ::GeoObject::Ptr object = fibresFromCurves("fur", curves);
        setValues(*object, "N", std::vector<V3f>(2, V3f(0, 1, 0)));
        return object;
    };
    struct Case
    {
        std::string parameters;
        int repeatEnds;
        std::vector<V3f> expected;
    };
    // Reading the cases: with repeated ends, fibre one keeps vertices 1 and 2 and fibre two keeps
    // only vertex 1. An element point index of 1e30 clamps to the last vertex and -7 to the root.
    // With repeated ends, index 1 on fibre one lands on (0, 2, 0), one past the skipped end. On
    // fibre two it stays on its only inner vertex. An instanceTo of 9 behaves like the root.
    const Case cases[] = {
        {"", 0, {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {0, 3, 0}, {5, 0, 0}, {5, 1, 0}, {5, 2, 0}}},
        // The repeated ends carry no instance.
        {"", 1, {{0, 1, 0}, {0, 2, 0}, {5, 1, 0}}},
        {intParameter("instanceTo", 1) + floatParameter("elementPointIndex", "1"), 0, {{0, 1, 0}, {5, 1, 0}}},
        {intParameter("instanceTo", 1) + floatParameter("elementPointIndex", "1e30"), 0, {{0, 3, 0}, {5, 2, 0}}},
        {intParameter("instanceTo", 1) + floatParameter("elementPointIndex", "-7"), 0, {{0, 0, 0}, {5, 0, 0}}},
        {intParameter("instanceTo", 1) + floatParameter("elementPointIndex", "1"), 1, {{0, 2, 0}, {5, 1, 0}}},
        {intParameter("instanceTo", 9), 0, {{0, 0, 0}, {5, 0, 0}}},
        // The local variables: the second vertex of each fibre only.
        {floatParameter("pointSelection", "$vertexNum == 1 && $instanceCount == $vertexCount"), 0,
         {{0, 1, 0}, {5, 1, 0}}},
    };
    for (const Case& c : cases) {
        InstanceSettings settings;
        settings.repeatEnds = c.repeatEnds;
        const InstanceRun run = instance({fur()}, {leaf()}, c.parameters, settings);
        ASSERT_TRUE(run.result) << c.parameters << run.errors;
        EXPECT_EQ(positions(run), c.expected) << c.parameters << " repeatEnds " << c.repeatEnds;
    }

    // On a mesh, every vertex takes one instance.
    const InstanceRun onMesh = instance({squareFacingUp("skin")}, {leaf()}, "");
    ASSERT_TRUE(onMesh.result) << onMesh.errors;
    // Each of the square's four corners takes one instance, in vertex order.
    EXPECT_EQ(positions(onMesh), (std::vector<V3f>{{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}}));
}

TEST(Instance, DeformBendsTheSourceAlongTheFibreInWorldSpace)
{
    // A bar along +y from 0 to 1 with points 0.1 off the axis.
    MeshData bar;
    // There are five levels, 0.25 apart, each with an axis point at x 0 and a side point at x 0.1.
    // Only the first three points form a face.
    for (int k = 0; k <= 4; ++k) {
        bar.p.emplace_back(0.0f, 0.25f * float(k), 0.0f);
        bar.p.emplace_back(0.1f, 0.25f * float(k), 0.0f);
    }
    bar.n.assign(bar.p.size(), V3f(0, 0, 1));
    bar.counts = {3};
    bar.ids = {0, 1, 2};
    const std::vector<V3f> bent = bentLine(V3f(0, 0, 0));
    const auto fur = [&](const M44f& world) {
        QZ::GeoObject::Ptr object = fibresFromCurves("fur", {bent});
        setValues(*object, "N", std::vector<V3f>{V3f(0, 1, 0)});
        object->setWorldMatrix(world);
        return object;
    };
    // A guide measured on the same bent line gives the expected positions and tangents by arc
    // length. Each bar point's y serves as its length along the fibre.
    StrandGuide guide;
    guide.points = bent;
    guide.measure();

    M44f moved;
    moved.setTranslation(V3f(10, 0, -2));
    // Running with and without a translated fur matrix checks that the bent points include the
    // element's world translation.
    for (const M44f& world : {M44f(), moved}) {
        const InstanceRun run = instance({fur(world)}, {meshObject(bar, "bar")},
                                         intParameter("instanceTo", 1) + boolParameter("deform", true));
        ASSERT_EQ(run.objects().size(), 1u) << run.errors;
        const QZ::GeoObject& made = *run.objects()[0];
        // Bent points are written in world space, so the instance matrix stays identity.
        EXPECT_EQ(made.worldMatrix(), M44f()) << "the points are placed already";
        const std::vector<V3f>& P = made.getAttribute<V3f>("P")->values();
        ASSERT_EQ(P.size(), bar.p.size());
        for (size_t x = 0; x < P.size(); ++x) {
            const V3f onFibre = guide.pointAtLength(bar.p[x].y) + row(world, 3);
            // Points on the bar's axis follow the fibre; the others keep
            // their distance from it, across the fibre's tangent.
            EXPECT_NEAR((P[x] - onFibre).length(), bar.p[x].x, 1e-5f) << x;
            EXPECT_NEAR((P[x] - onFibre) ^ guide.tangentAtLength(bar.p[x].y), 0.0f, 1e-5f) << x;
        }
    }

    // Without "Deform" the bar stands straight on the root.
    const InstanceRun rigid = instance({fur(M44f())}, {meshObject(bar, "bar")}, intParameter("instanceTo", 1));
    ASSERT_EQ(rigid.objects().size(), 1u) << rigid.errors;
    EXPECT_EQ(rigid.objects()[0]->getAttribute<V3f>("P")->values(), bar.p);
}

TEST(Instance, InstancesNameTheirPrototypeOnlyWhereTheHostSupportsThem)
{
    const std::string asInstances = intParameter("generateAs", 1);
    InstanceSettings host;
    host.supportsInstances = true;
    // With host support, each instance is a KindInstance naming its prototype. The prototype
    // "leaf" itself is added to the result as a named mesh.
    const InstanceRun light = instance({gridPoints(2)}, {leaf()}, asInstances, host);
    ASSERT_EQ(light.objects().size(), 2u) << light.errors;
    for (const QZ::GeoObject::Ptr& object : light.objects()) {
        EXPECT_EQ(object->kind(), QZ::KindInstance);
        EXPECT_EQ(object->metaValue("instanceObject", ""), "leaf");
    }
    ASSERT_TRUE(light.result->namedObject("leaf"));
    EXPECT_EQ(light.result->namedObject("leaf")->kind(), QZ::KindMesh);

    // Without host support, the same request falls back to full mesh copies, and no prototype is
    // added.
    const InstanceRun full = instance({gridPoints(2)}, {leaf()}, asInstances);
    ASSERT_EQ(full.objects().size(), 2u) << full.errors;
    EXPECT_EQ(full.objects()[0]->kind(), QZ::KindMesh);
    EXPECT_FALSE(full.result->namedObject("leaf"));

    auto feather = boost::make_shared<QZ::GeoObject>("feather", QZ::KindFeather);
    setValues(*feather, "P", std::vector<V3f>{V3f(0, 0, 0), V3f(0, 1, 0)});
    // A feather source is copied even when the host supports instances.
    const InstanceRun feathers = instance({gridPoints(1)}, {feather}, asInstances, host);
    ASSERT_EQ(feathers.objects().size(), 1u) << feathers.errors;
    EXPECT_EQ(feathers.objects()[0]->kind(), QZ::KindFeather) << "feathers are always copied";
}

TEST(Instance, InheritedAttributesTakeTheElementsValueAndRefuseNamesTheInstanceHas)
{
    QZ::GeoObject::Ptr pts = gridPoints(3);
    setValues(*pts, "width", std::vector<float>{0.5f, 0.25f, 0.125f});
    setValues(*pts, "Cd", std::vector<V3f>{V3f(1, 0, 0), V3f(0, 1, 0), V3f(0, 0, 1)});
    setValues(*pts, "count", std::vector<int>{1, 2, 3});
    // The inherit list is split on whitespace, so the double space is harmless. The unknown name
    // "missing" raises no error here.
    const InstanceRun run = instance({pts}, {leaf()}, stringParameter("inherit", "width  Cd count missing"));
    ASSERT_EQ(run.objects().size(), 3u) << run.errors;
    const std::vector<float> widths = {0.5f, 0.25f, 0.125f};
    const std::vector<V3f> colours = {V3f(1, 0, 0), V3f(0, 1, 0), V3f(0, 0, 1)};
    for (size_t i = 0; i < 3; ++i) {
        const QZ::GeoObject& made = *run.objects()[i];
        // Each instance gets a single value: the one its own element held.
        EXPECT_EQ(valueOf(made, "width"), widths[i]);
        EXPECT_EQ(made.getAttribute<V3f>("Cd")->values(), std::vector<V3f>{colours[i]});
        EXPECT_FALSE(made.hasAttribute("count")) << "ints are not inherited";
    }

    // A name the instance already has cannot be inherited. This covers a "which" from the leaf or
    // a "parent_s" on the instance. The whole node then fails with an error naming the attribute.
    for (const std::string name : {"parent_s", "which"}) {
        QZ::GeoObject::Ptr withName = gridPoints(2);
        setValues(*withName, name, std::vector<float>{1.0f, 2.0f});
        const InstanceRun clash = instance({withName}, {leaf()}, stringParameter("inherit", name));
        EXPECT_FALSE(clash.result && clash.result->objectCount() > 0) << name;
        EXPECT_NE(clash.errors.find("Can't inherit " + name + " as it already exists on the instance."),
                  std::string::npos)
            << clash.errors;
    }
}

TEST(Instance, MoreInstancesThanTheMemoryHoldsAreRefusedBeforeAnyIsMade)
{
    std::vector<QZ::GeoObject::Ptr> sources;
    for (int s = 0; s < 100; ++s)
        sources.push_back(leaf("leaf" + std::to_string(s), float(s)));
    // The budget is 8 << 20 = 8388608 bytes. With sourceObjects 1, 1000 points times 100 sources
    // ask for 100000 instances, which the node refuses outright. The 100 points with one source
    // each fit.
    QZ::setMemoryBudget(size_t(8) << 20);
    const InstanceRun run = instance({gridPoints(1000)}, sources, intParameter("sourceObjects", 1));
    const InstanceRun few = instance({gridPoints(100)}, sources, "");
    // The budget is reset before any check, so a failing check cannot leave it set for later
    // tests.
    QZ::setMemoryBudget(0);
    EXPECT_FALSE(run.result && run.result->objectCount() > 0);
    EXPECT_NE(run.errors.find("Instancing on pts could make 100000 instances needing"), std::string::npos)
        << run.errors;
    EXPECT_NE(run.errors.find("the machine has 8388608 bytes of memory"), std::string::npos) << run.errors;
    EXPECT_EQ(few.objects().size(), 100u) << "one source per point fits: " << few.errors;
}

TEST(Instance, RealCopiesCountTheSourceGeometryTheyStandFor)
{
    // A tuft of 1000 fibres of 100 vertices (over a megabyte) on 1000 points:
    // as real copies a gigabyte of geometry, as light instances a few megabytes.
    std::vector<int> ids(1000);
    std::iota(ids.begin(), ids.end(), 0);
    const QZ::GeoObject::Ptr tuft = fibres("tuft", ids, 100);
    const size_t budget = size_t(64) << 20;
    // Real copies are refused even when the host supports instances. A request for instances on a
    // host without support falls back to copies and is refused too. Only supported light instances
    // fit in the 64 MiB budget.
    struct Case { int generateAs; bool supported; bool refused; } cases[] = {
        {0, true, true}, {1, false, true}, {1, true, false}};
    for (const Case& c : cases) {
        InstanceSettings settings;
        settings.supportsInstances = c.supported;
        QZ::setMemoryBudget(budget);
        const InstanceRun run = instance({gridPoints(1000)}, {tuft}, intParameter("generateAs", c.generateAs), settings);
        // The reset must come before the ASSERT below, which would otherwise return from the test
        // with the budget still set.
        QZ::setMemoryBudget(0);
        SCOPED_TRACE(std::to_string(c.generateAs) + (c.supported ? " supported" : ""));
        if (!c.refused) {
            ASSERT_EQ(run.objects().size(), 1000u) << run.errors;
            EXPECT_EQ(run.objects().front()->kind(), QZ::KindInstance);
            continue;
        }
        EXPECT_TRUE(run.objects().empty());
        EXPECT_NE(run.errors.find("( inst in None ) Instancing on pts could make 1000 instances needing "),
                  std::string::npos)
            << run.errors;
        EXPECT_NE(run.errors.find("the machine has " + std::to_string(budget) + " bytes of memory"), std::string::npos)
            << run.errors;
    }
}

TEST(Instance, UnusableValuesLeaveOutTheirInstanceAndSayWhere)
{
    // The NaN x in the middle point drops that point's instance. The warning is captured from
    // stdout.
    std::vector<V3f> P = {V3f(0, 0, 0), V3f(std::nanf(""), 0, 0), V3f(2, 0, 0)};
    CapturedStdout warnings;
    const InstanceRun run = instance({points(P, std::vector<V3f>(3, V3f(0, 1, 0)))}, {leaf()}, "");
    EXPECT_EQ(positions(run), (std::vector<V3f>{{0, 0, 0}, {2, 0, 0}})) << run.errors;

    // Beyond the float range a scale is infinite; a huge twist still turns.
    const InstanceRun infinite = instance({gridPoints(3)}, {leaf()}, vectorParameter("scale", "[1e39, 1, 1]"));
    EXPECT_TRUE(infinite.objects().empty());
    const std::string said = warnings.text();
    EXPECT_NE(said.find("1 instances on pts were left out: their scale, direction or position is not finite."),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("3 instances on pts were left out"), std::string::npos) << said;
    const InstanceRun twisted = instance({gridPoints(3)}, {leaf()}, floatParameter("twist", "1e30"));
    ASSERT_EQ(twisted.objects().size(), 3u) << twisted.errors;
    EXPECT_NEAR(row(twisted.objects()[0]->worldMatrix(), 0).length(), 1.0f, 1e-5f);

    // A negative scale mirrors the source; it is not refused.
    const InstanceRun mirrored = instance({gridPoints(1)}, {leaf()}, vectorParameter("scale", "[-1, 1, 1]"));
    ASSERT_EQ(mirrored.objects().size(), 1u) << mirrored.errors;
    // A negative determinant confirms the mirror survives into the matrix.
    EXPECT_LT(mirrored.objects()[0]->worldMatrix().determinant(), 0.0f);
}

TEST(Instance, TheResultDoesNotDependOnTheNumberOfThreads)
{
    // Random scale, alignment and twist must come out the same with 1 or 2 threads. Instances are
    // therefore compared by output index, both names and matrices.
    const std::string parameters = intParameter("sourceObjects", 3) + floatParameter("scaleVariation", "0.5") +
                                   floatParameter("alignmentVariation", "0.4") +
                                   floatParameter("twistVariation", "1") + floatParameter("twist", "rand()");
    std::vector<InstanceRun> runs;
    for (int threads : {1, 2}) {
        InstanceSettings settings;
        settings.threads = threads;
        runs.push_back(instance({gridPoints(2000)}, {leaf("a", 0), leaf("b", 1)}, parameters, settings));
    }
    ASSERT_EQ(runs[0].objects().size(), 2000u) << runs[0].errors;
    ASSERT_EQ(runs[1].objects().size(), 2000u) << runs[1].errors;
    for (size_t i = 0; i < 2000; ++i) {
        EXPECT_EQ(runs[0].objects()[i]->name(), runs[1].objects()[i]->name());
        EXPECT_EQ(runs[0].objects()[i]->worldMatrix(), runs[1].objects()[i]->worldMatrix()) << i;
    }
    // Guards against the variations being inactive, since two identical runs would pass trivially.
    EXPECT_NE(row(runs[0].objects()[0]->worldMatrix(), 1).length(), row(runs[0].objects()[1]->worldMatrix(), 1).length())
        << "the scale varies between points";
}

TEST(Instance, WithoutSourceObjectsNothingIsMadeAndNothingFails)
{
    // An empty source input still gives a result, with no objects and no error text.
    const InstanceRun run = instance({gridPoints(3)}, {}, "");
    ASSERT_TRUE(run.result) << run.errors;
    EXPECT_EQ(run.result->objectCount(), 0u);
    EXPECT_EQ(run.errors, "");
}

TEST(Instance, AModifierAfterRealCopiesMovesEachCopyOnce)
{
    // Real copies share the source's arrays; a node that edits a copy's
    // points in place must not move its siblings (nor the source) as well.
    const std::string move = "<after type=\"testmove\"><id type=\"1\" value=\"4\"/>"
                             "<input0 type=\"8\" value=\"3\"/>" +
                             vectorParameter("offset", "[1, 0, 0]") + "</after>";
    // The "testmove" type must be registered before the document naming it is evaluated.
    registerTestNodeTypes();
    const InstanceRun run = instance({gridPoints(3)}, {fibres("hair", {7}, 2)}, "", InstanceSettings(), move);
    ASSERT_TRUE(run.result) << run.errors;
    const std::vector<QZ::GeoObject::Ptr> made = run.objects();
    ASSERT_EQ(made.size(), 3u) << run.errors;
    // The points are in the copy's own space, so each copy starts at (0, 0, 0) and (0, 1, 0). One
    // offset gives x 1. If the three copies moved a shared array, x would reach 3.
    for (const QZ::GeoObject::Ptr& copy : made) {
        const std::vector<V3f>& P = copy->getAttribute<V3f>("P")->values();
        ASSERT_EQ(P.size(), 2u);
        expectNear(P[0], V3f(1, 0, 0), 1e-6f, copy->name());
        expectNear(P[1], V3f(1, 1, 0), 1e-6f, copy->name());
    }
}
