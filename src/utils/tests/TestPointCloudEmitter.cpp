/*
 * Tests furlo::writePointCloud, which writes the vertices of every Fibres object in a GeoContainer
 * to a point cloud file read back here through the Ptc calls. Each test fills the fixture's
 * `result` with objects from the local fibres helper, calls emit to write out.ptc while standard
 * error is captured, and then checks the captured text and what readCloud returns: radii,
 * positions, normals and extra data per point. The failing cases also check which file, if any,
 * the writer leaves in the directory.
 */
#include "PointCloudEmitter.h"

#include "pointcloud.h"

#include "CapturedOutput.h"
#include "TestDirectory.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/resource.h>

using namespace QZ;
namespace fs = std::filesystem;

namespace {

// One point as read back; `data` holds the values of the file's extra variables, one per variable.
struct Point
{
    V3f position;
    V3f normal;
    float radius;
    std::vector<float> data;
};

// Opens the cloud at `path`, expects `expectedVariables` variables and reads as many points as
// "npoints" reports; after a failed open it returns an empty list, with the failure already
// recorded.
std::vector<Point> readCloud(const std::string& path, int expectedVariables)
{
    int variableCount = -1;
    const char** types = nullptr;
    const char** names = nullptr;
    PtcPointCloud cloud = PtcOpenPointCloudFile(path.c_str(), &variableCount, &types, &names);
    EXPECT_TRUE(cloud) << path;
    if (!cloud)
        return {};
    EXPECT_EQ(variableCount, expectedVariables);
    int count = 0;
    PtcGetPointCloudInfo(cloud, "npoints", &count);
    // `count` stays 0 unless "npoints" sets it, so an empty cloud gives an empty list.
    std::vector<Point> points(static_cast<size_t>(count));
    for (Point& point : points) {
        // The data buffer has room for exactly `expectedVariables` floats, the number
        // PtcReadDataPoint fills for a cloud that passed the check above.
        point.data.resize(size_t(expectedVariables));
        EXPECT_TRUE(PtcReadDataPoint(cloud, &point.position.x, &point.normal.x, &point.radius, point.data.data()));
    }
    PtcClosePointCloudFile(cloud);
    return points;
}

// Builds a Fibres object with one "numVertices" entry and one "N" per fibre and `total` points in
// "P", where vertex i (counted across all fibres) sits at (i, length of name, 0). For "first" with
// counts {2, 0, 3}, total is 5, P runs (0,5,0) .. (4,5,0) and N is +y, +z, +y.
GeoObject::Ptr fibres(const std::string& name, std::vector<int> counts, const std::vector<float>* widths)
{
    auto object = boost::make_shared<GeoObject>(name, KindFibres);
    object->createAttribute<int>("numVertices", int(counts.size()), 0)->writableValues() = counts;
    int total = 0;
    for (int c : counts) total += c;
    auto& p = object->createAttribute<V3f>("P", total, 0)->writableValues();
    // The y of each point identifies the object by its name's length, the x its vertex index
    // within the object.
    for (int i = 0; i < total; ++i)
        p[size_t(i)] = V3f(float(i), float(name.size()), 0.0f);
    auto& n = object->createAttribute<V3f>("N", int(counts.size()), 0)->writableValues();
    for (size_t f = 0; f < counts.size(); ++f)
        n[f] = f % 2 ? V3f(0, 0, 1) : V3f(0, 1, 0);
    // The widths are copied as given, their count unchecked against `total`, so a test can hand in
    // too few.
    if (widths)
        object->createAttribute<float>("width", total, 0)->writableValues() = *widths;
    return object;
}

class PointCloudEmitter : public ::testing::Test
{
protected:
    void SetUp() override
    {
        directory = freshTestDirectory("emitter");
        path = (directory / "out.ptc").string();
    }

    // Writes `result` to `path` with standard error captured, expects the writer's return to equal
    // `expectSuccess` and hands back the captured text; `radius` is passed by reference and tests
    // read it afterwards.
    std::string emit(furlo::EmitOptions options, float& radius, bool expectSuccess = true)
    {
        CapturedStderr capturedErr;
        EXPECT_EQ(furlo::writePointCloud(result, path, options, radius), expectSuccess);
        return capturedErr.text();
    }

    fs::path directory;
    std::string path;
    GeoContainer result;
};

} // namespace

// Widths 0.1 .. 0.5 times the multiplier 3 give 0.3 .. 1.5 for the five vertices of "first"; the 2
// of "second" and the 1 of "third" take the last radius, 1.5, for 8 points in all, none from the
// mesh.
TEST_F(PointCloudEmitter, WidthRadiiCarryOverIntoObjectsWithoutWidth)
{
    const std::vector<float> widths = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
    result.addObject(boost::make_shared<GeoObject>("skin", KindMesh));
    result.addObject(fibres("first", {2, 0, 3}, &widths));
    result.addObject(fibres("second", {2}, nullptr));
    // A "width" of another type is no width either.
    auto third = fibres("third", {1}, nullptr);
    // A V3f "width" of one value, which must not be read as the float widths.
    third->createAttribute<V3f>("width", 1, 0);
    result.addObject(third);

    furlo::EmitOptions options;
    options.multiplier = 3.0f;
    float radius = 1.0f;
    EXPECT_EQ(emit(options, radius), "");

    // No extra variables, as writeArea is off.
    const std::vector<Point> points = readCloud(path, 0);
    ASSERT_EQ(points.size(), 8u);
    const float expected[] = {0.3f, 0.6f, 0.9f, 1.2f, 1.5f, 1.5f, 1.5f, 1.5f};
    for (size_t i = 0; i < points.size(); ++i)
        EXPECT_FLOAT_EQ(points[i].radius, expected[i]) << i;
    // The empty middle fibre does not move the vertex index: the third fibre
    // starts at vertex 2, and takes the normal of fibre 2.
    EXPECT_EQ(points[2].position, V3f(2, 5, 0));
    // Points 0 and 1 are both on fibre 0, so they share its normal.
    EXPECT_EQ(points[0].normal, points[1].normal);
    EXPECT_NEAR(points[2].normal.y, 1.0f, 1e-4f);
    // Point 5 is vertex 0 of "second", whose name has 6 characters.
    EXPECT_EQ(points[5].position, V3f(0, 6, 0));
    // After the call `radius` holds the last radius written.
    EXPECT_FLOAT_EQ(radius, 1.5f);
}

