/*
 * Places copies of the objects from input 1 on the elements, or on the fibre points, of each
 * current object. beginEvaluate deep-copies every source, with fibre and particle motion baked
 * into the points. beginObject validates the element arrays, reads the settings and refuses work
 * that would not fit in memory. evaluateRange runs in parallel and turns each selected placement
 * into Records in the shared mRecords. endObject sorts those records, rejects inherit clashes,
 * builds one instance per record in parallel and adds them to the output. resetObjectState clears
 * the per-object pointers and counters at both the start and the end of an object.
 */
#include "zqFurloInstance.h"

#include "FibreArrays.h"
#include "FibreSeed.h"
#include "zqFurloGraph.h"
#include "zqFurloGuideCurve.h"

#include "GeoNames.h"
#include "Parallel.h"
#include "SystemMemory.h"

#include <Imath/ImathEuler.h>
#include <Imath/ImathMatrixAlgo.h>
#include <Imath/ImathRandom.h>

#include <boost/make_shared.hpp>
#include <boost/unordered_set.hpp>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <tuple>

using Imath::M33f;
using Imath::M44f;
using QZ::V3f;
namespace attr = QZ::attr;

namespace {

// Expression locals, set for each placement in collectPlacements before the parameters are
// evaluated.
const char* const instanceLocals[] = {"instanceNum", "instanceCount", "vertexNum", "vertexCount", nullptr};
const char* const instanceToMenu[] = {"Points", "Elements", nullptr};
const char* const axisMenu[] = {"X", "Y", "Z", nullptr};
const char* const sourceObjectsMenu[] = {"First", "All", "Expression", "Cycle", nullptr};
const char* const generateAsMenu[] = {"As Input", "As Instances (if supported)", nullptr};

// The values follow the order of their menus, so a menu index can be compared with them directly.
enum InstanceTo { onPoints = 0, onElements = 1 };
enum SourceObjects { firstSource = 0, allSources = 1, expressionSource = 2, cycleSources = 3 };

constexpr const char* parentS = "parent_s";
constexpr const char* parentT = "parent_t";
constexpr const char* parentId = "parent_id";
constexpr const char* instanceObjectKey = "instanceObject";

/// Attributes of a source that its instances do not share: the instance
/// gets its own matrix, motion, parents and number in the output.
bool isNotShared(const std::string& name)
{
    // copyAttributes skips these names, so an instance never carries its source's values for them.
    for (const char* own : {attr::ws, attr::motionOffset, attr::motionRotation, parentS, parentT, parentId,
                            attr::objectId})
        if (name == own)
            return true;
    return false;
}

V3f toV3f(const Imath::V3d& v)
{
    return V3f(float(v.x), float(v.y), float(v.z));
}

V3f axisVector(int axis)
{
    V3f a(0.0f);
    // An axis outside 0..2 yields the zero vector.
    if (axis >= 0 && axis < 3)
        a[axis] = 1.0f;
    return a;
}

M33f rotationAt(const std::vector<float>* rotations, size_t element)
{
    // Rotations are stored as 9 floats per element. A missing array, or one too short for this
    // element, gives M33f's default identity.
    if (!rotations || rotations->size() / 9 <= element)
        return M33f();
    const float* m = rotations->data() + 9 * element;
    return M33f(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
}

V3f direction(const M44f& matrix, const V3f& v)
{
    V3f out;
    // multDirMatrix ignores the translation; point below uses multVecMatrix, which applies it.
    matrix.multDirMatrix(v, out);
    return out;
}

V3f point(const M44f& matrix, const V3f& v)
{
    V3f out;
    matrix.multVecMatrix(v, out);
    return out;
}

bool isFiniteMatrix(const M44f& m)
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (!std::isfinite(m[r][c]))
                return false;
    return true;
}

/// A random unit vector: draws in the cube [-1, 1)^3 until one lies in the
/// unit ball (and not at its centre). The generator is long-periodic, so
/// the bound on the tries only matters for a broken generator.
V3f randomUnitVector(Imath::Rand32& random)
{
    // About half of the cube's volume lies inside the ball, so a draw usually succeeds within a
    // few tries.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const V3f u(2.0f * random.nextf() - 1.0f, 2.0f * random.nextf() - 1.0f, 2.0f * random.nextf() - 1.0f);
        const float length = u.length();
        if (length > 0.0f && length <= 1.0f)
            return u / length;
    }
    return V3f(0.0f, 1.0f, 0.0f);
}

/// `u` with a non-negative y, turned by the rotation taking +y to `towards`.
V3f turnedTowards(V3f u, const V3f& towards)
{
    // Folding y onto the upper half and turning +y to `towards` keeps the result within 90 degrees
    // of `towards`.
    u.y = std::abs(u.y);
    return direction(Imath::rotationMatrix(V3f(0.0f, 1.0f, 0.0f), towards), u);
}

