/*
 * Writes a GeoContainer, and optionally a preview, as an HDF5 fur cache in the layout the reader
 * expects. That layout is "/geo" with io_version, an optional uuid, the Base64 document in
 * "node_properties" and one group per object; each object holds one group per attribute, made of
 * integer attributes, "sample_times" and one "smp<i>" dataset per time. HDF5 builds the whole file
 * in memory. Its image is then written to a temporary file beside the target, synced, and renamed
 * durably over the target. Any failure is logged once as a single line and the temporary file is
 * removed.
 */
#include "FurCacheWriter.h"

#include "Base64.h"
#include "DurableFiles.h"
#include "GeoLog.h"

#include <H5Cpp.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace QZ {

namespace {

// The message becomes the reason shown in parentheses in the logged line.
class WriteError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// A name that makes exactly one HDF5 link ("a/b" would nest groups).
void checkLinkName(const std::string& name, const std::string& what)
{
    // The throw ends the whole write, so a single unstorable name means no file is produced.
    if (name.empty() || name == "." || name.find('/') != std::string::npos)
        throw WriteError(what + " name \"" + name + "\" cannot be stored");
}

void writeInt(const H5::H5Object& owner, const char* name, int value)
{
    // The file type is fixed as 32-bit little-endian; the native value is converted on write and
    // converted back by the reader's NATIVE_INT read.
    const H5::Attribute attribute =
        owner.createAttribute(name, H5::PredType::STD_I32LE, H5::DataSpace(H5S_SCALAR));
    attribute.write(H5::PredType::NATIVE_INT, &value);
}

void writeFlags(const H5::H5Object& owner, uint32_t flags)
{
    // Stored as unsigned so the reader's optionalFlags takes its unsigned branch and every bit
    // keeps its pattern.
    const H5::Attribute attribute =
        owner.createAttribute("flags", H5::PredType::STD_U32LE, H5::DataSpace(H5S_SCALAR));
    attribute.write(H5::PredType::NATIVE_UINT32, &flags);
}

/// A NUL-padded fixed-length string type holding `text` (HDF5 needs at
/// least one byte).
H5::StrType stringType(const std::string& text)
{
    // Empty text still gets a one-byte type, which is written as a single NUL byte.
    H5::StrType type(H5::PredType::C_S1, std::max<size_t>(1, text.size()));
    type.setStrpad(H5T_STR_NULLPAD);
    return type;
}

std::string padded(const std::string& text, const H5::StrType& type)
{
    std::string bytes = text;
    // HDF5 reads exactly getSize() bytes from the buffer, so the text is padded to that length
    // with NULs.
    bytes.resize(type.getSize(), '\0');
    return bytes;
}

void writeString(const H5::H5Object& owner, const char* name, const std::string& text)
{
    const H5::StrType type = stringType(text);
    const H5::Attribute attribute = owner.createAttribute(name, type, H5::DataSpace(H5S_SCALAR));
    attribute.write(type, padded(text, type).data());
}

void writeStringDataSet(const H5::Group& group, const char* name, const std::string& text)
{
    const H5::StrType type = stringType(text);
    const H5::DataSet dataset = group.createDataSet(name, type, H5::DataSpace(H5S_SCALAR));
    dataset.write(padded(text, type).data(), type);
}

void writeArray(const H5::Group& group, const std::string& name, const H5::PredType& fileType,
                const H5::PredType& memoryType, const void* data, hsize_t count)
{
    // A zero count gives an empty one-dimensional dataset and no write; the reader accepts that
    // because checkStored returns early for 0.
    const H5::DataSpace space(1, &count);
    const H5::DataSet dataset = group.createDataSet(name, fileType, space);
    if (count > 0)
        dataset.write(data, memoryType);
}

template <typename T>
void writeSamples(const H5::Group& group, const Attribute<T>& attribute)
{
    // Only int maps to integer storage; every other T is stored as float scalars, matching the
    // reader's memoryType<T>.
    const bool isInt = std::is_same<T, int>::value;
    const H5::PredType& fileType = isInt ? H5::PredType::STD_I32LE : H5::PredType::IEEE_F32LE;
    const H5::PredType& memoryType = isInt ? H5::PredType::NATIVE_INT : H5::PredType::NATIVE_FLOAT;

    const std::vector<float> times = attribute.sampleTimes();
    writeArray(group, "sample_times", H5::PredType::IEEE_F32LE, H5::PredType::NATIVE_FLOAT, times.data(),
               times.size());
    for (size_t i = 0; i < times.size(); ++i) {
        const std::vector<T>& values = attribute.values(times[i]);
        // The count is in scalars, not elements: 10 three-component values give 30 floats, and the
        // reader divides by the same component count.
        writeArray(group, "smp" + std::to_string(i), fileType, memoryType, values.data(),
                   values.size() * AttributeTraits<T>::components);
    }
}

void writeAttribute(const H5::Group& objectGroup, const std::string& name, const AttributeBase& attribute)
{
    checkLinkName(name, "attribute");
    const H5::Group group = objectGroup.createGroup(name);
    writeInt(group, "type", attribute.type());
    writeInt(group, "temporal_type", attribute.temporalType());
    writeFlags(group, attribute.flags());
    // Only 0 or 1 is stored; the reader skips every sample when "count" is 0 or less.
    writeInt(group, "count", attribute.sampleCount() > 0 ? 1 : 0);
    const bool known = dispatchAttributeType(attribute.type(), [&](auto tag) {
        // A mismatched dynamic type makes the reference cast throw, which writeFurCache logs as a
        // failure.
        writeSamples(group, dynamic_cast<const Attribute<typename decltype(tag)::type>&>(attribute));
    });
    // The attribute's group is already created at this point, but throwing discards the whole
    // in-memory image.
    if (!known)
        throw WriteError("attribute \"" + name + "\" has the unknown type code " + std::to_string(attribute.type()));
}

void writeObject(const H5::Group& parent, const GeoObject& object)
{
    checkLinkName(object.name(), "object");
    const H5::Group group = parent.createGroup(object.name());
    writeInt(group, "type", object.kind());
    // Without the attribute, the reader's optionalUuid leaves the object's uuid unset.
    if (!object.uuid().empty())
        writeString(group, "uuid", object.uuid());
    writeString(group, "meta_data", base64Encode(documentText(object.metaData())));
    for (const auto& entry : object.attributes())
        writeAttribute(group, entry.first, *entry.second);
}

void writeObjects(const H5::Group& group, const GeoContainer& container)
{
    for (size_t i = 0; i < container.objectCount(); ++i)
        writeObject(group, *container.object(i));
}

void writeGeo(const H5::H5File& file, const GeoContainer& cache, int ioVersion)
{
    const H5::Group geo = file.createGroup("geo");
    writeInt(geo, "io_version", ioVersion);
    if (!cache.uuid().empty())
        writeString(geo, "uuid", cache.uuid());
    writeStringDataSet(geo, "node_properties", base64Encode(documentText(cache.document())));
    writeObjects(geo, cache);
}

/// The bytes of the cache file. HDF5 builds the file in memory: it then never
/// meets a failing disk, which its own error handling does not survive (a
/// failed write ends in a crash when the file is closed).
std::vector<char> fileImage(const GeoContainer& cache, const GeoContainer* preview, int ioVersion)
{
    H5::FileAccPropList inMemory;
    // Grows in 1 MiB steps with no backing store, so the name below never becomes a file on disk.
    inMemory.setCore(1 << 20, false);
    H5::H5File file("furlo-cache-image", H5F_ACC_TRUNC, H5::FileCreatPropList::DEFAULT, inMemory);
    writeGeo(file, cache, ioVersion);
    if (preview)
        writeObjects(file.createGroup("preview"), *preview);
    // Flushing first makes the image include every metadata block written so far.
    file.flush(H5F_SCOPE_GLOBAL);
    // A null buffer asks only for the size; the second call copies, and a different count is
    // treated as failure.
    const ssize_t size = H5Fget_file_image(file.getId(), nullptr, 0);
    if (size < 0)
        throw WriteError("the file image cannot be taken");
    std::vector<char> image(static_cast<size_t>(size));
    if (H5Fget_file_image(file.getId(), image.data(), image.size()) != size)
        throw WriteError("the file image cannot be taken");
    file.close();
    return image;
}

void writeFile(const std::vector<char>& image, const std::string& path)
{
    // O_TRUNC clears a leftover file of the same name; the mode is still reduced by the umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        throw WriteError(std::strerror(errno));
    const bool written = writeFully(fd, image.data(), image.size()) && syncFile(fd);
    // close may overwrite errno, so the write or sync reason is kept; close's own errno is
    // reported only when writing succeeded.
    const int reason = errno;
    if (::close(fd) != 0 || !written)
        throw WriteError(std::strerror(written ? errno : reason));
}

/// A name next to `target` that no other writer uses.
std::string temporaryPath(const std::string& target)
{
    // The process id plus this counter keeps names distinct across processes and calls: "/a/x.fur"
    // becomes "/a/.x.fur.tmp-<pid>-0".
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path path(target);
    const std::string name = "." + path.filename().string() + ".tmp-" + std::to_string(getpid()) + "-" +
                             std::to_string(counter++);
    return (path.parent_path() / name).string();
}

void logWriteError(const std::string& fileName, const std::string& reason)
{
    logError(fileName + " could not be written as a fur cache (" + reason + ")");
}

} // namespace

bool writeFurCache(const GeoContainer& cache, const std::string& fileName, const GeoContainer* preview,
                   int ioVersion)
{
    std::string temporary;
    try {
        H5::Exception::dontPrint();
        const std::vector<char> image = fileImage(cache, preview, ioVersion);
        temporary = temporaryPath(fileName);
        // Synced before the rename and the rename synced after it: a crash
        // leaves the old cache or the whole new one under the final name.
        writeFile(image, temporary);
        // When the rename itself fails the temporary still exists, and it is removed below.
        if (!renameDurably(temporary, fileName))
            throw WriteError(std::strerror(errno));
        return true;
    } catch (const H5::Exception& error) {
        logWriteError(fileName, error.getDetailMsg());
    } catch (const std::exception& error) {
        logWriteError(fileName, error.what());
    } catch (...) {
        logWriteError(fileName, "unknown failure");
    }
    // The path is empty when the failure came before it was chosen; errors are ignored because the
    // file may already be renamed or gone.
    std::error_code ignored;
    if (!temporary.empty())
        std::filesystem::remove(temporary, ignored);
    return false;
}

} // namespace QZ
