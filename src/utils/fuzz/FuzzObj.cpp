// Feeds each input to furlo-cache's OBJ readers as a file: as the mesh, as
// guides standing on the mesh read from it, as a guide set without a mesh,
// and as the guides at a later frame.
#include "CacheAuthoring.h"
#include "FuzzInput.h"
#include "GeoLog.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

std::string inputPath;

void ignoreReport(QZ::LogLevel, const std::string&) {}

QZ::GeoObject::Ptr readMesh()
{
    try {
        furlo::MeshSettings settings;
        settings.name = "skin";
        return furlo::meshFromObj(inputPath, settings);
    } catch (const furlo::CacheInputError&) {
        return QZ::GeoObject::Ptr();
    }
}

void readGuides(const QZ::GeoObject* mesh, bool guideSet)
{
    furlo::GuideSettings settings;
    settings.name = "guides";
    settings.guideSet = guideSet;
    settings.attributes = {"tone=0.5"};
    try {
        const QZ::GeoObject::Ptr guides = furlo::guidesFromObj(inputPath, settings, mesh);
        furlo::addGuideSamples(*guides, 1, {{2, inputPath}});
    } catch (const furlo::CacheInputError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QZ::setLogHandler(&ignoreReport);
    silenceStandardStreams();
    inputPath = fuzzDirectory().file("input.obj");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    writeFuzzInput(inputPath, data, size);
    const QZ::GeoObject::Ptr mesh = readMesh();
    readGuides(mesh.get(), false);
    readGuides(nullptr, true);
    return 0;
}