// With constantRadius every point takes the incoming radius, 0.01, whatever the widths and the
// multiplier 3; writeArea adds one variable per point equal to that radius.
TEST_F(PointCloudEmitter, ConstantRadiusIgnoresWidthAndMultiplierAndAreaEqualsRadius)
{
    const std::vector<float> widths = {0.1f, 0.2f, 0.3f};
    result.addObject(fibres("fur", {3}, &widths));
    furlo::EmitOptions options;
    options.constantRadius = true;
    options.multiplier = 3.0f;
    options.writeArea = true;
    float radius = 0.01f;
    EXPECT_EQ(emit(options, radius), "");

    const std::vector<Point> points = readCloud(path, 1);
    ASSERT_EQ(points.size(), 3u);
    for (const Point& point : points) {
        EXPECT_FLOAT_EQ(point.radius, 0.01f);
        EXPECT_EQ(point.data, std::vector<float>{point.radius});
    }
}

TEST_F(PointCloudEmitter, ResultWithoutFibresGivesAValidEmptyCloud)
{
    result.addObject(boost::make_shared<GeoObject>("skin", KindMesh));
    float radius = 1.0f;
    EXPECT_EQ(emit({}, radius), "");
    EXPECT_TRUE(readCloud(path, 0).empty());
}

// Each broken object is named in a "Skipping fibres object" line and leaves no points, while the 2
// points of "good" are still written and the writer returns false.
TEST_F(PointCloudEmitter, UnreadableFibreObjectsAreReportedAndSkipped)
{
    const std::vector<float> shortWidths = {0.5f};
    auto noP = fibres("noP", {2}, nullptr);
    noP->removeAttribute("P");
    auto noN = fibres("noN", {2}, nullptr);
    noN->removeAttribute("N");
    auto fewN = fibres("fewN", {1, 1}, nullptr);
    fewN->getAttribute<V3f>("N")->writableValues().resize(1);
    auto fewP = fibres("fewP", {4}, nullptr);
    fewP->getAttribute<V3f>("P")->writableValues().resize(3);
    // Counts {2, -1} give a total of 1, so "P" holds one point and "N" two.
    auto negative = fibres("negative", {2, -1}, nullptr);
    auto unsampled = fibres("unsampled", {2}, nullptr);
    unsampled->setAttribute("P", boost::make_shared<Attribute<V3f>>(0));
    auto fewWidths = fibres("fewWidths", {2}, &shortWidths);

    // The broken objects go in before "good", so skipping them must not stop the objects after.
    for (const auto& object : {noP, noN, fewN, fewP, negative, unsampled, fewWidths})
        result.addObject(object);
    result.addObject(fibres("good", {2}, nullptr));

    float radius = 1.0f;
    const std::string errors = emit({}, radius, false);
    for (const char* name : {"noP", "noN", "fewN", "fewP", "negative", "unsampled", "fewWidths"})
        EXPECT_NE(errors.find("Skipping fibres object " + std::string(name) + ": "), std::string::npos) << name;
    EXPECT_EQ(readCloud(path, 0).size(), 2u);
}

TEST_F(PointCloudEmitter, MissingDirectoryIsReportedAndLeavesNoFile)
{
    // A path in a directory that does not exist, so the file cannot be opened.
    path = (directory / "missing" / "out.ptc").string();
    float radius = 1.0f;
    const std::string errors = emit({}, radius, false);
    EXPECT_NE(errors.find("ERROR Error opening " + path + " for writing!"), std::string::npos) << errors;
    EXPECT_FALSE(fs::exists(path));
}

// 5000 fibres of 20 vertices give 100000 points, far past the 64 KiB file size limit.
TEST_F(PointCloudEmitter, FullDiskLeavesNothingUnderTheFinalName)
{
    // The file size limit makes writes fail as a full disk does, even as root.
    std::vector<int> counts(5000, 20);
    result.addObject(fibres("fur", counts, nullptr));

    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limited = saved;
    limited.rlim_cur = 64 * 1024;
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
    // process.
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limited);
    float radius = 1.0f;
    const std::string errors = emit({}, radius, false);
    // Limit and handler are restored right after the write, before any check, so later file checks
    // and later tests run without them.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(fs::exists(path));
    // The directory must be empty, so nothing written before the failure may remain under any
    // name.
    EXPECT_TRUE(fs::is_empty(directory)) << "no temporary file is left behind";
    EXPECT_NE(errors.find("Error writing"), std::string::npos) << errors;
    // One line per failed point would flood the log: at most a few lines.
    EXPECT_LT(std::count(errors.begin(), errors.end(), '\n'), 5) << errors;
}
