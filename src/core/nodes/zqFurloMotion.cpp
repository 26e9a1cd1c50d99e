#include "zqFurloMotion.h"

#include "ExprNoise.h"
#include "GeoNames.h"

#include <algorithm>
#include <cmath>
#include <limits>

using Imath::M33f;
using Imath::V3d;
using Imath::V3f;
namespace attr = QZ::attr;

namespace {

// The turbulence's octaves, lacunarity and gain.
constexpr int octaves = 3;
constexpr double lacunarity = 2.0;
constexpr double gain = 0.5;

/// normalise(v) · length, with one division: each vertex waits on the one
/// before it, and so on this. A vector whose squared length underflows or
/// overflows is measured through its largest component, so a push far
/// beyond the segment still turns it and keeps its length.
inline V3f towards(const V3f& v, float length)
{
    const float squared = v ^ v;
    if (squared >= 2.0f * std::numeric_limits<float>::min() && squared <= std::numeric_limits<float>::max())
        return v * (length / std::sqrt(squared));
    const float largest = std::max({std::fabs(v.x), std::fabs(v.y), std::fabs(v.z)});
    if (largest > 0.0f && largest <= std::numeric_limits<float>::max())
        return (v / largest).normalized() * length;
    return v.normalized() * length; // zero stays zero, NaN stays NaN
}

} // namespace

void zqFurloMotion::declareParameters()
{
    declareFloat("motion", 0.1f, "Motion");
    declareFloat("time", "$time", "Time");
    declareFloat("sceneScale", 0.01f, "Scene Scale");
    beginSection("Wind");
    declareFloat("wind", 1.0f, "Wind");
    declareVector("direction", 1.0f, 0.0f, 0.0f, "Direction");
    declareFloat("scale", 1.0f, "Scale");
    declareFloat("spread", 0.0f, "Spread");
    declareFloat("falloff", 2.0f, "Fall Off");
}

bool zqFurloMotion::beginObject()
{
    QZ::GeoObject& object = *mCurrentObject;
    const std::string problem = findFibreArrays(object, mFibres);
    if (!problem.empty()) {
        reportWarning("Fibres object \"" + object.name() + "\" " + problem + "; it is not moved by the wind.");
        endObject();
        return false;
    }
    // Without both motion attributes a fibre's local position is its world
    // position.
    const size_t fibres = mFibres.fibreCount();
    mOffsets = object.findValues<V3f>(attr::motionOffset, fibres);
    mRotations = object.findValues<float>(attr::motionRotation, 9 * fibres);
    if (!mOffsets || !mRotations) {
        mOffsets = nullptr;
        mRotations = nullptr;
    }
    // Time and scene scale are taken before any fibre is bound: as a block
    // that has bound nothing yet evaluates them. Every block of the pass
    // would get the same, so they are taken once here.
    DataBlock& block = threadData();
    mTime = block.evaluator("time")->floatValue() * block.evaluator("sceneScale")->floatValue();
    return true;
}

void zqFurloMotion::endObject()
{
    mFibres = FibreArrays();
    mOffsets = nullptr;
    mRotations = nullptr;
}

zqFurloMotion::Evaluators::Evaluators(DataBlock& block)
    : scale(block.evaluator("scale")), spread(block.evaluator("spread")), motion(block.evaluator("motion")),
      falloff(block.evaluator("falloff")), wind(block.evaluator("wind")), direction(block.evaluator("direction"))
{
}

bool zqFurloMotion::Evaluators::windConstant() const
{
    return spread->isConstant() && motion->isConstant() && falloff->isConstant() && wind->isConstant() &&
           direction->isConstant();
}

zqFurloMotion::Wind::Wind(const Evaluators& e)
    // In this order: spread, motion, fall off, wind, direction.
    : spread(e.spread->floatValue()), motion(e.motion->floatValue()), falloff(e.falloff->floatValue()),
      wind(e.wind->floatValue()), direction(V3f(e.direction->evaluate()).normalized())
{
}

