// Fibres of given shapes for the tests of the nodes that move fibre
// vertices (curl, scraggle), and a graph that feeds them to one such node.
#pragma once

#include "GraphBuilding.h"

#include <Imath/ImathMatrix.h>
#include <Imath/ImathVec.h>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

/// One fibre: its vertices and its normal, which serves as "N" and "Nref";
/// "Pref" is its first vertex unless given.
struct ShapedFibre
{
    std::vector<Imath::V3f> points;
    Imath::V3f normal{0.0f, 1.0f, 0.0f};
    bool hasPref = false;
    Imath::V3f pref{0.0f};
};

/// `count` vertices `spacing` apart from `start` along `direction`.
inline std::vector<Imath::V3f> straightLine(int count, const Imath::V3f& start, const Imath::V3f& direction,
                                            float spacing = 1.0f)
{
    std::vector<Imath::V3f> points;
    for (int k = 0; k < count; ++k)
        points.push_back(start + direction * (spacing * float(k)));
    return points;
}

/// A bent fibre of unequal segments rising from `start`.
inline std::vector<Imath::V3f> bentLine(const Imath::V3f& start)
{
    return {start,
            start + Imath::V3f(0.0f, 0.3f, 0.0f),
            start + Imath::V3f(0.1f, 0.7f, 0.05f),
            start + Imath::V3f(0.3f, 1.0f, 0.1f),
            start + Imath::V3f(0.35f, 1.2f, 0.3f),
            start + Imath::V3f(0.3f, 1.25f, 0.6f)};
}

/// The length of the polyline through `points`.
inline float polylineLength(const std::vector<Imath::V3f>& points)
{
    float length = 0.0f;
    for (size_t k = 1; k < points.size(); ++k)
        length += (points[k] - points[k - 1]).length();
    return length;
}

/// Fibres every node must survive, at x = 4 … 9 with normal +Y unless
/// broken: one vertex, zero-length segments, no length at all, a zero
/// normal, a normal that is not a number, huge segments.
inline std::vector<ShapedFibre> degenerateFibres()
{
    const Imath::V3f Y(0, 1, 0);
    return {{{Imath::V3f(9, 0, 0)}, Y},
            {{Imath::V3f(8, 0, 0), Imath::V3f(8, 0, 0), Imath::V3f(8, 1, 0), Imath::V3f(8, 1, 0)}, Y},
            {{Imath::V3f(7, 0, 0), Imath::V3f(7, 0, 0), Imath::V3f(7, 0, 0)}, Y},
            {bentLine(Imath::V3f(6, 0, 0)), Imath::V3f(0.0f)},
            {bentLine(Imath::V3f(5, 0, 0)), Imath::V3f(std::nanf(""), 0.0f, 0.0f)},
            {straightLine(4, Imath::V3f(4, 0, 0), Y, 1e30f), Y}};
}

/// Float parameter values every node must survive: not a number, infinite,
/// huge, negative, tiny and zero.
inline std::vector<std::string> badFloatValues()
{
    return {"0/0", "1/0", "-1/0", "1e30", "-1e30", "-3", "1e-30", "0"};
}

/// A Fibres object "fur" of the fibres: fibre j has id 100 + j, "strandu"
/// runs k / (count - 1) along each fibre (0 for a single vertex), "length"
/// is the polyline length.
inline QZ::GeoObject::Ptr shapedFibres(const std::vector<ShapedFibre>& fibres)
{
    auto object = boost::make_shared<QZ::GeoObject>("fur", QZ::KindFibres);
    std::vector<Imath::V3f> P, N, Pref;
    std::vector<int> counts, roots;
    std::vector<float> ids, strandu, lengths;
    for (const ShapedFibre& fibre : fibres) {
        const int count = int(fibre.points.size());
        roots.push_back(int(P.size()));
        counts.push_back(count);
        ids.push_back(100.0f + float(ids.size()));
        N.push_back(fibre.normal);
        Pref.push_back(fibre.hasPref || fibre.points.empty() ? fibre.pref : fibre.points[0]);
        for (int k = 0; k < count; ++k)
            strandu.push_back(count > 1 ? float(k) / float(count - 1) : 0.0f);
        lengths.push_back(polylineLength(fibre.points));
        P.insert(P.end(), fibre.points.begin(), fibre.points.end());
    }
    object->createAttribute<Imath::V3f>("P", 0, 0)->writableValues() = P;
    object->createAttribute<int>("numVertices", 0, 0)->writableValues() = counts;
    object->createAttribute<int>("rootID", 0, 0)->writableValues() = roots;
    object->createAttribute<float>("id", 0, 0)->writableValues() = ids;
    object->createAttribute<float>("strandu", 0, 0)->writableValues() = strandu;
    object->createAttribute<float>("length", 0, 0)->writableValues() = lengths;
    object->createAttribute<Imath::V3f>("N", 0, 0)->writableValues() = N;
    object->createAttribute<Imath::V3f>("Nref", 0, 0)->writableValues() = N;
    object->createAttribute<Imath::V3f>("Pref", 0, 0)->writableValues() = Pref;
    return object;
}

