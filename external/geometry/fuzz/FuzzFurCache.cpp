// Feeds each input to GeoContainer::load as a fur cache file, then uses what
// was read as an evaluation would: the objects at a time between samples,
// the container's hash, and a growth surface for every mesh.
#include "FuzzInput.h"
#include "GeoContainer.h"
#include "GeoLog.h"
#include "HashState.h"
#include "SurfacePreparation.h"

#include <H5Epublic.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

std::string inputPath;

void ignoreReport(QZ::LogLevel, const std::string&) {}

void useLoaded(QZ::GeoContainer& cache)
{
    cache.setTime(1.5f);
    QZ::HashState state;
    cache.hash(state);
    for (size_t i = 0; i < cache.objectCount(); ++i) {
        const QZ::GeoObject::Ptr object = cache.object(i);
        if (object->kind() == QZ::KindMesh)
            QZ::buildSurface(object, true);
    }
}

} // namespace

// libhdf5 believes the sizes a damaged file gives and asks malloc for them
// (128 GiB has been seen); it copes with a null answer, which a machine
// without that memory gives. operator new still reports what our code asks.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1:suppressions=" FUZZ_HDF5_SUPPRESSIONS;
}

// What libhdf5 itself leaks while it gives up on a damaged file. Its frames
// cannot be unwound further, so nothing of ours is hidden by this.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libhdf5\n";
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QZ::setLogHandler(&ignoreReport);
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    inputPath = fuzzDirectory().file("input.fur");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    writeFuzzInput(inputPath, data, size);
    auto cache = boost::make_shared<QZ::GeoContainer>();
    auto preview = boost::make_shared<QZ::GeoContainer>();
    if (cache->load(inputPath, preview))
        useLoaded(*cache);
    return 0;
}
