// GeoContainer::load: reads a fur cache (an HDF5 file) into a container.
//
// Every problem with the file is reported as one log line naming the file
// and the item, and leaves the target empty: nothing half-read is evaluated.
// Damage that the format itself defines a reading for (text after the Base64
// data of a document) is read that way and reported as a warning.

#include "Base64.h"
#include "Environment.h"
#include "GeoContainer.h"
#include "GeoLog.h"
#include "SystemMemory.h"

#include <H5Cpp.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

namespace QZ {

namespace {

constexpr int supportedIoVersion = 2;

// Deflate cannot shrink data by much more than 1000:1, so a filtered dataset
// claiming more than this many times its stored bytes is not believed.
constexpr hsize_t maxCompressionRatio = 1100;

/// A problem with the file; the message is the whole log line.
class CacheError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// The file being read: its path as shown in messages and its size on disk.
struct CacheFile
{
    std::string path;
    hsize_t size = 0;

    [[noreturn]] void missing(const std::string& item) const { throw CacheError(path + " is missing " + item); }

    [[noreturn]] void invalid(const std::string& item, const std::string& problem) const
    {
        throw CacheError(path + ": " + item + " " + problem);
    }
};

std::string attributeItem(const std::string& name, const std::string& owner)
{
    return "attribute \"" + name + "\" of " + owner;
}

std::string childItem(const std::string& parent, const std::string& name)
{
    return parent + "/" + name;
}

/// Runs `read`, turning an HDF5 failure into a CacheError naming `item`.
template <typename F>
auto guarded(const CacheFile& file, const std::string& item, F&& read) -> decltype(read())
{
    try {
        return read();
    } catch (const H5::Exception& error) {
        file.invalid(item, "could not be read (" + error.getDetailMsg() + ")");
    }
}

// ---------------------------------------------------------------- scalars

/// Opens the HDF5 attribute `name`, which must hold exactly one value.
H5::Attribute openSingleValue(const CacheFile& file, const H5::H5Object& owner, const std::string& name,
                              const std::string& item)
{
    H5::Attribute attribute = owner.openAttribute(name);
    if (attribute.getSpace().getSimpleExtentNpoints() != 1)
        file.invalid(item, "does not hold exactly one value");
    return attribute;
}

int readInt(const CacheFile& file, const H5::H5Object& owner, const std::string& name, const std::string& ownerItem)
{
    const std::string item = attributeItem(name, ownerItem);
    return guarded(file, item, [&] {
        int value = 0;
        openSingleValue(file, owner, name, item).read(H5::PredType::NATIVE_INT, &value);
        return value;
    });
}

int requiredInt(const CacheFile& file, const H5::H5Object& owner, const std::string& name,
                const std::string& ownerItem)
{
    if (!owner.attrExists(name))
        file.missing(attributeItem(name, ownerItem));
    return readInt(file, owner, name, ownerItem);
}

int optionalInt(const CacheFile& file, const H5::H5Object& owner, const std::string& name,
                const std::string& ownerItem, int fallback)
{
    return owner.attrExists(name) ? readInt(file, owner, name, ownerItem) : fallback;
}

/// "flags" keeps its bit pattern whether it is stored signed or unsigned.
uint32_t optionalFlags(const CacheFile& file, const H5::Group& group, const std::string& groupItem)
{
    if (!group.attrExists("flags"))
        return 0;
    const std::string item = attributeItem("flags", groupItem);
    return guarded(file, item, [&] {
        const H5::Attribute attribute = openSingleValue(file, group, "flags", item);
        const bool isUnsigned =
            attribute.getTypeClass() == H5T_INTEGER && attribute.getIntType().getSign() == H5T_SGN_NONE;
        if (isUnsigned) {
            uint32_t flags = 0;
            attribute.read(H5::PredType::NATIVE_UINT32, &flags);
            return flags;
        }
        int32_t flags = 0;
        attribute.read(H5::PredType::NATIVE_INT32, &flags);
        return static_cast<uint32_t>(flags);
    });
}

// ---------------------------------------------------------------- strings

/// Reads one string element through `read(memoryType, buffer)`: a
/// fixed-length string with its own type, a variable-length one as char*.
template <typename Read>
std::string readString(const CacheFile& file, const std::string& item, const H5::StrType& type, Read&& read)
{
    if (type.isVariableStr()) {
        char* raw = nullptr;
        read(H5::StrType(H5::PredType::C_S1, H5T_VARIABLE), &raw);
        const std::unique_ptr<char, herr_t (*)(void*)> owned(raw, &H5free_memory);
        return raw ? std::string(raw) : std::string();
    }
    if (type.getSize() > file.size)
        file.invalid(item, "claims a string longer than the file");
    std::string text(type.getSize(), '\0');
    read(type, &text[0]);
    return text;
}

template <typename Item>
void checkSingleString(const CacheFile& file, const Item& source, const std::string& item)
{
    if (source.getTypeClass() != H5T_STRING)
        file.invalid(item, "is not a string");
    if (source.getSpace().getSimpleExtentNpoints() != 1)
        file.invalid(item, "does not hold exactly one string");
}

std::string readStringAttribute(const CacheFile& file, const H5::H5Object& owner, const std::string& name,
                                const std::string& ownerItem)
{
    const std::string item = attributeItem(name, ownerItem);
    return guarded(file, item, [&] {
        const H5::Attribute attribute = owner.openAttribute(name);
        checkSingleString(file, attribute, item);
        return readString(file, item, attribute.getStrType(),
                          [&](const H5::DataType& type, void* buffer) { attribute.read(type, buffer); });
    });
}

std::string requiredStringAttribute(const CacheFile& file, const H5::H5Object& owner, const std::string& name,
                                    const std::string& ownerItem)
{
    if (!owner.attrExists(name))
        file.missing(attributeItem(name, ownerItem));
    return readStringAttribute(file, owner, name, ownerItem);
}

/// A fixed-length identifier ends at its first NUL (the string's padding).
std::optional<std::string> optionalUuid(const CacheFile& file, const H5::H5Object& owner,
                                        const std::string& ownerItem)
{
    if (!owner.attrExists("uuid"))
        return std::nullopt;
    const std::string text = readStringAttribute(file, owner, "uuid", ownerItem);
    return text.substr(0, text.find('\0'));
}

/// Decoding ends at the first character outside the alphabet; when that
/// leaves out more than padding and filler, the document may be cut short,
/// so the file is still read but the user is told.
std::string decodedText(const CacheFile& file, const std::string& text, const std::string& item)
{
    if (!isValidBase64(text))
        logInfo(file.path + ": " + item + " holds characters that are not Base64 text; they were ignored");
    return base64Decode(text);
}

void parseDocument(pugi::xml_document& document, const std::string& text)
{
    document.reset();
    document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto);
}

// ---------------------------------------------------------------- datasets

H5::DataSet openRequiredDataSet(const CacheFile& file, const H5::Group& group, const std::string& name,
                                const std::string& item)
{
    if (!group.nameExists(name))
        file.missing(item);
    return group.openDataSet(name);
}

/// True when every chunk the dataset's extent needs is in the file.
bool allChunksStored(const H5::DataSet& dataset)
{
    const H5::DataSpace space = dataset.getSpace();
    const int rank = space.getSimpleExtentNdims();
    std::vector<hsize_t> extent(static_cast<size_t>(rank)), chunk(static_cast<size_t>(rank));
    space.getSimpleExtentDims(extent.data());
    dataset.getCreatePlist().getChunk(rank, chunk.data());
    hsize_t needed = 1;
    for (int i = 0; i < rank; ++i)
        needed *= chunk[i] ? (extent[i] + chunk[i] - 1) / chunk[i] : 0;
    hsize_t stored = 0;
    return H5Dget_num_chunks(dataset.getId(), space.getId(), &stored) >= 0 && stored == needed;
}

/// True when the dataset's data was written: all of a contiguous or compact
/// dataset, every chunk of a chunked one. HDF5's own space status calls a
/// filtered dataset partially allocated whenever it is compressed, so chunks
/// are counted instead.
bool isFullyStored(const H5::DataSet& dataset)
{
    const H5D_layout_t layout = dataset.getCreatePlist().getLayout();
    if (layout == H5D_CHUNKED)
        return allChunksStored(dataset);
    H5D_space_status_t status = H5D_SPACE_STATUS_ERROR;
    return (layout == H5D_CONTIGUOUS || layout == H5D_COMPACT) &&
           H5Dget_space_status(dataset.getId(), &status) >= 0 && status == H5D_SPACE_STATUS_ALLOCATED;
}

/// Rejects a dataset whose stored data cannot hold the `count` values it
/// claims, before anything is allocated for them. A filtered dataset may be
/// smaller than its values, within the limit of compression.
void checkStored(const CacheFile& file, const H5::DataSet& dataset, hsize_t count, const std::string& item)
{
    if (count == 0)
        return;
    if (!isFullyStored(dataset))
        file.invalid(item, "claims " + std::to_string(count) + " values that are not stored in the file");
    const hsize_t stored = dataset.getStorageSize();
    const bool filtered = dataset.getCreatePlist().getNfilters() > 0;
    const hsize_t storable = filtered ? stored * maxCompressionRatio : stored;
    const hsize_t valueSize = std::max<hsize_t>(1, dataset.getDataType().getSize());
    if (stored > file.size || count > storable / valueSize)
        file.invalid(item, "claims " + std::to_string(count) + " values, more than the file holds");
}

/// The number of values of a one-dimensional dataset whose data is stored.
hsize_t checkedLength(const CacheFile& file, const H5::DataSet& dataset, const std::string& item)
{
    const H5::DataSpace space = dataset.getSpace();
    if (space.getSimpleExtentType() != H5S_SIMPLE || space.getSimpleExtentNdims() != 1)
        file.invalid(item, "is not one-dimensional");
    hsize_t length = 0;
    space.getSimpleExtentDims(&length);
    checkStored(file, dataset, length, item);
    return length;
}

/// A compressed dataset may unpack to far more than its file: values the
/// memory cannot hold are refused before any is read.
void checkFitsInMemory(const CacheFile& file, hsize_t count, size_t valueBytes, const std::string& item)
{
    const double bytes = double(count) * double(valueBytes);
    const size_t budget = memoryBudget();
    if (bytes > double(budget))
        file.invalid(item, "holds " + std::to_string(count) + " values (" + std::to_string(uint64_t(bytes)) +
                               " bytes); the machine has " + std::to_string(budget) + " bytes of memory");
}

void readNumbers(const H5::DataSet& dataset, const H5::PredType& memoryType, void* buffer, hsize_t count)
{
    if (count > 0)
        dataset.read(buffer, memoryType);
}

std::string readNodeProperties(const CacheFile& file, const H5::Group& geo)
{
    const std::string item = "/geo/node_properties";
    const std::string text = guarded(file, item, [&] {
        const H5::DataSet dataset = openRequiredDataSet(file, geo, "node_properties", item);
        checkSingleString(file, dataset, item);
        checkStored(file, dataset, 1, item);
        return readString(file, item, dataset.getStrType(),
                          [&](const H5::DataType& type, void* buffer) { dataset.read(buffer, type); });
    });
    return decodedText(file, text, item);
}

// ---------------------------------------------------------------- attributes

template <typename T>
const H5::PredType& memoryType()
{
    return std::is_same<T, int>::value ? H5::PredType::NATIVE_INT : H5::PredType::NATIVE_FLOAT;
}

std::vector<float> readSampleTimes(const CacheFile& file, const H5::Group& group, const std::string& groupItem)
{
    const std::string item = childItem(groupItem, "sample_times");
    const std::vector<float> times = guarded(file, item, [&] {
        const H5::DataSet dataset = openRequiredDataSet(file, group, "sample_times", item);
        const hsize_t count = checkedLength(file, dataset, item);
        checkFitsInMemory(file, count, sizeof(float), item);
        std::vector<float> values(count);
        readNumbers(dataset, H5::PredType::NATIVE_FLOAT, values.data(), values.size());
        return values;
    });
    // Infinite times order like any other; NaN cannot be ordered.
    for (float time : times)
        if (std::isnan(time))
            file.invalid(item, "holds a time that is not a number");
    return times;
}

/// Reads the dataset "smp<index>" into `values`, one element per
/// `components` scalars.
template <typename T>
void readSample(const CacheFile& file, const H5::Group& group, size_t index, std::vector<T>& values,
                const std::string& groupItem)
{
    using Traits = AttributeTraits<T>;
    static_assert(sizeof(T) == Traits::components * sizeof(typename Traits::Scalar), "elements must be packed");
    const std::string name = "smp" + std::to_string(index);
    const std::string item = childItem(groupItem, name);
    guarded(file, item, [&] {
        const H5::DataSet dataset = openRequiredDataSet(file, group, name, item);
        const hsize_t count = checkedLength(file, dataset, item);
        if (count % Traits::components != 0)
            file.invalid(item, "holds " + std::to_string(count) + " values, not a multiple of " +
                                   std::to_string(Traits::components));
        checkFitsInMemory(file, count, sizeof(typename Traits::Scalar), item);
        values.resize(count / Traits::components);
        readNumbers(dataset, memoryType<T>(), values.data(), count);
    });
}

/// Reads one sample per time, each written at its time (at 0 for a static
/// attribute, so that the last one listed stays) after moving the object to
/// that time. Samples may differ in length: only a read that blends two of
/// them needs them equal, and Attribute::values refuses that read.
template <typename T>
void readSamples(const CacheFile& file, GeoObject& object, const H5::Group& group, const std::vector<float>& times,
                 Attribute<T>& attribute, const std::string& groupItem)
{
    for (size_t i = 0; i < times.size(); ++i) {
        object.setTime(times[i]);
        readSample(file, group, i, attribute.writableValues(times[i]), groupItem);
    }
}

template <typename T>
void readAttribute(const CacheFile& file, GeoObject& object, const H5::Group& group, const std::string& name,
                   const std::string& item)
{
    const std::vector<float> times = readSampleTimes(file, group, item);
    const int temporalType = optionalInt(file, group, "temporal_type", item, times.size() > 1 ? TemporalVarying : 0);
    auto attribute = boost::make_shared<Attribute<T>>(temporalType);
    attribute->setFlags(attribute->flags() | optionalFlags(file, group, item));
    if (optionalInt(file, group, "count", item, 1) > 0)
        readSamples(file, object, group, times, *attribute, item);
    object.setAttribute(name, attribute);
}

// ---------------------------------------------------------------- objects

/// Names of the members of `group`, ascending.
std::vector<std::string> memberNames(const CacheFile& file, const H5::Group& group, const std::string& item)
{
    const std::vector<std::string> names = guarded(file, item, [&] {
        std::vector<std::string> found;
        const hsize_t count = group.getNumObjs();
        for (hsize_t i = 0; i < count; ++i)
            found.push_back(group.getObjnameByIdx(i));
        return found;
    });
    for (const std::string& name : names)
        if (name.empty())
            file.invalid(item, "holds a member without a name");
    return names;
}

std::vector<std::string> memberGroups(const CacheFile& file, const H5::Group& group, const std::string& item)
{
    std::vector<std::string> groups;
    for (const std::string& name : memberNames(file, group, item)) {
        const H5O_type_t type = guarded(file, childItem(item, name), [&] { return group.childObjType(name); });
        if (type == H5O_TYPE_GROUP)
            groups.push_back(name);
    }
    return groups;
}

void readAttributeGroup(const CacheFile& file, GeoObject& object, const H5::Group& parent, const std::string& name,
                        const std::string& item)
{
    const H5::Group group = guarded(file, item, [&] { return parent.openGroup(name); });
    const int type = requiredInt(file, group, "type", item);
    dispatchAttributeType(type, [&](auto tag) {
        readAttribute<typename decltype(tag)::type>(file, object, group, name, item);
    });
}

void readObject(const CacheFile& file, GeoObject& object, const H5::Group& parent, const std::string& parentItem)
{
    const std::string item = childItem(parentItem, object.name());
    const H5::Group group = guarded(file, item, [&] { return parent.openGroup(object.name()); });
    object.setKind(requiredInt(file, group, "type", item));
    if (const std::optional<std::string> uuid = optionalUuid(file, group, item))
        object.setUuid(*uuid);
    const std::string metaData = requiredStringAttribute(file, group, "meta_data", item);
    parseDocument(object.metaData(), decodedText(file, metaData, attributeItem("meta_data", item)));
    for (const std::string& name : memberNames(file, group, item))
        readAttributeGroup(file, object, group, name, childItem(item, name));
}

/// The objects of "/geo": those with an objectId of 0 or more by id (a later
/// one replacing an earlier one of the same id), then the others in order.
std::vector<GeoObject::Ptr> readGeoObjects(const CacheFile& file, const H5::Group& geo)
{
    std::map<int, GeoObject::Ptr> numbered;
    std::vector<GeoObject::Ptr> ordered;
    for (const std::string& name : memberGroups(file, geo, "/geo")) {
        auto object = boost::make_shared<GeoObject>(name, KindNone);
        readObject(file, *object, geo, "/geo");
        if (object->objectId() >= 0)
            numbered[object->objectId()] = object;
        else
            ordered.push_back(object);
    }
    std::vector<GeoObject::Ptr> byId;
    for (const auto& entry : numbered)
        byId.push_back(entry.second);
    ordered.insert(ordered.begin(), byId.begin(), byId.end());
    return ordered;
}

void readPreview(const CacheFile& file, const H5::H5File& h5, GeoContainer& preview)
{
    if (!h5.nameExists("preview"))
        return;
    const H5::Group group = guarded(file, "/preview", [&] { return h5.openGroup("preview"); });
    for (const std::string& name : memberGroups(file, group, "/preview")) {
        const GeoObject::Ptr object = preview.addObject(boost::make_shared<GeoObject>(name, KindNone));
        readObject(file, *object, group, "/preview");
    }
}

// ---------------------------------------------------------------- file

void reportVersion(const CacheFile& file, const H5::Group& geo)
{
    if (optionalInt(file, geo, "io_version", "/geo", 0) > supportedIoVersion)
        logError(file.path + " file format is more recent than supported, errors may occur!");
}

/// Reports a path that is missing or not HDF5; true when it may be read.
bool isHdf5File(const std::string& path)
{
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        logError(path + " doesn't exist!");
        return false;
    }
    if (H5Fis_hdf5(path.c_str()) <= 0) {
        logError(path + " doesn't appear to be the correct format!");
        return false;
    }
    return true;
}

