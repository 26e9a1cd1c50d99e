/*
 * Checks the logger: info lines go to the output stream and errors, marked ERROR, to the error
 * stream, each behind a bracketed time stamp and a module-and-version prefix. A non-empty path
 * also receives every line, opened for appending, and a file that cannot be opened is reported
 * once on the error stream and then left out. Further tests route the geometry library's reports
 * through an installed handler and name a module once through ModuleLog. withoutStamp checks and
 * strips the stamp so the rest can be compared exactly, and testFile gives each file test a fresh
 * path.
 */
#include "LogSystem.h"

#include "CapturedOutput.h"

#include "GeoLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Matches the stamp only at the start of the whole string: weekday, month, a day whose first
// character is a space or 1 to 3, a 24-hour time and a four-digit year, in brackets and followed
// by one space.
const std::regex prefixPattern(
    R"(^\[(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d \d\d:\d\d:\d\d \d{4}\] )");

/// The line with its time stamp checked and removed.
std::string withoutStamp(const std::string& line)
{
    std::smatch match;
    // A line without a stamp comes back as a failure text naming the line, so the EXPECT_EQ
    // message shows what was written.
    if (!std::regex_search(line, match, prefixPattern))
        return "no time stamp in: " + line;
    // Only the first line's stamp is cut, so the later lines of a multi-line message stay in the
    // compared text as they are.
    return line.substr(size_t(match.length(0)));
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    // Streaming the buffer copies the whole file into the string.
    text << in.rdbuf();
    return text.str();
}

fs::path testFile(const std::string& name)
{
    // FURLO_TEST_TMP, when set, replaces the system temporary directory; the files go in its log
    // subdirectory.
    const char* tmp = std::getenv("FURLO_TEST_TMP");
    const fs::path directory = fs::path(tmp ? tmp : fs::temp_directory_path().string()) / "log";
    fs::create_directories(directory);
    // A file left from an earlier run is removed so the appending tests start from nothing; the
    // directory itself stays.
    fs::remove(directory / name);
    return directory / name;
}

} // namespace

TEST(LogSystem, InformationAndErrorsGoToTheirOwnStreams)
{
    std::ostringstream out, err;
    // An empty path sends lines to the two streams only.
    LogSystem log(out, err, "");
    log.info("Loaded cache.", "Furlo");
    log.error("Input file does not exist, please check your input!", "Furlo");

    // The prefix is the module name, a space, the version and a colon; an error adds ERROR before
    // its message.
    EXPECT_EQ(withoutStamp(out.str()), "Furlo 2.1.6: Loaded cache.\n");
    EXPECT_EQ(withoutStamp(err.str()), "Furlo 2.1.6: ERROR Input file does not exist, please check your input!\n");
}

TEST(LogSystem, MessageNewlinesAreKeptAndTheStampHasNone)
{
    std::ostringstream out, err;
    LogSystem log(out, err, "");
    log.info("first\nsecond", "Furlo");
    EXPECT_EQ(withoutStamp(out.str()), "Furlo 2.1.6: first\nsecond\n");
    // The prefix holds no newline, so every newline in the output comes from the message or from
    // the one that ends the line.
    EXPECT_EQ(LogSystem::linePrefix("Furlo").find('\n'), std::string::npos);
    EXPECT_EQ(LogSystem::version(), "2.1.6");
}

TEST(LogSystem, FileIsAppendedNotTruncated)
{
    const fs::path path = testFile("append.log");
    // A line already in the file must survive both loggers, which shows that opening appends
    // instead of truncating.
    std::ofstream(path) << "kept\n";
    std::ostringstream out, err;
    {
        LogSystem first(out, err, path.string());
        first.info("one", "Furlo");
    }
    {
        LogSystem second(out, err, path.string());
        second.error("two", "Furlo");
    }
    std::istringstream logged(readFile(path));
    std::string line;
    std::getline(logged, line);
    EXPECT_EQ(line, "kept");
    std::getline(logged, line);
    EXPECT_EQ(withoutStamp(line), "Furlo 2.1.6: one");
    std::getline(logged, line);
    EXPECT_EQ(withoutStamp(line), "Furlo 2.1.6: ERROR two");
    // Exactly three lines: nothing else reached the file.
    EXPECT_FALSE(std::getline(logged, line));
}

