// GeoLog: how the geometry library reports problems. The library formats no
// log lines of its own: the program installs a handler that turns each report
// into a line of its log.
#pragma once

#include <string>

namespace QZ {

enum class LogLevel
{
    info,
    error,
};

/// Receives every report of the library. Called from any thread, possibly
/// from several at once.
using LogHandler = void (*)(LogLevel level, const std::string& message);

/// Installs `handler` for every later report and returns the one it replaces.
/// A null handler restores the default, which writes the bare message as one
/// line, information to standard output and errors to standard error.
LogHandler setLogHandler(LogHandler handler);

void logError(const std::string& message);
void logInfo(const std::string& message);

} // namespace QZ
