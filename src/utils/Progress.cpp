/*
 * Keeps one self-rewriting progress line on a stream, redrawn at most once every 100 ms, and hooks
 * into a LogSystem so that log output clears the line first. All drawing and every change of
 * prefix run under the log's line lock. Without a log, every method returns at once and nothing is
 * drawn. The constructor registers the line clearer and the destructor removes it before the final
 * clear.
 */
#include "Progress.h"

#include "LogSystem.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace furlo {

namespace {

constexpr auto redrawInterval = std::chrono::milliseconds(100);
// Longer lines would wrap, and a carriage return cannot take back a wrap.
constexpr size_t maxLineLength = 79;
// The carriage return goes back to column 0 and the escape sequence erases the rest of the line.
const char* const clearToEndOfLine = "\r\033[K";

std::string counted(size_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

} // namespace

bool Progress::standardErrorIsTerminal()
{
    // A function-local static, so isatty runs once, on the first call.
    static const bool terminal = isatty(STDERR_FILENO) == 1;
    return terminal;
}

Progress::Progress(bool shown) : Progress(std::cerr, shown ? &LogSystem::instance() : nullptr)
{
}

Progress::Progress(std::ostream& terminal, LogSystem* log, std::function<Clock::time_point()> now)
    : mTerminal(terminal), mLog(log), mNow(std::move(now))
{
    if (mLog)
        mLog->setConsoleLineClearer([this] { clearLine(); });
}

Progress::~Progress()
{
    if (!mLog)
        return;
    // Removed first, so no log line can call back into the object while the last clear runs.
    mLog->setConsoleLineClearer(nullptr);
    mLog->underLineLock([this] { clearLine(); });
}

void Progress::setPrefix(const std::string& prefix)
{
    if (mLog)
        mLog->underLineLock([&] { mPrefix = prefix; });
}

void Progress::loading(const std::string& path)
{
    show("loading " + path);
}

void Progress::preparingSurfaces()
{
    show("preparing surfaces");
}

void Progress::nodeStarted(const std::string& name, int done, int total)
{
    show("node " + name + " (" + std::to_string(done) + "/" + std::to_string(total) + " done)");
}

void Progress::writing(const std::string& path)
{
    show("writing " + path);
}

void Progress::summary(const CloudSummary& cloud)
{
    if (!mLog)
        return;
    mLog->underLineLock([&] {
        clearLine();
        mTerminal << mPrefix << summaryText(cloud) << "\n" << std::flush;
    });
}

std::string Progress::summaryText(const CloudSummary& cloud)
{
    const char* units[] = {"KiB", "MiB", "GiB"};
    double scaled = double(cloud.bytes) / 1024.0;
    size_t unit = 0;
    // The size starts in KiB and is divided at most twice, stopping at GiB: 100020 bytes gives
    // 97.7 KiB.
    for (; unit < 2 && scaled >= 1024.0; ++unit)
        scaled /= 1024.0;
    char size[64];
    std::snprintf(size, sizeof size, "%.1f %s", scaled, units[unit]);
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.2f s", cloud.seconds);
    return cloud.path + ": " + counted(cloud.points, "point", "points") + ", " +
           counted(cloud.objects, "object", "objects") + ", " + counted(size_t(cloud.bytes), "byte", "bytes") + " (" +
           size + "), " + seconds;
}

void Progress::show(const std::string& text)
{
    if (!mLog)
        return;
    mLog->underLineLock([&] {
        const Clock::time_point now = mNow();
        // The first call always draws. Later calls within 100 ms are dropped, not queued, so the
        // line can lag behind the latest step.
        if (mEverDrawn && now - mLastDraw < redrawInterval)
            return;
        mEverDrawn = true;
        mLastDraw = now;
        std::string line = mPrefix + text;
        // The cut counts the prefix too, keeping the whole line to 79 characters.
        if (line.size() > maxLineLength)
            line.resize(maxLineLength);
        mTerminal << clearToEndOfLine << line << std::flush;
        mLineDrawn = true;
    });
}

// Runs under the log's line lock.
void Progress::clearLine()
{
    // With no line drawn, no escape codes are written, so log output stays free of them.
    if (!mLineDrawn)
        return;
    mTerminal << clearToEndOfLine << std::flush;
    mLineDrawn = false;
}

} // namespace furlo
