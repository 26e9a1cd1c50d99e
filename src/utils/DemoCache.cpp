/*
 * Builds a small in-memory cache to run the tools on: a flat 8 by 8 quad grid as skin, whose
 * points are stored at times 1 and 2 so evaluation has motion to interpolate, and two five-vertex
 * guide strands. Both objects go into one container with an identifier and a graph description.
 */
#include "DemoCache.h"

namespace furlo {

namespace {

using QZ::V3f;

// The grid has gridSize + 1 = 9 points per side, 81 in all, and 64 quads.
constexpr int gridSize = 8; // quads per side

QZ::GeoObject::Ptr makeSkin()
{
    auto skin = boost::make_shared<QZ::GeoObject>("skin", QZ::KindMesh);
    const int side = gridSize + 1;
    auto p = skin->createAttribute<V3f>("P", side * side, QZ::TemporalVarying);
    // Rows lie in the x-z plane and y rises with x by 0.25 * (time - 1): flat at time 1, while at
    // time 2 the point with i = 8 sits at y = 2.
    for (float time : {1.0f, 2.0f}) {
        std::vector<V3f>& points = p->writableValues(time);
        points.resize(size_t(side * side));
        for (int j = 0; j < side; ++j)
            for (int i = 0; i < side; ++i)
                points[size_t(j * side + i)] = V3f(float(i), 0.25f * (time - 1.0f) * float(i), float(j));
    }
    // Every face is a quad, so each of the 64 counts is 4 and the vertex ids hold 4 * 64 = 256
    // entries.
    std::vector<int>& counts = skin->createAttribute<int>("numFaceVertices", gridSize * gridSize, 0)->writableValues();
    std::fill(counts.begin(), counts.end(), 4);
    std::vector<int>& ids = skin->createAttribute<int>("vertexId", 4 * gridSize * gridSize, 0)->writableValues();
    for (int j = 0, f = 0; j < gridSize; ++j)
        for (int i = 0; i < gridSize; ++i, ++f) {
            const int corner = j * side + i;
            // The corners go round the quad in order: for i = 0, j = 0 they are points 0, 1, 10
            // and 9.
            const int quad[4] = {corner, corner + 1, corner + side + 1, corner + side};
            std::copy(quad, quad + 4, ids.begin() + 4 * f);
        }
    return skin;
}

QZ::GeoObject::Ptr makeGuides()
{
    auto guides = boost::make_shared<QZ::GeoObject>("guides", QZ::KindStrands);
    const int vertices = 5;
    guides->createAttribute<int>("numVertices", 2, 0)->writableValues().assign(2, vertices);
    std::vector<V3f>& p = guides->createAttribute<V3f>("P", 2 * vertices, 0)->writableValues();
    for (int v = 0; v < vertices; ++v) {
        // Both guides rise 0.2 per vertex to y = 0.8; the first leans toward +z from (2, 0, 2),
        // the second toward -z from (6, 0, 6).
        p[size_t(v)] = V3f(2.0f, 0.2f * float(v), 2.0f + 0.05f * float(v));
        p[size_t(vertices + v)] = V3f(6.0f, 0.2f * float(v), 6.0f - 0.05f * float(v));
    }
    return guides;
}

} // namespace

QZ::GeoContainer::Ptr makeDemoCache()
{
    auto cache = boost::make_shared<QZ::GeoContainer>();
    cache->setUuid("furlo-demo");
    cache->document().load_string("<furlo root=\"\" graph_owner=\"demo\" seed=\"7\"/>");
    cache->addObject(makeSkin());
    cache->addObject(makeGuides());
    return cache;
}

} // namespace furlo
