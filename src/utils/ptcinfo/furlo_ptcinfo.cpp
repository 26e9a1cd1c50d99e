// furlo-ptcinfo: prints the header of a point cloud file, optionally its
// first points, or the whole cloud as ASCII PLY; or draws a preview picture.
#include "ExitStatus.h"
#include "PointCloudFile.h"
#include "PreviewCloud.h"
#include "PreviewPng.h"
#include "PreviewRender.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace exitStatus = furlo::exitStatus;
using furlo::ptcinfo::Cloud;
using furlo::ptcinfo::Variable;

// Printed to standard output for --help, and to standard error after an unusable command line.
const char* const usage = "usage: furlo-ptcinfo [--points N] [--ply] file.ptc\n"
                          "       furlo-ptcinfo --preview out.png [--view V] [--size WxH] [--colour CHANNEL] file.ptc\n"
                          "  (no option)        print the header: point count, bounding box, variables\n"
                          "  --points N         also print the first N points\n"
                          "  --ply              write the whole cloud as ASCII PLY to standard output\n"
                          "  --preview out.png  draw the cloud as an RGB PNG instead: each point a disc of its\n"
                          "                     radius (at least a pixel), the nearest in front, lit by its normal\n"
                          "                     from either side, the whole cloud framed; an empty cloud draws\n"
                          "                     the background only\n"
                          "  --view V           seen from the front (+z), side (+x), top (+y) or three-quarter\n"
                          "                     (the default: front right, from above)\n"
                          "  --size WxH         picture size in pixels, each side 1 to 8192 (default 512x512)\n"
                          "  --colour CHANNEL   colour by a float channel (a ramp from its smallest to its\n"
                          "                     largest value) or a color channel (as it is)\n";

// An empty file or preview means not given. view, size and colour stay null unless given and then
// point into argv. A points value of 0 prints no points.
struct Options
{
    std::string file;
    long points = 0;
    bool ply = false;
    std::string preview;
    const char* view = nullptr;
    const char* size = nullptr;
    const char* colour = nullptr;
};

// Takes the value following option argv[i]; false, after saying so, when
// there is none or it is empty.
bool takeValue(int argc, char** argv, int& i, const char*& value)
{
    // A missing value and an empty one are both refused, so "--preview ''" fails here instead of
    // being taken as a path.
    if (i + 1 == argc || !*argv[i + 1]) {
        std::fprintf(stderr, "furlo-ptcinfo: %s needs a value\n", argv[i]);
        return false;
    }
    // Advances i past the value, so the argument loop never takes it for the file name.
    value = argv[++i];
    return true;
}

bool checkPreviewOptions(const Options& options)
{
    if (options.preview.empty()) {
        if (options.view || options.size || options.colour) {
            std::fprintf(stderr, "furlo-ptcinfo: --view, --size and --colour need --preview\n");
            return false;
        }
        return true;
    }
    if (options.ply || options.points > 0) {
        std::fprintf(stderr, "furlo-ptcinfo: --preview goes with neither --ply nor --points\n");
        return false;
    }
    return true;
}

bool parseCount(const char* text, long& count)
{
    // Requiring a leading digit rejects "-5", "+5", " 5" and "". strtol still sets errno to ERANGE
    // on overflow, and a trailing "12x" fails the end check.
    if (!std::isdigit(static_cast<unsigned char>(*text)))
        return false;
    char* end = nullptr;
    errno = 0;
    count = std::strtol(text, &end, 10);
    return errno == 0 && *end == '\0';
}

