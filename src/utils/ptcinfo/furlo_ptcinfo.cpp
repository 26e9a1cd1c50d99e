// furlo-ptcinfo: prints the header of a point cloud file, optionally its
// first points, or the whole cloud as ASCII PLY.
#include "ExitStatus.h"
#include "pointcloud.h"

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

const char* const usage = "usage: furlo-ptcinfo [--points N] [--ply] file.ptc\n"
                          "  (no option)   print the header: point count, bounding box, variables\n"
                          "  --points N    also print the first N points\n"
                          "  --ply         write the whole cloud as ASCII PLY to standard output\n";

struct Options
{
    std::string file;
    long points = 0;
    bool ply = false;
};

bool parseCount(const char* text, long& count)
{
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
            if (i + 1 == argc || !parseCount(argv[i + 1], options.points)) {
                std::fprintf(stderr, "furlo-ptcinfo: --points needs a count of points\n");
                return false;
            }
            ++i;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            std::exit(exitStatus::ptcinfoHelp);
        } else if (arg == "--ply") {
            options.ply = true;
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
    if (options.ply && options.points > 0) {
        std::fprintf(stderr, "furlo-ptcinfo: --ply and --points do not go together\n");
        return false;
    }
    return true;
}

struct Variable
{
    std::string type;
    std::string name;
    int floats;
};

int floatsOfType(const std::string& type)
{
    if (type == "matrix")
        return 16;
    return type == "float" ? 1 : 3;
}

class Cloud
{
public:
    explicit Cloud(const std::string& path)
    {
        int nvars = 0;
        const char** types = nullptr;
        const char** names = nullptr;
        handle_ = PtcOpenPointCloudFile(path.c_str(), &nvars, &types, &names);
        for (int i = 0; handle_ && i < nvars; ++i)
            variables_.push_back({types[i], names[i], floatsOfType(types[i])});
    }
    ~Cloud()
    {
        if (handle_)
            PtcClosePointCloudFile(handle_);
    }
    Cloud(const Cloud&) = delete;
    Cloud& operator=(const Cloud&) = delete;

    bool isOpen() const { return handle_ != nullptr; }
    PtcPointCloud handle() const { return handle_; }
    const std::vector<Variable>& variables() const { return variables_; }

    int info(const char* request) const
    {
        int value = -1;
        PtcGetPointCloudInfo(handle_, request, &value);
        return value;
    }

private:
    PtcPointCloud handle_ = nullptr;
    std::vector<Variable> variables_;
};

void printHeader(const std::string& path, const Cloud& cloud)
{
    float box[6];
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
    count = std::min(count, static_cast<long>(cloud.info("npoints")));
    for (long i = 0; i < count; ++i) {
        if (!PtcReadDataPoint(cloud.handle(), pt.p, pt.n, &pt.radius, pt.data.data()))
            return false;
        std::printf("%ld: P (%g %g %g) N (%g %g %g) radius %g", i, pt.p[0], pt.p[1], pt.p[2], pt.n[0], pt.n[1], pt.n[2],
                    pt.radius);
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
    Cloud cloud(options.file);
    if (!cloud.isOpen()) {
        std::fprintf(stderr, "furlo-ptcinfo: %s: cannot read, missing or not a valid point cloud\n",
                     options.file.c_str());
        return exitStatus::ptcinfoUnreadable;
    }
    if (cloud.info("npoints") < 0) {
        std::fprintf(stderr, "furlo-ptcinfo: %s: too many points for this tool\n", options.file.c_str());
        return exitStatus::ptcinfoUnreadable;
    }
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
    return std::fflush(stdout) == 0 ? exitStatus::success : exitStatus::ptcinfoUnreadable;
}