/// Gives every fibre of `fur` the "motion_offset" `offset` and the
/// "motion_rotation" `rotation`.
inline void addMotion(QZ::GeoObject& fur, const Imath::V3f& offset, const Imath::M33f& rotation)
{
    const size_t fibres = fur.getAttribute<int>("numVertices")->values().size();
    fur.createAttribute<Imath::V3f>("motion_offset", 0, 0)->writableValues().assign(fibres, offset);
    std::vector<float>& rotations = fur.createAttribute<float>("motion_rotation", 0, 0)->writableValues();
    for (size_t i = 0; i < fibres; ++i)
        rotations.insert(rotations.end(), rotation.getValue(), rotation.getValue() + 9);
}

/// A float parameter element.
inline std::string floatParameter(const std::string& key, const std::string& value)
{
    return "<" + key + " type=\"3\" value=\"" + value + "\"/>";
}

inline std::string boolParameter(const std::string& key, bool value)
{
    return "<" + key + " type=\"2\" value=\"" + (value ? "1" : "0") + "\"/>";
}

/// What evaluating a fibre-moving node gave.
struct MovedFibres : GraphRun
{
    QZ::GeoObject::Ptr fur() const { return result ? result->object("fur") : QZ::GeoObject::Ptr(); }
    std::vector<Imath::V3f> P() const
    {
        return fur() ? fur()->getAttribute<Imath::V3f>("P")->values() : std::vector<Imath::V3f>();
    }
    std::vector<float> lengths() const
    {
        return fur() ? fur()->getAttribute<float>("length")->values() : std::vector<float>();
    }
};

/// Settings of moveFibres besides the node's parameters.
struct MoveSettings
{
    int threads = 0; ///< 0: as many as TBB likes
    int repeatEnds = 0;
    std::vector<zqFurloData::Group::Ptr> groups;
    /// More objects for the graph, such as its internal variables.
    std::vector<QZ::GeoObject::Ptr> objects{};
    /// The kinds of the graph's objects the source serves.
    std::vector<int> kinds{QZ::KindFibres};
};

/// What feeds input 1 of the node, for node types of two inputs: the
/// elements of the nodes feeding it, one of which has Id 3, and objects
/// the graph holds besides the fibres (those of other kinds than Fibres
/// reach input 0 only through those nodes).
struct SecondInput
{
    std::string nodes;
    std::vector<QZ::GeoObject::Ptr> graphObjects;
};

/// Settings that restrict the node to the group "picked" (see
/// pickedGroupParameter) of the fibres of object "fur" with these ids.
inline MoveSettings pickedGroup(const std::vector<int>& ids)
{
    auto group = boost::make_shared<zqFurloData::Group>();
    group->name = "picked";
    for (int id : ids)
        group->addMember("fur", id);
    MoveSettings settings;
    settings.groups = {group};
    return settings;
}

inline std::string pickedGroupParameter()
{
    return "<group type=\"4\" value=\"picked\"/>";
}

