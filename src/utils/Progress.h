// Progress: one self-rewriting line on a terminal showing how a run
// proceeds, and a summary line when a point cloud is written. On anything
// but a terminal it stays silent, so that farm logs keep only log lines.
#pragma once

#include "zqFurloEvaluationObserver.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

class LogSystem;

namespace furlo {

/// What one written point cloud holds, for the summary line.
struct CloudSummary
{
    std::string path;
    size_t points = 0;
    size_t objects = 0;
    std::uintmax_t bytes = 0;
    double seconds = 0.0;
};

class Progress : public zqFurloEvaluationObserver
{
public:
    using Clock = std::chrono::steady_clock;

    /// Whether standard error is a terminal; asked of the system once.
    static bool standardErrorIsTerminal();

    /// On standard error beside the process-wide log when `shown`, else
    /// silent (the log is then not even created).
    explicit Progress(bool shown);
    /// Draws on `terminal`, and lines of `log` clear the progress line
    /// before they are written; silent without a log. `now` is the clock
    /// that limits redraws to ten a second.
    Progress(std::ostream& terminal, LogSystem* log, std::function<Clock::time_point()> now = &Clock::now);
    /// Clears the progress line and detaches from the log.
    ~Progress() override;
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    /// Text put before every progress line, such as the frame.
    void setPrefix(const std::string& prefix);
    void loading(const std::string& path);
    void preparingSurfaces() override;
    void nodeStarted(const std::string& name, int done, int total) override;
    void writing(const std::string& path);
    /// Replaces the progress line with a line that stays.
    void summary(const CloudSummary& cloud);

    /// "out.ptc: 5000 points, 1 object, 100020 bytes (97.7 KiB), 0.42 s".
    static std::string summaryText(const CloudSummary& cloud);

private:
    void show(const std::string& text);
    void clearLine();

    std::ostream& mTerminal;
    LogSystem* const mLog;
    std::function<Clock::time_point()> mNow;
    std::string mPrefix;
    bool mLineDrawn = false;
    bool mEverDrawn = false;
    Clock::time_point mLastDraw;
};

} // namespace furlo
