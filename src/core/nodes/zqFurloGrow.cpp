/*
 * Grows one straight fibre from each selected source point along the normalised "direction". Each
 * fibre gets a length drawn per point and scaled by a groom factor from the guide strands of input
 * 1. beginEvaluate reads the groom, and beginObject requires the source arrays, reads the settings
 * once and makes one FibreRecord slot per point. evaluateRange fills the slots in parallel.
 * endObject compacts them, refuses fibres or objects beyond the vertex limits or the memory
 * budget, creates the output object and writes its vertices and per-fibre attributes in a second
 * parallel pass. Per-object state is reset before and after each object.
 */
#include "zqFurloGrow.h"

#include "FibreSeed.h"
#include "GeoNames.h"
#include "Parallel.h"
#include "SystemMemory.h"
#include "zqFurloGraph.h"
#include "zqFurloStrandSystem.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <set>
#include <sstream>

using QZ::V3f;
namespace attr = QZ::attr;

namespace {

const char* const lengthStyleMenu[] = {"Use Reference Length (If Available)", "Use Exact Length", nullptr};
const char* const segmentStyleMenu[] = {"By Length", "By Count", nullptr};

/// The attributes the node writes itself: an inherited attribute of one of
/// these names would replace them.
const std::set<std::string> writtenNames{attr::P,      attr::Pref,         attr::numVertices,    attr::id,
                                         attr::strandu, attr::length,       attr::N,              attr::Nref,
                                         attr::s,       attr::t,            attr::rootID,         attr::motionOffset,
                                         attr::motionRotation,              attr::faceindex};

/// `values` as found; a null one names the first missing attribute in `missing`.
template <typename T>
const std::vector<T>* noteMissing(const std::vector<T>* values, const char* name, std::string& missing)
{
    // Only the first missing name is kept, so the error names the first absent attribute in the
    // order readSource asks for them.
    if (!values && missing.empty())
        missing = name;
    return values;
}

// Creates `count` values of `name`, optionally flagged as generated, and returns their data. As
// with any std::vector, the pointer stays valid only while that array is not resized.
template <typename T>
T* createValues(QZ::GeoObject& object, const char* name, int64_t count, int temporalType, bool flagged = false)
{
    auto attribute = object.createAttribute<T>(name, int(count), temporalType);
    if (flagged)
        attribute->setFlags(attribute->flags() | QZ::attrflag::generated);
    return attribute->writableValues().data();
}

/// target[j] = source[i], unless the target array was taken over whole.
template <typename T>
void copyValue(T* target, const std::vector<T>* source, size_t i, size_t j)
{
    if (target)
        target[j] = (*source)[i];
}

// Splits on whitespace, so a blank text gives no names. Repeated names are kept here and dropped
// by inheritAttributes.
std::vector<std::string> spaceSeparated(const std::string& text)
{
    std::vector<std::string> names;
    std::istringstream stream(text);
    for (std::string name; stream >> name;)
        names.push_back(name);
    return names;
}

} // namespace

void zqFurloGrow::declareParameters()
{
    declareVector("direction", "$N", "Direction");
    declareFloat("lengthMin", 1.0f, "Minimum Length");
    declareFloat("lengthMax", 1.0f, "Maximum Length");
    declareFloat("lengthMultiplier", 1.0f, "Length Multiplier");
    declareFloat("lengthBias", 0.0f, "Length Bias");
    declareString("inherit", "", "Inherit Attributes");
    declareString("groomAttribute", "length", "Groom Attribute");
    beginSection("Geometry");
    declareInt("lengthStyle", 0, "Length Style")->setMenu(lengthStyleMenu);
    declareInt("segmentStyle", 1, "Segment Creation Style")->setMenu(segmentStyleMenu);
    declareInt("segmentCount", 10, "Segement Count");
    declareFloat("segmentLength", 0.5f, "Segment Length");
}