template <typename T>
bool copyOneValue(const QZ::GeoObject& from, const std::string& name, size_t element, size_t vertex,
                  size_t elementCount, QZ::GeoObject& to)
{
    // Returns false only when no attribute of type T has this name, which lets the caller try the
    // next type. A found array whose length fits neither the element count nor P is ignored but
    // still counts as handled.
    const std::vector<T>* values = from.findValues<T>(name);
    if (!values)
        return false;
    size_t index;
    // Per-element arrays take priority over per-vertex ones when both lengths happen to match.
    if (values->size() == elementCount)
        index = element;
    else if (const std::vector<V3f>* P = from.findValues<V3f>(attr::P); P && values->size() == P->size())
        index = vertex;
    else
        return true;
    if (index < values->size())
        to.createAttribute<T>(name, 1, 0)->writableValues()[0] = (*values)[index];
    return true;
}

} // namespace

/// Everything a record's instance is placed with: its random draws already
/// taken and its matrices built.
struct zqFurloInstance::Frame
{
    V3f scale{1.0f};
    V3f up{0.0f, 1.0f, 0.0f};
    V3f axis{0.0f};
    // Kept so that deform can add the same random offset to the tangent at every vertex.
    V3f randomDirection{0.0f};
    float alignmentVariation = 0.0f;
    V3f position{0.0f};
    // Held apart from the full matrix because deform applies only the scale to the source before
    // bending it along the fibre.
    M44f scaleMatrix;
    M44f twist;
    M44f matrix; ///< scale, twist, alignment, then the move to the position
};

void zqFurloInstance::declareParameters()
{
    declareInt("instanceTo", 0, "Instance To")->setMenu(instanceToMenu);
    declareVector("alignment", "$N", "Alignment");
    declareFloat("alignmentVariation", 0.0f, "Alignment Variation");
    declareVector("offset", 0.0f, 0.0f, 0.0f, "Offset");
    declareVector("scale", 1.0f, 1.0f, 1.0f, "Scale");
    declareFloat("scaleVariation", 0.0f, "Scale Variation");
    declareFloat("twist", 0.0f, "Twist");
    declareFloat("twistVariation", 0.0f, "Twist Variation");
    declareVector("upVector", 0.0f, 1.0f, 0.0f, "Up Vector");
    declareInt("axisOfAlignment", 1, "Axis Of Alignment")->setMenu(axisMenu);
    beginSection("Objects");
    declareInt("sourceObjects", 0, "Source Objects")->setMenu(sourceObjectsMenu);
    declareFloat("object", 0.0f, "Object Expression");
    declareString("inherit", "", "Inherit Attributes");
    declareBool("deform", false, "Deform");
    declareInt("generateAs", 0, "Generate As")->setMenu(generateAsMenu);
    beginSection("Selection");
    // A placement is made only where this evaluates to exactly 1 after clampedInt.
    declareFloat("pointSelection", 1.0f, "Point Selection");
    declareFloat("elementPointIndex", 0.0f, "Element Point Index");
}

const char* const* zqFurloInstance::localVariables() const
{
    return instanceLocals;
}

// ---------------------------------------------------------------- evaluation

bool zqFurloInstance::beginEvaluate(int)
{
    // Clears anything left over from an earlier evaluation before the new source data is taken.
    endEvaluate();
    mSourceData = input(1);
    if (!mSourceData || mSourceData->objectCount() == 0)
        return false;
    const zqFurloGraph::Ptr owner = graph();
    mRepeatEnds = std::max(0, owner->getInt("repeatEnds", 0));
    mSupportsInstances = owner->getBool("supportsInstances", false);
    // The sum wraps in unsigned arithmetic, so a large seed plus the node id cannot overflow a
    // signed int.
    mSeedValue = int(uint32_t(owner->getInt("seed", 0)) + uint32_t(nodeId()));
    makeSourceCopies(*mSourceData);
    mOutput->mergeFrom(*mSourceData);
    return true;
}

void zqFurloInstance::endEvaluate()
{
    mSources.clear();
    mSourceData.reset();
    resetObjectState();
}