// Returns false, after saying why, when the command line is not usable.
bool parseArguments(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--points") {
            // A count of 0 is accepted and prints the header only.
            if (i + 1 == argc || !parseCount(argv[i + 1], options.points)) {
                std::fprintf(stderr, "furlo-ptcinfo: --points needs a count of points\n");
                return false;
            }
            ++i;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            // Exits at once, so anything after --help is never checked.
            std::exit(exitStatus::ptcinfoHelp);
        } else if (arg == "--ply") {
            options.ply = true;
        } else if (arg == "--preview") {
            const char* path = nullptr;
            if (!takeValue(argc, argv, i, path))
                return false;
            options.preview = path;
        } else if (arg == "--view" || arg == "--size" || arg == "--colour") {
            // The reference binds to the matching field, so takeValue stores straight into it.
            // Given twice, the option keeps its last value.
            const char*& value = arg == "--view" ? options.view : arg == "--size" ? options.size : options.colour;
            if (!takeValue(argc, argv, i, value))
                return false;
        } else if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "furlo-ptcinfo: unknown option %s\n", arg.c_str());
            return false;
        } else if (!options.file.empty()) {
            std::fprintf(stderr, "furlo-ptcinfo: only one file at a time\n");
            return false;
        } else {
            options.file = arg;
        }
    }
    if (options.file.empty()) {
        std::fprintf(stderr, "furlo-ptcinfo: no file given\n");
        return false;
    }
    // Only a positive --points clashes, so "--ply --points 0" is accepted.
    if (options.ply && options.points > 0) {
        std::fprintf(stderr, "furlo-ptcinfo: --ply and --points do not go together\n");
        return false;
    }
    return checkPreviewOptions(options);
}

// Reads --size and --view into `size` and `view` when given; false, after
// saying why, when one cannot be used.
bool previewSettings(const Options& options, furlo::preview::Size& size, furlo::preview::View& view)
{
    // On a bad value, size and view keep their defaults. parseSize and parseView write only after
    // reading the whole value.
    if (options.size && !furlo::preview::parseSize(options.size, size)) {
        std::fprintf(stderr, "furlo-ptcinfo: --size %s: not a size; give WxH, each side a whole number from 1 to %d\n",
                     options.size, furlo::preview::maxPreviewSide);
        return false;
    }
    if (options.view && !furlo::preview::parseView(options.view, view)) {
        std::fprintf(stderr, "furlo-ptcinfo: --view %s: not a view; give front, side, top or three-quarter\n",
                     options.view);
        return false;
    }
    return true;
}

bool writePreview(const Options& options, const Cloud& cloud, furlo::preview::Size size, furlo::preview::View view)
{
    using namespace furlo::preview;
    Splats splats;
    std::string error;
    // An empty channel name means no channel, so points take the plain fur colour.
    if (!readSplats(cloud, cameraFor(view), options.colour ? options.colour : "", splats, error)) {
        std::fprintf(stderr, "furlo-ptcinfo: %s: %s\n", options.file.c_str(), error.c_str());
        return false;
    }
    std::vector<unsigned char> png;
    // The file is written only if encoding succeeded, and error holds the message of whichever
    // step failed.
    if (!encodePng(render(splats, size), png, error) || !writeWholeFile(options.preview, png, error)) {
        std::fprintf(stderr, "furlo-ptcinfo: %s\n", error.c_str());
        return false;
    }
    return true;
}

void printHeader(const std::string& path, const Cloud& cloud)
{
    float box[6];
    // Six floats: the minimum x, y and z, then the maximum, in the order printed below.
    PtcGetPointCloudInfo(cloud.handle(), "bbox", box);
    std::printf("file:      %s\n", path.c_str());
    std::printf("points:    %d\n", cloud.info("npoints"));
    std::printf("bbox:      min (%g %g %g) max (%g %g %g)\n", box[0], box[1], box[2], box[3], box[4], box[5]);
    std::printf("datasize:  %d floats per point\n", cloud.info("datasize"));
    std::printf("variables: %zu\n", cloud.variables().size());
    for (const Variable& v : cloud.variables())
        std::printf("  %s %s\n", v.type.c_str(), v.name.c_str());
}

struct Point
{
    float p[3];
    float n[3];
    float radius;
    std::vector<float> data;
};

bool printPoints(const Cloud& cloud, long count)
{
    Point pt;
    pt.data.resize(static_cast<std::size_t>(cloud.info("datasize")));
    // The count is capped at the cloud's size: --points 100 on a 40-point cloud prints 40.
    count = std::min(count, static_cast<long>(cloud.info("npoints")));
    for (long i = 0; i < count; ++i) {
        if (!PtcReadDataPoint(cloud.handle(), pt.p, pt.n, &pt.radius, pt.data.data()))
            return false;
        std::printf("%ld: P (%g %g %g) N (%g %g %g) radius %g", i, pt.p[0], pt.p[1], pt.p[2], pt.n[0], pt.n[1], pt.n[2],
                    pt.radius);
        // The "data" label appears only for clouds that have user variables.
        if (!pt.data.empty())
            std::printf(" data");
        for (float d : pt.data)
            std::printf(" %g", d);
        std::printf("\n");
    }
    return true;
}

