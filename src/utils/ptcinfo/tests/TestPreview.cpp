// Preview pictures of small clouds written here, checked pixel by pixel:
// drawn in this process, and through furlo-ptcinfo for its files and errors.
#include "PointCloudFile.h"
#include "PreviewCloud.h"
#include "PreviewRender.h"
#include "RunProcess.h"
#include "TestDirectory.h"

#include <gtest/gtest.h>
#include <lodepng.h>

#include <tbb/task_arena.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace furlo::preview;

struct TestPoint
{
    float p[3];
    float n[3];
    float radius;
    std::vector<float> data;
};

/// Writes `points` with the project's writer; `types` and `names` declare
/// their data.
void writeCloud(const fs::path& path, const std::vector<TestPoint>& points, std::vector<const char*> types = {},
                std::vector<const char*> names = {})
{
    PtcPointCloud out =
        PtcCreatePointCloudFile(path.c_str(), int(types.size()), types.data(), names.data(), nullptr, nullptr, nullptr);
    // A failed ASSERT returns only from writeCloud, not from the test, so the test goes on with a
    // missing or partial file and fails later when it is drawn or run.
    ASSERT_NE(out, nullptr);
    // Total floats per point that the declared variables need: for example, {"float", "color"} in
    // the tests below needs 4 and {"vector", "float"} needs 4.
    std::size_t floats = 0;
    for (const char* type : types)
        floats += std::size_t(furlo::ptcinfo::floatsOfType(type));
    for (TestPoint point : points) {
        ASSERT_EQ(point.data.size(), floats) << "the writer reads as many floats as the variables declare";
        ASSERT_EQ(PtcWriteDataPoint(out, point.p, point.n, point.radius, point.data.data()), 1);
    }
    // Runs once, after every point has been written.
    ASSERT_EQ(PtcFinishPointCloudFile(out), 1);
}

// Colours are given as the three Cs floats on a 0 to 1 scale.
constexpr float red[3] = {1, 0, 0}, green[3] = {0, 1, 0}, blue[3] = {0, 0, 1};

// Every point gets normal (0, 0, 1) and its colour as three data floats, so the cloud must declare
// exactly one "color" variable, as the callers do.
TestPoint coloured(float x, float y, float z, float radius, const float rgb[3])
{
    return {{x, y, z}, {0, 0, 1}, radius, {rgb[0], rgb[1], rgb[2]}};
}

// PackedRgb keeps red in the low byte, green in bits 8 to 15 and blue in bits 16 to 23, so
// 0x0000ff is pure red; these three helpers and Png::pixel rely on that layout.
int redOf(PackedRgb c)
{
    return int(c & 0xff);
}
int greenOf(PackedRgb c)
{
    return int((c >> 8) & 0xff);
}
int blueOf(PackedRgb c)
{
    return int((c >> 16) & 0xff);
}

/// The mean pixel position of the pixels drawn mostly in one primary colour.
struct Blob
{
    // These hold sums while pixels are gathered and become means only after primaryBlobs divides
    // them.
    double column = 0, row = 0;
    int pixels = 0;
};

/// Blobs of the red, green and blue pixels (0, 1, 2).
std::vector<Blob> primaryBlobs(const Picture& picture)
{
    // Index 0 collects red, 1 green and 2 blue, whatever the picture holds.
    std::vector<Blob> blobs(3);
    for (int row = 0; row < picture.height; ++row)
        for (int column = 0; column < picture.width; ++column) {
            const PackedRgb c = picture.pixel(column, row);
            // Only a pixel exactly equal to the background is skipped; shaded or blended pixels
            // are all counted.
            if (c == backgroundColour)
                continue;
            // Red wins only when it is strictly larger than both other channels, and ties fall
            // through. For example, yellow (200, 200, 0) counts as green and grey (100, 100, 100)
            // counts as blue.
            const int k = redOf(c) > greenOf(c) && redOf(c) > blueOf(c) ? 0 : greenOf(c) > blueOf(c) ? 1 : 2;
            blobs[k].column += column;
            blobs[k].row += row;
            ++blobs[k].pixels;
        }
    // A blob with no pixels keeps column and row at 0, so the tests check pixel counts before they
    // compare positions.
    for (Blob& blob : blobs)
        if (blob.pixels > 0) {
            blob.column /= blob.pixels;
            blob.row /= blob.pixels;
        }
    return blobs;
}

