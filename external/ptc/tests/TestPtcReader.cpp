/*
 * Tests the reader against files built byte by byte rather than by the writer. The same two-point
 * cloud is read back field by field in each header version, single damages to it must make opening
 * fail, and bytes past the declared points are ignored.
 */
#include "pointcloud.h"
#include "PtcTestUtil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace furlo::ptc {
namespace {

namespace fs = std::filesystem;
using namespace furlo::ptc::test;

// A two-point cloud with "float _area" and "color Cs" laid out by hand for the
// given version. Fields that readers skip hold 999 so that a misplaced read
// shows up.
std::string handMadeCloud(std::int32_t version) {
    // Layout: magic, int32 version, point count stored as a double, then the bounding box as six
    // floats.
    std::string b = "pptc";
    appendValue(b, version);
    appendValue(b, 2.0);
    for (float v : {-1.0f, 0.0f, 2.0f, 4.0f, 5.0f, 3.0f}) appendValue(b, v);
    // Version 1 adds 4 skipped floats and version 2 a further 33, so a version 2 header holds 37
    // floats of 999 after the box.
    const int skippedAfterBox = (version >= 1 ? 4 : 0) + (version >= 2 ? 1 + 32 : 0);
    for (int i = 0; i < skippedAfterBox; ++i) appendValue(b, 999.0f);
    // world2eye holds 0..15 and world2ndc holds 20..35, so the tests can check element 15 of one
    // and element 0 of the other.
    for (int i = 0; i < 16; ++i) appendValue(b, static_cast<float>(i));
    for (int i = 0; i < 16; ++i) appendValue(b, static_cast<float>(20 + i));
    for (float v : {320.0f, 240.0f, 100.0f}) appendValue(b, v);
    // Two variables and a data size of 4 floats: one for the float plus three for the color.
    appendValue(b, std::int32_t{2});
    appendValue(b, std::int32_t{4});
    b += "float _area\ncolor Cs\n";
    if (version >= 1) {
        appendValue(b, 999.0f);
        appendValue(b, 999.0f);
    }
    const struct {
        float p[3];
        std::uint16_t phi, z;
        float r, data[4];
    } points[] = {{{-1, 5, 2}, 32768, 65535, 0.5f, {1, 2, 3, 4}}, {{4, 0, 3}, 65535, 65535, 0.25f, {5, 6, 7, 8}}};
    for (const auto& p : points) {
        for (float v : p.p) appendValue(b, v);
        appendValue(b, p.phi);
        appendValue(b, p.z);
        appendValue(b, p.r);
        for (float v : p.data) appendValue(b, v);
    }
    return b;
}

class PtcReader : public ::testing::Test {
protected:
    void SetUp() override { dir = freshTestDirectory(); }
    fs::path dir;
};

TEST_F(PtcReader, ReadsEveryKnownVersion) {
    for (std::int32_t version : {0, 1, 2}) {
        SCOPED_TRACE("version " + std::to_string(version));
        const fs::path path = dir / ("v" + std::to_string(version) + ".ptc");
        writeFileBytes(path, handMadeCloud(version));

        // Built inside the loop so each version's handle is closed before the next file is
        // written.
        OpenedCloud read(path);
        ASSERT_NE(read.handle(), nullptr);
        ASSERT_EQ(read.nvars(), 2);
        EXPECT_EQ(read.type(0) + " " + read.name(0), "float _area");
        EXPECT_EQ(read.type(1) + " " + read.name(1), "color Cs");
        EXPECT_EQ(read.infoInt("npoints"), 2);
        EXPECT_EQ(read.infoInt("datasize"), 4);
        EXPECT_EQ(read.infoFloats("bbox", 6), (std::vector<float>{-1, 0, 2, 4, 5, 3}));
        EXPECT_EQ(read.infoFloats("world2eye", 16)[15], 15.0f);
        EXPECT_EQ(read.infoFloats("world2ndc", 16)[0], 20.0f);
        EXPECT_EQ(read.infoFloats("format", 3), (std::vector<float>{320, 240, 100}));

        float p[3], n[3], r, data[4];
        ASSERT_EQ(PtcReadDataPoint(read.handle(), p, n, &r, data), 1);
        EXPECT_EQ(std::vector<float>(p, p + 3), (std::vector<float>{-1, 5, 2}));
        EXPECT_NEAR(n[2], 1.0f, 1e-6f);
        EXPECT_EQ(r, 0.5f);
        EXPECT_EQ(std::vector<float>(data, data + 4), (std::vector<float>{1, 2, 3, 4}));

        ASSERT_EQ(PtcReadDataPoint(read.handle(), p, n, &r, data), 1);
        EXPECT_EQ(std::vector<float>(n, n + 3), (std::vector<float>{0, 0, 0}));
        EXPECT_EQ(std::vector<float>(data, data + 4), (std::vector<float>{5, 6, 7, 8}));
        // A third read fails because the header declares only two points.
        EXPECT_EQ(PtcReadDataPoint(read.handle(), p, n, &r, data), 0);
    }
}

TEST_F(PtcReader, RejectsDamagedFiles) {
    const std::string good = handMadeCloud(0);
    // Version 0 offsets: 4 magic + 4 version + 8 count + 24 box + 64 + 64 matrices + 12 format =
    // 180, where nvars sits. The data size follows at 184, and the variable lines start at 188.
    constexpr std::size_t nvarsAt = 180, variablesAt = 188;
    // 188 plus the 21 bytes of the two variable lines puts the first point at 209.
    const std::size_t pointsAt = variablesAt + std::string("float _area\ncolor Cs\n").size();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each case damages one thing. The point count is the double at offset 8, and 3 claims one
    // point more than the file holds. Offset 100 lies inside world2eye (bytes 104..167).
    // variablesAt + 5 is the blank after "float". pop_back removes the last byte of the second
    // point.
    const struct {
        const char* what;
        std::function<void(std::string&)> damage;
    } cases[] = {
        {"bad magic", [](std::string& b) { b[3] = 'x'; }},
        {"version 3", [](std::string& b) { putAt(b, 4, std::int32_t{3}); }},
        {"negative version", [](std::string& b) { putAt(b, 4, std::int32_t{-1}); }},
        {"one point more than present", [](std::string& b) { putAt(b, 8, 3.0); }},
        {"absurd point count", [](std::string& b) { putAt(b, 8, 1e300); }},
        {"negative point count", [](std::string& b) { putAt(b, 8, -1.0); }},
        {"fractional point count", [](std::string& b) { putAt(b, 8, 1.5); }},
        {"NaN point count", [nan](std::string& b) { putAt(b, 8, nan); }},
        {"negative variable count", [](std::string& b) { putAt(b, nvarsAt, std::int32_t{-1}); }},
        {"absurd variable count", [](std::string& b) { putAt(b, nvarsAt, std::int32_t{1 << 30}); }},
        {"more variables than lines", [](std::string& b) { putAt(b, nvarsAt, std::int32_t{3}); }},
        {"data size not matching the types", [](std::string& b) { putAt(b, nvarsAt + 4, std::int32_t{3}); }},
        {"negative data size", [](std::string& b) { putAt(b, nvarsAt + 4, std::int32_t{-4}); }},
        {"unknown variable type", [](std::string& b) { b.replace(variablesAt, 5, "flaot"); }},
        {"variable line without a blank", [](std::string& b) { b[variablesAt + 5] = '_'; }},
        {"truncated in the magic", [](std::string& b) { b.resize(2); }},
        {"truncated in a matrix", [](std::string& b) { b.resize(100); }},
        {"truncated in the variable lines", [](std::string& b) { b.resize(variablesAt + 7); }},
        {"no points at all", [pointsAt](std::string& b) { b.resize(pointsAt); }},
        {"last point cut short", [](std::string& b) { b.pop_back(); }},
        {"empty file", [](std::string& b) { b.clear(); }},
    };
    // Every case reuses one file name; writeFileBytes truncates it each time.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = good;
        c.damage(bytes);
        const fs::path path = dir / "damaged.ptc";
        writeFileBytes(path, bytes);
        OpenedCloud read(path);
        EXPECT_EQ(read.handle(), nullptr);
    }
}

TEST_F(PtcReader, RejectsMissingFileAndDirectory) {
    // A folder given as the path must also fail to open.
    EXPECT_EQ(OpenedCloud(dir / "missing.ptc").handle(), nullptr);
    EXPECT_EQ(OpenedCloud(dir).handle(), nullptr);
}

TEST_F(PtcReader, IgnoresBytesAfterTheDeclaredPoints) {
    const fs::path path = dir / "trailing.ptc";
    // Appends 100 bytes of 0x7f after the second point; reading still stops after the two declared
    // points.
    writeFileBytes(path, handMadeCloud(0) + std::string(100, '\x7f'));
    OpenedCloud read(path);
    ASSERT_NE(read.handle(), nullptr);
    float p[3], n[3], r, data[4];
    EXPECT_EQ(PtcReadDataPoint(read.handle(), p, n, &r, data), 1);
    EXPECT_EQ(PtcReadDataPoint(read.handle(), p, n, &r, data), 1);
    EXPECT_EQ(PtcReadDataPoint(read.handle(), p, n, &r, data), 0);
}

}  // namespace
}  // namespace furlo::ptc
