// furlo-frames as users run it: one cache, a range of frames, one point
// cloud per frame, the same clouds as separate furlo2ptc runs.
#include "CacheAuthoring.h"
#include "FramesCommandLine.h"
#include "FurCacheWriter.h"

#include "CloudPoints.h"
#include "GeoTestUtil.h"
#include "RunProcess.h"
#include "TestDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

/// Writes `text` to `path`.
void writeText(const fs::path& path, const std::string& text)
{
    // The default open mode replaces any earlier contents of the file.
    std::ofstream(path) << text;
}

/// Guide curves over the square whose tips sway with the frame.
std::string guideCurves(float sway)
{
    std::string text;
    // Writes three guides of 4 vertices each as OBJ text: a root on the square, then 3 vertices at
    // x = 0.25 + sway * v and y = 0.1 * v. With sway 0.2 the tip lands at x = 0.85, y = 0.3.
    for (const char* root : {"0.25 0 0.25", "0.75 0 0.75", "0.25 0 0.75"}) {
        text += std::string("v ") + root + "\n";
        for (int v = 1; v <= 3; ++v)
            text += "v " + std::to_string(0.25f + sway * float(v)) + " " + std::to_string(0.1f * float(v)) + " " +
                    std::to_string(0.5f) + "\n";
    }
    // OBJ indices start at 1, so each "l" line joins the 4 vertices of one guide: 1-4, 5-8, 9-12.
    return text + "l 1 2 3 4\nl 5 6 7 8\nl 9 10 11 12\n";
}

/// Over frames 1 to 4: a square of skin that rises with time, a guide set
/// that sways, and fur grown along the guides whose length follows $F and
/// which a scraggle node roughens.
QZ::GeoContainer::Ptr animatedFur(const fs::path& directory, const char* growType = "grow")
{
    // A single quad over the unit square at y = 0.
    writeText(directory / "skin.obj", "v 0 0 0\nv 1 0 0\nv 1 0 1\nv 0 0 1\nf 1 4 3 2\n");
    // growType is spliced into grow1's type, so a caller can pass an unknown type and break the
    // graph. Lengths follow $F from 0.1 * F to 0.1 * F + 0.05, so at frame 4 fibres are 0.4 to
    // 0.45 long.
    writeText(directory / "graph.xml", std::string(R"(<furlo root="scraggle1" seed="3"/>
        <import1 type="import"><id type="1" value="1"/><geometry type="4" value="skin"/></import1>
        <import2 type="import"><id type="1" value="6"/><geometry type="4" value="guides"/>
            <type type="1" value="2"/></import2>
        <scatter1 type="scatter"><id type="1" value="2"/><input0 type="8" value="1"/>
            <densityMultiplier type="3" value="200"/></scatter1>
        <grow1 type=")") + growType + R"("><id type="1" value="3"/><input0 type="8" value="2"/>
            <input1 type="8" value="6"/><segmentCount type="1" value="4"/><lengthMin type="3" value="0.1 * $F"/>
            <lengthMax type="3" value="0.1 * $F + 0.05"/></grow1>
        <width1 type="width"><id type="1" value="4"/><input0 type="8" value="3"/></width1>
        <scraggle1 type="scraggle"><id type="1" value="5"/><input0 type="8" value="4"/>
            <scraggle type="3" value="0.05"/></scraggle1>)");
    // The request combines the skin mesh, a guide set with a radius of influence of 1, the graph
    // file, and frames up to 4.
    furlo::CacheRequest request;
    request.meshPath = (directory / "skin.obj").string();
    request.mesh.name = "skin";
    request.guides.name = "guides";
    request.guidesPath = (directory / "guides.obj").string();
    request.guides.guideSet = true;
    request.guides.radiusOfInfluence = 1.0f;
    request.graphPath = (directory / "graph.xml").string();
    request.lastFrame = 4;
    // Frame 1 reads the straight guides at guidesPath. Frames 2 to 4 each add a sample file with
    // sway 0.1 * frame, for example 0.3 at frame 3.
    writeText(request.guidesPath, guideCurves(0.0f));
    for (int frame = 2; frame <= 4; ++frame) {
        const fs::path later = directory / ("guides." + std::to_string(frame) + ".obj");
        writeText(later, guideCurves(0.1f * float(frame)));
        request.guideSamples.push_back({frame, later.string()});
    }
    QZ::GeoContainer::Ptr cache = furlo::makeCache(request);

    // Sampled at the first and last frame only, so the frames between read
    // interpolated points. These heights round differently when frame 3 is
    // interpolated from a sample kept at frame 2 instead of from frames 1
    // and 4: a run that let frame 2 leave its sample behind would show it.
    const QZ::GeoObject::Ptr skin = cache->object("skin");
    const std::vector<QZ::V3f> rest = valuesOf<QZ::V3f>(*skin, "P");
    // A new time-varying P holds samples only at frames 1 and 4 and replaces the skin P that
    // makeCache stored.
    auto p = boost::make_shared<QZ::Attribute<QZ::V3f>>(QZ::TemporalVarying);
    // Each point rises in y by rise * x, so the corners at x = 1 stand at 0.0311 at frame 1 and
    // 0.4543 at frame 4.
    for (const auto& [frame, rise] : {std::pair<int, float>{1, 0.0311f}, {4, 0.4543f}}) {
        std::vector<QZ::V3f>& points = p->writableValues(float(frame));
        for (const QZ::V3f& point : rest)
            points.push_back(point + QZ::V3f(0.0f, rise * point.x, 0.0f));
    }
    skin->setAttribute("P", p);
    return cache;
}

