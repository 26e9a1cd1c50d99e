// LogSystem: the process-wide logger every subsystem reports through.
#pragma once

#include <fstream>
#include <mutex>
#include <ostream>
#include <string>

/// One line per report: "[" asctime "] " module " 2.1.6: " message, errors
/// with "ERROR " before the message. Information goes to standard output,
/// errors to standard error, and both are appended to the file named by
/// TAZMER_LOG_FILE when it is set. Lines written from several threads at once
/// do not interleave.
class LogSystem : public std::ofstream
{
public:
    /// The process-wide logger, created on first use.
    static LogSystem& instance();

    /// A logger writing to `out` and `err`, and appending to `logFile` unless
    /// it is empty. A log file that cannot be opened is reported once.
    LogSystem(std::ostream& out, std::ostream& err, const std::string& logFile);

    void info(const std::string& message, const char* module);
    void error(const std::string& message, const char* module);

    /// "[Thu Dec 11 16:20:14 2026] Furlo 2.1.6: " for the current local time.
    static std::string linePrefix(const char* module);
    /// "2.1.6".
    static const std::string& version();

private:
    void write(std::ostream& console, const std::string& line);

    std::ostream& mOut;
    std::ostream& mErr;
    std::mutex mLineMutex;
};
