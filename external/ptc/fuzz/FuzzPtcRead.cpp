// Feeds each input to the point cloud reader as furlo-ptcinfo uses it: open,
// the variables' names and types, every header value, then every point and
// one read past the last.
#include "FuzzInput.h"
#include "pointcloud.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string inputPath;
// Keeps the reads of the variable names from being optimised away.
volatile std::size_t nameBytes = 0;

void readVariables(int count, const char** types, const char** names)
{
    for (int i = 0; i < count; ++i)
        nameBytes = nameBytes + std::strlen(types[i]) + std::strlen(names[i]);
}

void readHeader(PtcPointCloud cloud)
{
    float values[16];
    for (const char* request : {"bbox", "world2eye", "world2ndc", "format"})
        PtcGetPointCloudInfo(cloud, request, values);
}

int intInfo(PtcPointCloud cloud, const char* request)
{
    int value = 0;
    return PtcGetPointCloudInfo(cloud, request, &value) ? value : 0;
}

void readPoints(PtcPointCloud cloud)
{
    std::vector<float> data(size_t(std::max(intInfo(cloud, "datasize"), 0)));
    float point[3], normal[3], radius = 0.0f;
    const int count = intInfo(cloud, "npoints");
    for (int i = 0; i <= count; ++i)
        if (!PtcReadDataPoint(cloud, point, normal, &radius, data.data()))
            break;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    inputPath = fuzzDirectory().file("input.ptc");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    writeFuzzInput(inputPath, data, size);
    int variables = 0;
    const char** types = nullptr;
    const char** names = nullptr;
    PtcPointCloud cloud = PtcOpenPointCloudFile(inputPath.c_str(), &variables, &types, &names);
    if (!cloud)
        return 0;
    readVariables(variables, types, names);
    readHeader(cloud);
    readPoints(cloud);
    PtcClosePointCloudFile(cloud);
    return 0;
}
