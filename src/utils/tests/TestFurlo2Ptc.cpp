// furlo2ptc as users run it: exit status, console streams and log file.
#include "FurCacheWriter.h"
#include "pointcloud.h"

#include "CloudPoints.h"
#include "GeoTestUtil.h"
#include "RunProcess.h"
#include "TestDirectory.h"

#include <gtest/gtest.h>


#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Matches the time stamp that opens each log line, in the asctime layout with a space-padded day
// of month, plus the one space after the closing bracket; a matched stamp is always 27 characters
// long.
const char* const stamp = R"(\[(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d \d\d:\d\d:\d\d \d{4}\] )";

/// True when `line` is a complete error line: time stamp, module, version,
/// "ERROR " and exactly `message`.
bool isErrorLine(const std::string& line, const std::string& message, const char* module = "Furlo")
{
    std::smatch match;
    // Anchored with ^, so the stamp must open the line; a progress line or any plain text fails
    // here.
    if (!std::regex_search(line, match, std::regex(std::string("^") + stamp)))
        return false;
    // Everything after the stamp is compared whole, starting at the module name (offset 27, the
    // stamp's length). Extra text on either side of the message, or a different module name, fails
    // the check.
    return line.substr(size_t(match.length(0))) == std::string(module) + " 2.1.6: ERROR " + message;
}

// Fixture for tests that start the built tool as a separate process. Each test checks the exit
// status, standard output, standard error and the files left in a per-test directory.
class Furlo2Ptc : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The checks that an output file does not exist rely on this directory holding nothing
        // from an earlier test.
        directory = freshTestDirectory("furlo2ptc");
    }

    /// Runs the tool with `args`; `environment` is prefixed to the command
    /// (TAZMER_LOG_FILE is unset unless it names it).
    RunResult run(const std::vector<std::string>& args, const std::string& environment = "")
    {
        // Tests pass relative names such as "out.ptc" and then look for file("out.ptc"), so they
        // rely on the process running in `directory`.
        return runProcess(FURLO2PTC_PATH, args, directory, environment);
    }

    // Absolute path of `name` inside the test directory, used both as a tool argument and for
    // checking what was written.
    std::string file(const std::string& name) const { return (directory / name).string(); }

    fs::path directory;
};

} // namespace

// --help wins over everything else on the line. The time option, the missing input and the output
// name are ignored, nothing goes to standard error, no output file is created, and the status is
// 1.
TEST_F(Furlo2Ptc, HelpPrintsOnlyTheOptionTableAndExitsWithOne)
{
    const RunResult result = run({"--help", "--time", "3", "missing.fur", "out.ptc"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "");
    // rfind with position 0 only accepts a match starting at index 0, so this asserts that the
    // output begins with the usage header.
    EXPECT_EQ(result.out.rfind("Program Usage::\n", 0), 0u);
    EXPECT_NE(result.out.find("number of threads to use, 0 for maximum"), std::string::npos);
    EXPECT_FALSE(fs::exists(file("out.ptc")));
}

TEST_F(Furlo2Ptc, MissingPathsAreReportedInOrderWithTheInputStatus)
{
    const std::string needsTwo = "The input-output flag requires two parameters [input file.fur] [output file.ptc] - "
                                 "please correct the command line options passed.";
    const std::string noInput = "Input file does not exist, please check your input!";
    std::ofstream(file("exists.fur")) << "x";

    // With fewer than two paths, the argument error is logged first and the input check still runs
    // after it. Three paths draw only the input error, so the extra path is not reported. A
    // directory given as input counts as missing.
    struct Case { std::vector<std::string> args; std::vector<std::string> messages; } cases[] = {
        {{}, {needsTwo, noInput}},
        {{file("exists.fur")}, {needsTwo, noInput}},
        {{"a", "b", "c"}, {noInput}},
        {{file("exists.fur"), file("out.ptc"), "c"}, {noInput}},
        {{file("missing.fur"), file("out.ptc")}, {noInput}},
        {{directory.string(), file("out.ptc")}, {noInput}},
    };
    for (const Case& c : cases) {
        const RunResult result = run(c.args);
        // Every case, including the argument-count error, ends with status 4, the input status,
        // and leaves standard output empty.
        EXPECT_EQ(result.status, 4);
        EXPECT_EQ(result.out, "");
        const std::vector<std::string> got = lines(result.err);
        // ASSERT stops the whole test here, so later cases are skipped once one case logs the
        // wrong number of lines. The message order is then checked line by line.
        ASSERT_EQ(got.size(), c.messages.size()) << result.err;
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(isErrorLine(got[i], c.messages[i])) << got[i];
        EXPECT_FALSE(fs::exists(file("out.ptc")));
    }
}

// Four kinds of malformed line are tried: an unknown long option, a non-numeric time, the short
// "-t" form and --density with no value. Each must end with status 2 and exactly one error line,
// which is searched for rather than matched, since the stamp is not checked.
TEST_F(Furlo2Ptc, MalformedCommandLinesEndWithStatusTwo)
{
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--bogus", "a", "b"}, {"--time", "noon", "a", "b"}, {"-t", "2", "a", "b"}, {"--density"}}) {
        const RunResult result = run(args);
        EXPECT_EQ(result.status, 2) << args.front();
        EXPECT_EQ(result.out, "");
        ASSERT_EQ(lines(result.err).size(), 1u) << result.err;
        EXPECT_NE(result.err.find("Furlo 2.1.6: ERROR Invalid command line: "), std::string::npos) << result.err;
    }
}

