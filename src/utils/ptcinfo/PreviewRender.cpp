#include "PreviewRender.h"

#include "Parallel.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

namespace furlo::preview {

namespace {

/// Picture rows drawn by one task; a band's depth buffer stays in cache.
constexpr int bandRows = 16;
/// Points binned by one task. However the points are split, each band
/// receives its points in file order: counts and places are laid out band by
/// band, chunk by chunk.
constexpr std::size_t chunkPoints = std::size_t(1) << 16;
/// Blank border around the cloud's extent, as a fraction of the picture.
constexpr float margin = 0.05f;

void normalize(float v[3])
{
    const float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    for (int k = 0; k < 3; ++k)
        v[k] /= length;
}

void cross(const float a[3], const float b[3], float out[3])
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// Looking down at the cloud from the front and to its right: 45 degrees
// around the vertical axis and 30 degrees above the horizon.
Camera threeQuarterCamera()
{
    Camera camera{};
    const float azimuth = 0.78539816f, elevation = 0.52359878f;
    const float towards[3] = {std::sin(azimuth) * std::cos(elevation), std::sin(elevation),
                              std::cos(azimuth) * std::cos(elevation)};
    const float worldUp[3] = {0, 1, 0};
    std::copy(towards, towards + 3, camera.towards);
    cross(worldUp, camera.towards, camera.right);
    normalize(camera.right);
    cross(camera.towards, camera.right, camera.up);
    return camera;
}

/// How world (x, y) of the splats map to continuous pixel coordinates: the
/// column grows with x, the row shrinks with y.
struct Framing
{
    float scale = 1; ///< pixels per world unit
    float centreX = 0;
    float centreY = 0;
    float halfWidth = 0;
    float halfHeight = 0;
    float largestRadius = 0; ///< in pixels; larger draws the same