M33f zqFurloMotion::rotationOf(size_t fibre) const
{
    if (!mRotations)
        return M33f();
    const float* m = mRotations->data() + 9 * fibre;
    return M33f(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
}

V3f zqFurloMotion::offsetOf(size_t fibre) const
{
    return mOffsets ? (*mOffsets)[fibre] : V3f(0.0f);
}

void zqFurloMotion::evaluateRange(const tbb::blocked_range<size_t>& range)
{
    DataBlock& block = threadData();
    const Evaluators e(block);
    const bool constantWind = e.windConstant();
    const Wind wind = constantWind ? Wind(e) : Wind{};
    if (constantWind && wind.still())
        return;
    // The turbulence of a few fibres at a time: the roots of neighbouring
    // fibres often share the noise's lattice cells.
    constexpr size_t batch = 64;
    size_t fibres[batch];
    V3d turbulences[batch];
    std::vector<V3f> world;
    for (size_t start = range.begin(); start < range.end(); start += batch) {
        const size_t end = std::min(start + batch, range.end());
        size_t count = 0;
        for (size_t i = start; i != end; ++i) {
            if (!elementSelected(clampedInt(double((*mFibres.ids)[i]))) || (*mFibres.counts)[i] < 2)
                continue;
            fibres[count] = i;
            turbulences[count++] = noisePosition(block, e, i);
        }
        exprVturbulence(turbulences, turbulences, count, octaves, lacunarity, gain);
        for (size_t k = 0; k < count; ++k)
            blowFibre(block, e, constantWind ? &wind : nullptr, fibres[k], turbulences[k], world);
    }
}

V3d zqFurloMotion::noisePosition(DataBlock& block, const Evaluators& e, size_t fibre) const
{
    const int root = (*mFibres.roots)[fibre];
    if (!e.scale->isConstant()) {
        block.setElement(int(fibre));
        block.setVertex(root);
    }
    // The fibre's local root, drifting with time.
    const float scale = e.scale->floatValue();
    return V3d((*mFibres.P)[size_t(root)] * (1.0f / (scale + 1.1920929e-7f)) + V3f(mTime));
}

void zqFurloMotion::blowFibre(DataBlock& block, const Evaluators& e, const Wind* constant, size_t fibre,
                              const V3d& vturbulence, std::vector<V3f>& world)
{
    const int root = (*mFibres.roots)[fibre];
    const int count = (*mFibres.counts)[fibre];
    if (!constant) {
        block.setElement(int(fibre));
        block.setVertex(root);
    }
    V3f* P = mFibres.P->data() + root;
    const float* strandu = mFibres.strandu->data() + root;

    // The fibre in its world position.
    const M33f rotation = rotationOf(fibre);
    const V3f offset = offsetOf(fibre);
    if (world.size() < size_t(count))
        world.resize(size_t(count));
    V3f* X = world.data();
    X[0] = P[0] + offset;
    for (int j = 1; j < count; ++j)
        X[j] = (P[j] - P[0]) * rotation + P[0] + offset;

    const V3f turbulentDirection(vturbulence.normalized());
    const float turbulence = float(exprTurbulence(vturbulence));

    // Each segment turns towards its pushed end and keeps its world
    // length; the rest of the fibre follows it rigidly, by `shift`.
    V3f shift(0.0f);
    V3f previous = X[0]; // the vertex before, as it arrived
    int firstMoved = count;
    for (int j = 1; j < count; ++j) {
        const V3f segment = X[j] - previous;
        previous = X[j];
        const V3f here = X[j] + shift;
        if (!isFiniteVector(here))
            return; // a fibre carried beyond the float range stays as it arrived
        X[j] = here;
        if (!constant)
            block.setVertex(root + j);
        const Wind wind = constant ? *constant : Wind(e);
        const float u = std::pow(strandu[j], wind.falloff);
        const V3f push = (wind.direction * (1.0f - wind.spread) + turbulentDirection * wind.spread) *
                         (turbulence * wind.motion * u * wind.wind);
        if (push == V3f(0.0f))
            continue;
        const V3f turned = X[j - 1] + towards(here + push - X[j - 1], segment.length());
        // A push that is not finite, or one that carries the fibre beyond
        // the float range, moves nothing.
        if (!isFiniteVector(turned))
            continue;
        shift += turned - here;
        X[j] = turned;
        firstMoved = std::min(firstMoved, j);
    }

    // Back to the local position; the vertices before the first that moved
    // keep theirs exactly.
    const M33f back = rotation.transposed();
    for (int j = firstMoved; j < count; ++j) {
        X[j] = (X[j] - X[0]) * back + P[0];
        if (!isFiniteVector(X[j]))
            return;
    }
    std::copy(X + firstMoved, X + count, P + firstMoved);
}
