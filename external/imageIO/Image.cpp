#include "Image.h"

#include <cmath>

namespace QZ {

Image::Image(const std::string& path)
{
    read(path);
}

void Image::allocate()
{
    rows.clear();
    if (box.isEmpty())
        return;
    const size_t width = size_t(std::int64_t(box.max.x) - box.min.x + 1);
    const size_t height = size_t(std::int64_t(box.max.y) - box.min.y + 1);
    rows.assign(height, std::vector<Pixel>(width));
}

void Image::clear()
{
    rows.clear();
    box.makeEmpty();
    valid = false;
    path.clear();
}

namespace {

// The offset of the pixel that `coordinate` picks in a window of `size`
// pixels: the fractional part, with the sign of the coordinate, scaled and
// truncated. For a finite float, coordinate - trunc(coordinate) is exact and
// equals fmodf(coordinate, 1) at a fraction of its cost. The product is
// formed in double so that a fraction just below 1 never rounds up to the
// pixel past the end.
std::int64_t pixelOffset(float coordinate, std::int64_t size)
{
    const float fraction = coordinate - std::trunc(coordinate);
    return std::int64_t(std::trunc(double(size) * double(fraction)));
}

} // namespace

bool Image::sample(float u, float v, Pixel& pixel) const
{
    if (!valid || box.isEmpty() || !std::isfinite(u) || !std::isfinite(v))
        return false;
    const std::int64_t width = std::int64_t(box.max.x) - box.min.x + 1;
    const std::int64_t height = std::int64_t(box.max.y) - box.min.y + 1;
    const std::int64_t x = pixelOffset(u, width);
    const std::int64_t y = pixelOffset(v, height);
    if (x < 0 || x >= width || y < 0 || y >= height)
        return false;
    pixel = rows[size_t(y)][size_t(x)];
    return true;
}

} // namespace QZ
