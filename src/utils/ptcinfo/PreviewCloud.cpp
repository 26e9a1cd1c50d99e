/*
 * Turns each point of a cloud into a splat placed on the camera's right and up axes, with depth
 * along the opposite of towards, and shaded by a fixed light through its normal. findChannel finds
 * where the chosen channel's floats start in a point's data. readSplats then reads the points in
 * order. It colours each one at once, except for a float ramp, whose colours wait until
 * colourByRamp has seen every value and so knows the range.
 */
#include "PreviewCloud.h"

#include "Parallel.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace furlo::preview {

namespace {

constexpr float ambient = 0.2f;
// With ambient 0.2 and diffuse 0.8, brightness runs from 0.2 for a normal at right angles to the
// light to 1.0 for one along it, and unlit comes to 0.2 + 0.6 × 0.8 = 0.68.
constexpr float diffuse = 1.0f - ambient;
/// Brightness of a point without a normal (the zero normal).
constexpr float unlit = ambient + 0.6f * diffuse;
constexpr float furColour[3] = {0.92f, 0.85f, 0.72f};
/// Colour of a point whose ramp value is not a finite number.
constexpr float noValueColour[3] = {0.5f, 0.5f, 0.5f};

float dot(const float a[3], const float b[3])
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

/// The light's direction in world space, given in the camera's axes.
struct Light
{
    explicit Light(const Camera& camera)
    {
        // The sum is divided by the weights' length, so direction is a unit vector whenever right,
        // up and towards are orthonormal.
        const float r = -0.45f, u = 0.65f, t = 0.61f; // about unit length
        const float length = std::sqrt(r * r + u * u + t * t);
        for (int k = 0; k < 3; ++k)
            direction[k] = (r * camera.right[k] + u * camera.up[k] + t * camera.towards[k]) / length;
    }

    float brightness(const float normal[3]) const
    {
        // A zero normal would otherwise give a dot product of 0 and only the ambient 0.2; it takes
        // the fixed unlit value instead.
        if (normal[0] == 0 && normal[1] == 0 && normal[2] == 0)
            return unlit;
        // abs lights both sides of a surface alike, and min caps normals longer than a unit: a
        // normal of length 2 pointing at the light gives 1.0, not 1.8.
        return ambient + diffuse * std::min(std::abs(dot(normal, direction)), 1.0f);
    }

