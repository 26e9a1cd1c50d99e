// Writes the cache fuzzer's seeds into <directory>: small fur caches through
// the project's writer, one per kind of object, one with temporal
// attributes, a subdivided mesh and a preview, one of the older layout.
#include "FurCacheWriter.h"
#include "FuzzSeeds.h"
#include "GeoNames.h"
#include "GeoTestUtil.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace {

const char* const graphText = "<furlo root=\"grow1\"/>"
                              "<scatter1 type=\"scatter\"><id type=\"1\" value=\"1\"/></scatter1>"
                              "<grow1 type=\"grow\"><id type=\"1\" value=\"2\"/><input0 type=\"8\" value=\"1\"/>"
                              "</grow1>";

QZ::GeoContainer::Ptr cacheOf(const std::vector<QZ::GeoObject::Ptr>& objects)
{
    auto cache = boost::make_shared<QZ::GeoContainer>();
    cache->setUuid("seed-cache");
    cache->document().load_string(graphText);
    for (const QZ::GeoObject::Ptr& object : objects)
        cache->addObject(object);
    return cache;
}

/// A 2 x 2 grid whose points rise between times 1 and 2, asking for one
/// level of subdivision, with its first row of faces in a face set.
QZ::GeoObject::Ptr movingMesh()
{
    const QZ::GeoObject::Ptr mesh = gridMesh("skin", 2, 1.0f);
    const std::vector<QZ::V3f> rest = requiredValuesOf<QZ::V3f>(*mesh, "P");
    auto points = boost::make_shared<QZ::Attribute<QZ::V3f>>(QZ::TemporalVarying);
    points->writableValues(1.0f) = rest;
    std::vector<QZ::V3f>& raised = points->writableValues(2.0f);
    raised = rest;
    for (QZ::V3f& p : raised)
        p.y += 0.5f;
    mesh->setAttribute("P", points);
    setValues(mesh, QZ::attr::subdivisionIterations, std::vector<int>{1});
    setValues(mesh, "top", std::vector<int>{0, 1});
    mesh->getAttribute<int>("top")->setFlags(1);
    return mesh;
}

QZ::GeoObject::Ptr guides()
{
    return strands("guides", {{{0, 0, 0}, {0, 1, 0}, {0, 2, 0}}, {{1, 0, 1}, {1, 1, 1}}}, {{0, 1, 0}, {0, 1, 0}});
}

bool writeSeeds(const fs::path& directory)
{
    auto preview = boost::make_shared<QZ::GeoContainer>();
    preview->addObject(particles("card", {{1, 1, 1}}));
    const std::pair<const char*, QZ::GeoContainer::Ptr> caches[] = {
        {"mesh", cacheOf({meshObject(squareQuad(), "skin")})},
        {"particles", cacheOf({particles("points", {{0, 0, 0}, {1, 2, 3}})})},
        {"fibres", cacheOf({fibres("fur", {3, 5}, 3)})},
        {"guides", cacheOf({gridMesh("skin", 1, 1.0f), guides()})},
        {"moving", cacheOf({movingMesh(), guides()})},
    };
    bool written = true;
    for (const auto& [name, cache] : caches)
        written = QZ::writeFurCache(*cache, (directory / (std::string(name) + ".fur")).string()) && written;
    const QZ::GeoContainer::Ptr all = cacheOf({movingMesh(), guides(), fibres("fur", {1}, 2)});
    return QZ::writeFurCache(*all, (directory / "preview.fur").string(), preview.get()) &&
           QZ::writeFurCache(*all, (directory / "older.fur").string(), nullptr, 1) && written;
}

} // namespace

int main(int argc, char** argv)
{
    return writeSeedsMain(argc, argv, &writeSeeds);
}
