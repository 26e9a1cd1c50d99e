// Cost of subdivideMesh: a flat grid of quads with "P" and per-face-vertex
// u/v, refined uniformly.
//
//   furlo-bench-subd [quads per side [level]]
//
// The figure is the best of three runs of subdivideMesh.
#include "MeshSubdivision.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

using QZ::V3f;

namespace {

// The printed time is the fastest of these runs.
constexpr int rounds = 3;

// Lays out (side + 1)² points one unit apart on z = 0 and side² quads over them, each listing its
// corners in the order (0,0), (1,0), (1,1), (0,1).
QZ::GeoObject::Ptr makeGrid(int side, int level)
{
    auto mesh = boost::make_shared<QZ::GeoObject>("grid", QZ::KindMesh);
    const int row = side + 1;
    std::vector<V3f>& p = mesh->createAttribute<V3f>(QZ::attr::P, row * row, 0)->writableValues();
    for (int j = 0; j < row; ++j)
        for (int i = 0; i < row; ++i)
            p[size_t(j * row + i)] = V3f(float(i), float(j), 0.0f);

    mesh->createAttribute<int>(QZ::attr::numFaceVertices, side * side, 0)->writableValues().assign(size_t(side * side), 4);
    // vertexId, u and v start empty and receive four entries per quad from the loop below.
    std::vector<int>& ids = mesh->createAttribute<int>(QZ::attr::vertexId, 0, 0)->writableValues();
    std::vector<float>& u = mesh->createAttribute<float>(QZ::attr::u, 0, 0)->writableValues();
    std::vector<float>& v = mesh->createAttribute<float>(QZ::attr::v, 0, 0)->writableValues();
    const int cornerI[4] = {0, 1, 1, 0};
    const int cornerJ[4] = {0, 0, 1, 1};
    for (int j = 0; j < side; ++j)
        for (int i = 0; i < side; ++i)
            for (int k = 0; k < 4; ++k) {
                // For side = 2 (row = 3), quad i = 1, j = 0 gets ids 1, 2, 5, 4 and u values 0.5,
                // 1, 1, 0.5.
                ids.push_back((j + cornerJ[k]) * row + i + cornerI[k]);
                u.push_back(float(i + cornerI[k]) / float(side));
                v.push_back(float(j + cornerJ[k]) / float(side));
            }
    // The level travels on the mesh as this one-value attribute, since subdivideMesh receives
    // nothing else.
    mesh->createAttribute<int>("furloSubdivisionIterations", 1, 0)->writableValues()[0] = level;
    return mesh;
}

} // namespace

int main(int argc, char* argv[])
{
    const int side = argc > 1 ? std::atoi(argv[1]) : 100;
    const int level = argc > 2 ? std::atoi(argv[2]) : 2;
    // Only the grid size is checked; atoi returns 0 for text that is not a number, which this test
    // rejects.
    if (side < 1) {
        std::fprintf(stderr, "usage: furlo-bench-subd [quads per side [level]]\n");
        return 2;
    }
    const QZ::GeoObject::Ptr grid = makeGrid(side, level);

    double best = 1e30;
    size_t faces = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        QZ::GeoObject::Ptr refined = QZ::subdivideMesh(*grid);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!refined) {
            std::fprintf(stderr, "subdivision failed\n");
            return 1;
        }
        // numFaceVertices holds one entry per face, so its size is the refined face count that is
        // printed.
        faces = refined->getAttribute<int>(QZ::attr::numFaceVertices)->values().size();
        best = std::min(best, seconds);
    }
    std::printf("subdivideMesh: %d quads to level %d -> %zu quads: %.2f ms (best of %d)\n", side * side, level, faces,
                best * 1e3, rounds);
    return 0;
}