class Preview : public ::testing::Test
{
protected:
    void SetUp() override { dir = freshTestDirectory("Preview"); }

    /// The cloud at `path` drawn in this process.
    static Picture draw(const fs::path& path, View view, Size size, const std::string& channel = "")
    {
        furlo::ptcinfo::Cloud cloud(path.string());
        EXPECT_TRUE(cloud.isOpen());
        Splats splats;
        std::string error;
        EXPECT_TRUE(readSplats(cloud, cameraFor(view), channel, splats, error)) << error;
        return render(splats, size);
    }

    fs::path dir;
};

// Red at -x, green at +x (nearer the side camera than red), blue up and in
// front; seen from three sides.
TEST_F(Preview, EachViewPlacesThePointsWhereThatSideSeesThem)
{
    // Red at x = -1, green at x = +1 and blue at (0, 1, 1), all with radius 0.1.
    const fs::path path = dir / "rgb.ptc";
    writeCloud(path, {coloured(-1, 0, 0, 0.1f, red), coloured(1, 0, 0, 0.1f, green), coloured(0, 1, 1, 0.1f, blue)},
               {"color"}, {"Cs"});

    // The picture is 64 by 64, so its middle column is 31.5. Rows grow downwards, which is why
    // blue, the point higher up, has the smaller row.
    const Picture front = draw(path, View::front, {64, 64}, "Cs");
    const std::vector<Blob> f = primaryBlobs(front);
    ASSERT_GT(f[0].pixels, 4);
    ASSERT_GT(f[1].pixels, 4);
    ASSERT_GT(f[2].pixels, 4);
    EXPECT_LT(f[0].column, 16) << "red at the left edge";
    EXPECT_GT(f[1].column, 48) << "green at the right edge";
    EXPECT_NEAR(f[2].column, 31.5, 1) << "blue in the middle";
    EXPECT_LT(f[2].row, f[0].row - 20) << "blue above";
    EXPECT_NEAR(f[0].row, f[1].row, 0.5);
    // Bottom middle and top left corner: nothing in the cloud lies there once it is framed.
    EXPECT_EQ(front.pixel(31, 60), backgroundColour);
    EXPECT_EQ(front.pixel(2, 2), backgroundColour);

    const std::vector<Blob> t = primaryBlobs(draw(path, View::top, {64, 64}, "Cs"));
    EXPECT_LT(t[0].column, 16);
    EXPECT_GT(t[1].column, 48);
    // From the top, blue's z = 1 maps towards the bottom of the picture.
    EXPECT_GT(t[2].row, t[0].row + 20) << "in front is below from the top";

    const std::vector<Blob> s = primaryBlobs(draw(path, View::side, {64, 64}, "Cs"));
    // The side camera looks along x, and red and green share y and z and have equal radii, so red
    // is hidden completely.
    EXPECT_EQ(s[0].pixels, 0) << "red is right behind green from the side";
    ASSERT_GT(s[1].pixels, 4);
    EXPECT_LT(s[2].column, s[1].column - 20) << "from +x, the front is on the left";
    EXPECT_LT(s[2].row, s[1].row - 20);
}

