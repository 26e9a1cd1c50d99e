#include "PointCloudEmitter.h"

#include "LogSystem.h"
#include "pointcloud.h"

#include <cerrno>
#include <cstring>

namespace furlo {

namespace {

using QZ::V3f;

/// The arrays of one Fibres object, checked so that emission never reads
/// past their ends.
struct FibreArrays
{
    const std::vector<V3f>* positions = nullptr;
    const std::vector<int>* vertexCounts = nullptr;
    const std::vector<V3f>* normals = nullptr;
    const std::vector<float>* widths = nullptr; // null when the object has none
    size_t vertices = 0;                        // the sum of the vertex counts
};

/// Empty when the arrays are usable, else what is wrong with them.
std::string gatherFibreArrays(const QZ::GeoObject& object, bool needWidths, FibreArrays& arrays)
{
    arrays.positions = object.findValues<V3f>(QZ::attr::P);
    arrays.vertexCounts = object.findValues<int>(QZ::attr::numVertices);
    arrays.normals = object.findValues<V3f>(QZ::attr::N);
    if (!arrays.positions) return "it has no \"P\"";
    if (!arrays.vertexCounts) return "it has no \"numVertices\"";
    if (!arrays.normals) return "it has no \"N\"";

    size_t vertices = 0;
    for (int count : *arrays.vertexCounts) {
        if (count < 0) return "it has a negative vertex count";
        vertices += size_t(count);
    }
    arrays.vertices = vertices;
    if (arrays.positions->size() < vertices) return "\"P\" holds fewer vertices than \"numVertices\" counts";
    if (arrays.normals->size() < arrays.vertexCounts->size()) return "\"N\" holds fewer normals than fibres";

    // A "width" that is not a float is no width: the radius carries over.
    if (needWidths && object.getAttribute<float>(QZ::attr::width)) {
        arrays.widths = object.findValues<float>(QZ::attr::width);
        if (!arrays.widths || arrays.widths->size() < vertices)
            return "\"width\" holds fewer values than vertices";
    }
    return std::string();
}

/// Writes the points of one object; false when a point was not written.
/// A refused point fails the whole file (every later point is refused too),
/// so writing stops there.
bool writeFibres(PtcPointCloud cloud, const FibreArrays& arrays, const EmitOptions& options, float& radius)
{
    size_t first = 0;
    for (size_t fibre = 0; fibre < arrays.vertexCounts->size(); ++fibre) {
        const size_t count = size_t((*arrays.vertexCounts)[fibre]);
        V3f normal = (*arrays.normals)[fibre];
        for (size_t v = first; v < first + count; ++v) {
            if (!options.constantRadius && arrays.widths)
                radius = options.multiplier * (*arrays.widths)[v];
            V3f position = (*arrays.positions)[v];
            float area = radius;
            if (!PtcWriteDataPoint(cloud, &position.x, &normal.x, radius, options.writeArea ? &area : nullptr))
                return false;
        }
        first += count;
    }
    return true;
}

/// " (No space left on device)" for the errno of a failed write; empty when
/// the writer gave no reason.
std::string reason(int error)
{
    return error == 0 ? std::string() : " (" + std::string(std::strerror(error)) + ")";
}

} // namespace

bool writePointCloud(QZ::GeoContainer& result, const std::string& path, const EmitOptions& options, float& radius,
                     CloudCounts* counts)
{
    const char* areaType[] = {"float"};
    const char* areaName[] = {"_area"};
    PtcPointCloud cloud = options.writeArea
        ? PtcCreatePointCloudFile(path.c_str(), 1, areaType, areaName, nullptr, nullptr, nullptr)
        : PtcCreatePointCloudFile(path.c_str(), 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!cloud) {
        furlo::logError("Error opening " + path + " for writing!");
        return false;
    }

    bool complete = true;
    bool pointFailed = false;
    int writeError = 0;
    size_t points = 0, objects = 0;
    for (result.begin(QZ::KindFibres); !result.done() && !pointFailed; result.next()) {
        const QZ::GeoObject& object = *result.current();
        FibreArrays arrays;
        const std::string problem = gatherFibreArrays(object, !options.constantRadius, arrays);
        if (!problem.empty()) {
            furlo::logError("Skipping fibres object " + object.name() + ": " + problem + "!");
            complete = false;
            continue;
        }
        errno = 0;
        pointFailed = !writeFibres(cloud, arrays, options, radius);
        writeError = errno;
        if (!pointFailed) {
            points += arrays.vertices;
            ++objects;
        }
    }
    if (counts) {
        counts->points = points;
        counts->objects = objects;
    }

    // One line tells a failed write: the point that failed or, when every
    // point went in, the completion that did not.
    errno = 0;
    const bool finished = PtcFinishPointCloudFile(cloud) != 0;
    if (pointFailed)
        furlo::logError("Error writing point to " + path + reason(writeError));
    else if (!finished)
        furlo::logError("Error writing " + path + ": the point cloud could not be completed" + reason(errno) + "!");
    return finished && complete;
}

} // namespace furlo