/// Bakes an element's motion into its vertices: every vertex after the
/// first turns about the first by the rotation, then all move by the offset.
static void bakeMotion(QZ::GeoObject& copy)
{
    // Needs P and at least one motion array. Without numVertices, each point is its own element.
    std::vector<V3f>* P = copy.findEditableValues<V3f>(attr::P);
    std::vector<V3f>* offsets = copy.findEditableValues<V3f>(attr::motionOffset);
    std::vector<float>* rotations = copy.findEditableValues<float>(attr::motionRotation);
    if (!P || (!offsets && !rotations))
        return;
    const std::vector<int>* counts = copy.findValues<int>(attr::numVertices);
    std::vector<V3f>* N = copy.findEditableValues<V3f>(attr::N);
    const size_t elements = counts ? counts->size() : P->size();
    size_t first = 0;
    for (size_t j = 0; j < elements; ++j) {
        const size_t count = counts ? size_t(std::max(0, (*counts)[j])) : 1;
        // Stops at the first element whose vertices run past the end of P; later elements keep
        // their motion arrays.
        if (first + count > P->size())
            break;
        const M33f R = rotationAt(rotations, j);
        const V3f m = offsets && j < offsets->size() ? (*offsets)[j] : V3f(0.0f);
        if (count > 0) {
            const V3f root = (*P)[first];
            // With offset (1,0,0) and an identity rotation, a fibre (0,0,0),(0,1,0) becomes
            // (1,0,0),(1,1,0). The root is captured before it moves, so every vertex turns about
            // the original root.
            for (size_t k = first + 1; k < first + count; ++k)
                (*P)[k] = ((*P)[k] - root) * R + root + m;
            (*P)[first] = root + m;
        }
        if (N && j < N->size())
            (*N)[j] = (*N)[j] * R;
        // The motion is reset to zero and to the identity so that code reading these arrays does
        // not apply it a second time.
        if (offsets && j < offsets->size())
            (*offsets)[j] = V3f(0.0f);
        if (rotations && rotations->size() / 9 > j) {
            const M33f identity;
            std::copy(identity.getValue(), identity.getValue() + 9, rotations->data() + 9 * j);
        }
        first += count;
    }
}

void zqFurloInstance::makeSourceCopies(const zqFurloData& sources)
{
    const float time = graph()->time();
    for (size_t i = 0; i < sources.objectCount(); ++i) {
        const QZ::GeoObject::Ptr source = sources.object(i);
        QZ::GeoObject::Ptr copy = source->deepCopy();
        copy->setTime(time);
        copy->setObjectId(source->objectId());
        // Only fibres and particles get their motion baked.
        if (copy->kind() == QZ::KindFibres || copy->kind() == QZ::KindParticles)
            bakeMotion(*copy);
        mSources.push_back(copy);
    }
}

size_t zqFurloInstance::workCount(const QZ::GeoObject::Ptr& object)
{
    // A fibres object is worked per fibre; any other kind is worked per point.
    if (object->kind() == QZ::KindFibres) {
        const std::vector<int>* counts = object->findValues<int>(attr::numVertices);
        return counts ? counts->size() : 0;
    }
    const std::vector<V3f>* P = object->findValues<V3f>(attr::P);
    return P ? P->size() : 0;
}

bool zqFurloInstance::beginObject()
{
    resetObjectState();
    // An object without P is skipped.
    if (!mCurrentObject->findValues<V3f>(attr::P))
        return false;
    mElementCount = workCount(mCurrentObject);
    // ensureIds runs first, because the id array it may create is what elementSelected and the
    // sort keys read.
    if (!ensureIds() || !findElementArrays())
        return false;
    mInstanceTo = clampedInt(parameter("instanceTo")->currentValue().x);
    mSourceObjects = clampedInt(parameter("sourceObjects")->currentValue().x);
    mAxis = clampedInt(parameter("axisOfAlignment")->currentValue().x);
    // Deforming needs a fibre to bend along, so it is off for every other kind.
    mDeform = parameter("deform")->boolValue() && mCurrentObject->kind() == QZ::KindFibres;
    // Deformed geometry is always real, because its points differ per instance.
    mAsInstances = clampedInt(parameter("generateAs")->currentValue().x) == 1 && !mDeform && mSupportsInstances;
    mTime = graph()->time();
    mWorld = mCurrentObject->worldMatrix();
    // Names are separated by whitespace. Unknown names and attributes that are neither float nor
    // V3f are dropped without a message.
    std::istringstream names(parameter("inherit")->resolvedString());
    for (std::string name; names >> name;) {
        const boost::shared_ptr<QZ::AttributeBase> attribute = mCurrentObject->getAttribute(name);
        if (attribute && (attribute->type() == QZ::AttrFloat || attribute->type() == QZ::AttrV3f))
            mInherit.push_back(name);
    }
    // Checked last, because the estimate reads the source mode, the deform flag and mAsInstances
    // set above.
    const std::string refusal = memoryRefusal();
    if (!refusal.empty()) {
        reportError(refusal);
        return false;
    }
    return true;
}

bool zqFurloInstance::ensureIds()
{
    const std::vector<V3f>& P = *mCurrentObject->findValues<V3f>(attr::P);
    // Missing ids are made as 0, 1, 2, and so on, one per point of P.
    if (!mCurrentObject->getAttribute<float>(attr::id)) {
        std::vector<float>& ids = mCurrentObject->createAttribute<float>(attr::id, int(P.size()), 0)->writableValues();
        for (size_t i = 0; i < ids.size(); ++i)
            ids[i] = float(i);
    }
    mIds = mCurrentObject->findValues<float>(attr::id, mElementCount);
    if (!mIds) {
        reportError("Object \"" + mCurrentObject->name() + "\" has fewer \"id\" values than elements.");
        return false;
    }
    return true;
}