bool zqFurloGrow::beginEvaluate(int)
{
    mGroom.reset();
    mGroomValues = nullptr;
    // Without a groom input, every groom factor is 1 and fibres grow from the parameters alone.
    if (zqFurloData::Ptr groomData = input(1))
        mGroom = groomData->strandSystem();
    if (!mGroom)
        return true;
    const size_t strands = mGroom->guides().size();
    // A groom with no guides ends the evaluation.
    if (strands == 0)
        return false;

    const std::string name = parameter("groomAttribute")->resolvedString();
    // In groom-length mode the guide lengths are used and "lengthWeight" is optional, with a
    // missing one counting as 1. Otherwise the named attribute is required, with one float per
    // guide.
    mSettings.lengthIsGroomLength = name == attr::length || mGroom->isGuideSet();
    mGroomValues =
        mGroom->guideAttributes().findValues<float>(mSettings.lengthIsGroomLength ? "lengthWeight" : name, strands);
    if (!mSettings.lengthIsGroomLength && !mGroomValues) {
        reportError("Input groom is missing the required attribute.");
        return false;
    }
    return true;
}

void zqFurloGrow::endEvaluate()
{
    mGroom.reset();
    mGroomValues = nullptr;
    mStrandLengths.clear();
    resetObjectState();
    // Swapping with an empty vector also releases the records' capacity, which clear would keep.
    std::vector<FibreRecord>().swap(mRecords);
}

bool zqFurloGrow::beginObject()
{
    resetObjectState();
    if (!readSource())
        return false;
    readSettings();
    // One slot per point; a point that grows nothing keeps a slot without vertices.
    QZ::assignValues(mRecords, mSource.P->size(), FibreRecord());
    return true;
}

bool zqFurloGrow::readSource()
{
    const QZ::GeoObject& object = *mCurrentObject;
    std::string missing;
    mSource.P = noteMissing(object.findValues<V3f>(attr::P), attr::P, missing);
    // Every other array is asked for with the point count, and motion_rotation with 9 floats per
    // point.
    const size_t count = mSource.P ? mSource.P->size() : 0;
    mSource.N = noteMissing(object.findValues<V3f>(attr::N, count), attr::N, missing);
    mSource.Pref = noteMissing(object.findValues<V3f>(attr::Pref, count), attr::Pref, missing);
    mSource.Nref = noteMissing(object.findValues<V3f>(attr::Nref, count), attr::Nref, missing);
    mSource.id = noteMissing(object.findValues<float>(attr::id, count), attr::id, missing);
    mSource.s = noteMissing(object.findValues<float>(attr::s, count), attr::s, missing);
    mSource.t = noteMissing(object.findValues<float>(attr::t, count), attr::t, missing);
    mSource.motionOffset =
        noteMissing(object.findValues<V3f>(attr::motionOffset, count), attr::motionOffset, missing);
    mSource.motionRotation =
        noteMissing(object.findValues<float>(attr::motionRotation, 9 * count), attr::motionRotation, missing);
    mSource.faceIndex = noteMissing(object.findValues<float>(attr::faceindex, count), attr::faceindex, missing);
    if (missing.empty())
        return true;
    reportError("Source object \"" + object.name() + "\" has no usable \"" + missing +
                "\" attribute (of the type and size the points need); no fibres are grown.");
    return false;
}

void zqFurloGrow::readSettings()
{
    // Read once per object, not per block: every block then grows with the same settings.
    const boost::shared_ptr<zqFurloGraph> owner = graph();
    mSettings.lengthStyle = clampedInt(parameter("lengthStyle")->currentValue().x);
    // Any style other than ByLength grows by count.
    mSettings.segmentStyle = clampedInt(parameter("segmentStyle")->currentValue().x) == ByLength ? ByLength : ByCount;
    mSettings.segmentCount = std::max(0, clampedInt(parameter("segmentCount")->currentValue().x));
    const float segmentLength = float(parameter("segmentLength")->currentValue().x);
    // A segment length at or below 0.001, or a NaN one, becomes 0.001.
    mSettings.segmentLengthFloor = segmentLength > 0.001f ? segmentLength : 0.001f;
    mSettings.globalLength = owner->getFloat("length", 1.0f);
    mSettings.repeatEnds = std::max(0, owner->getInt("repeatEnds", 0));
    mSettings.graphSeed = owner->getInt("seed", 0);
    mSettings.nodeId = nodeId();

    mInfluences = InfluenceSlots();
    if (!mGroom)
        return;
    const std::vector<StrandGuide>& guides = mGroom->guides();
    mStrandLengths.resize(guides.size());
    for (size_t s = 0; s < guides.size(); ++s)
        mStrandLengths[s] = mSettings.lengthStyle == UseExactLength ? guides[s].length : guides[s].staticLength;
    mInfluences = influenceSlots(mGuideWeights, mSource.P->size(), guides.size());
}

