/*
 * Runs the fur cache writer and loader end to end: tests build a GeoContainer in memory, write it
 * with writeFurCache, often edit the HDF5 file directly through the H5 C++ API to plant one
 * defect, then load it and check both the result and each line the loader printed. Loads go
 * through loadCapturing, which collects standard error as errors and standard output as warnings;
 * expectRejected also checks that a failed load leaves the target and preview empty. The FurCache
 * fixture writes a known-good file before each test, which the rejection checks load first.
 */
#include "Base64.h"
#include "FurCacheWriter.h"
#include "GeoContainer.h"
#include "SystemMemory.h"

#include "CapturedOutput.h"
#include "GeoTestUtil.h"
#include "SyncWatch.h"

#include <H5Cpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <regex>
#include <sstream>
#include <stdexcept>

using namespace QZ;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- files

fs::path testDirectory()
{
    // A non-empty FURLO_TEST_TMP chooses the directory; when it is unset or empty the system
    // temporary directory is used, with a subdirectory created on demand.
    const char* root = std::getenv("FURLO_TEST_TMP");
    const fs::path directory = root && *root ? fs::path(root) : fs::temp_directory_path() / "furlo-tests";
    fs::create_directories(directory);
    return directory;
}

std::string uniquePath(const std::string& stem)
{
    // Counts across the whole process, so two files made by the same test with the same stem still
    // get different names.
    static int counter = 0;
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    // Suite name, test name, stem, process id and counter, for example
    // "FurCache.RoundTrip…-sample-4242-7.fur", so parallel runs and repeated calls never collide.
    const std::string name = std::string(test->test_suite_name()) + "." + test->name() + "-" + stem + "-" +
                             std::to_string(getpid()) + "-" + std::to_string(counter++) + ".fur";
    return (testDirectory() / name).string();
}

// Splits captured output into lines and drops empty ones, so a trailing newline does not count as
// an extra message.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> found;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        if (!line.empty())
            found.push_back(line);
    return found;
}

/// What a load returned and the lines it wrote: errors on standard error,
/// warnings (information lines) on standard output.
struct Outcome
{
    bool loaded = false;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
};

Outcome loadCapturing(GeoContainer& target, const std::string& path,
                      const GeoContainer::Ptr& preview = GeoContainer::Ptr())
{
    // Both captures are alive only while load runs, so output printed by the test itself is not
    // counted.
    CapturedStderr capturedErr;
    CapturedStdout capturedOut;
    const bool loaded = target.load(path, preview);
    return {loaded, lines(capturedErr.text()), lines(capturedOut.text())};
}

Outcome writeCapturing(const GeoContainer& cache, const std::string& path)
{
    CapturedStderr capturedErr;
    const bool written = writeFurCache(cache, path);
    // The writer only reports on standard error; `loaded` holds whether the write succeeded and
    // warnings stay empty.
    return {written, lines(capturedErr.text()), {}};
}

// ---------------------------------------------------------------- containers

template <typename T>
void addAttribute(GeoObject& object, const std::string& name, int temporalType,
                  const std::map<float, std::vector<T>>& samples, uint32_t flags = 0)
{
    // The temporal type is fixed at construction; each map entry then fills the sample at its
    // time, so static attributes use a single entry at time 0.
    auto attribute = boost::make_shared<Attribute<T>>(temporalType);
    attribute->setFlags(flags);
    for (const auto& sample : samples)
        attribute->writableValues(sample.first) = sample.second;
    object.setAttribute(name, attribute);
}

M44f translation(const V3f& offset)
{
    M44f matrix;
    matrix.setTranslation(offset);
    return matrix;
}

GeoObject::Ptr makeSkin()
{
    auto skin = boost::make_shared<GeoObject>("skin", KindMesh);
    skin->setUuid("skin-uuid");
    skin->setMetaValue("source_object", "body");
    addAttribute<V3f>(*skin, "P", 0, {{0.0f, {V3f(0, 0, 0), V3f(1, 0, 0), V3f(1, 1, 0), V3f(0, 1, 0)}}});
    addAttribute<int>(*skin, "numFaceVertices", 0, {{0.0f, {4}}});
    // Sets a non-zero flag so the round trip can show that flags are stored and restored.
    addAttribute<int>(*skin, "faceSet", 0, {{0.0f, {0}}}, 0x1);
    addAttribute<float>(*skin, "width", TemporalVarying, {{1.0f, {10, 11}}, {2.0f, {20, 21}}});
    // Two 4x4 matrices give a temporal attribute with 16 scalars per value, which later tests use
    // to check multiples of 16.
    addAttribute<M44f>(*skin, "ws", TemporalVarying,
                       {{1.0f, {translation(V3f(1, 2, 3))}}, {2.0f, {translation(V3f(4, 5, 6))}}});
    return skin;
}

GeoObject::Ptr makeFur()
{
    auto fur = boost::make_shared<GeoObject>("fur", KindFibres);
    fur->setUuid("fur-uuid");
    addAttribute<int>(*fur, "numVertices", 0, {{0.0f, {3, 3}}});
    std::map<float, std::vector<V3f>> points;
    // Six points at each of the times 1, 1.5 and 2, matching numVertices {3, 3}; the point's y and
    // z carry the time so samples are told apart.
    for (float time : {1.0f, 1.5f, 2.0f})
        for (int i = 0; i < 6; ++i)
            points[time].push_back(V3f(float(i), time, -time));
    addAttribute<V3f>(*fur, "P", TemporalVarying, points);
    addAttribute<Color3f>(*fur, "Cd", TemporalVarying,
                          {{1.0f, {Color3f(1, 0, 0), Color3f(0, 1, 0)}}, {2.0f, {Color3f(0, 0, 1), Color3f(1, 1, 1)}}});
    // Uses the top bit of the 32 flag bits so a round trip must keep the full unsigned value.
    addAttribute<float>(*fur, "weights", 0, {{0.0f, {0.25f, 0.75f}}}, 0x80000008u);
    // An attribute with no samples at all, so the writer and loader have to cope with an empty
    // attribute.
    fur->setAttribute("pending", boost::make_shared<Attribute<float>>(0));
    return fur;
}

/// Objects of several kinds, every value type, static and temporal
/// attributes, flags, meta data, uuids and a graph document. The objects are
/// not in name order, so a load must restore their order by objectId.
GeoContainer::Ptr makeSampleCache()
{
    auto cache = boost::make_shared<GeoContainer>();
    cache->setUuid("cache-uuid-0001");
    pugi::xml_node graph = cache->document().append_child("graph");
    graph.append_attribute("name") = "groom";
    pugi::xml_node scatter = graph.append_child("node");
    scatter.append_attribute("type") = "scatter";
    scatter.append_attribute("count") = 1000;
    graph.append_child("node").append_attribute("type") = "grow";

    cache->addObject(makeSkin());
    cache->addObject(makeFur());
    // Given no uuid, so an object without one is part of the round trip as well.
    auto guides = boost::make_shared<GeoObject>("guides", KindStrands);
    addAttribute<int>(*guides, "id", 0, {{0.0f, {7}}});
    cache->addObject(guides);
    return cache;
}

GeoContainer::Ptr makeSamplePreview()
{
    auto preview = boost::make_shared<GeoContainer>();
    auto card = boost::make_shared<GeoObject>("card", KindParticles);
    addAttribute<V3f>(*card, "P", 0, {{0.0f, {V3f(1, 1, 1)}}});
    preview->addObject(card);
    return preview;
}