TEST_F(Preview, TheNearestDiscWinsAndEqualDepthsKeepTheFirstPoint)
{
    // A small disc and a big one around it, the pair in either file order
    // and at either depth; two points far off either side frame them.
    const struct
    {
        // What each case expects: which disc shows at the centre pixel. For equal depths the disc
        // written first wins.
        const char* what;
        float smallZ, bigZ;
        bool smallFirst;
        bool smallShows;
    } cases[] = {
        {"small in front, written first", 1, 0, true, true}, {"small in front, written last", 1, 0, false, true},
        {"small behind, written first", 0, 1, true, false},  {"small behind, written last", 0, 1, false, false},
        {"equal depths, small first", 0, 0, true, true},     {"equal depths, big first", 0, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Radius 0.05 against 0.3. Both discs share x and y, so the nearer one, or on a depth tie
        // the earlier one, owns pixel (30, 30).
        const TestPoint small = coloured(0, 0, c.smallZ, 0.05f, red), big = coloured(0, 0, c.bigZ, 0.3f, green);
        std::vector<TestPoint> points = {c.smallFirst ? small : big, c.smallFirst ? big : small};
        // The blue points at (-2, -2) and (2, 2) fix the framing, so the pair sits at the
        // picture's centre whatever the case.
        points.push_back(coloured(-2, -2, 0, 0.05f, blue));
        points.push_back(coloured(2, 2, 0, 0.05f, blue));
        // The same file is rewritten for each case.
        const fs::path path = dir / "pair.ptc";
        writeCloud(path, points, {"color"}, {"Cs"});

        const Picture picture = draw(path, View::front, {60, 60}, "Cs");
        const PackedRgb middle = picture.pixel(30, 30);
        const std::vector<Blob> blobs = primaryBlobs(picture);
        EXPECT_GT(blobs[1].pixels, 40) << "the big disc, about 4 pixels in radius";
        if (c.smallShows) {
            // Shading may darken the colour, so the check only asks for red without green, not for
            // pure red.
            EXPECT_TRUE(redOf(middle) > 0 && greenOf(middle) == 0) << std::hex << middle;
            EXPECT_GT(blobs[0].pixels, 0);
            EXPECT_NEAR(blobs[0].column, blobs[1].column, 1) << "the big disc rings the small one";
        } else {
            EXPECT_TRUE(greenOf(middle) > 0 && redOf(middle) == 0) << std::hex << middle;
            EXPECT_EQ(blobs[0].pixels, 0) << "the small disc is hidden";
        }
    }
}

TEST_F(Preview, NormalsFacingTheLightAreBrighterFromEitherSide)
{
    // 1/sqrt(3) and 1/sqrt(2) make unit normals out of three and two equal parts.
    const float third = 1 / std::sqrt(3.0f), half = 1 / std::sqrt(2.0f);
    // Four points in a row: lit (above, left and in front), its opposite,
    // grazing, and without a normal.
    const float normals[4][3] = {{-third, third, third}, {third, -third, -third}, {half, half, 0}, {0, 0, 0}};
    std::vector<TestPoint> points;
    for (int i = 0; i < 4; ++i)
        points.push_back({{float(i), 0, 0}, {normals[i][0], normals[i][1], normals[i][2]}, 0.2f, {}});
    const fs::path path = dir / "lit.ptc";
    writeCloud(path, points);

    const Picture picture = draw(path, View::front, {88, 88});
    auto brightness = [&picture](int i) {
        // Columns 4, 30, 56 and 82 on the middle row, one for each evenly spaced point.
        const PackedRgb c = picture.pixel(4 + 26 * i, 44);
        EXPECT_NE(c, backgroundColour) << "point " << i;
        return redOf(c) + greenOf(c) + blueOf(c);
    };
    const int lit = brightness(0), away = brightness(1), grazing = brightness(2), none = brightness(3);
    // 600 out of a possible 765 for the summed channels.
    EXPECT_GT(lit, 600);
    EXPECT_NEAR(away, lit, 6) << "a normal facing away is lit as its opposite";
    EXPECT_LT(grazing, lit - 200);
    EXPECT_GT(none, grazing) << "no normal is drawn half lit";
    EXPECT_LT(none, lit);
}

TEST_F(Preview, ColourChannelsColourThePoints)
{
    const fs::path path = dir / "channels.ptc";
    std::vector<TestPoint> points;
    for (int i = 0; i < 3; ++i) {
        // Height is 0, 10 and 20. Cs is (0, 0, 1), which is blue, for the first two points and (0,
        // 1, 0), which is green, for the last, because the trailing data is (0, i == 2, i != 2).
        const float value = 10.0f * float(i);
        points.push_back({{float(i), 0, 0}, {0, 0, 1}, 0.2f, {value, 0, float(i == 2), float(i != 2)}});
    }
    writeCloud(path, points, {"float", "color"}, {"height", "Cs"});
    // Columns 4, 32 and 60, one for each point.
    auto pixelOf = [](const Picture& picture, int i) { return picture.pixel(4 + 28 * i, 32); };

    const Picture plain = draw(path, View::front, {64, 64});
    EXPECT_EQ(pixelOf(plain, 0), pixelOf(plain, 2)) << "one colour without a channel";

    const Picture ramp = draw(path, View::front, {64, 64}, "height");
    const PackedRgb low = pixelOf(ramp, 0), high = pixelOf(ramp, 2), middle = pixelOf(ramp, 1);
    EXPECT_GT(blueOf(low), greenOf(low)) << "the smallest value is at the blue end";
    // The margin of 60 asks for a clearly yellow end, not a near-grey.
    EXPECT_GT(redOf(high), blueOf(high) + 60) << "the largest at the yellow end";
    EXPECT_GT(greenOf(high), blueOf(high) + 60);
    EXPECT_GT(greenOf(middle), redOf(middle)) << "the middle is green";

    const Picture direct = draw(path, View::front, {64, 64}, "Cs");
    const PackedRgb first = pixelOf(direct, 0), last = pixelOf(direct, 2);
    // 0x00ffff masks the red and green bytes, so the first pixel may hold only blue and the last
    // only green.
    EXPECT_TRUE(blueOf(first) > 0 && (first & 0x00ffff) == 0) << "blue as written, shaded";
    EXPECT_TRUE(greenOf(last) > 0 && (last & 0xff00ff) == 0) << "green as written, shaded";
}

TEST_F(Preview, ChannelsThatCannotColourAreNamedWithTheChannelsThereAre)
{
    const fs::path path = dir / "vector.ptc";
    // One point: dPdu takes the 3 floats 1, 2, 3 and _area takes 4.
    writeCloud(path, {{{0, 0, 0}, {0, 0, 1}, 1, {1, 2, 3, 4}}}, {"vector", "float"}, {"dPdu", "_area"});
    furlo::ptcinfo::Cloud cloud(path.string());
    Splats splats;
    std::string error;
    EXPECT_FALSE(readSplats(cloud, cameraFor(View::front), "width", splats, error));
    EXPECT_NE(error.find("width"), std::string::npos) << error;
    // The error lists every channel with its type, in the order the file declares them.
    EXPECT_NE(error.find("dPdu (vector) _area (float)"), std::string::npos) << error;
    // The channel exists, but a vector is refused, and the message names its type.
    EXPECT_FALSE(readSplats(cloud, cameraFor(View::front), "dPdu", splats, error));
    EXPECT_NE(error.find("vector"), std::string::npos) << error;
}

TEST_F(Preview, OddPointsNeitherBreakTheFramingNorLeaveThePicture)
{
    const float nan = std::nanf("");
    const fs::path path = dir / "odd.ptc";
    // Blue has a NaN x. Green lies behind at z = -5 with radius 1e30. The three red points have
    // radius 0, -1 and NaN.
    writeCloud(path,
               {coloured(nan, 0, 0, 0.1f, blue), coloured(0, 0, -5, 1e30f, green), coloured(-1, -1, 0, 0, red),
                coloured(1, 1, 0, -1, red), coloured(0, 0, 0, nan, red)},
               {"color"}, {"Cs"});
    const Picture picture = draw(path, View::front, {32, 32}, "Cs");
    const std::vector<Blob> blobs = primaryBlobs(picture);
    EXPECT_EQ(blobs[2].pixels, 0) << "a point without a position is left out";
    EXPECT_EQ(blobs[0].pixels, 3) << "radius 0, negative or NaN still makes one pixel each";
    // 32 × 32 = 1024, so 1021 green pixels: the huge disc covers every pixel that is not red.
    EXPECT_EQ(blobs[1].pixels, 32 * 32 - 3) << "the huge disc fills the rest";
}

TEST(PreviewRender, ThePictureIsTheSameOnOneThreadAsOnTwo)
{
    // Coarse positions make many equal depths, overlapping discs and points
    // on band edges, over several binning chunks.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> cell(0, 63);
    Splats splats;
    for (int i = 0; i < 300000; ++i)
        splats.add({float(cell(random)), float(cell(random)), float(cell(random) % 4), 0.02f * float(cell(random)),
                    PackedRgb(i) & 0xffffff});
    Picture one, two;
    // The only difference between the two renders is an arena of one thread against one of two.
    tbb::task_arena(1).execute([&] { one = render(splats, {200, 150}); });
    tbb::task_arena(2).execute([&] { two = render(splats, {200, 150}); });
    // Byte-for-byte equality, not a tolerance.
    EXPECT_TRUE(one.rgb == two.rgb);
}

TEST(PreviewRender, SizesAndViewsAreReadStrictly)
{
    const struct
    {
        const char* text;
        bool ok;
        int width, height;
    } sizes[] = {
        {"640x480", true, 640, 480},
        {"1x1", true, 1, 1},
        {"8192x8192", true, 8192, 8192},
        {"0x10", false, 0, 0},
        {"10x0", false, 0, 0},
        {"8193x10", false, 0, 0},
        {"100000x100000", false, 0, 0},
        {"99999999999999999999x1", false, 0, 0},
        {"10", false, 0, 0},
        {"10x", false, 0, 0},
        {"x10", false, 0, 0},
        {"-5x10", false, 0, 0},
        {"10x10x10", false, 0, 0},
        {"abcx10", false, 0, 0},
        {"10 x 10", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto& c : sizes) {
        SCOPED_TRACE(c.text);
        // 7 by 9 is a value no case yields, so a rejected text shows up as an unchanged size.
        Size size{7, 9};
        EXPECT_EQ(parseSize(c.text, size), c.ok);
        EXPECT_EQ(size.width, c.ok ? c.width : 7) << "left alone unless read";
        EXPECT_EQ(size.height, c.ok ? c.height : 9);
    }
    View view = View::front;
    EXPECT_TRUE(parseView("three-quarter", view));
    EXPECT_EQ(view, View::threeQuarter);
    EXPECT_TRUE(parseView("top", view));
    EXPECT_EQ(view, View::top);
    // Views must match exactly, in the same case and with the hyphen.
    EXPECT_FALSE(parseView("Top", view));
    EXPECT_FALSE(parseView("threequarter", view));
}

// ------------------------------------------------------------ the tool

struct Png
{
    unsigned width = 0, height = 0;
    std::vector<unsigned char> rgb;

    PackedRgb pixel(std::size_t i) const
    {
        // Repacks the decoded bytes into the PackedRgb layout, so pixels compare directly with
        // backgroundColour.
        return PackedRgb(rgb[3 * i]) | PackedRgb(rgb[3 * i + 1]) << 8 | PackedRgb(rgb[3 * i + 2]) << 16;
    }
};

Png readPng(const fs::path& path)
{
    Png png;
    unsigned char* pixels = nullptr;
    // On a decode failure rgb stays empty, so the tests' size checks fail instead of reading past
    // the data.
    if (lodepng_decode24_file(&pixels, &png.width, &png.height, path.c_str()) == 0)
        png.rgb.assign(pixels, pixels + std::size_t(png.width) * png.height * 3);
    // lodepng allocates with malloc by default; std::free(nullptr) is a no-op when decoding failed
    // before allocating.
    std::free(pixels);
    return png;
}

class PreviewTool : public Preview
{
protected:
    RunResult run(const std::vector<std::string>& args) { return runProcess(FURLO_PTCINFO_PATH, args, dir); }

    /// The names in the directory other than the tool's captured streams.
    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            // cloud.ptc is the input each tool test writes itself; anything else is output of the
            // tool.
            if (name != "stdout.txt" && name != "stderr.txt" && name != "cloud.ptc")
                names.push_back(name);
        }
        return names;
    }
};

