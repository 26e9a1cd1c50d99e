#include "zqFurloBend.h"

#include "FibreSeed.h"
#include "GeoNames.h"
#include "zqFurloGraph.h"

#include <Imath/ImathQuat.h>
#include <Imath/ImathRandom.h>

#include <algorithm>
#include <cmath>

using Imath::V3d;
using Imath::V3f;
namespace attr = QZ::attr;

namespace {

constexpr double pi = 3.14159265358979323846;

/// v turned about the unit vector `axis` (right-handed) by the angle of
/// cosine c and sine s.
V3d turned(const V3d& v, const V3d& axis, double c, double s)
{
    return v * c + (axis % v) * s + axis * ((axis ^ v) * (1.0 - c));
}

} // namespace

void zqFurloBend::declareParameters()
{
    declareFloat("bend", 0.0f, "Bend");
    declareFloat("bendRandom", 0.0f, "Bend Random");
    declareFloat("bendDirection", 0.0f, "Bend Direction");
    declareFloat("bendStart", 0.0f, "Bend Start");
    declareFloat("bendEnd", 1.0f, "Bend End");
    declareVector("normal", "$N", "Normal");
    declareVector("up", 0.0f, 1.0f, 0.0f, "Up Vector");
}

bool zqFurloBend::beginObject()
{
    mSkipped.clear();
    QZ::GeoObject& object = *mCurrentObject;
    std::string problem = findFibreArrays(object, mFibres);
    if (problem.empty()) {
        mLengths = object.findValues<float>(attr::length, mFibres.fibreCount());
        if (!mLengths)
            problem = "has no \"length\" (float) for every fibre";
    }
    if (!problem.empty()) {
        reportWarning("Fibres object \"" + object.name() + "\" " + problem + "; it is not bent.");
        endObject();
        return false;
    }
    const boost::shared_ptr<zqFurloGraph> owner = graph();
    mGraphSeed = owner->getInt("seed", 0);
    mNodeId = nodeId();
    return true;
}

void zqFurloBend::endObject()
{
    static const char* const reasons[SkipReasons] = {
        "have a normal that is zero or parallel to the up vector, so no bend direction",
        "have a bend, direction or length that is not finite, or would be moved beyond the float range",
    };
    if (mCurrentObject)
        mSkipped.reportEach(mCurrentObject->name(), reasons, [this](const std::string& text) { reportWarning(text); });
    mFibres = FibreArrays();
    mLengths = nullptr;
}

bool zqFurloBend::bendAxis(const V3f& normal, const V3f& up, float direction, bool negative, V3f& axis,
                           double& quarterTurn)
{
    const V3f n = normal.normalized();
    const V3f side = (n % up.normalized()).normalized();
    V3f d = (side % n).normalized();
    if (direction != 0.0f) {
        const double turn = double(direction) * pi;
        d = (d * float(std::cos(turn)) + side * float(std::sin(turn))).normalized();
    }
    if (negative)
        d = -d;
    if (d == V3f(0.0f) || !isFiniteVector(d))
        return false;
    // The shortest arc from the normal to the direction: a quarter turn
    // about the side vector, whose half angle the bend scales.
    Imath::Quatf q;
    q.setRotation(n, d);
    const float sine = q.v.length();
    if (!(sine > 0.0f))
        return false;
    axis = q.v / sine;
    quarterTurn = 2.0 * std::atan2(double(sine), double(q.r));
    return true;
}

void zqFurloBend::evaluateRange(const tbb::blocked_range<size_t>& range)
{
    DataBlock& block = threadData();
    const ParameterEvaluator* bendRandom = block.evaluator("bendRandom");
    const ParameterEvaluator* bendStart = block.evaluator("bendStart");
    const ParameterEvaluator* bendEnd = block.evaluator("bendEnd");
    const ParameterEvaluator* bendDirection = block.evaluator("bendDirection");
    const ParameterEvaluator* up = block.evaluator("up");
    const ParameterEvaluator* bend = block.evaluator("bend");
    const ParameterEvaluator* normal = block.evaluator("normal");
    std::vector<V3f> moved;
    for (size_t i = range.begin(); i != range.end(); ++i) {
        const float id = (*mFibres.ids)[i];
        if (!elementSelected(clampedInt(double(id))))
            continue;
        Imath::Rand32 random(fibreSeed(id, mGraphSeed, mNodeId));
        block.setElement(int(i));
        block.setVertex((*mFibres.roots)[i]);
        const float br = bendRandom->floatValue();
        Bend fibre;
        fibre.start = bendStart->floatValue();
        fibre.end = bendEnd->floatValue();
        const float bd = bendDirection->floatValue();
        const V3f u(up->evaluate());
        const float r = random.nextf();
        const float b = bend->floatValue();
        fibre.amount = std::abs(b * (r * br + 1.0f - br));
        if (fibre.amount == 0.0f)
            continue;
        const V3f n(normal->evaluate());
        if (!std::isfinite(fibre.amount) || !std::isfinite(bd) || !isFiniteVector(n) || !isFiniteVector(u)) {
            noteSkip(NotFinite);
            continue;
        }
        if (!bendAxis(n, u, bd, b < 0.0f, fibre.axis, fibre.quarterTurn)) {
            noteSkip(NoDirection);
            continue;
        }
        bendFibre(i, fibre, moved);
    }
}

void zqFurloBend::bendFibre(size_t fibre, const Bend& bend, std::vector<V3f>& moved)
{
    const int count = (*mFibres.counts)[fibre];
    const int root = (*mFibres.roots)[fibre];
    if (count < 2)
        return;
    V3f* P = mFibres.P->data() + root;
    const float* strandu = mFibres.strandu->data() + root;
    const double perLength = double(bend.amount) / double((*mLengths)[fibre]);
    const V3d axis(bend.axis);
    // Every turn is about the same axis, so turning the rest of the fibre
    // about each segment's start turns segment m by the sum of the turns of
    // segments 1 … m: the fibre is rebuilt from the root with each segment
    // turned by that running sum, kept as its cosine and sine. Segments of
    // one length (most fibres) share the cosine and sine of their turn.
    moved.resize(size_t(count));
    moved[0] = P[0];
    double angle = 0.0, c = 1.0, s = 0.0;
    double step = 0.0, stepCos = 1.0, stepSin = 0.0;
    for (int j = 1; j < count; ++j) {
        // In double: the squared length of a long finite segment can pass the float range.
        const V3d segment = V3d(P[j]) - V3d(P[j - 1]);
        if (bend.start <= strandu[j] && strandu[j] <= bend.end) {
            const double turn = segment.length() * perLength * bend.quarterTurn;
            if (turn != 0.0) {
                if (turn != step) {
                    step = turn;
                    stepCos = std::cos(turn);
                    stepSin = std::sin(turn);
                }
                angle += turn;
                const double sum = s * stepCos + c * stepSin;
                c = c * stepCos - s * stepSin;
                s = sum;
            }
        }
        if (!std::isfinite(angle)) {
            noteSkip(NotFinite);
            return;
        }
        // Before the first turn the fibre keeps its points to the bit.
        moved[size_t(j)] = angle == 0.0 ? P[j] : V3f(V3d(moved[size_t(j) - 1]) + turned(segment, axis, c, s));
        if (!isFiniteVector(moved[size_t(j)])) {
            noteSkip(NotFinite);
            return;
        }
    }
    std::copy(moved.begin() + 1, moved.end(), P + 1);
}
