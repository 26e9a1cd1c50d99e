// furlo2ptc and furlo-cache as separate processes under faults: killed while
// writing, a full disk, and many runs at once sharing a directory and a log.
// Nothing here waits for time to pass: a kill is sent when inotify reports the
// temporary file, and a run that finishes before it is repeated with more fur.
#include "ExitStatus.h"
#include "FurCacheWriter.h"

#include "GeoTestUtil.h"
#include "RunProcess.h"
#include "TestDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

extern char** environ;

namespace fs = std::filesystem;
namespace exitStatus = furlo::exitStatus;

namespace {

// Matches a bracketed stamp such as "[Mon Jan  2 03:04:05 2006] " with its trailing space; the day
// of month is either space-padded or two digits starting with 1, 2 or 3.
const std::string stamp = R"(\[(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d \d\d:\d\d:\d\d \d{4}\] )";

/// Whether `line` is exactly a time stamp, "Furlo 2.1.6: " and `message`.
bool isFurloLine(const std::string& line, const std::string& message)
{
    // The stamp must start the line; everything after the matched stamp must then equal the prefix
    // plus message exactly, so extra text or a second line fails.
    std::smatch match;
    return std::regex_search(line, match, std::regex("^" + stamp)) &&
           line.substr(size_t(match.length(0))) == "Furlo 2.1.6: " + message;
}

/// Sorted names of the entries of `directory`.
std::vector<std::string> entries(const fs::path& directory)
{
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool isCloudTemporary(const std::string& name, const std::string& cloud)
{
    // Dots in cloud are escaped before use as a pattern, so "out.ptc" gives
    // out\.ptc\.tmp[0-9a-f]{12}, requiring exactly twelve lowercase hex digits after ".tmp".
    return std::regex_match(name, std::regex(std::regex_replace(cloud, std::regex("\\."), "\\.") +
                                             "\\.tmp[0-9a-f]{12}"));
}

// Per-child settings applied between fork and exec.
struct ChildOptions
{
    std::vector<std::string> environment; ///< "NAME=value"; TAZMER_LOG_FILE is unset unless given
    rlim_t fileSizeLimit = RLIM_INFINITY; ///< larger writes fail with EFBIG, as on a full disk
};

/// One of the tools, started with fork and exec; its streams go to
/// `streams`.out and `streams`.err.
class Child
{
public:
    // argv and envp are built before fork so the child only has to call dup2, signal, setrlimit
    // and execve. The inherited TAZMER_LOG_FILE is dropped so that only a test that asks for a log
    // file gets one.
    Child(const std::string& program, const std::vector<std::string>& args, const fs::path& streams,
          const ChildOptions& options = {})
        : mOut(streams.string() + ".out"), mErr(streams.string() + ".err")
    {
        std::vector<std::string> words{program};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<std::string> environment;
        for (char** variable = environ; *variable; ++variable)
            if (std::strncmp(*variable, "TAZMER_LOG_FILE=", 16) != 0)
                environment.emplace_back(*variable);
        environment.insert(environment.end(), options.environment.begin(), options.environment.end());
        // These pointers point into words and environment, which stay alive until execve in the
        // child.
        std::vector<char*> argv = pointers(words), envp = pointers(environment);

        // O_CLOEXEC keeps these descriptors out of the exec'd program; dup2 gives the copies on 0,
        // 1 and 2 no close-on-exec flag, so only those survive.
        const int out = ::open(mOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = ::open(mErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        mPid = ::fork();
        if (mPid == 0) {
            // Only async-signal-safe calls until exec.
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            // Ignoring SIGXFSZ makes a write past the limit return EFBIG instead of killing the
            // tool, which is how the full-disk tests see an ordinary write error.
            const rlimit limit{options.fileSizeLimit, options.fileSizeLimit};
            if (options.fileSizeLimit != RLIM_INFINITY) {
                ::signal(SIGXFSZ, SIG_IGN); // stays ignored across exec
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in);
        ::close(out);
        ::close(err);
    }
    // A test that stops early at a failed ASSERT still kills and reaps its process, so none keeps
    // running or stays a zombie.
    ~Child()
    {
        if (mPid > 0 && !mReaped) {
            ::kill(mPid, SIGKILL);
            wait();
        }
    }
    // Copies would kill and reap the same pid twice.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return mPid; }

    /// Waits for the end of the process; its wait status.
    int wait()
    {
        // The status is cached, so wait and exitStatus can be called any number of times; waitpid
        // is retried when a signal interrupts it.
        if (!mReaped) {
            while (::waitpid(mPid, &mStatus, 0) < 0 && errno == EINTR) {
            }
            mReaped = true;
        }
        return mStatus;
    }
    /// The exit status, or -1 when the process did not exit by itself.
    int exitStatus()
    {
        const int status = wait();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string out() const { return readWholeFile(mOut); }
    std::string err() const { return readWholeFile(mErr); }

private:
    // word.data() gives a writable char* into each string; the terminating nullptr is what execve
    // needs to find the end of argv and envp.
    static std::vector<char*> pointers(std::vector<std::string>& words)
    {
        std::vector<char*> result;
        for (std::string& word : words)
            result.push_back(word.data());
        result.push_back(nullptr);
        return result;
    }

    std::string mOut, mErr;
    pid_t mPid = -1;
    int mStatus = 0;
    bool mReaped = false;
};

/// A unit square of skin growing `fibres` fibres of `vertices` vertices,
/// followed by `chattyNodes` clumping nodes that each log one warning (their
/// clump sources are the skin, which has no fibres).
QZ::GeoContainer::Ptr furCache(int fibres, int vertices, int chattyNodes = 0)
{
    std::string graph = "<furlo root=\"" + (chattyNodes > 0 ? "clump" + std::to_string(chattyNodes) : "grow1") +
                        "\"/>"
                        "<import1 type=\"import\"><id type=\"1\" value=\"1\"/>"
                        "<geometry type=\"4\" value=\"skin\"/></import1>"
                        "<scatter1 type=\"scatter\"><id type=\"1\" value=\"2\"/><input0 type=\"8\" value=\"1\"/>"
                        "<densityMultiplier type=\"3\" value=\"" + std::to_string(fibres) + "\"/></scatter1>"
                        "<grow1 type=\"grow\"><id type=\"1\" value=\"3\"/><input0 type=\"8\" value=\"2\"/>"
                        "<segmentCount type=\"1\" value=\"" + std::to_string(vertices - 1) + "\"/></grow1>";
    for (int i = 1; i <= chattyNodes; ++i)
        graph += "<clump" + std::to_string(i) + " type=\"clumping\"><id type=\"1\" value=\"" +
                 std::to_string(10 + i) + "\"/><input0 type=\"8\" value=\"" + std::to_string(i == 1 ? 3 : 9 + i) +
                 "\"/><input1 type=\"8\" value=\"1\"/></clump" + std::to_string(i) + ">";
    auto cache = boost::make_shared<QZ::GeoContainer>();
    cache->document().load_string(graph.c_str());
    cache->addObject(squareFacingUp("skin"));
    return cache;
}

class Faults : public ::testing::Test
{
protected:
    // Each test starts from a fresh directory whose output subdirectory holds only what the tools
    // write, so the listings of entries are exact.
    void SetUp() override
    {
        directory = freshTestDirectory("faults");
        output = directory / "output";
        fs::create_directories(output);
    }

    // The write is checked as an expectation, so the path is returned even when it failed.
    std::string writeCache(const std::string& name, const QZ::GeoContainer::Ptr& cache)
    {
        const std::string path = (directory / name).string();
        EXPECT_TRUE(QZ::writeFurCache(*cache, path));
        return path;
    }

    /// The bytes of the cloud that one undisturbed run writes for `args`
    /// (the output path last); each is made once per test.
    std::string referenceCloud(std::vector<std::string> args)
    {
        const fs::path reference = directory / "reference.ptc";
        args.back() = reference.string();
        std::string& bytes = references[args];
        if (bytes.empty()) {
            Child run(FURLO2PTC_PATH, args, directory / "reference");
            EXPECT_EQ(run.exitStatus(), exitStatus::success) << run.err();
            bytes = readWholeFile(reference);
            fs::remove(reference);
        }
        return bytes;
    }

    // Reference bytes per argument list, made lazily by referenceCloud.
    std::map<std::vector<std::string>, std::string> references;

    fs::path directory;
    fs::path output; ///< holds nothing but what the tools write
};

/// SIGKILLs `child` as soon as `inotify` reports the creation of a file whose
/// name starts with `prefix`. The name of that file, or an empty string when
/// the process ended before one appeared.
std::string killWhenCreated(Child& child, int inotify, const std::string& prefix)
{
    // The child is not reaped yet, so its pid cannot be reused before this; the pidfd becomes
    // readable when the process ends, which lets one poll wait for either a new file or the exit
    // with no timeout.
    const int exited = int(::syscall(SYS_pidfd_open, child.pid(), 0));
    EXPECT_GE(exited, 0);
    std::string seen;
    for (bool running = true; running && seen.empty();) {
        pollfd waiting[] = {{inotify, POLLIN, 0}, {exited, POLLIN, 0}};
        // A failed poll, such as one interrupted by a signal, is simply retried.
        if (::poll(waiting, 2, -1) < 0)
            continue;
        if (waiting[0].revents & POLLIN) {
            alignas(inotify_event) char events[4096];
            const ssize_t length = ::read(inotify, events, sizeof events);
            // inotify records have variable length, a header plus len name bytes, so each step
            // advances by both; the last matching name in a batch wins.
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                if (event->len > 0 && std::string(event->name).rfind(prefix, 0) == 0)
                    seen = event->name;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        // When the file appears and the process ends in the same poll, the name is kept and the
        // kill goes to a process that has already ended.
        running = !(waiting[1].revents & POLLIN);
    }
    if (!seen.empty())
        ::kill(child.pid(), SIGKILL);
    ::close(exited);
    return seen;
}

/// Whether the child was killed while the file `temporary` was still being
/// written, rather than after it was complete.
bool killedMidWrite(Child& child, const fs::path& temporary)
{
    // A SIGKILL status alone would also fit a kill that landed after the run had finished with the
    // file; the temporary file still being there shows it had not.
    const int status = child.wait();
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && fs::exists(temporary);
}

} // namespace

TEST_F(Faults, KilledRunLeavesTheOlderCloudOrNothingAndALaterRunSucceeds)
{
    const std::string cache = writeCache("large.fur", furCache(2000, 25)); // a cloud of 1 MB at density 1
    const std::string cloud = (output / "out.ptc").string();

    // The same kill scenario runs once into an empty output and once over a cloud from an earlier
    // successful run.
    for (const bool olderCloud : {false, true}) {
        SCOPED_TRACE(olderCloud ? "with an older cloud" : "without an older cloud");
        fs::remove_all(output);
        fs::create_directories(output);
        std::string older;
        if (olderCloud) {
            // The older cloud is made at density 0.25, while the killed runs use 1 or more.
            Child first(FURLO2PTC_PATH, {"--density", "0.25", cache, cloud}, directory / "older");
            ASSERT_EQ(first.exitStatus(), exitStatus::success) << first.err();
            older = readWholeFile(cloud);
        }

        // A run that finishes before the kill lands is repeated with four
        // times the fur, from the same start.
        std::string temporary;
        std::string density;
        // Up to four attempts at densities 1, 4, 16 and 64; each gets a new inotify watching only
        // creations in output.
        for (int attempt = 0, scale = 1; attempt < 4 && temporary.empty(); ++attempt, scale *= 4) {
            density = std::to_string(scale);
            const int inotify = ::inotify_init1(IN_CLOEXEC);
            ASSERT_GE(::inotify_add_watch(inotify, output.c_str(), IN_CREATE), 0);
            Child victim(FURLO2PTC_PATH, {"--density", density, cache, cloud}, directory / "victim");
            const std::string created = killWhenCreated(victim, inotify, "out.ptc.tmp");
            ::close(inotify);
            if (!created.empty() && killedMidWrite(victim, output / created)) {
                temporary = created;
            } else {
                // Output is reset, and the older cloud written back, so the next attempt starts
                // from the same state.
                fs::remove_all(output);
                fs::create_directories(output);
                if (olderCloud)
                    std::ofstream(cloud, std::ios::binary) << older;
            }
        }
        ASSERT_FALSE(temporary.empty()) << "every run finished before it could be killed";

        EXPECT_TRUE(isCloudTemporary(temporary, "out.ptc")) << temporary;
        if (olderCloud) {
            // Entries are sorted, and "out.ptc" sorts before its longer temporary name.
            EXPECT_EQ(entries(output), (std::vector<std::string>{"out.ptc", temporary}));
            EXPECT_EQ(readWholeFile(cloud), older) << "the older cloud is intact";
        } else {
            EXPECT_EQ(entries(output), std::vector<std::string>{temporary});
        }

        // The leftover neither disturbs a later run nor is removed by it: it
        // may be another run's file still being written.
        const std::string leftover = readWholeFile(output / temporary);
        // The later run uses the density of the killed one, so its cloud can be compared with the
        // reference made at that density.
        Child later(FURLO2PTC_PATH, {"--density", density, cache, cloud}, directory / "later");
        EXPECT_EQ(later.exitStatus(), exitStatus::success) << later.err();
        EXPECT_EQ(later.err(), "");
        EXPECT_EQ(entries(output), (std::vector<std::string>{"out.ptc", temporary}));
        EXPECT_EQ(readWholeFile(output / temporary), leftover);
        EXPECT_EQ(readWholeFile(cloud), referenceCloud({"--density", density, cache, cloud}));
    }
}

/// A Wavefront OBJ of `side` x `side` quads in the unit square.
void writeGridObj(const fs::path& path, int side)
{
    // Vertices lie on y = 0, row by row, (side+1) to a row. OBJ indices start at 1, hence the +1.
    // Each face runs corner, the one a row up, its right neighbour, and corner+1; side 1 gives "f
    // 1 3 4 2".
    std::ofstream obj(path);
    for (int j = 0; j <= side; ++j)
        for (int i = 0; i <= side; ++i)
            obj << "v " << float(i) / float(side) << " 0 " << float(j) / float(side) << "\n";
    for (int j = 0; j < side; ++j)
        for (int i = 0; i < side; ++i) {
            const int corner = j * (side + 1) + i + 1;
            obj << "f " << corner << " " << corner + side + 1 << " " << corner + side + 2 << " " << corner + 1
                << "\n";
        }
}

TEST_F(Faults, KilledCacheWriteLeavesTheOlderCacheIntact)
{
    const fs::path mesh = directory / "grid.obj";
    const std::string cache = (output / "skin.fur").string();
    writeGridObj(mesh, 1);
    // The older cache is made from a single quad and kept so the killed runs can be checked
    // against it.
    Child first(FURLO_CACHE_PATH, {"--mesh", mesh.string(), cache}, directory / "older");
    ASSERT_EQ(first.exitStatus(), exitStatus::success) << first.err();
    const std::string older = readWholeFile(cache);

    std::string temporary;
    // Grids of 200, 400, 800 and 1600 quads a side are tried until a run is caught mid-write.
    for (int attempt = 0, side = 200; attempt < 4 && temporary.empty(); ++attempt, side *= 2) {
        writeGridObj(mesh, side);
        const int inotify = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(::inotify_add_watch(inotify, output.c_str(), IN_CREATE), 0);
        Child victim(FURLO_CACHE_PATH, {"--mesh", mesh.string(), cache}, directory / "victim");
        const std::string created = killWhenCreated(victim, inotify, ".skin.fur.tmp-");
        ::close(inotify);
        if (!created.empty() && killedMidWrite(victim, output / created)) {
            temporary = created;
            // The temporary name is expected to carry the writer's pid and a 0 counter.
            EXPECT_EQ(created, ".skin.fur.tmp-" + std::to_string(victim.pid()) + "-0");
        } else {
            fs::remove_all(output);
            fs::create_directories(output);
            // Output is reset and the older cache restored for the next attempt.
            std::ofstream(cache, std::ios::binary) << older;
        }
    }
    ASSERT_FALSE(temporary.empty()) << "every run finished before it could be killed";
    // A leading dot sorts before "skin.fur".
    EXPECT_EQ(entries(output), (std::vector<std::string>{temporary, "skin.fur"}));
    EXPECT_EQ(readWholeFile(cache), older) << "the older cache is intact";

    Child later(FURLO_CACHE_PATH, {"--mesh", mesh.string(), cache}, directory / "later");
    EXPECT_EQ(later.exitStatus(), exitStatus::success) << later.err();
    EXPECT_EQ(entries(output), (std::vector<std::string>{temporary, "skin.fur"}));
    QZ::GeoContainer loaded;
    ASSERT_TRUE(loaded.load(cache));
    // The mesh on disk is the last grid written, at least 200 a side, so it has at least 201 x 201
    // vertices, more than 200 x 200.
    EXPECT_GT(valuesOf<QZ::V3f>(loaded.object("grid"), "P").size(), 200u * 200u);
}

TEST_F(Faults, FullDiskEndsWithOneErrorAndNoFileLeft)
{
    const std::string cloud = (output / "out.ptc").string();
    // The fibre count and file size limit of each case decide whether the limit is met while
    // points are streamed or only when the cloud is completed.
    const struct
    {
        const char* what;
        int fibres;
        rlim_t limit;
        std::string message;
    } cases[] = {
        // The writer's buffer holds 1 MiB: a larger cloud meets the limit while points stream in.
        {"the disk fills while points are written", 20000, 256 * 1024,
         "ERROR Error writing point to " + cloud + " (" + std::strerror(EFBIG) + ")"},
        {"the disk fills as the cloud is completed", 1000, 64 * 1024,
         "ERROR Error writing " + cloud + ": the point cloud could not be completed (" + std::strerror(EFBIG) +
             ")!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string cache = writeCache("fur.fur", furCache(c.fibres, 10));
        const fs::path log = directory / "furlo.log";
        fs::remove(log);
        // The log file and stderr must each carry the one error line, so both are read below.
        ChildOptions fullDisk;
        fullDisk.fileSizeLimit = c.limit;
        fullDisk.environment = {"TAZMER_LOG_FILE=" + log.string()};
        Child run(FURLO2PTC_PATH, {cache, cloud}, directory / "run", fullDisk);

        EXPECT_EQ(run.exitStatus(), exitStatus::outputNotWritten);
        EXPECT_EQ(run.out(), "");
        for (const std::string& text : {run.err(), readWholeFile(log)}) {
            const std::vector<std::string> got = lines(text);
            ASSERT_EQ(got.size(), 1u) << text;
            EXPECT_TRUE(isFurloLine(got[0], c.message)) << got[0];
        }
        // The tool must remove its partial output itself on a write error.
        EXPECT_TRUE(entries(output).empty()) << "neither the cloud nor its temporary file is left";
    }
}

TEST_F(Faults, FullDiskLeavesNoCacheAndNoTemporaryFile)
{
    const fs::path skin = directory / "skin.obj";
    std::ofstream(skin) << "v 0 0 0\nv 1 0 0\nv 1 0 1\nv 0 0 1\nf 1 4 3 2\n";
    const std::string cache = (output / "skin.fur").string();
    ChildOptions fullDisk;
    fullDisk.fileSizeLimit = 2048; // less than the HDF5 file of a single quad
    Child run(FURLO_CACHE_PATH, {"--mesh", skin.string(), cache}, directory / "run", fullDisk);

    EXPECT_EQ(run.exitStatus(), exitStatus::cacheFailed);
    EXPECT_EQ(run.out(), "");
    const std::vector<std::string> got = lines(run.err());
    ASSERT_EQ(got.size(), 1u) << run.err();
    // Only the start of the message is fixed; the reason in parentheses comes from the failing
    // write.
    EXPECT_NE(got[0].find("Furlo 2.1.6: ERROR " + cache + " could not be written as a fur cache ("), std::string::npos)
        << got[0];
    EXPECT_TRUE(entries(output).empty()) << "neither the cache nor its temporary file is left";
}

TEST_F(Faults, ConcurrentRunsWriteCompleteCloudsAndWholeLogLines)
{
    constexpr int runs = 8, chattyNodes = 4;
    const std::string cache = writeCache("chatty.fur", furCache(2000, 10, chattyNodes));
    // The output name is replaced inside referenceCloud, so the one given here is never written.
    const std::string reference = referenceCloud({cache, "reference.ptc"});
    ASSERT_FALSE(reference.empty());
    const fs::path log = directory / "shared.log";
    fs::remove(log);

    ChildOptions shared;
    shared.environment = {"TAZMER_LOG_FILE=" + log.string()};
    // All runs are started before any is waited for, so they overlap in time and append to the
    // same log.
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < runs; ++i)
        children.push_back(std::make_unique<Child>(
            FURLO2PTC_PATH, std::vector<std::string>{cache, (output / ("cloud" + std::to_string(i) + ".ptc")).string()},
            directory / ("run" + std::to_string(i)), shared));
    for (auto& child : children)
        EXPECT_EQ(child->exitStatus(), exitStatus::success) << child->err();

    for (int i = 0; i < runs; ++i)
        EXPECT_EQ(readWholeFile(output / ("cloud" + std::to_string(i) + ".ptc")), reference) << i;
    // Exactly one entry per run means no temporary file was left beside the clouds.
    EXPECT_EQ(entries(output).size(), size_t(runs)) << "no temporary file is left";

    const std::vector<std::string> logged = lines(readWholeFile(log));
    // Each run logs one warning per clumping node, 8 x 4 = 32 lines; a line split or merged by
    // concurrent appends would change the count or fail the pattern below.
    EXPECT_EQ(logged.size(), size_t(runs * chattyNodes));
    for (const std::string& line : logged)
        EXPECT_TRUE(std::regex_match(line, std::regex(stamp + "Furlo 2\\.1\\.6: \\( clump[1-4] in [^)]* \\) No fibres "
                                                              "found in second input, clumping will be ignored\\.")))
            << line;
}

TEST_F(Faults, ConcurrentRunsOnOneOutputLeaveOneCompleteCloud)
{
    constexpr int runs = 8;
    const std::string cache = writeCache("fur.fur", furCache(2000, 10));
    const std::string cloud = (output / "out.ptc").string();
    // The reference is written outside output, so the final listing can demand a single file.
    const std::string reference = referenceCloud({cache, cloud});

    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < runs; ++i)
        children.push_back(std::make_unique<Child>(FURLO2PTC_PATH, std::vector<std::string>{cache, cloud},
                                                   directory / ("run" + std::to_string(i))));
    for (auto& child : children)
        EXPECT_EQ(child->exitStatus(), exitStatus::success) << child->err();

    // Whichever run finishes last, the cloud must be one complete copy, and every run's temporary
    // file must be gone.
    EXPECT_EQ(entries(output), std::vector<std::string>{"out.ptc"}) << "no temporary file is left";
    EXPECT_EQ(readWholeFile(cloud), reference);
}
