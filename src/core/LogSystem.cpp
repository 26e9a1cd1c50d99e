/*
 * Implements the process-wide logger and its module front ends. instance builds the logger once,
 * installing the geometry library's handler and opening the file named by TAZMER_LOG_FILE; info
 * and error prefix each message with time, module and version and pass it to write. write holds
 * one mutex while it clears any progress line, prints to the console stream and appends the same
 * line to the file. ModuleLog and the furlo functions send reports either to a given logger or to
 * the process-wide one.
 */
#include "LogSystem.h"

#include "DurableFiles.h"
#include "GeoLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <iostream>

#ifndef FURLO_VERSION
#error "FURLO_VERSION is defined by the build from the project version"
#endif

namespace {

const char* const furloModule = "Furlo";

// Only the error level goes to standard error; every other level of a library report is treated as
// information.
void reportGeometry(QZ::LogLevel level, const std::string& message)
{
    if (level == QZ::LogLevel::error)
        LogSystem::instance().error(message, furloModule);
    else
        LogSystem::instance().info(message, furloModule);
}

} // namespace

LogSystem& LogSystem::instance()
{
    // Never destroyed: reports from static destructors stay safe.
    static LogSystem* logger = [] {
        // Runs inside the one-time initialiser of the function-local static, so the handler is
        // installed exactly once even when several threads ask for the logger first.
        installGeometryHandler();
        const char* path = std::getenv("TAZMER_LOG_FILE");
        // An unset variable becomes an empty path, which means no log file.
        return new LogSystem(std::cout, std::cerr, path ? path : "");
    }();
    return *logger;
}

void LogSystem::installGeometryHandler()
{
    QZ::setLogHandler(&reportGeometry);
}

LogSystem::LogSystem(std::ostream& out, std::ostream& err, const std::string& logFile) : mOut(out), mErr(err)
{
    if (logFile.empty())
        return;
    // O_APPEND makes each write land at the current end of the file; O_CLOEXEC keeps the
    // descriptor out of programs started by exec. The mode is further reduced by the umask.
    mLogFile = ::open(logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (mLogFile < 0) {
        setstate(std::ios::failbit);
        // Reported through this logger itself; since the descriptor is negative, the line goes to
        // the error stream only.
        ModuleLog(*this, "Tazmer Log System").logError("Can't open log file " + logFile);
    }
}

LogSystem::~LogSystem()
{
    if (mLogFile >= 0)
        ::close(mLogFile);
}

const std::string& LogSystem::version()
{
    static const std::string text = FURLO_VERSION;
    return text;
}

std::string LogSystem::linePrefix(const char* module)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // The reentrant forms fill local buffers, so threads building prefixes at once do not share
    // static storage; asctime's trailing newline is stripped below.
    localtime_r(&now, &local);
    char stamp[64] = "";
    asctime_r(&local, stamp);
    std::string cleaned;
    for (const char* c = stamp; *c; ++c)
        if (*c != '\n')
            cleaned += *c;
    return "[" + cleaned + "] " + module + " " + version() + ": ";
}

void LogSystem::info(const std::string& message, const char* module)
{
    write(mOut, linePrefix(module) + message);
}

void LogSystem::error(const std::string& message, const char* module)
{
    write(mErr, linePrefix(module) + "ERROR " + message);
}

void LogSystem::setConsoleLineClearer(std::function<void()> clear)
{
    std::lock_guard<std::mutex> lock(mLineMutex);
    mClearConsoleLine = std::move(clear);
}

void LogSystem::underLineLock(const std::function<void()>& draw)
{
    std::lock_guard<std::mutex> lock(mLineMutex);
    draw();
}

void LogSystem::write(std::ostream& console, const std::string& line)
{
    // One lock covers clearing, console and file, so a line appears in the same order in both
    // places and no progress line is drawn in between.
    std::lock_guard<std::mutex> lock(mLineMutex);
    if (mClearConsoleLine)
        mClearConsoleLine();
    // std::endl flushes, so the console line is visible before the lock is released.
    console << line << std::endl;
    // One write on a descriptor opened for appending: the kernel places the
    // whole line at the end, so lines of processes sharing the file never mix.
    if (mLogFile >= 0)
        QZ::writeFully(mLogFile, (line + '\n').c_str(), line.size() + 1);
}

void ModuleLog::logInfo(const std::string& message) const
{
    (mLog ? *mLog : LogSystem::instance()).info(message, mModule);
}

void ModuleLog::logError(const std::string& message) const
{
    (mLog ? *mLog : LogSystem::instance()).error(message, mModule);
}

namespace furlo {

void logInfo(const std::string& message)
{
    ModuleLog(furloModule).logInfo(message);
}

void logError(const std::string& message)
{
    ModuleLog(furloModule).logError(message);
}

} // namespace furlo
