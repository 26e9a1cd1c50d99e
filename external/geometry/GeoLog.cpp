/*
 * Sends each report to the installed handler, or to standard output or standard error when none is
 * installed. The handler is kept in an atomic so it can be swapped while other threads report.
 */
#include "GeoLog.h"

#include <atomic>
#include <iostream>

namespace QZ {

namespace {

void writeToConsole(LogLevel level, const std::string& message)
{
    std::ostream& console = level == LogLevel::error ? std::cerr : std::cout;
    console << message << std::endl;
}

std::atomic<LogHandler> installedHandler{nullptr};

void report(LogLevel level, const std::string& message)
{
    // The handler is read once per report, so a concurrent swap cannot change it partway through a
    // call.
    const LogHandler handler = installedHandler.load(std::memory_order_acquire);
    (handler ? handler : writeToConsole)(level, message);
}

} // namespace

LogHandler setLogHandler(LogHandler handler)
{
    return installedHandler.exchange(handler, std::memory_order_acq_rel);
}

void logError(const std::string& message)
{
    report(LogLevel::error, message);
}

void logInfo(const std::string& message)
{
    report(LogLevel::info, message);
}

} // namespace QZ