class FurloFrames : public ::testing::Test
{
protected:
    void SetUp() override
    {
        directory = freshTestDirectory("furlo-frames");
        cache = file("fur.fur");
        // Every test starts with the animated cache written; the ASSERT aborts the test if writing
        // fails.
        ASSERT_TRUE(QZ::writeFurCache(*animatedFur(directory), cache));
    }

    RunResult frames(const std::vector<std::string>& args)
    {
        // Runs the furlo-frames tool in the test directory, as the furlo2ptc helper below does for
        // that tool.
        return runProcess(FURLO_FRAMES_PATH, args, directory);
    }

    RunResult furlo2ptc(const std::vector<std::string>& args)
    {
        return runProcess(FURLO2PTC_PATH, args, directory);
    }

    std::string file(const std::string& name) const { return (directory / name).string(); }

    fs::path directory;
    std::string cache;
};

} // namespace

// Each frame's cloud must be byte-identical to a separate furlo2ptc run at time frame + offset.
// Case 2, for example, runs frames 2 and 4 with offset -0.5, at times 1.5 and 3.5.
TEST_F(FurloFrames, OneRunWritesWhatSeparateRunsWrite)
{
    struct Case { std::vector<std::string> options; std::vector<std::string> times; std::vector<int> frames; };
    const Case cases[] = {
        {{"--frames", "1-4"}, {"1", "2", "3", "4"}, {1, 2, 3, 4}},
        {{"-f", "2-5x2", "--offset", "-0.5", "-a", "-m", "3", "-d", "0.5"}, {"1.5", "3.5"}, {2, 4}},
        {{"--frames", "2", "--radius", "0.01"}, {"2"}, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[1]);
        // The output directory is emptied for each case, so the count at the end sees only this
        // case's files.
        fs::remove_all(directory / "out");
        fs::create_directory(directory / "out");
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {cache, file("out/frame.%03d.ptc")});
        const RunResult together = frames(args);
        EXPECT_EQ(together.status, 0);
        EXPECT_EQ(together.err, "");
        EXPECT_EQ(together.out, "");

        std::vector<std::string> separate;
        for (size_t i = 0; i < c.frames.size(); ++i) {
            // The single-run arguments drop the first two entries, the frame option and its range,
            // and keep the rest.
            std::vector<std::string> single(c.options.begin() + 2, c.options.end());
            for (auto it = single.begin(); it != single.end();)
                it = *it == "--offset" ? single.erase(it, it + 2) : it + 1;
            single.insert(single.end(), {"--time", c.times[i], cache, file("single.ptc")});
            ASSERT_EQ(furlo2ptc(single).status, 0);
            char name[32];
            // Builds the name the %03d pattern gives; frame 2, for example, becomes
            // "out/frame.002.ptc".
            std::snprintf(name, sizeof name, "out/frame.%03d.ptc", c.frames[i]);
            separate.push_back(readWholeFile(directory / "single.ptc"));
            EXPECT_EQ(readWholeFile(directory / name), separate.back()) << name;
            EXPECT_FALSE(readCloudPoints(file(name)).empty());
        }
        // Successive frames must produce different clouds, so a run that repeated one frame would
        // fail here.
        for (size_t i = 1; i < separate.size(); ++i)
            EXPECT_NE(separate[i], separate[i - 1]) << "the frames differ";
        // Exactly one file per frame may land in out.
        EXPECT_EQ(size_t(std::distance(fs::directory_iterator(directory / "out"), fs::directory_iterator())),
                  c.frames.size());
    }
}