/// Objects of the given names, in that order, each with a static "width".
GeoContainer::Ptr containerOf(const std::vector<std::string>& names)
{
    auto cache = boost::make_shared<GeoContainer>();
    for (const std::string& name : names) {
        auto object = boost::make_shared<GeoObject>(name, KindParticles);
        addAttribute<float>(*object, "width", 0, {{0.0f, {1.0f}}});
        cache->addObject(object);
    }
    return cache;
}

HashState hashOf(const GeoContainer& container)
{
    HashState state;
    container.hash(state);
    return state;
}

/// The values of an attribute at `time`, flattened to scalars.
std::vector<float> scalarsAt(const GeoObject& object, const std::string& name, float time)
{
    std::vector<float> scalars;
    const boost::shared_ptr<AttributeBase> attribute = object.getAttribute(name);
    if (!attribute) {
        ADD_FAILURE() << object.name() << " has no attribute " << name;
        return scalars;
    }
    // The generic lambda gets a tag whose `type` is the attribute's value type; each value is then
    // read as `components` scalars, so one M44f becomes 16 floats and one V3f becomes 3.
    dispatchAttributeType(attribute->type(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        using Scalar = typename AttributeTraits<T>::Scalar;
        const std::vector<T>& values = static_cast<const Attribute<T>&>(*attribute).values(time);
        const Scalar* data = reinterpret_cast<const Scalar*>(values.data());
        for (size_t i = 0; i < values.size() * AttributeTraits<T>::components; ++i)
            scalars.push_back(float(data[i]));
    });
    return scalars;
}

// ---------------------------------------------------------------- file edits

using Edit = std::function<void(H5::H5File&)>;

void editCache(const std::string& path, const Edit& edit)
{
    // The file is closed when `file` goes out of scope at the end of this call, so the edit is on
    // disk before anything loads it.
    H5::H5File file(path, H5F_ACC_RDWR);
    edit(file);
}

void removeAttr(H5::H5File& file, const std::string& group, const std::string& name)
{
    file.openGroup(group).removeAttr(name);
}

void setIntAttr(H5::H5File& file, const std::string& group, const std::string& name, int value,
                const H5::PredType& type = H5::PredType::STD_I32LE)
{
    const H5::Group owner = file.openGroup(group);
    if (owner.attrExists(name))
        owner.removeAttr(name);
    // The value is written from a native int and HDF5 converts it to `type`, so the same call
    // stores 32-bit or other integer widths.
    owner.createAttribute(name, type, H5::DataSpace(H5S_SCALAR)).write(H5::PredType::NATIVE_INT, &value);
}

H5::DataSpace spaceOf(const std::vector<hsize_t>& dims)
{
    // An empty shape means a scalar dataspace; otherwise each entry is one dimension.
    return dims.empty() ? H5::DataSpace(H5S_SCALAR) : H5::DataSpace(int(dims.size()), dims.data());
}

/// Replaces the dataset at `path` by `values` stored as `fileType`, shaped
/// `dims` (one dimension of the value count when empty).
void replaceNumbers(H5::H5File& file, const std::string& path, const H5::PredType& fileType,
                    const std::vector<double>& values, std::vector<hsize_t> dims = {})
{
    // With no shape given, the values form a single dimension, e.g. three values give shape {3}.
    if (dims.empty())
        dims.push_back(values.size());
    // Unlinking only when present lets the same helper add a dataset at a new path as well as
    // replace one.
    if (file.nameExists(path))
        file.unlink(path);
    // Values are passed as doubles and converted by HDF5 to `fileType`, so integer and float file
    // types are written from the same vector.
    file.createDataSet(path, fileType, spaceOf(dims)).write(values.data(), H5::PredType::NATIVE_DOUBLE);
}

void replaceFloats(H5::H5File& file, const std::string& path, const std::vector<double>& values,
                   const std::vector<hsize_t>& dims = {})
{
    replaceNumbers(file, path, H5::PredType::IEEE_F32LE, values, dims);
}

void replaceByScalar(H5::H5File& file, const std::string& path, float value)
{
    // The path must already exist, since unlink throws otherwise; the replacement is a single
    // scalar where a one-dimensional list belongs.
    file.unlink(path);
    file.createDataSet(path, H5::PredType::IEEE_F32LE, H5::DataSpace(H5S_SCALAR))
        .write(&value, H5::PredType::NATIVE_FLOAT);
}

/// `count` one-character strings where numbers belong.
void replaceByStrings(H5::H5File& file, const std::string& path, hsize_t count)
{
    file.unlink(path);
    // A fixed-length string type of one character; the dataset then holds `count` characters '7'
    // instead of numbers.
    const H5::StrType type(H5::PredType::C_S1, 1);
    const std::string text(count, '7');
    file.createDataSet(path, type, H5::DataSpace(1, &count)).write(text.data(), type);
}

/// A dataset claiming `count` floats, none of them written.
void replaceByUnwritten(H5::H5File& file, const std::string& path, hsize_t count)
{
    file.unlink(path);
    // Nothing is written after creation, so the dataset's size is only a claim with no stored
    // values behind it.
    file.createDataSet(path, H5::PredType::IEEE_F32LE, H5::DataSpace(1, &count));
}

/// A chunked dataset claiming `count` floats with only its first chunk written.
void replaceByFirstChunk(H5::H5File& file, const std::string& path, hsize_t count)
{
    // 3072 floats, a multiple of 3, so a V3f sample sized this way passes the component check and
    // only the missing storage can reject it.
    const hsize_t chunk = 3 * 1024;
    H5::DSetCreatPropList properties;
    properties.setChunk(1, &chunk);
    file.unlink(path);
    const H5::DataSet dataset =
        file.createDataSet(path, H5::PredType::IEEE_F32LE, H5::DataSpace(1, &count), properties);
    H5::DataSpace fileSpace = dataset.getSpace();
    const hsize_t start = 0;
    // Selects just the first chunk in the file so that only this part of the dataset gets written.
    fileSpace.selectHyperslab(H5S_SELECT_SET, &chunk, &start);
    const std::vector<float> values(chunk, 1.0f);
    dataset.write(values.data(), H5::PredType::NATIVE_FLOAT, H5::DataSpace(1, &chunk), fileSpace);
}

void replaceStringAttr(H5::H5File& file, const std::string& group, const std::string& name, const std::string& text,
                       bool variable = false)
{
    const H5::Group owner = file.openGroup(group);
    if (owner.attrExists(name))
        owner.removeAttr(name);
    // Fixed-length strings take the text's own length; with `variable` the attribute holds a
    // variable-length string instead.
    const H5::StrType type(H5::PredType::C_S1, variable ? H5T_VARIABLE : text.size());
    owner.createAttribute(name, type, H5::DataSpace(H5S_SCALAR)).write(type, text);
}

void replaceStringDataSet(H5::H5File& file, const std::string& path, const std::string& text, bool variable = false)
{
    file.unlink(path);
    const H5::StrType type(H5::PredType::C_S1, variable ? H5T_VARIABLE : text.size());
    file.createDataSet(path, type, H5::DataSpace(H5S_SCALAR)).write(text, type);
}

std::string readStringAttr(H5::H5File& file, const std::string& group, const std::string& name)
{
    const H5::Attribute attribute = file.openGroup(group).openAttribute(name);
    std::string text;
    attribute.read(attribute.getStrType(), text);
    // Fixed-length strings may be padded with NULs, so only the text before the first NUL is
    // returned.
    return text.substr(0, text.find('\0'));
}