float zqFurloGrow::groomFactor(size_t element) const
{
    // With no groom or no influences, the length is left unscaled.
    if (!mGroom || !mInfluences)
        return 1.0f;
    float sum = 0.0f, factor = 0.0f;
    forEachInfluence(mInfluences, element, [&](size_t strand, float w) {
        if (mSettings.lengthIsGroomLength) {
            const float h = mGroomValues ? (*mGroomValues)[strand] : 1.0f;
            sum += w * w * h;
            factor += w * h * mStrandLengths[strand];
        } else {
            sum += w;
            factor += w * (*mGroomValues)[strand];
        }
    });
    // Weights are normalised only when their sum exceeds 1. In groom-length mode with h = 1 and
    // guide lengths 2 and 4, weights 0.5 and 0.5 give sum 0.5 and factor 3, returned as 3. Weights
    // 1 and 1 give sum 2 and factor 6, which also returns 3.
    return sum > 1.0f ? factor / sum : factor;
}

float zqFurloGrow::drawLength(const LengthEvaluators& e, size_t point, Imath::Rand32& random) const
{
    const float lo = e.minimum->floatValue(), hi = e.maximum->floatValue();
    const float bias = e.bias->floatValue(), multiplier = e.multiplier->floatValue();
    const float r = random.nextf();
    // bias_b(r) = r ^ (log b / log 0.5). A bias above 1 draws beyond the maximum length; one
    // below -1 would make the base negative and the power undefined, so it reads as -1.
    const double b = std::max((double(bias) + 1.0) * 0.5, 0.0);
    // Examples: bias 0 gives b = 0.5 and exponent 1, so x = r. Bias 0.5 gives b = 0.75 and x ≈
    // r^0.415, so a draw of 0.5 becomes 0.75. Bias -1 gives b = 0, an infinite exponent and x = 0
    // for r < 1, which is the minimum length.
    const float x = float(std::pow(double(r), std::log(b) / std::log(0.5)));
    // The blended length is scaled by the multiplier, the graph's "length" value and the groom
    // factor.
    return ((1.0f - x) * lo + x * hi) * multiplier * mSettings.globalLength * groomFactor(point);
}

bool zqFurloGrow::makeRecord(float length, size_t point, const V3f& direction, FibreRecord& record)
{
    float segmentLength;
    double segments;
    if (mSettings.segmentStyle == ByCount) {
        segments = double(mSettings.segmentCount);
        segmentLength = length / float(mSettings.segmentCount);
    } else {
        // Example: length 1 and a 0.5 floor give min(0.3, 0.5) = 0.3 and 3.33 segments. ceil then
        // makes 4 segments and 5 vertices before repeated ends, with the last segment shorter than
        // the others.
        segmentLength = std::min(length * 0.3f, mSettings.segmentLengthFloor);
        if (!(segmentLength > 0.0f)) // a length so small that 30 % of it underflows
            segmentLength = length;
        segments = double(length / segmentLength);
        if (std::isinf(segments)) // beyond float: counted in double for the refusal
            segments = double(length) / double(segmentLength);
    }
    // Each repeated end adds one vertex at the root and one at the tip.
    const double vertices = std::ceil(segments) + 1.0 + 2.0 * double(mSettings.repeatEnds);
    // A NaN count fails this comparison and is refused too.
    if (!(vertices <= double(maxVerticesPerFibre))) {
        // The longest such fibre is named in the refusal, whichever block met it first.
        double longest = mLongestOverLimit.load(std::memory_order_relaxed);
        // compare_exchange_weak reloads `longest` on failure, so the loop ends once the stored
        // value is at least this count.
        while (vertices > longest && !mLongestOverLimit.compare_exchange_weak(longest, vertices))
            ;
        // A refused fibre leaves its slot untouched, and sizeRefusal later turns any refusal into
        // an error for the whole object.
        return false;
    }
    record.length = length;
    record.segmentLength = segmentLength;
    record.sourcePoint = int64_t(point);
    record.vertexCount = int(vertices);
    record.direction = direction;
    return true;
}

