// The skin the whole-pipeline benchmarks grow fur on.
#pragma once

#include "GeoNames.h"
#include "GeoObject.h"

#include <cmath>
#include <utility>
#include <vector>

/// A unit square of `side` x `side` quads, slightly waved.
inline QZ::GeoObject::Ptr makeSkin(int side)
{
    // A mesh object named "skin"; its points, normals and face corners are all filled in below.
    auto skin = boost::make_shared<QZ::GeoObject>("skin", QZ::KindMesh);
    // A row of `side` quads has `side + 1` points, so side 2 gives a 3 x 3 grid of 9 points.
    const int points = side + 1;
    // Point k of row j sits at index j * points + i; the normals use the same layout.
    std::vector<QZ::V3f>& p = skin->createAttribute<QZ::V3f>(QZ::attr::P, points * points, 0)->writableValues();
    std::vector<QZ::V3f>& n = skin->createAttribute<QZ::V3f>(QZ::attr::N, points * points, 0)->writableValues();
    for (int j = 0; j < points; ++j)
        for (int i = 0; i < points; ++i) {
            const float x = float(i) / float(side), z = float(j) / float(side);
            // x and z run from 0 to 1, and y is a wave of amplitude at most 0.02.
            p[size_t(j * points + i)] = QZ::V3f(x, 0.02f * std::sin(20.0f * x) * std::cos(20.0f * z), z);
            n[size_t(j * points + i)] = QZ::V3f(0, 1, 0);
        }
    const int faces = side * side;
    // Every face has 4 corners, so vertexId, u and v below each hold 4 * faces entries.
    skin->createAttribute<int>(QZ::attr::numFaceVertices, faces, 0)->writableValues().assign(size_t(faces), 4);
    std::vector<int>& ids = skin->createAttribute<int>(QZ::attr::vertexId, 4 * faces, 0)->writableValues();
    std::vector<float>& u = skin->createAttribute<float>(QZ::attr::u, 4 * faces, 0)->writableValues();
    std::vector<float>& v = skin->createAttribute<float>(QZ::attr::v, 4 * faces, 0)->writableValues();
    size_t corner = 0;
    for (int j = 0; j < side; ++j)
        for (int i = 0; i < side; ++i)
            for (const auto& d : {std::pair<int, int>{0, 0}, {0, 1}, {1, 1}, {1, 0}}) {
                ids[corner] = (j + d.second) * points + i + d.first;
                // u and v are the corner's grid coordinates over side, so they equal the point's x
                // and z.
                u[corner] = float(i + d.first) / float(side);
                v[corner] = float(j + d.second) / float(side);
                ++corner;
            }
    return skin;
}