bool zqFurloInstance::findElementArrays()
{
    QZ::GeoObject& object = *mCurrentObject;
    mP = object.findValues<V3f>(attr::P);
    mS = object.findValues<float>(attr::s, mElementCount);
    mT = object.findValues<float>(attr::t, mElementCount);
    mN = object.findValues<V3f>(attr::N, mElementCount);
    mMotionOffsets = object.findValues<V3f>(attr::motionOffset, mElementCount);
    mMotionRotations = object.findValues<float>(attr::motionRotation, 9 * mElementCount);
    if (object.kind() != QZ::KindFibres)
        return true;
    mCounts = object.findValues<int>(attr::numVertices);
    mRoots = object.findValues<int>(attr::rootID, mElementCount);
    std::string fault = mRoots ? std::string() : "has fewer \"rootID\" values than fibres";
    for (size_t i = 0; fault.empty() && i < mElementCount; ++i) {
        // Widened to 64 bits so that root + count cannot overflow before it is compared with P's
        // size.
        const int64_t root = (*mRoots)[i], count = (*mCounts)[i];
        if (root < 0 || count < 0 || root + count > int64_t(mP->size()))
            fault = "has fibre " + std::to_string(i) + " outside its place in \"P\"";
    }
    if (!fault.empty()) {
        reportError("Fibres object \"" + object.name() + "\" " + fault + ".");
        return false;
    }
    return true;
}

// For fibres, the repeated copies at each end are not placement points. With 7 vertices and
// repeatEnds 1, 5 points remain: onPoints gives 5 placements, onElements gives 1. With 2 vertices,
// nothing remains and the count is 0.
int zqFurloInstance::placementCount(size_t element) const
{
    if (!mCounts)
        return 1;
    const int64_t points = int64_t((*mCounts)[element]) - 2 * int64_t(mRepeatEnds);
    if (points <= 0)
        return 0;
    return mInstanceTo == onPoints ? int(points) : 1;
}

double zqFurloInstance::geometryBytesPerPlacement() const
{
    // A light instance only names its source; a real copy stands for the
    // whole of its source's geometry wherever the output goes.
    if (mAsInstances || mSources.empty())
        return 0.0;
    // First uses one known source. All makes every source per placement, so the sizes are summed.
    // Expression and cycle pick a single unknown source, so the largest is assumed.
    if (mSourceObjects == firstSource)
        return double(mSources.front()->memorySize());
    double total = 0.0, largest = 0.0;
    for (const QZ::GeoObject::Ptr& source : mSources) {
        total += double(source->memorySize());
        largest = std::max(largest, double(source->memorySize()));
    }
    return mSourceObjects == allSources ? total : largest;
}

std::string zqFurloInstance::memoryRefusal() const
{
    // Counted before anything is made: every placement as if selected.
    double placements = 0.0;
    for (size_t i = 0; i < mElementCount; ++i)
        placements += double(placementCount(i));
    // In the all mode each placement makes one instance per source; for example, 1000 placements
    // with 3 sources make 3000 instances.
    const double perPlacement = mSourceObjects == allSources ? double(mSources.size()) : 1.0;
    double deformedBytes = 0.0;
    // For deforming, each instance is charged twice the point storage of the largest source.
    if (mDeform)
        for (const QZ::GeoObject::Ptr& source : mSources)
            if (const std::vector<V3f>* points = source->findValues<V3f>(attr::P))
                deformedBytes = std::max(deformedBytes, 2.0 * double(points->size()) * double(sizeof(V3f)));
    const double instances = placements * perPlacement;
    const double bytes = instances * (double(sizeof(Record) + bytesPerInstance) + deformedBytes) +
                         placements * geometryBytesPerPlacement();
    const size_t budget = QZ::memoryBudget();
    // The instance limit keeps every count within a 32-bit int.
    if (bytes <= double(budget) && instances < 2147483647.0)
        return std::string();
    std::ostringstream message;
    message << "Instancing on " << mCurrentObject->name() << " could make " << std::fixed << std::setprecision(0)
            << instances << " instances needing " << bytes << " bytes; the machine has " << budget
            << " bytes of memory and one object takes at most 2147483647 instances.";
    return message.str();
}

/// The evaluators and local variables of one thread's block, looked up
/// once per range.
struct zqFurloInstance::Evaluators
{
    // Looked up once per range, not once per element.
    explicit Evaluators(DataBlock& block)
        : scale(block.evaluator("scale")), scaleVariation(block.evaluator("scaleVariation")),
          alignment(block.evaluator("alignment")), alignmentVariation(block.evaluator("alignmentVariation")),
          upVector(block.evaluator("upVector")), offset(block.evaluator("offset")), twist(block.evaluator("twist")),
          twistVariation(block.evaluator("twistVariation")), elementPointIndex(block.evaluator("elementPointIndex")),
          pointSelection(block.evaluator("pointSelection")), object(block.evaluator("object")),
          instanceNum(block.localVariable("instanceNum")), instanceCount(block.localVariable("instanceCount")),
          vertexNum(block.localVariable("vertexNum")), vertexCount(block.localVariable("vertexCount"))
    {
    }

