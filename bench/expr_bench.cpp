// Per-element cost of parameter expressions on one thread.
//
//   furlo-bench-expr [vertices]
//
// Builds an object with `vertices` positions (default 10 million), binds its
// variables and, for each expression, walks every vertex: rebind "P" to the
// vertex, evaluate. Reports the best of several rounds in nanoseconds per
// vertex, for a constant expression and for expressions reading "P" (the
// last is a typical noise-driven parameter).
#include "zqFurloParameterExpr.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int rounds = 3;

QZ::GeoObject::Ptr makeObject(int vertices)
{
    auto object = boost::make_shared<QZ::GeoObject>("bench", QZ::KindFibres);
    auto& positions = object->createAttribute<QZ::V3f>(QZ::attr::P, vertices, 0)->writableValues();
    for (int i = 0; i < vertices; ++i) {
        const float t = float(i) * 1e-4f;
        positions[size_t(i)] = QZ::V3f(std::sin(t) * 3.0f, t, std::cos(t * 0.7f) * 2.0f);
    }
    return object;
}

struct Result {
    double nsPerVertex = 1e30;
    double checksum = 0;
};

// Best round of rebinding "P" and evaluating `text` for every vertex.
bool measure(const char* text, zqFurloAttrVarTable& variables, int vertices, Result& result)
{
    zqFurloParameterExpr expr(text, &variables);
    if (!expr.compile()) {
        for (const std::string& message : expr.errorMessages())
            std::fprintf(stderr, "furlo-bench-expr: %s: %s\n", text, message.c_str());
        return false;
    }
    zqFurloAttrVar& position = *variables.at(QZ::attr::P);
    for (int round = 0; round < rounds; ++round) {
        double sum = 0;
        const auto start = Clock::now();
        for (int i = 0; i < vertices; ++i) {
            position.setIndex(i);
            sum += expr.evaluate().x;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        result.nsPerVertex = std::min(result.nsPerVertex, seconds * 1e9 / vertices);
        result.checksum = sum;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const int vertices = argc > 1 ? std::atoi(argv[1]) : 10000000;
    if (vertices <= 0) {
        std::fprintf(stderr, "usage: furlo-bench-expr [vertices]\n");
        return 2;
    }
    const auto object = makeObject(vertices);
    zqFurloAttrVarTable variables;
    buildVariables(*object, variables);

    const char* const expressions[] = {"[0.1, 0.2, 0.3] * 2", "$P", "$P[1] * 0.5", "$P[1] * 0.5 + noise($P)"};
    std::printf("%d vertices, one thread, best of %d rounds\n", vertices, rounds);
    for (const char* text : expressions) {
        Result result;
        if (!measure(text, variables, vertices, result))
            return 1;
        std::printf("%-28s %8.2f ns/vertex  (checksum %.6g)\n", text, result.nsPerVertex, result.checksum);
    }
    return 0;
}
