/*
 * Tests Image storage and nearest-pixel sampling. numberedImage builds images whose pixels hold
 * their own coordinates, so each sample shows which pixel was picked. The tests check allocation
 * and clearing, the fractional-part rule for u and v, sampling from boxes away from the origin,
 * and that an invalid or empty image yields no pixel.
 */
#include "Image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

// A valid image over `box` whose pixel (x, y) holds r = x, g = y.
QZ::Image numberedImage(const Imath::Box2i& box)
{
    QZ::Image image;
    image.box = box;
    image.allocate();
    for (int y = box.min.y; y <= box.max.y; ++y) {
        // Rows are reached by their y through row(), and columns are stored from box.min.x, so x -
        // min.x is the index within a row.
        for (int x = box.min.x; x <= box.max.x; ++x)
            image.row(y)[size_t(x - box.min.x)] = QZ::Pixel{float(x), float(y), 0.0f, 1.0f};
    }
    image.valid = true;
    return image;
}

const float notANumber = std::numeric_limits<float>::quiet_NaN();
const float infinity = std::numeric_limits<float>::infinity();

} // namespace

TEST(Image, AllocateFillsTheBoxWithZeroPixelsAndClearEmptiesIt)
{
    QZ::Image image;
    image.box = Imath::Box2i(Imath::V2i(-2, 3), Imath::V2i(1, 4));
    image.allocate();
    // The box from (-2,3) to (1,4) spans 2 rows of 4 pixels each.
    ASSERT_EQ(image.rows.size(), 2u);
    EXPECT_EQ(image.row(3).size(), 4u);
    EXPECT_EQ(image.row(4)[3].a, 0.0f);
    image.valid = true;
    image.path = "skin.tif";

    image.clear();
    EXPECT_TRUE(image.rows.empty());
    EXPECT_TRUE(image.box.isEmpty());
    // A cleared box is Imath's empty box, whose min is the largest int.
    EXPECT_EQ(image.box.min.x, std::numeric_limits<int>::max());
    EXPECT_FALSE(image.valid);
    EXPECT_TRUE(image.path.empty());
}

TEST(Image, SamplePicksTheNearestPixelByTheFractionalPart)
{
    struct Case
    {
        float u, v;
        bool found;
        float x, y;  // the picked pixel when found
    };
    const QZ::Image wide = numberedImage(Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(999, 9)));
    // With 1000 columns and 10 rows, the column is trunc(1000 x the fraction of u). For instance,
    // u = 2.5 gives column 500 and v = 3.25 gives row 2. A whole u such as 1.0 has fraction 0,
    // which gives column 0.
    const Case cases[] = {
        {0.0f, 0.0f, true, 0, 0},
        {1.0f, 0.5f, true, 0, 5},      // the next tile's first column
        {0.999f, 0.95f, true, 999, 9},  // the last column and row
        {2.5f, 3.25f, true, 500, 2},    // any tile: only the fraction counts
        {0.9999999f, 0.0f, true, 999, 0},
        {-0.25f, 0.5f, false, 0, 0},  // the fraction keeps the sign: no pixel
        {0.5f, -0.5f, false, 0, 0},
        {-1.0f, -2.0f, true, 0, 0},  // a whole negative coordinate has no fraction
        {notANumber, 0.5f, false, 0, 0},
        {0.5f, infinity, false, 0, 0},
    };
    for (const Case& c : cases) {
        // The pixel is preset to -1, so a missed sample that still wrote it would be caught.
        QZ::Pixel pixel{-1.0f, -1.0f, -1.0f, -1.0f};
        EXPECT_EQ(wide.sample(c.u, c.v, pixel), c.found) << c.u << ", " << c.v;
        if (c.found) {
            EXPECT_EQ(pixel.r, c.x) << c.u << ", " << c.v;
            EXPECT_EQ(pixel.g, c.y) << c.u << ", " << c.v;
        } else {
            EXPECT_EQ(pixel.r, -1.0f) << "a missed sample leaves the pixel as it was";
        }
    }
}

TEST(Image, SamplePicksTheColumnOfTheFmodfRule)
{
    const int width = 1000;
    const QZ::Image wide = numberedImage(Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(width - 1, 0)));
    std::mt19937 random(5);
    std::uniform_real_distribution<float> near(-3.0f, 3.0f);
    std::uniform_real_distribution<float> exponent(-30.0f, 30.0f);
    for (int i = 0; i < 100000; ++i) {
        // Odd steps draw u between -3 and 3. Even steps draw magnitudes from 2^-30 to 2^30 with a
        // random sign, covering tiny fractions and values too large to have any fraction.
        const float u = i % 2 ? near(random) : std::copysign(std::exp2(exponent(random)), near(random));
        // The expected column applies fmodf's fraction, which keeps u's sign. A column below 0
        // means no pixel, and so does a non-finite result.
        const double column = std::trunc(double(width) * double(std::fmod(u, 1.0f)));
        const bool inside = column >= 0.0 && column < width;
        QZ::Pixel pixel{-1.0f, 0.0f, 0.0f, 0.0f};
        ASSERT_EQ(wide.sample(u, 0.5f, pixel), inside) << u;
        ASSERT_EQ(pixel.r, inside ? float(column) : -1.0f) << u;
    }
}

TEST(Image, SampleCountsColumnsAndRowsFromTheBoxCorner)
{
    const QZ::Image shifted = numberedImage(Imath::Box2i(Imath::V2i(10, -4), Imath::V2i(13, -1)));
    QZ::Pixel pixel;
    // Fractions 0.5 and 0.75 of the 4 x 4 box give column 2 and row 3 from the corner (10, -4),
    // which is pixel (12, -1).
    ASSERT_TRUE(shifted.sample(0.5f, 0.75f, pixel));
    EXPECT_EQ(pixel.r, 12.0f);
    EXPECT_EQ(pixel.g, -1.0f);
}

TEST(Image, AnInvalidImageHasNoPixel)
{
    QZ::Image image = numberedImage(Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(1, 1)));
    image.valid = false;
    QZ::Pixel pixel;
    EXPECT_FALSE(image.sample(0.5f, 0.5f, pixel));
    // A default Image has no pixels and is not valid.
    EXPECT_FALSE(QZ::Image().sample(0.5f, 0.5f, pixel));
}