// Both runs point TAZMER_LOG_FILE at a file that already holds one line. After two failed runs it
// must hold that line and then one error line per run, so the log is appended to rather than
// truncated.
TEST_F(Furlo2Ptc, LogFileIsAppendedAcrossRuns)
{
    const std::string log = file("furlo.log");
    std::ofstream(log) << "earlier line\n";
    const std::string environment = "TAZMER_LOG_FILE=" + shellQuoted(log);
    run({"missing.fur", "out.ptc"}, environment);
    const RunResult second = run({"a", "b", "c"}, environment);

    const std::vector<std::string> logged = lines(readWholeFile(log));
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[0], "earlier line");
    EXPECT_TRUE(isErrorLine(logged[1], "Input file does not exist, please check your input!")) << logged[1];
    // The third log line is compared with the second run's console line only from the first "] "
    // onwards. The two need not carry the same time stamp, but must carry the same module, level
    // and message.
    EXPECT_EQ(logged[2].substr(logged[2].find("] ")), lines(second.err).at(0).substr(lines(second.err)[0].find("] ")));
}

// The log file's directory does not exist. The logging module reports that once under its own
// name, and the tool's own error then reaches standard error only, giving exactly two lines.
TEST_F(Furlo2Ptc, UnopenableLogFileIsReportedOnceThenConsoleOnly)
{
    const std::string log = file("no/such/dir/furlo.log");
    const RunResult result = run({"a", "b", "c"}, "TAZMER_LOG_FILE=" + shellQuoted(log));
    const std::vector<std::string> got = lines(result.err);
    ASSERT_EQ(got.size(), 2u) << result.err;
    // The module argument makes isErrorLine expect "Tazmer Log System" in place of "Furlo".
    EXPECT_TRUE(isErrorLine(got[0], "Can't open log file " + log, "Tazmer Log System")) << got[0];
    EXPECT_TRUE(isErrorLine(got[1], "Input file does not exist, please check your input!")) << got[1];
    EXPECT_EQ(result.status, 4);
}

