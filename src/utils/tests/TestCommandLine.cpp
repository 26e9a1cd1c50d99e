/*
 * Checks that furlo::parseCommandLine turns an argv into RunOptions, and that it returns false
 * with a problem text naming the offending option or value. Also checks that
 * furlo::printOptionTable writes the help text exactly. Each test builds its argument list without
 * a program name; the helper adds one before parsing.
 */
#include "CommandLine.h"

#include <gtest/gtest.h>

#include <sstream>

using furlo::RunOptions;

namespace {

// Prepends a program name because parseCommandLine takes a whole argv, program in slot 0; args is
// a copy, so the caller's list is unchanged.
bool parse(std::vector<const char*> args, RunOptions& options, std::string& problem)
{
    args.insert(args.begin(), "furlo2ptc");
    return furlo::parseCommandLine(int(args.size()), args.data(), options, problem);
}

// On rejection the test fails with the problem text, but the partly filled options are still
// returned.
RunOptions parsed(std::vector<const char*> args)
{
    RunOptions options;
    std::string problem;
    EXPECT_TRUE(parse(args, options, problem)) << problem;
    return options;
}

} // namespace

TEST(CommandLine, DefaultsAreAppliedAfterParsing)
{
    const RunOptions options = parsed({"in.fur", "out.ptc"});
    EXPECT_FALSE(options.help);
    EXPECT_EQ(options.time, 1.0f);
    EXPECT_EQ(options.multiplier, 1.0f);
    EXPECT_EQ(options.density, 1.0f);
    EXPECT_EQ(options.radius, 1.0f);
    EXPECT_FALSE(options.constantRadius);
    EXPECT_FALSE(options.writeArea);
    EXPECT_EQ(options.inputOutput, (std::vector<std::string>{"in.fur", "out.ptc"}));
}

TEST(CommandLine, EveryOptionByLongAndShortName)
{
    const RunOptions longNames = parsed({"--area", "--radius", "0.01", "--time", "49.8", "--multiplier", "3",
                                         "--density", "0.5", "--length", "5", "--width", "0.1", "--threads", "4",
                                         "--input-output", "a.fur", "--input-output", "b.ptc"});
    // The short list has no -t, which the table gives to both --time and --threads, so time is
    // checked only for longNames.
    const RunOptions shortNames =
        parsed({"-a", "-r", "0.01", "-m", "3", "-d", "0.5", "-l", "5", "-w", "0.1", "a.fur", "b.ptc"});
    for (const RunOptions& options : {longNames, shortNames}) {
        EXPECT_TRUE(options.writeArea);
        EXPECT_TRUE(options.constantRadius);
        EXPECT_FLOAT_EQ(options.radius, 0.01f);
        EXPECT_FLOAT_EQ(options.multiplier, 3.0f);
        EXPECT_FLOAT_EQ(options.density, 0.5f);
        EXPECT_EQ(options.inputOutput, (std::vector<std::string>{"a.fur", "b.ptc"}));
    }
    EXPECT_FLOAT_EQ(longNames.time, 49.8f);
}

TEST(CommandLine, BareArgumentsAreCollectedWithoutLimit)
{
    EXPECT_EQ(parsed({"a", "b", "c"}).inputOutput.size(), 3u);
    // An empty list is accepted and leaves inputOutput empty.
    EXPECT_TRUE(parsed({}).inputOutput.empty());
}

TEST(CommandLine, MalformedCommandLinesAreRejectedWithTheReason)
{
    // Each case pairs a command line with a word the problem text must contain: an unknown option,
    // a non-numeric float, a non-integer count, the doubly listed -t, a missing value, and a value
    // attached to a flag.
    struct Case { std::vector<const char*> args; const char* mentions; } cases[] = {
        {{"--bogus", "a", "b"}, "bogus"},
        {{"--time", "soon", "a", "b"}, "time"},
        {{"--threads", "1.5", "a", "b"}, "threads"},
        {{"-t", "5", "a", "b"}, "-t"},
        {{"--radius"}, "radius"},
        {{"--area=yes", "a", "b"}, "area"},
    };
    for (const Case& c : cases) {
        RunOptions options;
        std::string problem;
        EXPECT_FALSE(parse(c.args, options, problem)) << c.args.front();
        EXPECT_NE(problem.find(c.mentions), std::string::npos) << problem;
    }
}

TEST(CommandLine, HelpIsTheOptionTableWordForWord)
{
    // boost adds its own colon after the caption "Program Usage:".
    const std::string expected =
        "Program Usage::\n"
        "  --help                  produce help message\n"
        "  -a [ --area ]           include _area in the generated ptc for point based \n"
        "                          ambient occlusion\n"
        "  -r [ --radius ] arg     constant radius for generated point, overrides width \n"
        "                          of fur generated\n"
        "  -t [ --time ] arg       time within the cache ( ie. you may want 49.8 vs 50.0\n"
        "                          to sample the ptc on shutter open )\n"
        "  -m [ --multiplier ] arg radius  multiplier\n"
        "  -d [ --density ] arg    density of generated fur\n"
        "  -l [ --length ] arg     length of generated fur\n"
        "  -w [ --width ] arg      width of generated fur\n"
        "  -t [ --threads ] arg    number of threads to use, 0 for maximum\n"
        "  --input-output arg      input and output file (2 strings)\n"
        "\n";
    // Writing to a string stream lets trailing spaces and the final blank line be compared too.
    std::ostringstream help;
    furlo::printOptionTable(help);
    EXPECT_EQ(help.str(), expected);
}