TEST_F(PreviewTool, WritesAPngOfTheRequestedSize)
{
    const fs::path cloud = dir / "cloud.ptc";
    writeCloud(cloud, {coloured(0, 0, 0, 0.1f, red), coloured(1, 0, 0, 0.1f, green), coloured(0, 1, 0, 0.1f, blue)},
               {"color"}, {"Cs"});

    // Options come before the cloud here and after it below, so both orders are checked.
    const RunResult sized = run(
        {"--preview", (dir / "a.png").string(), "--size", "30x20", "--view", "top", "--colour", "Cs", cloud.string()});
    ASSERT_EQ(sized.status, 0) << sized.err;
    EXPECT_EQ(sized.out, "");
    const Png a = readPng(dir / "a.png");
    EXPECT_EQ(a.width, 30u);
    EXPECT_EQ(a.height, 20u);

    ASSERT_EQ(run({cloud.string(), "--preview", (dir / "b.png").string()}).status, 0);
    const Png b = readPng(dir / "b.png");
    // No --size gives 512 by 512.
    EXPECT_EQ(b.width, 512u);
    EXPECT_EQ(b.height, 512u);
    ASSERT_EQ(b.rgb.size(), 512u * 512 * 3);
    std::size_t drawn = 0;
    for (std::size_t i = 0; i < 512u * 512; ++i)
        drawn += b.pixel(i) != backgroundColour;
    // Three small discs should cover more than 1000 pixels yet under half the picture.
    EXPECT_GT(drawn, 1000u);
    EXPECT_LT(drawn, 512u * 512 / 2);
}