void zqFurloGrow::evaluateRange(const tbb::blocked_range<size_t>& range)
{
    DataBlock& block = threadData();
    ParameterEvaluator* direction = block.evaluator("direction");
    const LengthEvaluators lengths{block.evaluator("lengthMin"), block.evaluator("lengthMax"),
                                   block.evaluator("lengthBias"), block.evaluator("lengthMultiplier")};
    for (size_t i = range.begin(); i != range.end(); ++i) {
        const float id = (*mSource.id)[i];
        if (!elementSelected(clampedInt(double(id))))
            continue;
        block.setElement(int(i));
        const Imath::V3d d = direction->evaluate();
        // The direction is normalised in double. A zero direction leaves u zero, so every vertex
        // then sits at the root.
        const double norm = d.length();
        const V3f u = norm > 0.0 ? V3f(float(d.x / norm), float(d.y / norm), float(d.z / norm)) : V3f(0.0f);

        // The generator is seeded from the point's id, the graph seed and the node id, so a point
        // draws the same length whichever block grows it.
        Imath::Rand32 random(fibreSeed(id, mSettings.graphSeed, mSettings.nodeId));
        const float length = drawLength(lengths, i, random);
        if (!(length > 0.0f) || !std::isfinite(length))
            continue;
        // Each point writes only its own slot, so blocks never share a record.
        makeRecord(length, i, u, mRecords[i]);
    }
}

void zqFurloGrow::endObject()
{
    keepGrownFibres();
    // Any refusal drops the whole object, and no output is created.
    const std::string refusal = sizeRefusal();
    if (!refusal.empty()) {
        reportError(refusal);
        resetObjectState();
        return;
    }
    // An object whose points grew nothing gets no output object.
    if (!mRecords.empty()) {
        QZ::GeoObject::Ptr output = createOutputObject();
        inheritAttributes(*output);
        fillFibres(*output);
    }
    resetObjectState();
}

void zqFurloGrow::keepGrownFibres()
{
    size_t kept = 0;
    int64_t first = 0;
    // Compacts in place while keeping point order. For example, vertex counts 5, 0 and 3 keep two
    // fibres with first vertices 0 and 5 and a total of 8.
    for (const FibreRecord& record : mRecords) {
        if (record.vertexCount == 0)
            continue;
        FibreRecord& fibre = mRecords[kept++];
        if (&fibre != &record)
            fibre = record;
        fibre.firstVertex = first;
        first += fibre.vertexCount;
    }
    mRecords.resize(kept);
    mVertexTotal = first;
}

QZ::GeoObject::Ptr zqFurloGrow::createOutputObject() const
{
    const QZ::GeoObject& source = *mCurrentObject;
    // The output is named after the source object and this node, and it is added to the output
    // before it is filled.
    auto output = boost::make_shared<QZ::GeoObject>(source.name() + "_" + name(), QZ::KindFibres);
    mOutput->addObject(output);
    output->setTime(graph()->time());
    output->setMetaValue("source_object", source.metaValue("source_object", ""));
    output->setWorldMatrix(source.worldMatrix());
    for (const auto& entry : {std::pair<const char*, const char*>{attr::P, "P"}, {attr::id, "fur_id"},
                              {attr::N, "surf_n"}, {attr::s, "surf_s"}, {attr::t, "surf_t"},
                              {attr::length, "length"}})
        mOutput->annotate(QZ::KindFibres, entry.first, entry.second);
    return output;
}

