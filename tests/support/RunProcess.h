// Runs one of the project's tools as a separate process, as a user would,
// and collects its exit status and both output streams.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct RunResult
{
    int status = -1;
    std::string out;
    std::string err;
};

/// The text in single quotes for the shell, quotes inside escaped.
inline std::string shellQuoted(const std::string& text)
{
    std::string result = "'";
    for (char c : text)
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

inline std::string readWholeFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// The lines of a tool's output, without their line ends.
inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

/// Runs `program` with `args`; the streams are kept in `directory`.
/// TAZMER_LOG_FILE is unset unless `environment` ("NAME=value ...") sets it.
inline RunResult runProcess(const std::string& program, const std::vector<std::string>& args,
                            const std::filesystem::path& directory, const std::string& environment = "")
{
    std::string command = "env -u TAZMER_LOG_FILE " + environment + " " + shellQuoted(program);
    for (const std::string& arg : args)
        command += " " + shellQuoted(arg);
    const std::filesystem::path out = directory / "stdout.txt", err = directory / "stderr.txt";
    command += " > " + shellQuoted(out.string()) + " 2> " + shellQuoted(err.string()) + " < /dev/null";
    const int raw = std::system(command.c_str());
    RunResult result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = readWholeFile(out);
    result.err = readWholeFile(err);
    return result;
}
