/*
 * Winds each selected fibre of the current object into a helix about its own path. beginObject
 * binds the fibre arrays and builds a strand system from the object itself, so every fibre has a
 * guide with tangents and frame normals. It also takes the three random amounts once.
 * evaluateRange draws three numbers per fibre, and curlFibre pushes each vertex after the root
 * across the fibre's frame by a cosine and a sine of its arc length. endObject drops the system
 * and arrays; beginObject also calls it on failure so no stale arrays remain.
 */
#include "zqFurloCurl.h"

#include "FibreSeed.h"
#include "GeoNames.h"
#include "zqFurloGraph.h"
#include "zqFurloStrandSystem.h"

#include <Imath/ImathRandom.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cmath>

using Imath::V3f;
namespace attr = QZ::attr;

namespace {

constexpr double twoPi = 6.283185307179586;

} // namespace

void zqFurloCurl::declareParameters()
{
    declareFloat("curl", 0.1f, "Curl");
    declareFloat("curlRandom", 0.0f, "Curl Random");
    declareFloat("phaseRandom", 0.0f, "Phase Random");
    declareFloat("rootCurl", 1.0f, "Root Curl");
    declareFloat("tipCurl", 1.0f, "Tip Curl");
    declareFloat("length", 1.0f, "Length");
    declareFloat("lengthRandom", 0.0f, "Length Random");
    declareFloat("uscale", 1.0f, "U Scale");
    declareFloat("vscale", 1.0f, "V Scale");
    mMaintainLengthParameter = declareBool("maintainLength", false, "Maintain Length");
}

bool zqFurloCurl::beginObject()
{
    QZ::GeoObject& object = *mCurrentObject;
    std::string problem = findFibreArrays(object, mFibres);
    if (problem.empty() && !object.findValues<V3f>(attr::N, mFibres.fibreCount()))
        problem = "has no normal (\"N\", V3f) for every fibre";
    if (!problem.empty()) {
        reportWarning("Fibres object \"" + object.name() + "\" " + problem + "; it is not curled.");
        endObject();
        return false;
    }
    const boost::shared_ptr<zqFurloGraph> owner = graph();
    // One guide per fibre, indexed like the fibres; curlFibre reads guides[fibre].
    mCurlSystem = boost::make_shared<zqFurloStrandSystem>(object, std::max(0, owner->getInt("repeatEnds", 0)));
    mMaintainLength = mMaintainLengthParameter && mMaintainLengthParameter->boolValue();
    mGraphSeed = owner->getInt("seed", 0);
    mNodeId = nodeId();

    // The random amounts are taken before any fibre is bound: as a block
    // that has bound nothing yet evaluates them (every variable at element
    // 0, rand() before any vertex). Every block of the pass would get the
    // same, so they are taken once here, where no other thread is moving the
    // vertices an expression might read.
    DataBlock& block = threadData();
    // Each amount is capped at 1 from above only.
    mCurlRandom = std::min(block.evaluator("curlRandom")->floatValue(), 1.0f);
    mPhaseRandom = std::min(block.evaluator("phaseRandom")->floatValue(), 1.0f);
    mLengthRandom = std::min(block.evaluator("lengthRandom")->floatValue(), 1.0f);
    return true;
}

void zqFurloCurl::endObject()
{
    mCurlSystem.reset();
    mFibres = FibreArrays();
}

V3f zqFurloCurl::upDirection(const V3f& normal)
{
    // By the vector triple product this is +Y less its part along the normal, scaled by the
    // normal's squared length. Z is tried when the normal is parallel to Y, and +Y itself is used
    // when the normal is zero.
    V3f up = normal % (V3f(0.0f, 1.0f, 0.0f) % normal);
    if (up == V3f(0.0f))
        up = normal % (V3f(0.0f, 0.0f, 1.0f) % normal);
    if (up == V3f(0.0f))
        up = V3f(0.0f, 1.0f, 0.0f);
    return up;
}

V3f zqFurloCurl::frameNormalAt(const StrandGuide& guide, float s)
{
    const std::vector<V3f>& normals = guide.frameNormals;
    if (normals.empty())
        return V3f(0.0f);
    const size_t n = std::min(normals.size(), guide.points.size());
    // An s of zero, below zero or NaN takes the first normal.
    if (!(s > 0.0f) || n < 2)
        return normals.front();
    if (s >= guide.length)
        return normals[n - 1];
    const std::vector<float>& cumulative = guide.cumulativeLengths;
    if (cumulative.size() < n)
        return normals[n - 1];
    // k is the first vertex after index 0 whose cumulative length reaches s, so s falls in segment
    // k, between vertices k - 1 and k.
    const size_t k = size_t(std::lower_bound(cumulative.begin() + 1, cumulative.begin() + long(n), s) -
                            cumulative.begin());
    if (k >= n)
        return normals[n - 1];
    const float segment = guide.segmentLengths[k];
    // E.g. cumulative 0, 1, 3 and s 2 give k 2; with a segment length of 2, t is 0.5 and the
    // normals of vertices 1 and 2 are mixed half and half.
    const float t = segment > 0.0f ? (s - cumulative[k - 1]) / segment : 1.0f;
    return (normals[k - 1] * (1.0f - t) + normals[k] * t).normalized();
}