TEST_F(PreviewTool, AnEmptyCloudDrawsTheBackground)
{
    const fs::path cloud = dir / "cloud.ptc";
    // No points and no variables.
    writeCloud(cloud, {});
    ASSERT_EQ(run({"--preview", (dir / "empty.png").string(), "--size", "8x4", cloud.string()}).status, 0);
    const Png png = readPng(dir / "empty.png");
    ASSERT_EQ(png.rgb.size(), 8u * 4 * 3);
    for (std::size_t i = 0; i < 8 * 4; ++i)
        EXPECT_EQ(png.pixel(i), backgroundColour);
}

TEST_F(PreviewTool, FailuresSayWhyAndLeaveNoPicture)
{
    const fs::path cloud = dir / "cloud.ptc";
    // One point with _area 0.25 and Cs (1, 0, 0).
    writeCloud(cloud, {{{0, 0, 0}, {0, 0, 1}, 0.5f, {0.25f, 1, 0, 0}}}, {"float", "color"}, {"_area", "Cs"});
    const std::string out = (dir / "out.png").string();
    // A directory named like the picture, so writing there must fail. It is the only leftover the
    // cases expect.
    fs::create_directory(dir / "taken.png");
    const struct
    {
        const char* what;
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {"missing cloud", {"--preview", out, (dir / "missing.ptc").string()}, 1, "missing.ptc"},
        {"zero size", {"--preview", out, "--size", "0x10", cloud.string()}, 1, "--size 0x10"},
        {"words for a size", {"--preview", out, "--size", "bigxbig", cloud.string()}, 1, "--size bigxbig"},
        {"absurd size", {"--preview", out, "--size", "100000x100000", cloud.string()}, 1, "1 to 8192"},
        {"unknown view", {"--preview", out, "--view", "back", cloud.string()}, 1, "--view back"},
        {"unknown channel", {"--preview", out, "--colour", "width", cloud.string()}, 1, "_area (float) Cs (color)"},
        {"missing directory", {"--preview", (dir / "no" / "out.png").string(), cloud.string()}, 1, "no/out.png"},
        {"directory in the way", {"--preview", (dir / "taken.png").string(), cloud.string()}, 1, "taken.png"},
        {"no picture name", {cloud.string(), "--preview"}, 2, "--preview needs a value"},
        {"empty picture name", {"--preview", "", cloud.string()}, 2, "--preview needs a value"},
        {"view without preview", {"--view", "top", cloud.string()}, 2, "need --preview"},
        {"preview and ply", {"--preview", out, "--ply", cloud.string()}, 2, "--preview"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult result = run(c.args);
        EXPECT_EQ(result.status, c.status);
        // rfind(prefix, 0) == 0 means stderr starts with the tool's name.
        EXPECT_EQ(result.err.rfind("furlo-ptcinfo: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
        // Whatever the failure, no picture or other file is left beside the input.
        EXPECT_EQ(leftovers(), std::vector<std::string>{"taken.png"});
    }
}

TEST_F(PreviewTool, AFailedRunKeepsThePictureAlreadyThere)
{
    const fs::path cloud = dir / "cloud.ptc";
    writeCloud(cloud, {coloured(0, 0, 0, 0.5f, red)}, {"color"}, {"Cs"});
    const fs::path png = dir / "kept.png";
    ASSERT_EQ(run({"--preview", png.string(), cloud.string()}).status, 0);
    // The byte content of the picture written by the successful run.
    const std::string before = readWholeFile(png);
    ASSERT_EQ(run({"--preview", png.string(), "--colour", "nothing", cloud.string()}).status, 1);
    // The failed run leaves the earlier picture byte-for-byte unchanged.
    EXPECT_EQ(readWholeFile(png), before);
    EXPECT_EQ(leftovers(), std::vector<std::string>{"kept.png"});
}

} // namespace