    float direction[3];
};

/// Where the channel's floats start in a point's data, and how they colour.
struct ChannelUse
{
    enum Kind
    {
        none,
        ramp,
        colour
    } kind = none;
    int offset = 0;
};

std::string listOf(const std::vector<ptcinfo::Variable>& variables)
{
    if (variables.empty())
        return "the cloud has no channels";
    std::string list = "its channels:";
    for (const ptcinfo::Variable& v : variables)
        list += " " + v.name + " (" + v.type + ")";
    return list;
}

bool findChannel(const ptcinfo::Cloud& cloud, const std::string& name, ChannelUse& use, std::string& error)
{
    // No channel asked for leaves use at none, which is not an error.
    if (name.empty())
        return true;
    int offset = 0;
    for (const ptcinfo::Variable& v : cloud.variables()) {
        if (v.name != name) {
            // The offset adds up the floats of every earlier variable: after a color (3) and a
            // matrix (16), the next channel starts at float 19.
            offset += v.floats;
            continue;
        }
        use.offset = offset;
        if (v.type == "float") {
            use.kind = ChannelUse::ramp;
        } else if (v.type == "color") {
            use.kind = ChannelUse::colour;
        } else {
            error = "--colour " + name + ": a " + v.type + " channel; only float and color channels colour a preview";
            return false;
        }
        return true;
    }
    error = "--colour " + name + ": no such channel; " + listOf(cloud.variables());
    return false;
}

PackedRgb shaded(const float rgb[3], float brightness)
{
    return packRgb(rgb[0] * brightness, rgb[1] * brightness, rgb[2] * brightness);
}

// Blue through green to yellow, evenly spaced stops.
void rampColour(float t, float rgb[3])
{
    static const float stops[][3] = {{0.27f, 0.00f, 0.33f},
                                     {0.23f, 0.32f, 0.55f},
                                     {0.13f, 0.57f, 0.55f},
                                     {0.37f, 0.79f, 0.38f},
                                     {0.99f, 0.91f, 0.14f}};
    constexpr int last = 4;
    // For example, t = 0.6 gives at = 2.4, i = 2 and f = 0.4, which blends stops 2 and 3. t = 1
    // gives at = 4; i is held at 3 and f becomes 1, which lands exactly on the last stop.
    const float at = std::clamp(t, 0.0f, 1.0f) * float(last);
    const int i = std::min(int(at), last - 1);
    const float f = at - float(i);
    for (int k = 0; k < 3; ++k)
        rgb[k] = stops[i][k] + f * (stops[i + 1][k] - stops[i][k]);
}

/// Colours each point from its ramp value, once all values, and so their
/// range, are known.
void colourByRamp(const std::vector<float>& values, const std::vector<float>& brightness, Splats& splats)
{
    float low = INFINITY, high = -INFINITY;
    for (float v : values)
        if (std::isfinite(v)) {
            low = std::min(low, v);
            high = std::max(high, v);
        }
    // When every value is equal, span is 0 and every point takes the ramp's middle. When none is
    // finite, span is not positive either, but then every point takes noValueColour.
    const float span = high - low;
    // values[i] and brightness[i] belong to splats.points[i] because readSplats pushes them in the
    // same order as the points it adds, skipping the same points. Each task writes only its own
    // indices.
    QZ::parallelFor(0, values.size(), 1 << 14, [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
            float rgb[3];
            if (!std::isfinite(values[i]))
                std::copy(noValueColour, noValueColour + 3, rgb);
            else
                rampColour(span > 0 ? (values[i] - low) / span : 0.5f, rgb);
            splats.points[i].colour = shaded(rgb, brightness[i]);
        }
    });
}

} // namespace

bool readSplats(const ptcinfo::Cloud& cloud, const Camera& camera, const std::string& channel, Splats& splats,
                std::string& error)
{
    ChannelUse use;
    if (!findChannel(cloud, channel, use, error))
        return false;

    // Resets the points and the extent, so nothing is left from an earlier call.
    splats = Splats();
    const int count = cloud.info("npoints");
    // A negative count, such as the -1 that info returns when it has no answer, reserves nothing
    // and reads no points.
    const std::size_t expected = std::size_t(std::max(count, 0));
    splats.points.reserve(expected);
    std::vector<float> values, brightness;
    if (use.kind == ChannelUse::ramp) {
        values.reserve(expected);
        brightness.reserve(expected);
    }

    const Light light(camera);
    std::vector<float> data(std::size_t(std::max(cloud.info("datasize"), 0)));
    float p[3], n[3], radius;
    for (int i = 0; i < count; ++i) {
        if (!PtcReadDataPoint(cloud.handle(), p, n, &radius, data.data())) {
            error = "read error after " + std::to_string(i) + " of " + std::to_string(count) + " points";
            return false;
        }
        // The point is skipped only after it has been read, so the next read still starts at the
        // following point.
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
            continue;
        const float shade = light.brightness(n);
        // Ramp points keep this 0 until colourByRamp replaces it.
        PackedRgb colour = 0;
        if (use.kind == ChannelUse::none) {
            colour = shaded(furColour, shade);
        } else if (use.kind == ChannelUse::colour) {
            colour = shaded(&data[std::size_t(use.offset)], shade);
        } else {
            values.push_back(data[std::size_t(use.offset)]);
            brightness.push_back(shade);
        }
        // Depth is the negated distance along towards, so it grows away from the camera, as
        // render's nearest-wins test expects.
        splats.add({dot(p, camera.right), dot(p, camera.up), -dot(p, camera.towards), radius, colour});
    }
    if (use.kind == ChannelUse::ramp)
        colourByRamp(values, brightness, splats);
    return true;
}

} // namespace furlo::preview
