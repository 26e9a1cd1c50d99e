// Feeds each input to the reader of FUZZ_EXTENSION through Image::read, from
// a file of this process's own, as the image cache would.
#include "GeoLog.h"
#include "Image.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string inputPath;

void ignoreReport(QZ::LogLevel, const std::string&) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QZ::setLogHandler(&ignoreReport);
    inputPath = (std::filesystem::temp_directory_path() /
                 ("furlo-fuzz-" + std::to_string(getpid()) + "." + FUZZ_EXTENSION))
                    .string();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    {
        std::ofstream file(inputPath, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    QZ::Image image;
    if (image.read(inputPath)) {
        QZ::Pixel pixel;
        image.sample(0.5f, 0.5f, pixel);
    }
    return 0;
}