    const ParameterEvaluator *scale, *scaleVariation, *alignment, *alignmentVariation, *upVector, *offset, *twist,
        *twistVariation, *elementPointIndex, *pointSelection, *object;
    zqFurloLocalVar *instanceNum, *instanceCount, *vertexNum, *vertexCount;
};

void zqFurloInstance::evaluateRange(const tbb::blocked_range<size_t>& range)
{
    DataBlock& block = threadData();
    const Evaluators evaluators(block);
    std::vector<Record> records;
    // Records are gathered locally and appended with a single grow_by, so threads touch the shared
    // container once per range.
    for (size_t i = range.begin(); i != range.end(); ++i) {
        if (!elementSelected(clampedInt((*mIds)[i])))
            continue;
        block.setElement(int(i));
        collectPlacements(block, evaluators, i, records);
    }
    if (!records.empty())
        mRecords.grow_by(records.begin(), records.end());
}

void zqFurloInstance::collectPlacements(DataBlock& block, const Evaluators& in, size_t element,
                                        std::vector<Record>& records) const
{
    // For points, the element index is also the vertex index.
    const int root = mRoots ? (*mRoots)[element] : int(element);
    const int ends = mCounts ? mRepeatEnds : 0;
    const int points = placementCount(element);
    if (points == 0)
        return;
    block.setVertex(root);
    // vertexCount excludes the repeated ends for fibres and is 1 for points.
    in.vertexCount->setValue(Imath::V3d(mCounts ? (*mCounts)[element] - 2 * ends : 1), false);
    int firstVertex = root;
    if (mCounts && mInstanceTo == onPoints) {
        firstVertex = root + ends;
    } else if (mCounts && mInstanceTo == onElements) {
        const int n = (*mCounts)[element] - 2 * ends;
        // elementPointIndex is evaluated with the vertex set to the root. The early return above
        // guarantees n >= 1, so the clamp bounds are ordered. For example, 7 vertices, ends 1 and
        // an index of 10 give n = 5, k = 4 and the last non-repeated vertex.
        const int k = std::clamp(clampedInt(in.elementPointIndex->floatValue()), 0, n - 1);
        firstVertex = root + k + ends;
    }
    in.instanceCount->setValue(Imath::V3d(points), false);
    const float id = (*mIds)[element];
    const int sources = int(mSources.size());
    for (int j = 0; j < points; ++j) {
        const int v = firstVertex + j;
        block.setVertex(v);
        in.instanceNum->setValue(Imath::V3d(j), false);
        in.vertexNum->setValue(Imath::V3d(v - root - ends), false);
        // Selection and all parameters below are evaluated at this vertex.
        if (clampedInt(in.pointSelection->floatValue()) != 1)
            continue;
        int first = 0, last = 1;
        if (mSourceObjects == allSources) {
            last = sources;
        } else if (mSourceObjects == expressionSource) {
            // There is always at least one source, because beginEvaluate stops on empty input, so
            // sources - 1 >= 0.
            first = std::clamp(clampedInt(in.object->floatValue()), 0, sources - 1);
            last = first + 1;
        } else if (mSourceObjects == cycleSources) {
            first = int(element % size_t(sources));
            last = first + 1;
        }
        Placement placement;
        placement.scale = toV3f(in.scale->evaluate());
        placement.scaleVariation = in.scaleVariation->floatValue();
        placement.alignment = toV3f(in.alignment->evaluate());
        placement.alignmentVariation = in.alignmentVariation->floatValue();
        placement.upVector = toV3f(in.upVector->evaluate());
        placement.offset = toV3f(in.offset->evaluate());
        placement.twist = in.twist->floatValue();
        placement.twistVariation = in.twistVariation->floatValue();
        placement.elementPointIndex = clampedInt(in.elementPointIndex->floatValue());
        // The key groups placements by id and then point; id 3 at point 2 gives 302. Ties are
        // broken in endObject.
        const uint64_t key = uint64_t(int64_t(clampedInt(double(id) * 100.0 + double(j))));
        for (int source = first, k = 0; source < last; ++source, ++k) {
            Record record{key, source, int(element), v, j, k, QZ::HashState(), placement};
            // The id's float bits, the vertex, the point number and the source ordinal are hashed
            // into the instance name suffix.
            int32_t words[4] = {0, v, j, k};
            std::memcpy(&words[0], &id, sizeof(float));
            record.suffix.feed(words, sizeof(words));
            records.push_back(record);
        }
    }
}

