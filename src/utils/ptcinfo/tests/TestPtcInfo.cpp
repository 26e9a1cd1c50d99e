// Runs the furlo-ptcinfo executable on clouds written here.
#include "pointcloud.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct ToolRun {
    // -1 also covers a failed popen and a child that did not exit normally.
    int status = -1;
    std::string output;
};

// Runs the tool with `args` (already shell-quoted); captures its standard
// output, or its standard error when `errors` is set.
ToolRun runTool(const std::string& args, bool errors = false) {
    const std::string command =
        std::string("'") + FURLO_PTCINFO_PATH + "' " + args + (errors ? " 2>&1 >/dev/null" : " 2>/dev/null");
    ToolRun run;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char chunk[4096];
    // Reads until end of file, 4096 bytes at a time.
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) run.output.append(chunk, n);
    const int rc = ::pclose(pipe);
    run.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return run;
}

// Wraps the path in single quotes so the shell keeps spaces in it as one word.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::size_t fieldCount(const std::string& line) {
    std::istringstream in(line);
    std::size_t n = 0;
    // Counts fields separated by whitespace.
    for (std::string field; in >> field;) ++n;
    return n;
}

class PtcInfoTool : public ::testing::Test {
protected:
    void SetUp() override {
        // FURLO_TEST_TMP chooses the root when it is set and not empty; otherwise the system
        // temporary directory is used.
        const char* root = std::getenv("FURLO_TEST_TMP");
        dir = fs::path(root && *root ? root : fs::temp_directory_path().string()) /
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Each test gets a directory named after it, emptied first so earlier runs leave nothing
        // behind.
        fs::remove_all(dir);
        fs::create_directories(dir);
        cloud = dir / "three.ptc";
        writeThreePoints(cloud);
    }

    // Points (i+1, 2(i+1), 3(i+1)) with _area 10 i and Cs (i, 0, 1).
    static void writeThreePoints(const fs::path& path) {
        const char* types[] = {"float", "color"};
        const char* names[] = {"_area", "Cs"};
        PtcPointCloud out =
            PtcCreatePointCloudFile(path.c_str(), 2, types, names, nullptr, nullptr, nullptr);
        ASSERT_NE(out, nullptr);
        for (int i = 0; i < 3; ++i) {
            const float k = static_cast<float>(i + 1);
            // The points are (1, 2, 3), (2, 4, 6) and (3, 6, 9), which gives the bbox checked
            // below. Data is _area 10i followed by Cs (i, 0, 1), so 4 floats per point.
            float p[] = {k, 2 * k, 3 * k}, n[] = {0, 0, 1}, data[] = {10.0f * i, static_cast<float>(i), 0, 1};
            ASSERT_EQ(PtcWriteDataPoint(out, p, n, 0.5f, data), 1);
        }
        ASSERT_EQ(PtcFinishPointCloudFile(out), 1);
    }

    fs::path dir;
    fs::path cloud;
};

TEST_F(PtcInfoTool, PrintsTheHeader) {
    const ToolRun run = runTool(quoted(cloud));
    ASSERT_EQ(run.status, 0);
    EXPECT_NE(run.output.find("points:    3\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("bbox:      min (1 2 3) max (3 6 9)\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("datasize:  4 floats per point\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("variables: 2\n  float _area\n  color Cs\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("0: P"), std::string::npos) << "no points unless asked for";
}

TEST_F(PtcInfoTool, PrintsTheFirstPoints) {
    const ToolRun run = runTool("--points 2 " + quoted(cloud));
    ASSERT_EQ(run.status, 0);
    EXPECT_NE(run.output.find("\n0: P (1 2 3) N (0 0 1) radius 0.5 data 0 0 0 1\n"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("\n1: P (2 4 6) N (0 0 1) radius 0.5 data 10 1 0 1\n"), std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("\n2: P"), std::string::npos) << run.output;

    // 100 is more than the cloud holds; the run must still succeed.
    EXPECT_EQ(runTool("--points 100 " + quoted(cloud)).status, 0) << "asking for more points than there are";
}

TEST_F(PtcInfoTool, WritesTheCloudAsPly) {
    const ToolRun run = runTool("--ply " + quoted(cloud));
    ASSERT_EQ(run.status, 0);
    const std::vector<std::string> out = lines(run.output);
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[0], "ply");
    EXPECT_EQ(out[1], "format ascii 1.0");
    EXPECT_EQ(out[2], "element vertex 3");

    std::size_t properties = 0, end = 0;
    while (end < out.size() && out[end] != "end_header") properties += out[end++].rfind("property ", 0) == 0;
    ASSERT_LT(end, out.size()) << run.output;
    EXPECT_EQ(properties, 7u + 4u) << "x y z nx ny nz radius, _area and three for Cs";
    ASSERT_EQ(out.size() - end - 1, 3u) << run.output;
    for (std::size_t i = end + 1; i < out.size(); ++i) EXPECT_EQ(fieldCount(out[i]), properties) << out[i];
    // The third vertex, i = 2: position, normal, radius 0.5, _area 20, Cs 2 0 1.
    EXPECT_EQ(out[end + 3], "3 6 9 0 0 1 0.5 20 2 0 1");
}

TEST_F(PtcInfoTool, ExitStatusTellsUnreadableFilesFromBadCommandLines) {
    // A file with the .ptc name but text contents.
    std::ofstream(dir / "text.ptc") << "not a point cloud";
    const struct {
        const char* what;
        std::string args;
        int status;
    } cases[] = {
        {"missing file", quoted(dir / "missing.ptc"), 1},
        {"not a point cloud", quoted(dir / "text.ptc"), 1},
        {"no file", "", 2},
        {"unknown option", "--bogus " + quoted(cloud), 2},
        {"--points without a count", quoted(cloud) + " --points", 2},
        {"--points with a word", "--points many " + quoted(cloud), 2},
        {"--points negative", "--points -1 " + quoted(cloud), 2},
        {"two files", quoted(cloud) + " " + quoted(cloud), 2},
        {"--ply with --points", "--ply --points 1 " + quoted(cloud), 2},
    };
    // Status 1 marks files that cannot be read and status 2 marks bad command lines, and both must
    // print the tool's prefix to stderr.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // errors = true captures stderr and discards stdout.
        const ToolRun run = runTool(c.args, true);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.output.find("furlo-ptcinfo: "), std::string::npos) << "stderr: " << run.output;
    }
}

}  // namespace