std::string readNodeProperties(H5::H5File& file)
{
    const H5::DataSet dataset = file.openDataSet("/geo/node_properties");
    std::string text;
    dataset.read(text, dataset.getStrType());
    return text.substr(0, text.find('\0'));
}

// ---------------------------------------------------------------- fixture

class FurCache : public testing::Test
{
protected:
    void SetUp() override
    {
        unsetenv("TAZMER_LOG_FILE");
        // Stops HDF5 printing its own error stack, which would otherwise end up in the captured
        // standard error and upset the exact error counts.
        H5::Exception::dontPrint();
    }

    /// The sample cache (with its preview) written to a new file.
    std::string writeSample(const std::string& stem = "sample", int ioVersion = furCacheIoVersion)
    {
        const std::string path = uniquePath(stem);
        // The preview goes into the same file, so loads that ask for a preview get one from every
        // sample file.
        EXPECT_TRUE(writeFurCache(*mSample, path, mPreview.get(), ioVersion));
        return path;
    }

    std::string writeSampleEdited(const Edit& edit)
    {
        const std::string path = writeSample();
        editCache(path, edit);
        return path;
    }

    std::string writeContainer(const GeoContainer& container)
    {
        const std::string path = uniquePath("container");
        EXPECT_TRUE(writeFurCache(container, path));
        return path;
    }

    /// Loads `path`, expecting success without any message.
    GeoContainer::Ptr loadQuietly(const std::string& path)
    {
        auto loaded = boost::make_shared<GeoContainer>();
        const Outcome outcome = loadCapturing(*loaded, path);
        EXPECT_TRUE(outcome.loaded);
        // gtest evaluates the streamed message only when the check fails, so front() is called
        // only when there is at least one error.
        EXPECT_TRUE(outcome.errors.empty()) << outcome.errors.front();
        EXPECT_TRUE(outcome.warnings.empty()) << outcome.warnings.front();
        return loaded;
    }

    /// Expects `path` to fail to load with exactly one error line naming
    /// the file and `problem`, leaving a previously filled container and
    /// preview empty.
    /// The sample file with the fur's "weights" replaced by `count` values
    /// of 0.5, compressed into a few kilobytes.
    std::string writeCompressedWeights(hsize_t count)
    {
        // One chunk spanning all values, deflated at level 9: identical values of 0.5 compress to
        // a file far smaller than the values themselves.
        return writeSampleEdited([&](H5::H5File& file) {
            H5::DSetCreatPropList properties;
            properties.setChunk(1, &count);
            properties.setDeflate(9);
            file.unlink("/geo/fur/weights/smp0");
            const std::vector<float> values(count, 0.5f);
            file.createDataSet("/geo/fur/weights/smp0", H5::PredType::IEEE_F32LE, H5::DataSpace(1, &count),
                               properties)
                .write(values.data(), H5::PredType::NATIVE_FLOAT);
        });
    }

    // Fills a target from the good file and a fresh preview first, so that checking both are empty
    // afterwards proves the failed load cleared them. `shownPath` is the path expected in the
    // message when it differs from `path`, as after variable expansion.
    void expectRejected(const std::string& path, const std::string& problem, const std::string& shownPath = "")
    {
        GeoContainer::Ptr target = loadQuietly(mGoodFile);
        GeoContainer::Ptr preview = makeSamplePreview();
        ASSERT_GT(target->objectCount(), 0u);

        const Outcome outcome = loadCapturing(*target, path, preview);
        EXPECT_FALSE(outcome.loaded);
        ASSERT_EQ(outcome.errors.size(), 1u);
        const std::string& line = outcome.errors.front();
        EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
        // Each check looks for a substring, so the message may carry more text around the path and
        // problem.
        EXPECT_NE(line.find(shownPath.empty() ? path : shownPath), std::string::npos) << line;
        EXPECT_NE(line.find(problem), std::string::npos) << line;
        EXPECT_EQ(target->objectCount(), 0u);
        EXPECT_FALSE(target->document().first_child());
        EXPECT_EQ(preview->objectCount(), 0u);
    }

    // Members are initialised in declaration order; mGoodFile is written by writeSample, which
    // uses mSample and mPreview, so they must stay declared above it.
    GeoContainer::Ptr mSample = makeSampleCache();
    GeoContainer::Ptr mPreview = makeSamplePreview();
    std::string mGoodFile = writeSample("good");
};

} // namespace

// ---------------------------------------------------------------- round trip

TEST_F(FurCache, RoundTripKeepsContentAndEveryProperty)
{
    GeoContainer::Ptr loaded = loadQuietly(writeSample());

    // The hash compares content; names, document text, uuid and per-attribute properties are
    // checked separately below because the hash does not cover them all.
    EXPECT_EQ(hashOf(*loaded), hashOf(*mSample));
    EXPECT_EQ(objectNames(*loaded), objectNames(*mSample));
    EXPECT_EQ(documentText(loaded->document()), documentText(mSample->document()));
    EXPECT_EQ(loaded->uuid(), "cache-uuid-0001");
    for (size_t i = 0; i < mSample->objectCount(); ++i) {
        const GeoObject& original = *mSample->object(i);
        const GeoObject& copy = *loaded->object(i);
        SCOPED_TRACE(original.name());
        EXPECT_EQ(copy.kind(), original.kind());
        EXPECT_EQ(copy.uuid(), original.uuid());
        // Loaded objects are numbered by their position, 0 for the first, whatever ids the sample
        // objects had.
        EXPECT_EQ(copy.objectId(), int(i));
        EXPECT_EQ(copy.attributes().size(), original.attributes().size());
        for (const auto& entry : original.attributes()) {
            const boost::shared_ptr<AttributeBase> attribute = copy.getAttribute(entry.first);
            ASSERT_TRUE(attribute) << entry.first;
            EXPECT_EQ(attribute->type(), entry.second->type()) << entry.first;
            EXPECT_EQ(attribute->temporalType(), entry.second->temporalType()) << entry.first;
            EXPECT_EQ(attribute->flags(), entry.second->flags()) << entry.first;
            EXPECT_EQ(attribute->sampleCount(), entry.second->sampleCount()) << entry.first;
        }
    }
    EXPECT_EQ(loaded->object("skin")->metaValue("source_object", ""), "body");
    // Three sample times survive, including the 1.5 that lies between the other attributes' times.
    EXPECT_EQ(loaded->object("fur")->getAttribute<V3f>("P")->sampleTimes(), (std::vector<float>{1, 1.5f, 2}));
}

TEST_F(FurCache, PreviewIsReadOnlyWhenAskedForAndOptional)
{
    auto preview = boost::make_shared<GeoContainer>();
    auto loaded = boost::make_shared<GeoContainer>();
    Outcome outcome = loadCapturing(*loaded, mGoodFile, preview);
    EXPECT_TRUE(outcome.loaded);
    EXPECT_TRUE(outcome.errors.empty());
    // The preview is filled from the file only because a container was passed for it.
    EXPECT_EQ(hashOf(*preview), hashOf(*mPreview));
    EXPECT_EQ(hashOf(*loaded), hashOf(*mSample));

    // A file without "/preview" empties the preview and still loads.
    outcome = loadCapturing(*loaded, writeContainer(*mSample), preview);
    EXPECT_TRUE(outcome.loaded);
    EXPECT_TRUE(outcome.errors.empty());
    EXPECT_EQ(preview->objectCount(), 0u);
    EXPECT_EQ(loaded->objectCount(), mSample->objectCount());
}