// ---------------------------------------------------------------- making the instances

void zqFurloInstance::endObject()
{
    // Equal keys are ordered by where they sit, so the output does not
    // depend on how the elements were split among the threads.
    tbb::parallel_sort(mRecords.begin(), mRecords.end(), [](const Record& x, const Record& y) {
        return std::tie(x.sortKey, x.element, x.vertex, x.instance, x.chosen) <
               std::tie(y.sortKey, y.element, y.vertex, y.instance, y.chosen);
    });
    // A clash drops every instance of this object, not just the clashing ones.
    if (inheritClashes()) {
        resetObjectState();
        return;
    }
    std::vector<QZ::GeoObject::Ptr> created(mRecords.size());
    // Each task writes only its own slot, so the created list keeps the sorted order; skipped
    // records leave a null.
    QZ::parallelForEach(0, mRecords.size(), 1, [&](size_t r) { created[r] = createInstance(mRecords[r]); });
    addToOutput(created);
    if (const size_t skipped = mNotFinite.load())
        reportWarning(std::to_string(skipped) + " instances on " + mCurrentObject->name() +
                      " were left out: their scale, direction or position is not finite.");
    resetObjectState();
}

bool zqFurloInstance::inheritClashes()
{
    if (mInherit.empty() || mRecords.empty())
        return false;
    // Only the sources that some record actually uses are checked.
    std::vector<bool> used(mSources.size(), false);
    for (const Record& record : mRecords)
        used[size_t(record.source)] = true;
    for (size_t s = 0; s < mSources.size(); ++s) {
        if (!used[s])
            continue;
        const QZ::GeoObject& source = *mSources[s];
        for (const std::string& name : mInherit) {
            // When deforming, P is written by deform, as are N on meshes and Pref on feathers, so
            // inheriting those names would overwrite them.
            const bool deformed = mDeform && source.hasAttribute(attr::P) &&
                                  (name == attr::P || (name == attr::N && source.kind() == QZ::KindMesh) ||
                                   (name == attr::Pref && source.kind() == QZ::KindFeather));
            const bool exists = name == parentS || name == parentT || name == parentId || name == attr::objectId ||
                                deformed || (source.hasAttribute(name) && !isNotShared(name));
            if (exists) {
                reportError("Can't inherit " + name + " as it already exists on the instance.");
                return true;
            }
        }
    }
    return false;
}

zqFurloInstance::Frame zqFurloInstance::frameOf(const Record& record) const
{
    const Placement& in = record.placement;
    Frame frame;
    // Each quantity gets its own generator on the same seed, so turning one variation on or off
    // never shifts another's draw.
    const uint32_t seed = elementSeed(int32_t(uint32_t(record.sortKey)), mSeedValue, 0);
    Imath::Rand32 alignRandom(seed), scaleRandom(seed), twistRandom(seed);

    frame.scale = in.scale;
    // The factor lies in [1 - w, 1 + w); for example, scale 2, w 0.5 and a draw of 0.25 give 2 *
    // (1 - 0.25) = 1.5.
    const float w = std::clamp(in.scaleVariation, 0.0f, 1.0f);
    if (w != 0.0f)
        frame.scale *= 1.0f + w * (2.0f * scaleRandom.nextf() - 1.0f);

    const M33f R = rotationAt(mMotionRotations, size_t(record.element));
    // Alignment is taken through the world matrix and then the element's motion rotation. The up
    // vector below gets only the motion rotation.
    V3f d = (direction(mWorld, in.alignment) * R).normalized();
    frame.alignmentVariation = in.alignmentVariation;
    if (in.alignmentVariation != 0.0f) {
        frame.randomDirection = randomUnitVector(alignRandom);
        d = (d + turnedTowards(frame.randomDirection, d) * in.alignmentVariation).normalized();
    }
    frame.up = (in.upVector * R).normalized();
    frame.axis = axisVector(mAxis);

    float twist = in.twist;
    if (in.twistVariation != 0.0f)
        twist += (2.0f * twistRandom.nextf() - 1.0f) * in.twistVariation;
    frame.twist = Imath::Eulerf(frame.axis * twist).toMatrix44();

    const V3f motion = mMotionOffsets ? (*mMotionOffsets)[size_t(record.element)] : V3f(0.0f);
    // The offset is added in the element object's space, before the world matrix.
    frame.position = point(mWorld, (*mP)[size_t(record.vertex)] + motion + in.offset);
    frame.scaleMatrix.setScale(frame.scale);
    M44f move;
    move.setTranslation(frame.position);
    // With Imath's row vectors, a point is scaled, twisted, turned so the axis follows d with up
    // as its up direction, and then moved to the position.
    frame.matrix = frame.scaleMatrix * frame.twist * Imath::rotationMatrixWithUpDir(frame.axis, d, frame.up) * move;
    return frame;
}