TEST(LogSystem, UnopenableFileIsReportedOnceThenIgnored)
{
    std::ostringstream out, err;
    // The path runs through directories that do not exist under the test directory, so opening it
    // fails.
    const std::string path = testFile("x").string() + "/missing/dir/furlo.log";
    LogSystem log(out, err, path);
    log.error("later", "Furlo");
    std::istringstream lines(err.str());
    std::string line;
    std::getline(lines, line);
    // The failure report comes first, under the logger's own module name, on the error stream.
    EXPECT_EQ(withoutStamp(line), "Tazmer Log System 2.1.6: ERROR Can't open log file " + path);
    std::getline(lines, line);
    // Logging goes on after the failed open, and the later error is not followed by a second
    // report.
    EXPECT_EQ(withoutStamp(line), "Furlo 2.1.6: ERROR later");
    EXPECT_EQ(out.str(), "");
}

TEST(LogSystem, ConcurrentLinesDoNotInterleave)
{
    const fs::path path = testFile("threads.log");
    std::ostringstream out, err;
    LogSystem log(out, err, path.string());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&log, t] {
            // Each message is the thread's label followed by 200 copies of that thread's letter,
            // so a line mixed from two threads shows a foreign letter in its tail.
            const std::string message = "thread " + std::to_string(t) + std::string(200, char('a' + t));
            for (int i = 0; i < 200; ++i)
                log.info(message, "Furlo");
        });
    for (std::thread& thread : threads)
        thread.join();

    // Both the output stream and the file must hold whole lines.
    for (const std::string& text : {out.str(), readFile(path)}) {
        std::istringstream lines(text);
        int count = 0;
        for (std::string line; std::getline(lines, line); ++count) {
            const std::string rest = withoutStamp(line);
            // Every label has one digit, so all lines have the same length, and a line of another
            // length has been cut or joined.
            ASSERT_EQ(rest.size(), std::string("Furlo 2.1.6: thread 0").size() + 200) << line;
            // The last 200 characters must all equal the final one, the letter of a single thread.
            EXPECT_EQ(rest.find_first_not_of(rest.back(), rest.size() - 200), std::string::npos) << line;
        }
        // 4 threads times 200 messages each give 800 lines.
        EXPECT_EQ(count, 800);
    }
}

namespace {

/// Leaves the geometry library without a handler, and puts back the one it
/// had at the end of the test.
class RestoreGeometryHandler
{
public:
    // setLogHandler returns the handler it replaces, so the constructor stores it while clearing
    // it, and the destructor puts it back even when an ASSERT ends the test early.
    RestoreGeometryHandler() : mPrevious(QZ::setLogHandler(nullptr)) {}
    ~RestoreGeometryHandler() { QZ::setLogHandler(mPrevious); }

private:
    QZ::LogHandler mPrevious;
};

struct CapturedConsole
{
    std::string out;
    std::string err;
};

// Both captures exist before report runs and are read after it, so anything written to standard
// output or error during report is collected.
template <typename F>
CapturedConsole captureConsole(F&& report)
{
    CapturedStdout out;
    CapturedStderr err;
    report();
    CapturedConsole console;
    console.err = err.text();
    console.out = out.text();
    return console;
}

} // namespace

TEST(LogSystem, GeometryReportsBecomeFurloLinesOnTheirOwnStreams)
{
    RestoreGeometryHandler restore;
    // Installed after the handler has been cleared; the guard's destructor puts the earlier
    // handler back at the end of the test.
    LogSystem::installGeometryHandler();

    const CapturedConsole error = captureConsole([] { QZ::logError("skin.fur doesn't exist!"); });
    EXPECT_EQ(withoutStamp(error.err), "Furlo 2.1.6: ERROR skin.fur doesn't exist!\n");
    EXPECT_EQ(error.out, "");

    const CapturedConsole info = captureConsole([] { QZ::logInfo("Mesh 'skin' has 2 edges"); });
    EXPECT_EQ(withoutStamp(info.out), "Furlo 2.1.6: Mesh 'skin' has 2 edges\n");
    EXPECT_EQ(info.err, "");
}

TEST(LogSystem, ModuleIsNamedOnceForItsReports)
{
    std::ostringstream out, err;
    LogSystem log(out, err, "");
    // The module name is given once here and prefixes every line written through reports.
    const ModuleLog reports(log, "Tazmer Log System");
    reports.logInfo("one");
    reports.logError("two");
    EXPECT_EQ(withoutStamp(out.str()), "Tazmer Log System 2.1.6: one\n");
    EXPECT_EQ(withoutStamp(err.str()), "Tazmer Log System 2.1.6: ERROR two\n");

    // The namespace's free functions write to the process's standard streams under the program's
    // own module name.
    const CapturedConsole furloLines = captureConsole([] {
        furlo::logInfo("Wrote out.fur");
        furlo::logError("Unexpected failure!");
    });
    EXPECT_EQ(withoutStamp(furloLines.out), "Furlo 2.1.6: Wrote out.fur\n");
    EXPECT_EQ(withoutStamp(furloLines.err), "Furlo 2.1.6: ERROR Unexpected failure!\n");
}