TEST_F(FurCache, VariableLengthStringsAreRead)
{
    std::string encodedDocument;
    // Reads each stored string first and writes it back as a variable-length string, so the loader
    // has to read both string layouts to get the same content.
    const std::string path = writeSampleEdited([&](H5::H5File& file) {
        encodedDocument = readNodeProperties(file);
        const std::string meta = readStringAttr(file, "/geo/skin", "meta_data");
        replaceStringDataSet(file, "/geo/node_properties", encodedDocument, true);
        replaceStringAttr(file, "/geo/skin", "meta_data", meta, true);
        replaceStringAttr(file, "/geo/skin", "uuid", "skin-uuid", true);
        replaceStringAttr(file, "/geo", "uuid", "cache-uuid-0001", true);
    });
    ASSERT_FALSE(encodedDocument.empty());

    GeoContainer::Ptr loaded = loadQuietly(path);
    EXPECT_EQ(hashOf(*loaded), hashOf(*mSample));
    EXPECT_EQ(loaded->uuid(), "cache-uuid-0001");
    EXPECT_EQ(loaded->object("skin")->uuid(), "skin-uuid");
}

// ---------------------------------------------------------------- writer

TEST_F(FurCache, WriterReplacesAnExistingFileWithoutLeavingTemporaryFiles)
{
    const std::string path = writeSample();
    GeoContainer::Ptr other = containerOf({"x", "y"});
    ASSERT_TRUE(writeFurCache(*other, path));

    EXPECT_EQ(hashOf(*loadQuietly(path)), hashOf(*other));
    // Temporary files start with a dot and the final file name, as the regex further down shows;
    // none may be left in the directory.
    const std::string prefix = "." + fs::path(path).filename().string();
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(path).parent_path()))
        EXPECT_NE(entry.path().filename().string().rfind(prefix, 0), 0u) << entry.path();
}

TEST_F(FurCache, WriterFailureIsReportedOnceAndKeepsTheOldFile)
{
    GeoContainer::Ptr slashedObject = containerOf({"a/b"});
    GeoContainer::Ptr slashedAttribute = containerOf({"a"});
    // HDF5 uses "/" as its path separator, so an object or attribute name holding one cannot be
    // stored as a single entry and the write fails.
    addAttribute<int>(*slashedAttribute->object("a"), "x/y", 0, {{0.0f, {1}}});

    const std::string existing = writeSample();
    // The parent directory does not exist, so the write fails before anything is created.
    const std::string inMissingDirectory = (testDirectory() / "no-such-directory" / "cache.fur").string();
    const struct
    {
        const GeoContainer& cache;
        std::string path;
    } cases[] = {{*mSample, inMissingDirectory}, {*slashedObject, existing}, {*slashedAttribute, existing}};

    for (const auto& c : cases) {
        const Outcome outcome = writeCapturing(c.cache, c.path);
        EXPECT_FALSE(outcome.loaded);
        ASSERT_EQ(outcome.errors.size(), 1u);
        EXPECT_NE(outcome.errors.front().find(c.path + " could not be written"), std::string::npos)
            << outcome.errors.front();
    }
    // A failed write must not leave a file at the target path, nor replace the existing file used
    // in the other two cases.
    EXPECT_FALSE(fs::exists(inMissingDirectory));
    EXPECT_EQ(hashOf(*loadQuietly(existing)), hashOf(*mSample));
}

TEST_F(FurCache, WriterSyncsTheDataBeforeTheRenameAndTheRenameAfterIt)
{
    // replace_extension drops ".fur" so the directory gets a name no cache file uses.
    const fs::path directory = fs::path(uniquePath("synced")).replace_extension();
    fs::create_directories(directory);
    const std::string path = (directory / "cache.fur").string();
    std::vector<std::pair<std::string, bool>> syncs; // the path synced, whether the final name existed then
    {
        SyncWatch watch([&](const std::string& synced) {
            syncs.emplace_back(synced, fs::exists(path));
            // Returning false lets every sync succeed; the callback only records which path was
            // synced and whether the final file existed at that moment.
            return false;
        });
        ASSERT_TRUE(writeFurCache(*mSample, path));
    }
    ASSERT_EQ(syncs.size(), 2u);
    // The first sync is of the temporary file, named "." + file name + ".tmp-" + process id + "-"
    // + a number, before the final name exists.
    const std::regex temporaryName(".*/\\.cache\\.fur\\.tmp-" + std::to_string(getpid()) + "-[0-9]+");
    EXPECT_TRUE(std::regex_match(syncs[0].first, temporaryName)) << syncs[0].first;
    EXPECT_FALSE(syncs[0].second);
    // The second sync is of the directory itself, after the rename has made the final name appear.
    EXPECT_EQ(fs::path(syncs[1].first), fs::canonical(directory));
    EXPECT_TRUE(syncs[1].second);
    EXPECT_EQ(hashOf(*loadQuietly(path)), hashOf(*mSample));
}

