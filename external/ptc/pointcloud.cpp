/*
 * Reads and writes point cloud files behind the opaque handle interface. A writer creates a
 * temporary file beside the target, writes the header, appends fixed-size records through a large
 * buffer, then in finish patches the point count and bounding box and renames the file durably
 * into place. A reader parses and validates the header, checks that the file can hold the claimed
 * points, and then returns one record per read call. Both handle kinds are Cloud objects tagged
 * with a Mode, so asWriter and asReader reject the wrong kind. Normals are packed into two 16-bit
 * codes, and both sides cache the last conversion.
 */
#include "pointcloud.h"
#include "PtcNormal.h"

#include "DurableFiles.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Values are stored with memcpy, which writes the file's little-endian layout
// only on a little-endian host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "point cloud I/O assumes a little-endian host");
static_assert(sizeof(float) == 4 && sizeof(double) == 8, "point cloud I/O assumes IEEE float and double");

namespace furlo::ptc {

namespace {
constexpr double pi = 3.14159265358979323846;
// Scale that maps a fraction in [0, 1] onto the codes 0..65535.
constexpr double codeRange = 65535.0;
} // namespace

PackedNormal packNormal(const float n[3])
{
    const double x = n[0], y = n[1], z = n[2];
    const double length = std::sqrt(x * x + y * y + z * z);
    // Written as !(length > 0) so that a NaN length (any NaN component) fails too; an infinite
    // component gives an infinite length.
    if (!(length > 0.0) || !std::isfinite(length))
        return {zeroNormalCode, zeroNormalCode};

    PackedNormal packed;
    // The azimuth is measured from +y towards +x; atan2 spans [-pi, pi], so the code spans
    // 0..65535. For n = (0, 1, 0): (0 + 0.5) * 65535 + 0.5 = 32768.
    packed.phi = static_cast<std::uint16_t>((std::atan2(x, y) / (2.0 * pi) + 0.5) * codeRange + 0.5);
    // For z = 0: 0.5 * 65535 + 0.5 = 32768; the min keeps a ratio rounded just above 1 within 16
    // bits.
    const int zCode = static_cast<int>((z / length + 1.0) / 2.0 * codeRange + 0.5);
    packed.z = static_cast<std::uint16_t>(std::min(zCode, 65535));
    // A real normal must never read back as the zero normal.
    if (packed.phi == zeroNormalCode && packed.z == zeroNormalCode)
        packed.phi = 0;
    return packed;
}

void unpackNormal(PackedNormal packed, float n[3])
{
    if (packed.phi == zeroNormalCode && packed.z == zeroNormalCode) {
        n[0] = n[1] = n[2] = 0.0f;
        return;
    }
    // Inverse of the packing: code 32768 gives nz = 2 * 32768 / 65535 - 1, about 0.0000153.
    const double nz = 2.0 * packed.z / codeRange - 1.0;
    const double angle = 2.0 * pi * (packed.phi / codeRange - 0.5);
    // The max guards against 1 - nz * nz rounding just below zero.
    const double r = std::sqrt(std::max(0.0, 1.0 - nz * nz));
    n[0] = static_cast<float>(r * std::sin(angle));
    n[1] = static_cast<float>(r * std::cos(angle));
    n[2] = static_cast<float>(nz);
}

} // namespace furlo::ptc

namespace {

using furlo::ptc::PackedNormal;

constexpr char fileMagic[4] = {'p', 'p', 't', 'c'};
constexpr std::int32_t writtenVersion = 0;
constexpr std::int32_t newestReadableVersion = 2;
// 8 = 4 magic bytes + 4 version bytes.
constexpr off_t countOffset = 8;       // point count, then the bounding box
// 12 position bytes, 2 + 2 normal code bytes, 4 radius bytes; the variable floats follow.
constexpr std::size_t pointBytes = 20; // position, packed normal, radius
constexpr std::size_t bufferBytes = 1 << 20;
constexpr int maxVariables = 1 << 16;
constexpr std::size_t maxVariableLine = 4096;
// The count is stored as a double; above 2^53 not every integer is representable.
constexpr double maxExactCount = 9007199254740992.0; // 2^53

// ---------------------------------------------------------------- header

int floatsOfType(const std::string& type)
{
    static const struct
    {
        const char* name;
        int floats;
    } typeSizes[] = {{"float", 1}, {"color", 3}, {"point", 3}, {"vector", 3}, {"normal", 3}, {"matrix", 16}};
    for (const auto& t : typeSizes)
        if (type == t.name)
            return t.floats;
    return 0;
}

void setMatrix(float dst[16], const float* src)
{
    for (int i = 0; i < 16; ++i)
        dst[i] = src ? src[i] : (i % 5 == 0 ? 1.0f : 0.0f);
}

// Shared by both directions: filled by parseHeader when reading, by the create call and each
// written point when writing.
struct Header
{
    std::uint64_t npoints = 0;
    // Starts inverted so that the first extendBox sets both corners to that point; a cloud without
    // points keeps these extremes.
    float bbox[6] = {FLT_MAX, FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX};
    float world2eye[16] = {};
    float world2ndc[16] = {};
    float format[3] = {640.0f, 480.0f, 300.0f};
    std::vector<std::string> types;
    std::vector<std::string> names;
    int datasize = 0;

