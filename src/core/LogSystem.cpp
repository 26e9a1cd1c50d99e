#include "LogSystem.h"

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sstream>

namespace {

std::string formatVersion()
{
    std::ostringstream text;
    text << 2 << "." << 1 << "." << 6;
    return text.str();
}

} // namespace

LogSystem& LogSystem::instance()
{
    // Never destroyed: reports from static destructors stay safe.
    static LogSystem* logger = [] {
        const char* path = std::getenv("TAZMER_LOG_FILE");
        return new LogSystem(std::cout, std::cerr, path ? path : "");
    }();
    return *logger;
}

LogSystem::LogSystem(std::ostream& out, std::ostream& err, const std::string& logFile) : mOut(out), mErr(err)
{
    if (logFile.empty())
        return;
    open(logFile, std::ios::out | std::ios::app);
    if (!is_open())
        error("Can't open log file " + logFile, "Tazmer Log System");
}

const std::string& LogSystem::version()
{
    static const std::string text = formatVersion();
    return text;
}

std::string LogSystem::linePrefix(const char* module)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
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

void LogSystem::write(std::ostream& console, const std::string& line)
{
    std::lock_guard<std::mutex> lock(mLineMutex);
    console << line << std::endl;
    if (is_open()) {
        *this << line << std::endl;
        clear(); // a failed file write must not silence later lines
    }
}