// dir2 is never created, so only frame 2's output cannot be opened. The other frames still write,
// the status is 5, and a closing line counts the failures and lists the failed frame numbers.
TEST_F(FurloFrames, AFrameThatCannotBeWrittenDoesNotStopTheOthers)
{
    fs::create_directory(directory / "dir1");
    fs::create_directory(directory / "dir3");
    const RunResult result = frames({"--frames", "1-3", cache, file("dir%d/out.ptc")});
    EXPECT_EQ(result.status, 5);
    EXPECT_NE(result.err.find("ERROR Frame 2: " + file("dir2/out.ptc") + " could not be written!"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("ERROR 1 of 3 frames failed: 2."), std::string::npos) << result.err;
    // Frames that succeed are not mentioned on standard error.
    EXPECT_EQ(result.err.find("Frame 1"), std::string::npos) << result.err;
    for (const char* written : {"dir1/out.ptc", "dir3/out.ptc"})
        EXPECT_FALSE(readCloudPoints(file(written)).empty()) << written;
}

// Whole-run failures: a missing input writes no clouds, while an unreadable cache or a graph error
// still leaves one empty cloud per frame. The statuses, 4 and 6, match furlo2ptc's.
TEST_F(FurloFrames, FailuresOfTheWholeRunEndWithTheirStatus)
{
    std::ofstream(file("notes.fur")) << "not a fur cache";
    ASSERT_TRUE(QZ::writeFurCache(*animatedFur(directory, "grows"), file("broken.fur")));
    struct Case { const char* name; std::string input; int status; std::string message; size_t clouds; };
    const Case cases[] = {
        {"missing input", file("missing.fur"), 4, "Input file does not exist, please check your input!", 0},
        {"not a cache", file("notes.fur"), 4, "doesn't appear to be the correct format!", 2},
        {"node errors", file("broken.fur"), 6, "Frame 2: the graph reported errors; " + file("out/2.ptc") +
                                                   " holds what evaluated.", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(directory / "out");
        fs::create_directory(directory / "out");
        const RunResult result = frames({"--frames", "1-2", c.input, file("out/%d.ptc")});
        EXPECT_EQ(result.status, c.status);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        size_t clouds = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator(directory / "out")) {
            // Every cloud written in these cases must hold no points.
            EXPECT_TRUE(readCloudPoints(entry.path().string()).empty()) << entry.path();
            ++clouds;
        }
        EXPECT_EQ(clouds, c.clouds);
    }
}

// Each bad line must end with status 2, nothing on standard output, one line on standard error
// naming the reason, and no file in out. "1-1000000", for example, breaks the 100000-frame limit.
TEST_F(FurloFrames, BadCommandLinesEndWithStatusTwoAndWriteNothing)
{
    fs::create_directory(directory / "out");
    const std::string pattern = file("out/%d.ptc");
    struct Case { std::vector<std::string> args; const char* reason; };
    const Case cases[] = {
        {{"--frames", "5-1", cache, pattern}, "ends before it starts"},
        {{"--frames", "1-5x0", cache, pattern}, "a step of at least 1"},
        {{"--frames", "one-five", cache, pattern}, "is not FIRST-LAST"},
        {{"--frames", "1-1000000", cache, pattern}, "more than 100000 frames"},
        {{cache, pattern}, "--frames is required"},
        {{"--frames", "1-2", cache}, "an input cache and an output name are required, 1 given"},
        {{"--frames", "1-2", cache, file("out/same.ptc")}, "holds no frame number"},
        {{"--frames", "1-2", cache, file("out/%s.ptc")}, "cannot be used: only one frame number"},
        {{"--frames", "1-2", "--time", "3", cache, pattern}, "unrecognised option '--time'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        const RunResult result = frames(c.args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("ERROR Invalid command line: "), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
        // Counting newlines confirms that the error occupies exactly one line.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
    EXPECT_TRUE(fs::is_empty(directory / "out"));

    // One frame may go to a name without a number.
    EXPECT_EQ(frames({"--frames", "3", cache, file("same.ptc")}).status, 0);
    // A single frame may go to a name without a number; the "holds no frame number" refusal
    // applies only to ranges of more than one frame.
    EXPECT_FALSE(readCloudPoints(file("same.ptc")).empty());
}

// furlo-frames exits with 0 after --help, whereas furlo2ptc exits with 1. The reversed range and
// the missing output after it are not reported.
TEST_F(FurloFrames, HelpPrintsTheUsageOnly)
{
    const RunResult result = frames({"--help", "--frames", "9-1", "missing.fur"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.rfind("furlo-frames [options] --frames FIRST-LAST[xSTEP] input.fur out.%04d.ptc\n", 0), 0u);
    EXPECT_NE(result.out.find("--offset"), std::string::npos);
}

// Valid texts expand, through count() and frame(i), to the frames listed. A step jumps from the
// first frame and stops at or before the last: "1-10x4" gives 1, 5, 9, and "-2-100000x50000" gives
// -2, 49998, 99998.
TEST(FrameRange, ReadsRangesAndRefusesTheRest)
{
    struct Valid { const char* text; std::vector<int> frames; };
    const Valid valid[] = {
        {"1-4", {1, 2, 3, 4}}, {"1-10x4", {1, 5, 9}}, {"7", {7}}, {"-3--1", {-3, -2, -1}},
        {"-1-1", {-1, 0, 1}}, {"5-5x9", {5}}, {"-2-100000x50000", {-2, 49998, 99998}},
    };
    for (const Valid& v : valid) {
        furlo::FrameRange range;
        std::string problem;
        ASSERT_TRUE(furlo::parseFrameRange(v.text, range, problem)) << v.text << ": " << problem;
        std::vector<int> frames;
        for (size_t i = 0; i < range.count(); ++i)
            frames.push_back(range.frame(i));
        EXPECT_EQ(frames, v.frames) << v.text;
    }
    // These texts must be rejected: empty or partial ranges, zero, negative or missing steps,
    // reversed ranges, stray spaces or signs, and counts above 100000, such as "0-100000", which
    // spans 100001 frames.
    for (const char* text : {"", "1-", "-", "1-4x", "1-4x-1", "1-4x0", "4-1", "1..4", "1-4 ", " 1-4", "+1-4",
                             "1-4y2", "0x10-1", "1-99999999999", "0-100000", "-2147483648-2147483647"}) {
        furlo::FrameRange range;
        // 42 is a marker: a failed parse must leave `range` as it was and fill `problem`.
        range.first = 42;
        std::string problem;
        EXPECT_FALSE(furlo::parseFrameRange(text, range, problem)) << text;
        EXPECT_FALSE(problem.empty()) << text;
        EXPECT_EQ(range.first, 42) << "left as it was for " << text;
    }
}