H5::H5File openFile(const std::string& path)
{
    try {
        return H5::H5File(path, H5F_ACC_RDONLY);
    } catch (const H5::Exception&) {
        throw CacheError(path + " could not be opened as a fur cache!");
    }
}

/// Reads everything first and fills `target` only once the whole file has
/// been read; the preview is filled as it is read.
void readCache(const std::string& path, GeoContainer& target, const GeoContainer::Ptr& preview)
{
    const H5::H5File h5 = openFile(path);
    const CacheFile file{path, h5.getFileSize()};
    if (!h5.nameExists("geo"))
        file.missing("/geo");
    const H5::Group geo = guarded(file, "/geo", [&] { return h5.openGroup("geo"); });
    reportVersion(file, geo);
    const std::optional<std::string> uuid = optionalUuid(file, geo, "/geo");
    const std::string document = readNodeProperties(file, geo);
    const std::vector<GeoObject::Ptr> objects = readGeoObjects(file, geo);
    if (preview)
        readPreview(file, h5, *preview);

    if (uuid)
        target.setUuid(*uuid);
    parseDocument(target.document(), document);
    for (const GeoObject::Ptr& object : objects)
        target.addObject(object);
}

/// Reads the cache, reporting any failure; false when nothing was read.
bool readReporting(const std::string& path, GeoContainer& target, const GeoContainer::Ptr& preview)
{
    try {
        readCache(path, target, preview);
        return true;
    } catch (const CacheError& error) {
        logError(error.what());
    } catch (const H5::Exception& error) {
        logError(path + " could not be read as a fur cache (" + error.getDetailMsg() + ")");
    } catch (const std::exception& error) {
        logError(path + " could not be read as a fur cache (" + error.what() + ")");
    }
    return false;
}

void empty(GeoContainer& container)
{
    container.clear();
    container.document().reset();
}

} // namespace

bool GeoContainer::load(const std::string& fileName, const Ptr& preview)
{
    clear();
    if (preview)
        preview->clear();
    try {
        const std::string path = expandEnvironmentVariables(fileName);
        H5::Exception::dontPrint();
        if (isHdf5File(path) && readReporting(path, *this, preview))
            return true;
    } catch (...) {
        logError(fileName + " could not be read as a fur cache!");
    }
    empty(*this);
    if (preview)
        empty(*preview);
    return false;
}

} // namespace QZ
