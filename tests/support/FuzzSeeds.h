// The main of a program writing a fuzz target's seeds into the directory
// given as its one argument.
#pragma once

#include <exception>
#include <filesystem>
#include <iostream>

/// Creates the directory named by the one argument and has `write` fill it;
/// exit status 0 when every seed was written.
inline int writeSeedsMain(int argc, char** argv, bool (*write)(const std::filesystem::path& directory))
{
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " <directory>" << std::endl;
        return 1;
    }
    const std::filesystem::path directory = argv[1];
    try {
        std::filesystem::create_directories(directory);
        return write(directory) ? 0 : 1;
    } catch (const std::exception& exception) {
        std::cerr << exception.what() << std::endl;
        return 1;
    }
}
