/*
 * Checks the point cloud writer both on the bytes it puts on disk and by reading clouds back
 * through the library's reader. The header layout is pinned by fixed offsets, and the tests
 * compare point records against packNormal for the normals. Other tests cover refused arguments
 * and the handling of the temporary file: the data is written beside the requested name and
 * appears under it only when finish succeeds, and is removed on close or after a refused point.
 * Each test works in its own fresh directory, so directory listings see only that test's files.
 */
#include "pointcloud.h"
#include "PtcNormal.h"
#include "PtcTestUtil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cfloat>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace furlo::ptc {
namespace {

namespace fs = std::filesystem;
using namespace furlo::ptc::test;

// Header offsets. "pptc" is at 0, then an int32 version at 4, a double point count at 8, and six
// box floats at 16 (24 bytes, up to 40). Next come two 16-float matrices at 40 and 104 (64 bytes
// each), three format floats at 168, int32 nvars at 180 and int32 datasize at 184. The variable
// lines start at 188, which is also where points begin when there are no variables.
constexpr std::size_t versionAt = 4, countAt = 8, boxAt = 16, world2EyeAt = 40, world2NdcAt = 104,
                      formatAt = 168, nvarsAt = 180, datasizeAt = 184, variablesAt = 188;

class PtcWriter : public ::testing::Test {
protected:
    void SetUp() override { dir = freshTestDirectory(); }
    std::string pathOf(const char* name) const { return (dir / name).string(); }

