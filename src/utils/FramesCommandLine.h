// The command line of furlo-frames.
#pragma once

#include "CloudJob.h"

#include <cstdint>
#include <ostream>
#include <string>

namespace furlo {

/// The frames first, first + step, ... up to and including last at most.
struct FrameRange
{
    int first = 1;
    int last = 1;
    int step = 1;

    size_t count() const { return size_t((int64_t(last) - first) / step + 1); }
    int frame(size_t index) const { return int(first + int64_t(index) * step); }
};

/// Most frames one run may write.
constexpr size_t maxFramesPerRun = 100000;

/// Reads "FIRST-LAST", "FIRST-LASTxSTEP" or a single "FRAME"; frames may be
/// negative ("-5--1"). False with the reason in `problem` for anything else,
/// LAST below FIRST, a step below 1 or more than maxFramesPerRun frames.
bool parseFrameRange(const std::string& text, FrameRange& range, std::string& problem);

struct FramesOptions
{
    bool help = false;
    CloudSettings cloud;
    float offset = 0.0f; ///< added to each frame to give its time
    FrameRange frames;
    std::string input;
    std::string outputPattern;
};

/// Parses argv into `options`; false with the reason in `problem` for a
/// malformed command line, a bad range or a missing argument.
bool parseFramesCommandLine(int argc, const char* const argv[], FramesOptions& options, std::string& problem);

void printFramesUsage(std::ostream& out);

} // namespace furlo
