/*
 * Evaluates one guide curve by arc length and builds the frame that follows it. measure() fills
 * the segment and cumulative lengths that findSegment searches. pointAtLength blends four
 * neighbouring points with Catmull-Rom weights, and tangentAtLength blends them with the
 * derivative weights; curves of zero to two points fall back to the normal or a straight line
 * instead. movedPointAtLength applies the guide's motion to a rest point, and computeFrameNormals
 * carries one normal along the moved tangents. measure() must run again after the points change,
 * because findSegment treats cumulative lengths of the wrong size as never measured.
 */
#include "zqFurloGuideCurve.h"

#include <Imath/ImathQuat.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

using Imath::M33f;
using Imath::V3f;

namespace {

// Below this squared length a direction is too short to trust (2^-125).
constexpr float tinyLengthSquared = 2.35098870e-38f;

/// Points p[s-2] .. p[s+1] (indices clamped to the curve) weighted by w.
V3f splineSum(const std::vector<V3f>& points, size_t segment, const float (&w)[4])
{
    // Indices are clamped, so the end points repeat. For segment 1 the indices -1, 0, 1, 2 become
    // 0, 0, 1, 2. For segment n-1 the last index, n, becomes n-1.
    const long last = long(points.size()) - 1;
    V3f sum(0.0f);
    for (long k = 0; k < 4; ++k) {
        const long index = std::clamp(long(segment) - 2 + k, 0L, last);
        sum += points[size_t(index)] * w[k];
    }
    return sum;
}

// These are the derivatives with respect to t of catmullRomWeights. For example, d/dt of -0.5t³ +
// t² - 0.5t gives w[0].
void catmullRomDerivativeWeights(float t, float (&w)[4])
{
    const float t2 = t * t;
    w[0] = -1.5f * t2 + 2.0f * t - 0.5f;
    w[1] = 4.5f * t2 - 5.0f * t;
    w[2] = -4.5f * t2 + 4.0f * t + 0.5f;
    w[3] = 1.5f * t2 - t;
}

/// The first segment s (1 <= s <= n-1) whose cumulative length reaches x,
/// and x's parameter t within it.
void findSegment(const StrandGuide& guide, float x, size_t& segment, float& t)
{
    const size_t n = guide.points.size();
    const std::vector<float>& cumulative = guide.cumulativeLengths;
    if (cumulative.size() != n) { // never measured
        segment = n - 1;
        t = 0.0f;
        return;
    }
    // Searching from entry 1 skips the zero at entry 0, so segment is at least 1. For example,
    // with cumulative lengths 0, 1, 3 and x = 2, segment is 2, its length is 2, and t = 1 - (3 -
    // 2) / 2 = 0.5.
    segment = size_t(std::lower_bound(cumulative.begin() + 1, cumulative.end(), x) - cumulative.begin());
    if (segment >= n)
        segment = n - 1; // rounding
    const float segmentLength = guide.segmentLengths[segment];
    // A zero-length segment gives t = 0 rather than dividing by zero.
    t = segmentLength > 0.0f ? 1.0f - (cumulative[segment] - x) / segmentLength : 0.0f;
}

/// The first segment's spline continued before the root, at the negative
/// parameter x / segmentLengths[1]. In double precision: far before a short
/// first segment the parameter and its square pass the float range.
V3f tangentBeforeRoot(const StrandGuide& guide, float x)
{
    const std::vector<V3f>& p = guide.points;
    const double first = guide.segmentLengths.size() > 1 ? double(guide.segmentLengths[1]) : 0.0;
    // This reduces to x / first, which is negative for x < 0. For example, with first = 2 and x =
    // -4, t = -2, so the derivative is taken well before P0.
    const double t = first > 0.0 ? 1.0 - (first - double(x)) / first : 0.0;
    const double t2 = t * t;
    const double w[4] = {-1.5 * t2 + 2.0 * t - 0.5, 4.5 * t2 - 5.0 * t, -4.5 * t2 + 4.0 * t + 0.5, 1.5 * t2 - t};
    const size_t last = p.size() - 1;
    // These are the same points splineSum uses for segment 1 (P0, P0, P1, P2), clamped for curves
    // with only two points.
    const size_t index[4] = {0, 0, std::min<size_t>(1, last), std::min<size_t>(2, last)};
    Imath::V3d sum(0.0);
    for (int k = 0; k < 4; ++k)
        sum += Imath::V3d(p[index[k]]) * w[k];
    return V3f(sum.normalized());
}

} // namespace

