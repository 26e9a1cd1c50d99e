// Reading a whole point cloud back in tests.
#pragma once

#include "pointcloud.h"

#include <Imath/ImathVec.h>

#include <string>
#include <vector>

struct CloudPoint
{
    Imath::V3f position{0.0f};
    Imath::V3f normal{0.0f};
    float radius = 0.0f;
    std::vector<float> data; ///< the user variables, "datasize" floats
};

/// Every point of the cloud at `path`; empty when it cannot be opened.
inline std::vector<CloudPoint> readCloudPoints(const std::string& path)
{
    int variables = 0;
    const char** types = nullptr;
    const char** names = nullptr;
    PtcPointCloud cloud = PtcOpenPointCloudFile(path.c_str(), &variables, &types, &names);
    if (!cloud)
        return {};
    int count = 0, dataSize = 0;
    PtcGetPointCloudInfo(cloud, "npoints", &count);
    PtcGetPointCloudInfo(cloud, "datasize", &dataSize);
    std::vector<CloudPoint> points(static_cast<size_t>(count));
    for (CloudPoint& point : points) {
        point.data.resize(static_cast<size_t>(dataSize));
        PtcReadDataPoint(cloud, &point.position.x, &point.normal.x, &point.radius, point.data.data());
    }
    PtcClosePointCloudFile(cloud);
    return points;
}