TEST_F(FurCache, FailedSyncIsAFailedWrite)
{
    const struct
    {
        const char* what;
        bool failFile;
        bool oldFileKept;
    } cases[] = {{"the file cannot be synced", true, true}, {"the rename cannot be synced", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path directory = fs::path(uniquePath("unsynced")).replace_extension();
        fs::create_directories(directory);
        const std::string path = (directory / "cache.fur").string();
        ASSERT_TRUE(writeFurCache(*mSample, path));

        Outcome outcome;
        {
            // Returning true makes the watched sync fail; the expected message below shows the
            // failure is reported as EIO. Whether a path is a directory picks which of the two
            // syncs fails.
            SyncWatch watch([&](const std::string& synced) { return fs::is_directory(synced) != c.failFile; });
            outcome = writeCapturing(*containerOf({"x"}), path);
        }
        EXPECT_FALSE(outcome.loaded);
        ASSERT_EQ(outcome.errors.size(), 1u);
        EXPECT_NE(outcome.errors.front().find(path + " could not be written as a fur cache"), std::string::npos)
            << outcome.errors.front();
        EXPECT_NE(outcome.errors.front().find(std::strerror(EIO)), std::string::npos) << outcome.errors.front();
        // Counts directory entries, so a leftover temporary file would also make this check fail.
        const size_t entries = size_t(std::distance(fs::directory_iterator(directory), fs::directory_iterator()));
        EXPECT_EQ(entries, c.oldFileKept ? 1u : 0u);
        if (c.oldFileKept) {
            EXPECT_EQ(hashOf(*loadQuietly(path)), hashOf(*mSample));
        }
    }
}

// ---------------------------------------------------------------- paths

TEST_F(FurCache, ExpandsVariablesBeforeLookingForTheFile)
{
    const char* home = std::getenv("HOME");
    ASSERT_TRUE(home);
    const std::string name = "furlo-no-such-cache-" + std::to_string(getpid()) + ".fur";
    const std::string expanded = std::string(home) + "/" + name;
    // The missing file is reported by its expanded path, which is why the expanded path is passed
    // as the one to look for.
    expectRejected("${HOME}/" + name, expanded + " doesn't exist!", expanded);

    // Points the variable at the good file's directory so only expansion can make the path valid.
    setenv("FURLO_TEST_CACHE_DIR", fs::path(mGoodFile).parent_path().c_str(), 1);
    const GeoContainer::Ptr loaded =
        loadQuietly("${FURLO_TEST_CACHE_DIR}/" + fs::path(mGoodFile).filename().string());
    // EXPECT failures do not return early, so the variable is always removed before the test ends.
    unsetenv("FURLO_TEST_CACHE_DIR");
    EXPECT_EQ(loaded->objectCount(), mSample->objectCount());
}

TEST_F(FurCache, RejectsWhatIsNotAReadableHdf5File)
{
    // A directory carrying a ".fur" name, so only the check of what the path is can reject it.
    const std::string directory = uniquePath("directory");
    fs::create_directories(directory);
    const std::string text = uniquePath("text");
    std::ofstream(text) << "<graph/>\n";
    const std::string empty = uniquePath("empty");
    {
        std::ofstream file(empty);
    }
    const std::string headless = writeSample("headless");
    // Four bytes is shorter than the eight-byte HDF5 signature, so the file cannot be recognised
    // as HDF5.
    fs::resize_file(headless, 4);
    const std::string truncated = writeSample("truncated");
    // Half the file keeps the signature, so the format check passes and the failure comes later,
    // when the file is opened.
    fs::resize_file(truncated, fs::file_size(truncated) / 2);

    const struct
    {
        std::string path;
        std::string problem;
    } cases[] = {
        {uniquePath("missing"), " doesn't exist!"},
        {directory, " doesn't appear to be the correct format!"},
        {text, " doesn't appear to be the correct format!"},
        {empty, " doesn't appear to be the correct format!"},
        {headless, " doesn't appear to be the correct format!"},
        {truncated, " could not be opened as a fur cache!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        expectRejected(c.path, c.path + c.problem);
    }
}

// ---------------------------------------------------------------- content

TEST_F(FurCache, NewerLayoutVersionIsReportedOnceAndRead)
{
    // Written with layout version 3, which the expected message shows is newer than the reader
    // supports; the load still succeeds with one error line.
    const std::string path = writeSample("newer", 3);
    auto loaded = boost::make_shared<GeoContainer>();
    const Outcome outcome = loadCapturing(*loaded, path);
    EXPECT_TRUE(outcome.loaded);
    ASSERT_EQ(outcome.errors.size(), 1u);
    EXPECT_NE(outcome.errors.front().find(path + " file format is more recent than supported, errors may occur!"),
              std::string::npos);
    EXPECT_EQ(hashOf(*loaded), hashOf(*mSample));
}

TEST_F(FurCache, OptionalItemsMayBeAbsent)
{
    const struct
    {
        const char* group;
        const char* attribute;
    } cases[] = {{"/geo", "io_version"},          {"/geo", "uuid"},       {"/geo/skin", "uuid"},
                 {"/geo/skin/width", "temporal_type"}, {"/geo/skin/faceSet", "flags"}, {"/geo/skin/P", "count"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.group) + " " + c.attribute);
        const GeoContainer::Ptr loaded =
            loadQuietly(writeSampleEdited([&](H5::H5File& file) { removeAttr(file, c.group, c.attribute); }));
        // The hash covers neither flags nor uuids; their defaults are checked separately.
        EXPECT_EQ(hashOf(*loaded), hashOf(*mSample));
    }
}

TEST_F(FurCache, AbsentIdentifiersAndFlagsTakeTheirDefaults)
{
    // A uuid already in the container is kept when the file has none, while a missing object uuid
    // becomes empty and missing flags become 0.
    GeoContainer::Ptr loaded = boost::make_shared<GeoContainer>();
    loaded->setUuid("kept");
    const std::string path = writeSampleEdited([](H5::H5File& file) {
        removeAttr(file, "/geo", "uuid");
        removeAttr(file, "/geo/skin", "uuid");
        removeAttr(file, "/geo/skin/faceSet", "flags");
    });
    EXPECT_TRUE(loadCapturing(*loaded, path).loaded);
    EXPECT_EQ(loaded->uuid(), "kept");
    EXPECT_EQ(loaded->object("skin")->uuid(), "");
    EXPECT_EQ(loaded->object("skin")->getAttribute("faceSet")->flags(), 0u);
}

TEST_F(FurCache, ObjectsAreOrderedByObjectIdThenUnnumbered)
{
    const std::string path = writeContainer(*containerOf({"a", "b", "c"}));
    editCache(path, [](H5::H5File& file) {
        // Gives "a" id 1, "b" no id and "c" id 0: numbered objects come first in id order,
        // unnumbered ones after, giving c, a, b renumbered 0, 1, 2.
        replaceNumbers(file, "/geo/a/objectId/smp0", H5::PredType::STD_I32LE, {1});
        file.unlink("/geo/b/objectId");
        replaceNumbers(file, "/geo/c/objectId/smp0", H5::PredType::STD_I32LE, {0});
    });
    const GeoContainer::Ptr loaded = loadQuietly(path);
    EXPECT_EQ(objectNames(*loaded), (std::vector<std::string>{"c", "a", "b"}));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(loaded->object(size_t(i))->objectId(), i);
}

TEST_F(FurCache, LaterObjectWinsAnObjectIdShared)
{
    const std::string path = writeContainer(*containerOf({"a", "b", "c"}));
    editCache(path, [](H5::H5File& file) {
        // "b" gets id 0, which "a" already has, so only "b", the one read later, keeps that id and
        // "a" is dropped.
        replaceNumbers(file, "/geo/b/objectId/smp0", H5::PredType::STD_I32LE, {0});
    });
    EXPECT_EQ(objectNames(*loadQuietly(path)), (std::vector<std::string>{"b", "c"}));
}

TEST_F(FurCache, SampleTimesAndTemporalTypeDecideTheStoredSamples)
{
    // "width" on "skin" is written temporal, {10, 11} at 1 and {20, 21} at 2.
    const struct
    {
        const char* name;
        Edit edit;
        bool temporal;
        std::vector<float> times;
        std::vector<float> firstValues;
    } cases[] = {
        {"two times, no temporal type",
         [](H5::H5File& file) { removeAttr(file, "/geo/skin/width", "temporal_type"); }, true, {1, 2}, {10, 11}},
        {"one time, no temporal type",
         [](H5::H5File& file) {
             removeAttr(file, "/geo/skin/width", "temporal_type");
             // A single sample time (5) with no temporal type makes the attribute static, stored
             // at time 0 with the first sample's values.
             replaceFloats(file, "/geo/skin/width/sample_times", {5});
             file.unlink("/geo/skin/width/smp1");
         },
         false, {0}, {10, 11}},
        {"two times, static",
         [](H5::H5File& file) { setIntAttr(file, "/geo/skin/width", "temporal_type", 0); }, false, {0}, {20, 21}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GeoContainer::Ptr loaded = loadQuietly(writeSampleEdited(c.edit));
        const auto width = loaded->object("skin")->getAttribute<float>("width");
        ASSERT_TRUE(width);
        EXPECT_EQ(width->isTemporal(), c.temporal);
        EXPECT_EQ(width->sampleTimes(), c.times);
        EXPECT_EQ(scalarsAt(*loaded->object("skin"), "width", c.times.front()), c.firstValues);
    }
}

TEST_F(FurCache, SamplesOfUnequalLengthAreReadAsListed)
{
    // "width" on "skin" is written temporal, {10, 11} at 1 and {20, 21} at 2.
    // A static attribute keeps the sample listed last; a temporal one keeps
    // every sample and refuses only a read that would blend two of them.
    const auto makeStatic = [](H5::H5File& file) { setIntAttr(file, "/geo/skin/width", "temporal_type", 0); };
    const struct
    {
        const char* name;
        Edit edit;
        bool temporal;
        std::map<float, std::vector<float>> reads;
    } cases[] = {
        {"temporal, later sample longer",
         [](H5::H5File& file) { replaceFloats(file, "/geo/skin/width/smp1", {1, 2, 3}); },
         true,
         {{0, {10, 11}}, {1, {10, 11}}, {2, {1, 2, 3}}, {3, {1, 2, 3}}}},
        {"temporal, earlier sample longer",
         [](H5::H5File& file) { replaceFloats(file, "/geo/skin/width/smp0", {1, 2, 3}); },
         true,
         {{1, {1, 2, 3}}, {2, {20, 21}}}},
        {"static, last listed longer",
         [&](H5::H5File& file) {
             makeStatic(file);
             replaceFloats(file, "/geo/skin/width/smp1", {1, 2, 3});
         },
         false,
         {{0, {1, 2, 3}}, {1.5f, {1, 2, 3}}}},
        {"static, last listed shorter",
         [&](H5::H5File& file) {
             makeStatic(file);
             replaceFloats(file, "/geo/skin/width/smp0", {1, 2, 3});
         },
         false,
         {{0, {20, 21}}, {1.5f, {20, 21}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GeoContainer::Ptr loaded = loadQuietly(writeSampleEdited(c.edit));
        const auto width = loaded->object("skin")->getAttribute<float>("width");
        ASSERT_TRUE(width);
        EXPECT_EQ(width->isTemporal(), c.temporal);
        EXPECT_EQ(width->sampleCount(), c.temporal ? 2u : 1u);
        for (const auto& read : c.reads)
            EXPECT_EQ(scalarsAt(*loaded->object("skin"), "width", read.first), read.second) << read.first;
        if (c.temporal) {
            // A read at 1.5 would blend samples of 2 and 3 values, so it throws length_error
            // instead.
            EXPECT_THROW(width->values(1.5f), std::length_error);
        }
    }
    // Attributes with equal samples on the same object are unaffected.
    const GeoContainer::Ptr loaded = loadQuietly(writeSampleEdited(cases[0].edit));
    // 16 scalars is one matrix: "ws" has samples of equal length, so its blended read at 1.5 still
    // works.
    EXPECT_EQ(scalarsAt(*loaded->object("skin"), "ws", 1.5f).size(), 16u);
}

TEST_F(FurCache, InfiniteSampleTimesAreRead)
{
    // "width" on "skin" is written temporal, {10, 11} at 1 and {20, 21} at 2.
    const float inf = std::numeric_limits<float>::infinity();
    const struct
    {
        const char* name;
        Edit edit;
        std::vector<float> times;
        std::map<float, std::vector<float>> reads;
    } cases[] = {
        {"+inf as a float",
         [](H5::H5File& file) { replaceFloats(file, "/geo/skin/width/sample_times", {1, INFINITY}); },
         {1, inf},
         {{0, {10, 11}}, {5, {10, 11}}, {3e38f, {10, 11}}, {inf, {20, 21}}}},
        {"-inf as a float",
         [](H5::H5File& file) { replaceFloats(file, "/geo/skin/width/sample_times", {-INFINITY, 2}); },
         {-inf, 2},
         {{-inf, {10, 11}}, {-5, {20, 21}}, {0, {20, 21}}, {3, {20, 21}}}},
        {"both ends infinite",
         [](H5::H5File& file) { replaceFloats(file, "/geo/skin/width/sample_times", {-INFINITY, INFINITY}); },
         {-inf, inf},
         {{-inf, {10, 11}}, {0, {15, 16}}, {inf, {20, 21}}}},
        {"a double beyond the float range",
         [](H5::H5File& file) {
             // 1e300 stored as a 64-bit float exceeds the float range and is read as +inf.
             replaceNumbers(file, "/geo/skin/width/sample_times", H5::PredType::IEEE_F64LE, {1, 1e300});
         },
         {1, inf},
         {{5, {10, 11}}, {inf, {20, 21}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GeoContainer::Ptr loaded = loadQuietly(writeSampleEdited(c.edit));
        const auto width = loaded->object("skin")->getAttribute<float>("width");
        ASSERT_TRUE(width);
        EXPECT_TRUE(width->isTemporal());
        EXPECT_EQ(width->sampleTimes(), c.times);
        for (const auto& read : c.reads)
            EXPECT_EQ(scalarsAt(*loaded->object("skin"), "width", read.first), read.second) << read.first;
    }
}

TEST_F(FurCache, StoredNumberTypesAreConverted)
{
    std::vector<double> thirtyTwo(32);
    std::iota(thirtyTwo.begin(), thirtyTwo.end(), 0.0);

    const struct
    {
        const char* object;
        const char* attribute;
        float time;
        Edit edit;
        std::vector<float> expected;
    } cases[] = {
        {"skin", "numFaceVertices", 0,
         [](H5::H5File& file) {
             // 64-bit integers, including a negative value and one million, are read into the int
             // attribute unchanged.
             replaceNumbers(file, "/geo/skin/numFaceVertices/smp0", H5::PredType::STD_I64LE, {4, -3, 1e6});
         },
         {4, -3, 1e6}},
        {"guides", "id", 0,
         [](H5::H5File& file) { replaceNumbers(file, "/geo/guides/id/smp0", H5::PredType::STD_U8LE, {200}); },
         {200}},
        {"fur", "weights", 0,
         [](H5::H5File& file) {
             replaceNumbers(file, "/geo/fur/weights/smp0", H5::PredType::IEEE_F64LE, {0.5, -1.25});
         },
         {0.5f, -1.25f}},
        {"skin", "ws", 2,
         [&](H5::H5File& file) {
             // Both samples get 32 doubles, two 4x4 matrices; the read at time 2 returns the
             // second sample, 0 to 31.
             replaceNumbers(file, "/geo/skin/ws/smp0", H5::PredType::IEEE_F64LE, thirtyTwo);
             replaceNumbers(file, "/geo/skin/ws/smp1", H5::PredType::IEEE_F64LE, thirtyTwo);
         },
         std::vector<float>(thirtyTwo.begin(), thirtyTwo.end())},
        {"fur", "Cd", 1,
         [](H5::H5File& file) {
             // Six 16-bit integers form two Color3f values for the sample at time 1.
             replaceNumbers(file, "/geo/fur/Cd/smp0", H5::PredType::STD_I16LE, {1, 2, 3, 4, 5, 6});
         },
         {1, 2, 3, 4, 5, 6}},
        {"skin", "width", 1,
         [](H5::H5File& file) {
             // Sample times stored as 64-bit floats are converted, and the read at time 1 still
             // finds the first sample.
             replaceNumbers(file, "/geo/skin/width/sample_times", H5::PredType::IEEE_F64LE, {1, 2});
         },
         {10, 11}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.object) + " " + c.attribute);
        const GeoContainer::Ptr loaded = loadQuietly(writeSampleEdited(c.edit));
        EXPECT_EQ(scalarsAt(*loaded->object(c.object), c.attribute, c.time), c.expected);
    }
}

TEST_F(FurCache, VectorSampleOfThirtyFloatsHoldsTenVectors)
{
    std::vector<double> thirty(30);
    std::iota(thirty.begin(), thirty.end(), 0.0);
    const GeoContainer::Ptr loaded =
        loadQuietly(writeSampleEdited([&](H5::H5File& file) { replaceFloats(file, "/geo/skin/P/smp0", thirty); }));
    // 30 floats divided into groups of 3 give 10 vectors; point 1 is floats 3 to 5 and point 9 is
    // floats 27 to 29.
    const std::vector<V3f>& points = loaded->object("skin")->getAttribute<V3f>("P")->values();
    ASSERT_EQ(points.size(), 10u);
    EXPECT_EQ(points[1], V3f(3, 4, 5));
    EXPECT_EQ(points[9], V3f(27, 28, 29));
}

TEST_F(FurCache, CompressedSamplesSmallerThanTheirValuesAreRead)
{
    const hsize_t count = 200000;
    const std::string path = writeCompressedWeights(count);
    // 200000 floats are 800000 bytes, so the file must stay under 80000 bytes for the test to mean
    // anything.
    ASSERT_LT(fs::file_size(path), count * sizeof(float) / 10);
    const GeoContainer::Ptr loaded = loadQuietly(path);
    ASSERT_TRUE(loaded->object("fur"));
    const auto weights = loaded->object("fur")->getAttribute<float>("weights");
    ASSERT_TRUE(weights);
    EXPECT_EQ(weights->values(), std::vector<float>(count, 0.5f));
}

TEST_F(FurCache, SamplesTheMemoryCannotHoldAreRefusedBeforeTheyAreRead)
{
    // 200000 floats packed into a few kilobytes: 800000 bytes once read.
    const hsize_t count = 200000;
    const std::string path = writeCompressedWeights(count);
    const size_t needed = count * sizeof(float);
    // One byte less than the 800000 bytes needed; the sample is refused from its declared size,
    // before any value is read.
    setMemoryBudget(needed - 1);
    expectRejected(path, path + ": /geo/fur/weights/smp0 holds 200000 values (800000 bytes); the machine has " +
                             std::to_string(needed - 1) + " bytes of memory");
    setMemoryBudget(needed);
    const GeoContainer::Ptr loaded = loadQuietly(path);
    // Reset before the assertions below, so a failed ASSERT that ends the test early cannot leave
    // a budget of 800000 in force.
    setMemoryBudget(0);
    ASSERT_TRUE(loaded->object("fur"));
    EXPECT_EQ(loaded->object("fur")->getAttribute<float>("weights")->values().size(), count);
}

TEST_F(FurCache, NonPositiveCountStoresAnAttributeWithoutSamples)
{
    for (int count : {0, -1}) {
        SCOPED_TRACE(count);
        const std::string path = writeSampleEdited([&](H5::H5File& file) {
            // A count of 0 or -1 with both samples removed loads as an attribute without samples
            // that stays temporal.
            setIntAttr(file, "/geo/skin/width", "count", count);
            file.unlink("/geo/skin/width/smp0");
            file.unlink("/geo/skin/width/smp1");
        });
        const auto width = loadQuietly(path)->object("skin")->getAttribute<float>("width");
        ASSERT_TRUE(width);
        EXPECT_EQ(width->sampleCount(), 0u);
        EXPECT_TRUE(width->isTemporal());
    }
}

TEST_F(FurCache, UnknownAttributeTypeIsSkippedSilently)
{
    // 7 is not an attribute type code the loader knows, so "width" is left out while the rest of
    // "skin" still loads.
    const std::string path =
        writeSampleEdited([](H5::H5File& file) { setIntAttr(file, "/geo/skin/width", "type", 7); });
    const GeoContainer::Ptr loaded = loadQuietly(path);
    EXPECT_FALSE(loaded->object("skin")->hasAttribute("width"));
    EXPECT_TRUE(loaded->object("skin")->hasAttribute("P"));
    EXPECT_EQ(loaded->objectCount(), mSample->objectCount());
}

TEST_F(FurCache, Base64TextIsReadUpToItsEndWithAWarningForAnythingIgnored)
{
    // Decoding stops at the first "=" or character outside the alphabet.
    // Padding and trailing whitespace or NUL filler are part of well-formed
    // text; anything else left out gets one warning per item, and the file
    // is still read.
    const std::string documentItem = "/geo/node_properties";
    // Names the warnings use for the items they concern, with the file path placed before them.
    const std::string skinItem = "attribute \"meta_data\" of /geo/skin";
    const std::string cardItem = "attribute \"meta_data\" of /preview/card";
    const auto editDocument = [](std::function<std::string(const std::string&)> change) {
        return [change](H5::H5File& file) {
            replaceStringDataSet(file, "/geo/node_properties", change(readNodeProperties(file)));
        };
    };
    const auto editMeta = [](const std::string& group, std::function<std::string(const std::string&)> change) {
        return [group, change](H5::H5File& file) {
            replaceStringAttr(file, group, "meta_data", change(readStringAttr(file, group, "meta_data")));
        };
    };
    // Makes sure the text ends in "=", so anything appended afterwards comes after the padding.
    const auto padded = [](const std::string& text) { return text.back() == '=' ? text : text + "="; };
    // The skin's meta data encoded anew, its XML lengthened by line breaks to
    // leave `remainder` bytes for the last group.
    const auto encodedSkin = [&](size_t remainder) {
        std::string xml = documentText(mSample->object("skin")->metaData());
        // Line breaks are added until the byte count modulo 3 equals `remainder`: 1 makes the
        // encoding end in "==", 0 makes it end without padding.
        while (xml.size() % 3 != remainder)
            xml += "\n";
        return base64Encode(xml);
    };
    std::string unpaddedSkin = encodedSkin(1);
    // Dropping the padding leaves a final incomplete group, which decodes to its whole bytes
    // without any warning.
    unpaddedSkin.erase(unpaddedSkin.find('='));
    // Ends on whole groups, so a single appended character holds no whole byte and has to be
    // warned about.
    const std::string wholeGroupsSkin = encodedSkin(0);

    const struct
    {
        const char* name;
        Edit edit;
        std::vector<std::string> warnedItems;
        bool documentIntact;
    } cases[] = {
        {"trailing whitespace", editDocument([](const std::string& text) { return text + " \r\n\t"; }), {}, true},
        {"trailing NUL filler", editDocument([](const std::string& text) { return text + "\0\0\0"s; }), {}, true},
        {"no padding", editMeta("/geo/skin", [&](const std::string&) { return unpaddedSkin; }), {}, true},
        {"a foreign character and more after the data",
         editDocument([](const std::string& text) { return text + "!PGdyYXBoLz4"; }), {documentItem}, true},
        {"data after the padding",
         editDocument([&](const std::string& text) { return padded(text) + "Zm9v"; }), {documentItem}, true},
        {"a line break and more data after the meta data",
         editMeta("/geo/skin", [](const std::string& text) { return text + "\nZm9v"; }), {skinItem}, true},
        {"a lone character after the whole groups",
         editMeta("/geo/skin", [&](const std::string&) { return wholeGroupsSkin + "Q"; }), {skinItem}, true},
        {"preview meta data", editMeta("/preview/card", [](const std::string& text) { return text + "#"; }),
         {cardItem}, true},
        {"a line break inside the document cuts it short",
         editDocument([](const std::string& text) { return text.substr(0, 8) + "\n" + text.substr(8); }),
         {documentItem}, false},
        {"two damaged items",
         [&](H5::H5File& file) {
             editDocument([](const std::string& text) { return text + "!"; })(file);
             editMeta("/geo/skin", [](const std::string& text) { return text + "!"; })(file);
         },
         {documentItem, skinItem}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = writeSampleEdited(c.edit);
        auto loaded = boost::make_shared<GeoContainer>();
        auto preview = boost::make_shared<GeoContainer>();
        const Outcome outcome = loadCapturing(*loaded, path, preview);
        EXPECT_TRUE(outcome.loaded);
        EXPECT_TRUE(outcome.errors.empty()) << outcome.errors.front();
        // One warning per damaged item, in the listed order; undamaged items and well-formed
        // endings give no warning.
        ASSERT_EQ(outcome.warnings.size(), c.warnedItems.size());
        for (size_t i = 0; i < c.warnedItems.size(); ++i) {
            const std::string& line = outcome.warnings[i];
            EXPECT_NE(line.find(path + ": " + c.warnedItems[i] +
                                " holds characters that are not Base64 text; they were ignored"),
                      std::string::npos)
                << line;
            // Ignored characters are warnings, so the line must not be marked as an error.
            EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
        }
        EXPECT_EQ(objectNames(*loaded), objectNames(*mSample));
        // Warnings about preview meta data still leave the preview fully loaded.
        EXPECT_EQ(objectNames(*preview), objectNames(*mPreview));
        if (c.documentIntact) {
            EXPECT_EQ(hashOf(*loaded), hashOf(*mSample));
            EXPECT_EQ(documentText(loaded->document()), documentText(mSample->document()));
            EXPECT_EQ(loaded->object("skin")->metaValue("source_object", ""), "body");
        }
    }
}

// ---------------------------------------------------------------- bad content

TEST_F(FurCache, MissingRequiredItemsAreNamed)
{
    const struct
    {
        Edit edit;
        std::string problem;
    } cases[] = {
        {[](H5::H5File& file) { file.unlink("/geo"); }, "is missing /geo"},
        {[](H5::H5File& file) { file.unlink("/geo/node_properties"); }, "is missing /geo/node_properties"},
        {[](H5::H5File& file) { removeAttr(file, "/geo/skin", "type"); }, "is missing attribute \"type\" of /geo/skin"},
        {[](H5::H5File& file) { removeAttr(file, "/geo/skin", "meta_data"); },
         "is missing attribute \"meta_data\" of /geo/skin"},
        {[](H5::H5File& file) { removeAttr(file, "/geo/skin/P", "type"); },
         "is missing attribute \"type\" of /geo/skin/P"},
        {[](H5::H5File& file) { file.unlink("/geo/skin/P/sample_times"); }, "is missing /geo/skin/P/sample_times"},
        {[](H5::H5File& file) { file.unlink("/geo/skin/width/smp1"); }, "is missing /geo/skin/width/smp1"},
        {[](H5::H5File& file) { removeAttr(file, "/preview/card", "type"); },
         "is missing attribute \"type\" of /preview/card"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.problem);
        const std::string path = writeSampleEdited(c.edit);
        expectRejected(path, path + " " + c.problem);
    }
}

TEST_F(FurCache, MalformedSamplesAreRejected)
{
    const struct
    {
        Edit edit;
        std::string problem;
    } cases[] = {
        {[](H5::H5File& file) { replaceFloats(file, "/geo/skin/P/smp0", std::vector<double>(31, 1.0)); },
         "/geo/skin/P/smp0 holds 31 values, not a multiple of 3"},
        {[](H5::H5File& file) { replaceFloats(file, "/geo/skin/ws/smp1", std::vector<double>(20, 1.0)); },
         "/geo/skin/ws/smp1 holds 20 values, not a multiple of 16"},
        {[](H5::H5File& file) { replaceFloats(file, "/geo/skin/P/smp0", std::vector<double>(12, 1.0), {4, 3}); },
         "/geo/skin/P/smp0 is not one-dimensional"},
        {[](H5::H5File& file) { replaceFloats(file, "/geo/skin/P/smp0", {1}, {1, 1}); },
         "/geo/skin/P/smp0 is not one-dimensional"},
        {[](H5::H5File& file) { replaceByScalar(file, "/geo/fur/weights/smp0", 1.0f); },
         "/geo/fur/weights/smp0 is not one-dimensional"},
        {[](H5::H5File& file) { replaceFloats(file, "/geo/skin/width/sample_times", {1, 2}, {1, 2}); },
         "/geo/skin/width/sample_times is not one-dimensional"},
        {[](H5::H5File& file) { replaceFloats(file, "/geo/skin/width/sample_times", {1, NAN}); },
         "/geo/skin/width/sample_times holds a time that is not a number"},
        {[](H5::H5File& file) {
             // A negated NaN stored as a 64-bit float is rejected just like a plain NaN stored as
             // a 32-bit float.
             replaceNumbers(file, "/geo/skin/width/sample_times", H5::PredType::IEEE_F64LE, {-NAN, 2});
         },
         "/geo/skin/width/sample_times holds a time that is not a number"},
        {[](H5::H5File& file) { replaceByStrings(file, "/geo/skin/P/smp0", 3); },
         "/geo/skin/P/smp0 could not be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.problem);
        const std::string path = writeSampleEdited(c.edit);
        expectRejected(path, path + ": " + c.problem);
    }
}

TEST_F(FurCache, SizesNotBackedByStoredDataAreRejected)
{
    // 3 << 32 is 12884901888 values, a multiple of 3, so only the missing storage can cause the
    // rejection.
    const hsize_t huge = hsize_t(3) << 32;
    const std::string claim = "claims " + std::to_string(huge) + " values that are not stored in the file";
    const struct
    {
        Edit edit;
        std::string problem;
    } cases[] = {
        {[&](H5::H5File& file) { replaceByUnwritten(file, "/geo/skin/P/smp0", huge); }, "/geo/skin/P/smp0 " + claim},
        {[&](H5::H5File& file) { replaceByFirstChunk(file, "/geo/skin/P/smp0", huge); }, "/geo/skin/P/smp0 " + claim},
        {[&](H5::H5File& file) { replaceByUnwritten(file, "/geo/skin/width/sample_times", huge); },
         "/geo/skin/width/sample_times " + claim},
        {[](H5::H5File& file) {
             file.unlink("/geo/node_properties");
             // One fixed-length string of 2^30 characters that is never written; the dataspace
             // holds a single element, so the message claims 1 value.
             file.createDataSet("/geo/node_properties", H5::StrType(H5::PredType::C_S1, hsize_t(1) << 30),
                                H5::DataSpace(H5S_SCALAR));
         },
         "/geo/node_properties claims 1 values that are not stored in the file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.problem);
        const std::string path = writeSampleEdited(c.edit);
        expectRejected(path, path + ": " + c.problem);
    }
}

TEST_F(FurCache, MalformedTextAndMetadataAreRejected)
{
    const struct
    {
        Edit edit;
        std::string problem;
    } cases[] = {
        {[](H5::H5File& file) { setIntAttr(file, "/geo/skin", "meta_data", 1); },
         "attribute \"meta_data\" of /geo/skin is not a string"},
        {[](H5::H5File& file) {
             // Gives the type attribute two values, so it is refused for its shape before its
             // value is looked at.
             const hsize_t two = 2;
             const int codes[] = {1, 2};
             H5::Group group = file.openGroup("/geo/skin/P");
             group.removeAttr("type");
             group.createAttribute("type", H5::PredType::STD_I32LE, H5::DataSpace(1, &two))
                 .write(H5::PredType::NATIVE_INT, codes);
         },
         "attribute \"type\" of /geo/skin/P does not hold exactly one value"},
        {[](H5::H5File& file) { replaceStringAttr(file, "/geo/skin", "type", "Mesh"); },
         "attribute \"type\" of /geo/skin could not be read"},
        {[](H5::H5File& file) { replaceFloats(file, "/geo/skin/junk", {1}); }, "/geo/skin/junk could not be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.problem);
        const std::string path = writeSampleEdited(c.edit);
        expectRejected(path, path + ": " + c.problem);
    }
}