// A file that exists but is not a fur cache draws status 4 and one format error. The output is
// still written as a point cloud that opens and holds no points and no variables.
TEST_F(Furlo2Ptc, ForeignInputStillWritesAnEmptyPointCloud)
{
    std::ofstream(file("notes.fur")) << "not a fur cache";
    const RunResult result = run({file("notes.fur"), file("out.ptc")});
    EXPECT_EQ(result.status, 4);
    ASSERT_EQ(lines(result.err).size(), 1u) << result.err;
    EXPECT_TRUE(isErrorLine(lines(result.err)[0], file("notes.fur") + " doesn't appear to be the correct format!"))
        << result.err;

    int variables = -1;
    const char** types = nullptr;
    const char** names = nullptr;
    // PtcOpenPointCloudFile fills the variable count and the type and name arrays. `variables`
    // starts at -1, so a call that left it untouched would fail the check for 0.
    PtcPointCloud cloud = PtcOpenPointCloudFile(file("out.ptc").c_str(), &variables, &types, &names);
    ASSERT_TRUE(cloud);
    int count = -1;
    // "npoints" is read the same way, starting from -1, so an unchanged value also fails.
    PtcGetPointCloudInfo(cloud, "npoints", &count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(variables, 0);
    // The cloud is closed before the test ends; ASSERT_TRUE above returns early only when nothing
    // was opened.
    PtcClosePointCloudFile(cloud);
}

// Even with unreadable input, -a makes the written cloud declare exactly one variable, a float
// named "_area"; the run's status is not checked here.
TEST_F(Furlo2Ptc, AreaSwitchDeclaresTheAreaChannel)
{
    std::ofstream(file("notes.fur")) << "not a fur cache";
    run({"-a", file("notes.fur"), file("out.ptc")});
    int variables = -1;
    const char** types = nullptr;
    const char** names = nullptr;
    PtcPointCloud cloud = PtcOpenPointCloudFile(file("out.ptc").c_str(), &variables, &types, &names);
    ASSERT_TRUE(cloud);
    ASSERT_EQ(variables, 1);
    EXPECT_STREQ(types[0], "float");
    EXPECT_STREQ(names[0], "_area");
    PtcClosePointCloudFile(cloud);
}

// Both the input and the output fail here. The output error is still logged, no file appears in
// the missing directory, and the status is 4, whereas EachFailureEndsWithItsOwnStatus expects 5
// for an unwritable output when the cache is valid.
TEST_F(Furlo2Ptc, UnwritableOutputIsReported)
{
    std::ofstream(file("notes.fur")) << "not a fur cache";
    const std::string output = file("missing/out.ptc");
    const RunResult result = run({file("notes.fur"), output});
    EXPECT_EQ(result.status, 4); // the unreadable input outranks the output
    EXPECT_NE(result.err.find("ERROR Error opening " + output + " for writing!"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(output));
}

namespace {

/// A skin of 8 x 8 quads facing up whose points rise with x between times 1 and 2,
/// two guide strands, and a graph document without a root node.
QZ::GeoContainer::Ptr sampleCache()
{
    // 8 x 8 quads need 9 x 9 = 81 grid points, indexed j * 9 + i.
    const int quads = 8, side = quads + 1;
    auto skin = boost::make_shared<QZ::GeoObject>("skin", QZ::KindMesh);
    auto p = skin->createAttribute<QZ::V3f>("P", side * side, QZ::TemporalVarying);
    // P has two samples, at times 1 and 2. At time 1 every y is 0; at time 2 y = 0.25 * i, so the
    // far edge at x = 8 stands at y = 2.
    for (float time : {1.0f, 2.0f}) {
        std::vector<QZ::V3f>& points = p->writableValues(time);
        points.resize(size_t(side * side));
        for (int j = 0; j < side; ++j)
            for (int i = 0; i < side; ++i)
                points[size_t(j * side + i)] = QZ::V3f(float(i), 0.25f * (time - 1.0f) * float(i), float(j));
    }
    // 64 faces of 4 vertices each; gridFaceVertices supplies their vertex indices in the JFirst
    // winding.
    setValues(*skin, "numFaceVertices", std::vector<int>(size_t(quads * quads), 4));
    setValues(*skin, "vertexId", gridFaceVertices(quads, GridWinding::JFirst));

    std::vector<std::vector<QZ::V3f>> curves(2);
    // Each guide has 5 vertices climbing 0.2 in y per vertex, the first leaning toward +z and the
    // second toward -z by 0.05 per vertex.
    for (int v = 0; v < 5; ++v) {
        curves[0].emplace_back(2.0f, 0.2f * float(v), 2.0f + 0.05f * float(v));
        curves[1].emplace_back(6.0f, 0.2f * float(v), 6.0f - 0.05f * float(v));
    }

    auto cache = boost::make_shared<QZ::GeoContainer>();
    cache->setUuid("furlo-demo");
    // The document holds only the furlo settings element and no node elements; the run below
    // expects "No root node set!" from it.
    cache->document().load_string("<furlo root=\"\" graph_owner=\"demo\" seed=\"7\"/>");
    cache->addObject(skin);
    cache->addObject(strands("guides", curves));
    return cache;
}

} // namespace

// --length, --width and --threads are accepted and change nothing. Both runs log the same single
// error, end with status 6, and write byte-identical, non-empty clouds.
TEST_F(Furlo2Ptc, LoadsACacheAndIgnoresTheCompatibilityOptions)
{
    ASSERT_TRUE(QZ::writeFurCache(*sampleCache(), file("demo.fur")));
    const RunResult plain = run({file("demo.fur"), file("plain.ptc")});
    const RunResult extra = run({"--length", "5", "--width", "0.1", "--threads", "4", file("demo.fur"),
                                 file("extra.ptc")});
    for (const RunResult& result : {plain, extra}) {
        EXPECT_EQ(result.status, 6);
        ASSERT_EQ(lines(result.err).size(), 1u) << result.err;
        EXPECT_TRUE(isErrorLine(lines(result.err)[0], "No root node set!")) << result.err;
    }
    EXPECT_EQ(readWholeFile(directory / "plain.ptc"), readWholeFile(directory / "extra.ptc"));
    EXPECT_FALSE(readWholeFile(directory / "plain.ptc").empty());
}

namespace {

/// A unit square of skin with import -> scatter -> grow -> width: 1000 fibres
/// of 5 vertices at the default density.
QZ::GeoContainer::Ptr furredSquare()
{
    auto cache = boost::make_shared<QZ::GeoContainer>();
    // root names width1. Scatter at a density multiplier of 1000 gives the 1000 fibres the tests
    // count, grow with 4 segments gives 5 vertices each, and lengthMin equal to lengthMax fixes
    // every fibre at 0.5.
    cache->document().load_string(R"(<furlo root="width1"/>
        <import1 type="import"><id type="1" value="1"/><geometry type="4" value="skin"/></import1>
        <scatter1 type="scatter"><id type="1" value="2"/><input0 type="8" value="1"/>
            <densityMultiplier type="3" value="1000"/></scatter1>
        <grow1 type="grow"><id type="1" value="3"/><input0 type="8" value="2"/><segmentCount type="1" value="4"/>
            <lengthMin type="3" value="0.5"/><lengthMax type="3" value="0.5"/></grow1>
        <width1 type="width"><id type="1" value="4"/><input0 type="8" value="3"/></width1>)");
    cache->addObject(squareFacingUp("skin"));
    return cache;
}

} // namespace

// --density 0.5 halves the fibre count: 500 fibres of 5 vertices, 2500 points, against 5000
// without it.
TEST_F(Furlo2Ptc, FurFromACachedMeshReachesThePointCloud)
{
    ASSERT_TRUE(QZ::writeFurCache(*furredSquare(), file("square.fur")));
    const RunResult full = run({file("square.fur"), file("full.ptc")});
    const RunResult half = run({"--density", "0.5", file("square.fur"), file("half.ptc")});
    for (const RunResult& result : {full, half}) {
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
    }

    const std::vector<CloudPoint> points = readCloudPoints(file("full.ptc"));
    ASSERT_EQ(points.size(), 1000u * 5u);
    EXPECT_EQ(readCloudPoints(file("half.ptc")).size(), 500u * 5u);
    // Points are stored fibre by fibre, 5 consecutive points each, so fibre k spans indices 5k to
    // 5k + 4.
    for (size_t fibre = 0; fibre < 1000; ++fibre) {
        const CloudPoint& root = points[fibre * 5];
        const CloudPoint& tip = points[fibre * 5 + 4];
        // Widths run from the base width 0.2 at the root to the tip width 0.1.
        EXPECT_NEAR(root.radius, 0.2f, 1e-5f);
        EXPECT_NEAR(tip.radius, 0.1f, 1e-5f);
        // Roots are checked at y = 0 and tips at y = 0.5, the fixed fibre length; the tip gets the
        // looser tolerance.
        EXPECT_NEAR(root.position.y, 0.0f, 1e-5f);
        EXPECT_NEAR(tip.position.y, 0.5f, 1e-4f);
        for (size_t v = 1; v < 5; ++v)
            EXPECT_EQ(points[fibre * 5 + v].normal, root.normal) << "one normal per fibre";
    }
}

// Expected statuses: 0 for a clean run, 4 for a missing or unreadable input, 5 for an output that
// cannot be opened when the input is valid, 6 for any error inside the graph.
TEST_F(Furlo2Ptc, EachFailureEndsWithItsOwnStatus)
{
    std::ofstream(file("notes.fur")) << "not a fur cache";
    // EXPECT_TRUE is used here because gtest's ASSERT macros only work in functions returning
    // void, and this lambda returns the path.
    const auto cacheWith = [&](const std::string& name, const std::function<void(pugi::xml_document&)>& edit) {
        QZ::GeoContainer::Ptr cache = furredSquare();
        edit(cache->document());
        EXPECT_TRUE(QZ::writeFurCache(*cache, file(name)));
        return file(name);
    };
    const auto root = [](pugi::xml_document& d) { return d.child("furlo"); };
    // An edit that changes nothing, giving the unmodified cache that several cases share.
    const std::string clean = cacheWith("clean.fur", [](pugi::xml_document&) {});

    struct Case { const char* name; std::string input; std::string output; int status; std::string message; };
    const Case cases[] = {
        {"clean run", clean, file("out.ptc"), 0, ""},
        {"missing input", file("missing.fur"), file("out.ptc"), 4, "Input file does not exist"},
        {"not a cache", file("notes.fur"), file("out.ptc"), 4, "doesn't appear to be the correct format!"},
        {"output not writable", clean, file("missing/out.ptc"), 5, "for writing!"},
        {"node error", cacheWith("faceset.fur", [](pugi::xml_document& d) {
             // Gives scatter1 a faceSet parameter naming a face set the skin does not have.
             d.child("scatter1").append_child("faceSet").append_attribute("value") = "nowhere";
             d.child("scatter1").child("faceSet").append_attribute("type") = "4";
         }), file("out.ptc"), 6, "( scatter1 in None ) Face set not found!"},
        {"unknown node type", cacheWith("type.fur", [](pugi::xml_document& d) {
             // An unknown node type name is reported with the node's name and the type in quotes.
             d.child("grow1").attribute("type") = "grows";
         }), file("out.ptc"), 6, "( grow1 in None ) Unknown node type \"grows\""},
        {"missing root element", cacheWith("ghost.fur", [&](pugi::xml_document& d) {
             // root then names an element that is not in the document.
             root(d).attribute("root") = "ghost";
         }), file("out.ptc"), 6, "Root node not found: ghost"},
        {"no root setting", cacheWith("noroot.fur", [&](pugi::xml_document& d) {
             root(d).remove_attribute("root");
         }), file("out.ptc"), 6, "No root node set!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = run({c.input, c.output});
        EXPECT_EQ(result.status, c.status);
        // An empty expected message means the run must write nothing at all to standard error.
        if (c.message.empty())
            EXPECT_EQ(result.err, "");
        else
            EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}

// script(1) is needed to run the tool with a pseudo-terminal as its output.
TEST_F(Furlo2Ptc, ProgressAndSummaryOnlyOnATerminal)
{
    if (!fs::exists("/usr/bin/script"))
        GTEST_SKIP() << "needs script(1) to give the tool a terminal";
    QZ::GeoContainer::Ptr cache = furredSquare();
    pugi::xml_node faceSet = cache->document().child("scatter1").append_child("faceSet");
    faceSet.append_attribute("type") = "4";
    faceSet.append_attribute("value") = "nowhere";
    // The clean cache is written from a fresh furredSquare, since `cache` already carries the
    // faceSet edit.
    ASSERT_TRUE(QZ::writeFurCache(*furredSquare(), file("square.fur")));
    ASSERT_TRUE(QZ::writeFurCache(*cache, file("faceset.fur")));
    const std::string faceSetError = "( scatter1 in None ) Face set not found!";

    // Standard error a file, as on a farm: the log lines and nothing else.
    const RunResult logged = run({file("faceset.fur"), file("logged.ptc")});
    EXPECT_EQ(logged.status, 6);
    ASSERT_EQ(lines(logged.err).size(), 1u) << logged.err;
    EXPECT_TRUE(isErrorLine(lines(logged.err)[0], faceSetError)) << logged.err;
    // With standard error going to a file, a successful run prints no progress or summary at all.
    EXPECT_EQ(run({file("square.fur"), file("quiet.ptc")}).err, "");

    const auto onTerminal = [&](const std::string& input, const std::string& output) {
        const std::string command = shellQuoted(FURLO2PTC_PATH) + " " + shellQuoted(input) + " " + shellQuoted(output);
        // In script, -q suppresses its own messages, -e passes on the child's status and -c runs
        // the command; /dev/null discards the typescript. `out` therefore holds what the tool
        // printed to the terminal.
        return runProcess("/usr/bin/script", {"-qec", command, "/dev/null"}, directory).out;
    };
    const std::string clean = onTerminal(file("square.fur"), file("shown.ptc"));
    // The progress line is cut to the terminal's 79 columns, however long the path.
    const std::string loading = ("loading " + file("square.fur")).substr(0, 79);
    // "\r\033[K" returns to column 0 and erases to the end of the line, so each progress line
    // overwrites the previous one; the output must begin with it.
    EXPECT_EQ(clean.rfind("\r\033[K" + loading, 0), 0u) << clean;
    // 5000 points is 1000 fibres of 5 vertices. The byte count is read from the written file, and
    // the text after "(" is not checked.
    const std::string summary = file("shown.ptc") + ": 5000 points, 1 object, " +
                                std::to_string(fs::file_size(file("shown.ptc"))) + " bytes (";
    EXPECT_NE(clean.find("\r\033[K" + summary), std::string::npos) << clean;
    // Having a terminal changes only what is printed, not the cloud.
    EXPECT_EQ(readWholeFile(directory / "shown.ptc"), readWholeFile(directory / "quiet.ptc"));

    // A log line clears the progress line first and stands on a line of its own.
    const std::string failing = onTerminal(file("faceset.fur"), file("shown.ptc"));
    const size_t error = failing.find("Furlo 2.1.6: ERROR " + faceSetError);
    ASSERT_NE(error, std::string::npos) << failing;
    // Searching back from the error for the escape followed by "[" finds where the progress line
    // was cleared and the stamped log line began.
    const size_t lineStart = failing.rfind("\r\033[K[", error);
    ASSERT_NE(lineStart, std::string::npos) << failing;
    // The 4 escape characters are skipped so the line starts at the stamp's "[". It ends before
    // the "\r\n" the terminal gives for the newline.
    const std::string line = failing.substr(lineStart + 4, failing.find("\r\n", error) - lineStart - 4);
    EXPECT_TRUE(isErrorLine(line, faceSetError)) << line;
}
