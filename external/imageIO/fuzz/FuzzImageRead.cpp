// Feeds each input to the reader of FUZZ_EXTENSION through Image::read, from
// a file of this process's own, as the image cache would.
#include "FuzzInput.h"
#include "GeoLog.h"
#include "Image.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

std::string inputPath;

void ignoreReport(QZ::LogLevel, const std::string&) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QZ::setLogHandler(&ignoreReport);
    inputPath = fuzzDirectory().file(std::string("input.") + FUZZ_EXTENSION);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    writeFuzzInput(inputPath, data, size);
    QZ::Image image;
    if (image.read(inputPath)) {
        QZ::Pixel pixel;
        image.sample(0.5f, 0.5f, pixel);
    }
    return 0;
}
