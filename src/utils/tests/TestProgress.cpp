// The progress line and summary of the tools, drawn on a fake terminal.
#include "CloudJob.h"
#include "LogSystem.h"
#include "Progress.h"

#include "GeoTestUtil.h"
#include "TestDirectory.h"
#include "TestNodeTypes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

using furlo::Progress;
using namespace std::chrono_literals;

namespace {

// Carriage return and the ANSI erase-to-end-of-line; it precedes every redraw and ends the
// display.
const std::string clear = "\r\033[K";

/// A terminal and a log sharing it, with a clock the test moves.
struct FakeTerminal
{
    std::ostringstream terminal;
    std::ostringstream logOut;
    // Information lines go to logOut and error lines to terminal, as the test of log lines shows.
    LogSystem log{logOut, terminal, ""};
    Progress::Clock::time_point now{};

    // The returned clock reads `now` through `this`, so this FakeTerminal must outlive the
    // Progress using it.
    std::function<Progress::Clock::time_point()> clock()
    {
        return [this] { return now; };
    }
};

} // namespace

TEST(Progress, SilentWithoutALog)
{
    std::ostringstream terminal;
    {
        // Without a log nothing is drawn, the summary included.
        Progress progress(terminal, nullptr);
        progress.loading("in.fur");
        progress.preparingSurfaces();
        progress.nodeStarted("grow1", 1, 2);
        progress.writing("out.ptc");
        progress.summary(furlo::CloudSummary{"out.ptc", 10, 1, 100, 0.5});
    }
    EXPECT_EQ(terminal.str(), "");
}

// Drawn at 0 ms, 100 ms, 200 ms and 1.2 s; scatter1 at 150 ms comes 50 ms after the last draw and
// is dropped, and grow1 at 200 ms is 100 ms after it and drawn. The prefix "frame 7 (2/5) writing
// " takes 22 of the 79 columns, leaving 57 'p'. Destroying the Progress writes the last clear.
TEST(Progress, RewritesOneLineAtMostTenTimesASecond)
{
    FakeTerminal fake;
    {
        Progress progress(fake.terminal, &fake.log, fake.clock());
        progress.loading("in.fur");
        fake.now += 100ms;
        progress.preparingSurfaces();
        fake.now += 50ms;
        progress.nodeStarted("scatter1", 0, 3); // too soon: not drawn
        fake.now += 50ms;
        progress.setPrefix("frame 7 (2/5) ");
        progress.nodeStarted("grow1", 1, 3);
        fake.now += 1s;
        progress.writing(std::string(100, 'p'));
    }
    EXPECT_EQ(fake.terminal.str(), clear + "loading in.fur" + clear + "preparing surfaces" + clear +
                                       "frame 7 (2/5) node grow1 (1/3 done)" + clear + "frame 7 (2/5) writing " +
                                       std::string(79 - 22, 'p') + clear);
}

TEST(Progress, LogLinesClearTheProgressLineFirst)
{
    FakeTerminal fake;
    {
        Progress progress(fake.terminal, &fake.log, fake.clock());
        // Nothing is drawn yet, so the information line goes out with no clear.
        fake.log.info("before anything is drawn", "Furlo");
        progress.loading("in.fur");
        fake.log.error("Face set not found!", "Furlo");
        fake.log.info("an information line", "Furlo");
        fake.now += 1s;
        progress.writing("out.ptc");
    }
    // With the display gone, this error line follows no clear.
    fake.log.error("after the display is gone", "Furlo");

    const std::string text = fake.terminal.str();
    // The loading line, then one clear, then the error line, which begins with '['.
    const std::string loading = clear + "loading in.fur" + clear + "[";
    ASSERT_EQ(text.rfind(loading, 0), 0u) << text;
    const size_t errorEnd = text.find("ERROR Face set not found!\n");
    ASSERT_NE(errorEnd, std::string::npos) << text;
    // The information line went to standard output; the line was cleared for it once only.
    EXPECT_EQ(text.substr(errorEnd + 26), clear + "writing out.ptc" + clear + text.substr(text.rfind("[")));
    EXPECT_NE(fake.logOut.str().find("an information line"), std::string::npos);
}

