// Setting an environment variable for part of a test.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

/// Sets an environment variable for the life of the object, then restores it.
class ScopedEnvironment
{
public:
    ScopedEnvironment(const char* name, const std::string& value) : mName(name)
    {
        if (const char* previous = std::getenv(name))
            mPrevious = previous;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment()
    {
        if (mPrevious)
            setenv(mName, mPrevious->c_str(), 1);
        else
            unsetenv(mName);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* mName;
    std::optional<std::string> mPrevious;
};
