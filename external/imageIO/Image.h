// Image: a decoded picture as rows of float RGBA pixels.
#pragma once

#include <Imath/ImathBox.h>
#include <boost/shared_ptr.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace QZ {

struct Pixel
{
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
    float a = 0.0f;
};

class Image
{
public:
    using Ptr = boost::shared_ptr<Image>;

    /// An empty, invalid image.
    Image() = default;
    /// Reads `path` at once; `valid` tells the outcome.
    explicit Image(const std::string& path);

    /// Fills the image from the file at `path` (environment references are
    /// expanded first), reporting every failure through the log. Answers `valid`.
    bool read(const std::string& path);

    /// Sizes `rows` to `box`, every pixel (0, 0, 0, 0).
    void allocate();
    /// The pixels of row `y` (`box.min.y` is the first row of the file).
    std::vector<Pixel>& row(int y) { return rows[size_t(y - box.min.y)]; }
    const std::vector<Pixel>& row(int y) const { return rows[size_t(y - box.min.y)]; }
    /// Empties the image: no rows, an empty box, invalid, no path.
    void clear();

    /// Nearest pixel at texture coordinates (u, v) within one tile: the
    /// fractional parts (with the sign of the coordinate) pick the column and
    /// the row. Answers false, leaving `pixel` as it was, when the pixel lies
    /// outside `box` (negative coordinates) or the image is invalid.
    bool sample(float u, float v, Pixel& pixel) const;

    Imath::Box2i box;  // default-constructed: empty
    bool valid = false;
    std::filesystem::file_time_type modifiedTime{};
    std::string path;
    std::vector<std::vector<Pixel>> rows;
};

} // namespace QZ
