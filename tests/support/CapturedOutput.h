// Catching what the code under test writes to standard error or standard
// output, for the lifetime of one object. This is the one place that uses
// GoogleTest's capture of the streams.
#pragma once

#include <gtest/gtest.h>

#include <string>

/// Captures one standard stream from construction until text() is first
/// called or the object goes away. One capture of a stream at a time.
class CapturedOutput
{
public:
    enum Stream { StandardOutput, StandardError };

    explicit CapturedOutput(Stream stream) : mStream(stream)
    {
        if (mStream == StandardError)
            ::testing::internal::CaptureStderr();
        else
            ::testing::internal::CaptureStdout();
    }
    ~CapturedOutput() { text(); }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    /// Ends the capture on the first call; returns everything captured.
    const std::string& text()
    {
        if (mActive) {
            mText = mStream == StandardError ? ::testing::internal::GetCapturedStderr()
                                             : ::testing::internal::GetCapturedStdout();
            mActive = false;
        }
        return mText;
    }

private:
    Stream mStream;
    bool mActive = true;
    std::string mText;
};

class CapturedStderr : public CapturedOutput
{
public:
    CapturedStderr() : CapturedOutput(StandardError) {}
};

class CapturedStdout : public CapturedOutput
{
public:
    CapturedStdout() : CapturedOutput(StandardOutput) {}
};

/// Runs `action` and returns what it wrote to standard error.
template <typename Action>
std::string stderrOf(Action&& action)
{
    CapturedStderr captured;
    action();
    return captured.text();
}

/// How many times `part` occurs in `text` (overlapping occurrences too).
inline size_t countOccurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}
