// Writes the point cloud fuzzer's seeds into <directory>: small clouds
// through the project's writer, without variables, with one of every type,
// with matrices and a format, and without points.
#include "FuzzSeeds.h"
#include "pointcloud.h"

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Describes one seed cloud: its file stem, parallel type and name lists, whether the matrices and
// format are passed, and how many points to write.
struct Layout
{
    const char* name;
    std::vector<const char*> types;
    std::vector<const char*> names;
    bool withMatrices;
    int points;
};

bool writeCloud(const fs::path& directory, const Layout& layout)
{
    // Passed only when withMatrices is set; otherwise the writer's defaults apply.
    float eye[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -5, 1};
    float ndc[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 1, 0, 0, -1, 0};
    float format[3] = {640, 480, 1};
    const std::string path = (directory / (std::string(layout.name) + ".ptc")).string();
    PtcPointCloud cloud = PtcCreatePointCloudFile(
        path.c_str(), int(layout.types.size()), const_cast<const char**>(layout.types.data()),
        const_cast<const char**>(layout.names.data()), layout.withMatrices ? eye : nullptr,
        layout.withMatrices ? ndc : nullptr, layout.withMatrices ? format : nullptr);
    if (!cloud)
        return false;
    // 64 floats cover the largest layout here (every-type needs 1 + 3 * 5 + 16 = 29); the writer
    // copies only datasize floats.
    std::vector<float> data(64);
    bool written = true;
    for (int i = 0; i < layout.points; ++i) {
        float point[3] = {float(i), 0.5f * float(i), -1.0f};
        float normal[3] = {0.0f, 1.0f, 0.0f};
        for (size_t k = 0; k < data.size(); ++k)
            data[k] = float(i) + 0.125f * float(k);
        // The write comes before && so every point is attempted even after an earlier failure.
        written = PtcWriteDataPoint(cloud, point, normal, 0.01f * float(i + 1), data.data()) && written;
    }
    // Finish is called whatever happened, since it releases the handle; a failed write still
    // reports false.
    return PtcFinishPointCloudFile(cloud) && written;
}

bool writeClouds(const fs::path& directory)
{
    // "empty" has a variable and matrices but zero points, so its header keeps the default count
    // and bounding box.
    const Layout layouts[] = {
        {"bare", {}, {}, false, 3},
        {"every-type",
         {"float", "color", "point", "vector", "normal", "matrix"},
         {"width", "Cd", "Pref", "dir", "Nref", "xform"},
         true,
         4},
        {"empty", {"float"}, {"_area"}, true, 0},
    };
    bool written = true;
    for (const Layout& layout : layouts)
        written = writeCloud(directory, layout) && written;
    return written;
}

} // namespace

int main(int argc, char** argv)
{
    return writeSeedsMain(argc, argv, &writeClouds);
}