void zqFurloGrow::inheritAttributes(QZ::GeoObject& output)
{
    const QZ::GeoObject& source = *mCurrentObject;
    const size_t points = mSource.P->size();
    const int fibres = int(mRecords.size());
    std::set<std::string> done;
    for (const std::string& name : spaceSeparated(parameter("inherit")->resolvedString())) {
        // Names this node writes itself, and repeated names, are skipped.
        if (writtenNames.count(name) || !done.insert(name).second)
            continue;
        // Each name is tried as float and as V3f, and each type found adds its own attribute.
        auto inherit = [&](auto tag, auto& pairs) {
            using T = typename decltype(tag)::type;
            const std::vector<T>* found = source.findValues<T>(name, 1);
            if (!found)
                return;
            const std::vector<T>& values = *found;
            // A single value becomes one constant value on the output. One value per point or more
            // is copied per fibre in fillFibres, and any count in between is reported and left
            // out.
            if (values.size() < 2) {
                output.createAttribute<T>(name, 1, 0)->writableValues()[0] = values[0];
            } else if (values.size() >= points) {
                pairs.push_back({&output.createAttribute<T>(name, fibres, 0)->writableValues(), &values});
            } else {
                reportWarning("Inherited attribute \"" + name + "\" of \"" + source.name() + "\" has " +
                              std::to_string(values.size()) + " values for " + std::to_string(points) +
                              " points; it is not inherited.");
            }
        };
        inherit(QZ::TypeTag<float>{}, mInheritedFloats);
        inherit(QZ::TypeTag<V3f>{}, mInheritedVectors);
    }
}

std::string zqFurloGrow::sizeRefusal() const
{
    const std::string object = "\"" + mCurrentObject->name() + "\"";
    // The checks run in order: an over-long fibre first, then the object's vertex total, then the
    // estimated bytes against the memory budget.
    if (const double longest = mLongestOverLimit.load()) {
        std::ostringstream message;
        message << "A fibre of " << object << " would have " << std::setprecision(16) << longest
                << " vertices; one fibre holds at most " << maxVerticesPerFibre
                << ". Check the length and segment settings.";
        return message.str();
    }
    const int64_t vertices = mVertexTotal;
    const int64_t fibres = int64_t(mRecords.size());
    if (vertices > maxVerticesTotal)
        return "The fibres of " + object + " would have " + std::to_string(vertices) +
               " vertices; one object holds at most " + std::to_string(maxVerticesTotal) + ".";
    // The estimate charges a fixed size per vertex and per fibre, and it is computed in double.
    const double bytes = double(vertices) * bytesPerVertex + double(fibres) * bytesPerFibre;
    const size_t budget = QZ::memoryBudget();
    if (bytes > double(budget)) {
        std::ostringstream message;
        message << "The fibres of " << object << " would need " << std::fixed << std::setprecision(0) << bytes
                << " bytes (" << vertices << " vertices in " << fibres << " fibres); the machine has " << budget
                << " bytes of memory.";
        return message.str();
    }
    return std::string();
}

template <typename T>
T* zqFurloGrow::perFibreValues(QZ::GeoObject& output, const char* name, int components, int temporalType,
                               bool flagged, bool takeOver)
{
    // count is `components` values per kept fibre, for example 9 per fibre for motion_rotation.
    const size_t count = size_t(components) * mRecords.size();
    auto attribute = output.createAttribute<T>(name, 0, temporalType);
    if (flagged)
        attribute->setFlags(attribute->flags() | QZ::attrflag::generated);
    std::vector<T>& target = attribute->writableValues();
    if (takeOver) {
        std::vector<T>* source = mCurrentObject->findEditableValues<T>(name, count);
        // When the source's array has exactly the needed size, it is swapped in and null is
        // returned so copyValue skips it. Otherwise the target is filled with initial values and
        // its data is returned.
        if (source && source->size() == count) {
            target.swap(*source);
            return nullptr;
        }
    }
    QZ::assignValues(target, count, QZ::initialValue<T>());
    return target.data();
}

