// Records the geometry and image libraries' reports for the lifetime of one
// object, from any thread, instead of writing them to the console.
#pragma once

#include "GeoLog.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace QZ::test {

// Installs `record` as the log handler on construction and puts back the previous one on
// destruction; reports go into one static list under one static mutex, shared by every instance
// and emptied by each constructor.
class CapturedLog
{
public:
    // mPrevious is set from setLogHandler before the body clears the list.
    CapturedLog() : mPrevious(setLogHandler(&record))
    {
        std::lock_guard<std::mutex> guard(lock());
        reports().clear();
    }
    ~CapturedLog() { setLogHandler(mPrevious); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<std::string> errors() const { return messagesAt(LogLevel::error); }
    std::vector<std::string> infos() const { return messagesAt(LogLevel::info); }

    /// How many reports of either level start with `prefix`.
    size_t countStartingWith(const std::string& prefix) const
    {
        std::lock_guard<std::mutex> guard(lock());
        return size_t(std::count_if(reports().begin(), reports().end(), [&](const Report& report) {
            // True only when the message starts with the whole prefix; a shorter message compares
            // unequal.
            return report.message.compare(0, prefix.size(), prefix) == 0;
        }));
    }

private:
    struct Report
    {
        LogLevel level;
        std::string message;
    };

    // Function-local statics, built on first use, so any thread may reach them.
    static std::mutex& lock()
    {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<Report>& reports()
    {
        static std::vector<Report> all;
        return all;
    }
    // Static so that it can be passed to setLogHandler as a plain function.
    static void record(LogLevel level, const std::string& message)
    {
        std::lock_guard<std::mutex> guard(lock());
        reports().push_back({level, message});
    }

    // Copies the matching messages under the lock, so the caller gets a snapshot.
    std::vector<std::string> messagesAt(LogLevel level) const
    {
        std::lock_guard<std::mutex> guard(lock());
        std::vector<std::string> messages;
        for (const Report& report : reports()) {
            if (report.level == level)
                messages.push_back(report.message);
        }
        return messages;
    }

    LogHandler mPrevious;
};

} // namespace QZ::test
