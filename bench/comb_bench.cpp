// Cost of the comb node: fibres rebuilt towards the guides of a groom, each
// fibre under up to 9 guides.
//
//   furlo-bench-comb [fibres [vertices per fibre]]
//
// The combing figure is the evaluation with weight 1 and a spread minus the
// same graph with weight 0 (which copies the fibres and weights the guides
// but moves nothing), best of a few rounds, divided by the number of
// vertices. The whole node (guide weighting included) is shown beside it.
#include "GeoNames.h"
#include "GraphTiming.h"
#include "TestNodeTypes.h"
#include "zqFurloApplicationContext.h"
#include "zqFurloGraph.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

using QZ::V3f;

namespace {

// Each weight's graph is evaluated this many times, and the fastest round is kept.
constexpr int rounds = 2;
// 30 x 30 gives the 900 guides that makeGroom lays on a grid.
constexpr int guidesPerSide = 30;
// Both the fibre roots and the guide roots cover a square of this side in x and z.
constexpr float side = 10.0f;

QZ::GeoObject::Ptr makeFibres(int fibres, int vertices)
{
    auto object = boost::make_shared<QZ::GeoObject>("fur", QZ::KindFibres);
    // Every fibre has the same vertex count. rootID, id, Pref and Nref hold one value per fibre,
    // and P holds one per vertex.
    object->createAttribute<int>(QZ::attr::numVertices, fibres, 0)->writableValues().assign(size_t(fibres), vertices);
    std::vector<int>& rootIds = object->createAttribute<int>(QZ::attr::rootID, fibres, 0)->writableValues();
    std::vector<float>& ids = object->createAttribute<float>(QZ::attr::id, fibres, 0)->writableValues();
    std::vector<V3f>& pref = object->createAttribute<V3f>(QZ::attr::Pref, fibres, 0)->writableValues();
    object->createAttribute<V3f>(QZ::attr::Nref, fibres, 0)->writableValues().assign(size_t(fibres), V3f(0, 1, 0));
    std::vector<V3f>& p = object->createAttribute<V3f>(QZ::attr::P, fibres * vertices, 0)->writableValues();
    // Fibres fill rows of `row` roots each: 1,000,000 fibres give rows of 1000, 0.01 apart. max
    // keeps row at 1 or more, so f / row never divides by zero.
    const int row = std::max(1, int(std::sqrt(double(fibres))));
    for (int f = 0; f < fibres; ++f) {
        rootIds[size_t(f)] = f * vertices;
        ids[size_t(f)] = float(f);
        const V3f root(side * float(f % row) / float(row), 0.0f, side * float(f / row) / float(row));
        pref[size_t(f)] = root;
        for (int v = 0; v < vertices; ++v)
            p[size_t(f * vertices + v)] = root + V3f(0.01f * float(v % 3), 0.1f * float(v), 0.0f);
    }
    return object;
}

QZ::GeoObject::Ptr makeGroom()
{
    auto object = boost::make_shared<QZ::GeoObject>("groom", QZ::KindStrands);
    // Each guide has 8 points, so P holds 7200 values.
    const int guides = guidesPerSide * guidesPerSide, points = 8;
    object->createAttribute<int>(QZ::attr::numVertices, guides, 0)->writableValues().assign(size_t(guides), points);
    object->createAttribute<V3f>(QZ::attr::N, guides, 0)->writableValues().assign(size_t(guides), V3f(0, 1, 0));
    std::vector<V3f>& p = object->createAttribute<V3f>(QZ::attr::P, guides * points, 0)->writableValues();
    for (int g = 0; g < guides; ++g) {
        // Guide roots are side / guidesPerSide = 1/3 unit apart.
        const V3f root(side * float(g % guidesPerSide) / guidesPerSide, 0.0f,
                       side * float(g / guidesPerSide) / guidesPerSide);
        // Seven headings, 0.3 radians apart, repeat along the guide index, so neighbouring guides
        // lean different ways.
        const float turn = 0.3f * float(g % 7);
        for (int k = 0; k < points; ++k)
            p[size_t(g * points + k)] =
                root + V3f(0.05f * float(k * k) * std::cos(turn), 0.2f * float(k), 0.05f * float(k * k) * std::sin(turn));
    }
    return object;
}

zqFurloGraph::Ptr makeGraph(const QZ::GeoObject::Ptr& fur, const QZ::GeoObject::Ptr& groom, const std::string& weight)
{
    auto graph = boost::make_shared<zqFurloGraph>();
    // The import node finds the groom by the geometry value "groom", which is the object's name in
    // makeGroom.
    graph->addObject(fur);
    graph->addObject(groom);
    // The weight string goes straight into the comb node's weight value, so "0" and "1" differ
    // only there. The input values 1 and 3 give the ids of source1 and groom1.
    const std::string text =
        "<furlo root=\"comb1\"/>"
        "<source1 type=\"testsource\"><id type=\"1\" value=\"1\"/></source1>"
        "<groom1 type=\"import\"><id type=\"1\" value=\"3\"/><geometry type=\"4\" value=\"groom\"/>"
        "<type type=\"1\" value=\"1\"/></groom1>"
        "<comb1 type=\"comb\"><id type=\"1\" value=\"2\"/><input0 type=\"8\" value=\"1\"/>"
        "<input1 type=\"8\" value=\"3\"/><weight type=\"3\" value=\"" + weight + "\"/>"
        "<weightRandom type=\"3\" value=\"0.3\"/><spread type=\"3\" value=\"0.2\"/></comb1>";
    graph->document().load_string(text.c_str());
    return graph;
}

double bestSeconds(const QZ::GeoObject::Ptr& fur, const QZ::GeoObject::Ptr& groom, const std::string& weight)
{
    // fur and groom are built once and shared by every round's new graph, so only the evaluation
    // is timed.
    return ::bestSeconds(rounds, [&] { return makeGraph(fur, groom, weight); });
}

} // namespace

int main(int argc, char* argv[])
{
    const int fibres = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const int vertices = argc > 2 ? std::atoi(argv[2]) : 16;
    registerTestNodeTypes();
    // The objects are built before any timing, so their construction is not counted.
    const QZ::GeoObject::Ptr fur = makeFibres(fibres, vertices);
    const QZ::GeoObject::Ptr groom = makeGroom();
    const double total = double(fibres) * double(vertices);

    // Weight 0 is the baseline: it pays for the copy and the guide weighting but moves no vertex.
    const double still = bestSeconds(fur, groom, "0");
    const double combed = bestSeconds(fur, groom, "1");

    std::printf("%d fibres x %d vertices = %.0f vertices, %d guides, best of %d\n", fibres, vertices, total,
                guidesPerSide * guidesPerSide, rounds);
    // For example, 3.0 s combed minus 1.0 s still, over 16 million vertices, is 125 ns per vertex.
    std::printf("combing (weight 1 minus weight 0)        %8.2f ns per vertex\n", (combed - still) / total * 1e9);
    // This figure keeps the copy and the guide weighting that the line above subtracts.
    std::printf("whole evaluation with weight 1           %8.2f ns per vertex\n", combed / total * 1e9);
    return 0;
}