    fs::path dir;
};

// Compares exactly, reading 4-byte floats one after another from the offset.
void expectFloatsAt(const std::string& bytes, std::size_t offset, const std::vector<float>& expected) {
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(valueAt<float>(bytes, offset + 4 * i), expected[i]) << "float " << i << " at " << offset;
}

// The matrix the writer stores when given a null matrix pointer, listed row by row.
const std::vector<float> identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// The points start after "float _area\n" (12 bytes), at 200. Each record is 24 bytes: three
// position floats, two uint16 normal halves, the radius and one data float. The box is the
// per-axis min (-1, 2, 0) and max (1, 5, 3) of the two points. The format defaults to 640, 480,
// 300.
TEST_F(PtcWriter, TinyFileHasExactBytes) {
    const std::string path = pathOf("tiny.ptc");
    const char* types[] = {"float"};
    const char* names[] = {"_area"};
    PtcPointCloud cloud = PtcCreatePointCloudFile(path.c_str(), 1, types, names, nullptr, nullptr, nullptr);
    ASSERT_NE(cloud, nullptr);
    float p0[] = {1, 2, 3}, n0[] = {0, 1, 0}, d0[] = {7};
    float p1[] = {-1, 5, 0}, n1[] = {0, 0, 1}, d1[] = {8};
    ASSERT_EQ(PtcWriteDataPoint(cloud, p0, n0, 0.5f, d0), 1);
    ASSERT_EQ(PtcWriteDataPoint(cloud, p1, n1, 0.25f, d1), 1);
    ASSERT_EQ(PtcFinishPointCloudFile(cloud), 1);

    const std::string bytes = readFileBytes(path);
    const std::size_t pointsAt = variablesAt + std::string("float _area\n").size();
    ASSERT_EQ(bytes.size(), pointsAt + 2 * 24);
    EXPECT_EQ(bytes.substr(0, 4), "pptc");
    EXPECT_EQ(valueAt<std::int32_t>(bytes, versionAt), 0);
    EXPECT_EQ(valueAt<double>(bytes, countAt), 2.0);
    expectFloatsAt(bytes, boxAt, {-1, 2, 0, 1, 5, 3});
    expectFloatsAt(bytes, world2EyeAt, identity);
    expectFloatsAt(bytes, world2NdcAt, identity);
    expectFloatsAt(bytes, formatAt, {640, 480, 300});
    EXPECT_EQ(valueAt<std::int32_t>(bytes, nvarsAt), 1);
    EXPECT_EQ(valueAt<std::int32_t>(bytes, datasizeAt), 1);
    EXPECT_EQ(bytes.substr(variablesAt, pointsAt - variablesAt), "float _area\n");

    expectFloatsAt(bytes, pointsAt, {1, 2, 3});
    // The normal (0, 1, 0) packs to 32768 and 32768, and (0, 0, 1) to 32768 and 65535.
    EXPECT_EQ(valueAt<std::uint16_t>(bytes, pointsAt + 12), 32768);
    EXPECT_EQ(valueAt<std::uint16_t>(bytes, pointsAt + 14), 32768);
    expectFloatsAt(bytes, pointsAt + 16, {0.5f, 7});
    expectFloatsAt(bytes, pointsAt + 24, {-1, 5, 0});
    EXPECT_EQ(valueAt<std::uint16_t>(bytes, pointsAt + 24 + 12), 32768);
    EXPECT_EQ(valueAt<std::uint16_t>(bytes, pointsAt + 24 + 14), 65535);
    expectFloatsAt(bytes, pointsAt + 24 + 16, {0.25f, 8});
}

TEST_F(PtcWriter, StoresGivenMatricesAndFormatRowByRow) {
    const std::string path = pathOf("camera.ptc");
    std::vector<float> world2eye(16), world2ndc(16);
    for (int i = 0; i < 16; ++i) {
        world2eye[i] = static_cast<float>(i + 1);
        world2ndc[i] = static_cast<float>(-i - 0.5);
    }
    float format[] = {1920, 1080, 1};
    PtcPointCloud cloud =
        PtcCreatePointCloudFile(path.c_str(), 0, nullptr, nullptr, world2eye.data(), world2ndc.data(), format);
    ASSERT_NE(cloud, nullptr);
    ASSERT_EQ(PtcFinishPointCloudFile(cloud), 1);

    const std::string bytes = readFileBytes(path);
    // With no variables and no points, the file is only the 188-byte header.
    ASSERT_EQ(bytes.size(), variablesAt);
    expectFloatsAt(bytes, world2EyeAt, world2eye);
    expectFloatsAt(bytes, world2NdcAt, world2ndc);
    expectFloatsAt(bytes, formatAt, {1920, 1080, 1});
    EXPECT_EQ(valueAt<std::int32_t>(bytes, nvarsAt), 0);
    EXPECT_EQ(valueAt<std::int32_t>(bytes, datasizeAt), 0);
}

TEST_F(PtcWriter, EmptyCloudHasZeroCountAndEmptyBox) {
    const std::string path = pathOf("empty.ptc");
    PtcPointCloud cloud = PtcCreatePointCloudFile(path.c_str(), 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(cloud, nullptr);
    ASSERT_EQ(PtcFinishPointCloudFile(cloud), 1);

    const std::string bytes = readFileBytes(path);
    EXPECT_EQ(valueAt<double>(bytes, countAt), 0.0);
    // The box starts inverted, min FLT_MAX and max -FLT_MAX, so the first point sets both corners.
    // An empty cloud keeps and reports exactly that.
    const std::vector<float> emptyBox = {FLT_MAX, FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX};
    expectFloatsAt(bytes, boxAt, emptyBox);

    OpenedCloud read(path);
    ASSERT_NE(read.handle(), nullptr);
    EXPECT_EQ(read.infoInt("npoints"), 0);
    EXPECT_EQ(read.infoFloats("bbox", 6), emptyBox);
    float p[3], n[3], r;
    EXPECT_EQ(PtcReadDataPoint(read.handle(), p, n, &r, nullptr), 0);
}

TEST_F(PtcWriter, RoundTripsEveryVariableType) {
    const std::string path = pathOf("all_types.ptc");
    const char* types[] = {"float", "color", "point", "vector", "normal", "matrix"};
    const char* names[] = {"_area", "Cs", "Pref", "dPdu", "Nref", "xform"};
    // 29 floats: 1 for float, 3 each for color, point, vector and normal, and 16 for matrix.
    constexpr int floatsPerPoint = 1 + 3 + 3 + 3 + 3 + 16;
    std::vector<float> world2eye(16), world2ndc(16);
    for (int i = 0; i < 16; ++i) {
        world2eye[i] = 0.5f * static_cast<float>(i);
        world2ndc[i] = 100.0f - static_cast<float>(i);
    }
    float format[] = {256, 128, 2};
    constexpr int pointCount = 40;
    auto pointOf = [](int i, float p[3], float n[3], float data[floatsPerPoint]) {
        p[0] = static_cast<float>(i) * 0.25f - 3.0f;
        p[1] = static_cast<float>(i % 7) * -1.5f;
        p[2] = 1e6f + static_cast<float>(i);
        n[0] = static_cast<float>(i % 3) - 1.0f;
        n[1] = static_cast<float>(i % 5) - 2.0f;
        n[2] = static_cast<float>(i % 2);
        for (int k = 0; k < floatsPerPoint; ++k) data[k] = static_cast<float>(i * 100 + k) + 0.125f;
    };

    PtcPointCloud cloud = PtcCreatePointCloudFile(path.c_str(), 6, types, names, world2eye.data(),
                                                  world2ndc.data(), format);
    ASSERT_NE(cloud, nullptr);
    float p[3], n[3], data[floatsPerPoint];
    for (int i = 0; i < pointCount; ++i) {
        pointOf(i, p, n, data);
        ASSERT_EQ(PtcWriteDataPoint(cloud, p, n, 0.01f * static_cast<float>(i), data), 1);
    }
    ASSERT_EQ(PtcFinishPointCloudFile(cloud), 1);

    OpenedCloud read(path);
    ASSERT_NE(read.handle(), nullptr);
    ASSERT_EQ(read.nvars(), 6);
    for (int v = 0; v < 6; ++v) {
        EXPECT_EQ(read.type(v), types[v]);
        EXPECT_EQ(read.name(v), names[v]);
    }
    EXPECT_EQ(read.infoInt("npoints"), pointCount);
    EXPECT_EQ(read.infoInt("datasize"), floatsPerPoint);
    // x runs from -3 (i = 0) to 39·0.25 - 3 = 6.75, y from (i % 7 = 6)·-1.5 = -9 up to 0, and z
    // from 1e6 to 1e6 + 39, all exact in float.
    EXPECT_EQ(read.infoFloats("bbox", 6), (std::vector<float>{-3, -9, 1e6f, 6.75f, 0, 1e6f + 39}));
    EXPECT_EQ(read.infoFloats("world2eye", 16), world2eye);
    EXPECT_EQ(read.infoFloats("world2ndc", 16), world2ndc);
    EXPECT_EQ(read.infoFloats("format", 3), (std::vector<float>{256, 128, 2}));
    int ignored;
    // An unknown info name yields 0.
    EXPECT_EQ(PtcGetPointCloudInfo(read.handle(), "nosuchthing", &ignored), 0);

    float expectP[3], expectN[3], expectData[floatsPerPoint];
    float gotP[3], gotN[3], gotR, gotData[floatsPerPoint];
    for (int i = 0; i < pointCount; ++i) {
        SCOPED_TRACE("point " + std::to_string(i));
        pointOf(i, expectP, expectN, expectData);
        ASSERT_EQ(PtcReadDataPoint(read.handle(), gotP, gotN, &gotR, gotData), 1);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(gotP[k], expectP[k]);
        EXPECT_EQ(gotR, 0.01f * static_cast<float>(i));
        for (int k = 0; k < floatsPerPoint; ++k) EXPECT_EQ(gotData[k], expectData[k]);
        float unit[3];
        // Normals come back only to the precision of packing, so the expected value is the written
        // normal packed and then unpacked.
        unpackNormal(packNormal(expectN), unit);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(gotN[k], unit[k]);
    }
    // A read past the last point returns 0.
    EXPECT_EQ(PtcReadDataPoint(read.handle(), gotP, gotN, &gotR, gotData), 0);
}

TEST_F(PtcWriter, RoundTripsCloudsLargerThanTheWriteBuffer) {
    // 24-byte points do not divide the buffer, so points land on both sides
    // of several flushes.
    const std::string path = pathOf("large.ptc");
    const char* types[] = {"float"};
    const char* names[] = {"_area"};
    constexpr int pointCount = 150000;
    PtcPointCloud cloud = PtcCreatePointCloudFile(path.c_str(), 1, types, names, nullptr, nullptr, nullptr);
    ASSERT_NE(cloud, nullptr);
    for (int i = 0; i < pointCount; ++i) {
        float p[] = {static_cast<float>(i), static_cast<float>(-i), 0.5f * static_cast<float>(i)};
        // Normals change every ten points, so records differ in their normal halves as well as in
        // position.
        float n[] = {static_cast<float>(i / 10 % 3), 1, 0};
        float area = static_cast<float>(i) + 0.5f;
        ASSERT_EQ(PtcWriteDataPoint(cloud, p, n, 1e-3f * static_cast<float>(i), &area), 1);
    }
    ASSERT_EQ(PtcFinishPointCloudFile(cloud), 1);

    OpenedCloud read(path);
    ASSERT_NE(read.handle(), nullptr);
    ASSERT_EQ(read.infoInt("npoints"), pointCount);
    float p[3], n[3], r, area;
    for (int i = 0; i < pointCount; ++i) {
        ASSERT_EQ(PtcReadDataPoint(read.handle(), p, n, &r, &area), 1) << i;
        ASSERT_EQ(p[0], static_cast<float>(i)) << i;
        ASSERT_EQ(p[1], static_cast<float>(-i)) << i;
        ASSERT_EQ(p[2], 0.5f * static_cast<float>(i)) << i;
        ASSERT_EQ(r, 1e-3f * static_cast<float>(i)) << i;
        ASSERT_EQ(area, static_cast<float>(i) + 0.5f) << i;
    }
    EXPECT_EQ(PtcReadDataPoint(read.handle(), p, n, &r, &area), 0);
}

// 0.0f == -0.0f compares true, so equal-comparing neighbours like {0, -1, 0} and {-0.0f, -1, 0}
// check that each point's packed normal still matches packNormal of its own normal. Repeats and
// the zero vector are included too. Points with no variables are 20 bytes long, starting at 188.
TEST_F(PtcWriter, PacksEachNormalEvenWhenOnlyItsSignOfZeroChanges) {
    const std::string path = pathOf("normals.ptc");
    const float normals[][3] = {{0, -1, 0}, {-0.0f, -1, 0}, {-0.0f, -1, 0}, {1, 0, 0}, {1, 0, 0},
                                {0, 0, 0},  {0, 0, 0},      {0, -1, 0},     {0.3f, 0.4f, 0.5f}};
    PtcPointCloud cloud = PtcCreatePointCloudFile(path.c_str(), 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(cloud, nullptr);
    for (const auto& normal : normals) {
        float p[] = {0, 0, 0}, n[] = {normal[0], normal[1], normal[2]};
        ASSERT_EQ(PtcWriteDataPoint(cloud, p, n, 1, nullptr), 1);
    }
    ASSERT_EQ(PtcFinishPointCloudFile(cloud), 1);

    const std::string bytes = readFileBytes(path);
    ASSERT_EQ(bytes.size(), variablesAt + 20 * std::size(normals));
    for (std::size_t i = 0; i < std::size(normals); ++i) {
        SCOPED_TRACE("point " + std::to_string(i));
        const PackedNormal expected = packNormal(normals[i]);
        EXPECT_EQ(valueAt<std::uint16_t>(bytes, variablesAt + 20 * i + 12), expected.phi);
        EXPECT_EQ(valueAt<std::uint16_t>(bytes, variablesAt + 20 * i + 14), expected.z);
    }
}

// Every case must return null and leave the directory empty. The missing-directory path lies under
// dir but is never created. A cloud that is returned anyway is closed, so the next case starts
// clean.
TEST_F(PtcWriter, CreateRefusesBadArguments) {
    const std::string good = pathOf("cloud.ptc");
    const std::string missingDir = (dir / "no" / "such" / "dir" / "cloud.ptc").string();
    const struct {
        const char* what;
        std::string path;
        int nvars;
        const char* type;
        const char* name;
    } cases[] = {
        {"missing directory", missingDir, 0, "float", "_area"},
        {"unknown type", good, 1, "double", "_area"},
        {"type is case sensitive", good, 1, "Float", "_area"},
        {"null type", good, 1, nullptr, "_area"},
        {"null name", good, 1, "float", nullptr},
        {"empty name", good, 1, "float", ""},
        {"name with a line break", good, 1, "float", "a\nb"},
        {"negative variable count", good, -1, "float", "_area"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const char* types[] = {c.type};
        const char* names[] = {c.name};
        PtcPointCloud cloud =
            PtcCreatePointCloudFile(c.path.c_str(), c.nvars, types, names, nullptr, nullptr, nullptr);
        EXPECT_EQ(cloud, nullptr);
        if (cloud) PtcClosePointCloudFile(cloud);
        EXPECT_TRUE(directoryEntries(dir).empty());
    }
}

TEST_F(PtcWriter, RequestedNameAppearsOnlyAtFinish) {
    const std::string path = pathOf("cloud.ptc");
    writeFileBytes(path, "previous contents");

    // umask can only be read by setting it, so it is set and then put back. The finished file is
    // expected to have 0666 minus the mask, as a plainly created file would.
    const mode_t mask = ::umask(022);
    ::umask(mask);

    PtcPointCloud cloud = PtcCreatePointCloudFile(path.c_str(), 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(cloud, nullptr);
    for (int i = 0; i < 100000; ++i) {
        float p[] = {static_cast<float>(i), 0, 0}, n[] = {0, 0, 1};
        ASSERT_EQ(PtcWriteDataPoint(cloud, p, n, 1, nullptr), 1);
    }
    // While points are still being written, the old contents are untouched and the temporary file
    // sits beside them.
    EXPECT_EQ(readFileBytes(path), "previous contents");
    EXPECT_EQ(directoryEntries(dir).size(), 2u) << "the points go to a file beside the requested one";

    ASSERT_EQ(PtcFinishPointCloudFile(cloud), 1);
    EXPECT_EQ(directoryEntries(dir), std::vector<std::string>{"cloud.ptc"});
    EXPECT_EQ(valueAt<double>(readFileBytes(path), countAt), 100000.0);

    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// Closing without finishing leaves neither the requested file nor the temporary.
TEST_F(PtcWriter, ClosingAWriterAbandonsIt) {
    const std::string path = pathOf("cloud.ptc");
    PtcPointCloud cloud = PtcCreatePointCloudFile(path.c_str(), 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(cloud, nullptr);
    float p[] = {1, 2, 3}, n[] = {0, 0, 1};
    ASSERT_EQ(PtcWriteDataPoint(cloud, p, n, 1, nullptr), 1);
    PtcClosePointCloudFile(cloud);
    EXPECT_TRUE(directoryEntries(dir).empty());
}

// A point without data, when one variable is declared, is refused. After that even a valid point
// is refused, finish fails and nothing is left on disk.
TEST_F(PtcWriter, RefusedPointFailsTheFile) {
    const std::string path = pathOf("cloud.ptc");
    const char* types[] = {"color"};
    const char* names[] = {"Cs"};
    PtcPointCloud cloud = PtcCreatePointCloudFile(path.c_str(), 1, types, names, nullptr, nullptr, nullptr);
    ASSERT_NE(cloud, nullptr);
    float p[] = {1, 2, 3}, n[] = {0, 0, 1}, cs[] = {1, 0, 0};
    ASSERT_EQ(PtcWriteDataPoint(cloud, p, n, 1, cs), 1);
    EXPECT_EQ(PtcWriteDataPoint(cloud, p, n, 1, nullptr), 0) << "data missing";
    EXPECT_EQ(PtcWriteDataPoint(cloud, p, n, 1, cs), 0) << "the file stays failed";
    EXPECT_EQ(PtcFinishPointCloudFile(cloud), 0);
    EXPECT_TRUE(directoryEntries(dir).empty());
}

}  // namespace
}  // namespace furlo::ptc
