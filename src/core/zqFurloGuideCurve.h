// StrandGuide: one guide curve of a strand system, with the arc-length
// evaluation (Catmull-Rom through its points) and the moving frame that the
// nodes follow it by.
#pragma once

#include <Imath/ImathMatrix.h>
#include <Imath/ImathVec.h>

#include <vector>

/// The weights at t of the four points around a segment of a uniform
/// Catmull-Rom spline: the one before it, its two ends, the one after it.
inline void catmullRomWeights(float t, float (&w)[4])
{
    const float t2 = t * t, t3 = t2 * t;
    w[0] = -0.5f * t3 + t2 - 0.5f * t;
    w[1] = 1.5f * t3 - 2.5f * t2 + 1.0f;
    w[2] = -1.5f * t3 + 2.0f * t2 + 0.5f * t;
    w[3] = 0.5f * t3 - 0.5f * t2;
}

/// One guide curve. Points are in the source object's space, without the
/// repeated end vertices.
struct StrandGuide
{
    std::vector<Imath::V3f> frameNormals; ///< one unit normal per point, from computeFrameNormals
    std::vector<Imath::V3f> points;
    Imath::V3f rootRef{0.0f};
    Imath::V3f normalRef{0.0f};
    Imath::V3f normal{0.0f};
    Imath::M33f motionRotation;           ///< reference-to-current rotation at the binding point
    Imath::M33f motionRotationInverse;    ///< transpose of motionRotation
    Imath::V3f motionOffset{0.0f};
    Imath::V3f bindOffset{0.0f};          ///< closest surface point minus rootRef
    bool selected = false;
    std::vector<float> segmentLengths;    ///< entry 0 is 0, entry i the distance from point i-1 to point i
    std::vector<float> cumulativeLengths; ///< entry i the running sum of segmentLengths up to i
    float length = 0.0f;
    float staticLength = 0.0f;
    /// False when the source gave the guide unusable data (a non-finite
    /// value, no normal, fewer vertices than the repeated ends): the root
    /// tree leaves it out, so it influences no fibre, and it is not bound.
    bool usable = true;

    /// The point at arc length x along the rest curve (Catmull-Rom through
    /// the points); beyond the length it continues along the end tangent.
    Imath::V3f pointAtLength(float x) const;
    /// The unit tangent at arc length x, at most length; before the root
    /// the first segment's spline is followed back.
    Imath::V3f tangentAtLength(float x) const;
    /// pointAtLength(x) turned by motionRotation about the first point and
    /// moved by motionOffset.
    Imath::V3f movedPointAtLength(float x) const;
    /// Fills frameNormals with normals parallel-transported along the moved
    /// tangents, starting from the part of `up` perpendicular to the first
    /// one. Returns the sum of segmentLengths.
    float computeFrameNormals(const Imath::V3f& up);

    /// Sets motionRotation and its inverse together.
    void setMotionRotation(const Imath::M33f& rotation);
    /// Recomputes segmentLengths, cumulativeLengths and length from points.
    void measure();
};