void StrandGuide::setMotionRotation(const M33f& rotation)
{
    motionRotation = rotation;
    // The transpose serves as the inverse, which holds only while rotation is orthonormal.
    motionRotationInverse = rotation.transposed();
}

void StrandGuide::measure()
{
    segmentLengths.clear();
    cumulativeLengths.clear();
    length = 0.0f;
    // With fewer than two points the vectors stay empty and length stays 0. findSegment then sees
    // a size mismatch.
    if (points.size() < 2)
        return;
    segmentLengths.assign(points.size(), 0.0f);
    cumulativeLengths.assign(points.size(), 0.0f);
    for (size_t i = 1; i < points.size(); ++i) {
        segmentLengths[i] = (points[i] - points[i - 1]).length();
        length += segmentLengths[i];
        cumulativeLengths[i] = length;
    }
}

V3f StrandGuide::pointAtLength(float x) const
{
    const size_t n = points.size();
    // With no points, the curve is taken as a straight line from rootRef along normal.
    if (n == 0)
        return rootRef + normal * x;
    if (n == 1)
        return points[0] + normal * x;
    if (n == 2) {
        const V3f direction = points[1] - points[0];
        // A near-zero first segment gives no usable direction, so the normal is used instead.
        if (direction.length2() < tinyLengthSquared)
            return points[0] + normal * x;
        return points[0] + direction.normalized() * x;
    }
    // Past the end, the curve is extended linearly along the unit end tangent. For example, 0.5
    // beyond length lands half a unit past the last point.
    if (x >= length)
        return points[n - 1] + tangentAtLength(length) * (x - length);
    // Before the root, the point stays at P0, while tangentAtLength extrapolates instead.
    if (x <= 0.0f)
        return points[0];
    size_t segment;
    float t;
    findSegment(*this, x, segment, t);
    float w[4];
    catmullRomWeights(t, w);
    return splineSum(points, segment, w);
}

V3f StrandGuide::tangentAtLength(float x) const
{
    if (points.size() < 2)
        return normal;
    x = std::min(x, length);
    if (x < 0.0f)
        return tangentBeforeRoot(*this, x);
    size_t segment = 1;
    float t = 0.0f;
    // At 0, segment 1 at t = 0: the spline through P0, P0, P1, P2.
    if (x != 0.0f)
        findSegment(*this, x, segment, t);
    float w[4];
    catmullRomDerivativeWeights(t, w);
    return splineSum(points, segment, w).normalized();
}

V3f StrandGuide::movedPointAtLength(float x) const
{
    // The rotation pivots about the first point, or about rootRef when there are no points, and
    // then motionOffset moves the result.
    const V3f pivot = points.empty() ? rootRef : points[0];
    return (pointAtLength(x) - pivot) * motionRotation + pivot + motionOffset;
}

float StrandGuide::computeFrameNormals(const V3f& upDirection)
{
    frameNormals.clear();
    const size_t n = points.size();
    // Without a curve, one normal is kept: the part of upDirection perpendicular to normal.
    if (n <= 1) {
        frameNormals.push_back((normal % (upDirection % normal)).normalized());
        return 0.0f;
    }
    frameNormals.resize(n);
    V3f up = upDirection.normalized();
    float along = 0.0f;
    V3f previousTangent(0.0f);
    for (size_t i = 0; i < n; ++i) {
        // Because segmentLengths[0] is 0, along is the arc length of point i. If measure() has not
        // run, along stays 0 at every point.
        along += i < segmentLengths.size() ? segmentLengths[i] : 0.0f;
        const V3f tangent = tangentAtLength(along) * motionRotation;
        if (i == 0) {
            const float cosine = up ^ tangent;
            // When up is almost along the first tangent (cosine close to 1), the cross products
            // would vanish. The chord from the first point to the last point is used as up
            // instead.
            if (std::abs(1.0f - cosine) <= FLT_EPSILON * std::abs(cosine))
                up = (points[n - 1] - points[0]).normalized();
            frameNormals[0] = (tangent % (up % tangent)).normalized();
        } else {
            Imath::Quatf turn;
            // This is the shortest rotation taking the previous tangent to this one, so the normal
            // turns only as much as the curve bends.
            turn.setRotation(previousTangent, tangent);
            frameNormals[i] = turn.rotateVector(frameNormals[i - 1]).normalized();
        }
        previousTangent = tangent;
    }
    // The sum of all segmentLengths, which equals length after measure().
    return along;
}
