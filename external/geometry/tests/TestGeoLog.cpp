/*
 * Checks GeoLog's reporting path. setLogHandler installs one shared handler and returns the one it
 * replaced. logError and logInfo hand their level and message to that handler, and with no handler
 * the bare message plus a newline goes to standard error or standard output. ScopedHandler puts
 * the previous handler back, so a test does not leave its own handler behind.
 */
#include "GeoLog.h"

#include "CapturedOutput.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Filled by recordReport and cleared at the start of the test, since it outlives every test.
std::vector<std::pair<QZ::LogLevel, std::string>> received;

void recordReport(QZ::LogLevel level, const std::string& message)
{
    received.emplace_back(level, message);
}

/// Installs `handler` for the life of the object, then puts back the one it
/// replaced (the test program installs one of its own).
class ScopedHandler
{
public:
    explicit ScopedHandler(QZ::LogHandler handler) : mPrevious(QZ::setLogHandler(handler)) {}
    ~ScopedHandler() { QZ::setLogHandler(mPrevious); }
    QZ::LogHandler previous() const { return mPrevious; }

private:
    QZ::LogHandler mPrevious;
};

} // namespace

TEST(GeoLog, ReportsReachTheInstalledHandlerWithTheirLevel)
{
    received.clear();
    {
        ScopedHandler scoped(&recordReport);
        QZ::logError("skin: \"N\" has 3 values for 4 points");
        QZ::logInfo("Mesh 'skin' has 1 edges used by more than two triangles");
        // Installing the handler that is already installed returns that same handler.
        EXPECT_EQ(QZ::setLogHandler(&recordReport), &recordReport);
    }
    const std::vector<std::pair<QZ::LogLevel, std::string>> expected = {
        {QZ::LogLevel::error, "skin: \"N\" has 3 values for 4 points"},
        {QZ::LogLevel::info, "Mesh 'skin' has 1 edges used by more than two triangles"},
    };
    EXPECT_EQ(received, expected);

    // Once the handler is replaced it hears nothing more.
    QZ::logError("after");
    EXPECT_EQ(received.size(), expected.size());
}

TEST(GeoLog, WithoutAHandlerTheBareMessageGoesToItsStream)
{
    // nullptr removes any handler for the duration of the scope.
    ScopedHandler scoped(nullptr);
    CapturedStdout out;
    CapturedStderr err;
    QZ::logError("skin is used without subdivision.");
    QZ::logInfo("Mesh 'skin' has 2 edges");
    // Errors go to stderr and info goes to stdout, each with a newline appended and no prefix.
    EXPECT_EQ(err.text(), "skin is used without subdivision.\n");
    EXPECT_EQ(out.text(), "Mesh 'skin' has 2 edges\n");
}
