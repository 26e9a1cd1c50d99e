// A preview picture of a point cloud: every point is drawn as a disc of its
// radius, seen through an orthographic camera, the nearest disc winning each
// pixel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace furlo::preview {

/// The side the cloud is seen from.
enum class View
{
    front,
    side,
    top,
    threeQuarter
};

/// Reads "front", "side", "top" or "three-quarter"; false for anything else.
bool parseView(const std::string& text, View& view);

/// The camera's axes in world space: `right` and `up` span the picture,
/// `towards` points from the cloud to the camera.
struct Camera
{
    float right[3];
    float up[3];
    float towards[3];
};

Camera cameraFor(View view);

/// An RGB colour packed as r | g << 8 | b << 16, the byte order of the picture.
using PackedRgb = std::uint32_t;

PackedRgb packRgb(float r, float g, float b); ///< each clamped to [0, 1]

/// A point as the camera sees it: (x, y) across the picture and `depth`
/// growing away from the camera, in world units, and the colour it is drawn in.
struct Splat
{
    float x, y, depth, radius;
    PackedRgb colour;
};

/// The points of a cloud in file order, with their extent across the picture.
struct Splats
{
    std::vector<Splat> points;
    float minX = 0, maxX = 0, minY = 0, maxY = 0;

    std::size_t size() const { return points.size(); }
    /// Appends a point and grows the extent by its centre.
    void add(const Splat& splat);
};

/// Picture width and height in pixels.
struct Size
{
    int width = 512;
    int height = 512;
};

/// The largest width or height a preview may have.
constexpr int maxPreviewSide = 8192;

/// Reads "WxH" with both sides whole numbers in [1, maxPreviewSide].
bool parseSize(const std::string& text, Size& size);

/// Rows of 8-bit RGB, top row first.
struct Picture
{
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;

    PackedRgb pixel(int column, int row) const;
};

/// Where no point is drawn: a dark blue-grey (38, 42, 48).
constexpr PackedRgb backgroundColour = 0x302a26;

/// Draws `splats` framed to fill `size` (their extent plus a margin, square
/// world units). Points whose disc covers less than a pixel still colour the
/// pixel holding their centre. Where discs overlap the smaller depth wins,
/// and on equal depth the earlier point. The picture is the same whatever
/// the number of threads.
Picture render(const Splats& splats, Size size);

} // namespace furlo::preview