/// Evaluates a test source serving `fur` (a copy), then the node of type
/// `type` (Id 2, graph seed 11) with the parameter elements `parameters`.
inline MovedFibres moveFibres(const std::string& type, const std::string& parameters, const QZ::GeoObject::Ptr& fur,
                              const MoveSettings& settings = MoveSettings(), const SecondInput& second = SecondInput())
{
    TestSourceSettings source;
    source.kinds = settings.kinds;
    source.groups = settings.groups;
    registerTestSource("movetest_source", source);
    MovedFibres run;
    const std::string xml = "<furlo root=\"node1\" seed=\"11\"/>"
                            "<source1 type=\"movetest_source\"><id type=\"1\" value=\"1\"/></source1>"
                            "<node1 type=\"" +
                            type + "\"><id type=\"1\" value=\"2\"/><input0 type=\"8\" value=\"1\"/>" +
                            (second.nodes.empty() ? "" : "<input1 type=\"8\" value=\"3\"/>") + parameters +
                            "</node1>" + second.nodes;
    run.graph->document().load_string(xml.c_str());
    run.graph->addObject(fur);
    addObjects(*run.graph, settings.objects);
    addObjects(*run.graph, second.graphObjects);
    TestHostContext context;
    context.ends = settings.repeatEnds;
    evaluateLogged(context, run, settings.threads);
    return run;
}

/// The points of fibre `index` of `fibres` within the P array `all`.
inline std::vector<Imath::V3f> fibrePoints(const std::vector<Imath::V3f>& all, const std::vector<ShapedFibre>& fibres,
                                           size_t index)
{
    size_t first = 0;
    for (size_t k = 0; k < index; ++k)
        first += fibres[k].points.size();
    return std::vector<Imath::V3f>(all.begin() + long(first), all.begin() + long(first + fibres[index].points.size()));
}

/// 3000 bent fibres of 2 to 6 vertices on a grid, enough for every thread to
/// take a share; `normal(i)` is fibre i's normal.
template <typename Normal>
std::vector<ShapedFibre> manyFibres(const Normal& normal)
{
    std::vector<ShapedFibre> fibres;
    for (int i = 0; i < 3000; ++i) {
        std::vector<Imath::V3f> points = bentLine(Imath::V3f(float(i % 50), 0.0f, float(i / 50)));
        points.resize(size_t(2 + i % 5));
        fibres.push_back({points, normal(i)});
    }
    return fibres;
}

/// Evaluates the node of type `type` (with the parameter elements
/// `parameters` and input 1 from `second`) on `fibres` restricted to the
/// group of the fibres of ids 100 + `members`, and without the group: the
/// members move as without it, every other fibre keeps its points.
inline void expectTheGroupRestrictsTheMoves(const std::string& type, const std::vector<ShapedFibre>& fibres,
                                            const std::vector<size_t>& members, const std::string& parameters = "",
                                            const SecondInput& second = SecondInput())
{
    std::vector<int> ids;
    for (size_t member : members)
        ids.push_back(int(100 + member));
    const MovedFibres run =
        moveFibres(type, parameters + pickedGroupParameter(), shapedFibres(fibres), pickedGroup(ids), second);
    const MovedFibres all = moveFibres(type, parameters, shapedFibres(fibres), MoveSettings(), second);
    ASSERT_TRUE(run.fur() && all.fur()) << run.errors << all.errors;
    for (size_t i = 0; i < fibres.size(); ++i) {
        const bool member = std::find(members.begin(), members.end(), i) != members.end();
        EXPECT_EQ(fibrePoints(run.P(), fibres, i), member ? fibrePoints(all.P(), fibres, i) : fibres[i].points)
            << "fibre " << i;
        if (member) {
            EXPECT_NE(fibrePoints(run.P(), fibres, i), fibres[i].points) << "member " << i << " moves";
        }
    }
}

/// Evaluates the node on `fibres` on one thread and on two: the same
/// points and lengths, and the fibres moved.
inline void expectTheSameOnOneAndTwoThreads(const std::string& type, const std::string& parameters,
                                            const std::vector<ShapedFibre>& fibres,
                                            const SecondInput& second = SecondInput())
{
    const MovedFibres one = moveFibres(type, parameters, shapedFibres(fibres), MoveSettings{1, 0, {}}, second);
    const MovedFibres two = moveFibres(type, parameters, shapedFibres(fibres), MoveSettings{2, 0, {}}, second);
    ASSERT_TRUE(one.fur() && two.fur()) << one.errors << two.errors;
    EXPECT_EQ(one.P(), two.P());
    EXPECT_EQ(one.lengths(), two.lengths());
    EXPECT_NE(one.P(), shapedFibres(fibres)->getAttribute<Imath::V3f>("P")->values());
}

inline bool allFinite(const std::vector<Imath::V3f>& points)
{
    for (const Imath::V3f& p : points)
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
            return false;
    return true;
}