    float column(float x) const { return halfWidth + (x - centreX) * scale; }
    float row(float y) const { return halfHeight - (y - centreY) * scale; }
    float radius(float r) const { return r > 0 ? std::min(r * scale, largestRadius) : 0.0f; }
};

Framing frame(const Splats& splats, Size size)
{
    Framing f;
    f.centreX = 0.5f * (splats.minX + splats.maxX);
    f.centreY = 0.5f * (splats.minY + splats.maxY);
    f.halfWidth = 0.5f * float(size.width);
    f.halfHeight = 0.5f * float(size.height);
    float unitsPerPixel =
        std::max((splats.maxX - splats.minX) / float(size.width), (splats.maxY - splats.minY) / float(size.height));
    // A cloud with no extent (one point, or points on the camera's axis) is
    // framed on its largest disc, or on one unit when it has none.
    if (!(unitsPerPixel > 0)) {
        float largest = 0;
        for (const Splat& s : splats.points)
            largest = std::max(largest, s.radius);
        unitsPerPixel = (largest > 0 ? 2 * largest : 1.0f) / float(std::min(size.width, size.height));
    }
    f.scale = 1.0f / (unitsPerPixel * (1 + 2 * margin));
    if (!std::isfinite(f.scale))
        f.scale = 1;
    f.largestRadius = float(size.width + size.height);
    return f;
}

// Floor and ceiling as ints, the float first held within [-2, limit + 2]
// (NaN at -2) so that far-off or undefined values convert safely; held so,
// truncation of v + 2 is the floor.
inline float heldIn(float v, int limit)
{
    return v == v ? std::clamp(v, -2.0f, float(limit) + 2.0f) : -2.0f;
}

inline int floorIn(float v, int limit)
{
    return int(heldIn(v, limit) + 2.0f) - 2;
}

inline int ceilIn(float v, int limit)
{
    const float held = heldIn(v, limit);
    const int floor = int(held + 2.0f) - 2;
    return float(floor) < held ? floor + 1 : floor;
}

/// The rows a disc touches, clipped; empty when first > last.
struct Rows
{
    int centre, first, last;
};

inline Rows rowsOf(float row, float radius, int height)
{
    Rows rows;
    rows.centre = floorIn(row, height);
    // Below half a pixel no other row's centre can be inside.
    const bool small = radius < 0.5f;
    const int first = small ? rows.centre : std::min(ceilIn(row - radius - 0.5f, height), rows.centre);
    const int last = small ? rows.centre : std::max(floorIn(row + radius - 0.5f, height), rows.centre);
    rows.first = std::max(first, 0);
    rows.last = std::min(last, height - 1);
    return rows;
}

/// A point's disc on the picture, in continuous pixel coordinates.
struct Disc
{
    float column, row, radius;
    int centreColumn;
    Rows rows;
};

Disc discOf(const Splat& s, const Framing& f, Size size)
{
    Disc d;
    d.column = f.column(s.x);
    d.row = f.row(s.y);
    d.radius = f.radius(s.radius);
    d.centreColumn = floorIn(d.column, size.width);
    d.rows = rowsOf(d.row, d.radius, size.height);
    return d;
}

/// The columns of `row` the disc covers, clipped; empty when first > last.
/// Pixels count when their centre lies inside the disc, and the pixel
/// holding the disc's centre always does.
void columnsOf(const Disc& d, int row, int width, int& first, int& last)
{
    // Below half a pixel only the centre pixel's own centre can be inside.
    if (d.radius < 0.5f) {
        first = last = d.centreColumn;
        first = std::max(first, 0);
        last = std::min(last, width - 1);
        return;
    }
    const float dy = float(row) + 0.5f - d.row;
    const float h2 = d.radius * d.radius - dy * dy;
    first = 1;
    last = 0;
    if (h2 >= 0) {
        const float h = std::sqrt(h2);
        first = ceilIn(d.column - h - 0.5f, width);
        last = floorIn(d.column + h - 0.5f, width);
    }
    if (row == d.rows.centre) {
        if (first > last)
            first = last = d.centreColumn;
        first = std::min(first, d.centreColumn);
        last = std::max(last, d.centreColumn);
    }
    first = std::max(first, 0);
    last = std::min(last, width - 1);
}

/// For every band, the indices of the points whose disc touches it, in
/// file order: `indices[start[b] .. start[b + 1])`.
struct Bins
{
    std::vector<std::size_t> start;
    std::vector<std::uint32_t> indices;
};

// Calls visit(band) for each band the splat touches.
template <typename Visit>
void forEachBand(const Splat& s, const Framing& f, Size size, const Visit& visit)
{
    const Rows rows = rowsOf(f.row(s.y), f.radius(s.radius), size.height);
    if (rows.first > rows.last)
        return;
    for (int band = rows.first / bandRows; band <= rows.last / bandRows; ++band)
        visit(band);
}

Bins binByBand(const Splats& splats, const Framing& f, Size size, int bands)
{
    const std::size_t n = splats.size();
    const std::size_t chunks = (n + chunkPoints - 1) / chunkPoints;
    auto chunkEnd = [n](std::size_t c) { return std::min(n, (c + 1) * chunkPoints); };

    // offsets[c * bands + b]: how many points chunk c puts in band b, then
    // where its first one goes.
    std::vector<std::size_t> offsets(chunks * std::size_t(bands), 0);
    QZ::parallelForEach(0, chunks, 1, [&](std::size_t c) {
        std::size_t* counts = &offsets[c * std::size_t(bands)];
        for (std::size_t i = c * chunkPoints; i < chunkEnd(c); ++i)
            forEachBand(splats.points[i], f, size, [counts](int band) { ++counts[band]; });
    });

    Bins bins;
    bins.start.assign(std::size_t(bands) + 1, 0);
    std::size_t next = 0;
    for (int b = 0; b < bands; ++b) {
        bins.start[std::size_t(b)] = next;
        for (std::size_t c = 0; c < chunks; ++c) {
            std::size_t& slot = offsets[c * std::size_t(bands) + std::size_t(b)];
            const std::size_t count = slot;
            slot = next;
            next += count;
        }
    }
    bins.start[std::size_t(bands)] = next;

    bins.indices.resize(next);
    QZ::parallelForEach(0, chunks, 1, [&](std::size_t c) {
        std::size_t* cursor = &offsets[c * std::size_t(bands)];
        for (std::size_t i = c * chunkPoints; i < chunkEnd(c); ++i)
            forEachBand(splats.points[i], f, size, [&](int band) { bins.indices[cursor[band]++] = std::uint32_t(i); });
    });
    return bins;
}

void drawBand(const Splats& splats, const Framing& f, Size size, const Bins& bins, int band, Picture& picture)
{
    const int firstRow = band * bandRows;
    const int rows = std::min(bandRows, size.height - firstRow);
    const std::size_t pixels = std::size_t(rows) * std::size_t(size.width);
    std::vector<float> depth(pixels, std::numeric_limits<float>::infinity());
    std::vector<PackedRgb> colour(pixels, backgroundColour);

    for (std::size_t k = bins.start[std::size_t(band)]; k < bins.start[std::size_t(band) + 1]; ++k) {
        const Splat& s = splats.points[bins.indices[k]];
        const Disc d = discOf(s, f, size);
        const int last = std::min(d.rows.last, firstRow + rows - 1);
        for (int row = std::max(d.rows.first, firstRow); row <= last; ++row) {
            int c0, c1;
            columnsOf(d, row, size.width, c0, c1);
            const std::size_t base = std::size_t(row - firstRow) * std::size_t(size.width);
            for (int c = c0; c <= c1; ++c) {
                if (s.depth < depth[base + std::size_t(c)]) {
                    depth[base + std::size_t(c)] = s.depth;
                    colour[base + std::size_t(c)] = s.colour;
                }
            }
        }
    }

    unsigned char* out = &picture.rgb[std::size_t(firstRow) * std::size_t(size.width) * 3];
    for (PackedRgb c : colour) {
        *out++ = static_cast<unsigned char>(c & 0xff);
        *out++ = static_cast<unsigned char>((c >> 8) & 0xff);
        *out++ = static_cast<unsigned char>((c >> 16) & 0xff);
    }
}

} // namespace

bool parseView(const std::string& text, View& view)
{
    static const struct
    {
        const char* name;
        View view;
    } views[] = {
        {"front", View::front}, {"side", View::side}, {"top", View::top}, {"three-quarter", View::threeQuarter}};
    for (const auto& v : views)
        if (text == v.name) {
            view = v.view;
            return true;
        }
    return false;
}

Camera cameraFor(View view)
{
    switch (view) {
    case View::front:
        return {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    case View::side: // from +x, so +z is on the left
        return {{0, 0, -1}, {0, 1, 0}, {1, 0, 0}};
    case View::top: // from +y, the front (+z) at the bottom
        return {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}};
    case View::threeQuarter:
        break;
    }
    return threeQuarterCamera();
}

PackedRgb packRgb(float r, float g, float b)
{
    auto byte = [](float v) { return PackedRgb(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); };
    // NaN fails every comparison in clamp and would convert to anything.
    auto safe = [&byte](float v) { return v == v ? byte(v) : 0u; };
    return safe(r) | safe(g) << 8 | safe(b) << 16;
}

void Splats::add(const Splat& splat)
{
    if (points.empty()) {
        minX = maxX = splat.x;
        minY = maxY = splat.y;
    }
    minX = std::min(minX, splat.x);
    maxX = std::max(maxX, splat.x);
    minY = std::min(minY, splat.y);
    maxY = std::max(maxY, splat.y);
    points.push_back(splat);
}

bool parseSize(const std::string& text, Size& size)
{
    std::size_t pos = 0;
    // Digits past the limit stop counting, so that no input overflows.
    auto side = [&text, &pos](int& out) {
        long value = 0;
        const std::size_t begin = pos;
        for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos)
            if (value <= maxPreviewSide)
                value = value * 10 + (text[pos] - '0');
        out = int(value);
        return pos > begin && value >= 1 && value <= maxPreviewSide;
    };
    Size parsed;
    if (!side(parsed.width) || pos == text.size() || text[pos++] != 'x' || !side(parsed.height) || pos != text.size())
        return false;
    size = parsed;
    return true;
}

PackedRgb Picture::pixel(int column, int row) const
{
    const unsigned char* p = &rgb[(std::size_t(row) * std::size_t(width) + std::size_t(column)) * 3];
    return PackedRgb(p[0]) | PackedRgb(p[1]) << 8 | PackedRgb(p[2]) << 16;
}

Picture render(const Splats& splats, Size size)
{
    Picture picture;
    picture.width = size.width;
    picture.height = size.height;
    picture.rgb.resize(std::size_t(size.width) * std::size_t(size.height) * 3);

    const Framing f = frame(splats, size);
    const int bands = (size.height + bandRows - 1) / bandRows;
    const Bins bins = binByBand(splats, f, size, bands);
    QZ::parallelForEach(0, std::size_t(bands), 1,
                        [&](std::size_t band) { drawBand(splats, f, size, bins, int(band), picture); });
    return picture;
}

} // namespace furlo::preview
