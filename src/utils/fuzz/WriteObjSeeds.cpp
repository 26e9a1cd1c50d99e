// Writes the OBJ fuzzer's seeds into <directory>: small meshes and curves
// of the statements furlo-cache reads.
#include "FuzzSeeds.h"
#include "TinyObjs.h"

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Writes each seed to directory as <name>.obj and returns whether every file was written; a failed
// file does not stop the later ones from being tried.
bool writeObjs(const fs::path& directory)
{
    const std::pair<const char*, const char*> files[] = {
        {"pyramid", furlo::fuzz::pyramidObj},
        {"guides", furlo::fuzz::guidesObj},
        {"triangle", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"},
        {"quad-relative", "o quad\nv 0 0 0\nv 2 0 0\nv 2 2 0\nv 0 2 0\nvn 0 0 1\nf -4//1 -3//1 -2//1 -1//1\n"},
        {"pentagon-and-line",
         "# a face and a curve\nv 0 0 0\nv 2 0 0\nv 3 1.5 0\nv 2 3 0\nv 0 2 0\nvt 0 0\nvt 1 1\n"
         "s 1\nusemtl skin\nf 1/1 2/2 3/1 4/2 5/1\nl 1 3 5\n"},
    };
    bool written = true;
    for (const auto& [name, text] : files) {
        std::ofstream file(directory / (std::string(name) + ".obj"));
        file << text;
        // The stream is tested after the text is written, so both open and write failures count,
        // and one failure keeps the result false.
        written = bool(file) && written;
    }
    return written;
}

} // namespace

int main(int argc, char** argv)
{
    return writeSeedsMain(argc, argv, &writeObjs);
}
