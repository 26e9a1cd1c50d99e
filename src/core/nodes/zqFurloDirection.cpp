/*
 * Turns each selected fibre rigidly about its root. evaluateRange walks the fibres of its range,
 * and turnFibre reads random, roll, inclination, up and normal at the root. From these it builds
 * two quarter-turn rotations, one from the normal towards its side and one towards its up side,
 * and applies their product to every vertex except the root. beginObject must find the fibre
 * arrays, and it reads the graph seed and node id. Together with each fibre's id, these seed that
 * fibre's random draw, so a fibre turns the same whichever block or thread handles it. endObject
 * drops the arrays.
 */
#include "zqFurloDirection.h"

#include "FibreSeed.h"
#include "zqFurloGraph.h"

#include <Imath/ImathMatrix.h>
#include <Imath/ImathRandom.h>

#include <cmath>

using Imath::Quatf;
using Imath::V3f;

void zqFurloDirection::declareParameters()
{
    declareFloat("weight", 1.0f, "Weight");
    declareFloat("random", 0.0f, "Random");
    declareFloat("roll", 0.0f, "Roll");
    declareFloat("inclination", 0.0f, "Inclination");
    declareVector("normal", "$N", "Normal");
    declareVector("up", 0.0f, 1.0f, 0.0f, "Up Vector");
}

bool zqFurloDirection::beginObject()
{
    const std::string problem = findFibreArrays(*mCurrentObject, mFibres, false);
    if (!problem.empty()) {
        reportWarning("Fibres object \"" + mCurrentObject->name() + "\" " + problem + "; it is not turned.");
        endObject();
        return false;
    }
    mGraphSeed = graph()->getInt("seed", 0);
    mNodeId = nodeId();
    return true;
}

void zqFurloDirection::endObject()
{
    mFibres = FibreArrays();
}

zqFurloDirection::Evaluators::Evaluators(DataBlock& block)
    : random(block.evaluator("random")), roll(block.evaluator("roll")), inclination(block.evaluator("inclination")),
      up(block.evaluator("up")), normal(block.evaluator("normal")), weight(block.evaluator("weight"))
{
}

// setRotation gives the shortest-arc quaternion. side and tilt are both perpendicular to the
// normal, so this is a quarter turn with a half angle of π/4. The sign of roll or inclination is
// carried by flipping `towards`, so amount keeps only its size.
zqFurloDirection::Turn::Turn(const V3f& normal, const V3f& towards, float amount_) : amount(std::fabs(amount_))
{
    // A normal parallel to the up vector leaves `towards` zero: the
    // shortest-arc rotation is then the identity and nothing turns.
    Quatf quarter;
    quarter.setRotation(normal, towards);
    halfAngle = std::atan2(quarter.v.length(), quarter.r);
    axis = quarter.v.normalized();
}

bool zqFurloDirection::Turn::turns() const
{
    return halfAngle * amount != 0.0f;
}

Quatf zqFurloDirection::Turn::part(float weight) const
{
    if (!turns())
        return Quatf(); // saves the sines of a turn that is not taken
    // A quaternion of half angle `angle` turns by twice that angle. For example, roll 0.5 at
    // weight 1 gives angle π/8 and a 45° turn, which is half the quarter turn.
    const float angle = halfAngle * amount * weight;
    return Quatf(std::cos(angle), axis * std::sin(angle));
}

void zqFurloDirection::evaluateRange(const tbb::blocked_range<size_t>& range)
{
    DataBlock& block = threadData();
    const Evaluators e(block);
    for (size_t i = range.begin(); i != range.end(); ++i) {
        if (elementSelected(clampedInt(double((*mFibres.ids)[i]))))
            turnFibre(block, e, i);
    }
}

void zqFurloDirection::turnFibre(DataBlock& block, const Evaluators& e, size_t fibre)
{
    const int root = (*mFibres.roots)[fibre];
    const int count = (*mFibres.counts)[fibre];
    Imath::Rand32 generator(fibreSeed((*mFibres.ids)[fibre], mGraphSeed, mNodeId));
    block.setElement(int(fibre));
    block.setVertex(root);
    const float random = e.random->floatValue();
    const float roll = e.roll->floatValue();
    const float inclination = e.inclination->floatValue();
    const V3f up = V3f(e.up->evaluate()).normalized();
    // The factor lies in [1 - random, 1). For example, random 0.4 with a draw of 0.5 gives 0.5 ·
    // 0.4 + 0.6 = 0.8, which scales both roll and inclination.
    const float factor = random > 0.0f ? generator.nextf() * random + (1.0f - random) : 1.0f;
    const float ro = roll * factor;
    const float in = inclination * factor;

    const V3f n(e.normal->evaluate());
    // side is perpendicular to both the normal and the up vector. tilt lies in their plane,
    // perpendicular to the normal, on the up side.
    V3f side = (n % up).normalized();
    V3f tilt = (side % n).normalized();
    if (ro < 0.0f)
        side = -side;
    if (in < 0.0f)
        tilt = -tilt;
    const Turn rollTurn(n, side, ro);
    const Turn tiltTurn(n, tilt, in);
    if (!rollTurn.turns() && !tiltTurn.turns())
        return;

    V3f* P = mFibres.P->data() + root;
    const bool constantWeight = e.weight->isConstant();
    float w = 0.0f;
    Imath::M33f rotation;
    // The root (j = 0) never moves. With a constant weight, the rotation is built once at the
    // first vertex and reused; otherwise the weight is read again at each vertex.
    for (int j = 1; j < count; ++j) {
        if (j == 1 || !constantWeight) {
            block.setVertex(root + j);
            w = e.weight->floatValue();
            rotation = (rollTurn.part(w) * tiltTurn.part(w)).toMatrix33();
        }
        if (w == 0.0f)
            continue;
        // Every vertex turns about the root on its own: a weight that
        // changes along the fibre bends it.
        const V3f moved = P[0] + (P[j] - P[0]) * rotation;
        // A roll or inclination that is not finite, or a fibre turned
        // beyond the float range, moves nothing.
        if (isFiniteVector(moved))
            P[j] = moved;
    }
}