QZ::GeoObject::Ptr zqFurloInstance::createInstance(const Record& record) const
{
    const QZ::GeoObject& source = *mSources[size_t(record.source)];
    const Frame frame = frameOf(record);
    // An instance with a zero scale component is dropped without being counted as not finite.
    if (frame.scale.x == 0.0f || frame.scale.y == 0.0f || frame.scale.z == 0.0f)
        return QZ::GeoObject::Ptr();
    if (!isFiniteMatrix(frame.matrix)) {
        ++mNotFinite;
        return QZ::GeoObject::Ptr();
    }
    const std::string name = mCurrentObject->name() + "_" + this->name() + "_" + record.suffix.text();
    // Feathers are always made as real copies.
    const bool asInstance = mAsInstances && source.kind() != QZ::KindFeather;
    auto instance = boost::make_shared<QZ::GeoObject>(name, asInstance ? int(QZ::KindInstance) : source.kind());
    if (asInstance)
        instance->setMetaValue(instanceObjectKey, source.name());
    instance->setTime(mTime);
    if (mDeform && !deform(record, frame, source, *instance)) {
        ++mNotFinite;
        return QZ::GeoObject::Ptr();
    }
    copyAttributes(source, *instance);
    addParentAndInherited(record, *instance);
    // Deformed points are already in world space, so such an instance gets a default matrix.
    instance->setWorldMatrix(mDeform ? M44f() : source.worldMatrix() * frame.matrix);
    return instance;
}

bool zqFurloInstance::deform(const Record& record, const Frame& frame, const QZ::GeoObject& source,
                             QZ::GeoObject& instance) const
{
    const std::vector<V3f>* sourceP = source.findValues<V3f>(attr::P);
    // A source without points has nothing to bend and still counts as success.
    if (!sourceP)
        return true;
    const size_t element = size_t(record.element);
    const int ends = mRepeatEnds;
    StrandGuide guide;
    // The guide is built from the fibre's own vertices without the repeated ends. measure and
    // computeFrameNormals fill the segment lengths and frame normals read below.
    const auto first = mP->begin() + (*mRoots)[element] + ends;
    guide.points.assign(first, first + std::max(0, (*mCounts)[element] - 2 * ends));
    guide.normal = mN ? (*mN)[element] : V3f(0.0f, 1.0f, 0.0f);
    const M33f R = rotationAt(mMotionRotations, element);
    guide.setMotionRotation(R);
    guide.measure();
    guide.computeFrameNormals(frame.up);

    // Only the source's matrix and the scale are applied before bending; twist and alignment come
    // from each vertex's frame F.
    const M44f L = source.worldMatrix() * frame.scaleMatrix;
    const int n = int(guide.points.size());
    // The instance starts at the arc length of the first record.instance + elementPointIndex + 1
    // segments, which sets how far along the fibre it begins.
    const int segments = std::clamp(record.instance + record.placement.elementPointIndex + 1, 0, n);
    float along = 0.0f;
    for (int m = 0; m < segments; ++m)
        along += guide.segmentLengths[size_t(m)];
    std::vector<float> cumulative(guide.segmentLengths.size());
    float sum = 0.0f;
    for (size_t m = 0; m < cumulative.size(); ++m)
        cumulative[m] = sum += guide.segmentLengths[m];
    // Blends the two frame normals around l; for segment lengths 0, 1, 2, the running sums are 0,
    // 1, 3, and l = 2 lies halfway between normals 1 and 2.
    auto frameNormalAt = [&](float l) {
        if (l <= 0.0f || guide.frameNormals.size() < 2)
            return guide.frameNormals.front();
        for (size_t m = 1; m < cumulative.size(); ++m)
            if (l < cumulative[m]) {
                const float span = guide.segmentLengths[m];
                const float w = span > 0.0f ? (l - cumulative[m - 1]) / span : 0.0f;
                return (guide.frameNormals[m - 1] * (1.0f - w) + guide.frameNormals[m] * w).normalized();
            }
        return guide.frameNormals.back();
    };

    const std::vector<V3f>* sourceN =
        source.kind() == QZ::KindMesh ? source.findValues<V3f>(attr::N, sourceP->size()) : nullptr;
    std::vector<V3f>& P = instance.createAttribute<V3f>(attr::P, int(sourceP->size()), 1)->writableValues();
    std::vector<V3f>* N =
        sourceN ? &instance.createAttribute<V3f>(attr::N, int(sourceP->size()), 1)->writableValues() : nullptr;
    if (source.kind() == QZ::KindFeather) {
        std::vector<V3f>& Pref = instance.createAttribute<V3f>(attr::Pref, int(sourceP->size()), 0)->writableValues();
        for (size_t x = 0; x < sourceP->size(); ++x)
            Pref[x] = point(L, (*sourceP)[x]);
    }
    const int axis = mAxis >= 0 && mAxis < 3 ? mAxis : -1;
    for (size_t x = 0; x < sourceP->size(); ++x) {
        V3f y = point(L, (*sourceP)[x]);
        // A point's coordinate on the axis becomes extra arc length, so the source bends along the
        // fibre from its starting length.
        const float a = axis >= 0 ? y[axis] : 0.0f;
        const float l = std::max(0.0f, a + along);
        // The fibre is read in the element object's space; its point, tangent
        // and normal are carried into world space like the instance position.
        const V3f c = point(mWorld, guide.pointAtLength(l));
        V3f e = (direction(mWorld, guide.tangentAtLength(l)) * R).normalized();
        if (frame.alignmentVariation != 0.0f)
            e = (e + turnedTowards(frame.randomDirection, e) * frame.alignmentVariation).normalized();
        const V3f f = direction(mWorld, frameNormalAt(l)).normalized();
        const M44f F = frame.twist * Imath::rotationMatrixWithUpDir(frame.axis, e, f);
        // Points before the fibre start are placed rigidly with the frame at length 0 and the
        // instance position.
        if (a + along < 0.0f) {
            M44f move;
            move.setTranslation(frame.position);
            P[x] = point(F * move, y);
        } else {
            // The axis coordinate is used up as arc length, so only the cross-section is turned by
            // F and moved to the curve point c.
            if (axis >= 0)
                y[axis] = 0.0f;
            P[x] = point(F, y) + c;
        }
        if (N)
            (*N)[x] = direction(F, (*sourceN)[x]);
        // One non-finite point drops the whole instance, which endObject then counts.
        if (!isFiniteVector(P[x]))
            return false;
    }
    return true;
}

