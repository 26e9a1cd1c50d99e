// LogSystem: the process-wide logger every subsystem reports through.
#pragma once

#include <fstream>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>

/// One line per report: "[" asctime "] " module " " version ": " message, errors
/// with "ERROR " before the message. Information goes to standard output,
/// errors to standard error, and both are appended to the file named by
/// TAZMER_LOG_FILE when it is set. Lines written from several threads at once
/// do not interleave, and neither do lines of several processes sharing one
/// log file: each line reaches the file in one write on a descriptor opened
/// for appending. The stream itself stays without a file; it is in the fail
/// state when the log file could not be opened.
class LogSystem : public std::ofstream
{
public:
    /// The process-wide logger, created on first use. Creating it also
    /// installs the geometry library's handler (installGeometryHandler).
    static LogSystem& instance();

    /// Makes every report of the geometry library a line of the process-wide
    /// logger, module "Furlo". The logger itself is created by the first
    /// report, not here. The tools call this first thing in main and every
    /// zqFurloGraph calls it when created, so that no report goes to the
    /// library's bare default.
    static void installGeometryHandler();

    /// A logger writing to `out` and `err`, and appending to `logFile` unless
    /// it is empty. A log file that cannot be opened is reported once.
    LogSystem(std::ostream& out, std::ostream& err, const std::string& logFile);
    ~LogSystem() override;
    LogSystem(const LogSystem&) = delete;
    LogSystem& operator=(const LogSystem&) = delete;

    void info(const std::string& message, const char* module);
    void error(const std::string& message, const char* module);

    /// A progress display sharing the console: `clear` runs under the line
    /// lock before every console line and removes the display's line. An
    /// empty function detaches the display.
    void setConsoleLineClearer(std::function<void()> clear);
    /// Runs `draw` under the line lock, so that a progress line is never
    /// drawn into the middle of a log line.
    void underLineLock(const std::function<void()>& draw);

    /// "[Thu Dec 11 16:20:14 2026] Furlo 2.1.6: " for the current local time.
    static std::string linePrefix(const char* module);
    /// The project version, "2.1.6".
    static const std::string& version();

private:
    void write(std::ostream& console, const std::string& line);

    std::ostream& mOut;
    std::ostream& mErr;
    int mLogFile = -1;
    std::mutex mLineMutex;
    std::function<void()> mClearConsoleLine;
};

/// Reports of one module, the module named once:
///     const ModuleLog log("Tazmer Log System");
///     log.logError("...");
class ModuleLog
{
public:
    /// Reports through the process-wide logger, looked up at each report.
    explicit ModuleLog(const char* module) : mLog(nullptr), mModule(module) {}
    /// Reports through `log`.
    ModuleLog(LogSystem& log, const char* module) : mLog(&log), mModule(module) {}

    void logInfo(const std::string& message) const;
    void logError(const std::string& message) const;

private:
    LogSystem* mLog;
    const char* mModule;
};

namespace furlo {

/// Reports of the "Furlo" module through the process-wide logger.
void logInfo(const std::string& message);
void logError(const std::string& message);

} // namespace furlo
