#include "Environment.h"

#include <cctype>
#include <cstdlib>

namespace QZ {

namespace {

bool isNameChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The end of the name of a reference starting at `start` ("${" there): the
// position of its closing "}", or npos when no well-formed reference starts
// there.
size_t referenceEnd(const std::string& text, size_t start)
{
    if (text.compare(start, 2, "${") != 0)
        return std::string::npos;
    size_t end = start + 2;
    while (end < text.size() && isNameChar(text[end]))
        ++end;
    if (end == start + 2 || end >= text.size() || text[end] != '}')
        return std::string::npos;
    return end;
}

} // namespace

std::string expandEnvironmentVariables(const std::string& text)
{
    std::string result;
    result.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t end = referenceEnd(text, i);
        if (end == std::string::npos) {
            result += text[i++];
            continue;
        }
        const std::string name = text.substr(i + 2, end - i - 2);
        const char* value = std::getenv(name.c_str());
        result += value ? std::string(value) : text.substr(i, end + 1 - i);
        i = end + 1;
    }
    return result;
}

} // namespace QZ