// PLY property names allow no blanks; variable names might hold some.
std::string plyName(const std::string& name)
{
    // Every character other than letters, digits and underscore becomes an underscore: "hair
    // width" becomes "hair_width".
    std::string out = name;
    for (char& c : out)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            c = '_';
    return out;
}

void printPlyHeader(const Cloud& cloud)
{
    std::printf("ply\nformat ascii 1.0\nelement vertex %d\n", cloud.info("npoints"));
    for (const char* p : {"x", "y", "z", "nx", "ny", "nz", "radius"})
        std::printf("property float %s\n", p);
    for (const Variable& v : cloud.variables()) {
        // A one-float variable keeps its name. Others get one property per float, such as Cs_0,
        // Cs_1 and Cs_2, in the order printPly writes the data floats.
        if (v.floats == 1) {
            std::printf("property float %s\n", plyName(v.name).c_str());
            continue;
        }
        for (int k = 0; k < v.floats; ++k)
            std::printf("property float %s_%d\n", plyName(v.name).c_str(), k);
    }
    std::printf("end_header\n");
}

bool printPly(const Cloud& cloud)
{
    printPlyHeader(cloud);
    Point pt;
    pt.data.resize(static_cast<std::size_t>(cloud.info("datasize")));
    const int count = cloud.info("npoints");
    for (int i = 0; i < count; ++i) {
        if (!PtcReadDataPoint(cloud.handle(), pt.p, pt.n, &pt.radius, pt.data.data()))
            return false;
        // Nine significant digits are enough for a float to read back to the same value.
        std::printf("%.9g %.9g %.9g %.9g %.9g %.9g %.9g", pt.p[0], pt.p[1], pt.p[2], pt.n[0], pt.n[1], pt.n[2],
                    pt.radius);
        for (float d : pt.data)
            std::printf(" %.9g", d);
        std::printf("\n");
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseArguments(argc, argv, options)) {
        std::fputs(usage, stderr);
        return exitStatus::badCommandLine;
    }
    furlo::preview::Size size;
    furlo::preview::View view = furlo::preview::View::threeQuarter;
    // Size and view are checked before the file is opened, so a bad value fails without reading
    // the cloud.
    if (!options.preview.empty() && !previewSettings(options, size, view))
        return exitStatus::ptcinfoPreviewFailed;
    Cloud cloud(options.file);
    if (!cloud.isOpen()) {
        std::fprintf(stderr, "furlo-ptcinfo: %s: cannot read, missing or not a valid point cloud\n",
                     options.file.c_str());
        return exitStatus::ptcinfoUnreadable;
    }
    // A negative point count is refused here, so later loops and reservations start from a count
    // of zero or more.
    if (cloud.info("npoints") < 0) {
        std::fprintf(stderr, "furlo-ptcinfo: %s: too many points for this tool\n", options.file.c_str());
        return exitStatus::ptcinfoUnreadable;
    }
    // A preview prints neither the header nor any points.
    if (!options.preview.empty())
        return writePreview(options, cloud, size, view) ? exitStatus::success : exitStatus::ptcinfoPreviewFailed;
    bool ok = true;
    if (options.ply) {
        ok = printPly(cloud);
    } else {
        printHeader(options.file, cloud);
        ok = printPoints(cloud, options.points);
    }
    if (!ok) {
        std::fprintf(stderr, "furlo-ptcinfo: %s: read error\n", options.file.c_str());
        return exitStatus::ptcinfoUnreadable;
    }
    // Output to stdout is buffered, so a write that fails late, such as on a full disk or a closed
    // pipe, shows up only when flushed and is reported through the exit status.
    return std::fflush(stdout) == 0 ? exitStatus::success : exitStatus::ptcinfoUnreadable;
}