void zqFurloInstance::copyAttributes(const QZ::GeoObject& source, QZ::GeoObject& instance) const
{
    // A light instance may share its source's arrays; a real copy is geometry
    // that later nodes edit in place, so it gets arrays of its own, or an
    // edit of one copy would move every copy and the source with it.
    const bool light = instance.kind() == QZ::KindInstance;
    for (const auto& entry : source.attributes()) {
        // Names written above, such as P, N or Pref from deform, are not overwritten.
        if (isNotShared(entry.first) || instance.hasAttribute(entry.first))
            continue;
        boost::shared_ptr<QZ::AttributeBase> copy = light ? entry.second : QZ::copyAttribute(*entry.second);
        if (copy)
            instance.setAttribute(entry.first, copy);
    }
}

void zqFurloInstance::addParentAndInherited(const Record& record, QZ::GeoObject& instance) const
{
    const size_t element = size_t(record.element);
    // Missing s or t arrays give 0.
    instance.createAttribute<float>(parentS, 1, 0)->writableValues()[0] = mS ? (*mS)[element] : 0.0f;
    instance.createAttribute<float>(parentT, 1, 0)->writableValues()[0] = mT ? (*mT)[element] : 0.0f;
    instance.createAttribute<float>(parentId, 1, 0)->writableValues()[0] = (*mIds)[element];
    // Float is tried first; V3f is read only when no float attribute has that name.
    for (const std::string& name : mInherit)
        if (!copyOneValue<float>(*mCurrentObject, name, element, size_t(record.vertex), mElementCount, instance))
            copyOneValue<V3f>(*mCurrentObject, name, element, size_t(record.vertex), mElementCount, instance);
}

void zqFurloInstance::addToOutput(const std::vector<QZ::GeoObject::Ptr>& created)
{
    boost::unordered_set<std::string> prototypes;
    for (const QZ::GeoObject::Ptr& instance : created) {
        if (!instance)
            continue;
        mOutput->addObject(instance);
        const int kind = instance->kind();
        // These three names are annotated for every kind that gets instances.
        for (const char* name : {parentS, parentT, parentId})
            mOutput->annotate(kind, name, name);
        if (kind == QZ::KindInstance) {
            // Light instances only name their prototype. The set keeps each prototype name once,
            // and "null" is the fallback when the meta value is missing.
            prototypes.insert(instance->metaValue(instanceObjectKey, "null"));
        } else {
            for (const auto& entry : mSourceData->annotations(kind))
                mOutput->annotate(kind, entry.first, entry.second);
        }
    }
    // Each source named by some light instance is added once as a named object for the instances
    // to refer to.
    for (const QZ::GeoObject::Ptr& source : mSources)
        if (prototypes.count(source->name()))
            mOutput->addNamedObject(source);
}

void zqFurloInstance::resetObjectState()
{
    // mSources and mSourceData stay, as they serve every object of the evaluation. The cleared
    // pointers keep the next object from reading this object's arrays.
    mRecords.clear();
    mInherit.clear();
    mNotFinite = 0;
    mP = nullptr;
    mCounts = nullptr;
    mRoots = nullptr;
    mIds = nullptr;
    mS = mT = nullptr;
    mN = nullptr;
    mMotionOffsets = nullptr;
    mMotionRotations = nullptr;
    mElementCount = 0;
}