    // For example, datasize 29 gives 20 + 116 = 136 bytes per record.
    std::size_t recordBytes() const { return pointBytes + sizeof(float) * static_cast<std::size_t>(datasize); }

    void extendBox(const float p[3])
    {
        for (int i = 0; i < 3; ++i) {
            bbox[i] = std::min(bbox[i], p[i]);
            bbox[i + 3] = std::max(bbox[i + 3], p[i]);
        }
    }
};

template <class T>
void appendValue(std::string& out, const T& value)
{
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <class T, std::size_t N>
void appendArray(std::string& out, const T (&values)[N])
{
    out.append(reinterpret_cast<const char*>(values), sizeof values);
}

// The part of the header that finish rewrites once all points are known.
std::string encodeCountAndBox(const Header& h)
{
    std::string out;
    // 8 bytes of count plus 24 of box: finish rewrites exactly these 32 bytes at countOffset
    // without moving anything after them.
    appendValue(out, static_cast<double>(h.npoints));
    appendArray(out, h.bbox);
    return out;
}

std::string encodeHeader(const Header& h)
{
    std::string out(fileMagic, sizeof fileMagic);
    // Always version 0, so none of the extra sections that parseHeader skips for versions 1 and 2
    // are written.
    appendValue(out, writtenVersion);
    out += encodeCountAndBox(h);
    appendArray(out, h.world2eye);
    appendArray(out, h.world2ndc);
    appendArray(out, h.format);
    appendValue(out, static_cast<std::int32_t>(h.types.size()));
    appendValue(out, static_cast<std::int32_t>(h.datasize));
    for (std::size_t i = 0; i < h.types.size(); ++i)
        out += h.types[i] + ' ' + h.names[i] + '\n';
    return out;
}

bool readBytes(std::FILE* f, void* dst, std::size_t n)
{
    return std::fread(dst, 1, n, f) == n;
}

template <class T>
bool readValue(std::FILE* f, T& value)
{
    return readBytes(f, &value, sizeof value);
}

template <class T, std::size_t N>
bool readArray(std::FILE* f, T (&values)[N])
{
    return readBytes(f, values, sizeof values);
}

bool skipFloats(std::FILE* f, int count)
{
    float ignored;
    for (int i = 0; i < count; ++i)
        if (!readValue(f, ignored))
            return false;
    return true;
}

// "type name\n"; the name is everything after the first blank.
bool readVariableLine(std::FILE* f, std::string& type, std::string& name)
{
    std::string line;
    // Up to 4096 characters are kept; a 4097th one before the newline, or end of file, rejects the
    // header.
    for (int c = std::getc(f); c != '\n'; c = std::getc(f)) {
        if (c == EOF || line.size() == maxVariableLine)
            return false;
        line += static_cast<char>(c);
    }
    const std::size_t blank = line.find(' ');
    // Rejects a line without a blank, one starting with a blank, and an empty name; the name may
    // contain further blanks.
    if (blank == std::string::npos || blank == 0 || blank + 1 == line.size())
        return false;
    type = line.substr(0, blank);
    name = line.substr(blank + 1);
    return true;
}

bool isValidCount(double count)
{
    // NaN fails every comparison, so it is rejected along with negative, fractional and inexact
    // counts.
    return count >= 0.0 && count <= maxExactCount && std::floor(count) == count;
}

bool readVariables(std::FILE* f, Header& h)
{
    std::int32_t nvars = 0, datasize = 0;
    if (!readValue(f, nvars) || !readValue(f, datasize))
        return false;
    // Bounding nvars keeps floats below 65536 * 16, well within int.
    if (nvars < 0 || nvars > maxVariables)
        return false;
    int floats = 0;
    std::string type, name;
    for (int i = 0; i < nvars; ++i) {
        if (!readVariableLine(f, type, name))
            return false;
        const int n = floatsOfType(type);
        if (n == 0)
            return false;
        floats += n;
        h.types.push_back(type);
        h.names.push_back(name);
    }
    h.datasize = datasize;
    // The declared datasize must equal the sum of the types' sizes, which also rules out a
    // negative one. On failure the caller discards the header.
    return floats == datasize;
}

bool parseHeader(std::FILE* f, Header& h)
{
    char magic[4];
    std::int32_t version = 0;
    double count = 0.0;
    if (!readArray(f, magic) || std::memcmp(magic, fileMagic, sizeof fileMagic) != 0)
        return false;
    if (!readValue(f, version) || version < 0 || version > newestReadableVersion)
        return false;
    if (!readValue(f, count) || !isValidCount(count))
        return false;
    // Exact because isValidCount allows only whole numbers up to 2^53.
    h.npoints = static_cast<std::uint64_t>(count);
    if (!readArray(f, h.bbox))
        return false;
    // Versions 1 and 2 carry extra float sections that are read past and ignored.
    if (version >= 1 && !skipFloats(f, 4))
        return false;
    if (version >= 2 && !skipFloats(f, 1 + 32))
        return false;
    if (!readArray(f, h.world2eye) || !readArray(f, h.world2ndc) || !readArray(f, h.format))
        return false;
    if (!readVariables(f, h))
        return false;
    // Version 1 and later also end with two more floats.
    return version < 1 || skipFloats(f, 2);
}

// ---------------------------------------------------------------- handles

enum class Mode
{
    Writing,
    Reading
};

struct Cloud
{
    // Handles are opaque, so the mode tag is the only way to tell a reader from a writer; the
    // virtual destructor lets close delete either through Cloud*.
    explicit Cloud(Mode m) : mode(m) {}
    virtual ~Cloud() = default;
    Mode mode;
    Header header;
};

bool writeAllAt(int fd, off_t offset, const char* data, std::size_t n)
{
    while (n > 0) {
        // pwrite leaves the descriptor's offset alone, so later appends are not moved.
        const ssize_t written = ::pwrite(fd, data, n, offset);
        if (written < 0 && errno == EINTR)
            continue;
        // Zero bytes written counts as failure, so the loop cannot spin forever.
        if (written <= 0)
            return false;
        data += written;
        offset += written;
        n -= static_cast<std::size_t>(written);
    }
    return true;
}

// Appends through a large buffer so that the file sees one write() per buffer.
class BufferedFile
{
public:
    // Owns the descriptor. The Writer makes the capacity at least one record, so a claim always
    // fits once the buffer is flushed.
    BufferedFile(int fd, std::size_t capacity) : fd_(fd), buffer_(new char[capacity]), capacity_(capacity) {}
    ~BufferedFile() { close(); }
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;

    // Room for n <= capacity bytes at the end of the buffer; null when the
    // flush needed to make room failed.
    char* claim(std::size_t n)
    {
        // flush resets used_ even when it fails, so the buffered records are gone; the writer
        // therefore marks itself failed for good.
        if (capacity_ - used_ < n && !flush())
            return nullptr;
        char* room = buffer_.get() + used_;
        used_ += n;
        return room;
    }

    bool flush()
    {
        const bool ok = QZ::writeFully(fd_, buffer_.get(), used_);
        used_ = 0;
        return ok;
    }

    // Must follow a flush, or buffered records would land after the bytes being patched.
    bool overwrite(off_t offset, const std::string& bytes)
    {
        return writeAllAt(fd_, offset, bytes.data(), bytes.size());
    }

    bool sync() { return QZ::syncFile(fd_); }

    // Idempotent: fd_ is set to -1, so abandon and the destructor never close twice.
    bool close()
    {
        if (fd_ < 0)
            return true;
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0;
    }

private:
    int fd_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_;
    std::size_t used_ = 0;
};

struct Writer final : Cloud
{
    Writer(Header h, std::string finalName, std::string temp, int fd)
        : Cloud(Mode::Writing), finalPath(std::move(finalName)), tempPath(std::move(temp)),
          file(fd, std::max(bufferBytes, h.recordBytes()))
    {
        header = std::move(h);
    }

    // Fibres share one normal across their points: pack only when it changes.
    // Compared bitwise because atan2 tells -0 from +0.
    PackedNormal packCached(const float n[3])
    {
        // The bitwise comparison also lets a repeated NaN normal reuse the cached code.
        if (std::memcmp(n, lastNormal, sizeof lastNormal) != 0) {
            std::memcpy(lastNormal, n, sizeof lastNormal);
            lastPacked = furlo::ptc::packNormal(n);
        }
        return lastPacked;
    }

    // Drops the unfinished file; errno keeps the reason of the failure.
    void abandon()
    {
        // Saved because close and unlink can change errno.
        const int reason = errno;
        file.close();
        ::unlink(tempPath.c_str());
        errno = reason;
    }

    std::string finalPath;
    std::string tempPath;
    BufferedFile file;
    bool failed = false;
    // The starting pair matches: packNormal of the zero vector gives the zero code.
    float lastNormal[3] = {0.0f, 0.0f, 0.0f};
    PackedNormal lastPacked = {furlo::ptc::zeroNormalCode, furlo::ptc::zeroNormalCode};
};

struct Reader final : Cloud
{
    // The buffer becomes the stream's stdio buffer. The destructor body closes the stream before
    // the member buffer is destroyed.
    Reader() : Cloud(Mode::Reading), buffer(bufferBytes) {}
    ~Reader() override
    {
        if (file)
            std::fclose(file);
    }

    // Must run after parsing. The pointers point into the header's strings and stay valid for the
    // life of the reader.
    void publishVariables()
    {
        for (const std::string& t : header.types)
            typePointers.push_back(t.c_str());
        for (const std::string& n : header.names)
            namePointers.push_back(n.c_str());
        record.resize(header.recordBytes());
        remaining = header.npoints;
    }

    void unpackCached(PackedNormal packed, float n[3])
    {
        if (packed.phi != lastPacked.phi || packed.z != lastPacked.z) {
            lastPacked = packed;
            furlo::ptc::unpackNormal(packed, lastNormal);
        }
        std::memcpy(n, lastNormal, sizeof lastNormal);
    }

    std::FILE* file = nullptr;
    std::vector<char> buffer;
    std::vector<char> record;
    std::uint64_t remaining = 0;
    std::vector<const char*> typePointers;
    std::vector<const char*> namePointers;
    // The starting pair matches: unpackNormal of the zero code gives the zero vector.
    PackedNormal lastPacked = {furlo::ptc::zeroNormalCode, furlo::ptc::zeroNormalCode};
    float lastNormal[3] = {0.0f, 0.0f, 0.0f};
};

Writer* asWriter(PtcPointCloud handle)
{
    auto* cloud = static_cast<Cloud*>(handle);
    // Correct only because the interface functions convert a Writer* or Reader* to Cloud* before
    // handing it out as a handle.
    return cloud && cloud->mode == Mode::Writing ? static_cast<Writer*>(cloud) : nullptr;
}

Reader* asReader(PtcPointCloud handle)
{
    auto* cloud = static_cast<Cloud*>(handle);
    return cloud && cloud->mode == Mode::Reading ? static_cast<Reader*>(cloud) : nullptr;
}

// ---------------------------------------------------------------- writing

std::uint64_t mix(std::uint64_t x)
{
    // Scrambles the bits so that neighbouring inputs give unrelated outputs.
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Creates "<path>.tmp<random>" in the directory of path. Opened with mode
// 0666 and O_EXCL rather than through mkstemp so that the kernel applies the
// umask (and default ACLs) as it would for the final name.
int createTemporaryBeside(const std::string& path, std::string& tempPath)
{
    static std::atomic<std::uint64_t> sequence{0};
    // Process id, clock and a per-process counter differ across processes and threads, so
    // concurrent writers rarely pick the same name.
    std::uint64_t state = static_cast<std::uint64_t>(::getpid()) << 40 ^
                          static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                          mix(sequence.fetch_add(1));
    for (int attempt = 0; attempt < 64; ++attempt) {
        state = mix(state);
        char suffix[24];
        // state >> 16 leaves 48 bits, exactly 12 hex digits; ".tmp" plus 12 digits plus the
        // terminator fits in 24 bytes.
        std::snprintf(suffix, sizeof suffix, ".tmp%012llx", static_cast<unsigned long long>(state >> 16));
        tempPath = path + suffix;
        const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a name collision is retried. Any other error returns -1 at once with errno set;
        // after 64 collisions errno is still EEXIST.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

bool isValidName(const char* name)
{
    // A newline would end the variable line early when read back; blanks are fine because the
    // reader keeps everything after the first one.
    return name && *name && !std::strchr(name, '\n');
}

bool describeVariables(int nvars, const char** vartypes, const char** varnames, Header& h)
{
    // Null arrays are accepted only when there are no variables.
    if (nvars < 0 || nvars > maxVariables || (nvars > 0 && (!vartypes || !varnames)))
        return false;
    for (int i = 0; i < nvars; ++i) {
        const int floats = vartypes[i] ? floatsOfType(vartypes[i]) : 0;
        if (floats == 0 || !isValidName(varnames[i]))
            return false;
        h.types.emplace_back(vartypes[i]);
        h.names.emplace_back(varnames[i]);
        h.datasize += floats;
    }
    return true;
}

void encodePoint(char* out, const float* point, PackedNormal normal, float radius, const float* data, int datasize)
{
    // Byte offsets: position 0, phi 12, z 14, radius 16, variables from 20.
    std::memcpy(out, point, 3 * sizeof(float));
    std::memcpy(out + 12, &normal.phi, sizeof normal.phi);
    std::memcpy(out + 14, &normal.z, sizeof normal.z);
    std::memcpy(out + 16, &radius, sizeof radius);
    if (datasize > 0)
        std::memcpy(out + pointBytes, data, sizeof(float) * static_cast<std::size_t>(datasize));
}

// ---------------------------------------------------------------- reading

void decodePoint(Reader& r, float* point, float* normal, float* radius, float* data)
{
    // Every output is optional; a null pointer simply skips that field.
    const char* in = r.record.data();
    PackedNormal packed;
    std::memcpy(&packed.phi, in + 12, sizeof packed.phi);
    std::memcpy(&packed.z, in + 14, sizeof packed.z);
    if (point)
        std::memcpy(point, in, 3 * sizeof(float));
    if (normal)
        r.unpackCached(packed, normal);
    if (radius)
        std::memcpy(radius, in + 16, sizeof(float));
    if (data && r.header.datasize > 0)
        std::memcpy(data, in + pointBytes, r.record.size() - pointBytes);
}

// Whether the rest of the file can hold the points the header claims.
bool pointsFit(std::FILE* f, const Header& h)
{
    struct stat st;
    const off_t headerEnd = ::ftello(f);
    if (::fstat(::fileno(f), &st) != 0 || headerEnd < 0 || st.st_size < headerEnd)
        return false;
    const auto available = static_cast<std::uint64_t>(st.st_size - headerEnd);
    // Dividing avoids overflowing npoints * recordBytes, and recordBytes is at least 20. For
    // example, 1000 bytes left with 24-byte records allow at most 41 points.
    return h.npoints <= available / h.recordBytes();
}

template <class T>
void copyOut(void* result, const T* values, std::size_t count)
{
    std::memcpy(result, values, count * sizeof(T));
}

} // namespace

// ---------------------------------------------------------------- interface

PtcPointCloud PtcCreatePointCloudFile(const char* filename, int nvars, const char** vartypes, const char** varnames,
                                      float* world2eye, float* world2ndc, float* format)
{
    Header h;
    // Arguments are checked before any file is created, so bad arguments leave nothing on disk.
    if (!filename || !*filename || !describeVariables(nvars, vartypes, varnames, h))
        return nullptr;
    setMatrix(h.world2eye, world2eye);
    setMatrix(h.world2ndc, world2ndc);
    // A null format keeps the header's default.
    if (format)
        std::copy(format, format + 3, h.format);

    std::string tempPath;
    const int fd = createTemporaryBeside(filename, tempPath);
    if (fd < 0)
        return nullptr;
    // Encoded before h is moved into the writer. Its count and box are placeholders that finish
    // overwrites.
    const std::string headerBytes = encodeHeader(h);
    auto* writer = new Writer(std::move(h), filename, std::move(tempPath), fd);
    // Written straight to the descriptor before any record is buffered, so the appended records
    // follow it in order.
    if (!QZ::writeFully(fd, headerBytes.data(), headerBytes.size())) {
        writer->abandon();
        delete writer;
        return nullptr;
    }
    return static_cast<Cloud*>(writer);
}

int PtcWriteDataPoint(PtcPointCloud pointcloud, float* point, float* normal, float radius, float* data)
{
    Writer* w = asWriter(pointcloud);
    if (!w || w->failed)
        return 0;
    const int datasize = w->header.datasize;
    // Data may be null only when there are no variables. An incomplete call or a failed claim
    // marks the writer failed for good; later writes return 0, and finish fails and removes the
    // temporary file.
    const bool complete = point && normal && (datasize == 0 || data);
    char* out = complete ? w->file.claim(w->header.recordBytes()) : nullptr;
    if (!out) {
        w->failed = true;
        return 0;
    }
    encodePoint(out, point, w->packCached(normal), radius, data, datasize);
    // Only accepted points widen the box and raise the count.
    w->header.extendBox(point);
    ++w->header.npoints;
    return 1;
}

int PtcFinishPointCloudFile(PtcPointCloud pointcloud)
{
    // Takes ownership: the writer is deleted on return whatever the result, so the handle must not
    // be closed afterwards. A reader handle returns 0 and is not deleted.
    std::unique_ptr<Writer> w(asWriter(pointcloud));
    if (!w)
        return 0;
    // Synced before the rename and the rename synced after it: a crash leaves
    // the old file or the whole new one under the final name, never a part.
    const bool ok = !w->failed && w->file.flush() && w->file.overwrite(countOffset, encodeCountAndBox(w->header)) &&
                    w->file.sync() && w->file.close() && QZ::renameDurably(w->tempPath, w->finalPath);
    // The close inside abandon returns early if the chain already closed the descriptor.
    if (!ok)
        w->abandon();
    return ok ? 1 : 0;
}

PtcPointCloud PtcOpenPointCloudFile(const char* filename, int* nvars, const char*** vartypes, const char*** varnames)
{
    if (!filename)
        return nullptr;
    auto r = std::make_unique<Reader>();
    r->file = std::fopen(filename, "rb");
    // setvbuf must come before any other operation on the stream. The unique_ptr frees the reader
    // on every early return.
    if (!r->file || std::setvbuf(r->file, r->buffer.data(), _IOFBF, r->buffer.size()) != 0)
        return nullptr;
    // A truncated file or an inflated count is rejected here, before any reads by point count.
    if (!parseHeader(r->file, r->header) || !pointsFit(r->file, r->header))
        return nullptr;

    r->publishVariables();
    if (nvars)
        *nvars = static_cast<int>(r->header.types.size());
    if (vartypes)
        *vartypes = r->typePointers.data();
    if (varnames)
        *varnames = r->namePointers.data();
    return static_cast<Cloud*>(r.release());
}

// Works on both handle kinds; for a writer, npoints is the number of points accepted so far. An
// unknown request writes nothing and returns 0.
int PtcGetPointCloudInfo(PtcPointCloud pointcloud, const char* request, void* result)
{
    const auto* cloud = static_cast<const Cloud*>(pointcloud);
    if (!cloud || !request || !result)
        return 0;
    const Header& h = cloud->header;
    const std::string what = request;
    if (what == "npoints") {
        // The result is an int, so larger counts fail instead of being truncated.
        if (h.npoints > static_cast<std::uint64_t>(INT_MAX))
            return 0;
        const int n = static_cast<int>(h.npoints);
        copyOut(result, &n, 1);
    } else if (what == "datasize") {
        copyOut(result, &h.datasize, 1);
    } else if (what == "bbox") {
        copyOut(result, h.bbox, 6);
    } else if (what == "world2eye") {
        copyOut(result, h.world2eye, 16);
    } else if (what == "world2ndc") {
        copyOut(result, h.world2ndc, 16);
    } else if (what == "format") {
        copyOut(result, h.format, 3);
    } else {
        return 0;
    }
    return 1;
}

int PtcReadDataPoint(PtcPointCloud pointcloud, float* point, float* normal, float* radius, float* data)
{
    Reader* r = asReader(pointcloud);
    // Once every claimed point is read, further calls return 0 without touching the file.
    if (!r || r->remaining == 0)
        return 0;
    // A handle is read by one thread at a time (its record buffer is
    // shared state too), so the stream's lock is not needed per point.
    const std::size_t bytes = r->record.size();
    if (fread_unlocked(r->record.data(), 1, bytes, r->file) != bytes) {
        // A short read ends the stream, so later calls stop at once.
        r->remaining = 0;
        return 0;
    }
    --r->remaining;
    decodePoint(*r, point, normal, radius, data);
    return 1;
}

void PtcClosePointCloudFile(PtcPointCloud pointcloud)
{
    // Closing a writer that was never finished deletes the temporary file and leaves the final
    // path untouched.
    if (Writer* w = asWriter(pointcloud))
        w->abandon();
    delete static_cast<Cloud*>(pointcloud);
}