// "long" holds 3 fibres of 4 vertices and "short" 2 of 2, 16 points from 2 objects; the Particles
// object counts for neither.
TEST(Progress, SummaryCountsWhatWasWritten)
{
    const std::filesystem::path directory = freshTestDirectory("progress");
    const std::string path = (directory / "out.ptc").string();
    zqFurloData result;
    for (const auto& [name, count, vertices] : {std::tuple<const char*, int, int>{"long", 3, 4}, {"short", 2, 2}}) {
        QZ::GeoObject::Ptr object = fibres(name, std::vector<int>(size_t(count), 1), vertices);
        // One normal per fibre, as the writer needs.
        setValues(*object, "N", std::vector<QZ::V3f>(size_t(count), QZ::V3f(0, 1, 0)));
        result.addObject(object);
    }
    result.addObject(particles("ignored", {QZ::V3f(0.0f)}));

    FakeTerminal fake;
    furlo::CloudSettings settings;
    {
        Progress progress(fake.terminal, &fake.log, fake.clock());
        progress.setPrefix("frame 3 (1/1) ");
        ASSERT_TRUE(furlo::writeCloud(result, path, settings, progress, Progress::Clock::now()));
    }
    // The byte count is taken from the file actually written.
    const std::string bytes = std::to_string(std::filesystem::file_size(path));
    const std::string text = fake.terminal.str();
    // The progress line is cut to 79 columns; the summary line is whole.
    const std::string writing = ("frame 3 (1/1) writing " + path).substr(0, 79);
    const std::string expected = clear + writing + clear + "frame 3 (1/1) " + path +
                                 ": 16 points, 2 objects, " + bytes + " bytes (";
    EXPECT_EQ(text.substr(0, expected.size()), expected) << text;
    EXPECT_EQ(text.substr(text.size() - 3), " s\n") << text;

    // One point and one object take the singular; 2048 bytes show as 2.0 KiB and 1.234 s as 1.23
    // s.
    EXPECT_EQ(Progress::summaryText({"one.ptc", 1, 1, 2048, 1.234}),
              "one.ptc: 1 point, 1 object, 2048 bytes (2.0 KiB), 1.23 s");
}

TEST(Progress, FollowsTheGraphNodeByNode)
{
    registerTestNodeTypes();
    auto graph = boost::make_shared<zqFurloGraph>();
    // Three nodes chained source1, grow1, move1, with move1 the root.
    graph->document().load_string(R"(<furlo root="move1"/>
        <source1 type="testsource"><id type="1" value="1"/></source1>
        <grow1 type="testgrow"><id type="1" value="2"/><input0 type="8" value="1"/></grow1>
        <move1 type="testmove"><id type="1" value="3"/><input0 type="8" value="2"/></move1>)");
    graph->addObject(particles("pts", {QZ::V3f(0.0f), QZ::V3f(1.0f)}));

    FakeTerminal fake;
    {
        // Every reading of the clock is a second later: nothing is held back.
        Progress progress(fake.terminal, &fake.log, [&fake] { return fake.now += 1s; });
        ASSERT_TRUE(furlo::evaluateCache(graph, 1.0f, furlo::CloudSettings(), progress));
    }
    // After evaluation the graph no longer has the Progress as its observer.
    EXPECT_EQ(graph->observer(), nullptr);
    // Each node is drawn with the count of nodes done before it.
    EXPECT_EQ(fake.terminal.str(), clear + "preparing surfaces" + clear + "node source1 (0/3 done)" + clear +
                                       "node grow1 (1/3 done)" + clear + "node move1 (2/3 done)" + clear);
}