void zqFurloGrow::fillFibres(QZ::GeoObject& output)
{
    const int64_t fibres = int64_t(mRecords.size());
    const int64_t vertices = mVertexTotal;
    V3f* P = createValues<V3f>(output, attr::P, vertices, QZ::TemporalVarying);
    float* strandu = createValues<float>(output, attr::strandu, vertices, 0);
    int* numVertices = createValues<int>(output, attr::numVertices, fibres, 0);
    float* length = createValues<float>(output, attr::length, fibres, 0);
    int* rootID = createValues<int>(output, attr::rootID, fibres, 0, true);
    // When every point grew one fibre, in order, the fibres take the points'
    // arrays over instead of copying them: the points are this node's own
    // input and nothing reads them afterwards. A null array was taken over.
    const bool takeOver = fibres == int64_t(mSource.P->size());
    V3f* Pref = perFibreValues<V3f>(output, attr::Pref, 1, 0, false, takeOver);
    float* id = perFibreValues<float>(output, attr::id, 1, 0, false, takeOver);
    V3f* N = perFibreValues<V3f>(output, attr::N, 1, QZ::TemporalVarying, false, takeOver);
    V3f* Nref = perFibreValues<V3f>(output, attr::Nref, 1, 0, false, takeOver);
    float* s = perFibreValues<float>(output, attr::s, 1, 0, false, takeOver);
    float* t = perFibreValues<float>(output, attr::t, 1, 0, false, takeOver);
    V3f* motionOffset = perFibreValues<V3f>(output, attr::motionOffset, 1, 0, true, takeOver);
    float* motionRotation = perFibreValues<float>(output, attr::motionRotation, 9, 0, true, takeOver);
    float* faceIndex = perFibreValues<float>(output, attr::faceindex, 1, 0, true, takeOver);

    const Source& in = mSource;
    const int repeat = mSettings.repeatEnds;
    // Each fibre writes only its own vertex range and its index j, so the blocks never overlap.
    QZ::parallelFor(0, size_t(fibres), 1, [&](const tbb::blocked_range<size_t>& range) {
        for (size_t j = range.begin(); j != range.end(); ++j) {
            const FibreRecord& record = mRecords[j];
            const size_t i = size_t(record.sourcePoint);
            const V3f root = (*in.P)[i];
            const V3f tip = root + record.direction * record.length;
            V3f* position = P + record.firstVertex;
            float* u = strandu + record.firstVertex;
            int v = 0;
            // The layout is repeatEnds copies of the root with u 0, then the spaced vertices, then
            // repeatEnds copies of the tip with u 1. For example, length 1, segment 0.3 and no
            // repeats give 5 vertices at distances 0, 0.3, 0.6, 0.9 and 1.2, with the last clamped
            // to 1 and u equal to the distance.
            for (; v < repeat; ++v) {
                position[v] = root;
                u[v] = 0.0f;
            }
            float distance = 0.0f;
            for (; v < record.vertexCount - repeat; ++v) {
                const float along = std::min(distance, record.length);
                position[v] = root + record.direction * along;
                u[v] = along / record.length;
                distance += record.segmentLength;
            }
            for (; v < record.vertexCount; ++v) {
                position[v] = tip;
                u[v] = 1.0f;
            }
            numVertices[j] = record.vertexCount;
            // rootID is the index of the fibre's first vertex in P.
            rootID[j] = int(record.firstVertex);
            length[j] = record.length;
            copyValue(id, in.id, i, j);
            copyValue(N, in.N, i, j);
            copyValue(Pref, in.Pref, i, j);
            copyValue(Nref, in.Nref, i, j);
            copyValue(s, in.s, i, j);
            copyValue(t, in.t, i, j);
            copyValue(motionOffset, in.motionOffset, i, j);
            copyValue(faceIndex, in.faceIndex, i, j);
            // motion_rotation copies 9 floats per fibre unless it was taken over.
            if (motionRotation)
                std::copy_n(in.motionRotation->data() + 9 * i, 9, motionRotation + 9 * j);
            for (const auto& pair : mInheritedFloats)
                (*pair.target)[j] = (*pair.source)[i];
            for (const auto& pair : mInheritedVectors)
                (*pair.target)[j] = (*pair.source)[i];
        }
    });
}

void zqFurloGrow::resetObjectState()
{
    mRecords.clear();
    mVertexTotal = 0;
    // Clearing the longest refused count lets the next object pass sizeRefusal.
    mLongestOverLimit = 0.0;
    mInheritedFloats.clear();
    mInheritedVectors.clear();
    mSource = Source();
    mInfluences = InfluenceSlots();
}