zqFurloCurl::Evaluators::Evaluators(DataBlock& block)
    : length(block.evaluator("length")), tipCurl(block.evaluator("tipCurl")), rootCurl(block.evaluator("rootCurl")),
      curl(block.evaluator("curl")), vscale(block.evaluator("vscale")), uscale(block.evaluator("uscale"))
{
}

bool zqFurloCurl::Evaluators::constant() const
{
    // True only when none of the six parameters reads anything per element or vertex.
    return length->isConstant() && tipCurl->isConstant() && rootCurl->isConstant() && curl->isConstant() &&
           vscale->isConstant() && uscale->isConstant();
}

zqFurloCurl::Shape::Shape(const Evaluators& e)
    // In the order the Part evaluates them: length, the curls, the scales.
    : length(e.length->floatValue()), tipCurl(e.tipCurl->floatValue()), rootCurl(e.rootCurl->floatValue()), curl(e.curl->floatValue()),
      vscale(e.vscale->floatValue()), uscale(e.uscale->floatValue())
{
}

void zqFurloCurl::evaluateRange(const tbb::blocked_range<size_t>& range)
{
    DataBlock& block = threadData();
    const Evaluators e(block);
    // Parameters that read nothing per element or vertex are read once.
    const bool constantShape = e.constant();
    const Shape shape = constantShape ? Shape(e) : Shape();
    const Shape* constant = constantShape ? &shape : nullptr;
    for (size_t i = range.begin(); i != range.end(); ++i) {
        const float id = (*mFibres.ids)[i];
        if (!elementSelected(clampedInt(double(id))))
            continue;
        // Three draws in a fixed order from a generator seeded by fibre id, graph seed and node,
        // so results do not depend on how fibres are split into ranges.
        Imath::Rand32 random(fibreSeed(id, mGraphSeed, mNodeId));
        const float r1 = random.nextf();
        const float r2 = random.nextf();
        const float r3 = random.nextf();
        // curlFactor is 1 - r1 * curlRandom, phase is r2 * phaseRandom cycles, and lengthFactor
        // lies within [-lengthRandom, lengthRandom]; e.g. lengthRandom 0.5 and r3 0.8 give 0.3, so
        // the wavelength is 0.7 of length.
        const Draws draws{1.0f - r1 * mCurlRandom, r2 * mPhaseRandom, (2.0f * r3 - 1.0f) * mLengthRandom};
        curlFibre(block, e, constant, i, draws);
    }
}

void zqFurloCurl::curlFibre(DataBlock& block, const Evaluators& e, const Shape* constant, size_t fibre,
                            const Draws& draws)
{
    const int root = (*mFibres.roots)[fibre];
    const int count = (*mFibres.counts)[fibre];
    // Only parameters read per element or vertex need the variables bound.
    if (!constant) {
        block.setElement(int(fibre));
        block.setVertex(root);
    }
    std::vector<StrandGuide>& guides = mCurlSystem->guides();
    // Each fibre touches only its own guide, whose frame normals are recomputed here from the
    // fibre's normal.
    if (count < 2 || fibre >= guides.size() || !guides[fibre].usable)
        return;
    StrandGuide& guide = guides[fibre];
    guide.computeFrameNormals(upDirection(guide.normal));

    V3f* P = mFibres.P->data() + root;
    const float* strandu = mFibres.strandu->data() + root;
    V3f arrived = P[0]; // the previous vertex as it arrived
    float s = 0.0f;
    // Vertex 0 stays put; each later vertex is moved in turn.
    for (int j = 1; j < count; ++j) {
        // Segments are measured between unmoved vertices, so each push is taken from the original
        // shape rather than piling on earlier pushes.
        const V3f segment = P[j] - arrived;
        arrived = P[j];
        if (!constant)
            block.setVertex(root + j);
        const Shape here = constant ? *constant : Shape(e);
        const float wavelength = here.length * (1.0f - draws.lengthFactor);
        const float b = segment.length();
        // s is the arc length of the unmoved fibre up to vertex j, where the guide is sampled.
        s += b;
        const float u = strandu[j];
        // The amplitude runs from rootCurl at strandu 0 to tipCurl at 1, scaled by curl and the
        // fibre's curlFactor.
        const float amplitude = ((1.0f - u) * here.rootCurl + u * here.tipCurl) * here.curl * draws.curlFactor;
        // E.g. s 0.25, wavelength 1 and phase 0 give theta pi / 2, a push of vscale * amplitude
        // along F alone.
        const float theta = float((double(s) / double(wavelength) + double(draws.phase)) * twoPi);
        const V3f T = guide.tangentAtLength(s);
        const V3f F = frameNormalAt(guide, s);
        // B completes the frame, so the push traces an ellipse across the fibre with radii uscale
        // and vscale times the amplitude.
        const V3f B = T % F;
        const V3f push = (B * (here.uscale * std::cos(theta)) + F * (here.vscale * std::sin(theta))) * amplitude;
        V3f moved = P[j] + push;
        if (!isFiniteVector(moved)) // a parameter that is not finite (a zero length), or a push beyond the float range
            moved = P[j];
        // Restores the original segment length b, measured from the already moved previous vertex.
        if (mMaintainLength)
            moved = atDistance(P[j - 1], moved, b);
        P[j] = moved;
    }
}
